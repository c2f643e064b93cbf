/*
 * Implements the export frame's out-of-line steps: the handle lookup with its type check, the
 * pointer probes, the exception-event raise in finish(), the making of per-call traces and the
 * mapping of escaped exceptions to statuses. Each of find() and the probes first tests failed_, so
 * the first failure fixes the frame's status and turns the later ones into no-ops. The probes go
 * through 64-bit wrappers around the platform checks. During static initialisation the file also
 * registers a tracer that records each user event handler's entry and exit as a viEventHandler
 * call.
 */
#include "api/Frame.h"

#include <new>

#include "api/VTrace.h"
#include "core/HandlerTrace.h"
#include "core/ViTable.h"
#include "platform/win32.h"
#include "trace/TracePipe.h"
#include "trace/TraceStatus.h"

namespace cvapi {

namespace {

// Byte counts are 64 bits wide (viMoveIn64 of a long block); the platform
// probes take the full width, so a large block is never checked short.
bool badWrite(void* pointer, uint64_t bytes) {
  // A count wider than the address space cannot be probed, so it counts as bad instead of being
  // truncated. On a 32-bit build, a 5 GiB block is refused rather than checked as 1 GiB.
  if (bytes > UINTPTR_MAX) return true;
  return IsBadWritePtr(pointer, static_cast<uintptr_t>(bytes)) != FALSE;
}

bool badRead(const void* pointer, uint64_t bytes) {
  if (bytes > UINTPTR_MAX) return true;
  return IsBadReadPtr(pointer, static_cast<uintptr_t>(bytes)) != FALSE;
}

bool badString(const char* text, uint64_t limit) {
  if (limit > UINTPTR_MAX) return true;
  return IsBadStringPtrA(text, static_cast<uintptr_t>(limit)) != FALSE;
}

}  // namespace

bool Frame::find(ViObject handle, ViInt32 expectedType) {
  if (failed_) return false;
  ViTable* table = getViTable();
  if (!table) {
    failed_ = true;
    status = VI_ERROR_ALLOC;
    return false;
  }
  Object* found = nullptr;
  ViStatus looked = table->lookup(handle, &found);
  // object is set even when the lookup fails. It keeps whatever lookup stored, which is null when
  // nothing was found.
  object = found;
  if (looked < 0) {
    failed_ = true;
    status = looked;
    return false;
  }
  // kAnyType skips the type check. Otherwise a mismatch logs both type numbers and fails the
  // frame.
  if (expectedType != kAnyType) {
    ViInt32 actual = object->objType();
    if (actual != expectedType) {
      failed_ = true;
      status = errLog(VI_ERROR_INV_OBJECT, "%s: Expected session type=%d, got %d", name,
                      static_cast<int>(expectedType), static_cast<int>(actual));
      return false;
    }
  }
  return true;
}

void Frame::fail(ViStatus code, const char* message) {
  failed_ = true;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
  // message is the caller's format, and its one %s receives name. The format warnings are silenced
  // around this call for that reason.
  status = errLog(code, message, name);
#pragma GCC diagnostic pop
}

Probe Frame::writable(void* pointer, uint64_t bytes, ViStatus code, const char* message) {
  // The order matters. An earlier failure gives NotRun, which store() treats as needing its own
  // probe, before the level is consulted to give Skipped.
  if (failed_) return Probe::NotRun;
  if (!checking()) return Probe::Skipped;
  if (!badWrite(pointer, bytes)) return Probe::Passed;
  fail(code, message);
  return Probe::Failed;
}

Probe Frame::readable(const void* pointer, uint64_t bytes, ViStatus code, const char* message) {
  if (failed_) return Probe::NotRun;
  if (!checking()) return Probe::Skipped;
  if (!badRead(pointer, bytes)) return Probe::Passed;
  fail(code, message);
  return Probe::Failed;
}

Probe Frame::optWritable(void* pointer, uint64_t bytes, ViStatus code, const char* message) {
  // Null is let through only while the frame is still good. After a failure, writable() reports
  // NotRun instead.
  if (!pointer && !failed_) return Probe::Skipped;
  return writable(pointer, bytes, code, message);
}

Probe Frame::readableString(const char* text, uint64_t limit, ViStatus code, const char* message) {
  if (failed_) return Probe::NotRun;
  if (!checking()) return Probe::Skipped;
  // A null string fails here, unlike in the Opt form.
  if (text && !badString(text, limit)) return Probe::Passed;
  fail(code, message);
  return Probe::Failed;
}

Probe Frame::optReadableString(const char* text, uint64_t limit, ViStatus code,
                               const char* message) {
  if (!text && !failed_) return Probe::Skipped;
  return readableString(text, limit, code, message);
}

ViStatus Frame::finish() {
  // The event is raised on whatever object find() left, including one of the wrong type.
  if (object) object->checkExceptionEvent(status, name);
  return status;
}

bool apiTracing() { return TraceStatus::apiTracing(); }

void VTraceDeleter::operator()(VTrace* trace) const noexcept { delete trace; }

VTracePtr newTrace(const char* function) noexcept {
  try {
    // A process without the library's load hook (a static link) may have
    // opened the control block through the trace attributes and still have
    // no pipe: a traced call needs one to reach the viewer.
    TracePipe::CreateInstance();
    return VTracePtr(new VTrace(function));
  } catch (...) {
    // A failure to make the pipe or the trace leaves the call untraced instead of failing it.
    return nullptr;
  }
}

namespace {

// Traces a handler's entry and hands the open trace out as an opaque pointer that leaveHandler
// later takes back. A null result means the handler runs untraced.
void* enterHandler(ViSession vi, ViEventType eventType, ViEvent context, ViAddr userHandle) {
  VTracePtr trace = newTrace("viEventHandler");
  if (!trace) return nullptr;
  try {
    traceViEventHandler(trace.get(), 1, VI_SUCCESS, vi, eventType, context, userHandle);
  } catch (...) {
    return nullptr;
  }
  return trace.release();
}

void leaveHandler(void* pending, ViStatus result, ViSession vi, ViEventType eventType,
                  ViEvent context, ViAddr userHandle) {
  // Ownership comes back here, so the trace is deleted when this function returns, whether or not
  // writing the leave packet throws.
  VTracePtr trace(static_cast<VTrace*>(pending));
  try {
    traceViEventHandler(trace.get(), 0, result, vi, eventType, context, userHandle);
  } catch (...) {
  }
}

constexpr HandlerTracer kHandlerTracer{enterHandler, leaveHandler};
// Every program that calls an export links this file, and with it the
// handler trace.
[[maybe_unused]] const bool handlerTracerSet = (setHandlerTracer(&kHandlerTracer), true);

}  // namespace

// Must be called from inside a catch block. The bare throw rethrows the exception being handled,
// so a bad_alloc becomes VI_ERROR_ALLOC and anything else becomes VI_ERROR_SYSTEM_ERROR.
ViStatus exceptionStatus(const char* function) noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return errLog(VI_ERROR_ALLOC, "%s: out of memory", function);
  } catch (...) {
    return errLog(VI_ERROR_SYSTEM_ERROR, "%s: unexpected failure", function);
  }
}

}  // namespace cvapi
