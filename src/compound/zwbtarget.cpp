/*
 * Resolves the host of an endpoint and decides from the result whether it may be contacted.
 * WSQL_ResolveTarget has to run first: it fills the WSQL_Target whose port and addresses the two
 * tests then use without looking the name up again. One test compares them with this server's
 * listeners, the other with a list of patterns. Addresses are compared as text, which works
 * because targets, listeners and interfaces all get theirs from ZWB1_NumericAddress.
 */
#include "compound/zwbtarget.h"

#include <fnmatch.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <set>

#include "foundation/platform/plt1.h"
#include "foundation/platform/vwp1.h"
#include "foundation/platform/zwb1soap.h"

namespace {

constexpr const char* kDefaultListen = "127.0.0.1:8181";
// Listener table entries looked at; VWP1_LocalPort answers 0 past the last.
constexpr unsigned kMaxListeners = 64;

std::string lower(std::string text) {
  // The cast to unsigned char is needed because tolower is undefined for the negative values a
  // plain char can have.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string trim(const std::string& text) {
  std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::vector<std::string> splitCommas(const std::string& list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The last entry has no comma, so its end is set to the list's size and start then moves one
  // past it, which ends the loop. Empty entries are dropped: "a,,b" gives "a" and "b".
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string entry = trim(list.substr(start, comma - start));
    if (!entry.empty()) out.push_back(entry);
    start = comma + 1;
  }
  return out;
}

// "host", "host:port", "[v6]", "[v6]:port" or a bare IPv6 address. The port text is "" when
// none is written. False when malformed.
bool splitHostPort(const std::string& text, std::string* host, std::string* port) {
  host->clear();
  port->clear();
  // In "[::1]:80" the bracket closes at position 4, so the host is "::1" and the rest ":80" gives
  // port "80". The brackets are what allow an IPv6 address to carry a port, as two or more colons
  // without them are read as address alone.
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string::npos) return false;
    *host = text.substr(1, close - 1);
    std::string rest = text.substr(close + 1);
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    *port = rest.substr(1);
    return true;
  }
  std::size_t colon = text.find(':');
  if (colon != std::string::npos && text.find(':', colon + 1) != std::string::npos) {
    *host = text;  // a bare IPv6 address
    return true;
  }
  *host = text.substr(0, colon);
  if (colon != std::string::npos) *port = text.substr(colon + 1);
  return true;
}

bool parsePort(const std::string& text, int* port) {
  // Five digits at most keep atoi from overflowing; "99999" passes here and fails the range test
  // below. 0 is accepted, since a listener entry may use it for a port chosen by the system.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *port = std::atoi(text.c_str());
  return *port <= 65535;
}

// Canonical numeric addresses of a name; an empty name stands for the wildcard addresses.
std::vector<std::string> lookUp(const std::string& host) {
  std::vector<std::string> out;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = host.empty() ? AI_PASSIVE : 0;
  addrinfo* list = nullptr;
  // The host and the service may not both be null, so a service is passed even for the empty host.
  // The port it puts into the results is not used.
  if (getaddrinfo(host.empty() ? nullptr : host.c_str(), "1", &hints, &list) != 0) return out;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    std::string text = ZWB1_NumericAddress(a->ai_addr);
    if (!text.empty() && std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
  }
  freeaddrinfo(list);
  return out;
}

bool isUnspecified(const std::string& address) { return address == "0.0.0.0" || address == "::"; }

std::set<std::string> interfaceAddresses() {
  std::set<std::string> out;
  ifaddrs* list = nullptr;
  // On failure the set is empty; isLocal then still recognises loopback and unspecified addresses.
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface without an address is listed with a null pointer.
    if (i->ifa_addr == nullptr) continue;
    std::string text = ZWB1_NumericAddress(i->ifa_addr);
    if (!text.empty()) out.insert(text);
  }
  freeifaddrs(list);
  return out;
}

// Loopback (127.0.0.0/8, ::1), unspecified, or an address of one of the host's interfaces.
bool isLocal(const std::string& address, const std::set<std::string>& interfaces) {
  return address.rfind("127.", 0) == 0 || address == "::1" || isUnspecified(address) ||
         interfaces.count(address) != 0;
}

bool hostMatches(const std::string& pattern, const std::string& text) {
  // Without the path flag, "*" also matches across dots: "*.lan" covers "a.b.lan".
  return fnmatch(pattern.c_str(), text.c_str(), FNM_CASEFOLD) == 0;
}

}  // namespace

int WSQL_ResolveTarget(const std::string& host, int port, WSQL_Target* target) {
  target->host = lower(host);
  target->port = port;
  // An empty host is not looked up, because lookUp would answer with the wildcard addresses; it
  // ends as unresolved with status 5.
  target->addresses = host.empty() ? std::vector<std::string>() : lookUp(target->host);
  return target->addresses.empty() ? 5 : 0;
}

bool WSQL_TargetIsOwnListener(const WSQL_Target& target) {
  // The ports really bound are needed for listener entries with port 0, whose number is not in the
  // setting.
  std::set<int> bound;
  for (unsigned i = 0; i < kMaxListeners; ++i) {
    int port = VWP1_LocalPort(i);
    if (port == 0) break;
    bound.insert(port);
  }
  std::string listen = PLT1_GetEnv("VWP_LISTEN", kDefaultListen);
  if (trim(listen).empty()) listen = kDefaultListen;
  std::set<std::string> interfaces = interfaceAddresses();
  for (std::string entry : splitCommas(listen)) {
    // splitCommas returns no empty entries, so back() is valid. "host:8443s" becomes "host:8443",
    // which parsePort can read.
    if (entry.back() == 's') entry.pop_back();  // a TLS listener
    std::string host;
    std::string portText;
    int port = 0;
    if (!splitHostPort(entry, &host, &portText) || !parsePort(portText, &port)) continue;
    // A fixed port has to equal the target's. For port 0 the target's port has to be among the
    // bound ones instead.
    if (port != 0 ? port != target.port : bound.count(target.port) == 0) continue;
    std::vector<std::string> own = lookUp(host);
    for (const std::string& address : target.addresses) {
      if (isUnspecified(address)) return true;
      for (const std::string& mine : own) {
        // A listener on a wildcard address answers on every local address, so the target's address
        // is then tested for being local and not for being equal.
        if (address == mine || (isUnspecified(mine) && isLocal(address, interfaces))) return true;
      }
    }
  }
  return false;
}

bool WSQL_TargetAllowed(const char* patterns, const WSQL_Target& target) {
  if (patterns == nullptr || trim(patterns).empty()) return true;
  for (const std::string& entry : splitCommas(patterns)) {
    std::string host;
    std::string portText;
    // A malformed entry or one without a host admits nothing. A list that holds no other entries
    // therefore refuses all targets, unlike a blank list.
    if (!splitHostPort(entry, &host, &portText) || host.empty()) continue;
    // A missing port or "*" stands for any port. An unreadable port skips the entry, so a typing
    // error does not widen it.
    if (!portText.empty() && portText != "*") {
      int port = 0;
      if (!parsePort(portText, &port) || port != target.port) continue;
    }
    if (hostMatches(host, target.host)) return true;
    for (const std::string& address : target.addresses) {
      if (hostMatches(host, address)) return true;
    }
  }
  return false;
}
