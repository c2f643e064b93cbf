// TCPIP<n>::INTFC: the host's own LAN interface. Its sessions do no I/O;
// they answer the interface's attributes (type, number, class, the host's
// name).
#pragma once

#include "rsrc/Resource.h"

namespace cvinstr {

class IntfcResource : public Resource {
 public:
  IntfcResource(RsrcMgr* parent, const char* name);

  ViStatus getAttribute(ViAttr attribute, void* value) override;
  ViStatus newSession(Session** session) override;

 private:
  ViUInt16 intfType_ = 0;
  ViUInt16 intfNum_ = 0;
};

}  // namespace cvinstr
