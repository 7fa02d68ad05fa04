// Fuzz target for the hub list file reader: the input is one hub list file. Every hub read is
// asked for its names and its user lists, then released with the list.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/platform/trx1.h"
#include "foundation/zwblst.h"
#include "hub/zwbhub.h"
#include "service/zwbssrv.h"
#include "service/zwbstrt.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  TRX1_SetMask(0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* file = fmemopen(const_cast<uint8_t*>(data), size, "r");
  if (file == nullptr) return 0;
  WSQL_Anchor anchor{};
  LinkedList* hubs = WSQL_process_hub_file(&anchor, file);
  std::fclose(file);
  if (hubs == nullptr) return 0;
  {
    // The iterator ends before its list is deleted.
    LinkedListIter iter(hubs);
    while (void* value = iter.Next()) {
      auto* hub = static_cast<WSQL_Hub*>(value);
      if (hub->getAliasName() == nullptr || hub->getTRVName() == nullptr ||
          hub->getServiceName() == nullptr || hub->getAliasName()[0] == '\0') {
        std::abort();
      }
      char user[] = "someone";
      (void)hub->verifyUser(user);
      delete hub;
    }
  }
  delete hubs;
  return 0;
}
