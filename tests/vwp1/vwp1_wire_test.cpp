// Wire-level tests of the HTTP service library: raw requests over loopback sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/platform/vwp1.h"
#include "vwp1/vwp1_echo.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A blocking client connection, plain or TLS, with a read time-out.
class Conn {
 public:
  // `from` binds the client end to that IPv4 address (a loopback alias stands for another
  // client).
  Conn(const std::string& host, int port, bool tls = false, const char* from = nullptr) {
    bool v6 = host.find(':') != std::string::npos;
    fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (from != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      inet_pton(AF_INET, from, &local.sin_addr);
      if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return;
    }
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int rc;
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
      rc = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      inet_pton(AF_INET, host.c_str(), &a.sin_addr);
      rc = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ok_ = rc == 0;
    if (ok_ && tls) {
      ctx_ = SSL_CTX_new(TLS_client_method());
      ssl_ = SSL_new(ctx_);
      SSL_set_fd(ssl_, fd_);
      ok_ = SSL_connect(ssl_) == 1;
    }
  }
  ~Conn() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }

  bool send(const std::string& data) {
    std::size_t at = 0;
    while (at < data.size()) {
      long n = ssl_ ? SSL_write(ssl_, data.data() + at, static_cast<int>(data.size() - at))
                    : ::send(fd_, data.data() + at, data.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Reads at most `bytes` at a time and pauses before each read: a client slower than the
  // server.
  void slowDown(std::size_t bytes, std::chrono::microseconds pause) {
    readSize_ = std::min(bytes, kReadSize);
    pause_ = pause;
  }
  // Reads more bytes into the pending buffer; false at the end of the stream or on error.
  bool fill() {
    char buf[kReadSize];
    std::this_thread::sleep_for(pause_);
    long n = ssl_ ? SSL_read(ssl_, buf, static_cast<int>(readSize_)) : recv(fd_, buf, readSize_, 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  // True when the server closed the connection within `wait`.
  bool closedWithin(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char c;
    return recv(fd_, &c, 1, MSG_PEEK) <= 0;
  }
  // The bytes the server has sent so far without waiting ("" when none); "EOF" once closed
  // without any.
  std::string peekNow() {
    char buf[64];
    long n = recv(fd_, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return "EOF";
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }
  std::string& pending() { return pending_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string pending_;
  static constexpr std::size_t kReadSize = 65536;
  std::size_t readSize_ = kReadSize;
  std::chrono::microseconds pause_{0};
};

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  bool closed = false;  // the body ended with the connection
};

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool readLine(Conn& c, std::string* line) {
  for (;;) {
    std::size_t eol = c.pending().find("\r\n");
    if (eol != std::string::npos) {
      *line = c.pending().substr(0, eol);
      c.pending().erase(0, eol + 2);
      return true;
    }
    if (!c.fill()) return false;
  }
}

bool readBytes(Conn& c, std::size_t n, std::string* out) {
  while (c.pending().size() < n) {
    if (!c.fill()) return false;
  }
  out->append(c.pending(), 0, n);
  c.pending().erase(0, n);
  return true;
}

// Reads one answer (skipping interim 1xx answers unless `interim`).
bool readReply(Conn& c, Reply* r, bool head = false, bool interim = false) {
  for (;;) {
    *r = Reply();
    std::string line;
    if (!readLine(c, &line)) return false;
    if (line.size() < 12 || line.compare(0, 5, "HTTP/") != 0) return false;
    r->status = std::atoi(line.c_str() + 9);
    while (readLine(c, &line) && !line.empty()) {
      std::size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      r->headers[lower(line.substr(0, colon))] = value;
    }
    if (r->status < 200 && !interim) continue;
    break;
  }
  if (head || r->status < 200) return true;
  if (r->headers.count("content-length")) {
    return readBytes(c, std::stoul(r->headers["content-length"]), &r->body);
  }
  if (lower(r->headers["transfer-encoding"]) == "chunked") {
    for (;;) {
      std::string size;
      if (!readLine(c, &size)) return false;
      std::size_t n = std::stoul(size, nullptr, 16);
      if (n == 0) return readLine(c, &size);
      if (!readBytes(c, n, &r->body)) return false;
      std::string crlf;
      if (!readLine(c, &crlf)) return false;
    }
  }
  while (c.fill()) {
  }
  r->body = c.pending();
  c.pending().clear();
  r->closed = true;
  return true;
}

void setEnv(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

// Runs echo servers for one test: "echo" always, the fallback server when asked.
class Servers {
 public:
  explicit Servers(bool fallback = true, const char* listen = "127.0.0.1:0") {
    setEnv("VWP_LISTEN", listen);
    echo_.name = "echo";
    other_.name = "fallback";
    rc_ = VWP1_New(&h1_, "echo", EchoRoutine, &echo_, 0, 0);
    if (rc_ == 0) rc_ = VWP1_SetQuickRoutine(h1_, EchoQuickRoutine);
    if (rc_ == 0) listeners_.emplace_back([this, h = h1_] { listen1_ = VWP1_Listen(h, 0); });
    if (rc_ == 0 && fallback) {
      rc_ = VWP1_New(&h2_, "", EchoRoutine, &other_, 0, 0);
      if (rc_ == 0) listeners_.emplace_back([h = h2_] { VWP1_Listen(h, 0); });
    }
    port_ = VWP1_LocalPort(0);
  }
  ~Servers() { stop(); }
  void stop() {
    if (h1_) VWP1_Delete(h1_);
    if (h2_) VWP1_Delete(h2_);
    h1_ = h2_ = 0;
    for (auto& t : listeners_) {
      if (t.joinable()) t.join();
    }
    listeners_.clear();
  }
  int rc() const { return rc_; }
  int port() const { return port_; }
  uint32_t echoHandle() const { return h1_; }
  EchoService& echo() { return echo_; }
  std::thread& echoListener() { return listeners_.front(); }
  void forgetEcho() { h1_ = 0; }

 private:
  EchoService echo_, other_;
  uint32_t h1_ = 0, h2_ = 0;
  int rc_ = -1;
  int port_ = 0;
  int listen1_ = -1;
  std::vector<std::thread> listeners_;
};

class WireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v :
         {"VWP_THREADS", "VWP_MAX_CONNECTIONS", "VWP_MAX_BODY", "VWP_ACCESS_LOG",
          "VWP_REQUEST_TIMEOUT", "VWP_IDLE_TIMEOUT", "VWP_WRITE_TIMEOUT", "VWP_TLS_CERT",
          "VWP_TLS_KEY", "VWP_HOT_WAIT", "VWP_MAX_CONNECTIONS_PER_CLIENT", "VWP_HEADER_TIMEOUT",
          "VWP_MAX_RUNNING_PER_CLIENT"}) {
      unsetenv(v);
    }
  }
};

std::string get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
}

// One raw request on a fresh connection.
Reply exchange(int port, const std::string& request, bool head = false) {
  Conn c("127.0.0.1", port);
  EXPECT_TRUE(c.ok());
  Reply r;
  EXPECT_TRUE(c.send(request));
  EXPECT_TRUE(readReply(c, &r, head)) << request.substr(0, 80);
  return r;
}

TEST_F(WireTest, RawRequestsGetTheirStatus) {
  Servers s;
  ASSERT_EQ(s.rc(), 0);
  std::string bigHeader = "X-Big: " + std::string(17 * 1024, 'a') + "\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string bodyHas;
  } cases[] = {
      {"routed by first segment", get("/echo/file.htm?a=1"), 200,
       "service=echo\nmethod=GET\npath=/echo/file.htm\nquery=a=1\nclient=127.0.0.1:"},
      {"segment letter case ignored", get("/ECHO/x"), 200, "service=echo\n"},
      {"segment must match whole", get("/echoes/x"), 200, "service=fallback\n"},
      {"unclaimed path to fallback", get("/other/x"), 200, "path=/other/x\n"},
      {"path info decoded", get("/echo/a%20b"), 200, "path=/echo/a b\n"},
      {"escaped NUL refused", get("/echo/a%00b"), 400, ""},
      {"bad escape refused", get("/echo/a%zz"), 400, ""},
      {"absolute form", get("http://t/echo/x"), 200, "path=/echo/x\n"},
      {"content-length body", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello",
       200, "method=POST\npath=/echo\nquery=\nclient=127.0.0.1:"},
      {"content-length body whole",
       "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello", 200,
       "entity=1\nbody=5\nhello"},
      {"chunked upload",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n4;ext=1\r\ndefg\r\n0\r\n\r\n",
       200, "entity=2\nbody=7\nabcdefg"},
      {"library status 400", get("/echo?status=2085388310"), 400, "service=echo"},
      {"library status 401", get("/echo?status=2085388311"), 401, ""},
      {"other status is 500", get("/echo?status=8"), 500, ""},
      {"routine without answer", get("/echo?silent=1"), 500, ""},
      {"headers over 16 KiB", get("/echo", bigHeader), 431, ""},
      {"conflicting content-length",
       "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
       400, ""},
      {"malformed content-length",
       "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5x\r\n\r\nhello", 400, ""},
      {"transfer-encoding with content-length",
       "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       400, ""},
      {"content-length after transfer-encoding",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       400, ""},
      {"transfer coding other than chunked",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\nabc", 400, ""},
      {"malformed request line", "GET /echo HTTP/9\r\n\r\n", 400, ""},
      {"unmet expectation",
       "POST /echo HTTP/1.1\r\nHost: t\r\nExpect: magic\r\nContent-Length: 1\r\n\r\nx",
       400, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = exchange(s.port(), c.request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.body.find(c.bodyHas), std::string::npos) << r.body;
  }
}

// Methods the service routines do not serve, and HTTP/1.1 without Host, are answered by the
// library with a short text; the routine never sees them.
TEST_F(WireTest, UnfitRequestsGetShortTextAnswers) {
  Servers s;
  ASSERT_EQ(s.rc(), 0);
  struct Case {
    const char* name;
    std::string request;
    int status;
    const char* allow;  // expected Allow header, or null when none
  } cases[] = {
      {"PUT", "PUT /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\n\r\nx", 405,
       "GET, HEAD, POST"},
      {"DELETE", "DELETE /echo?a=1 HTTP/1.1\r\nHost: t\r\n\r\n", 405, "GET, HEAD, POST"},
      {"OPTIONS", "OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n", 405, "GET, HEAD, POST"},
      {"unknown method", "BREW /echo HTTP/1.1\r\nHost: t\r\n\r\n", 405, "GET, HEAD, POST"},
      {"HTTP/1.1 without Host", "GET /echo HTTP/1.1\r\n\r\n", 400, nullptr},
      {"POST without Host", "POST /echo HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 400, nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = exchange(s.port(), c.request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
    EXPECT_FALSE(r.body.empty());
    EXPECT_EQ(r.body.find("service="), std::string::npos) << r.body;
    if (c.allow != nullptr) {
      EXPECT_EQ(r.headers["allow"], c.allow);
    } else {
      EXPECT_EQ(r.headers.count("allow"), 0u);
    }
  }
  // HTTP/1.0 has no Host requirement; HEAD and GET are served.
  EXPECT_EQ(exchange(s.port(), "GET /echo HTTP/1.0\r\n\r\n").status, 200);
  EXPECT_EQ(exchange(s.port(), "HEAD /echo HTTP/1.1\r\nHost: t\r\n\r\n", true).status, 200);
}

TEST_F(WireTest, NoServerForPathIs404AndRootListsPublishedServices) {
  Servers s(/*fallback=*/false);
  ASSERT_EQ(s.rc(), 0);
  VWP1_PublishService(s.echoHandle(), 0, 0, "Echo <Service>", 0, "host_trv", 0);
  EXPECT_EQ(exchange(s.port(), get("/nothing/here")).status, 404);
  EXPECT_EQ(exchange(s.port(), "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n").status,
            404);
  Reply index = exchange(s.port(), get("/"));
  EXPECT_EQ(index.status, 200);
  EXPECT_NE(index.body.find("<A HREF=\"/echo/\">Echo &lt;Service&gt;</A> host_trv"),
            std::string::npos)
      << index.body;
  EXPECT_EQ(exchange(s.port(), get("/echo/x")).status, 200);
}

TEST_F(WireTest, AnswerFramings) {
  Servers s;
  ASSERT_EQ(s.rc(), 0);
  struct Case {
    const char* name;
    std::string request;
    bool head;
    const char* framing;  // "length", "chunked" or "close"
    std::size_t bodySize;
  } cases[] = {
      {"fixed length", get("/echo?len=100"), false, "length", 100},
      {"fixed length over the flush size", get("/echo?len=1000000&pieces=7"), false, "length",
       1000000},
      {"open length is chunked", get("/echo?len=300000&open=1&pieces=5"), false, "chunked", 300000},
      {"HTTP/1.0 open length ends by close", "GET /echo?len=70000&open=1 HTTP/1.0\r\n\r\n", false,
       "close", 70000},
      {"HTTP/1.0 fixed length", "GET /echo?len=10 HTTP/1.0\r\n\r\n", false, "length", 10},
      {"HEAD has no body", "HEAD /echo?len=100 HTTP/1.1\r\nHost: t\r\n\r\n", true, "length", 0},
      {"HEAD with open length", "HEAD /echo?len=100&open=1 HTTP/1.1\r\nHost: t\r\n\r\n", true,
       "chunked", 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn("127.0.0.1", s.port());
    ASSERT_TRUE(conn.send(c.request));
    Reply r;
    ASSERT_TRUE(readReply(conn, &r, c.head));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), c.bodySize);
    EXPECT_EQ(r.body.find_first_not_of('x'), std::string::npos);
    EXPECT_EQ(r.headers["cache-control"], "no-cache");
    EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
    std::string framing = r.closed                            ? "close"
                          : r.headers.count("content-length") ? "length"
                                                              : "chunked";
    EXPECT_EQ(framing, c.framing);
    if (c.head) {
      // Nothing follows the head: the next request on the connection is answered cleanly.
      if (c.framing == std::string("length")) {
        EXPECT_EQ(r.headers["content-length"], "100");
      }
      ASSERT_TRUE(conn.send(get("/echo?len=3")));
      Reply next;
      ASSERT_TRUE(readReply(conn, &next));
      EXPECT_EQ(next.body, "xxx");
    }
  }
}

std::string pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 23);
  return text;
}

// Bodies handed over without a copy (a shared text, an open file) arrive whole and in order,
// in every framing, one after another on a kept connection, on plain and TLS listeners.
void checkHandedOverBodies(int port, bool tls) {
  struct Case {
    const char* target;
    bool head;
    std::size_t size;
    const char* framing;
  } cases[] = {
      {"/echo?via=shared&len=1000", false, 1000, "length"},
      {"/echo?via=shared&len=600000", false, 600000, "length"},
      {"/echo?via=shared&len=300000&open=1", false, 300000, "chunked"},
      {"/echo?via=file&len=3000000", false, 3000000, "length"},
      {"/echo?via=file&len=10", false, 10, "length"},
      {"/echo?via=file&len=400000&open=1", false, 400000, "chunked"},
      {"/echo?via=file&len=100000", true, 0, "length"},
      {"/echo?via=shared&len=100000", true, 0, "length"},
      {"/echo?quick=1&len=1000", false, 1000, "length"},
      {"/echo?quick=1&len=3000000", false, 3000000, "length"},
      {"/echo?quick=1&file=1&len=100000", false, 100000, "length"},
      {"/echo?quick=1&file=1&len=3000000", false, 3000000, "length"},
      {"/echo?quick=1&len=100000", true, 0, "length"},
  };
  Conn conn("127.0.0.1", port, tls);
  ASSERT_TRUE(conn.ok());
  for (auto& c : cases) {
    SCOPED_TRACE(c.target);
    ASSERT_TRUE(conn.send((c.head ? "HEAD " : "GET ") + std::string(c.target) +
                          " HTTP/1.1\r\nHost: t\r\n\r\n"));
    Reply r;
    ASSERT_TRUE(readReply(conn, &r, c.head));
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.closed);
    EXPECT_TRUE(r.body == pattern(c.size)) << r.body.size();
    EXPECT_EQ(r.headers.count("content-length") ? "length" : "chunked", std::string(c.framing));
    if (c.head && c.framing == std::string("length")) {
      EXPECT_EQ(r.headers["content-length"], "100000");
    }
  }
  ASSERT_TRUE(conn.send(get("/echo?len=3")));
  Reply last;
  ASSERT_TRUE(readReply(conn, &last));
  EXPECT_EQ(last.body, "xxx");
}

TEST_F(WireTest, SharedAndFileBodiesArriveWholeAndInOrder) {
  Servers s;
  ASSERT_EQ(s.rc(), 0);
  checkHandedOverBodies(s.port(), false);
  // A client that reads slowly still gets the whole file (the worker waits for room).
  Conn slow("127.0.0.1", s.port());
  int small = 4096;
  setsockopt(slow.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(slow.send(get("/echo?via=file&len=2000000")));
  std::this_thread::sleep_for(200ms);
  Reply r;
  ASSERT_TRUE(readReply(slow, &r));
  EXPECT_TRUE(r.body == pattern(2000000)) << r.body.size();
}

// A streamed answer leaves piece by piece while the routine makes the next: whatever the
// client's pace, every piece arrives once, whole and in order (the pattern's period does not
// divide the piece size, so a piece overwritten while it leaves or a pair of pieces swapped
// shows), and the connection serves the next request.
TEST_F(WireTest, StreamedPiecesArriveWholeAndInOrder) {
  Servers s;
  ASSERT_EQ(s.rc(), 0);
  struct Case {
    const char* name;
    const char* target;
    std::size_t bytes;  // read at a time, with a pause before each read
    std::size_t size;
  } cases[] = {
      {"chunked, fast client", "/echo?via=p&len=3000001&open=1&pieces=47&flush=1", 65536, 3000001},
      // More than the socket buffers hold: the client's pace holds the routine back.
      {"chunked, slow client", "/echo?via=p&len=12000001&open=1&pieces=180&flush=1", 8192,
       12000001},
      {"fixed length, slow client", "/echo?via=p&len=12000001&pieces=180&flush=1", 8192, 12000001},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn("127.0.0.1", s.port());
    if (c.bytes < 65536) {
      // A buffer this small still keeps a window of several segments open.
      int small = 65536;
      setsockopt(conn.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      conn.slowDown(c.bytes, 200us);
    }
    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(conn.send(get(c.target)));
      Reply r;
      ASSERT_TRUE(readReply(conn, &r));
      EXPECT_EQ(r.status, 200);
      EXPECT_TRUE(r.body == pattern(c.size)) << r.body.size();
      EXPECT_EQ(s.echo().putStatus.load(), 0);
    }
  }
}

// A client that resets its connection while the pieces of a streamed answer leave ends that
// answer: the routine's next put or flush fails, and the server serves on. Either while a
// piece is in flight and the routine makes the next, or while the routine waits for the
// client to take one.
TEST_F(WireTest, ResetWhileAStreamedAnswerLeaves) {
  Servers s;
  ASSERT_EQ(s.rc(), 0);
  struct Case {
    const char* name;
    std::size_t readFirst;  // bytes of the answer read before the reset
  } cases[] = {{"client reading", 1 << 20}, {"client not reading", 0}};
  int finished = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.echo().putStatus = -1;
    {
      Conn gone("127.0.0.1", s.port());
      ASSERT_TRUE(gone.send(get("/echo?len=32000000&open=1&pieces=500&flush=1")));
      while (gone.pending().size() < c.readFirst) ASSERT_TRUE(gone.fill());
      linger reset{1, 0};
      setsockopt(gone.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    ++finished;
    for (int i = 0; i < 10000 && s.echo().finished.load() < finished; ++i) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(s.echo().finished.load(), finished);
    EXPECT_EQ(s.echo().putStatus.load(), static_cast<int>(VWP1_IO_ERROR));
    Reply after = exchange(s.port(), get("/echo?len=3"));
    EXPECT_EQ(after.body, "xxx");
    ++finished;
  }
}

// A quick routine answers on the network thread without entering the service routine, on a
// kept connection and for pipelined requests; one that declines leaves the request to the
// routine; a flush there is refused and ends the connection, and the server serves on.
TEST_F(WireTest, QuickRoutineAnswersWithoutTheServiceRoutine) {
  setEnv("VWP_ACCESS_LOG",
         (fs::temp_directory_path() / ("vwp1_quick_" + std::to_string(getpid()))).string());
  Servers s;
  ASSERT_EQ(s.rc(), 0);
  Conn c("127.0.0.1", s.port());
  ASSERT_TRUE(c.send(get("/echo?quick=1&len=5") + get("/echo?len=2") +
                     get("/echo?quick=1&len=700000") + get("/echo?quick=1&len=0") +
                     get("/echo?quick=1&len=4&end=1")));
  for (std::size_t n : {5, 2, 700000, 0, 4}) {
    Reply r;
    ASSERT_TRUE(readReply(c, &r));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), n);
    if (n != 2) {
      EXPECT_TRUE(r.body == pattern(n));
    }
  }
  EXPECT_EQ(s.echo().quick.load(), 4);
  EXPECT_EQ(s.echo().endStatus.load(), 0);
  EXPECT_EQ(s.echo().started.load(), 1);
  EXPECT_EQ(VWP1_SetQuickRoutine(9999, EchoQuickRoutine), VWP1_NOT_FOUND);

  Conn flushed("127.0.0.1", s.port());
  ASSERT_TRUE(flushed.send(get("/echo?quick=1&flush=1&len=10")));
  EXPECT_TRUE(flushed.closedWithin(5000ms));
  EXPECT_EQ(s.echo().quickFlush.load(), static_cast<int>(VWP1_REFUSED));
  // Clients that reset their connection while a kept file goes out end only their own.
  for (int i = 0; i < 20; ++i) {
    Conn gone("127.0.0.1", s.port());
    ASSERT_TRUE(gone.send(get("/echo?quick=1&file=1&len=3000000")));
    linger reset{1, 0};
    setsockopt(gone.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  Reply after = exchange(s.port(), get("/echo?quick=1&file=1&len=3"));
  EXPECT_EQ(after.body, "abc");
  s.stop();
  // Each quick answer has its access log line.
  std::ifstream log(getenv("VWP_ACCESS_LOG"));
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("GET /echo quick=1&len=700000 200 700000 "), std::string::npos) << text;
  fs::remove(getenv("VWP_ACCESS_LOG"));
}

TEST_F(WireTest, KeepAliveServesThousandRequestsOnOneConnection) {
  Servers s;
  ASSERT_EQ(s.rc(), 0);
  Conn c("127.0.0.1", s.port());
  for (int i = 0; i < 1000; ++i) {
    std::string q = "/echo?len=" + std::to_string(i % 50) + (i % 3 == 0 ? "&open=1" : "");
    ASSERT_TRUE(c.send(get(q))) << i;
    Reply r;
    ASSERT_TRUE(readReply(c, &r)) << i;
    ASSERT_EQ(r.status, 200) << i;
    ASSERT_EQ(r.body.size(), static_cast<std::size_t>(i % 50)) << i;
  }
  // Pipelined requests are answered in order.
  ASSERT_TRUE(c.send(get("/echo?len=1") + get("/echo?len=2") + get("/echo?len=3")));
  for (std::size_t n = 1; n <= 3; ++n) {
    Reply r;
    ASSERT_TRUE(readReply(c, &r));
    EXPECT_EQ(r.body.size(), n);
  }
  // Connection: close is honoured.
  ASSERT_TRUE(c.send(get("/echo?len=1", "Connection: close\r\n")));
  Reply r;
  ASSERT_TRUE(readReply(c, &r));
  EXPECT_EQ(r.headers["connection"], "close");
  EXPECT_TRUE(c.closedWithin(2000ms));
}

// The request after an answer on a kept connection may arrive whole at once, in pieces with
// pauses, or broken; each shape must end the same way as on a fresh connection.
class KeptConnectionTest : public WireTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(KeptConnectionTest, NextRequestInAnyShape) {
  setEnv("VWP_HOT_WAIT", GetParam());
  Servers s;
  ASSERT_EQ(s.rc(), 0);
  const std::string post = "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\n";
  struct Piece {
    std::string bytes;
    int pauseMs;  // before sending
  };
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
    std::vector<int> statuses;
    std::string lastBodyHas;
  } cases[] = {
      {"whole at once", {{post + "abcd", 0}}, {200}, "body=4\nabcd"},
      {"after a pause", {{post + "abcd", 20}}, {200}, "body=4\nabcd"},
      {"head split by a pause",
       {{post.substr(0, 20), 0}, {post.substr(20) + "abcd", 20}},
       {200},
       "body=4\nabcd"},
      {"body after a pause", {{post, 0}, {"abcd", 20}}, {200}, "body=4\nabcd"},
      {"body split", {{post + "ab", 0}, {"cd", 20}}, {200}, "body=4\nabcd"},
      {"two pipelined", {{post + "abcd" + post + "efgh", 0}}, {200, 200}, "body=4\nefgh"},
      {"malformed", {{"GET / HTTP/1.1\r\nBad Header\r\n\r\n", 0}}, {400}, ""},
      {"head too large", {{get("/echo", "X: " + std::string(17000, 'h') + "\r\n"), 0}}, {431}, ""},
      {"expectation",
       {{"POST /echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n", 0},
        {"wxyz", 20}},
       {100, 200},
       "body=4\nwxyz"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn("127.0.0.1", s.port());
    ASSERT_TRUE(conn.send(get("/echo?len=1")));
    Reply first;
    ASSERT_TRUE(readReply(conn, &first));
    for (auto& p : c.pieces) {
      std::this_thread::sleep_for(std::chrono::milliseconds(p.pauseMs));
      ASSERT_TRUE(conn.send(p.bytes));
    }
    Reply r;
    for (int status : c.statuses) {
      ASSERT_TRUE(readReply(conn, &r, false, /*interim=*/true));
      EXPECT_EQ(r.status, status);
    }
    EXPECT_NE(r.body.find(c.lastBodyHas), std::string::npos) << r.body;
  }
}

// Without a wait, with the default, and with one longer than every pause in the cases.
INSTANTIATE_TEST_SUITE_P(HotWaits, KeptConnectionTest, ::testing::Values("0", "200", "100000"));

TEST_F(WireTest, ExpectContinueThenBody) {
  Servers s;
  ASSERT_EQ(s.rc(), 0);
  Conn c("127.0.0.1", s.port());
  ASSERT_TRUE(c.send(
      "POST /echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  Reply interim;
  ASSERT_TRUE(readReply(c, &interim, false, /*interim=*/true));
  EXPECT_EQ(interim.status, 100);
  ASSERT_TRUE(c.send("data"));
  Reply r;
  ASSERT_TRUE(readReply(c, &r));
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("body=4\ndata"), std::string::npos);
}

TEST_F(WireTest, OversizedBodyRefusedBeforeItIsRead) {
  setEnv("VWP_MAX_BODY", "1000");
  Servers s;
  ASSERT_EQ(s.rc(), 0);
  struct Case {
    const char* name;
    std::string head;
  } cases[] = {
      {"declared length", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1001\r\n\r\n"},
      {"declared length with expectation",
       "POST /echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: "
       "50000000\r\n\r\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn("127.0.0.1", s.port());
    ASSERT_TRUE(conn.send(c.head));  // the body is never sent
    Reply r;
    ASSERT_TRUE(readReply(conn, &r, false, /*interim=*/true));
    EXPECT_EQ(r.status, 413);
  }
  // A chunked body is cut off once it passes the limit.
  Conn conn("127.0.0.1", s.port());
  std::string chunk(600, 'c');
  ASSERT_TRUE(
      conn.send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                "258\r\n" +
                chunk + "\r\n258\r\n" + chunk + "\r\n"));
  Reply r;
  ASSERT_TRUE(readReply(conn, &r));
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(s.echo().started.load(), 0);
  // Exactly the limit is accepted.
  Reply ok = exchange(s.port(), "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n" +
                                    std::string(1000, 'b'));
  EXPECT_EQ(ok.status, 200);
  EXPECT_NE(ok.body.find("body=1000\n"), std::string::npos);
}

TEST_F(WireTest, SlowClientsAreCutOffWhileOthersAreServed) {
  setEnv("VWP_REQUEST_TIMEOUT", "2");
  setEnv("VWP_IDLE_TIMEOUT", "3");
  Servers s;
  ASSERT_EQ(s.rc(), 0);
  std::vector<std::unique_ptr<Conn>> slow;
  for (int i = 0; i < 64; ++i) {
    slow.push_back(std::make_unique<Conn>("127.0.0.1", s.port()));
    ASSERT_TRUE(slow.back()->ok());
  }
  const std::string request = get("/echo?len=10");
  auto start = std::chrono::steady_clock::now();
  int served = 0;
  std::size_t at = 0;
  bool allClosed = false;
  while (std::chrono::steady_clock::now() - start < 8s && !allClosed) {
    for (auto& c : slow) c->send(request.substr(at % request.size(), 1));
    ++at;
    auto t0 = std::chrono::steady_clock::now();
    Reply r = exchange(s.port(), request);
    EXPECT_EQ(r.status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    ++served;
    allClosed = std::all_of(slow.begin(), slow.end(), [](auto& c) { return c->closedWithin(0ms); });
    if (!allClosed) std::this_thread::sleep_for(1s);
  }
  EXPECT_TRUE(allClosed);
  EXPECT_GE(served, 2);
  EXPECT_EQ(s.echo().started.load(), served);
  // An idle keep-alive connection is closed after the idle time-out, not the request one.
  Conn idle("127.0.0.1", s.port());
  ASSERT_TRUE(idle.send(request));
  Reply r;
  ASSERT_TRUE(readReply(idle, &r));
  EXPECT_FALSE(idle.closedWithin(2200ms));
  EXPECT_TRUE(idle.closedWithin(2500ms));
}

TEST_F(WireTest, ConnectionCapAnswers503) {
  setEnv("VWP_MAX_CONNECTIONS", "4");
  Servers s;
  ASSERT_EQ(s.rc(), 0);
  std::vector<std::unique_ptr<Conn>> open;
  for (int i = 0; i < 4; ++i) {
    open.push_back(std::make_unique<Conn>("127.0.0.1", s.port()));
    ASSERT_TRUE(open.back()->send(get("/echo?len=1")));
    Reply r;
    ASSERT_TRUE(readReply(*open.back(), &r));
    EXPECT_EQ(r.status, 200);
  }
  Conn extra("127.0.0.1", s.port());
  extra.send(get("/echo?len=1"));
  Reply r;
  ASSERT_TRUE(readReply(extra, &r));
  EXPECT_EQ(r.status, 503);
  EXPECT_TRUE(extra.closedWithin(2000ms));
  // Closing one admits a new connection again, once the server has seen the close; until
  // then a new connection is still turned away.
  open.pop_back();
  int status = 0;
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       status != 200 && std::chrono::steady_clock::now() < deadline;) {
    status = exchange(s.port(), get("/echo?len=1")).status;
    if (status == 503) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(status, 200);
}

// One request on a fresh connection from `from`.
Reply exchangeFrom(const char* from, int port, const std::string& request) {
  Conn c("127.0.0.1", port, false, from);
  EXPECT_TRUE(c.ok());
  Reply r;
  EXPECT_TRUE(c.send(request));
  EXPECT_TRUE(readReply(c, &r)) << from;
  return r;
}

// Waits (up to 10 s) until `done` holds; returns whether it did.
template <typename Done>
bool eventually(Done done) {
  for (int i = 0; i < 200; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

void raiseDescriptorLimit(rlim_t wanted) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// 2,000 idle and 1,000 slow connections from one address take at most that address's share;
// another address is answered throughout.
TEST_F(WireTest, OneClientAddressCannotCrowdOutAnother) {
  raiseDescriptorLimit(16384);
  Servers s;
  ASSERT_EQ(s.rc(), 0);
  std::vector<std::unique_ptr<Conn>> idle, slow;
  for (int i = 0; i < 2000; ++i) idle.push_back(std::make_unique<Conn>("127.0.0.1", s.port()));
  for (int i = 0; i < 1000; ++i) slow.push_back(std::make_unique<Conn>("127.0.0.1", s.port()));
  const std::string head = get("/echo?len=1");
  int answered = 0;
  for (int round = 0; round < 30; ++round) {
    for (auto& c : slow) c->send(head.substr(round % head.size(), 1));
    Reply r = exchangeFrom("127.0.0.2", s.port(), get("/echo?len=3"));
    EXPECT_EQ(r.status, 200) << "round " << round;
    answered += r.status == 200;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(answered, 30);
  // Everything past the per-client share was refused with 503.
  auto refused = [&] {
    int n = 0;
    for (auto* group : {&idle, &slow}) {
      for (auto& c : *group) n += c->peekNow().rfind("HTTP/1.1 503", 0) == 0;
    }
    return n;
  };
  EXPECT_TRUE(eventually([&] { return refused() >= 3000 - 256; })) << refused();
  EXPECT_LE(refused(), 3000 - 256);
}

TEST_F(WireTest, PerClientCapAnd503OnlyForTheClientOverItsShare) {
  setEnv("VWP_MAX_CONNECTIONS_PER_CLIENT", "3");
  Servers s;
  ASSERT_EQ(s.rc(), 0);
  std::vector<std::unique_ptr<Conn>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<Conn>("127.0.0.1", s.port()));
    ASSERT_TRUE(held.back()->send(get("/echo?len=1")));
    Reply r;
    ASSERT_TRUE(readReply(*held.back(), &r));
    EXPECT_EQ(r.status, 200);
  }
  EXPECT_EQ(exchangeFrom("127.0.0.1", s.port(), get("/echo?len=1")).status, 503);
  EXPECT_EQ(exchangeFrom("127.0.0.2", s.port(), get("/echo?len=1")).status, 200);
  held.pop_back();
  EXPECT_TRUE(eventually(
      [&] { return exchangeFrom("127.0.0.1", s.port(), get("/echo?len=1")).status == 200; }));
}

// One address holding every turn it may have leaves the workers to other addresses: its
// further requests wait for its own to end, and those past the queue's bound are refused.
TEST_F(WireTest, RunningRequestsPerClientAreBoundedAndTheRestWait) {
  setEnv("VWP_THREADS", "4");
  setEnv("VWP_MAX_RUNNING_PER_CLIENT", "2");
  Servers s;
  ASSERT_EQ(s.rc(), 0);
  struct Release {
    EchoService& service;
    ~Release() { service.release(); }
  } release{s.echo()};
  const int kFits = 2 + 2 * 32;  // running plus waiting
  std::vector<std::unique_ptr<Conn>> held;
  for (int i = 0; i < kFits + 1; ++i) {
    held.push_back(std::make_unique<Conn>("127.0.0.1", s.port()));
    ASSERT_TRUE(held.back()->send(get("/echo?hold=1&len=2")));
  }
  auto refused = [&] {
    return std::count_if(held.begin(), held.end(),
                         [](auto& c) { return c->peekNow().rfind("HTTP/1.1 503", 0) == 0; });
  };
  EXPECT_TRUE(eventually([&] { return refused() == 1; })) << refused();
  EXPECT_TRUE(eventually([&] { return s.echo().holding.load() == 2; }));
  // Two workers are free: other addresses are answered while the first one's requests hold.
  for (const char* other : {"127.0.0.2", "127.0.0.3"}) {
    Reply r = exchangeFrom(other, s.port(), get("/echo?len=3"));
    EXPECT_EQ(r.status, 200) << other;
    EXPECT_EQ(r.body, "xxx");
  }
  EXPECT_EQ(s.echo().holding.load(), 2);
  EXPECT_EQ(s.echo().started.load(), 4);
  s.echo().release();
  int answered = 0;
  for (auto& c : held) {
    Reply r;
    ASSERT_TRUE(readReply(*c, &r));
    if (r.status == 503) {
      EXPECT_EQ(r.headers["retry-after"], "1");
      EXPECT_EQ(r.headers["connection"], "close");
      continue;
    }
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "xx");
    ++answered;
  }
  EXPECT_EQ(answered, kFits);
}

TEST_F(WireTest, AtTheCapAnIdleConnectionOfTheHeaviestClientMakesRoom) {
  setEnv("VWP_MAX_CONNECTIONS", "20");
  Servers s;
  ASSERT_EQ(s.rc(), 0);
  std::vector<std::unique_ptr<Conn>> heavy;
  for (int i = 0; i < 20; ++i) {
    heavy.push_back(std::make_unique<Conn>("127.0.0.1", s.port()));
    ASSERT_TRUE(heavy.back()->send(get("/echo?len=1")));
    Reply r;
    ASSERT_TRUE(readReply(*heavy.back(), &r));
    ASSERT_EQ(r.status, 200);
  }
  // The other client gets its answer; one of the heavy client's idle connections is closed.
  Conn other("127.0.0.1", s.port(), false, "127.0.0.2");
  ASSERT_TRUE(other.send(get("/echo?len=2")));
  Reply r;
  ASSERT_TRUE(readReply(other, &r));
  EXPECT_EQ(r.status, 200);
  auto closed = [&] {
    int n = 0;
    for (auto& c : heavy) n += c->peekNow() == "EOF";
    return n;
  };
  EXPECT_TRUE(eventually([&] { return closed() == 1; }));
  // The heavy client, over its share of the cap, is the one refused now.
  EXPECT_EQ(exchangeFrom("127.0.0.1", s.port(), get("/echo?len=1")).status, 503);
  EXPECT_EQ(closed(), 1);
  ASSERT_TRUE(other.send(get("/echo?len=2")));
  ASSERT_TRUE(readReply(other, &r));
  EXPECT_EQ(r.status, 200);
}

// The head must be whole within VWP_HEADER_TIMEOUT of its first byte, however the bytes
// trickle in.
TEST_F(WireTest, HeaderDeadlineIsNotResetByEachByte) {
  setEnv("VWP_HEADER_TIMEOUT", "1");
  Servers s;
  ASSERT_EQ(s.rc(), 0);
  Conn trickle("127.0.0.1", s.port());
  const std::string head = get("/echo?len=1");
  bool closed = false;
  for (std::size_t i = 0; i + 1 < head.size() && i < 40 && !closed; ++i) {
    closed = !trickle.send(head.substr(i, 1)) || trickle.closedWithin(100ms);
  }
  EXPECT_TRUE(closed || trickle.closedWithin(2000ms));
  EXPECT_EQ(s.echo().started.load(), 0);
  EXPECT_EQ(exchange(s.port(), head).status, 200);
}

TEST_F(WireTest, DeleteWaitsForRequestsInFlight) {
  Servers s;
  ASSERT_EQ(s.rc(), 0);
  constexpr int kClients = 20;
  std::vector<std::thread> clients;
  std::atomic<int> complete{0};
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      Reply r = exchange(s.port(), get("/echo?sleep=500&len=5000"));
      if (r.status == 200 && r.body.size() == 5000) ++complete;
    });
  }
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (s.echo().started.load() < kClients && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(s.echo().started.load(), kClients);
  ASSERT_EQ(VWP1_Delete(s.echoHandle()), 0);
  EXPECT_EQ(s.echo().finished.load(), kClients);
  s.echoListener().join();  // Listen has returned
  s.forgetEcho();
  for (auto& t : clients) t.join();
  EXPECT_EQ(complete.load(), kClients);
  // The deleted server no longer takes its path.
  Reply r = exchange(s.port(), get("/echo/x"));
  EXPECT_NE(r.body.find("service=fallback"), std::string::npos);
  EXPECT_EQ(VWP1_Delete(12345678), VWP1_NOT_FOUND);
}

// A routine learns that its client has left; a deletion under a bounded wait ends without
// a routine that does not return, and the listeners close once the last server is deleted
// with none running.
TEST_F(WireTest, RoutinesLearnTheirClientLeftAndBoundedDeletesEndWithoutThem) {
  struct Waiter {
    static int routine(VWP1_request_struct* r) {
      auto* w = static_cast<Waiter*>(r->userData);
      ++w->started;
      while (!w->release.load()) {
        if (VWP1_PeerGone(r->handle)) {
          ++w->sawGone;
          return 0;
        }
        std::this_thread::sleep_for(1ms);
      }
      return 0;
    }
    std::atomic<int> started{0}, sawGone{0};
    std::atomic<bool> release{false};
  } waiter;
  auto waitFor = [](auto done) {
    for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(1ms);
    return done();
  };
  setEnv("VWP_LISTEN", "127.0.0.1:0");
  uint32_t h = 0;
  ASSERT_EQ(VWP1_New(&h, "wait", Waiter::routine, &waiter, 0, 0), 0);
  std::thread listener([h] { VWP1_Listen(h, 0); });
  const int port = VWP1_LocalPort(0);
  {
    Conn leaving("127.0.0.1", port);
    ASSERT_TRUE(leaving.send(get("/wait")));
    ASSERT_TRUE(waitFor([&] { return waiter.started.load() == 1; }));
  }
  EXPECT_TRUE(waitFor([&] { return waiter.sawGone.load() == 1; }));

  Conn staying("127.0.0.1", port);
  ASSERT_TRUE(staying.send(get("/wait")));
  ASSERT_TRUE(waitFor([&] { return waiter.started.load() == 2; }));
  EXPECT_EQ(VWP1_PeerGone(0), 0);
  VWP1_SetDeleteWait(100);
  EXPECT_EQ(VWP1_Delete(h), VWP1_TIMED_OUT);
  VWP1_SetDeleteWait(0);
  listener.join();  // released although a routine still runs
  EXPECT_EQ(VWP1_Running(), 1);
  EXPECT_EQ(waiter.sawGone.load(), 1);
  waiter.release = true;
  EXPECT_TRUE(waitFor([] { return VWP1_Running() == 0; }));
  // The listeners stayed open; the next last deletion closes them.
  EXPECT_EQ(VWP1_LocalPort(0), port);
  uint32_t last = 0;
  ASSERT_EQ(VWP1_New(&last, "last", Waiter::routine, &waiter, 0, 0), 0);
  EXPECT_EQ(VWP1_Delete(last), 0);
  EXPECT_EQ(VWP1_LocalPort(0), 0);
}

TEST_F(WireTest, TlsListener) {
  fs::path dir = fs::temp_directory_path() / ("vwp1_tls_" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
      "-keyout " +
      key + " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  setEnv("VWP_TLS_CERT", cert);
  setEnv("VWP_TLS_KEY", key);
  {
    Servers s(true, "127.0.0.1:0s");
    ASSERT_EQ(s.rc(), 0);
    checkHandedOverBodies(s.port(), true);
    Conn c("127.0.0.1", s.port(), /*tls=*/true);
    ASSERT_TRUE(c.ok());
    // An ended answer on TLS leaves as the routine returns, whole.
    for (const char* end : {"", "", "&end=1"}) {
      ASSERT_TRUE(c.send(get(std::string("/echo?len=200000&open=1") + end)));
      Reply r;
      ASSERT_TRUE(readReply(c, &r));
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body.size(), 200000u);
    }
    // Plain text on the TLS port gets no answer.
    Conn plain("127.0.0.1", s.port());
    plain.send(get("/echo"));
    Reply r;
    EXPECT_FALSE(readReply(plain, &r));
  }
  // A missing key file fails the start.
  setEnv("VWP_TLS_KEY", (dir / "missing.pem").string());
  Servers bad(true, "127.0.0.1:0s");
  EXPECT_EQ(bad.rc(), VWP1_IO_ERROR);
  fs::remove_all(dir);
}

TEST_F(WireTest, Ipv6Listener) {
  Servers s(true, "[::1]:0");
  ASSERT_EQ(s.rc(), 0);
  Conn c("::1", s.port());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.send(get("/echo")));
  Reply r;
  ASSERT_TRUE(readReply(c, &r));
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("client=[::1]:"), std::string::npos) << r.body;
}

TEST_F(WireTest, ListenerStartFailures) {
  for (const char* listen : {"127.0.0.1", "[::1:80", "127.0.0.1:99999", "::1:80"}) {
    SCOPED_TRACE(listen);
    Servers s(false, listen);
    EXPECT_EQ(s.rc(), VWP1_IO_ERROR);
  }
  // A port already taken.
  Servers first(false, "127.0.0.1:0");
  ASSERT_EQ(first.rc(), 0);
  std::string busy = "127.0.0.1:" + std::to_string(first.port());
  first.stop();
  {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(busy.substr(10))));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    Servers s(false, busy.c_str());
    EXPECT_EQ(s.rc(), VWP1_IO_ERROR);
    close(fd);
  }
}

TEST_F(WireTest, OpenNamesTheSettingAtFault) {
  struct Case {
    const char* listen;
    const char* message;
  };
  const Case cases[] = {
      {"127.0.0.1", "VWP_LISTEN: bad listener entry '127.0.0.1'"},
      {"127.0.0.1:0,::1:80", "VWP_LISTEN: bad listener entry '::1:80'"},
      {"127.0.0.1:0s", "VWP_TLS_CERT: not set, and VWP_LISTEN names a TLS listener"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen);
    setEnv("VWP_LISTEN", c.listen);
    std::string message;
    EXPECT_EQ(VWP1_Open(&message), VWP1_IO_ERROR);
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
  }
  // Opened listeners are served by the first server, and kept until the last is deleted.
  setEnv("VWP_LISTEN", "127.0.0.1:0");
  std::string message;
  ASSERT_EQ(VWP1_Open(&message), 0) << message;
  std::string address;
  bool tls = true;
  ASSERT_EQ(VWP1_ListenerAddress(0, &address, &tls), 0);
  EXPECT_EQ(address, "127.0.0.1:" + std::to_string(VWP1_LocalPort(0)));
  EXPECT_FALSE(tls);
  EXPECT_EQ(VWP1_ListenerAddress(1, &address, &tls), VWP1_NOT_FOUND);
  Servers s(false);
  ASSERT_EQ(s.rc(), 0);
  EXPECT_EQ(s.port(), std::stoi(address.substr(10)));
}

int failingHubs(std::string* report) {
  *report = "hub b: store unreachable\n";
  return 5;
}
void extraMetrics(std::string* out) { *out += "# TYPE extra gauge\nextra 7\n"; }

TEST_F(WireTest, StatusRoutesBelongToTheLibrary) {
  uint32_t reserved = 0;
  EXPECT_EQ(VWP1_New(&reserved, "-", EchoRoutine, nullptr, 0, 0), VWP1_REFUSED);
  Servers s;
  ASSERT_EQ(s.rc(), 0);
  // Answers made on many threads at once are all counted.
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&s] { exchange(s.port(), get("/echo/x")); });
  }
  for (auto& c : clients) c.join();
  exchange(s.port(), get("/echo/x"));
  exchange(s.port(), get("/echo/x"));
  EXPECT_EQ(exchange(s.port(), get("/-/healthy")).status, 200);
  EXPECT_EQ(exchange(s.port(), get("/-/ready")).status, 200);
  EXPECT_EQ(exchange(s.port(), get("/-/other")).status, 404);
  EXPECT_EQ(exchange(s.port(), "DELETE /-/ready HTTP/1.1\r\nHost: t\r\n\r\n").status, 405);
  // "/-x" is not a status route: the fallback server takes it.
  EXPECT_NE(exchange(s.port(), get("/-x")).body.find("service=fallback"), std::string::npos);

  VWP1_SetStatusHooks({failingHubs, extraMetrics});
  Reply ready = exchange(s.port(), get("/-/ready"));
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "Not ready\nhub b: store unreachable\n");
  Reply metrics = exchange(s.port(), get("/-/metrics"));
  VWP1_SetStatusHooks({});
  EXPECT_EQ(metrics.status, 200);
  for (const char* line :
       {"websql_http_requests_total{service=\"echo\",family=\"file\",code=\"200\"} 10\n",
        "websql_http_requests_total{service=\"-\",family=\"status\",code=\"503\"} 1\n",
        // A method the library does not take is refused before any route is chosen.
        "websql_http_requests_total{service=\"\",family=\"none\",code=\"405\"} 1\n",
        "websql_http_request_duration_seconds_bucket{le=\"+Inf\"} 16\n",
        "\nwebsql_http_connections_open ", "\nextra 7\n"}) {
    EXPECT_NE(metrics.body.find(line), std::string::npos) << line << metrics.body;
  }
}

TEST_F(WireTest, AccessLogMasksPasswordsAndKeepsOneLinePerRequest) {
  fs::path log = fs::temp_directory_path() / ("vwp1_access_" + std::to_string(getpid()) + ".log");
  fs::remove(log);
  setEnv("VWP_ACCESS_LOG", log.string());
  {
    Servers s;
    ASSERT_EQ(s.rc(), 0);
    exchange(s.port(), get("/echo/a?user=me&password=s3cret&Pass%77ord=other&x=1"));
    exchange(s.port(), get("/echo/a%0Ab?len=3"));
    exchange(s.port(), get("/echo", std::string("X: ") + std::string(17000, 'a') + "\r\n"));
  }
  std::ifstream in(log);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(" 127.0.0.1:"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" GET /echo/a user=me&password=xxxxxxx&Pass%77ord=xxxxxxx&x=1 200 "),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[0].find("s3cret"), std::string::npos);
  EXPECT_EQ(lines[0].find("other"), std::string::npos);
  EXPECT_NE(lines[1].find(" GET /echo/a%0Ab len=3 200 3 "), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(" 431 "), std::string::npos) << lines[2];
  fs::remove(log);
}

// An answer the routine has ended leaves while the routine goes on; the connection's next
// request waits for the routine to return, and what the routine does after the end (one more
// put, a failure status) changes neither the answer nor the connection.
TEST_F(WireTest, EndedAnswerLeavesBeforeTheRoutineReturns) {
  fs::path logFile = fs::temp_directory_path() / ("vwp1_end_" + std::to_string(getpid()));
  setEnv("VWP_ACCESS_LOG", logFile.string());
  Servers s;
  ASSERT_EQ(s.rc(), 0);
  EchoService& echo = s.echo();
  struct Release {
    EchoService& service;
    ~Release() { service.release(); }
  } release{echo};
  const std::string kAlive = "Connection: keep-alive\r\n";
  struct Case {
    const char* name;
    std::string first, second;
    std::size_t bodySize;
  } cases[] = {
      {"fixed length", get("/echo?len=5&end=1&linger=1"), get("/echo?len=3"), 5},
      {"streamed in chunks", get("/echo?len=300000&open=1&pieces=5&flush=1&end=1&linger=1"),
       get("/echo?len=3"), 300000},
      {"HTTP/1.0 keep-alive", "GET /echo?len=10&end=1&linger=1 HTTP/1.0\r\n" + kAlive + "\r\n",
       "GET /echo?len=3 HTTP/1.0\r\n" + kAlive + "\r\n", 10},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(echo.holdMutex);
      echo.released = false;
    }
    int started = echo.started.load();
    Conn conn("127.0.0.1", s.port());
    ASSERT_TRUE(conn.send(c.first + c.second));
    Reply first;
    ASSERT_TRUE(readReply(conn, &first));
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, std::string(c.bodySize, 'x'));
    // The routine is still at work after its answer: the pipelined request has not begun.
    ASSERT_TRUE(eventually([&] { return echo.holding.load() == 1; }));
    EXPECT_EQ(echo.started.load(), started + 1);
    EXPECT_EQ(conn.peekNow(), "");
    echo.release();
    Reply second;
    ASSERT_TRUE(readReply(conn, &second));
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.body, "xxx");
    EXPECT_EQ(echo.endStatus.load(), 0);
    EXPECT_EQ(echo.putAfterEnd.load(), static_cast<int>(VWP1_REFUSED));
    ASSERT_TRUE(eventually([&] { return echo.finished.load() == started + 2; }));
  }
  s.stop();
  // The access log has each ended answer as it left.
  std::ifstream log(logFile);
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("GET /echo len=5&end=1&linger=1 200 5 "), std::string::npos) << text;
  EXPECT_NE(text.find("&end=1&linger=1 200 300000 "), std::string::npos) << text;
  fs::remove(logFile);
}

TEST_F(WireTest, PerRequestCallsRefuseMisuse) {
  // A routine that checks the library's refusals from inside a request.
  struct Probe {
    static int routine(VWP1_request_struct* r) {
      VWP1_rqh_t h = r->handle;
      std::string result;
      auto check = [&](const char* what, bool ok) {
        if (!ok) result += std::string(what) + " ";
      };
      unsigned long n = 10;
      char buf[10];
      check("get before open", VWP1_Get(h, buf, &n) == VWP1_REFUSED);
      check("put before entity", VWP1_Put(h, "x", 1) == VWP1_REFUSED);
      VWP1_sendhdr_struct split[1] = {{VWP1_HDR_LAST_MODIFIED, 10, "a\r\nX: evil"}};
      check("line break refused", VWP1_Response(h, 0, 1, split) == VWP1_REFUSED);
      VWP1_sendhdr_struct framing[1] = {{VWP1_HDR_RAW, 17, "Content-Length: 9"}};
      check("framing header refused", VWP1_Response(h, 0, 1, framing) == VWP1_REFUSED);
      uint32_t v = 3, old = 0;
      check("options", VWP1_ActivityOptions(h, 4, &v, nullptr) == 0 &&
                           VWP1_ActivityOptions(h, 4, nullptr, &old) == 0 && old == 3);
      VWP1_sendhdr_struct ok[2] = {{VWP1_HDR_RAW, 11, "X-Probe: on"},
                                   {VWP1_HDR_LAST_MODIFIED, 29, "Wed, 21 Oct 2015 07:28:00 GMT"}};
      check("response", VWP1_Response(h, 0, 2, ok) == 0);
      check("response twice", VWP1_Response(h, 0, 0, nullptr) == VWP1_REFUSED);
      check("end before entity", VWP1_EndAnswer(h) == VWP1_REFUSED);
      check("entity", VWP1_CreateEntity(h, VWP1_MEDIA_XML, 4) == 0);
      check("entity twice", VWP1_CreateEntity(h, VWP1_MEDIA_XML, 4) == VWP1_REFUSED);
      std::string host = VWP1_GetRequestHeader(r, "HOST");
      check("request header", host == "probe");
      check("absent header", std::string(VWP1_GetRequestHeader(r, "X-None")).empty() &&
                                 std::string(VWP1_GetHeaderValue(r, 99)).empty());
      std::string text = result.empty() ? "good" : "bad!";
      check("put", VWP1_Put(h, text.data(), 4) == 0);
      check("put past length", VWP1_Put(h, "more", 4) == VWP1_REFUSED);
      return 0;
    }
  };
  setEnv("VWP_LISTEN", "127.0.0.1:0");
  uint32_t h = 0;
  ASSERT_EQ(VWP1_New(&h, "probe", Probe::routine, nullptr, 0, 0), 0);
  std::thread listener([h] { VWP1_Listen(h, 0); });
  Reply r = exchange(VWP1_LocalPort(0), "GET /probe HTTP/1.1\r\nHost: probe\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "good");
  EXPECT_EQ(r.headers["x-probe"], "on");
  EXPECT_EQ(r.headers["last-modified"], "Wed, 21 Oct 2015 07:28:00 GMT");
  EXPECT_EQ(r.headers["content-type"], "text/xml; charset=utf-8");
  EXPECT_EQ(VWP1_Delete(h), 0);
  listener.join();
  EXPECT_EQ(VWP1_Listen(h, 0), VWP1_NOT_FOUND);
}

}  // namespace
