/*
 * Implements the resource manager that owns and looks up the resources reachable in the program,
 * with one process-wide default manager that openDefaultRM creates on demand and that deletes
 * itself when its last session goes away. Lookups by name parse the name, build the resource list
 * once, search it by primary or alternate name, and otherwise ask autoConfigProbe whether to
 * create, initialise and insert a new INSTR resource. Attributes cover configuration-backed PXI
 * settings, the multithreading flag and three discovery events opened by name. The file-scope
 * counter rmOpenNesting is raised while openDefaultRM runs, and addSession and deleteSession read
 * it to skip registering or self-deleting during that window.
 */
#include "rsrc/RsrcMgr.h"

#include <cstring>
#include <new>

#include "config/OrsaInfo.h"
#include "core/DumpDev.h"
#include "core/PerformanceBoost.h"
#include "core/ViTable.h"
#include "os/GetHardwareType.h"
#include "os/Log.h"
#include "os/MultithreadingFlag.h"
#include "rsrc/DriverLoader.h"
#include "rsrc/IoParms.h"
#include "rsrc/RsrcMgrSession.h"

namespace {

// The only default manager, cleared by its destructor so defaultRsrcMgr never returns a dead
// object.
RsrcMgr* defaultRM = nullptr;
// Depth of openDefaultRM calls in progress; each exit path of openDefaultRM undoes its own
// increment.
int rmOpenNesting = 0;
// Cached PXI implementation value, where 0 means not read yet.
ViUInt16 pxiImplementation = 0;

ViUInt16 eventSignalled(HANDLE event) {
  // A zero-timeout wait only polls the event; a null handle reads as 0, so an event missing at
  // initObject reports not done.
  return event && WaitForSingleObject(event, 0) == WAIT_OBJECT_0 ? 1 : 0;
}

}  // namespace

RsrcMgr* defaultRsrcMgr() { return defaultRM; }

RsrcMgr::RsrcMgr(RsrcMgr* parentMgr, const char* name) : Resource(parentMgr, name) {
  installRsrcMgrLinks();
}

RsrcMgr::~RsrcMgr() {
  // Taken before defaultRM is cleared, so the library teardown at the end still runs only for the
  // default manager.
  const bool wasDefault = this == defaultRM;
  if (wasDefault) defaultRM = nullptr;
  // GPIB-VXI resources ride on GPIB ones, so they go first.
  for (int pass = 1; pass <= 2; ++pass) {
    for (void* item = rsrcList.First(); item;) {
      auto* rsrc = static_cast<Resource*>(item);
      ViUInt16 type = 0;
      // Pass 1 removes only resources whose interface type reads as GPIB-VXI; pass 2 removes
      // whatever is left.
      if (pass == 2 ||
          (rsrc->getAttribute(VI_ATTR_INTF_TYPE, &type) >= 0 && type == VI_INTF_GPIB_VXI)) {
        rsrcList.Delete(item);  // moves the cursor on
        delete rsrc;
        // After Delete the cursor already rests on the following item, so calling Next here would
        // skip one.
        item = rsrcList.Current();
      } else {
        item = rsrcList.Next();
      }
    }
  }
  if (fastDiscoveryDoneEvent) CloseHandle(fastDiscoveryDoneEvent);
  if (slowDiscoveryDoneEvent) CloseHandle(slowDiscoveryDoneEvent);
  if (findReadyEvent) CloseHandle(findReadyEvent);
  fastDiscoveryDoneEvent = slowDiscoveryDoneEvent = findReadyEvent = nullptr;
  if (wasDefault) {
    unloadDriverLibraries();
    deleteViTable();
    GetHardwareType::releaseSegment();
  }
}

ViInt32 RsrcMgr::objType() { return ObjTypeRsrcMgr; }

ViStatus RsrcMgr::dump(DumpDev* dev) {
  if (!dev) return VI_SUCCESS;
  // The indent is saved and restored, so the two nested steps of 3 do not leak into the caller's
  // later output.
  const ViInt32 level = dev->indent;
  dev->printf(this == defaultRM ? "#Default RsrcMgr" : "#RsrcMgr");
  dev->indent += 3;
  Resource::dump(dev);
  dev->printf("Resource List:");
  dev->indent += 3;
  List view(rsrcList);
  for (void* item = view.First(); item; item = view.Next()) {
    static_cast<Resource*>(item)->dump(dev);
  }
  dev->indent = level;
  return VI_SUCCESS;
}

ViStatus RsrcMgr::initObject() {
  // Events are opened, not created; any that do not exist yet stay null and are treated as not
  // signalled.
  findReadyEvent = OpenEventA(EVENT_ALL_ACCESS, FALSE, kFindReadyEventName);
  fastDiscoveryDoneEvent = OpenEventA(SYNCHRONIZE, FALSE, kFastDiscoveryDoneEventName);
  slowDiscoveryDoneEvent = OpenEventA(SYNCHRONIZE, FALSE, kSlowDiscoveryDoneEventName);
  beingDestroyed = 0;
  rsrcListBuilt = 0;
  returnAll = 0;
  ViStatus status = Resource::initObject(nullptr);
  // A warning from the base class (positive status) is reported as plain success.
  return status < 0 ? status : VI_SUCCESS;
}

ViStatus RsrcMgr::newSession(Session** session) {
  *session = new (std::nothrow) RsrcMgrSession(this);
  // The nothrow allocation yields null instead of throwing, which becomes VI_ERROR_ALLOC.
  if (!*session) return errLog(VI_ERROR_ALLOC, "RsrcMgr::newSession");
  return VI_SUCCESS;
}

ViStatus RsrcMgr::addSession(Session* session) {
  // With two or more opens in progress the session is accepted without being recorded in the
  // session list.
  if (rmOpenNesting >= 2) return VI_SUCCESS;
  return Resource::addSession(session);
}

ViStatus RsrcMgr::deleteSession(Session* session) {
  // Set just before the self-delete below, so calls made while the manager is being destroyed
  // return at once.
  if (beingDestroyed) return VI_SUCCESS;
  Resource::deleteSession(session);
  // Only the default manager self-deletes, and only when no open is in progress and its last
  // session is gone.
  if (rmOpenNesting == 0 && this == defaultRM && sessions.Count() == 0 && !beingDestroyed) {
    beingDestroyed = 1;
    delete this;
  }
  return VI_SUCCESS;
}

ViUInt16 RsrcMgr::getPxiImplementation() {
  // If the stored setting is itself 0 the configuration is read again on every call; setting the
  // attribute to 0 forces a fresh read.
  if (pxiImplementation == 0) {
    cvconfig::OrsaInfo info;
    pxiImplementation = static_cast<ViUInt16>(info.getInt("VisaPxiImplementation", 2));
  }
  return pxiImplementation;
}

Resource* RsrcMgr::findInList(const char* name) {
  // A copy walks without moving the list's own cursor, which callers may be using.
  List view(rsrcList);
  for (void* item = view.First(); item; item = view.Next()) {
    auto* rsrc = static_cast<Resource*>(item);
    if (rsrc->myName && std::strcmp(rsrc->myName, name) == 0) return rsrc;
    // An empty alternate name is skipped so it cannot match an empty lookup name.
    if (rsrc->altName && *rsrc->altName && std::strcmp(rsrc->altName, name) == 0) return rsrc;
  }
  return nullptr;
}

ViStatus RsrcMgr::getRsrcByName(Session* caller, const char* name, Resource** out) {
  *out = nullptr;
  IoParms parms;
  ViStatus status = parms.parse(name);
  if (status < 0) return status;
  // The list is built lazily, on the first lookup, before searching.
  if (!rsrcListBuilt) buildRsrcList(caller, nullptr);

  const char* canonical = parms.getCanonicalName();
  if (Resource* found = findInList(canonical)) {
    *out = found;
    // The parse status is returned, so a parse warning still reaches the caller when the resource
    // is found.
    return status;
  }
  Resource* made = nullptr;
  // The probe decides whether creation is attempted and sets status; if it declines, out ends up
  // null with the probe's status.
  if (autoConfigProbe(&parms, &status)) {
    status = callNewRsrc("INSTR", "", &parms, nullptr, this, &made);
    if (status < 0 || !made) {
      if (status >= 0) status = VI_ERROR_SYSTEM_ERROR;
      errLog(status, "RsrcMgr::getRsrcByName: Error creating '%s' during viOpen", canonical);
      made = nullptr;
    } else {
      ViStatus init = made->initObject(nullptr);
      if (init < 0) {
        delete made;
        made = nullptr;
        status = errLog(init, "RsrcMgr::getRsrcByName: Error initializing '%s' during viOpen",
                        canonical);
      } else if (rsrcList.Insert(made)) {
        delete made;
        made = nullptr;
        status = errLog(VI_ERROR_ALLOC, "RsrcMgr::getRsrcByName: Error creating '%s' during viOpen",
                        canonical);
      }
    }
  }
  *out = made;
  // A lost connection is reported to the caller as resource not found.
  return status == VI_ERROR_CONN_LOST ? VI_ERROR_RSRC_NFOUND : status;
}

ViStatus RsrcMgr::getAttribute(ViAttr attribute, void* value) {
  // Every case except DEVICE_EXISTS writes a 16-bit result through value.
  auto* u16 = static_cast<ViUInt16*>(value);
  switch (attribute) {
    case VI_CVATTR_PXI_LEGACY_ADDRESS_FORM: {
      cvconfig::OrsaInfo info;
      *u16 = info.getBool("UseLegacyPxiInstrFormat", 1) ? 1 : 0;
      return VI_SUCCESS;
    }
    case VI_CVATTR_PXI_IMPLEMENTATION:
      *u16 = getPxiImplementation();
      return VI_SUCCESS;
    case VI_CVATTR_RETURN_ALL:
      *u16 = returnAll;
      return VI_SUCCESS;
    case VI_CVATTR_MULTITHREADING_EN:
      *u16 = multithreadingFlagGet();
      return VI_SUCCESS;
    case VI_CVATTR_FAST_DISCOVERY_DONE:
      *u16 = eventSignalled(fastDiscoveryDoneEvent);
      return VI_SUCCESS;
    case VI_CVATTR_SLOW_DISCOVERY_DONE:
      *u16 = eventSignalled(slowDiscoveryDoneEvent);
      return VI_SUCCESS;
    case VI_CVATTR_FIND_RSRC_READY:
      *u16 = eventSignalled(findReadyEvent);
      return VI_SUCCESS;
    // Here value is the input device name, and the answer is the returned status rather than a
    // written value.
    case VI_CVATTR_DEVICE_EXISTS: {
      char name[1024];
      ViStatus taken = RsrcMgrSession::takeName(
          static_cast<const char*>(value), performanceBoost() < 2, name, "RsrcMgr::getAttribute");
      if (taken < 0) return taken;
      // The name is resolved as the manager's first session would resolve it.
      char resolved[1024];
      auto* first = static_cast<RsrcMgrSession*>(List(sessions).First());
      if (first) {
        first->resolveAlias(name, resolved);
      } else {
        // With no session yet, the name is probed unchanged.
        std::snprintf(resolved, sizeof resolved, "%s", name);
      }
      IoParms parms;
      ViStatus status = parms.parse(resolved);
      if (status < 0) return status;
      autoConfigProbe(&parms, &status);
      return status;
    }
    default:
      return Resource::getAttribute(attribute, value);
  }
}

ViStatus RsrcMgr::setAttribute(ViAttr attribute, ViAttrState value) {
  switch (attribute) {
    case VI_CVATTR_MULTITHREADING_EN:
      // Any nonzero value turns the flag on, so 5 is stored as 1.
      multithreadingFlagSet(value != 0 ? 1 : 0);
      return VI_SUCCESS;
    case VI_CVATTR_PXI_LEGACY_ADDRESS_FORM: {
      // An unwritable or damaged hive keeps the old form: say so rather than
      // let the caller believe the switch happened.
      cvconfig::OrsaInfo info;
      if (!info.setBool("UseLegacyPxiInstrFormat", value != 0)) {
        return errLog(VI_ERROR_SYSTEM_ERROR,
                      "RsrcMgr::setAttribute (0x%lx): UseLegacyPxiInstrFormat not written",
                      static_cast<unsigned long>(attribute));
      }
      return VI_SUCCESS;
    }
    case VI_CVATTR_PXI_IMPLEMENTATION:
      // The value is truncated to 16 bits; 0 makes the next read consult the configuration again.
      pxiImplementation = static_cast<ViUInt16>(value);
      return VI_SUCCESS;
    case VI_CVATTR_RETURN_ALL:
      returnAll = static_cast<ViUInt16>(value);
      return VI_SUCCESS;
    case VI_CVATTR_FAST_DISCOVERY_DONE:
    case VI_CVATTR_SLOW_DISCOVERY_DONE:
      return errLog(VI_ERROR_ATTR_READONLY, "RsrcMgr::setAttribute (0x%lx)",
                    static_cast<unsigned long>(attribute));
    case VI_CVATTR_FIND_RSRC_READY: {
      BOOL done = FALSE;
      // Only 0 (reset) and 1 (set) are accepted; a value such as 2, or a null event, leaves done
      // FALSE and yields VI_ERROR_SYSTEM_ERROR.
      if (findReadyEvent && value == 0) done = ResetEvent(findReadyEvent);
      if (findReadyEvent && value == 1) done = SetEvent(findReadyEvent);
      if (!done) {
        return errLog(VI_ERROR_SYSTEM_ERROR, "RsrcMgr::setAttribute (0x%lx), errorCode = %d",
                      static_cast<unsigned long>(attribute), static_cast<int>(GetLastError()));
      }
      return VI_SUCCESS;
    }
    case VI_CVATTR_DEVICE_EXISTS:
      return VI_ERROR_ATTR_READONLY;
    default:
      return Resource::setAttribute(attribute, value);
  }
}

ViStatus openDefaultRM(Session** out) {
  *out = nullptr;
  // Raised before the manager and session are made so addSession and deleteSession see an open in
  // progress.
  ++rmOpenNesting;
  if (!defaultRM) {
    defaultRM = new (std::nothrow) RsrcMgr(nullptr, "");
    if (!defaultRM) {
      --rmOpenNesting;
      return errLog(VI_ERROR_ALLOC, "RsrcMgr::openDefaultRM, defaultRM=0");
    }
    ViStatus status = defaultRM->initObject();
    if (status != VI_SUCCESS) {
      delete defaultRM;  // clears defaultRM
      defaultRM = nullptr;
      --rmOpenNesting;
      return status;
    }
  }
  Session* session = nullptr;
  ViStatus status = defaultRM->newSession(&session);
  if (status < 0) {
    --rmOpenNesting;
    return status;
  }
  status = session->initObject();
  if (status != VI_SUCCESS) {
    // The manager stays alive even if this was its only session attempt.
    delete session;
    --rmOpenNesting;
    return status;
  }
  --rmOpenNesting;
  *out = session;
  return VI_SUCCESS;
}
