// A message-based resource of the driver: a TCPIP SOCKET instrument or a
// serial port (ASRL INSTR). Every session gets a connection of its own, made
// when the session is: a TCP connection within viOpen's open timeout, or the
// serial device opened. The critical section is released while connecting, so
// one slow host does not stop the other threads of the process.
//
// Ownership: owns its parsed address; sessions own their transports.
// Threads: as every Resource, under the critical section.
#pragma once

#include <memory>
#include <string>

#include "instr/InterfaceAddress.h"
#include "msg/Transport.h"
#include "rsrc/Resource.h"

namespace cvinstr {

class MessageResource : public Resource {
 public:
  // For a name of kind Socket or Serial (InterfaceAddress.h).
  MessageResource(RsrcMgr* parent, const char* name, Kind kind);

  ViStatus getAttribute(ViAttr attribute, void* value) override;
  ViStatus newSession(Session** session) override;

 private:
  // The session's transport, connected; under the critical section, which
  // it leaves while it waits.
  ViStatus connect(std::unique_ptr<cvmsg::Transport>* out);

  const Kind kind_;
  ViUInt16 intfType_ = 0;
  ViUInt16 intfNum_ = 0;
  std::string host_;
  ViUInt16 port_ = 0;
};

}  // namespace cvinstr
