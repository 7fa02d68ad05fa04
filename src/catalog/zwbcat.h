// The attribute catalog: the process-wide dictionary of hub tables, keyed by qualified name
// (application.table), with lookups by unqualified name and by object name.
#ifndef ZWB_CATALOG_ZWBCAT_H_
#define ZWB_CATALOG_ZWBCAT_H_

#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/platform/dct1.h"

class WSQL_Table;

// Ownership: the catalog owns every table added to it and deletes it when the table is
// removed or the catalog is destroyed. Tables returned by lookups are borrowed and stay valid
// until they are removed (tables from attribute files are never removed during normal
// operation). Only the attribute file parser adds to it: what a request learns (tables the
// files do not describe, result and filter columns) lives in that request's own table.
// Thread-safety: safe from any thread. A reader-writer lock inside the catalog lets lookups
// run together while additions and removals exclude them.
class WSQL_Catalog {
 public:
  // Creates the tree; on failure the catalog stays empty and refuses additions.
  WSQL_Catalog();
  // Destroys every table.
  virtual ~WSQL_Catalog();
  WSQL_Catalog(WSQL_Catalog const&) = delete;
  WSQL_Catalog& operator=(WSQL_Catalog const&) = delete;

  // Exact, case-sensitive lookup by qualified name; null when absent.
  WSQL_Table* GetTable(char const* qualifiedName);
  // First table in key order whose name after the first "." equals `name` exactly.
  WSQL_Table* GetUnqualifiedTable(char const* name);
  // First table in key order whose object name equals `objectName` without regard to case.
  WSQL_Table* GetTableByObject(char const* objectName);

  // Inserts the table. Returns 0 (the catalog now owns it), DCT1_DUPLICATE when a table of
  // that name is present, or another DCT1_ status; on failure the caller keeps the table.
  int AddTable(WSQL_Table* table);
  // Removes and deletes the table. Returns 0 or DCT1_NOT_FOUND.
  int RemoveTable(char const* qualifiedName);
  // Removes every table whose attribute file equals `fileName` without regard to case.
  // Returns the status of the last removal, 0 when none matched.
  int RemoveAttributeFile(char const* fileName);

  // Writes each table (and its columns when `withColumns` is not 0) to the trace.
  void Dump(int withColumns);

  // Number of tables.
  int NumTables();
  // Calls `visit` for each table in key order, under the shared lock: `visit` may use the
  // tables and their columns but must not call the catalog.
  void ForEachTable(const std::function<void(WSQL_Table*)>& visit);

  // Functions given to the tree.
  static int compareTables(void* a, void* b);
  static void* getTableName(void* table);
  static void destroyTable(void* table);

 private:
  // Case-blind ordering consistent with WSQL_CaseCompare equality.
  struct CaseLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
  };
  // Tables sharing one unqualified or object name, in key order.
  using Group = std::vector<WSQL_Table*>;

  void indexLocked(WSQL_Table* table);
  void unindexLocked(WSQL_Table* table);
  int removeLocked(WSQL_Table* table);

  DCT1_Tree tree_ = nullptr;
  std::map<std::string, Group, std::less<>> byUnqualified_;
  std::map<std::string, Group, CaseLess> byObject_;
  std::shared_mutex lock_;  // guards the tree and both indexes
};

// Creates the process-wide catalog when it does not exist yet and returns it (null when out
// of memory). Safe from any thread.
WSQL_Catalog* WSQL_EnsureCatalog();
// The process-wide catalog as it is now, without loading; null before the first load.
WSQL_Catalog* WSQL_CurrentCatalog();

#endif  // ZWB_CATALOG_ZWBCAT_H_
