// HTTP service library over Boost.Beast/Asio. One engine per process owns the listeners, the
// network threads (one io_context each, so a connection's handlers never run concurrently)
// and the worker pool that runs service routines. Requests are read whole by Beast's strict
// parser on a network thread, handed to a worker, and the routine's output is buffered and
// written back by the connection's network thread.
#include "foundation/platform/vwp1.h"

#include <utility>

// Asio's handler memory uses a thread fence that GCC warns about under ThreadSanitizer; the
// fence pairs with atomics TSan does see.
#if defined(__SANITIZE_THREAD__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <poll.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <forward_list>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "foundation/platform/plt1.h"
#include "foundation/platform/trx1.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = beast::error_code;

constexpr std::size_t kHeaderLimit = 16 * 1024;
// Output of a routine is gathered up to this size before the worker waits for a write.
constexpr std::size_t kFlushThreshold = 256 * 1024;
// How often a worker waiting for a client to take a streamed piece looks for a stop.
constexpr int kStopPollMs = 100;
constexpr std::size_t kPutSlice = 256 * 1024;  // the most of one put copied before a flush
// A connection being closed after an error answer is drained this long so that the client
// reads the answer instead of a reset.
constexpr int kLingerSeconds = 2;
constexpr std::size_t kLingerBytes = 1 << 20;
// How many requests of one connection a worker serves in a row before it returns to the
// shared queue.
constexpr int kStayBudget = 64;

// ---------------------------------------------------------------------------------------
// Configuration

struct Config {
  std::string listen = "127.0.0.1:8181";
  std::string tlsCert;
  std::string tlsKey;
  unsigned threads = 32;
  unsigned ioThreads = 4;
  unsigned maxConnections = 1024;
  unsigned maxPerClient = 256;
  // Requests of one client running on workers at once; set from the worker count when unset.
  unsigned maxRunningPerClient = 8;
  uint64_t maxBody = 16u << 20;
  std::string accessLog;
  int requestTimeout = 30;
  int headerTimeout = 10;
  int idleTimeout = 15;
  int writeTimeout = 30;
  // How long a worker that has just answered waits for the same client's next request.
  std::chrono::microseconds hotWait{200};
  // Streamed pieces leave from the network threads while at most this many routines run
  // (half the processors); beyond, no processor is left to write them while the routines
  // make the next ones, and the workers write their pieces themselves.
  int overlapRunning = 1;
};

uint64_t envNumber(const char* name, uint64_t fallback, uint64_t low, uint64_t high) {
  ZWB_TRACE_BLOCK("vwp1");
  const char* text = PLT1_GetEnv(name, nullptr);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  errno = 0;
  unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < low || value > high) {
    ZWB_TRACE(TRX1_ERROR, "Ignoring %s=%s; using %llu", name, text,
              static_cast<unsigned long long>(fallback));
    return fallback;
  }
  return value;
}

Config readConfig() {
  Config c;
  if (const char* v = PLT1_GetEnv("VWP_LISTEN", nullptr); v && *v) c.listen = v;
  if (const char* v = PLT1_GetEnv("VWP_TLS_CERT", nullptr)) c.tlsCert = v;
  if (const char* v = PLT1_GetEnv("VWP_TLS_KEY", nullptr)) c.tlsKey = v;
  if (const char* v = PLT1_GetEnv("VWP_ACCESS_LOG", nullptr)) c.accessLog = v;
  unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  c.threads = envNumber("VWP_THREADS", 32, 1, 4096);
  c.ioThreads = envNumber("VWP_IO_THREADS", std::min(4u, cpus), 1, 256);
  c.maxConnections = envNumber("VWP_MAX_CONNECTIONS", 1024, 1, 1000000);
  c.maxPerClient = envNumber("VWP_MAX_CONNECTIONS_PER_CLIENT", 256, 1, 1000000);
  // A quarter of the workers: one address running slow statements leaves three quarters to
  // the others, while the quick requests of a single busy client still run several at once.
  c.maxRunningPerClient =
      envNumber("VWP_MAX_RUNNING_PER_CLIENT", std::max(1u, c.threads / 4), 1, 4096);
  c.maxBody = envNumber("VWP_MAX_BODY", 16u << 20, 0, uint64_t{1} << 32);
  c.requestTimeout = envNumber("VWP_REQUEST_TIMEOUT", 30, 1, 86400);
  c.headerTimeout = envNumber("VWP_HEADER_TIMEOUT", 10, 1, 86400);
  c.idleTimeout = envNumber("VWP_IDLE_TIMEOUT", 15, 1, 86400);
  c.writeTimeout = envNumber("VWP_WRITE_TIMEOUT", 30, 1, 86400);
  c.hotWait = std::chrono::microseconds(envNumber("VWP_HOT_WAIT", 200, 0, 1000000));
  c.overlapRunning = static_cast<int>(std::max(1u, cpus / 2));
  return c;
}

struct ListenEntry {
  std::string host;
  std::string port;
  bool tls = false;
};

// Parses "host:port", "[v6]:port", each with an optional trailing "s". False when malformed.
bool parseListen(std::string_view entry, ListenEntry* out) {
  while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
  while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
  if (entry.empty()) return false;
  if (entry.back() == 's') {
    out->tls = true;
    entry.remove_suffix(1);
  }
  std::size_t colon;
  if (entry.front() == '[') {
    std::size_t close = entry.find(']');
    if (close == std::string_view::npos || close + 1 >= entry.size() || entry[close + 1] != ':')
      return false;
    out->host = std::string(entry.substr(1, close - 1));
    colon = close + 1;
  } else {
    colon = entry.rfind(':');
    if (colon == std::string_view::npos) return false;
    out->host = std::string(entry.substr(0, colon));
    if (out->host.find(':') != std::string::npos) return false;  // bare v6 needs brackets
  }
  out->port = std::string(entry.substr(colon + 1));
  if (out->port.empty() || out->port.size() > 5 ||
      !std::all_of(out->port.begin(), out->port.end(),
                   [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoul(out->port) > 65535)
    return false;
  if (out->host.empty() || out->host == "*") out->host = "0.0.0.0";
  return true;
}

// ---------------------------------------------------------------------------------------
// Small text helpers

bool iequal(std::string_view a, std::string_view b) {
  return beast::iequals(beast::string_view(a.data(), a.size()),
                        beast::string_view(b.data(), b.size()));
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes `in` ('+' decoded to a space when `plus`). Strict decoding fails on a
// malformed escape or an escaped NUL, which would cut the text short for C callers; lenient
// decoding keeps such a '%' as it is.
bool percentDecode(std::string_view in, std::string* out, bool plus, bool strict = true) {
  out->clear();
  out->reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      int hi = i + 2 < in.size() ? hexValue(in[i + 1]) : -1;
      int lo = i + 2 < in.size() ? hexValue(in[i + 2]) : -1;
      char d = static_cast<char>(hi * 16 + lo);
      if (hi < 0 || lo < 0 || d == '\0') {
        if (strict) return false;
        out->push_back(c);
        continue;
      }
      out->push_back(d);
      i += 2;
    } else if (c == '+' && plus) {
      out->push_back(' ');
    } else {
      out->push_back(c);
    }
  }
  return true;
}

void appendHtmlEscaped(std::string* out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '<':
        *out += "&lt;";
        break;
      case '>':
        *out += "&gt;";
        break;
      case '&':
        *out += "&amp;";
        break;
      case '"':
        *out += "&quot;";
        break;
      default:
        out->push_back(c);
    }
  }
}

// Log fields keep one line per request: blanks and control bytes are written as %XX.
void appendLogSafe(std::string* out, std::string_view text) {
  if (text.empty()) {
    out->push_back('-');
    return;
  }
  static const char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7f) {
      out->push_back('%');
      out->push_back(kHex[c >> 4]);
      out->push_back(kHex[c & 15]);
    } else {
      out->push_back(static_cast<char>(c));
    }
  }
}

// The query with the value of every "password" key (compared after decoding, letter case
// ignored) replaced by the mask.
std::string maskQuery(std::string_view query) {
  std::string result;
  result.reserve(query.size());
  std::string key;
  for (std::size_t start = 0; start <= query.size();) {
    std::size_t amp = std::min(query.find('&', start), query.size());
    std::string_view item = query.substr(start, amp - start);
    std::size_t eq = item.find('=');
    if (start != 0) result.push_back('&');
    percentDecode(item.substr(0, eq), &key, true, false);
    // Every key that the server could read as "password" (decoded, and perhaps ended early by
    // a NUL) is masked: any key that begins with it.
    if (eq != std::string_view::npos && key.size() >= 8 &&
        iequal(std::string_view(key).substr(0, 8), "password")) {
      result.append(item.substr(0, eq + 1));
      result.append(TRX1_PASSWORD_MASK);
    } else {
      result.append(item);
    }
    start = amp + 1;
  }
  return result;
}

// "Date:" value, cached per second per thread.
const char* httpDate() {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local time_t cached = 0;
  thread_local char text[40];
  time_t now = time(nullptr);
  if (now != cached) {
    struct tm t;
    gmtime_r(&now, &t);
    snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t.tm_wday % 7],
             t.tm_mday, kMonths[t.tm_mon % 12], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    cached = now;
  }
  return text;
}

unsigned httpStatusOf(VWP1_stc_t status) {
  switch (status) {
    case VWP1_OK:
      return 200;
    case VWP1_BAD_REQUEST:
      return 400;
    case VWP1_UNAUTHORIZED:
      return 401;
    case VWP1_MISSING:
      return 404;
    case VWP1_BAD_METHOD:
      return 405;
    case VWP1_FORBIDDEN:
      return 403;
    default:
      return 500;
  }
}

const char* reasonOf(unsigned code) {
  switch (code) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Payload Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
    default:
      return "Internal Server Error";
  }
}

const char* contentTypeOf(VWP1_media_t media) {
  switch (media) {
    case VWP1_MEDIA_TEXT:
      return "text/plain; charset=utf-8";
    case VWP1_MEDIA_HTML:
      return "text/html; charset=utf-8";
    case VWP1_MEDIA_CSS:
      return "text/css; charset=utf-8";
    case VWP1_MEDIA_XML:
      return "text/xml; charset=utf-8";
    case VWP1_MEDIA_PDF:
      return "application/pdf";
    case VWP1_MEDIA_JSON:
      return "application/json";
    case VWP1_MEDIA_CSV:
      return "text/csv; charset=utf-8; header=present";
    default:
      return "application/octet-stream";
  }
}

// ---------------------------------------------------------------------------------------
// Servers and requests

struct Server {
  uint32_t handle = 0;
  std::string name;
  VWP1_service_t routine = nullptr;
  std::atomic<VWP1_service_t> quick{nullptr};  // see VWP1_SetQuickRoutine
  void* userData = nullptr;
  // Published title and service point; guarded by the engine's route lock.
  bool published = false;
  bool hasTitle = false;
  std::string title;
  std::string point;

  // Counted without a lock: every request passes here. A deleter announces itself in
  // `deleting` before it reads the count, and a release reads `deleting` after it counts
  // down, so one of the two always sees the other.
  std::atomic<int> inflight{0};  // routed requests not yet finished
  std::atomic<bool> deleting{false};
  std::mutex mutex;
  std::condition_variable changed;
  bool deleted = false;  // releases VWP1_Listen; guarded by mutex

  void acquire() { inflight.fetch_add(1); }
  void release() {
    if (inflight.fetch_sub(1) <= 2 && deleting.load()) {
      std::lock_guard<std::mutex> lock(mutex);
      changed.notify_all();
    }
  }
};

class Session;
struct Exchange;

thread_local Exchange* tCurrent = nullptr;  // the request whose routine this thread runs
// The buffer of an answer this thread finished, kept for the next answer it makes (answers of
// a service are mostly alike in size; beyond the smallest sizes the allocator would otherwise
// take each from its bins and sort it back). One per thread, up to kSpareLimit; the buffers of
// a streamed answer's pieces (about 64 KiB with their framing, twice that once one grew) fit,
// so that a long answer does not get them anew, page by page, at every request. tSpareFlight
// keeps the buffer of the answer's piece in flight alike.
thread_local std::string tSpareOut;
thread_local std::string tSpareFlight;
constexpr std::size_t kSpareLimit = 160 * 1024;
thread_local bool tEngineThread = false;    // network or worker thread of the engine

enum class Framing { kNone, kFixed, kChunked, kClose };

// A streamed piece of a plain connection's answer that the connection's network thread
// writes while the routine makes the next piece. The network thread tries once, without
// waiting: what the socket does not take then is left for the worker to send itself (see
// awaitFlight), so the write time-out and the stop checks stay on the worker. A piece the
// network thread has not begun by the time the worker needs the buffer back (a busy machine)
// is taken back and sent by the worker. While kWriting, `data` and `at` are the network
// thread's; otherwise the worker's. `state` and `error` change under `mutex`.
struct Flight {
  enum class State { kIdle, kQueued, kWriting };
  std::mutex mutex;
  std::condition_variable landed;
  State state = State::kIdle;
  int error = 0;  // errno of a failed write
  std::string data;
  std::size_t at = 0;  // bytes of `data` written
};

// One request from its parsing to the last byte of its answer. The handle given to the
// routine is this object's address; `magic` catches a stale or foreign handle.
struct Exchange {
  static constexpr uint64_t kMagic = 0x7677703152455131ull;
  uint64_t magic = kMagic;
  VWP1_request_struct record{};
  std::shared_ptr<Session> session;
  std::shared_ptr<Server> server;  // null for answers the library makes itself
  http::request<http::string_body> request;
  std::string method, target, pathInfo, query, client;
  // Values handed out by VWP1_GetRequestHeader (a list: nothing is allocated for a request
  // that asks for none, and a value once handed out stays where it is).
  std::forward_list<std::string> fieldCopies;
  bool head = false;
  bool http10 = false;
  bool keepAlive = false;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

  bool entityOpen = false;
  std::size_t bodyOffset = 0;
  uint32_t option4 = 0;

  bool responded = false;
  bool entityStarted = false;
  unsigned httpStatus = 200;
  std::string extraHeaders;
  Framing framing = Framing::kNone;
  uint64_t remaining = 0;  // bytes still owed under Content-Length
  bool broken = false;     // a write failed; nothing more is sent
  bool aborted = false;    // VWP1_Abort: the body ends without its end mark
  int socket = -1;         // the connection's descriptor, for VWP1_PeerGone
  std::string out;         // pending bytes for the socket
  // A shared body that follows `out` on the wire from `outBodyAt` on (VWP1_PutShared):
  // the two go out in one gathered write.
  std::shared_ptr<const std::string> outBody;
  std::size_t outBodyAt = 0;
  std::shared_ptr<const VWP1_KeptFile> outFile;  // holds outBody's bytes (VWP1_PutShared)
  // The piece the network thread is writing (flushFromWorker); it keeps its buffer from
  // piece to piece, as `out` does.
  std::shared_ptr<Flight> flight;
  uint64_t bodyBytes = 0;
  bool logged = false;  // the access log has its line
  bool onNetwork = false;   // answered on the network thread: it must not wait for a write
  bool quickTried = false;  // the quick routine has seen the request (once at most)
  bool ended = false;       // the answer is closed: nothing more goes into it (closeAnswer)
  bool sentWhole = false;   // all of it left before the routine returned (VWP1_EndAnswer)

  ~Exchange() {
    magic = 0;
    if (server) server->release();
    keepSpare(&out, &tSpareOut);
    if (flight) {
      // Only a landed piece's buffer is this thread's to keep.
      std::lock_guard<std::mutex> lock(flight->mutex);
      if (flight->state == Flight::State::kIdle) keepSpare(&flight->data, &tSpareFlight);
    }
  }
  static void keepSpare(std::string* buffer, std::string* spare) {
    if (buffer->capacity() > spare->capacity() && buffer->capacity() <= kSpareLimit) {
      buffer->clear();
      spare->swap(*buffer);
    }
  }
};

// The requests of one client (see clientKey) holding a worker, and those waiting for one.
// Shared by the client's connections; the lock is the client's own.
class ClientLoad {
 public:
  // A client's requests wait for a turn up to this many times its running bound (with the
  // default settings as many as its connections); beyond that it sends faster than its turns
  // drain and is told to come back later.
  static constexpr unsigned kWaitingPerRunning = 32;
  enum class Turn { kRun, kWait, kFull };

  // kRun: `ex` may take a worker now. kWait: `ex` has joined the client's queue (moved from).
  // kFull: the queue is full too; `ex` is left to the caller.
  Turn take(std::shared_ptr<Exchange>& ex, unsigned bound) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_ < bound) {
      ++running_;
      return Turn::kRun;
    }
    if (waiting_.size() >= std::size_t{bound} * kWaitingPerRunning) return Turn::kFull;
    waiting_.push_back(std::move(ex));
    return Turn::kWait;
  }
  // Ends a turn: returns the client's next waiting request, which takes the turn over, or
  // null when the turn is free again.
  std::shared_ptr<Exchange> pass() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (waiting_.empty()) {
      --running_;
      return nullptr;
    }
    auto next = std::move(waiting_.front());
    waiting_.pop_front();
    return next;
  }
  // Takes the waiting requests out (at engine stop, which breaks the cycle through them).
  std::deque<std::shared_ptr<Exchange>> drop() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(waiting_, {});
  }

 private:
  std::mutex mutex_;
  unsigned running_ = 0;
  std::deque<std::shared_ptr<Exchange>> waiting_;
};

bool outPending(const Exchange& ex) { return !ex.out.empty() || ex.outBody != nullptr; }

// The pending output as at most two buffers; returns their count.
int outPieces(const Exchange& ex, iovec pieces[2]) {
  int n = 0;
  if (!ex.out.empty()) pieces[n++] = {const_cast<char*>(ex.out.data()), ex.out.size()};
  if (ex.outBody) {
    pieces[n++] = {const_cast<char*>(ex.outBody->data() + ex.outBodyAt),
                   ex.outBody->size() - ex.outBodyAt};
  }
  return n;
}

// Drops the first `n` bytes of the pending output.
void outConsumed(Exchange* ex, std::size_t n) {
  std::size_t head = std::min(n, ex->out.size());
  ex->out.erase(0, head);
  n -= head;
  if (!ex->outBody) return;
  ex->outBodyAt += n;
  if (ex->outBodyAt >= ex->outBody->size()) {
    ex->outBody.reset();
    ex->outBodyAt = 0;
  }
}

Exchange* exchangeOf(VWP1_rqh_t handle) {
  auto* ex = reinterpret_cast<Exchange*>(static_cast<uintptr_t>(handle));
  if (ex == nullptr || ex->magic != Exchange::kMagic) return nullptr;
  return ex;
}

// The exchange of a call that adds to the answer: null once the answer is closed.
Exchange* openAnswerOf(VWP1_rqh_t handle) {
  Exchange* ex = exchangeOf(handle);
  return ex == nullptr || ex->ended ? nullptr : ex;
}

// Builds the head of the answer; the framing follows the announced length and the version.
void startEntity(Exchange* ex, VWP1_media_t media, bool hasMedia, uint32_t length) {
  std::string& o = ex->out;
  if (o.empty() && o.capacity() < tSpareOut.capacity()) o.swap(tSpareOut);
  o.reserve(o.size() + 256);
  o += "HTTP/1.1 ";
  o += std::to_string(ex->httpStatus);
  o += ' ';
  o += reasonOf(ex->httpStatus);
  o += "\r\nDate: ";
  o += httpDate();
  o += "\r\n";
  if (hasMedia) {
    o += "Content-Type: ";
    o += contentTypeOf(media);
    o += "\r\n";
  }
  o += ex->extraHeaders;
  if (length != 0 || !hasMedia) {
    ex->framing = Framing::kFixed;
    ex->remaining = length;
    o += "Content-Length: ";
    o += std::to_string(length);
    o += "\r\n";
  } else if (!ex->http10) {
    ex->framing = Framing::kChunked;
    o += "Transfer-Encoding: chunked\r\n";
  } else {
    ex->framing = Framing::kClose;
    ex->keepAlive = false;
  }
  if (!ex->keepAlive) {
    o += "Connection: close\r\n";
  } else if (ex->http10) {
    o += "Connection: keep-alive\r\n";
  }
  o += "\r\n";
  // A body of known length gets its room at once rather than by repeated growth.
  if (ex->framing == Framing::kFixed && !ex->head)
    o.reserve(o.size() + std::min<std::size_t>(length, kFlushThreshold + kPutSlice));
  ex->entityStarted = true;
}

// Closes the answer once the routine is done with it (once): an answer never begun gets its
// head, an open-length body its end mark, and a body short of its announced length ends the
// connection.
void closeAnswer(Exchange* ex) {
  if (ex->ended) return;
  ex->ended = true;
  if (!ex->entityStarted) startEntity(ex, 0, false, 0);
  if (ex->framing == Framing::kChunked && !ex->head && !ex->aborted) ex->out += "0\r\n\r\n";
  if (ex->framing == Framing::kFixed && ex->remaining != 0) ex->keepAlive = false;
}

// Engine threads never take SIGPIPE: sendfile has no MSG_NOSIGNAL, and a client that went
// away ends its connection (EPIPE), not the process. The signal stays pending, blocked, on
// the thread that wrote.
void blockPipeSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// ---------------------------------------------------------------------------------------
// Worker pool

class WorkerPool {
 public:
  // Starts a few workers; further ones start when work finds no idle worker, up to `count`.
  // A start thus does not wait for threads that a light load never needs.
  void start(unsigned count, void (*run)(const std::shared_ptr<Exchange>&)) {
    run_ = run;
    std::lock_guard<std::mutex> lock(mutex_);
    max_ = count;
    for (unsigned i = 0; i < std::min(count, kFirstWorkers); ++i) addWorker();
  }
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
    queue_.clear();
  }
  // True when more jobs wait than idle workers could take at once.
  bool crowded() const {
    return queued_.load(std::memory_order_acquire) >
           sleeping_.load(std::memory_order_acquire) + spinning_.load(std::memory_order_acquire);
  }

  void submit(std::shared_ptr<Exchange> ex) {
    bool wake;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(ex));
      queued_.fetch_add(1, std::memory_order_release);
      if (!stopping_ && threads_.size() < max_ && crowded()) {
        try {
          addWorker();
        } catch (const std::system_error&) {
          // No thread to be had now: the job waits for one of the running workers.
        }
      }
      // A spinning worker takes the job without the cost of a wake-up.
      wake = sleeping_ > 0 && spinning_.load(std::memory_order_acquire) == 0;
    }
    if (wake) ready_.notify_one();
  }

 private:
  // Workers that have just finished a job watch the queue for a short while before they
  // sleep; at most kSpinners at a time, so idle workers do not burn processors.
  static constexpr int kSpinners = 2;
  static constexpr unsigned kFirstWorkers = 4;

  // Under mutex_.
  void addWorker() { threads_.emplace_back([this] { loop(); }); }
  static constexpr auto kSpin = std::chrono::microseconds(50);

  void spin() {
    if (spinning_.fetch_add(1, std::memory_order_acq_rel) >= kSpinners) {
      spinning_.fetch_sub(1, std::memory_order_acq_rel);
      return;
    }
    auto until = std::chrono::steady_clock::now() + kSpin;
    while (queued_.load(std::memory_order_acquire) == 0 &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    spinning_.fetch_sub(1, std::memory_order_acq_rel);
  }

  void loop() {
    tEngineThread = true;
    blockPipeSignal();
    for (;;) {
      std::shared_ptr<Exchange> ex;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_ && queue_.empty()) {
          ++sleeping_;
          ready_.wait(lock);
          --sleeping_;
        }
        if (queue_.empty()) return;
        ex = std::move(queue_.front());
        queue_.pop_front();
        queued_.fetch_sub(1, std::memory_order_release);
        // More work waiting and nobody about to take it: pass the wake-up on.
        if (!queue_.empty() && sleeping_ > 0) ready_.notify_one();
      }
      run_(ex);
      ex.reset();
      spin();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::shared_ptr<Exchange>> queue_;
  std::atomic<int> queued_{0};
  std::atomic<int> spinning_{0};
  std::atomic<int> sleeping_{0};  // changed under mutex_
  bool stopping_ = false;
  std::vector<std::thread> threads_;  // changed under mutex_ until stopping_
  std::size_t max_ = 0;
  void (*run_)(const std::shared_ptr<Exchange>&) = nullptr;
};

// ---------------------------------------------------------------------------------------
// Engine

struct Listener {
  std::unique_ptr<tcp::acceptor> acceptor;
  bool tls = false;
  int port = 0;
  std::string address;  // "ip:port" as bound
};

int statusRoutine(VWP1_request_struct* request);

// The library's request counters for the metrics route. Every answer is counted, so the
// counts are kept in shards, each thread counting in one of its own choice, and summed when
// the route is read: threads answering at once seldom meet on a lock.
class Metrics {
 public:
  static constexpr double kBuckets[] = {0.001, 0.005, 0.01, 0.025, 0.05, 0.1,
                                        0.25,  0.5,   1,    2.5,   5,    10};
  void record(std::string_view service, std::string_view family, unsigned status, double seconds,
              uint64_t bytes) {
    Shard& shard = shards_[shardIndex()];
    std::lock_guard<std::mutex> lock(shard.mutex);
    auto it = shard.requests.find(KeyView{service, family, status});
    if (it == shard.requests.end()) {
      it = shard.requests.emplace(Key{std::string(service), std::string(family), status}, 0).first;
    }
    ++it->second;
    std::size_t i = 0;
    while (i < std::size(kBuckets) && seconds > kBuckets[i]) ++i;
    ++shard.histogram[i];
    shard.seconds += seconds;
    shard.bytes += bytes;
  }
  void write(std::string* out, unsigned connections) const;

 private:
  static constexpr std::size_t kShards = 16;
  using Key = std::tuple<std::string, std::string, unsigned>;
  using KeyView = std::tuple<std::string_view, std::string_view, unsigned>;
  // Orders keys and their views alike, so that a count is found without making a key.
  struct Less {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return KeyView{std::get<0>(a), std::get<1>(a), std::get<2>(a)} <
             KeyView{std::get<0>(b), std::get<1>(b), std::get<2>(b)};
    }
  };
  struct alignas(64) Shard {
    std::mutex mutex;
    std::map<Key, uint64_t, Less> requests;
    uint64_t histogram[std::size(kBuckets) + 1] = {};
    double seconds = 0;
    uint64_t bytes = 0;
  };
  static std::size_t shardIndex() {
    static std::atomic<std::size_t> next{0};
    thread_local std::size_t index = next.fetch_add(1, std::memory_order_relaxed) % kShards;
    return index;
  }
  mutable Shard shards_[kShards];
};

class Engine {
 public:
  explicit Engine(Config config) : config_(std::move(config)) {
    statusServer_->name = "-";
    statusServer_->routine = statusRoutine;
  }
  ~Engine() { stop(); }

  // Opens the listeners and the access log; `message` names the setting at fault.
  int open(std::string* message);
  // Starts the threads that accept and serve on the opened listeners.
  void run();
  bool running() const { return running_; }
  void stop();
  int reopenLog();
  const Listener* listener(unsigned index) const {
    return index < listeners_.size() ? &listeners_[index] : nullptr;
  }
  Metrics& metrics() { return metrics_; }
  unsigned connections() {
    std::lock_guard<std::mutex> lock(clientsMutex_);
    return connections_;
  }
  bool isStatusServer(const Server* s) const { return s == statusServer_.get(); }

  const Config& config() const { return config_; }
  ssl::context* tls() { return tls_.get(); }
  WorkerPool& pool() { return pool_; }
  int localPort(unsigned index) const {
    return index < listeners_.size() ? listeners_[index].port : 0;
  }

  void addRoute(const std::shared_ptr<Server>& s) {
    std::unique_lock<std::shared_mutex> lock(routeMutex_);
    routes_.push_back(s);
  }
  void removeRoute(const std::shared_ptr<Server>& s) {
    std::unique_lock<std::shared_mutex> lock(routeMutex_);
    routes_.erase(std::remove(routes_.begin(), routes_.end(), s), routes_.end());
  }
  void publish(const std::shared_ptr<Server>& s, const char* title, const char* point) {
    std::unique_lock<std::shared_mutex> lock(routeMutex_);
    s->published = true;
    s->hasTitle = title != nullptr;
    s->title = title ? title : "";
    s->point = point ? point : "";
  }
  // The server for a path, acquired for the caller; null when none claims it.
  std::shared_ptr<Server> route(std::string_view path) {
    std::string_view segment = path;
    if (!segment.empty() && segment.front() == '/') segment.remove_prefix(1);
    segment = segment.substr(0, segment.find('/'));
    if (segment == "-" && path.size() > 2 && path[2] == '/') {
      statusServer_->acquire();
      return statusServer_;
    }
    std::shared_lock<std::shared_mutex> lock(routeMutex_);
    std::shared_ptr<Server> fallback;
    for (auto& s : routes_) {
      if (s->name.empty()) {
        if (!fallback) fallback = s;
      } else if (iequal(s->name, segment)) {
        s->acquire();
        return s;
      }
    }
    if (fallback) fallback->acquire();
    return fallback;
  }
  std::string indexPage() {
    std::string page = "<HTML><HEAD><TITLE>Services</TITLE></HEAD><BODY><H2>Services</H2><UL>";
    std::shared_lock<std::shared_mutex> lock(routeMutex_);
    for (auto& s : routes_) {
      if (!s->published) continue;
      page += "<LI><A HREF=\"/";
      appendHtmlEscaped(&page, s->name);
      page += "/\">";
      appendHtmlEscaped(&page, s->hasTitle && !s->title.empty() ? s->title : s->name);
      page += "</A> ";
      appendHtmlEscaped(&page, s->point);
      page += "</LI>";
    }
    page += "</UL></BODY></HTML>";
    return page;
  }

  enum class Admission { kAdmitted, kClientFull, kFull };
  // Counts a new connection of client `key` (see clientKey) unless the client holds its share:
  // VWP_MAX_CONNECTIONS_PER_CLIENT always, and at the global cap an equal part of the cap
  // among the clients holding connections. At the cap, a client under its part is admitted in
  // place of an idle or half-received connection of the client holding the most, which is
  // closed. The caller registers the admitted session with addSession.
  Admission admitConnection(const std::string& key);
  void addSession(const std::string& key, const std::shared_ptr<Session>& session);
  void connectionClosed(const std::string& key, Session* session);
  // The running and waiting requests of client `key`, shared by its connections.
  std::shared_ptr<ClientLoad> clientLoad(const std::string& key);

  // Writes the request's access log line once. Called before the answer's last bytes go out,
  // so that a client holding its answer finds the line in the log.
  void logAccess(Exchange& ex);

 private:
  void accept(std::size_t index);
  int openListener(const ListenEntry& entry, std::string* message);

  Config config_;
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> ioThreads_;
  std::vector<Listener> listeners_;
  std::unique_ptr<ssl::context> tls_;
  WorkerPool pool_;
  // Connections per client and in total; each client's sessions, so that one can be shed.
  struct ClientConnections {
    unsigned count = 0;
    std::map<Session*, std::weak_ptr<Session>> sessions;
  };
  std::mutex clientsMutex_;
  std::map<std::string, ClientConnections> clients_;  // guarded by clientsMutex_
  unsigned connections_ = 0;                          // guarded by clientsMutex_
  std::atomic<long> refusedSince_{0};                 // refusals not yet traced
  std::atomic<long> refusalTraced_{0};                // second of the last refusal trace
  // Each client's running and waiting requests; guarded by clientsMutex_.
  std::map<std::string, std::weak_ptr<ClientLoad>> loads_;
  std::atomic<std::size_t> nextContext_{0};
  std::shared_mutex routeMutex_;  // shared for routing, exclusive for changes
  std::vector<std::shared_ptr<Server>> routes_;
  std::mutex logMutex_;
  FILE* accessLog_ = nullptr;  // guarded by logMutex_
  std::atomic<bool> logging_{false};
  bool running_ = false;
  std::shared_ptr<Server> statusServer_ = std::make_shared<Server>();
  Metrics metrics_;
};

// ---------------------------------------------------------------------------------------
// Connections

// The per-connection protocol, common to plain and TLS streams. Runs on its io_context's
// thread, except `flushFromWorker`, which hands its bytes to that thread.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Engine* engine, std::string client, std::string listener, bool tls,
          std::string clientKey)
      : engine_(engine),
        client_(std::move(client)),
        listener_(std::move(listener)),
        tls_(tls),
        clientKey_(std::move(clientKey)),
        load_(engine_->clientLoad(clientKey_)) {}
  virtual ~Session() { engine_->connectionClosed(clientKey_, this); }

  // What the connection is doing, for the choice of one to shed at the connection cap. The
  // network thread reads it; a worker that holds the connection stores kIdle or kHeader only
  // after it has started the read, so a shed that sees either may touch the stream.
  enum Phase : int { kBusy, kIdle, kHeader };
  Phase phase() const { return static_cast<Phase>(phase_.load(std::memory_order_acquire)); }
  // Run on the connection's network thread: closes it when it is still idle or receiving a
  // head (a connection at work is left alone).
  virtual void shed() = 0;
  // Set under the engine's client lock when the connection is chosen to be shed (it then no
  // longer counts for its client).
  void markShed() { shed_ = true; }
  bool wasShed() const { return shed_; }
  const std::string& clientKeyText() const { return clientKey_; }

  virtual asio::any_io_executor executor() = 0;
  // Writes `data` with the write time-out, then calls `done`.
  virtual void write(std::shared_ptr<std::string> data, std::function<void(error_code)> done) = 0;
  // Writes `head` and then `body` from `bodyAt` on in one gathered write, as write does.
  virtual void writeGathered(std::shared_ptr<std::string> head,
                             std::shared_ptr<const std::string> body, std::size_t bodyAt,
                             std::function<void(error_code)> done) = 0;
  // Closes the connection after the last answer.
  virtual void close(bool linger) = 0;
  virtual void readRequest() = 0;
  // Returns a connection the worker took out of the network threads' watch (see hotRead) to
  // them; a no-op otherwise. Called by whoever owns the connection at the moment.
  virtual void attach() {}
  // The connection's descriptor; it stays the same while a routine of the connection runs.
  virtual int socketFd() { return -1; }

  // Called on the worker thread once the routine has returned. The connection has no
  // operation pending then, so this thread may carry on with it; the default hands the answer
  // to the network thread. Returns the connection's next request when it is to be run on this
  // thread too (only when `mayStay`).
  virtual std::shared_ptr<Exchange> finishFromWorker(std::shared_ptr<Exchange> ex, bool mayStay) {
    (void)mayStay;
    auto self = shared_from_this();
    asio::post(executor(), [self, ex = std::move(ex)]() mutable { self->finish(std::move(ex)); });
    return nullptr;
  }

  // Called on the worker while the routine still runs, with its answer closed: sends what the
  // socket takes at once where the worker may write (a plain connection); the default leaves
  // the answer to finishFromWorker.
  virtual void sendEarly(Exchange* ex) { (void)ex; }

  // Called on the network thread with an answer a quick routine made there; the default
  // writes it as finish does.
  virtual void finishHere(std::shared_ptr<Exchange> ex) { finish(std::move(ex)); }

  // Called on the network thread when the routine (or the library) has finished an answer.
  void finish(std::shared_ptr<Exchange> ex) {
    auto self = shared_from_this();
    if (!outPending(*ex) || ex->broken) {
      error_code ec = ex->broken ? error_code(asio::error::broken_pipe) : error_code();
      complete(std::move(ex), ec);
      return;
    }
    auto data = std::make_shared<std::string>(std::move(ex->out));
    ex->out.clear();
    auto body = std::move(ex->outBody);
    std::size_t bodyAt = std::exchange(ex->outBodyAt, 0);
    ex->outFile = nullptr;
    engine_->logAccess(*ex);
    auto done = [self, ex](error_code ec) mutable { self->complete(std::move(ex), ec); };
    if (body) {
      writeGathered(data, std::move(body), bodyAt, std::move(done));
    } else {
      write(data, std::move(done));
    }
  }

  Engine* engine() { return engine_; }
  ClientLoad& load() { return *load_; }
  const std::string& client() const { return client_; }
  const std::string& listener() const { return listener_; }
  bool tls() const { return tls_; }

 protected:
  void complete(std::shared_ptr<Exchange> ex, error_code ec) {
    engine_->logAccess(*ex);
    bool again = ex->keepAlive && !ec && !ex->broken && !closeAfterAnswer_.load();
    bool linger = !ex->server && !again;
    ex.reset();
    if (again) {
      readRequest();
    } else {
      close(linger);
    }
  }

  // Routes a request: answers it itself, or hands it to a worker, or (with `runHere`) returns
  // it to be run by the calling worker, or queues it behind its client's running requests.
  std::shared_ptr<Exchange> dispatch(http::request<http::string_body>&& request,
                                     uint32_t entityType, bool runHere);
  void answer(unsigned status, std::string body, bool keepAlive,
              http::request<http::string_body>* request = nullptr,
              VWP1_media_t media = VWP1_MEDIA_HTML, std::string_view extraHeaders = {});
  // Refuses a request the library does not take (a method other than GET, HEAD and POST, an
  // HTTP/1.1 request without Host) with a short text answer; true when it did.
  bool refuseUnfit(http::request<http::string_body>& request);

  void setPhase(Phase phase) { phase_.store(phase, std::memory_order_release); }

  Engine* engine_;
  std::string client_;
  std::string listener_;  // the local address the connection came in on
  bool tls_;
  std::string clientKey_;
  std::shared_ptr<ClientLoad> load_;
  std::atomic<int> phase_{kHeader};
  std::atomic<bool> closeAfterAnswer_{false};  // chosen to be shed while at work
  bool shed_ = false;                          // guarded by the engine's client lock
};

void runExchange(const std::shared_ptr<Exchange>& ex);
void runOne(const std::shared_ptr<Exchange>& ex);

void Session::answer(unsigned status, std::string body, bool keepAlive,
                     http::request<http::string_body>* request, VWP1_media_t media,
                     std::string_view extraHeaders) {
  auto ex = std::make_shared<Exchange>();
  ex->session = shared_from_this();
  ex->client = client_;
  ex->keepAlive = keepAlive;
  if (request) {
    ex->method = std::string(request->method_string());
    ex->target = std::string(request->target());
    ex->head = request->method() == http::verb::head;
    ex->http10 = request->version() < 11;
  }
  ex->httpStatus = status;
  ex->extraHeaders = extraHeaders;
  std::size_t size = body.size();
  startEntity(ex.get(), media, true, static_cast<uint32_t>(size));
  if (!ex->head) {
    ex->out += body;
    ex->bodyBytes = size;
  }
  finish(std::move(ex));
}

bool Session::refuseUnfit(http::request<http::string_body>& request) {
  http::verb verb = request.method();
  if (verb != http::verb::get && verb != http::verb::head && verb != http::verb::post) {
    answer(405, "Method not allowed; use GET, HEAD or POST.\n", request.keep_alive(), &request,
           VWP1_MEDIA_TEXT, "Allow: GET, HEAD, POST\r\n");
    return true;
  }
  if (request.version() >= 11 && request.count(http::field::host) == 0) {
    answer(400, "An HTTP/1.1 request needs a Host header.\n", false, &request, VWP1_MEDIA_TEXT);
    return true;
  }
  return false;
}

std::shared_ptr<Exchange> Session::dispatch(http::request<http::string_body>&& request,
                                            uint32_t entityType, bool runHere) {
  if (refuseUnfit(request)) return nullptr;
  auto ex = std::make_shared<Exchange>();
  ex->session = shared_from_this();
  ex->client = client_;
  ex->keepAlive = request.keep_alive();
  ex->head = request.method() == http::verb::head;
  ex->http10 = request.version() < 11;
  ex->method = std::string(request.method_string());
  ex->target = std::string(request.target());

  std::string_view target = ex->target;
  if (target.substr(0, 7) == "http://" || target.substr(0, 8) == "https://") {
    std::size_t slash = target.find('/', target.find("//") + 2);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  std::size_t mark = target.find('?');
  std::string_view rawPath = target.substr(0, mark);
  if (mark != std::string_view::npos) ex->query = std::string(target.substr(mark + 1));
  if (rawPath.empty() || rawPath.front() != '/' || !percentDecode(rawPath, &ex->pathInfo, false)) {
    answer(400, "<HTML><BODY><H1>400 Bad Request</H1></BODY></HTML>", false, &request);
    return nullptr;
  }
  ex->server = engine_->route(ex->pathInfo);
  if (!ex->server) {
    bool index = ex->pathInfo == "/" &&
                 (request.method() == http::verb::get || request.method() == http::verb::head);
    if (index) {
      answer(200, engine_->indexPage(), ex->keepAlive, &request);
    } else {
      answer(404, "<HTML><BODY><H1>404 Not Found</H1></BODY></HTML>", ex->keepAlive, &request);
    }
    return nullptr;
  }
  ex->request = std::move(request);
  VWP1_request_struct& r = ex->record;
  r.handle = static_cast<VWP1_rqh_t>(reinterpret_cast<uintptr_t>(ex.get()));
  r.requestCode = static_cast<uint32_t>(ex->request.method());
  r.requestVersion = ex->http10 ? 0x0100 : 0x0101;
  r.entityType = entityType;
  r.path = ex->target.c_str();
  r.pathLength = static_cast<uint32_t>(ex->target.size());
  r.userData = ex->server->userData;
  ex->socket = socketFd();
  // A quick routine answers on this thread without taking a worker (and a client's turn).
  if (!runHere) {
    if (VWP1_service_t quick = ex->server->quick.load(std::memory_order_acquire)) {
      ex->onNetwork = true;
      ex->quickTried = true;
      tCurrent = ex.get();
      int answered = 0;
      try {
        answered = quick(&ex->record);
      } catch (...) {
        answered = 0;
      }
      tCurrent = nullptr;
      // An answer once begun is the request's answer, whatever the routine returned.
      if (answered != 0 || ex->responded) {
        closeAnswer(ex.get());
        finishHere(std::move(ex));
        return nullptr;
      }
      ex->onNetwork = false;
    }
  }
  // A client at its bound of running requests waits for one of its own to end; the workers
  // stay free for the other clients.
  switch (load_->take(ex, engine_->config().maxRunningPerClient)) {
    case ClientLoad::Turn::kRun:
      break;
    case ClientLoad::Turn::kWait:
      return nullptr;
    case ClientLoad::Turn::kFull: {
      static std::atomic<long> traced{0};
      long second = static_cast<long>(time(nullptr));
      long last = traced.load();
      if (second != last && traced.compare_exchange_strong(last, second)) {
        ZWB_TRACE_BLOCK("vwp1");
        ZWB_TRACE(TRX1_ERROR, "Running request limit per client reached; refusing a request of %s",
                  client_.c_str());
      }
      answer(503, "Too many requests of this client at once; retry later.\n", false, &ex->request,
             VWP1_MEDIA_TEXT, "Retry-After: 1\r\n");
      return nullptr;
    }
  }
  if (runHere) return ex;
  engine_->pool().submit(std::move(ex));
  return nullptr;
}

template <bool kTls>
class StreamSession : public Session {
 public:
  using Stream = std::conditional_t<kTls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

  StreamSession(Engine* engine, tcp::socket&& socket, std::string client, std::string listener,
                std::string clientKey)
      : Session(engine, std::move(client), std::move(listener), kTls, std::move(clientKey)),
        protocol_(socketProtocol(socket)),
        stream_(makeStream(engine, std::move(socket))) {}
  ~StreamSession() override {
    if (detached_ >= 0) ::close(detached_);
  }

  void attach() override {
    if (detached_ < 0) return;
    error_code ec;
    lowest().socket().assign(protocol_, detached_, ec);
    if (ec) {
      ::close(detached_);
    } else {
      lowest().socket().non_blocking(true, ec);
    }
    detached_ = -1;
  }

  void start() {
    if constexpr (kTls) {
      lowest().expires_after(std::chrono::seconds(headerSeconds()));
      auto self = sharedSelf();
      stream_.async_handshake(ssl::stream_base::server, [self](error_code ec) {
        if (ec) {
          self->lowest().socket().close(ec);
          return;
        }
        self->readRequest();
      });
    } else {
      readRequest();
    }
  }

  asio::any_io_executor executor() override { return stream_.get_executor(); }
  int socketFd() override { return fd(); }

  void write(std::shared_ptr<std::string> data, std::function<void(error_code)> done) override {
    attach();
    lowest().expires_after(std::chrono::seconds(engine_->config().writeTimeout));
    auto self = sharedSelf();
    asio::async_write(stream_, asio::buffer(*data),
                      [self, data, done = std::move(done)](error_code ec, std::size_t) {
                        self->lowest().expires_never();
                        done(ec);
                      });
  }

  void writeGathered(std::shared_ptr<std::string> head, std::shared_ptr<const std::string> body,
                     std::size_t bodyAt, std::function<void(error_code)> done) override {
    if constexpr (kTls) {
      // Encryption copies the bytes into records all the same: the TLS stream gets one buffer
      // (a pair whose second buffer exceeded a record did not arrive whole through it).
      head->append(*body, bodyAt);
      write(std::move(head), std::move(done));
      return;
    }
    attach();
    lowest().expires_after(std::chrono::seconds(engine_->config().writeTimeout));
    auto self = sharedSelf();
    std::array<asio::const_buffer, 2> pieces{
        asio::buffer(*head), asio::buffer(body->data() + bodyAt, body->size() - bodyAt)};
    asio::async_write(stream_, pieces,
                      [self, head, body, done = std::move(done)](error_code ec, std::size_t) {
                        self->lowest().expires_never();
                        done(ec);
                      });
  }

  // A plain connection tries to send the answer at once from the worker: with the answer
  // usually fitting the socket buffer, the network thread is not woken for it at all.
  // The worker then also waits a moment for the client's next request (see hotRead).
  std::shared_ptr<Exchange> finishFromWorker(std::shared_ptr<Exchange> ex, bool mayStay) override {
    if constexpr (!kTls) {
      if (!ex->broken && (ex->sentWhole || outPending(*ex))) {
        error_code ec;
        bool all = ex->sentWhole;
        if (!all) {
          engine_->logAccess(*ex);
          all = sendNow(ex.get(), &ec);
        }
        if (ec) {
          complete(std::move(ex), ec);
          return nullptr;
        }
        if (all) {
          bool again = ex->keepAlive && !closeAfterAnswer_.load();
          ex.reset();
          if (!again) {
            close(false);
            return nullptr;
          }
          if (!mayStay || engine_->config().hotWait.count() == 0) {
            onNetworkThread(&StreamSession::readRequest);
            return nullptr;
          }
          return hotRead();
        }
      }
    }
    attach();
    return Session::finishFromWorker(std::move(ex), mayStay);
  }

  // The connection is read again only after the routine has returned (finishFromWorker): the
  // next request waits in the socket meanwhile. What the socket does not take now follows
  // there; a failed write marks the answer broken, which ends the connection there.
  void sendEarly(Exchange* ex) override {
    if constexpr (!kTls) {
      if (ex->broken || !outPending(*ex)) return;
      error_code ec;
      engine_->logAccess(*ex);
      if (sendNow(ex, &ec)) {
        ex->sentWhole = true;
      } else if (ec) {
        ex->broken = true;
      }
    }
  }

  // On the network thread the answer also goes out at once when the socket takes it whole;
  // the rest, if any, is written as finish does.
  void finishHere(std::shared_ptr<Exchange> ex) override {
    if constexpr (!kTls) {
      if (!ex->broken && outPending(*ex)) {
        error_code ec;
        engine_->logAccess(*ex);
        if (sendNow(ex.get(), &ec) || ec) {
          complete(std::move(ex), ec);
          return;
        }
      }
    }
    finish(std::move(ex));
  }

  // Writes as much of the pending answer as the socket takes now, without waiting; true when
  // all of it left. `ec` is set when the connection failed.
  bool sendNow(Exchange* ex, error_code* ec) {
    auto failed = [ec] {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
      *ec = error_code(errno, asio::error::get_system_category());
      return true;
    };
    // The kernel takes a kept file's pages as they are; the head goes first, held back to
    // leave with them.
    if (auto file = std::move(ex->outFile); file && ex->outBody && ex->outBodyAt == 0) {
      if (!ex->out.empty()) {
        ssize_t sent =
            ::send(fd(), ex->out.data(), ex->out.size(), MSG_NOSIGNAL | MSG_DONTWAIT | MSG_MORE);
        if (sent < 0 && failed()) return false;
        outConsumed(ex, sent < 0 ? 0 : static_cast<std::size_t>(sent));
      }
      if (ex->out.empty()) {
        off_t at = 0;
        ssize_t sent = ::sendfile(fd(), file->fd(), &at, ex->outBody->size());
        if (sent < 0 && failed()) return false;
        outConsumed(ex, sent < 0 ? 0 : static_cast<std::size_t>(sent));
      }
      if (!outPending(*ex)) return true;
    }
    iovec pieces[2];
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = static_cast<std::size_t>(outPieces(*ex, pieces));
    std::size_t total = 0;
    for (std::size_t i = 0; i < message.msg_iovlen; ++i) total += pieces[i].iov_len;
    ssize_t sent = ::sendmsg(fd(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && failed()) return false;
    std::size_t n = sent < 0 ? 0 : static_cast<std::size_t>(sent);
    outConsumed(ex, n);
    return n == total;
  }

  // Worker thread, keep-alive plain connection, nothing pending: a client that sends its next
  // request at once (the common keep-alive pattern) has it parsed and run right here, saving
  // the two thread hand-offs. The wait is bounded by VWP_HOT_WAIT; whatever is not a whole request
  // by then continues on the network thread at the matching step, with its time-outs.
  std::shared_ptr<Exchange> hotRead() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(engine_->config().maxBody);
    detach();
    auto deadline = std::chrono::steady_clock::now() + engine_->config().hotWait;
    bool fed = false;
    for (;;) {
      if (buffer_.size() != 0) {
        fed = true;
        error_code ec;
        while (buffer_.size() != 0 && !parser_->is_done()) {
          std::size_t used = parser_->put(buffer_.data(), ec);
          buffer_.consume(used);
          if (ec || used == 0) break;
        }
        if (ec == http::error::need_more) ec = {};
        if (ec) {
          onHeader(ec);
          return nullptr;
        }
        if (parser_->is_done()) {
          if (!framingAccepted()) return nullptr;
          return takeRequest(/*runHere=*/true);
        }
        // A client waiting for "100 Continue" sends no body until it has it.
        if (parser_->is_header_done() && parser_->get().count(http::field::expect) != 0) break;
      }
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds(0)) break;
      pollfd p{fd(), POLLIN, 0};
      long ns =
          static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
      timespec wait{ns / 1000000000, ns % 1000000000};
      if (ppoll(&p, 1, &wait, nullptr) <= 0) break;
      auto space = buffer_.prepare(4096);
      ssize_t n = ::recv(fd(), space.data(), space.size(), MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (n <= 0) {
        close(false);
        return nullptr;
      }
      buffer_.commit(static_cast<std::size_t>(n));
    }
    if (!fed) {
      onNetworkThread(&StreamSession::readRequest);
    } else if (!parser_->is_header_done()) {
      onNetworkThread(&StreamSession::readHeader);
    } else {
      onHeader({});
    }
    return nullptr;
  }

  // A worker done with the connection hands the wait for the client's next bytes to the
  // network thread, which alone marks a connection idle or receiving a head (see shed).
  void onNetworkThread(void (StreamSession::*step)()) {
    attach();
    auto self = sharedSelf();
    asio::post(executor(), [self, step] { (self.get()->*step)(); });
  }

  void readRequest() override {
    attach();
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(engine_->config().maxBody);
    auto self = sharedSelf();
    if (buffer_.size() == 0) {
      // Idle keep-alive: wait for the first byte of the next request.
      lowest().expires_after(std::chrono::seconds(engine_->config().idleTimeout));
      stream_.async_read_some(buffer_.prepare(4096), [self](error_code ec, std::size_t n) {
        if (ec) {
          self->close(false);
          return;
        }
        self->buffer_.commit(n);
        self->readHeader();
      });
      setPhase(kIdle);
    } else {
      readHeader();
    }
  }

  void close(bool linger) override {
    setPhase(kBusy);
    attach();
    error_code ignored;
    if constexpr (kTls) {
      lowest().expires_after(std::chrono::seconds(kLingerSeconds));
      auto self = sharedSelf();
      stream_.async_shutdown([self](error_code) {
        error_code e;
        self->lowest().socket().close(e);
      });
    } else {
      lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
      if (!linger) {
        lowest().socket().close(ignored);
        return;
      }
      lowest().expires_after(std::chrono::seconds(kLingerSeconds));
      drain(0);
    }
  }

 private:
  static Stream makeStream(Engine* engine, tcp::socket&& socket) {
    if constexpr (kTls) {
      return Stream(std::move(socket), *engine->tls());
    } else {
      (void)engine;
      return Stream(std::move(socket));
    }
  }
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }
  static tcp socketProtocol(const tcp::socket& socket) {
    error_code ec;
    auto ep = socket.local_endpoint(ec);
    return !ec && ep.address().is_v6() ? tcp::v6() : tcp::v4();
  }
  int fd() { return detached_ >= 0 ? detached_ : lowest().socket().native_handle(); }
  // Takes the socket out of the network threads' watch while a worker waits on it, so that
  // its readiness does not wake them for nothing.
  void detach() {
    if (detached_ >= 0) return;
    error_code ec;
    int handle = lowest().socket().release(ec);
    if (!ec) detached_ = handle;
  }
  std::shared_ptr<StreamSession> sharedSelf() {
    return std::static_pointer_cast<StreamSession>(shared_from_this());
  }

  void drain(std::size_t total) {
    auto self = sharedSelf();
    buffer_.consume(buffer_.size());
    stream_.async_read_some(buffer_.prepare(16384), [self, total](error_code ec, std::size_t n) {
      if (ec || total + n > kLingerBytes) {
        error_code e;
        self->lowest().socket().close(e);
        return;
      }
      self->buffer_.commit(n);
      self->drain(total + n);
    });
  }

  // The head must be whole within the header time-out from its first byte, however the
  // bytes trickle in; the body within the request time-out from that byte.
  int headerSeconds() const {
    return std::min(engine_->config().headerTimeout, engine_->config().requestTimeout);
  }

  void readHeader() {
    attach();
    if (!headStarted_) {
      headStarted_ = true;
      headStart_ = std::chrono::steady_clock::now();
    }
    lowest().expires_at(headStart_ + std::chrono::seconds(headerSeconds()));
    auto self = sharedSelf();
    http::async_read_header(stream_, buffer_, *parser_,
                            [self](error_code ec, std::size_t) { self->onHeader(ec); });
    setPhase(kHeader);
  }

  void shed() override {
    Phase now = phase();
    if (now != kIdle && now != kHeader) {
      closeAfterAnswer_.store(true);  // at work: it ends with its answer
      return;
    }
    ZWB_TRACE_BLOCK("vwp1");
    ZWB_TRACE(TRX1_STATE, "Closing %s connection of %s to make room",
              now == kIdle ? "idle" : "unfinished", client_.c_str());
    lowest().cancel();
  }

  // Answers a malformed or refused request and closes; true when `ec` was handled.
  bool refuse(error_code ec) {
    if (ec == http::error::header_limit) {
      answer(431, "<HTML><BODY><H1>431 Request Header Fields Too Large</H1></BODY></HTML>", false);
    } else if (ec == http::error::body_limit) {
      answer(413, "<HTML><BODY><H1>413 Payload Too Large</H1></BODY></HTML>", false);
    } else if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message) {
      answer(400, "<HTML><BODY><H1>400 Bad Request</H1></BODY></HTML>", false);
    } else {
      return false;
    }
    return true;
  }

  void onHeader(error_code ec) {
    attach();
    if (ec) {
      if (!refuse(ec)) close(false);
      return;
    }
    if (!framingAccepted()) return;
    if (parser_->is_done()) {
      onBody({});
      return;
    }
    auto& m = parser_->get();
    auto self = sharedSelf();
    auto field = m[http::field::expect];
    std::string_view expect(field.data(), field.size());
    if (!expect.empty()) {
      if (!iequal(expect, "100-continue") || m.version() < 11) {
        refuse(http::error::bad_value);  // an expectation that cannot be met
        return;
      }
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(kContinue), [self](error_code e, std::size_t) {
        if (e) {
          self->close(false);
          return;
        }
        self->readBody();
      });
      return;
    }
    readBody();
  }

  // Beast accepts a transfer coding other than chunked and then reads to the end of the
  // stream, which a request cannot use: refuse it.
  bool framingAccepted() {
    if (parser_->get().count(http::field::transfer_encoding) != 0 && !parser_->chunked()) {
      refuse(http::error::bad_transfer_encoding);
      return false;
    }
    return true;
  }

  void readBody() {
    attach();
    lowest().expires_at(headStart_ + std::chrono::seconds(engine_->config().requestTimeout));
    auto self = sharedSelf();
    http::async_read(stream_, buffer_, *parser_,
                     [self](error_code ec, std::size_t) { self->onBody(ec); });
  }

  void onBody(error_code ec) {
    if (ec) {
      if (!refuse(ec)) close(false);
      return;
    }
    takeRequest(/*runHere=*/false);
  }

  std::shared_ptr<Exchange> takeRequest(bool runHere) {
    setPhase(kBusy);
    headStarted_ = false;
    lowest().expires_never();
    uint32_t entityType = parser_->chunked() ? 2 : parser_->content_length() ? 1 : 0;
    if (entityType == 1 && *parser_->content_length() == 0) entityType = 0;
    auto request = parser_->release();
    parser_.reset();
    return dispatch(std::move(request), entityType, runHere);
  }

  tcp protocol_;
  int detached_ = -1;  // the socket while a worker holds it detached
  bool headStarted_ = false;  // a head is being received, since headStart_
  std::chrono::steady_clock::time_point headStart_;
  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

std::string addressText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  std::string text;
  if (addr.is_v6()) {
    text = "[" + addr.to_string() + "]";
  } else {
    text = addr.to_string();
  }
  return text + ":" + std::to_string(ep.port());
}

// The client an address counts for: the whole IPv4 address (also when seen through an IPv6
// listener), or the /64 prefix of an IPv6 address.
std::string clientKey(const asio::ip::address& address) {
  if (address.is_v6()) {
    auto v6 = address.to_v6();
    if (!v6.is_v4_mapped()) {
      auto bytes = v6.to_bytes();
      return std::string(reinterpret_cast<const char*>(bytes.data()), 8);
    }
    auto bytes = asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_bytes();
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  auto bytes = address.to_v4().to_bytes();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

Engine::Admission Engine::admitConnection(const std::string& key) {
  std::shared_ptr<Session> victim;
  // Sessions looked at are released only after the lock: the last reference would end the
  // session, whose destructor takes the lock.
  std::vector<std::shared_ptr<Session>> looked;
  {
    std::lock_guard<std::mutex> lock(clientsMutex_);
    auto found = clients_.find(key);
    unsigned mine = found == clients_.end() ? 0 : found->second.count;
    if (mine >= config_.maxPerClient) return Admission::kClientFull;
    if (connections_ >= config_.maxConnections) {
      std::size_t holders = clients_.size() + (found == clients_.end() ? 1 : 0);
      unsigned share = std::max<unsigned>(1, config_.maxConnections / holders);
      if (mine >= share) return Admission::kFull;
      // An idle connection of the heaviest client goes first, then one still sending its head.
      ClientConnections* heaviest = nullptr;
      for (auto& [k, c] : clients_) {
        if (c.count > mine + 1 && (!heaviest || c.count > heaviest->count)) heaviest = &c;
      }
      if (heaviest) {
        Session* unfinished = nullptr;
        for (auto& [raw, weak] : heaviest->sessions) {
          auto session = weak.lock();
          if (!session) continue;
          looked.push_back(std::move(session));
          Session::Phase phase = looked.back()->phase();
          if (phase == Session::kIdle) {
            victim = looked.back();
            break;
          }
          if (phase == Session::kHeader && !unfinished) unfinished = looked.back().get();
        }
        if (!victim && unfinished) victim = unfinished->shared_from_this();
      }
      if (!victim) return Admission::kFull;
      // The victim leaves the count now, so that it is not chosen twice.
      auto v = clients_.find(victim->clientKeyText());
      if (v != clients_.end()) {
        v->second.sessions.erase(victim.get());
        --v->second.count;
        --connections_;
        if (v->second.count == 0) clients_.erase(v);
      }
      victim->markShed();
    }
    ++clients_[key].count;
    ++connections_;
  }
  if (victim) {
    asio::post(victim->executor(), [victim] { victim->shed(); });
  }
  return Admission::kAdmitted;
}

void Engine::addSession(const std::string& key, const std::shared_ptr<Session>& session) {
  std::lock_guard<std::mutex> lock(clientsMutex_);
  clients_[key].sessions[session.get()] = session;
}

void Engine::connectionClosed(const std::string& key, Session* session) {
  std::lock_guard<std::mutex> lock(clientsMutex_);
  if (session->wasShed()) return;  // already taken off the count
  auto it = clients_.find(key);
  if (it == clients_.end()) return;
  it->second.sessions.erase(session);
  --it->second.count;
  --connections_;
  if (it->second.count == 0) clients_.erase(it);
}

std::shared_ptr<ClientLoad> Engine::clientLoad(const std::string& key) {
  std::lock_guard<std::mutex> lock(clientsMutex_);
  auto& slot = loads_[key];
  if (auto load = slot.lock()) return load;
  // The entry goes with the client's last connection (unless the client came back meanwhile).
  std::shared_ptr<ClientLoad> load(new ClientLoad, [this, key](ClientLoad* gone) {
    {
      std::lock_guard<std::mutex> lock(clientsMutex_);
      auto it = loads_.find(key);
      if (it != loads_.end() && it->second.expired()) loads_.erase(it);
    }
    delete gone;
  });
  slot = load;
  return load;
}

// ---------------------------------------------------------------------------------------
// Engine start, stop, accept

int Engine::openListener(const ListenEntry& entry, std::string* message) {
  ZWB_TRACE_BLOCK("vwp1");
  asio::io_context& ioc = *contexts_[0];
  error_code ec;
  std::vector<tcp::endpoint> endpoints;
  auto address = asio::ip::make_address(entry.host, ec);
  if (!ec) {
    endpoints.emplace_back(address, static_cast<unsigned short>(std::stoul(entry.port)));
  } else {
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(entry.host, entry.port, tcp::resolver::passive, ec);
    if (ec) {
      ZWB_TRACE(TRX1_ERROR, "Cannot resolve listener host %s: %s", entry.host.c_str(),
                ec.message().c_str());
      *message = "VWP_LISTEN: cannot resolve the listener host " + entry.host + ": " + ec.message();
      return VWP1_IO_ERROR;
    }
    for (auto& r : results) endpoints.push_back(r.endpoint());
  }
  for (auto& ep : endpoints) {
    Listener l;
    l.tls = entry.tls;
    l.acceptor = std::make_unique<tcp::acceptor>(ioc);
    l.acceptor->open(ep.protocol(), ec);
    if (!ec) l.acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec && ep.address().is_v6()) l.acceptor->set_option(asio::ip::v6_only(true), ec);
    if (!ec) l.acceptor->bind(ep, ec);
    if (!ec) l.acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      ZWB_TRACE(TRX1_ERROR, "Cannot listen on %s: %s", addressText(ep).c_str(),
                ec.message().c_str());
      *message = "VWP_LISTEN: cannot listen on " + addressText(ep) + ": " + ec.message();
      return VWP1_IO_ERROR;
    }
    l.port = l.acceptor->local_endpoint(ec).port();
    l.address = addressText(l.acceptor->local_endpoint(ec));
    ZWB_TRACE(TRX1_STATE, "Listening on %s%s", addressText(l.acceptor->local_endpoint(ec)).c_str(),
              entry.tls ? " (TLS)" : "");
    listeners_.push_back(std::move(l));
  }
  return 0;
}

int Engine::open(std::string* message) {
  ZWB_TRACE_BLOCK("vwp1");
  for (unsigned i = 0; i < config_.ioThreads; ++i) {
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    guards_.push_back(asio::make_work_guard(*contexts_.back()));
  }
  std::vector<ListenEntry> entries;
  std::string_view all = config_.listen;
  bool needTls = false;
  while (!all.empty()) {
    std::size_t comma = all.find(',');
    ListenEntry entry;
    if (!parseListen(all.substr(0, comma), &entry)) {
      ZWB_TRACE(TRX1_ERROR, "Bad listener entry in VWP_LISTEN: %s", config_.listen.c_str());
      *message = "VWP_LISTEN: bad listener entry '" +
                 std::string(all.substr(0, std::min(comma, all.size()))) +
                 "' (host:port or [v6addr]:port, a trailing s for TLS)";
      return VWP1_IO_ERROR;
    }
    needTls |= entry.tls;
    entries.push_back(entry);
    all = comma == std::string_view::npos ? std::string_view() : all.substr(comma + 1);
  }
  if (entries.empty()) {
    *message = "VWP_LISTEN: no listener";
    return VWP1_IO_ERROR;
  }
  if (needTls) {
    tls_ = std::make_unique<ssl::context>(ssl::context::tls_server);
    error_code ec;
    tls_->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                          ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                          ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                      ec);
    if (config_.tlsCert.empty() || config_.tlsKey.empty()) {
      ZWB_TRACE(TRX1_ERROR, "A TLS listener needs VWP_TLS_CERT and VWP_TLS_KEY");
      *message = std::string(config_.tlsCert.empty() ? "VWP_TLS_CERT" : "VWP_TLS_KEY") +
                 ": not set, and VWP_LISTEN names a TLS listener";
      return VWP1_IO_ERROR;
    }
    tls_->use_certificate_chain_file(config_.tlsCert, ec);
    if (!ec) tls_->use_private_key_file(config_.tlsKey, ssl::context::pem, ec);
    if (ec) {
      ZWB_TRACE(TRX1_ERROR, "Cannot load TLS certificate %s or key: %s", config_.tlsCert.c_str(),
                ec.message().c_str());
      *message = "VWP_TLS_CERT/VWP_TLS_KEY: cannot load " + config_.tlsCert + " and " +
                 config_.tlsKey + ": " + ec.message();
      return VWP1_IO_ERROR;
    }
  }
  for (auto& entry : entries) {
    if (int rc = openListener(entry, message); rc != 0) return rc;
  }
  if (!config_.accessLog.empty() && reopenLog() != 0) {
    *message = "VWP_ACCESS_LOG: cannot open " + config_.accessLog + ": " + std::strerror(errno);
    return VWP1_IO_ERROR;
  }
  return 0;
}

int Engine::reopenLog() {
  ZWB_TRACE_BLOCK("vwp1");
  if (config_.accessLog.empty()) return 0;
  std::lock_guard<std::mutex> lock(logMutex_);
  if (accessLog_) fclose(accessLog_);
  accessLog_ = fopen(config_.accessLog.c_str(), "a");
  logging_ = accessLog_ != nullptr;
  if (accessLog_ == nullptr) {
    ZWB_TRACE(TRX1_ERROR, "Cannot open access log %s: errno %d", config_.accessLog.c_str(), errno);
    return VWP1_IO_ERROR;
  }
  return 0;
}

void Engine::run() {
  ZWB_TRACE_BLOCK("vwp1");
  running_ = true;
  pool_.start(config_.threads, runExchange);
  for (std::size_t i = 0; i < listeners_.size(); ++i) accept(i);
  for (auto& ioc : contexts_) {
    asio::io_context* c = ioc.get();
    ioThreads_.emplace_back([c] {
      tEngineThread = true;
      blockPipeSignal();
      for (;;) {
        try {
          c->run();
          return;
        } catch (const std::exception& e) {
          ZWB_TRACE_BLOCK("vwp1");
          ZWB_TRACE(TRX1_ERROR, "Network thread fault: %s", e.what());
        }
      }
    });
  }
}

void Engine::stop() {
  // An acceptor is used by its network thread (every accept is started there), so once that
  // thread runs it is closed there too; before, no other thread touches it.
  for (auto& l : listeners_) {
    if (!l.acceptor) continue;
    tcp::acceptor* acceptor = l.acceptor.get();
    auto close = [acceptor] {
      error_code ec;
      acceptor->close(ec);
    };
    if (ioThreads_.empty()) {
      close();
    } else {
      std::promise<void> closed;
      asio::dispatch(acceptor->get_executor(), [&] {
        close();
        closed.set_value();
      });
      closed.get_future().wait();
    }
  }
  if (running_) pool_.stop();
  std::vector<std::shared_ptr<ClientLoad>> loads;
  {
    std::lock_guard<std::mutex> lock(clientsMutex_);
    for (auto& [key, weak] : loads_) {
      if (auto load = weak.lock()) loads.push_back(std::move(load));
    }
  }
  for (auto& load : loads) load->drop();
  loads.clear();
  guards_.clear();
  for (auto& c : contexts_) c->stop();
  for (auto& t : ioThreads_) t.join();
  ioThreads_.clear();
  listeners_.clear();
  contexts_.clear();  // drops the remaining connections
  std::lock_guard<std::mutex> lock(logMutex_);
  if (accessLog_) fclose(accessLog_);
  accessLog_ = nullptr;
  logging_ = false;
  running_ = false;
}

void Engine::accept(std::size_t index) {
  Listener& l = listeners_[index];
  asio::io_context& target = *contexts_[nextContext_.fetch_add(1) % contexts_.size()];
  l.acceptor->async_accept(target, [this, index](error_code ec, tcp::socket socket) {
    ZWB_TRACE_BLOCK("vwp1");
    if (ec == asio::error::operation_aborted || !listeners_[index].acceptor->is_open()) return;
    if (ec) {
      ZWB_TRACE(TRX1_ERROR, "Accept failed: %s", ec.message().c_str());
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
        // Out of descriptors: retry shortly instead of spinning.
        auto timer =
            std::make_shared<asio::steady_timer>(*contexts_[0], std::chrono::milliseconds(100));
        timer->async_wait([this, index, timer](error_code) { accept(index); });
        return;
      }
      accept(index);
      return;
    }
    error_code e;
    socket.set_option(tcp::no_delay(true), e);
    // Writes from outside the network thread must never block (see finishFromWorker).
    socket.non_blocking(true, e);
    auto peer = socket.remote_endpoint(e);
    std::string client = e ? std::string("-") : addressText(peer);
    auto local = socket.local_endpoint(e);
    std::string listener = e ? std::string() : addressText(local);
    std::string key = e ? std::string() : clientKey(peer.address());
    bool tls = listeners_[index].tls;
    Admission admission = admitConnection(key);
    if (admission != Admission::kAdmitted) {
      // One line a second at most, however many connections a client keeps opening.
      long refused = refusedSince_.fetch_add(1) + 1;
      long second = static_cast<long>(time(nullptr));
      long last = refusalTraced_.load();
      if (second != last && refusalTraced_.compare_exchange_strong(last, second)) {
        refusedSince_.fetch_sub(refused);
        ZWB_TRACE(TRX1_ERROR, "%s; refusing %s (%ld refused since the last report)",
                  admission == Admission::kClientFull ? "Connection limit per client reached"
                                                      : "Connection limit reached",
                  client.c_str(), refused);
      }
      // Plain listeners hear why; a TLS client gets the close before any handshake.
      auto s = std::make_shared<tcp::socket>(std::move(socket));
      if (!tls) {
        static const std::string kBusy =
            "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        s->non_blocking(true, e);
        s->write_some(asio::buffer(kBusy), e);  // fits the empty send buffer; never blocks
        s->shutdown(tcp::socket::shutdown_send, e);
      }
      s->close(e);
    } else if (tls) {
      auto session = std::make_shared<StreamSession<true>>(this, std::move(socket), client,
                                                           listener, key);
      addSession(key, session);
      asio::post(session->executor(), [session] { session->start(); });
    } else {
      auto session = std::make_shared<StreamSession<false>>(this, std::move(socket), client,
                                                            listener, key);
      addSession(key, session);
      asio::post(session->executor(), [session] { session->start(); });
    }
    accept(index);
  });
}

// The family of a request, by the rule the service routine routes with.
const char* familyOf(const Exchange& ex, bool status) {
  if (status) return "status";
  if (!ex.server) return "none";
  if (ex.method == "POST") return "soap";
  if (ex.query.rfind("action", 0) == 0) return "action";
  return "file";
}

void Engine::logAccess(Exchange& ex) {
  if (ex.logged) return;
  ex.logged = true;
  using namespace std::chrono;
  auto elapsed = steady_clock::now() - ex.started;
  metrics_.record(ex.server ? std::string_view(ex.server->name) : std::string_view(),
                  familyOf(ex, isStatusServer(ex.server.get())), ex.httpStatus,
                  duration<double>(elapsed).count(), ex.bodyBytes);
  if (!logging_.load(std::memory_order_relaxed)) return;
  auto ms = duration_cast<milliseconds>(elapsed).count();
  auto now = system_clock::now();
  time_t secs = system_clock::to_time_t(now);
  int millis = static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
  struct tm t;
  gmtime_r(&secs, &t);
  char stamp[64];
  snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.tm_year + 1900,
           t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, millis);
  std::string line = stamp;
  line += ' ';
  appendLogSafe(&line, ex.client);
  line += ' ';
  appendLogSafe(&line, ex.method);
  line += ' ';
  std::string_view target = ex.target;
  appendLogSafe(&line, target.substr(0, target.find('?')));
  line += ' ';
  std::size_t mark = target.find('?');
  appendLogSafe(
      &line, mark == std::string_view::npos ? std::string() : maskQuery(target.substr(mark + 1)));
  line += ' ';
  line += std::to_string(ex.httpStatus);
  line += ' ';
  line += std::to_string(ex.bodyBytes);
  line += ' ';
  line += std::to_string(ms);
  line += '\n';
  std::lock_guard<std::mutex> lock(logMutex_);
  if (accessLog_ == nullptr) return;
  fwrite(line.data(), 1, line.size(), accessLog_);
  fflush(accessLog_);
}

// ---------------------------------------------------------------------------------------
// Running a routine

extern std::atomic<int64_t> gDeleteDeadline;
extern std::atomic<int> gRunning;

// True once a bounded stop has begun or the exchange's server is being deleted.
bool stopping(const Exchange& ex) {
  return gDeleteDeadline.load() != 0 || (ex.server && ex.server->deleting.load());
}

// A streamed piece to a plain connection leaves from the worker itself: the socket takes it at
// once while the client keeps reading, and neither the network thread nor this worker is
// woken for it (the connection has no operation pending while its routine runs). A client that
// stopped reading is waited for in slices up to the write time-out, and not once a bounded
// stop has begun; the descriptor stays the network thread's.
int sendFromWorker(Exchange* ex) {
  const int waitMs = ex->session->engine()->config().writeTimeout * 1000;
  int waited = 0;
  while (outPending(*ex)) {
    iovec pieces[2];
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = static_cast<std::size_t>(outPieces(*ex, pieces));
    ssize_t n = ::sendmsg(ex->socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      outConsumed(ex, static_cast<std::size_t>(n));
      waited = 0;
      continue;
    }
    if (errno == EINTR) continue;
    bool full = errno == EAGAIN || errno == EWOULDBLOCK;
    while (full && waited < waitMs && !stopping(*ex)) {
      pollfd p{ex->socket, POLLOUT, 0};
      int rc = ::poll(&p, 1, kStopPollMs);
      if (rc > 0) break;
      if (rc == 0) waited += kStopPollMs;
      if (rc < 0 && errno != EINTR) full = false;
    }
    if (!full || waited >= waitMs || stopping(*ex)) {
      ex->broken = true;
      return VWP1_IO_ERROR;
    }
  }
  return 0;
}

// Network thread: writes as much of the piece in flight as the socket takes now.
void writeFlight(Flight* flight, int socket) {
  {
    std::lock_guard<std::mutex> lock(flight->mutex);
    if (flight->state != Flight::State::kQueued) return;  // the worker took it back
    flight->state = Flight::State::kWriting;
  }
  int error = 0;
  while (flight->at < flight->data.size()) {
    ssize_t n = ::send(socket, flight->data.data() + flight->at, flight->data.size() - flight->at,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      flight->at += static_cast<std::size_t>(n);
    } else if (errno != EINTR) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) error = errno;
      break;
    }
  }
  {
    std::lock_guard<std::mutex> lock(flight->mutex);
    flight->state = Flight::State::kIdle;
    flight->error = error;
  }
  flight->landed.notify_one();
}

// Waits until the piece in flight (if any) has landed, or takes it back when the network
// thread has not begun it. What the socket did not take (a client reading slower than the
// routine makes pieces) goes ahead of the pending output, and the worker sends the two
// itself, waiting for the client as sendFromWorker does: so a client that stopped reading
// holds at most the piece in flight and the one being made. 8 when the connection failed.
int awaitFlight(Exchange* ex) {
  if (!ex->flight) return 0;
  Flight& flight = *ex->flight;
  int error;
  {
    std::unique_lock<std::mutex> lock(flight.mutex);
    if (flight.state == Flight::State::kQueued) flight.state = Flight::State::kIdle;
    flight.landed.wait(lock, [&flight] { return flight.state == Flight::State::kIdle; });
    error = std::exchange(flight.error, 0);
  }
  std::size_t at = std::exchange(flight.at, 0);
  if (error != 0) {
    flight.data.clear();
    ex->broken = true;
    return VWP1_IO_ERROR;
  }
  if (at == flight.data.size()) {
    flight.data.clear();
    return 0;
  }
  ex->out.insert(0, flight.data, at);
  flight.data.clear();
  return sendFromWorker(ex);
}

// Sends the pending output as a piece of a streamed answer. On a plain connection the piece
// goes to the connection's network thread, and the routine makes the next one meanwhile; on
// TLS it is handed to that thread and waited for.
int flushFromWorker(Exchange* ex) {
  if (ex->broken) return VWP1_IO_ERROR;
  if (!outPending(*ex)) return 0;
  // The network thread would wait for itself: an answer made there may not be flushed.
  if (ex->onNetwork) {
    ex->broken = true;
    return VWP1_REFUSED;
  }
  ex->outFile = nullptr;  // the body leaves from memory here
  if (!ex->session->tls() && ex->socket >= 0) {
    if (int rc = awaitFlight(ex); rc != 0 || !outPending(*ex)) return rc;
    // A shared body is not copied into a piece: it leaves from here.
    if (ex->outBody ||
        gRunning.load(std::memory_order_relaxed) > ex->session->engine()->config().overlapRunning)
      return sendFromWorker(ex);
    // The piece takes the pending bytes and leaves the buffer of the piece before it to the
    // routine, so that neither is allocated again.
    if (!ex->flight) {
      ex->flight = std::make_shared<Flight>();
      ex->flight->data.swap(tSpareFlight);
    }
    Flight& flight = *ex->flight;
    std::swap(flight.data, ex->out);
    {
      std::lock_guard<std::mutex> lock(flight.mutex);
      flight.state = Flight::State::kQueued;
    }
    // The session holds the descriptor open until the piece has landed.
    asio::post(ex->session->executor(), [session = ex->session, flight = ex->flight] {
      writeFlight(flight.get(), session->socketFd());
    });
    return 0;
  }
  auto data = std::make_shared<std::string>(std::move(ex->out));
  ex->out.clear();
  auto body = std::move(ex->outBody);
  std::size_t bodyAt = std::exchange(ex->outBodyAt, 0);
  std::promise<error_code> done;
  auto result = done.get_future();
  auto session = ex->session;
  session->attach();
  asio::post(session->executor(), [session, data, body, bodyAt, &done] {
    auto written = [&done](error_code ec) { done.set_value(ec); };
    if (body) {
      session->writeGathered(data, body, bodyAt, written);
    } else {
      session->write(data, written);
    }
  });
  // A routine that streams its answer waits here for the client. Once a bounded stop has
  // begun (VWP1_SetDeleteWait) or its server is being deleted, it does not wait out a client
  // that stopped reading: the connection is shut down, which ends the write with an error (the
  // descriptor itself stays the network thread's). A client whose pieces keep leaving within
  // the poll goes on until its statement ends.
  bool shut = false;
  while (result.wait_for(std::chrono::milliseconds(kStopPollMs)) != std::future_status::ready) {
    if (!shut && stopping(*ex) && ex->socket >= 0) {
      ::shutdown(ex->socket, SHUT_RDWR);
      shut = true;
    }
  }
  if (result.get()) {
    ex->broken = true;
    return VWP1_IO_ERROR;
  }
  return 0;
}

// Runs one routine and finishes its answer. A worker may go on with the same connection's
// next requests, up to kStayBudget in a row and only while idle workers can take the work
// that waits.
// A request of the same client that waited for the turn this one ends goes next, on this
// worker unless other work waits.
void runExchange(const std::shared_ptr<Exchange>& first) {
  std::shared_ptr<Exchange> ex = first;
  for (int budget = kStayBudget; ex; --budget) {
    auto session = ex->session;
    WorkerPool& pool = session->engine()->pool();
    runOne(ex);
    if (auto next = session->load().pass()) {
      session->finishFromWorker(std::move(ex), false);
      if (pool.crowded()) {
        pool.submit(std::move(next));
        return;
      }
      ex = std::move(next);
      continue;
    }
    ex = session->finishFromWorker(std::move(ex), budget > 0 && !pool.crowded());
  }
}

// Service routines running now, of every server (deleted ones included).
std::atomic<int> gRunning{0};

void runOne(const std::shared_ptr<Exchange>& ex) {
  ZWB_TRACE_BLOCK("vwp1");
  tCurrent = ex.get();
  gRunning.fetch_add(1);
  int rc = 0;
  try {
    // A request a worker read itself meets the quick routine here.
    VWP1_service_t quick =
        ex->quickTried ? nullptr : ex->server->quick.load(std::memory_order_acquire);
    ex->quickTried = true;
    if (!(quick && quick(&ex->record) != 0) && !ex->responded)
      rc = ex->server->routine(&ex->record);
  } catch (const std::exception& e) {
    ZWB_TRACE(TRX1_ERROR, "Service routine fault on %s: %s", ex->pathInfo.c_str(), e.what());
    rc = VWP1_IO_ERROR;
  } catch (...) {
    ZWB_TRACE(TRX1_ERROR, "Service routine fault on %s", ex->pathInfo.c_str());
    rc = VWP1_IO_ERROR;
  }
  gRunning.fetch_sub(1);
  tCurrent = nullptr;
  // The last piece in flight lands before the rest of the answer follows it (a failure marks
  // the answer broken).
  awaitFlight(ex.get());
  if (!ex->entityStarted && !ex->responded) {
    ZWB_TRACE(TRX1_ERROR, "Routine for %s returned %d without an answer", ex->pathInfo.c_str(), rc);
    ex->httpStatus = 500;
  }
  closeAnswer(ex.get());
}

// ---------------------------------------------------------------------------------------
// Status routes

std::atomic<int (*)(std::string*)> gReadyHook{nullptr};
std::atomic<void (*)(std::string*)> gMetricsHook{nullptr};

// A label value in the exposition format: backslash, double quote and line feed escaped.
void appendLabel(std::string* out, std::string_view value) {
  for (char c : value) {
    if (c == '\\' || c == '"') {
      out->push_back('\\');
      out->push_back(c);
    } else if (c == '\n') {
      *out += "\\n";
    } else {
      out->push_back(c);
    }
  }
}

std::string numberText(double value) {
  char text[32];
  snprintf(text, sizeof text, "%.9g", value);
  return text;
}

void Metrics::write(std::string* out, unsigned connections) const {
  std::map<Key, uint64_t> requests;
  uint64_t histogram[std::size(kBuckets) + 1] = {};
  double seconds = 0;
  uint64_t bytes = 0;
  for (Shard& shard : shards_) {
    std::lock_guard<std::mutex> lock(shard.mutex);
    for (const auto& [key, count] : shard.requests) requests[key] += count;
    for (std::size_t i = 0; i < std::size(histogram); ++i) histogram[i] += shard.histogram[i];
    seconds += shard.seconds;
    bytes += shard.bytes;
  }
  *out +=
      "# HELP websql_http_requests_total Requests answered, by service, family and status.\n"
      "# TYPE websql_http_requests_total counter\n";
  for (const auto& [key, count] : requests) {
    *out += "websql_http_requests_total{service=\"";
    appendLabel(out, std::get<0>(key));
    *out += "\",family=\"";
    appendLabel(out, std::get<1>(key));
    *out += "\",code=\"" + std::to_string(std::get<2>(key)) + "\"} " + std::to_string(count) + "\n";
  }
  *out +=
      "# HELP websql_http_request_duration_seconds Time from a request's arrival to its last "
      "byte.\n"
      "# TYPE websql_http_request_duration_seconds histogram\n";
  uint64_t cumulative = 0;
  for (std::size_t i = 0; i <= std::size(kBuckets); ++i) {
    cumulative += histogram[i];
    *out += "websql_http_request_duration_seconds_bucket{le=\"";
    *out += i < std::size(kBuckets) ? numberText(kBuckets[i]) : std::string("+Inf");
    *out += "\"} " + std::to_string(cumulative) + "\n";
  }
  *out += "websql_http_request_duration_seconds_sum " + numberText(seconds) + "\n";
  *out += "websql_http_request_duration_seconds_count " + std::to_string(cumulative) + "\n";
  *out +=
      "# HELP websql_http_response_bytes_total Bytes of response bodies sent.\n"
      "# TYPE websql_http_response_bytes_total counter\n"
      "websql_http_response_bytes_total " +
      std::to_string(bytes) +
      "\n"
      "# HELP websql_http_connections_open Client connections open now.\n"
      "# TYPE websql_http_connections_open gauge\n"
      "websql_http_connections_open " +
      std::to_string(connections) + "\n";
}

void answerStatus(Exchange* ex, unsigned status, const std::string& extraHeaders,
                  VWP1_media_t media, const std::string& body) {
  ex->responded = true;
  ex->httpStatus = status;
  ex->extraHeaders = extraHeaders;
  startEntity(ex, media, true, static_cast<uint32_t>(body.size()));
  VWP1_Put(ex->record.handle, body.data(), body.size());
}

// ---------------------------------------------------------------------------------------
// Process-wide registry

std::mutex gMutex;
Engine* gEngine = nullptr;  // deliberately never destroyed at exit: threads may still run
std::map<uint32_t, std::shared_ptr<Server>> gServers;
uint32_t gNextHandle = 1;
// Steady-clock milliseconds by which VWP1_Delete stops waiting for routines; 0: no bound.
std::atomic<int64_t> gDeleteDeadline{0};

int64_t steadyMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::shared_ptr<Server> findServer(uint32_t handle) {
  auto it = gServers.find(handle);
  return it == gServers.end() ? nullptr : it->second;
}

// Runs on a worker like a service routine, so a slow readiness check holds no network thread.
int statusRoutine(VWP1_request_struct* request) {
  Exchange* ex = exchangeOf(request->handle);
  if (ex == nullptr) return VWP1_REFUSED;
  if (ex->method != "GET" && ex->method != "HEAD") {
    answerStatus(ex, 405, "Allow: GET, HEAD\r\n", VWP1_MEDIA_TEXT, "Method Not Allowed\n");
    return 0;
  }
  const std::string& path = ex->pathInfo;
  if (path == "/-/healthy") {
    answerStatus(ex, 200, "", VWP1_MEDIA_TEXT, "OK\n");
  } else if (path == "/-/ready") {
    std::string report;
    auto ready = gReadyHook.load();
    int rc = ready ? ready(&report) : 0;
    if (rc == 0) {
      answerStatus(ex, 200, "", VWP1_MEDIA_TEXT, "OK\n");
    } else {
      answerStatus(ex, 503, "Cache-Control: no-cache\r\n", VWP1_MEDIA_TEXT, "Not ready\n" + report);
    }
  } else if (path == "/-/metrics") {
    std::string text;
    ex->session->engine()->metrics().write(&text, ex->session->engine()->connections());
    if (auto hook = gMetricsHook.load()) hook(&text);
    answerStatus(ex, 200, "", VWP1_MEDIA_TEXT, text);
  } else {
    answerStatus(ex, 404, "", VWP1_MEDIA_TEXT, "Not Found\n");
  }
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Interface

namespace {

// Makes the engine and opens its listeners; caller holds gMutex.
int openEngine(std::string* message) {
  ZWB_TRACE_BLOCK("vwp1");
  if (gEngine != nullptr) return 0;
  auto engine = std::make_unique<Engine>(readConfig());
  int rc = 0;
  try {
    rc = engine->open(message);
  } catch (const std::exception& e) {
    ZWB_TRACE(TRX1_ERROR, "Cannot start the HTTP service: %s", e.what());
    *message = std::string("cannot start the HTTP service: ") + e.what();
    rc = VWP1_IO_ERROR;
  }
  if (rc != 0) return rc;
  gEngine = engine.release();
  return 0;
}

}  // namespace

int VWP1_Open(std::string* message) {
  ZWB_TRACE_FUNC("vwp1");
  std::string ignored;
  std::lock_guard<std::mutex> lock(gMutex);
  return openEngine(message ? message : &ignored);
}

int VWP1_ListenerAddress(unsigned index, std::string* address, bool* tls) {
  std::lock_guard<std::mutex> lock(gMutex);
  const Listener* l = gEngine ? gEngine->listener(index) : nullptr;
  if (l == nullptr) return VWP1_NOT_FOUND;
  if (address) *address = l->address;
  if (tls) *tls = l->tls;
  return 0;
}

int VWP1_ReopenLog() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gEngine ? gEngine->reopenLog() : 0;
}

void VWP1_SetStatusHooks(const VWP1_StatusHooks& hooks) {
  gReadyHook = hooks.ready;
  gMetricsHook = hooks.metrics;
}

int VWP1_New(uint32_t* handle, const char* serviceName, VWP1_service_t routine, void* userData, int,
             int) {
  ZWB_TRACE_FUNC("vwp1");
  if (handle == nullptr || routine == nullptr) return VWP1_REFUSED;
  // "-" is the status routes' own first path segment.
  if (serviceName && std::strcmp(serviceName, "-") == 0) return VWP1_REFUSED;
  std::lock_guard<std::mutex> lock(gMutex);
  std::string message;
  if (int rc = openEngine(&message); rc != 0) return rc;
  if (!gEngine->running()) gEngine->run();
  auto s = std::make_shared<Server>();
  while (gNextHandle == 0 || gServers.count(gNextHandle)) ++gNextHandle;
  s->handle = gNextHandle++;
  s->name = serviceName ? serviceName : "";
  s->routine = routine;
  s->userData = userData;
  gServers[s->handle] = s;
  gEngine->addRoute(s);
  *handle = s->handle;
  ZWB_TRACE(TRX1_STATE, "Server %u created for service \"%s\"", s->handle, s->name.c_str());
  return 0;
}

int VWP1_SetQuickRoutine(uint32_t handle, VWP1_service_t routine) {
  std::lock_guard<std::mutex> lock(gMutex);
  auto s = findServer(handle);
  if (!s) return VWP1_NOT_FOUND;
  s->quick.store(routine, std::memory_order_release);
  return 0;
}

int VWP1_PublishService(uint32_t handle, int, int, const char* title, int, const char* servicePoint,
                        int) {
  std::lock_guard<std::mutex> lock(gMutex);
  auto s = findServer(handle);
  if (!s || gEngine == nullptr) return VWP1_NOT_FOUND;
  gEngine->publish(s, title, servicePoint);
  return 0;
}

int VWP1_Listen(uint32_t handle, int) {
  std::shared_ptr<Server> s;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    s = findServer(handle);
  }
  if (!s) return VWP1_NOT_FOUND;
  std::unique_lock<std::mutex> lock(s->mutex);
  s->changed.wait(lock, [&] { return s->deleted; });
  return 0;
}

int VWP1_Delete(uint32_t handle) {
  ZWB_TRACE_FUNC("vwp1");
  std::shared_ptr<Server> s;
  Engine* engine = nullptr;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    s = findServer(handle);
    if (!s) return VWP1_NOT_FOUND;
    gServers.erase(handle);
    engine = gEngine;
  }
  engine->removeRoute(s);
  bool timedOut = false;
  {
    // A routine of this server that deletes it does not wait for itself.
    int own = (tCurrent != nullptr && tCurrent->server == s) ? 1 : 0;
    s->deleting.store(true);
    std::unique_lock<std::mutex> lock(s->mutex);
    auto finished = [&] { return s->inflight.load() <= own; };
    const int64_t deadline = gDeleteDeadline.load();
    if (deadline == 0) {
      s->changed.wait(lock, finished);
    } else {
      auto left = std::chrono::milliseconds(std::max<int64_t>(0, deadline - steadyMilliseconds()));
      timedOut = !s->changed.wait_for(lock, left, finished);
    }
    s->deleted = true;
    s->changed.notify_all();
  }
  if (timedOut) {
    ZWB_TRACE(TRX1_ERROR, "Server %u deleted with %d requests still in flight", handle,
              s->inflight.load());
    return VWP1_TIMED_OUT;
  }
  ZWB_TRACE(TRX1_STATE, "Server %u deleted", handle);
  std::lock_guard<std::mutex> lock(gMutex);
  // The last server closes the listeners, unless the call comes from one of the engine's
  // own threads, which cannot join themselves; the engine then stays for the next server.
  // Nor while routines still run: closing would wait for them.
  if (gServers.empty() && gEngine != nullptr && !tEngineThread && gRunning.load() == 0) {
    delete gEngine;
    gEngine = nullptr;
  }
  return 0;
}

void VWP1_SetDeleteWait(unsigned milliseconds) {
  gDeleteDeadline.store(milliseconds == 0 ? 0 : steadyMilliseconds() + milliseconds);
}

int VWP1_Running() { return gRunning.load(); }

int VWP1_PeerGone(VWP1_rqh_t request) {
  Exchange* ex = exchangeOf(request);
  if (ex == nullptr) return 0;
  if (ex->broken) return 1;
  if (ex->socket < 0) return 0;
  // The client's end of the connection closed (or reset): pending bytes do not hide it.
  pollfd p{ex->socket, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return 0;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0 ? 1 : 0;
}

int VWP1_LocalPort(unsigned index) {
  std::lock_guard<std::mutex> lock(gMutex);
  return gEngine ? gEngine->localPort(index) : 0;
}

const char* VWP1_GetHeaderValue(const VWP1_request_struct* request, VWP1_hdr_t code) {
  Exchange* ex = request ? exchangeOf(request->handle) : nullptr;
  if (ex == nullptr) return "";
  switch (code) {
    case VWP1_HDR_PATH_INFO:
      return ex->pathInfo.c_str();
    case VWP1_HDR_QUERY_STRING:
      return ex->query.c_str();
    case VWP1_HDR_METHOD:
      return ex->method.c_str();
    case VWP1_HDR_CLIENT:
      return ex->client.c_str();
    case VWP1_HDR_SCHEME:
      return ex->session && ex->session->tls() ? "https" : "http";
    case VWP1_HDR_LISTENER:
      return ex->session ? ex->session->listener().c_str() : "";
    default:
      return "";
  }
}

const char* VWP1_GetRequestHeader(const VWP1_request_struct* request, const char* name) {
  Exchange* ex = request ? exchangeOf(request->handle) : nullptr;
  if (ex == nullptr || name == nullptr) return "";
  auto it = ex->request.find(beast::string_view(name));
  if (it == ex->request.end()) return "";
  ex->fieldCopies.emplace_front(it->value());
  return ex->fieldCopies.front().c_str();
}

int VWP1_Response(VWP1_rqh_t request, VWP1_stc_t status, uint32_t count,
                  const VWP1_sendhdr_struct* headers) {
  ZWB_TRACE_BLOCK("vwp1");
  Exchange* ex = openAnswerOf(request);
  if (ex == nullptr || ex->responded) return VWP1_REFUSED;
  if (count != 0 && headers == nullptr) return VWP1_REFUSED;
  std::string lines;
  for (uint32_t i = 0; i < count; ++i) {
    const VWP1_sendhdr_struct& h = headers[i];
    std::string_view value(h.value ? h.value : "", h.value ? h.length : 0);
    value = value.substr(0, value.find('\0'));
    // A line break in a value would let it add headers or end the head early.
    if (value.find_first_of("\r\n") != std::string_view::npos) {
      ZWB_TRACE(TRX1_ERROR, "Response header %u refused: line break in value", h.code);
      return VWP1_REFUSED;
    }
    switch (h.code) {
      case VWP1_HDR_LAST_MODIFIED:
        lines += "Last-Modified: ";
        lines += value;
        lines += "\r\n";
        break;
      case VWP1_HDR_NO_CACHE:
        lines += "Cache-Control: no-cache\r\n";
        break;
      case VWP1_HDR_RAW: {
        std::size_t colon = value.find(':');
        std::string_view name = value.substr(0, colon);
        // Framing belongs to the library.
        if (colon == std::string_view::npos || colon == 0 ||
            name.find_first_of(" \t") != std::string_view::npos || iequal(name, "Content-Length") ||
            iequal(name, "Transfer-Encoding") || iequal(name, "Connection")) {
          ZWB_TRACE(TRX1_ERROR, "Response header refused: %.*s", static_cast<int>(value.size()),
                    value.data());
          return VWP1_REFUSED;
        }
        lines += value;
        lines += "\r\n";
        break;
      }
      default:
        ZWB_TRACE(TRX1_DETAIL, "Response header code %u ignored", h.code);
    }
  }
  ex->responded = true;
  ex->httpStatus = httpStatusOf(status);
  ex->extraHeaders = std::move(lines);
  return 0;
}

int VWP1_CreateEntity(VWP1_rqh_t request, VWP1_media_t media, uint32_t length) {
  Exchange* ex = openAnswerOf(request);
  if (ex == nullptr || ex->entityStarted) return VWP1_REFUSED;
  if (!ex->responded) {
    ex->responded = true;
    ex->httpStatus = 200;
  }
  startEntity(ex, media, true, length);
  return 0;
}

int VWP1_Put(VWP1_rqh_t request, const void* buffer, unsigned long length) {
  Exchange* ex = openAnswerOf(request);
  if (ex == nullptr || !ex->entityStarted) return VWP1_REFUSED;
  if (ex->broken || ex->aborted) return VWP1_IO_ERROR;
  if (length == 0) return 0;
  if (buffer == nullptr) return VWP1_REFUSED;
  int rc = 0;
  unsigned long take = length;
  if (ex->framing == Framing::kFixed) {
    if (take > ex->remaining) {
      take = ex->remaining;
      rc = VWP1_REFUSED;
    }
    ex->remaining -= take;
  }
  ex->bodyBytes += take;
  if (ex->head || take == 0) return rc;
  // Bytes go out in order: a shared body waiting in front of them is written first.
  if (ex->outBody) {
    if (int f = flushFromWorker(ex); f != 0) return f;
  }
  const char* data = static_cast<const char*>(buffer);
  // A large piece goes out in slices, each sent before the next is copied, so that a large
  // answer is not held a second time in full.
  for (unsigned long at = 0; at < take;) {
    const unsigned long slice = std::min<unsigned long>(take - at, kPutSlice);
    if (ex->framing == Framing::kChunked) {
      char size[20];
      int n = snprintf(size, sizeof size, "%lx\r\n", slice);
      ex->out.append(size, n);
      ex->out.append(data + at, slice);
      ex->out += "\r\n";
    } else {
      ex->out.append(data + at, slice);
    }
    at += slice;
    if (ex->out.size() >= kFlushThreshold) {
      if (int f = flushFromWorker(ex); f != 0) return f;
    }
  }
  return rc;
}

int VWP1_Flush(VWP1_rqh_t request) {
  Exchange* ex = openAnswerOf(request);
  if (ex == nullptr || !ex->entityStarted) return VWP1_REFUSED;
  if (ex->head) return 0;
  return flushFromWorker(ex);
}

int VWP1_Abort(VWP1_rqh_t request) {
  Exchange* ex = openAnswerOf(request);
  if (ex == nullptr || !ex->entityStarted) return VWP1_REFUSED;
  ex->aborted = true;
  ex->keepAlive = false;
  return 0;
}

int VWP1_EndAnswer(VWP1_rqh_t request) {
  Exchange* ex = openAnswerOf(request);
  if (ex == nullptr || !ex->entityStarted) return VWP1_REFUSED;
  if (ex->onNetwork) {
    closeAnswer(ex);
    return 0;
  }
  awaitFlight(ex);
  closeAnswer(ex);
  ex->session->sendEarly(ex);
  return 0;
}

VWP1_KeptFile::~VWP1_KeptFile() {
  if (fd_ >= 0) ::close(fd_);
}

int VWP1_PutShared(VWP1_rqh_t request, std::shared_ptr<const std::string> body,
                   std::shared_ptr<const VWP1_KeptFile> file) {
  Exchange* ex = openAnswerOf(request);
  if (ex == nullptr || !ex->entityStarted) return VWP1_REFUSED;
  if (ex->broken) return VWP1_IO_ERROR;
  if (!body || body->empty()) return 0;
  // Only a piece that fits the announced length goes out as it is; one that does not, a body
  // being framed in chunks, an answer to HEAD and a second shared piece take the copying way.
  if (ex->framing != Framing::kFixed || ex->head || ex->outBody || body->size() > ex->remaining)
    return VWP1_Put(request, body->data(), body->size());
  ex->remaining -= body->size();
  ex->bodyBytes += body->size();
  ex->outBody = std::move(body);
  ex->outBodyAt = 0;
  ex->outFile = nullptr;
  if (file && file->fd() >= 0 && ex->remaining == 0 && !ex->session->tls())
    ex->outFile = std::move(file);
  return 0;
}

namespace {

// Waits until the socket takes more bytes; false when it does not within `milliseconds`.
bool writable(int socket, int milliseconds) {
  pollfd p{socket, POLLOUT, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, milliseconds);
  } while (rc < 0 && errno == EINTR);
  return rc > 0 && (p.revents & POLLOUT) != 0;
}

}  // namespace

int VWP1_PutFile(VWP1_rqh_t request, int fd, uint64_t offset, uint64_t length) {
  Exchange* ex = openAnswerOf(request);
  if (ex == nullptr || !ex->entityStarted || fd < 0 || ex->onNetwork) return VWP1_REFUSED;
  if (ex->broken) return VWP1_IO_ERROR;
  if (length == 0) return 0;
  // The kernel copies the file to a plain socket; otherwise it is read and put in slices.
  if (ex->framing != Framing::kFixed || ex->head || ex->session->tls() || ex->socket < 0) {
    std::unique_ptr<char[]> slice(new char[kPutSlice]);
    for (uint64_t at = 0; at < length;) {
      ssize_t n = ::pread(fd, slice.get(), std::min<uint64_t>(length - at, kPutSlice),
                          static_cast<off_t>(offset + at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n == 0 ? 0 : VWP1_IO_ERROR;
      if (int rc = VWP1_Put(request, slice.get(), static_cast<unsigned long>(n)); rc != 0)
        return rc;
      at += static_cast<uint64_t>(n);
    }
    return 0;
  }
  Engine* engine = ex->session->engine();
  const int waitMs = engine->config().writeTimeout * 1000;
  const int socket = ex->socket;
  auto failed = [ex] {
    ex->broken = true;
    return VWP1_IO_ERROR;
  };
  if (int rc = awaitFlight(ex); rc != 0) return rc;
  // The head (and anything put before) goes first, held back to leave with the file's bytes.
  while (outPending(*ex)) {
    iovec pieces[2];
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = static_cast<std::size_t>(outPieces(*ex, pieces));
    ssize_t n = ::sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT | MSG_MORE);
    if (n >= 0) {
      outConsumed(ex, static_cast<std::size_t>(n));
    } else if (errno != EINTR &&
               !((errno == EAGAIN || errno == EWOULDBLOCK) && writable(socket, waitMs))) {
      return failed();
    }
  }
  uint64_t take = std::min<uint64_t>(length, ex->remaining);
  ex->bodyBytes += take;
  off_t at = static_cast<off_t>(offset);
  uint64_t left = take;
  while (left != 0) {
    // The access log has the line before the last bytes go out (see Engine::logAccess).
    if (left <= kPutSlice) engine->logAccess(*ex);
    ssize_t n = ::sendfile(socket, fd, &at, std::min<uint64_t>(left, std::size_t{1} << 30));
    if (n > 0) {
      left -= static_cast<uint64_t>(n);
    } else if (n == 0) {
      break;  // the file is shorter now: the answer falls short and the connection closes
    } else if (errno != EINTR &&
               !((errno == EAGAIN || errno == EWOULDBLOCK) && writable(socket, waitMs))) {
      return failed();
    }
  }
  ex->bodyBytes -= left;
  ex->remaining -= take - left;
  return take < length ? VWP1_REFUSED : 0;
}

int VWP1_OpenEntity(VWP1_rqh_t request, uint32_t* opened, uint32_t* length) {
  Exchange* ex = exchangeOf(request);
  if (ex == nullptr) return VWP1_REFUSED;
  ex->entityOpen = true;
  if (opened) *opened = 1;
  if (length) *length = static_cast<uint32_t>(ex->request.body().size());
  return 0;
}

int VWP1_Get(VWP1_rqh_t request, void* buffer, unsigned long* length) {
  Exchange* ex = exchangeOf(request);
  if (ex == nullptr || length == nullptr || !ex->entityOpen) return VWP1_REFUSED;
  const std::string& body = ex->request.body();
  std::size_t n = std::min<std::size_t>(*length, body.size() - ex->bodyOffset);
  if (n != 0) {
    if (buffer == nullptr) return VWP1_REFUSED;
    std::memcpy(buffer, body.data() + ex->bodyOffset, n);
  }
  ex->bodyOffset += n;
  *length = n;
  return 0;
}

int VWP1_ActivityOptions(VWP1_rqh_t request, uint32_t option, const uint32_t* newValue,
                         uint32_t* oldValue) {
  Exchange* ex = exchangeOf(request);
  if (ex == nullptr) return VWP1_REFUSED;
  if (option != 4) {
    if (oldValue) *oldValue = 0;
    return 0;
  }
  if (oldValue) *oldValue = ex->option4;
  if (newValue) ex->option4 = *newValue;
  return 0;
}
