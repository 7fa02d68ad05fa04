#include "foundation/platform/rgy1.h"

#include <mutex>
#include <unordered_map>

namespace {

struct Registry {
  std::mutex mu;
  std::unordered_map<uint32_t, void*> objects;
  uint32_t next = 1;
};

Registry& registry() {
  static Registry* r = new Registry();  // lives for the process: exits may run late
  return *r;
}

}  // namespace

int RGY1_ReserveAlias(uint32_t* alias, void* object) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  if (r.objects.size() >= 0xFFFFFFFEu) return 7;
  // Aliases count up and wrap, skipping 0 and every alias still registered.
  while (r.next == 0 || r.objects.count(r.next) != 0) ++r.next;
  *alias = r.next++;
  r.objects.emplace(*alias, object);
  return 0;
}

int RGY1_ConvertAlias(uint32_t alias, void** object) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.objects.find(alias);
  if (it == r.objects.end()) return 5;
  *object = it->second;
  return 0;
}

int RGY1_ReleaseAlias(uint32_t alias) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  return r.objects.erase(alias) != 0 ? 0 : 5;
}
