// SOAP client call: posts one SOAP 1.1 request to an http or https endpoint and returns the
// whole answer body. Used by the route request and by the editsit host's transport.
//
// Time limits: ZWB_ROUTE_TIMEOUT (seconds, default 30) bounds both the connection set-up and
// the whole exchange. Redirects are not followed; TLS peers are verified.
// Thread-safety: safe from any thread; each call uses its own connection.
#ifndef ZWB_FOUNDATION_PLATFORM_ZWB1SOAP_H_
#define ZWB_FOUNDATION_PLATFORM_ZWB1SOAP_H_

#include <string>
#include <vector>

// The options every caller passes: the answer is returned as text with a terminating NUL
// after its `*responseLength` bytes. No other option is defined.
inline constexpr int ZWB1_SOAP_TEXT = 256;

inline constexpr int ZWB1_SOAP_DEFAULT_TIMEOUT = 30;

// Statuses besides 0.
inline constexpr int ZWB1_SOAP_REFUSED = 6;     // no endpoint or request, or not http/https
inline constexpr int ZWB1_SOAP_NO_MEMORY = 7;
inline constexpr int ZWB1_SOAP_TRANSPORT = 8;   // connection, TLS, time-out or I/O failure
inline constexpr int ZWB1_SOAP_HTTP_ERROR = 9;  // a non-2xx answer without a SOAP envelope

// POSTs `requestLength` bytes of `request` to `endpoint` as "text/xml; charset=utf-8" with an
// empty SOAPAction. On 0, *response holds a newly allocated answer (release it with free) and
// *responseLength its length. A non-2xx answer that carries a SOAP envelope (a fault) is
// returned like any other answer. On failure *response is null and *responseLength 0.
[[nodiscard]] int ZWB1_SoapRequest(const char* endpoint, const char* request,
                                   unsigned int requestLength, char** response,
                                   int* responseLength, int options);

// The same call. On ZWB1_SOAP_REFUSED, ZWB1_SOAP_TRANSPORT and ZWB1_SOAP_HTTP_ERROR, *failure
// (when not null) receives the cause in words for a person: "connection refused", "no answer
// within 30 seconds (ZWB_ROUTE_TIMEOUT)", "HTTP status 404 without a SOAP envelope", "not an
// http or https URL", or the transport's own text. It is left as it is otherwise.
[[nodiscard]] int ZWB1_SoapRequest(const char* endpoint, const char* request,
                                   unsigned int requestLength, char** response, int* responseLength,
                                   int options, std::string* failure);

// What one call adds to the plain request.
struct ZWB1_SoapCall {
  // Numeric addresses (IPv4 dotted or IPv6, as ZWB1_NumericAddress writes them) the
  // connection may go to. When not empty the endpoint's host is not looked up again (its
  // name is bound to these addresses), no proxy is used, and a connection to any other
  // address is refused before it is opened (a transport failure, 8).
  std::vector<std::string> addresses;
  // Extra request header lines "Name: value" (no line breaks).
  std::vector<std::string> headers;
};

// ZWB1_SoapRequest with the settings of `call`; `failure` as for ZWB1_SoapRequest.
[[nodiscard]] int ZWB1_SoapRequestWith(const char* endpoint, const char* request,
                                       unsigned int requestLength, char** response,
                                       int* responseLength, const ZWB1_SoapCall& call,
                                       std::string* failure = nullptr);

// The host (an IPv6 literal without brackets, letters in lower case) and the port (the
// scheme's default when none is written) of an http or https endpoint, read by the same URL
// parser the call uses. Returns 0, or 6 when the endpoint is not a usable http/https URL.
[[nodiscard]] int ZWB1_EndpointHostPort(const char* endpoint, std::string* host, int* port);

// Confines one libcurl transfer (`curlHandle`, a CURL*) to the numeric `addresses` of
// `host`:`port`: the name is bound to them, proxies are off, and the socket callback refuses
// any other peer. The pin must outlive the transfer. apply returns 0, or 7 (no memory).
// One transfer at a time.
class ZWB1_AddressPin {
 public:
  ZWB1_AddressPin(std::string host, int port, std::vector<std::string> addresses);
  ~ZWB1_AddressPin();
  ZWB1_AddressPin(const ZWB1_AddressPin&) = delete;
  ZWB1_AddressPin& operator=(const ZWB1_AddressPin&) = delete;

  int apply(void* curlHandle);
  // True when the numeric form of `address` (a sockaddr) is one of the pinned addresses.
  bool admits(const void* address) const;

 private:
  std::string host_;
  int port_;
  std::vector<std::string> addresses_;
  void* resolveList_ = nullptr;  // curl_slist*
};

// The numeric text of a socket address (a sockaddr_in or sockaddr_in6), an IPv4-mapped
// IPv6 address written as IPv4; "" for any other family.
std::string ZWB1_NumericAddress(const void* sockaddrPointer);

// The time limit in seconds that ZWB_ROUTE_TIMEOUT gives (the default when unset or not a
// positive number).
int ZWB1_SoapTimeout();

#endif  // ZWB_FOUNDATION_PLATFORM_ZWB1SOAP_H_
