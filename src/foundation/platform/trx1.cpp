/*
 * Decides which trace lines are wanted and writes them, one stamped line per record, to a file, to
 * standard error or to a sink. A caller's block caches the enabled mask and fetches it again
 * through TRX1_Sync when trx1_stamp has moved; the first fetch also reads the environment. Text is
 * formatted, charged to the calling thread's budget in writeLine and passed to writeStamped. The
 * mask, file and sink live in one Facility under its mutex, which configureLocked and
 * ensureConfigured expect to be held already; the budget is thread-local and needs no lock.
 */
#include "foundation/platform/trx1.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

// Starts at 1 while a block's own stamp starts at 0, so the first TRX1_On of a block finds them
// unequal and syncs.
std::atomic<unsigned> trx1_stamp{1};

namespace {

struct Facility {
  std::mutex mu;
  unsigned mask = TRX1_ERROR;
  FILE* file = stderr;
  // True only for a file opened here, so that standard error is never passed to fclose.
  bool ownFile = false;
  TRX1_Sink sink = nullptr;
  void* sinkContext = nullptr;
  bool configured = false;
};

// Bytes a request may write at the budgeted levels (0: no bound); set with the mask.
std::atomic<unsigned long long> gMaxPerRequest{TRX1_DEFAULT_MAX_PER_REQUEST};

// The calling thread's request budget.
struct Budget {
  bool active = false;
  bool spent = false;  // the notice has been written; budgeted lines are dropped
  unsigned long long used = 0;
};
thread_local Budget tBudget;

// Level 0 and any level with the error bit escape the budget: TRX1_FLOW is charged, TRX1_FLOW |
// TRX1_ERROR (0xC0) is not.
bool budgeted(unsigned level) { return level != 0 && (level & TRX1_ERROR) == 0; }

// True when a budgeted line may still be written (checked before it is formatted).
bool budgetOpen(unsigned level) { return !(budgeted(level) && tBudget.active && tBudget.spent); }

unsigned long long readMaxPerRequest() {
  const char* text = std::getenv("ZWB_TRACE_MAX_PER_REQUEST");
  if (!text || !*text) return TRX1_DEFAULT_MAX_PER_REQUEST;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text, &end, 10);
  // The number must fill the whole value: "0" gives 0, no bound, while "12k" stops at the k and
  // gives the default.
  return *end == '\0' ? value : TRX1_DEFAULT_MAX_PER_REQUEST;
}

Facility& facility() {
  static Facility* f = new Facility();  // never destroyed: trace may run during exit
  return *f;
}

// The caller holds f.mu. A file opened earlier is closed first; when the new one cannot be opened,
// lines go to standard error.
void configureLocked(Facility& f) {
  f.mask = TRX1_ParseMask(std::getenv("ZWB_TRACE"));
  gMaxPerRequest.store(readMaxPerRequest());
  if (f.ownFile && f.file) std::fclose(f.file);
  f.file = stderr;
  f.ownFile = false;
  if (const char* path = std::getenv("ZWB_TRACE_FILE"); path && *path) {
    if (FILE* out = std::fopen(path, "a")) {
      f.file = out;
      f.ownFile = true;
    }
  }
  f.configured = true;
}

void ensureConfigured(Facility& f) {
  if (!f.configured) configureLocked(f);
}

void writeStamped(TRX1_Block* block, int line, const char* text);

// Writes a line enabled by `level`, charging the thread's budget.
void writeLine(TRX1_Block* block, int line, const char* text, unsigned level) {
  if (budgeted(level) && tBudget.active) {
    if (tBudget.spent) return;
    unsigned long long limit = gMaxPerRequest.load(std::memory_order_relaxed);
    unsigned long long size = std::strlen(text);
    // The line that would cross the limit is replaced, not cut: with a limit of 100 and 90 used, a
    // text of 20 bytes would make 110, so only the notice goes out. Reaching exactly 100 is
    // allowed. The size is that of the text alone, without stamp and names, and the notice is not
    // charged.
    if (limit != 0 && tBudget.used + size > limit) {
      tBudget.spent = true;
      char notice[128];
      std::snprintf(notice, sizeof notice,
                    "Trace of this request reached %llu bytes; its further lines are dropped",
                    limit);
      writeStamped(block, line, notice);
      return;
    }
    tBudget.used += size;
  }
  writeStamped(block, line, text);
}

// Formats into `out` (TRX1_MAX_LINE + 1 bytes), cutting a longer text at a character boundary
// and ending it with "…(N bytes)". False when the format fails.
bool formatLine(char* out, const char* format, va_list args) {
  int n = std::vsnprintf(out, TRX1_MAX_LINE + 1, format, args);
  if (n < 0) return false;
  if (static_cast<std::size_t>(n) <= TRX1_MAX_LINE) return true;
  char tail[40];
  int t = std::snprintf(tail, sizeof tail, "\xE2\x80\xA6(%d bytes)", n);
  // For n = 5000 the tail takes 15 bytes, so keep starts at 4096 - 15 = 4081. It then moves back
  // while out[keep] is a UTF-8 continuation byte (10xxxxxx), so no character is split, and the
  // tail with its NUL still fits.
  std::size_t keep = TRX1_MAX_LINE - static_cast<std::size_t>(t);
  while (keep > 0 && (static_cast<unsigned char>(out[keep]) & 0xC0) == 0x80) --keep;
  std::memcpy(out + keep, tail, static_cast<std::size_t>(t) + 1);
  return true;
}

void writeStamped(TRX1_Block* block, int line, const char* text) {
  char stamp[96];
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03ld",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                local.tm_min, local.tm_sec, ts.tv_nsec / 1000000);
  std::string out;
  out.reserve(std::strlen(text) + 96);
  out += stamp;
  out += " [";
  out += std::to_string(static_cast<long>(syscall(SYS_gettid)));
  out += "] ";
  out += block->unit;
  out += ':';
  out += block->function;
  out += ':';
  out += std::to_string(line);
  out += ' ';
  out += text;
  Facility& f = facility();
  std::lock_guard<std::mutex> lock(f.mu);
  // The sink runs with the facility's mutex held, so it must not trace or call a function here
  // that takes that mutex: one thread cannot lock a std::mutex twice.
  if (f.sink) {
    f.sink(f.sinkContext, out.c_str());
    return;
  }
  out += '\n';
  // A single write under the lock keeps the lines of different threads from mixing, and the flush
  // hands each line to the system at once.
  std::fwrite(out.data(), 1, out.size(), f.file);
  std::fflush(f.file);
}

}  // namespace

unsigned TRX1_ParseMask(const char* text) {
  if (!text || !*text) return TRX1_ERROR;
  // Names can begin with a hex digit too: for "error" strtoul stops after the e, so the text goes
  // on to the name search. "0x90" is read whole and gives TRX1_STATE | TRX1_ERROR.
  if (std::isxdigit(static_cast<unsigned char>(text[0]))) {
    char* end = nullptr;
    unsigned long v = std::strtoul(text, &end, 16);
    if (end && *end == '\0') return static_cast<unsigned>(v & TRX1_ALL);
  }
  static const struct {
    const char* name;
    unsigned bit;
  } kNames[] = {{"detail", TRX1_DETAIL}, {"input", TRX1_INPUT}, {"catalog", TRX1_CATALOG},
                {"state", TRX1_STATE},   {"flow", TRX1_FLOW},   {"error", TRX1_ERROR},
                {"all", TRX1_ALL},       {"none", 0}};
  unsigned mask = 0;
  // Tells "none", which matches but adds no bit and so gives 0, from a text without a known name,
  // which gives the default.
  bool any = false;
  std::string s(text);
  size_t pos = 0;
  while (pos <= s.size()) {
    size_t comma = s.find_first_of(",| ", pos);
    if (comma == std::string::npos) comma = s.size();
    std::string word = s.substr(pos, comma - pos);
    for (auto& n : kNames) {
      if (strcasecmp(word.c_str(), n.name) == 0) {
        mask |= n.bit;
        any = true;
      }
    }
    pos = comma + 1;
  }
  return any ? mask : TRX1_ERROR;
}

void TRX1_Configure() {
  Facility& f = facility();
  {
    std::lock_guard<std::mutex> lock(f.mu);
    configureLocked(f);
  }
  // Moved only after the new mask is in place, so that a block seeing the new stamp fetches the
  // new mask.
  trx1_stamp.fetch_add(1);
}

void TRX1_SetMask(unsigned mask) {
  Facility& f = facility();
  {
    std::lock_guard<std::mutex> lock(f.mu);
    // Without this, a later first use would read the environment and overwrite the mask set here.
    ensureConfigured(f);
    f.mask = mask;
  }
  trx1_stamp.fetch_add(1);
}

unsigned TRX1_GetMask() {
  Facility& f = facility();
  std::lock_guard<std::mutex> lock(f.mu);
  ensureConfigured(f);
  return f.mask;
}

void TRX1_SetSink(TRX1_Sink sink, void* context) {
  Facility& f = facility();
  std::lock_guard<std::mutex> lock(f.mu);
  // Sinks are called under this same mutex, so once the function returns the former sink and its
  // context are no longer in use.
  f.sink = sink;
  f.sinkContext = context;
}

void TRX1_Sync(TRX1_Block* block) {
  // The stamp is read before the mask. If the mask changes in between, the block holds the new
  // mask with an old stamp and merely syncs again; the other order could pair an old mask with the
  // new stamp and keep it.
  unsigned stamp = trx1_stamp.load();
  block->flags.store(TRX1_GetMask(), std::memory_order_relaxed);
  block->stamp.store(stamp, std::memory_order_relaxed);
}

void TRX1_Event(TRX1_Block* block, int line, int kind, long result) {
  char text[64];
  if (kind == 0) {
    std::snprintf(text, sizeof text, "Entry");
  } else if (kind == 1) {
    std::snprintf(text, sizeof text, "Exit: 0x%lx", result);
  } else {
    std::snprintf(text, sizeof text, "Exit");
  }
  writeLine(block, line, text, TRX1_FLOW);
}

void TRX1_Printf(TRX1_Block* block, int line, const char* format, ...) {
  char text[TRX1_MAX_LINE + 1];
  va_list args;
  va_start(args, format);
  bool ok = formatLine(text, format, args);
  va_end(args);
  if (ok) writeLine(block, line, text, 0);
}

void TRX1_PrintLevel(TRX1_Block* block, int line, unsigned level, const char* format, ...) {
  if (!budgetOpen(level)) return;
  char text[TRX1_MAX_LINE + 1];
  va_list args;
  va_start(args, format);
  bool ok = formatLine(text, format, args);
  va_end(args);
  if (ok) writeLine(block, line, text, level);
}

void TRX1_Dump(TRX1_Block* block, int line, const void* address, std::size_t length, int flags) {
  const auto* bytes = static_cast<const unsigned char*>(address);
  const unsigned level = static_cast<unsigned>(flags);
  char row[128];
  // The budget is asked before each row, so a long dump stops once it is spent. A length of 20
  // gives two rows, at 00000000 and 00000010; the second pads its 12 absent bytes with blanks to
  // keep the text column aligned.
  for (std::size_t off = 0; off < length && budgetOpen(level); off += 16) {
    int n = std::snprintf(row, sizeof row, "%08zx ", off);
    std::string ascii;
    for (std::size_t i = off; i < off + 16; ++i) {
      if (i < length) {
        n += std::snprintf(row + n, sizeof row - n, "%02x", bytes[i]);
        ascii += std::isprint(bytes[i]) ? static_cast<char>(bytes[i]) : '.';
      } else {
        n += std::snprintf(row + n, sizeof row - n, "  ");
      }
      if ((i & 3) == 3) n += std::snprintf(row + n, sizeof row - n, " ");
    }
    std::snprintf(row + n, sizeof row - n, " %s", ascii.c_str());
    writeLine(block, line, row, level);
  }
}

int TRX1_Reopen() {
  Facility& f = facility();
  std::lock_guard<std::mutex> lock(f.mu);
  ensureConfigured(f);
  if (f.ownFile && f.file) std::fclose(f.file);
  f.file = stderr;
  f.ownFile = false;
  const char* path = std::getenv("ZWB_TRACE_FILE");
  if (!path || !*path) return 0;
  FILE* out = std::fopen(path, "a");
  if (!out) return 8;
  f.file = out;
  f.ownFile = true;
  return 0;
}

// Clears the used count and the spent mark, so the thread's next request gets the full bound and a
// notice of its own.
void TRX1_BeginRequest() { tBudget = Budget{true, false, 0}; }

void TRX1_EndRequest() { tBudget = Budget{}; }
