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
// 256 for the log file name). The trace settings live in the machine-wide
// trace control block; where it cannot be opened a get answers a new
// block's values (tracing off, 32 array bytes, no log file) and a set has no
// effect.
ViStatus getProcessAttribute(ViAttr attribute, void* value);
ViStatus setProcessAttribute(ViAttr attribute, ViAttrState value);

}  // namespace cvapi
