// Trace facility: per-function trace blocks, level bits, one line per record.
//
// The enabled mask comes from ZWB_TRACE (a hex mask such as "0x90", or level names such as
// "error,state"; default error only) and lines go to ZWB_TRACE_FILE (default standard error).
// Every function is safe from any thread. Trace never changes behaviour, and callers never
// pass a password: TRX1_PASSWORD_MASK stands in its place.
//
// Bounds: a line holds at most TRX1_MAX_LINE bytes of text (a longer one is cut and ends with
// "…(N bytes)", N the length it had), and the lines a thread writes between TRX1_BeginRequest
// calls hold at most ZWB_TRACE_MAX_PER_REQUEST bytes (default 1 MiB, 0 for no bound) at every
// level but error; the first line past it is replaced by one notice and the rest are dropped
// unformatted, so a request cannot make the trace cost more than its own size.
#ifndef ZWB_FOUNDATION_PLATFORM_TRX1_H_
#define ZWB_FOUNDATION_PLATFORM_TRX1_H_

#include <atomic>
#include <cstddef>

inline constexpr unsigned TRX1_DETAIL = 0x01;   // statements built, values read
inline constexpr unsigned TRX1_INPUT = 0x04;    // request method, query string, version
inline constexpr unsigned TRX1_CATALOG = 0x08;  // tables added to the catalog
inline constexpr unsigned TRX1_STATE = 0x10;    // allocations, settings taken, waits, signals
inline constexpr unsigned TRX1_FLOW = 0x40;     // entry and exit events
inline constexpr unsigned TRX1_ERROR = 0x80;    // every error path
inline constexpr unsigned TRX1_ALL = 0xFF;

inline constexpr const char* TRX1_PASSWORD_MASK = "xxxxxxx";

inline constexpr std::size_t TRX1_MAX_LINE = 4096;
inline constexpr unsigned long long TRX1_DEFAULT_MAX_PER_REQUEST = 1ull << 20;

// One static block per traced function. The cached flags are refreshed whenever the
// facility's stamp moves (the mask was changed).
struct TRX1_Block {
  const char* unit;
  const char* function;
  const char* built;
  std::atomic<unsigned> flags{0};
  std::atomic<unsigned> stamp{0};
};

extern std::atomic<unsigned> trx1_stamp;

// Refreshes the block's flags from the facility.
void TRX1_Sync(TRX1_Block* block);

inline bool TRX1_On(TRX1_Block* block, unsigned level) {
  if (block->stamp.load(std::memory_order_relaxed) != trx1_stamp.load(std::memory_order_relaxed)) {
    TRX1_Sync(block);
  }
  return (block->flags.load(std::memory_order_relaxed) & level) != 0;
}

// kind 0: entry; 1: exit with result; 2: exit without result. Flow lines count against the
// request's budget.
void TRX1_Event(TRX1_Block* block, int line, int kind, long result = 0);
// A line written whatever the level (outside the request's budget).
void TRX1_Printf(TRX1_Block* block, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// A line enabled by `level`: counted against the request's budget unless it has the error bit.
void TRX1_PrintLevel(TRX1_Block* block, int line, unsigned level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// A hex dump, 16 bytes a line; `flags` are the level bits that enabled it (0: not budgeted).
void TRX1_Dump(TRX1_Block* block, int line, const void* address, std::size_t length, int flags);

// Starts the calling thread's trace budget for one request; TRX1_EndRequest ends it (lines
// outside a request are not budgeted).
void TRX1_BeginRequest();
void TRX1_EndRequest();

// Re-reads ZWB_TRACE and ZWB_TRACE_FILE.
void TRX1_Configure();
// Closes and opens again ZWB_TRACE_FILE (after a log rotation moved it); the mask is kept.
// Returns 0, or 8 when the file cannot be opened (the trace then goes to standard error).
int TRX1_Reopen();
// Sets the enabled mask directly (tests, hosts).
void TRX1_SetMask(unsigned mask);
unsigned TRX1_GetMask();
// Parses a ZWB_TRACE value: hex mask or comma-separated level names. Returns the default
// (error only) for an empty or unreadable value.
unsigned TRX1_ParseMask(const char* text);

// Test seam: every formatted line (without its newline) goes to the sink instead of the
// file while one is set. Pass null to restore the file.
using TRX1_Sink = void (*)(void* context, const char* line);
void TRX1_SetSink(TRX1_Sink sink, void* context);

// Records flow entry on construction and exit on destruction.
class TRX1_Flow {
 public:
  TRX1_Flow(TRX1_Block* block, int line) : block_(block), line_(line) {
    if (TRX1_On(block_, TRX1_FLOW)) TRX1_Event(block_, line_, 0);
  }
  ~TRX1_Flow() {
    if (TRX1_On(block_, TRX1_FLOW)) TRX1_Event(block_, line_, 2);
  }
  TRX1_Flow(const TRX1_Flow&) = delete;
  TRX1_Flow& operator=(const TRX1_Flow&) = delete;

 private:
  TRX1_Block* block_;
  int line_;
};

// Declares the function's trace block and records its flow events.
#define ZWB_TRACE_FUNC(unit)                                                  \
  [[maybe_unused]] static TRX1_Block zwb_trace_block_{unit, __func__, __DATE__ " " __TIME__}; \
  TRX1_Flow zwb_trace_flow_(&zwb_trace_block_, __LINE__)

// Declares the block only (for hot paths where flow events are not wanted).
#define ZWB_TRACE_BLOCK(unit) \
  [[maybe_unused]] static TRX1_Block zwb_trace_block_{unit, __func__, __DATE__ " " __TIME__}

#define ZWB_TRACE_ON(level) TRX1_On(&zwb_trace_block_, (level))

// One trace line guarded by a level bit (or several: any one enables it).
#define ZWB_TRACE(level, ...)                                             \
  do {                                                                    \
    if (TRX1_On(&zwb_trace_block_, (level)))                              \
      TRX1_PrintLevel(&zwb_trace_block_, __LINE__, (level), __VA_ARGS__); \
  } while (0)

#define ZWB_TRACE_DUMP(level, address, length)                              \
  do {                                                                      \
    if (TRX1_On(&zwb_trace_block_, (level)))                                \
      TRX1_Dump(&zwb_trace_block_, __LINE__, (address), (length), (level)); \
  } while (0)

#endif  // ZWB_FOUNDATION_PLATFORM_TRX1_H_
