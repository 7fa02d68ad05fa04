#include "compound/zwbexreq.h"

#include <cstdlib>
#include <cstring>

#include "foundation/platform/trx1.h"
#include "foundation/zwbst.h"
#include "http/zwbhttp.h"
#include "xml/zwbxmlxp.h"

namespace {

// Stored requests running on this thread: a stored request runs synchronously on the
// service thread of its client call, so the count is the nesting depth of that call.
thread_local int tDepth = 0;

struct DepthGuard {
  DepthGuard() { ++tDepth; }
  ~DepthGuard() { --tDepth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
};

}  // namespace

WSQL_ExecuteRequest::WSQL_ExecuteRequest(WSQL_Hub* hub, WSQL_HttpServer* context, ZWB_XML* doc)
    : WSQL_MetaRequest(hub, context, doc) {}

int WSQL_ExecuteRequest::parseXML() {
  char filenameTag[] = "filename";
  if (document->testElement(filenameTag) != 0) {
    server->setRequestError(true, "Execute filename tag missing.", nullptr, 0);
    return WSQL_NOT_FOUND;
  }
  return 0;
}

int WSQL_ExecuteRequest::executeRequest() {
  ZWB_TRACE_FUNC("zwbexreq");
  char* name = nullptr;
  unsigned nameLength = 0;
  if (document->getNodeValue(&name, &nameLength) != 0 || name == nullptr || *name == '\0') {
    server->setRequestError(true, "Execute filename missing.", nullptr, 0);
    return WSQL_NOT_FOUND;
  }
  if (tDepth >= WSQL_EXECUTE_MAX_DEPTH) {
    ZWB_TRACE(TRX1_ERROR, "Execute of \"%s\" refused: stored requests nested %d deep", name,
              tDepth);
    server->setRequestError(true, "Execute requests nested too deeply.", name, 0);
    return WSQL_REFUSED;
  }
  char* text = nullptr;
  uint32_t length = 0;
  if (readFile(name, &text, &length) != 0 || text == nullptr) {
    server->setRequestError(true, "Unable to open or read execute file.", name, 0);
    return WSQL_NOT_FOUND;
  }
  DepthGuard nested;
  std::memset(&getRecord, 0, sizeof getRecord);
  // The stored request runs for the caller unless it names credentials of its own.
  inheritCaller(&getRecord);
  char* storedAction = nullptr;
  int status = WSQL_StartSoapRequest(server, reqHub, text, length, &getRecord, &storedAction);
  std::free(text);
  return status;
}
