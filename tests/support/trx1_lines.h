// Test support: collects trace lines while it lives, with the given levels enabled; the
// previous mask comes back with the end of the object. Safe from any thread.
#ifndef ZWB_TESTS_SUPPORT_TRX1_LINES_H_
#define ZWB_TESTS_SUPPORT_TRX1_LINES_H_

#include <mutex>
#include <string>
#include <vector>

#include "foundation/platform/trx1.h"

namespace trx1_test {

class TraceLines {
 public:
  explicit TraceLines(unsigned mask) : savedMask_(TRX1_GetMask()) {
    TRX1_SetSink(&TraceLines::sink, this);
    TRX1_SetMask(mask);
  }
  ~TraceLines() {
    TRX1_SetSink(nullptr, nullptr);
    TRX1_SetMask(savedMask_);
  }
  TraceLines(const TraceLines&) = delete;
  TraceLines& operator=(const TraceLines&) = delete;

  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> hold(mutex_);
    return lines_;
  }
  // Number of lines holding `text`.
  int count(const std::string& text) {
    std::lock_guard<std::mutex> hold(mutex_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  bool any(const std::string& text) { return count(text) > 0; }
  void clear() {
    std::lock_guard<std::mutex> hold(mutex_);
    lines_.clear();
  }

 private:
  static void sink(void* context, const char* line) {
    auto* self = static_cast<TraceLines*>(context);
    std::lock_guard<std::mutex> hold(self->mutex_);
    self->lines_.emplace_back(line);
  }

  unsigned savedMask_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace trx1_test

#endif  // ZWB_TESTS_SUPPORT_TRX1_LINES_H_
