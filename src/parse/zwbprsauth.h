// Access checks of the browser entries: HTTP Basic credentials for data requests on a hub
// that validates users, and the gate in front of the hub administration actions (loopback
// clients, or the users named in ZWB_HUBADMIN_USERS who log on to the hub).
#ifndef ZWB_PARSE_ZWBPRSAUTH_H_
#define ZWB_PARSE_ZWBPRSAUTH_H_

#include "parse/zwbprs.h"
#include "parse/zwbprsst.h"

class WSQL_HttpServer;
class WSQL_Hub;

// Status of a request refused for want of (valid) credentials; the 401 answer is sent.
inline constexpr int WSQL_AUTH_REQUIRED = WSQL_CLIENT_UNAUTHORIZED;

// Decodes the value of an Authorization header of the Basic scheme into a terminated user id
// and password of at most 16 characters each. Returns 0; 5 when the header is empty or of
// another scheme; 6 when it is malformed, lacks the ":" or either part is too long (a longer
// identity is never cut to fit: a cut one could name someone else). The outputs are zero on
// any failure.
int WSQL_DecodeBasicAuth(char const* header, char user[WSQL_ID_LENGTH + 1],
                         char password[WSQL_ID_LENGTH + 1]);

// The Authorization header of the request ("" when there is none or the context is not bound
// to the HTTP library). Read without any trace, since it carries a password.
char const* WSQL_AuthorizationHeader(WSQL_HttpServer* server);

// True when the requester's address text ("ip:port", "[v6]:port") is a loopback address.
bool WSQL_IsLoopbackClient(char const* client);

// Copies the address part of the requester's address text ("ip:port", "[v6]:port") into
// `out` without brackets or port: whom a request acts for on an open hub, and the key of the
// per-address bounds. The field holds 16 characters and is not terminated when full; a longer
// IPv6 text keeps its first 16 characters, so clients of one network prefix share a key.
// `out` is left as it is when `client` is null or has no port.
void WSQL_ClientAddress(char const* client, char out[WSQL_ID_LENGTH]);

// True when `user` is named in ZWB_HUBADMIN_USERS (names separated by commas or blanks,
// compared exactly).
bool WSQL_IsHubAdmin(char const* user);

// Data requests of the GET entry: on a hub that validates users the request must carry Basic
// credentials that the hub accepts (logonUser hook); they become the record's user id and
// password (the engine then logs on under them). Returns 0 to go on; WSQL_AUTH_REQUIRED after
// sending 401 with WWW-Authenticate (credentials missing, malformed or refused); or the
// failing status of the hub's first logon or of a logon the hub could not judge (nothing
// sent).
int WSQL_CheckGetAccess(WSQL_HttpServer* server, WSQL_Hub* hub, WSQL_Request_t* record);

// Hub administration ("addhub", "delhub"): loopback clients, or a user of ZWB_HUBADMIN_USERS
// whose Basic credentials the hub validates. Returns 0 when allowed; otherwise sends `page`
// with status 401 and WWW-Authenticate and returns 1.
int WSQL_CheckHubAdmin(WSQL_HttpServer* server, WSQL_Hub* hub, char const* page);

#endif  // ZWB_PARSE_ZWBPRSAUTH_H_
