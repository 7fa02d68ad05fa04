#include "foundation/platform/rgy1.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace {

TEST(AliasRegistry, ReserveConvertRelease) {
  int object = 0;
  uint32_t alias = 0;
  ASSERT_EQ(RGY1_ReserveAlias(&alias, &object), 0);
  EXPECT_NE(alias, 0u);
  void* found = nullptr;
  EXPECT_EQ(RGY1_ConvertAlias(alias, &found), 0);
  EXPECT_EQ(found, &object);
  EXPECT_EQ(RGY1_ReleaseAlias(alias), 0);
  void* untouched = &alias;
  EXPECT_EQ(RGY1_ConvertAlias(alias, &untouched), 5);
  EXPECT_EQ(untouched, &alias);
  EXPECT_EQ(RGY1_ReleaseAlias(alias), 5);
}

TEST(AliasRegistry, LiveAliasesAreUniqueAcrossThreads) {
  constexpr int kThreads = 8, kEach = 500;
  std::vector<std::vector<uint32_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&got, t] {
      for (int i = 0; i < kEach; ++i) {
        uint32_t a = 0;
        ASSERT_EQ(RGY1_ReserveAlias(&a, &got), 0);
        got[t].push_back(a);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint32_t> all;
  for (auto& v : got)
    for (uint32_t a : v) EXPECT_TRUE(all.insert(a).second);
  for (uint32_t a : all) EXPECT_EQ(RGY1_ReleaseAlias(a), 0);
}

}  // namespace
