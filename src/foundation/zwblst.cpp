#include "foundation/zwblst.h"

#include <new>

#include "foundation/platform/trx1.h"

LinkedListElem::LinkedListElem(void* value, LinkedListElem* before) : value_(value), removed_(0) {
  if (!before) {
    previous_ = this;
    next_ = this;
    return;
  }
  next_ = before;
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
  Lock();
  if (iterators_ != 0) {
    ZWB_TRACE(TRX1_STATE | TRX1_DETAIL, "Deleting linked list %p with %d iterators still using it.",
              static_cast<void*>(this), static_cast<int>(iterators_));
    iterators_ = 0;
  }
  clearLocked();
  Unlock();
  if (ownLock_ && lock_) delete lock_;
}

int LinkedList::insertLocked(void* value, bool append) {
  auto* elem = new (std::nothrow) LinkedListElem(value, head_);
  if (!elem) return 2;
  if (!head_ || !append) head_ = elem;
  ++entries_;
  return 0;
}

int LinkedList::AddEntry(void* value) {
  Lock();
  int rc = insertLocked(value, false);
  Unlock();
  return rc;
}

int LinkedList::AppendEntry(void* value) {
  Lock();
  int rc = insertLocked(value, true);
  Unlock();
  return rc;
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
  if (destroyFunc_) destroyFunc_(elem->Value());
  delete elem;
}

int LinkedList::RemoveEntry(void* value) {
  Lock();
  LinkedListElem* elem = findEntry(value);
  if (elem) removeEntry(elem);
  Unlock();
  return elem ? 0 : 5;
}

int LinkedList::ChangeValue(void* oldValue, void* newValue) {
  Lock();
  LinkedListElem* elem = findEntry(oldValue);
  if (elem) elem->SetValue(newValue);
  Unlock();
  return elem ? 0 : 5;
}

void* LinkedList::RemoveFirst() {
  Lock();
  void* value = nullptr;
  if (head_) {
    LinkedListElem* elem = head_;
    // On a list with a destroy function the value is (now or later) destroyed by the
    // removal, so it is never handed out.
    value = destroyFunc_ ? nullptr : elem->Value();
    removeEntry(elem);
  }
  Unlock();
  return value;
}

bool LinkedList::OnList(void* value) {
  Lock();
  bool found = findEntry(value) != nullptr;
  Unlock();
  return found;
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
  Lock();
  clearLocked();
  Unlock();
}

void LinkedList::iteratorFinished() {
  --iterators_;
  if (iterators_ != 0 || marks_ == 0 || !head_) return;
  LinkedListElem* elem = head_;
  while (elem && marks_ != 0) {
    LinkedListElem* next = elem->Next();
    bool last = next == elem;
    if (elem->Removed()) {
      decrMark();
      removeEntry(elem);
    }
    if (last) break;
    elem = next;
  }
  marks_ = 0;
}

LinkedListIter::LinkedListIter(LinkedList* list) : list_(list) {
  list_->Lock();
  list_->newIterator();
  list_->Unlock();
}

LinkedListIter::~LinkedListIter() {
  list_->Lock();
  list_->iteratorFinished();
  list_->Unlock();
}

void* LinkedListIter::Next() {
  list_->Lock();
  auto advance = [this] {
    current_ = current_->Next();
    if (current_ == start_) current_ = nullptr;
  };
  if (current_) {
    advance();
  } else {
    start_ = current_ = list_->getHead();
  }
  while (current_ && current_->Removed()) advance();
  void* value = current_ ? current_->Value() : nullptr;
  list_->Unlock();
  return value;
}

int LinkedListIter::Remove() {
  list_->Lock();
  int rc = 5;
  if (current_) {
    list_->removeEntry(current_);
    rc = 0;
  }
  list_->Unlock();
  return rc;
}
