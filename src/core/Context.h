// Event contexts: the objects that describe one event to the caller, held by
// handle during a handler call or after viWaitOnEvent.
//
// Ownership: a context is owned by exactly one of an event queue, the handler
// dispatch, its session's `contexts` list (then `parent` is that session), or
// nobody. Its destructor leaves the parent's list and frees its handle.
// Threads: used under the library-wide critical section.
#pragma once

#include "core/Object.h"

class Session;

class CVVISA_CLASS_EXPORT Context : public Object {
 public:
  Context() = default;

  ~Context() override;                   // 0
  ViInt32 objType() override;            // 1
  ViStatus dump(DumpDev* dev) override;  // 2
  ViStatus enterFunc() override;         // 6
  ViStatus exitFunc() override;          // 7
  ViStatus enterClose() override;        // 8
  // A new context of the same kind and contents, unregistered and without
  // parent; null when out of memory.
  virtual Context* duplicate() = 0;  // 11

  Session* parent = nullptr;
};

// The context of VI_EVENT_EXCEPTION: the failed call's status and name.
class CVVISA_CLASS_EXPORT ExceptionContext : public Context {
 public:
  // `operName` is cut to 63 characters.
  ExceptionContext(ViStatus status, const char* operName);

  ViStatus dump(DumpDev* dev) override;
  ViStatus setAttribute(ViAttr attribute, ViAttrState value) override;
  ViStatus getAttribute(ViAttr attribute, void* value) override;
  Context* duplicate() override;

  ViStatus status;
  char operName[64];
};
