/*
 * Sets up, destroys and posts events; code and posted change together under the mutex, which a
 * waiter holds while testing posted, and a second post before a wait replaces the first code.
 */
#include "foundation/zwbevt.h"

void zwbEventInit(ZWB_Event* event) {
  pthread_cond_init(&event->condition, nullptr);
  pthread_mutex_init(&event->mutex, nullptr);
  event->code = 0;
  event->posted = 0;
}

void zwbEventDestroy(ZWB_Event* event) {
  pthread_cond_destroy(&event->condition);
  pthread_mutex_destroy(&event->mutex);
}

void zwbEventPostLocked(ZWB_Event* event, uint32_t code) {
  event->code = code;
  event->posted = 1;
  pthread_cond_signal(&event->condition);
}

void zwbEventPost(ZWB_Event* event, uint32_t code) {
  pthread_mutex_lock(&event->mutex);
  zwbEventPostLocked(event, code);
  pthread_mutex_unlock(&event->mutex);
}
