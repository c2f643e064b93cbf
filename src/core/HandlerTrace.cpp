/*
 * Holds the one installed tracer and brackets each user handler call with it. The constructor
 * opens a trace only when a tracer is set and API tracing is on, and handlerReturned closes that
 * trace once.
 */
#include "core/HandlerTrace.h"

#include "trace/TraceStatus.h"

namespace {
const HandlerTracer* tracer = nullptr;
}  // namespace

void setHandlerTracer(const HandlerTracer* handlerTracer) { tracer = handlerTracer; }

HandlerTraceScope::HandlerTraceScope(ViSession vi, ViEventType eventType, ViEvent context,
                                     ViAddr userHandle)
    : vi_(vi), eventType_(eventType), context_(context), userHandle_(userHandle) {
  if (tracer && TraceStatus::apiTracing())
    trace_ = tracer->enter(vi, eventType, context, userHandle);
}

void HandlerTraceScope::handlerReturned(ViStatus result) {
  if (!trace_) return;
  tracer->leave(trace_, result, vi_, eventType_, context_, userHandle_);
  // Cleared, so the destructor's later call after an explicit handlerReturned records nothing
  // more.
  trace_ = nullptr;
}
