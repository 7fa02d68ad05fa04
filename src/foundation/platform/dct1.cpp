/*
 * Wraps a std::map of untyped pointers, ordered by the caller's compare function, behind status
 * codes. The map stores the key pointers that keyOf returns, not copies. A cursor is a map
 * iterator one step past the item last returned; inserts leave it valid, and an erase invalidates
 * only iterators to the erased entry.
 */
#include "foundation/platform/dct1.h"

#include <new>

int DCT1_Create(DCT1_Tree* tree, DCT1_Compare compare, DCT1_KeyOf keyOf, DCT1_DestroyItem destroy) {
  if (!tree) return DCT1_BAD_TREE;
  *tree = nullptr;
  if (!compare || !keyOf) return DCT1_BAD_TREE;
  *tree = new (std::nothrow) DCT1_TreeRec(compare, keyOf, destroy);
  return *tree ? DCT1_OK : DCT1_NO_MEMORY;
}

void DCT1_Destroy(DCT1_Tree* tree) {
  if (!tree || !*tree) return;
  DCT1_TreeRec* rec = *tree;
  *tree = nullptr;
  // Items leave the map before they are destroyed: their keys live inside them.
  while (!rec->items.empty()) {
    auto it = rec->items.begin();
    void* item = it->second;
    rec->items.erase(it);
    if (rec->destroy) rec->destroy(item);
  }
  delete rec;
}

int DCT1_Find(DCT1_Tree tree, DCT1_Cursor* cursor, void* key, void** item) {
  *item = nullptr;
  if (!tree) return DCT1_BAD_TREE;
  auto it = tree->items.find(key);
  if (it == tree->items.end()) return DCT1_NOT_FOUND;
  *item = it->second;
  if (cursor) {
    cursor->tree = tree;
    cursor->next = std::next(it);
  }
  return DCT1_OK;
}

int DCT1_Insert(DCT1_Tree tree, DCT1_Cursor* cursor, void* item, int /*flags*/) {
  if (!tree || !item) return DCT1_BAD_TREE;
  try {
    auto [it, added] = tree->items.emplace(tree->keyOf(item), item);
    // emplace leaves a present entry alone, so on a duplicate neither the map nor the cursor
    // changes.
    if (!added) return DCT1_DUPLICATE;
    if (cursor) {
      cursor->tree = tree;
      cursor->next = std::next(it);
    }
    return DCT1_OK;
  } catch (const std::bad_alloc&) {
    return DCT1_NO_MEMORY;
  }
}

int DCT1_Delete(DCT1_Tree tree, void* key) {
  if (!tree) return DCT1_BAD_TREE;
  auto it = tree->items.find(key);
  if (it == tree->items.end()) return DCT1_NOT_FOUND;
  void* item = it->second;
  // Erased before the destroy call because the stored key, and perhaps the caller's key too, may
  // lie inside the item.
  tree->items.erase(it);
  if (tree->destroy) tree->destroy(item);
  return DCT1_OK;
}

void DCT1_Reset(DCT1_Tree tree, DCT1_Cursor* cursor) {
  cursor->tree = tree;
  // With a null tree, next stays as it was; DCT1_Next tests the tree first and then reports the
  // end.
  if (tree) cursor->next = tree->items.begin();
}

int DCT1_Next(DCT1_Cursor* cursor, void** item) {
  *item = nullptr;
  if (!cursor->tree || cursor->next == cursor->tree->items.end()) return DCT1_NOT_FOUND;
  *item = cursor->next->second;
  ++cursor->next;
  return DCT1_OK;
}

std::size_t DCT1_Count(DCT1_Tree tree) { return tree ? tree->items.size() : 0; }
