/*
 * Checks the registry that hands out nonzero 32-bit aliases for pointers, turns an alias back into
 * its pointer and forgets it on release. The tests cover one alias's life, uniqueness under
 * threads, independence after a fork, and the server id held in the top bits. The registry and the
 * server id are shared by the whole process, so each test releases what it reserved and the last
 * one ends with the id back at 0. Calls answer 0 on success, 5 for an alias that is not live and 6
 * for a server id out of range.
 */
#include "foundation/platform/rgy1.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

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
  // Preset to a known address, so the next checks show that a failed conversion leaves the output
  // as it was.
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
    // Each thread appends only to its own got[t], and the outer vector is sized beforehand, so the
    // test needs no lock. A failed ASSERT here leaves only this thread's lambda.
    threads.emplace_back([&got, t] {
      for (int i = 0; i < kEach; ++i) {
        uint32_t a = 0;
        ASSERT_EQ(RGY1_ReserveAlias(&a, &got), 0);
        got[t].push_back(a);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Nothing is released until all 4000 aliases are collected, so they are live together; insert
  // reports false for a duplicate.
  std::set<uint32_t> all;
  for (auto& v : got)
    for (uint32_t a : v) EXPECT_TRUE(all.insert(a).second);
  for (uint32_t a : all) EXPECT_EQ(RGY1_ReleaseAlias(a), 0);
}

// A forked child draws fresh random values: it never issues the aliases its parent issues
// next from the block the parent had drawn before the fork.
TEST(AliasRegistry, AForkedChildIssuesOtherAliasesThanItsParent) {
  constexpr int kEach = 64;
  uint32_t first = 0;
  ASSERT_EQ(RGY1_ReserveAlias(&first, &first), 0);  // the parent now holds a drawn block
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    uint32_t aliases[kEach];
    for (uint32_t& a : aliases) {
      if (RGY1_ReserveAlias(&a, &first) != 0) _exit(1);
    }
    // _exit keeps the child from running the rest of the test and the parent's exit handlers. The
    // 256 bytes fit in the pipe, so the write does not wait for the parent to read.
    _exit(write(pipeFds[1], aliases, sizeof aliases) == sizeof aliases ? 0 : 1);
  }
  // With this end left open, the read below would block forever if the child exited without
  // writing.
  close(pipeFds[1]);
  std::set<uint32_t> parent;
  for (int i = 0; i < kEach; ++i) {
    uint32_t a = 0;
    ASSERT_EQ(RGY1_ReserveAlias(&a, &first), 0);
    parent.insert(a);
  }
  uint32_t fromChild[kEach] = {};
  EXPECT_EQ(read(pipeFds[0], fromChild, sizeof fromChild), static_cast<ssize_t>(sizeof fromChild));
  close(pipeFds[0]);
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  int shared = 0;
  // Values are random, so an overlap by pure chance is possible but remote: 64 times 64 pairs in
  // 2^32 is about one in a million.
  for (uint32_t a : fromChild) shared += parent.count(a) != 0;
  EXPECT_EQ(shared, 0);
  for (uint32_t a : parent) EXPECT_EQ(RGY1_ReleaseAlias(a), 0);
  EXPECT_EQ(RGY1_ReleaseAlias(first), 0);
}

// Under a server id every alias carries the id in its top bits and stays random below them;
// without one the top bits are random too. Ids past the bits are refused.
TEST(AliasRegistry, AliasesCarryTheServerId) {
  struct Case {
    unsigned id;
  };
  // The smallest and largest ids, then 0 last, which also puts the process back to having no id.
  const Case cases[] = {{1}, {RGY1_MAX_SERVER_ID}, {0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_EQ(RGY1_SetServerId(c.id), 0);
    EXPECT_EQ(RGY1_ServerId(), c.id);
    std::set<unsigned> owners;
    std::set<uint32_t> low;
    std::vector<uint32_t> aliases;
    for (int i = 0; i < 200; ++i) {
      uint32_t a = 0;
      ASSERT_EQ(RGY1_ReserveAlias(&a, &aliases), 0);
      aliases.push_back(a);
      owners.insert(RGY1_AliasServer(a));
      // The mask keeps the bits below the server id, so randomness there is measured apart from
      // the id.
      low.insert(a & ((1u << (32 - RGY1_SERVER_BITS)) - 1));
    }
    if (c.id != 0) {
      EXPECT_EQ(owners, std::set<unsigned>{c.id});
    } else {
      EXPECT_GT(owners.size(), 8u);
    }
    // Leaves space for chance: up to 9 of the 200 draws may repeat a low part.
    EXPECT_GT(low.size(), 190u);
    for (uint32_t a : aliases) EXPECT_EQ(RGY1_ReleaseAlias(a), 0);
  }
  // A refused id must leave the current one, 0 from the last case, in force.
  EXPECT_EQ(RGY1_SetServerId(RGY1_MAX_SERVER_ID + 1), 6);
  EXPECT_EQ(RGY1_ServerId(), 0u);
}

}  // namespace
