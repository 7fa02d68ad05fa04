// Compound methods through two real `websql serve` processes on loopback: a redirect from one
// server to the other, a redirect to the server itself (refused), and a stored compound
// request that redirects to the peer and exports the result. Skipped when the host program
// has not been built. Their demo hub stores are on SQLite or PostgreSQL by ZWB_TEST_STORE.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "foundation/platform/zwb1soap.h"
#include "support/dbq1store_dir.h"

namespace {

const std::string kWebsql = WEBSQL_BINARY_DIR "/tools/websql/websql";

int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &size);
  close(s);
  return ntohs(address.sin_port);
}

bool Accepts(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(s);
  return ok;
}

std::string Envelope(const std::string& body) {
  return "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
         "<SOAP-ENV:Body>" +
         body + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

const char kDiskGet[] = "<QX_Get><object>Disk</object><attribute>Mount_Point</attribute></QX_Get>";

// One server in a directory of its own (file directory, hub stores, working directory).
class Server {
 public:
  explicit Server(const std::string& root) : root_(root), port_(FreePort()) {
    std::filesystem::create_directories(root_ + "/www");
    std::filesystem::create_directories(root_ + "/stores");
    // On PostgreSQL the demo hub's database is made here and named to this server alone.
    std::string setting;
    if (pgserver_test::OnServer()) {
      setenv("ZWB_HUBSTORE_DATA", WEBSQL_SOURCE_DIR "/data/hubstore", 1);
      DBQ1_StoreOptions demo;
      demo.demo = true;
      dbq1store_test::CreateStore(root_ + "/stores", "quorvex", demo, &setting);
    }
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(root_.c_str()) != 0) _exit(126);
      setenv("ZWB_HUB_STORES", (root_ + "/stores").c_str(), 1);
      setenv("ZWB_DIRECTORY", (root_ + "/www").c_str(), 1);
      setenv("VWP_LISTEN", ("127.0.0.1:" + std::to_string(port_)).c_str(), 1);
      setenv("ZWB_ROUTE_TIMEOUT", "20", 1);
      int log = open((root_ + "/server.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (log >= 0) {
        dup2(log, 1);
        dup2(log, 2);
      }
      execl(kWebsql.c_str(), "websql", "serve", static_cast<char*>(nullptr));
      _exit(127);
    }
    if (!setting.empty()) unsetenv(setting.c_str());
    for (int i = 0; i < 300 && !Accepts(port_); ++i) usleep(100000);
  }
  // Asks the server to stop; the destructor waits for it.
  void Signal() const {
    if (pid_ > 0) kill(pid_, SIGTERM);
  }
  ~Server() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(100000);
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string Endpoint(const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_) + "/websql/soap";
  }
  std::string Post(const std::string& method) const {
    std::string body = Envelope(method);
    char* answer = nullptr;
    int length = 0;
    if (ZWB1_SoapRequest(Endpoint().c_str(), body.c_str(), static_cast<unsigned>(body.size()),
                         &answer, &length, ZWB1_SOAP_TEXT) != 0) {
      return "";
    }
    std::string text(answer, static_cast<std::size_t>(length));
    std::free(answer);
    return text;
  }
  std::string File(const std::string& name) const {
    std::ifstream in(root_ + "/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void Write(const std::string& name, const std::string& text) const {
    std::ofstream(root_ + "/" + name, std::ios::binary) << text;
  }
  bool Running() const { return Accepts(port_); }

 private:
  std::string root_;
  int port_;
  pid_t pid_ = -1;
};

int Rows(const std::string& text) {
  int n = 0;
  for (std::size_t at = text.find("<ROW>"); at != std::string::npos;
       at = text.find("<ROW>", at + 1))
    ++n;
  return n;
}

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kWebsql)) GTEST_SKIP() << "websql is not built";
    char pattern[] = "/tmp/zwbcserve_XXXXXX";
    char* made = mkdtemp(pattern);
    ASSERT_NE(made, nullptr);
    root_ = made;
  }
  void TearDown() override {
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }
  std::string root_;
};

TEST_F(ServeTest, CompoundMethodsBetweenTwoServers) {
  Server a(root_ + "/a");
  Server b(root_ + "/b");
  ASSERT_TRUE(a.Running()) << a.File("server.log");
  ASSERT_TRUE(b.Running()) << b.File("server.log");

  // A server accepts connections a moment before its hub's service is registered (404).
  std::string direct;
  for (Server* s : {&a, &b}) {
    for (int i = 0; i < 100 && Rows(direct = s->Post(kDiskGet)) == 0; ++i) usleep(100000);
  }
  int rows = Rows(direct);
  ASSERT_GT(rows, 0) << direct;

  // A forwards to B: B's Body content becomes A's Body content.
  std::string routed = a.Post("<QX_Redirect><request endpoint=\"" + b.Endpoint() + "\">" +
                              Envelope(kDiskGet) + "</request></QX_Redirect>");
  EXPECT_EQ(Rows(routed), rows) << routed;
  EXPECT_EQ(routed.find("Fault"), std::string::npos) << routed;

  // A never forwards to itself, under any name of its listener.
  std::string loop = a.Post("<QX_Redirect><request endpoint=\"" + a.Endpoint("localhost") + "\">" +
                            Envelope(kDiskGet) + "</request></QX_Redirect>");
  EXPECT_NE(loop.find("<faultstring>Unable to redirect SOAP request.</faultstring>"),
            std::string::npos)
      << loop;

  // A stored compound request on A: redirect to B framed, exported to a file and answered.
  a.Write(
      "www/zwbc_stored.xml",
      Envelope("<QX_Export><filename>zwbc_out.xml</filename><request id=\"peer\">"
               "<QX_Redirect endpoint=\"" +
               b.Endpoint() + "\">" + Envelope(kDiskGet) + "</QX_Redirect></request></QX_Export>"));
  std::string stored = a.Post("<QX_Execute><filename>zwbc_stored.xml</filename></QX_Execute>");
  EXPECT_NE(stored.find("<XML ID=\"peer\">"), std::string::npos) << stored;
  EXPECT_EQ(Rows(stored), rows);
  // In the export directory beside the stores, not among the served files.
  EXPECT_EQ(a.File("www/zwbc_out.xml"), "");
  std::string exported = a.File("exports/zwbc_out.xml");
  EXPECT_EQ(exported.rfind("<XML ID=\"peer\">", 0), 0u) << exported.substr(0, 200);
  EXPECT_EQ(Rows(exported), rows);
  a.Signal();
  b.Signal();
}

}  // namespace
