/*
 * Turns each request's query string into a scripted answer, so a client chooses timing, framing
 * and send path by URL. EchoRoutine does any waiting first, builds the body, then calls
 * VWP1_Response, VWP1_CreateEntity and the puts in that order, since a put before the entity is
 * refused. EchoQuickRoutine either declines or hands over one shared body. Both report through the
 * EchoService in userData, whose atomic members can be read while routines still run.
 */
#include "vwp1/vwp1_echo.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// Value of a query item (no decoding), or null.
const char* queryItem(const std::string& query, std::string_view name, std::string* value) {
  std::size_t start = 0;
  // Ends once start passes the size: for "a=1" the only item ends at 3 and start becomes 4. The
  // first of duplicate names wins.
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    if (amp == std::string::npos) amp = query.size();
    std::string_view item(query.data() + start, amp - start);
    std::size_t eq = item.find('=');
    // Without '=', eq is npos and the whole item is the name, so a bare "hold" matches with an
    // empty value.
    if (item.substr(0, eq) == name) {
      *value = eq == std::string_view::npos ? std::string() : std::string(item.substr(eq + 1));
      return value->c_str();
    }
    start = amp + 1;
  }
  return nullptr;
}

long numberItem(const std::string& query, std::string_view name, long fallback) {
  std::string value;
  // The fallback serves only an absent item; "len=" or "len=abc" parses as 0.
  return queryItem(query, name, &value) ? std::strtol(value.c_str(), nullptr, 10) : fallback;
}

// Waits until the service is released (at most 60 s).
void holdUntilReleased(EchoService* service) {
  std::unique_lock<std::mutex> lock(service->holdMutex);
  service->holding++;
  // The predicate is tested before waiting, so a service already released lets the routine
  // straight through. The mutex is free during the wait, which lets release() take it.
  service->holdChanged.wait_for(lock, std::chrono::seconds(60), [&] { return service->released; });
  service->holding--;
}

}  // namespace

int EchoRoutine(VWP1_request_struct* request) {
  auto* service = static_cast<EchoService*>(request->userData);
  service->started++;
  VWP1_rqh_t h = request->handle;
  std::string query = VWP1_GetHeaderValue(request, VWP1_HDR_QUERY_STRING);
  if (long ms = numberItem(query, "sleep", 0); ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  if (numberItem(query, "hold", 0) != 0) holdUntilReleased(service);
  if (numberItem(query, "silent", 0) != 0) {
    service->finished++;
    return 0;
  }
  std::string body;
  // With len given, even 0, the request's own body is not read.
  if (long len = numberItem(query, "len", -1); len >= 0) {
    body.assign(static_cast<std::size_t>(len), 'x');
  } else {
    uint32_t opened = 0, length = 0;
    std::string content;
    if (request->entityType != 0 && VWP1_OpenEntity(h, &opened, &length) == 0 && length != 0) {
      content.resize(length);
      unsigned long got = 0;
      // n goes in as the room left and comes back as the bytes read, so short reads add up; the
      // resize below drops any unfilled tail.
      while (got < length) {
        unsigned long n = length - got;
        if (VWP1_Get(h, content.data() + got, &n) != 0 || n == 0) break;
        got += n;
      }
      content.resize(got);
    }
    body = "service=" + service->name;
    body += "\nmethod=" + std::string(VWP1_GetHeaderValue(request, VWP1_HDR_METHOD));
    body += "\npath=" + std::string(VWP1_GetHeaderValue(request, VWP1_HDR_PATH_INFO));
    body += "\nquery=" + query;
    body += "\nclient=" + std::string(VWP1_GetHeaderValue(request, VWP1_HDR_CLIENT));
    body += "\nversion=" + std::to_string(request->requestVersion);
    body += "\nentity=" + std::to_string(request->entityType);
    body += "\nbody=" + std::to_string(content.size()) + "\n" + content;
  }
  std::string via;
  queryItem(query, "via", &via);
  // Any non-empty via patterns the body, and a value other than shared or file still takes the
  // pieces path. The letters repeat every 23 bytes (byte 23 is 'a' again), so lost or swapped
  // pieces show.
  for (std::size_t i = 0; !via.empty() && i < body.size(); ++i) body[i] = 'a' + i % 23;
  auto status = static_cast<VWP1_stc_t>(numberItem(query, "status", 0));
  VWP1_sendhdr_struct extra[1] = {{VWP1_HDR_NO_CACHE, 5, "cache"}};
  VWP1_Response(h, status, 1, extra);
  bool open = numberItem(query, "open", 0) != 0;
  // Length 0 means open, so an empty body is declared the same way as open=1.
  VWP1_CreateEntity(h, VWP1_MEDIA_TEXT, open ? 0 : static_cast<uint32_t>(body.size()));
  int rc = 0;
  if (via == "shared") {
    std::size_t half = body.size() / 2;
    rc = VWP1_PutShared(h, std::make_shared<const std::string>(body.substr(0, half)));
    if (rc == 0) rc = VWP1_Put(h, body.data() + half, body.size() - half);
  } else if (via == "file") {
    char name[] = "/tmp/vwp1_echo_XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) return 8;
    // The open descriptor keeps the unlinked file readable, and nothing is left in /tmp.
    unlink(name);
    for (std::size_t at = 0; at < body.size();) {
      ssize_t n = write(fd, body.data() + at, body.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    rc = VWP1_PutFile(h, fd, 0, body.size());
    close(fd);
  } else {
    long pieces = std::max(1L, numberItem(query, "pieces", 1));
    bool flush = numberItem(query, "flush", 0) != 0;
    // Adding 1 keeps the step above zero and the puts within the count asked for: 10 bytes in 3
    // pieces go as 4, 4 and 2.
    std::size_t step = body.size() / pieces + 1;
    for (std::size_t at = 0; at < body.size() && rc == 0; at += step) {
      rc = VWP1_Put(h, body.data() + at, std::min(step, body.size() - at));
      if (rc == 0 && flush) rc = VWP1_Flush(h);
    }
  }
  service->putStatus = rc;
  if (numberItem(query, "end", 0) != 0) {
    service->endStatus = VWP1_EndAnswer(h);
    if (numberItem(query, "linger", 0) != 0) {
      holdUntilReleased(service);
      service->putAfterEnd = VWP1_Put(h, "late", 4);
      // The answer has already ended, so this failure must change neither it nor the connection.
      rc = VWP1_IO_ERROR;
    }
  }
  service->finished++;
  return rc;
}

int EchoQuickRoutine(VWP1_request_struct* request) {
  std::string query = VWP1_GetHeaderValue(request, VWP1_HDR_QUERY_STRING);
  // Returning 0 declines the request, which then goes to the service routine.
  if (numberItem(query, "quick", 0) == 0) return 0;
  auto* service = static_cast<EchoService*>(request->userData);
  service->quick++;
  std::string body(static_cast<std::size_t>(std::max(0L, numberItem(query, "len", 0))), '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
  VWP1_rqh_t h = request->handle;
  std::shared_ptr<const VWP1_KeptFile> kept;
  if (numberItem(query, "file", 0) != 0) {
    char name[] = "/tmp/vwp1_quick_XXXXXX";
    int fd = mkstemp(name);
    if (fd >= 0) {
      unlink(name);
      // The descriptor is not closed here; it passes to the kept file, which is shared with the
      // library below. If mkstemp fails, kept stays null and the body goes from memory alone.
      kept = std::make_shared<const VWP1_KeptFile>(fd);
      for (std::size_t at = 0; at < body.size();) {
        ssize_t n = write(fd, body.data() + at, body.size() - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
    }
  }
  // The size must be read before the next call moves body away.
  VWP1_CreateEntity(h, VWP1_MEDIA_TEXT, static_cast<uint32_t>(body.size()));
  VWP1_PutShared(h, std::make_shared<const std::string>(std::move(body)), std::move(kept));
  if (numberItem(query, "flush", 0) != 0) service->quickFlush = VWP1_Flush(h);
  if (numberItem(query, "end", 0) != 0) service->endStatus = VWP1_EndAnswer(h);
  return 1;
}
