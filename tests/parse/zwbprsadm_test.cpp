// Browser login and hub administration actions, with the logon, hub list and file server
// replaced through the hook table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hub/zwbhub.h"
#include "parse/zwbprs.h"
#include "parse/zwbprs_fake.h"
#include "parse/zwbprsi.h"

namespace {

struct Calls {
  int logons = 0;
  std::string user;
  std::string password;
  int logonResult = 0;
  int served = 0;
  std::vector<std::string> added;  // "trv|service|alias|port or <null>"
  std::vector<std::string> removed;
};
// Global because the hooks are plain functions that cannot reach the fixture. Every loop below
// assigns a fresh Calls per case, so the counts are per request and not running totals.
Calls calls;

int LogonUser(WSQL_Hub*, char const* user, char const* password, char const*) {
  ++calls.logons;
  calls.user = user;
  calls.password = password;
  return calls.logonResult;
}
int ServeFile(WSQL_HttpServer*, WSQL_Hub*) {
  ++calls.served;
  return 0;
}
int AddNewHub(char const* trv, char const* service, char const* alias, char const* port) {
  // A null port is spelled out because appending a null pointer to a std::string is undefined, and
  // so that a null port and an empty one stay distinguishable.
  calls.added.push_back(std::string(trv) + "|" + service + "|" + alias + "|" +
                        (port != nullptr ? port : "<null>"));
  return 0;
}
int RemoveHubs(char const* list) {
  calls.removed.push_back(list);
  return 0;
}

class AdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    calls = Calls{};
    // This is a reference to the shared table, so the assignments outlast the fixture object until
    // TearDown resets them.
    WSQL_ParseHooks& hooks = WSQL_GetParseHooks();
    hooks.logonUser = LogonUser;
    hooks.serveFile = ServeFile;
    hooks.addNewHub = AddNewHub;
    hooks.removeHubs = RemoveHubs;
  }
  void TearDown() override { WSQL_ResetParseHooks(); }

  // Dispatches a GET with this query string on a fresh context.
  int Get(FakeServer& server, const char* query) {
    server.query = query;
    return WSQL_ParseRequest(&server, &hub);
  }

  WSQL_Hub hub{"trv1", "svc", "alias1", nullptr};
};

// Compared in full with what the server sent, so any change to the markup or the refresh target
// fails Login.
const char kLoginFailed[] =
    "<HTML><HEAD><META HTTP-EQUIV='Refresh' CONTENT='2; URL=login.htm'></META><TITLE>Error"
    "</TITLE></HEAD><BODY><H1>Error 401</H1> <P>Invalid user ID or password.</P></BODY></HTML>";

TEST_F(AdminTest, Login) {
  struct Case {
    const char* query;
    int logonResult;
    int status;
    int logons;
    bool served;
    bool refused;
  };
  // Parameter names match in any case. A logon failure such as 1015 comes back unchanged as the
  // request status. A missing password or the extra page parameter gives 1 with no logon and no
  // page, while the 17-character password gives 6 and the refusal page, also without a logon.
  const Case cases[] = {
      {"action=login&userid=bob&password=pw", 0, 0, 1, true, false},
      {"action=login&USERID=bob&Password=pw", 1015, 1015, 1, false, true},
      {"action=login&userid=bob", 0, 1, 0, false, false},
      {"action=login&userid=bob&password=pw&page=x", 0, 1, 0, false, false},
      {"action=login&userid=bob&password=ABCDEFGHIJKLMNOPQ", 0, 6, 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    calls = Calls{};
    // Must follow the reset above, which would put the result back to 0.
    calls.logonResult = c.logonResult;
    FakeServer server;
    EXPECT_EQ(Get(server, c.query), c.status);
    EXPECT_EQ(calls.logons, c.logons);
    EXPECT_EQ(calls.served, c.served ? 1 : 0);
    if (c.logons) {
      EXPECT_EQ(calls.user, "bob");
      EXPECT_EQ(calls.password, "pw");
    }
    if (c.refused) {
      // Fatal on mismatch, because the next line indexes element 0.
      ASSERT_EQ(server.statuses.size(), 1u);
      EXPECT_EQ(server.statuses[0], VWP1_UNAUTHORIZED);
      EXPECT_EQ(server.medias[0], VWP1_MEDIA_HTML);
      EXPECT_EQ(server.sent, kLoginFailed);
    } else {
      EXPECT_TRUE(server.sent.empty());
    }
  }
}

TEST_F(AdminTest, AddHub) {
  struct Case {
    const char* query;
    const char* added;  // null: refused
  };
  // Parameters are found by name in any case, and an unrelated one in between is skipped. An empty
  // portno reaches the hook as null, the same as leaving it out, but a missing aliasname refuses
  // the request.
  const Case cases[] = {
      {"action=addhub&trvname=ip:h1&servicename=Svc&aliasname=A1&portno=1918", "ip:h1|Svc|A1|1918"},
      {"action=addhub&TRVNAME=h2&ServiceName=s&AliasName=a&portno=", "h2|s|a|<null>"},
      {"action=addhub&trvname=h3&servicename=s&other=1&aliasname=a", "h3|s|a|<null>"},
      {"action=addhub&trvname=h3&servicename=s", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    calls = Calls{};
    FakeServer server;
    server.client = "127.0.0.1:5000";  // hub administration is for loopback clients
    if (c.added != nullptr) {
      EXPECT_EQ(Get(server, c.query), 0);
      ASSERT_EQ(calls.added.size(), 1u);
      EXPECT_EQ(calls.added[0], c.added);
      EXPECT_EQ(calls.served, 1);
    } else {
      EXPECT_EQ(Get(server, c.query), 1);
      EXPECT_TRUE(calls.added.empty());
      EXPECT_EQ(calls.served, 0);
      EXPECT_NE(server.sent.find("<TD>25</TD><TD>1</TD><TD>Unable to start request.</TD>"),
                std::string::npos);
    }
  }
}

TEST_F(AdminTest, DeleteHub) {
  struct Case {
    const char* query;
    const char* removed;  // null: refused
  };
  // %23 decodes to '#', so %231%233 becomes #1#3. The first of two lists wins. "1#2" is refused
  // for not starting with '#', and "#x" for having no digit after it, yet "#2_x" passes.
  // xDelHubList must not be taken for DelHubList.
  const Case cases[] = {
      {"action=delhub&DelHubList=%231%233", "#1#3"},
      {"action=delhub&delhublist=%232&DelHubList=%235", "#2"},
      {"action=delhub&DelHubList=1%232", nullptr},
      {"action=delhub&DelHubList=%23x", nullptr},
      {"action=delhub&DelHubList=%232_x&xDelHubList=%231", "#2_x"},
      {"action=delhub", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    calls = Calls{};
    FakeServer server;
    server.client = "127.0.0.1:5000";
    if (c.removed != nullptr) {
      EXPECT_EQ(Get(server, c.query), 0);
      ASSERT_EQ(calls.removed.size(), 1u);
      EXPECT_EQ(calls.removed[0], c.removed);
      EXPECT_EQ(calls.served, 1);
    } else {
      EXPECT_EQ(Get(server, c.query), 1);
      EXPECT_TRUE(calls.removed.empty());
      EXPECT_NE(server.sent.find("Unable to start request."), std::string::npos);
    }
  }
}

}  // namespace
