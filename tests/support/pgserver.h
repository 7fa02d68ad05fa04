// Test support: a PostgreSQL server of the test run's own, for the suites that run on both
// stores. ZWB_TEST_STORE=postgresql (set by the build for the suites' second run) makes the
// store helpers put every hub store on it. The server is made with initdb in a temporary
// directory (as the postgres system user when the tests run as root), started with pg_ctl on a
// free loopback port at the first store, and stopped when the test program ends.
#ifndef ZWB_TESTS_SUPPORT_PGSERVER_H_
#define ZWB_TESTS_SUPPORT_PGSERVER_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace pgserver_test {

// True when the suite runs on PostgreSQL stores.
inline bool OnServer() {
  const char* kind = std::getenv("ZWB_TEST_STORE");
  return kind != nullptr && std::string(kind) == "postgresql";
}

class Server {
 public:
  // The started server, or null (with *why set) when none can be started here.
  static Server* Get(std::string* why) {
    static Server* server = [] {
      auto* s = new Server();
      s->Start();
      std::atexit([] { Get(nullptr)->Stop(); });
      return s;
    }();
    if (why != nullptr) *why = server->why_;
    return server->port_ > 0 ? server : nullptr;
  }

  // A new empty database; returns its URL.
  std::string NewDatabase(const std::string& name) {
    const std::string db = name + "_" + std::to_string(::getpid()) + "_" + std::to_string(++made_);
    if (Run(As() + "'" + bin_ + "/createdb' -h 127.0.0.1 -p " + std::to_string(port_) + " -U zwb " +
            db) != 0) {
      return "";
    }
    return "postgresql://zwb@127.0.0.1:" + std::to_string(port_) + "/" + db;
  }
  int port() const { return port_; }

 private:
  static int Run(const std::string& command) {
    const std::string quiet = command + " >/dev/null 2>&1";
    return std::system(quiet.c_str());
  }
  // The prefix that runs a command as the postgres user when we are root.
  std::string As() const { return ::geteuid() == 0 ? "runuser -u postgres -- " : ""; }

  static int FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
    if (fd >= 0) ::close(fd);
    return port;
  }

  void Start() {
    for (const char* v : {"16", "15", "14", "13"}) {
      const std::string b = std::string("/usr/lib/postgresql/") + v + "/bin";
      if (::access((b + "/initdb").c_str(), X_OK) == 0) {
        bin_ = b;
        break;
      }
    }
    if (bin_.empty()) {
      why_ = "PostgreSQL is not installed (Debian package postgresql)";
      return;
    }
    if (::geteuid() == 0 && ::getpwnam("postgres") == nullptr) {
      why_ = "no postgres system user to run the server as";
      return;
    }
    char pattern[] = "/tmp/zwb_pg_XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      why_ = "no temporary directory";
      return;
    }
    dir_ = pattern;
    if (::geteuid() == 0) Run("chown postgres: '" + dir_ + "'");
    const std::string data = dir_ + "/data";
    if (Run(As() + "'" + bin_ + "/initdb' -D '" + data +
            "' -U zwb --auth=trust -E UTF8 --no-locale --no-sync") != 0) {
      why_ = "initdb failed in " + dir_;
      return;
    }
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
      const int port = FreePort();
      const std::string options = "-p " + std::to_string(port) + " -k '" + dir_ +
                                  "' -c listen_addresses=127.0.0.1 -c fsync=off"
                                  " -c synchronous_commit=off -c max_connections=200";
      if (Run(As() + "'" + bin_ + "/pg_ctl' -D '" + data + "' -l '" + dir_ +
              "/log' -w -t 60 -o \"" + options + "\" start") == 0) {
        port_ = port;
      }
    }
    if (port_ == 0) why_ = "pg_ctl could not start the server (log in " + dir_ + ")";
  }

  void Stop() {
    if (port_ > 0) {
      Run(As() + "'" + bin_ + "/pg_ctl' -D '" + dir_ + "/data' -m immediate -w stop");
      port_ = 0;
    }
    if (!dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
    }
  }

  std::string bin_, dir_, why_;
  int port_ = 0;
  int made_ = 0;
};

}  // namespace pgserver_test

#endif  // ZWB_TESTS_SUPPORT_PGSERVER_H_
