/*
 * Supplies the behaviour every handle-bearing object inherits: registration in the handle table
 * and removal from it on destruction, a minimal dump, and the fixed implementation attributes,
 * which can be read but never written. It also keeps a per-thread stack of HandlerScope frames so
 * a close can tell whether a handler for the object is running on this thread. Last is the close
 * path, which either waits through enterClose or deletes at once, depending on the performance
 * level.
 */
#include "core/Object.h"

#include <cstring>

#include "config/InstallPaths.h"
#include "core/DumpDev.h"
#include "core/PerformanceBoost.h"
#include "core/ViTable.h"
#include "os/Log.h"

namespace {

// Copies the terminator too, so the caller's buffer must hold strlen + 1 bytes.
void copyString(void* value, const char* text) { std::memcpy(value, text, std::strlen(text) + 1); }

// The same set getAttribute answers; setAttribute uses it to tell read-only attributes from
// unsupported ones.
bool isObjectAttribute(ViAttr attribute) {
  switch (attribute) {
    case VI_ATTR_RSRC_IMPL_VERSION:
    case VI_ATTR_RSRC_SPEC_VERSION:
    case VI_ATTR_RSRC_MANF_ID:
    case VI_ATTR_RSRC_MANF_NAME:
    case VI_CVATTR_VISA_FRAMEWORK_DIR:
    case VI_CVATTR_ORSA_DIR:
    case VI_CVATTR_ORSA_REG_PATH:
      return true;
    default:
      return false;
  }
}

}  // namespace

Object::~Object() {
  ViTable* table = currentViTable();
  // A handle of 0 means the object was never registered, so there is no entry to remove.
  if (handle != 0 && table) table->remove(handle);
}

ViStatus Object::dump(DumpDev* dev) {
  if (!dev) return VI_SUCCESS;
  if (handle) dev->printf("ViSession: %d", static_cast<int>(handle));
  dev->printf("Address:  %p", static_cast<void*>(this));
  return VI_SUCCESS;
}

ViStatus Object::initObject() { return VI_SUCCESS; }

ViStatus Object::addToViTable(ViSession* out, const char* name, ViSession requested) {
  ViTable* table = getViTable();
  // Having no table to register in is reported as an allocation failure.
  if (!table) return VI_ERROR_ALLOC;
  ViSession number = 0;
  ViStatus status = table->add(this, name, &number, requested);
  // Warning statuses are non-negative, so they also record the new number.
  if (status >= 0) {
    handle = number;
    if (out) *out = number;
  }
  return status;
}

ViStatus Object::checkExceptionEvent(ViStatus /*status*/, const char* /*operName*/) {
  return VI_SUCCESS;
}

ViStatus Object::setAttribute(ViAttr attribute, ViAttrState /*value*/) {
  // Known attributes give VI_ERROR_ATTR_READONLY and others VI_ERROR_NSUP_ATTR; the value is never
  // stored.
  ViStatus status = isObjectAttribute(attribute) ? VI_ERROR_ATTR_READONLY : VI_ERROR_NSUP_ATTR;
  return errLog(status, "Object::setAttribute (0x%lx)", static_cast<unsigned long>(attribute));
}

ViStatus Object::getAttribute(ViAttr attribute, void* value) {
  switch (attribute) {
    case VI_ATTR_RSRC_IMPL_VERSION:
      *static_cast<ViUInt32*>(value) = kCvImplVersion;
      return VI_SUCCESS;
    case VI_ATTR_RSRC_SPEC_VERSION:
      *static_cast<ViUInt32*>(value) = kCvSpecVersion;
      return VI_SUCCESS;
    case VI_ATTR_RSRC_MANF_ID:
      *static_cast<ViUInt16*>(value) = kCvManufacturerId;
      return VI_SUCCESS;
    case VI_ATTR_RSRC_MANF_NAME:
      copyString(value, kCvManufacturerName);
      return VI_SUCCESS;
    case VI_CVATTR_VISA_FRAMEWORK_DIR:
      copyString(value, cvconfig::visaFrameworkDir());
      return VI_SUCCESS;
    case VI_CVATTR_ORSA_DIR:
      copyString(value, cvconfig::orsaBaseDir());
      return VI_SUCCESS;
    case VI_CVATTR_ORSA_REG_PATH:
      copyString(value, cvconfig::orsaRegPath());
      return VI_SUCCESS;
    default:
      return errLog(VI_ERROR_NSUP_ATTR, "Object::getAttribute: (0x%lx)",
                    static_cast<unsigned long>(attribute));
  }
}

namespace {
// The innermost HandlerScope on this thread; each scope links to the one it hides, forming a stack
// that unwinds in destructor order.
thread_local HandlerScope* innermostHandler = nullptr;
}  // namespace

HandlerScope::HandlerScope(const Object* object) : object_(object), outer_(innermostHandler) {
  innermostHandler = this;
}

HandlerScope::~HandlerScope() { innermostHandler = outer_; }

bool HandlerScope::active(const Object* object) {
  // Walks outward through nested handler calls. For example, if a handler for A raises an event
  // whose handler runs for B, then inside B both A and B are active.
  for (const HandlerScope* s = innermostHandler; s; s = s->outer_) {
    if (s->object_ == object) return true;
  }
  return false;
}

ViStatus closeObject(Object* object) {
  if (performanceBoost() == 0) {
    ViStatus status = object->enterClose();
    if (status != VI_SUCCESS) return status;
  }
  // Reached on VI_SUCCESS at level 0, or at once at any other level; the destructor frees the
  // table entry.
  delete object;
  return VI_SUCCESS;
}
