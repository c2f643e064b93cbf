/*
 * Backs a TCPIP INTFC resource whose sessions do no I/O. The resource parses its name once into an
 * interface type and number. Each session hands the interface's own attributes to the resource and
 * sends any other attribute to the base Session. The host name is read from the system each time
 * it is asked for, so it follows changes to it.
 */
#include "instr/IntfcResource.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "core/Session.h"
#include "os/Log.h"
#include "rsrc/IoParms.h"

namespace cvinstr {

namespace {

class IntfcSession : public Session {
 public:
  explicit IntfcSession(IntfcResource* resource) : Session(resource) {}

  // These sessions hold no state of their own to prepare or restore around handler replay, so both
  // steps just succeed.
  ViStatus afterHandlerReplay() override { return VI_SUCCESS; }
  ViStatus beforeHandlerReplay(TypeIntrData*) override { return VI_SUCCESS; }

  ViStatus getAttribute(ViAttr attribute, void* value) override {
    switch (attribute) {
      case VI_ATTR_INTF_TYPE:
      case VI_ATTR_INTF_NUM:
      case VI_ATTR_RSRC_CLASS:
      case VI_ATTR_INTF_INST_NAME:
      case VI_ATTR_TCPIP_HOSTNAME:
        return rsrc->getAttribute(attribute, value);
      default:
        return Session::getAttribute(attribute, value);
    }
  }
};

}  // namespace

IntfcResource::IntfcResource(RsrcMgr* parent, const char* name) : Resource(parent, name) {
  IoParms parms;
  // A name that does not parse leaves the type and number at 0.
  if (parms.parse(name) < 0) return;
  intfType_ = parms.getIntfType();
  intfNum_ = static_cast<ViUInt16>(parms.getBoardNumber());
}

ViStatus IntfcResource::getAttribute(ViAttr attribute, void* value) {
  switch (attribute) {
    case VI_ATTR_INTF_TYPE:
      *static_cast<ViUInt16*>(value) = intfType_;
      return VI_SUCCESS;
    case VI_ATTR_INTF_NUM:
      *static_cast<ViUInt16*>(value) = intfNum_;
      return VI_SUCCESS;
    case VI_ATTR_RSRC_CLASS:
      std::strcpy(static_cast<char*>(value), "INTFC");
      return VI_SUCCESS;
    case VI_ATTR_INTF_INST_NAME:
      std::snprintf(static_cast<char*>(value), VI_FIND_BUFLEN, "TCPIP%u", intfNum_);
      return VI_SUCCESS;
    case VI_ATTR_TCPIP_HOSTNAME: {
      char* text = static_cast<char*>(value);
      // On failure the buffer gets an empty string. The NUL at the last byte ends a name that
      // filled the buffer, since gethostname need not terminate a truncated name.
      if (gethostname(text, VI_FIND_BUFLEN) != 0) text[0] = 0;
      text[VI_FIND_BUFLEN - 1] = 0;
      return VI_SUCCESS;
    }
    default:
      return Resource::getAttribute(attribute, value);
  }
}

ViStatus IntfcResource::newSession(Session** session) {
  *session = new (std::nothrow) IntfcSession(this);
  return *session ? VI_SUCCESS : errLog(VI_ERROR_ALLOC, "IntfcResource::newSession: no session");
}

}  // namespace cvinstr
