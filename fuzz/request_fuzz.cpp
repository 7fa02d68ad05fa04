// Fuzz target for one request through the whole entry as the server runs it: the first byte
// chooses a SOAP body (even) or a GET query string (odd); the rest is parsed, set up, built
// into SQL, translated and run on a demo hub store, and answered. Every XML reply must parse
// back with the project's own parser; a reply that does not is a finding. Persisted requests
// are ended after each input and the store is put back when an input changed it. Hub
// administration, files and compound requests are stubbed (compound_fuzz.cpp takes those).
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "../tests/parse/zwbprs_fake.h"
#include "foundation/platform/trx1.h"
#include "fuzz_support.h"
#include "hub/zwbhub.h"
#include "parse/zwbprs.h"
#include "parse/zwbprsi.h"
#include "request/zwbreq.h"

namespace {

FuzzStore gStore;

int NoCompound(WSQL_HttpServer*, WSQL_Hub*, ZWB_XML*, uint32_t, WSQL_Request_t*) { return 0; }

bool AnsweredXml(const FakeServer& server) {
  for (VWP1_media_t media : server.medias) {
    if (media != VWP1_MEDIA_XML) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzQuietTrace();
  gStore.Make("request_fuzz");
  std::atexit([] { gStore.Remove(); });
  setenv("ZWB_DIRECTORY", gStore.directory().c_str(), 1);
  setenv("ZWB_MAX_PERSISTED", "16", 1);
  FuzzStartEngine();
  WSQL_GetParseHooks().runCompound = NoCompound;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  {
    WSQL_Hub hub("demo", "svc", "demo", nullptr);
    FakeServer server;
    server.client = "127.0.0.1:5000";
    if (data[0] % 2 == 0) {
      server.method = "POST";
      server.body = input;
      WSQL_ParsePostRequest(&server, &hub);
    } else {
      input.resize(strnlen(input.c_str(), input.size()));
      server.setQuery(input);
      WSQL_ParseRequest(&server, &hub);
    }
    if (AnsweredXml(server)) FuzzCheckWellFormed("request_fuzz", server.sent);
    FuzzEndPersisted(server);
  }
  gStore.ResetIfChanged();
  return 0;
}
