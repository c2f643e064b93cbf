// The call frame every exported VISA function runs: it holds the library-wide
// critical section for the whole call, traces the call, turns the handle into
// an object and checks its type, probes the caller's pointers, brackets the
// object's operation with its in-use count, raises the exception event for a
// failed call and copies the out-values back.
//
// An export is a few lines: run() with the export's name, its trace arguments
// and a body that drives a Frame through find, the checks, call and finish.
// The performance level is read once per call, so a change made by another
// thread never unbalances one call's enterFunc/exitFunc pair.
//
// Threads: any thread may call an export; the frame serialises on the
// library-wide critical section, which is re-entrant (a user handler may call
// exports from inside its caller's frame). No exception leaves run().
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <tuple>
#include <type_traits>

#include "api/LoadHook.h"
#include "core/Object.h"
#include "core/PerformanceBoost.h"
#include "core/Session.h"
#include "os/Log.h"
#include "os/osPrimitives.h"
#include "visa.h"

namespace cvapi {

// Any object type accepted (viClose, viGetAttribute, viSetAttribute).
inline constexpr ViInt32 kAnyType = -1;

// What became of one pointer check.
enum class Probe : uint8_t {
  NotRun,   // the frame had failed before the check was reached
  Skipped,  // checks are off at this performance level (or the pointer is optional and null)
  Passed,
  Failed,
};

class Frame {
 public:
  explicit Frame(const char* function) : name(function), level(performanceBoost()) {}
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  // Looks the handle up and checks the object's type. On failure the status is
  // set, later steps are skipped, and `object` is kept when one was found so
  // that finish() still raises the exception event on it.
  bool find(ViObject handle, ViInt32 expectedType);

  bool failed() const { return failed_; }
  bool checking() const { return level < 2; }
  bool bracketing() const { return level == 0; }
  Session* session() const { return static_cast<Session*>(object); }

  // Pointer checks. Each runs only while the frame has not failed and checks
  // are on; a refused pointer sets `code`, logs `message` (a format whose one
  // %s is the function's name) and fails the frame. The Opt forms let null
  // through unchecked.
  Probe writable(void* pointer, uint64_t bytes, ViStatus code, const char* message);
  Probe readable(const void* pointer, uint64_t bytes, ViStatus code, const char* message);
  Probe optWritable(void* pointer, uint64_t bytes, ViStatus code, const char* message);
  // A caller's string: readable up to its terminator or for `limit` bytes,
  // whichever ends first, so that reading at most `limit` bytes of it is safe.
  Probe readableString(const char* text, uint64_t limit, ViStatus code, const char* message);
  Probe optReadableString(const char* text, uint64_t limit, ViStatus code, const char* message);
  // A check the probes above do not cover: `good()` runs only while checks are on.
  template <typename Pred>
  Probe verify(Pred&& good, ViStatus code, const char* message) {
    if (failed_) return Probe::NotRun;
    if (!checking()) return Probe::Skipped;
    if (good()) return Probe::Passed;
    fail(code, message);
    return Probe::Failed;
  }
  // Logs and fails the frame with `code`.
  void fail(ViStatus code, const char* message);

  // Runs the object's operation between enterFunc and exitFunc (level 0 only);
  // skipped once the frame has failed. `op` takes the Session.
  template <typename Op>
  void call(Op&& op) {
    if (failed_) return;
    Bracket bracket(*this);
    status = op(session());
  }

  // The same for an operation on an object that is not a session.
  template <typename Op>
  void callObject(Op&& op) {
    if (failed_) return;
    Bracket bracket(*this);
    status = op(object);
  }

  // Raises the exception event for a failed call on the object found (its
  // result is ignored) and returns the status.
  ViStatus finish();

  // Stores `value` through an out pointer after the call, unless its check
  // refused it. A pointer whose check was never reached (the lookup failed)
  // is probed first while checks are on, so a bad pointer is not written.
  template <typename T>
  void store(T* pointer, T value, Probe probe) {
    if (!pointer || probe == Probe::Failed) return;
    if (probe == Probe::NotRun && checking() && osIsBadWritePtr(pointer, sizeof(T))) return;
    *pointer = value;
  }

  const char* const name;
  const ViUInt16 level;
  Object* object = nullptr;
  ViStatus status = VI_SUCCESS;

 private:
  // enterFunc/exitFunc around the operation; exitFunc also runs when the
  // operation throws, so a close never waits for a call that is gone.
  class Bracket {
   public:
    explicit Bracket(Frame& frame) : frame_(frame) {
      if (frame_.bracketing()) frame_.object->enterFunc();
    }
    ~Bracket() {
      if (frame_.bracketing()) frame_.object->exitFunc();
    }
    Bracket(const Bracket&) = delete;
    Bracket& operator=(const Bracket&) = delete;

   private:
    Frame& frame_;
  };

  bool failed_ = false;
};

// Tracing: the trace control block (tracing active, API-call tracing) decides
// whether a call is traced. Until that block exists no call is. Two byte
// reads: what every untraced call pays.
bool apiTracing();

// The trace of one call: made on entry when the call is traced; the
// export's writer fills it with the enter packet, and with the leave packet
// when the call ends. Never made when tracing is off.
class VTrace;
struct VTraceDeleter {
  void operator()(VTrace* trace) const noexcept;
};
using VTracePtr = std::unique_ptr<VTrace, VTraceDeleter>;

// A new trace named for the function; null when it could not be made (the
// call goes on untraced).
VTracePtr newTrace(const char* function) noexcept;

// An export's writer and its arguments, kept by value (scalars, pointers, and
// an argument list as the platform passes it).
template <typename... P>
struct TraceCall {
  using Writer = void (*)(VTrace*, uint32_t, ViStatus, P...);
  Writer writer;
  std::tuple<P...> args;

  VTracePtr enter(const Frame& frame) const noexcept {
    VTracePtr trace = newTrace(frame.name);
    if (!trace) return trace;
    try {
      std::apply([&](const P&... a) { writer(trace.get(), 1, VI_SUCCESS, a...); }, args);
    } catch (...) {
      return nullptr;
    }
    return trace;
  }
  void leave(const Frame& frame, VTrace& trace) const noexcept {
    try {
      std::apply([&](const P&... a) { writer(&trace, 0, frame.status, a...); }, args);
    } catch (...) {
    }
  }
};

// The export's own arguments, converted to the writer's parameters; a
// mismatch does not compile.
template <typename... P, typename... A>
TraceCall<P...> traceWith(void (*writer)(VTrace*, uint32_t, ViStatus, P...), const A&... args) {
  static_assert(sizeof...(P) == sizeof...(A), "a writer takes every argument of its export");
  return {writer, std::tuple<P...>(args...)};
}

// Holds the library-wide critical section for one export.
class CritSection {
 public:
  CritSection() { osCritEnter(); }
  ~CritSection() { osCritLeave(); }
  CritSection(const CritSection&) = delete;
  CritSection& operator=(const CritSection&) = delete;
};

// The status an escaped exception becomes; logged with the function's name.
ViStatus exceptionStatus(const char* function) noexcept;

// The frame of one export: critical section, trace, `body(frame)`, trace,
// leave. Returns the frame's status; an exception from the body becomes a
// status (the bracket has already been closed by then) and is traced as the
// call's result.
template <typename Trace, typename Body>
ViStatus run(const char* function, const Trace& trace, Body&& body) noexcept {
  if (libraryInert()) return VI_ERROR_SYSTEM_ERROR;
  CritSection section;
  Frame frame(function);
  VTracePtr traced;
  try {
    if (apiTracing()) traced = trace.enter(frame);
    body(frame);
  } catch (...) {
    frame.status = exceptionStatus(function);
  }
  if (traced) trace.leave(frame, *traced);
  return frame.status;
}

// The common shapes, so that most exports are one statement.

// A session operation without checks.
template <typename Trace, typename Op>
ViStatus sessionCall(const char* function, const Trace& trace, ViSession vi, Op&& op) noexcept {
  return run(function, trace, [&](Frame& f) {
    f.find(vi, ObjTypeSession);
    f.call(op);
    f.finish();
  });
}

// A session operation with one out value that must be writable for 8 bytes.
template <typename Trace, typename T, typename Op>
ViStatus valueCall(const char* function, const Trace& trace, ViSession vi, T* value,
                   const char* message, Op&& op) noexcept {
  return run(function, trace, [&](Frame& f) {
    f.find(vi, ObjTypeSession);
    f.writable(value, 8, VI_ERROR_USER_BUF, message);
    f.call(op);
    f.finish();
  });
}

// The formats and argument lists of the formatted-I/O family are checked for
// one readable byte. A va_list that is not a pointer on this platform cannot
// be probed and counts as readable.
template <typename VaList>
bool vaListReadable(VaList list) {
  if constexpr (std::is_pointer_v<VaList>) {
    return osIsBadReadPtr(list, 1) == 0;
  } else {
    (void)list;
    return true;
  }
}

}  // namespace cvapi
