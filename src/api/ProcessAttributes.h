// The process-wide attributes that viGetAttribute and viSetAttribute answer
// without looking at the handle: the performance level and the three trace
// settings.
//
// Threads: called under the library-wide critical section; the performance
// level itself may be read by any thread at any time.
#pragma once

#include "visa.h"

namespace cvapi {

// True for an attribute answered here; any handle value, even 0, works.
bool isProcessAttribute(ViAttr attribute);
// Both always succeed. `value` points at the caller's buffer (at least 8 bytes;
// 256 for the log file name).
ViStatus getProcessAttribute(ViAttr attribute, void* value);
ViStatus setProcessAttribute(ViAttr attribute, ViAttrState value);

// Where the trace settings live: the machine-wide trace control block, which
// the tracing layer installs. Until then a get answers the values of a newly
// created block (tracing off, 32 array bytes, no log file) and a set is
// accepted without effect.
struct TraceAttributeLink {
  void (*get)(ViAttr attribute, void* value);
  void (*set)(ViAttr attribute, ViAttrState value);
};
void setTraceAttributeLink(const TraceAttributeLink* link);

}  // namespace cvapi
