#include "service/zwbssrv.h"

#include <limits.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "foundation/platform/plt1.h"
#include "foundation/platform/trx1.h"
#include "foundation/zwblst.h"
#include "foundation/zwbutil.h"
#include "http/zwbdhtp.h"
#include "http/zwbhttp.h"
#include "hub/zwbhub.h"
#include "xml/zwbxmlxp.h"

extern "C" {
WSQL_Anchor* gAnchor = nullptr;
LinkedList* gHubList = nullptr;
}

namespace {

constexpr size_t kPathSize = 1024;
constexpr int kStartLineSize = 1024;
constexpr int kEditLineSize = 4096;

// gHubList is built without a lock of its own: this mutex guards every walk, search and
// append, and the servers' handles in the hubs.
pthread_mutex_t hubListMutex = PTHREAD_MUTEX_INITIALIZER;
bool hubListStopping = false;
// One rewrite of the hub list file (with its backup and save) ends before the next begins.
std::mutex hubFileMutex;

int hubPath(const char* directory, const char* name, char* path, size_t size);

// Ends the writing of a work copy: flushed and synced to disk, and closed. A copy that could
// not be written whole (disk full, I/O error) is removed, so it never replaces the hub file.
// Returns 0, or the error number.
int finishWorkFile(FILE* out, char const* directory, char const* work) {
  ZWB_TRACE_BLOCK("zwbssrv");
  int rc = 0;
  if (std::ferror(out) || std::fflush(out) != 0 || ::fsync(::fileno(out)) != 0) {
    rc = errno != 0 ? errno : EIO;
  }
  if (std::fclose(out) != 0 && rc == 0) rc = errno != 0 ? errno : EIO;
  if (rc != 0) {
    char path[1024];
    if (hubPath(directory, work, path, sizeof path) != 0) path[0] = '\0';
    ZWB_TRACE(TRX1_ERROR, "Error: could not write %s, errno=%d; the hub file is unchanged", path,
              rc);
    if (path[0] != '\0') std::remove(path);
  }
  return rc;
}

// The hub directory argument of WSQL_open_file: null for the service directory.
const char* openDirectory(const std::string& directory) {
  return directory.empty() ? nullptr : directory.c_str();
}

int backupAndSave(const char* directory, char const* name, char const* backup, char const* work);

// "%s/%s" in a path buffer of 1024 bytes; longer paths are refused (false).
bool formPath(char* path, const char* directory, const char* name) {
  int n = std::snprintf(path, kPathSize, "%s/%s", directory, name);
  return n >= 0 && static_cast<size_t>(n) < kPathSize;
}

// Path of a hub list file (or copy) `name`: in the service directory under its path rule, or
// in the directory the operator named (`directory` not empty). Returns 0, 6 or 7.
int hubPath(const char* directory, const char* name, char* path, size_t size) {
  if (!directory || !*directory) return WSQL_FileDirectoryPath(name, path, size);
  int n = std::snprintf(path, size, "%s/%s", directory, name);
  return n >= 0 && static_cast<size_t>(n) < size ? 0 : 7;
}

void freeName(void* name) { std::free(name); }

// The non-empty `User` children of the current node of `document`, copied; null when none.
LinkedList* readUsers(ZWB_XML* document, bool update) {
  ZWB_TRACE_BLOCK("zwbssrv");
  char user[] = "User";
  unsigned count = 0;
  if (document->getArrayImmediate(user, &count, nullptr) != 0) return nullptr;
  LinkedList* users = nullptr;
  do {
    char* value = nullptr;
    unsigned length = 0;
    if (document->getNodeValue(&value, &length) != 0) continue;
    if (!users) users = new LinkedList(static_cast<WSQL_Lock*>(nullptr), freeName);
    char* copy = WSQL_Strdup(value, 0);
    if (!copy || users->AppendEntry(copy) != 0) {
      std::free(copy);
      continue;
    }
    if (update)
      ZWB_TRACE(TRX1_STATE, "Added \"%s\" to Update list", copy);
    else
      ZWB_TRACE(TRX1_STATE, "Added \"%s\" to Query list", copy);
  } while (document->nextNode() == 0);
  return users;
}

// The hub's element text: `document` is the fragment of one HUB.
char* hubValue(ZWB_XML* document, const char* name) {
  char tag[32];
  std::snprintf(tag, sizeof(tag), "%s", name);
  char* value = nullptr;
  unsigned length = 0;
  if (document->getElementValue(tag, &value, &length, nullptr, ZWB_XML::anyParent()) != 0)
    return nullptr;
  return value;
}


// First "<" of a line followed by `tag` (letter case ignored) right after it, with `slash`
// requiring a "/" in between.
bool lineTagIs(const char* line, bool slash, const char* tag) {
  const char* lt = std::strchr(line, '<');
  if (!lt) return false;
  const char* p = lt + 1;
  if (slash) {
    if (*p != '/') return false;
    ++p;
  }
  return WSQL_NCaseCompare(p, tag, std::strlen(tag)) == 0;
}

}  // namespace

void WSQL_LockHubList() { pthread_mutex_lock(&hubListMutex); }
void WSQL_UnlockHubList() { pthread_mutex_unlock(&hubListMutex); }
bool WSQL_HubListStopping() { return hubListStopping; }
void WSQL_SetHubListStopping(bool stopping) { hubListStopping = stopping; }


FILE* WSQL_open_file(char const* name, char const* directory, char const* mode) {
  ZWB_TRACE_FUNC("zwbssrv");
  char path[kPathSize];
  // Files of the service directory follow its path rule; another directory is the caller's.
  int formed = directory ? (formPath(path, directory, name) ? 0 : 7)
                         : WSQL_FileDirectoryPath(name, path, sizeof path);
  if (formed != 0) {
    if (formed == 7)
      ZWB_TRACE(TRX1_ERROR, "Path to %s is longer than %d characters", name,
                static_cast<int>(kPathSize - 1));
    else
      ZWB_TRACE(TRX1_ERROR, "File name %s refused", name);
    return nullptr;
  }
  ZWB_TRACE(TRX1_DETAIL, "Using %s as path to hubs file", path);
  FILE* file = std::fopen(path, std::strcmp(mode, "read") == 0 ? "r" : "w");
  if (!file) {
    int error = errno;
    bool hosted = gAnchor && (gAnchor->flags & WSQL_ANCHOR_HOSTED);
    if (hosted && std::strcmp(name, "zwbxhubs.xml") == 0 && error == ENOENT)
      ZWB_TRACE(TRX1_DETAIL, "Unable to open %s, errno=%d (ENOENT)", path, error);
    else
      ZWB_TRACE(TRX1_ERROR, "Unable to open %s, errno=%d", path, error);
  }
  return file;
}

LinkedList* WSQL_process_hub_file(WSQL_Anchor* anchor, FILE* file) {
  ZWB_TRACE_FUNC("zwbssrv");
  WSQL_ResponseBuffer text(0);
  char line[kStartLineSize];
  while (std::fgets(line, sizeof(line), file)) {
    if (text.append(line, std::strlen(line)) != 0) return nullptr;
  }
  ZWB_XML document;
  if (document.parseMessage(text.getBuffer(), static_cast<unsigned>(text.getLength())) != 0) {
    ZWB_TRACE(TRX1_ERROR, "Hub list file does not parse: %s",
              document.getParseError() ? document.getParseError() : "");
    return nullptr;
  }
  // The HUB elements are children of the document element; a document whose root is itself a
  // HUB names no hub list.
  char hubTag[] = "HUB";
  unsigned count = 0;
  const char* root = document.getRootName();
  if (!root || std::strcmp(root, "HUB") == 0 || document.getArray(hubTag, &count) != 0 ||
      count == 0)
    return nullptr;

  LinkedList* hubs = nullptr;
  do {
    ZWB_XML* hubDocument = document.createFragment(nullptr);
    if (!hubDocument) break;
    char* alias = hubValue(hubDocument, "Alias");
    char* trvName = alias ? hubValue(hubDocument, "TRV_Name") : nullptr;
    if (!alias || !trvName) break;
    char* serviceName = hubValue(hubDocument, "Service_Name");
    char empty[] = "";
    char soap[] = "soap";
    if (!serviceName) serviceName = empty;
    if (WSQL_CaseCompare(alias, "soap") == 0) {
      if (anchor) anchor->flags |= WSQL_ANCHOR_LOCAL_HUB;
      serviceName = soap;
    }
    if (std::strcmp(serviceName, "-") == 0 || std::strcmp(alias, "-") == 0) {
      ZWB_TRACE(TRX1_ERROR, "Hub %s skipped: \"-\" is reserved", alias);
      continue;
    }
    WSQL_Hub* hub = new WSQL_Hub(trvName, serviceName, alias, nullptr);
    hub->setLocalHub(WSQL_LocalHubOf(anchor));
    if (!hubs) hubs = new LinkedList(static_cast<WSQL_Lock*>(nullptr), nullptr);
    if (hubs->AppendEntry(hub) != 0) {
      delete hub;
      break;
    }
    char access[] = "Access";
    char query[] = "Query";
    char update[] = "Update";
    if (hubDocument->testElement(access) == 0) {
      if (hubDocument->testElement(query) == 0) {
        LinkedList* users = readUsers(hubDocument, false);
        if (users) hub->setQueryUserList(users);
      }
      if (hubDocument->testElement(update) == 0) {
        LinkedList* users = readUsers(hubDocument, true);
        if (users) hub->setUpdateUserList(users);
      }
    }
  } while (document.nextNode() == 0);
  return hubs;
}

WSQL_LocalHub WSQL_LocalHubOf(WSQL_Anchor const* anchor) {
  WSQL_LocalHub record;
  WSQL_HubInfo const* info = anchor ? anchor->hubInfo : nullptr;
  if (!info) return record;
  if (info->nodeNameLength >= 0 &&
      info->nodeNameLength <= static_cast<int32_t>(sizeof info->nodeName)) {
    record.nodeName.emplace(info->nodeName, static_cast<size_t>(info->nodeNameLength));
  }
  record.validate = (anchor->flags & WSQL_ANCHOR_VALIDATE) != 0;
  record.trvVersion = static_cast<int32_t>(info->trvVersion);
  record.trvBuild = static_cast<int32_t>(info->trvBuild);
  record.nls = (info->hubFlags & 0x10) && (info->hubFlags & 0x100);
  record.inHubProcess = (anchor->flags & WSQL_ANCHOR_HOSTED) && info->hubFlags >= 0;
  record.present = true;
  int count = info->trvNameCount < WSQL_MAX_TRV_NAMES ? info->trvNameCount : WSQL_MAX_TRV_NAMES;
  for (int i = 0; i < count; ++i) {
    std::size_t stored = info->trvNames[i].length > 0 ? info->trvNames[i].length : 0;
    if (stored > static_cast<std::size_t>(WSQL_TRV_NAME_SIZE - 1)) stored = WSQL_TRV_NAME_SIZE - 1;
    record.trvNames.emplace_back(info->trvNames[i].name, strnlen(info->trvNames[i].name, stored));
  }
  return record;
}

LinkedList* WSQL_build_hub_list(void* anchorArgument) {
  ZWB_TRACE_FUNC("zwbssrv");
  WSQL_Anchor* anchor = static_cast<WSQL_Anchor*>(anchorArgument);
  LinkedList* hubs = nullptr;
  std::string directory = WSQL_HubDirectory();
  if (FILE* file = WSQL_open_file(WSQL_HubFileName(), openDirectory(directory), "read")) {
    hubs = WSQL_process_hub_file(anchor, file);
    std::fclose(file);
  }
  bool hosted = anchor && (anchor->flags & WSQL_ANCHOR_HOSTED);
  if (hosted && !(anchor->flags & WSQL_ANCHOR_LOCAL_HUB) && anchor->hubInfo) {
    WSQL_HubInfo* info = anchor->hubInfo;
    char trvName[WSQL_TRV_NAME_SIZE + 1] = {};
    char nodeName[WSQL_NODE_NAME_SIZE + 1] = {};
    std::memcpy(trvName, info->trvNames[0].name, WSQL_TRV_NAME_SIZE);
    std::memcpy(nodeName, info->nodeName, WSQL_NODE_NAME_SIZE);
    ZWB_TRACE(TRX1_STATE, "Web service for Local TRV_Name=%s Service_Name=soap Alias_Name=%s",
              trvName, nodeName);
    WSQL_Hub* hub = new WSQL_Hub(trvName, "soap", nodeName, nullptr);
    hub->setLocalHub(WSQL_LocalHubOf(anchor));
    hub->setServerPath(trvName, nodeName);
    if (!hubs) hubs = new LinkedList(static_cast<WSQL_Lock*>(nullptr), nullptr);
    if (hubs->AppendEntry(hub) != 0) delete hub;
  }
  if (hubs) return hubs;
  if (!anchor || hosted) return nullptr;

  std::string server = "ip:quorvex";
  const char* taskName = PLT1_GetEnv("ZWB_TASK_NAME", "websql");
  std::string parent = std::string(WSQL_GetFileDirectory()) + "/..";
  if (FILE* sites = WSQL_open_file(PLT1_GetEnv("BQN_GLBSITES", "./glb_site.txt"),
                                   parent.c_str(), "read")) {
    char line[kStartLineSize];
    while (std::fgets(line, sizeof(line), sites)) {
      size_t length = std::strlen(line);
      if (length > 0 && line[length - 1] == '\n') line[--length] = '\0';
      if (length > 0) {
        server = line;
        break;
      }
    }
    std::fclose(sites);
  }
  hubs = new LinkedList(static_cast<WSQL_Lock*>(nullptr), nullptr);
  WSQL_Hub* hub = new WSQL_Hub(server.c_str(), taskName, taskName, nullptr);
  hub->setLocalHub(WSQL_LocalHubOf(anchor));
  if (hubs->AppendEntry(hub) != 0) {
    delete hub;
    delete hubs;
    return nullptr;
  }
  return hubs;
}

int WSQL_Backup_and_Save(char const* name, char const* backup, char const* work) {
  return backupAndSave("", name, backup, work);
}

namespace {

int backupAndSave(const char* directory, char const* name, char const* backup, char const* work) {
  ZWB_TRACE_FUNC("zwbssrv");
  char namePath[kPathSize];
  char backupPath[kPathSize];
  char workPath[kPathSize];
  if (hubPath(directory, name, namePath, sizeof namePath) != 0 ||
      hubPath(directory, backup, backupPath, sizeof backupPath) != 0 ||
      hubPath(directory, work, workPath, sizeof workPath) != 0) {
    ZWB_TRACE(TRX1_ERROR, "Path to %s refused or longer than %d characters", name,
              static_cast<int>(kPathSize - 1));
    return -1;
  }
  std::remove(backupPath);
  // The backup is made as a second name of the current file, and the new copy then replaces
  // the hub file in one rename: a crash at any point leaves a complete hub file in place.
  // A file system without hard links falls back to moving the file to the backup name.
  int rc = ::link(namePath, backupPath);
  if (rc != 0) rc = std::rename(namePath, backupPath);
  if (rc != 0) {
    ZWB_TRACE(TRX1_ERROR, "Error: could not rename %s to %s: RC=%d", namePath, backupPath, rc);
    return rc;
  }
  rc = std::rename(workPath, namePath);
  if (rc != 0)
    ZWB_TRACE(TRX1_ERROR, "Error: could not rename %s to %s: RC=%d", workPath, namePath, rc);
  return rc;
}

// The answer to an addhub leaves once the new hub's service takes requests, so that a client
// may use the service right after it. Bounded: a hub whose start fails is reported by its own
// thread, and the answer then comes after kServeWaitMs.
constexpr int kServeWaitMs = 5000;
void waitUntilServing(WSQL_Hub* hub) {
  for (int waited = 0; waited < kServeWaitMs; waited += 10) {
    WSQL_LockHubList();
    bool serving = *hub->getVWPServer() != 0;
    WSQL_UnlockHubList();
    if (serving) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

int WSQL_Add_New_Hub(char const* trvName, char const* serviceName, char const* alias,
                     char const* port) {
  ZWB_TRACE_FUNC("zwbssrv");
  // "-" is the first path segment of the status routes.
  if ((serviceName && std::strcmp(serviceName, "-") == 0) ||
      (alias && std::strcmp(alias, "-") == 0)) {
    ZWB_TRACE(TRX1_ERROR, "Hub %s not added: \"-\" is reserved", alias ? alias : "");
    return 6;
  }
  WSQL_Hub* hub = new (std::nothrow) WSQL_Hub(trvName, serviceName, alias, port);
  if (!hub) return 7;
  hub->setLocalHub(WSQL_LocalHubOf(gAnchor));

  // The thread is created and the hub appended under the list mutex, so the main routine's
  // walk and a stop see either both or neither. A stopping service takes no new hub: its
  // server would outlive the stop.
  WSQL_LockHubList();
  int rc = 0;
  if (WSQL_HubListStopping() || !gHubList) {
    rc = 8;
    ZWB_TRACE(TRX1_ERROR, "Hub %s not added: the service is stopping", alias ? alias : "");
  } else {
    rc = pthread_create(hub->getThreadID(), nullptr, WSQL_VWP_StartServer, hub);
    if (rc != 0) {
      ZWB_TRACE(TRX1_ERROR, "Error: can't start new hub thread; rc(%d)", rc);
    } else if (gHubList->AppendEntry(hub) != 0) {
      // The thread runs: the hub must stay reachable for the walk that joins it.
      ZWB_TRACE(TRX1_ERROR, "Hub %s could not be put on the hub list", alias ? alias : "");
    }
  }
  WSQL_UnlockHubList();
  if (rc != 0) {
    delete hub;
    return rc;
  }
  waitUntilServing(hub);

  std::lock_guard<std::mutex> guard(hubFileMutex);
  std::string work = WSQL_HubWorkName();
  std::string backup = WSQL_HubBackupName();
  std::string directory = WSQL_HubDirectory();
  FILE* in = WSQL_open_file(WSQL_HubFileName(), openDirectory(directory), "read");
  if (!in) return 0;
  FILE* out = WSQL_open_file(work.c_str(), openDirectory(directory), "write");
  if (!out) {
    std::fclose(in);
    return 0;
  }
  // Names are written escaped, so a name holding "<" or "&" keeps the file well formed.
  std::string entry = "<HUB>\n<TRV_Name>" + WSQL_EscapeXML(hub->getTRVName()) +
                      "</TRV_Name>\n<Service_Name>" + WSQL_EscapeXML(serviceName) +
                      "</Service_Name>\n<Alias>" + WSQL_EscapeXML(alias) + "</Alias>\n</HUB>\n\n";
  char line[kEditLineSize];
  while (std::fgets(line, sizeof(line), in)) {
    if (lineTagIs(line, true, "ENTERPRISE")) {
      const char* lt = std::strchr(line, '<');
      std::fwrite(line, 1, static_cast<size_t>(lt - line), out);
      std::fputc('\n', out);
      std::fputs(entry.c_str(), out);
      std::fputs(lt, out);
    } else {
      std::fputs(line, out);
    }
  }
  std::fclose(in);
  errno = 0;
  if (int written = finishWorkFile(out, directory.c_str(), work.c_str())) return written;
  return backupAndSave(directory.c_str(), WSQL_HubFileName(), backup.c_str(), work.c_str());
}

namespace {

// Next "#n" of a removal list; 0 when the list holds no further number.
int nextHubNumber(const char** cursor) {
  const char* p = *cursor;
  if (!p || *p != '#') return 0;
  ++p;
  char* end = nullptr;
  long number = std::strtol(p, &end, 10);
  if (end == p || number <= 0) return 0;
  *cursor = end;
  return static_cast<int>(number);
}

}  // namespace

int WSQL_Remove_Hubs(char const* list) {
  ZWB_TRACE_FUNC("zwbssrv");
  std::lock_guard<std::mutex> guard(hubFileMutex);
  std::string work = WSQL_HubWorkName();
  std::string backup = WSQL_HubBackupName();
  std::string directory = WSQL_HubDirectory();
  FILE* in = WSQL_open_file(WSQL_HubFileName(), openDirectory(directory), "read");
  if (!in) return -1;
  FILE* out = WSQL_open_file(work.c_str(), openDirectory(directory), "write");
  if (!out) {
    std::fclose(in);
    return -1;
  }
  const char* cursor = list;
  int target = nextHubNumber(&cursor);
  int hubCount = 0;
  int emptyLines = 0;
  char line[kEditLineSize];
  while (std::fgets(line, sizeof(line), in)) {
    bool drop = false;
    if (lineTagIs(line, false, "HUB")) {
      ++hubCount;
      drop = hubCount == target;
    } else if (target != 0 && hubCount == target && std::strchr(line, '<')) {
      drop = true;
      if (lineTagIs(line, true, "HUB")) target = nextHubNumber(&cursor);
    }
    if (drop) continue;
    if (std::strcmp(line, "\n") == 0) {
      if (++emptyLines == 1) std::fputs(line, out);
    } else {
      emptyLines = 0;
      std::fputs(line, out);
    }
  }
  std::fclose(in);
  errno = 0;
  if (int written = finishWorkFile(out, directory.c_str(), work.c_str())) return written;
  return backupAndSave(directory.c_str(), WSQL_HubFileName(), backup.c_str(), work.c_str());
}

extern "C" WSQL_Hub* searchHubList(char const* alias) {
  ZWB_TRACE_FUNC("zwbssrv");
  if (!alias) return nullptr;
  WSQL_Hub* found = nullptr;
  WSQL_LockHubList();
  if (gHubList) {
    LinkedListIter iter(gHubList);
    while (void* value = iter.Next()) {
      WSQL_Hub* hub = static_cast<WSQL_Hub*>(value);
      ZWB_TRACE(TRX1_STATE, "Search alias: \"%s\"", hub->getAliasName());
      if (WSQL_CaseCompare(hub->getAliasName(), alias) == 0) {
        found = hub;
        break;
      }
    }
  }
  WSQL_UnlockHubList();
  return found;
}


int WSQL_CheckHubFile(std::string* message) {
  std::string path = WSQL_HubFilePath();
  FILE* file = std::fopen(path.c_str(), "r");
  if (!file) {
    if (errno == ENOENT) return 0;
    *message = "ZWB_HUB_FILE: cannot read " + path + ": " + std::strerror(errno);
    return 5;
  }
  WSQL_ResponseBuffer text(0);
  char line[kStartLineSize];
  int rc = 0;
  while (rc == 0 && std::fgets(line, sizeof(line), file)) rc = text.append(line, std::strlen(line));
  bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed || rc != 0) {
    *message = "ZWB_HUB_FILE: cannot read " + path;
    return 5;
  }
  ZWB_XML document;
  if (document.parseMessage(text.getBuffer(), static_cast<unsigned>(text.getLength())) != 0) {
    *message = "ZWB_HUB_FILE: " + path + " is not well-formed XML: " +
               (document.getParseError() ? document.getParseError() : "");
    return 6;
  }
  return 0;
}
