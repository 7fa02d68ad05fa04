// Method defaults: the rows that status, activation, console-message and thresholds methods
// become, with a fixed clock and a small catalog.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "catalog/zwbcat.h"
#include "catalog/zwbcol.h"
#include "catalog/zwbtab.h"
#include "foundation/platform/plt1.h"
#include "hub/zwbhub.h"
#include "parse/zwbprs.h"
#include "parse/zwbprs_fake.h"
#include "xml/zwbxmlxp.h"

namespace {

// 2026-12-23 01:02:03 UTC.
constexpr long kNow = 1797987723;
// The same instant as kNow: after the leading 1 come 26 12 23 for the date, 01 02 03 for the time,
// and three zeros. Change both constants together.
constexpr const char* kStamp = "1261223010203000";

// Sets both fields, so stamps built from this clock are identical on every run.
void FixedClock(PLT1_Time* now) {
  now->seconds = kNow;
  now->nanoseconds = 0;
}

class MethodDefaultsTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. The zone must be UTC because the expected rows
  // carry the same stamp for local and global time; tzset makes the C library pick up the changed
  // variable.
  static void SetUpTestSuite() {
    setenv("TZ", "UTC", 1);
    tzset();
    ASSERT_NE(EnsureTestCatalog(), nullptr);
  }
  void SetUp() override {
    PLT1_SetTestClock(FixedClock);
    // HUBNODE is the value the tests expect in NODE, and in NODEL when an activation request names
    // no source.
    hub.setServerPath("10.0.0.9", "HUBNODE");
  }
  // Removes FixedClock so that later tests in the same process do not inherit it.
  void TearDown() override { PLT1_SetTestClock(nullptr); }

  // Parses the method element (wrapped in an envelope), then runs the defaults.
  int Run(const std::string& method, unsigned scratchLength = WSQL_SCRATCH_LENGTH) {
    // Kept in a member, like document and scratch, so that whatever record points to is still
    // alive when the test inspects it after Run returns.
    body = "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"urn:e\"><SOAP-ENV:Body>" + method +
           "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
    // Copies the 8 characters without a terminator; the zeroed record supplies it. The address has
    // to be in place before the defaults run, since it stands in for the user when the request has
    // no userid.
    std::memcpy(record.clientAddr, "10.1.2.3", 8);
    // EXPECT rather than ASSERT, because gtest's fatal assertions only compile in functions
    // returning void. After a failed parse the defaults therefore still run.
    EXPECT_EQ(
        WSQL_ParseSoapRequest(&server, &hub, body.data(), body.size(), &record, &action, &document),
        0);
    // Filled with a non-zero byte so that a string built in scratch without its own terminator
    // shows up as trailing x's.
    scratch.assign(scratchLength, 'x');
    return WSQL_SetupMethodDefaults(&server, &hub, &record, scratch.data(), scratchLength,
                                    record.methods & WSQL_QX_ALL_BUT_LOGIN);
  }
  // Joins the pairs in array order, so comparing the text also pins the column order. An empty
  // value shows as "ATOMIZE=".
  std::string Columns() const {
    std::string text;
    for (uint32_t i = 0; i < record.columnCount; ++i) {
      if (i) text += ",";
      text += std::string(record.columns[i]) + "=" + record.values[i];
    }
    return text;
  }
  std::string Filter(int i) const {
    const WSQL_Filter_t& f = record.filters[i];
    return std::string(f.attribute) + "|" + f.oper + "|" + f.value;
  }
  std::string Error() const {
    return server.getErrorMessage() != nullptr ? server.getErrorMessage() : "";
  }
  std::string Detail() const {
    return server.getErrorDetail() != nullptr ? server.getErrorDetail() : "";
  }

  FakeServer server;
  WSQL_Hub hub{"trv1", "svc", "alias1", nullptr};
  ZWB_XML document;
  // Value-initialised so that the counts start at 0 and clientAddr is terminated after the 8-byte
  // copy in Run.
  WSQL_Request_t record{};
  char* action = nullptr;
  std::string body;
  std::vector<char> scratch;
};

// The tail shared by alert and reset rows. Acknowledge and resurface spell theirs out, because one
// of their two stamps does not come from the clock.
const std::string kTimes =
    std::string("LCLTMSTMP=") + kStamp + ",GBLTMSTMP=" + kStamp + ",LOCFLAG=  ,NODE=HUBNODE";

// Columns from the request come first and the defaults follow. With neither data nor userid,
// RESULTS is a default too, built from the client address and a fixed text.
TEST_F(MethodDefaultsTest, AlertWithNameAndSource) {
  ASSERT_EQ(Run("<QX_Alert><name>Sit1</name><source>Node1</source></QX_Alert>"), 0);
  EXPECT_STREQ(record.table, "Q9SRV.TSITSTSH");
  EXPECT_EQ(Columns(),
            "SITNAME=Sit1,ORIGINNODE=Node1,ATOMIZE=,TYPE=0,DELTASTAT=Y,"
            "RESULTS=USR=10.1.2.3;DATA=No data was provided~," +
                kTimes);
  EXPECT_EQ(record.options, WSQL_OPT_SOAP | WSQL_OPT_MARKERS);
  // An alert inserts its own values, so there is no subselect, unlike reset, acknowledge and
  // resurface.
  EXPECT_EQ(record.subSql, nullptr);
  EXPECT_EQ(std::string(action), "insert");
}

// RESULTS now takes third place, where the data element stood, ahead of the defaults. The userid
// gets no column of its own; it replaces the address inside RESULTS.
TEST_F(MethodDefaultsTest, AlertWithPlainData) {
  ASSERT_EQ(Run("<QX_Alert><name>S</name><source>N</source><data>d1</data><userid>bob</userid>"
                "</QX_Alert>"),
            0);
  EXPECT_EQ(
      Columns(),
      "SITNAME=S,ORIGINNODE=N,RESULTS=USR=bob;DATA=d1~,ATOMIZE=,TYPE=0,DELTASTAT=Y," + kTimes);
}

// The row writes DELTASTAT N, while the subselect looks for the Y that an alert writes. Source and
// item were not given, so their columns stay empty and add no condition to the WHERE clause.
TEST_F(MethodDefaultsTest, ResetLooksForRaisedStatus) {
  ASSERT_EQ(Run("<QX_Reset><name>Sit1</name></QX_Reset>"), 0);
  EXPECT_EQ(Columns(),
            "SITNAME=Sit1,ORIGINNODE=,ATOMIZE=,TYPE=,DELTASTAT=N,RESULTS=USR=10.1.2.3~," + kTimes);
  EXPECT_EQ(record.options, WSQL_OPT_SOAP | WSQL_OPT_MARKERS | WSQL_OPT_SUBSQL);
  EXPECT_STREQ(record.subSql,
               "SELECT SITNAME, ORIGINNODE, ATOMIZE, TYPE, DELTASTAT FROM Q9SRV.ISITSTSH AT "
               "(\"*HUB\") WHERE SITNAME = \"Sit1\" AND DELTASTAT = \"Y\"");
}

// The expire value 30 appears twice: as EXP=30 inside RESULTS and as the GBLTMSTMP column, in
// place of the clock stamp. The userid likewise fills both USR and IUS.
TEST_F(MethodDefaultsTest, AcknowledgeWithExpireAndData) {
  ASSERT_EQ(Run("<QX_Acknowledge><name>S</name><expire>30</expire><data>seen</data>"
                "<userid>operator1</userid></QX_Acknowledge>"),
            0);
  std::string stamp = kStamp;
  std::string results = "USR=operator1;IUS=operator1;GTM=" + stamp + ";LTM=" + stamp +
                        ";ATM=" + stamp + ";EXP=30;TXT=seen;~";
  EXPECT_EQ(Columns(), "SITNAME=S,ORIGINNODE=,ATOMIZE=,TYPE=,RESULTS=" + results +
                           ",DELTASTAT=A,LCLTMSTMP=" + stamp +
                           ",GBLTMSTMP=30,LOCFLAG=  ,NODE=HUBNODE");
  EXPECT_NE(std::string(record.subSql).find("AND DELTASTAT = \"Y\""), std::string::npos);
}

// The first four columns follow the order of the subselect's list, so ATOMIZE and TYPE move ahead
// of RESULTS although data came before item. Quotes are doubled only inside the SQL literals,
// where Si"t becomes "Si""t"; the column values keep the single quote. The search is for status A,
// which acknowledge writes. The given timestamp replaces LCLTMSTMP, while GBLTMSTMP still comes
// from the clock.
TEST_F(MethodDefaultsTest, ResurfaceMovesKeyColumnsAndDoublesQuotes) {
  ASSERT_EQ(Run("<QX_Resurface><name>Si\"t</name><source>N\"1</source><data>d</data>"
                "<item>it\"em</item><timestamp>1261201000000000</timestamp></QX_Resurface>"),
            0);
  EXPECT_EQ(Columns(),
            "SITNAME=Si\"t,ORIGINNODE=N\"1,ATOMIZE=it\"em,TYPE=,LCLTMSTMP=1261201000000000,"
            "RESULTS=USR=10.1.2.3;DATA=d~,DELTASTAT=E,GBLTMSTMP=" +
                std::string(kStamp) + ",LOCFLAG=  ,NODE=HUBNODE");
  EXPECT_STREQ(record.subSql,
               "SELECT SITNAME, ORIGINNODE, ATOMIZE, TYPE, DELTASTAT FROM Q9SRV.ISITSTSH AT "
               "(\"*HUB\") WHERE SITNAME = \"Si\"\"t\" AND DELTASTAT = \"A\" AND ORIGINNODE = "
               "\"N\"\"1\" AND ATOMIZE = N\"it\"\"em\"");
}

// Child elements of data are object.attribute names, resolved through the test catalog without
// regard to case: Obj.KeyAttr becomes TOBJ.KEYCOL and obj.thr_value becomes TOBJ.THRCOL. They
// replace the USR and DATA text. In the predicate the quote in the name is doubled, but the 5
// matches the undoubled name, Si"t1.
TEST_F(MethodDefaultsTest, AlertWithStructuredData) {
  ASSERT_EQ(Run("<QX_Alert><name>Si\"t1</name><source>N</source><data><Obj.KeyAttr>v1</Obj.KeyAttr>"
                "<obj.thr_value>7</obj.thr_value></data></QX_Alert>"),
            0);
  EXPECT_NE(Columns().find("RESULTS=*PREDICATE=SYSTEM.PARMA(\"SITNAME\", \"Si\"\"t1\", 5);"
                           "TOBJ.KEYCOL=v1;TOBJ.THRCOL=7~"),
            std::string::npos)
      << Columns();
}

TEST_F(MethodDefaultsTest, AlertAttributeErrors) {
  struct Case {
    const char* item;
    const char* message;
    const char* detail;
  };
  // One case for each step of the lookup: splitting at the dot, finding the object, finding the
  // attribute. The detail holds just the part that failed, so Nope.KeyAttr reports Nope.
  const Case cases[] = {
      {"<NoDot>1</NoDot>", "Invalid alert attribute.  Must be of form object.attribute.", "NoDot"},
      {"<Nope.KeyAttr>1</Nope.KeyAttr>", "Invalid alert attribute.  Object name not found.",
       "Nope"},
      {"<Obj.Missing>1</Obj.Missing>", "Invalid alert attribute.  Attribute name not found.",
       "Missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    // Server, document and record are new for each case, so an error or column left by one cannot
    // satisfy the next.
    FakeServer fresh;
    ZWB_XML doc;
    WSQL_Request_t rec{};
    char* act = nullptr;
    std::string text = std::string("<QX_Alert><name>S</name><source>N</source><data>") + c.item +
                       "</data></QX_Alert>";
    ASSERT_EQ(WSQL_ParseSoapRequest(&fresh, &hub, text.data(), text.size(), &rec, &act, &doc), 0);
    std::vector<char> buffer(WSQL_SCRATCH_LENGTH);
    EXPECT_EQ(WSQL_SetupMethodDefaults(&fresh, &hub, &rec, buffer.data(), WSQL_SCRATCH_LENGTH,
                                       WSQL_QX_ALERT),
              1);
    EXPECT_STREQ(fresh.getErrorMessage(), c.message);
    EXPECT_STREQ(fresh.getErrorDetail(), c.detail);
  }
}

TEST_F(MethodDefaultsTest, Activation) {
  struct Case {
    const char* method;
    const char* expected;
  };
  // The type picks OBJCLASS, 5140 for a situation and 5130 for a policy, and the method picks
  // OPERATION, T or R. The 12-character longuserid12 is cut to its first 10. Without a source
  // NODEL falls back to the hub's node, otherwise it is N7.
  const Case cases[] = {
      {"<QX_Deactivate><name>S</name><type>situation</type><userid>longuserid12</userid>"
       "</QX_Deactivate>",
       "OBJNAME=S,OBJCLASS=5140,NODEL=HUBNODE,LSTUSRPRF=longuserid,OPERATION=T,QIBCLASSID=5625,"
       "LSTDATE= "},
      {"<QX_Activate><name>P</name><source>N7</source><type>policy</type></QX_Activate>",
       "OBJNAME=P,NODEL=N7,OBJCLASS=5130,LSTUSRPRF=10.1.2.3,OPERATION=R,QIBCLASSID=5625,"
       "LSTDATE= "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // The fixture's record is reused because Columns reads it. Without this reset the second case
    // would start with the columns of the first, and the reset also clears the address, which is
    // why it is copied in again below.
    record = WSQL_Request_t{};
    ZWB_XML fresh;
    // No envelope this time: the parser also accepts a bare method element.
    body = c.method;
    std::memcpy(record.clientAddr, "10.1.2.3", 8);
    ASSERT_EQ(
        WSQL_ParseSoapRequest(&server, &hub, body.data(), body.size(), &record, &action, &fresh),
        0);
    scratch.assign(WSQL_SCRATCH_LENGTH, 0);
    ASSERT_EQ(WSQL_SetupMethodDefaults(&server, &hub, &record, scratch.data(), WSQL_SCRATCH_LENGTH,
                                       record.methods),
              0);
    EXPECT_STREQ(record.table, "Q9SRV.TOBJACCL");
    EXPECT_EQ(Columns(), c.expected);
    // An exact comparison, so neither the marker nor the subselect option may be set here.
    EXPECT_EQ(record.options, WSQL_OPT_SOAP);
  }
}

// Missing severity and category each become a single blank, so all the parts of the command text
// are present. The user filter falls back to the client address.
TEST_F(MethodDefaultsTest, MessageWithDataOnly) {
  ASSERT_EQ(Run("<QX_WTO><data>Disk full</data></QX_WTO>"), 0);
  EXPECT_STREQ(record.table, "Q9SRV.CLACTLCL");
  ASSERT_EQ(record.filterCount, 2);
  EXPECT_EQ(Filter(0), "ACTSECURE|EQ|10.1.2.3");
  EXPECT_EQ(Filter(1), "CLCMD|EQ|message:severity= ;Category= ;message=Disk full");
}

// The command text has a fixed order, severity before category, whatever the order of the
// elements. The userid is cut to 10 characters: someone_long becomes someone_lo.
TEST_F(MethodDefaultsTest, MessageWithAllParts) {
  ASSERT_EQ(Run("<QX_WTO><userid>someone_long</userid><category>Cat</category>"
                "<severity>2</severity><data>m</data></QX_WTO>"),
            0);
  EXPECT_EQ(Filter(0), "ACTSECURE|EQ|someone_lo");
  EXPECT_EQ(Filter(1), "CLCMD|EQ|message:severity=2;Category=Cat;message=m");
}

TEST_F(MethodDefaultsTest, ThresholdsTemplates) {
  // A 40-character situation name is expected back cut to 32.
  const std::string name40(40, 'N');
  const std::string name32(32, 'N');
  struct Case {
    std::string elements;
    std::string command;
  };
  const std::string head = "<QX_Thresholds><target>T1</target><object>Obj</object>";
  // The first four cases cover the mix of key and default: a key wraps the threshold, and a
  // default follows it as a separate element. "Thr_ Value" with a blank still resolves to THRCOL,
  // and a key name may carry its object, as in Obj.KeyAttr. In the last case the caller's own
  // overrides element is passed through behind the XML declaration.
  const Case cases[] = {
      {"<name>" + name40 +
           "</name><thresholdname>Thr_ Value</thresholdname>"
           "<thresholdvalue>90</thresholdvalue>",
       "thresh:<?xml version=\"1.0\"?><overrides><situation name=\"" + name32 +
           "\"><threshold column=\"THRCOL\">90</threshold></situation></overrides>"},
      {"<name>S</name><thresholdname>Thr_Value</thresholdname><thresholdvalue>90</thresholdvalue>"
       "<thresholddefault>50</thresholddefault>",
       "thresh:<?xml version=\"1.0\"?><overrides><situation name=\"S\"><threshold "
       "column=\"THRCOL\">90</threshold><default><threshold column=\"THRCOL\">50</threshold>"
       "</default></situation></overrides>"},
      {"<name>S</name><keyname>KeyAttr</keyname><keyvalue>k1</keyvalue>"
       "<thresholdname>Thr_Value</thresholdname><thresholdvalue>90</thresholdvalue>",
       "thresh:<?xml version=\"1.0\"?><overrides><situation name=\"S\"><key column=\"KEYCOL\" "
       "value=\"k1\"><threshold column=\"THRCOL\">90</threshold></key></situation></overrides>"},
      {"<name>S</name><keyname>Obj.KeyAttr</keyname><keyvalue>k1</keyvalue>"
       "<thresholdname>Thr_Value</thresholdname><thresholdvalue>90</thresholdvalue>"
       "<thresholddefault>50</thresholddefault>",
       "thresh:<?xml version=\"1.0\"?><overrides><situation name=\"S\"><key column=\"KEYCOL\" "
       "value=\"k1\"><threshold column=\"THRCOL\">90</threshold></key><default><threshold "
       "column=\"THRCOL\">50</threshold></default></situation></overrides>"},
      {"<overrides><situation name=\"X\"><threshold column=\"A\">1</threshold></situation>"
       "</overrides>",
       "thresh:<?xml version=\"1.0\"?><overrides><situation name=\"X\"><threshold "
       "column=\"A\">1</threshold></situation></overrides>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.elements);
    FakeServer fresh;
    ZWB_XML doc;
    WSQL_Request_t rec{};
    char* act = nullptr;
    std::string text = head + c.elements + "</QX_Thresholds>";
    std::memcpy(rec.clientAddr, "10.1.2.3", 8);
    ASSERT_EQ(WSQL_ParseSoapRequest(&fresh, &hub, text.data(), text.size(), &rec, &act, &doc), 0);
    // Also proves that each set of elements counts as complete, including the overrides form,
    // which has no name or threshold elements.
    ASSERT_EQ(WSQL_CheckRequiredElements(&fresh, &rec, WSQL_QX_THRESHOLDS), 0);
    std::vector<char> buffer(WSQL_SCRATCH_LENGTH);
    ASSERT_EQ(WSQL_SetupMethodDefaults(&fresh, &hub, &rec, buffer.data(), WSQL_SCRATCH_LENGTH,
                                       WSQL_QX_THRESHOLDS),
              0)
        << (fresh.getErrorMessage() ? fresh.getErrorMessage() : "");
    EXPECT_STREQ(rec.table, "Q9SRV.CLACTRMT");
    // Masked because only the marker bit matters here; other options may be set as well.
    EXPECT_EQ(rec.options & WSQL_OPT_MARKERS, WSQL_OPT_MARKERS);
    ASSERT_EQ(rec.filterCount, 2);
    EXPECT_STREQ(rec.filters[0].attribute, "ACTSECURE");
    EXPECT_STREQ(rec.filters[0].value, "10.1.2.3");
    EXPECT_STREQ(rec.filters[1].attribute, "CLCMD");
    EXPECT_EQ(std::string(rec.filters[1].value), c.command);
  }
}

TEST_F(MethodDefaultsTest, ThresholdsErrors) {
  struct Case {
    std::string method;
    const char* message;
  };
  // Each case breaks one lookup and keeps the ones not under test valid, so the message identifies
  // the step that failed: object, threshold name or key name. These failures return 400, where the
  // alert attribute errors return 1.
  const Case cases[] = {
      {"<QX_Thresholds><target>T</target><object>NoSuch</object><name>S</name>"
       "<thresholdname>Thr_Value</thresholdname><thresholdvalue>1</thresholdvalue></QX_Thresholds>",
       "Missing or Invalid Object for key, threshold Name for QX_Thresholds method."},
      {"<QX_Thresholds><target>T</target><object>Obj</object><name>S</name>"
       "<thresholdname>Nope</thresholdname><thresholdvalue>1</thresholdvalue></QX_Thresholds>",
       "Invalid thresholdname for QX_Thresholds method."},
      {"<QX_Thresholds><target>T</target><object>Obj</object><name>S</name><keyname>Nope</keyname>"
       "<keyvalue>1</keyvalue><thresholdname>Thr_Value</thresholdname>"
       "<thresholdvalue>1</thresholdvalue></QX_Thresholds>",
       "Invalid keyname for QX_Thresholds method."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    FakeServer fresh;
    ZWB_XML doc;
    WSQL_Request_t rec{};
    char* act = nullptr;
    std::string text = c.method;
    ASSERT_EQ(WSQL_ParseSoapRequest(&fresh, &hub, text.data(), text.size(), &rec, &act, &doc), 0);
    std::vector<char> buffer(WSQL_SCRATCH_LENGTH);
    EXPECT_EQ(WSQL_SetupMethodDefaults(&fresh, &hub, &rec, buffer.data(), WSQL_SCRATCH_LENGTH,
                                       WSQL_QX_THRESHOLDS),
              400);
    EXPECT_STREQ(fresh.getErrorMessage(), c.message);
  }
}

TEST_F(MethodDefaultsTest, ScratchTooSmallNeverOverflows) {
  // Every length up to the one that fits fails with status 7 and writes nothing past it.
  const std::string method =
      "<QX_Reset><name>Sit1</name><source>N1</source><item>I</item></QX_Reset>";
  int firstFit = -1;
  // Samples lengths 0, 7, 14 and so on, and stops at the first that succeeds.
  for (unsigned length = 0; length < 1024 && firstFit < 0; length += 7) {
    SCOPED_TRACE(length);
    FakeServer fresh;
    ZWB_XML doc;
    WSQL_Request_t rec{};
    char* act = nullptr;
    std::string text = method;
    ASSERT_EQ(WSQL_ParseSoapRequest(&fresh, &hub, text.data(), text.size(), &rec, &act, &doc), 0);
    // The 16 extra bytes are a guard zone; the callee is told only about length.
    std::vector<char> buffer(length + 16, '#');
    int status = WSQL_SetupMethodDefaults(&fresh, &hub, &rec, buffer.data(), length, WSQL_QX_RESET);
    // Checked before the status is looked at, so the run that succeeds must respect the limit too.
    for (unsigned i = length; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], '#');
    if (status == 0) {
      firstFit = static_cast<int>(length);
    } else {
      ASSERT_EQ(status, 7);
      EXPECT_STREQ(fresh.getErrorMessage(), "Unable to obtain memory.");
      EXPECT_EQ(fresh.getErrorFlags(), WSQL_HttpServer::kServerError);
    }
  }
  // Fails both when no sampled length below 1024 was enough, leaving -1, and when a length of 0
  // was accepted.
  EXPECT_GT(firstFit, 0);
}

TEST_F(MethodDefaultsTest, FullColumnArrayGivesStatus7) {
  std::string row = "<row>";
  // These 198 columns plus SITNAME and ORIGINNODE make 200, the limit checked below, so the first
  // default column finds no room.
  for (int i = 0; i < 198; ++i) row += "<column name=\"C" + std::to_string(i) + "\">v</column>";
  row += "</row>";
  EXPECT_EQ(Run("<QX_Alert><name>S</name><source>N</source>" + row + "</QX_Alert>"), 7);
  // The counts must stay within the arrays even after the failure, since they bound later reads
  // such as the loop in Columns.
  EXPECT_LE(record.columnCount, 200u);
  EXPECT_LE(record.valueCount, 200);
}

}  // namespace
