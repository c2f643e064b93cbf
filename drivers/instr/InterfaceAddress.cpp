/*
 * Classifies a parsed resource name by interface type and resource class, and derives where that
 * resource is from the same parse. A SOCKET name yields its host text and a port checked as plain
 * decimal. A serial name yields a device node, taken from the interface's configuration or else
 * built from the board number.
 */
#include "instr/InterfaceAddress.h"

#include <strings.h>

#include <cstdlib>

namespace cvinstr {

Kind kindOf(const IoParms& parms) {
  const char* rsrcClass = parms.getRsrcClass();
  if (!rsrcClass) return Kind::None;
  switch (parms.getIntfType()) {
    case VI_INTF_TCPIP:
      if (!strcasecmp(rsrcClass, "SOCKET")) return Kind::Socket;
      if (!strcasecmp(rsrcClass, "INTFC")) return Kind::TcpipIntfc;
      return Kind::None;
    case VI_INTF_ASRL:
      return !strcasecmp(rsrcClass, "INSTR") ? Kind::Serial : Kind::None;
    default:
      return Kind::None;
  }
}

bool socketAddress(const IoParms& parms, std::string* host, ViUInt16* port) {
  // TCPIP<n>::<host>::<port>::SOCKET
  if (kindOf(parms) != Kind::Socket || parms.getpCount() != 2) return false;
  const char* hostText = parms.getString(1);
  const char* portText = parms.getString(2);
  if (!hostText || !*hostText || !portText || !*portText) return false;
  char* end = nullptr;
  unsigned long value = std::strtoul(portText, &end, 10);
  // strtoul accepts a leading sign and wraps "-1" to a huge value, so any sign is refused
  // outright. "8080x" fails on *end, and "65536" fails on the range.
  if (*end || value > 65535 || portText[0] == '-' || portText[0] == '+') return false;
  *host = hostText;
  *port = static_cast<ViUInt16>(value);
  return true;
}

std::string serialDevicePath(IoParms& parms) {
  char configured[1024];
  parms.getIntfValue("DevicePath", configured, sizeof configured);
  if (*configured) return configured;
  const uint32_t board = parms.getBoardNumber();
  if (board == 0) return "";
  // The board number counts from 1 while the nodes count from 0: ASRL1 maps to /dev/ttyS0 and
  // ASRL2 to /dev/ttyS1.
  return "/dev/ttyS" + std::to_string(board - 1);
}

}  // namespace cvinstr
