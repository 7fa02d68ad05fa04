// Global state of the web-services server and its hub list: the anchor record the host hands
// to start and stop, the host's local-hub record, the exported globals gAnchor and gHubList,
// the service directory, and the hub list file (reading it at start, adding and removing
// hubs while the service runs, finding a hub by alias).
#ifndef ZWB_SERVICE_ZWBSSRV_H_
#define ZWB_SERVICE_ZWBSSRV_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "foundation/zwbevt.h"
#include "foundation/zwbfdir.h"

class LinkedList;
class WSQL_Hub;
struct WSQL_LocalHub;

// Bits of WSQL_Anchor::flags used by the service; the others are the host's.
inline constexpr uint32_t WSQL_ANCHOR_HOSTED = 0x10000000;     // started with "START"
inline constexpr uint32_t WSQL_ANCHOR_VALIDATE = 0x08000000;   // hub validates users
inline constexpr uint32_t WSQL_ANCHOR_LOCAL_HUB = 0x02000000;  // hub file names "soap"

inline constexpr int WSQL_NODE_NAME_SIZE = 64;
inline constexpr int WSQL_TRV_NAME_SIZE = 138;
// The record's TRV name entries are repeated; this record type gives room for this many so
// that the field after them has a fixed place. Entry 0 is the local hub's TRV name.
inline constexpr int WSQL_MAX_TRV_NAMES = 4;

struct WSQL_TRVNameEntry {
  int16_t length;
  char name[WSQL_TRV_NAME_SIZE];
};

// The host's local-hub record: the host owns it, the service only reads it.
struct WSQL_HubInfo {
  uint32_t trvVersion;
  int32_t hubFlags;  // 0x10 and 0x100 both set: national language support
  char nodeName[WSQL_NODE_NAME_SIZE];  // also the local hub's alias
  int32_t nodeNameLength;
  int16_t trvNameCount;
  WSQL_TRVNameEntry trvNames[WSQL_MAX_TRV_NAMES];
  uint32_t trvBuild;
};

// The anchor record: allocated and kept by the host for the life of the service.
struct WSQL_Anchor {
  uint32_t flags;
  uint32_t parmCount;     // 0 when there is no start parameter
  char parm[1][48];       // only parm[0] is read, as a NUL-terminated text
  uint64_t hostHandle;    // the host's; never read by the service
  WSQL_HubInfo* hubInfo;  // filled by the host's attach, or null
  ZWB_Event mainDone;     // posted by the main routine when it ends (hosted mode)
};

extern "C" {
// The anchor of the running (or last) service; null before the first start.
extern WSQL_Anchor* gAnchor;
// The WSQL_Hub records served. Guarded by WSQL_HubListLock(): every walk, search or append
// runs with it held.
extern LinkedList* gHubList;

// The served hub whose alias equals `alias` without regard to letter case, or null. The hub
// lives until the service has ended.
WSQL_Hub* searchHubList(char const* alias);
}

// The mutex that guards gHubList (search, append, the main routine's walk) and the servers'
// handles in the hubs. Not re-entrant; never held across a call that can wait for a request.
void WSQL_LockHubList();
void WSQL_UnlockHubList();
// Set (with the mutex held) once the service is stopping: no hub may start a server or be
// added any more. Cleared when the main routine ends (a stop that comes while the service
// is still starting thus wins).
bool WSQL_HubListStopping();
void WSQL_SetHubListStopping(bool stopping);


// Start-up check of the hub list file: 0 when it is missing or parses, 5 when it cannot be
// read, 6 when it is not well-formed XML; `message` then holds one line naming the setting.
int WSQL_CheckHubFile(std::string* message);

// The local-hub record that every hub built for `anchor` gets (WSQL_Hub::setLocalHub): from
// the anchor's local-hub record and its validate and hosted flags (an empty record without
// one).
WSQL_LocalHub WSQL_LocalHubOf(WSQL_Anchor const* anchor);

// Builds the list of hubs to serve: the hub list file's hubs, then the local hub when hosted
// and the file names none, or a default hub when stand-alone and the file gives none.
// Returns null when there is no hub. Runs before any service thread exists.
LinkedList* WSQL_build_hub_list(void* anchor);
// Reads a hub list file. Returns the hubs read (in file order), or null when there is none.
LinkedList* WSQL_process_hub_file(WSQL_Anchor* anchor, FILE* file);
// Opens "%s/%s" (directory or, when null, the service directory, and name). Mode "read"
// reads; any other mode writes, truncating. Returns null on failure (traced).
FILE* WSQL_open_file(char const* name, char const* directory, char const* mode);
// Adds a hub to the running service (its own service thread) and to the hub list file.
// Returns 0, the thread-creation error, or the result of putting the new file in place.
int WSQL_Add_New_Hub(char const* trvName, char const* serviceName, char const* alias,
                     char const* port);
// Removes the hubs numbered in `list` ("#1#3": file order from 1, ascending) from the hub
// list file. Returns 0, -1 when a file cannot be opened, or the rename result.
int WSQL_Remove_Hubs(char const* list);
// Replaces `name` by `work`, keeping the old file as `backup`, all in the service directory.
// Returns 0 or the failing rename's result.
int WSQL_Backup_and_Save(char const* name, char const* backup, char const* work);

#endif  // ZWB_SERVICE_ZWBSSRV_H_
