#include "foundation/platform/rgy1.h"

#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <mutex>
#include <random>
#include <unordered_map>

namespace {

// Random values are drawn from the kernel's generator a block at a time (one system call per
// kRandomBlock aliases); a value is used once and the unused rest of a block is dropped in a
// forked child, so no two processes issue the same sequence.
constexpr int kRandomBlock = 256;

struct Registry {
  std::mutex mu;
  std::unordered_map<uint32_t, void*> objects;
  std::mt19937 fallback{std::random_device{}()};
  uint32_t random[kRandomBlock];
  int randomLeft = 0;
};

std::atomic<unsigned> gServerId{0};
constexpr uint32_t kRandomMask = (1u << (32 - RGY1_SERVER_BITS)) - 1;

Registry& registry() {
  // Lives for the process: exits may run late.
  static Registry* r = [] {
    auto* made = new Registry();
    pthread_atfork(nullptr, nullptr, [] { registry().randomLeft = 0; });
    return made;
  }();
  return *r;
}

// A random 32-bit value from the kernel's generator (registry mutex held); aliases are
// request handles that a client must not be able to guess from its own.
uint32_t RandomAlias(Registry& r) {
  if (r.randomLeft == 0) {
    if (getrandom(r.random, sizeof r.random, 0) == static_cast<ssize_t>(sizeof r.random)) {
      r.randomLeft = kRandomBlock;
    } else {
      return static_cast<uint32_t>(r.fallback());
    }
  }
  uint32_t value = r.random[--r.randomLeft];
  r.random[r.randomLeft] = 0;
  return value;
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

int RGY1_VisitAlias(uint32_t alias, void (*visit)(void* object, void* context), void* context) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.objects.find(alias);
  if (it == r.objects.end()) return 5;
  visit(it->second, context);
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
