// Basic platform services: environment, locks, time, once-initialisation, matching,
// tokenising, sleeping, host facts and base64. Every function is safe from any thread.
#ifndef ZWB_FOUNDATION_PLATFORM_PLT1_H_
#define ZWB_FOUNDATION_PLATFORM_PLT1_H_

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <ctime>
#include <mutex>
#include <string>

// Returns the variable's value, or `defaultValue` (which may be null) when it is unset.
// The text belongs to the environment; copy it before the environment can change.
const char* PLT1_GetEnv(const char* name, const char* defaultValue);

// A non-re-entrant mutual-exclusion lock word. Each call returns 0 or an errno value.
struct PLT1_Lock {
  pthread_mutex_t mutex;
};
int PLT1_InitializeLock(PLT1_Lock* lock);
int PLT1_GetLock(PLT1_Lock* lock);
int PLT1_ReleaseLock(PLT1_Lock* lock);
int PLT1_DestroyLock(PLT1_Lock* lock);
// Holds a PLT1_Lock for the guard's scope, also when an exception leaves it.
class PLT1_LockGuard {
 public:
  explicit PLT1_LockGuard(PLT1_Lock* lock) : lock_(lock) { PLT1_GetLock(lock_); }
  ~PLT1_LockGuard() { PLT1_ReleaseLock(lock_); }
  PLT1_LockGuard(const PLT1_LockGuard&) = delete;
  PLT1_LockGuard& operator=(const PLT1_LockGuard&) = delete;

 private:
  PLT1_Lock* lock_;
};

struct PLT1_Time {
  long seconds;
  long nanoseconds;
};
// Fills the current wall-clock time. Returns 0.
int PLT1_GetTime(PLT1_Time* now);
// Test seam: while set, PLT1_GetTime asks this clock instead of the system. Null restores it.
using PLT1_Clock = void (*)(PLT1_Time* now);
void PLT1_SetTestClock(PLT1_Clock clock);

// Local calendar fields of a time in seconds (the hub's local time).
void zbxreltm(long seconds, struct tm* local);

// Once-block: PLT1_InitializeOnce runs `function(argument)` exactly once per block, also
// when several threads arrive together; latecomers wait until it has finished.
struct PLT1_Once {
  std::once_flag flag;
  std::atomic<bool> done{false};
};
int PLT1_InitializeOnce(PLT1_Once* once, void (*function)(void*), void* argument,
                        const char* unit, int line);
inline bool PLT1_OnceDone(const PLT1_Once* once) { return once->done.load(); }

// 0 when the first `length` characters of the two strings match (case-sensitive).
int PLT1_Match(const char* a, const char* b, std::size_t length);

// Yields the next token of `*cursor` (at most `*remaining` characters) separated by any of
// `delimiters`, copied NUL-terminated into `token` (bounded by `tokenLength`, longer tokens
// are cut), and advances the cursor. Returns 0, or 1 when no token is left.
int PLT1_Tokenize(const char** cursor, std::size_t* remaining, char* token,
                  std::size_t tokenLength, const char* delimiters);

void PLT1_Sleep(unsigned seconds);

inline constexpr int PLT1_INFO_HOSTNAME = 25;
// Copies a host fact into `buffer`. Code 25 is the host name. Returns 0, or 5 for an
// unknown code (the buffer then holds the empty string).
int PLT1_Info(int code, char* buffer, std::size_t length);

// The base64 text (standard alphabet, "=" padding) of `length` bytes.
std::string PLT1_EncodeBase64(const void* data, std::size_t length);
// Decodes `length` characters of padded or unpadded base64 into `out` (room for `room` bytes).
// Returns the decoded length, or -1 when the text holds a character outside the alphabet
// ("=" only at its end), has a length that no base64 text has, or does not fit.
long PLT1_DecodeBase64(const char* text, std::size_t length, unsigned char* out, std::size_t room);

#endif  // ZWB_FOUNDATION_PLATFORM_PLT1_H_
