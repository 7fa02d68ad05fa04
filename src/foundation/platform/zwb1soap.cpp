// SOAP client call over libcurl.
#include "foundation/platform/zwb1soap.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/platform/plt1.h"
#include "foundation/platform/trx1.h"

namespace {

constexpr const char* kUnit = "zwb1soap";

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct HeaderDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

bool globalReady() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ready;
}

size_t collect(char* data, size_t size, size_t count, void* target) {
  try {
    static_cast<std::string*>(target)->append(data, size * count);
  } catch (...) {
    return 0;  // makes curl stop with a write error
  }
  return size * count;
}

bool isHttpEndpoint(const char* endpoint) {
  return std::strncmp(endpoint, "http://", 7) == 0 || std::strncmp(endpoint, "https://", 8) == 0;
}

bool isNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '_' || c == '-' || c == '.';
}

// True when the text holds an element named Envelope, with or without a namespace prefix.
bool holdsEnvelope(const std::string& text) {
  for (size_t at = text.find('<'); at != std::string::npos; at = text.find('<', at + 1)) {
    size_t p = at + 1;
    size_t local = p;
    while (p < text.size() && (isNameChar(text[p]) || text[p] == ':')) {
      if (text[p] == ':') local = p + 1;
      ++p;
    }
    if (text.compare(local, p - local, "Envelope") == 0 && p - local == 8) return true;
  }
  return false;
}

// The cause of a failed transfer, in words for a person.
std::string transferFailure(CURL* handle, CURLcode code, const char* detail, long timeout) {
  long osError = 0;
  curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &osError);
  switch (code) {
    case CURLE_URL_MALFORMAT:
      return "not a valid URL";
    case CURLE_COULDNT_CONNECT:
      if (osError == ECONNREFUSED) return "connection refused";
      break;
    case CURLE_OPERATION_TIMEDOUT:
      return "no answer within " + std::to_string(timeout) +
             (timeout == 1 ? " second" : " seconds") + " (ZWB_ROUTE_TIMEOUT)";
    default:
      break;
  }
  return detail[0] ? detail : curl_easy_strerror(code);
}

void setFailure(std::string* failure, const std::string& text) {
  if (failure != nullptr) *failure = text;
}

}  // namespace

int ZWB1_SoapTimeout() {
  const char* text = PLT1_GetEnv("ZWB_ROUTE_TIMEOUT", nullptr);
  if (text == nullptr || *text == '\0') return ZWB1_SOAP_DEFAULT_TIMEOUT;
  char* end = nullptr;
  long seconds = std::strtol(text, &end, 10);
  if (*end != '\0' || seconds <= 0 || seconds > 86400) return ZWB1_SOAP_DEFAULT_TIMEOUT;
  return static_cast<int>(seconds);
}

int ZWB1_SoapRequest(const char* endpoint, const char* request, unsigned int requestLength,
                     char** response, int* responseLength, int options) {
  return ZWB1_SoapRequest(endpoint, request, requestLength, response, responseLength, options,
                          nullptr);
}

int ZWB1_SoapRequest(const char* endpoint, const char* request, unsigned int requestLength,
                     char** response, int* responseLength, int /*options*/, std::string* failure) {
  ZWB_TRACE_FUNC(kUnit);
  if (response != nullptr) *response = nullptr;
  if (responseLength != nullptr) *responseLength = 0;
  if (endpoint == nullptr || request == nullptr || response == nullptr ||
      responseLength == nullptr || !isHttpEndpoint(endpoint)) {
    ZWB_TRACE(TRX1_ERROR, "SOAP request refused: endpoint \"%s\" is not http or https",
              endpoint ? endpoint : "");
    setFailure(failure, endpoint == nullptr || request == nullptr || response == nullptr ||
                                responseLength == nullptr
                            ? "no endpoint or request"
                            : "not an http or https URL");
    return ZWB1_SOAP_REFUSED;
  }
  if (!globalReady()) {
    setFailure(failure, "the transport library did not start");
    return ZWB1_SOAP_TRANSPORT;
  }
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return ZWB1_SOAP_NO_MEMORY;

  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: text/xml; charset=utf-8");
  if (headers != nullptr) headers = curl_slist_append(headers, "SOAPAction: \"\"");
  if (headers != nullptr) headers = curl_slist_append(headers, "Expect:");
  std::unique_ptr<curl_slist, HeaderDeleter> headerList(headers);
  if (!headerList) return ZWB1_SOAP_NO_MEMORY;

  long timeout = ZWB1_SoapTimeout();
  std::string body;
  char error[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, endpoint);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, request);
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(requestLength));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, timeout);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, timeout);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);

  CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    ZWB_TRACE(TRX1_ERROR, "SOAP request to \"%s\" failed: %s", endpoint,
              error[0] ? error : curl_easy_strerror(code));
    setFailure(failure, transferFailure(h, code, error, timeout));
    return ZWB1_SOAP_TRANSPORT;
  }
  long httpStatus = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &httpStatus);
  if ((httpStatus < 200 || httpStatus > 299) && !holdsEnvelope(body)) {
    ZWB_TRACE(TRX1_ERROR, "SOAP request to \"%s\" answered HTTP %ld without an envelope",
              endpoint, httpStatus);
    setFailure(failure, "HTTP status " + std::to_string(httpStatus) + " without a SOAP envelope");
    return ZWB1_SOAP_HTTP_ERROR;
  }
  if (body.size() > 0x7FFFFFFEu) return ZWB1_SOAP_NO_MEMORY;
  char* text = static_cast<char*>(std::malloc(body.size() + 1));
  if (text == nullptr) return ZWB1_SOAP_NO_MEMORY;
  std::memcpy(text, body.data(), body.size());
  text[body.size()] = '\0';
  *response = text;
  *responseLength = static_cast<int>(body.size());
  ZWB_TRACE(TRX1_DETAIL, "SOAP answer from \"%s\": HTTP %ld, %d bytes", endpoint, httpStatus,
            *responseLength);
  return 0;
}
