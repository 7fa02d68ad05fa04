#include "foundation/platform/trx1.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Case {
  const char* text;
  unsigned mask;
};

TEST(Trx1, ParsesMaskFromHexOrNames) {
  const Case cases[] = {
      {nullptr, TRX1_ERROR}, {"", TRX1_ERROR},           {"0x90", 0x90},
      {"ff", 0xFF},          {"error,state", 0x90},      {"DETAIL|flow", 0x41},
      {"all", 0xFF},         {"bogus", TRX1_ERROR},      {"none", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    EXPECT_EQ(TRX1_ParseMask(c.text), c.mask);
  }
}

void collect(void* context, const char* line) {
  static_cast<std::vector<std::string>*>(context)->push_back(line);
}

void traced(int n) {
  ZWB_TRACE_FUNC("trxtest");
  ZWB_TRACE(TRX1_STATE, "state %d", n);
  ZWB_TRACE(TRX1_ERROR, "error %d", n);
}

TEST(Trx1, OnlyEnabledLevelsAreWrittenAndMaskChangesReachBlocks) {
  std::vector<std::string> lines;
  TRX1_SetSink(collect, &lines);
  TRX1_SetMask(TRX1_ERROR);
  traced(1);
  TRX1_SetMask(TRX1_ERROR | TRX1_STATE | TRX1_FLOW);
  traced(2);
  TRX1_SetSink(nullptr, nullptr);
  TRX1_SetMask(TRX1_ERROR);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[0].find("trxtest:traced:"), std::string::npos);
  EXPECT_NE(lines[0].find("error 1"), std::string::npos);
  EXPECT_NE(lines[1].find("Entry"), std::string::npos);
  EXPECT_NE(lines[2].find("state 2"), std::string::npos);
  EXPECT_NE(lines[3].find("error 2"), std::string::npos);
  EXPECT_NE(lines[4].find("Exit"), std::string::npos);
}

}  // namespace
