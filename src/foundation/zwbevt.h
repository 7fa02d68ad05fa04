// Posted events: one thread wakes another and hands it a small code (server stopping,
// request cancelled or finished, expiry scout told to stop).
//
// The owner embeds the record, initialises it with zwbEventInit and destroys it with
// zwbEventDestroy. One waiter per event; a post made before the wait is kept until a wait
// consumes it. Every wait consumes the post, also when it ends by time-out.
#ifndef ZWB_FOUNDATION_ZWBEVT_H_
#define ZWB_FOUNDATION_ZWBEVT_H_

#include <pthread.h>

#include <cerrno>
#include <cstdint>

#include "foundation/platform/plt1.h"

struct ZWB_Event {
  pthread_cond_t condition;
  pthread_mutex_t mutex;
  uint32_t code;
  uint32_t posted;
};

void zwbEventInit(ZWB_Event* event);
void zwbEventDestroy(ZWB_Event* event);
// Locks the mutex, stores the code, sets posted, signals, unlocks.
void zwbEventPost(ZWB_Event* event, uint32_t code);
// As zwbEventPost for a caller that already holds the event's mutex.
void zwbEventPostLocked(ZWB_Event* event, uint32_t code);

namespace zwb_event_detail {

inline int untimedLocked(ZWB_Event* event, uint32_t* code) {
  int result = 0;
  errno = 0;
  while (event->posted == 0 && result == 0) {
    int rc = pthread_cond_wait(&event->condition, &event->mutex);
    if (rc == -1) rc = errno != 0 ? errno : EINVAL;
    result = rc == EINTR ? 0 : rc;
  }
  errno = result;
  if (code) *code = event->code;
  event->posted = 0;
  event->code = 0;
  return result;
}

inline int timedLocked(ZWB_Event* event, uint32_t* code, const PLT1_Time* deadline) {
  timespec until{static_cast<time_t>(deadline->seconds), deadline->nanoseconds};
  int result = 0;
  errno = ETIMEDOUT;
  while (event->posted == 0) {
    int rc = pthread_cond_timedwait(&event->condition, &event->mutex, &until);
    if (rc == 0) continue;
    if (rc == -1) rc = errno != 0 ? errno : EINVAL;
    if (rc == EINTR) {
      errno = ETIMEDOUT;
      continue;
    }
    result = (rc == EAGAIN || rc == ETIMEDOUT || rc == ETIME) ? ETIMEDOUT : rc;
    break;
  }
  errno = result;
  if (code) *code = event->code;
  event->posted = 0;
  event->code = 0;
  return result;
}

}  // namespace zwb_event_detail

// Waits with no time limit, taking and releasing the mutex. Returns 0 or an errno value.
inline int zbxvmwfe(ZWB_Event* event, uint32_t* code) {
  pthread_mutex_lock(&event->mutex);
  int rc = zwb_event_detail::untimedLocked(event, code);
  pthread_mutex_unlock(&event->mutex);
  errno = rc;
  return rc;
}

// Waits until the absolute deadline, taking and releasing the mutex. ETIMEDOUT on time-out.
inline int zbxvmtwf(ZWB_Event* event, uint32_t* code, const PLT1_Time* deadline) {
  pthread_mutex_lock(&event->mutex);
  int rc = zwb_event_detail::timedLocked(event, code, deadline);
  pthread_mutex_unlock(&event->mutex);
  errno = rc;
  return rc;
}

// As zbxvmwfe for a caller that holds the mutex.
inline int zbxvmcw(ZWB_Event* event, uint32_t* code) {
  return zwb_event_detail::untimedLocked(event, code);
}

// As zbxvmtwf for a caller that holds the mutex.
inline int zbxvmctw(ZWB_Event* event, uint32_t* code, const PLT1_Time* deadline) {
  return zwb_event_detail::timedLocked(event, code, deadline);
}

#endif  // ZWB_FOUNDATION_ZWBEVT_H_
