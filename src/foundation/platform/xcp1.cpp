/*
 * Keeps a chain of recovery frames per thread: a constructor pushes its frame and the destructor
 * restores the previous top, so frames must end in reverse order. A frame ending out of order
 * empties the whole chain.
 */
#include "foundation/platform/xcp1.h"

XCP1_Anchor* XCP1_Thread() {
  thread_local XCP1_Anchor anchor;
  return &anchor;
}

XCP1_Frame::XCP1_Frame(const char* u, int l)
    : anchor(XCP1_Thread()), previous(anchor->top), unit(u), line(l) {
  anchor->top = this;
}

XCP1_Frame::~XCP1_Frame() {
  if (anchor->top == this) {
    anchor->top = previous;
  } else {
    XCP1__DropFrame(anchor, unit, line);
  }
}

void XCP1__DropFrame(XCP1_Anchor* anchor, const char* unit, int line) {
  ZWB_TRACE_BLOCK("xcp1");
  ZWB_TRACE(TRX1_ERROR, "Recovery frame of %s line %d was not the top; chain reset.", unit, line);
  anchor->top = nullptr;
}

// std::string cannot be built from null, hence the substitute.
void XCP1_Raise(const char* text) { throw XCP1_Fault(text ? text : "fault"); }

void XCP1_Report(const char* unit, int line, const char* abendText, const char* caught) {
  ZWB_TRACE_BLOCK("xcp1");
  ZWB_TRACE(TRX1_ERROR, "%s (%s line %d: %s)", abendText, unit, line, caught);
}
