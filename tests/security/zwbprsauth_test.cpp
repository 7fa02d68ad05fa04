// Access checks of the browser entries: Basic credential decoding, loopback addresses, the
// hub administrator list, and the refusal of a remote client without credentials.
#include "parse/zwbprsauth.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "hub/zwbhub.h"
#include "parse/zwbprs_fake.h"
#include "parse/zwbprsi.h"

namespace {

// Runs tables of inputs through the credential decoder, the two client address helpers and the
// administrator lookup, then sends whole requests through the parser with the hub list hooks
// replaced by counting stubs. The decoder answers with a status: 5 when no Basic credentials are
// offered, 6 when they are offered but unusable. The administrator variable and the parse hooks
// belong to the whole process, so the tests that set them also put them back.
TEST(BasicAuth, Decoding) {
  struct Case {
    const char* header;
    int status;
    const char* user;
    const char* password;
  };
  const Case cases[] = {
      {"Basic cmVhZGVyOnB3", 0, "reader", "pw"},               // reader:pw
      {"basic   cmVhZGVyOnB3  ", 0, "reader", "pw"},           // scheme in any case, blanks
      {"Basic cmVhZGVyOg==", 0, "reader", ""},                 // empty password
      {"Basic cmVhZGVyOnB3OmNvbG9u", 0, "reader", "pw:colon"}, // only the first ":" splits
      {"Basic YWFhYWFhYWFhYWFhYWFhYTpiYmJiYmJiYmJiYmJiYmJi", 0, "aaaaaaaaaaaaaaaa",
       "bbbbbbbbbbbbbbbb"},                                     // 16 and 16
      {"Basic YWFhYWFhYWFhYWFhYWFhYWE6Yg==", 6, "", ""},        // 17-character user id
      {"Basic YTpiYmJiYmJiYmJiYmJiYmJiYg==", 6, "", ""},        // 17-character password
      {"Basic OnB3", 6, "", ""},                                // no user id
      {"Basic cmVhZGVy", 6, "", ""},                            // no ":"
      {"Basic cmVh ZGVyOnB3", 6, "", ""},                       // blank inside
      {"Basic cmVhZGVyAHg6cHc=", 6, "", ""},                    // NUL inside
      {"Basic !!!!", 6, "", ""},
      {"Basic ", 6, "", ""},
      {"Bearer cmVhZGVyOnB3", 5, "", ""},
      {"Basiccm VhZGVyOnB3", 5, "", ""},
      {"", 5, "", ""},
      {nullptr, 5, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header ? c.header : "(null)");
    // One byte more than the id length leaves room for the NUL behind a value of full length.
    char user[WSQL_ID_LENGTH + 1];
    char password[WSQL_ID_LENGTH + 1];
    EXPECT_EQ(WSQL_DecodeBasicAuth(c.header, user, password), c.status);
    // Both outputs are compared for refused headers too: the buffers start uninitialized, so the
    // decoder has to store empty strings even when it returns 5 or 6.
    EXPECT_STREQ(user, c.user);
    EXPECT_STREQ(password, c.password);
  }
}

TEST(BasicAuth, LoopbackClients) {
  // The whole 127 block counts, as does its IPv4-mapped IPv6 form. The address must be well formed
  // as a whole: a fifth number, an extra leading digit or a missing "]" makes it false, and the
  // name localhost is not accepted for an address.
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1:5000", true},  {"127.8.9.10:1", true},    {"[::1]:80", true},
      {"[::ffff:127.0.0.1]:80", true},  {"10.1.2.3:5000", false}, {"128.0.0.1:1", false},
      {"[::2]:80", false},       {"[::ffff:10.0.0.1]:8", false}, {"127.0.0.1.5:1", false},
      {"localhost:80", false},   {"", false},               {"[::1", false},
      {"1127.0.0.1:1", false},
  };
  for (const auto& [client, loopback] : cases) {
    SCOPED_TRACE(client);
    EXPECT_EQ(WSQL_IsLoopbackClient(client), loopback);
  }
  EXPECT_FALSE(WSQL_IsLoopbackClient(nullptr));
}

TEST(BasicAuth, ClientAddressKeepsTheAddressOnly) {
  struct Case {
    const char* client;
    std::string address;
  } cases[] = {
      {"10.1.2.3:5000", "10.1.2.3"},
      {"[::1]:443", "::1"},
      {"[2001:db8::7]:80", "2001:db8::7"},
      {"[2001:db8:1:2:3:4:5:6]:80", "2001:db8:1:2:3:4"},
      {"no-port", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client);
    // The field has no room for a NUL when it is full: "2001:db8:1:2:3:4:5:6" is cut to its first
    // 16 characters, "2001:db8:1:2:3:4", which is why strnlen bounds the read below.
    char out[WSQL_ID_LENGTH] = {};
    WSQL_ClientAddress(c.client, out);
    EXPECT_EQ(std::string(out, strnlen(out, sizeof out)), c.address);
  }
}

TEST(BasicAuth, HubAdministrators) {
  unsetenv("ZWB_HUBADMIN_USERS");
  EXPECT_FALSE(WSQL_IsHubAdmin("admin"));
  // Blanks, tabs and commas all separate names. The trailing comma leaves an empty entry, which
  // must not make the empty user an administrator.
  setenv("ZWB_HUBADMIN_USERS", " admin, ops\tbob,", 1);
  const std::pair<const char*, bool> cases[] = {
      {"admin", true}, {"ops", true},  {"bob", true},   {"Admin", false},
      {"adm", false},  {"admins", false}, {"", false},
  };
  for (const auto& [user, admin] : cases) {
    SCOPED_TRACE(user);
    EXPECT_EQ(WSQL_IsHubAdmin(user), admin);
  }
  unsetenv("ZWB_HUBADMIN_USERS");
}

int gChanges = 0;
// The comma operator counts the call and still reports 0, so a call that got through would show up
// in gChanges.
int CountAdd(char const*, char const*, char const*, char const*) { return ++gChanges, 0; }
int CountRemove(char const*) { return ++gChanges, 0; }
int Serve(WSQL_HttpServer*, WSQL_Hub*) { return 0; }

// A remote client without credentials changes no hub list, whatever it asks.
TEST(BasicAuth, RemoteHubAdministrationIsRefused) {
  WSQL_ParseHooks& hooks = WSQL_GetParseHooks();
  hooks.addNewHub = CountAdd;
  hooks.removeHubs = CountRemove;
  hooks.serveFile = Serve;
  WSQL_Hub hub{"trv1", "svc", "alias1", nullptr};
  // "%23" is the encoded "#", so the second query asks for the removal list "#1".
  for (const char* query : {"action=addhub&trvname=t&servicename=s&aliasname=a",
                            "action=delhub&DelHubList=%231"}) {
    SCOPED_TRACE(query);
    FakeServer server;
    server.query = query;
    EXPECT_EQ(WSQL_ParseRequest(&server, &hub), 1);
    // Stops here if the count is wrong, because the next line reads the first element.
    ASSERT_EQ(server.statuses.size(), 1u);
    EXPECT_EQ(server.statuses[0], VWP1_UNAUTHORIZED);
    EXPECT_NE(server.sent.find("Invalid user ID or password."), std::string::npos);
  }
  EXPECT_EQ(gChanges, 0);
  WSQL_ResetParseHooks();
}

}  // namespace
