/*
 * Keeps a cursor list whose copies share nodes. The constructor allocates a reference count of 1,
 * each copy raises it, and the destructor frees the nodes only when the count falls to zero.
 * Insert relies on a cached tail that InsertFirst (into an empty list) and Delete (of the last
 * node) leave null; it finds the tail again by walking from the head.
 */
#include "core/List.h"

#include <new>

// If the nothrow allocation fails, refCount is null and the destructor frees the nodes at once.
List::List() : refCount(new (std::nothrow) int(1)) {}

List::List(const List& other)
    : head(other.head),
      cursor(nullptr),
      tail(other.tail),
      count(other.count),
      refCount(other.refCount) {
  if (refCount) ++*refCount;
}

List::~List() {
  // Example: with two sharers, the first destructor drops 2 to 1 and returns, and the second drops
  // 1 to 0 and frees.
  if (refCount && --*refCount >= 1) return;
  delete refCount;
  ListNode* node = head;
  while (node) {
    ListNode* next = node->next;
    delete node;
    node = next;
  }
}

int List::Insert(void* item) {
  ListNode* node = new (std::nothrow) ListNode{item, nullptr};
  if (!node) return 1;
  // No cached tail but nodes present: walk to the last node before appending.
  if (!tail && head) {
    tail = head;
    while (tail->next) tail = tail->next;
  }
  if (tail) {
    tail->next = node;
  } else {
    head = node;
  }
  tail = node;
  ++count;
  return 0;
}

int List::InsertFirst(void* item) {
  ListNode* node = new (std::nothrow) ListNode{item, head};
  if (!node) return 1;
  head = node;
  ++count;
  return 0;
}

int List::Delete(void* item) {
  ListNode* previous = nullptr;
  ListNode* node = head;
  while (node && node->item != item) {
    previous = node;
    node = node->next;
  }
  if (!node) return 1;
  if (previous) {
    previous->next = node->next;
  } else {
    head = node->next;
  }
  if (cursor == node) cursor = node->next;
  // The tail is dropped rather than moved back to its predecessor; the next Insert walks to find
  // it.
  if (tail == node) tail = nullptr;
  --count;
  delete node;
  return 0;
}

void* List::First() {
  cursor = head;
  return Current();
}

void* List::Next() {
  if (cursor) cursor = cursor->next;
  return Current();
}

void* List::Current() const { return cursor ? cursor->item : nullptr; }
