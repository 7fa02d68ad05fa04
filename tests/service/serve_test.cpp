// The host program: `websql serve` in both modes makes the demo hub store, answers the
// console page and a SOAP request, and exits 0 after SIGTERM or SIGINT.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "support/zwbhttp_curl.h"

namespace {

// Runs the built program as a child process once per mode. Each round picks a port, passes it and
// the temporary directories through the environment, waits for the console page, sends one SOAP
// query, signals the child and checks its exit status and output. Both rounds share one temporary
// directory, so the second starts with the hub store left by the first.
int freePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed port makes the kernel choose a free one, which getsockname then reads back. The
  // socket is closed so that the child can bind the same number.
  bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  close(s);
  return ntohs(address.sin_port);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Serve, BothModesStartAnswerAndStopCleanly) {
  std::string program = std::string(WEBSQL_BINARY_DIR) + "/tools/websql/websql";
  if (access(program.c_str(), X_OK) != 0) GTEST_SKIP() << "websql is not built";
  curl_global_init(CURL_GLOBAL_DEFAULT);
  char pattern[] = "/tmp/serve_test_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string dir = pattern;
  // The child works on a copy of the pages, away from the source tree.
  std::string copy = "cp -r '" + std::string(WEBSQL_SOURCE_DIR) + "/www' '" + dir + "/www'";
  ASSERT_EQ(std::system(copy.c_str()), 0);

  struct Case {
    const char* mode;
    const char* service;
    int signal;
  };
  const Case cases[] = {{"--hosted", "soap", SIGTERM}, {"", "websql", SIGINT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    int port = freePort();
    std::string out = dir + "/out.txt";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Set after the fork, so the parent's own environment does not change.
      setenv("VWP_LISTEN", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
      setenv("ZWB_DIRECTORY", (dir + "/www").c_str(), 1);
      setenv("ZWB_HUB_STORES", (dir + "/hubs").c_str(), 1);
      // The two exit codes tell failures apart: 126 for the redirect, 127 for a failed exec. _exit
      // leaves without running the exit handlers copied from the parent.
      if (!freopen(out.c_str(), "w", stdout)) _exit(126);
      // The empty mode must be left out altogether, or the program would receive an empty
      // argument. The cast gives the variadic call a real pointer as its end mark.
      if (c.mode[0])
        execl(program.c_str(), program.c_str(), "serve", c.mode, static_cast<char*>(nullptr));
      else
        execl(program.c_str(), program.c_str(), "serve", static_cast<char*>(nullptr));
      _exit(127);
    }
    std::string base = "http://127.0.0.1:" + std::to_string(port) + "/" + c.service + "/";
    EXPECT_TRUE(waitForServer(base + "zwbhsoap.htm"));
    HttpReply soap = httpFetch(
        base, "POST",
        "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
        "<SOAP-ENV:Body><QX_SQL><sql>SELECT NODE FROM Q9SRV.TNODELST</sql></QX_SQL>"
        "</SOAP-ENV:Body></SOAP-ENV:Envelope>");
    EXPECT_NE(soap.body.find("<NODE>HUB_QUORVEX</NODE>"), std::string::npos) << soap.body;
    kill(child, c.signal);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by the signal itself would fail here; it has to catch the signal and exit
    // normally.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(readFile(out).find(base + "zwbhsoap.htm"), std::string::npos) << readFile(out);
  }
  struct stat info;
  EXPECT_EQ(stat((dir + "/hubs/quorvex.db").c_str(), &info), 0);
  std::string remove = "rm -rf '" + dir + "'";
  EXPECT_EQ(std::system(remove.c_str()), 0);
  curl_global_cleanup();
}

}  // namespace
