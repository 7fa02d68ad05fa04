// Per-hub service threads and request dispatch: one HTTP server of the HTTP service library
// per hub, each listening on its own thread; the service routine wraps each request in a
// request context and routes it to the POST parser, the GET action parser or the file server.
#ifndef ZWB_HTTP_ZWBDHTP_H_
#define ZWB_HTTP_ZWBDHTP_H_

#include "foundation/platform/vwp1.h"

// The service thread of one hub (a WSQL_Hub*): makes the hub's HTTP server, records it
// (WSQL_ServerHooks::attachServer) and listens until the server is deleted. Returns null.
void* WSQL_VWP_StartServer(void* hub);
// The service thread's clean-up handler: clears the hub's server handle (detachServer).
void cleanupServer(void* hub);
// The service routine given to VWP1_New. Returns the handler's result, or 8 after a fault.
int default_service(VWP1_request_struct* request);

class WSQL_HttpServer;
class WSQL_Hub;

// The handlers default_service routes to: the POST parser, the GET action parser and the
// file server, which the service registers at start (WSQL_RegisterServerCalls); a request
// before that is answered 404. Tests set single entries of WSQL_GetDispatchHandlers, which
// take the place of the registered ones until WSQL_ResetDispatchHandlers clears them. Not
// synchronised: change them only while no request runs.
struct WSQL_DispatchHandlers {
  int (*postRequest)(WSQL_HttpServer* server, WSQL_Hub* hub);
  int (*actionRequest)(WSQL_HttpServer* server, WSQL_Hub* hub);
  int (*fileRequest)(WSQL_HttpServer* server, WSQL_Hub* hub);
};
WSQL_DispatchHandlers& WSQL_GetDispatchHandlers();
void WSQL_ResetDispatchHandlers();

// What a service thread asks of the hub list that owns its hub. Until the service registers
// its own, the handle is recorded and cleared without more.
struct WSQL_ServerHooks {
  // Records `handle` as the hub's server; false when the service is stopping (the thread
  // then deletes the server itself, since the stop could not).
  bool (*attachServer)(WSQL_Hub* hub, uint32_t handle);
  // Clears the hub's server handle once its thread ends.
  void (*detachServer)(WSQL_Hub* hub);
};

// Registers the service's handlers and hub list calls (the service start, before any hub
// thread runs).
void WSQL_RegisterServerCalls(const WSQL_DispatchHandlers& dispatch, const WSQL_ServerHooks& hooks);

// Per-thread set-up and tear-down of the base library, paired around each service thread and
// each request.
int zbxercm();
void zbxerdm();

extern "C" {
// Kept for the hub process; ignores its argument and returns 0.
int process_request(void*);
}

#endif  // ZWB_HTTP_ZWBDHTP_H_
