#include "core/TypeIntrData.h"

#include <new>

#include "core/Context.h"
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
  if (count == capacity) {
    if (overflow) return VI_ERROR_SYSTEM_ERROR;
    overflow = VI_TRUE;
    return errLog(VI_ERROR_SYSTEM_ERROR, "Queue:q:  Full");
  }
  items[putIndex] = context;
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
  items[getIndex] = nullptr;
  getIndex = (getIndex + 1) % capacity;
  --count;
  return VI_SUCCESS;
}

int Queue::discard() {
  overflow = VI_FALSE;
  if (count == 0) return 1;
  while (count > 0) {
    delete items[getIndex];
    items[getIndex] = nullptr;
    getIndex = (getIndex + 1) % capacity;
    --count;
  }
  return 0;
}

TypeIntrData::~TypeIntrData() {
  mechanisms = 0;
  delete queue;
  queue = nullptr;
  delete suspendQueue;
  suspendQueue = nullptr;
  for (void* item = handlers.First(); item; item = handlers.First()) {
    handlers.Delete(item);
    delete static_cast<HndlrInfo*>(item);
  }
}
