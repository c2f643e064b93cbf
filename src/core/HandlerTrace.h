// The trace of a user handler's call. The writers live above the sessions,
// so the API layer lends them here when it is linked in; without it (a
// program built on the core alone) handler calls are not traced.
//
// Threads: set once at start-up, before any handler can run; read under the
// library-wide critical section.
#pragma once

#include "visa.h"

struct HandlerTracer {
  // Records the call about to be made; returns the trace, or null.
  void* (*enter)(ViSession vi, ViEventType eventType, ViEvent context, ViAddr userHandle);
  // Records the handler's result and ends the trace made by `enter`.
  void (*leave)(void* trace, ViStatus result, ViSession vi, ViEventType eventType, ViEvent context,
                ViAddr userHandle);
};

void setHandlerTracer(const HandlerTracer* tracer);

// The trace of one handler call, when API calls are traced.
class HandlerTraceScope {
 public:
  HandlerTraceScope(ViSession vi, ViEventType eventType, ViEvent context, ViAddr userHandle);
  // A call left without handlerReturned() (the handler threw) is ended as a failure.
  ~HandlerTraceScope() { handlerReturned(VI_ERROR_SYSTEM_ERROR); }
  HandlerTraceScope(const HandlerTraceScope&) = delete;
  HandlerTraceScope& operator=(const HandlerTraceScope&) = delete;
  // Records `result`; call once, after the handler returned.
  void handlerReturned(ViStatus result);

 private:
  void* trace_ = nullptr;
  ViSession vi_;
  ViEventType eventType_;
  ViEvent context_;
  ViAddr userHandle_;
};
