// Per-event-type delivery state of a session: the enabled mechanisms, the
// queues of VI_QUEUE and VI_SUSPEND_HNDLR, and the installed handlers.
//
// Ownership: a record owns its queues (and the contexts they hold) and its
// HndlrInfo entries. Threads: used under the library-wide critical section.
#pragma once

#include "core/Export.h"
#include "core/List.h"
#include "visa.h"

class Context;
class DumpDev;

// A ring buffer of context pointers; owns the contexts it holds.
class CVVISA_CLASS_EXPORT Queue {
 public:
  explicit Queue(ViInt32 capacity);
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Takes ownership on success only; the caller destroys a context that did
  // not fit, so the newest event is the one lost.
  ViStatus put(Context* context);
  // `*context` null (and VI_SUCCESS) when empty; ownership passes to the caller.
  ViStatus get(Context** context);
  // 1 when it was already empty, else 0 after destroying every held context.
  int discard();
  ViInt32 getCount() const { return count; }
  // The counts and indexes, then every held context, oldest first.
  void dump(DumpDev* dev);

  ViInt32 putIndex = 0;
  ViInt32 getIndex = 0;
  ViInt32 capacity;
  ViInt32 count = 0;
  ViBoolean overflow = VI_FALSE;
  Context** items;
};

// One installed handler.
struct HndlrInfo {
  ViHndlr handler;
  ViAddr userHandle;
};

class CVVISA_CLASS_EXPORT TypeIntrData {
 public:
  TypeIntrData() = default;
  ~TypeIntrData();
  TypeIntrData(const TypeIntrData&) = delete;
  TypeIntrData& operator=(const TypeIntrData&) = delete;

  // The enabled mechanisms, then the queues with their contexts.
  void dump(DumpDev* dev);

  ViUInt16 mechanisms = 0;
  Queue* queue = nullptr;
  Queue* suspendQueue = nullptr;
  // HndlrInfo pointers, most recently installed first.
  List handlers;
};
