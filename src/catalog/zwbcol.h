// Catalog columns and enumeration pairs: the attribute name clients use for a hub column, its
// SQL type and scale, and the pairs that map stored values to display values.
#ifndef ZWB_CATALOG_ZWBCOL_H_
#define ZWB_CATALOG_ZWBCOL_H_

#include <atomic>
#include <cstddef>
#include <string>

class LinkedList;

// One enumeration pair: `vale`, the display value, and `vali`, the value stored in the hub.
// Each half holds at most kEnumValueMax characters (longer texts are cut).
// Thread-safety: immutable once complete; safe to read from any thread.
class WSQL_Enum {
 public:
  static constexpr std::size_t kEnumValueMax = 79;

  // Sets `vale` when given and not empty, and `vali` likewise; with neither, the pair stays
  // empty (traced).
  WSQL_Enum(char const* vale, char const* vali);
  WSQL_Enum(WSQL_Enum const& other);
  WSQL_Enum& operator=(WSQL_Enum const&) = delete;
  virtual ~WSQL_Enum();

  // Adds the other half. Returns 0 when the pair is now complete, 5 when it still lacks a
  // half (also when this half was already set: the new text is then lost, and traced).
  int addVale(char const* vale);
  int addVali(char const* vali);

  char* Vale() { return vale_; }
  char* Vali() { return vali_; }
  bool Complete() const { return vale_[0] != '\0' && vali_[0] != '\0'; }

 private:
  char vale_[kEnumValueMax + 1];
  char vali_[kEnumValueMax + 1];
};

// Destroy function of enumeration lists.
void destroy_WSQL_Enum(void* pair);
// A new list of WSQL_Enum with its own lock, owning its pairs; null when out of memory.
LinkedList* WSQL_NewEnumList();

// One column of a catalog table.
// Ownership: the column owns its attribute name and its enumeration list; a table owns its
// columns. Names are kept whole.
// Thread-safety: safe to read from any thread; the type may be updated by any thread (the
// request engine lets the columns of its own tables follow the hub's types; the catalog's
// columns keep the types of their attribute files). Enumeration lists carry their own lock.
class WSQL_Column {
 public:
  // Type 2, scale 0, no enumeration; the attribute name is copied when given.
  WSQL_Column(char const* columnName, char const* attributeName, bool hidden);
  // Deep copy: own attribute name and own copies of every enumeration pair.
  WSQL_Column(WSQL_Column const& other);
  WSQL_Column& operator=(WSQL_Column const&) = delete;
  virtual ~WSQL_Column();

  char const* ColName() const { return columnName_.c_str(); }
  // Null when the column has no attribute name.
  char const* AttrName() const { return attributeName_; }
  int GetType() const { return type_.load(std::memory_order_relaxed); }
  int GetScale() const { return scale_; }
  bool Hidden() const { return hidden_; }
  bool Enumerated() const { return enumList_ != nullptr; }
  LinkedList* Enums() const { return enumList_; }

  void SetType(int type) { type_.store(type, std::memory_order_relaxed); }
  void SetScale(int scale) { scale_ = scale; }
  // Takes ownership of `enums` (a list of WSQL_Enum); any previous list is deleted.
  void SetEnums(LinkedList* enums);

  // The display value of the first pair whose stored value equals `value` without regard to
  // case; `value` itself when none matches or the column is not enumerated. The text returned
  // is borrowed from the pair (or is `value`).
  char* GetEnumeration(char* value);

  // Trace "--> column[attribute]".
  void Dump() const;

 private:
  std::string columnName_;
  char* attributeName_ = nullptr;  // malloc'd copy, or null
  std::atomic<int> type_{2};
  bool hidden_;
  LinkedList* enumList_ = nullptr;
  int scale_ = 0;
};

#endif  // ZWB_CATALOG_ZWBCOL_H_
