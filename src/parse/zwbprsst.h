// Statuses and faults of request parsing. A reader or check that refuses a request does not
// touch the request context: it returns its status and fills a WSQL_ParseFault with the fault
// text, and the entry of that parse step answers it (WSQL_AnswerParseFault: one trace line,
// one request error).
#ifndef ZWB_PARSE_ZWBPRSST_H_
#define ZWB_PARSE_ZWBPRSST_H_

#include <optional>
#include <string>

#include "foundation/zwbst.h"

// A request the parser refused after tracing why, with no fault text of its own: the SOAP
// entry answers "Unable to start request (1)", the GET entry the "Request Failed" page.
inline constexpr int WSQL_PARSE_REFUSED = 1;

// The first refusal of one parse step. Plain value; the texts are copied, so it may outlive
// the document and buffers it was made from.
struct WSQL_ParseFault {
  enum class Kind { kNone, kClient, kServer, kMemory };
  Kind kind = Kind::kNone;
  std::string message;                // the fault text (kClient, kServer)
  std::optional<std::string> detail;  // the fault's detail, when it has one
  std::string trace;                  // the trace line; empty: none

  bool IsSet() const { return kind != Kind::kNone; }
  // Each records the fault only when none was recorded yet (the first one wins) and returns
  // `status`, so that a reader can write `return fault.Client(400, ...)`.
  int Client(int status, const char* text, const char* why = nullptr,
             const char* traceLine = nullptr) {
    return Record(Kind::kClient, status, text, why, traceLine);
  }
  int Server(int status, const char* text, const char* traceLine = nullptr) {
    return Record(Kind::kServer, status, text, nullptr, traceLine);
  }
  // "Unable to obtain memory." (the context's memory error).
  int Memory(int status, const char* traceLine = nullptr) {
    return Record(Kind::kMemory, status, "", nullptr, traceLine);
  }

 private:
  int Record(Kind k, int status, const char* text, const char* why, const char* traceLine) {
    if (IsSet()) return status;
    kind = k;
    message = text != nullptr ? text : "";
    if (why != nullptr) detail = why;
    if (traceLine != nullptr) trace = traceLine;
    return status;
  }
};

#endif  // ZWB_PARSE_ZWBPRSST_H_
