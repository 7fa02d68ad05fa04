// Statuses with one meaning throughout the server. Every operation returns an int status and
// its callers test for 0. The statement statuses (-1 wrong state, 150 to 199 communication
// failure, 514 no more rows) are the data server's (dataserver/zwbdsr.h), 1009 (cancelled)
// is the engine's (request/zwbreq.h); statuses of outside libraries pass through unchanged.
#ifndef ZWB_FOUNDATION_ZWBST_H_
#define ZWB_FOUNDATION_ZWBST_H_

inline constexpr int WSQL_OK = 0;
// Out of memory in a list, or a stale client handle.
inline constexpr int WSQL_LIST_NO_MEMORY = 2;
// Not found, empty, or nothing to build.
inline constexpr int WSQL_NOT_FOUND = 5;
// Refused, or an XML parse failure.
inline constexpr int WSQL_REFUSED = 6;
// No room, no memory, or a missing child.
inline constexpr int WSQL_NO_ROOM = 7;
// A fault caught by a recovery frame, an I/O failure, or a missing parent.
inline constexpr int WSQL_FAULT = 8;
// Client errors of the SOAP entry, numbered as their HTTP statuses.
inline constexpr int WSQL_CLIENT_ERROR = 400;
inline constexpr int WSQL_CLIENT_UNAUTHORIZED = 401;

#endif  // ZWB_FOUNDATION_ZWBST_H_
