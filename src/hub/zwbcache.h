// The objects of a hub's cache of its monitoring configuration: situations and their
// templates, the managed objects of a template and the managed systems they run on, nodes
// (managed systems and node lists) with their managing server, online status and installed
// applications. The cache operations themselves are members of WSQL_Hub.
//
// Ownership: a hub's situation, template and node caches own their objects. A situation's
// template list and a node's member list hold objects of the caches; a template owns its
// managed objects; a node owns its applications. Every text returned is borrowed.
// Threading: every cache operation of WSQL_Hub, and every use of the objects it returns, runs
// with the hub's cache lock held (WSQL_Hub::getCacheLock); the cache lock is taken before the
// hub's own lock. A managed object's system list has its own lock.
// Lifetime: objects stay for the life of the hub, except the node of a name that found
// nothing (Node::isUnknown), which a later lookup may drop: callers keep no pointer to a node
// beyond the cache lock, and keep a copy of any text of it they need longer.
#ifndef ZWB_HUB_ZWBCACHE_H_
#define ZWB_HUB_ZWBCACHE_H_

#include "foundation/platform/plt1.h"
#include "foundation/zwblst.h"

class WSQL_Hub;

// Field widths (characters); longer values are cut.
inline constexpr int WSQL_SITNAME_WIDTH = 39;
inline constexpr int WSQL_TEMPLATE_WIDTH = 32;
inline constexpr int WSQL_STATE_WIDTH = 38;
inline constexpr int WSQL_MONAME_WIDTH = 55;
inline constexpr int WSQL_NODENAME_WIDTH = 32;
inline constexpr int WSQL_APPLNAME_WIDTH = 8;
inline constexpr int WSQL_APPLVERSION_WIDTH = 10;
inline constexpr int WSQL_APPLLEVEL_WIDTH = 2;
inline constexpr int WSQL_APPLSTAMP_WIDTH = 16;

// Names that clients send (targets, situation names) are looked up in the hub's store; the
// answers for names that found nothing are kept for at most this many names per cache, the
// least recently used going first, so that a client cannot grow a cache without bound. Names
// that found something come from the store's own configuration and are all kept.
inline constexpr int WSQL_MAX_UNKNOWN_NAMES = 1024;

// A node list's online status is read again once it is older than this (seconds).
inline constexpr double WSQL_NODE_STATUS_SECONDS = 120.0;
// Routing texts kept per hub (WSQL_Hub::keepRoutingText): one per application and quote.
inline constexpr int WSQL_MAX_ROUTING_TEXTS = 64;

class Situation {
 public:
  // `templates` holds objects of the template cache; the situation owns the list only.
  Situation(char const* name, LinkedList* templates);
  virtual ~Situation();
  Situation(const Situation&) = delete;
  Situation& operator=(const Situation&) = delete;

  char const* getSitName() const { return name_; }
  LinkedList* getTemplates() const { return templates_; }

 private:
  char name_[WSQL_SITNAME_WIDTH + 1];
  LinkedList* templates_;
};

class SitTemplate {
 public:
  // Each value is a row buffer and its length; trailing blanks are removed.
  SitTemplate(char const* name, int nameLength, char const* state, int stateLength);
  virtual ~SitTemplate();
  SitTemplate(const SitTemplate&) = delete;
  SitTemplate& operator=(const SitTemplate&) = delete;

  char const* getTemplate() const { return template_; }
  char const* getState() const { return state_; }
  LinkedList* getMOList() const { return managedObjects_; }
  // The template takes the list (of ManagedObj) and owns it and its objects.
  void setMOList(LinkedList* list) { managedObjects_ = list; }
  // Fills each managed object's system list from the node cache.
  void buildMSLists(WSQL_Hub* hub);

 private:
  char template_[WSQL_TEMPLATE_WIDTH + 1];
  char state_[WSQL_STATE_WIDTH + 1];
  LinkedList* managedObjects_ = nullptr;
};

class Node;

class ManagedObj {
 public:
  ManagedObj(char const* name, int nameLength, char const* node, int nodeLength);
  virtual ~ManagedObj();
  ManagedObj(const ManagedObj&) = delete;
  ManagedObj& operator=(const ManagedObj&) = delete;

  char const* getName() const { return name_; }
  // The NODE value as read: node or node-list names separated by ",".
  char const* getNode() const { return node_; }
  LinkedList* getMSList() { return &managedSystems_; }
  // Adds the node, or each member of a node list, unless already present.
  void addMS(Node* node);

 private:
  char name_[WSQL_MONAME_WIDTH + 1];
  char* node_;
  LinkedList managedSystems_{nullptr};  // own lock; the nodes belong to the node cache
};

class Application {
 public:
  Application(char const* name, int nameLength, char const* version, int versionLength,
              char const* level, int levelLength, char const* stamp, int stampLength);
  virtual ~Application() = default;

  char const* getApplName() const { return name_; }
  char const* getVersion() const { return version_; }
  char const* getLevel() const { return level_; }
  char const* getTimestamp() const { return stamp_; }

 private:
  char name_[WSQL_APPLNAME_WIDTH + 1];
  char version_[WSQL_APPLVERSION_WIDTH + 1];
  char level_[WSQL_APPLLEVEL_WIDTH + 1];
  char stamp_[WSQL_APPLSTAMP_WIDTH + 1];
};

class Node {
 public:
  explicit Node(char const* name);
  // Destroys the applications and the member list, not the members.
  virtual ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  char const* getName() const { return name_; }
  char* getThrunode() { return thrunode_; }
  void setThrunode(char const* thrunode);
  char const* getOnline() const { return online_; }
  void setOnline(char const* online);
  LinkedList* getNodeList() const { return nodeList_; }
  // The node takes the list of members (nodes of the node cache).
  void addNodeList(LinkedList* members) { nodeList_ = members; }
  PLT1_Time getRefreshTime() const { return refreshTime_; }
  void setRefreshTime(PLT1_Time when) { refreshTime_ = when; }
  LinkedList* getApplList() const { return applications_; }

  // Reads the node's installed applications once (a node without rows is asked again
  // later). Returns 0 or the query's status.
  int getNodeAppls(WSQL_Hub* hub);
  // The first application named exactly `name`, or null.
  Application* lookupNodeAppl(char const* name);
  // True for a node whose lookup found nothing (no member, no managing server) and that no
  // cached object refers to: the node cache may drop it (WSQL_MAX_UNKNOWN_NAMES).
  bool isUnknown() const { return unknown_; }
  void setUnknown(bool unknown) { unknown_ = unknown; }

 private:
  char name_[WSQL_NODENAME_WIDTH + 1];
  char thrunode_[WSQL_NODENAME_WIDTH + 1] = "";
  char online_[2] = "";
  PLT1_Time refreshTime_{0, 0};
  LinkedList* nodeList_ = nullptr;
  LinkedList* applications_ = nullptr;
  bool unknown_ = false;
};

#endif  // ZWB_HUB_ZWBCACHE_H_
