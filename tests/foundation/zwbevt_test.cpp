/*
 * Checks an event that remembers a post and its code until a wait consumes them, with waits that
 * take the mutex themselves and variants for a caller who already holds it.
 */
#include "foundation/zwbevt.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

struct Event {
  Event() { zwbEventInit(&e); }
  ~Event() { zwbEventDestroy(&e); }
  ZWB_Event e;
};

// Deadlines are points in time, not durations, so a negative offset gives one that has already
// passed.
PLT1_Time inSeconds(long s) {
  PLT1_Time t{};
  PLT1_GetTime(&t);
  t.seconds += s;
  return t;
}

TEST(PostedEvent, PostBeforeWaitIsNotLost) {
  Event ev;
  zwbEventPost(&ev.e, 7);
  uint32_t code = 0;
  EXPECT_EQ(zbxvmwfe(&ev.e, &code), 0);
  EXPECT_EQ(code, 7u);
  EXPECT_EQ(ev.e.posted, 0u);
}

TEST(PostedEvent, TwoPostsLeaveTheSecondCodeAndOneWaitConsumesBoth) {
  Event ev;
  zwbEventPost(&ev.e, 1);
  zwbEventPost(&ev.e, 2);
  uint32_t code = 0;
  PLT1_Time past = inSeconds(-5);
  EXPECT_EQ(zbxvmtwf(&ev.e, &code, &past), 0);  // a pending post wins over a past deadline
  EXPECT_EQ(code, 2u);
  // The first wait used up both posts, so this one times out and sets the code back to 0.
  EXPECT_EQ(zbxvmtwf(&ev.e, &code, &past), ETIMEDOUT);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(errno, ETIMEDOUT);
}

TEST(PostedEvent, WaitWakesOnPostFromAnotherThread) {
  Event ev;
  std::thread poster([&] { zwbEventPost(&ev.e, 42); });
  uint32_t code = 0;
  // The far deadline turns a lost wake-up into a failure instead of a hang.
  PLT1_Time deadline = inSeconds(30);
  EXPECT_EQ(zbxvmtwf(&ev.e, &code, &deadline), 0);
  EXPECT_EQ(code, 42u);
  poster.join();
}

TEST(PostedEvent, LockedVariantsForACallerHoldingTheMutex) {
  Event ev;
  pthread_mutex_lock(&ev.e.mutex);
  zwbEventPostLocked(&ev.e, 3);
  uint32_t code = 0;
  EXPECT_EQ(zbxvmcw(&ev.e, &code), 0);
  EXPECT_EQ(code, 3u);
  PLT1_Time past = inSeconds(-1);
  EXPECT_EQ(zbxvmctw(&ev.e, &code, &past), ETIMEDOUT);
  pthread_mutex_unlock(&ev.e.mutex);
}

}  // namespace
