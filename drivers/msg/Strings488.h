// The IEEE 488.2 strings protocol (VI_PROT_4882_STRS) over any transport:
// what a byte-stream interface without a control channel (a socket, a
// serial line) sends for viReadSTB, viAssertTrigger and the clear of
// viClear. Each call is refused with VI_ERROR_NSUP_OPER unless the
// transport's protocol is VI_PROT_4882_STRS; `who` prefixes the log lines.
#pragma once

#include "msg/Transport.h"

namespace cvmsg {

// Sends `text` whole, with END.
ViStatus strsSend(Transport& transport, const char* text, const Deadline& deadline);

// "*STB?\n", then the decimal answer line (spaces, tabs and a carriage
// return may follow the number); VI_ERROR_IO for anything else.
ViStatus strsReadStb(Transport& transport, ViUInt16 protocol, ViUInt16* status,
                     const Deadline& deadline, const char* who);

// "*TRG\n", for VI_TRIG_PROT_DEFAULT only (else VI_ERROR_INV_PROT).
ViStatus strsAssertTrigger(Transport& transport, ViUInt16 protocol, ViUInt16 triggerProtocol,
                           const Deadline& deadline, const char* who);

}  // namespace cvmsg
