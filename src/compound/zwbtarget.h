// Outgoing targets of the compound requests (the endpoints of forwarded SOAP envelopes and the
// mail servers of mails): the checks that keep them off this server's own listeners and
// inside the operator's allow-lists, on the addresses that the connection then is bound to.
//
// Every function is safe from any thread; they read the environment and the listener table.
#ifndef ZWB_COMPOUND_ZWBTARGET_H_
#define ZWB_COMPOUND_ZWBTARGET_H_

#include <string>
#include <vector>

// A host and port with the addresses the host stands for.
struct WSQL_Target {
  std::string host;  // lower case; an IPv6 literal without brackets
  int port = 0;
  // Numeric texts in canonical form (one spelling per address; an IPv4-mapped IPv6 address
  // is written as IPv4), in the order of the lookup, without repeats.
  std::vector<std::string> addresses;
};

// Looks `host` up (numeric spellings such as "2130706433" or "0x7f.1" included) and fills
// `target`. Returns 0, or 5 when the name yields no address (target->addresses empty).
[[nodiscard]] int WSQL_ResolveTarget(const std::string& host, int port, WSQL_Target* target);

// True when an address of `target` at its port reaches one of the server's listeners
// (VWP_LISTEN; a listener that names port 0 counts with every bound port). A listener on a
// wildcard address (0.0.0.0, ::, or no host) covers every loopback address, every address of
// the host's interfaces and the unspecified addresses; a target on an unspecified address
// reaches every listener.
bool WSQL_TargetIsOwnListener(const WSQL_Target& target);

// True when the pattern list `patterns` (comma-separated "host", "host:port", "[v6]:port" or
// a bare IPv6 address; "*" and "?" match any text and any one character in the host, a port
// of "*" or none matches every port) admits the target: a pattern's host matches the
// target's host name or one of its addresses (letter case ignored) and its port the target's
// port. A null or blank list admits every target.
bool WSQL_TargetAllowed(const char* patterns, const WSQL_Target& target);

#endif  // ZWB_COMPOUND_ZWBTARGET_H_
