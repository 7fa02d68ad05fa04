// Result documents against an embedded demo hub store, for names and values a client or the
// store makes awkward: every reply parses as XML, and nothing one request names changes the
// catalog other requests build from.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "catalog/zwbcat.h"
#include "catalog/zwbtab.h"
#include "foundation/platform/plt1.h"
#include "foundation/zwblst.h"
#include "hub/zwbhub.h"
#include "parse/zwbprs.h"
#include "request/fake_context.h"
#include "request/zwbreq.h"
#include "request/zwbreqfmt.h"
#include "support/hubstore_sql.h"
#include "xml/zwbxmlxp.h"

namespace {

// An element of a parsed reply: its name, value and attributes, and its children in order.
struct Element {
  std::string name;
  std::string value;
  std::vector<Element> children;
  std::vector<std::pair<std::string, std::string>> attributes;

  const Element* child(const std::string& n) const {
    for (const Element& c : children) {
      if (c.name == n) return &c;
    }
    return nullptr;
  }
};

// A clock the test moves.
PLT1_Time testNow{};
void testClock(PLT1_Time* now) { *now = testNow; }

Element copyTree(ZWB_DOMNode* node) {
  Element e{node->getName(), node->getValue() ? node->getValue() : "", {}, {}};
  node->resetAttributeListIter();
  char* name = nullptr;
  char* value = nullptr;
  while (node->getNextAttribute(&name, &value) == 0) e.attributes.emplace_back(name, value);
  for (ZWB_DOMNode* c = node->getFirstChild(); c; c = node->getNextChild()) {
    e.children.push_back(copyTree(c));
  }
  return e;
}

// Parses a reply with the strict parser; a reply that does not parse fails the test.
Element parse(const std::string& reply) {
  std::string text = reply;
  ZWB_XML document;
  int rc = document.parseMessage(text.data(), static_cast<unsigned>(text.size()));
  EXPECT_EQ(rc, 0) << (document.getParseError() ? document.getParseError() : "") << "\n" << reply;
  if (rc != 0 || !document.getRoot()) return {};
  return copyTree(document.getRoot());
}

class Results : public hubstore_test::HubStoreTest {
 protected:
  static void SetUpTestSuite() {
    setenv("QX_ATTRLIB", WEBSQL_SOURCE_DIR "/data/attrlib", 1);
    ASSERT_NE(WSQL_GetCatalog(), nullptr);
  }
  void SetUp() override {
    HubStoreTest::SetUp();
    makeHub("quorvex");
    hub_ = std::make_unique<WSQL_Hub>("quorvex", "websql", "websql", nullptr);
  }
  void TearDown() override {
    hub_.reset();
    HubStoreTest::TearDown();
  }

  char* text(const std::string& s) {
    texts_.push_back(std::make_unique<std::string>(s));
    return texts_.back()->data();
  }

  // InitReq, Start and Fetch; returns the status and leaves the table part in `out`.
  int run(WSQL_Request_t* record, const char* action, std::string* out) {
    FakeContext context;
    WSQL_Request req(hub_.get(), &context);
    int rc = req.InitReq(record, action);
    if (rc == 0) rc = req.Start();
    if (rc == 0) {
      std::string act(action);
      rc = req.Fetch(act.data(), true);
    }
    *out = context.buffered();
    req.Done(rc);
    return rc;
  }

  WSQL_Request_t freeSql(const std::string& sql) {
    WSQL_Request_t r{};
    r.methods = WSQL_QX_SQL;
    r.sql = text(sql);
    return r;
  }

  std::unique_ptr<WSQL_Hub> hub_;
  std::vector<std::unique_ptr<std::string>> texts_;
};

// Each result column names its element; the names a client or the hub chooses are mapped to
// XML names, in column order, and the reply parses.
TEST_F(Results, AwkwardColumnNamesBecomeXmlNames) {
  if (hubstore_test::OnServer()) {
    GTEST_SKIP() << "the embedded store's own column names (the server names expressions itself "
                    "and refuses an empty alias)";
  }
  const std::pair<const char*, const char*> cases[] = {
      {"COUNT(*)", "COUNT___"},        {"MAX(NODE)", "MAX_NODE_"},
      {"NODE AS \"a b\"", "a_b"},      {"NODE AS \"TSITDESC--\"", "TSITDESC--"},
      {"1 AS \"9lives\"", "_9lives"},  {"1 AS \"-x\"", "_-x"},
      {"1 AS \"\"", "COLUMN_7"},       {"1 AS \"x:y\"", "x_y"},
      {"1 AS \"<x>&\"", "_x__"},      {"1 AS \"\xc3\xa9t\xc3\xa9\"", "_t_"},
      {"1 AS \"xmlName\"", "xmlName"}, {"THRUNODE", "THRUNODE"},
  };
  std::string sql = "SELECT ";
  for (const auto& [expression, element] : cases) {
    sql += std::string(&expression == &cases[0].first ? "" : ", ") + expression;
  }
  sql += " FROM Q9SRV.TNODESTS";
  WSQL_Request_t r = freeSql(sql);
  std::string out;
  ASSERT_EQ(run(&r, "start", &out), 0) << out;
  Element table = parse(out);
  const Element* data = table.child("DATA");
  ASSERT_NE(data, nullptr) << out;
  ASSERT_NE(data->child("ROW"), nullptr) << out;
  const std::vector<Element>& columns = data->child("ROW")->children;
  ASSERT_EQ(columns.size(), std::size(cases)) << out;
  for (size_t i = 0; i < columns.size(); ++i) {
    EXPECT_EQ(columns[i].name, cases[i].second) << cases[i].first;
  }
}

// Stored values with characters XML does not allow: controls other than tab, line feed and
// carriage return and U+FFFE are dropped, a byte that begins no UTF-8 sequence becomes U+FFFD;
// markup and CDATA ends are kept as text. The same holds for national text and for the
// attributes of the situation events document.
TEST_F(Results, ValuesKeepOnlyXmlCharacters) {
  if (hubstore_test::OnServer()) {
    GTEST_SKIP() << "the server's text holds valid UTF-8 only: these bytes cannot be stored";
  }
  const std::string awkward =
      "a\x01"
      "b\x1f\xff\xc3(\xef\xbf\xbe c&<]]>\xe2\x82\xac";
  const std::string written = "ab\xef\xbf\xbd\xef\xbf\xbd( c&<]]>\xe2\x82\xac";
  std::string hex;
  for (unsigned char c : awkward) {
    char two[3];
    std::snprintf(two, sizeof two, "%02X", c);
    hex += two;
  }
  store("UPDATE \"Q9SRV.TNODESTS\" SET HOSTADDR = CAST(X'" + hex + "' AS TEXT)");
  store("UPDATE \"Q9SRV.TSITDESC\" SET TEXT = CAST(X'" + hex + "' AS TEXT)");
  store("UPDATE \"Q9SRV.TSITSTSH\" SET ATOMIZE = CAST(X'" + hex +
        "' AS TEXT), LCLTMSTMP = "
        "CAST(X'" +
        hex + "' AS TEXT) WHERE ORIGINNODE = 'beta:DM'");

  struct Case {
    const char* table;
    const char* column;
  };
  for (const Case& c : {Case{"Q9SRV.TNODESTS", "HOSTADDR"}, Case{"Q9SRV.TSITDESC", "TEXT"}}) {
    SCOPED_TRACE(c.table);
    WSQL_Request_t r{};
    r.table = text(c.table);
    r.methods = WSQL_QX_GET;
    r.columns[r.columnCount++] = text(c.column);
    std::string out;
    ASSERT_EQ(run(&r, "start", &out), 0) << out;
    Element table = parse(out);
    const Element* data = table.child("DATA");
    ASSERT_NE(data, nullptr) << out;
    ASSERT_NE(data->child("ROW"), nullptr);
    ASSERT_FALSE(data->child("ROW")->children.empty());
    EXPECT_EQ(data->child("ROW")->children[0].value, written);
  }

  WSQL_Request_t r{};
  r.table = text("Q9SRV.ISITSTSH");
  r.methods = WSQL_QX_GET;
  std::string out;
  ASSERT_EQ(run(&r, "events", &out), 0) << out;
  Element events = parse(out);
  const Element* data = events.child("DATA");
  ASSERT_NE(data, nullptr) << out;
  bool found = false;
  for (const Element& situation : data->children) {
    std::string atom, local;
    for (const auto& [name, value] : situation.attributes) {
      if (name == "atom") atom = value;
      if (name == "lcltime") local = value;
    }
    // The time stamp's column holds 16 bytes of the value.
    if (atom == written && local == "ab\xef\xbf\xbd\xef\xbf\xbd( c&<]]") found = true;
  }
  EXPECT_TRUE(found) << out;
}

// The events document is held to the result limit as every other result.
TEST_F(Results, EventsEndAtTheResultLimit) {
  WSQL_Request::setMaxResultBytes(64);
  WSQL_Request_t r{};
  r.table = text("Q9SRV.ISITSTSH");
  r.methods = WSQL_QX_GET;
  FakeContext context;
  WSQL_Request req(hub_.get(), &context);
  ASSERT_EQ(req.InitReq(&r, "events"), 0);
  ASSERT_EQ(req.Start(), 0);
  char action[] = "events";
  req.Fetch(action, true);
  WSQL_Request::setMaxResultBytes(256ul << 20);
  EXPECT_STREQ(context.getErrorMessage(), "Result ended at ZWB_MAX_RESULT_BYTES (64 bytes).");
  req.Done(0);
}

// The parameters echoed by a GET: names that are not XML names are mapped, values keep only
// XML characters, and the document parses.
TEST_F(Results, GetEchoOfAwkwardQueryItemsParses) {
  FakeContext context("table=Q9SRV.TNODESTS&a%20b=1&9=2&=3&x%01y=%01v%FF&ok=%3C%26%22%27");
  WSQL_Request_t r{};
  r.table = text("Q9SRV.TNODESTS");
  r.methods = WSQL_QX_GET;
  r.columns[r.columnCount++] = text("NODE");
  WSQL_Request req(hub_.get(), &context);
  ASSERT_EQ(req.InitReq(&r, "start"), 0) << context.getErrorMessage();
  ASSERT_EQ(req.Start(), 0) << context.getErrorMessage();
  ASSERT_EQ(req.WriteResponse(), 0);
  req.Done(0);
  Element request = parse(context.sent);
  const Element* parms = request.child("PARMS");
  ASSERT_NE(parms, nullptr) << context.sent;
  std::vector<std::pair<std::string, std::string>> echoed;
  for (const Element& e : parms->children) echoed.emplace_back(e.name, e.value);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"table", "Q9SRV.TNODESTS"}, {"a_20b", "1"}, {"_9", "2"}, {"COLUMN_4", "3"},
      {"x_01y", "v\xef\xbf\xbd"},  {"ok", "<&\"'"}};
  EXPECT_EQ(echoed, expected) << context.sent;
}

// Free SQL with aliases, and a filter on a column the catalog does not know, leave the
// catalog as loaded: the table's columns, its dynamic flag and the statement built afterwards
// for a request without columns are the same, and that statement still runs.
TEST_F(Results, ClientNamesNeverReachTheCatalog) {
  WSQL_Table* shared = WSQL_GetCatalog()->GetTable("Q9SRV.TNODESTS");
  ASSERT_NE(shared, nullptr);
  auto defaultStatement = [&] {
    WSQL_Request_t r{};
    r.table = text("Q9SRV.TNODESTS");
    WSQL_Request req(hub_.get(), nullptr);
    EXPECT_EQ(req.InitReq(&r, "start"), 0);
    return std::string(req.getSQL());
  };
  std::string before = defaultStatement();
  int columns = shared->Columns()->NumEntries();

  const char* poison[] = {"SELECT COUNT(*) AS N FROM Q9SRV.TNODESTS",
                          "SELECT NODE AS \"a b\", NODE AS \"TSITDESC--\" FROM Q9SRV.TNODESTS",
                          "SELECT \"FROM Q9SRV.TNODELST\" AS X FROM Q9SRV.TNODESTS"};
  for (const char* sql : poison) {
    SCOPED_TRACE(sql);
    WSQL_Request_t r = freeSql(sql);
    std::string out;
    EXPECT_EQ(run(&r, "start", &out), 0) << out;
    EXPECT_NE(out.find("<TABLE name=\"Q9SRV.TNODESTS\">"), std::string::npos) << out;
  }
  WSQL_Request_t filtered{};
  filtered.table = text("Q9SRV.TNODESTS");
  filtered.filters[0] = {text("NOSUCHCOL"), text("EQ"), text("1"), 0};
  filtered.filterCount = 1;
  {
    WSQL_Request req(hub_.get(), nullptr);
    ASSERT_EQ(req.InitReq(&filtered, "start"), 0);
    EXPECT_NE(req.getTable(), shared);
    EXPECT_NE(req.getTable()->GetColumn("NOSUCHCOL"), nullptr);
  }

  EXPECT_EQ(shared->Columns()->NumEntries(), columns);
  EXPECT_FALSE(shared->dynamicAdd());
  EXPECT_EQ(shared->GetColumn("N"), nullptr);
  EXPECT_EQ(shared->GetColumn("NOSUCHCOL"), nullptr);
  EXPECT_EQ(defaultStatement(), before);
  WSQL_Request_t r{};
  r.table = text("Q9SRV.TNODESTS");
  std::string out;
  EXPECT_EQ(run(&r, "start", &out), 0) << out;
  EXPECT_NE(out.find("<ROW>"), std::string::npos) << out;
}

// Rows of the node status view show each node's route as the hub cache knows it: a THRUNODE
// that the cache routes through another managing server shows that server; the rest stay as
// stored.
TEST_F(Results, NodeStatusRowsShowTheCachedRoute) {
  store(
      "INSERT INTO \"Q9SRV.TNODESTS\" (NODE, THRUNODE, Q9ONLINE) VALUES "
      "  ('AGENT_X', 'HOP_X', 'Y'), ('AGENT_Y', 'AGENT_Y', 'Y');"
      "INSERT INTO \"Q9SRV.TNODELST\" (NODE, NODETYPE, NODELIST) VALUES ('RTEMS_X', 'V', 'HOP_X');");
  WSQL_Request_t r = freeSql(
      "SELECT NODE, THRUNODE FROM Q9SRV.INODESTS WHERE NODE = 'AGENT_X' OR NODE = 'AGENT_Y'");
  std::string out;
  ASSERT_EQ(run(&r, "start", &out), 0);
  EXPECT_NE(out.find("<NODE>AGENT_X</NODE>\n<THRUNODE>RTEMS_X</THRUNODE>"), std::string::npos)
      << out;
  EXPECT_NE(out.find("<NODE>AGENT_Y</NODE>\n<THRUNODE>AGENT_Y</THRUNODE>"), std::string::npos)
      << out;
}

// A statement for every managing server names those online with the table's application, as
// the hub last read their status: a server that goes offline drops out once the status is
// read again, with either quote.
TEST_F(Results, EveryServerRoutingFollowsTheNodeStatus) {
  PLT1_GetTime(&testNow);
  PLT1_SetTestClock(testClock);
  auto routed = [&](int options) {
    WSQL_Request_t r{};
    r.table = text("DEMO.DISKS");
    r.methods = WSQL_QX_GET;
    r.columns[r.columnCount++] = text("ORIGINNODE");
    r.options = WSQL_REQ_ALL_TARGETS | options;
    WSQL_Request req(hub_.get(), nullptr);
    EXPECT_EQ(req.InitReq(&r, "start"), 0);
    return std::string(req.getSQL());
  };
  const std::string head = "SELECT ORIGINNODE FROM DEMO.DISKS AT (";
  const std::string every = head + "\"*HUB\",\"REMOTE_EAST\",\"REMOTE_WEST\")   ";
  const std::string online = head + "\"*HUB\",\"REMOTE_EAST\")   ";
  struct Step {
    const char* sql;  // run on the store first, if any
    long seconds;     // the clock moves on by this much
    int options;
    std::string expected;
  };
  const Step steps[] = {
      {nullptr, 0, 0, every},
      {nullptr, 0, WSQL_REQ_SINGLE_QUOTE, head + "'*HUB','REMOTE_EAST','REMOTE_WEST')   "},
      {"UPDATE \"Q9SRV.TNODESTS\" SET Q9ONLINE = 'N' WHERE NODE = 'REMOTE_WEST';", 120, 0, every},
      {nullptr, 1, 0, online},
      {nullptr, 0, WSQL_REQ_SINGLE_QUOTE, head + "'*HUB','REMOTE_EAST')   "},
      {"UPDATE \"Q9SRV.TNODESTS\" SET Q9ONLINE = 'Y' WHERE NODE = 'REMOTE_WEST';", 121, 0, every},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.expected);
    if (step.sql) store(step.sql);
    testNow.seconds += step.seconds;
    EXPECT_EQ(routed(step.options), step.expected);
  }
  PLT1_SetTestClock(nullptr);
}

// Each value's element as the row writes it, for the values whose bytes decide how it is
// written: as they are, in CDATA, after the XML character rule, trimmed, cut at the row's
// work bound, NULL, and numbers, alone and among other rows. National text takes bytes beyond
// ASCII as text; other text puts them in CDATA.
TEST_F(Results, RowValuesAreWrittenByWhatTheyHold) {
  if (hubstore_test::OnServer()) {
    GTEST_SKIP() << "the server's text holds valid UTF-8 only: these bytes cannot be stored";
  }
  struct Text {
    const char* hex;  // the stored bytes; null for NULL
    std::string national;
    std::string other;
  };
  const Text texts[] = {
      {"612062", "a b", "a b"},
      {"20206120200A", "  a  \n", "  a  \n"},
      {"20202020", "", ""},
      {nullptr, "", ""},
      {"613C6226222720", "<![CDATA[a<b&\"']]>", "<![CDATA[a<b&\"']]>"},
      {"785D5D3E795D5D5D3E", "<![CDATA[x]]]]><![CDATA[>y]]]]]><![CDATA[>]]>",
       "<![CDATA[x]]]]><![CDATA[>y]]]]]><![CDATA[>]]>"},
      {"610162090D", "ab\t\r", "ab\t\r"},
      {"6100623C", "a", "a"},
      {"61FF", "a\xef\xbf\xbd", "<![CDATA[a\xef\xbf\xbd]]>"},
      {"C3A9", "\xc3\xa9", "<![CDATA[\xc3\xa9]]>"},
      {"C3A93C", "<![CDATA[\xc3\xa9<]]>", "<![CDATA[\xc3\xa9<]]>"},
      // Longer values, whose bytes are looked at a word at a time.
      {"61626364656667680169", "abcdefghi", "abcdefghi"},
      {"616263646566676809696A", "abcdefgh\tij", "abcdefgh\tij"},
      {"C3A96162636465666768", "\303\251abcdefgh", "<![CDATA[\303\251abcdefgh]]>"},
      {"6162636465666768693C", "<![CDATA[abcdefghi<]]>", "<![CDATA[abcdefghi<]]>"},
      {"61266364656667686970", "<![CDATA[a&cdefghip]]>", "<![CDATA[a&cdefghip]]>"},
      {"6162636465666768696A6B6C6D6E6F70", "abcdefghijklmnop", "abcdefghijklmnop"},
  };
  // Each value in kCopies rows, named so that they sort by value: the result of them all
  // passes from rows the writer takes in batches to rows it leaves to the general path and
  // back, across more than one batch.
  constexpr int kCopies = 7;
  auto name = [](size_t i, int copy) {
    return "V" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "_" + std::to_string(copy);
  };
  for (size_t i = 0; i < std::size(texts); ++i) {
    std::string value =
        texts[i].hex ? "CAST(X'" + std::string(texts[i].hex) + "' AS TEXT)" : "NULL";
    for (int copy = 0; copy < kCopies; ++copy) {
      store("INSERT INTO \"Q9SRV.TSITDESC\" (SITNAME, TEXT, DISTRIBUTION) VALUES ('" +
            name(i, copy) + "', " + value + ", " + value + ")");
    }
  }
  const std::string bound(WSQL_ROW_WORK - 1, 'x');
  const std::string shorter(WSQL_ROW_WORK - 3, 'x');
  store("UPDATE \"DEMO.DISKS\" SET MOUNTPT = '/a b', FSTYPE = NULL, TOTALMB = -7, FREEMB = NULL");
  store("INSERT INTO SNAPSHOT (WRITETIME, XMLDATA) VALUES ('1', '" + bound + "'), ('2', '" + bound +
        "yz'), ('3', '" + shorter + "    y')");

  struct Case {
    std::string sql;
    std::string elements;
  };
  std::vector<Case> cases;
  std::string all;  // every row of the values, in order
  for (size_t i = 0; i < std::size(texts); ++i) {
    const std::string row = "<TEXT>" + texts[i].national + "</TEXT>\n<DISTRIBUTION>" +
                            texts[i].other + "</DISTRIBUTION>\n";
    cases.push_back(
        {"SELECT TEXT, DISTRIBUTION FROM Q9SRV.TSITDESC WHERE SITNAME = '" + name(i, 0) + "'",
         row});
    for (int copy = 0; copy < kCopies; ++copy) all += (all.empty() ? "" : "</ROW>\n<ROW>\n") + row;
  }
  cases.push_back(
      {"SELECT TEXT, DISTRIBUTION FROM Q9SRV.TSITDESC WHERE SITNAME LIKE 'V%' "
       "ORDER BY SITNAME",
       all});
  const std::string disk = " FROM DEMO.DISKS WHERE ORIGINNODE = 'alpha:DM'";
  const std::string diskRow =
      "<Mount_Point>/a b</Mount_Point>\n<File_System_Type></File_System_Type>\n"
      "<Total_Space_MB dt=\"number\">-7</Total_Space_MB>\n"
      "<Free_Space_MB dt=\"number\">0</Free_Space_MB>\n";
  cases.push_back({"SELECT MOUNTPT, FSTYPE, TOTALMB, FREEMB" + disk,
                   diskRow + "</ROW>\n<ROW>\n" + diskRow + "</ROW>\n<ROW>\n" + diskRow});
  for (auto [stamp, kept] : {std::pair{"1", &bound}, {"2", &bound}, {"3", &shorter}}) {
    cases.push_back({"SELECT XMLDATA FROM SNAPSHOT WHERE WRITETIME = '" + std::string(stamp) + "'",
                     "<XMLDATA>" + *kept + "</XMLDATA>\n"});
  }
  cases.push_back(
      {"SELECT XMLDATA FROM SNAPSHOT WHERE WRITETIME IN ('1', '2', '3') "
       "ORDER BY WRITETIME",
       "<XMLDATA>" + bound + "</XMLDATA>\n</ROW>\n<ROW>\n<XMLDATA>" + bound +
           "</XMLDATA>\n</ROW>\n<ROW>\n<XMLDATA>" + shorter + "</XMLDATA>\n"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    WSQL_Request_t r = freeSql(c.sql);
    std::string out;
    ASSERT_EQ(run(&r, "start", &out), 0) << out;
    EXPECT_NE(out.find("<DATA>\n<ROW>\n" + c.elements + "</ROW>\n</DATA>"), std::string::npos)
        << out.substr(0, 600);
  }
  // Fixed-length text at and past its entry's capacity (FSTYPE holds 8 bytes), cut there on a
  // character boundary: the first row as the general path writes it, the others in a batch.
  const std::pair<const char*, const char*> fitted[] = {
      {"'abcdefgh'", "abcdefgh"},
      {"'abcdefghij'", "abcdefgh"},
      {"'abcdefg' || CAST(X'C3A9' AS TEXT)", "abcdefg"},
      {"'abcdef' || CAST(X'C3A9' AS TEXT)", "<![CDATA[abcdef\xc3\xa9]]>"},
      {"'ab]]>   x'", "<![CDATA[ab]]]]><![CDATA[>]]>"},
      {"'        x'", ""},
  };
  for (auto [value, element] : fitted) {
    SCOPED_TRACE(value);
    store("UPDATE \"DEMO.DISKS\" SET FSTYPE = " + std::string(value));
    WSQL_Request_t r = freeSql("SELECT FSTYPE" + disk);
    std::string out;
    ASSERT_EQ(run(&r, "start", &out), 0) << out;
    const std::string row = "<File_System_Type>" + std::string(element) + "</File_System_Type>\n";
    EXPECT_NE(out.find("<DATA>\n<ROW>\n" + row + "</ROW>\n<ROW>\n" + row + "</ROW>\n<ROW>\n" + row +
                       "</ROW>\n</DATA>"),
              std::string::npos)
        << out.substr(0, 600);
  }
}

TEST(XmlName, MapsWhatIsNoXmlName) {
  const std::pair<const char*, const char*> cases[] = {
      {"NODE", "NODE"},
      {"_x.y-z", "_x.y-z"},
      {"a b", "a_b"},
      {"1st", "_1st"},
      {".x", "_.x"},
      {"", "COLUMN_3"},
      {"\xe2\x82\xac", "_"},
      {"a\xff"
       "b",
       "a_b"},
      {"XMLish", "XMLish"},
  };
  for (auto& [name, mapped] : cases) {
    std::string scratch;
    EXPECT_STREQ(WSQL_Request::xmlName(name, 3, &scratch), mapped) << name;
  }
  std::string scratch;
  EXPECT_STREQ(WSQL_Request::xmlName(nullptr, 2, &scratch), "COLUMN_2");
}

}  // namespace

// The JSON and CSV forms carry the characters of the XML form, escaped for their syntax; NULL
// is null (JSON) or an empty field (CSV).
TEST_F(Results, JsonAndCsvEscapeWhatTheXmlFormCleans) {
  if (hubstore_test::OnServer()) {
    GTEST_SKIP() << "the server's text holds valid UTF-8 only: these bytes cannot be stored";
  }
  store(
      "UPDATE \"Q9SRV.TNODESTS\" SET HOSTADDR = CAST(X'61015C2209FF2C0A62' AS TEXT), "
      "VERSION = NULL WHERE NODE = 'REMOTE_EAST'");
  struct Case {
    WSQL_ResultForm form;
    const char* expected;
  };
  const Case cases[] = {
      {WSQL_ResultForm::kJson,
       "\n[\"REMOTE_EAST\",\"a\\\\\\\"\\t\xef\xbf\xbd,\\nb\",null]],\"handle\":null}\n"},
      {WSQL_ResultForm::kCsv, "\r\nREMOTE_EAST,\"a\\\"\"\t\xef\xbf\xbd,\nb\",\r\n"},
  };
  for (const Case& c : cases) {
    FakeContext context("table=Q9SRV.TNODESTS");
    context.setResultForm(c.form);
    WSQL_Request_t r =
        freeSql("SELECT NODE, HOSTADDR, VERSION FROM Q9SRV.TNODESTS WHERE NODE = 'REMOTE_EAST'");
    WSQL_Request req(hub_.get(), &context);
    ASSERT_EQ(req.InitReq(&r, "start"), 0) << context.getErrorMessage();
    ASSERT_EQ(req.Start(), 0) << context.getErrorMessage();
    ASSERT_EQ(req.WriteResponse(), 0);
    req.Done(0);
    EXPECT_NE(context.sent.find(c.expected), std::string::npos) << context.sent;
  }
}

// A result far larger than the flush size is sent on the way: the response buffer never holds
// the whole of it.
TEST_F(Results, FormattedRowsAreSentAsTheyAreFetched) {
  for (WSQL_ResultForm form : {WSQL_ResultForm::kJson, WSQL_ResultForm::kCsv}) {
    FakeContext context("table=Q9SRV.TNODESTS");
    context.setResultForm(form);
    WSQL_Request_t r = freeSql(
        "SELECT a.NODE, b.NODE, c.NODE, d.NODE, a.HOSTADDR FROM Q9SRV.TNODESTS a, "
        "Q9SRV.TNODESTS b, Q9SRV.TNODESTS c, Q9SRV.TNODESTS d, Q9SRV.TNODESTS e");
    WSQL_Request req(hub_.get(), &context);
    ASSERT_EQ(req.InitReq(&r, "start"), 0) << context.getErrorMessage();
    ASSERT_EQ(req.Start(), 0) << context.getErrorMessage();
    ASSERT_EQ(req.WriteResponse(), 0);
    req.Done(0);
    ASSERT_GT(context.sent.size(), 8 * WSQL_ResultWriter::kFlushBytes);
    EXPECT_LT(context.getBuffer()->getMaxLength(), 2 * WSQL_ResultWriter::kFlushBytes);
  }
}

TEST(ResultWriter, HubTimeStampsInIsoForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"1261222120000000", "2026-12-22T12:00:00"},
      {"0991231235959123", "1999-12-31T23:59:59.123"},
      {"1240229000000000", "2024-02-29T00:00:00"},
      {"1250229000000000", nullptr},
      {"1261322120000000", nullptr},
      {"2261222120000000", nullptr},
      {"126122212000000", nullptr},
      {"12612221200000000", nullptr},
      {"1261222126000000", nullptr},
      {"126122212000000x", nullptr},
  };
  for (const auto& [stamp, iso] : cases) {
    std::string out;
    EXPECT_EQ(WSQL_ResultWriter::IsoTime(stamp, &out), iso != nullptr) << stamp;
    if (iso) {
      EXPECT_EQ(out, iso) << stamp;
    }
  }
}
