// Hub dialect → store SQL: the rules as a table of statements, refusals, and marker typing.
#include "foundation/platform/dbq1dial.h"

#include <gtest/gtest.h>

namespace {

// Turns name and type pairs into a schema entry. The type strings matter beyond the schema: the
// marker test expects them back verbatim, so editing one here changes its expected values too.
// Tables are plain unless the last argument says otherwise, and only Q9SRV.CLACTLCL does.
DBQ1_Table Table(const char* name, std::vector<std::pair<const char*, const char*>> columns,
                 bool action = false) {
  DBQ1_Table t;
  t.name = name;
  t.action = action;
  for (auto& [column, type] : columns) t.columns.push_back({column, type, false});
  return t;
}

// googletest builds a new fixture object for every TEST_F, so a test may change ctx_ without
// disturbing the others.
class DialectTest : public ::testing::Test {
 protected:
  DialectTest() {
    // Has neither ORIGINNODE nor NODE, and two cases depend on that: NODELIST collapses to 1, and
    // AT becomes an EXISTS test that keeps all rows or none. Adding either column would change
    // those expected statements.
    schema_.add(Table("Q9SRV.TSITDESC", {{"SITNAME", "CHAR(32)"},
                                         {"TEXT", "NVARCHAR(256)"},
                                         {"REEV_DAYS", "CHAR(3)"},
                                         {"REEV_TIME", "CHAR(6)"}}));
    schema_.add(Table("Q9SRV.TOBJACCL",
                      {{"OBJNAME", "CHAR(32)"}, {"NODEL", "CHAR(32)"}, {"OBJCLASS", "CHAR(4)"}}));
    // Mixes CHAR(32) and CHAR(1) columns so that a marker matched to the wrong column shows up as
    // a wrong type.
    schema_.add(Table("Q9SRV.TSITSTSH", {{"SITNAME", "CHAR(32)"},
                                         {"ORIGINNODE", "CHAR(32)"},
                                         {"DELTASTAT", "CHAR(1)"},
                                         {"TYPE", "CHAR(1)"}}));
    schema_.add(Table("Q9SRV.ISITSTSH", {{"SITNAME", "CHAR(32)"}, {"ORIGINNODE", "CHAR(32)"}}));
    schema_.add(Table("Q9SRV.TSITDESC_NOHIST", {{"X", "INTEGER"}}));
    schema_.add(Table("DEMO.DISKS", {{"ORIGINNODE", "CHAR(32)"}, {"PCTUSED", "INTEGER"}}));
    // The twin repeats the columns of DEMO.DISKS and adds WRITETIME. HISTORY() reads this table
    // but exposes it as "DEMO.DISKS", so conditions written for the base table still resolve.
    schema_.add(
        Table("DEMO.DISKS#H",
              {{"WRITETIME", "CHAR(16)"}, {"ORIGINNODE", "CHAR(32)"}, {"PCTUSED", "INTEGER"}}));
    // Carries NODE instead of ORIGINNODE, so AT ("R1") filters on the server name directly, as
    // NODE IN ('R1'), without looking up managed systems in Q9SRV.TNODESTS.
    schema_.add(Table("SYSTEM.SYSAPPLS", {{"NODE", "CHAR(32)"}, {"APPL_NAME", "CHAR(8)"}}));
    schema_.add(Table("SYSTEM.SYSTABLES", {{"APPL_NAME", "CHAR(8)"}, {"TABL_NAME", "CHAR(12)"}}));
    // The only table marked as an action. The default target drops AT for it, and the Postgres
    // target turns it into a function call.
    schema_.add(
        Table("Q9SRV.CLACTLCL", {{"ACTSECURE", "CHAR(10)"}, {"CLCMD", "VARCHAR(8192)"}}, true));
    // The only name without a dot, needed to show that a one-word table is also matched in any
    // case and quoted in the schema's spelling.
    schema_.add(Table("SNAPSHOT", {{"USERID", "CHAR(16)"}, {"XMLDATA", "NVARCHAR(32000)"}}));
    // Comes after the last add so that DEMO.DISKS and DEMO.DISKS#H are both present; the HISTORY()
    // cases rely on the pair.
    schema_.linkHistory();
    // The context holds only a pointer. schema_ is declared before ctx_ and therefore outlives it.
    ctx_.schema = &schema_;
    // What "*HUB" stands for in an AT list: the case with "*HUB" and "R1" expects THRUNODE =
    // 'HUB_Q' OR THRUNODE = 'R1'.
    ctx_.hubNode = "HUB_Q";
    // Replaces &QIBUSER, which yields the same quoted 'alice' whether it was written inside a
    // literal or bare.
    ctx_.userId = "alice";
  }

  DBQ1_Schema schema_;
  DBQ1_DialectContext ctx_;
};

// Opening of the lookup from servers to the systems reached through them. It leaves one
// parenthesis open, so the expected texts end in two: the first closes this lookup, the second the
// derived table around it.
constexpr const char* kThru = "(SELECT NODE FROM \"Q9SRV.TNODESTS\" WHERE ";

// Runs with the context's default target and compares text exactly, so spacing is part of the
// contract: runs of blanks shrink to one, and blanks before a comma or just inside parentheses
// vanish. For example, "( SITNAME,DELTASTAT) VALUES( ?, ? );" gives "(SITNAME,DELTASTAT) VALUES(?,
// ?)".
TEST_F(DialectTest, TranslatesHubStatements) {
  struct Case {
    const char* name;
    const char* hub;
    std::string store;
  };
  // Member lookup that the NODELIST case expects twice. COALESCE keeps members whose NODETYPE is
  // null, because NULL <> 'V' is not true and would drop them. In the full condition, the first
  // use lets every row pass when L1 has no such members and is no known node; the second admits
  // rows whose ORIGINNODE is a member.
  const std::string members =
      "SELECT NODE FROM \"Q9SRV.TNODELST\" WHERE NODELIST = 'L1' AND COALESCE(NODETYPE, '') <> 'V'";
  // A routed table is wrapped in a derived table that takes over the statement's own alias, such
  // as T, or else the table's quoted name, so qualified columns keep working. PARMA conditions
  // become 1 rather than disappearing, which keeps the surrounding AND chain valid. One or two
  // servers are compared by equality, while the case with nine uses IN.
  const Case cases[] = {
      {"qualified table, single-quoted literal",
       "SELECT SITNAME FROM Q9SRV.TSITDESC WHERE SITNAME ='S'",
       "SELECT SITNAME FROM \"Q9SRV.TSITDESC\" WHERE SITNAME ='S'"},
      {"double-quoted literal with doubled quotes",
       "SELECT SITNAME FROM Q9SRV.TSITDESC WHERE TEXT = \"a\"\"b'c\"",
       "SELECT SITNAME FROM \"Q9SRV.TSITDESC\" WHERE TEXT = 'a\"b''c'"},
      {"national literals and the situation update",
       "UPDATE Q9SRV.TSITDESC SET TEXT=N\"Disk full\" , REEV_DAYS=\"000\" ,REEV_TIME=\"001500\"  "
       "WHERE SYSTEM.PARMA('QIBUSER','&QIBUSER',10) AND SYSTEM.PARMA('QIBCLASSID', '5140', 4) "
       "AND SITNAME='S'",
       "UPDATE \"Q9SRV.TSITDESC\" SET TEXT='Disk full', REEV_DAYS='000',REEV_TIME='001500' "
       "WHERE 1 AND 1 AND SITNAME='S'"},
      {"access-list delete",
       "DELETE FROM Q9SRV.TOBJACCL WHERE SYSTEM.PARMA('QIBUSER','&QIBUSER',10) AND "
       "SYSTEM.PARMA('QIBCLASSID', '5535', 4) AND OBJCLASS='5140' AND OBJNAME='S'",
       "DELETE FROM \"Q9SRV.TOBJACCL\" WHERE 1 AND 1 AND OBJCLASS='5140' AND OBJNAME='S'"},
      {"&QIBUSER in a literal and bare",
       "INSERT INTO Q9SRV.TOBJACCL(OBJNAME ,NODEL) VALUES (\"&QIBUSER\" ,&QIBUSER)",
       "INSERT INTO \"Q9SRV.TOBJACCL\"(OBJNAME,NODEL) VALUES ('alice','alice')"},
      {"AT on an application table: the servers' managed systems",
       "SELECT A,B FROM DEMO.DISKS AT ('N1')  WHERE  PCTUSED = 5",
       std::string("SELECT A,B FROM (SELECT * FROM \"DEMO.DISKS\" WHERE ORIGINNODE IN ") + kThru +
           "THRUNODE = 'N1')) AS \"DEMO.DISKS\" WHERE PCTUSED = 5"},
      {"AT with *HUB and another server",
       "SELECT A FROM DEMO.DISKS AT (\"*HUB\",\"R1\") WHERE  PCTUSED = 5",
       std::string("SELECT A FROM (SELECT * FROM \"DEMO.DISKS\" WHERE ORIGINNODE IN ") + kThru +
           "THRUNODE = 'HUB_Q' OR THRUNODE = 'R1')) AS \"DEMO.DISKS\" WHERE PCTUSED = 5"},
      {"AT with more servers than equalities pay for",
       "SELECT A FROM DEMO.DISKS AT "
       "(\"A1\",\"A2\",\"A3\",\"A4\",\"A5\",\"A6\",\"A7\",\"A8\",\"A9\")",
       std::string("SELECT A FROM (SELECT * FROM \"DEMO.DISKS\" WHERE ORIGINNODE IN ") + kThru +
           "THRUNODE IN ('A1','A2','A3','A4','A5','A6','A7','A8','A9'))) AS \"DEMO.DISKS\""},
      {"a hub table routed to the hub keeps every row",
       "SELECT SITNAME, ORIGINNODE FROM Q9SRV.ISITSTSH AT (\"*HUB\") WHERE SITNAME = \"S\"",
       "SELECT SITNAME, ORIGINNODE FROM \"Q9SRV.ISITSTSH\" WHERE SITNAME = 'S'"},
      {"a hub table routed to a remote server", "SELECT SITNAME FROM Q9SRV.ISITSTSH AT (\"R1\")",
       std::string("SELECT SITNAME FROM (SELECT * FROM \"Q9SRV.ISITSTSH\" WHERE ORIGINNODE IN ") +
           kThru + "THRUNODE = 'R1')) AS \"Q9SRV.ISITSTSH\""},
      {"a system table answers the rows of the servers named",
       "SELECT APPL_NAME, VERSION FROM SYSTEM.SYSAPPLS AT (\"R1\")",
       "SELECT APPL_NAME, VERSION FROM (SELECT * FROM \"SYSTEM.SYSAPPLS\" WHERE NODE IN ('R1')) "
       "AS \"SYSTEM.SYSAPPLS\""},
      {"any other table: rows only when a known server is named",
       "SELECT SITNAME FROM Q9SRV.TSITDESC AT (\"R1\") T",
       "SELECT SITNAME FROM (SELECT * FROM \"Q9SRV.TSITDESC\" WHERE EXISTS (SELECT 1 FROM "
       "\"Q9SRV.TNODESTS\" WHERE NODE IN ('R1') AND NODE = THRUNODE)) T"},
      {"HISTORY() reads the twin under the table's name",
       "SELECT WRITETIME,PCTUSED FROM DEMO.DISKS HISTORY() WHERE PCTUSED > 90",
       "SELECT WRITETIME,PCTUSED FROM \"DEMO.DISKS#H\" AS \"DEMO.DISKS\" WHERE PCTUSED > 90"},
      {"AT then HISTORY()", "SELECT PCTUSED FROM DEMO.DISKS AT (\"R1\") HISTORY() ",
       std::string("SELECT PCTUSED FROM (SELECT * FROM \"DEMO.DISKS#H\" WHERE ORIGINNODE IN ") +
           kThru + "THRUNODE = 'R1')) AS \"DEMO.DISKS\""},
      {"NODELIST restricts a table with ORIGINNODE",
       "SELECT PCTUSED FROM DEMO.DISKS WHERE  SYSTEM.PARMA(\"NODELIST\", \"L1\", 2)",
       "SELECT PCTUSED FROM \"DEMO.DISKS\" WHERE (NOT EXISTS (" + members +
           " UNION ALL SELECT NODE FROM \"Q9SRV.TNODESTS\" WHERE NODE = 'L1') OR ORIGINNODE = "
           "'L1' OR ORIGINNODE IN (" +
           members + "))"},
      {"NODELIST on a table without ORIGINNODE is true",
       "SELECT SITNAME FROM Q9SRV.TSITDESC WHERE SYSTEM.PARMA('NODELIST', 'L1', 2)",
       "SELECT SITNAME FROM \"Q9SRV.TSITDESC\" WHERE 1"},
      {"status insert routed to the hub, markers, trailing semicolon",
       "INSERT INTO Q9SRV.TSITSTSH AT (\"*HUB\") ( SITNAME,DELTASTAT) VALUES( ?, ? );",
       "INSERT INTO \"Q9SRV.TSITSTSH\" (SITNAME,DELTASTAT) VALUES(?, ?)"},
      {"update and delete ignore routing",
       "DELETE FROM Q9SRV.TOBJACCL AT (\"R1\") WHERE  OBJNAME = \"x\"",
       "DELETE FROM \"Q9SRV.TOBJACCL\" WHERE OBJNAME = 'x'"},
      {"action tables ignore routing",
       "SELECT ACTSECURE FROM Q9SRV.CLACTLCL AT (\"R1\") WHERE CLCMD = N\"message:x\"",
       "SELECT ACTSECURE FROM \"Q9SRV.CLACTLCL\" WHERE CLCMD = 'message:x'"},
      {"alias columns pass, three-part names resolve",
       "SELECT T.SITNAME, Q9SRV.TSITDESC.TEXT FROM Q9SRV.TSITDESC T",
       "SELECT T.SITNAME, \"Q9SRV.TSITDESC\".TEXT FROM \"Q9SRV.TSITDESC\" T"},
      {"comments and line breaks", "SELECT /* the name */ SITNAME -- only\n FROM Q9SRV.TSITDESC",
       "SELECT SITNAME FROM \"Q9SRV.TSITDESC\""},
      {"lower-case names", "select sitname from q9srv.tsitdesc where count(*) > 1.5e+3",
       "select sitname from \"Q9SRV.TSITDESC\" where count(*) > 1.5e+3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DBQ1_Translation t;
    // Zero means translated. A failed ASSERT leaves the test body, so the cases after it are not
    // run.
    ASSERT_EQ(DBQ1_Translate(c.hub, ctx_, &t), 0) << t.error;
    EXPECT_EQ(t.sql, c.store);
  }
}

TEST_F(DialectTest, RefusesWhatTheStoreMustNotRun) {
  struct Case {
    const char* name;
    const char* hub;
  };
  // Several entries sit next to an accepted form: a trailing semicolon passes, but text after it
  // is refused; a plain ? passes, but ?1 and :name do not; HISTORY() works on DEMO.DISKS in a
  // SELECT, but not in a DELETE.
  const Case cases[] = {
      {"empty", "  "},
      {"unterminated string", "SELECT 'abc"},
      {"unterminated comment", "SELECT 1 /* x"},
      {"two statements", "SELECT 1; DELETE FROM Q9SRV.TSITDESC"},
      {"schema change", "CREATE TABLE X (A INTEGER)"},
      {"drop", "DROP TABLE \"Q9SRV.TSITDESC\""},
      {"attach", "ATTACH '/tmp/x.db' AS x"},
      {"pragma", "PRAGMA journal_mode=DELETE"},
      {"named parameter", "SELECT SITNAME FROM Q9SRV.TSITDESC WHERE SITNAME = :name"},
      {"numbered parameter", "SELECT SITNAME FROM Q9SRV.TSITDESC WHERE SITNAME = ?1"},
      {"AT without nodes", "SELECT * FROM DEMO.DISKS AT ()"},
      {"AT not closed", "SELECT * FROM DEMO.DISKS AT (\"A\" \"B\")"},
      {"history of a table without twin", "SELECT * FROM Q9SRV.TSITDESC HISTORY()"},
      {"history as a change", "DELETE FROM DEMO.DISKS HISTORY()"},
      {"unknown routed table", "SELECT * FROM DEMO.NOSUCH AT (\"A\")"},
      {"PARMA with two arguments", "SELECT 1 FROM Q9SRV.TSITDESC WHERE SYSTEM.PARMA('A', 'B')"},
      {"unbalanced", "SELECT (1 FROM Q9SRV.TSITDESC"},
      {"closing too early", "SELECT 1) FROM Q9SRV.TSITDESC"},
      {"control character", "SELECT 1\x01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DBQ1_Translation t;
    // EXPECT rather than ASSERT, so one statement wrongly accepted does not hide the results of
    // the rest.
    EXPECT_EQ(DBQ1_Translate(c.hub, ctx_, &t), 300);
    EXPECT_FALSE(t.error.empty());
    // A refusal must leave no partial statement behind that a caller could run.
    EXPECT_TRUE(t.sql.empty());
  }
}

TEST_F(DialectTest, TypesMarkersFromTheirColumns) {
  struct Case {
    const char* hub;
    std::vector<std::string> types;
  };
  // Types are listed in marker order, and a marker not tied directly to a column still holds its
  // place with an empty string. In the second case upper(?) gives "", so DELTASTAT's CHAR(1) stays
  // with the second marker. In the last, ? = 1 names no column and gives "" as well.
  const Case cases[] = {
      {"INSERT INTO Q9SRV.TSITSTSH AT (\"*HUB\") ( SITNAME,ORIGINNODE,TYPE) VALUES( ?, ?, ? )",
       {"CHAR(32)", "CHAR(32)", "CHAR(1)"}},
      {"INSERT INTO Q9SRV.TSITSTSH (SITNAME, DELTASTAT) VALUES (upper(?), ?)", {"", "CHAR(1)"}},
      {"SELECT Q9ONLINE FROM DEMO.DISKS WHERE PCTUSED = ? OR  ORIGINNODE = ?;",
       {"INTEGER", "CHAR(32)"}},
      {"UPDATE Q9SRV.TSITDESC SET TEXT = ? WHERE SITNAME LIKE ? AND ? = 1",
       {"NVARCHAR(256)", "CHAR(32)", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hub);
    DBQ1_Translation t;
    ASSERT_EQ(DBQ1_Translate(c.hub, ctx_, &t), 0) << t.error;
    // Comparing whole vectors checks the number of markers as well as their order.
    EXPECT_EQ(t.markerTypes, c.types);
  }
}

// The table of a statement is taken from its words only: quoted text, comments and the
// FROM of a nested select never name it.
TEST(StatementTable, FirstTableOutsideQuotesCommentsAndParentheses) {
  // A null table means that none is found. The unterminated literal swallows the rest of its text,
  // FROM included, and a statement selecting only from a parenthesised query names no table of its
  // own. No schema is involved, so T1 and DEMO.CPU need no entry.
  const std::pair<const char*, const char*> cases[] = {
      {"SELECT COUNT(*) AS N FROM Q9SRV.TNODESTS", "Q9SRV.TNODESTS"},
      {"select \"from X.Y\" AS A from Q9SRV.TSITDESC", "Q9SRV.TSITDESC"},
      {"SELECT 'a FROM b' FROM DEMO.DISKS WHERE X = 'FROM Z'", "DEMO.DISKS"},
      {"SELECT /* FROM A.B */ NODE -- FROM C.D\n FROM Q9SRV.TNODELST", "Q9SRV.TNODELST"},
      {"SELECT (SELECT MAX(NODE) FROM Q9SRV.TNODELST) FROM Q9SRV.TNODESTS", "Q9SRV.TNODESTS"},
      {"INSERT INTO Q9SRV.TSITSTSH (SITNAME) VALUES ('x')", "Q9SRV.TSITSTSH"},
      {"UPDATE DEMO.CPU SET BUSY = 1", "DEMO.CPU"},
      {"DELETE FROM T1 WHERE A = 1", "T1"},
      {"SELECT * FROM (SELECT NODE FROM Q9SRV.TNODESTS)", nullptr},
      {"SELECT 1", nullptr},
      {"SELECT 'unterminated FROM A.B", nullptr},
  };
  for (auto& [sql, table] : cases) {
    SCOPED_TRACE(sql);
    std::string found;
    ASSERT_EQ(DBQ1_StatementTable(sql, &found), table != nullptr);
    // Guards the comparison, since a std::string must not be compared with a null pointer.
    if (table) {
      EXPECT_EQ(found, table);
    }
  }
}

}  // namespace

// Stands outside the unnamed namespace but still sees its names, so it shares the DialectTest
// fixture and schema.
TEST_F(DialectTest, PostgresTargetNumbersMarkersAndKeepsToTheHubsTables) {
  ctx_.target = DBQ1_Target::kPostgres;
  struct Case {
    const char* hub;
    const char* store;  // null: refused
    bool writes;
  };
  // Postgres has no == operator and needs booleans in conditions, hence = and (1 <> 0). In the
  // first action case the command is the second marker, so the function receives $2, while
  // ($1::text IS NULL OR TRUE) holds for any value yet keeps $1 present and typed. Without a
  // command condition the argument is NULL. The WITH ... DELETE case shows that writes does not
  // follow from the first word, and the quoted pg_read_file that names inside literals are not
  // refused.
  const Case cases[] = {
      {"SELECT SITNAME FROM Q9SRV.TSITDESC WHERE SITNAME = ? AND TEXT == ?",
       "SELECT SITNAME FROM \"Q9SRV.TSITDESC\" WHERE SITNAME = $1 AND TEXT = $2", false},
      {"DELETE FROM Q9SRV.TOBJACCL WHERE SYSTEM.PARMA('QIBUSER','&QIBUSER',10) AND 1",
       "DELETE FROM \"Q9SRV.TOBJACCL\" WHERE TRUE AND (1 <> 0)", true},
      {"SELECT * FROM DEMO.DISKS WHERE 0", "SELECT * FROM \"DEMO.DISKS\" WHERE (0 <> 0)", false},
      {"WITH x AS (SELECT 1) DELETE FROM DEMO.DISKS WHERE PCTUSED > 1",
       "WITH x AS (SELECT 1) DELETE FROM \"DEMO.DISKS\" WHERE PCTUSED > 1", true},
      {"SELECT COUNT(*), MAX(PCTUSED), RTRIM(ORIGINNODE) FROM DEMO.DISKS GROUP BY ORIGINNODE",
       "SELECT COUNT(*), MAX(PCTUSED), RTRIM(ORIGINNODE) FROM \"DEMO.DISKS\" GROUP BY ORIGINNODE",
       false},
      {"SELECT 'pg_read_file(1)' FROM DEMO.DISKS", "SELECT 'pg_read_file(1)' FROM \"DEMO.DISKS\"",
       false},
      {"SELECT PCTUSED AS \"used %\" FROM DEMO.DISKS",
       "SELECT PCTUSED AS \"used %\" FROM \"DEMO.DISKS\"", false},
      // A table named by one word keeps the schema's name, its qualified columns too.
      {"INSERT INTO SNAPSHOT (USERID, XMLDATA) VALUES (?, ?)",
       "INSERT INTO \"SNAPSHOT\" (USERID, XMLDATA) VALUES ($1, $2)", true},
      {"SELECT snapshot.USERID FROM Snapshot WHERE USERID = 'op'",
       "SELECT \"SNAPSHOT\".USERID FROM \"SNAPSHOT\" WHERE USERID = 'op'", false},
      // An action table becomes the server's action function of the command the conditions
      // name; the requester condition always holds (the row is the requester's).
      {"SELECT RETCODE FROM Q9SRV.CLACTLCL WHERE ACTSECURE = ? AND CLCMD = ?",
       "SELECT RETCODE FROM zwb_action($2::text) AS \"Q9SRV.CLACTLCL\" WHERE ($1::text IS NULL OR "
       "TRUE) AND CLCMD = $2",
       false},
      {"SELECT RETCODE FROM Q9SRV.CLACTLCL WHERE ACTSECURE = 'x' AND CLCMD = 'message:m'",
       "SELECT RETCODE FROM zwb_action('message:m') AS \"Q9SRV.CLACTLCL\" WHERE TRUE AND CLCMD "
       "= 'message:m'",
       false},
      {"SELECT RETCODE FROM Q9SRV.CLACTLCL",
       "SELECT RETCODE FROM zwb_action(NULL) AS "
       "\"Q9SRV.CLACTLCL\"",
       false},
      {"SELECT zwb_action('message:m')", nullptr, false},
      {"SELECT * FROM zwb_users", nullptr, false},
      {"SELECT * FROM pg_catalog.pg_authid", nullptr, false},
      {"SELECT * FROM information_schema.tables", nullptr, false},
      {"SELECT pg_read_file('/etc/passwd')", nullptr, false},
      {"SELECT set_config('role', 'postgres', false)", nullptr, false},
      {"SELECT lo_import('/etc/passwd')", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hub);
    DBQ1_Translation t;
    if (c.store == nullptr) {
      EXPECT_EQ(DBQ1_Translate(c.hub, ctx_, &t), 300);
      EXPECT_FALSE(t.error.empty());
      // Refused cases stop here, so their writes value is never compared.
      continue;
    }
    ASSERT_EQ(DBQ1_Translate(c.hub, ctx_, &t), 0) << t.error;
    EXPECT_EQ(t.sql, c.store);
    EXPECT_EQ(t.writes, c.writes);
  }
}
