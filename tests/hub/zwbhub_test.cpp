/*
 * Exercises WSQL_Hub objects built in memory: the names formed at construction, the choice between
 * local and remote server path, user permissions, and the lifetime of the shared node status
 * query. A local-hub record is made from an anchor, handed to the hub, and then compared with the
 * node id when setServerPath forms the path, so the record has to be set first. The path status,
 * the user lists and the status query are checked through the hub's getters and return values. The
 * tables hold the boundary values of each rule, and nearly all tests build their own hubs, so no
 * state passes between them.
 */
#include "hub/zwbhub.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/zwbutil.h"
#include "service/zwbssrv.h"

namespace {

// One construction case. A null port and an empty port both leave the name bare, while "1918"
// turns "ip:quorvex" into "ip:quorvex[1918]".
struct NameCase {
  const char* name;
  const char* trvName;
  const char* serviceName;
  const char* port;
  const char* wantTRV;
  const char* wantService;
};

TEST(WSQLHub, ConstructionFormsNames) {
  const NameCase cases[] = {
      {"plain", "ip:quorvex", "WebSQL", nullptr, "ip:quorvex", "websql"},
      {"port", "ip:quorvex", "Soap", "1918", "ip:quorvex[1918]", "soap"},
      {"empty port is no port", "hubA", "MIXED_Case-1", "", "hubA", "mixed_case-1"},
      {"null service", "hubB", nullptr, nullptr, "hubB", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The service name is folded to lower case and a null one becomes empty text, whereas the
    // alias keeps its capitals.
    WSQL_Hub hub(c.trvName, c.serviceName, "Alias", c.port);
    EXPECT_STREQ(hub.getTRVName(), c.wantTRV);
    EXPECT_STREQ(hub.getServiceName(), c.wantService);
    EXPECT_STREQ(hub.getAliasName(), "Alias");
    EXPECT_EQ(hub.getServerPath(), nullptr);
    EXPECT_EQ(hub.getValidate(), WSQL_VALIDATE_UNKNOWN);
    EXPECT_EQ(hub.getGlobalState(), DS_SQLRequest::SQL_IDLE);
    EXPECT_EQ(*hub.getVWPServer(), 0u);
    EXPECT_FALSE(hub.isHubNLS());
  }
}

// The local-hub record the hub list gives a hub built for an anchor with this record.
WSQL_LocalHub LocalRecord(const char* nodeName, int nodeNameLength, int32_t hubFlags,
                          uint32_t flags) {
  WSQL_Anchor anchor;
  WSQL_HubInfo info;
  memset(&anchor, 0, sizeof anchor);
  memset(&info, 0, sizeof info);
  snprintf(info.nodeName, sizeof info.nodeName, "%s", nodeName);
  // The length is set apart from the text so that a case can make the two disagree.
  info.nodeNameLength = nodeNameLength;
  info.hubFlags = hubFlags;
  info.trvVersion = 630;
  info.trvBuild = 4242;
  anchor.flags = flags;
  // Both structs end with this function, so the returned record can serve the hub later only with
  // what it holds itself.
  anchor.hubInfo = &info;
  return WSQL_LocalHubOf(&anchor);
}

struct PathCase {
  const char* name;
  const char* recordName;
  int recordLength;  // -1: the record's own length
  int32_t hubFlags;
  uint32_t anchorFlags;
  const char* nodeId;
  bool wantLocal;
  int wantValidate;
  bool wantNls;
};

// A hub is local only when the node id equals the record's name in both text and length. Only then
// are validation, NLS, version and build taken from the record; a remote hub keeps their initial
// values. NLS needs 0x100 and 0x10 together, so 0x110 sets it and 0x10 alone does not.
TEST(WSQLHub, ServerPathIsLocalOnlyForTheRecordsNode) {
  const std::string remote =
      "NCS:{SOCKET=10.1.2.3:1918} QX/DS:{SERVER=SRVR01 USER=ZWB TERMPATH=INVOWNER OWNER=ZWB}";
  const PathCase cases[] = {
      {"local, no validate", "HUBNODE", -1, 0x110, 0, "HUBNODE", true, WSQL_VALIDATE_NO, true},
      {"local, validating anchor", "HUBNODE", -1, 0x110, WSQL_ANCHOR_VALIDATE, "HUBNODE", true,
       WSQL_VALIDATE_YES, true},
      {"local, NLS needs both bits", "HUBNODE", -1, 0x10, 0, "HUBNODE", true, WSQL_VALIDATE_NO,
       false},
      {"same characters, other length", "HUBNODE", 6, 0x110, 0, "HUBNODE", false,
       WSQL_VALIDATE_UNKNOWN, false},
      {"record is a prefix", "HUBNODE", -1, 0x110, 0, "HUBNODE2", false, WSQL_VALIDATE_UNKNOWN,
       false},
      {"other node", "HUBNODE", -1, 0x110, 0, "REMOTE", false, WSQL_VALIDATE_UNKNOWN, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WSQL_Hub hub("ip:quorvex", "soap", "soap", "1918");
    // A length of -1 becomes strlen, 7 for "HUBNODE". The row with 6 keeps its number, so equal
    // text still fails the match against a node id of 7 characters.
    hub.setLocalHub(LocalRecord(
        c.recordName, c.recordLength < 0 ? static_cast<int>(strlen(c.recordName)) : c.recordLength,
        c.hubFlags, c.anchorFlags));
    int length = hub.setServerPath("10.1.2.3:1918", c.nodeId);
    const std::string want = c.wantLocal ? WSQL_LOCAL_SERVER_PATH : remote;
    ASSERT_NE(hub.getServerPath(), nullptr);
    EXPECT_EQ(hub.getServerPath(), want);
    EXPECT_EQ(length, static_cast<int>(want.size()));
    EXPECT_STREQ(hub.getNodeID(), c.nodeId);
    EXPECT_EQ(hub.getValidate(), c.wantValidate);
    EXPECT_EQ(hub.isHubNLS(), c.wantNls);
    EXPECT_EQ(hub.getTRVVersion(), c.wantLocal ? 630 : 0);
    EXPECT_EQ(hub.getTRVBuild(), c.wantLocal ? 4242 : 0);
  }
}

TEST(WSQLHub, ServerPathWithoutLocalHubRecordIsRemote) {
  WSQL_Hub hub("hub", "svc", "a", nullptr);
  hub.setServerPath("addr", "NODE");
  // 18 is the length of "NCS:{SOCKET=addr} " with its trailing blank; the rest of the remote path
  // is left to the test above.
  EXPECT_EQ(strncmp(hub.getServerPath(), "NCS:{SOCKET=addr} ", 18), 0);
  WSQL_Hub empty("hub", "svc", "a", nullptr);
  // An empty node id against a record made from no anchor must not count as a match and still
  // gives the socket path.
  empty.setLocalHub(WSQL_LocalHubOf(nullptr));
  empty.setServerPath("addr", "");
  EXPECT_EQ(strncmp(empty.getServerPath(), "NCS:{SOCKET=addr} ", 18), 0);
}

TEST(WSQLHub, ReplacedNodeIdStaysReadable) {
  WSQL_Hub hub("hub", "svc", "a", nullptr);
  hub.setServerPath("addr", "NODE1");
  // Keeps the bare pointer, so the checks below compare addresses first and then the old text
  // after its replacement.
  char* first = hub.getNodeID();
  hub.setServerPath("addr", "NODE1");
  EXPECT_EQ(hub.getNodeID(), first);  // unchanged: the same text
  hub.setServerPath("addr2", "NODE2");
  EXPECT_STREQ(hub.getNodeID(), "NODE2");
  EXPECT_STREQ(first, "NODE1");  // a request that read it before may still use it
}

// Statuses 150 to 199 drop the path; the neighbours 149 and 200 keep it, as do 0 and -1. The node
// id survives in each case, and the call itself returns 0 whatever status it is given.
TEST(WSQLHub, OnlyCommunicationFailuresForgetTheServerPath) {
  const struct {
    int status;
    bool forgets;
  } cases[] = {{0, false},  {2, false},  {107, false}, {149, false}, {150, true},
               {160, true}, {199, true}, {200, false}, {514, false}, {-1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    WSQL_Hub hub("hub", "svc", "a", nullptr);
    hub.setServerPath("addr", "NODE");
    EXPECT_EQ(hub.setGlobalPathStatus(c.status), 0);
    EXPECT_EQ(hub.getServerPath() == nullptr, c.forgets);
    EXPECT_STREQ(hub.getNodeID(), "NODE");
  }
}

// Builds a list with its own copy of each name. With withDestroy the list gets free as its destroy
// function, otherwise none. The caller hands the list to a hub and does not delete it.
LinkedList* users(std::initializer_list<const char*> names, bool withDestroy) {
  auto* list = withDestroy ? new LinkedList(nullptr, free) : new LinkedList(nullptr, nullptr);
  for (const char* n : names) list->AppendEntry(WSQL_Strdup(n, 0));
  return list;
}

// Without lists everybody may update. As soon as one list exists, a user on neither gets nothing,
// and the update list wins for a user on both. Names match whole and by case, so "Admin" and
// "view" find neither "admin" nor "viewer".
TEST(WSQLHub, VerifyUserChecksBothListsExactly) {
  struct Case {
    const char* name;
    bool query;
    bool update;
    const char* user;
    int want;
  };
  const Case cases[] = {
      {"no lists: everybody updates", false, false, "anyone", WSQL_USER_UPDATE},
      {"no lists, null user", false, false, nullptr, WSQL_USER_UPDATE},
      {"update list only, member", false, true, "admin", WSQL_USER_UPDATE},
      {"update list only, other", false, true, "guest", WSQL_USER_NONE},
      {"query member", true, true, "viewer", WSQL_USER_QUERY},
      {"on both lists", true, true, "both", WSQL_USER_UPDATE},
      {"case differs", true, true, "Admin", WSQL_USER_NONE},
      {"prefix of a name", true, true, "view", WSQL_USER_NONE},
      {"null user with lists", true, true, nullptr, WSQL_USER_NONE},
      {"query list only, other", true, false, "admin", WSQL_USER_NONE},
  };
  for (bool withDestroy : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (withDestroy ? " (list frees names)" : ""));
      WSQL_Hub hub("hub", "svc", "a", nullptr);
      if (c.query) hub.setQueryUserList(users({"viewer", "both"}, withDestroy));
      if (c.update) hub.setUpdateUserList(users({"admin", "both"}, withDestroy));
      EXPECT_EQ(hub.verifyUser(const_cast<char*>(c.user)), c.want);
    }
  }
}

// A query whose destruction shows whether the hub's lock was held at that moment.
class ProbeQuery : public DS_SQLSelect {
 public:
  ProbeQuery(WSQL_Hub* hub, int* destroyed, int* underLock)
      : DS_SQLSelect(hub, nullptr), owner_(hub), destroyed_(destroyed), underLock_(underLock) {}
  ~ProbeQuery() override {
    ++*destroyed_;
    // trylock returns at once, so a non-recursive lock held by this very thread shows as EBUSY
    // instead of a deadlock. The owner's mutex must still exist here, which means that the hub has
    // to destroy its query before its lock.
    int rc = pthread_mutex_trylock(&owner_->getLock()->mutex);
    if (rc == 0) {
      pthread_mutex_unlock(&owner_->getLock()->mutex);
    } else if (rc == EBUSY) {
      ++*underLock_;
    }
  }

 private:
  WSQL_Hub* owner_;
  int* destroyed_;
  int* underLock_;
};

TEST(WSQLHub, DestructorDestroysTheNodeStatusQueryOutsideTheLock) {
  int destroyed = 0;
  int underLock = 0;
  {
    WSQL_Hub hub("hub", "svc", "a", nullptr);
    auto* query = new ProbeQuery(&hub, &destroyed, &underLock);
    // Installing also counts as a use, so it is paired with a release just like useNodeStatusQuery
    // below. Releasing does not destroy the query; that waits for the hub's destructor at the end
    // of this block.
    EXPECT_EQ(hub.installNodeStatusQuery(query), query);
    hub.releaseNodeStatusQuery(query);
    EXPECT_EQ(hub.useNodeStatusQuery(), query);
    hub.releaseNodeStatusQuery(query);
  }
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(underLock, 0);
}

TEST(WSQLHub, SecondInstalledQueryStaysWithItsCreator) {
  // The counters are declared before the hub because its destructor destroys the first query and
  // still writes to them.
  int destroyed = 0;
  int underLock = 0;
  WSQL_Hub hub("hub", "svc", "a", nullptr);
  auto* first = new ProbeQuery(&hub, &destroyed, &underLock);
  // A local object, which the hub must neither keep nor delete. It is destroyed before the hub, so
  // its destructor still finds the hub's lock.
  ProbeQuery second(&hub, &destroyed, &underLock);
  EXPECT_EQ(hub.installNodeStatusQuery(first), first);
  EXPECT_EQ(hub.installNodeStatusQuery(&second), first);
  // Two releases, because both install calls returned the first query and each gave the caller a
  // use of it.
  hub.releaseNodeStatusQuery(first);
  hub.releaseNodeStatusQuery(first);
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(hub.useNodeStatusQuery(), first);
  hub.releaseNodeStatusQuery(first);
}

}  // namespace

// True needs the hosted flag in the anchor and a record whose hub flags are not -1. A hub that was
// given no record answers false.
TEST(WSQLHub, OwnServerIsNamedByNodeIdOnlyInTheHubProcess) {
  const struct {
    int32_t hubFlags;
    uint32_t anchorFlags;
    bool want;
  } cases[] = {
      {0, WSQL_ANCHOR_HOSTED, true},
      {-1, WSQL_ANCHOR_HOSTED, false},  // the record says otherwise
      {0, 0, false},                    // stand-alone
  };
  for (const auto& c : cases) {
    WSQL_Hub hub("hub", "svc", "a", nullptr);
    hub.setLocalHub(LocalRecord("HUBNODE", 7, c.hubFlags, c.anchorFlags));
    EXPECT_EQ(hub.inHubProcess(), c.want) << c.hubFlags << " " << c.anchorFlags;
  }
  WSQL_Hub bare("hub", "svc", "a", nullptr);
  EXPECT_FALSE(bare.inHubProcess());
}
