/*
 * Checks the string, date and URL helpers, mostly with tables of inputs and expected results. The
 * date tests pin the platform clock through FixedClock, which installs a hook that reports a
 * preset second, so the expected digits do not depend on when the test runs. Several helpers
 * change their input in place, so these tests pass writable copies.
 */
#include "foundation/zwbutil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "foundation/platform/plt1.h"

namespace {

// The clock hook is a plain function without a context argument, so the pinned time has to live at
// file level. Only one FixedClock can therefore be in force at a time.
long fixedSeconds;
void fixedClock(PLT1_Time* now) {
  now->seconds = fixedSeconds;
  now->nanoseconds = 0;
}

// Pins the clock at a local calendar time for the life of the object.
struct FixedClock {
  FixedClock(int year, int month, int day, int hour, int minute, int second) {
    tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // -1 lets mktime find out whether summer time applies, so the hour given is the local hour
    // that comes back.
    t.tm_isdst = -1;
    fixedSeconds = static_cast<long>(mktime(&t));
    PLT1_SetTestClock(fixedClock);
  }
  ~FixedClock() { PLT1_SetTestClock(nullptr); }
};

int sign(int v) { return (v > 0) - (v < 0); }

TEST(Util, CaseBlindComparison) {
  EXPECT_EQ(WSQL_CaseCompare("Abc", "aBC"), 0);
  EXPECT_LT(WSQL_CaseCompare("ab", "abc"), 0);
  EXPECT_GT(WSQL_CaseCompare("b", "A"), 0);
  EXPECT_EQ(WSQL_NCaseCompare("abcX", "ABCy", 3), 0);
  EXPECT_EQ(WSQL_NCaseCompare("x", "y", 0), 0);
  // Both texts end before the limit of 5, and the shorter one sorts first.
  EXPECT_EQ(sign(WSQL_NCaseCompare("ab", "abc", 5)), -1);
}

TEST(Util, CopiesAndUnpadding) {
  char* s = WSQL_Strdup("abcdef", 3);
  EXPECT_STREQ(s, "abc");
  free(s);
  // A length of 0 means the whole string, not an empty copy.
  s = WSQL_Strdup("abcdef", 0);
  EXPECT_STREQ(s, "abcdef");
  free(s);
  EXPECT_EQ(WSQL_Strdup(nullptr, 0), nullptr);

  // A length of 0 means up to the terminator. With 4, "ABC DEF" is first cut to "ABC " and then
  // loses the blank; with 8, "X" still ends at its terminator.
  struct Case {
    const char* src;
    int length;
    const char* want;
  } cases[] = {{"AB   ", 0, "AB"}, {"ABC DEF", 4, "ABC"}, {"    ", 0, ""}, {"X", 8, "X"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    char src[32], dest[32];
    std::strcpy(src, c.src);
    EXPECT_STREQ(WSQL_CopyUnpad(dest, src, c.length), c.want);
    EXPECT_STREQ(WSQL_CopyUnpad(nullptr, src, c.length), c.want);
  }
}

// Fixed-width row values: cut to the width before the blanks go, NUL bytes are data.
TEST(Util, CopyTrimmedBoundsByWidthThenTrims) {
  // Cutting comes first: "AB  CD" at width 4 is "AB  ", which trims to 2. "A\0B " keeps 3 bytes,
  // as only the last blank goes.
  struct Case {
    const char* name;
    const char* value;
    std::size_t length, width, want;
  } cases[] = {{"blanks", "AB  ", 4, 8, 2},         {"cut", "ABCDEF", 6, 3, 3},
               {"cut at blank", "AB  CD", 6, 4, 2}, {"all blanks", "   ", 3, 8, 0},
               {"nothing", "AB", 0, 8, 0},          {"NUL inside", "A\0B ", 4, 8, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char out[16];
    // The filler shows up any write past the width and its terminator, which is what the check of
    // out[c.width + 1] looks at.
    std::memset(out, 'x', sizeof out);
    ASSERT_EQ(WSQL_CopyTrimmed(out, c.width, c.value, c.length), c.want);
    EXPECT_EQ(std::memcmp(out, c.value, c.want), 0);
    EXPECT_EQ(out[c.want], '\0');
    EXPECT_EQ(out[c.width + 1], 'x');
  }
  char same[] = "AB  ";
  EXPECT_EQ(WSQL_CopyTrimmed(same, 4, same, 4), 2u);
  EXPECT_STREQ(same, "AB");
}

TEST(Util, DateTimeVariables) {
  FixedClock clock(2007, 3, 9, 19, 46, 38);
  // Status 5 means that the name has no closed variable, 6 that its items are refused. An unknown
  // pair is no error: "a$zz$" keeps the letters and loses only the dollar signs.
  struct Case {
    const char* name;
    int rc;
    const char* result;  // null: not inserted
  } cases[] = {
      {"log_$yymmdd$.txt", 0, "log_070309.txt"},
      {"x$yy$", 0, "x07"},
      {"x$$", 0, "x"},
      {"x$yymm", 5, "x$yymm"},
      {"plain", 5, "plain"},
      {"x$mmdd$", 6, nullptr},
      {"x$hhmmss$y", 0, "x194638y"},
      {"a$YYMoDDhhMIss$b", 0, "a070309194638b"},
      {"a$zz$", 0, "azz"},
      {"a$y$", 6, nullptr},
      // A "$" inside an item: the items would run on past the variable.
      {"a$y$bcdefghijkl", 6, nullptr},
      {"$yym$abcdefgh", 6, nullptr},
      {"$aabbc$dd", 6, nullptr},
      // Found by the compound fuzz target with the item check taken out.
      {"disms$y`kyodd$.xml", 6, nullptr},
      {"$yymmddhhmissyy$z", 0, "070309194638z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The result buffer is exactly as large as the name: the promised room, and no more.
    std::string name = c.name;
    std::vector<char> result(name.size() + 1, 'X');
    dateTimeVariableParms parms;
    EXPECT_EQ(parseDateTimeVariable(name.data(), &parms), c.rc);
    if (!c.result) continue;
    EXPECT_EQ(insertDateTimeValue(name.data(), result.data(), &parms, result.size()), 0);
    EXPECT_STREQ(result.data(), c.result);
  }
  char name[] = "log_$yymmdd$.txt";
  dateTimeVariableParms parms;
  parseDateTimeVariable(name, &parms);
  // The opening "$" is at index 4 and the closing one at 11, so varEnd is one past the variable.
  // The three items are yy, mm and dd.
  EXPECT_EQ(parms.varStart, 4);
  EXPECT_EQ(parms.varEnd, 12);
  EXPECT_EQ(parms.itemCount, 3);

  // A buffer too small for the result gets a cut, terminated text and status 7; parameters
  // that do not fit the name (made by hand) copy the name unchanged.
  char cut[8];
  EXPECT_EQ(insertDateTimeValue(name, cut, &parms, sizeof cut), 7);
  // Eight bytes hold seven characters and the terminator, so the date 070309 is cut after 070.
  EXPECT_STREQ(cut, "log_070");
  EXPECT_EQ(insertDateTimeValue(name, cut, &parms, 0), 7);
  dateTimeVariableParms forged{};
  forged.varStart = 0;
  // Far beyond the three-character name: offsets from the parameters must be checked against the
  // name before they are used.
  forged.varEnd = 60000;
  forged.itemCount = 6;
  char shortName[] = "a$$";
  char copy[4];
  EXPECT_EQ(insertDateTimeValue(shortName, copy, &forged, sizeof copy), 0);
  EXPECT_STREQ(copy, "a$$");
}

TEST(Util, TimeStampCarriesTheCenturyDigit) {
  // Sixteen digits and the terminator: century, yymmdd, hhmmss and three digits that are 000 here
  // because the pinned clock has no fraction. The century digit is 1 for 2007 and 0 for 1999.
  char stamp[17];
  {
    FixedClock clock(2007, 3, 9, 19, 46, 38);
    genTimeStamp(stamp);
    EXPECT_STREQ(stamp, "1070309194638000");
  }
  FixedClock clock(1999, 12, 31, 23, 59, 59);
  genTimeStamp(stamp);
  EXPECT_STREQ(stamp, "0991231235959000");
}

TEST(Util, UrlDecoding) {
  // A plain "+" becomes a blank, so a real plus has to arrive as "%2B". A "%" without two
  // characters after it stays as it is.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"a%2Bb+c", "a+b c"}, {"%41%62", "Ab"}, {"end%", "end%"}, {"end%4", "end%4"},
               {"", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string buf(c.in);
    WSQL_UnescapeURL(buf.data());
    EXPECT_STREQ(buf.c_str(), c.out);
  }
}

TEST(Util, QueryStringSplitting) {
  // Only the first "=" separates, so "k=v=w" has the value "v=w". Values are decoded but names are
  // not, a trailing "&" adds no pair, and pairs beyond the maximum are dropped.
  struct Case {
    const char* query;
    int maximum;
    std::vector<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"a=1&b=x%20y&c", 10, {{"a", "1"}, {"b", "x y"}, {"c", ""}}},
      {"k=v=w", 10, {{"k", "v=w"}}},
      {"a&b=2", 10, {{"a", ""}, {"b", "2"}}},
      {"a=1&", 10, {{"a", "1"}}},
      {"a=1&b=2&c=3", 2, {{"a", "1"}, {"b", "2"}}},
      {"", 10, {}},
      {"n%41=v", 10, {{"n%41", "v"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    std::string buf(c.query);
    WSQL_QueryPair pairs[10];
    int n = WSQL_ParseQueryString(buf.data(), pairs, c.maximum);
    ASSERT_EQ(n, static_cast<int>(c.want.size()));
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(pairs[i].name, c.want[i].first);
      EXPECT_EQ(pairs[i].value, c.want[i].second);
    }
  }
}

}  // namespace
