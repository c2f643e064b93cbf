// The test driver's own event, a service request (VI_EVENT_SERVICE_REQ).
// A test makes INSTR32 deliver one by setting kServiceRequestTag on a session
// to a tag of its choice: the thread that sets it delivers the event through
// interruptOccurred while the call holds the library-wide critical section,
// as a driver's interrupt thread must. The event's context answers
// VI_ATTR_EVENT_TYPE and, for kServiceRequestTag, the tag it was raised with.
// The driver also exports kServiceRequestEntry (ViSession, ViUInt32 tag), which
// raises one the way its own interrupt thread would: holding the critical
// section, outside any call on the session.
#pragma once

#include "visa.h"

namespace cvtestdrv {

constexpr ViAttr kServiceRequestTag = VI_CVATTR_CAUSE_SERVICE_REQ_EVENT;
constexpr const char* kServiceRequestEntry = "cvtestInstrServiceRequest";
using ServiceRequestEntry = ViStatus (*)(ViSession vi, ViUInt32 tag);

}  // namespace cvtestdrv
