// One hub (management server) that the service answers for: the names by which it is reached
// and chosen, its HTTP server and service thread, the connection state that data-server
// access shares for it, its user lists and its caches of situations, templates and nodes.
//
// Ownership: the hub owns its names, server path, node id, user lists, caches and node-status
// query; every text it returns is borrowed. Hubs are created by the hub list and destroyed by
// the main routine once their service thread has ended.
// Threading: the connection fields (server path, node id, validate, version, build, flags,
// global state, global path handle, node-status query) are read and written only with the
// hub's lock held; setGlobalPathStatus and the node-status query operations take the lock
// themselves and must not be called with it held (it is not re-entrant). Names and user lists
// are set before the hub is shared and only read afterwards. The caches are not guarded by
// the hub's lock: their operations serialise on the cache lock, which is always taken before
// the hub's lock, never while holding it.
#ifndef ZWB_HUB_ZWBHUB_H_
#define ZWB_HUB_ZWBHUB_H_

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dataserver/zwbdsr.h"
#include "foundation/platform/plt1.h"
#include "foundation/zwblst.h"

class Situation;
class SitTemplate;
class ManagedObj;
class Node;

// Flag bit: the hub uses national language support.
inline constexpr uint32_t WSQL_HUB_NLS = 0x10;

// Validate values: how the hub treats user identities.
inline constexpr int WSQL_VALIDATE_UNKNOWN = 0;
inline constexpr int WSQL_VALIDATE_NO = 1;
inline constexpr int WSQL_VALIDATE_NOT_LEARNT = 2;
inline constexpr int WSQL_VALIDATE_YES = 3;

// verifyUser results.
inline constexpr int WSQL_USER_QUERY = 1;
inline constexpr int WSQL_USER_UPDATE = 2;
inline constexpr int WSQL_USER_NONE = 3;

// Server path of the process's own hub, and of any other hub (%s: the looked-up address).
inline constexpr const char* WSQL_LOCAL_SERVER_PATH = "QX/DS:{SERVER=SRVR01 USER=ZWB}";
inline constexpr const char* WSQL_REMOTE_SERVER_PATH =
    "NCS:{SOCKET=%s} QX/DS:{SERVER=SRVR01 USER=ZWB TERMPATH=INVOWNER OWNER=ZWB}";

// The process's own hub as the host describes it: the hub list that builds a hub gives it
// this record (from the anchor's local-hub record and flags). A hub without one (stand-alone
// service, or a host without a record) treats every node as remote.
struct WSQL_LocalHub {
  // The record's node name, exactly its stated length; none without a record or with a
  // length outside it.
  std::optional<std::string> nodeName;
  bool validate = false;  // the host validates user identities
  int32_t trvVersion = 0;
  int32_t trvBuild = 0;
  bool nls = false;  // national language support
  // The service runs in the hub process and the record does not say otherwise: requests
  // name the hub's own server by its node id.
  bool inHubProcess = false;
  bool present = false;               // the host gave a local-hub record
  std::vector<std::string> trvNames;  // the record's TRV names, each within its entry's size
};

class WSQL_Hub {
 public:
  // `trvName` is copied, or formed as "%s[%s]" with `port` when a port is given (non-null and
  // non-empty); `serviceName` is copied in lower case; `alias` is copied. Null texts are
  // stored as empty texts.
  WSQL_Hub(char const* trvName, char const* serviceName, char const* alias, char const* port);
  // Releases the global path, frees names and paths, destroys the caches (situation,
  // template, node, in that order), the user lists, then (outside the lock) the node-status
  // query and finally the lock. No statement of the hub may be in use any more.
  virtual ~WSQL_Hub();
  WSQL_Hub(const WSQL_Hub&) = delete;
  WSQL_Hub& operator=(const WSQL_Hub&) = delete;

  char* getTRVName() const { return trvName_; }
  char* getServiceName() const { return serviceName_; }
  char* getAliasName() const { return alias_; }
  uint32_t* getVWPServer() { return &serverHandle_; }
  pthread_t* getThreadID() { return &threadID_; }

  // Connection state: call with the hub's lock held (or before the hub is shared).
  char* getServerPath() const { return serverPath_; }
  // Also read without the lock by requests: a node id once set stays readable for the life
  // of the hub, even when a later lookup replaces it.
  char* getNodeID() const { return nodeID_.load(std::memory_order_acquire); }
  // The numbers and flags below are also read without the lock (a request checks NLS
  // support or the mode after its logon), so they are atomic words.
  int getValidate() const { return validate_.load(std::memory_order_relaxed); }
  void setValidate(int validate) { validate_.store(validate, std::memory_order_relaxed); }
  int getTRVVersion() const { return trvVersion_.load(std::memory_order_relaxed); }
  void setTRVVersion(int version) { trvVersion_.store(version, std::memory_order_relaxed); }
  int getTRVBuild() const { return trvBuild_.load(std::memory_order_relaxed); }
  void setTRVBuild(int build) { trvBuild_.store(build, std::memory_order_relaxed); }
  bool isHubNLS() const { return (flags_.load(std::memory_order_relaxed) & WSQL_HUB_NLS) != 0; }
  void setHubIsNLS() { flags_.fetch_or(WSQL_HUB_NLS, std::memory_order_relaxed); }
  DS_SQLRequest::SQLSTATE getGlobalState() const {
    return globalState_.load(std::memory_order_relaxed);
  }
  void setGlobalState(DS_SQLRequest::SQLSTATE state) {
    globalState_.store(state, std::memory_order_relaxed);
  }
  DBQ1_Handle* getGlobalPathHdl() { return &globalPathHdl_; }
  PLT1_Lock* getLock() { return &lock_; }

  // The hub takes the list and owns it and its names from then on. Set before the hub is
  // shared; the names are freed with free() by the destructor (or by the list's own destroy
  // function when it has one).
  void setQueryUserList(LinkedList* users) { queryUsers_ = users; }
  void setUpdateUserList(LinkedList* users) { updateUsers_ = users; }

  // The local-hub record; set by the hub list before the hub is shared, read only afterwards.
  void setLocalHub(WSQL_LocalHub record) { localHub_ = std::move(record); }
  const WSQL_LocalHub& localHub() const { return localHub_; }
  // True when `nodeId` is the local hub record's node name (same length, same bytes).
  bool isLocalNode(char const* nodeId) const;
  // True when requests name the hub's own server by its node id (WSQL_LocalHub::inHubProcess).
  bool inHubProcess() const { return localHub_.inHubProcess; }

  // Stores a copy of `nodeId` (unless it is unchanged) and builds the server path: the
  // process's own path when isLocalNode(node id) (learning validate, version, build and NLS
  // from the local-hub record), else the remote path around
  // `address`. Call with the lock held, or before the hub is shared. Returns the length of
  // the path text (0 when out of memory, and the hub then has no path).
  int setServerPath(char const* address, char const* nodeId);

  // Told every failure status of data-server access. A communication failure (150 to 199)
  // drops the global path and its node-status query, clears global state and validate, and
  // forgets the server path so the next logon looks the hub up again; any other status does
  // nothing. Takes the lock itself. Returns 0.
  int setGlobalPathStatus(int status);

  // WSQL_USER_UPDATE (2) when the hub has no user list or `user` is on the update list,
  // WSQL_USER_QUERY (1) when it is on the query list, WSQL_USER_NONE (3) otherwise or for a
  // null user. Names compare exactly. Safe from any thread once the lists are set.
  int verifyUser(char* user);

  // The shared node-status query of the node cache. A refresh registers its use, and a query
  // dropped by setGlobalPathStatus while in use is destroyed by the last release, outside
  // the lock; one not in use is destroyed by setGlobalPathStatus after it has released the
  // lock. Each takes the hub's lock itself.
  //
  // The hub's query with one more use registered, or null when it has none.
  DS_SQLSelect* useNodeStatusQuery();
  // Offers a newly created query (the caller owns it until this call). Returns the query
  // the caller now uses, with its use registered: `query` itself, which the hub then owns,
  // or the query another thread installed first, in which case `query` stays the caller's
  // to destroy. A query whose global path was dropped meanwhile is not kept for later
  // refreshes: the hub takes it, and its release destroys it.
  DS_SQLSelect* installNodeStatusQuery(DS_SQLSelect* query);
  // Ends one use of a query obtained above; the query must not be touched afterwards.
  void releaseNodeStatusQuery(DS_SQLSelect* query);

  // Statements that run on the global path register their copy of its handle (hub lock
  // held) and give it back when they are done with it. A global path dropped while
  // statements still use it is released by the client only when the last one gives it back,
  // so the client frees no statement's descriptors under a running statement.
  void addGlobalPathUserLocked() { ++globalPathUsers_; }
  void removeGlobalPathUserLocked(DBQ1_Handle const& path);

  // Serialises the cache operations of this hub (taken before the hub's lock).
  WSQL_Lock* getCacheLock() { return &cacheLock_; }

  // Cache operations (src/hub/zwbcache.cpp, with the cached objects of zwbcache.h). The
  // returned lists and nodes belong to the caches and stay valid for the life of the hub.
  LinkedList* getCachedTempsForSit(char const* sitName);
  LinkedList* getTempsForSit(char const* sitName);
  LinkedList* getCachedTemplates(LinkedList* templates);
  int getMOsForTemp(SitTemplate* sitTemplate);
  Node* lookupCachedNode(char const* name);
  Node* lookupNode(char const* name);
  // Entries of the node and situation caches (0 before their first use).
  int cachedNodeCount() const { return nodeCache_ ? nodeCache_->NumEntries() : 0; }
  int cachedSituationCount() const { return sitCache_ ? sitCache_->NumEntries() : 0; }
  int refreshCachedNodeStatus(char const* listName);
  // Counts the changes of the node cache (nodes added or dropped, status refreshed): every
  // cache operation that changes it counts one, with the cache lock held.
  uint64_t nodeCacheVersion() const { return nodeCacheVersion_.load(std::memory_order_acquire); }

  // Texts made from the node cache (the servers a statement for every server goes to), kept
  // per key so that requests need not walk the cache under its lock. A text is kept with what
  // it was made from: the node-cache version, the node id (getNodeID) and, when the text
  // came from a list whose status is refreshed, the time of that list's last refresh
  // (seconds); it is given out only while all three still hold. Keys come from the catalog
  // (an application and a quote character), at most WSQL_MAX_ROUTING_TEXTS are kept. Own
  // lock, taken after the cache lock when both are held; safe from any thread.
  struct RoutingText {
    uint64_t version = 0;
    char const* nodeID = nullptr;
    bool refreshes = false;
    double refreshed = 0;
    std::shared_ptr<const std::string> text;
  };
  // The text kept under `key` if it was made from `version` and `nodeID` and its list's
  // status is not due at `now` (seconds); null otherwise.
  std::shared_ptr<const std::string> findRoutingText(std::string_view key, uint64_t version,
                                                     char const* nodeID, double now);
  // Keeps `text` under `key`, replacing the one kept there; a new key beyond the bound is
  // not kept.
  void keepRoutingText(std::string_view key, RoutingText text);

 private:
  // A node-status query dropped by setGlobalPathStatus while refreshes still use it.
  struct RetiredQuery {
    DS_SQLSelect* query;
    int users;
  };

  // Takes the node-status query off the hub (lock held). Returns the query that the caller
  // must destroy once it has released the lock, or null when the query is still in use (it
  // is then retired and destroyed by its last release).
  DS_SQLSelect* takeNodeStatusQueryLocked();
  // A dropped global path that statements still use.
  struct RetiredPath {
    DBQ1_Handle handle;
    int users;
  };

  // Clears the global path (lock held). The client releases it now, or when its last user
  // gives it back (`force`: now, whatever its users).
  void releaseGlobalPathLocked(bool force);

  char* trvName_ = nullptr;
  char* serviceName_ = nullptr;
  char* alias_ = nullptr;
  uint32_t serverHandle_ = 0;
  pthread_t threadID_{};
  char* serverPath_ = nullptr;
  std::atomic<char*> nodeID_{nullptr};
  std::atomic<int32_t> validate_{WSQL_VALIDATE_UNKNOWN};
  std::atomic<int32_t> trvVersion_{0};
  std::atomic<int32_t> trvBuild_{0};
  std::atomic<uint32_t> flags_{0};
  std::atomic<DS_SQLRequest::SQLSTATE> globalState_{DS_SQLRequest::SQL_IDLE};
  DBQ1_Handle globalPathHdl_{};
  PLT1_Lock lock_;
  DS_SQLSelect* globalNodeStatusQuery_ = nullptr;
  // Cache lists: each is created with a destroy function that deletes its objects, so the
  // destructor deletes the lists only.
  LinkedList* sitCache_ = nullptr;       // of Situation
  LinkedList* templateCache_ = nullptr;  // of SitTemplate
  LinkedList* nodeCache_ = nullptr;      // of Node
  LinkedList* queryUsers_ = nullptr;
  LinkedList* updateUsers_ = nullptr;

  // Uses of globalNodeStatusQuery_ (lock held), and dropped queries still in use.
  int nodeStatusUsers_ = 0;
  std::vector<RetiredQuery> retiredQueries_;
  // Statements on the current global path, and dropped paths still in use (lock held).
  int globalPathUsers_ = 0;
  std::vector<RetiredPath> retiredPaths_;
  // Node ids replaced by a later lookup, freed with the hub (lock held).
  std::vector<char*> oldNodeIDs_;
  WSQL_Lock cacheLock_;
  std::atomic<uint64_t> nodeCacheVersion_{0};
  std::mutex routingMutex_;
  std::vector<std::pair<std::string, RoutingText>> routingTexts_;
  WSQL_LocalHub localHub_;
};

#endif  // ZWB_HUB_ZWBHUB_H_
