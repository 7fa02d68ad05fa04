/*
 * Checks how trace masks are parsed and which lines the tracer hands to a sink: those of enabled
 * levels, cut when too long, and limited in volume per request. The tests that collect lines
 * install collect with a vector as its context, run a small traced helper, and detach the sink
 * before reading the vector. Sink and mask outlive a single test, so each test sets what it needs
 * and undoes it at the end.
 */
#include "foundation/platform/trx1.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Case {
  const char* text;
  unsigned mask;
};

// Names combine by OR in any letter case, with a comma or a bar between them: "error,state" gives
// 0x90. Null, empty and unknown text fall back to errors, while "none" really gives 0.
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
  // With errors alone the first call leaves one line, without entry or exit. The second adds
  // entry, state, error and exit, so 1 + 4 = 5.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[0].find("trxtest:traced:"), std::string::npos);
  EXPECT_NE(lines[0].find("error 1"), std::string::npos);
  EXPECT_NE(lines[1].find("Entry"), std::string::npos);
  EXPECT_NE(lines[2].find("state 2"), std::string::npos);
  EXPECT_NE(lines[3].find("error 2"), std::string::npos);
  EXPECT_NE(lines[4].find("Exit"), std::string::npos);
}

void tracedText(unsigned level, const std::string& text) {
  ZWB_TRACE_BLOCK("trxtest");
  ZWB_TRACE(level, "%s", text.c_str());
}

// The text of a collected line after its stamp, thread, unit, function and line number.
std::string textOf(const std::string& line) {
  // The search for the blank starts at the unit name, so blanks in the stamp before it do not
  // count. A line without that name comes back whole.
  std::size_t at = line.find("trxtest:tracedText:");
  return at == std::string::npos ? line : line.substr(line.find(' ', at) + 1);
}

TEST(Trx1, LongLinesAreCutAtACharacterBoundaryWithTheirLength) {
  std::vector<std::string> lines;
  TRX1_SetSink(collect, &lines);
  TRX1_SetMask(TRX1_ALL);
  tracedText(TRX1_STATE, std::string(TRX1_MAX_LINE, 'a'));
  // One byte over the limit is enough to be cut; the line before it, exactly at the limit, passes
  // whole.
  tracedText(TRX1_STATE, std::string(TRX1_MAX_LINE + 1, 'b'));
  std::string accents;
  while (accents.size() < 3 * TRX1_MAX_LINE) accents += "\xC3\xA9";  // é
  tracedText(TRX1_ERROR, accents);
  TRX1_SetSink(nullptr, nullptr);
  TRX1_SetMask(TRX1_ERROR);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(textOf(lines[0]), std::string(TRX1_MAX_LINE, 'a'));
  std::string cut = textOf(lines[1]);
  EXPECT_LE(cut.size(), TRX1_MAX_LINE);
  // The number is the length of the full text, 4096 + 1, not of the part that was kept.
  const std::string mark = "\xE2\x80\xA6(4097 bytes)";
  ASSERT_GT(cut.size(), mark.size());
  EXPECT_EQ(cut.substr(cut.size() - mark.size()), mark);
  EXPECT_EQ(cut.find_first_not_of('b'), cut.size() - mark.size());
  std::string utf8 = textOf(lines[2]);
  std::string tail = "\xE2\x80\xA6(" + std::to_string(accents.size()) + " bytes)";
  ASSERT_GT(utf8.size(), tail.size());
  EXPECT_EQ(utf8.substr(utf8.size() - tail.size()), tail);
  // No half character before the mark: the kept part is whole "é" pairs.
  EXPECT_EQ((utf8.size() - tail.size()) % 2, 0u);
  EXPECT_EQ(utf8.compare(0, 2, "\xC3\xA9"), 0);
}

TEST(Trx1, OneRequestWritesAtMostItsBudgetOutsideErrors) {
  setenv("ZWB_TRACE_MAX_PER_REQUEST", "10000", 1);
  setenv("ZWB_TRACE", "all", 1);
  unsetenv("ZWB_TRACE_FILE");
  TRX1_Configure();
  std::vector<std::string> lines;
  TRX1_SetSink(collect, &lines);
  const std::string piece(1000, 'd');
  TRX1_BeginRequest();
  // 100 pieces of 1000 bytes meet a budget of 10000, so ten are written and one notice stands for
  // the rest.
  for (int i = 0; i < 100; ++i) tracedText(i % 2 ? TRX1_DETAIL : TRX1_INPUT, piece);
  tracedText(TRX1_ERROR, "an error is always written");
  TRX1_BeginRequest();  // the next request starts afresh
  tracedText(TRX1_DETAIL, "next request");
  TRX1_EndRequest();
  for (int i = 0; i < 20; ++i) tracedText(TRX1_DETAIL, piece);  // outside any request
  TRX1_SetSink(nullptr, nullptr);
  unsetenv("ZWB_TRACE_MAX_PER_REQUEST");
  unsetenv("ZWB_TRACE");
  // Configures again without the variables, so that the small budget does not reach later tests.
  TRX1_Configure();
  std::size_t budgeted = 0;
  int notices = 0;
  // Counts only the unbroken run of pieces at the start. It ends at the notice, which keeps the 20
  // pieces written outside a request out of the sum.
  for (std::size_t i = 0; i < lines.size() && textOf(lines[i]) == piece; ++i) {
    budgeted += piece.size();
  }
  for (const auto& l : lines) {
    notices += l.find("Trace of this request reached 10000 bytes") != std::string::npos;
  }
  EXPECT_EQ(budgeted, 10000u);
  EXPECT_EQ(notices, 1);
  // Ten pieces, the notice, the error, the next request's line and the 20 outside any request make
  // 33.
  ASSERT_EQ(lines.size(), 10u + 1 + 1 + 1 + 20);
  EXPECT_EQ(textOf(lines[11]), "an error is always written");
  EXPECT_EQ(textOf(lines[12]), "next request");
}

}  // namespace
