// Start and stop of the web-services server. The hub process (or a stand-alone host) calls
// zwbstart on one of its threads, which runs the whole service and returns when it has
// ended, and zwbstop from another thread, which makes it end and waits for it.
#ifndef ZWB_SERVICE_ZWBSTRT_H_
#define ZWB_SERVICE_ZWBSTRT_H_

#include <cstdint>

#include "service/zwbssrv.h"

// The hub process's table of operations offered to the service. The host exports a pointer
// to it as the data symbol zwbHostServiceTable; a host that offers none leaves it undefined.
struct WSQL_HostServiceTable {
  // Attaches the component to the hub process and fills both fields; 0 on success.
  int (*hostAttach)(uint64_t* hostHandle, WSQL_HubInfo** hubInfo, int reserved);
  // 0 when the hub's configuration parameter `name` has the value `value`.
  int (*hostParmEquals)(char const* name, char const* value);
};

extern "C" {
// Defined by the host; the service binds it weakly, so it reads null when the host defines
// none.
extern WSQL_HostServiceTable* zwbHostServiceTable;

// Runs the service on the calling thread ("test" mode, or "START" hosted mode); returns 0
// when it has ended, or at once when nothing was started.
int zwbstart(WSQL_Anchor* anchor);
// Stops the service. Hosted: returns when the main routine has ended, or after the stop
// wait (120 seconds). Other modes: once the HTTP servers are deleted. Returns 0.
int zwbstop(WSQL_Anchor* anchor);
}

// The main routine and the stop routine; both return 0.
int startServer(void* anchor);
int stopServer(void* anchor);

// Starts one service thread per hub of gHubList. Returns 0.
int WSQL_VWP_StartServers();
// Deletes every hub's HTTP server, which ends their listen loops. Returns the result of
// deleting the last hub's server, 0 when that hub had none, 2 when the list holds no hub.
int WSQL_VWP_StopServer();

// Registers the host's notice that the service answers: called once from the main routine,
// after every hub of the start list has its HTTP server (or failed to make one).
void WSQL_SetServiceStartedHook(void (*hook)());

// Reads the hub list file again while the service runs: hubs it names that are not served
// start; served hubs it no longer names stop (hubs are matched by alias, TRV name and
// service name; a changed entry is stopped and started anew). The local hub and the default
// hub stay as at start. Returns 0, 6 when the file cannot be read or parsed (nothing
// changes), 8 when the service is not running. Safe from any thread but not re-entrant.
int WSQL_ReloadHubList();

// Test seam: the stop wait and the test-mode end pause, in seconds (defaults 120 and 5).
void WSQL_SetServiceTimings(unsigned stopWaitSeconds, unsigned endPauseSeconds);

#endif  // ZWB_SERVICE_ZWBSTRT_H_
