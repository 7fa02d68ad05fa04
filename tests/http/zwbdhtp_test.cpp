// Request dispatch over real HTTP: a stand-alone service on a free loopback port, routing to
// the POST parser, the GET action parser and the file server, the published service names,
// and many clients fetching files while a hub is added.
#include "http/zwbdhtp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/platform/vwp1.h"
#include "http/zwbfile.h"
#include "http/zwbhttp.h"
#include "hub/zwbhub.h"
#include "service/zwbssrv.h"
#include "service/zwbstrt.h"
#include "support/zwbhttp_curl.h"

namespace {

// The parsers of this test: each answers with a marker, so the routing is visible. The POST
// parser echoes the body it read through the request context.
int TestPostRequest(WSQL_HttpServer* server, WSQL_Hub* hub) {
  // The buffer from readClient belongs to this function, which frees it. It starts out null and is
  // tested before use, so a request without a body gives an empty element.
  void* body = nullptr;
  unsigned long length = 0;
  int rc = server->readClient(&body, &length);
  server->append("<POST hub=\"");
  server->appendText(hub->getAliasName());
  server->append("\">");
  // appendText escapes markup while append writes it raw. The body "<a>&amp;</a>" therefore comes
  // back starting with "&lt;a&gt;&amp;amp;", which the Routing test expects.
  if (body) server->appendText(static_cast<char*>(body));
  server->append("</POST>");
  std::free(body);
  if (rc != 0) server->setRequestError(false, "read failed", nullptr, rc);
  server->WriteSoapResponse();
  return 0;
}

int TestActionRequest(WSQL_HttpServer* server, WSQL_Hub*) {
  // The exception leaves the handler before anything is written, so the dispatcher is still free
  // to answer with a status of its own.
  if (std::strstr(server->getQueryString(), "fault")) throw std::runtime_error("handler fault");
  server->writeHeaders(VWP1_OK, VWP1_MEDIA_TEXT, 0, 0, nullptr);
  server->append("GET-ACTION ");
  server->append(server->getQueryString());
  return server->writeClientBuffer();
}

// A file that cannot be opened gives an empty string, so a search in the result fails rather than
// the read.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class DispatchTest : public ::testing::Test {
 protected:
  // One service runs for the whole suite. Files, environment and handlers are set before its
  // thread starts, so that it finds them from its first step; the tests then reach it only through
  // base_ and the hub functions.
  static void SetUpTestSuite() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    char pattern[] = "/tmp/zwbdhtp_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = new std::string(pattern);
    std::ofstream(*dir_ + "/zwbhsoap.htm") << "console page";
    std::ofstream(*dir_ + "/index.htm") << "index page";
    std::ofstream(*dir_ + "/site.css") << "body{}";
    std::ofstream(*dir_ + "/zwbxhubs.xml")
        << "<ENTERPRISE>\n<HUB>\n<TRV_Name>ip:alpha</TRV_Name>\n<Service_Name>WebSQL"
           "</Service_Name>\n<Alias>alpha</Alias>\n</HUB>\n</ENTERPRISE>\n";
    setenv("ZWB_DIRECTORY", dir_->c_str(), 1);
    // Port 0 asks the system for any free port, so parallel runs do not collide. The number
    // actually bound is read back through VWP1_LocalPort below.
    setenv("VWP_LISTEN", "127.0.0.1:0", 1);
    setenv("ZWB_SERVICETITLE", "*", 1);
    setenv("VWP_SERVICEPOINT", "edge_ms", 1);
    WSQL_SetServiceTimings(5, 0);
    WSQL_GetDispatchHandlers().postRequest = TestPostRequest;
    WSQL_GetDispatchHandlers().actionRequest = TestActionRequest;
    anchor_ = new WSQL_Anchor{};
    std::strcpy(anchor_->parm[0], "test");
    anchor_->parmCount = 1;
    // zwbstart keeps its thread busy until zwbstop is called, so it cannot run on the thread of
    // the tests.
    main_ = new std::thread([] { zwbstart(anchor_); });
    // Waits up to 400 * 25 ms, about ten seconds, for the listener. If the port is still 0 then,
    // the address built from it is useless and the check of the index page ends the setup.
    for (int i = 0; i < 400 && VWP1_LocalPort(0) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    base_ = new std::string("http://127.0.0.1:" + std::to_string(VWP1_LocalPort(0)));
    ASSERT_TRUE(waitForServer(*base_ + "/websql/index.htm"));
  }
  // The order matters: the service thread uses anchor_ and the directory until it has ended, so
  // both may go only after the join.
  static void TearDownTestSuite() {
    zwbstop(anchor_);
    main_->join();
    WSQL_ResetDispatchHandlers();
    delete main_;
    delete anchor_;
    std::string command = "rm -rf '" + *dir_ + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    delete dir_;
    delete base_;
    for (const char* name : {"ZWB_DIRECTORY", "VWP_LISTEN", "ZWB_SERVICETITLE",
                             "VWP_SERVICEPOINT"})
      unsetenv(name);
    curl_global_cleanup();
  }

  // GoogleTest makes a new fixture object for each test, so what the suite shares has to be
  // static. Setup allocates these and teardown deletes them.
  static std::string* dir_;
  static std::string* base_;
  static WSQL_Anchor* anchor_;
  static std::thread* main_;
};

std::string* DispatchTest::dir_ = nullptr;
std::string* DispatchTest::base_ = nullptr;
WSQL_Anchor* DispatchTest::anchor_ = nullptr;
std::thread* DispatchTest::main_ = nullptr;

TEST_F(DispatchTest, Routing) {
  // A POST goes to the POST parser even with an action in its query. A GET goes to the action
  // parser when its query starts with "action" in lower case, as in "actions=1"; "Action=start"
  // and "xaction=1" do not match and reach the file server. There a target without a file name
  // gives the console page.
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    const char* expected;  // substring of the reply body (empty: HEAD)
    long code;
  };
  const Case cases[] = {
      {"POST", "/websql/soap?action=start", "<a>&amp;</a>",
       "<POST hub=\"alpha\">&lt;a&gt;&amp;amp;", 200},
      {"POST", "/websql", "", "<POST hub=\"alpha\"></POST>", 200},
      {"GET", "/websql/?actions=1", "", "GET-ACTION actions=1", 200},
      {"GET", "/websql/x?action=start&table=T", "", "GET-ACTION action=start&table=T", 200},
      {"GET", "/websql/index.htm?Action=start", "", "index page", 200},
      {"GET", "/websql?xaction=1", "", "console page", 200},
      // Methods other than GET, HEAD and POST are refused with 405 before any routine runs.
      {"DELETE", "/websql/index.htm", "", "Method not allowed", 405},
      {"PUT", "/websql/index.htm", "x", "Method not allowed", 405},
      {"DELETE", "/websql/?action=delete", "", "Method not allowed", 405},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    HttpReply reply = httpFetch(*base_ + c.target, c.method, c.body);
    EXPECT_EQ(reply.code, c.code);
    EXPECT_NE(reply.body.find(c.expected), std::string::npos) << reply.body;
  }
  HttpReply post = httpFetch(*base_ + "/websql", "POST", "x");
  // Position 0 means that nothing precedes the XML declaration. The test's parser writes only the
  // inner marker, so the envelope around it comes from WriteSoapResponse.
  EXPECT_EQ(post.body.find("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SOAP-ENV:Envelope"), 0u);
  EXPECT_NE(post.body.find("</SOAP-CHK:Success></SOAP-ENV:Body></SOAP-ENV:Envelope>"),
            std::string::npos);
  EXPECT_NE(post.header("Cache-Control").find("no-cache"), std::string::npos);

  HttpReply head = httpFetch(*base_ + "/websql/index.htm", "HEAD");
  EXPECT_EQ(head.code, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(httpFetch(*base_ + "/websql/index.htm", "DELETE").header("Allow"), "GET, HEAD, POST");
}

// The handler throws on the word "fault" in the query. The client gets a 500, and the fetch after
// it shows that the service goes on answering.
TEST_F(DispatchTest, AFaultEndsOnlyItsRequest) {
  HttpReply faulted = httpFetch(*base_ + "/websql/?action=fault");
  EXPECT_EQ(faulted.code, 500);
  HttpReply next = httpFetch(*base_ + "/websql/index.htm");
  EXPECT_EQ(next.code, 200);
  EXPECT_EQ(next.body, "index page");
}

TEST_F(DispatchTest, FilesOverTheWire) {
  // The file on disk is site.css, so this also checks that names are found in any letter case.
  HttpReply css = httpFetch(*base_ + "/websql/SITE.CSS");
  EXPECT_EQ(css.code, 200);
  EXPECT_EQ(css.body, "body{}");
  EXPECT_NE(css.header("Content-Type").find("text/css"), std::string::npos);
  EXPECT_NE(css.header("Last-Modified").find(" GMT"), std::string::npos);
  EXPECT_EQ(css.header("Content-Length"), "6");

  // The 404 reply is an XML document, and its stylesheet reference is the value of the request's
  // xsl parameter.
  HttpReply missing = httpFetch(*base_ + "/websql/none.htm?xsl=e.xsl");
  EXPECT_EQ(missing.code, 404);
  EXPECT_NE(missing.body.find("href=\"e.xsl\" ?>\n<REQUEST>"), std::string::npos);
  EXPECT_NE(missing.header("Content-Type").find("xml"), std::string::npos);

  // The published service: no title (the name stands in), the point without "_ms".
  HttpReply index = httpFetch(*base_ + "/");
  // Setup gives the title "*" and the point "edge_ms". The entry therefore shows the service name
  // as link text, and the point as "edge" with "_trv" added.
  EXPECT_NE(index.body.find(">websql</A> edge_trv<"), std::string::npos) << index.body;
}

time_t Later() { return std::time(nullptr) + 60; }

int StandInFileRequest(WSQL_HttpServer* server, WSQL_Hub*) {
  server->writeHeaders(VWP1_OK, VWP1_MEDIA_TEXT, 0, 0, nullptr);
  server->append("STAND-IN");
  return server->writeClientBuffer();
}

// A kept file is answered without a worker: a file changed, replaced or removed on disk is
// noticed all the same, HEAD has the headers alone, and a test's stand-in file handler still
// sees the request.
TEST_F(DispatchTest, KeptFilesOverTheWire) {
  WSQL_FileServer::setCacheClock(&Later);  // files written now count as old enough to keep
  std::string path = *dir_ + "/kept.txt";
  std::ofstream(path) << "first";
  // Repeated so that both the reply that reads the file and those that may use the kept copy are
  // compared; body and headers must not differ between them.
  for (int i = 0; i < 3; ++i) {
    HttpReply reply = httpFetch(*base_ + "/websql/kept.txt");
    EXPECT_EQ(reply.body, "first");
    EXPECT_NE(reply.header("Last-Modified").find(" GMT"), std::string::npos);
  }
  HttpReply head = httpFetch(*base_ + "/websql/Kept.TXT", "HEAD");
  EXPECT_EQ(head.code, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(head.header("Content-Length"), "5");

  // Rewrites the same file in place, from 5 to 14 bytes. The first fetch has to notice the change
  // and the second must not fall back to the old copy.
  std::ofstream(path) << "second, longer";
  EXPECT_EQ(httpFetch(*base_ + "/websql/kept.txt").body, "second, longer");
  EXPECT_EQ(httpFetch(*base_ + "/websql/kept.txt").body, "second, longer");
  std::ofstream(*dir_ + "/next.txt") << "renamed over";
  // A rename puts a different file under the same path, so here the path stays while the file
  // behind it is new.
  ASSERT_EQ(std::rename((*dir_ + "/next.txt").c_str(), path.c_str()), 0);
  EXPECT_EQ(httpFetch(*base_ + "/websql/kept.txt").body, "renamed over");

  // Although the file is kept by now, an installed handler must get the request. Setting it back
  // to null returns to the normal file server.
  WSQL_GetDispatchHandlers().fileRequest = StandInFileRequest;
  EXPECT_EQ(httpFetch(*base_ + "/websql/kept.txt").body, "STAND-IN");
  WSQL_GetDispatchHandlers().fileRequest = nullptr;
  EXPECT_EQ(httpFetch(*base_ + "/websql/kept.txt").body, "renamed over");

  ASSERT_EQ(std::remove(path.c_str()), 0);
  HttpReply gone = httpFetch(*base_ + "/websql/kept.txt");
  EXPECT_EQ(gone.code, 404);
  // The status alone would not show whether the kept text was still sent along with the 404.
  EXPECT_EQ(gone.body.find("renamed over"), std::string::npos);
  // The clock is shared by the whole process, so later tests need the real one back.
  WSQL_FileServer::setCacheClock(nullptr);
}

TEST_F(DispatchTest, ManyClientsWhileAHubIsAdded) {
  std::atomic<int> good{0};
  // Holds all clients until every thread exists, so that their requests overlap with each other
  // and with the adding of the hub.
  std::atomic<bool> go{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < 100; ++i) {
    clients.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      for (int j = 0; j < 3; ++j) {
        HttpReply reply = httpFetch(*base_ + ((i + j) % 2 ? "/websql/index.htm" : "/websql"));
        // Each client alternates between the two pages. Comparing the exact body also catches a
        // reply that went to the wrong client; 100 clients with 3 requests each make the 300
        // expected below.
        if (reply.code == 200 && reply.body == ((i + j) % 2 ? "index page" : "console page"))
          ++good;
      }
    });
  }
  go = true;
  setenv("ZWB_SERVICETITLE", "Second Hub", 1);
  setenv("VWP_SERVICEPOINT", std::string(300, 'p').c_str(), 1);  // too long: host name
  EXPECT_EQ(WSQL_Add_New_Hub("ip:two", "Second", "two", "1918"), 0);
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(good.load(), 300);

  // The new service may not answer yet when WSQL_Add_New_Hub returns, so the test polls for it
  // before looking at the hub.
  ASSERT_TRUE(waitForServer(*base_ + "/second/index.htm"));
  // The alias was given as "two" and is found in any letter case. The service name is lower case
  // in the hub, while the hub file keeps "Second" as given and adds the port to the address in
  // brackets.
  WSQL_Hub* two = searchHubList("TWO");
  ASSERT_NE(two, nullptr);
  EXPECT_STREQ(two->getServiceName(), "second");
  EXPECT_NE(readFile(*dir_ + "/zwbxhubs.xml")
                .find("<HUB>\n<TRV_Name>ip:two[1918]</TRV_Name>\n<Service_Name>Second"
                      "</Service_Name>\n<Alias>two</Alias>\n</HUB>\n\n</ENTERPRISE>"),
            std::string::npos);
  HttpReply index = httpFetch(*base_ + "/");
  EXPECT_NE(index.body.find(">Second Hub</A> "), std::string::npos) << index.body;
  EXPECT_EQ(index.body.find(std::string(300, 'p')), std::string::npos);
  // Puts back the values from the suite's setup, because tests that run later add hubs or read the
  // index too.
  setenv("ZWB_SERVICETITLE", "*", 1);
  setenv("VWP_SERVICEPOINT", "edge_ms", 1);
}

// The index of published services once it lists `service`, or "" after about five seconds.
std::string publishedEntry(const std::string& base, const std::string& service) {
  for (int i = 0; i < 100; ++i) {
    std::string page = httpFetch(base + "/").body;
    size_t at = page.find("HREF=\"/" + service + "/\"");
    // Cuts out the part from this link to the end of its list item, so that the caller cannot
    // match the title or point of another service. Without a closing tag, substr simply takes the
    // rest of the page.
    if (at != std::string::npos) return page.substr(at, page.find("</LI>", at) - at);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "";
}

TEST_F(DispatchTest, ServicePointLengthLimit) {
  // With the service id "trv", a point shorter than 250 characters is published as given.
  struct Case {
    const char* service;
    size_t length;
    bool published;
  };
  const Case cases[] = {{"fits", 249, true}, {"toolong", 250, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service);
    std::string point(c.length, 'q');
    // Set before the hub is added, since the new service is published with the point in force at
    // that time. Each case adds a service of its own, so the entries do not mix.
    setenv("VWP_SERVICEPOINT", point.c_str(), 1);
    ASSERT_EQ(WSQL_Add_New_Hub("ip:x", c.service, c.service, nullptr), 0);
    std::string entry = publishedEntry(*base_, c.service);
    // Without this check an entry that never appeared would pass as the unpublished case, since an
    // empty text contains no point either.
    ASSERT_FALSE(entry.empty());
    EXPECT_EQ(entry.find(point + "_trv") != std::string::npos, c.published) << entry;
  }
  setenv("VWP_SERVICEPOINT", "edge_ms", 1);
}

}  // namespace
