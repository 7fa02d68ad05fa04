/*
 * Exercises an ordered tree that holds caller-allocated items and reaches them through callbacks
 * for comparison, key and destruction. The fixture builds a five-item tree before each test and
 * clears the shared log that the destroy callback appends to, so a test can tell which items were
 * released and in what order. Cursors serve both full walks and stepping on from a found item.
 */
#include "foundation/platform/dct1.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct Item {
  explicit Item(std::string k) : key(std::move(k)) {}
  std::string key;
};

std::vector<std::string> destroyed;

int compare(void* a, void* b) {
  return std::strcmp(static_cast<char const*>(a), static_cast<char const*>(b));
}
// The key points into the item's own string, so it is valid no longer than the item.
void* keyOf(void* item) { return const_cast<char*>(static_cast<Item*>(item)->key.c_str()); }
void destroy(void* item) {
  destroyed.push_back(static_cast<Item*>(item)->key);
  delete static_cast<Item*>(item);
}

std::string walk(DCT1_Tree tree) {
  std::string out;
  DCT1_Cursor cursor;
  DCT1_Reset(tree, &cursor);
  void* item = nullptr;
  while (DCT1_Next(&cursor, &item) == 0) out += static_cast<Item*>(item)->key + " ";
  return out;
}

class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    destroyed.clear();
    ASSERT_EQ(DCT1_Create(&tree_, compare, keyOf, destroy), 0);
    for (const char* k : {"m", "b", "x", "B", "a"})
      ASSERT_EQ(DCT1_Insert(tree_, nullptr, new Item(k), 0), 0);
  }
  void TearDown() override { DCT1_Destroy(&tree_); }
  DCT1_Tree tree_ = nullptr;
};

TEST_F(TreeTest, OrderFindAndDuplicates) {
  // strcmp puts upper case first: B is 66 and a is 97 in ASCII.
  EXPECT_EQ(walk(tree_), "B a b m x ");
  void* item = nullptr;
  char key[] = "m";
  DCT1_Cursor cursor;
  ASSERT_EQ(DCT1_Find(tree_, &cursor, key, &item), 0);
  EXPECT_EQ(static_cast<Item*>(item)->key, "m");
  ASSERT_EQ(DCT1_Next(&cursor, &item), 0);  // the cursor goes on after the found item
  EXPECT_EQ(static_cast<Item*>(item)->key, "x");
  EXPECT_EQ(DCT1_Next(&cursor, &item), DCT1_NOT_FOUND);
  EXPECT_EQ(item, nullptr);
  char absent[] = "M";
  EXPECT_EQ(DCT1_Find(tree_, nullptr, absent, &item), DCT1_NOT_FOUND);

  // This item lives on the stack, so a refused insert must not pass it to destroy, which would
  // delete it.
  Item dup("b");
  EXPECT_EQ(DCT1_Insert(tree_, nullptr, &dup, 0), DCT1_DUPLICATE);
  EXPECT_EQ(DCT1_Count(tree_), 5u);
  EXPECT_EQ(DCT1_Delete(tree_, absent), DCT1_NOT_FOUND);
  EXPECT_TRUE(destroyed.empty());
}

TEST_F(TreeTest, DeleteTheCurrentItemWhileWalking) {
  DCT1_Cursor cursor;
  DCT1_Reset(tree_, &cursor);
  void* item = nullptr;
  std::string seen;
  while (DCT1_Next(&cursor, &item) == 0) {
    auto* it = static_cast<Item*>(item);
    seen += it->key;
    if (it->key != "m") {
      // The key is copied because deletion frees the item that holds it.
      std::string key = it->key;
      EXPECT_EQ(DCT1_Delete(tree_, key.data()), 0);
    }
    // The two keys seen are B and a, so c is still ahead and turns up after b.
    if (seen.size() == 2) DCT1_Insert(tree_, nullptr, new Item("c"), 0);  // after the cursor
  }
  EXPECT_EQ(seen, "Babcmx");
  EXPECT_EQ(walk(tree_), "m ");
  EXPECT_EQ(destroyed, (std::vector<std::string>{"B", "a", "b", "c", "x"}));
}

TEST_F(TreeTest, DestroyReleasesEveryItem) {
  DCT1_Destroy(&tree_);
  EXPECT_EQ(tree_, nullptr);
  EXPECT_EQ(destroyed.size(), 5u);
  DCT1_Destroy(&tree_);  // a second destroy is harmless
  void* item = nullptr;
  char key[] = "a";
  EXPECT_EQ(DCT1_Find(nullptr, nullptr, key, &item), DCT1_BAD_TREE);
  EXPECT_EQ(DCT1_Insert(nullptr, nullptr, &item, 0), DCT1_BAD_TREE);
  DCT1_Tree bad = nullptr;
  EXPECT_EQ(DCT1_Create(&bad, nullptr, keyOf, destroy), DCT1_BAD_TREE);
  EXPECT_EQ(bad, nullptr);
}

}  // namespace
