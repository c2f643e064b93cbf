/*
 * Implements the base event context and the exception context. A context with a parent session
 * removes itself from that session's contexts list when destroyed. ExceptionContext holds the
 * failed status and a zero-filled 64-byte copy of the operation name. Its event type, status and
 * name attributes are read-only; every other attribute goes to Object. duplicate rebuilds a
 * context from those two fields alone.
 */
#include "core/Context.h"

#include <cstring>
#include <new>

#include "core/DumpDev.h"
#include "core/Session.h"
#include "os/Log.h"

// The session's list must drop this pointer before the memory is freed, or it would keep a
// dangling entry.
Context::~Context() {
  if (parent) parent->contexts.Delete(this);
}

ViInt32 Context::objType() { return ObjTypeContext; }

ViStatus Context::dump(DumpDev* dev) {
  if (!dev) return VI_SUCCESS;
  Object::dump(dev);
  dev->printf("Parent = %p", static_cast<void*>(parent));
  return VI_SUCCESS;
}

ViStatus Context::enterFunc() { return VI_SUCCESS; }

ViStatus Context::exitFunc() { return VI_SUCCESS; }

ViStatus Context::enterClose() { return VI_SUCCESS; }

ExceptionContext::ExceptionContext(ViStatus failure, const char* name) : status(failure) {
  // Zeroing first and copying at most 63 bytes keeps the name terminated even when strncpy stops
  // at its limit. A 100-character name keeps 63.
  std::memset(operName, 0, sizeof operName);
  if (name) std::strncpy(operName, name, sizeof operName - 1);
}

ViStatus ExceptionContext::dump(DumpDev* dev) {
  if (!dev) return VI_SUCCESS;
  // The level is saved because the nested parts raise it twice by 3; one assignment restores it.
  const ViInt32 level = dev->indent;
  dev->printf("#Context");
  dev->indent += 3;
  Context::dump(dev);
  dev->printf("Attributes:");
  dev->indent += 3;
  dev->printf("VI_ATTR_EVENT_TYPE:     VI_EVENT_EXCEPTION");
  dev->printf("VI_ATTR_STATUS:         0x%lx",
              static_cast<unsigned long>(static_cast<ViUInt32>(status)));
  dev->printf("VI_ATTR_OPERNAME:       '%s'", operName);
  dev->indent = level;
  return VI_SUCCESS;
}

ViStatus ExceptionContext::setAttribute(ViAttr attribute, ViAttrState value) {
  switch (attribute) {
    case VI_ATTR_EVENT_TYPE:
    case VI_ATTR_STATUS:
    case VI_ATTR_OPER_NAME:
      return errLog(VI_ERROR_ATTR_READONLY, "ExceptionContext::setAttribute");
    default:
      return Object::setAttribute(attribute, value);
  }
}

ViStatus ExceptionContext::getAttribute(ViAttr attribute, void* value) {
  switch (attribute) {
    case VI_ATTR_EVENT_TYPE:
      *static_cast<ViUInt32*>(value) = VI_EVENT_EXCEPTION;
      return VI_SUCCESS;
    case VI_ATTR_STATUS:
      *static_cast<ViInt32*>(value) = status;
      return VI_SUCCESS;
    case VI_ATTR_OPER_NAME:
      // Copies the name with its terminator, never more than 64 bytes.
      std::memcpy(value, operName, std::strlen(operName) + 1);
      return VI_SUCCESS;
    default:
      return Object::getAttribute(attribute, value);
  }
}

Context* ExceptionContext::duplicate() {
  // Returns null when memory runs out. The constructor sets neither a handle nor a parent, so the
  // copy is unregistered.
  return new (std::nothrow) ExceptionContext(status, operName);
}
