/*
 * Checks that a guarded call turns a raised fault or a thrown exception into the return code given
 * to the guard, traces it once, and puts the thread's previous frame back so that guards can nest.
 */
#include "foundation/platform/xcp1.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

void collect(void* context, const char* line) {
  static_cast<std::vector<std::string>*>(context)->push_back(line);
}

TEST(RecoveryFrame, CatchesFaultsReportsAbendAndRestoresThePreviousFrame) {
  std::vector<std::string> lines;
  TRX1_SetSink(collect, &lines);
  XCP1_Anchor* anchor = XCP1_Thread();
  EXPECT_EQ(anchor->top, nullptr);
  int rc = XCP1_Guard("outer", 1, "Outer abend", 8, [&] {
    XCP1_Frame* outer = anchor->top;
    int inner = XCP1_Guard("inner", 2, "Inner abend", 8, [] () -> int { XCP1_Raise("boom"); });
    EXPECT_EQ(inner, 8);
    EXPECT_EQ(anchor->top, outer);
    // The inner guard absorbs the exception and yields 6, which the outer body returns normally.
    // Hence rc is 6, not 8, and no "Outer abend" line appears.
    return XCP1_Guard("inner", 3, "Other abend", 6, []() -> int { throw 42; });
  });
  EXPECT_EQ(rc, 6);
  EXPECT_EQ(anchor->top, nullptr);
  EXPECT_EQ(XCP1_Guard("plain", 4, "unused", 8, [] { return 0; }), 0);
  TRX1_SetSink(nullptr, nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("Inner abend (inner line 2: boom)"), std::string::npos);
  EXPECT_NE(lines[1].find("Other abend"), std::string::npos);
}

}  // namespace
