/*
 * Thin wrappers over POSIX, the C++ library and OpenSSL's base64 coder. Apart from the test clock,
 * which is one atomic pointer, the functions keep no state of their own: locks, once-blocks and
 * token cursors belong to the caller. A lock must be initialised before it is taken and destroyed
 * only when free.
 */
#include "foundation/platform/plt1.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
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
  // Loaded once into a local, so a reset to null by another thread cannot come between the test
  // and the call.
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
  // done is set only after the function has returned. If the function throws, call_once leaves the
  // flag unset and the next caller runs it again.
  std::call_once(once->flag, [&] {
    function(argument);
    once->done.store(true);
  });
  return 0;
}

int PLT1_Match(const char* a, const char* b, std::size_t length) {
  // strncmp stops at a NUL, so strings that end together before length still match; a length of 0
  // matches any two strings.
  return std::strncmp(a, b, length) == 0 ? 0 : 1;
}

int PLT1_Tokenize(const char** cursor, std::size_t* remaining, char* token,
                  std::size_t tokenLength, const char* delimiters) {
  const char* p = *cursor;
  std::size_t left = *remaining;
  // The test of *p comes before strchr, which would otherwise find the NUL that ends the
  // delimiters and run past the text.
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
    // One place is kept for the NUL. The excess of a long token is still consumed: with
    // tokenLength 4, "abcdef" yields "abc" and the cursor stands after "f".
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
  // When a signal interrupts it, nanosleep writes the time still left into ts, so the next round
  // sleeps only the rest.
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
  // A name cut to fit may come back without a NUL.
  buffer[length - 1] = '\0';
  return 0;
}

std::string PLT1_EncodeBase64(const void* data, std::size_t length) {
  // EVP_EncodeBlock counts in int: pieces of a multiple of 3 bytes encode independently.
  constexpr std::size_t kPiece = std::size_t{3} << 20;
  auto* in = static_cast<const unsigned char*>(data);
  // For 4 bytes: (4 + 2) / 3 * 4 + 1 = 9, that is 8 digits and the NUL.
  std::string text((length + 2) / 3 * 4 + 1, '\0');  // and the NUL EVP_EncodeBlock writes
  std::size_t written = 0;
  for (std::size_t at = 0; at < length; at += kPiece) {
    int n = static_cast<int>(std::min(kPiece, length - at));
    // The returned count leaves out the NUL, so the next piece overwrites it and the final resize
    // drops the last one.
    written += static_cast<std::size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&text[written]), in + at, n));
  }
  text.resize(written);
  return text;
}

namespace {

bool base64Digit(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

}  // namespace

long PLT1_DecodeBase64(const char* text, std::size_t length, unsigned char* out, std::size_t room) {
  // EVP_DecodeBlock would skip blanks and line ends around the text and read "=" anywhere as
  // a zero digit; such text is refused here first.
  while (length > 0 && text[length - 1] == '=') --length;
  // A single leftover digit carries 6 bits, too few for a byte.
  if (length % 4 == 1) return -1;
  for (std::size_t i = 0; i < length; ++i) {
    if (!base64Digit(static_cast<unsigned char>(text[i]))) return -1;
  }
  std::size_t whole = length / 4 * 4;
  std::size_t tail = length - whole;
  // A tail of 2 digits gives 1 byte, one of 3 gives 2. "TWFuTQ==" is 6 digits once stripped: whole
  // 4, tail 2, size 3 + 1 = 4.
  std::size_t size = whole / 4 * 3 + (tail > 0 ? tail - 1 : 0);
  if (size > room) return -1;
  if (whole > static_cast<std::size_t>(INT_MAX)) return -1;
  auto* digits = reinterpret_cast<const unsigned char*>(text);
  int full = static_cast<int>(whole / 4 * 3);
  if (whole > 0 && EVP_DecodeBlock(out, digits, static_cast<int>(whole)) != full) return -1;
  if (tail > 0) {
    // The last group padded to four digits: the decoded length counts a zero byte for each
    // "=", which are not part of the data.
    unsigned char group[4] = {'=', '=', '=', '='};
    std::memcpy(group, digits + whole, tail);
    unsigned char bytes[3];
    // Decoded into a local buffer because three bytes are always written, while out may have room
    // for only one or two more.
    int n = EVP_DecodeBlock(bytes, group, 4);
    if (n != 3) return -1;
    std::memcpy(out + full, bytes, static_cast<std::size_t>(n) - (4 - tail));
  }
  return static_cast<long>(size);
}
