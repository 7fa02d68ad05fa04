// File server: path rules, refused names, media codes, Last-Modified, not-found pages; and the
// export file wrapper.
#include "http/zwbfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

#include "http/zwbhttp.h"
#include "hub/zwbhub.h"
#include "service/zwbssrv.h"
#include "support/gcc_warnings.h"
#include "support/zwbhttp_fake.h"

namespace {

// Runs the file server against a throwaway directory that SetUp fills with small sample files. A
// test sets a path on a FakeHttpServer, calls serveFile with the shared hub_, and reads back the
// body, media code, length and headers that the fake recorded. The served directory and the ZWB_
// environment variables belong to the process, not to a server object, so SetUp points the server
// at the new directory before a test and TearDown clears the variables after it.
class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable array,
    // and dir_ can take the name only after the call.
    char pattern[] = "/tmp/zwbfile_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    WSQL_SetFileDirectory(dir_.c_str());
    mkdir((dir_ + "/sub").c_str(), 0755);
    write("index.htm", "<p>index</p>");
    write("zwbhsoap.htm", "console");
    write("default.htm", "default page");
    write("sub/page.txt", "in a subdirectory");
    write("style.min.css", "a{}");
    write("site.css", "b{}");
    write("other.xml", "<ENTERPRISE/>");
    write("noext", "plain");
    write(".hidden", "secret");
  }
  void TearDown() override {
    unsetenv("ZWB_HUB_FILE");
    unsetenv("ZWB_DEFAULTFILE");
    // The quotes keep the path one shell word. rm removes a symbolic link itself and does not
    // follow it, so the links into /etc made by RefusedNames leave /etc untouched.
    std::string command = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  // The stream is a temporary, closed at the end of the statement, so the text is on disk before
  // the caller goes on. Writing to an existing name truncates that file in place rather than
  // making a new one.
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << text;
  }

  std::string dir_;
  WSQL_Hub hub_{"ip:hub", "WebSQL", "websql", nullptr};
};

// Letter case in the path is folded, so INDEX.Htm reaches index.htm. The bare prefix gives the
// console page, while the prefix with a slash gives default.htm. style.min.css counts as binary
// although site.css is a style sheet, because the media code goes by what follows the first dot.
TEST_F(FileServerTest, PathRules) {
  setenv("ZWB_HUB_FILE", "other.xml", 1);
  struct Case {
    const char* path;
    const char* body;
    VWP1_media_t media;
  };
  const Case cases[] = {
      {"/websql/INDEX.Htm", "<p>index</p>", VWP1_MEDIA_HTML},
      {"/websql", "console", VWP1_MEDIA_HTML},
      {"/websql/", "default page", VWP1_MEDIA_HTML},
      {"/WEBSQL/sub/Page.TXT", "in a subdirectory", VWP1_MEDIA_TEXT},
      {"/websql/style.min.css", "a{}", VWP1_MEDIA_BINARY},
      {"/websql/site.css", "b{}", VWP1_MEDIA_CSS},
      {"/websql/noext", "plain", VWP1_MEDIA_TEXT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    FakeHttpServer server;
    server.path = c.path;
    EXPECT_EQ(WSQL_FileServer::serveFile(&server, &hub_), 0);
    EXPECT_EQ(server.written, c.body);
    EXPECT_EQ(server.media, c.media);
    EXPECT_EQ(server.status, 0u);
    // The announced length is the size of the body in bytes, for example 12 for the index page.
    EXPECT_EQ(server.length, std::string(c.body).size());
  }
}

TEST_F(FileServerTest, RefusedNames) {
  // These two names look harmless in a request, so refusing them has to rest on where the links
  // lead, not on the text of the path.
  ASSERT_EQ(symlink("/etc", (dir_ + "/out").c_str()), 0);
  ASSERT_EQ(symlink("/etc/passwd", (dir_ + "/passwd.txt").c_str()), 0);
  // The refused shapes are a segment starting with a dot, two dots even inside a name such as
  // a..b, an empty segment from a double or trailing slash, and a link that leaves the directory.
  const char* paths[] = {"/websql/.hidden",     "/websql/../etc/passwd", "/websql/sub/../index.htm",
                         "/websql/a..b",        "/websql//etc/passwd",   "/websql/sub//page.txt",
                         "/websql/./index.htm", "/websql/sub/.hidden",   "/websql/out/passwd",
                         "/websql/passwd.txt",  "/websql/sub/"};
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    FakeHttpServer server;
    server.path = path;
    EXPECT_EQ(WSQL_FileServer::serveFile(&server, &hub_), 0);
    // A refusal is an ordinary error page with code 22 and status 0, which is why serveFile still
    // returns 0.
    EXPECT_NE(server.written.find("<TD>22</TD><TD>0</TD><TD>Illegal filename specified</TD>"),
              std::string::npos)
        << server.written;
    // The first text is the content of .hidden, the second occurs in a passwd file. Either one in
    // the page would mean that file contents got out with the refusal.
    EXPECT_EQ(server.written.find("secret"), std::string::npos);
    EXPECT_EQ(server.written.find("root:"), std::string::npos);
  }

  // With this variable set, the bare prefix that PathRules sees answered with the console page
  // gets the message about a missing name instead.
  setenv("ZWB_DEFAULTFILE", "", 1);
  FakeHttpServer server;
  server.path = "/websql";
  WSQL_FileServer::serveFile(&server, &hub_);
  EXPECT_NE(server.written.find("No file was specified."), std::string::npos);
}

// Admit receives just the server and the hub, so the test steers its answer through this global
// and has to set it before the serveFile call.
bool gAdmitted = false;
// Writes nothing to the server, so an empty reply after a refusal shows that serveFile added
// nothing of its own.
bool Admit(WSQL_HttpServer*, WSQL_Hub*) { return gAdmitted; }

TEST_F(FileServerTest, HubListFileGoesOnlyToClientsTheGateAdmits) {
  setenv("ZWB_HUB_FILE", "other.xml", 1);
  write("_other.xml", "<ENTERPRISE>work</ENTERPRISE>");
  write("_other.xml~", "<ENTERPRISE>backup</ENTERPRISE>");
  // The same file under other names is the same file.
  ASSERT_EQ(link((dir_ + "/other.xml").c_str(), (dir_ + "/sub/copy.xml").c_str()), 0);
  // The relative target is resolved from the directory holding the link, so alias.xml stays inside
  // and is not refused as a link leading out. Neither the alias nor the hard link can be
  // recognised by name.
  ASSERT_EQ(symlink("other.xml", (dir_ + "/alias.xml").c_str()), 0);
  // zwbxhubs.xml is not created by the fixture: that name stands for the file named in
  // ZWB_HUB_FILE. The names with an underscore, with and without the tilde, are guarded like the
  // list itself.
  const char* paths[] = {"/websql/zwbxhubs.xml", "/websql/other.xml",    "/websql/_other.xml",
                         "/websql/_other.xml~",  "/websql/sub/copy.xml", "/websql/alias.xml"};
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    // Without a gate the client gets the same kind of answer as for a missing file, not a refusal.
    FakeHttpServer withoutGate;
    withoutGate.path = path;
    EXPECT_EQ(WSQL_FileServer::serveFile(&withoutGate, &hub_), 0);
    EXPECT_NE(withoutGate.written.find("not found"), std::string::npos) << withoutGate.written;
    EXPECT_EQ(withoutGate.written.find("ENTERPRISE"), std::string::npos);

    gAdmitted = false;
    FakeHttpServer refused;
    refused.path = path;
    WSQL_FileServer::serveFile(&refused, &hub_, Admit);
    EXPECT_EQ(refused.written, "");  // the gate answers the client itself

    gAdmitted = true;
    FakeHttpServer admitted;
    admitted.path = path;
    WSQL_FileServer::serveFile(&admitted, &hub_, Admit);
    // Position 0 means that the body starts the reply with no page around it. The tag is left
    // unclosed in the search text so that it matches both the empty element and the ones with
    // content.
    EXPECT_EQ(admitted.written.find("<ENTERPRISE"), 0u) << admitted.written;
  }
  // Other files pass without asking the gate.
  gAdmitted = false;
  FakeHttpServer page;
  page.path = "/websql/index.htm";
  WSQL_FileServer::serveFile(&page, &hub_, Admit);
  EXPECT_EQ(page.written, "<p>index</p>");
}

TEST_F(FileServerTest, LastModifiedAndLargeFiles) {
  // Above the cache's entry bound a file goes through the response buffer in pieces.
  std::string big;
  // The letters run in a cycle of 26, so a lost or swapped piece shows up: 4096 bytes are 157
  // cycles and 14 letters, and the text after a gap would be shifted by 14.
  for (size_t i = 0; i < WSQL_FileServer::kCacheEntryBytes + 30000; ++i)
    big += static_cast<char>('a' + i % 26);
  write("big.bin", big);
  utimbuf times{1072915200, 1072915200};  // 2004-01-01 00:00:00 UTC
  ASSERT_EQ(utime((dir_ + "/big.bin").c_str(), &times), 0);
  FakeHttpServer server;
  server.setBuffer(4096);
  server.path = "/websql/big.bin";
  WSQL_FileServer::serveFile(&server, &hub_);
  EXPECT_EQ(server.written, big);
  EXPECT_EQ(server.length, big.size());
  // Holds whatever the entry bound is: the 30000 bytes above it alone need 8 pieces of 4096, as 7
  // pieces carry 28672.
  EXPECT_GE(server.writes, 8);
  ASSERT_EQ(server.headers.size(), 1u);
  EXPECT_EQ(server.headers[0].code, 18u);
  // The time set by utime above, written as an HTTP date in GMT.
  EXPECT_EQ(server.headers[0].value, "Thu, 01 Jan 2004 00:00:00 GMT");
  EXPECT_EQ(server.getBuffer()->getLength(), 0u);
}

// Runs one minute ahead of the real clock, so a file written a moment ago looks about 60 seconds
// old to the cache.
time_t Later() { return std::time(nullptr) + 60; }

// Cached bodies: one write, a changed file is served new, a file replaced by a link leading
// out is refused, and the bounds hold.
class FileCacheTest : public FileServerTest {
 protected:
  void SetUp() override {
    FileServerTest::SetUp();
    WSQL_FileServer::setCacheClock(&Later);  // files written now count as old enough
  }
  void TearDown() override {
    // The clock is static in WSQL_FileServer and would otherwise stay in force for the tests that
    // run afterwards.
    WSQL_FileServer::setCacheClock(nullptr);
    FileServerTest::TearDown();
  }
  // Uses a new server for the request, so the body and the count of writes belong to this request
  // alone. The small buffer makes a body that passes through it in pieces tell itself apart from
  // one sent in a single write.
  std::string serve(const char* path, int* writes = nullptr) {
    FakeHttpServer server;
    server.setBuffer(4096);
    server.path = path;
    EXPECT_EQ(WSQL_FileServer::serveFile(&server, &hub_), 0);
    if (writes) *writes = server.writes;
    return server.written;
  }
};

TEST_F(FileCacheTest, ChangedFileIsServedNew) {
  std::string body(20000, 'x');
  write("page.txt", body);
  // The cache outlives a single test and may still hold entries of earlier ones, so the test
  // measures growth and not the absolute size.
  size_t before = WSQL_FileServer::cachedBytes();
  int writes = 0;
  EXPECT_EQ(serve("/websql/page.txt", &writes), body);
  // Through the 4096-byte buffer these 20000 bytes would take at least 5 writes. One write shows
  // that the body went out whole.
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(WSQL_FileServer::cachedBytes(), before + body.size());
  EXPECT_EQ(serve("/websql/page.txt"), body);

  // Same size, new contents; then another size; then a new file renamed over it.
  // Times are set apart: writes within one tick of the coarse file clock share their times.
  std::string same(20000, 'y');
  write("page.txt", same);
  // Moves the modification time backwards, so a check that looked just for a newer time would keep
  // serving the old body.
  utimbuf times{1072915200, 1072915200};
  ASSERT_EQ(utime((dir_ + "/page.txt").c_str(), &times), 0);
  EXPECT_EQ(serve("/websql/page.txt"), same);
  write("page.txt", "short");
  EXPECT_EQ(serve("/websql/page.txt"), "short");
  write("next.txt", "renamed over");
  // rename puts a different file under the known name, where the two writes above changed the same
  // file in place.
  ASSERT_EQ(rename((dir_ + "/next.txt").c_str(), (dir_ + "/page.txt").c_str()), 0);
  EXPECT_EQ(serve("/websql/page.txt"), "renamed over");

  // Gone: not found, not the cached body.
  ASSERT_EQ(unlink((dir_ + "/page.txt").c_str()), 0);
  EXPECT_NE(serve("/websql/page.txt").find("not found"), std::string::npos);
}

TEST_F(FileCacheTest, FileReplacedByLinkLeadingOutIsRefused) {
  // Lies beside the served directory and shares its whole path as a prefix, so a comparison of
  // path beginnings that ignored the separator would take it for a file inside.
  std::string outside = dir_ + "_outside.txt";
  std::ofstream(outside) << "outside secret";
  write("page.txt", "inside");
  EXPECT_EQ(serve("/websql/page.txt"), "inside");
  // The repeated request gives the cache the chance to answer before the file is swapped for a
  // link.
  EXPECT_EQ(serve("/websql/page.txt"), "inside");
  ASSERT_EQ(unlink((dir_ + "/page.txt").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), (dir_ + "/page.txt").c_str()), 0);
  std::string answer = serve("/websql/page.txt");
  EXPECT_NE(answer.find("Illegal filename specified"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("inside"), std::string::npos);
  EXPECT_EQ(answer.find("outside secret"), std::string::npos);
  // TearDown removes the served directory only, so this file has to go here.
  std::remove(outside.c_str());
}

TEST_F(FileCacheTest, BoundsHold) {
  // More than the total bound in files each at the entry bound: all served intact, the oldest
  // entries give way.
  std::string body(WSQL_FileServer::kCacheEntryBytes, 'z');
  // Rounding down loses less than one entry, so the three extra files exceed the total bound by
  // more than two entries. A bound of 10 entries, for example, gives 13 files.
  size_t files = WSQL_FileServer::kCacheTotalBytes / body.size() + 3;
  for (size_t i = 0; i < files; ++i) {
    WEBSQL_RESTRICT_FALSE_POSITIVE_BEGIN
    std::string name = "f" + std::to_string(i) + ".bin";
    WEBSQL_RESTRICT_FALSE_POSITIVE_END
    body[0] = static_cast<char>('a' + i % 26);
    // The first byte changes from file to file, so the body of a neighbouring file served by
    // mistake would not compare equal.
    write(name, body);
    EXPECT_EQ(serve(("/websql/" + name).c_str()), body);
    EXPECT_LE(WSQL_FileServer::cachedBytes(), WSQL_FileServer::kCacheTotalBytes);
  }
  // Making room has to drop some old entries, not empty the cache.
  EXPECT_GT(WSQL_FileServer::cachedBytes(), WSQL_FileServer::kCacheTotalBytes / 2);
  // One byte above the entry bound is not kept.
  size_t before = WSQL_FileServer::cachedBytes();
  write("over.bin", std::string(WSQL_FileServer::kCacheEntryBytes + 1, 'o'));
  EXPECT_EQ(serve("/websql/over.bin").size(), WSQL_FileServer::kCacheEntryBytes + 1);
  // An unchanged total also shows that no entry was dropped to make room for a file that is not
  // kept.
  EXPECT_EQ(WSQL_FileServer::cachedBytes(), before);
}

TEST_F(FileServerTest, NotFoundPages) {
  FakeHttpServer page;
  // The name comes back folded to lower case and escaped, in the title as well as in the text.
  page.path = "/websql/<b>Missing.htm";
  WSQL_FileServer::serveFile(&page, &hub_);
  EXPECT_EQ(page.media, VWP1_MEDIA_HTML);
  EXPECT_EQ(page.written,
            "<HTML><HEAD><TITLE>File &lt;b&gt;missing.htm not found</TITLE></HEAD><BODY><H3>"
            "File <EM>&lt;b&gt;missing.htm</EM> not found</H3> </BODY></HTML>");

  FakeHttpServer directory;
  // A directory named without a slash is reported as not found, while the same name with a
  // trailing slash is refused in RefusedNames.
  directory.path = "/websql/sub";
  WSQL_FileServer::serveFile(&directory, &hub_);
  EXPECT_NE(directory.written.find("File <EM>sub</EM> not found"), std::string::npos);

  FakeHttpServer styled;
  styled.path = "/websql/missing.xml";
  // The query name is matched by exact case, so Xsl is passed over. The value stays
  // percent-encoded in the page, otherwise its quote would end the href attribute.
  styled.query = "Xsl=no&xsl=err.xsl%22%3E";
  WSQL_FileServer::serveFile(&styled, &hub_);
  EXPECT_EQ(styled.media, VWP1_MEDIA_XML);
  EXPECT_EQ(styled.written,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<?xml-stylesheet type=\"text/xsl\" href=\"err.xsl%22%3E\" ?>\n<REQUEST>\n<PARMS>\n"
            "<error>Not found</error>\n</PARMS>\n</REQUEST>");
}

TEST(FileServer, MediaTypes) {
  struct Case {
    const char* name;
    VWP1_media_t media;
  };
  // The extension is everything after the first dot: a.x.css is looked up as x.css and falls to
  // 44, as do the unknown htmx and the bare dot. A name without a dot gets the code of a text
  // file.
  const Case cases[] = {{"a.htm", 6},  {"a.html", 6}, {"a.txt", 2},  {"a.kpl", 2},
                        {"a.xml", 17}, {"a.xsl", 17}, {"a.xul", 17}, {"a.wsdl", 17},
                        {"a.css", 16}, {"a.pdf", 60}, {"a.png", 44}, {"a.htmx", 44},
                        {"a.x.css", 44}, {"README", 2}, {"a.", 44}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WSQL_FileServer::determineMediaType(c.name), c.media);
  }
}

// A port has to be made of digits, so "a:" and "a:8x" fail, and six digits are too many. Brackets
// need content and a closing bracket, followed by nothing or by a port. Characters that could end
// an attribute or change the meaning of a URL are refused.
TEST(FileServer, HostForms) {
  struct Case {
    const char* host;
    bool accepted;
  };
  const Case cases[] = {{"example.org", true}, {"example.org:8443", true},
                        {"127.0.0.1:1", true}, {"[::1]:99", true},
                        {"[fe80::1]", true},   {"", false},
                        {":80", false},        {"a:", false},
                        {"a:123456", false},   {"a:8x", false},
                        {"a b", false},        {"a\"/><x", false},
                        {"[]:1", false},       {"[::1", false},
                        {"[::1]x", false},     {"a/b", false},
                        {"a@b", false},        {"a%2e", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(WSQL_FileServer::isHostForm(c.host), c.accepted);
  }
  // The longest accepted form has 255 characters.
  EXPECT_TRUE(WSQL_FileServer::isHostForm(std::string(255, 'a')));
  EXPECT_FALSE(WSQL_FileServer::isHostForm(std::string(256, 'a')));
}

TEST_F(FileServerTest, ExportFile) {
  std::string path = dir_ + "/out.txt";
  WSQL_File out(path.c_str(), WSQL_FILE_WRITE);
  ASSERT_EQ(out.open(nullptr), 0);
  char first[] = "line one\n";
  char second[] = "line two\n";
  EXPECT_EQ(out.write(first, 9, nullptr), 0);
  EXPECT_EQ(out.write(second, 9, nullptr), 0);
  EXPECT_EQ(out.getBytesWritten(), 18u);
  out.close();

  WSQL_File in("out.txt", WSQL_FILE_READ);  // relative: the service directory
  // The size is given before open and is one more than the 18 bytes written.
  EXPECT_EQ(in.getFileSize(), 19);
  EXPECT_EQ(std::string(in.getPath()), path);
  ASSERT_EQ(in.open(nullptr), 0);
  char line[64];
  // The record keeps its line feed and is terminated in the caller's array.
  EXPECT_EQ(in.readRecord(line, sizeof(line), nullptr), 0);
  EXPECT_STREQ(line, "line one\n");
  WSQL_ResponseBuffer* rest = nullptr;
  unsigned size = 0;
  // The result is 5 although the remaining 9 bytes are delivered, so a caller must look at the
  // buffer and size before taking a non-zero result for no data.
  EXPECT_EQ(in.read(&rest, &size, nullptr), 5);
  ASSERT_NE(rest, nullptr);
  EXPECT_STREQ(rest->getBuffer(), "line two\n");
  EXPECT_EQ(size, 9u);
  // The buffer made by read belongs to the caller.
  delete rest;
  EXPECT_EQ(in.readRecord(line, sizeof(line), nullptr), 5);
  in.close();

  FakeHttpServer server;
  WSQL_File missing("nodir/none.txt", WSQL_FILE_READ);
  // The directory nodir does not exist. The error is recorded on the server passed in, as a client
  // error, with the name as it was given and not the resolved path.
  EXPECT_EQ(missing.open(&server), 5);
  EXPECT_STREQ(server.getErrorMessage(), "Unable to open file.");
  EXPECT_STREQ(server.getErrorDetail(), "nodir/none.txt");
  EXPECT_EQ(server.getErrorFlags(), WSQL_HttpServer::kClientError);

  WSQL_File badMode("x", static_cast<WSQL_File_Open_Mode>(3));
  // A mode outside the known ones has its own result, 6, apart from the 5 of a file that cannot be
  // opened.
  EXPECT_EQ(badMode.open(nullptr), 6);

  // A name of 300 characters is longer than common file systems allow. The failure is reported by
  // the result alone, as no server is given to hold a message.
  std::string longName = dir_ + "/" + std::string(300, 'n');
  WSQL_File tooLong(longName.c_str(), WSQL_FILE_WRITE);
  EXPECT_EQ(tooLong.open(nullptr), 5);
}

}  // namespace
