// HTTP service library: named servers on one shared set of listeners; the service routine of
// a server is called once per request on a worker thread and pushes its answer.
//
// Configuration (read when the first server is created, kept until the last is deleted):
//   VWP_LISTEN           listeners, comma-separated "host:port", "[v6addr]:port"; a trailing
//                        "s" on an entry serves TLS (default "127.0.0.1:8181")
//   VWP_TLS_CERT/KEY     PEM certificate chain and private key for TLS listeners
//   VWP_THREADS          worker threads running service routines (default 32)
//   VWP_IO_THREADS       network threads (default min(4, processors))
//   VWP_MAX_CONNECTIONS  open connections; beyond it 503 and close (default 1024). At the cap
//                        an idle or half-received connection of the client holding the most
//                        is closed to admit a client under its equal share of the cap
//   VWP_MAX_CONNECTIONS_PER_CLIENT  open connections of one client address, IPv6 by /64;
//                        beyond it 503 and close (default 256)
//   VWP_MAX_RUNNING_PER_CLIENT  requests of one client address (as above) running service
//                        routines at once (default a quarter of VWP_THREADS, at least 1); the
//                        client's further requests wait for one of its own to end, up to 32
//                        times this many; beyond that 503 with Retry-After and close
//   VWP_MAX_BODY         largest request body in bytes (default 16 MiB); larger is 413
//   VWP_ACCESS_LOG       file that receives one line per request (default none)
//   VWP_REQUEST_TIMEOUT  seconds to receive a whole request from its first byte (default 30)
//   VWP_HEADER_TIMEOUT   seconds to receive the head from its first byte, however the bytes
//                        trickle in (default 10; never more than VWP_REQUEST_TIMEOUT)
//   VWP_IDLE_TIMEOUT     seconds a keep-alive connection may sit idle (default 15)
//   VWP_WRITE_TIMEOUT    seconds for one write to complete (default 30)
//   VWP_HOT_WAIT         microseconds a worker that has answered on a keep-alive connection
//                        waits for that client's next request before handing the connection
//                        back to the network threads (default 200; 0 never waits)
//
// Requests the routines do not serve are answered by the library with a short text: methods
// other than GET, HEAD and POST with 405 and Allow, HTTP/1.1 without Host with 400.
//
// Every function returns 0 on success. Server calls are safe from any thread. Per-request
// calls take the record's handle and are valid only while the service routine of that request
// runs, from its own thread.
#ifndef ZWB_FOUNDATION_PLATFORM_VWP1_H_
#define ZWB_FOUNDATION_PLATFORM_VWP1_H_

#include <cstdint>
#include <memory>
#include <string>

// Status codes of the library (also the codes given to VWP1_Response).
using VWP1_stc_t = uint32_t;
inline constexpr VWP1_stc_t VWP1_OK = 0;                     // 200
inline constexpr VWP1_stc_t VWP1_BAD_REQUEST = 0x7C4C8016;   // 400
inline constexpr VWP1_stc_t VWP1_UNAUTHORIZED = 0x7C4C8017;  // 401
inline constexpr VWP1_stc_t VWP1_FORBIDDEN = 0x7C4C8193;     // 403
inline constexpr VWP1_stc_t VWP1_MISSING = 0x7C4C8194;       // 404
inline constexpr VWP1_stc_t VWP1_BAD_METHOD = 0x7C4C8195;    // 405; any other code is 500
inline constexpr VWP1_stc_t VWP1_NOT_FOUND = 5;              // unknown handle
inline constexpr VWP1_stc_t VWP1_REFUSED = 6;                // call out of order, bad argument
inline constexpr VWP1_stc_t VWP1_IO_ERROR = 8;               // start-up or connection failure
inline constexpr VWP1_stc_t VWP1_TIMED_OUT = 110;            // a bounded wait ended first
// The "Request Failed" page and fault status (error code 25), sent as 500.
inline constexpr VWP1_stc_t VWP1_REQUEST_FAILED = 0x7C4C8019;
// A status code less this base is the error code an error page shows.
inline constexpr VWP1_stc_t VWP1_ERROR_CODE_BASE = 0x7C4C8000;

// Media codes of a response body.
using VWP1_media_t = uint32_t;
inline constexpr VWP1_media_t VWP1_MEDIA_TEXT = 2;     // text/plain; charset=utf-8
inline constexpr VWP1_media_t VWP1_MEDIA_HTML = 6;     // text/html; charset=utf-8
inline constexpr VWP1_media_t VWP1_MEDIA_CSS = 16;     // text/css; charset=utf-8
inline constexpr VWP1_media_t VWP1_MEDIA_XML = 17;     // text/xml; charset=utf-8
inline constexpr VWP1_media_t VWP1_MEDIA_BINARY = 44;  // application/octet-stream
inline constexpr VWP1_media_t VWP1_MEDIA_PDF = 60;     // application/pdf
inline constexpr VWP1_media_t VWP1_MEDIA_JSON = 61;    // application/json
inline constexpr VWP1_media_t VWP1_MEDIA_CSV = 62;     // text/csv; charset=utf-8; header=present

// Header codes. Request values (VWP1_GetHeaderValue): 46, 48, 50, 52. Response headers
// (VWP1_sendhdr_struct): 18, 59 and 0.
using VWP1_hdr_t = uint32_t;
inline constexpr VWP1_hdr_t VWP1_HDR_RAW = 0;             // value is a whole "Name: value" line
inline constexpr VWP1_hdr_t VWP1_HDR_LAST_MODIFIED = 18;  // Last-Modified: value
inline constexpr VWP1_hdr_t VWP1_HDR_NO_CACHE = 59;       // Cache-Control: no-cache (value unused)
inline constexpr VWP1_hdr_t VWP1_HDR_PATH_INFO = 46;      // decoded path, "/service/file"
inline constexpr VWP1_hdr_t VWP1_HDR_QUERY_STRING = 48;   // text after "?", as received
inline constexpr VWP1_hdr_t VWP1_HDR_METHOD = 50;         // "GET", "POST", ...
inline constexpr VWP1_hdr_t VWP1_HDR_CLIENT = 52;         // "ip:port" ("[v6]:port")
inline constexpr VWP1_hdr_t VWP1_HDR_SCHEME = 53;         // "http", or "https" on TLS
inline constexpr VWP1_hdr_t VWP1_HDR_LISTENER = 54;       // "ip:port" the request came in on

using VWP1_rqh_t = uint64_t;  // request handle

// The request record given to a service routine. The library owns it; it lives until the
// routine returns.
struct VWP1_request_struct {
  VWP1_rqh_t handle;        // passed to every per-request call
  uint32_t requestCode;     // method number (traced only)
  uint32_t requestVersion;  // 0x0100 for HTTP/1.0, 0x0101 for HTTP/1.1
  uint32_t entityType;      // 0 no body, 1 body with Content-Length, 2 chunked body
  uint32_t pathLength;      // bytes of `path`
  const char* path;         // the request target as received (path and query)
  void* userData;           // the user data given to VWP1_New
};

// One extra response header.
struct VWP1_sendhdr_struct {
  VWP1_hdr_t code;
  uint32_t length;  // bytes of value
  const char* value;
};

// Returns the routine's status; the library answers 500 when a routine returns without
// having started an answer.
using VWP1_service_t = int (*)(VWP1_request_struct* request);

// Server lifetime -------------------------------------------------------------------------

// Opens the listeners of VWP_LISTEN now, so that a host learns at start whether it can serve;
// the first VWP1_New then starts serving on them. Returns 0, or 8 with `message` holding one
// line that names the setting at fault (bad entry, port in use, TLS without certificate).
// The listeners stay open until the last server is deleted.
int VWP1_Open(std::string* message);

// Creates a server that takes the requests whose first path segment equals `serviceName`
// (letter case ignored); an empty name takes every request no other server claims. The first
// server starts the listeners; a listener that cannot be opened fails the call with 8.
// `handle` receives a non-zero handle. The two trailing arguments are reserved (0).
int VWP1_New(uint32_t* handle, const char* serviceName, VWP1_service_t routine, void* userData,
             int reserved1, int reserved2);

// A routine that may answer a request on the network thread that received it, before the
// request goes to a worker: for answers made at once from memory (a kept file). It must not
// wait (no store, no lock held long). There VWP1_PutFile, VWP1_Flush and a put that would
// have to flush (one after a shared piece, or past 256 KiB) fail with 6; the last two also
// end the connection after the answer. Returns 1 when it has answered the request whole, 0 when
// it has not started an answer: the request then goes to the service routine as usual. A
// request that a worker reads on its own (see VWP_HOT_WAIT) meets it on that worker, just
// before the service routine. Null removes it. 5 for an unknown handle.
int VWP1_SetQuickRoutine(uint32_t handle, VWP1_service_t routine);

// Records the title (or null) and service point name shown in the index answered for "/".
int VWP1_PublishService(uint32_t handle, int reserved1, int reserved2, const char* title,
                        int reserved3, const char* servicePoint, int reserved4);

// Blocks until the server is deleted, then returns 0 (5 for an unknown handle).
int VWP1_Listen(uint32_t handle, int reserved);

// Stops routing to the server, waits for its routines in flight (other than the caller's
// own), and releases any VWP1_Listen on it. The last deletion closes the listeners. 5 for an
// unknown handle. Under a delete wait (VWP1_SetDeleteWait) the wait ends at its deadline:
// the server is released all the same, its routines finish on their own, the listeners stay
// open (answering 404) and the call returns 110.
int VWP1_Delete(uint32_t handle);

// Bounds the waits of the deletions that follow: they end `milliseconds` from this call.
// 0 removes the bound (the default).
void VWP1_SetDeleteWait(unsigned milliseconds);

// Service routines running now, on every server (deleted ones included).
int VWP1_Running();

// Bound port of listener `index` of the running listeners (0 when there is none); useful when
// VWP_LISTEN names port 0.
int VWP1_LocalPort(unsigned index);

// Address ("ip:port", "[v6]:port") and TLS mark of listener `index`; 5 when there is none.
int VWP1_ListenerAddress(unsigned index, std::string* address, bool* tls);

// Closes and opens again the access log file (after a log rotation moved it). Returns 0, or
// 8 when it cannot be opened (then no log is written until the next reopen).
int VWP1_ReopenLog();

// Status routes ---------------------------------------------------------------------------
// Requests whose path begins with "/-/" belong to the library and never reach a server:
//   /-/healthy   200 while the library serves
//   /-/ready     200 when the readiness hook reports 0, else 503 with its report
//   /-/metrics   Prometheus text exposition (version 0.0.4): the library's request
//                counters (by service, family and status), latency histogram, bytes out and
//                open connections, followed by what the metrics hook appends
// A request's family is how the service routes it: "soap" for POST, "action" for a query
// that begins with "action", "file" for the rest; "status" for these routes, "none" for
// requests no server claims.

struct VWP1_StatusHooks {
  // 0 when the service is ready; otherwise `report` gets one line per failing part.
  int (*ready)(std::string* report) = nullptr;
  // Appends exposition lines (with their # HELP and # TYPE lines) to `out`.
  void (*metrics)(std::string* out) = nullptr;
};
// Sets the hooks (either may be null). The hooks run on worker threads, several at once.
void VWP1_SetStatusHooks(const VWP1_StatusHooks& hooks);

// Per request -----------------------------------------------------------------------------

// Value of a request header code, or "" when absent or unknown. The text lives as long as the
// request record.
const char* VWP1_GetHeaderValue(const VWP1_request_struct* request, VWP1_hdr_t code);
// Value of a request header by field name (letter case ignored), or "".
const char* VWP1_GetRequestHeader(const VWP1_request_struct* request, const char* name);

// Sets the status line and extra headers. Once per request; 6 when called again or when a
// header value holds a line break.
int VWP1_Response(VWP1_rqh_t request, VWP1_stc_t status, uint32_t count,
                  const VWP1_sendhdr_struct* headers);

// Starts the body: `length` bytes announced with Content-Length, or 0 for an open length
// (chunked for HTTP/1.1, ended by closing for HTTP/1.0). Calls VWP1_Response(0) first when the
// routine has not. 6 when called twice.
int VWP1_CreateEntity(VWP1_rqh_t request, VWP1_media_t media, uint32_t length);

// Sends a piece of the body (discarded for HEAD). 6 before VWP1_CreateEntity or past the
// announced length (the excess is dropped), 8 when the connection failed.
int VWP1_Put(VWP1_rqh_t request, const void* buffer, unsigned long length);

// Sends the pieces put so far now: a routine that streams its answer flushes each piece, so
// the client reads while the rest is made. On a plain connection the piece leaves from the
// connection's network thread while the routine makes the next one; the call first waits
// until the piece flushed before it has left (bounded by VWP_WRITE_TIMEOUT). A streamed
// answer thus holds at most two pieces, the one leaving and the one being made, and a slow
// client holds the routine back. On TLS the call waits until the socket has taken its own
// piece. 8 when the connection failed (on this piece or the one before).
int VWP1_Flush(VWP1_rqh_t request);

// Ends an answer of open length as failed: nothing more is sent (later puts return 8), the
// pending bytes leave, and the connection closes without the chunked body's last chunk, so an
// HTTP/1.1 client sees the body cut short (an HTTP/1.0 client, whose body ends with the
// connection, cannot tell). 6 before VWP1_CreateEntity.
int VWP1_Abort(VWP1_rqh_t request);

// Closes the answer: the routine has written all of it (an open-length body gets its end mark
// now). On a plain connection the answer then leaves at once, and the routine may go on with
// its own clean-up while the client reads; the connection's next request is read only after
// the routine has returned. On TLS, and for a quick routine, the answer leaves when the routine
// returns, as without the call. Afterwards the calls that add to the answer (VWP1_Response,
// VWP1_CreateEntity, the puts, VWP1_Flush, VWP1_Abort) return 6 and change nothing, and the
// routine's status no longer changes the answer. 6 before VWP1_CreateEntity or when called
// twice.
int VWP1_EndAnswer(VWP1_rqh_t request);

// An open file that holds the bytes of a shared body (VWP1_PutShared); closed by the last
// holder.
class VWP1_KeptFile {
 public:
  explicit VWP1_KeptFile(int fd) : fd_(fd) {}
  ~VWP1_KeptFile();
  VWP1_KeptFile(const VWP1_KeptFile&) = delete;
  VWP1_KeptFile& operator=(const VWP1_KeptFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Sends `body` as the next piece of the body without copying it: the library holds a
// reference until the bytes are written, so the text must not change meanwhile. Under
// Content-Length it leaves in one gathered write with the head; otherwise as VWP1_Put.
// With `file` (whose first body->size() bytes are the body's), an answer that is the body
// alone on a plain connection goes out from the file by sendfile as far as the socket takes
// it at once, the rest from `body`.
int VWP1_PutShared(VWP1_rqh_t request, std::shared_ptr<const std::string> body,
                   std::shared_ptr<const VWP1_KeptFile> file = nullptr);

// Sends `length` bytes of the open file `fd` from `offset` as the next piece of the body, as
// VWP1_Put would; the caller keeps `fd` open until the call returns. Under Content-Length on
// a plain connection the kernel copies the file to the socket (sendfile) while the call
// waits; otherwise the file is read and put in slices. A file that ends early ends the piece.
int VWP1_PutFile(VWP1_rqh_t request, int fd, uint64_t offset, uint64_t length);

// Opens the request body: `opened` becomes 1 and `length` its size in bytes (the body has
// been received whole, chunked uploads decoded).
int VWP1_OpenEntity(VWP1_rqh_t request, uint32_t* opened, uint32_t* length);

// Copies up to `*length` further bytes of the body into `buffer` and sets `*length` to the
// count copied (0 at the end). 6 when the body is not open.
int VWP1_Get(VWP1_rqh_t request, void* buffer, unsigned long* length);

// 1 when the client has closed or reset its end of the connection (a routine may then give
// up its work), else 0. Unlike the other per-request calls, it may be called from any thread
// while the routine of the request runs.
int VWP1_PeerGone(VWP1_rqh_t request);

// Reads (`oldValue`) and/or writes (`newValue`) an option word of the request. Only word 4 is
// kept; its bits do not change the library's behaviour.
int VWP1_ActivityOptions(VWP1_rqh_t request, uint32_t option, const uint32_t* newValue,
                         uint32_t* oldValue);

#endif  // ZWB_FOUNDATION_PLATFORM_VWP1_H_
