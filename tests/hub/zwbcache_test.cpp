// The hub's cache of situations, templates, managed objects and nodes against an embedded
// demo hub store: what is read once, which managed systems an object runs on, managing
// servers, and the status refresh with its 120-second limit.
#include "hub/zwbcache.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/platform/plt1.h"
#include "hub/zwbhub.h"
#include "support/hubstore_sql.h"
#include "support/zwbdsr_fixture.h"

namespace {

using zwbdsr_test::ClientProbe;

// The demo rows plus a situation sharing a template with DEMO_Disk_Full, one whose managed
// object names a system and a node list holding that system, and an offline managing server.
const char kExtraRows[] =
    "INSERT INTO \"Q9SRV.TTMPLSIT\" (NAME, TEMPLATE, STATE) VALUES "
    "  ('Shared_Sit', 'DEMO_Disk_Full_T', 'ACTIVE'), ('Mixed_Sit', 'Mixed_T', 'ACTIVE'),"
    "  ('Ghost_Sit', 'Ghost_T', 'ACTIVE');"
    "INSERT INTO \"Q9SRV.TMANOBJS\" (NAME, NODE, TEMPLATE) VALUES "
    "  ('Mixed_MO', 'alpha:DM,*DEMO_EAST', 'Mixed_T'), ('Ghost_MO', 'ghost:DM', 'Ghost_T');"
    "UPDATE \"Q9SRV.TNODESTS\" SET Q9ONLINE = 'N' WHERE NODE = 'REMOTE_WEST';";

std::vector<void*> entries(LinkedList* list) {
  std::vector<void*> out;
  if (!list) return out;
  LinkedListIter it(list);
  while (void* v = it.Next()) out.push_back(v);
  return out;
}

std::vector<std::string> nodeNames(LinkedList* list) {
  std::vector<std::string> out;
  for (void* n : entries(list)) out.push_back(static_cast<Node*>(n)->getName());
  return out;
}

// A clock the test moves.
PLT1_Time testNow{};
void testClock(PLT1_Time* now) { *now = testNow; }

class HubCache : public hubstore_test::HubStoreTest {
 protected:
  static void SetUpTestSuite() {
    MakeSuiteStores();
    hubstore_test::Exec(MakeSuiteHub("quorvex"), kExtraRows);
  }
  static void TearDownTestSuite() { DropSuiteStores(); }
  // A fresh hub: empty caches.
  void SetUp() override {
    hub_ = std::make_unique<WSQL_Hub>("quorvex", "websql", "websql", nullptr);
    hub_->getCacheLock()->Lock();
  }
  void TearDown() override {
    hub_->getCacheLock()->Unlock();
    hub_.reset();
    PLT1_SetTestClock(nullptr);
  }

  std::unique_ptr<WSQL_Hub> hub_;
};

// Asking again for a situation, or for one whose template is cached, reads no more than the
// new situation's templates.
TEST_F(HubCache, SituationsAndTemplatesAreReadOnce) {
  struct Case {
    const char* name;
    const char* first;
    const char* second;
    int secondPrepares;  // the templates statement of a new situation, nothing else
    bool sameTemplate;
  };
  const Case cases[] = {
      {"same situation", "DEMO_Disk_Full", "DEMO_Disk_Full", 0, true},
      {"situation sharing a template", "DEMO_Disk_Full", "Shared_Sit", 1, true},
      {"situation without templates", "No_Such_Sit", "No_Such_Sit", 0, false},
      {"name longer than the situation field", "Situation_Name_Longer_Than_Its_Cached_Field",
       "Situation_Name_Longer_Than_Its_Cached_Field", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WSQL_Hub hub("quorvex", "websql", "websql", nullptr);
    WSQL_Lock* lock = hub.getCacheLock();
    lock->Lock();
    LinkedList* first = hub.getCachedTempsForSit(c.first);
    ClientProbe probe;
    LinkedList* second = hub.getCachedTempsForSit(c.second);
    EXPECT_EQ(probe.calls(DBQ1_CALL_PREPARE), c.secondPrepares);
    EXPECT_EQ(probe.calls(DBQ1_CALL_OPEN), c.secondPrepares);
    if (c.sameTemplate) {
      ASSERT_EQ(entries(first).size(), 1u);
      EXPECT_EQ(entries(second), entries(first));
      EXPECT_STREQ(static_cast<SitTemplate*>(entries(first)[0])->getTemplate(),
                   "DEMO_Disk_Full_T");
    } else {
      EXPECT_EQ(first, nullptr);
      EXPECT_EQ(second, nullptr);
    }
    lock->Unlock();
  }
}

// A node, known to the hub or not, is read once; later lookups find the cached one.
TEST_F(HubCache, NodesAreReadOnce) {
  const char* names[] = {"alpha:DM", "*DEMO_EAST", "nowhere:DM",
                         "A_Node_Name_Longer_Than_Its_Cached_Field"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    Node* first = hub_->lookupCachedNode(name);
    ASSERT_NE(first, nullptr);
    ClientProbe probe;
    EXPECT_EQ(hub_->lookupCachedNode(name), first);
    EXPECT_EQ(probe.calls(DBQ1_CALL_PREPARE), 0);
  }
}

// Names that find nothing, as a client may send by the hundred thousand, are kept for a bounded
// number of names, oldest out; what the store's configuration names stays, and a node that a
// managed object runs on stays even when its own lookup found nothing.
TEST_F(HubCache, NamesThatFindNothingAreKeptForBoundedNumber) {
  ManagedObj* ghost = nullptr;
  for (void* t : entries(hub_->getCachedTempsForSit("Ghost_Sit"))) {
    for (void* mo : entries(static_cast<SitTemplate*>(t)->getMOList())) {
      ghost = static_cast<ManagedObj*>(mo);
    }
  }
  ASSERT_NE(ghost, nullptr);
  ASSERT_EQ(nodeNames(ghost->getMSList()), std::vector<std::string>{"ghost:DM"});
  Node* ghostNode = static_cast<Node*>(entries(ghost->getMSList())[0]);
  Node* list = hub_->lookupCachedNode("*DEMO_EAST");
  ASSERT_NE(list, nullptr);
  const int known = hub_->cachedNodeCount();

  constexpr int kFlood = 100000;
  char name[32];
  for (int i = 0; i < kFlood; ++i) {
    std::snprintf(name, sizeof name, "flood%06d:DM", i);
    ASSERT_NE(hub_->lookupCachedNode(name), nullptr);
  }
  EXPECT_EQ(hub_->cachedNodeCount(), known + WSQL_MAX_UNKNOWN_NAMES);

  ClientProbe probe;
  EXPECT_EQ(hub_->lookupCachedNode("*DEMO_EAST"), list);
  EXPECT_EQ(hub_->lookupCachedNode("ghost:DM"), ghostNode);
  EXPECT_STREQ(ghostNode->getThrunode(), "ghost:DM");
  std::snprintf(name, sizeof name, "flood%06d:DM", kFlood - 1);
  EXPECT_NE(hub_->lookupCachedNode(name), nullptr);
  EXPECT_EQ(probe.calls(DBQ1_CALL_PREPARE), 0);
  // The oldest unknown name was dropped: asking again reads it once more.
  EXPECT_NE(hub_->lookupCachedNode("flood000000:DM"), nullptr);
  EXPECT_EQ(probe.calls(DBQ1_CALL_PREPARE), 1);
  EXPECT_EQ(hub_->cachedNodeCount(), known + WSQL_MAX_UNKNOWN_NAMES);

  // Situations without templates likewise; one with templates stays.
  LinkedList* templates = hub_->getCachedTempsForSit("DEMO_Disk_Full");
  ASSERT_NE(templates, nullptr);
  for (int i = 0; i < 3 * WSQL_MAX_UNKNOWN_NAMES; ++i) {
    std::snprintf(name, sizeof name, "Flood_Sit_%06d", i);
    EXPECT_EQ(hub_->getCachedTempsForSit(name), nullptr);
  }
  EXPECT_EQ(hub_->cachedSituationCount(), 2 + WSQL_MAX_UNKNOWN_NAMES);
  ClientProbe again;
  EXPECT_EQ(hub_->getCachedTempsForSit("DEMO_Disk_Full"), templates);
  EXPECT_EQ(again.calls(DBQ1_CALL_PREPARE), 0);
}

// A managed object gets the systems its node text names, a node list contributing its
// members, each system once and as the node cache's own object.
TEST_F(HubCache, ManagedObjectsRunOnTheNamedSystemsEachOnce) {
  struct Case {
    const char* situation;
    const char* managedObject;
    std::vector<std::string> systems;
  };
  const Case cases[] = {
      {"Mixed_Sit", "Mixed_MO", {"alpha:DM", "beta:DM"}},
      {"DEMO_High_CPU", "DEMO_High_CPU_MO", {"alpha:DM", "gamma:DM"}},
      {"DEMO_Disk_Full", "DEMO_Disk_Full_MO",
       {"alpha:DM", "beta:DM", "gamma:DM", "omega:DM", "delta:DM"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.managedObject);
    ManagedObj* found = nullptr;
    for (void* t : entries(hub_->getCachedTempsForSit(c.situation))) {
      for (void* mo : entries(static_cast<SitTemplate*>(t)->getMOList())) {
        if (std::string(static_cast<ManagedObj*>(mo)->getName()) == c.managedObject) {
          found = static_cast<ManagedObj*>(mo);
        }
      }
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(nodeNames(found->getMSList()), c.systems);
    for (void* n : entries(found->getMSList())) {
      EXPECT_EQ(hub_->lookupCachedNode(static_cast<Node*>(n)->getName()), n);
    }
  }
}

// The managing servers (members of *ALL_TRV and *HUB) are their own thrunode; a system or
// node list gets the server of its list's V row.
TEST_F(HubCache, ThrunodeOfServersAndSystems) {
  struct Case {
    const char* node;
    const char* thrunode;
  };
  const Case cases[] = {
      {"HUB_QUORVEX", "HUB_QUORVEX"}, {"REMOTE_EAST", "REMOTE_EAST"},
      {"REMOTE_WEST", "REMOTE_WEST"}, {"alpha:DM", "REMOTE_EAST"},
      {"*DEMO_WEST", "REMOTE_WEST"},  {"delta:DM", "HUB_QUORVEX"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node);
    WSQL_Hub hub("quorvex", "websql", "websql", nullptr);
    hub.getCacheLock()->Lock();
    Node* node = hub.lookupCachedNode(c.node);
    ASSERT_NE(node, nullptr);
    EXPECT_STREQ(node->getThrunode(), c.thrunode);
    hub.getCacheLock()->Unlock();
  }
  Node* all = hub_->lookupCachedNode("*ALL_TRV");
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(nodeNames(all->getNodeList()),
            (std::vector<std::string>{"HUB_QUORVEX", "REMOTE_EAST", "REMOTE_WEST"}));
}

// A refresh queries the status at most once per 120 seconds, and reads the applications of
// the members it finds online, once.
TEST_F(HubCache, StatusRefreshAtMostEvery120Seconds) {
  PLT1_GetTime(&testNow);
  const long start = testNow.seconds;
  PLT1_SetTestClock(testClock);
  ASSERT_NE(hub_->lookupCachedNode("*ALL_TRV"), nullptr);
  struct Case {
    long at;    // seconds after the first refresh
    int opens;  // the status query, plus the applications of HUB_QUORVEX and REMOTE_EAST
  };
  const Case cases[] = {{0, 3}, {100, 0}, {120, 0}, {121, 1}, {241, 0}, {242, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    testNow.seconds = start + c.at;
    ClientProbe probe;
    EXPECT_EQ(hub_->refreshCachedNodeStatus("*ALL_TRV"), 0);
    EXPECT_EQ(probe.calls(DBQ1_CALL_OPEN), c.opens);
  }
  EXPECT_EQ(hub_->lookupCachedNode("*ALL_TRV")->getRefreshTime().seconds, start + 242);
}

// Members found online get their applications; an offline one is not asked.
TEST_F(HubCache, OnlyOnlineMembersGetApplications) {
  ASSERT_EQ(hub_->refreshCachedNodeStatus("*ALL_TRV"), 0);
  struct Case {
    const char* node;
    const char* online;
    const char* application;  // null: no application list
  };
  const Case cases[] = {
      {"HUB_QUORVEX", "Y", "Q9SRV"},
      {"REMOTE_EAST", "Y", "DEMO"},
      {"REMOTE_WEST", "N", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node);
    Node* node = hub_->lookupCachedNode(c.node);
    ASSERT_NE(node, nullptr);
    EXPECT_STREQ(node->getOnline(), c.online);
    if (c.application) {
      EXPECT_NE(node->lookupNodeAppl(c.application), nullptr);
    } else {
      EXPECT_EQ(node->getApplList(), nullptr);
    }
  }
}

}  // namespace
