// Per-hub service threads and request dispatch: one HTTP server of the HTTP service library
// per hub, each listening on its own thread; the service routine wraps each request in a
// request context and routes it to the POST parser, the GET action parser or the file server.
#ifndef ZWB_HTTP_ZWBDHTP_H_
#define ZWB_HTTP_ZWBDHTP_H_

#include "foundation/platform/vwp1.h"

// Starts one service thread per hub of gHubList. Returns 0.
int WSQL_VWP_StartServers();
// The service thread of one hub (a WSQL_Hub*). Returns null.
void* WSQL_VWP_StartServer(void* hub);
// Deletes every hub's HTTP server, which ends their listen loops. Returns the result of
// deleting the last hub's server, 0 when that hub had none, 2 when the list holds no hub.
int WSQL_VWP_StopServer();
// The service thread's clean-up handler: sets the hub's server handle to 0.
void cleanupServer(void* hub);
// The service routine given to VWP1_New. Returns the handler's result, or 8 after a fault.
int default_service(VWP1_request_struct* request);

class WSQL_HttpServer;
class WSQL_Hub;

// The handlers default_service routes to: by default the POST parser, the GET action parser
// and the file server. Tests swap single entries and restore them with
// WSQL_ResetDispatchHandlers. Not synchronised: change them only while no request runs.
struct WSQL_DispatchHandlers {
  int (*postRequest)(WSQL_HttpServer* server, WSQL_Hub* hub);
  int (*actionRequest)(WSQL_HttpServer* server, WSQL_Hub* hub);
  int (*fileRequest)(WSQL_HttpServer* server, WSQL_Hub* hub);
};
WSQL_DispatchHandlers& WSQL_GetDispatchHandlers();
void WSQL_ResetDispatchHandlers();

// Per-thread set-up and tear-down of the base library, paired around each service thread and
// each request.
int zbxercm();
void zbxerdm();

extern "C" {
// Kept for the hub process; ignores its argument and returns 0.
int process_request(void*);
}

#endif  // ZWB_HTTP_ZWBDHTP_H_
