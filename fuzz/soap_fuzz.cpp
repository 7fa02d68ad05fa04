// Feeds arbitrary bodies through the SOAP method parser and the method setup (required-element
// checks, method defaults or QX_Get setup) on a test request context, and checks that every
// record count stays within its array and every scratch text within the scratch buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../tests/parse/zwbprs_fake.h"
#include "foundation/platform/trx1.h"
#include "hub/zwbhub.h"
#include "parse/zwbprs.h"
#include "xml/zwbxmlxp.h"

namespace {

WSQL_Hub* TestHub() {
  static WSQL_Hub* hub = [] {
    auto* h = new WSQL_Hub("trv", "svc", "alias", nullptr);
    h->setServerPath("127.0.0.1", "HUBNODE");
    return h;
  }();
  return hub;
}

bool InScratch(const char* text, const std::vector<char>& scratch) {
  if (text < scratch.data() || text >= scratch.data() + scratch.size()) return true;
  // A text written into the scratch buffer ends inside it.
  return std::memchr(text, '\0',
                     static_cast<std::size_t>(scratch.data() + scratch.size() - text)) != nullptr;
}

void Check(const WSQL_Request_t& r, const std::vector<char>& scratch) {
  if (r.parmaCount < 0 || r.parmaCount > WSQL_MAX_PARMA) std::abort();
  if (r.filterCount < 0 || r.filterCount > WSQL_MAX_FILTERS) std::abort();
  if (r.dataItemCount < 0 || r.dataItemCount > WSQL_MAX_DATA_ITEMS) std::abort();
  if (r.columnCount > static_cast<uint32_t>(WSQL_MAX_COLUMNS)) std::abort();
  if (r.valueCount < 0 || r.valueCount > WSQL_MAX_COLUMNS) std::abort();
  if (r.rowCount < 0 || r.rowCount > 1) std::abort();
  for (uint32_t i = 0; i < r.columnCount; ++i) {
    if (r.columns[i] == nullptr || !InScratch(r.columns[i], scratch)) std::abort();
  }
  for (int i = 0; i < r.valueCount; ++i) {
    if (r.values[i] != nullptr && !InScratch(r.values[i], scratch)) std::abort();
  }
  for (int i = 0; i < r.filterCount; ++i) {
    if (r.filters[i].value != nullptr && !InScratch(r.filters[i].value, scratch)) std::abort();
  }
  if (r.subSql != nullptr && !InScratch(r.subSql, scratch)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  TRX1_SetMask(0);
  EnsureTestCatalog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  FakeServer server;
  ZWB_XML document;
  WSQL_Request_t record{};
  char* action = nullptr;
  std::memcpy(record.clientAddr, "127.0.0.1", 9);
  int status = WSQL_ParseSoapRequest(&server, TestHub(), body.data(), body.size(), &record, &action,
                                     &document);
  // A small scratch buffer now and then exercises the room checks.
  std::vector<char> scratch(size % 3 == 0 ? 64 + size % 200 : WSQL_SCRATCH_LENGTH);
  Check(record, scratch);
  if (status != 0) return 0;
  uint32_t method = record.methods & WSQL_QX_ALL_BUT_LOGIN;
  switch (method) {
    case WSQL_QX_WTO:
    case WSQL_QX_THRESHOLDS:
    case WSQL_QX_ALERT:
    case WSQL_QX_ACKNOWLEDGE:
    case WSQL_QX_RESET:
    case WSQL_QX_RESURFACE:
    case WSQL_QX_ACTIVATE:
    case WSQL_QX_DEACTIVATE:
      if (WSQL_CheckRequiredElements(&server, &record, method) == 0) {
        WSQL_SetupMethodDefaults(&server, TestHub(), &record, scratch.data(),
                                 static_cast<unsigned>(scratch.size()), method);
      }
      break;
    case WSQL_QX_GET:
    case WSQL_QX_GET | WSQL_QX_ACTION:
      WSQL_SetupGetMethod(&server, &record);
      break;
    default:
      break;
  }
  Check(record, scratch);
  return 0;
}
