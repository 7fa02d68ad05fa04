#include "foundation/platform/rgy1.h"

#include <sys/random.h>

#include <atomic>
#include <mutex>
#include <random>
#include <unordered_map>

namespace {

struct Registry {
  std::mutex mu;
  std::unordered_map<uint32_t, void*> objects;
  std::mt19937 fallback{std::random_device{}()};
};

std::atomic<unsigned> gServerId{0};
constexpr uint32_t kRandomMask = (1u << (32 - RGY1_SERVER_BITS)) - 1;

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
  const unsigned id = gServerId.load();
  if (r.objects.size() >= (id == 0 ? 0xFFFFFFFEu : kRandomMask)) return 7;
  // Drawn at random, never 0 and never one still registered; under an id, the id takes the
  // top bits.
  uint32_t candidate = 0;
  do {
    candidate = RandomAlias(r);
    if (id != 0) candidate = (uint32_t{id} << (32 - RGY1_SERVER_BITS)) | (candidate & kRandomMask);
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

int RGY1_SetServerId(unsigned id) {
  if (id > RGY1_MAX_SERVER_ID) return 6;
  gServerId.store(id);
  return 0;
}

unsigned RGY1_ServerId() { return gServerId.load(); }
