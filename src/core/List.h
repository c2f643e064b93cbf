// A singly linked list of untyped pointers with a cursor.
//
// Copies share the nodes: a copy raises the shared reference count and the
// last list to go frees the nodes (never the items). A copy is a read-only
// view for a walk; changing one list of a sharing group leaves the others'
// head, tail and count stale.
//
// Threads: none of its own; the lists the library keeps are used under the
// library-wide critical section.
#pragma once

#include "core/Export.h"
#include "visa.h"

struct ListNode {
  void* item;
  ListNode* next;
};

class CVVISA_CLASS_EXPORT List {
 public:
  List();
  List(const List& other);
  List& operator=(const List&) = delete;
  ~List();

  // Appends at the tail. 1 when the node cannot be allocated, else 0.
  int Insert(void* item);
  // Pushes at the head without touching the cached tail. 1 on allocation failure, else 0.
  int InsertFirst(void* item);
  // Removes the first node holding `item`; 1 when there is none, else 0. A
  // cursor on the removed node moves on to the next one.
  int Delete(void* item);

  // Cursor walk: First puts the cursor on the head, Next moves it on; each
  // returns the item under the cursor, or null at the end.
  void* First();
  void* Next();
  void* Current() const;

  ViUInt32 Count() const { return count; }

  ListNode* head = nullptr;
  ListNode* cursor = nullptr;
  ListNode* tail = nullptr;
  ViUInt32 count = 0;
  int* refCount = nullptr;
};
