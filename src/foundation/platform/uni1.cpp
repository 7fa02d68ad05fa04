// Unicode text on ICU's C API, loaded on first use.
#include "foundation/platform/uni1.h"

#include <unicode/ustdio.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>
#include <unicode/uvernum.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "foundation/platform/plt1lib.h"
#include "foundation/platform/trx1.h"

namespace {

// The functions used, each named as in the headers; ICU's headers rename them with the
// version suffix of the build's ICU, and the symbol names are taken from that renaming.
struct IcuApi {
  decltype(&u_uastrncpy) uastrncpy;
  decltype(&u_strToUTF8) strToUTF8;
  decltype(&u_strFromUTF8WithSub) strFromUTF8WithSub;
  decltype(&u_fadopt) fadopt;
  decltype(&u_fputs) fputs;
  decltype(&u_fflush) fflush;
  decltype(&u_fclose) fclose;
};

struct Loaded {
  IcuApi api{};
  // UNI1_Load takes an empty text as success and otherwise passes it on as the reason.
  std::string failure;
};

// Two steps are needed because # does not expand its argument: the outer macro lets ICU's renaming
// act first, and the inner one then quotes the renamed symbol.
#define ZWB_ICU_SYMBOL_TEXT(renamed) #renamed
#define ZWB_ICU_SYMBOL(name) ZWB_ICU_SYMBOL_TEXT(name)

// The static is initialized once, with concurrent first callers waiting for it. A failed load is
// kept as well, so it is not tried again in this process.
const Loaded& load() {
  static const Loaded loaded = [] {
    ZWB_TRACE_FUNC("uni1");
    Loaded l;
    // libicuio brings libicuuc; its handle finds the functions of both.
    PLT1_Library lib("ZWB_LIBICU", "libicuio.so." U_ICU_VERSION_SHORT);
    IcuApi& a = l.api;
    lib.Bind(&a.uastrncpy, ZWB_ICU_SYMBOL(u_uastrncpy));
    lib.Bind(&a.strToUTF8, ZWB_ICU_SYMBOL(u_strToUTF8));
    lib.Bind(&a.strFromUTF8WithSub, ZWB_ICU_SYMBOL(u_strFromUTF8WithSub));
    lib.Bind(&a.fadopt, ZWB_ICU_SYMBOL(u_fadopt));
    lib.Bind(&a.fputs, ZWB_ICU_SYMBOL(u_fputs));
    lib.Bind(&a.fflush, ZWB_ICU_SYMBOL(u_fflush));
    lib.Bind(&a.fclose, ZWB_ICU_SYMBOL(u_fclose));
    l.failure = lib.Settle("No Unicode conversion");
    return l;
  }();
  return loaded;
}

#undef ZWB_ICU_SYMBOL
#undef ZWB_ICU_SYMBOL_TEXT

// Does not look at the failure text: the pointers may be called only after UNI1_Load returned
// true.
const IcuApi& api() { return load().api; }

// Every local code page gives at most one UTF-16 unit per byte.
std::vector<UChar> localUnits(const char* text) {
  size_t n = std::strlen(text);
  std::vector<UChar> units(n + 1);
  api().uastrncpy(units.data(), text, static_cast<int32_t>(n + 1));
  // The copy ends with a NUL only if there is room left for one, so the last unit is set in any
  // case.
  units[n] = 0;
  return units;
}

}  // namespace

bool UNI1_Load(std::string* failure) {
  const Loaded& l = load();
  if (failure != nullptr) *failure = l.failure;
  return l.failure.empty();
}

std::u16string UNI1_FromLocal(const char* text) { return localUnits(text).data(); }

std::u16string UNI1_FromUtf8(const char* text) {
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  // This call only measures: without a buffer it sets length and leaves an overflow status. The
  // status must be reset below, since ICU functions return at once when given a failure.
  api().strFromUTF8WithSub(nullptr, 0, &length, text, -1, 0xfffd, nullptr, &status);
  std::vector<UChar> units(static_cast<size_t>(length) + 1);
  status = U_ZERO_ERROR;
  api().strFromUTF8WithSub(units.data(), static_cast<int32_t>(units.size()), &length, text, -1,
                           0xfffd, nullptr, &status);
  if (U_FAILURE(status)) return {};
  return std::u16string(units.data(), static_cast<size_t>(length));
}

bool UNI1_LocalToUtf8(const char* text, std::string* out) {
  std::vector<UChar> units = localUnits(text);
  // A UTF-16 unit needs at most 3 bytes of UTF-8 (a surrogate pair takes 4 for its two units).
  // Five units thus get 3 * 5 + 1 = 16 bytes, the last for the NUL.
  std::vector<char> utf8(3 * (units.size() - 1) + 1, '\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  api().strToUTF8(utf8.data(), static_cast<int32_t>(utf8.size()), &length, units.data(), -1,
                  &status);
  if (U_FAILURE(status)) return false;
  out->assign(utf8.data(), static_cast<size_t>(length));
  return true;
}

long UNI1_FirstNonUtf8(std::string_view text) {
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    // Kept because U8_NEXT moves i past the sequence: for "ab" followed by the byte FF the result
    // is 2.
    int32_t at = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);  // a macro of the header: no call into the library
    if (c < 0) return at;
  }
  return -1;
}

void UNI1_ReplaceAll(std::u16string* text, std::u16string_view from, std::u16string_view to) {
  // Going on behind the inserted text keeps the loop finite when `to` contains `from`: "a" to "aa"
  // turns "aba" into "aabaa".
  for (size_t at = text->find(from); at != std::u16string::npos;
       at = text->find(from, at + to.size())) {
    text->replace(at, from.size(), to);
  }
}

UNI1_LineWriter::UNI1_LineWriter(FILE* file)
    : file_(file), out_(api().fadopt(file, nullptr, "UTF-8")) {}

// After Close both members are null and nothing is left to do. The plain fclose serves a file that
// ICU did not adopt; an adopted one is closed by ICU's fclose.
UNI1_LineWriter::~UNI1_LineWriter() {
  if (out_ != nullptr) {
    api().fclose(static_cast<UFILE*>(out_));
  } else if (file_ != nullptr) {
    std::fclose(file_);
  }
}

bool UNI1_LineWriter::Put(std::u16string_view line) {
  // A view need not end with a NUL, which fputs relies on, hence the copy.
  std::u16string terminated(line);
  return api().fputs(terminated.c_str(), static_cast<UFILE*>(out_)) != U_EOF;
}

bool UNI1_LineWriter::Close() {
  if (out_ == nullptr) return false;
  UFILE* out = static_cast<UFILE*>(out_);
  api().fflush(out);
  // ICU's buffer has just gone to the FILE; now stdio's goes to the system, and fsync to the disk.
  // ferror also catches a write that failed earlier. The file is closed whatever the outcome, and
  // a second Close returns false.
  bool ok = std::fflush(file_) == 0 && !std::ferror(file_) && fsync(fileno(file_)) == 0;
  api().fclose(out);
  out_ = nullptr;
  file_ = nullptr;
  return ok;
}
