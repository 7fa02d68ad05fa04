// The one container of the system: a circular, doubly linked list of untyped values with
// deferred removal while iterators exist, and an optional own or shared lock.
//
// Ownership: the list passes each value to its destroy function when the element is finally
// unlinked; it never copies or interprets values. Values are compared by pointer and are
// never null. Iterators must be destroyed before their list.
// Thread-safety: a list with a lock (own or shared) is safe from any thread; every public
// operation, each iterator step, and iterator registration run under the lock. A list built
// with a null lock is for one thread at a time.
#ifndef ZWB_FOUNDATION_ZWBLST_H_
#define ZWB_FOUNDATION_ZWBLST_H_

#include <cstdint>

#include "foundation/platform/plt1.h"

// Thin non-re-entrant mutual exclusion over the platform lock.
class WSQL_Lock {
 public:
  WSQL_Lock() { PLT1_InitializeLock(&lock_); }
  ~WSQL_Lock() { PLT1_DestroyLock(&lock_); }
  WSQL_Lock(const WSQL_Lock&) = delete;
  WSQL_Lock& operator=(const WSQL_Lock&) = delete;

  void Lock() { PLT1_GetLock(&lock_); }
  void Unlock() { PLT1_ReleaseLock(&lock_); }

 private:
  PLT1_Lock lock_;
};

// Holds a lock for the guard's scope, also when an exception leaves it. Works with any object
// that has Lock() and Unlock(): WSQL_Lock, LinkedList, a request's statement.
template <class Lockable>
class WSQL_LockGuard {
 public:
  explicit WSQL_LockGuard(Lockable* lockable) : lockable_(lockable) { lockable_->Lock(); }
  ~WSQL_LockGuard() { lockable_->Unlock(); }
  WSQL_LockGuard(const WSQL_LockGuard&) = delete;
  WSQL_LockGuard& operator=(const WSQL_LockGuard&) = delete;

 private:
  Lockable* lockable_;
};

class LinkedListElem {
 public:
  // Links the element immediately in front of `before`, or to itself when `before` is null.
  LinkedListElem(void* value, LinkedListElem* before);
  // Unlinks the element from its neighbours.
  ~LinkedListElem();
  LinkedListElem(const LinkedListElem&) = delete;
  LinkedListElem& operator=(const LinkedListElem&) = delete;

  void* Value() const { return value_; }
  void SetValue(void* value) { value_ = value; }
  LinkedListElem* Next() const { return next_; }
  void Next(LinkedListElem* next) { next_ = next; }
  LinkedListElem* Prev() const { return previous_; }
  void Prev(LinkedListElem* previous) { previous_ = previous; }
  void Remove() { removed_ = 1; }
  bool Removed() const { return removed_ != 0; }

 private:
  LinkedListElem* previous_;
  LinkedListElem* next_;
  void* value_;
  int32_t removed_;
};

class LinkedListIter;

class LinkedList {
 public:
  using DestroyFunc = void (*)(void*);

  // Empty list with its own lock (without one when the lock cannot be allocated).
  explicit LinkedList(DestroyFunc destroyFunc);
  // Empty list using `lock` (never destroyed by the list); null means no locking.
  LinkedList(WSQL_Lock* lock, DestroyFunc destroyFunc);
  // Unlinks every element (flagged or not), passing each value to the destroy function.
  virtual ~LinkedList();
  LinkedList(const LinkedList&) = delete;
  LinkedList& operator=(const LinkedList&) = delete;

  // Prepend. Returns 0, or 2 when no element could be allocated (list unchanged).
  int AddEntry(void* value);
  // Append at the tail. Returns 0, or 2 when no element could be allocated.
  int AppendEntry(void* value);
  // Removes the first live element holding `value`. Returns 0, or 5 when none holds it.
  int RemoveEntry(void* value);
  // Replaces the first live `oldValue` with `newValue`. Returns 0, or 5 when none holds it.
  int ChangeValue(void* oldValue, void* newValue);
  // Takes the head's value and removes the head; null when empty. The caller owns the value.
  // On a list with a destroy function the removed value goes to that function and null is
  // returned, so a destroyed value is never given out.
  void* RemoveFirst();
  bool OnList(void* value);
  // Removes every element; meant for a list without live iterators.
  void Clear();
  int NumEntries() const { return static_cast<int>(entries_); }

  // Internal operations shared with LinkedListIter.
  LinkedListElem* getHead() const { return head_; }
  void Lock() {
    if (lock_) lock_->Lock();
  }
  void Unlock() {
    if (lock_) lock_->Unlock();
  }
  void newIterator() { ++iterators_; }
  void iteratorFinished();
  void mark(LinkedListElem* elem);
  void incrMark() { ++marks_; }
  void decrMark() { --marks_; }
  LinkedListElem* findEntry(void* value) const;
  void removeEntry(LinkedListElem* elem);

 private:
  void clearLocked();
  int insertLocked(void* value, bool append);

  // Counters are 32 bits wide; lists here stay far below either limit.
  uint32_t marks_ = 0;
  uint32_t iterators_ = 0;
  uint16_t ownLock_ = 0;
  uint32_t entries_ = 0;
  LinkedListElem* head_ = nullptr;
  WSQL_Lock* lock_ = nullptr;
  DestroyFunc destroyFunc_ = nullptr;
};

// Walks a list; registers on construction, releases (and sweeps deferred removals when it is
// the last) on destruction. One thread at a time per iterator.
class LinkedListIter {
 public:
  explicit LinkedListIter(LinkedList* list);
  virtual ~LinkedListIter();
  LinkedListIter(const LinkedListIter&) = delete;
  LinkedListIter& operator=(const LinkedListIter&) = delete;

  // Value of the next live element, or null at the end of the pass (the following call
  // begins a new pass at the head).
  void* Next();
  // Removes the element last returned by Next (always deferred). Returns 0, or 5 when there
  // is none.
  int Remove();
  void Reset() {
    current_ = nullptr;
    start_ = nullptr;
  }

 private:
  LinkedListElem* current_ = nullptr;
  LinkedListElem* start_ = nullptr;
  LinkedList* list_;
};

#endif  // ZWB_FOUNDATION_ZWBLST_H_
