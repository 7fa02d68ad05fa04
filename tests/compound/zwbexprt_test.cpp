// QX_Export: files confined to the export directory (date/time variables, subdirectories,
// refused paths), the warehouse snapshot record and metafile byte for byte, and the snapshot
// row in the hub store, also under concurrent exports.
#include "compound/zwbexprt.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "compound/zwbc_fixture.h"
#include "store/store_fixture.h"

namespace {

using zwbc_test::CompoundTest;
using zwbc_test::kDiskGet;

// The tests share one export directory, and files written by one test stay there for the next, so
// each test uses file names of its own or replaces a file knowingly.
class ExportTest : public CompoundTest {
 protected:
  static void SetUpTestSuite() {
    CompoundTest::SetUpTestSuite();
    // The snapshot files are written in the working directory.
    std::filesystem::create_directories(Root() + "/work");
    // This changes the directory of the whole process and must come before initOnce(), which
    // writes the metafile under a relative name. The tests read the snapshot files back by the
    // same relative names.
    ASSERT_EQ(chdir((Root() + "/work").c_str()), 0);
    // At service start; the warehouse hand-over reads the metafile.
    ASSERT_EQ(WSQL_ExportRequest::initOnce(), 0);
    // The default export directory, beside the stores.
    std::filesystem::create_directories(Exports() + "/sub");
    std::filesystem::create_directories(Root() + "/outside");
    // Both links sit inside the export directory but lead out of it. The text in target.xml later
    // shows whether an export wrote through one of them.
    std::filesystem::create_symlink(Root() + "/outside", Exports() + "/link");
    WriteFile(Root() + "/outside/target.xml", "original");
    std::filesystem::create_symlink(Root() + "/outside/target.xml", Exports() + "/final.xml");
    // Written directly and not by an export, so it has no entry in the export record and must not
    // be replaced.
    WriteFile(Exports() + "/placed.xml", "placed by the operator");
  }
  static std::string Exports() { return Root() + "/exports"; }
  // The inserted element comes out unchanged, so the expected file is known without reading the
  // store: the text "two" gives "<T>two</T>".
  static std::string InsertExport(const std::string& name, const std::string& text) {
    return "<QX_Export><filename>" + name + "</filename><request><insert><T>" + text +
           "</T></insert></request></QX_Export>";
  }
  // Gives the value expected for $yymmdd$ in local time, with a two-digit year: 7 March 2031 is
  // 310307.
  static std::string Today() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%y%m%d", &local);
    return text;
  }
  static std::string FileExport(const std::string& name) {
    return "<QX_Export><filename>" + name + "</filename><request id=\"d\">" +
           std::string(kDiskGet) + "</request></QX_Export>";
  }
  // Returns each row as its three columns joined by '|'. The condition is added straight after the
  // table name, so it must begin with a blank. A failed query is reported as a test failure, and
  // the function still returns the rows it has.
  std::vector<std::string> SnapshotRows(const std::string& where = "") {
    store_test::Client client("demo");
    EXPECT_EQ(client.status(), 0);
    store_test::Rows rows;
    EXPECT_EQ(client.Run("SELECT USERID, WRITETIME, XMLDATA FROM SNAPSHOT" + where, &rows), 0);
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row[0] + "|" + row[1] + "|" + row[2]);
    return out;
  }
};

TEST_F(ExportTest, FileExportsLandInTheExportDirectory) {
  struct Case {
    const char* name;
    std::string filename;
    std::string written;  // relative to the export directory
  };
  const Case cases[] = {
      {"date variable", "zwbc_$yymmdd$.xml", "zwbc_" + Today() + ".xml"},
      {"subdirectory", "sub/zwbc_sub.xml", "sub/zwbc_sub.xml"},
      {"two characters", "ab", "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    int result = -1;
    std::string reply = Soap(server, FileExport(c.filename), &result);
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(server.isRequestErrorSet()) << Error(server);
    ASSERT_GT(Count(reply, "<ROW>"), 0);
    // The file must hold the same bytes as the reply, not just the same rows.
    EXPECT_EQ(ReadFile(Exports() + "/" + c.written), reply);
    EXPECT_FALSE(std::filesystem::exists(Www() + "/" + c.written));
  }
  // A relative name counts from the export directory and not from the working directory of the
  // process.
  EXPECT_FALSE(std::filesystem::exists(Root() + "/work/ab"));
  // A second export of the same name replaces the file the first one wrote.
  FakeHttpServer again;
  Soap(again, InsertExport("ab", "again"));
  EXPECT_FALSE(again.isRequestErrorSet()) << Error(again);
  EXPECT_EQ(ReadFile(Exports() + "/ab"), "<T>again</T>");
}

TEST_F(ExportTest, DefaultDirectoryIsMadeBesideTheStoresOnFirstUse) {
  std::filesystem::create_directories(Root() + "/fresh");
  // The new path is a link to the real stores, so the demo hub still opens. The default export
  // directory follows the path as it is set, hence fresh/exports and not the exports directory
  // beside the real stores.
  std::filesystem::create_directory_symlink(Root() + "/stores", Root() + "/fresh/stores");
  setenv("ZWB_HUB_STORES", (Root() + "/fresh/stores").c_str(), 1);
  FakeHttpServer server;
  Soap(server, InsertExport("made.xml", "made"));
  // The other tests rely on the real path, so it is put back before the results are checked.
  setenv("ZWB_HUB_STORES", (Root() + "/stores").c_str(), 1);
  EXPECT_FALSE(server.isRequestErrorSet()) << Error(server);
  EXPECT_EQ(ReadFile(Root() + "/fresh/exports/made.xml"), "<T>made</T>");
}

TEST_F(ExportTest, ExportsNeverReplaceTheServersOwnFiles) {
  // The export directory set to the file directory itself: only what exports wrote may go.
  setenv("ZWB_EXPORT_DIRECTORY", Www().c_str(), 1);
  // These files lie in the directory without having been written by an export, so an existing file
  // alone is no licence to replace it.
  const std::string kept[] = {"zwbhsoap.htm", "zwbxhubs.xml", "_zwbxhubs.xml~", "sub.xsl"};
  for (const std::string& name : kept) WriteFile(Www() + "/" + name, "own " + name);
  struct Case {
    const char* name;
    std::string filename;
  };
  // The work copy does not exist when its case runs, so it has to be refused by its name and not
  // because a file is in the way.
  const Case cases[] = {
      {"served page", "zwbhsoap.htm"},
      {"hub list file", "zwbxhubs.xml"},
      {"hub list backup", "_zwbxhubs.xml~"},
      {"hub list work copy, not there yet", "_zwbxhubs.xml"},
      {"style sheet", "sub.xsl"},
      {"the export record", ".zwbexports"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    Soap(server, InsertExport(c.filename, "attack"));
    EXPECT_EQ(Error(server), "Unable to open file.");
  }
  // The first export creates the file and the second may replace it, because an export wrote it.
  // This is the counterpart to the refusals above.
  FakeHttpServer fresh;
  Soap(fresh, InsertExport("fresh.xml", "one"));
  FakeHttpServer replaced;
  Soap(replaced, InsertExport("fresh.xml", "two"));
  unsetenv("ZWB_EXPORT_DIRECTORY");
  EXPECT_FALSE(replaced.isRequestErrorSet()) << Error(replaced);
  EXPECT_EQ(ReadFile(Www() + "/fresh.xml"), "<T>two</T>");
  for (const std::string& name : kept) EXPECT_EQ(ReadFile(Www() + "/" + name), "own " + name);
  EXPECT_FALSE(std::filesystem::exists(Www() + "/_zwbxhubs.xml"));
  // Neither the refused exports nor the finished ones may leave a .part file behind.
  for (const auto& entry : std::filesystem::directory_iterator(Www())) {
    EXPECT_EQ(entry.path().string().find(".part"), std::string::npos) << entry.path();
  }
}

TEST_F(ExportTest, NewFilesAreBoundedPerClientAndInAll) {
  const std::string directory = Root() + "/bounded";
  std::filesystem::create_directories(directory);
  setenv("ZWB_EXPORT_DIRECTORY", directory.c_str(), 1);
  setenv("ZWB_EXPORT_MAX_FILES", "3", 1);
  setenv("ZWB_EXPORT_MAX_FILES_PER_CLIENT", "2", 1);
  // The user name is also the exported text, so the content of a file tells which client wrote it
  // last.
  auto exportAs = [this](const std::string& user, const std::string& name) {
    FakeHttpServer server;
    Soap(server, "<QX_Export><userid>" + user + "</userid><filename>" + name +
                     "</filename><request><insert><T>" + user +
                     "</T></insert></request>"
                     "</QX_Export>");
    return Error(server);
  };
  struct Step {
    const char* user;
    const char* name;
    const char* error;
  };
  // The steps build on each other. After a1 and a2, alice has her 2 files and a3 is refused. With
  // b1 the directory holds 3, so b2 is refused although bob has only 1 of his 2.
  const Step steps[] = {
      {"alice", "a1.xml", ""},
      {"alice", "a2.xml", ""},
      {"alice", "a3.xml", "Unable to open file."},  // alice's own bound
      {"alice", "a1.xml", ""},                      // a replacement is never refused
      {"bob", "b1.xml", ""},
      {"bob", "b2.xml", "Unable to open file."},  // the bound in all
      {"bob", "a2.xml", ""},                      // replacing another client's file adds none
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.user) + " " + step.name);
    EXPECT_EQ(exportAs(step.user, step.name), step.error);
  }
  unsetenv("ZWB_EXPORT_DIRECTORY");
  unsetenv("ZWB_EXPORT_MAX_FILES");
  unsetenv("ZWB_EXPORT_MAX_FILES_PER_CLIENT");
  EXPECT_FALSE(std::filesystem::exists(directory + "/a3.xml"));
  EXPECT_FALSE(std::filesystem::exists(directory + "/b2.xml"));
  EXPECT_EQ(ReadFile(directory + "/a2.xml"), "<T>bob</T>");
  // The record has one line per file, with name and client separated by a tab. The file a2.xml
  // still counts for alice although bob wrote it last, and the refused names a3.xml and b2.xml do
  // not appear.
  EXPECT_EQ(ReadFile(directory + "/.zwbexports"), "a1.xml\talice\na2.xml\talice\nb1.xml\tbob\n");
}

// An export that fails halfway must leave the earlier file whole, so the new text may not be
// written over it in place.
TEST_F(ExportTest, WriteFailureKeepsThePreviousFile) {
  FakeHttpServer first;
  Soap(first, InsertExport("limited.xml", "small"));
  ASSERT_FALSE(first.isRequestErrorSet()) << Error(first);
  // The file size limit makes the write fail as a full disk would (EFBIG; the signal that
  // comes with it is ignored, as the service does at start).
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = before;
  // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
  // again afterwards.
  limited.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  FakeHttpServer big;
  // With its tags the output is 20007 bytes, well over the limit of 4096, while the first export
  // fitted easily.
  Soap(big, InsertExport("limited.xml", std::string(20000, 'b')));
  // The limit holds for every file the process writes, so it is lifted before anything else is
  // done.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
  std::signal(SIGXFSZ, previous);
  EXPECT_EQ(Error(big), "Error writing to file.");
  // A failed write is not the client's doing, so the flag that the refused paths set must stay
  // clear here.
  EXPECT_FALSE(big.getErrorFlags() & WSQL_HttpServer::kClientError);
  EXPECT_EQ(ReadFile(Exports() + "/limited.xml"), "<T>small</T>");
  for (const auto& entry : std::filesystem::directory_iterator(Exports())) {
    EXPECT_EQ(entry.path().string().find(".part"), std::string::npos) << entry.path();
  }
}

TEST_F(ExportTest, ExportDirectoryVariableWins) {
  std::filesystem::create_directories(Root() + "/exports");
  setenv("ZWB_EXPORT_DIRECTORY", (Root() + "/exports").c_str(), 1);
  FakeHttpServer server;
  std::string reply = Soap(server, FileExport("zwbc_env.xml"));
  unsetenv("ZWB_EXPORT_DIRECTORY");
  EXPECT_FALSE(server.isRequestErrorSet()) << Error(server);
  EXPECT_EQ(ReadFile(Root() + "/exports/zwbc_env.xml"), reply);
  EXPECT_FALSE(std::filesystem::exists(Www() + "/zwbc_env.xml"));
}

TEST_F(ExportTest, PathsLeavingTheDirectoryAreRefusedBeforeAnySubRequest) {
  const std::string outside = Root() + "/outside";
  struct Case {
    const char* name;
    std::string filename;
  };
  // The links contain no suspicious component and can be told only by looking at the file system.
  // The dot and empty components would stay inside the directory and are refused all the same.
  const Case cases[] = {
      {"absolute path", outside + "/abs.xml"},
      {"parent component", "../outside/up.xml"},
      {"parent after a subdirectory", "sub/../../outside/up2.xml"},
      {"symbolic link directory", "link/through.xml"},
      {"symbolic link file", "final.xml"},
      {"missing subdirectory", "nosuch/x.xml"},
      {"directory name", "sub/"},
      {"dot components", "./sub/./zwbc_dots.xml"},
      {"hidden name", "sub/.hidden.xml"},
      {"empty component", "sub//x.xml"},
      {"file an export did not write", "placed.xml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    std::string reply = Soap(server, FileExport(c.filename));
    EXPECT_EQ(Error(server), "Unable to open file.");
    EXPECT_TRUE(server.getErrorFlags() & WSQL_HttpServer::kClientError);
    EXPECT_EQ(Count(reply, "<ROW>"), 0) << reply;
  }
  EXPECT_EQ(ReadFile(outside + "/target.xml"), "original");
  EXPECT_EQ(ReadFile(Exports() + "/placed.xml"), "placed by the operator");
  // Lists what is left outside: with target.xml alone, no case has created a file there, whatever
  // error it reported.
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(outside)) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"target.xml"});
}

TEST_F(ExportTest, RequestErrors) {
  struct Case {
    const char* name;
    std::string method;
    std::string error;
  };
  // The first case has no request element at all, yet the error is about the file name. The second
  // has a valid request but nowhere to put its output.
  const Case cases[] = {
      {"bad date variable", "<QX_Export><filename>x$mmdd$.xml</filename></QX_Export>",
       "Invalid export filename date/time stamp variable."},
      {"neither file nor warehouse",
       std::string("<QX_Export><request>") + kDiskGet + "</request></QX_Export>",
       "Unable to start request (6)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    Soap(server, c.method);
    EXPECT_EQ(Error(server), c.error);
  }
}

TEST_F(ExportTest, MetafileHoldsTheRecordLayout) {
  // Each field gives its type, offset and length, and each offset is the sum of the lengths before
  // it: 0, 16 and 32. The record therefore ends at 32 + 32000 = 32032 bytes.
  const std::string layout =
      "SNAPSHOT.USERID(char,0,16)\tWRITETIME(char,16,16)\tSNAPSHOT.XMLDATA(char,32,32000)";
  // Whatever the file held before, the start leaves exactly the layout in it.
  for (const std::string& before : {std::string(), std::string("old layout"), layout + "\n",
                                    layout.substr(0, 79) + "X"}) {
    SCOPED_TRACE(before);
    // The last of the four texts has the layout's own length of 80 characters and differs only in
    // the final one, so comparing sizes would not be enough. The third has one line feed too many.
    WriteFile(WSQL_SNAPSHOT_METAFILE, before);
    ASSERT_EQ(WSQL_ExportRequest::initOnce(), 0);
    EXPECT_EQ(ReadFile(WSQL_SNAPSHOT_METAFILE), layout);
  }
  // A missing file is a case of its own and must be created.
  std::filesystem::remove(WSQL_SNAPSHOT_METAFILE);
  ASSERT_EQ(WSQL_ExportRequest::initOnce(), 0);
  EXPECT_EQ(ReadFile(WSQL_SNAPSHOT_METAFILE), layout);
  // A file that already holds it is not written again.
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  // The time is set back an hour so that a rewrite is sure to show; one made within the clock's
  // resolution could otherwise go unseen.
  std::filesystem::last_write_time(WSQL_SNAPSHOT_METAFILE, old);
  ASSERT_EQ(WSQL_ExportRequest::initOnce(), 0);
  EXPECT_EQ(std::filesystem::last_write_time(WSQL_SNAPSHOT_METAFILE), old);
}

// Checks the three parts of the record: user id at 0, time at 16 and data at 32.
TEST_F(ExportTest, SnapshotRecordBytes) {
  // The remaining bytes of the array are zero, so the user id is padded with zero bytes, unlike
  // the data, which is padded with blanks.
  char userid[16] = {'o', 'p'};
  // One buffer serves all cases without being cleared. The long case fills the data area, so the
  // empty case passes only if buildHistoryRecord() blanks it again.
  std::string record(WSQL_SNAPSHOT_SIZE, '\0');
  struct Case {
    const char* name;
    std::size_t length;
  };
  for (const Case& c : {Case{"short output", 5}, Case{"40000 bytes", 40000}, Case{"empty", 0}}) {
    SCOPED_TRACE(c.name);
    std::string data(c.length, 'x');
    if (!data.empty()) data[0] = '<';
    std::time_t before = std::time(nullptr);
    WSQL_ExportRequest::buildHistoryRecord(userid, data.data(), data.size(), record.data());
    EXPECT_EQ(record.substr(0, 16), std::string("op") + std::string(14, '\0'));
    std::tm local{};
    localtime_r(&before, &local);
    char year[8];
    // tm_year counts from 1900, so 2031 is written as 131. These are the first three of the 16
    // time digits, and the last three must be "000".
    std::snprintf(year, sizeof year, "%03d", local.tm_year);
    EXPECT_EQ(record.substr(16, 3), year);
    EXPECT_EQ(record.substr(29, 3), "000");
    EXPECT_EQ(record.substr(16, 16).find_first_not_of("0123456789"), std::string::npos);
    std::size_t kept = std::min<std::size_t>(c.length, 32000);
    EXPECT_EQ(record.substr(32, kept), data.substr(0, kept));
    if (c.length == 0) {
      EXPECT_EQ(record[32], '\0');  // the time's terminator stays
    }
    // Blanks begin after the data, but not before offset 33, because an empty output leaves the
    // zero byte at 32. So 5 bytes give 37 and 0 bytes give 33. With 40000 bytes the start is
    // 32032, the end of the record, and nothing is left to check.
    std::size_t blanks = 32 + std::max<std::size_t>(kept, 1);
    EXPECT_EQ(record.substr(blanks).find_first_not_of(' '), std::string::npos);
  }
}

TEST_F(ExportTest, WarehouseExportWritesTheSnapshotAndItsRow) {
  // 40000 bytes of attached output: the snapshot keeps its first 32000.
  std::string big = "<BIG>" + std::string(40000 - 11, 'b') + "</BIG>";
  WriteFile(Www() + "/zwbc_big.xml", big);
  FakeHttpServer server;
  std::string reply = Soap(
      server,
      "<QX_Export><warehouse/><request><QX_Get><object>Disk</object><attribute>Mount_Point"
      "</attribute><userid>op</userid></QX_Get></request><request><attach>zwbc_big.xml</attach>"
      "</request></QX_Export>");
  EXPECT_FALSE(server.isRequestErrorSet()) << Error(server);
  // The disk output comes before the attached file, so the reply is longer than the file alone and
  // is certain to be cut.
  ASSERT_GT(reply.size(), 40000u);
  std::string record = ReadFile(WSQL_SNAPSHOT_FILE);
  ASSERT_EQ(record.size(), 32032u);
  // The user id is the one given in the first sub-request's get.
  EXPECT_EQ(record.substr(0, 16), std::string("op") + std::string(14, '\0'));
  EXPECT_TRUE(record.substr(32) == reply.substr(0, 32000));

  std::vector<std::string> rows = SnapshotRows(" WHERE USERID = 'op'");
  ASSERT_EQ(rows.size(), 1u);
  // File and row must carry the same time, so both come from one record. The user id is returned
  // without its padding.
  EXPECT_TRUE(rows[0] == "op|" + record.substr(16, 16) + "|" + reply.substr(0, 32000))
      << rows[0].substr(0, 200);
}

// Four threads each send three exports at once, so a record shared between requests would mix
// their texts.
TEST_F(ExportTest, ConcurrentWarehouseExportsKeepTheirOwnRows) {
  constexpr int kThreads = 4;
  constexpr int kEach = 3;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string mark = "ZQ" + std::to_string(t) + "_" + std::to_string(i);
        // Letter and length both depend on the thread: 3000 a, 3997 b, 4994 c and 5991 d. A row
        // holding parts of two exports, or the tail of a longer one, cannot match.
        std::string fill(3000 + 997 * t, static_cast<char>('a' + t));
        FakeHttpServer server;
        Soap(server, "<QX_Export><warehouse/><request><insert><" + mark + ">" + fill + "</" + mark +
                         "></insert></request></QX_Export>");
        EXPECT_FALSE(server.isRequestErrorSet()) << Error(server);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  int found = 0;
  // The pattern picks only the rows of this test, since other tests leave snapshots in the same
  // table.
  for (const std::string& row : SnapshotRows(" WHERE XMLDATA LIKE '<ZQ%'")) {
    // The exported text contains no '|', so the last one in the row is the separator before the
    // data.
    std::string data = row.substr(row.rfind('|') + 1);
    std::string mark = data.substr(1, data.find('>') - 1);
    // Rebuilds the expected text from the mark alone: ZQ2_1 gives t = 2 and so 4994 times c. The
    // comparison is exact, so the blanks that fill the record must not come back with the column.
    int t = mark[2] - '0';
    std::string fill(3000 + 997 * t, static_cast<char>('a' + t));
    EXPECT_TRUE(data == "<" + mark + ">" + fill + "</" + mark + ">") << data.substr(0, 100);
    ++found;
  }
  // Twelve rows are expected, so an export that overwrote or lost another's row makes the count
  // fall short.
  EXPECT_EQ(found, kThreads * kEach);
}

}  // namespace
