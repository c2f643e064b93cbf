// The trace of one exported call until the per-function writers exist: an
// enter packet with the function, its argument count, the resource name of
// the session its first argument names, the status slot and each argument by
// its type; a leave packet with the warn level, the status and its symbolic
// name. Pointers are recorded as bare addresses: what they point to is never
// read, so no argument can fault or stall the trace.
//
// Ownership: made by the frame for one traced call, on the caller's thread,
// inside the library-wide critical section (the handle table is read
// without a lock of its own); deleted after the leave packet.
#pragma once

#include <cstddef>
#include <string>

#include "api/Frame.h"
#include "trace/Trace.h"

namespace cvapi {

class CallTrace final : public Trace {
 public:
  // Builds and sends the enter packet.
  CallTrace(const char* function, const TracedValue* args, size_t count);
  // Builds and sends the leave packet.
  void leave(ViStatus status);

  // "VI_ERROR_TMO" for VI_ERROR_TMO; empty for a code the status table does
  // not know.
  static std::string statusName(ViStatus status);

 private:
  static const char* deviceName(const TracedValue& first);
  void statusParam(uint32_t enter, ViStatus status);
  void argument(uint8_t number, const TracedValue& value);
  void integerParam(uint8_t number, const char* name, const TracedValue& value);
};

}  // namespace cvapi
