/*
 * Exercises the parser that turns attribute files into catalog tables and columns. Many cases
 * write a text into a scratch directory, parse it and compare a flat description of the resulting
 * catalog, so one expected string covers names, types, scales and enumeration pairs. Others drive
 * the line reader, trimming, the environment defaults and the directory walk directly. The last
 * test loads the shipped attribute files through a subclass that records lengths, then compares
 * the catalog column by column with the CREATE TABLE statements of a schema file.
 */
#include "catalog/zwbatrp.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "catalog/zwbcat.h"
#include "catalog/zwbcol.h"
#include "catalog/zwbtab.h"
#include "catalog_fixture.h"
#include "foundation/zwblst.h"

namespace {

using catalog_test::ScopedEnv;
using catalog_test::ScratchDir;
using catalog_test::TraceCapture;

// One line per table, "APP.TAB[Object]", and per column, " COL=Attr/type/scale" followed by
// its pairs as " vale=vali".
std::string describe(WSQL_Catalog& catalog) {
  std::ostringstream out;
  // Tables arrive in name order, not file order: one case below expects DEMO.T ahead of Q9SRV.T
  // although its text begins with Q9SRV.
  catalog.ForEachTable([&out](WSQL_Table* table) {
    out << table->TableName() << "[" << table->ObjectName() << "]\n";
    LinkedListIter columns(table->Columns());
    while (auto* c = static_cast<WSQL_Column*>(columns.Next())) {
      // Streaming a null char pointer is undefined, so a missing attribute name is spelled out.
      out << " " << c->ColName() << "=" << (c->AttrName() ? c->AttrName() : "(null)") << "/"
          << c->GetType() << "/" << c->GetScale();
      if (c->Enums()) {
        LinkedListIter pairs(c->Enums());
        while (auto* e = static_cast<WSQL_Enum*>(pairs.Next())) {
          out << " " << e->Vale() << "=" << e->Vali();
        }
      }
      out << "\n";
    }
  });
  return out.str();
}

// Parses one text as a file of its own in a new catalog, so cases cannot affect one another. The
// status must be 0 even for texts with ignored or incomplete lines. The description is returned by
// value because the catalog ends with the call.
std::string load(const std::string& text) {
  ScratchDir dir;
  dir.write("case.atr", text);
  WSQL_Catalog catalog;
  WSQL_AttrParser parser(&catalog);
  EXPECT_EQ(parser.parseFile(dir.path().c_str(), "case.atr"), 0);
  return describe(catalog);
}

// An item is completed by the next entry line or by the end of the file, not by its own last line.
// This explains several results: a table line placed before the closing entry line still moves the
// open item, and a text without entry lines keeps just its last attribute, because each name line
// overwrites the one before.
TEST(AttrParser, LineRulesAndHandlers) {
  struct Case {
    const char* name;
    const char* text;
    const char* expected;
  };
  // Type lines are mapped to column types: 1 and 4 give 496, 2, 3 and 9 give 452, 10 gives 1022,
  // and 0 and 11 give 0. An item without a type line also shows 0. Names are cut to 9 characters
  // for the application, 11 for the table and 15 for the column. In the carried-exclusion case
  // O.nocolumn is hidden and has no column, so the following entry line does not reset it; column
  // N inherits the exclusion and is dropped, and L is the first one kept.
  const Case cases[] = {
      {"typical group",
       "appl abc\ntabl disks\nentr ATTR\nname Disk.Free_Space\ncolu freespc\ntype 1\nscal 2\n",
       "ABC.DISKS[Disk]\n FREESPC=Free_Space/496/2\n"},
      {"keyword case: only the first letter is compared as written",
       "appl A\ntabl T\nentr ATTR\nname O.a\ncolu A\ntype 1\nType 2\nTYPE 2\n"
       "entr ATTR\nname O.b\ncolu B\ntYPE 2\nentr ATTR\nname O.c\ncolu C\ntypes 10\n",
       "A.T[O]\n A=a/496/0\n B=b/452/0\n C=c/1022/0\n"},
      {"long keyword spellings",
       "application A\ntable T extra words\nentry ATTR\nname O.x\ncolumn xcol\ntype 3\n"
       "scale 1\n",
       "A.T[O]\n XCOL=x/452/1\n"},
      {"type codes",
       "appl A\ntabl T\nentr ATTR\nname O.a\ncolu A\ntype 4\nentr ATTR\nname O.b\ncolu B\n"
       "type 9\nentr ATTR\nname O.c\ncolu C\ntype 0\nentr ATTR\nname O.d\ncolu D\ntype 11\n",
       "A.T[O]\n A=a/496/0\n B=b/452/0\n C=c/0/0\n D=d/0/0\n"},
      {"attribute without object keeps the previous object and is cleaned",
       "appl A\ntabl T\nentr ATTR\nname Disk.Free\ncolu F\nentr ATTR\nname Free Space!\n"
       "colu S\n",
       "A.T[Disk]\n F=Free/0/0\n S=FreeSpace/0/0\n"},
      {"attribute with two dots is excluded",
       "appl A\ntabl T\nentr ATTR\nname A.B.C\ncolu X\nentr ATTR\nname O.ok\ncolu Y\n",
       "A.T[O]\n Y=ok/0/0\n"},
      {"hidden kept for Q9SRV (as a visible column), dropped elsewhere",
       "appl Q9SRV\ntabl T\nentr HIDDEN\nname O.h\ncolu H\nentr HIDDEN\nappl DEMO\nname O.h\n"
       "colu H\nentr ATTR\nname O.v\ncolu V\n",
       "DEMO.T[O]\n V=v/0/0\nQ9SRV.T[O]\n H=h/0/0\n"},
      {"hidden kept for RVD; other kinds always dropped",
       "appl RVD\ntabl T\nentr HIDDEN\nname O.h\ncolu H\nentr GROUP\nname O.g\ncolu G\n",
       "RVD.T[O]\n H=h/0/0\n"},
      {"opgr 0 drops the item unless the application is Q9SRV, HXN or RVD",
       "appl DEMO\ntabl T\nentr ATTR\nname O.a\ncolu A\nopgr 0\nentr ATTR\nname O.b\ncolu B\n"
       "opgr 3\nentr ATTR\nappl hxn\nname O.c\ncolu C\nopgr 0\n",
       "DEMO.T[O]\n B=b/0/0\nHXN.T[O]\n C=c/0/0\n"},
      {"enumeration pairs in either order; two vale lines in a row lose both",
       "appl A\ntabl T\nentr ATTR\nname O.s\ncolu S\nvale Warning\nvali 2\nvali 5\n"
       "vale Critical\nvale Lost\nvale AlsoLost\nvale Fine\nvali 0\n",
       "A.T[O]\n S=s/0/0 Warning=2 Critical=5 Fine=0\n"},
      {"an application or table line before the closing entry line moves the open item",
       "appl A\ntabl T\nentr ATTR\nname O.a\ncolu A\ntabl U\nentr ATTR\nname O.b\ncolu B\n",
       "A.U[O]\n A=a/0/0\n B=b/0/0\n"},
      {"a file without entry lines yields only its last attribute",
       "appl A\ntabl T\nname O.first\ncolu F\nname O.second\ncolu S\ntype 1\n",
       "A.T[O]\n S=second/496/0\n"},
      {"an incomplete item is not reset: its exclusion carries into the next entry",
       "appl A\ntabl T\nentr HIDDEN\nname O.nocolumn\nentr ATTR\nname O.next\ncolu N\n"
       "entr ATTR\nname O.last\ncolu L\n",
       "A.T[O]\n L=last/0/0\n"},
      {"names are cut at their widths",
       "appl ABCDEFGHIJKL\ntabl TABLENAME1234\nentr ATTR\nname O.a\n"
       "colu COLUMNNAME123456789\n",
       "ABCDEFGHI.TABLENAME12[O]\n COLUMNNAME12345=a/0/0\n"},
      {"ignored lines: comments, short lines, lines without blank, unknown keywords",
       "* comment\nappl A\ntabl T\nnam\nentr\nentr ATTR\nname O.a\ncolu A\nfoo bar\n"
       "\tcolu B\n",
       "A.T[O]\n A=a/0/0\n"},
      {"tab as blank, carriage returns and padding are trimmed",
       "appl\tA\r\ntabl   T  \r\nentr\tATTR\r\nname  O.a  \r\ncolu a\r\n", "A.T[O]\n A=a/0/0\n"},
      {"an empty object name gives the qualified name as object",
       "appl A\ntabl T\nentr ATTR\nname .a\ncolu A\n", "A.T[A.T]\n A=a/0/0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(load(c.text), c.expected);
  }
}

// The conversion drops characters until the first letter, and after it drops blanks and
// punctuation but keeps underscores. So "9_x_y" loses "9_" and becomes "x_y". Each byte of a UTF-8
// letter is dropped too, which leaves "t" of the last case. A text without letters becomes empty,
// and the status is still 0.
TEST(AttrParser, ConvertAttr) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"Free Space%", "FreeSpace"},
      {"123abc", "abc"},
      {"_a", "a"},
      {"9_x_y", "x_y"},
      {"", ""},
      {"!!!", ""},
      {"1234", ""},
      {"Disk.Name", "DiskName"},
      {"\xC3\xA9t\xC3\xA9", "t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // The conversion works in place, so it needs a writable copy of the literal.
    std::string text = c.in;
    EXPECT_EQ(WSQL_ConvertAttr(text.data()), 0);
    EXPECT_STREQ(text.c_str(), c.out);
  }
}

TEST(AttrParser, EnumerationTraces) {
  TraceCapture trace(TRX1_DETAIL);
  // The second vale line finds One still waiting for its vali, so both are discarded. The two vali
  // lines then fail in the same way from the other side, and no pair reaches the column.
  EXPECT_EQ(load("appl A\ntabl T\nentr ATTR\nname O.s\ncolu S\nvale One\nvale Two\n"
                 "vali 1\nvali 2\n"),
            "A.T[O]\n S=s/0/0\n");
  EXPECT_TRUE(trace.has("Error: vale value lost: Two"));
  EXPECT_TRUE(trace.has("Error: vali value missing"));
  EXPECT_TRUE(trace.has("Error: vali value lost: 2"));
  EXPECT_TRUE(trace.has("Error: vale value missing"));
}

TEST(AttrParser, LongLinesAreReadInPieces) {
  // The second piece of an overlong line is read as a line of its own.
  std::string text =
      "appl A\ntabl T\nentr ATTR\nname O.a\n* " + std::string(1021, 'x') + "colu LONG\n";
  // The two characters "* " and 1021 x's make 1023, which is exactly one piece, so the next piece
  // starts at "colu". Were the line read whole, the column line would be part of the comment and
  // the table would have no column.
  EXPECT_EQ(load(text), "A.T[O]\n LONG=a/0/0\n");
}

// The statuses pinned here are 2 for reading or closing with no file open, 5 for the end of the
// file and 8 for a file that cannot be opened.
TEST(AttrParser, FileStatuses) {
  ScratchDir dir;
  WSQL_Catalog catalog;
  WSQL_AttrParser parser(&catalog);
  char buffer[64];
  EXPECT_EQ(parser.getLine(buffer, sizeof buffer), 2);
  EXPECT_EQ(parser.closeFile(), 2);
  {
    TraceCapture trace(TRX1_ERROR);
    EXPECT_EQ(parser.parseFile(dir.path().c_str(), "missing.atr"), 8);
    // On Linux errno 2 is ENOENT, no such file.
    EXPECT_TRUE(trace.has("Unable to open " + dir.path() + "/missing.atr, errno=2"));
  }
  // The last line has no newline. It must still be delivered with status 0, and the end is
  // reported by the read after it. Line ends are not left in the buffer.
  dir.write("one.atr", "line one\nlast");
  ASSERT_EQ(parser.openFile((dir.path() + "/one.atr").c_str()), 0);
  ASSERT_EQ(parser.getLine(buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "line one");
  ASSERT_EQ(parser.getLine(buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "last");
  EXPECT_EQ(parser.getLine(buffer, sizeof buffer), 5);
  EXPECT_EQ(parser.closeFile(), 0);
}

TEST(AttrParser, TrimAndDefaults) {
  struct Case {
    const char* in;
    int length;
    const char* out;
  };
  // A length of -1 means the text up to its terminator. Otherwise the text is cut first and
  // trimmed second: 4 characters of " ab  cd" are " ab ", which gives "ab". A length beyond the
  // terminator, as 10 for "ab", reads no further than the text.
  const Case cases[] = {{"  ab c \r\n", -1, "ab c"}, {"\tx\t", -1, "x"},   {"   ", -1, ""},
                        {"abcdef", 3, "abc"},        {" ab  cd", 4, "ab"}, {"ab", 10, "ab"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string text = c.in;
    EXPECT_STREQ(WSQL_AttrParser::trim(text.data(), c.length), c.out);
  }

  WSQL_Catalog catalog;
  WSQL_AttrParser parser(&catalog);
  {
    // Both variables are set or unset in each of these blocks, so the environment of whoever runs
    // the tests cannot change the result. With neither set, the reported name is still ATTRLIB
    // while the directory falls back to ".".
    ScopedEnv qx("QX_ATTRLIB", nullptr);
    ScopedEnv attr("ATTRLIB", nullptr);
    EXPECT_STREQ(parser.getDefaultEnv(), "ATTRLIB");
    EXPECT_STREQ(parser.getDefaultDir(), ".");
    char path[WSQL_AttrParser::kPathMax];
    EXPECT_STREQ(parser.getFullName(path, nullptr, "x.atr"), "./x.atr");
    EXPECT_STREQ(parser.getFullName(path, "/d", "x.atr"), "/d/x.atr");
  }
  {
    ScopedEnv qx("QX_ATTRLIB", nullptr);
    ScopedEnv attr("ATTRLIB", "/b");
    EXPECT_STREQ(parser.getDefaultEnv(), "ATTRLIB");
    EXPECT_STREQ(parser.getDefaultDir(), "/b");
  }
  {
    ScopedEnv qx("QX_ATTRLIB", "/a");
    ScopedEnv attr("ATTRLIB", "/b");
    EXPECT_STREQ(parser.getDefaultEnv(), "QX_ATTRLIB");
    EXPECT_STREQ(parser.getDefaultDir(), "/a");
  }
}

TEST(AttrParser, DirectoryWalk) {
  ScratchDir a;
  ScratchDir b;
  // Two files of one application and table give one table; names without "atr" or "ATR"
  // are skipped; a file that cannot be read does not stop the walk.
  a.write("k1.atr", "appl APP\ntabl T\nentr ATTR\nname Obj.one\ncolu ONE\n");
  a.write("notes.txt", "appl APP\ntabl T\nentr ATTR\nname Obj.skip\ncolu SKIP\n");
  // A directory with a matching name is not entered, so SUB must not show up.
  a.write("sub.atr/inner.atr", "appl APP\ntabl T\nentr ATTR\nname Obj.sub\ncolu SUB\n");
  // This file names another object for APP.T. The table exists by then from k1.atr, so it keeps
  // the object Obj and that file name and merely gains the column TWO.
  b.write("K2.ATR", "appl APP\ntabl T\nentr ATTR\nname Other.two\ncolu TWO\n");
  // The match accepts "atr" or "ATR" but no mixture, so MIXED must be absent although y.atr fills
  // the same table.
  b.write("x.Atr", "appl APP\ntabl U\nentr ATTR\nname Obj.mixed\ncolu MIXED\n");
  b.write("y.atr", "appl APP\ntabl U\nentr ATTR\nname Obj.u\ncolu U\n");
  std::string unreadable = b.write("z0.atr", "appl APP\ntabl Z\nentr ATTR\nname Z.z\ncolu Z\n");
  ::chmod(unreadable.c_str(), 0);
  // Root may read a file whatever its mode, so the test asks the system instead of assuming that
  // the chmod took effect. The expected tables and trace depend on the answer.
  bool rootCanRead = ::access(unreadable.c_str(), R_OK) == 0;

  std::string both = a.path() + ":" + b.path();
  ScopedEnv qx("QX_ATTRLIB", both.c_str());
  WSQL_Catalog catalog;
  WSQL_AttrParser parser(&catalog);
  TraceCapture trace(TRX1_ERROR | TRX1_STATE);
  EXPECT_EQ(parser.parseDir(nullptr), 0);
  std::string expected = "APP.T[Obj]\n ONE=one/0/0\n TWO=two/0/0\nAPP.U[Obj]\n U=u/0/0\n";
  if (rootCanRead) expected += "APP.Z[Z]\n Z=z/0/0\n";
  EXPECT_EQ(describe(catalog), expected);
  EXPECT_TRUE(trace.has("Read attr files in QX_ATTRLIB " + both));
  // Errno 13 is EACCES on Linux. The walk as a whole has still returned 0.
  if (!rootCanRead) {
    EXPECT_TRUE(trace.has("Unable to open " + b.path() + "/z0.atr, errno=13"));
  }
  WSQL_Table* t = catalog.GetTable("APP.T");
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t->AttributeFilename(), "k1.atr");
}

TEST(AttrParser, DirectoryByPathAndFailures) {
  ScratchDir a;
  a.write("d.atr", "appl APP\ntabl T\nentr ATTR\nname Obj.one\ncolu ONE\n");
  WSQL_Catalog catalog;
  WSQL_AttrParser parser(&catalog);
  EXPECT_EQ(parser.parseDir(a.path().c_str()), 0);
  EXPECT_NE(catalog.GetTable("APP.T"), nullptr);

  TraceCapture trace(TRX1_ERROR);
  std::string missing = a.path() + "/none";
  EXPECT_EQ(parser.parseDir(missing.c_str()), 8);
  EXPECT_TRUE(trace.has("Unable to open directory " + missing + ", st=8"));

  // With neither variable set the current directory is read.
  ScopedEnv qx("QX_ATTRLIB", nullptr);
  ScopedEnv attr("ATTRLIB", nullptr);
  // The working directory belongs to the whole process, so it is saved here and restored as soon
  // as the parse is over, before the scratch directory is removed.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(a.path().c_str()), 0);
  WSQL_Catalog here;
  WSQL_AttrParser local(&here);
  EXPECT_EQ(local.parseDir(nullptr), 0);
  EXPECT_EQ(::chdir(cwd), 0);
  EXPECT_NE(here.GetTable("APP.T"), nullptr);
}

// Records the length line of every column read, to compare with the hub store's schema.
class LengthRecorder : public WSQL_AttrParser {
 public:
  explicit LengthRecorder(WSQL_Catalog* target) : WSQL_AttrParser(target) {}
  // Keeps the number and hands the line on, so parsing goes on as in the base class.
  int doLength(char* value) override {
    recorded_ = std::atoi(value);
    return WSQL_AttrParser::doLength(value);
  }
  // Takes the names and the length before the base method finishes the item they describe. An item
  // lacking a column or attribute name is not recorded. The length returns to 0 each time, so a
  // column without a length line cannot inherit the previous one's.
  int doPending() override {
    if (ColumnName()[0] && AttributeName()[0]) {
      lengths[std::string(Application()) + "." + TableName() + "." + ColumnName()] = recorded_;
    }
    recorded_ = 0;
    return WSQL_AttrParser::doPending();
  }
  // Keyed "APP.TABLE.COLUMN". Looking up an absent key with operator[] yields 0, which then shows
  // as a length mismatch.
  std::map<std::string, int> lengths;

 private:
  int recorded_ = 0;
};

struct SchemaColumn {
  std::string name;
  int type;
  int length;
};

// Tables of the hub store's schema: "APP.TABLE" -> columns, from CREATE TABLE statements;
// views take their column list from the table they select from (or from a VIEW comment).
std::map<std::string, std::vector<SchemaColumn>> readSchema(const std::string& path) {
  // A file that cannot be opened gives an empty text and so an empty map, which makes the caller
  // skip its comparison.
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::string schema = text.str();
  std::map<std::string, std::vector<SchemaColumn>> tables;
  // Reads a run of upper-case letters, underscores and, on request, digits from *at and moves *at
  // past it. When the first character does not fit, the result is empty and *at stays put.
  auto word = [](const std::string& s, std::size_t* at, bool digits) {
    std::size_t begin = *at;
    while (*at < s.size() && (std::isupper(static_cast<unsigned char>(s[*at])) || s[*at] == '_' ||
                              (digits && std::isdigit(static_cast<unsigned char>(s[*at]))))) {
      ++*at;
    }
    return s.substr(begin, *at - begin);
  };
  const std::string create = "CREATE TABLE \"";
  for (std::size_t at = schema.find(create); at != std::string::npos;
       at = schema.find(create, at)) {
    at += create.size();
    std::size_t close = schema.find('"', at);
    std::string name = schema.substr(at, close - at);
    // The body ends at a line starting with ");", so the closing parenthesis of a column's length
    // does not end it early.
    std::size_t bodyEnd = schema.find("\n);", close);
    // The position is already past the CREATE TABLE text, so skipping a table here still moves the
    // search forward.
    if (name.find('#') != std::string::npos || bodyEnd == std::string::npos) continue;
    std::vector<SchemaColumn> columns;
    std::istringstream body(schema.substr(close, bodyEnd - close));
    std::string line;
    std::getline(body, line);  // the line of the table name
    while (std::getline(body, line)) {
      std::size_t i = line.find_first_not_of(' ');
      if (i == std::string::npos) continue;
      std::string column = word(line, &i, true);
      // Skips the key constraint and lines that do not begin with an upper-case name.
      if (column.empty() || column == "PRIMARY") continue;
      while (i < line.size() && line[i] == ' ') ++i;
      std::string decl = word(line, &i, false);
      // A declaration without parentheses counts as 4 long. For example NCHAR(32) stops the word
      // at the parenthesis and gives type 1022 with length 32, while INTEGER gives 496 with length
      // 4.
      int length = 4;
      if (i < line.size() && line[i] == '(') length = std::atoi(line.c_str() + i + 1);
      int type = decl == "INTEGER" || decl == "SMALLINT" ? 496
                 : decl == "NCHAR" || decl == "NVARCHAR" ? 1022
                                                         : 452;
      columns.push_back({column, type, length});
    }
    tables[name] = columns;
  }
  return tables;
}

TEST(ShippedAttributeFiles, LoadWithoutErrorsAndMatchTheHubStore) {
  std::string attrlib = std::string(WEBSQL_SOURCE_DIR) + "/data/attrlib";
  WSQL_Catalog catalog;
  LengthRecorder parser(&catalog);
  {
    TraceCapture trace(TRX1_ERROR);
    EXPECT_EQ(parser.parseDir(attrlib.c_str()), 0);
    // The streamed part is evaluated only when the check fails, so front() is never called on an
    // empty list.
    EXPECT_TRUE(trace.lines().empty()) << trace.lines().front();
  }

  // The hub's own tables, each attribute named after its column.
  const char* hubTables[] = {
      "Q9SRV.TSITDESC", "Q9SRV.TOBJACCL",  "Q9SRV.TSITSTSH",  "Q9SRV.ISITSTSH", "Q9SRV.TTMPLSIT",
      "Q9SRV.TMANOBJS", "Q9SRV.TNODELST",  "Q9SRV.INODESTS",  "Q9SRV.TNODESTS", "Q9SRV.CLACTLCL",
      "Q9SRV.CLACTRMT", "SYSTEM.SYSAPPLS", "SYSTEM.SYSTABLES"};
  for (const char* name : hubTables) {
    SCOPED_TRACE(name);
    WSQL_Table* table = catalog.GetTable(name);
    ASSERT_NE(table, nullptr);
    // An empty object name would be replaced by the qualified table name, so a difference shows
    // that the file supplied one.
    EXPECT_STRNE(table->ObjectName(), table->TableName());
    LinkedListIter it(table->Columns());
    while (auto* c = static_cast<WSQL_Column*>(it.Next()))
      EXPECT_STREQ(c->AttrName(), c->ColName());
  }
  EXPECT_EQ(catalog.GetTable("Q9SRV.TSITDESC")->Columns()->NumEntries(), 28);
  EXPECT_EQ(catalog.GetTable("Q9SRV.TOBJACCL")->Columns()->NumEntries(), 13);
  EXPECT_NE(catalog.GetTable("Q9SRV.TSITDESC")->GetColumn("DISTRIBUTION"), nullptr);
  EXPECT_NE(catalog.GetTable("Q9SRV.CLACTLCL")->GetColumn("RETCODE"), nullptr);

  // The demo application uses every feature of the format.
  WSQL_Table* disk = catalog.GetTableByObject("disk");
  ASSERT_NE(disk, nullptr);
  EXPECT_STREQ(disk->TableName(), "DEMO.DISKS");
  EXPECT_EQ(disk->GetColumn("INODEPCT"), nullptr);  // the hidden entry
  ASSERT_NE(disk->GetAttr("SpaceUsed"), nullptr);
  WSQL_Table* cpu = catalog.GetTableByObject("CPU");
  ASSERT_NE(cpu, nullptr);
  EXPECT_EQ(cpu->GetAttr("Load_Average")->GetScale(), 2);
  char aggregate[] = "-1";
  EXPECT_STREQ(cpu->GetAttr("CPU_ID")->GetEnumeration(aggregate), "Aggregate");
  char zombie[] = "z";
  EXPECT_STREQ(catalog.GetTableByObject("Process")->GetAttr("State")->GetEnumeration(zombie),
               "Zombie");

  // Table by table and column by column, the files agree with the hub store's schema.
  auto schema = readSchema(std::string(WEBSQL_SOURCE_DIR) + "/data/hubstore/schema.sql");
  // The checks above have already run by now; what is skipped is the comparison with the schema.
  if (schema.empty()) GTEST_SKIP() << "no hub store schema";
  int compared = 0;
  // A failed ASSERT inside the lambda returns from the lambda alone, so the remaining tables are
  // still compared.
  catalog.ForEachTable([&](WSQL_Table* table) {
    SCOPED_TRACE(table->TableName());
    auto found = schema.find(table->TableName());
    if (found == schema.end()) return;  // views and action tables are not CREATE TABLE
    ++compared;
    std::vector<SchemaColumn> expected;
    for (const SchemaColumn& s : found->second) {
      // The attribute file marks this column hidden, which drops it for DEMO. It is left out here
      // as well so that both lists have the same length and order.
      if (std::string(table->TableName()) == "DEMO.DISKS" && s.name == "INODEPCT") continue;
      expected.push_back(s);
    }
    // The lists are walked in step below, so their sizes must agree first.
    ASSERT_EQ(table->Columns()->NumEntries(), static_cast<int>(expected.size()));
    LinkedListIter it(table->Columns());
    for (const SchemaColumn& s : expected) {
      auto* c = static_cast<WSQL_Column*>(it.Next());
      ASSERT_NE(c, nullptr);
      EXPECT_EQ(c->ColName(), s.name);
      EXPECT_EQ(c->GetType(), s.type) << s.name;
      EXPECT_EQ(parser.lengths[std::string(table->TableName()) + "." + s.name], s.length) << s.name;
    }
  });
  // Tables unknown to the schema return early without a failure. This lower bound keeps the test
  // from passing when hardly any names match.
  EXPECT_GE(compared, 12);
}

}  // namespace
