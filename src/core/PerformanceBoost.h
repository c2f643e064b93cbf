// The process-wide per-call cost level: 0 runs the full call frame, 1 drops the
// in-use bracket of sessions (and with it the wait of a close for calls in
// progress), 2 and above also drop the caller pointer probes.
//
// Threads: read and written from any thread without the library-wide critical
// section; a change takes effect for calls that start after it. Lives for the
// process and starts at 0.
#pragma once

#include "visatype.h"

ViUInt16 performanceBoost();
void setPerformanceBoost(ViUInt16 level);
