/*
 * Holds the per-event-type delivery state: Queue is a fixed-capacity ring of owned Context
 * pointers, filled by put at putIndex and drained by get or discard from getIndex, with count
 * telling full from empty when the two indexes meet. TypeIntrData ties a mechanism bitmask to up
 * to two such queues and a list of HndlrInfo entries. It dumps them with nested indentation and
 * frees all of them when destroyed.
 */
#include "core/TypeIntrData.h"

#include <new>

#include "core/Context.h"
#include "core/DumpDev.h"
#include "os/Log.h"

Queue::Queue(ViInt32 slots)
    : capacity(slots), items(slots > 0 ? new (std::nothrow) Context*[slots]() : nullptr) {}

Queue::~Queue() {
  discard();
  delete[] items;
}

ViStatus Queue::put(Context* context) {
  if (!items) {
    return errLog(VI_ERROR_ALLOC, "Queue:q: Constructor failed to allocate memory");
  }
  // overflow makes only the first rejected put in a row log; later ones return the same error
  // quietly until a put succeeds or discard runs.
  if (count == capacity) {
    if (overflow) return VI_ERROR_SYSTEM_ERROR;
    overflow = VI_TRUE;
    return errLog(VI_ERROR_SYSTEM_ERROR, "Queue:q:  Full");
  }
  items[putIndex] = context;
  // Wraps to slot 0: with capacity 3, puts land at 0, 1 and 2, then at 0 again once a get has
  // freed it.
  putIndex = (putIndex + 1) % capacity;
  ++count;
  overflow = VI_FALSE;
  return VI_SUCCESS;
}

ViStatus Queue::get(Context** context) {
  if (count == 0) {
    *context = nullptr;
    errLog(VI_ERROR_SYSTEM_ERROR, "Queue:q:  Empty");
    return VI_SUCCESS;
  }
  *context = items[getIndex];
  // Clearing the slot keeps the ring from holding a pointer that the caller now owns.
  items[getIndex] = nullptr;
  getIndex = (getIndex + 1) % capacity;
  --count;
  return VI_SUCCESS;
}

int Queue::discard() {
  overflow = VI_FALSE;
  if (count == 0) return 1;
  while (count > 0) {
    // Destroys from the oldest entry forward, leaving getIndex equal to putIndex once count
    // reaches zero.
    delete items[getIndex];
    items[getIndex] = nullptr;
    getIndex = (getIndex + 1) % capacity;
    --count;
  }
  return 0;
}

void Queue::dump(DumpDev* dev) {
  if (!dev) return;
  dev->printf("Number of Elements = %d, Max Size = %d", static_cast<int>(count),
              static_cast<int>(capacity));
  dev->printf("Head Pointer = %d, Tail Pointer = %d", static_cast<int>(putIndex),
              static_cast<int>(getIndex));
  if (!items || capacity <= 0) return;
  // Starts at getIndex and wraps like get, so a ring with getIndex 2, putIndex 1 and count 2
  // prints slot 2, then slot 0.
  for (ViInt32 i = 0, at = getIndex; i < count; ++i, at = (at + 1) % capacity) {
    if (items[at]) items[at]->dump(dev);
  }
}

void TypeIntrData::dump(DumpDev* dev) {
  if (!dev) return;
  if (mechanisms == 0) {
    dev->printf("Disabled");
  } else {
    dev->printf("Mechanisms: %s%s%s", (mechanisms & VI_QUEUE) ? "VI_QUEUE " : "",
                (mechanisms & VI_HNDLR) ? "VI_HNDLR " : "",
                (mechanisms & VI_SUSPEND_HNDLR) ? "VI_SUSPEND_HNDLR " : "");
  }
  // Saved and restored so each queue dump starts three columns deeper and the caller's indent is
  // unchanged afterwards.
  const ViInt32 level = dev->indent;
  if (queue) {
    dev->printf("Queued Contexts");
    dev->indent += 3;
    queue->dump(dev);
    dev->indent = level;
  }
  if (suspendQueue) {
    dev->printf("Suspended Handler Contexts");
    dev->indent += 3;
    suspendQueue->dump(dev);
    dev->indent = level;
  }
}

TypeIntrData::~TypeIntrData() {
  mechanisms = 0;
  delete queue;
  queue = nullptr;
  delete suspendQueue;
  suspendQueue = nullptr;
  // First is read again after each Delete, so the loop ends when the list is empty; each HndlrInfo
  // is freed after it is unlinked.
  for (void* item = handlers.First(); item; item = handlers.First()) {
    handlers.Delete(item);
    delete static_cast<HndlrInfo*>(item);
  }
}
