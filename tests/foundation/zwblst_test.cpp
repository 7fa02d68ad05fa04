/*
 * Checks a linked list whose iterators may be live while entries are added and removed. Removing
 * an entry then only flags it, and the value goes to the list's destroy callback once the last
 * iterator has ended. The callback record notes the destroyed values, so the tests can check when
 * and in which order that happens.
 */
#include "foundation/zwblst.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/platform/trx1.h"

namespace {

std::vector<std::string> destroyed;
void record(void* v) { destroyed.push_back(static_cast<const char*>(v)); }

char a[] = "a", b[] = "b", c[] = "c";

std::string walk(LinkedList& list) {
  std::string out;
  LinkedListIter it(&list);
  while (void* v = it.Next()) out += static_cast<const char*>(v);
  return out;
}

TEST(LinkedList, EmptyList) {
  LinkedList list(nullptr, nullptr);
  EXPECT_EQ(list.RemoveFirst(), nullptr);
  // 5 is the status for a value that is not live on the list, whether it was never there or is
  // already flagged.
  EXPECT_EQ(list.RemoveEntry(a), 5);
  EXPECT_EQ(list.NumEntries(), 0);
  EXPECT_EQ(walk(list), "");
  LinkedListIter it(&list);
  EXPECT_EQ(it.Remove(), 5);
}

TEST(LinkedList, AppendKeepsOrderAddReverses) {
  LinkedList appended(nullptr, nullptr), added(nullptr, nullptr);
  for (char* v : {a, b, c}) {
    ASSERT_EQ(appended.AppendEntry(v), 0);
    ASSERT_EQ(added.AddEntry(v), 0);
  }
  EXPECT_EQ(walk(appended), "abc");
  EXPECT_EQ(walk(added), "cba");
  EXPECT_EQ(appended.RemoveFirst(), a);
  EXPECT_EQ(walk(appended), "bc");
  EXPECT_TRUE(appended.OnList(c));
  EXPECT_EQ(appended.ChangeValue(c, a), 0);
  EXPECT_EQ(walk(appended), "ba");
}

TEST(LinkedList, RemovalDuringIterationIsDeferredUntilLastIterator) {
  destroyed.clear();
  {
    LinkedList list(record);
    for (char* v : {a, b, c}) list.AppendEntry(v);
    // Kept on the heap so that the test can end this iterator by hand, after the second one has
    // gone.
    auto first = std::make_unique<LinkedListIter>(&list);
    {
      LinkedListIter second(&list);
      EXPECT_EQ(first->Next(), a);
      EXPECT_EQ(first->Next(), b);
      EXPECT_EQ(first->Remove(), 0);
      EXPECT_EQ(list.RemoveEntry(b), 5);  // already flagged: not live
      EXPECT_EQ(list.NumEntries(), 2);
      EXPECT_EQ(first->Next(), c);
      EXPECT_EQ(second.Next(), a);
      EXPECT_EQ(second.Next(), c);  // skips the flagged element
      EXPECT_EQ(list.RemoveEntry(a), 0);
    }
    // The second iterator has ended, but the first still holds the list, so neither flagged value
    // may be destroyed yet.
    EXPECT_TRUE(destroyed.empty());
    EXPECT_EQ(first->Next(), nullptr);
    EXPECT_EQ(first->Next(), c);  // a new pass starts at the head
    first.reset();
    // Destruction follows the order of the list, not of the removals: b was removed before a.
    EXPECT_EQ(destroyed, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(walk(list), "c");
  }
  EXPECT_EQ(destroyed.back(), "c");
}

TEST(LinkedList, ElementAddedDuringPassIsVisitedLast) {
  LinkedList list(nullptr, nullptr);
  list.AppendEntry(a);
  list.AppendEntry(b);
  LinkedListIter it(&list);
  EXPECT_EQ(it.Next(), a);
  // The new entry goes in at the head, behind the iterator, yet the current pass still delivers it
  // after b.
  list.AddEntry(c);
  EXPECT_EQ(it.Next(), b);
  EXPECT_EQ(it.Next(), c);
  EXPECT_EQ(it.Next(), nullptr);
}

void collect(void* context, const char* line) {
  static_cast<std::vector<std::string>*>(context)->push_back(line);
}

TEST(LinkedList, DestroyedWithLiveIteratorTracesAndFreesAll) {
  destroyed.clear();
  std::vector<std::string> lines;
  TRX1_SetSink(collect, &lines);
  TRX1_SetMask(TRX1_ERROR | TRX1_STATE);
  // Raw storage lets the test run the list's destructor by hand while an iterator is live. That
  // iterator is later freed without its own destructor, which would otherwise run against a dead
  // list.
  alignas(LinkedList) unsigned char storage[sizeof(LinkedList)];
  auto* list = new (storage) LinkedList(record);
  list->AppendEntry(a);
  list->AppendEntry(b);
  auto* it = new LinkedListIter(list);
  it->Next();
  it->Remove();
  list->~LinkedList();
  TRX1_SetSink(nullptr, nullptr);
  TRX1_SetMask(TRX1_ERROR);
  ::operator delete(static_cast<void*>(it));  // the iterator is abandoned, not finished
  EXPECT_EQ(destroyed, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("with 1 iterators still using it."), std::string::npos);
}

TEST(LinkedList, RemoveFirstNeverHandsOutADestroyedValue) {
  destroyed.clear();
  LinkedList list(record);
  list.AppendEntry(a);
  // With a destroy callback the list owns its values: the entry is removed and destroyed, and the
  // caller gets null instead of a dangling pointer. Without a callback the value itself comes
  // back, as for the appended list above.
  EXPECT_EQ(list.RemoveFirst(), nullptr);
  EXPECT_EQ(destroyed, std::vector<std::string>{"a"});
  EXPECT_EQ(list.NumEntries(), 0);
}

// Adds, removes and walks one locked list from eight threads.
TEST(LinkedList, ConcurrentUseOfALockedList) {
  static std::atomic<int> freed{0};
  constexpr int kThreads = 8, kRounds = 2000;
  {
    LinkedList list([](void* v) {
      delete static_cast<int*>(v);
      freed.fetch_add(1);
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&list, t] {
        std::vector<int*> mine;
        for (int i = 0; i < kRounds; ++i) {
          auto* v = new int(t * kRounds + i);
          ASSERT_EQ(list.AppendEntry(v), 0);
          mine.push_back(v);
          if (i % 3 == 0) {
            EXPECT_EQ(list.RemoveEntry(mine.back()), 0);
            mine.pop_back();
          }
          if (i % 50 == 0) {
            LinkedListIter it(&list);
            // Removed values are not freed while this iterator lives, so an address cannot be
            // reused within the pass and a repeat means an entry was visited twice.
            std::set<void*> seen;
            while (void* x = it.Next()) EXPECT_TRUE(seen.insert(x).second);
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    // Each thread removes the entries with i = 0, 3, 6 and so on, (2000 + 2) / 3 = 667 of them.
    // That leaves 1333 per thread and 10664 in all.
    int expectLive = kThreads * (kRounds - (kRounds + 2) / 3);
    EXPECT_EQ(list.NumEntries(), expectLive);
  }
  // The list's destructor frees the entries still live, so every one of the 16000 values is freed
  // exactly once.
  EXPECT_EQ(freed.load(), kThreads * kRounds);
}

}  // namespace
