// Ordered tree: items kept in the order of their keys, found by key, walked in key order.
// Used by the catalog for its table dictionary.
//
// Ownership: the tree owns its items; DCT1_Delete and DCT1_Destroy hand each removed item to
// the tree's destroy function. The key of an item is what `keyOf` returns for it and must stay
// unchanged while the item is in the tree.
// Thread-safety: a tree has no lock of its own. Lookups and walks may run concurrently with
// each other; insertions and removals need exclusive access (the caller's lock).
#ifndef ZWB_FOUNDATION_PLATFORM_DCT1_H_
#define ZWB_FOUNDATION_PLATFORM_DCT1_H_

#include <cstddef>
#include <map>

inline constexpr int DCT1_OK = 0;
inline constexpr int DCT1_NOT_FOUND = 5;  // no item of that key, or the end of a walk
inline constexpr int DCT1_DUPLICATE = 6;  // an item of that key is already present
inline constexpr int DCT1_NO_MEMORY = 7;
inline constexpr int DCT1_BAD_TREE = 8;  // a null tree or missing functions

// Compares two keys: negative, zero or positive.
using DCT1_Compare = int (*)(void* a, void* b);
// The key of an item.
using DCT1_KeyOf = void* (*)(void* item);
// Releases an item removed from the tree; may be null.
using DCT1_DestroyItem = void (*)(void* item);

struct DCT1_KeyLess {
  DCT1_Compare compare;
  bool operator()(void* a, void* b) const { return compare(a, b) < 0; }
};

struct DCT1_TreeRec {
  DCT1_TreeRec(DCT1_Compare compare, DCT1_KeyOf keyOf, DCT1_DestroyItem destroy)
      : items(DCT1_KeyLess{compare}), keyOf(keyOf), destroy(destroy) {}
  std::map<void*, void*, DCT1_KeyLess> items;  // key -> item
  DCT1_KeyOf keyOf;
  DCT1_DestroyItem destroy;
};
using DCT1_Tree = DCT1_TreeRec*;

// A position in a walk. It always points at the item after the one last returned, so the
// item last returned may be deleted while walking; any item may be inserted. Deleting another
// item that the cursor has not reached yet is not allowed during the walk.
struct DCT1_Cursor {
  DCT1_TreeRec* tree = nullptr;
  std::map<void*, void*, DCT1_KeyLess>::iterator next;
};

// Makes an empty tree. Returns 0, DCT1_BAD_TREE when an argument is missing, or
// DCT1_NO_MEMORY; `*tree` is null on failure.
int DCT1_Create(DCT1_Tree* tree, DCT1_Compare compare, DCT1_KeyOf keyOf, DCT1_DestroyItem destroy);
// Destroys every item and the tree; `*tree` becomes null. Cursors on it become unusable.
void DCT1_Destroy(DCT1_Tree* tree);
// Finds the item of `key`. Returns 0 with `*item` set, or DCT1_NOT_FOUND with `*item` null.
// A cursor, when given, continues after the found item.
int DCT1_Find(DCT1_Tree tree, DCT1_Cursor* cursor, void* key, void** item);
// Inserts an item under its key. Returns 0, DCT1_DUPLICATE (the tree keeps its item and the
// caller keeps the new one), DCT1_NO_MEMORY or DCT1_BAD_TREE. A cursor, when given,
// continues after the new item. `flags` is reserved (0).
int DCT1_Insert(DCT1_Tree tree, DCT1_Cursor* cursor, void* item, int flags);
// Removes the item of `key` and hands it to the destroy function. Returns 0 or
// DCT1_NOT_FOUND.
int DCT1_Delete(DCT1_Tree tree, void* key);
// Positions the cursor before the first item.
void DCT1_Reset(DCT1_Tree tree, DCT1_Cursor* cursor);
// The next item in key order. Returns 0 with `*item` set, or DCT1_NOT_FOUND at the end.
int DCT1_Next(DCT1_Cursor* cursor, void** item);
// Number of items.
std::size_t DCT1_Count(DCT1_Tree tree);

#endif  // ZWB_FOUNDATION_PLATFORM_DCT1_H_
