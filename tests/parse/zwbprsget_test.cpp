// Get-method setup: the default target, the catalog checks of columns and filters with their
// client messages, and the attribute-name rule.
#include <gtest/gtest.h>

#include <string>

#include "parse/zwbprs.h"
#include "parse/zwbprs_fake.h"
#include "xml/zwbxmlxp.h"

namespace {

// Puts one QX_Get body through WSQL_ParseSoapRequest and then WSQL_SetupGetMethod, so that setup
// is tested on records the parser itself filled. The constructor does both steps on one server and
// one record; a test then reads the two statuses, the record and the error text. Body and document
// are members so that they live as long as the record whose strings the tests read. The last test
// calls WSQL_ConvertAttr, the rule for attribute names, without this fixture.
struct GetSetup {
  FakeServer server;
  ZWB_XML document;
  WSQL_Request_t record{};
  char* action = nullptr;
  std::string body;
  int parseStatus = 0;
  int status = 0;

  explicit GetSetup(const std::string& method) : body(method) {
    EnsureTestCatalog();
    // The eight characters of the address are copied without a terminator; the record was zeroed
    // above, so the byte after them stays zero.
    std::memcpy(record.clientAddr, "10.1.2.3", 8);
    parseStatus = WSQL_ParseSoapRequest(&server, nullptr, body.data(), body.size(), &record,
                                        &action, &document);
    // Setup runs even when the parse failed, so a test that depends on the parse has to check
    // parseStatus itself.
    status = WSQL_SetupGetMethod(&server, &record);
  }
  std::string Error() const {
    return server.getErrorMessage() != nullptr ? server.getErrorMessage() : "";
  }
};

TEST(SetupGetMethod, DefaultTarget) {
  struct Case {
    const char* method;
    int parma;
    bool allTargets;
  };
  // Without a target, setup adds NODELIST=*ALL and sets the option bit. A client target also gives
  // one parma but no bit, and an action element leaves the count at 0.
  const Case cases[] = {
      {"<QX_Get><table>Q9SRV.NONE</table></QX_Get>", 1, true},
      {"<QX_Get><table>T</table><target>N1</target></QX_Get>", 1, false},
      {"<QX_Get><table>T</table><action>start</action></QX_Get>", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    GetSetup s(c.method);
    EXPECT_EQ(s.status, 0);
    // The count must hold before parma[0] is read below.
    ASSERT_EQ(s.record.parmaCount, c.parma);
    EXPECT_EQ((s.record.options & WSQL_OPT_ALL_TARGETS) != 0, c.allTargets);
    if (c.allTargets) {
      EXPECT_STREQ(s.record.parma[0].name, "NODELIST");
      EXPECT_STREQ(s.record.parma[0].value, "*ALL");
    }
  }
}

TEST(SetupGetMethod, NoRoomForDefaultTarget) {
  std::string parma;
  // Ten entries are as many as a record takes, so the parse succeeds and the default target finds
  // no free slot.
  for (int i = 0; i < 10; ++i) parma += "<parma>P;1</parma>";
  GetSetup s("<QX_Get><table>T</table>" + parma + "</QX_Get>");
  EXPECT_EQ(s.parseStatus, 0);
  EXPECT_EQ(s.status, 7);
  EXPECT_EQ(s.Error(), "Unable to obtain memory.");
  EXPECT_EQ(s.server.getErrorFlags(), WSQL_HttpServer::kServerError);
  EXPECT_EQ(s.record.parmaCount, 10);
}

TEST(SetupGetMethod, CatalogChecks) {
  struct Case {
    const char* name;
    const char* method;
    const char* message;  // null: accepted
  };
  // Names follow different rules: obj and Obj both find the object, but appl.tobj fails where
  // APPL.TOBJ passes. Messages quote the client's text, so Bad Attr% comes back with its blank and
  // percent sign.
  const Case cases[] = {
      {"object with known attributes",
       "<QX_Get><object>obj</object><attribute>Key Attr</attribute><attribute>Thr_Value</attribute>"
       "<afilter>KeyAttr;EQ;1</afilter></QX_Get>",
       nullptr},
      {"table with known columns",
       "<QX_Get><table>APPL.TOBJ</table><column>KEYCOL</column><filter>thrcol;EQ;1</filter></"
       "QX_Get>",
       nullptr},
      {"unknown object", "<QX_Get><object>Nope</object><column>A</column></QX_Get>",
       "QX_Get object \"Nope\" Not Found."},
      {"unknown table", "<QX_Get><table>APPL.NONE</table><column>A</column></QX_Get>",
       "QX_Get table \"APPL.NONE\" Not Found."},
      {"table names are exact", "<QX_Get><table>appl.tobj</table><column>KEYCOL</column></QX_Get>",
       "QX_Get table \"appl.tobj\" Not Found."},
      {"no table at all", "<QX_Get><filter>A;EQ;1</filter></QX_Get>",
       "QX_Get table \"\" Not Found."},
      {"unknown attribute keeps the client's spelling",
       "<QX_Get><object>Obj</object><attribute>Bad Attr%</attribute></QX_Get>",
       "QX_Get attribute \"Bad Attr%\" Not Found."},
      {"unknown column", "<QX_Get><object>Obj</object><column>NOPE</column></QX_Get>",
       "QX_Get column \"NOPE\" Not Found."},
      {"unknown filter attribute",
       "<QX_Get><object>Obj</object><afilter>Other One;EQ;1</afilter></QX_Get>",
       "QX_Get filter attribute \"Other One\" Not Found."},
      {"unknown filter column", "<QX_Get><object>Obj</object><filter>NOPE;EQ;1</filter></QX_Get>",
       "QX_Get filter column \"NOPE\" Not Found."},
      {"history time names pass",
       "<QX_Get><object>Obj</object><history>Y</history><attribute>write_time</attribute>"
       "<filter>WriteTime;GT;1</filter></QX_Get>",
       nullptr},
      {"time names need history",
       "<QX_Get><object>Obj</object><attribute>Write_Time</attribute></QX_Get>",
       "QX_Get attribute \"Write_Time\" Not Found."},
      {"with the QX_Action bit an unknown table is not checked",
       "<QX_Get><table>APPL.NONE</table><column>A</column><action>start</action></QX_Get>",
       nullptr},
      {"no columns or filters are not checked", "<QX_Get><table>APPL.NONE</table></QX_Get>",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GetSetup s(c.method);
    ASSERT_EQ(s.parseStatus, 0);
    if (c.message == nullptr) {
      EXPECT_EQ(s.status, 0);
      EXPECT_FALSE(s.server.isRequestErrorSet()) << s.Error();
    } else {
      EXPECT_EQ(s.status, 400);
      EXPECT_EQ(s.Error(), c.message);
      EXPECT_EQ(s.server.getErrorFlags(), WSQL_HttpServer::kClientError);
    }
  }
}

TEST(SetupGetMethod, AttributeNamesAreRewrittenInPlace) {
  // Only the blank goes from Thr_ Value; an underscore after a letter stays.
  GetSetup s(
      "<QX_Get><object>Obj</object><attribute>Key Attr</attribute>"
      "<afilter>Thr_ Value;EQ;1</afilter></QX_Get>");
  EXPECT_EQ(s.status, 0);
  EXPECT_STREQ(s.record.columns[0], "KeyAttr");
  EXPECT_STREQ(s.record.filters[0].attribute, "Thr_Value");
}

TEST(ConvertAttr, Rule) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Characters are dropped until the first letter, so 9_x_y loses 9_ and keeps the later
  // underscore. Blanks, punctuation and the non-ASCII bytes are dropped wherever they stand, and
  // text with no letter ends up empty.
  const Case cases[] = {
      {"Attr Name%", "AttrName"}, {"12abc", "abc"}, {"_a", "a"},
      {"9_x_y", "x_y"},           {"", ""},         {"%% 1", ""},
      {"Plain", "Plain"},         {"a.b-c", "abc"}, {"\xC3\xA9t\xC3\xA9", "t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string text = c.in;
    EXPECT_EQ(WSQL_ConvertAttr(text.data()), 0);
    // The string object keeps its old size after the rewrite: Attr Name% still counts 10 while the
    // text is 8 long, so the comparison goes by the terminator.
    EXPECT_STREQ(text.c_str(), c.out);
  }
}

}  // namespace
