/*
 * Keeps untyped values in a ring of elements that can be changed while iterators walk it. Public
 * operations take the list lock and then call helpers that expect it held, since one thread cannot
 * take it twice. Removal goes through removeEntry, which unlinks at once when no iterator is
 * registered and otherwise only flags the element; the last iterator to finish sweeps the flagged
 * ones.
 */
#include "foundation/zwblst.h"

#include <new>

#include "foundation/platform/trx1.h"
#include "foundation/zwbst.h"

LinkedListElem::LinkedListElem(void* value, LinkedListElem* before) : value_(value), removed_(0) {
  if (!before) {
    previous_ = this;
    next_ = this;
    return;
  }
  next_ = before;
  // Must be read before the next line overwrites it, or the old neighbour is lost.
  previous_ = before->previous_;
  before->previous_ = this;
  previous_->next_ = this;
}

LinkedListElem::~LinkedListElem() {
  next_->previous_ = previous_;
  previous_->next_ = next_;
}

LinkedList::LinkedList(DestroyFunc destroyFunc) : destroyFunc_(destroyFunc) {
  lock_ = new (std::nothrow) WSQL_Lock();
  ownLock_ = lock_ ? 1 : 0;
}

LinkedList::LinkedList(WSQL_Lock* lock, DestroyFunc destroyFunc)
    : lock_(lock), destroyFunc_(destroyFunc) {}

LinkedList::~LinkedList() {
  ZWB_TRACE_BLOCK("zwblst");
  {
    WSQL_LockGuard guard(this);
    if (iterators_ != 0) {
      ZWB_TRACE(TRX1_STATE | TRX1_DETAIL,
                "Deleting linked list %p with %d iterators still using it.",
                static_cast<void*>(this), static_cast<int>(iterators_));
      // With a nonzero count removeEntry would only flag elements and clearLocked would free none.
      iterators_ = 0;
    }
    clearLocked();
  }
  // The guard's block has ended, so the lock is released before it is deleted.
  if (ownLock_ && lock_) delete lock_;
}

int LinkedList::insertLocked(void* value, bool append) {
  auto* elem = new (std::nothrow) LinkedListElem(value, head_);
  if (!elem) return WSQL_LIST_NO_MEMORY;
  // Linking in front of the head puts the element at the tail of the ring: adding C to A, B gives
  // A, B, C, and moving head_ to C turns that into C, A, B.
  if (!head_ || !append) head_ = elem;
  ++entries_;
  return 0;
}

int LinkedList::AddEntry(void* value) {
  WSQL_LockGuard guard(this);
  return insertLocked(value, false);
}

int LinkedList::AppendEntry(void* value) {
  WSQL_LockGuard guard(this);
  return insertLocked(value, true);
}

LinkedListElem* LinkedList::findEntry(void* value) const {
  LinkedListElem* elem = head_;
  if (!elem) return nullptr;
  do {
    if (elem->Value() == value && !elem->Removed()) return elem;
    elem = elem->Next();
  } while (elem != head_);
  return nullptr;
}

void LinkedList::mark(LinkedListElem* elem) {
  elem->Remove();
  incrMark();
}

void LinkedList::removeEntry(LinkedListElem* elem) {
  if (iterators_ != 0) {
    if (elem->Removed()) return;
    // Counted out when flagged, so NumEntries drops at once and the later sweep must not subtract
    // again.
    --entries_;
    mark(elem);
    return;
  }
  if (!elem->Removed()) --entries_;
  if (elem->Next() == elem) {
    head_ = nullptr;
  } else if (elem == head_) {
    head_ = elem->Next();
  }
  // Runs with the list's lock held, if it has one, so the function must not call back into this
  // list.
  if (destroyFunc_) destroyFunc_(elem->Value());
  delete elem;
}

int LinkedList::RemoveEntry(void* value) {
  WSQL_LockGuard guard(this);
  LinkedListElem* elem = findEntry(value);
  if (!elem) return WSQL_NOT_FOUND;
  removeEntry(elem);
  return 0;
}

int LinkedList::ChangeValue(void* oldValue, void* newValue) {
  WSQL_LockGuard guard(this);
  LinkedListElem* elem = findEntry(oldValue);
  if (!elem) return WSQL_NOT_FOUND;
  // The old value is not passed to the destroy function.
  elem->SetValue(newValue);
  return 0;
}

void* LinkedList::RemoveFirst() {
  WSQL_LockGuard guard(this);
  if (!head_) return nullptr;
  LinkedListElem* elem = head_;
  // On a list with a destroy function the value is (now or later) destroyed by the removal,
  // so it is never handed out.
  void* value = destroyFunc_ ? nullptr : elem->Value();
  removeEntry(elem);
  return value;
}

bool LinkedList::OnList(void* value) {
  WSQL_LockGuard guard(this);
  return findEntry(value) != nullptr;
}

void LinkedList::clearLocked() {
  LinkedListElem* elem = head_;
  while (elem) {
    LinkedListElem* next = elem->Next();
    bool last = next == elem;
    removeEntry(elem);
    if (last) break;
    elem = next;
  }
}

void LinkedList::Clear() {
  WSQL_LockGuard guard(this);
  clearLocked();
}

void LinkedList::iteratorFinished() {
  --iterators_;
  if (iterators_ != 0 || marks_ == 0 || !head_) return;
  LinkedListElem* elem = head_;
  while (elem && marks_ != 0) {
    LinkedListElem* next = elem->Next();
    bool last = next == elem;
    if (elem->Removed()) {
      // removeEntry leaves marks_ alone once no iterator is left, so it is lowered here; the walk
      // stops at 0.
      decrMark();
      removeEntry(elem);
    }
    if (last) break;
    elem = next;
  }
  marks_ = 0;
}

LinkedListIter::LinkedListIter(LinkedList* list) : list_(list) {
  WSQL_LockGuard guard(list_);
  list_->newIterator();
}

LinkedListIter::~LinkedListIter() {
  WSQL_LockGuard guard(list_);
  list_->iteratorFinished();
}

void* LinkedListIter::Next() {
  WSQL_LockGuard guard(list_);
  auto advance = [this] {
    current_ = current_->Next();
    // The pass ends at its own first element, not at head_, which AddEntry may have moved
    // meanwhile.
    if (current_ == start_) current_ = nullptr;
  };
  if (current_) {
    advance();
  } else {
    start_ = current_ = list_->getHead();
  }
  while (current_ && current_->Removed()) advance();
  return current_ ? current_->Value() : nullptr;
}

int LinkedListIter::Remove() {
  WSQL_LockGuard guard(list_);
  if (!current_) return WSQL_NOT_FOUND;
  list_->removeEntry(current_);
  return 0;
}
