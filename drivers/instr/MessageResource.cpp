/*
 * Serves SOCKET and ASRL INSTR resources. The constructor parses the name into an interface type
 * and number and, for a socket, a host and port. Each new session first gets a transport of its
 * own through connect. That transport is then wrapped in a MessageSession, together with an
 * identity built from the parsed fields. Connecting runs with the critical section released.
 */
#include "instr/MessageResource.h"

#include <cstring>
#include <new>

#include "asrl/SerialTransport.h"
#include "msg/MessageSession.h"
#include "msg/SectionReleased.h"
#include "os/Log.h"
#include "os/osPrimitives.h"
#include "tcpip/SocketTransport.h"

namespace cvinstr {

using cvmsg::SectionReleased;

MessageResource::MessageResource(RsrcMgr* parent, const char* name, Kind kind)
    : Resource(parent, name), kind_(kind) {
  IoParms parms;
  if (parms.parse(name) < 0) return;
  intfType_ = parms.getIntfType();
  intfNum_ = static_cast<ViUInt16>(parms.getBoardNumber());
  // The result is not checked here. A name with no usable address leaves host_ empty, and connect
  // then reports it as resource not found.
  if (kind_ == Kind::Socket) socketAddress(parms, &host_, &port_);
}

ViStatus MessageResource::getAttribute(ViAttr attribute, void* value) {
  switch (attribute) {
    case VI_ATTR_INTF_TYPE:
      *static_cast<ViUInt16*>(value) = intfType_;
      return VI_SUCCESS;
    case VI_ATTR_INTF_NUM:
      *static_cast<ViUInt16*>(value) = intfNum_;
      return VI_SUCCESS;
    case VI_ATTR_RSRC_CLASS:
      std::strcpy(static_cast<char*>(value), kind_ == Kind::Socket ? "SOCKET" : "INSTR");
      return VI_SUCCESS;
    case VI_ATTR_TCPIP_PORT:
      if (kind_ != Kind::Socket) break;
      *static_cast<ViUInt16*>(value) = port_;
      return VI_SUCCESS;
    default:
      break;
  }
  return Resource::getAttribute(attribute, value);
}

ViStatus MessageResource::connect(std::unique_ptr<cvmsg::Transport>* out) {
  if (kind_ == Kind::Socket) {
    if (host_.empty()) return errLog(VI_ERROR_RSRC_NFOUND, "MessageResource: no host in %s", myName);
    // The address and timeout are copied while the critical section is still held, so the connect
    // below reads only these locals.
    const std::string host = host_;
    const ViUInt16 port = port_;
    const ViUInt32 timeout = openTimeout;
    std::unique_ptr<cvtcpip::SocketTransport> socket;
    ViStatus status;
    {
      // The section is left only for this scope. The status and the transport are handled after it
      // has been taken back.
      SectionReleased released;
      status = cvtcpip::SocketTransport::connect(host, port, timeout, &socket);
    }
    if (status >= 0) *out = std::move(socket);
    return status;
  }
  IoParms parms;
  ViStatus status = parms.parse(myName);
  if (status < 0) return status;
  // Read on every open: visaconf may have moved the port since.
  const std::string path = serialDevicePath(parms);
  if (path.empty()) {
    return errLog(VI_ERROR_RSRC_NFOUND, "MessageResource: no device node configured for %s",
                  myName);
  }
  std::unique_ptr<cvasrl::SerialTransport> serial;
  {
    SectionReleased released;
    status = cvasrl::SerialTransport::open(path, &serial);
  }
  if (status >= 0) *out = std::move(serial);
  return status;
}

ViStatus MessageResource::newSession(Session** session) {
  *session = nullptr;
  std::unique_ptr<cvmsg::Transport> transport;
  ViStatus status = connect(&transport);
  if (status < 0) return status;
  cvmsg::Identity identity;
  identity.intfType = intfType_;
  identity.intfNum = intfNum_;
  identity.rsrcClass = kind_ == Kind::Socket ? "SOCKET" : "INSTR";
  // For example, a resource on board 3 of the serial interface gets "ASRL3", and one on TCPIP0
  // gets "TCPIP0".
  identity.intfInstName =
      (kind_ == Kind::Socket ? "TCPIP" : "ASRL") + std::to_string(intfNum_);
  *session = new (std::nothrow) cvmsg::MessageSession(this, std::move(transport), identity);
  // When the allocation fails, the connection just made is still owned by transport and is
  // destroyed on return.
  if (!*session) return errLog(VI_ERROR_ALLOC, "MessageResource::newSession: no session");
  return VI_SUCCESS;
}

}  // namespace cvinstr
