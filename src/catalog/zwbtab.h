// Catalog tables: a hub table's qualified SQL name, the object name clients use for it, the
// attribute file it came from, and its columns in file order.
#ifndef ZWB_CATALOG_ZWBTAB_H_
#define ZWB_CATALOG_ZWBTAB_H_

#include <atomic>
#include <string>

class LinkedList;
class WSQL_Column;

// Ownership: a table owns its columns (the column list's destroy function deletes them); the
// catalog owns the tables added to it. Texts returned are borrowed from the table. Names are
// kept whole, whatever their length.
// Thread-safety: safe from any thread. The column list has its own lock, so columns may be
// appended while other threads look columns up or walk the list.
class WSQL_Table {
 public:
  // An empty table, not dynamic; an empty or null object name becomes the qualified name.
  WSQL_Table(char const* qualifiedName, char const* objectName, char const* attributeFile);
  // Copies both names, the dynamic flag and every column (deep copies); the copy's attribute
  // file is empty.
  WSQL_Table(WSQL_Table const& other);
  WSQL_Table& operator=(WSQL_Table const&) = delete;
  virtual ~WSQL_Table();

  char const* TableName() const { return tableName_.c_str(); }
  char const* ObjectName() const { return objectName_.c_str(); }
  char const* AttributeFilename() const { return attributeFile_.c_str(); }
  // The part after the first ".", or the whole name.
  char const* UnqualifiedTableName() const { return tableName_.c_str() + unqualified_; }
  LinkedList* Columns() const { return columns_; }

  // Add at the end or at the front. Return 0, or 2 when out of memory (the caller then keeps
  // the column). On success the table owns the column.
  int AppendColumn(WSQL_Column* column);
  int InsertColumn(WSQL_Column* column);

  // First column whose column name, or attribute name, equals the given one without regard to
  // case; null when none. Columns without attribute name never match GetAttr.
  WSQL_Column* GetColumn(char const* columnName) const;
  WSQL_Column* GetAttr(char const* attributeName) const;

  // Set by the request engine on tables of its own (never on the catalog's) that take columns
  // learnt from results.
  void setDynamic(bool dynamic) { dynamic_.store(dynamic, std::memory_order_relaxed); }
  bool dynamicAdd() const { return dynamic_.load(std::memory_order_relaxed); }

  // Trace "Table: name[object]", then each column when `withColumns` is not 0.
  void Dump(int withColumns) const;

  static void destroyColumn(void* column);

 private:
  std::string tableName_;
  std::string objectName_;
  std::string attributeFile_;
  LinkedList* columns_;
  std::atomic<bool> dynamic_{false};
  std::size_t unqualified_ = 0;  // offset of the unqualified name in tableName_
};

#endif  // ZWB_CATALOG_ZWBTAB_H_
