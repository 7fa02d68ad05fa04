#include "foundation/platform/rgy1.h"

#include <sys/random.h>

#include <mutex>
#include <random>
#include <unordered_map>

namespace {

struct Registry {
  std::mutex mu;
  std::unordered_map<uint32_t, void*> objects;
  std::mt19937 fallback{std::random_device{}()};
};

Registry& registry() {
  static Registry* r = new Registry();  // lives for the process: exits may run late
  return *r;
}

// A random 32-bit value from the kernel's generator; aliases are request handles that a
// client must not be able to guess from its own.
uint32_t RandomAlias(Registry& r) {
  uint32_t value = 0;
  if (getrandom(&value, sizeof value, 0) == static_cast<ssize_t>(sizeof value)) return value;
  return static_cast<uint32_t>(r.fallback());
}

}  // namespace

int RGY1_ReserveAlias(uint32_t* alias, void* object) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  if (r.objects.size() >= 0xFFFFFFFEu) return 7;
  // Drawn at random, never 0 and never one still registered.
  uint32_t candidate = 0;
  do {
    candidate = RandomAlias(r);
  } while (candidate == 0 || r.objects.count(candidate) != 0);
  *alias = candidate;
  r.objects.emplace(candidate, object);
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
