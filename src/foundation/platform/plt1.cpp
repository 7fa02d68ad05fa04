#include "foundation/platform/plt1.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

const char* PLT1_GetEnv(const char* name, const char* defaultValue) {
  const char* value = std::getenv(name);
  return value ? value : defaultValue;
}

int PLT1_InitializeLock(PLT1_Lock* lock) { return pthread_mutex_init(&lock->mutex, nullptr); }
int PLT1_GetLock(PLT1_Lock* lock) { return pthread_mutex_lock(&lock->mutex); }
int PLT1_ReleaseLock(PLT1_Lock* lock) { return pthread_mutex_unlock(&lock->mutex); }
int PLT1_DestroyLock(PLT1_Lock* lock) { return pthread_mutex_destroy(&lock->mutex); }

namespace {
std::atomic<PLT1_Clock> testClock{nullptr};
}  // namespace

void PLT1_SetTestClock(PLT1_Clock clock) { testClock.store(clock); }

void zbxreltm(long seconds, struct tm* local) {
  time_t t = static_cast<time_t>(seconds);
  localtime_r(&t, local);
}

int PLT1_GetTime(PLT1_Time* now) {
  if (PLT1_Clock clock = testClock.load()) {
    clock(now);
    return 0;
  }
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  now->seconds = ts.tv_sec;
  now->nanoseconds = ts.tv_nsec;
  return 0;
}

int PLT1_InitializeOnce(PLT1_Once* once, void (*function)(void*), void* argument, const char*,
                        int) {
  std::call_once(once->flag, [&] {
    function(argument);
    once->done.store(true);
  });
  return 0;
}

int PLT1_Match(const char* a, const char* b, std::size_t length) {
  return std::strncmp(a, b, length) == 0 ? 0 : 1;
}

int PLT1_Tokenize(const char** cursor, std::size_t* remaining, char* token,
                  std::size_t tokenLength, const char* delimiters) {
  const char* p = *cursor;
  std::size_t left = *remaining;
  while (left > 0 && *p && std::strchr(delimiters, *p)) {
    ++p;
    --left;
  }
  if (left == 0 || !*p) {
    *cursor = p;
    *remaining = left;
    if (tokenLength > 0) token[0] = '\0';
    return 1;
  }
  std::size_t n = 0;
  while (left > 0 && *p && !std::strchr(delimiters, *p)) {
    if (n + 1 < tokenLength) token[n++] = *p;
    ++p;
    --left;
  }
  if (tokenLength > 0) token[n] = '\0';
  *cursor = p;
  *remaining = left;
  return 0;
}

void PLT1_Sleep(unsigned seconds) {
  timespec ts{static_cast<time_t>(seconds), 0};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

int PLT1_Info(int code, char* buffer, std::size_t length) {
  if (length == 0) return 7;
  buffer[0] = '\0';
  if (code != PLT1_INFO_HOSTNAME) return 5;
  if (gethostname(buffer, length) != 0) {
    buffer[0] = '\0';
    return 8;
  }
  buffer[length - 1] = '\0';
  return 0;
}
