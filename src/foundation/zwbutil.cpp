#include "foundation/zwbutil.h"

#include <limits.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "foundation/platform/plt1.h"

namespace {

int upper(char c) { return std::toupper(static_cast<unsigned char>(c)); }

bool itemIs(const char* p, const char* code) {
  return upper(p[0]) == upper(code[0]) && upper(p[1]) == upper(code[1]);
}

// Classifies one two-letter item; -1 is an error ("mm" without a year or hour before it).
int itemCode(const char* p, int previous) {
  if (itemIs(p, "yy")) return 1;
  if (itemIs(p, "mo")) return 2;
  if (itemIs(p, "mm")) return previous == 1 ? 2 : previous == 4 ? 5 : -1;
  if (itemIs(p, "dd")) return 3;
  if (itemIs(p, "hh")) return 4;
  if (itemIs(p, "mi")) return 5;
  if (itemIs(p, "ss")) return 6;
  return 0;
}

}  // namespace

int WSQL_CaseCompare(char const* a, char const* b) {
  for (;; ++a, ++b) {
    int d = upper(*a) - upper(*b);
    if (d != 0 || *a == '\0') return d;
  }
}

int WSQL_NCaseCompare(char const* a, char const* b, unsigned long n) {
  for (; n > 0; --n, ++a, ++b) {
    int d = upper(*a) - upper(*b);
    if (d != 0 || *a == '\0') return d;
  }
  return 0;
}

char* WSQL_Strdup(char const* s, int length) {
  if (!s) return nullptr;
  size_t n = length > 0 ? static_cast<size_t>(length) : std::strlen(s);
  auto* copy = static_cast<char*>(std::malloc(n + 1));
  if (!copy) return nullptr;
  std::memcpy(copy, s, n);
  copy[n] = '\0';
  return copy;
}

char* WSQL_CopyUnpad(char* dest, char* src, int length) {
  size_t n = length > 0 ? strnlen(src, static_cast<size_t>(length)) : std::strlen(src);
  char* out = dest ? dest : src;
  WSQL_CopyTrimmed(out, n, src, n);
  return out;
}

std::size_t WSQL_CopyTrimmed(char* out, std::size_t width, char const* value, std::size_t length) {
  std::size_t n = length < width ? length : width;
  while (n > 0 && value[n - 1] == ' ') --n;
  if (n > 0 && out != value) std::memmove(out, value, n);
  out[n] = '\0';
  return n;
}

int WSQL_CheckRelativeName(char const* name) {
  if (!name || !*name || name[0] == '/' || std::strstr(name, "..")) return 6;
  for (char const* part = name;; ++part) {
    // Each component is a plain, visible name: no "." or ".." step, no hidden file (the
    // export work files and records), no empty step ("a//b"), no trailing "/".
    if (*part == '\0' || *part == '/' || *part == '.') return 6;
    part = std::strchr(part, '/');
    if (!part) return 0;
  }
}

bool WSQL_PathInsideDirectory(char const* path, char const* directory) {
  char root[PATH_MAX];
  // A directory that does not exist holds nothing: what is opened below it fails anyway.
  if (!::realpath(*directory ? directory : ".", root)) return true;
  // The deepest part of the path that exists (a file to be created has no real path yet).
  std::string existing = path;
  char real[PATH_MAX];
  while (!::realpath(existing.c_str(), real)) {
    if (errno != ENOENT && errno != ENOTDIR) return false;
    size_t slash = existing.find_last_of('/');
    // Shortened in place: GCC 12 at -O3 reports a false -Wrestrict for assigning a literal.
    if (slash == std::string::npos) {
      existing.assign(1, '.');
    } else if (slash == 0) {
      existing.erase(1);
    } else {
      existing.erase(slash);
    }
  }
  size_t length = std::strlen(root);
  if (std::strcmp(root, "/") == 0) return true;
  return std::strncmp(real, root, length) == 0 && (real[length] == '\0' || real[length] == '/');
}

int WSQL_DirectoryPath(char const* directory, char const* name, char* path, size_t size) {
  if (WSQL_CheckRelativeName(name) != 0) return 6;
  int n = *directory ? std::snprintf(path, size, "%s/%s", directory, name)
                     : std::snprintf(path, size, "%s", name);
  if (n < 0 || static_cast<size_t>(n) >= size) return 7;
  // A symbolic link on the way that leads out of the directory is refused like "..".
  return WSQL_PathInsideDirectory(path, directory) ? 0 : 6;
}

int parseDateTimeVariable(char* name, dateTimeVariableParms* parms) {
  std::memset(parms, 0, sizeof *parms);
  parms->varStart = -1;
  char* first = std::strchr(name, '$');
  char* second = first ? std::strchr(first + 1, '$') : nullptr;
  if (!second) return 5;
  parms->varStart = static_cast<int16_t>(first - name);
  parms->varEnd = static_cast<uint16_t>(second + 1 - name);
  const char* p = first + 1;
  int previous = 0;
  while (parms->itemCount < 6) {
    if (*p == '$') {
      parms->varEnd = static_cast<uint16_t>(p + 1 - name);
      return 0;
    }
    // An item holds two characters before the closing "$": a "$" inside it ends nothing and
    // would let the items run past the variable, so the name is refused.
    if (p[0] == '\0' || p[1] == '\0' || p[1] == '$') return 6;
    int code = itemCode(p, previous);
    if (code < 0) return 6;
    parms->itemCodes[parms->itemCount++] = static_cast<unsigned char>(code);
    previous = code;
    p += 2;
  }
  return 0;
}

int insertDateTimeValue(char* name, char* result, dateTimeVariableParms* parms, size_t resultSize) {
  if (resultSize == 0) return 7;
  size_t length = std::strlen(name);
  size_t out = 0;
  bool fits = true;
  // Appends `count` bytes while they fit before the terminator.
  auto put = [&](const char* text, size_t count) {
    if (count > resultSize - 1 - out) {
      count = resultSize - 1 - out;
      fits = false;
    }
    std::memcpy(result + out, text, count);
    out += count;
  };
  // Parameters that do not describe a variable inside this name (not filled by
  // parseDateTimeVariable for it) leave the name unchanged.
  bool variable = parms->varStart >= 0 && static_cast<size_t>(parms->varStart) < length &&
                  parms->varEnd > parms->varStart && parms->varEnd <= length &&
                  parms->itemCount <= 6 &&
                  static_cast<size_t>(parms->varStart) + 2 + 2u * parms->itemCount <= parms->varEnd;
  if (!variable) {
    put(name, length);
    result[out] = '\0';
    return fits ? 0 : 7;
  }
  put(name, static_cast<size_t>(parms->varStart));
  PLT1_Time now{};
  PLT1_GetTime(&now);
  tm local{};
  zbxreltm(now.seconds, &local);
  const char* item = name + parms->varStart + 1;
  for (int i = 0; i < parms->itemCount; ++i, item += 2) {
    int value = 0;
    switch (parms->itemCodes[i]) {
      case 1: value = local.tm_year % 100; break;
      case 2: value = local.tm_mon + 1; break;
      case 3: value = local.tm_mday; break;
      case 4: value = local.tm_hour; break;
      case 5: value = local.tm_min; break;
      case 6: value = local.tm_sec; break;
      default:
        // An unknown item keeps its own two characters.
        put(item, 2);
        continue;
    }
    char digits[16];
    std::snprintf(digits, sizeof digits, "%02d", value);
    put(digits, 2);
  }
  put(name + parms->varEnd, length - parms->varEnd);
  result[out] = '\0';
  return fits ? 0 : 7;
}

void genTimeStamp(char* buffer) {
  PLT1_Time now{};
  PLT1_GetTime(&now);
  tm local{};
  zbxreltm(now.seconds, &local);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%1d%02d%02d%02d%02d%02d%02d000",
                (local.tm_year / 100) % 10, local.tm_year % 100, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::memcpy(buffer, stamp, 16);
  buffer[16] = '\0';
}

extern "C" char x2c(char* hex) {
  auto digit = [](char c) {
    return c > '@' ? (static_cast<unsigned char>(c) & 0xDF) - 55 : c - '0';
  };
  return static_cast<char>(digit(hex[0]) * 16 + digit(hex[1]));
}

extern "C" void WSQL_UnescapeURL(char* text) {
  char* out = text;
  for (char* in = text; *in; ++in) {
    if (*in == '+') {
      *out++ = ' ';
    } else if (*in == '%' && in[1] != '\0' && in[2] != '\0') {
      // A "%" without two characters after it is kept as it is.
      *out++ = x2c(in + 1);
      in += 2;
    } else {
      *out++ = *in;
    }
  }
  *out = '\0';
}

extern "C" int WSQL_ParseQueryString(char* query, WSQL_QueryPair* pairs, int maximum) {
  int count = 0;
  char* rest = query;
  while (count < maximum && rest && *rest) {
    char* name = rest;
    char* amp = std::strchr(rest, '&');
    if (amp) {
      *amp = '\0';
      rest = amp + 1;
    } else {
      rest = nullptr;
    }
    char* eq = std::strchr(name, '=');
    char* value;
    if (eq) {
      *eq = '\0';
      value = eq + 1;
      WSQL_UnescapeURL(value);
    } else {
      value = name + std::strlen(name);
    }
    pairs[count].name = name;
    pairs[count].value = value;
    ++count;
  }
  return count;
}
