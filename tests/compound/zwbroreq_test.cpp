// QX_Redirect against a SOAP peer on loopback (a small HTTP server thread of the test that
// answers by path): answer Body extracted, empty Body, answer without Body, faults, missing
// endpoint and envelope, unreachable endpoint, the redirect sub-request; the refusal of the
// server's own listener in every spelling, the allow-list, the hop count, and the connection
// bound to the checked addresses.
#include "compound/zwbroreq.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "compound/zwbc_fixture.h"
#include "compound/zwbtarget.h"
#include "foundation/platform/zwb1soap.h"

namespace {

using zwbc_test::CompoundTest;

// Answers every POST by its path; keeps the bodies it received.
class SoapPeer {
 public:
  // Binding to port 0 lets the system choose, and the port is read back before a URL can be built.
  // The thread starts in the body, after the members are constructed: mutex_ and the two lists are
  // declared after thread_, so starting it in an initialiser would let Serve use them too early.
  SoapPeer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    listen(listener_, 16);
    thread_ = std::thread([this] { Serve(); });
  }
  // The order matters: Serve sees the flag after its current poll or answer, join waits for that,
  // and only then is the descriptor closed that the thread was still using.
  ~SoapPeer() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  // Needs no lock, since the port is set before the thread starts and does not change afterwards.
  int port() const { return port_; }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Returns a copy made under the lock, so the caller can read it while the thread goes on adding.
  std::vector<std::string> Bodies() {
    std::lock_guard<std::mutex> hold(mutex_);
    return bodies_;
  }
  // The request lines and headers of the requests received, in order.
  std::vector<std::string> Heads() {
    std::lock_guard<std::mutex> hold(mutex_);
    return heads_;
  }
  // Empties both lists under one lock, so that entry i of each keeps belonging to the same
  // request.
  void Clear() {
    std::lock_guard<std::mutex> hold(mutex_);
    bodies_.clear();
    heads_.clear();
  }

 private:
  // Inserts the body verbatim, so the tests can expect exactly this text once the forwarder has
  // extracted it.
  static std::string Envelope(const std::string& body) {
    return "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
           "<SOAP-ENV:Body>" +
           body + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
  }
  // Handles one connection at a time. The 100 ms limit on poll makes the loop look at stop_ even
  // when nobody connects; a blocking accept would keep the destructor waiting.
  void Serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 100) != 1) continue;
      int client = accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      Answer(client);
      close(client);
    }
  }
  // Reads one request, records it and answers by its path. If the client closes early or stays
  // silent for 5 seconds, it returns without an answer and without recording anything.
  void Answer(int client) {
    std::string request;
    char chunk[4096];
    std::size_t headerEnd = std::string::npos;
    std::size_t length = 0;
    while (true) {
      pollfd p{client, POLLIN, 0};
      if (poll(&p, 1, 5000) != 1) return;
      ssize_t n = read(client, chunk, sizeof chunk);
      if (n <= 0) return;
      // A read may end anywhere, even inside the blank line after the headers, so the pieces are
      // collected and the search runs over the whole text so far.
      request.append(chunk, static_cast<std::size_t>(n));
      if (headerEnd == std::string::npos) {
        headerEnd = request.find("\r\n\r\n");
        if (headerEnd == std::string::npos) continue;
        std::size_t at = request.find("Content-Length: ");
        // The 16 skips the header name, the colon and the blank. Without the header the body
        // counts as empty and the request is complete at the end of its headers.
        length = at == std::string::npos ? 0 : std::strtoul(request.c_str() + at + 16, nullptr, 10);
      }
      // The 4 covers the two line ends that close the headers. With headerEnd at 200 and a length
      // of 150, the request is complete at 354 bytes.
      if (request.size() >= headerEnd + 4 + length) break;
    }
    // Skips the five characters of the method and its blank. In a request line for /body the next
    // blank is at index 10, so five characters from index 5 are taken.
    std::string path = request.substr(5, request.find(' ', 5) - 5);
    {
      // Recorded before the answer is written, so a test that has its reply finds the request in
      // the lists. The block releases the lock before the write.
      std::lock_guard<std::mutex> hold(mutex_);
      bodies_.push_back(request.substr(headerEnd + 4, length));
      // Keeps the line end of the last header, so a search for a header with its line end works
      // wherever the header stands.
      heads_.push_back(request.substr(0, headerEnd + 2));
    }
    std::string status = "200 OK";
    std::string body;
    if (path == "/body") {
      body = Envelope("<Answer n=\"1\">one</Answer><More/>");
    } else if (path == "/empty") {
      body = Envelope("");
    } else if (path == "/nobody") {
      body = "<Plain>no envelope</Plain>";
    } else if (path == "/fault") {
      // Same status as the last branch, but with an envelope. The two together show that the body,
      // not the status alone, decides whether an answer is usable.
      status = "500 Internal Server Error";
      body = Envelope("<SOAP-ENV:Fault><faultstring>peer says no</faultstring></SOAP-ENV:Fault>");
    } else {
      status = "500 Internal Server Error";
      body = "broken";
    }
    std::string answer = "HTTP/1.1 " + status +
                         "\r\nContent-Type: text/xml\r\nConnection: close\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body;
    ssize_t ignored = write(client, answer.data(), answer.size());
    (void)ignored;
  }

  int listener_ = -1;
  int port_ = 0;
  // Atomic because the destructor sets it in one thread while Serve reads it in another.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  // This list and the next are filled by the server thread and read by the tests, so each access
  // holds mutex_.
  std::vector<std::string> bodies_;
  std::vector<std::string> heads_;
};

// An array rather than a pointer, so that sizeof minus 1 for the closing null gives its length in
// the last test.
const char kForwarded[] =
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"urn:e\"><SOAP-ENV:Body><QX_Get><object>Disk</object>"
    "<attribute>Mount_Point</attribute></QX_Get></SOAP-ENV:Body></SOAP-ENV:Envelope>";

// The tests share one peer and the environment of the process. A test that changes VWP_LISTEN or
// ZWB_ROUTE_ALLOW has to put it back, or later forwards would be refused.
class RouteTest : public CompoundTest {
 protected:
  static SoapPeer& Peer() {
    // Created on first use and deliberately not deleted, so the peer serves the whole run and its
    // thread is not joined while the process exits.
    static SoapPeer* peer = new SoapPeer();
    return *peer;
  }
  static void SetUpTestSuite() {
    CompoundTest::SetUpTestSuite();
    // The final 1 makes setenv replace a value that is already in the environment, so the tests do
    // not depend on the caller's settings.
    setenv("ZWB_ROUTE_TIMEOUT", "10", 1);
    // This process's own (configured) listener: a port nobody uses here.
    setenv("VWP_LISTEN", "127.0.0.1:1", 1);
  }
  // The peer outlives each test, so requests of the one before would otherwise be counted in the
  // next.
  void SetUp() override { Peer().Clear(); }
  // Builds one request element for the given path. Tests join several of them to send more than
  // one envelope in a single redirect.
  std::string Route(const std::string& path) {
    return "<request endpoint=\"" + Peer().Url(path) + "\">" + kForwarded + "</request>";
  }
};

TEST_F(RouteTest, AnswersAreAddedByTheirBody) {
  struct Case {
    const char* name;
    std::string requests;
    std::string reply;
    std::string error;
  };
  // Reply and error are checked independently. The missing-endpoint case expects both, because the
  // loop goes on to the next request and the first error stays set. The fault case expects no
  // error: its status is 500, but the envelope is passed on like an ordinary one.
  const Case cases[] = {
      {"body content extracted", Route("/body"), "<Answer n=\"1\">one</Answer><More/>", ""},
      {"empty body adds nothing", Route("/empty"), "", ""},
      {"answer without a body is added whole", Route("/nobody"), "<Plain>no envelope</Plain>", ""},
      {"a fault answer is added like any answer", Route("/fault"),
       "<SOAP-ENV:Fault><faultstring>peer says no</faultstring></SOAP-ENV:Fault>", ""},
      {"two envelopes in order", Route("/body") + Route("/nobody"),
       "<Answer n=\"1\">one</Answer><More/><Plain>no envelope</Plain>", ""},
      {"an error answer without an envelope fails", Route("/broken"), "",
       "Unable to redirect SOAP request."},
      {"missing endpoint, the next is still forwarded",
       std::string("<request>") + kForwarded + "</request>" + Route("/body"),
       "<Answer n=\"1\">one</Answer><More/>",
       "No endpoint attribute specified for QX_Redirect request."},
      {"missing envelope", "<request endpoint=\"" + Peer().Url("/body") + "\"><x/></request>", "",
       "Unable to redirect SOAP request - SOAP-ENV:Envelope element missing."},
      {"unreachable endpoint",
       std::string("<request endpoint=\"http://127.0.0.1:9/\">") + kForwarded + "</request>", "",
       "Unable to redirect SOAP request."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    std::string reply = Soap(server, "<QX_Redirect>" + c.requests + "</QX_Redirect>");
    EXPECT_EQ(reply, c.reply);
    EXPECT_EQ(Error(server), c.error);
    if (!c.error.empty()) {
      EXPECT_TRUE(server.getErrorFlags() & WSQL_HttpServer::kClientError);
    }
  }
}

TEST_F(RouteTest, ForwardedEnvelopeIsTheEmbeddedOne) {
  FakeHttpServer server;
  Soap(server, "<QX_Redirect>" + Route("/body") + "</QX_Redirect>");
  std::vector<std::string> bodies = Peer().Bodies();
  // Stops the test if nothing arrived, since bodies[0] would then read past the end of an empty
  // vector.
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0], kForwarded);
}

// Here the endpoint stands on the redirect element inside the request, not on a request element of
// its own, and the answer gets the frame of the enclosing request.
TEST_F(RouteTest, RedirectSubRequestIsFramed) {
  FakeHttpServer server;
  std::string reply =
      Soap(server, "<QX_Export><filename>x</filename><request id=\"r\"><QX_Redirect endpoint=\"" +
                       Peer().Url("/body") + "\">" + kForwarded +
                       "</QX_Redirect></request></QX_Export>");
  EXPECT_FALSE(server.isRequestErrorSet()) << Error(server);
  EXPECT_EQ(reply, "<XML ID=\"r\"><Answer n=\"1\">one</Answer><More/></XML>");
}

TEST_F(RouteTest, OwnListenerIsNeverForwardedTo) {
  const std::string port = std::to_string(Peer().port());
  struct Case {
    const char* name;
    std::string listen;
    std::string endpoint;
    bool own;
  };
  const Case cases[] = {
      {"same address and port", "127.0.0.1:" + port, "http://127.0.0.1:" + port + "/x", true},
      {"host name of the address", "127.0.0.1:" + port, "http://localhost:" + port + "/", true},
      {"wildcard listener", "0.0.0.0:" + port, "http://127.0.0.1:" + port + "/", true},
      {"TLS entry among others", "127.0.0.1:1,127.0.0.1:" + port + "s",
       "https://user@127.0.0.1:" + port + "/", true},
      {"IPv4-mapped IPv6", "127.0.0.1:" + port, "http://[::ffff:127.0.0.1]:" + port + "/", true},
      {"decimal IPv4", "127.0.0.1:" + port, "http://2130706433:" + port + "/", true},
      {"hex and short IPv4", "127.0.0.1:" + port, "http://0x7f.1:" + port + "/", true},
      {"octal IPv4", "127.0.0.1:" + port, "http://0177.0.0.01:" + port + "/", true},
      {"host name in capitals", "127.0.0.1:" + port, "http://LOCALHOST:" + port + "/", true},
      {"unspecified target address", "127.0.0.1:" + port, "http://0.0.0.0:" + port + "/", true},
      {"IPv6 wildcard listener", "[::]:" + port, "http://127.0.0.1:" + port + "/", true},
      {"listener named by host name", "localhost:" + port, "http://127.0.0.1:" + port + "/", true},
      {"IPv6 loopback listener", "[::1]:" + port, "http://[0:0::1]:" + port + "/", true},
      {"default port of the scheme", "127.0.0.1:80", "http://127.0.0.1/", true},
      {"another port", "127.0.0.1:1", "http://127.0.0.1:" + port + "/body", false},
      {"another loopback address", "127.0.0.2:" + port, "http://127.0.0.1:" + port + "/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The listener changes with each case, so the check has to read the variable anew on each
    // call.
    setenv("VWP_LISTEN", c.listen.c_str(), 1);
    EXPECT_EQ(WSQL_RouteRequest::isOwnListener(c.endpoint.c_str()), c.own);
  }
  // Declares the peer's own address as this process's listener. The peer would answer on /body, so
  // an empty reply can only come from the refusal.
  setenv("VWP_LISTEN", ("127.0.0.1:" + port).c_str(), 1);
  Peer().Clear();
  FakeHttpServer server;
  std::string reply = Soap(server, "<QX_Redirect>" + Route("/body") + "</QX_Redirect>");
  // Put back to the value of the suite, because the environment outlives this test and later ones
  // forward to this very peer.
  setenv("VWP_LISTEN", "127.0.0.1:1", 1);
  EXPECT_EQ(Error(server), "Unable to redirect SOAP request.");
  EXPECT_EQ(Detail(server), Peer().Url("/body"));
  EXPECT_EQ(reply, "");
  // The refusal must come before anything is sent: an error alone could also follow a request that
  // had already reached the peer.
  EXPECT_TRUE(Peer().Bodies().empty());
}

// ZWB_PEERS: the base URL of a server id; malformed pairs name no server.
TEST(ResumeForward, PeerListGivesTheBaseUrlOfAnId) {
  // Mixes blanks, commas and a tab as separators. The malformed entries are an id that is no
  // number, a missing id, an empty URL, an id with leading zeros and a number without an equals
  // sign.
  const char* list =
      " 1=http://10.0.0.1:8181, 2=http://10.0.0.2:8181/\t12=https://h:1 x=http://x "
      "=http://y 3= 004=http://z 5";
  struct Case {
    const char* peers;
    unsigned id;
    const char* base;
  };
  // Ids are compared whole, so 1 must not pick up the entry of 12, and 004 does not stand for 4.
  // The URL comes back as written, including the closing slash for id 2. An unknown id, an unset
  // list and an empty one give an empty string.
  const Case cases[] = {
      {list, 1, "http://10.0.0.1:8181"},
      {list, 2, "http://10.0.0.2:8181/"},
      {list, 12, "https://h:1"},
      {list, 3, ""},
      {list, 4, ""},
      {list, 5, ""},
      {list, 6, ""},
      {nullptr, 1, ""},
      {"", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + " in " + (c.peers ? c.peers : "(unset)"));
    EXPECT_EQ(WSQL_PeerBase(c.peers, c.id), c.base);
  }
}

TEST(RouteTargets, AllowListPatterns) {
  // The fields are the host as named in the endpoint, the port and the resolved addresses. Name
  // and address differ here, so a case shows which of them a pattern matched.
  WSQL_Target peer{"peer.example.com", 8080, {"192.0.2.7"}};
  WSQL_Target v6{"::1", 8181, {"::1"}};
  struct Case {
    const char* patterns;
    const WSQL_Target* target;
    bool allowed;
  };
  // An unset or blank list allows the target, while a lone dash matches nothing and so refuses it.
  // Names are compared whole and without regard to case, a star stands for the rest, and 192.0.2.*
  // fits through the address. A pattern without a port fits whatever the port is; an IPv6 address
  // needs brackets before a port can follow.
  const Case cases[] = {
      {nullptr, &peer, true},
      {" ", &peer, true},
      {"peer.example.com", &peer, true},
      {"PEER.example.com:8080", &peer, true},
      {"other.example.com, *.example.com:*", &peer, true},
      {"192.0.2.*", &peer, true},
      {"peer.example.com:8081", &peer, false},
      {"peer.example.co", &peer, false},
      {"example.com", &peer, false},
      {"-", &peer, false},
      {"[::1]:8181", &v6, true},
      {"::1", &v6, true},
      {"[::1]:8180", &v6, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patterns ? c.patterns : "(unset)");
    EXPECT_EQ(WSQL_TargetAllowed(c.patterns, *c.target), c.allowed);
  }
}

TEST_F(RouteTest, AllowListConfinesForwards) {
  const std::string port = std::to_string(Peer().port());
  struct Case {
    std::string allow;
    bool forwarded;
  };
  // The port one above the peer's appears only in the pattern and is not connected to. It shows
  // that a matching address with a different port is still refused.
  const Case cases[] = {
      {"127.0.0.1:" + port, true},
      {"peer.example.com, 127.0.0.*", true},
      {"127.0.0.1:" + std::to_string(Peer().port() + 1), false},
      {"localhost", false},  // the endpoint names 127.0.0.1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.allow);
    setenv("ZWB_ROUTE_ALLOW", c.allow.c_str(), 1);
    Peer().Clear();
    FakeHttpServer server;
    std::string reply = Soap(server, "<QX_Redirect>" + Route("/body") + "</QX_Redirect>");
    // Checks both ends: the number of requests the peer received and the message the client gets.
    EXPECT_EQ(Peer().Bodies().size(), c.forwarded ? 1u : 0u);
    EXPECT_EQ(Error(server), c.forwarded ? "" : "Unable to redirect SOAP request.");
  }
  // The last case leaves a list that refuses the peer, so without this line later tests could not
  // forward to it.
  unsetenv("ZWB_ROUTE_ALLOW");
}

TEST_F(RouteTest, EachForwardCountsOneHopAndTheChainEnds) {
  struct Case {
    const char* incoming;   // null: no header
    const char* forwarded;  // the header the peer sees; null: nothing forwarded
  };
  // A missing header counts as 0, and each forward sends the number plus one: 7 goes out as 8,
  // while an incoming 8 is refused. A malformed value such as "1 2" or "-1" is refused too; taking
  // it for 0 would restart the count and let a chain run on.
  const Case cases[] = {
      {nullptr, "X-WebSQL-Hops: 1\r\n"},
      {"0", "X-WebSQL-Hops: 1\r\n"},
      {"7", "X-WebSQL-Hops: 8\r\n"},
      {"8", nullptr},
      {"9999", nullptr},
      {"-1", nullptr},
      {"1 2", nullptr},
      {"12345", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.incoming ? c.incoming : "(none)");
    Peer().Clear();
    FakeHttpServer server;
    // The fake server is given the name in lower case, while the forwarded header is expected in
    // mixed case. No entry is made for the null case, which differs from an empty value.
    if (c.incoming != nullptr) server.requestHeaders["x-websql-hops"] = c.incoming;
    Soap(server, "<QX_Redirect>" + Route("/body") + "</QX_Redirect>");
    std::vector<std::string> heads = Peer().Heads();
    if (c.forwarded == nullptr) {
      EXPECT_TRUE(heads.empty());
      EXPECT_EQ(Error(server), "Unable to redirect SOAP request.");
    } else {
      ASSERT_EQ(heads.size(), 1u);
      // The expected text ends in the line end, so a count of 1 cannot match the start of a longer
      // number such as 10.
      EXPECT_NE(heads[0].find(c.forwarded), std::string::npos) << heads[0];
      EXPECT_FALSE(server.isRequestErrorSet()) << Error(server);
    }
  }
}

// The connection goes only to the checked addresses, whatever a later lookup would say.
TEST_F(RouteTest, ConnectionIsBoundToTheCheckedAddresses) {
  const std::string port = std::to_string(Peer().port());
  struct Case {
    std::string endpoint;
    std::vector<std::string> addresses;
    int status;
  };
  const Case cases[] = {
      {Peer().Url("/body"), {"127.0.0.1"}, 0},
      {Peer().Url("/body"), {"127.0.0.2"}, ZWB1_SOAP_TRANSPORT},
      {"http://peer.invalid:" + port + "/body", {"127.0.0.1"}, 0},
      {"http://localhost:" + port + "/body", {"::1"}, ZWB1_SOAP_TRANSPORT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint + " " + c.addresses[0]);
    Peer().Clear();
    ZWB1_SoapCall call;
    call.addresses = c.addresses;
    char* response = nullptr;
    int length = 0;
    // The length is passed without the closing null, which would otherwise be sent as part of the
    // body.
    EXPECT_EQ(ZWB1_SoapRequestWith(c.endpoint.c_str(), kForwarded, sizeof kForwarded - 1, &response,
                                   &length, call),
              c.status);
    // Starts as null, so this also holds for the calls that fail without setting it.
    std::free(response);
    // Confirms the status from the other side: a failed call must not have reached the peer.
    EXPECT_EQ(Peer().Bodies().size(), c.status == 0 ? 1u : 0u);
  }
}

}  // namespace
