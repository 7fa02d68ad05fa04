// Fuzz target for the texts that decide where a request may go: the browser signals of the
// cross-site check (Origin, Sec-Fetch-Site, Host), the hop count header, a forward endpoint, a
// mail server name and an allow-list matched against what they name. The input holds these
// six texts separated by NUL bytes (missing ones are empty). Nothing is looked up or sent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "compound/zwbroreq.h"
#include "compound/zwbtarget.h"
#include "foundation/platform/trx1.h"
#include "foundation/platform/whx1.h"
#include "foundation/platform/zwb1soap.h"
#include "http/zwbhttp.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  TRX1_SetMask(0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> part;
  std::size_t start = 0;
  while (part.size() < 6) {
    std::size_t nul = input.find('\0', start);
    part.push_back(input.substr(start, nul == std::string::npos ? std::string::npos : nul - start));
    if (nul == std::string::npos) break;
    start = nul + 1;
  }
  part.resize(6);

  bool cross = WSQL_IsCrossSite(part[0].c_str(), part[1].c_str(), part[2].c_str());
  if (part[0].empty() && part[1].empty() && cross) std::abort();  // no signal, no refusal

  int hops = WSQL_RouteHops(part[3].c_str());
  if (hops < 0 || hops > 9999) std::abort();

  WSQL_Target target;
  if (ZWB1_EndpointHostPort(part[4].c_str(), &target.host, &target.port) == 0) {
    if (target.host.empty() || target.port < 1 || target.port > 65535) std::abort();
    (void)WSQL_TargetAllowed(part[5].c_str(), target);
  }
  WSQL_Target mail;
  if (WHX_MailServerHostPort(part[4].c_str(), &mail.host, &mail.port) == 0) {
    if (mail.host.empty() || mail.port < 1 || mail.port > 65535) std::abort();
    if (mail.host.find_first_of("\r\n[]") != std::string::npos) std::abort();
    mail.addresses.push_back(part[5]);
    (void)WSQL_TargetAllowed(part[5].c_str(), mail);
  }
  return 0;
}
