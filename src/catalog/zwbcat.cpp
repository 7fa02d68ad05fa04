/*
 * Keeps the tables in a tree keyed by qualified name, with two side indexes that find them by
 * unqualified name and by object name. One reader-writer lock covers all three: lookups share it,
 * while adding and removing hold it alone and change the tree and the indexes together. Lookups
 * return plain pointers after the lock is released, so a table may be used only as long as nobody
 * removes it. The process-wide catalog is created on demand by WSQL_EnsureCatalog and filled once
 * through WSQL_GetCatalog, which runs the attribute parser.
 */
#include "catalog/zwbcat.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "catalog/zwbatrp.h"
#include "catalog/zwbtab.h"
#include "foundation/platform/plt1.h"
#include "foundation/platform/trx1.h"
#include "foundation/zwbutil.h"

namespace {

std::atomic<WSQL_Catalog*> gCatalog{nullptr};
// Creation has its own mutex, apart from the once-block for loading, because the parser asks for
// the catalog while that block is still running.
std::mutex gCatalogCreate;
PLT1_Once gCatalogOnce;

// Folds ASCII letters only, as WSQL_CaseCompare does in the C locale, without a locale call
// per character.
unsigned char foldUpper(char c) {
  auto u = static_cast<unsigned char>(c);
  return u >= 'a' && u <= 'z' ? static_cast<unsigned char>(u - ('a' - 'A')) : u;
}

bool keyOrder(WSQL_Table* a, WSQL_Table* b) {
  return std::strcmp(a->TableName(), b->TableName()) < 0;
}

// Keeps a group sorted by qualified name, so its front does not depend on load order: with A.T and
// B.T loaded either way, a lookup of T gives A.T.
void groupAdd(std::vector<WSQL_Table*>* group, WSQL_Table* table) {
  group->insert(std::lower_bound(group->begin(), group->end(), table, keyOrder), table);
}

template <class Map>
void groupRemove(Map* map, std::string_view key, WSQL_Table* table) {
  auto it = map->find(key);
  if (it == map->end()) return;
  auto& group = it->second;
  group.erase(std::remove(group.begin(), group.end(), table), group.end());
  // No empty group may stay in a map, because the lookups take front() of whatever group they
  // find.
  if (group.empty()) map->erase(it);
}

}  // namespace

bool WSQL_Catalog::CaseLess::operator()(std::string_view a, std::string_view b) const {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char ca = foldUpper(a[i]);
    unsigned char cb = foldUpper(b[i]);
    if (ca != cb) return ca < cb;
  }
  // When the common part is equal the shorter text sorts first: "abc" comes before "ABCD", while
  // "abc" and "ABC" are equal.
  return a.size() < b.size();
}

int WSQL_Catalog::compareTables(void* a, void* b) {
  // Qualified names match byte for byte, so case counts in GetTable. The attribute parser stores
  // both parts in upper case.
  return std::strcmp(static_cast<char const*>(a), static_cast<char const*>(b));
}

void* WSQL_Catalog::getTableName(void* table) {
  return const_cast<char*>(static_cast<WSQL_Table*>(table)->TableName());
}

void WSQL_Catalog::destroyTable(void* table) { delete static_cast<WSQL_Table*>(table); }

WSQL_Catalog::WSQL_Catalog() {
  ZWB_TRACE_BLOCK("zwbcat");
  // The tree reads its key out of the table itself, so a table's name must not change while it is
  // in the tree. It also gets the function that deletes a table.
  int rc = DCT1_Create(&tree_, compareTables, getTableName, destroyTable);
  if (rc != 0) ZWB_TRACE(TRX1_ERROR, "Unable to create tree stc=%d", rc);
}

WSQL_Catalog::~WSQL_Catalog() { DCT1_Destroy(&tree_); }

WSQL_Table* WSQL_Catalog::GetTable(char const* qualifiedName) {
  if (!qualifiedName) return nullptr;
  std::shared_lock guard(lock_);
  void* item = nullptr;
  // The status is not needed: `item` stays null when nothing is found, and that is the answer.
  DCT1_Find(tree_, nullptr, const_cast<char*>(qualifiedName), &item);
  return static_cast<WSQL_Table*>(item);
}

WSQL_Table* WSQL_Catalog::GetUnqualifiedTable(char const* name) {
  if (!name) return nullptr;
  std::shared_lock guard(lock_);
  auto it = byUnqualified_.find(std::string_view(name));
  return it == byUnqualified_.end() ? nullptr : it->second.front();
}

WSQL_Table* WSQL_Catalog::GetTableByObject(char const* objectName) {
  if (!objectName) return nullptr;
  std::shared_lock guard(lock_);
  auto it = byObject_.find(std::string_view(objectName));
  return it == byObject_.end() ? nullptr : it->second.front();
}

void WSQL_Catalog::indexLocked(WSQL_Table* table) {
  groupAdd(&byUnqualified_[table->UnqualifiedTableName()], table);
  auto it = byObject_.find(std::string_view(table->ObjectName()));
  if (it == byObject_.end()) it = byObject_.emplace(table->ObjectName(), Group{}).first;
  groupAdd(&it->second, table);
}

void WSQL_Catalog::unindexLocked(WSQL_Table* table) {
  groupRemove(&byUnqualified_, table->UnqualifiedTableName(), table);
  groupRemove(&byObject_, table->ObjectName(), table);
}

int WSQL_Catalog::AddTable(WSQL_Table* table) {
  if (!table) return DCT1_BAD_TREE;
  std::unique_lock guard(lock_);
  try {
    indexLocked(table);
  } catch (const std::bad_alloc&) {
    // Memory may run out between the two indexes or just after an empty group was made. Removal
    // ignores a table that is not there and drops empty groups, so it undoes any such
    // half-finished state.
    unindexLocked(table);
    return DCT1_NO_MEMORY;
  }
  int rc = DCT1_Insert(tree_, nullptr, table, 0);
  // A table the tree refuses must leave the indexes too. On any nonzero return the caller still
  // owns the table, as addItem relies on.
  if (rc != 0) unindexLocked(table);
  return rc;
}

int WSQL_Catalog::removeLocked(WSQL_Table* table) {
  // The indexes are cleaned first because they are searched by the table's own names, which are
  // gone once the tree deletes it.
  unindexLocked(table);
  return DCT1_Delete(tree_, getTableName(table));
}

int WSQL_Catalog::RemoveTable(char const* qualifiedName) {
  if (!qualifiedName) return DCT1_NOT_FOUND;
  std::unique_lock guard(lock_);
  void* item = nullptr;
  int rc = DCT1_Find(tree_, nullptr, const_cast<char*>(qualifiedName), &item);
  if (rc != 0) return rc;
  return removeLocked(static_cast<WSQL_Table*>(item));
}

int WSQL_Catalog::RemoveAttributeFile(char const* fileName) {
  if (!fileName) return 0;
  std::unique_lock guard(lock_);
  int rc = 0;
  DCT1_Cursor cursor;
  DCT1_Reset(tree_, &cursor);
  void* item = nullptr;
  while (DCT1_Next(&cursor, &item) == 0) {
    auto* table = static_cast<WSQL_Table*>(item);
    if (WSQL_CaseCompare(table->AttributeFilename(), fileName) == 0) rc = removeLocked(table);
  }
  return rc;
}

void WSQL_Catalog::Dump(int withColumns) {
  ForEachTable([withColumns](WSQL_Table* table) { table->Dump(withColumns); });
}

int WSQL_Catalog::NumTables() {
  std::shared_lock guard(lock_);
  return static_cast<int>(DCT1_Count(tree_));
}

void WSQL_Catalog::ForEachTable(const std::function<void(WSQL_Table*)>& visit) {
  // The shared lock is held through all the visits, so `visit` must not add or remove tables:
  // those calls need the lock alone.
  std::shared_lock guard(lock_);
  DCT1_Cursor cursor;
  DCT1_Reset(tree_, &cursor);
  void* item = nullptr;
  while (DCT1_Next(&cursor, &item) == 0) visit(static_cast<WSQL_Table*>(item));
}

WSQL_Catalog* WSQL_EnsureCatalog() {
  WSQL_Catalog* catalog = gCatalog.load(std::memory_order_acquire);
  if (catalog) return catalog;
  std::lock_guard guard(gCatalogCreate);
  // Another thread may have created the catalog while this one waited. The mutex already orders
  // the two, so a relaxed load is enough.
  catalog = gCatalog.load(std::memory_order_relaxed);
  if (!catalog) {
    catalog = new (std::nothrow) WSQL_Catalog();
    // The release store pairs with the acquire loads, so a reader sees a fully built catalog.
    // After a failed allocation null is stored and the next call tries again.
    gCatalog.store(catalog, std::memory_order_release);
  }
  return catalog;
}

// Neither creates nor loads, so the result may be null or a catalog that is still being filled.
WSQL_Catalog* WSQL_CurrentCatalog() { return gCatalog.load(std::memory_order_acquire); }

void WSQL_InitCatalog(void*) {
  // A catalog that already exists counts as loaded, so one that a caller created and filled itself
  // is not mixed with the default directory's files.
  if (gCatalog.load(std::memory_order_acquire)) return;
  WSQL_AttrParser parser;
  parser.parseDir(nullptr);
}

WSQL_Catalog* WSQL_GetCatalog() {
  if (!PLT1_OnceDone(&gCatalogOnce)) {
    PLT1_InitializeOnce(&gCatalogOnce, WSQL_InitCatalog, nullptr, "zwbutil", 181);
  }
  return gCatalog.load(std::memory_order_acquire);
}
