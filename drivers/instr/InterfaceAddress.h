// Where a resource of the driver's interfaces is: the host and port of a
// TCPIP SOCKET resource, the device node of a serial port. Shared by the
// resource-creating driver and the auto-configuration probe, so that a
// resource the probe calls present is the one a session then opens.
#pragma once

#include <string>

#include "rsrc/IoParms.h"
#include "visa.h"

namespace cvinstr {

// What kind of resource of ours a parsed name is.
enum class Kind { None, Socket, Serial, TcpipIntfc };

Kind kindOf(const IoParms& parms);

// The host (as written, brackets kept) and port of a SOCKET resource; false
// when the name has none (it then is no SOCKET resource of ours).
bool socketAddress(const IoParms& parms, std::string* host, ViUInt16* port);

// The device node of ASRL<n>: the interface's configured "DevicePath", else
// /dev/ttyS<n-1>; empty for ASRL0 without one.
std::string serialDevicePath(IoParms& parms);

}  // namespace cvinstr
