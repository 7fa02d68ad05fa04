// The websql editsit host end to end against a stub web-services server: the QX_SQL requests
// it sends, faults, the prompt, and the messages it prints.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/cmxeditsit_httpstub.h"
#include "support/gcc_restrict.h"

namespace {

const std::string kBinary = std::string(WEBSQL_BINARY_DIR) + "/tools/websql/websql";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string fixture(const std::string& name) {
  return readFile(std::string(WEBSQL_TEST_DIR) + "/replies/" + name);
}

std::string quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct HostRun {
  int exitCode;
  std::string out;
  std::string err;
};

HostRun runEditsit(const std::vector<std::string>& args, const std::string& url,
               const std::string& input = "", const std::string& user = "joe") {
  std::string dir = ::testing::TempDir();
  std::string in = dir + "/editsit_host_in", out = dir + "/editsit_host_out",
              err = dir + "/editsit_host_err";
  std::ofstream(in, std::ios::binary) << input;
  std::string command = "env -u ZWB_TRACE WEBSQL_URL=" + quote(url) + " WEBSQL_USER=" +
                        quote(user) + " WEBSQL_PASSWORD=secret " + quote(kBinary) + " editsit";
  WEBSQL_RESTRICT_FALSE_POSITIVE_BEGIN
  for (const std::string& a : args) command += " " + quote(a);
  WEBSQL_RESTRICT_FALSE_POSITIVE_END
  command += " <" + quote(in) + " >" + quote(out) + " 2>" + quote(err);
  int status = std::system(command.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(out), readFile(err)};
}

// Answers like the hub: the situation S exists, it has one access-list row, changes succeed.
CmxHttpStub::Answer hub(const CmxHttpStub::Request& request) {
  const std::string& body = request.body;
  if (body.find("SITNAME = ''") != std::string::npos) return {200, fixture("sit_missing.xml")};
  if (body.find("FROM Q9SRV.TSITDESC WHERE SITNAME ='S'") != std::string::npos) {
    return {200, fixture("sit_found.xml")};
  }
  if (body.find("FROM Q9SRV.TOBJACCL WHERE OBJNAME ='S'") != std::string::npos) {
    return {200, fixture("objaccl_row.xml")};
  }
  return {200, fixture("done.xml")};
}

std::string fault(const std::string& text) {
  return "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
         "<SOAP-ENV:Body><SOAP-ENV:Fault>\n<faultcode>SOAP-ENV:Client</faultcode>\n"
         "<faultstring>" + text + "</faultstring></SOAP-ENV:Fault></SOAP-ENV:Body>"
         "</SOAP-ENV:Envelope>";
}

class EditsitHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kBinary.c_str(), X_OK) != 0) GTEST_SKIP() << "websql is not built: " << kBinary;
  }
};

TEST_F(EditsitHostTest, SendsEachStatementAsQxSql) {
  CmxHttpStub stub(hub);
  HostRun run = runEditsit({"-s", "S", "-f", "-p", "DESC=x&y<z>", "DISTRIBUTION=A"}, stub.url());
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "CMX005I The situation S was changed on the hub.\n");

  auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 6u);  // authorisation, select, access select, update, delete, insert
  const std::string credentials = "<QX_SQL><userid>joe</userid><password>secret</password>";
  for (const auto& r : requests) EXPECT_NE(r.body.find(credentials), std::string::npos) << r.body;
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
  EXPECT_NE(requests[5].body.find("<table>Q9SRV.TOBJACCL</table><sql>INSERT INTO "
                                  "Q9SRV.TOBJACCL(ACTIVATION"),
            std::string::npos)
      << requests[5].body;
  EXPECT_NE(requests[5].body.find("\"&amp;QIBUSER\""), std::string::npos);
}

TEST_F(EditsitHostTest, FaultsAndRefusals) {
  struct Case {
    const char* name;
    std::string authorisationAnswer;  // answer to the harmless select
    std::string selectAnswer;         // answer to the situation select
    std::string err;                  // expected in standard error
    int requests;
  };
  const Case cases[] = {
      {"logon refused", fault("TRV logon validation failed."), "",
       "CMX002E You are not authorised", 1},
      {"fault on the select", fixture("sit_missing.xml"), fault("Unable to connect to TRV."),
       "Unable to connect to TRV.", 2},
      {"situation missing", fixture("sit_missing.xml"), fixture("sit_missing.xml"),
       "CMX003E The situation S does not exist on the hub.", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CmxHttpStub stub([&](const CmxHttpStub::Request& request) {
      if (request.body.find("SITNAME = ''") != std::string::npos) {
        return CmxHttpStub::Answer{200, c.authorisationAnswer};
      }
      return CmxHttpStub::Answer{200, c.selectAnswer};
    });
    HostRun run = runEditsit({"-s", "S", "-f", "-p", "DESC=x"}, stub.url());
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(static_cast<int>(stub.requests().size()), c.requests);
  }
}

TEST_F(EditsitHostTest, PromptAnswers) {
  struct Case {
    const char* name;
    std::string input;
    int exitCode;
    const char* said;
    size_t requests;
  };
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
    EXPECT_NE((run.out + run.err).find(c.said), std::string::npos) << run.out << run.err;
    EXPECT_NE(run.out.find("CMX004I The situation S is about to be changed"), std::string::npos);
    EXPECT_EQ(stub.requests().size(), c.requests);
  }
}

TEST_F(EditsitHostTest, LocalFileNeedsNoHub) {
  std::string path = ::testing::TempDir() + "/editsit_host_situation@HP";
  std::ofstream(path, std::ios::binary)
      << readFile(std::string(WEBSQL_SOURCE_DIR) + "/data/examples/situation.xml");
  HostRun run = runEditsit({"-l", path, "-p", "DESC=New"}, "http://127.0.0.1:9/none");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "CMX008I The situation definition in the file " + path + " was updated.\n");
  EXPECT_NE(readFile(path).find("<TEXT>\n<![CDATA[New]]>\n</TEXT>"), std::string::npos);

  run = runEditsit({"-l", path + ".none", "-p", "DESC=New"}, "http://127.0.0.1:9/none");
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "CMX011E The file " + path + ".none cannot be opened or does not exist.\n");
}

}  // namespace
