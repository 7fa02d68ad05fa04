#include "catalog/zwbtab.h"

#include <cstring>
#include <new>

#include "catalog/zwbcol.h"
#include "foundation/platform/trx1.h"
#include "foundation/zwblst.h"

namespace {

std::size_t unqualifiedOffset(const std::string& name) {
  std::size_t dot = name.find('.');
  return dot == std::string::npos ? 0 : dot + 1;
}

// Equality without regard to ASCII case, as WSQL_CaseCompare == 0 in the C locale, without a
// locale call per character (column lookups are linear walks on every request).
bool caseEqual(char const* a, char const* b) {
  for (;; ++a, ++b) {
    auto ca = static_cast<unsigned char>(*a);
    auto cb = static_cast<unsigned char>(*b);
    if (ca != cb) {
      if ((ca | 0x20) != (cb | 0x20)) return false;
      unsigned char lower = ca | 0x20;
      if (lower < 'a' || lower > 'z') return false;
    }
    if (ca == '\0') return true;
  }
}

}  // namespace

void WSQL_Table::destroyColumn(void* column) { delete static_cast<WSQL_Column*>(column); }

WSQL_Table::WSQL_Table(char const* qualifiedName, char const* objectName, char const* attributeFile)
    : tableName_(qualifiedName ? qualifiedName : ""),
      objectName_(objectName && *objectName ? objectName : tableName_),
      attributeFile_(attributeFile ? attributeFile : ""),
      columns_(new LinkedList(destroyColumn)),
      unqualified_(unqualifiedOffset(tableName_)) {}

WSQL_Table::WSQL_Table(WSQL_Table const& other)
    : tableName_(other.tableName_),
      objectName_(other.objectName_),
      columns_(new LinkedList(destroyColumn)),
      dynamic_(other.dynamicAdd()),
      unqualified_(other.unqualified_) {
  LinkedListIter it(other.columns_);
  while (auto* column = static_cast<WSQL_Column*>(it.Next())) {
    auto* copy = new WSQL_Column(*column);
    if (columns_->AppendEntry(copy) != 0) delete copy;
  }
}

WSQL_Table::~WSQL_Table() { delete columns_; }

int WSQL_Table::AppendColumn(WSQL_Column* column) { return columns_->AppendEntry(column); }

int WSQL_Table::InsertColumn(WSQL_Column* column) { return columns_->AddEntry(column); }

namespace {

// The first live column for which `match` holds, found in one hold of the list's lock (these
// lookups run several times on every request; a walk by iterator takes the lock per step).
template <class Match>
WSQL_Column* findColumn(LinkedList* columns, Match match) {
  WSQL_LockGuard guard(columns);
  LinkedListElem* head = columns->getHead();
  LinkedListElem* elem = head;
  if (!elem) return nullptr;
  do {
    auto* column = static_cast<WSQL_Column*>(elem->Value());
    if (!elem->Removed() && match(column)) return column;
    elem = elem->Next();
  } while (elem != head);
  return nullptr;
}

}  // namespace

WSQL_Column* WSQL_Table::GetColumn(char const* columnName) const {
  if (!columnName) return nullptr;
  return findColumn(columns_, [columnName](WSQL_Column* column) {
    return caseEqual(column->ColName(), columnName);
  });
}

WSQL_Column* WSQL_Table::GetAttr(char const* attributeName) const {
  if (!attributeName) return nullptr;
  return findColumn(columns_, [attributeName](WSQL_Column* column) {
    return column->AttrName() && caseEqual(column->AttrName(), attributeName);
  });
}

void WSQL_Table::Dump(int withColumns) const {
  ZWB_TRACE_BLOCK("zwbtab");
  ZWB_TRACE(TRX1_CATALOG, "Table: %s[%s]", TableName(), ObjectName());
  if (!withColumns) return;
  LinkedListIter it(columns_);
  while (auto* column = static_cast<WSQL_Column*>(it.Next())) column->Dump();
}
