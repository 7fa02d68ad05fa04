/*
 * Builds, copies and searches the columns of a table and the value pairs attached to them. A pair
 * can be filled in one step or half by half, and a half counts as missing while its first byte is
 * zero. Pairs hang on a column through a list that deletes them, so deleting the column releases
 * its whole list.
 */
#include "catalog/zwbcol.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/platform/trx1.h"
#include "foundation/zwblst.h"
#include "foundation/zwbst.h"
#include "foundation/zwbutil.h"

namespace {

void copyBounded(char* dest, char const* src) {
  // At most 79 bytes are copied, so the terminator fits the 80-byte array: a 100-byte text keeps
  // its first 79 and the zero lands in dest[79].
  std::size_t n = strnlen(src, WSQL_Enum::kEnumValueMax);
  std::memcpy(dest, src, n);
  dest[n] = '\0';
}

}  // namespace

WSQL_Enum::WSQL_Enum(char const* vale, char const* vali) {
  ZWB_TRACE_BLOCK("zwbatrp");
  // Both halves must start empty, since Complete() and the add methods test only the first byte.
  vale_[0] = '\0';
  vali_[0] = '\0';
  bool haveVale = vale && *vale;
  bool haveVali = vali && *vali;
  if (haveVale) copyBounded(vale_, vale);
  if (haveVali) copyBounded(vali_, vali);
  if (!haveVale && !haveVali) {
    ZWB_TRACE(TRX1_DETAIL, "Error: null or empty parms passed to constructor");
  }
}

WSQL_Enum::WSQL_Enum(WSQL_Enum const& other) {
  std::memcpy(vale_, other.vale_, sizeof vale_);
  std::memcpy(vali_, other.vali_, sizeof vali_);
}

WSQL_Enum::~WSQL_Enum() = default;

int WSQL_Enum::addVale(char const* vale) {
  ZWB_TRACE_BLOCK("zwbatrp");
  if (vale_[0] != '\0') {
    ZWB_TRACE(TRX1_DETAIL, "Error: vale value lost: %s", vale ? vale : "");
    return WSQL_NOT_FOUND;
  }
  // A null or empty text leaves this half unset, so the result is 5.
  if (vale) copyBounded(vale_, vale);
  return Complete() ? 0 : 5;
}

int WSQL_Enum::addVali(char const* vali) {
  ZWB_TRACE_BLOCK("zwbatrp");
  if (vali_[0] != '\0') {
    ZWB_TRACE(TRX1_DETAIL, "Error: vali value lost: %s", vali ? vali : "");
    return WSQL_NOT_FOUND;
  }
  if (vali) copyBounded(vali_, vali);
  return Complete() ? 0 : 5;
}

void destroy_WSQL_Enum(void* pair) { delete static_cast<WSQL_Enum*>(pair); }

LinkedList* WSQL_NewEnumList() { return new (std::nothrow) LinkedList(destroy_WSQL_Enum); }

WSQL_Column::WSQL_Column(char const* columnName, char const* attributeName, bool hidden)
    : columnName_(columnName ? columnName : ""),
      attributeName_(attributeName ? WSQL_Strdup(attributeName, 0) : nullptr),
      hidden_(hidden) {}

// The type goes through GetType() because std::atomic cannot be copied.
WSQL_Column::WSQL_Column(WSQL_Column const& other)
    : columnName_(other.columnName_),
      attributeName_(other.attributeName_ ? WSQL_Strdup(other.attributeName_, 0) : nullptr),
      type_(other.GetType()),
      hidden_(other.hidden_),
      scale_(other.scale_) {
  if (!other.enumList_) return;
  enumList_ = WSQL_NewEnumList();
  if (!enumList_) return;
  LinkedListIter it(other.enumList_);
  while (auto* pair = static_cast<WSQL_Enum*>(it.Next())) {
    auto* copy = new (std::nothrow) WSQL_Enum(*pair);
    // A pair the list did not accept still belongs to this loop; the walk goes on without it.
    if (copy && enumList_->AppendEntry(copy) != 0) delete copy;
  }
}

WSQL_Column::~WSQL_Column() {
  std::free(attributeName_);
  delete enumList_;
}

void WSQL_Column::SetEnums(LinkedList* enums) {
  // Without this test, passing the current list would delete it and then keep the dangling
  // pointer.
  if (enums == enumList_) return;
  delete enumList_;
  enumList_ = enums;
}

char* WSQL_Column::GetEnumeration(char* value) {
  if (!enumList_ || !value) return value;
  LinkedListIter it(enumList_);
  while (auto* pair = static_cast<WSQL_Enum*>(it.Next())) {
    if (WSQL_CaseCompare(pair->Vali(), value) == 0) return pair->Vale();
  }
  return value;
}

void WSQL_Column::Dump() const {
  ZWB_TRACE_BLOCK("zwbcol");
  ZWB_TRACE(TRX1_CATALOG, "--> %s[%s]", ColName(), attributeName_ ? attributeName_ : "");
}
