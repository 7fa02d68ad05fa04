// Recovery frames: guard a piece of code so that a fault escaping it is caught, reported
// with the owner's abend text, and turned into a failure status instead of ending the
// process. Faults are C++ exceptions (XCP1_Fault or any other); frames nest per thread.
#ifndef ZWB_FOUNDATION_PLATFORM_XCP1_H_
#define ZWB_FOUNDATION_PLATFORM_XCP1_H_

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "foundation/platform/trx1.h"

struct XCP1_Frame;

// The per-thread anchor of the frame chain.
struct XCP1_Anchor {
  XCP1_Frame* top = nullptr;
};

XCP1_Anchor* XCP1_Thread();

// Repairs the chain when a frame ends that is not its thread's top (traced at error level).
void XCP1__DropFrame(XCP1_Anchor* anchor, const char* unit, int line);

// A fault raised by guarded code.
class XCP1_Fault : public std::runtime_error {
 public:
  explicit XCP1_Fault(const std::string& what) : std::runtime_error(what) {}
};

[[noreturn]] void XCP1_Raise(const char* text);

// Links itself as the thread's top on construction and restores the previous top on
// destruction. One thread only; lives on the guarding function's stack.
struct XCP1_Frame {
  XCP1_Frame(const char* unit, int line);
  ~XCP1_Frame();
  XCP1_Frame(const XCP1_Frame&) = delete;
  XCP1_Frame& operator=(const XCP1_Frame&) = delete;

  XCP1_Anchor* anchor;
  XCP1_Frame* previous;
  const char* unit;
  int line;
};

// Reports a caught fault: the abend text and what was caught, at error level.
void XCP1_Report(const char* unit, int line, const char* abendText, const char* caught);

// Runs `body` (returning int) inside a frame. Returns its result, or `failure` when a fault
// escaped it (after reporting `abendText`).
template <class Body>
int XCP1_Guard(const char* unit, int line, const char* abendText, int failure, Body&& body) {
  XCP1_Frame frame(unit, line);
  try {
    return std::forward<Body>(body)();
  } catch (const std::exception& e) {
    XCP1_Report(unit, line, abendText, e.what());
  } catch (...) {
    XCP1_Report(unit, line, abendText, "unknown fault");
  }
  return failure;
}

#endif  // ZWB_FOUNDATION_PLATFORM_XCP1_H_
