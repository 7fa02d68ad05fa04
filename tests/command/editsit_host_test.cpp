// The websql editsit host end to end against a stub web-services server: the QX_SQL requests
// it sends, the authorisation step, faults and transport failures, the prompt, the command
// line, and the messages it prints.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/cmxeditsit_httpstub.h"
#include "support/gcc_warnings.h"

namespace {

// The tests drive the built program as a separate process, through this path. SetUp skips a test
// when the path is not executable.
const std::string kBinary = std::string(WEBSQL_BINARY_DIR) + "/tools/websql/websql";

// A file that cannot be opened reads as an empty string, so callers cannot tell a missing file
// from an empty one.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string fixture(const std::string& name) {
  return readFile(std::string(WEBSQL_TEST_DIR) + "/replies/" + name);
}

// Makes one shell word of the text. Inside single quotes the shell takes everything literally
// except the quote itself, so each quote closes the string, adds an escaped quote and opens it
// again: it's becomes 'it'\''s'.
std::string quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// exitCode is -1 when the command did not end by a normal exit; otherwise it is the code the shell
// reports.
struct HostRun {
  int exitCode;
  std::string out;
  std::string err;
};

// This run's own directory for the host's input and output: other test programs, and other
// checkouts' runs of this one, share the temporary directory at the same time.
const std::string& scratch() {
  // A function-local static: the directory is made on the first call, shared by all later calls,
  // and removed when the test program ends.
  static const struct Scratch {
    Scratch() : dir(::testing::TempDir() + "/editsit_host_XXXXXX") {
      // mkdtemp replaces the six X characters in place, so dir holds the real name afterwards.
      EXPECT_NE(mkdtemp(dir.data()), nullptr) << dir;
    }
    ~Scratch() {
      // With an error_code, remove_all reports a failure there instead of throwing, which a
      // destructor must not do.
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
    std::string dir;
  } scratch;
  return scratch.dir;
}

// Runs the program through the shell with its three streams tied to files in scratch(). args are
// quoted here, but env is inserted as it is so that it can hold several NAME=value assignments;
// the caller must quote their values. Every run reuses the same three files, so runs must follow
// one another, and the output is read back before returning.
HostRun runWebsql(const std::vector<std::string>& args, const std::string& env,
                  const std::string& input = "") {
  const std::string& dir = scratch();
  std::string in = dir + "/editsit_host_in", out = dir + "/editsit_host_out",
              err = dir + "/editsit_host_err";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the shell opens it for reading.
  std::ofstream(in, std::ios::binary) << input;
  // A ZWB_TRACE set where the tests are started is taken out, so that it cannot influence the
  // runs.
  std::string command = "env -u ZWB_TRACE " + env + " " + quote(kBinary);
  WEBSQL_RESTRICT_FALSE_POSITIVE_BEGIN
  for (const std::string& a : args) command += " " + quote(a);
  WEBSQL_RESTRICT_FALSE_POSITIVE_END
  command += " <" + quote(in) + " >" + quote(out) + " 2>" + quote(err);
  // std::system returns a wait status, not an exit code, so the code has to be taken out with the
  // W macros.
  int status = std::system(command.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(out), readFile(err)};
}

// Puts the subcommand in front and supplies the URL and the credentials that the request checks
// look for. env follows those settings on the command line, so it can add to them or override
// them.
HostRun runEditsit(std::vector<std::string> args, const std::string& url,
                   const std::string& input = "", const std::string& env = "") {
  args.insert(args.begin(), "editsit");
  return runWebsql(
      args, "WEBSQL_URL=" + quote(url) + " WEBSQL_USER=joe WEBSQL_PASSWORD=secret " + env, input);
}

// Recognises the authorisation step. Its WHERE 1 = 0 matches no row, and no other statement
// expected in these tests has this text, so the stubs can answer it apart from the real update.
bool isProbe(const CmxHttpStub::Request& request) {
  return request.body.find("<sql>UPDATE Q9SRV.TSITDESC SET SITNAME = SITNAME WHERE 1 = 0</sql>") !=
         std::string::npos;
}

// Only the start of the note, without the number of changes, so that one search shows its absence
// whatever the count.
const char kStayInEffect[] = "Statements sent before the failure stay in effect";

// Answers like the hub: the situation S exists, it has one access-list row, changes succeed.
CmxHttpStub::Answer hub(const CmxHttpStub::Request& request) {
  const std::string& body = request.body;
  if (isProbe(request)) return {200, fixture("done.xml")};
  if (body.find("FROM Q9SRV.TSITDESC WHERE SITNAME ='S'") != std::string::npos) {
    return {200, fixture("sit_found.xml")};
  }
  // The DELETE also contains "FROM Q9SRV.TOBJACCL WHERE", but goes on with SYSTEM.PARMA instead of
  // OBJNAME. It therefore falls through to the plain success answer below, as the update and the
  // insert do.
  if (body.find("FROM Q9SRV.TOBJACCL WHERE OBJNAME ='S'") != std::string::npos) {
    return {200, fixture("objaccl_row.xml")};
  }
  return {200, fixture("done.xml")};
}

// The text goes into the XML unescaped, so a caller must write markup characters as entities, such
// as &amp; for an ampersand.
std::string fault(const std::string& text) {
  return "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
         "<SOAP-ENV:Body><SOAP-ENV:Fault>\n<faultcode>SOAP-ENV:Client</faultcode>\n"
         "<faultstring>" + text + "</faultstring></SOAP-ENV:Fault></SOAP-ENV:Body>"
         "</SOAP-ENV:Envelope>";
}

class EditsitHostTest : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so a build without the program reports
  // skipped tests, not failures.
  void SetUp() override {
    if (access(kBinary.c_str(), X_OK) != 0) GTEST_SKIP() << "websql is not built: " << kBinary;
  }
};

TEST_F(EditsitHostTest, SendsEachStatementAsQxSql) {
  CmxHttpStub stub(hub);
  // DESC changes the TEXT column of the situation, while DISTRIBUTION replaces access-list rows by
  // a delete and an insert. The markup characters in the DESC value show how a statement is
  // carried in XML, and -f leaves out the prompt.
  HostRun run = runEditsit({"-s", "S", "-f", "-p", "DESC=x&y<z>", "DISTRIBUTION=A"}, stub.url());
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "CMX005I The situation S was changed on the hub.\n");

  auto requests = stub.requests();
  // An ASSERT, because the checks below index up to requests[5].
  ASSERT_EQ(requests.size(), 6u);  // authorisation, select, access select, update, delete, insert
  const std::string credentials = "<QX_SQL><userid>joe</userid><password>secret</password>";
  for (const auto& r : requests) EXPECT_NE(r.body.find(credentials), std::string::npos) << r.body;
  // The authorisation step is a change of no row, judged by the hub like the update.
  EXPECT_TRUE(isProbe(requests[0])) << requests[0].body;
  EXPECT_NE(requests[0].body.find("<table>Q9SRV.TSITDESC</table>"), std::string::npos);
  EXPECT_NE(requests[1].body.find("<table>Q9SRV.TSITDESC</table><sql>SELECT SITNAME FROM "
                                  "Q9SRV.TSITDESC WHERE SITNAME ='S'</sql>"),
            std::string::npos)
      << requests[1].body;
  EXPECT_NE(requests[2].body.find("<table>Q9SRV.TOBJACCL</table><sql>SELECT ACTIVATION,"),
            std::string::npos);
  // A statement in a CDATA section goes as it is.
  EXPECT_NE(requests[3].body.find("<table>Q9SRV.TSITDESC</table><sql><![CDATA[UPDATE "
                                  "Q9SRV.TSITDESC SET TEXT=N\"x&y<z>\"  WHERE "
                                  "SYSTEM.PARMA('QIBUSER','&QIBUSER',10)"),
            std::string::npos)
      << requests[3].body;
  // Any other statement is escaped.
  EXPECT_NE(requests[4].body.find("<table>Q9SRV.TOBJACCL</table><sql>DELETE FROM Q9SRV.TOBJACCL "
                                  "WHERE SYSTEM.PARMA('QIBUSER','&amp;QIBUSER',10)"),
            std::string::npos)
      << requests[4].body;
  // The insert is escaped like the delete: its &QIBUSER must arrive as &amp;QIBUSER.
  EXPECT_NE(requests[5].body.find("<table>Q9SRV.TOBJACCL</table><sql>INSERT INTO "
                                  "Q9SRV.TOBJACCL(ACTIVATION"),
            std::string::npos)
      << requests[5].body;
  EXPECT_NE(requests[5].body.find("\"&amp;QIBUSER\""), std::string::npos);
}

// Each case fails at the authorisation step or at the situation select, and the request count
// shows that the host stops there.
TEST_F(EditsitHostTest, FaultsAndRefusals) {
  struct Case {
    const char* name;
    std::string probeAnswer;       // answer to the authorisation step
    std::string selectAnswer;      // answer to the situation select
    std::vector<std::string> err;  // expected in standard error, in this order
    // Counts the authorisation step too: 1 means that the select was never sent, 2 that it was the
    // last request.
    int requests;
  };
  // The third case also checks how fault text is printed. The newline and the escape character
  // each become one space, which gives the two spaces before "[2J", and &amp; is decoded to an
  // ampersand.
  const Case cases[] = {
      {"logon refused",
       fault("TRV logon validation failed."),
       "",
       {"SOAP fault from the hub: TRV logon validation failed.\n",
        "CMX002E You are not authorised"},
       1},
      {"user on the query list only",
       fault("Hub User Access List Validation Failed."),
       "",
       {"SOAP fault from the hub: Hub User Access List Validation Failed.\n",
        "CMX002E You are not authorised"},
       1},
      // Not a refusal: the failure is the first statement's outcome, which is not sent again.
      {"other fault on the authorisation step",
       fault("Unable to connect\n\x1b[2J to TRV &amp; co."),
       "",
       {"SOAP fault from the hub: Unable to connect  [2J to TRV & co.\n", "CMX014E"},
       1},
      {"fault on the select",
       fixture("done.xml"),
       fault("Unable to connect to TRV."),
       {"SOAP fault from the hub: Unable to connect to TRV.\n", "CMX014E"},
       2},
      {"situation missing",
       fixture("done.xml"),
       fixture("sit_missing.xml"),
       {"CMX003E The situation S does not exist on the hub."},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh stub for each case keeps the request counts apart. The lambda refers to c, which
    // outlives the stub.
    CmxHttpStub stub([&](const CmxHttpStub::Request& request) {
      return CmxHttpStub::Answer{200, isProbe(request) ? c.probeAnswer : c.selectAnswer};
    });
    // Without --force: a refusal comes before any prompt.
    HostRun run = runEditsit({"-s", "S", "-p", "DESC=x"}, stub.url(), "y\n");
    EXPECT_EQ(run.exitCode, 1);
    // Each search starts where the previous text was found, which enforces the order. Once a text
    // is missing, at is npos and the searches after it fail as well.
    size_t at = 0;
    for (const std::string& text : c.err) {
      at = run.err.find(text, at);
      EXPECT_NE(at, std::string::npos) << text << " in " << run.err;
    }
    // No change was acknowledged in these cases, so the note about earlier changes must not
    // appear.
    EXPECT_EQ(run.err.find(kStayInEffect), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(static_cast<int>(stub.requests().size()), c.requests);
  }
}

TEST_F(EditsitHostTest, TransportFailuresNameTheCause) {
  // A port bound without a listener refuses connections, and no other program can take it
  // while the test runs.
  int refusing = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(refusing, 0);
  // Zero-initialised, so the port is 0 and bind picks a free one; getsockname below reads back
  // which.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(refusing, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(getsockname(refusing, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string closed =
      "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/websql";
  CmxHttpStub notFound([](const CmxHttpStub::Request&) {
    return CmxHttpStub::Answer{404, "<html>no such service</html>"};
  });
  // Accepts the request but gives no answer, so the run can end only by the time-out of one second
  // set below.
  CmxHttpStub silent([](const CmxHttpStub::Request&) {
    CmxHttpStub::Answer answer;
    answer.silent = true;
    return answer;
  });
  struct Case {
    const char* name;
    std::string url;
    // The whole text between the program's prefix and the CMX014E line. It usually starts with the
    // URL, but an address without a scheme is reported as a bad WEBSQL_URL setting instead.
    std::string reason;
  };
  const Case cases[] = {
      {"connection refused", closed, closed + ": connection refused"},
      {"time-out", silent.url(), silent.url() + ": no answer within 1 second (ZWB_ROUTE_TIMEOUT)"},
      {"HTTP status", notFound.url(), notFound.url() + ": HTTP status 404 without a SOAP envelope"},
      {"not an http URL", "127.0.0.1:8181/websql",
       "WEBSQL_URL \"127.0.0.1:8181/websql\": not an http or https URL"},
      {"malformed URL", "http://127.0.0.1:80:80/websql",
       "http://127.0.0.1:80:80/websql: not a valid URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostRun run = runEditsit({"-s", "S", "-f", "-p", "DESC=x"}, c.url, "", "ZWB_ROUTE_TIMEOUT=1");
    EXPECT_EQ(run.exitCode, 1);
    // Compared as a whole, so any extra line in standard error fails the test.
    EXPECT_EQ(run.err, "websql editsit: " + c.reason +
                           "\nCMX014E The exchange with the hub failed (see the reason above).\n");
    EXPECT_EQ(run.out, "");
  }
  // The failed authorisation step is the only attempt.
  EXPECT_EQ(notFound.requests().size(), 1u);
  EXPECT_EQ(silent.requests().size(), 1u);
  // The socket has to stay open until the loop is done, because it is what keeps the port
  // reserved.
  close(refusing);
}

WEBSQL_UNINITIALIZED_FALSE_POSITIVE_BEGIN
TEST_F(EditsitHostTest, ChangesInEffectAfterAFailure) {
  struct Case {
    const char* name;
    std::vector<std::string> pairs;
    // Searched for in the raw request body, so it must single out one statement. "SET TEXT" keeps
    // the update apart from the authorisation step, which sets SITNAME.
    const char* failing;  // text of the statement whose answer fails
    CmxHttpStub::Answer answer;
    std::string message;
    const char* inEffect;  // expected note, or null for none
  };
  // Changes are sent in the order update, delete, insert. A failing insert therefore leaves 2
  // acknowledged changes and a failing delete leaves 1. The authorisation step and the selects are
  // not counted, so a failure of the first change or of a select brings no note.
  const Case cases[] = {
      {"insert after update and delete",
       {"DESC=x", "DISTRIBUTION=A"},
       "INSERT INTO",
       {404, "gone"},
       "CMX014E",
       "Statements sent before the failure stay in effect (2 changes were acknowledged by the "
       "hub).\n"},
      {"delete refused after the update",
       {"DESC=x", "DISTRIBUTION=A"},
       "DELETE FROM",
       {200, fixture("not_result.xml")},
       "CMX009E",
       "Statements sent before the failure stay in effect (1 change was acknowledged by the "
       "hub).\n"},
      {"the only update refused",
       {"DESC=x"},
       "UPDATE Q9SRV.TSITDESC SET TEXT",
       {200, fixture("not_result.xml")},
       "CMX009E",
       nullptr},
      {"access-list select fails",
       {"DISTRIBUTION=A"},
       "FROM Q9SRV.TOBJACCL WHERE",
       {200, fault("Unable to connect to TRV.")},
       "CMX014E",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fails the chosen statement and leaves all the others to hub(), so that the run gets as far
    // as that statement.
    CmxHttpStub stub([&](const CmxHttpStub::Request& request) {
      if (request.body.find(c.failing) != std::string::npos) return c.answer;
      return hub(request);
    });
    std::vector<std::string> args = {"-s", "S", "-f", "-p"};
    args.insert(args.end(), c.pairs.begin(), c.pairs.end());
    HostRun run = runEditsit(args, stub.url());
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // The note must be the very end of standard error. std::min keeps the start of substr in range
    // when the output is shorter than the note; the whole output is then compared and the check
    // fails cleanly.
    if (c.inEffect) {
      EXPECT_EQ(run.err.substr(run.err.size() - std::min(run.err.size(), std::strlen(c.inEffect))),
                c.inEffect)
          << run.err;
    } else {
      EXPECT_EQ(run.err.find(kStayInEffect), std::string::npos) << run.err;
    }
  }
}
WEBSQL_UNINITIALIZED_FALSE_POSITIVE_END

TEST_F(EditsitHostTest, CommandLine) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    std::string out;  // expected in standard output
    std::string err;  // expected in standard error
  };
  // Command-line errors give exit code 2, while hub and file failures in the other tests give 1.
  // The position of a bare word matters: after -p it is read as another pair and lacks a value,
  // before -p it is an unexpected argument.
  const Case cases[] = {
      {"unknown option",
       {"editsit", "-s", "S", "--bogus", "-p", "DESC=x"},
       2,
       "",
       "websql editsit: unknown option --bogus\n"},
      {"property without value",
       {"editsit", "-s", "S", "-p", "DESC"},
       2,
       "",
       "websql editsit: --property: the value is missing in 'DESC'"},
      {"option without value",
       {"editsit", "-p", "DESC=x", "-s"},
       2,
       "",
       "websql editsit: the value of --situation is missing"},
      {"argument after the pairs",
       {"editsit", "-s", "S", "-p", "DESC=x", "stray"},
       2,
       "",
       "websql editsit: --property: the value is missing in 'stray'"},
      {"stray argument",
       {"editsit", "-s", "S", "stray", "-p", "DESC=x"},
       2,
       "",
       "websql editsit: unexpected argument 'stray'\n"},
      {"editsit help", {"editsit", "--help"}, 0, "Usage: websql editsit [OPTIONS]", ""},
      {"editsit help names its settings", {"editsit", "--help"}, 0, "ZWB_ROUTE_TIMEOUT", ""},
      {"editsit version", {"editsit", "--version"}, 0, "websql ", ""},
      {"hub help", {"hub", "--help"}, 0, "ZWB_HUB_STORES", ""},
      {"hub init help", {"hub", "init", "--help"}, 0, "Usage: websql hub init [OPTIONS] NAME", ""},
      {"hub user add help", {"hub", "user", "add", "--help"}, 0, "[HUB] USER", ""},
      {"hub sql help", {"hub", "sql", "--help"}, 0, "NAME STATEMENT", ""},
      {"hub version", {"hub", "--version"}, 0, "websql ", ""},
      {"hub unknown option",
       {"hub", "init", "--bogus", "x"},
       2,
       "",
       "websql hub: unknown option --bogus\n"},
      {"hub init without a name", {"hub", "init"}, 2, "", "NAME is required"},
      {"program help", {"--help"}, 0, "editsit", ""},
      {"program version", {"--version"}, 0, "websql ", ""},
      {"program unknown option", {"--bogus"}, 2, "", "websql: unknown option --bogus\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The URL given to the program is a live stub, so a request sent by mistake would be recorded
    // and caught below.
    CmxHttpStub stub(hub);
    // Calls runWebsql directly, because each case carries its own subcommand or none.
    HostRun run = runWebsql(c.args, "WEBSQL_URL=" + quote(stub.url()));
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
    EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    if (c.exitCode == 0) {
      EXPECT_EQ(run.err, "");
    }
    EXPECT_TRUE(stub.requests().empty()) << "nothing is sent for a command line that stops";
  }
  // Option names in any case, and pairs ended by an option, as the command takes them.
  CmxHttpStub stub(hub);
  // The property name is in lower case as well, and the situation is named only after the pairs.
  HostRun run = runEditsit({"-P", "desc=y", "--SITUATION", "S", "--Force"}, stub.url());
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "CMX005I The situation S was changed on the hub.\n");
}

TEST_F(EditsitHostTest, PromptAnswers) {
  struct Case {
    const char* name;
    std::string input;
    int exitCode;
    const char* said;
    // The prompt comes after the authorisation step and the select, so 2 requests mean that it
    // stopped the run, and the third is the update.
    size_t requests;
  };
  // Answering no is a normal end with exit code 0, but input that ends at the prompt is a failure
  // with 1. An answer that is neither brings CMX020I and a new question, and a capital Y counts as
  // yes.
  const Case cases[] = {
      {"yes", "y\n", 0, "CMX005I", 3},
      {"no", "n\n", 0, "Nothing was changed.", 2},
      {"end of input", "", 1, "end of input at the prompt; nothing was changed", 2},
      {"wrong answer, then yes", "maybe\nY\n", 0, "CMX020I", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CmxHttpStub stub(hub);
    HostRun run = runEditsit({"-s", "S", "-p", "DESC=x"}, stub.url(), c.input);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    // The expected text may be in either stream, depending on the case, so both are searched
    // together.
    EXPECT_NE((run.out + run.err).find(c.said), std::string::npos) << run.out << run.err;
    EXPECT_NE(run.out.find("CMX004I The situation S is about to be changed"), std::string::npos);
    EXPECT_EQ(stub.requests().size(), c.requests);
  }
}

TEST_F(EditsitHostTest, LocalFileNeedsNoHub) {
  std::string path = scratch() + "/situation@HP";
  // The command rewrites the file it is given, so it works on a copy and the example in the source
  // tree stays as it is.
  std::ofstream(path, std::ios::binary)
      << readFile(std::string(WEBSQL_SOURCE_DIR) + "/data/examples/situation.xml");
  // No stub is started for this test, so success shows that a local file is changed without an
  // exchange with a hub.
  HostRun run = runEditsit({"-l", path, "-p", "DESC=New"}, "http://127.0.0.1:9/none");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "CMX008I The situation definition in the file " + path + " was updated.\n");
  EXPECT_NE(readFile(path).find("<TEXT>\n<![CDATA[New]]>\n</TEXT>"), std::string::npos);

  // The message is checked with rfind at position 0, which is true only if standard error starts
  // with it.
  run = runEditsit({"-l", path + ".none", "-p", "DESC=New"}, "http://127.0.0.1:9/none");
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(
      run.err.rfind("CMX011E The file " + path + ".none cannot be opened or does not exist", 0), 0u)
      << run.err;
}

TEST_F(EditsitHostTest, LocalFileThroughALinkIsRefused) {
  // The process id keeps the directories of test programs running at the same time apart.
  std::string dir = ::testing::TempDir() + "/editsit_host_link_" + std::to_string(getpid());
  ASSERT_EQ(std::system(("mkdir -p " + quote(dir)).c_str()), 0);
  std::string real = dir + "/real.xml", link = dir + "/link.xml";
  std::string original = readFile(std::string(WEBSQL_SOURCE_DIR) + "/data/examples/situation.xml");
  std::ofstream(real, std::ios::binary) << original;
  // The target is relative to the link's own directory, and the message below repeats it just as
  // it is stored in the link.
  ASSERT_EQ(symlink("real.xml", link.c_str()), 0);
  HostRun run = runEditsit({"-l", link, "-p", "DESC=New"}, "http://127.0.0.1:9/none");
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "websql editsit: " + link +
                         " is a symbolic link to real.xml; it is not rewritten through the link. "
                         "Name the file itself.\n");
  // The refusal must come before anything is written, so the target still has its old content.
  EXPECT_EQ(readFile(real), original);
  struct stat st;
  // lstat looks at the link itself where stat would follow it, so this shows that the link was not
  // replaced by a regular file.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(std::system(("rm -rf " + quote(dir)).c_str()), 0);
}

}  // namespace
