/*
 * Answers which managed systems a situation reaches, and which applications and online states the
 * nodes have, by running SQL statements on the hub's global path and keeping the rows as linked
 * objects. A situation that is not cached has its templates queried, then the managed objects of
 * each template not seen before, then the nodes those objects name. The situation, template and
 * node caches own their objects, while result and member lists only point into them, so a cached
 * object may be dropped only when no list refers to it. Names without a result are cached too, up
 * to a limit. Routing texts are kept apart from this, under a mutex of their own.
 */
#include "hub/zwbcache.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "dataserver/zwbdsr.h"
#include "foundation/platform/trx1.h"
#include "foundation/zwbutil.h"
#include "hub/zwbhub.h"

namespace {

// Copies at most `width` bytes of a row value, without trailing blanks.
void copyField(char* out, int width, char const* value, int length) {
  // A null value or a negative length is passed on as length 0, so callers may hand over a row's
  // length unchecked.
  WSQL_CopyTrimmed(out, static_cast<size_t>(width), value,
                   value ? static_cast<size_t>(std::max(length, 0)) : 0);
}

void copyName(char* out, int width, char const* name) {
  copyField(out, width, name, name ? static_cast<int>(std::strlen(name)) : 0);
}

// The lists hold untyped pointers, so an owning list is given this function to run the right
// destructor. Lists built with null in its place only borrow their entries.
template <class T>
void destroyObject(void* object) {
  delete static_cast<T*>(object);
}

// The rows a cache statement turns into: its two columns, and the fault traced when the
// first row lacks one.
enum class CacheRows { kTemplates, kManagedObjects, kNodes };

struct RowColumns {
  char const* first;
  char const* second;
  char const* missing;
};

RowColumns columnsOf(CacheRows rows) {
  switch (rows) {
    case CacheRows::kTemplates:
      return {"TEMPLATE", "STATE", "Error: Can't find TEMPLATE or STATE"};
    case CacheRows::kManagedObjects:
      return {"NAME", "NODE", "Error: Can't find NODE or NAME"};
    // The node case leaves the switch for the return below it, so that every path returns a set of
    // columns.
    case CacheRows::kNodes:
      break;
  }
  return {"NODE", "NODETYPE", "Error: Can't find NODE or NODETYPE"};
}

// Reads the rows of an open cache statement into new cache objects: templates, managed
// objects (a row without node is skipped) or the managed systems of a node list (each once;
// the first row of a managing server ends the list and, with `nodeName`, names it there).
// Returns a new list the caller owns, or null when no row made an object.
LinkedList* readCacheRows(DS_SQLSelect* query, CacheRows kind, char* nodeName, int nodeNameSize) {
  ZWB_TRACE_BLOCK("zwbhub");
  RowColumns names = columnsOf(kind);
  sqlda* output = query->getOutputSQLDA();
  LinkedList* list = nullptr;
  // Column positions are looked up once, on the first row; -1 means not found.
  int first = -1, second = -1;
  bool firstRow = true;
  // The list is made with the first object, which is why a null result means that no row made one.
  auto append = [&](void* object) {
    if (!list) list = new LinkedList(nullptr, nullptr);
    list->AppendEntry(object);
  };
  // Any non-zero status ends the loop, the end of the rows as well as a failure; objects made
  // until then are kept.
  while (query->fetch() == 0) {
    if (firstRow) {
      first = DS_FindResultColumn(output, names.first);
      second = DS_FindResultColumn(output, names.second);
      firstRow = false;
      if (first < 0 || second < 0) {
        ZWB_TRACE(TRX1_ERROR, "%s", names.missing);
        break;
      }
    }
    sqlvar& a = (*DBQ1_Var(output, first));
    sqlvar& b = (*DBQ1_Var(output, second));
    auto* av = static_cast<char*>(a.sqldata);
    auto* bv = static_cast<char*>(b.sqldata);
    // The length is held between 0 and the column's capacity: with a capacity of 32, a length of
    // 40 becomes 32 and a length of -1 becomes 0.
    int alen = std::max<int>(0, std::min<int>(a.sqllen, a.sqlcap));
    int blen = std::max<int>(0, std::min<int>(b.sqllen, b.sqlcap));
    if (kind == CacheRows::kTemplates) {
      append(new SitTemplate(av, alen, bv, blen));
    } else if (kind == CacheRows::kManagedObjects) {
      // The test looks at the first byte only: a node value that begins with white space counts as
      // absent. An empty value passes and makes an object with an empty node text.
      if (blen > 0 && std::isspace(static_cast<unsigned char>(bv[0]))) continue;
      append(new ManagedObj(av, alen, bv, blen));
    } else {
      // An empty node type is treated like a blank one, and both count as a member just as 'M'
      // does.
      char type = blen > 0 ? bv[0] : ' ';
      if (type == 'M' || type == ' ') {
        char name[WSQL_NODENAME_WIDTH + 1];
        copyField(name, WSQL_NODENAME_WIDTH, av, alen);
        // The comparison uses the name after copyField has cut and trimmed it, so values that
        // differ only in trailing blanks are the same node.
        bool duplicate = false;
        if (list) {
          LinkedListIter it(list);
          while (auto* node = static_cast<Node*>(it.Next())) {
            if (std::strcmp(node->getName(), name) == 0) duplicate = true;
          }
        }
        if (duplicate) {
          ZWB_TRACE(TRX1_STATE, "Node %s already on the list", name);
          continue;
        }
        append(new Node(name));
      } else {
        // Any type other than 'M' or blank ends the list, but only 'V' supplies the managing name.
        // For rows M, M, V, M the result has two members and the fourth row is not read.
        if (type == 'V' && nodeName) copyField(nodeName, nodeNameSize, av, alen);
        break;
      }
    }
  }
  query->close();
  return list;
}

// A cache statement prepared on the hub's global path, or null with *status set when the
// logon or the preparation failed. The statement is the cache's own: it acts for no client
// and passes no client's access check.
std::unique_ptr<DS_SQLSelect> prepareCacheQuery(WSQL_Hub* hub, char* statement, int* status) {
  std::unique_ptr<DS_SQLSelect> query(new DS_SQLSelect(hub, statement));
  // The path is chosen before the logon, and the statement is created only after the logon has
  // succeeded.
  query->useGlobalPath();
  *status = query->login(0);
  if (*status == 0) *status = query->create(0, nullptr);
  // The query is dropped on failure, so callers need to test only the pointer; the status says
  // why.
  if (*status != 0) query.reset();
  return query;
}

// Runs a cache statement and turns its rows into cache objects (readCacheRows). Null when it
// cannot run or made no object.
LinkedList* runCacheQuery(WSQL_Hub* hub, char* statement, CacheRows kind) {
  ZWB_TRACE_BLOCK("zwbhub");
  int rc = 0;
  std::unique_ptr<DS_SQLSelect> query = prepareCacheQuery(hub, statement, &rc);
  // The status is not passed on: a failed logon, preparation or open looks to the caller like a
  // statement without rows.
  if (!query || query->open() != 0) return nullptr;
  return readCacheRows(query.get(), kind, nullptr, 0);
}

// Names are placed between double quotes in the statement texts. A quote inside a name would end
// the literal early, so callers refuse such a name before running anything.
bool hasQuote(char const* name) { return std::strchr(name, '"') != nullptr; }

// Drops the oldest entries beyond WSQL_MAX_UNKNOWN_NAMES of those `unknown` tells, never
// `keep`. Entries are appended as they are made, so the first ones are the oldest.
template <class T, class Unknown>
void trimUnknown(LinkedList* cache, T* keep, Unknown unknown) {
  // The entries are collected first and removed after the iterator is gone, because removing them
  // during the walk would change the list under it.
  std::vector<T*> found;
  {
    LinkedListIter it(cache);
    while (auto* entry = static_cast<T*>(it.Next())) {
      if (entry != keep && unknown(entry)) found.push_back(entry);
    }
  }
  // `keep` counts as one of the kept names.
  const std::size_t room = WSQL_MAX_UNKNOWN_NAMES - 1;
  // With a limit of 5, room is 4: if 6 unknown entries besides `keep` are found, the first 2 are
  // dropped, and 4 plus `keep` remain.
  if (found.size() <= room) return;
  std::vector<T*> drop(found.begin(), found.end() - room);
  for (T* entry : drop) cache->RemoveEntry(entry);
}

// Gives one number that can be subtracted: 5 seconds and 500000000 nanoseconds become 5.5.
double seconds(PLT1_Time t) { return static_cast<double>(t.seconds) + t.nanoseconds / 1e9; }

// Binds, opens and reads the node-status query, setting the list's members' online status.
int refreshNodeStatus(WSQL_Hub* hub, DS_SQLSelect* query, Node* list, char const* listName) {
  ZWB_TRACE_BLOCK("zwbhub");
  char em[] = "EM", sm[] = "SM";
  // The two values fill the two PRODUCT markers of the statement prepared in
  // refreshCachedNodeStatus, so their positions and that text must be changed together.
  int rc = query->setInputValue(0, em, static_cast<short>(2));
  if (rc == 0) rc = query->setInputValue(1, sm, static_cast<short>(2));
  if (rc != 0) ZWB_TRACE(TRX1_ERROR, "NodeStatus query Set Input Error. %d node %s", rc, listName);
  rc = query->open();
  if (rc != 0) {
    ZWB_TRACE(TRX1_ERROR, "NodeStatus query Open Error. %d node %s", rc, listName);
    return rc;
  }
  sqlda* out = query->getOutputSQLDA();
  int online = DS_FindResultColumn(out, "Q9ONLINE");
  int origin = DS_FindResultColumn(out, "ORIGINNODE");
  while ((rc = query->fetch()) == 0) {
    // Without both columns no row can be matched to a node; the rows are still read to the end, so
    // the loop finishes with the status of the last fetch.
    if (online < 0 || origin < 0) continue;
    sqlvar& o = (*DBQ1_Var(out, origin));
    int length = std::min<int>(o.sqllen, o.sqlcap);
    // A name longer than the field cannot be one of the cached names, so the read stops here; the
    // 5 is returned after the query is closed.
    if (length > WSQL_NODENAME_WIDTH) {
      rc = 5;
      if (ZWB_TRACE_ON(TRX1_DETAIL)) {
        ZWB_TRACE(TRX1_DETAIL, "NodeStatus Node Name incorrect length=%d s/b 32. status=%d",
                  length, rc);
      } else {
        ZWB_TRACE(TRX1_ERROR, "NodeStatus query SQLDA error. %d", rc);
      }
      break;
    }
    char name[WSQL_NODENAME_WIDTH + 1];
    copyField(name, WSQL_NODENAME_WIDTH, static_cast<char const*>(o.sqldata), length);
    Node* member = nullptr;
    // The query is not limited to this list, so a row counts only if its origin node is a member;
    // for a list without members every row is passed over.
    if (LinkedList* members = list->getNodeList()) {
      LinkedListIter it(members);
      while (auto* n = static_cast<Node*>(it.Next())) {
        if (std::strcmp(n->getName(), name) == 0) {
          member = n;
          break;
        }
      }
    }
    if (!member) continue;
    sqlvar& q = (*DBQ1_Var(out, online));
    // Only the first byte of the value matters; an empty value gives an empty flag.
    char flag[2] = {q.sqllen > 0 ? static_cast<char const*>(q.sqldata)[0] : '\0', '\0'};
    // Applications are read when a member is seen online and has no list yet. A failure is only
    // traced: the online state is still set, and a member left without a list is tried again at a
    // later refresh.
    if (!member->getApplList() && flag[0] == 'Y') {
      int appl = member->getNodeAppls(hub);
      if (appl != 0) ZWB_TRACE(TRX1_ERROR, "Application query error. %d at %.32s", appl, name);
    }
    member->setOnline(flag);
    PLT1_Time now{};
    PLT1_GetTime(&now);
    member->setRefreshTime(now);
    ZWB_TRACE(TRX1_DETAIL, "Node %s Online=%.1s", name, flag);
  }
  // Reaching the end of the rows is the normal way out and is reported as 0; other fetch statuses
  // and the 5 above go back to the caller.
  if (rc == DS_NO_MORE_ROWS) rc = 0;
  query->close();
  return rc;
}

}  // namespace

// Takes over the list, which may be null for a situation without templates. The list comes from
// getCachedTemplates and only borrows its entries, so deleting it leaves the templates in their
// cache.
Situation::Situation(char const* name, LinkedList* templates) : templates_(templates) {
  copyName(name_, WSQL_SITNAME_WIDTH, name);
}

Situation::~Situation() { delete templates_; }

SitTemplate::SitTemplate(char const* name, int nameLength, char const* state, int stateLength) {
  copyField(template_, WSQL_TEMPLATE_WIDTH, name, nameLength);
  copyField(state_, WSQL_STATE_WIDTH, state, stateLength);
}

// The list set by getMOsForTemp owns its entries, so the managed objects go with the template.
SitTemplate::~SitTemplate() { delete managedObjects_; }

// Resolves the node text of each managed object into nodes of the hub's cache. The managed object
// list must be set before this runs; without one nothing happens.
void SitTemplate::buildMSLists(WSQL_Hub* hub) {
  if (!managedObjects_) return;
  LinkedListIter it(managedObjects_);
  while (auto* mo = static_cast<ManagedObj*>(it.Next())) {
    // strtok_r writes into the text it splits, so a copy is used and the managed object keeps its
    // own. For "A,B" the loop looks up A, then B; empty parts, as in "A,,B", are skipped.
    char* names = WSQL_Strdup(mo->getNode(), 0);
    if (!names) continue;
    char* save = nullptr;
    for (char* name = strtok_r(names, ",", &save); name; name = strtok_r(nullptr, ",", &save)) {
      if (Node* node = hub->lookupCachedNode(name)) {
        // This must come before the next lookup: that one may trim unknown nodes from the cache,
        // and the managed object would be left pointing to a deleted node.
        node->setUnknown(false);  // the managed object keeps it
        mo->addMS(node);
      }
    }
    std::free(names);
  }
}

ManagedObj::ManagedObj(char const* name, int nameLength, char const* node, int nodeLength) {
  copyField(name_, WSQL_MONAME_WIDTH, name, nameLength);
  node_ = WSQL_Strdup(node ? node : "", node ? std::max(nodeLength, 0) : 0);
  // A length of zero or less must give an empty text, whatever was copied for length 0.
  if (node_ && nodeLength <= 0) node_[0] = '\0';
  if (node_) WSQL_CopyUnpad(nullptr, node_, 0);
}

ManagedObj::~ManagedObj() { std::free(node_); }

// A node that has members stands for them: they are added in its place, one level deep. Duplicates
// are found by address, which works because lookupNode puts the already cached node into a member
// list instead of a second one of the same name.
void ManagedObj::addMS(Node* node) {
  auto add = [this](Node* n) {
    if (!managedSystems_.OnList(n)) managedSystems_.AppendEntry(n);
  };
  if (LinkedList* members = node->getNodeList()) {
    LinkedListIter it(members);
    while (auto* member = static_cast<Node*>(it.Next())) add(member);
  } else {
    add(node);
  }
}

Application::Application(char const* name, int nameLength, char const* version,
                         int versionLength, char const* level, int levelLength,
                         char const* stamp, int stampLength) {
  copyField(name_, WSQL_APPLNAME_WIDTH, name, nameLength);
  // The name ends at its first blank, so "AB CD" is kept as "AB"; lookupNodeAppl compares against
  // this shortened form.
  if (char* blank = std::strchr(name_, ' ')) *blank = '\0';
  copyField(version_, WSQL_APPLVERSION_WIDTH, version, versionLength);
  copyField(level_, WSQL_APPLLEVEL_WIDTH, level, levelLength);
  copyField(stamp_, WSQL_APPLSTAMP_WIDTH, stamp, stampLength);
}

Node::Node(char const* name) { copyName(name_, WSQL_NODENAME_WIDTH, name); }

// The member list only borrows its nodes, which belong to the hub's node cache, so deleting it
// does not delete them.
Node::~Node() {
  delete applications_;
  delete nodeList_;
}

void Node::setThrunode(char const* thrunode) { copyName(thrunode_, WSQL_NODENAME_WIDTH, thrunode); }

void Node::setOnline(char const* online) {
  online_[0] = online ? online[0] : '\0';
  online_[1] = '\0';
}

// Reads the node's applications unless a list is already there. The list is made with the first
// row, so a node that returned none keeps a null list and is queried again on the next call.
int Node::getNodeAppls(WSQL_Hub* hub) {
  ZWB_TRACE_BLOCK("zwbhub");
  if (applications_) return 0;
  char statement[176];
  std::snprintf(statement, sizeof statement,
                "SELECT APPL_NAME, VERSION, LEVEL, TIMESTAMP FROM SYSTEM.SYSAPPLS AT (\"%s\")",
                name_);
  // The text is already built at this point but has not been run; a quoted name stops here with 5.
  if (hasQuote(name_)) return 5;
  int rc = 0;
  std::unique_ptr<DS_SQLSelect> query = prepareCacheQuery(hub, statement, &rc);
  if (!query) {
    ZWB_TRACE(TRX1_ERROR, "Unable to Create Application query at %.32s. %d", name_, rc);
    return rc;
  }
  rc = query->open();
  if (rc != 0) {
    ZWB_TRACE(TRX1_ERROR, "Application query Open Error. %d at node %s", rc, name_);
  } else {
    sqlda* out = query->getOutputSQLDA();
    while ((rc = query->fetch()) == 0) {
      if (!applications_) {
        applications_ = new LinkedList(destroyObject<Application>);
      }
      auto field = [&](int i) -> std::pair<char const*, int> {
        // Columns are taken by position in the select list, not by name. A result with fewer
        // columns gives empty texts for those left over.
        if (i >= out->sqld) return {"", 0};
        sqlvar& v = (*DBQ1_Var(out, i));
        return {static_cast<char const*>(v.sqldata), std::min<int>(v.sqllen, v.sqlcap)};
      };
      auto [n, nl] = field(0);
      auto [ver, vl] = field(1);
      auto [lev, ll] = field(2);
      auto [ts, tl] = field(3);
      applications_->AppendEntry(new Application(n, nl, ver, vl, lev, ll, ts, tl));
    }
    if (rc == DS_NO_MORE_ROWS) rc = 0;
    query->close();
  }
  return rc;
}

// Searches only what getNodeAppls has read and runs no query itself. Null means either that no
// list was read or that the name is not in it; only the trace tells them apart.
Application* Node::lookupNodeAppl(char const* name) {
  ZWB_TRACE_BLOCK("zwbhub");
  if (!applications_) {
    ZWB_TRACE(TRX1_DETAIL, "Appl list not initialized yet from Node: %.*s Appl %.*s Not Found",
              WSQL_NODENAME_WIDTH, name_, WSQL_APPLNAME_WIDTH, name);
    return nullptr;
  }
  LinkedListIter it(applications_);
  while (auto* appl = static_cast<Application*>(it.Next())) {
    if (std::strcmp(appl->getApplName(), name) == 0) {
      ZWB_TRACE(TRX1_DETAIL, "Appl %.*s found at Node: %.*s", WSQL_APPLNAME_WIDTH, name,
                WSQL_NODENAME_WIDTH, name_);
      return appl;
    }
  }
  ZWB_TRACE(TRX1_DETAIL, "Appl %.*s Not Found at Node: %.*s", WSQL_APPLNAME_WIDTH, name,
            WSQL_NODENAME_WIDTH, name_);
  return nullptr;
}

// ---------------------------------------------------------------------------------------
// The hub's cache operations. The caller holds the hub's cache lock.

LinkedList* WSQL_Hub::getCachedTempsForSit(char const* sitName) {
  if (!sitCache_) sitCache_ = new LinkedList(nullptr, destroyObject<Situation>);
  // Cached names are cut at the field's width (as the templates statement cuts them), so a
  // longer name is looked for cut too: it is queried once, not on every call.
  char key[WSQL_SITNAME_WIDTH + 1];
  copyName(key, WSQL_SITNAME_WIDTH, sitName);
  {
    LinkedListIter it(sitCache_);
    while (auto* sit = static_cast<Situation*>(it.Next())) {
      if (std::strcmp(sit->getSitName(), key) == 0) return sit->getTemplates();
    }
  }
  // A null result is kept as well, as a situation without templates, so the same name is not
  // queried again while that entry stays cached.
  LinkedList* templates = getTempsForSit(sitName);
  auto* situation = new Situation(sitName, templates);
  sitCache_->AppendEntry(situation);
  if (!templates) {
    // Only situations without templates are candidates, so trimming does not touch a template list
    // handed out earlier. The entry just made is spared even if the limit is reached.
    trimUnknown<Situation>(sitCache_, situation,
                           [](Situation* s) { return s->getTemplates() == nullptr; });
  }
  return templates;
}

LinkedList* WSQL_Hub::getTempsForSit(char const* sitName) {
  if (hasQuote(sitName)) return nullptr;
  char statement[160];
  std::snprintf(statement, sizeof statement,
                "SELECT TEMPLATE, STATE FROM Q9SRV.TTMPLSIT WHERE NAME = \"%.39s\"", sitName);
  LinkedList* rows = runCacheQuery(this, statement, CacheRows::kTemplates);
  // getCachedTemplates takes over the rows and deletes their list.
  return rows ? getCachedTemplates(rows) : nullptr;
}

// Consumes the list: each template read is either moved into the cache or deleted in favour of the
// cached one of the same name. The result borrows from the cache and holds only templates that
// have managed objects; it is null when there are none.
LinkedList* WSQL_Hub::getCachedTemplates(LinkedList* templates) {
  if (!templateCache_) templateCache_ = new LinkedList(nullptr, destroyObject<SitTemplate>);
  LinkedList* result = nullptr;
  auto addResult = [&](SitTemplate* t) {
    if (!result) result = new LinkedList(nullptr, nullptr);
    result->AppendEntry(t);
  };
  while (auto* t = static_cast<SitTemplate*>(templates->RemoveFirst())) {
    SitTemplate* cached = nullptr;
    {
      LinkedListIter it(templateCache_);
      while (auto* c = static_cast<SitTemplate*>(it.Next())) {
        if (std::strcmp(c->getTemplate(), t->getTemplate()) == 0) {
          cached = c;
          break;
        }
      }
    }
    if (cached) {
      delete t;
      if (cached->getMOList()) addResult(cached);
    } else {
      // A template without managed objects is cached too, though left out of the result, so its
      // statement is not run again for the next situation that uses it.
      int count = getMOsForTemp(t);
      templateCache_->AppendEntry(t);
      if (count > 0) addResult(t);
    }
  }
  delete templates;
  return result;
}

// Returns the number of managed objects, and 0 alike for a refused name, a failed statement and an
// empty result; in those cases the template's list stays unset.
int WSQL_Hub::getMOsForTemp(SitTemplate* sitTemplate) {
  if (hasQuote(sitTemplate->getTemplate())) return 0;
  char statement[160];
  std::snprintf(statement, sizeof statement,
                "SELECT NAME,NODE FROM Q9SRV.TMANOBJS WHERE TEMPLATE = \"%s\"",
                sitTemplate->getTemplate());
  LinkedList* rows = runCacheQuery(this, statement, CacheRows::kManagedObjects);
  if (!rows) return 0;
  // Counted before the loop below empties the list.
  int count = rows->NumEntries();
  // The template owns its managed objects from here on.
  auto* owned = new LinkedList(nullptr, destroyObject<ManagedObj>);
  while (void* mo = rows->RemoveFirst()) owned->AppendEntry(mo);
  delete rows;
  sitTemplate->setMOList(owned);
  // Must follow setMOList, because it walks the list just set. It can run further queries through
  // lookupCachedNode.
  sitTemplate->buildMSLists(this);
  return count;
}

Node* WSQL_Hub::lookupCachedNode(char const* name) {
  if (!nodeCache_) {
    nodeCache_ = new LinkedList(nullptr, destroyObject<Node>);
    // The version rises when the cache is created, when a node is added and when a status refresh
    // starts, so a holder of an older number can tell that something may have changed.
    nodeCacheVersion_.fetch_add(1, std::memory_order_acq_rel);
    // The first lookup fills the cache with the members of this list and makes each its own
    // thrunode, before the name asked for is searched.
    if (Node* all = lookupNode("*ALL_TRV")) {
      if (LinkedList* members = all->getNodeList()) {
        LinkedListIter it(members);
        while (auto* member = static_cast<Node*>(it.Next())) member->setThrunode(member->getName());
      }
    }
  }
  // Node names are cached cut at the field's width (the members statement cuts them too),
  // so a longer name, such as a client's target, is read once and not on every call.
  char key[WSQL_NODENAME_WIDTH + 1];
  copyName(key, WSQL_NODENAME_WIDTH, name);
  {
    LinkedListIter it(nodeCache_);
    while (auto* node = static_cast<Node*>(it.Next())) {
      if (std::strcmp(node->getName(), key) == 0) return node;
    }
  }
  return lookupNode(name);
}

// Queries without looking in the cache first, and adds the new node to it. Returns null only for a
// name with a quote or when the statement cannot be prepared; if the open fails or no row comes
// back, the caller still gets a node, marked unknown.
Node* WSQL_Hub::lookupNode(char const* name) {
  if (hasQuote(name)) return nullptr;
  char statement[160];
  if (std::strcmp(name, "*ALL_TRV") == 0) {
    std::snprintf(statement, sizeof statement, "%s",
                  "SELECT NODE,NODETYPE FROM Q9SRV.TNODELST WHERE NODELIST = \"*ALL_TRV\" OR "
                  "NODELIST = \"*HUB\"");
  } else {
    std::snprintf(statement, sizeof statement,
                  "SELECT NODE,NODETYPE FROM Q9SRV.TNODELST WHERE NODELIST = \"%.32s\"", name);
  }
  int rc = 0;
  std::unique_ptr<DS_SQLSelect> query = prepareCacheQuery(this, statement, &rc);
  if (!query) return nullptr;
  auto* node = new Node(name);
  nodeCacheVersion_.fetch_add(1, std::memory_order_acq_rel);
  LinkedList* members = nullptr;
  if (query->open() == 0) {
    // The managing system's name, if the rows have one, is written straight into the new node's
    // thrunode field.
    members =
        readCacheRows(query.get(), CacheRows::kNodes, node->getThrunode(), WSQL_NODENAME_WIDTH);
  }
  query.reset();
  // Must be decided before the next line fills in the default thrunode, or no node would count as
  // unknown. A node with a managing system but no members is known.
  node->setUnknown(!members && !*node->getThrunode());
  if (!*node->getThrunode()) node->setThrunode(node->getName());
  if (!nodeCache_) nodeCache_ = new LinkedList(nullptr, destroyObject<Node>);
  // The node goes in before its members are compared with the cache, so a member with the same
  // name as the list becomes this very node.
  nodeCache_->AppendEntry(node);
  if (members) {
    node->addNodeList(members);
    // Replacements are noted during the walk and made after it, because they change the list being
    // walked. For members A and B with A already cached, B joins the cache and A is exchanged for
    // the cached node.
    std::vector<std::pair<Node*, Node*>> swaps;
    {
      LinkedListIter it(members);
      while (auto* member = static_cast<Node*>(it.Next())) {
        Node* cached = nullptr;
        LinkedListIter c(nodeCache_);
        while (auto* n = static_cast<Node*>(c.Next())) {
          if (n != member && std::strcmp(n->getName(), member->getName()) == 0) {
            cached = n;
            break;
          }
        }
        if (cached) {
          cached->setUnknown(false);  // the list keeps it
          swaps.emplace_back(member, cached);
        } else {
          nodeCache_->AppendEntry(member);
        }
      }
    }
    for (auto& [fresh, cached] : swaps) {
      // The list entry is changed before the fresh node is deleted, so the list does not hold a
      // dead pointer. The fresh node never entered the cache, so nothing else frees it.
      members->ChangeValue(fresh, cached);
      delete fresh;
    }
  }
  if (node->isUnknown())
    trimUnknown<Node>(nodeCache_, node, [](Node* n) { return n->isUnknown(); });
  return node;
}

int WSQL_Hub::refreshCachedNodeStatus(char const* listName) {
  ZWB_TRACE_BLOCK("zwbhub");
  Node* list = lookupCachedNode(listName);
  if (!list) return 0;
  PLT1_Time now{};
  PLT1_GetTime(&now);
  // Within the interval the states set last time are kept and 0 is returned without a query.
  if (seconds(now) - seconds(list->getRefreshTime()) <= WSQL_NODE_STATUS_SECONDS) return 0;
  // Set before the query runs, so a refresh that fails also waits out the interval before the next
  // attempt.
  list->setRefreshTime(now);
  nodeCacheVersion_.fetch_add(1, std::memory_order_acq_rel);
  DS_SQLSelect* query = useNodeStatusQuery();
  // An idle query is logged on again before it is created; in any other state the creation alone
  // is repeated. If either step fails, the query is released before returning.
  if (query && query->CurrentState() != DS_SQLRequest::SQL_CREATED) {
    // An earlier failed open left the shared query without its instance: prepare it again.
    int rc = query->CurrentState() == DS_SQLRequest::SQL_IDLE ? query->login(0) : 0;
    if (rc == 0) rc = query->create(0, nullptr);
    if (rc != 0) {
      ZWB_TRACE(TRX1_ERROR, "Unable to Create NodeStatus query %s %s. status %d", getAliasName(),
                getTRVName(), rc);
      releaseNodeStatusQuery(query);
      return rc;
    }
  }
  if (!query) {
    // Static, so the text stays valid for the query that the hub keeps after this call.
    static char kStatement[] =
        "SELECT Q9ONLINE,ORIGINNODE,PRODUCT FROM Q9SRV.INODESTS WHERE PRODUCT = ? OR  PRODUCT = ?;";
    int rc = 0;
    std::unique_ptr<DS_SQLSelect> fresh = prepareCacheQuery(this, kStatement, &rc);
    if (!fresh) {
      ZWB_TRACE(TRX1_ERROR, "Unable to Create NodeStatus query %s %s. status %d", getAliasName(),
                getTRVName(), rc);
      return rc;
    }
    query = installNodeStatusQuery(fresh.get());
    // The hub owns the query it kept; one installed first by another thread leaves ours.
    if (query == fresh.get()) fresh.release();
  }
  int rc = refreshNodeStatus(this, query, list, listName);
  releaseNodeStatusQuery(query);
  return rc;
}

// Returns the kept text only if it still matches the version and node ID and is not too old, else
// null. The shared pointer keeps the text alive for the caller even if keepRoutingText replaces
// the entry after the lock is released.
std::shared_ptr<const std::string> WSQL_Hub::findRoutingText(std::string_view key,
                                                             uint64_t version,
                                                             char const* nodeID, double now) {
  std::lock_guard<std::mutex> guard(routingMutex_);
  for (auto& [name, kept] : routingTexts_) {
    if (name != key) continue;
    // Keys are unique in the store, so the first match decides and the search does not go on.
    if (kept.version != version || kept.nodeID != nodeID) return nullptr;
    // Age counts only for texts marked as depending on refreshes. The limit is the interval of
    // refreshCachedNodeStatus, and a text exactly that old is still returned.
    if (kept.refreshes && now - kept.refreshed > WSQL_NODE_STATUS_SECONDS) return nullptr;
    return kept.text;
  }
  return nullptr;
}

// A text under a known key replaces the old one, even when the store is full.
void WSQL_Hub::keepRoutingText(std::string_view key, RoutingText text) {
  std::lock_guard<std::mutex> guard(routingMutex_);
  for (auto& [name, kept] : routingTexts_) {
    if (name == key) {
      kept = std::move(text);
      return;
    }
  }
  // When the store is full, a new key is simply not kept and nothing is evicted; a later search
  // for it returns null.
  if (routingTexts_.size() >= static_cast<size_t>(WSQL_MAX_ROUTING_TEXTS)) return;
  routingTexts_.emplace_back(std::string(key), std::move(text));
}
