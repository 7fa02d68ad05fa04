// Statement building of the request engine against the shipped catalog.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "catalog/zwbcat.h"
#include "catalog/zwbtab.h"
#include "foundation/zwbutil.h"
#include "hub/zwbhub.h"
#include "parse/zwbprs.h"
#include "request/fake_context.h"
#include "request/zwbreq.h"

namespace {

// Checks the SQL text that InitReq produces, without starting or fetching a statement. A test
// fills record_ through column and filter, then build runs a new request over it and leaves the
// text in sql for comparison. The fixture is new for each test, but within one test columns and
// filters add up, so a test that builds unrelated statements clears record_ in between. Expected
// strings match the engine's spacing exactly, doubled blanks included.
class Build : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Set before this function first asks for the catalog; the final 1 replaces a value already in
    // the environment.
    setenv("QX_ATTRLIB", WEBSQL_SOURCE_DIR "/data/attrlib", 1);
    ASSERT_NE(WSQL_GetCatalog(), nullptr);
  }

  // Keeps every text the record points at alive for the test.
  char* text(const std::string& s) {
    // Each string has its own allocation because the vector may grow: short strings held directly
    // in it would move, and pointers already stored in the record would dangle.
    texts_.push_back(std::make_unique<std::string>(s));
    return texts_.back()->data();
  }

  void filter(const char* attribute, const char* oper, const char* value) {
    WSQL_Filter_t& f = record_.filters[record_.filterCount++];
    f.attribute = text(attribute);
    f.oper = text(oper);
    f.value = text(value);
  }

  void column(const char* name, const char* value = nullptr) {
    record_.columns[record_.columnCount++] = text(name);
    // Values have their own count, so they line up with the names by index only while no column
    // without a value comes before one with a value.
    if (value) record_.values[record_.valueCount++] = text(value);
  }

  // Runs InitReq; returns its status and leaves the statement in `sql`.
  int build(const char* table, const char* action) {
    record_.table = text(table);
    WSQL_Request req(&hub_, &context_);
    int rc = req.InitReq(&record_, action);
    // Copied, so that the tests do not depend on the request, which is destroyed on return.
    sql = req.getSQL();
    return rc;
  }

  WSQL_Hub hub_{"quorvex", "websql", "websql", nullptr};
  FakeContext context_;
  WSQL_Request_t record_{};
  std::string sql;
  std::vector<std::unique_ptr<std::string>> texts_;
};

TEST_F(Build, SelectShapes) {
  column("ORIGINNODE");
  column("PCTUSED");
  filter("PCTUSED", "GT", "90");
  ASSERT_EQ(build("DEMO.DISKS", "start"), 0);
  EXPECT_EQ(sql, "SELECT ORIGINNODE,PCTUSED FROM DEMO.DISKS WHERE  PCTUSED > 90");
}

TEST_F(Build, RoutedSelectWithSingleQuotes) {
  column("ORIGINNODE");
  filter("PCTUSED", "EQ", "5");
  // The quote option shows in the AT clause, which comes from thrunode; the 5 is a number for a
  // numeric column and stays bare.
  record_.options = WSQL_REQ_SINGLE_QUOTE;
  record_.thrunode = text("N1");
  ASSERT_EQ(build("DEMO.DISKS", "start"), 0);
  EXPECT_EQ(sql, "SELECT ORIGINNODE FROM DEMO.DISKS AT ('N1')  WHERE  PCTUSED = 5");
}

TEST_F(Build, ParameterThenFilterAndQuoteDoubling) {
  column("ORIGINNODE");
  // The third argument of SYSTEM.PARMA is the value's length before quotes are doubled: N"1 counts
  // 3, though it is written with 4 characters between its quotes.
  record_.parma[0] = {text("NODELIST"), text("N\"1")};
  record_.parmaCount = 1;
  filter("MOUNTPT", "EQ", "/a\"b");
  ASSERT_EQ(build("DEMO.DISKS", "start"), 0);
  EXPECT_EQ(sql,
            "SELECT ORIGINNODE FROM DEMO.DISKS WHERE  SYSTEM.PARMA(\"NODELIST\", \"N\"\"1\", 3) "
            "AND  MOUNTPT = \"/a\"\"b\"");
}

TEST_F(Build, NonNumericValueForIntegerColumnIsQuoted) {
  column("ORIGINNODE");
  // The value starts with a digit but is not a number as a whole, so it must stay one quoted
  // literal; written bare, its OR would become part of the condition.
  filter("PCTUSED", "EQ", "5 OR 1=1");
  ASSERT_EQ(build("DEMO.DISKS", "start"), 0);
  EXPECT_EQ(sql, "SELECT ORIGINNODE FROM DEMO.DISKS WHERE  PCTUSED = \"5 OR 1=1\"");
}

TEST_F(Build, AllVisibleColumnsByDefaultAndHistory) {
  record_.history = 1;
  ASSERT_EQ(build("DEMO.DISKS", "start"), 0);
  // rfind with position 0 matches only at the start, so this pins the first two columns and leaves
  // the rest of the list open.
  EXPECT_EQ(sql.rfind("SELECT WRITETIME,ORIGINNODE,", 0), 0u) << sql;
  EXPECT_EQ(sql.find("INODEPCT"), std::string::npos) << sql;
  EXPECT_NE(sql.find(" FROM DEMO.DISKS HISTORY() "), std::string::npos) << sql;
}

TEST_F(Build, InsertUpdateDeleteShapes) {
  // With no columns, an insert takes its names and values from the filters. An update uses both:
  // columns go into SET and filters into WHERE. A delete without filters has no WHERE at all. The
  // marker option puts a ? in place of each value.
  struct Case {
    const char* action;
    std::vector<std::pair<const char*, const char*>> values;
    std::vector<std::pair<const char*, const char*>> filters;
    uint32_t options;
    const char* want;
  } cases[] = {
      {"insert", {{"MOUNTPT", "x"}, {"PCTUSED", "5"}}, {}, 0,
       "INSERT INTO DEMO.DISKS AT (\"*HUB\") ( MOUNTPT,PCTUSED) VALUES( \"x\",  5  )"},
      {"insert", {{"MOUNTPT", "x"}, {"PCTUSED", "5"}}, {}, WSQL_REQ_MARKERS,
       "INSERT INTO DEMO.DISKS AT (\"*HUB\") ( MOUNTPT,PCTUSED) VALUES( ?, ? )"},
      {"insert", {}, {{"MOUNTPT", "x"}, {"FSTYPE", "0"}}, 0,
       "INSERT INTO DEMO.DISKS AT (\"*HUB\") ( MOUNTPT,FSTYPE) VALUES( \"x\",  0  )"},
      {"update", {{"MOUNTPT", "x"}, {"FSTYPE", "z"}}, {{"ORIGINNODE", "y"}}, 0,
       "UPDATE DEMO.DISKS SET MOUNTPT =  \"x\",FSTYPE =  \"z\" WHERE ORIGINNODE =  \"y\" "},
      {"delete", {}, {{"MOUNTPT", "x"}, {"FSTYPE", "y"}}, 0,
       "DELETE FROM DEMO.DISKS AT (\"*HUB\") WHERE  MOUNTPT = \"x\" AND  FSTYPE = \"y\""},
      {"delete", {}, {}, 0, "DELETE FROM DEMO.DISKS AT (\"*HUB\") "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // column and filter append, so without this reset each case would also carry the names and
    // values of the cases before it.
    record_ = WSQL_Request_t{};
    record_.options = c.options;
    for (auto& [n, v] : c.values) column(n, v);
    for (auto& [n, v] : c.filters) filter(n, "EQ", v);
    ASSERT_EQ(build("DEMO.DISKS", c.action), 0);
    EXPECT_EQ(sql, c.want);
  }
}

TEST_F(Build, NationalTextGetsTheNPrefix) {
  column("SITNAME", "0");
  // The N goes before the opening quote and the inner quote is still doubled, while the 0 for
  // SITNAME is written bare.
  column("TEXT", "a\"b");
  ASSERT_EQ(build("Q9SRV.TSITDESC", "insert"), 0);
  EXPECT_NE(sql.find("VALUES(  0 ,N\"a\"\"b\" )"), std::string::npos) << sql;
}

TEST_F(Build, RefusalsAndLimits) {
  // Status 5 depends on the record naming no columns; an unknown table with columns is accepted,
  // as a later test shows.
  EXPECT_EQ(build("NO.SUCH", "start"), 5);
  EXPECT_STREQ(context_.getErrorMessage(), "Invalid object name");

  record_ = WSQL_Request_t{};
  // A column name holding SQL text is refused with the same status, even though the table itself
  // is known.
  column("ORIGINNODE FROM DEMO.CPU; DELETE FROM DEMO.DISKS");
  EXPECT_EQ(build("DEMO.DISKS", "start"), 5);

  record_ = WSQL_Request_t{};
  record_.sql = text("SELECT " + std::string(8088, 'A'));  // 8095 characters
  EXPECT_EQ(build("DEMO.DISKS", "start"), 0);
  EXPECT_EQ(sql.size(), 8095u);
  // One character more, 7 + 8089 = 8096, is refused with status 7, so 8095 is the longest
  // statement accepted.
  record_.sql = text("SELECT " + std::string(8089, 'A'));
  EXPECT_EQ(build("DEMO.DISKS", "start"), 7);

  // A built statement: a piece longer than a short one, and one past the capacity.
  record_ = WSQL_Request_t{};
  // filter copies the value before the temporary string ends, so passing its c_str() is fine.
  filter("MOUNTPT", "EQ", std::string(300, 'm').c_str());
  EXPECT_EQ(build("DEMO.DISKS", "start"), 0);
  EXPECT_NE(sql.find('"' + std::string(300, 'm') + '"'), std::string::npos) << sql;
  record_ = WSQL_Request_t{};
  // The value alone exceeds 8095 characters, so the outcome does not depend on how long the
  // default column list is.
  filter("MOUNTPT", "EQ", std::string(8100, 'm').c_str());
  EXPECT_EQ(build("DEMO.DISKS", "start"), 7);
}

// A table the catalog does not know belongs to the request that named it: it never enters the
// catalog, so the next request without columns still finds no such object.
TEST_F(Build, UnknownTableWithColumnsIsTheRequestsOwn) {
  column("A");
  column("B");
  record_.table = text("APPL.NEWTAB");
  {
    // Made here rather than through build, because getTable must be asked while the request still
    // exists.
    WSQL_Request req(&hub_, &context_);
    ASSERT_EQ(req.InitReq(&record_, "start"), 0);
    EXPECT_STREQ(req.getSQL(), "SELECT A,B FROM APPL.NEWTAB ");
    ASSERT_NE(req.getTable(), nullptr);
    EXPECT_TRUE(req.getTable()->dynamicAdd());
  }
  EXPECT_EQ(WSQL_GetCatalog()->GetTable("APPL.NEWTAB"), nullptr);
  record_ = WSQL_Request_t{};
  // The same name that worked with columns A and B is refused without them.
  EXPECT_EQ(build("APPL.NEWTAB", "start"), 5);
}

// The get-method setup hands the table it found to the engine, which builds on it without
// looking the name up again; a record whose setup looked the name up another way (by object
// name, outside a QX_Get) is looked up afresh.
TEST_F(Build, TableFoundBySetupIsTheEnginesTable) {
  WSQL_Table* disks = WSQL_GetCatalog()->GetTable("DEMO.DISKS");
  WSQL_Table* cpu = WSQL_GetCatalog()->GetTable("DEMO.CPU");
  ASSERT_NE(disks, nullptr);
  ASSERT_NE(cpu, nullptr);
  column("ORIGINNODE");
  record_.table = text("DEMO.DISKS");
  record_.methods = WSQL_QX_GET;
  record_.elements = WSQL_ELEM_TARGET;
  ASSERT_EQ(WSQL_SetupGetMethod(&context_, &record_), 0);
  EXPECT_EQ(record_.catalogTable, disks);
  {
    WSQL_Request req(&hub_, &context_);
    ASSERT_EQ(req.InitReq(&record_, "start"), 0);
    EXPECT_EQ(req.getTable(), disks);
  }
  // Taken as given: a stand-in shows it is not looked up again.
  record_.catalogTable = cpu;
  // The name passed is DEMO.DISKS but the statement reads from DEMO.CPU, so the table pointer in
  // the record decides.
  ASSERT_EQ(build("DEMO.DISKS", "start"), 0);
  EXPECT_EQ(sql, "SELECT ORIGINNODE FROM DEMO.CPU ");
  // The record still points at DEMO.CPU; with the method cleared and the object flag added, that
  // pointer is ignored and the name decides again.
  record_.methods = 0;
  record_.elements |= WSQL_ELEM_OBJECT;
  EXPECT_EQ(build("DEMO.DISKS", "start"), 0);
  EXPECT_EQ(sql, "SELECT ORIGINNODE FROM DEMO.DISKS ");
}

TEST(FilterOper, Words) {
  // Words match in either case, and one without a mapping, such as BETWEEN, gives an empty string
  // rather than null.
  const std::pair<const char*, const char*> cases[] = {
      {"eq", "="}, {"NE", "<>"}, {"ge", ">="}, {"LE", "<="}, {"lt", "<"},
      {"GT", ">"}, {"and", "AND"}, {"Or", "OR"}, {"like", "LIKE"}, {"BETWEEN", ""}};
  for (auto& [word, sqlText] : cases) {
    // filterOper is given a writable copy, since a string literal must not be modified.
    std::string w(word);
    EXPECT_STREQ(WSQL_Request::filterOper(w.data()), sqlText) << word;
  }
}

}  // namespace
