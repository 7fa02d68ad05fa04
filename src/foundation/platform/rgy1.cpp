#include "foundation/platform/rgy1.h"

#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <mutex>
#include <random>
#include <unordered_map>

namespace {

// Random values are drawn from the kernel's generator a block at a time (one system call per
// kRandomBlock aliases) by each thread; a value is used once and the unused rest of the
// forking thread's block is dropped in a forked child, so no two processes issue the same
// sequence.
constexpr int kRandomBlock = 256;
// Aliases are kept in shards chosen by their low bits, each with its own lock, so that
// requests starting and ending on several threads at once do not queue on one lock.
constexpr unsigned kShards = 16;

struct Shard {
  std::mutex mu;
  std::unordered_map<uint32_t, void*> objects;
};

struct Registry {
  Shard shards[kShards];
  std::atomic<std::size_t> count{0};  // live aliases of all shards
  std::mutex fallbackMutex;
  std::mt19937 fallback{std::random_device{}()};
};

thread_local uint32_t tRandom[kRandomBlock];
thread_local int tRandomLeft = 0;

std::atomic<unsigned> gServerId{0};
constexpr uint32_t kRandomMask = (1u << (32 - RGY1_SERVER_BITS)) - 1;

Registry& registry() {
  // Lives for the process: exits may run late.
  static Registry* r = [] {
    auto* made = new Registry();
    pthread_atfork(nullptr, nullptr, [] { tRandomLeft = 0; });
    return made;
  }();
  return *r;
}

Shard& shardOf(Registry& r, uint32_t alias) { return r.shards[alias % kShards]; }

// A random 32-bit value from the kernel's generator; aliases are request handles that a
// client must not be able to guess from its own.
uint32_t RandomAlias(Registry& r) {
  if (tRandomLeft == 0) {
    if (getrandom(tRandom, sizeof tRandom, 0) == static_cast<ssize_t>(sizeof tRandom)) {
      tRandomLeft = kRandomBlock;
    } else {
      std::lock_guard<std::mutex> lock(r.fallbackMutex);
      return static_cast<uint32_t>(r.fallback());
    }
  }
  uint32_t value = tRandom[--tRandomLeft];
  tRandom[tRandomLeft] = 0;
  return value;
}

}  // namespace

int RGY1_ReserveAlias(uint32_t* alias, void* object) {
  Registry& r = registry();
  const unsigned id = gServerId.load();
  const std::size_t limit = id == 0 ? 0xFFFFFFFEu : kRandomMask;
  if (r.count.fetch_add(1) >= limit) {
    r.count.fetch_sub(1);
    return 7;
  }
  // Drawn at random, never 0 and never one still registered; under an id, the id takes the
  // top bits.
  for (;;) {
    uint32_t candidate = RandomAlias(r);
    if (id != 0) candidate = (uint32_t{id} << (32 - RGY1_SERVER_BITS)) | (candidate & kRandomMask);
    if (candidate == 0) continue;
    Shard& shard = shardOf(r, candidate);
    std::lock_guard<std::mutex> lock(shard.mu);
    if (shard.objects.emplace(candidate, object).second) {
      *alias = candidate;
      return 0;
    }
  }
}

int RGY1_ConvertAlias(uint32_t alias, void** object) {
  Shard& shard = shardOf(registry(), alias);
  std::lock_guard<std::mutex> lock(shard.mu);
  auto it = shard.objects.find(alias);
  if (it == shard.objects.end()) return 5;
  *object = it->second;
  return 0;
}

int RGY1_VisitAlias(uint32_t alias, void (*visit)(void* object, void* context), void* context) {
  Shard& shard = shardOf(registry(), alias);
  std::lock_guard<std::mutex> lock(shard.mu);
  auto it = shard.objects.find(alias);
  if (it == shard.objects.end()) return 5;
  visit(it->second, context);
  return 0;
}

int RGY1_ReleaseAlias(uint32_t alias) {
  Registry& r = registry();
  Shard& shard = shardOf(r, alias);
  std::lock_guard<std::mutex> lock(shard.mu);
  if (shard.objects.erase(alias) == 0) return 5;
  r.count.fetch_sub(1);
  return 0;
}

int RGY1_SetServerId(unsigned id) {
  if (id > RGY1_MAX_SERVER_ID) return 6;
  gServerId.store(id);
  return 0;
}

unsigned RGY1_ServerId() { return gServerId.load(); }
