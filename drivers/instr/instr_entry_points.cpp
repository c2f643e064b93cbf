// INSTR32.so: the resources of the interfaces every Linux host has, TCPIP
// SOCKET instruments and serial ports, and the TCPIP interface itself. Any
// other resource is refused, so that a configured GPIB or VXI board is
// skipped cleanly while the list is built.
#include <new>

#include "instr/IntfcResource.h"
#include "instr/MessageResource.h"
#include "os/Log.h"
#include "rsrc/IoParms.h"
#include "visa.h"

namespace {

ViStatus newRsrc(const char* name, RsrcMgr* parent, Resource** out) {
  *out = nullptr;
  IoParms parms;
  ViStatus status = parms.parse(name);
  if (status < 0) return status;
  cvinstr::Kind kind = cvinstr::kindOf(parms);
  std::string host;
  ViUInt16 port = 0;
  Resource* rsrc = nullptr;
  switch (kind) {
    case cvinstr::Kind::Socket:
      if (!cvinstr::socketAddress(parms, &host, &port)) break;
      rsrc = new (std::nothrow) cvinstr::MessageResource(parent, name, kind);
      break;
    case cvinstr::Kind::Serial:
      rsrc = new (std::nothrow) cvinstr::MessageResource(parent, name, kind);
      break;
    case cvinstr::Kind::TcpipIntfc:
      rsrc = new (std::nothrow) cvinstr::IntfcResource(parent, name);
      break;
    case cvinstr::Kind::None:
      break;
  }
  if (kind == cvinstr::Kind::None || (kind == cvinstr::Kind::Socket && host.empty())) {
    return errLog(VI_ERROR_RSRC_NFOUND, "INSTR32: no driver for %s", name);
  }
  if (!rsrc) return errLog(VI_ERROR_ALLOC, "INSTR32: no resource for %s", name);
  *out = rsrc;
  return VI_SUCCESS;
}

}  // namespace

// The library asks by the resource's class.
#define CVINSTR_NEW_RSRC(kind)                                                                   \
  extern "C" __attribute__((visibility("default")))                                              \
  ViStatus kind##_newRsrc(const char* name, RsrcMgr* parent, void* /*config*/, Resource** out) { \
    return newRsrc(name, parent, out);                                                           \
  }

CVINSTR_NEW_RSRC(INSTR)
CVINSTR_NEW_RSRC(INTFC)
CVINSTR_NEW_RSRC(SOCKET)
CVINSTR_NEW_RSRC(MEMACC)
CVINSTR_NEW_RSRC(BACKPLANE)
CVINSTR_NEW_RSRC(SERVANT)
