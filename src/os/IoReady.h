// The wait for the machine's I/O-ready event ("Global\__CorvaneOrsaReadyForIO",
// signalled and held by cvvisad while it runs) that the load hook makes before
// the library may be used.
//
// Threads: called by the load hook, before any export can run; the result is
// kept process-wide, so later calls answer at once. A process that dies while
// waiting leaves nothing behind: the event is only opened, never created.
#pragma once

#include "visatype.h"

// 1 when the event was seen signalled, else 0. The wait happens at most once
// per process: a failed wait is not repeated. Waits up to the configured
// "WaitForIOReadyMilliseconds" (default 240000); a failure is written to the
// event log under "IoReady" whatever "Logging" says.
ViInt32 WaitForIOReady();
