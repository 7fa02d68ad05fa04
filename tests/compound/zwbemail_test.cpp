// QX_EMail against a real SMTP server on loopback (the aiosmtpd sink of zwbc_smtp.py): the
// received message's envelope, headers, body and attachment, the message note of each get,
// required elements, header injection and an unreachable server.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "compound/zwbc_fixture.h"
#include "foundation/platform/whx1.h"

namespace {

using zwbc_test::CompoundTest;
using zwbc_test::kDiskGet;

// The SMTP sink as a child process: started with the suite, ended by closing its input.
class SmtpSink {
 public:
  // Runs the sink with its standard input and output on two pipes and returns true only once it
  // has printed a port number on its first output line. If the program cannot be run, the child
  // exits with 127, the output pipe reaches its end, the line stays empty and the result is false.
  // pid_ is already set by then, so Stop() still collects that child.
  bool Start(const std::string& outdir) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      // The child must drop its own copy of this write end. With it open, its standard input would
      // not reach end of file when Stop() closes input_.
      close(in[1]);
      close(out[0]);
      execl("/usr/bin/python3", "python3", WEBSQL_TEST_DIR "/zwbc_smtp.py", outdir.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    // The parent gives up the ends the child uses. If out[1] stayed open here, a child that died
    // early would not end the read below, and the wait would last until poll times out.
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    pollfd p{out[0], POLLIN, 0};
    std::string line;
    // The port line may come in pieces, so chunks are added until a newline is seen. Each poll
    // waits at most 15 seconds, and end of file or a read error also ends the loop.
    while (line.find('\n') == std::string::npos && poll(&p, 1, 15000) == 1) {
      char chunk[64];
      ssize_t n = read(out[0], chunk, sizeof chunk);
      if (n <= 0) break;
      line.append(chunk, static_cast<std::size_t>(n));
    }
    close(out[0]);
    // atoi gives 0 for an empty line, which the next line turns into a failed start. A line "5025"
    // gives port 5025.
    port_ = std::atoi(line.c_str());
    return port_ > 0;
  }
  // Closing the pipe gives the sink end of file on its input, its signal to end. It then has 50
  // waits of 0.1 seconds, about 5 seconds, before it is killed. Both members go back to -1, so a
  // second call does nothing.
  void Stop() {
    if (input_ >= 0) close(input_);
    input_ = -1;
    if (pid_ > 0) {
      for (int i = 0; i < 50 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) usleep(100000);
      // Once the loop has collected the child, this call returns -1 and not 0, so only a child
      // that is still running gets SIGKILL.
      if (waitpid(pid_, nullptr, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    pid_ = -1;
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int port_ = 0;
};

// Gathers 6 bits per character and puts out a byte whenever 8 are there. Characters outside the
// alphabet are skipped, which covers the line breaks and the '=' padding of a mail part. For
// "PEEvPg==", P is 15 and E is 4, so value is 964 with 12 bits; 964 >> 4 is 60, the '<' of "<A/>".
// The 4 bits left after the g are dropped.
std::string Base64Decode(const std::string& in) {
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (char c : in) {
    int d;
    if (c >= 'A' && c <= 'Z')
      d = c - 'A';
    else if (c >= 'a' && c <= 'z')
      d = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      d = c - '0' + 52;
    else if (c == '+')
      d = 62;
    else if (c == '/')
      d = 63;
    else
      continue;
    // Old bits are not cleared. They move up and out of the unsigned value, and at most the lowest
    // 12 bits are read.
    value = (value << 6) | static_cast<unsigned>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((value >> bits) & 0xFF);
    }
  }
  return out;
}

// One sink serves the whole suite, and the tests judge a mail by the .eml files found in the
// directory handed to the sink.
class EMailTest : public CompoundTest {
 protected:
  static SmtpSink& Sink() {
    static SmtpSink sink;
    return sink;
  }
  static std::string Mailbox() { return Root() + "/mail"; }
  // The base set-up has to run first because it fills Root(), and Mailbox() lies below it. The
  // mailbox must exist before the sink is started on it.
  static void SetUpTestSuite() {
    CompoundTest::SetUpTestSuite();
    std::filesystem::create_directories(Mailbox());
    ASSERT_TRUE(Sink().Start(Mailbox()));
    setenv("ZWB_MAIL_TIMEOUT", "10", 1);
  }
  // The sink is stopped before the base class removes the directory tree that holds its mailbox.
  static void TearDownTestSuite() {
    Sink().Stop();
    CompoundTest::TearDownTestSuite();
  }
  // Messages of an earlier test would otherwise be counted by Received() and might be the one
  // Mail() returns.
  void SetUp() override { ClearMailbox(); }
  static int Received() {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(Mailbox())) {
      n += entry.path().extension() == ".eml";
    }
    return n;
  }
  // The one message received.
  static std::string Mail() {
    // Directory order is not defined, so the result is certain only with a single message. Callers
    // clear the mailbox first, and most check Received() as well. Without a message the result is
    // empty.
    for (const auto& entry : std::filesystem::directory_iterator(Mailbox())) {
      if (entry.path().extension() == ".eml") return ReadFile(entry.path().string());
    }
    return "";
  }
  static void ClearMailbox() {
    for (const auto& entry : std::filesystem::directory_iterator(Mailbox())) {
      std::filesystem::remove(entry.path());
    }
  }
  // The port is known only after Start() has read it from the sink.
  static std::string Server() { return "127.0.0.1:" + std::to_string(Sink().port()); }
  // The text of the attachment part: the base64 lines after the part's blank line.
  static std::string Attachment(const std::string& mail, const std::string& name) {
    std::size_t at = mail.find("filename=\"" + name + "\"");
    if (at == std::string::npos) return "";
    std::size_t start = mail.find("\r\n\r\n", at);
    // If start is npos, this search also gives npos, so one check below covers both. The next
    // boundary begins with two hyphens, which base64 text cannot contain, so the data cannot be
    // cut short.
    std::size_t end = mail.find("\r\n--", start);
    if (start == std::string::npos || end == std::string::npos) return "";
    return Base64Decode(mail.substr(start + 4, end - start - 4));
  }
};

TEST_F(EMailTest, MailCarriesHeadersBodyAndTheOutput) {
  FakeHttpServer server;
  // Starts at a value other than 0, so the check below proves that Soap() stored a return code.
  int result = -1;
  std::string reply =
      Soap(server,
           "<QX_EMail><server>" + Server() +
               "</server><sender>Ops Desk &lt;ops@example.com&gt;"
               "</sender><receiver>a@example.com, b@example.com</receiver><subject>Disk report"
               "</subject><message>Hello &amp; welcome</message><attachmenttitle>disks.xml"
               "</attachmenttitle><request id=\"1\">" +
               std::string(kDiskGet) +
               "</request>"
               "<request id=\"2\">" +
               kDiskGet + "</request></QX_EMail>",
           &result);
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(server.isRequestErrorSet()) << Error(server);
  // The note appears once for each of the two requests. It stays escaped in the reply, while the
  // mail body carries the plain "Hello & welcome".
  EXPECT_EQ(Count(reply, "<MESSAGE>Hello &amp; welcome</MESSAGE>\n"), 2) << reply;
  ASSERT_GT(Count(reply, "<ROW>"), 0);
  ASSERT_EQ(Received(), 1);
  std::string mail = Mail();
  // The first three lines are the SMTP envelope and end in a bare line feed; the header fields end
  // in CRLF. The envelope sender is the bare address without "Ops Desk", and the receiver list
  // gives one RCPT for each address while the To field keeps the list whole.
  for (const char* expected :
       {"MAIL FROM:ops@example.com\n", "RCPT TO:a@example.com\n", "RCPT TO:b@example.com\n",
        "\r\nFrom: Ops Desk <ops@example.com>\r\n", "\r\nTo: a@example.com, b@example.com\r\n",
        "\r\nSubject: Disk report\r\n", "\r\nDate: ", "\r\nMessage-ID: <",
        "Content-Type: multipart/mixed", "Content-Type: text/plain; charset=utf-8",
        "Hello & welcome", "Content-Type: application/xml",
        "Content-Disposition: attachment; filename=\"disks.xml\""}) {
    EXPECT_NE(mail.find(expected), std::string::npos) << expected << "\n" << mail.substr(0, 800);
  }
  EXPECT_TRUE(Attachment(mail, "disks.xml") == reply);
}

// The element is spelled QX_Email here and QX_EMail elsewhere, so both spellings have to be
// accepted. With no message there is no note in the reply, and with no title the attachment is
// called results.xml.
TEST_F(EMailTest, DefaultsWithoutOptionalElements) {
  FakeHttpServer server;
  std::string reply = Soap(server, "<QX_Email><server>" + Server() +
                                       "</server><sender>ops@example.com</sender><receiver>"
                                       "a@example.com</receiver><request>" +
                                       kDiskGet + "</request></QX_Email>");
  EXPECT_FALSE(server.isRequestErrorSet()) << Error(server);
  EXPECT_EQ(reply.find("<MESSAGE>"), std::string::npos);
  ASSERT_EQ(Received(), 1);
  std::string mail = Mail();
  EXPECT_TRUE(Attachment(mail, "results.xml") == reply) << mail.substr(0, 800);
}

TEST_F(EMailTest, RefusedRequestsSendNothing) {
  const std::string from = "<sender>ops@example.com</sender>";
  const std::string to = "<receiver>a@example.com</receiver>";
  const std::string at = "<server>" + Server() + "</server>";
  struct Case {
    const char* name;
    std::string elements;
    std::string error;
    bool beforeSubRequests;  // refused before any sub-request runs
  };
  // With nothing given, the missing server is the one reported. The two cases marked false may
  // fail after the sub-requests have run, so their rows are not checked.
  const Case cases[] = {
      {"nothing given", "", "Email server name/address missing.", true},
      {"no sender", at + to, "Email sender name missing.", true},
      {"no receiver", at + from, "Email receiver name missing.", true},
      {"server name that is not a host", "<server>127.0.0.1/evil</server>" + from + to,
       "Unable to email data.", true},
      {"sender without an address", at + "<sender>nobody</sender>" + to, "Unable to email data.",
       false},
      {"unreachable server", "<server>127.0.0.1:1</server>" + from + to, "Unable to email data.",
       false},
      // Character references put line breaks into the texts.
      {"subject with a header of its own",
       at + from + to + "<subject>Hi&#13;&#10;Bcc: x@e.com</subject>", "Unable to email data.",
       true},
      {"sender with an SMTP command",
       at + "<sender>ops@example.com&#10;RCPT TO:&lt;x@e.com&gt;</sender>" + to,
       "Unable to email data.", true},
      {"receiver with a line feed", at + from + "<receiver>a@example.com&#10;b@e.com</receiver>",
       "Unable to email data.", true},
      {"server with a line feed", "<server>127.0.0.1&#10;x</server>" + from + to,
       "Unable to email data.", true},
      {"attachment title with a line break",
       at + from + to + "<attachmenttitle>a&#13;X: y</attachmenttitle>", "Unable to email data.",
       true},
      {"this server's own listener", "<server>127.0.0.1:2</server>" + from + to,
       "Unable to email data.", true},
  };
  setenv("VWP_LISTEN", "127.0.0.1:2", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp() runs once for the test and not for each case, so the mailbox is cleared here too.
    ClearMailbox();
    FakeHttpServer server;
    std::string reply =
        Soap(server, "<QX_EMail>" + c.elements + "<request>" + kDiskGet + "</request></QX_EMail>");
    EXPECT_EQ(Error(server), c.error);
    EXPECT_TRUE(server.getErrorFlags() & WSQL_HttpServer::kClientError);
    EXPECT_EQ(Received(), 0);
    // The disk get yields at least one row when it runs, so a reply without rows shows that the
    // refusal came first.
    if (c.beforeSubRequests) {
      EXPECT_EQ(Count(reply, "<ROW>"), 0) << reply;
    }
  }
  unsetenv("VWP_LISTEN");
}

TEST_F(EMailTest, MailServersAreConfined) {
  const std::string port = std::to_string(Sink().port());
  struct Case {
    const char* name;
    std::string setting;  // ZWB_MAIL_SERVERS; empty: unset
    std::string server;
    bool sent;
  };
  const Case cases[] = {
      {"unset: any server", "", Server(), true},
      {"named server", "127.0.0.1:" + port, Server(), true},
      {"pattern among others", "mail.example.com, 127.0.0.*", Server(), true},
      {"the decimal spelling of an admitted address", "127.0.0.1", "2130706433:" + port, true},
      {"another server", "mail.example.com", Server(), false},
      {"another port", "127.0.0.1:25", Server(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearMailbox();
    if (c.setting.empty()) {
      unsetenv("ZWB_MAIL_SERVERS");
    } else {
      // The setting changes between requests of one process, so it has to take effect without a
      // restart.
      setenv("ZWB_MAIL_SERVERS", c.setting.c_str(), 1);
    }
    FakeHttpServer server;
    Soap(server, "<QX_EMail><server>" + c.server +
                     "</server><sender>ops@example.com</sender>"
                     "<receiver>a@example.com</receiver><request>" +
                     kDiskGet + "</request></QX_EMail>");
    EXPECT_EQ(Received(), c.sent ? 1 : 0);
    EXPECT_EQ(Error(server), c.sent ? "" : "Unable to email data.");
  }
  unsetenv("ZWB_MAIL_SERVERS");
}

// Line breaks never reach a header field: the request document drops character data made
// only of line breaks, and the mail call refuses any that another caller passes.
TEST_F(EMailTest, LineBreaksInHeaderFieldsAreRefused) {
  const std::string server = Server();
  struct Case {
    const char* name;
    const char* receiver;
    const char* sender;
    const char* subject;
    const char* title;
  };
  const Case cases[] = {
      {"subject", "a@example.com", "ops@example.com", "Hi\r\nBcc: x@example.com", nullptr},
      {"receiver", "a@example.com\nBcc: x@example.com", "ops@example.com", nullptr, nullptr},
      {"sender", "a@example.com", "ops@example.com\r\nX: y", nullptr, nullptr},
      {"attachment title", "a@example.com", "ops@example.com", nullptr, "a\r\nX: y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearMailbox();
    // Calls the mail function directly, so the checks made on a QX_EMail request play no part and
    // its own refusal is what is tested.
    EXPECT_EQ(WHX_SendMail(0, server.c_str(), c.receiver, c.sender, c.subject, "body", c.title,
                           "<A/>", 4),
              WHX_REFUSED);
    EXPECT_EQ(Received(), 0);
  }
  ClearMailbox();
  // The body may hold line breaks; a subject beyond ASCII goes encoded.
  ASSERT_EQ(WHX_SendMail(0, server.c_str(), "a@example.com", "ops@example.com",
                         "Gr\xC3\xBC\xC3\x9F", "line 1\r\nline 2", nullptr, "<A/>", 4),
            0);
  std::string mail = Mail();
  // The subject is the six UTF-8 bytes 47 72 C3 BC C3 9F, which make eight base64 characters
  // without padding.
  EXPECT_NE(mail.find("Subject: =?UTF-8?B?R3LDvMOf?="), std::string::npos) << mail;
  EXPECT_NE(mail.find("line 1\r\nline 2"), std::string::npos) << mail;
  EXPECT_EQ(Attachment(mail, "results.xml"), "<A/>");

  // A body line of its own "." cannot end the message and start SMTP commands.
  ClearMailbox();
  // SMTP ends the message at a line holding only a dot. Sent as it stands, that line would turn
  // the rest of the body into commands and add a second receiver.
  ASSERT_EQ(
      WHX_SendMail(0, server.c_str(), "a@example.com", "ops@example.com", "dot",
                   "before\r\n.\r\nRCPT TO:<x@example.com>\r\nDATA\r\nafter", nullptr, "<A/>", 4),
      0);
  ASSERT_EQ(Received(), 1);
  mail = Mail();
  // The message itself uses CRLF, so the first pair of bare line feeds is the end of the envelope
  // lines. Comparing them whole shows there is no further RCPT, and finding "after" shows that the
  // body was not cut at the dot.
  std::string envelope = mail.substr(0, mail.find("\n\n"));
  EXPECT_EQ(envelope, "MAIL FROM:ops@example.com\nRCPT TO:a@example.com") << mail;
  EXPECT_NE(mail.find("after"), std::string::npos) << mail;
}

}  // namespace
