// Test support for the hub record and data-server tests: embedded hub stores in a temporary
// directory, a counting fault hook over the SQL client, and a trace collector.
#ifndef ZWB_TESTS_SUPPORT_ZWBDSR_FIXTURE_H_
#define ZWB_TESTS_SUPPORT_ZWBDSR_FIXTURE_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/platform/dbq1.h"
#include "foundation/platform/dbq1store.h"
#include "foundation/platform/trx1.h"
#include "support/dbq1store_dir.h"
#include "support/trx1_lines.h"

namespace zwbdsr_test {

// Counts every client call by kind and makes chosen calls fail. Safe from any thread.
class ClientProbe {
 public:
  ClientProbe() {
    for (auto& c : calls_) c = 0;
    for (auto& f : faults_) f = 0;
    for (auto& t : times_) t = 0;
    DBQ1_SetFaultHook(&ClientProbe::hook, this);
  }
  ~ClientProbe() { DBQ1_SetFaultHook(nullptr, nullptr); }
  ClientProbe(const ClientProbe&) = delete;
  ClientProbe& operator=(const ClientProbe&) = delete;

  int calls(DBQ1_Call call) const { return calls_[call].load(); }
  void reset() {
    for (auto& c : calls_) c = 0;
  }
  // The next `times` calls of `call` return `status` (times < 0: every call).
  void fail(DBQ1_Call call, int status, int times) {
    faults_[call] = status;
    times_[call] = times;
  }
  void clear() {
    for (auto& t : times_) t = 0;
  }

 private:
  static int hook(void* context, DBQ1_Call call) {
    auto* self = static_cast<ClientProbe*>(context);
    ++self->calls_[call];
    int left = self->times_[call].load();
    while (left != 0) {
      if (left < 0) return self->faults_[call].load();
      if (self->times_[call].compare_exchange_weak(left, left - 1)) {
        return self->faults_[call].load();
      }
    }
    return 0;
  }

  std::atomic<int> calls_[DBQ1_CALL_COUNT];
  std::atomic<int> faults_[DBQ1_CALL_COUNT];
  std::atomic<int> times_[DBQ1_CALL_COUNT];
};

// Collects trace lines while it lives, with the given levels enabled.
using TraceLines = trx1_test::TraceLines;

// A temporary store directory named by ZWB_HUB_STORES, with the schema files of the source
// tree, for the life of the test.
class StoreDir : public dbq1store_test::StoreDir {
 public:
  StoreDir() : dbq1store_test::StoreDir("zwbdsr_") {}
};

// Fills one 16-character field of a logon identity (unterminated when full).
inline void setField(char (&field)[16], const char* value) {
  memset(field, 0, sizeof field);
  memcpy(field, value, strnlen(value, sizeof field));
}

}  // namespace zwbdsr_test

#endif  // ZWB_TESTS_SUPPORT_ZWBDSR_FIXTURE_H_
