// SOAP client call: posts one SOAP 1.1 request to an http or https endpoint and returns the
// whole answer body. Used by the route request and by the editsit host's transport.
//
// Time limits: ZWB_ROUTE_TIMEOUT (seconds, default 30) bounds both the connection set-up and
// the whole exchange. Redirects are not followed; TLS peers are verified.
// Thread-safety: safe from any thread; each call uses its own connection.
#ifndef ZWB_FOUNDATION_PLATFORM_ZWB1SOAP_H_
#define ZWB_FOUNDATION_PLATFORM_ZWB1SOAP_H_

#include <string>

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

// The time limit in seconds that ZWB_ROUTE_TIMEOUT gives (the default when unset or not a
// positive number).
int ZWB1_SoapTimeout();

#endif  // ZWB_FOUNDATION_PLATFORM_ZWB1SOAP_H_
