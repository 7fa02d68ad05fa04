// SOAP client call over libcurl.
#include "foundation/platform/zwb1soap.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/platform/plt1.h"
#include "foundation/platform/plt1curl.h"
#include "foundation/platform/trx1.h"

namespace {

constexpr const char* kUnit = "zwb1soap";

// Cleanup goes through the PLT1_Curl function table, so such a handle may exist only after the
// library has been loaded.
struct CurlDeleter {
  void operator()(CURL* handle) const { PLT1_Curl().easy_cleanup(handle); }
};
struct HeaderDeleter {
  void operator()(curl_slist* list) const { PLT1_Curl().slist_free_all(list); }
};

size_t collect(char* data, size_t size, size_t count, void* target) {
  // An exception must not pass through curl's C frames, so a failed append becomes a short count
  // instead.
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
  // This is a scan, not a parse. For "<soap:Envelope>" the name starts at 1, the colon at 5 moves
  // local to 6, and p stops at 14, leaving the 8 characters that match. In a closing tag the "/"
  // ends the name at once, so it never matches.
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

// The socket callback of a pinned transfer: only a pinned peer gets a socket.
curl_socket_t openPinned(void* pin, curlsocktype purpose, curl_sockaddr* address) {
  ZWB_TRACE_BLOCK(kUnit);
  // The test uses the very address curl is about to connect to, so a name that resolves
  // differently after the caller's check gains nothing.
  if (purpose != CURLSOCKTYPE_IPCXN ||
      !static_cast<ZWB1_AddressPin*>(pin)->admits(&address->addr)) {
    ZWB_TRACE(TRX1_ERROR, "Connection to %s refused: not the address that was checked",
              ZWB1_NumericAddress(&address->addr).c_str());
    // Curl takes this value as a failed connection attempt, and the call ends as a transport
    // failure unless another address is accepted.
    return CURL_SOCKET_BAD;
  }
  return socket(address->family, address->socktype, address->protocol);
}

struct UrlDeleter {
  void operator()(CURLU* url) const { PLT1_Curl().url_cleanup(url); }
};

// The cause of a failed transfer, in words for a person.
std::string transferFailure(CURL* handle, CURLcode code, const char* detail, long timeout) {
  long osError = 0;
  PLT1_Curl().easy_getinfo(handle, CURLINFO_OS_ERRNO, &osError);
  switch (code) {
    case CURLE_URL_MALFORMAT:
      return "not a valid URL";
    case CURLE_COULDNT_CONNECT:
      // Any other connect failure, a peer refused by openPinned included, leaves the switch and is
      // described by curl's own text.
      if (osError == ECONNREFUSED) return "connection refused";
      break;
    case CURLE_OPERATION_TIMEDOUT:
      return "no answer within " + std::to_string(timeout) +
             (timeout == 1 ? " second" : " seconds") + " (ZWB_ROUTE_TIMEOUT)";
    default:
      break;
  }
  // The error buffer is usually more specific than the general text for the code, but curl may
  // leave it empty.
  return detail[0] ? detail : PLT1_Curl().easy_strerror(code);
}

void setFailure(std::string* failure, const std::string& text) {
  if (failure != nullptr) *failure = text;
}

}  // namespace

std::string ZWB1_NumericAddress(const void* sockaddrPointer) {
  const auto* address = static_cast<const sockaddr*>(sockaddrPointer);
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &static_cast<const sockaddr_in*>(sockaddrPointer)->sin_addr, text,
              sizeof text);
  } else if (address->sa_family == AF_INET6) {
    const in6_addr& a6 = static_cast<const sockaddr_in6*>(sockaddrPointer)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      // The last 4 of the 16 bytes hold the IPv4 part. Writing them as IPv4 makes the text equal
      // to that of a plain IPv4 socket address, so one pinned entry matches both forms.
      inet_ntop(AF_INET, a6.s6_addr + 12, text, sizeof text);
    } else {
      inet_ntop(AF_INET6, &a6, text, sizeof text);
    }
  }
  return text;
}

ZWB1_AddressPin::ZWB1_AddressPin(std::string host, int port, std::vector<std::string> addresses)
    : host_(std::move(host)), port_(port), addresses_(std::move(addresses)) {}

ZWB1_AddressPin::~ZWB1_AddressPin() {
  // The list is non-null only after apply has appended to it, so the library is already loaded
  // here.
  if (resolveList_ != nullptr) PLT1_Curl().slist_free_all(static_cast<curl_slist*>(resolveList_));
}

bool ZWB1_AddressPin::admits(const void* address) const {
  std::string text = ZWB1_NumericAddress(address);
  // Addresses are compared as text, so the pinned ones must be spelled as ZWB1_NumericAddress
  // writes them. An unknown address family gives empty text and is refused before the search.
  return !text.empty() && std::find(addresses_.begin(), addresses_.end(), text) != addresses_.end();
}

int ZWB1_AddressPin::apply(void* curlHandle) {
  const PLT1_CurlApi& lib = PLT1_Curl();
  CURL* h = static_cast<CURL*>(curlHandle);
  // A numeric host is never looked up; a name is bound to the checked addresses.
  if (host_.find(':') == std::string::npos) {
    // Builds curl's "host:port:address,address" form. Host h, port 8080, an IPv4 address A and an
    // IPv6 address B give "h:8080:A,[B]"; the brackets keep B's colons apart from the separators.
    std::string entry = host_ + ":" + std::to_string(port_) + ":";
    for (std::size_t i = 0; i < addresses_.size(); ++i) {
      if (i != 0) entry += ",";
      bool v6 = addresses_[i].find(':') != std::string::npos;
      entry += v6 ? "[" + addresses_[i] + "]" : addresses_[i];
    }
    // If the append fails, the earlier list stays in resolveList_ and the destructor releases it.
    // Curl does not copy the list, so it has to stay alive during the transfer.
    curl_slist* list = lib.slist_append(static_cast<curl_slist*>(resolveList_), entry.c_str());
    if (list == nullptr) return ZWB1_SOAP_NO_MEMORY;
    resolveList_ = list;
    lib.easy_setopt(h, CURLOPT_RESOLVE, list);
  }
  // An empty proxy string also overrides the proxy environment variables. Through a proxy, the
  // socket callback would see the proxy's address instead of the endpoint's.
  lib.easy_setopt(h, CURLOPT_PROXY, "");
  lib.easy_setopt(h, CURLOPT_NOPROXY, "*");
  lib.easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, openPinned);
  lib.easy_setopt(h, CURLOPT_OPENSOCKETDATA, this);
  return 0;
}

int ZWB1_EndpointHostPort(const char* endpoint, std::string* host, int* port) {
  host->clear();
  *port = 0;
  // The library must be loaded before PLT1_Curl is used below; if it cannot be, the endpoint
  // counts as refused.
  if (endpoint == nullptr || !isHttpEndpoint(endpoint) || PLT1_CurlLoad(nullptr) == nullptr) {
    return ZWB1_SOAP_REFUSED;
  }
  const PLT1_CurlApi& lib = PLT1_Curl();
  std::unique_ptr<CURLU, UrlDeleter> url(lib.url());
  if (!url || lib.url_set(url.get(), CURLUPART_URL, endpoint, 0) != CURLUE_OK) {
    return ZWB1_SOAP_REFUSED;
  }
  char* hostText = nullptr;
  char* portText = nullptr;
  // With CURLU_DEFAULT_PORT a URL without a port yields its scheme's one: 443 for https, 80 for
  // http.
  bool ok = lib.url_get(url.get(), CURLUPART_HOST, &hostText, 0) == CURLUE_OK &&
            lib.url_get(url.get(), CURLUPART_PORT, &portText, CURLU_DEFAULT_PORT) == CURLUE_OK;
  if (ok) {
    std::string text = hostText;
    // The parser returns an IPv6 literal in brackets. Without them, the colon that remains tells
    // ZWB1_AddressPin::apply that the host is numeric.
    if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
      text = text.substr(1, text.size() - 2);
    }
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    char* end = nullptr;
    long number = std::strtol(portText, &end, 10);
    ok = !text.empty() && *end == '\0' && number > 0 && number <= 65535;
    if (ok) {
      *host = text;
      *port = static_cast<int>(number);
    }
  }
  // Both texts were allocated by curl and are released on success and failure alike; a read that
  // failed or was skipped leaves its pointer null.
  lib.free(hostText);
  lib.free(portText);
  return ok ? 0 : ZWB1_SOAP_REFUSED;
}

int ZWB1_SoapTimeout() {
  const char* text = PLT1_GetEnv("ZWB_ROUTE_TIMEOUT", nullptr);
  if (text == nullptr || *text == '\0') return ZWB1_SOAP_DEFAULT_TIMEOUT;
  char* end = nullptr;
  long seconds = std::strtol(text, &end, 10);
  // Accepts 1 to 86400 (one day). "30s" stops at the "s", and "0" or "90000" is out of range, so
  // each gives the default.
  if (*end != '\0' || seconds <= 0 || seconds > 86400) return ZWB1_SOAP_DEFAULT_TIMEOUT;
  return static_cast<int>(seconds);
}

int ZWB1_SoapRequest(const char* endpoint, const char* request, unsigned int requestLength,
                     char** response, int* responseLength, int options) {
  return ZWB1_SoapRequest(endpoint, request, requestLength, response, responseLength, options,
                          nullptr);
}

// The options value is ignored, and the empty ZWB1_SoapCall adds neither pinned addresses nor
// header lines.
int ZWB1_SoapRequest(const char* endpoint, const char* request, unsigned int requestLength,
                     char** response, int* responseLength, int /*options*/, std::string* failure) {
  return ZWB1_SoapRequestWith(endpoint, request, requestLength, response, responseLength,
                              ZWB1_SoapCall{}, failure);
}

int ZWB1_SoapRequestWith(const char* endpoint, const char* request, unsigned int requestLength,
                         char** response, int* responseLength, const ZWB1_SoapCall& call,
                         std::string* failure) {
  ZWB_TRACE_FUNC(kUnit);
  // The outputs are cleared before any check, so every failure return below leaves them null and
  // 0.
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
  std::string missing;
  const PLT1_CurlApi* lib = PLT1_CurlLoad(&missing);
  if (lib == nullptr) {
    setFailure(failure, "the SOAP client is not available: " + missing);
    return ZWB1_SOAP_TRANSPORT;
  }
  std::unique_ptr<CURL, CurlDeleter> curl(lib->easy_init());
  if (!curl) return ZWB1_SOAP_NO_MEMORY;

  curl_slist* headers = lib->slist_append(nullptr, "Content-Type: text/xml; charset=utf-8");
  if (headers != nullptr) headers = lib->slist_append(headers, "SOAPAction: \"\"");
  // A header name without a value removes curl's own "Expect: 100-continue", so a larger body is
  // sent without waiting for an interim answer.
  if (headers != nullptr) headers = lib->slist_append(headers, "Expect:");
  std::unique_ptr<curl_slist, HeaderDeleter> headerList(headers);
  if (!headerList) return ZWB1_SOAP_NO_MEMORY;
  for (const std::string& line : call.headers) {
    // A line break would let one entry start a further header or end the header block, so the call
    // stops before anything is sent.
    if (line.find_first_of("\r\n") != std::string::npos) return ZWB1_SOAP_REFUSED;
    curl_slist* more = lib->slist_append(headerList.get(), line.c_str());
    if (more == nullptr) return ZWB1_SOAP_NO_MEMORY;
    // Appending to a non-empty list returns the same head. Ownership is given up first because
    // reset would otherwise free the very list it is being given.
    headerList.release();
    headerList.reset(more);
  }

  long timeout = ZWB1_SoapTimeout();
  std::string body;
  char error[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  lib->easy_setopt(h, CURLOPT_URL, endpoint);
  lib->easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  lib->easy_setopt(h, CURLOPT_POST, 1L);
  lib->easy_setopt(h, CURLOPT_POSTFIELDS, request);
  // The explicit size means the request needs no NUL and may contain one. Curl does not copy
  // POSTFIELDS, so the caller's buffer must stay unchanged until easy_perform returns.
  lib->easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(requestLength));
  lib->easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());
  lib->easy_setopt(h, CURLOPT_CONNECTTIMEOUT, timeout);
  lib->easy_setopt(h, CURLOPT_TIMEOUT, timeout);
  // Keeps curl from using signals for time-outs, which would affect the whole process when several
  // threads make calls.
  lib->easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  lib->easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  lib->easy_setopt(h, CURLOPT_WRITEDATA, &body);
  lib->easy_setopt(h, CURLOPT_ERRORBUFFER, error);

  // Declared outside the block because curl keeps pointers to the pin and its resolve list, which
  // easy_perform still uses.
  std::unique_ptr<ZWB1_AddressPin> pin;
  if (!call.addresses.empty()) {
    std::string host;
    int port = 0;
    if (ZWB1_EndpointHostPort(endpoint, &host, &port) != 0) return ZWB1_SOAP_REFUSED;
    pin = std::make_unique<ZWB1_AddressPin>(host, port, call.addresses);
    if (pin->apply(h) != 0) return ZWB1_SOAP_NO_MEMORY;
  }

  CURLcode code = lib->easy_perform(h);
  if (code != CURLE_OK) {
    ZWB_TRACE(TRX1_ERROR, "SOAP request to \"%s\" failed: %s", endpoint,
              error[0] ? error : lib->easy_strerror(code));
    setFailure(failure, transferFailure(h, code, error, timeout));
    return ZWB1_SOAP_TRANSPORT;
  }
  long httpStatus = 0;
  lib->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &httpStatus);
  // A SOAP fault usually arrives with status 500, so a body with an envelope is passed on as an
  // answer. A 2xx body is returned without looking for one.
  if ((httpStatus < 200 || httpStatus > 299) && !holdsEnvelope(body)) {
    ZWB_TRACE(TRX1_ERROR, "SOAP request to \"%s\" answered HTTP %ld without an envelope",
              endpoint, httpStatus);
    setFailure(failure, "HTTP status " + std::to_string(httpStatus) + " without a SOAP envelope");
    return ZWB1_SOAP_HTTP_ERROR;
  }
  // The largest accepted size is 2147483646, so both the length and the length plus the NUL fit in
  // an int.
  if (body.size() > 0x7FFFFFFEu) return ZWB1_SOAP_NO_MEMORY;
  // Allocated with malloc because the caller releases the answer with free.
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
