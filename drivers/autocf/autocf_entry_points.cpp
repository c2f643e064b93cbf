// AUTOCF32.so: whether a resource that is not configured exists, for viOpen
// to create it. A SOCKET resource exists when its host name resolves (the
// connection is the open's business and may fail there with its own
// status); a serial port when its device node exists and opens; the TCPIP
// interface when it is configured, or is board 0. Nothing else exists here.
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "instr/InterfaceAddress.h"
#include "rsrc/IoParms.h"
#include "visa.h"

namespace {

bool resolves(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
  freeaddrinfo(found);
  return true;
}

bool serialPortOpens(const std::string& path) {
  struct stat info{};
  if (path.empty() || stat(path.c_str(), &info) != 0 || !S_ISCHR(info.st_mode)) return false;
  // Non-blocking, so that a port waiting for carrier does not hold the probe.
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool terminal = isatty(fd) != 0;
  close(fd);
  return terminal;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) ViStatus AUTOCF_autoConfigReset(IoParms*,
                                                                                  ViInt32) {
  return VI_SUCCESS;
}

extern "C" __attribute__((visibility("default"))) ViInt32 AUTOCF_autoConfigFindDev(IoParms* parms) {
  if (!parms) return 0;
  std::string host;
  ViUInt16 port = 0;
  char configured[16];
  switch (cvinstr::kindOf(*parms)) {
    case cvinstr::Kind::Socket:
      return cvinstr::socketAddress(*parms, &host, &port) && resolves(host) ? 1 : 0;
    case cvinstr::Kind::Serial:
      return serialPortOpens(cvinstr::serialDevicePath(*parms)) ? 1 : 0;
    case cvinstr::Kind::TcpipIntfc:
      if (parms->getBoardNumber() == 0) return 1;
      parms->getIntfValue("VISAIntfType", configured, sizeof configured);
      return *configured ? 1 : 0;
    case cvinstr::Kind::None:
      return 0;
  }
  return 0;
}

extern "C" __attribute__((visibility("default"))) void AUTOCF_autoConfigDone() {}
