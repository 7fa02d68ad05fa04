#include "hub/zwbhub.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/platform/trx1.h"
#include "foundation/zwbutil.h"

namespace {

char* copyText(char const* text) { return WSQL_Strdup(text ? text : "", 0); }

char const* orEmpty(char const* text) { return text ? text : ""; }

// Frees every name on a user list and the list. A list made with a destroy function frees
// its names itself (RemoveFirst then hands out nothing).
void destroyUserList(LinkedList* list) {
  if (!list) return;
  for (int n = list->NumEntries(); n > 0; --n) free(list->RemoveFirst());
  delete list;
}

// Exact match of `user` against the live names of a list. Walks the elements without an
// iterator, so concurrent readers of a list without a lock change nothing in it.
bool listHolds(LinkedList* list, char const* user) {
  if (!list) return false;
  WSQL_LockGuard guard(list);
  LinkedListElem* head = list->getHead();
  for (LinkedListElem* elem = head; elem;) {
    char const* name = static_cast<char const*>(elem->Value());
    if (!elem->Removed() && name && strcmp(name, user) == 0) return true;
    elem = elem->Next();
    if (elem == head) break;
  }
  return false;
}

}  // namespace

WSQL_Hub::WSQL_Hub(char const* trvName, char const* serviceName, char const* alias,
                   char const* port) {
  ZWB_TRACE_FUNC("zwbhub");
  if (port && *port) {
    size_t length = strlen(orEmpty(trvName)) + strlen(port) + 3;
    trvName_ = static_cast<char*>(malloc(length));
    if (trvName_) snprintf(trvName_, length, "%s[%s]", orEmpty(trvName), port);
  } else {
    trvName_ = copyText(trvName);
  }
  serviceName_ = copyText(serviceName);
  if (serviceName_) {
    for (char* c = serviceName_; *c; ++c)
      *c = static_cast<char>(tolower(static_cast<unsigned char>(*c)));
  }
  alias_ = copyText(alias);
  PLT1_InitializeLock(&lock_);
}

WSQL_Hub::~WSQL_Hub() {
  ZWB_TRACE_FUNC("zwbhub");
  DS_SQLSelect* query;
  std::vector<RetiredQuery> retired;
  {
    PLT1_LockGuard guard(&lock_);
    query = globalNodeStatusQuery_;
    globalNodeStatusQuery_ = nullptr;
    nodeStatusUsers_ = 0;
    releaseGlobalPathLocked(true);
    // A retired path the client dropped already is refused as stale: nothing is left to free.
    for (RetiredPath& r : retiredPaths_) (void)DBQ1_PathRelease(&r.handle);
    retiredPaths_.clear();
    free(trvName_);
    free(serviceName_);
    free(alias_);
    free(serverPath_);
    free(nodeID_.exchange(nullptr));
    for (char* old : oldNodeIDs_) free(old);
    oldNodeIDs_.clear();
    trvName_ = serviceName_ = alias_ = serverPath_ = nullptr;
    delete sitCache_;
    sitCache_ = nullptr;
    delete templateCache_;
    templateCache_ = nullptr;
    delete nodeCache_;
    nodeCache_ = nullptr;
    destroyUserList(queryUsers_);
    destroyUserList(updateUsers_);
    queryUsers_ = updateUsers_ = nullptr;
    retired.swap(retiredQueries_);
  }
  // Destroying a query may report a status back to this hub, so it runs outside the lock
  // (the lock itself still exists until the end).
  delete query;
  for (RetiredQuery& r : retired) delete r.query;
  PLT1_DestroyLock(&lock_);
}

void WSQL_Hub::releaseGlobalPathLocked(bool force) {
  ZWB_TRACE_BLOCK("zwbhub");
  if (globalPathHdl_.object) {
    bool deferred = false;
    if (globalPathUsers_ > 0 && !force) {
      try {
        retiredPaths_.push_back(RetiredPath{globalPathHdl_, globalPathUsers_});
        deferred = true;
      } catch (...) {
      }
    }
    // The client checks the handle's check number and does nothing for a stale one.
    int rc = deferred ? 0 : DBQ1_PathRelease(&globalPathHdl_);
    if (rc != 0) ZWB_TRACE(TRX1_DETAIL, "Global path release st=%d", rc);
  }
  globalPathHdl_ = DBQ1_Handle{};
  globalPathUsers_ = 0;
}

void WSQL_Hub::removeGlobalPathUserLocked(DBQ1_Handle const& path) {
  ZWB_TRACE_BLOCK("zwbhub");
  if (path.object == globalPathHdl_.object && path.check == globalPathHdl_.check) {
    if (globalPathUsers_ > 0) --globalPathUsers_;
    return;
  }
  for (auto it = retiredPaths_.begin(); it != retiredPaths_.end(); ++it) {
    if (it->handle.object != path.object || it->handle.check != path.check) continue;
    if (--it->users <= 0) {
      int rc = DBQ1_PathRelease(&it->handle);
      if (rc != 0) ZWB_TRACE(TRX1_DETAIL, "Global path release st=%d", rc);
      retiredPaths_.erase(it);
    }
    return;
  }
}

bool WSQL_Hub::isLocalNode(char const* nodeId) const {
  const std::optional<std::string>& name = localHub_.nodeName;
  return name && nodeId && strlen(nodeId) == name->size() &&
         memcmp(nodeId, name->data(), name->size()) == 0;
}

int WSQL_Hub::setServerPath(char const* address, char const* nodeId) {
  ZWB_TRACE_FUNC("zwbhub");
  char* current = getNodeID();
  if (!current || strcmp(current, orEmpty(nodeId)) != 0) {
    char* copy = copyText(nodeId);
    if (copy) {
      // Requests may still read the old text: it is kept until the hub goes.
      if (current) {
        try {
          oldNodeIDs_.push_back(current);
        } catch (...) {
        }
      }
      nodeID_.store(copy, std::memory_order_release);
      current = copy;
    }
  }
  free(serverPath_);
  serverPath_ = nullptr;

  if (isLocalNode(current)) {
    serverPath_ = copyText(WSQL_LOCAL_SERVER_PATH);
    setValidate(localHub_.validate ? WSQL_VALIDATE_YES : WSQL_VALIDATE_NO);
    setTRVVersion(localHub_.trvVersion);
    setTRVBuild(localHub_.trvBuild);
    if (localHub_.nls) setHubIsNLS();
  } else {
    int length = snprintf(nullptr, 0, WSQL_REMOTE_SERVER_PATH, orEmpty(address));
    serverPath_ = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
    if (serverPath_) {
      snprintf(serverPath_, static_cast<size_t>(length) + 1, WSQL_REMOTE_SERVER_PATH,
               orEmpty(address));
    }
  }
  ZWB_TRACE(TRX1_STATE, "Path to TRV %s(%s) set to %s", orEmpty(trvName_), orEmpty(getNodeID()),
            orEmpty(serverPath_));
  return serverPath_ ? static_cast<int>(strlen(serverPath_)) : 0;
}

DS_SQLSelect* WSQL_Hub::takeNodeStatusQueryLocked() {
  DS_SQLSelect* query = globalNodeStatusQuery_;
  globalNodeStatusQuery_ = nullptr;
  if (query && nodeStatusUsers_ > 0) {
    // A refresh is still using it: its last release destroys it. If the vector cannot
    // grow, the query is leaked rather than destroyed under a running refresh.
    try {
      retiredQueries_.push_back(RetiredQuery{query, nodeStatusUsers_});
    } catch (...) {
    }
    query = nullptr;
  }
  nodeStatusUsers_ = 0;
  return query;
}

int WSQL_Hub::setGlobalPathStatus(int status) {
  ZWB_TRACE_FUNC("zwbhub");
  if (!DS_IsCommFailure(status)) return 0;
  DS_SQLSelect* query = nullptr;
  {
    PLT1_LockGuard guard(&lock_);
    if (globalPathHdl_.object) {
      if (globalNodeStatusQuery_) {
        ZWB_TRACE(TRX1_STATE, "Dropping Global Node Status Request to TRV %s(%s) set to %s",
                  orEmpty(trvName_), orEmpty(getNodeID()), orEmpty(serverPath_));
        query = takeNodeStatusQueryLocked();
      }
      ZWB_TRACE(TRX1_STATE, "Dropping Global Path to TRV %s(%s) set to %s", orEmpty(trvName_),
                orEmpty(getNodeID()), orEmpty(serverPath_));
      releaseGlobalPathLocked(false);
      setGlobalState(DS_SQLRequest::SQL_IDLE);
      setValidate(WSQL_VALIDATE_UNKNOWN);
    }
    free(serverPath_);
    serverPath_ = nullptr;
  }
  delete query;
  return 0;
}

int WSQL_Hub::verifyUser(char* user) {
  ZWB_TRACE_FUNC("zwbhub");
  if (!queryUsers_ && !updateUsers_) return WSQL_USER_UPDATE;
  if (!user) return WSQL_USER_NONE;
  if (listHolds(updateUsers_, user)) return WSQL_USER_UPDATE;
  if (listHolds(queryUsers_, user)) return WSQL_USER_QUERY;
  return WSQL_USER_NONE;
}

DS_SQLSelect* WSQL_Hub::useNodeStatusQuery() {
  PLT1_LockGuard guard(&lock_);
  DS_SQLSelect* query = globalNodeStatusQuery_;
  if (query) ++nodeStatusUsers_;
  return query;
}

DS_SQLSelect* WSQL_Hub::installNodeStatusQuery(DS_SQLSelect* query) {
  PLT1_LockGuard guard(&lock_);
  DS_SQLSelect* used = globalNodeStatusQuery_;
  if (used) {
    ++nodeStatusUsers_;
  } else if (query) {
    used = query;
    bool retired = false;
    if (!query->runsOn(globalPathHdl_)) {
      // Logged on before a drop of the global path, it would fail on every later refresh:
      // it serves this refresh only, and its release destroys it.
      try {
        retiredQueries_.push_back(RetiredQuery{query, 1});
        retired = true;
      } catch (...) {
      }
    }
    if (!retired) {
      globalNodeStatusQuery_ = query;
      ++nodeStatusUsers_;
    }
  }
  return used;
}

void WSQL_Hub::releaseNodeStatusQuery(DS_SQLSelect* query) {
  if (!query) return;
  DS_SQLSelect* doomed = nullptr;
  {
    PLT1_LockGuard guard(&lock_);
    if (query == globalNodeStatusQuery_) {
      if (nodeStatusUsers_ > 0) --nodeStatusUsers_;
    } else {
      for (auto it = retiredQueries_.begin(); it != retiredQueries_.end(); ++it) {
        if (it->query != query) continue;
        if (--it->users <= 0) {
          doomed = it->query;
          retiredQueries_.erase(it);
        }
        break;
      }
    }
  }
  delete doomed;
}
