// GET and POST entries: the action dispatcher, the GET key table, and the SOAP request run
// (hub choice, method and credential checks, setup, hand-over to the engine), with the
// engine and data-server calls replaced through the hook table.
#include "parse/zwbprs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "hub/zwbhub.h"
#include "parse/zwbprs_fake.h"
#include "parse/zwbprsi.h"

namespace {

// What the replacement hooks saw, together with the answers they are to give. The tests set result
// and connectResult before a call; the other members are written by the hooks and read afterwards.
struct Seen {
  int calls = 0;
  WSQL_Request_t record{};
  std::string action;
  WSQL_Hub* hub = nullptr;
  uint32_t compound = 0;
  int result = 0;
  int connects = 0;
  int connectResult = 0;
};
Seen seen;
// The one hub that SearchHub can find. It points into the running fixture and is null between
// tests.
WSQL_Hub* otherHub = nullptr;

// Replaces the engine for GET requests: it copies the record, because the caller's record may be
// gone when the test looks, and returns the status the test chose. A null action is stored as
// "<null>", since a std::string cannot be built from a null pointer.
int RunGet(WSQL_HttpServer*, WSQL_Hub* hub, WSQL_Request_t* record, char* action) {
  ++seen.calls;
  seen.record = *record;
  seen.action = action != nullptr ? action : "<null>";
  seen.hub = hub;
  return seen.result;
}
// Shares RunGet's bookkeeping, so a test reads the same members for GET and SOAP. The last
// argument is left untouched.
int RunSoap(WSQL_HttpServer*, WSQL_Hub* hub, WSQL_Request_t* record, char* action, int*) {
  return RunGet(nullptr, hub, record, action);
}
// Compound methods arrive with a method code instead of an action text, so the code is recorded
// and seen.action stays empty.
int RunCompound(WSQL_HttpServer*, WSQL_Hub* hub, ZWB_XML*, uint32_t method,
                WSQL_Request_t* record) {
  ++seen.calls;
  seen.record = *record;
  seen.compound = method;
  seen.hub = hub;
  return seen.result;
}
// Finds the other hub by alias without regard to case, as "OTHER" for "Other". The null test comes
// first because the comparison reads through the pointer.
WSQL_Hub* SearchHub(char const* alias) {
  return otherHub != nullptr && WSQL_CaseCompare(alias, otherHub->getAliasName()) == 0 ? otherHub
                                                                                       : nullptr;
}
// Only counts and answers; it gives the hub no server path. A result of 0 alone therefore lets the
// request go on.
int ConnectHub(WSQL_Hub*) {
  ++seen.connects;
  return seen.connectResult;
}

// Runs the entries against two hubs with the engine, hub search and connect hooks replaced. Both
// hubs start with a server path, so a request connects only where a test passes a hub without one.
class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hooks are plain functions and write to a global, so it has to be cleared before each
    // test.
    seen = Seen{};
    // A reference to the shared hook table: these assignments stay in force for the whole process
    // until TearDown resets them.
    WSQL_ParseHooks& hooks = WSQL_GetParseHooks();
    hooks.runGet = RunGet;
    hooks.runSoap = RunSoap;
    hooks.runCompound = RunCompound;
    hooks.searchHub = SearchHub;
    hooks.connectHub = ConnectHub;
    hub.setServerPath("10.0.0.9", "HUBNODE");
    hub.setValidate(WSQL_VALIDATE_NO);  // the entries' own rules, on a hub that does not validate
    other.setServerPath("10.0.0.8", "OTHERNODE");
    otherHub = &other;
  }
  void TearDown() override {
    WSQL_ResetParseHooks();
    // The hub is a member of this fixture and is destroyed after TearDown, so the pointer must not
    // outlive it.
    otherHub = nullptr;
  }

  // Runs a SOAP body through the SOAP entry; returns its result.
  int Soap(const std::string& method, WSQL_Hub* on = nullptr) {
    // The text is kept in a member because the entry takes a writable pointer to it. The record
    // below ends with this call, which is why the tests look at seen.record instead.
    body = "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"urn:e\"><SOAP-ENV:Body>" + method +
           "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
    WSQL_Request_t record{};
    char* action = nullptr;
    return WSQL_StartSoapRequest(&srv(), on != nullptr ? on : &hub, body.data(), body.size(),
                                 &record, &action);
  }
  // Gives empty text when no message is set, so that a missing error can be compared like any
  // other string.
  std::string Error() { return srv().getErrorMessage() != nullptr ? srv().getErrorMessage() : ""; }

  // Replaces the request context, so that error state and sent text of an earlier case cannot
  // satisfy a later check. References taken from srv() before this call are no longer valid.
  void Fresh() { serverPtr = std::make_unique<FakeServer>(); }

  std::unique_ptr<FakeServer> serverPtr = std::make_unique<FakeServer>();
  FakeServer& srv() { return *serverPtr; }
  WSQL_Hub hub{"trv1", "svc", "alias1", nullptr};
  WSQL_Hub other{"trv2", "svc2", "Other", nullptr};
  std::string body;
};

TEST_F(EntryTest, GetKeyTable) {
  srv().setQuery(
      "action=start&table=A.B&TABLE=Q9SRV.T&type=x&results=PARSE&intv=15&targets=N1"
      "&parma=P;1;2&filter1=A;EQ;x;y&AFILTER=B;GT;2&name=S&history=yes&column=C1&column=C2"
      "&sql=SELECT&thrunode=TN&xsl=s.xsl&unknown=1");
  WSQL_Request_t record{};
  ASSERT_EQ(WSQL_ParseQueryItems(&srv(), &record), 0);
  // Keys match without regard to case and the last one wins: TABLE=Q9SRV.T replaces table=A.B.
  EXPECT_STREQ(record.table, "Q9SRV.T");
  EXPECT_EQ(record.parseResults, 1);
  EXPECT_EQ(record.interval, 15);
  // Three different keys fill the same array in query order: targets is stored as NODELIST, parma
  // under its own name, and name as SITNAME. Only the first semicolon of a parma separates, so
  // "P;1;2" gives the name P and the value "1;2".
  ASSERT_EQ(record.parmaCount, 3);
  EXPECT_STREQ(record.parma[0].name, "NODELIST");
  EXPECT_STREQ(record.parma[0].value, "N1");
  EXPECT_STREQ(record.parma[1].name, "P");
  EXPECT_STREQ(record.parma[1].value, "1;2");
  EXPECT_STREQ(record.parma[2].name, "SITNAME");
  EXPECT_STREQ(record.parma[2].value, "S");
  // A filter is cut at its first two semicolons, so "A;EQ;x;y" keeps "x;y" as its value. The key
  // may carry a number, as in filter1, and AFILTER marks the entry as an attribute filter.
  ASSERT_EQ(record.filterCount, 2);
  EXPECT_STREQ(record.filters[0].attribute, "A");
  EXPECT_STREQ(record.filters[0].oper, "EQ");
  EXPECT_STREQ(record.filters[0].value, "x;y");
  EXPECT_EQ(record.filters[0].isAttribute, 0);
  EXPECT_STREQ(record.filters[1].attribute, "B");
  EXPECT_EQ(record.filters[1].isAttribute, 1);
  EXPECT_EQ(record.history, 1);
  ASSERT_EQ(record.columnCount, 2u);
  EXPECT_STREQ(record.columns[1], "C2");
  EXPECT_STREQ(record.sql, "SELECT");
  EXPECT_STREQ(record.thrunode, "TN");
  // Neither type=x nor the unknown key sets an option, and parsing a GET query leaves the method
  // bits empty.
  EXPECT_EQ(record.options, 0u);
  EXPECT_EQ(record.methods, 0u);
}

// Targets and names both go into the parma array, so eleven of either overflow it. The other two
// queries lack a separator: a parma needs one semicolon, a filter two.
TEST_F(EntryTest, GetKeyFailures) {
  const char* cases[] = {
      // One query in two literals: the parentheses tell clang the joining is meant.
      ("targets=1&targets=2&targets=3&targets=4&targets=5&targets=6&targets=7&targets=8"
       "&targets=9&targets=10&targets=11"),
      "parma=noseparator",
      "filter=A;EQ",
      "name=1&name=2&name=3&name=4&name=5&name=6&name=7&name=8&name=9&name=10&name=11",
  };
  for (const char* query : cases) {
    SCOPED_TRACE(query);
    FakeServer fresh;
    fresh.setQuery(query);
    WSQL_Request_t record{};
    EXPECT_EQ(WSQL_ParseQueryItems(&fresh, &record), 1);
    // The count must stay within the array even after a failure, or code that walks the record
    // would read past its end.
    EXPECT_LE(record.parmaCount, WSQL_MAX_PARMA);
  }
}

TEST_F(EntryTest, DispatchRefusesUnknownActions) {
  for (const char* query : {"action=Start&table=T", "table=T", "action=drop"}) {
    SCOPED_TRACE(query);
    FakeServer fresh;
    // Only the raw text is set, without setQuery, because WSQL_ParseRequest splits the query
    // itself.
    fresh.query = query;
    // An action is matched by case, so "Start" is refused like a missing one. The result is 0 all
    // the same, since the error page has already answered the request.
    EXPECT_EQ(WSQL_ParseRequest(&fresh, &hub), 0);
    ASSERT_EQ(fresh.statuses.size(), 1u);
    EXPECT_EQ(fresh.statuses[0], VWP1_BAD_REQUEST);
    EXPECT_EQ(fresh.medias[0], VWP1_MEDIA_HTML);
    EXPECT_EQ(fresh.sent,
              "<HTML><TITLE>Error</TITLE><BODY><H1>Error 400</H1><P>Invalid or missing action in "
              "query string.</P></BODY></HTML>");
    EXPECT_EQ(seen.calls, 0);
  }
}

TEST_F(EntryTest, GetRequestRuns) {
  srv().query = "action=events&table=Q9SRV.T&type=1";
  EXPECT_EQ(WSQL_ParseRequest(&srv(), &hub), 0);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.action, "events");
  EXPECT_STREQ(seen.record.table, "Q9SRV.T");
  EXPECT_EQ(seen.hub, &hub);
  // Nothing is written on success: the answer is the engine's task, and the replacement sends
  // none.
  EXPECT_TRUE(srv().sent.empty());
}

TEST_F(EntryTest, GetRequestFailuresAnswerWithErrorPage) {
  struct Case {
    const char* query;
    int engine;
    int status;
  };
  // The first two rows set the engine's answer to 0, so their status 1 can come only from the
  // parser. The last one parses and shows the engine's 5 passed on unchanged, both as the result
  // and in the page.
  const Case cases[] = {
      {"action=start", 0, 1},
      {"action=start&table=T&parma=bad", 0, 1},
      {"action=start&table=T", 5, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    FakeServer fresh;
    fresh.query = c.query;
    seen.result = c.engine;
    EXPECT_EQ(WSQL_ParseRequest(&fresh, &hub), c.status);
    EXPECT_NE(fresh.sent.find("<TD>25</TD><TD>" + std::to_string(c.status) +
                              "</TD><TD>Unable to start request.</TD>"),
              std::string::npos)
        << fresh.sent;
  }
}

// Refused requests return 0 and leave their message in the request context; the engine is not
// called. The flag tells whose error it is: exceeding the record limit counts as the server's, the
// other rows as the client's.
TEST_F(EntryTest, SoapRefusals) {
  struct Case {
    const char* name;
    std::string method;
    const char* message;
    bool client;
  };
  const Case cases[] = {
      {"only QX_Login", "<QX_Login><userid>u</userid></QX_Login>",
       "Invalid or missing QX method in string.", true},
      {"no method", "<QX_Nothing/>", "Invalid or missing QX method in string.", true},
      {"update action on QX_Get", "<QX_Get><table>T</table><action>update</action></QX_Get>",
       "Invalid or missing action in query string.", true},
      {"unknown hub alias", "<QX_Get><table>T</table><hub>nowhere</hub></QX_Get>",
       "Invalid Hub Alias.", true},
      {"missing table", "<QX_Get><target>N</target></QX_Get>",
       "Invalid or missing object or table in request string.", true},
      {"record limit",
       "<QX_Get><table>T</table>" +
           [] {
             // Eleven parma elements overflow the record, as eleven targets do in a GET query.
             std::string p;
             for (int i = 0; i < 11; ++i) p += "<parma>A;1</parma>";
             return p;
           }() +
           "</QX_Get>",
       "Unable to start request (1)", false},
      {"failed check", "<QX_Alert><name>S</name></QX_Alert>",
       "Invalid or missing source name for QX_Alert.", true},
      {"failed get setup", "<QX_Get><table>APPL.NONE</table><column>C</column></QX_Get>",
       "QX_Get table \"APPL.NONE\" Not Found.", true},
  };
  // The last row looks for APPL.NONE, so the catalog is set up first with another table in it. It
  // belongs to the process and stays for later tests.
  EnsureTestCatalog();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    seen = Seen{};
    EXPECT_EQ(Soap(c.method), 0);
    EXPECT_EQ(seen.calls, 0);
    EXPECT_EQ(Error(), c.message);
    EXPECT_EQ(srv().getErrorFlags(),
              c.client ? WSQL_HttpServer::kClientError : WSQL_HttpServer::kServerError);
  }
}

TEST_F(EntryTest, SoapRunsOnTheNamedHub) {
  // The request enters on the fixture's hub, but its hub element names the other one by alias, and
  // the engine must be handed that one.
  EXPECT_EQ(Soap("<QX_SQL><sql>SELECT 1</sql><hub>OTHER</hub></QX_SQL>"), 0);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.hub, &other);
  EXPECT_EQ(seen.action, "sql");
  EXPECT_FALSE(srv().isRequestErrorSet());
}

// The address is the text before the colon, cut to 16 characters: the 19 digits of the second row
// lose their last three. Without a colon the address stays empty.
TEST_F(EntryTest, SoapClientAddress) {
  struct Case {
    const char* client;
    std::string expected;
  };
  const Case cases[] = {
      {"10.1.2.3:5000", "10.1.2.3"},
      {"1234567890123456789:80", "1234567890123456"},
      {"no-colon", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client);
    srv().client = c.client;
    seen = Seen{};
    EXPECT_EQ(Soap("<QX_Get><table>T</table></QX_Get>"), 0);
    ASSERT_EQ(seen.calls, 1);
    // A full field has no room for a terminating null, so the length is bounded by 16 here.
    EXPECT_EQ(std::string(seen.record.clientAddr, strnlen(seen.record.clientAddr, 16)), c.expected);
  }
}

// Unlike a refusal, an engine failure is returned to the caller as well as reported, with the same
// number in the message.
TEST_F(EntryTest, SoapEngineFailureIsReported) {
  seen.result = 12;
  EXPECT_EQ(Soap("<QX_Get><table>T</table></QX_Get>"), 12);
  EXPECT_EQ(Error(), "Unable to start request (12)");
  EXPECT_EQ(srv().getErrorFlags(), WSQL_HttpServer::kServerError);
}

TEST_F(EntryTest, SoapStatusMethodGetsDefaults) {
  // The request gives neither action nor table, so both values checked below are defaults filled
  // in for QX_Alert.
  EXPECT_EQ(Soap("<QX_Alert><name>S</name><source>N</source></QX_Alert>"), 0);
  ASSERT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.action, "insert");
  EXPECT_STREQ(seen.record.table, "Q9SRV.TSITSTSH");
}

TEST_F(EntryTest, SoapValidatingHubNeedsCredentials) {
  hub.setValidate(3);
  EXPECT_EQ(Soap("<QX_Get><table>T</table></QX_Get>"), 0);
  EXPECT_EQ(Error(), "Missing Userid or Password for TRV validation.");
  EXPECT_EQ(seen.calls, 0);

  Fresh();
  EXPECT_EQ(Soap("<QX_Get><table>T</table><password>p</password></QX_Get>"), 0);
  EXPECT_EQ(seen.calls, 1);

  // Compound methods are checked alike, on their own credentials: those of an embedded
  // request do not count for them.
  struct Case {
    const char* method;
    bool runs;
    const char* user;
  };
  // Only the method's own elements count. In the Export row "outer" is used although "inner"
  // stands earlier in the text, and the EMail row is refused despite a complete pair inside its
  // request. The last userid has 17 characters, one more than the 16 read from the record below.
  const Case cases[] = {
      {"<QX_Export/>", false, ""},
      {"<QX_Execute><filename>f</filename></QX_Execute>", false, ""},
      {"<QX_EMail><request><QX_Get><userid>u</userid><password>p</password><table>T</table>"
       "</QX_Get></request></QX_EMail>",
       false, ""},
      {"<QX_Redirect><userid>u</userid><password>p</password></QX_Redirect>", true, "u"},
      {"<QX_Export><request><QX_Get><userid>inner</userid></QX_Get></request><userid>outer</userid>"
       "</QX_Export>",
       true, "outer"},
      {"<QX_Export><userid>seventeen-chars-x</userid></QX_Export>", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    Fresh();
    seen = Seen{};
    // The result is not looked at: whether the engine ran and whether a message was left tell the
    // two outcomes apart.
    Soap(c.method);
    EXPECT_EQ(seen.calls, c.runs ? 1 : 0) << Error();
    if (c.runs) {
      EXPECT_EQ(std::string(seen.record.userid, strnlen(seen.record.userid, 16)), c.user);
    } else {
      EXPECT_NE(Error(), "");
    }
  }
}

// A hub without a path is connected exactly once before the request runs. A failed login stops the
// request and its status becomes the result. Status 107 means an incompatible version only while
// the hub is not NLS, and then the detail holds the hub's name; with NLS it reads like the other
// failures.
TEST_F(EntryTest, SoapConnectsAHubWithoutServerPath) {
  struct Case {
    int login;
    bool nls;
    const char* message;
    const char* detail;
  };
  const Case cases[] = {
      {0, false, nullptr, nullptr},
      {107, false, "HUB Version is incompatible.", "fresh"},
      {107, true, "Unable to contact TRV server.", nullptr},
      {155, false, "Unable to contact TRV server.", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.login);
    // No setServerPath here, which is what makes the entry call the connect hook.
    WSQL_Hub fresh("fresh", "svc", "f", nullptr);
    if (c.nls) fresh.setHubIsNLS();
    Fresh();
    seen = Seen{};
    seen.connectResult = c.login;
    EXPECT_EQ(Soap("<QX_Get><table>T</table></QX_Get>", &fresh), c.login);
    EXPECT_EQ(seen.connects, 1);
    if (c.message == nullptr) {
      EXPECT_EQ(seen.calls, 1);
      EXPECT_FALSE(srv().isRequestErrorSet());
    } else {
      EXPECT_EQ(seen.calls, 0);
      EXPECT_EQ(Error(), c.message);
      EXPECT_EQ(srv().getErrorFlags(), WSQL_HttpServer::kClientError);
      if (c.detail != nullptr) {
        EXPECT_STREQ(srv().getErrorDetail(), c.detail);
      }
    }
  }
}

TEST_F(EntryTest, CompoundMethodsGoToTheirRequests) {
  const std::pair<const char*, uint32_t> cases[] = {
      {"<QX_EMail/>", WSQL_QX_EMAIL},     {"<QX_Email/>", WSQL_QX_EMAIL},
      {"<QX_Export/>", WSQL_QX_EXPORT},   {"<QX_Redirect/>", WSQL_QX_REDIRECT},
      {"<QX_Execute/>", WSQL_QX_EXECUTE},
  };
  // Empty elements are enough, because the fixture's hub does not validate and so asks for no
  // credentials. Both spellings of the mail method must arrive as the same code.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    seen = Seen{};
    EXPECT_EQ(Soap(c.first), 0);
    EXPECT_EQ(seen.compound, c.second);
  }
}

TEST_F(EntryTest, PostAlwaysAnswersWithSoap) {
  srv().method = "POST";
  // Makes reading the body fail, so there is no request to parse; the client must still get a SOAP
  // fault carrying the message.
  srv().readStatus = 8;
  WSQL_ParsePostRequest(&srv(), &hub);
  EXPECT_EQ(Error(), "Unable to extract client data from posted request.");
  EXPECT_NE(srv().sent.find("<faultcode>SOAP-ENV:Server</faultcode>"), std::string::npos);
  EXPECT_NE(srv().sent.find("Unable to extract client data from posted request."),
            std::string::npos);

  FakeServer ok;
  ok.method = "POST";
  // The method stands here without an envelope around it and is accepted as it is.
  ok.body = "<QX_Get><table>T</table></QX_Get>";
  EXPECT_EQ(WSQL_ParsePostRequest(&ok, &hub), 0);
  // Exactly one call in the whole test, which also shows that the failed read above did not reach
  // the engine.
  EXPECT_EQ(seen.calls, 1);
  EXPECT_NE(ok.sent.find("SOAP-CHK:Success"), std::string::npos);
  EXPECT_EQ(ok.sent.find("Fault"), std::string::npos);
}

// A browser page of another site may read, never write: the hub list actions, the writing
// actions, free SQL text and every SOAP POST are refused before anything runs.
TEST_F(EntryTest, CrossSiteWritesAreRefused) {
  const std::map<std::string, std::string> crossSite = {{"Origin", "http://evil.example:81"},
                                                        {"Host", "127.0.0.1:8181"}};
  // An image tag sends a plain GET without an Origin header, so only Sec-Fetch-Site tells where it
  // came from. The value same-site still means another origin and counts as cross-site.
  const std::map<std::string, std::string> imgTag = {{"Sec-Fetch-Site", "same-site"}};
  struct Case {
    const char* query;
    std::map<std::string, std::string> headers;
    bool refused;
  };
  // The same foreign headers refuse a write and let a read through, and "start" turns into a
  // refusal once it carries SQL text, whatever the case of the key. Without either header, as from
  // a client that is no browser, writes run. They also run when the Origin's host and port equal
  // the Host header.
  const Case cases[] = {
      {"action=addhub&trvname=a&servicename=b&aliasname=c", imgTag, true},
      {"action=delhub&DelHubList=%231", crossSite, true},
      {"action=insert&table=T", crossSite, true},
      {"action=update&table=T", imgTag, true},
      {"action=start&table=T&Sql=DELETE FROM T", crossSite, true},
      {"action=start&table=T", crossSite, false},
      {"action=events&table=T", imgTag, false},
      {"action=insert&table=T", {}, false},
      {"action=delete&table=T",
       {{"Origin", "http://127.0.0.1:8181"}, {"Host", "127.0.0.1:8181"}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    seen = Seen{};
    FakeServer fresh;
    fresh.query = c.query;
    fresh.headers = c.headers;
    int status = WSQL_ParseRequest(&fresh, &hub);
    if (c.refused) {
      EXPECT_EQ(status, WSQL_CROSS_SITE);
      // The status alone would not show that the check comes first; the engine must not have been
      // called at all.
      EXPECT_EQ(seen.calls, 0);
      ASSERT_EQ(fresh.statuses.size(), 1u);
      EXPECT_EQ(fresh.statuses[0], VWP1_FORBIDDEN);
      EXPECT_NE(fresh.sent.find("cross-site request refused"), std::string::npos);
    } else {
      EXPECT_EQ(seen.calls, 1);
      // No status was written, so the request went to the engine without an error page.
      EXPECT_TRUE(fresh.statuses.empty());
    }
  }
  FakeServer post;
  post.method = "POST";
  post.body = "<QX_Get><table>T</table></QX_Get>";
  post.headers = crossSite;
  seen = Seen{};
  // The body is a plain read that would pass as a GET. A POST is refused whatever its method, and
  // before the SOAP answer begins, so the reply holds no envelope.
  EXPECT_EQ(WSQL_ParsePostRequest(&post, &hub), WSQL_CROSS_SITE);
  EXPECT_EQ(seen.calls, 0);
  ASSERT_EQ(post.statuses.size(), 1u);
  EXPECT_EQ(post.statuses[0], VWP1_FORBIDDEN);
  EXPECT_EQ(post.sent.find("SOAP"), std::string::npos);
}

// Names are matched by case, so "qx_get" finds nothing, while the two mail spellings are separate
// names with one code. QX_Action has an empty default action rather than a null one.
TEST(MethodTable, Lookup) {
  EXPECT_EQ(WSQL_FindMethod("QX_EMail")->code, WSQL_FindMethod("QX_Email")->code);
  EXPECT_EQ(WSQL_FindMethod("qx_get"), nullptr);
  EXPECT_STREQ(WSQL_FindMethod("QX_Action")->action, "");
  EXPECT_STREQ(WSQL_FindMethod("QX_Thresholds")->action, "start");
  // Joins the codes of the whole table and takes out the login bit. The result must equal the mask
  // exactly, so a method added with a new code needs its bit in WSQL_QX_ALL_BUT_LOGIN too.
  uint32_t all = 0;
  for (int i = 0; i < WSQL_MethodCount; ++i) all |= WSQL_MethodTable[i].code;
  EXPECT_EQ(all & ~WSQL_QX_LOGIN, WSQL_QX_ALL_BUT_LOGIN);
}

}  // namespace
