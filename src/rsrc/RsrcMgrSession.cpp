#include "rsrc/RsrcMgrSession.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/PerformanceBoost.h"
#include "core/ResourceLink.h"
#include "os/Log.h"
#include "os/osPrimitives.h"
#include "platform/win32.h"
#include "rsrc/IoParms.h"
#include "rsrc/PlaybackRecord.h"
#include "rsrc/RsrcMgr.h"
#include "rsrc/RsrcMgrLink.h"

namespace {

constexpr size_t kNameBuffer = 1024;

// Held from the start of a simulated open until it ends, so that a second
// thread's simulation cannot overwrite the record the driver is reading.
std::recursive_mutex playbackLock;

void copyField(char* field, size_t size, const char* text) {
  std::snprintf(field, size, "%s", text ? text : "");
}

// The resource layer's session link, with the manager sessions' own list kept.
const ResourceLink kLink = makeResourceLink([](Session* rmSession, Session* session) {
  auto* manager = static_cast<RsrcMgrSession*>(rmSession);
  manager->openedSessions.Delete(session);
  // The manager session's close may be waiting for another closer to finish this one.
  if (manager->closing && manager->closeEvent) osEventSet(manager->closeEvent);
});

// Find lists arrive with viFindRsrc; until then the export has none to walk.
const cvapi::RsrcMgrLink kMgrLink = {
    &openDefaultRM,
    [](Object*, ViChar*) {
      return errLog(VI_ERROR_NSUP_OPER, "viFindNext: find lists are not supported yet");
    },
    [](Find*) -> Object* { return nullptr; },
};

// The exports find the manager as soon as the library is loaded.
[[maybe_unused]] const bool linksInstalled = [] {
  installRsrcMgrLinks();
  return true;
}();

}  // namespace

void installRsrcMgrLinks() {
  setResourceLink(&kLink);
  cvapi::setRsrcMgrLink(&kMgrLink);
}

RsrcMgrSession::RsrcMgrSession(RsrcMgr* mgr) : Session(mgr) {}

RsrcMgrSession::~RsrcMgrSession() {
  while (void* item = openedSessions.First()) {
    openedSessions.Delete(item);
    auto* session = static_cast<Session*>(item);
    session->rmSession = nullptr;
    delete session;
  }
  while (void* item = openFinds.First()) {
    openFinds.Delete(item);
    delete static_cast<Object*>(item);
  }
  if (playbackActive) endPlayback();
}

RsrcMgr* RsrcMgrSession::manager() const { return static_cast<RsrcMgr*>(rsrc); }

ViStatus RsrcMgrSession::enterClose() {
  if (closing) return VI_SUCCESS_NESTED_EXCLUSIVE;
  // Set throughout, so that a second close of this session leaves it to us.
  closing = 1;
  for (;;) {
    // Its own calls in progress and sessions another thread is closing end
    // with closeEvent (exitFunc, the link above); a busy session's own
    // enterClose waits for its calls. Every wait lets other threads in, so
    // the whole list is looked at again after each.
    bool waitHere = inUseCount != 0;
    Session* busy = nullptr;
    List view(openedSessions);
    for (void* item = view.First(); item && !waitHere && !busy; item = view.Next()) {
      auto* session = static_cast<Session*>(item);
      if (session->closing) {
        waitHere = true;
      } else if (session->inUseCount != 0) {
        busy = session;
      }
    }
    if (waitHere) {
      osEventReset(closeEvent);
      osCritLeave();
      osEventWaitForSingle(closeEvent, VI_TMO_INFINITE);
      osCritEnter();
    } else if (busy) {
      busy->enterClose();
    } else {
      break;
    }
  }
  closing = 0;
  return VI_SUCCESS;
}

ViStatus RsrcMgrSession::dump(DumpDev* dev) { return Session::dump(dev); }

ViStatus RsrcMgrSession::afterHandlerReplay() { return VI_SUCCESS; }
ViStatus RsrcMgrSession::beforeHandlerReplay(TypeIntrData*) { return VI_SUCCESS; }

ViStatus RsrcMgrSession::takeName(const char* text, bool probe, char* out, const char* operation) {
  if (!text || (probe && IsBadStringPtrA(text, kNameBuffer))) {
    return errLog(VI_ERROR_INV_RSRC_NAME, "%s: name is not readable", operation);
  }
  size_t length = strnlen(text, kNameBuffer);
  if (length == kNameBuffer) {
    return errLog(VI_ERROR_INV_RSRC_NAME, "%s: name is longer than %d characters", operation,
                  static_cast<int>(kNameBuffer - 1));
  }
  std::memcpy(out, text, length + 1);
  return VI_SUCCESS;
}

void RsrcMgrSession::resolveAlias(const char* name, char* out) {
  char value[kNameBuffer] = {};
  if (aliases.getStore() && aliases.resolveAlias("VisaAlias", name, value, sizeof value) == 1 &&
      value[0]) {
    copyField(out, kNameBuffer, value);
  } else {
    copyField(out, kNameBuffer, name);
  }
}

bool RsrcMgrSession::splitSimulation(const char* name, char* simulation, char* rest) {
  const char* first = std::strstr(name, "::");
  if (!first || first - name != 6 || strncasecmp(name, "CVTSIM", 6) != 0) return false;
  const char* second = std::strstr(first + 2, "::");
  if (!second) return false;
  size_t length = static_cast<size_t>(second - (first + 2));
  if (length >= kNameBuffer) length = kNameBuffer - 1;
  std::memcpy(simulation, first + 2, length);
  simulation[length] = 0;
  resolveAlias(second + 2, rest);
  return true;
}

ViStatus RsrcMgrSession::startPlayback(const char* simulation, const char* rsrcName) {
  IoParms parms;
  ViStatus status = parms.parse(rsrcName);
  if (status < 0) return status;
  playbackActive = 1;
  playbackLock.lock();
  PlaybackRecord* record = playbackRecord();
  record->size = sizeof(PlaybackRecord);
  record->processId = osGetProcessID();
  record->reserved = 0;
  copyField(record->driver, sizeof record->driver, "CVPlaybk");
  copyField(record->simulationName, sizeof record->simulationName, simulation);
  copyField(record->intfType, sizeof record->intfType, parms.getIntfTypeStr());
  copyField(record->rsrcClass, sizeof record->rsrcClass, parms.getRsrcClass());
  record->active = 1;
  return VI_SUCCESS;
}

void RsrcMgrSession::endPlayback() {
  if (!playbackActive) return;
  playbackActive = 0;
  playbackRecord()->active = 0;
  playbackLock.unlock();
}

ViStatus RsrcMgrSession::getRsrcFromName(const char* name, Resource** out) {
  *out = nullptr;
  if (!name || !*name) {
    return errLog(VI_ERROR_RSRC_NFOUND, "RsrcMgrSession::getRsrcFromName: null name");
  }
  char resolved[kNameBuffer];
  resolveAlias(name, resolved);
  char simulation[kNameBuffer];
  char rest[kNameBuffer];
  const char* target = splitSimulation(resolved, simulation, rest) ? rest : resolved;
  return manager()->getRsrcByName(this, target, out);
}

ViStatus RsrcMgrSession::open(ViConstRsrc rsrcName, ViAccessMode accessMode, ViUInt32 openTimeout,
                              Session** out) {
  *out = nullptr;
  Session* session = nullptr;
  ViStatus status = VI_SUCCESS;
  char given[kNameBuffer];
  char resolved[kNameBuffer];
  char simulation[kNameBuffer];
  char rest[kNameBuffer];
  const char* target = resolved;
  Resource* found = nullptr;

  if (!rsrcName || !*rsrcName) {
    status = errLog(VI_ERROR_RSRC_NFOUND, "RsrcMgr::open: null name");
    goto cleanup;
  }
  status = takeName(rsrcName, false, given, "RsrcMgr::open");
  if (status < 0) goto cleanup;
  resolveAlias(given, resolved);
  if (splitSimulation(resolved, simulation, rest)) {
    target = rest;
    status = startPlayback(simulation, rest);
    if (status < 0) goto cleanup;
  }
  status = manager()->getRsrcByName(this, target, &found);
  if (status < 0 || !found) {
    if (status >= 0) status = VI_ERROR_RSRC_NFOUND;
    goto cleanup;
  }
  status = found->newSession(&session);
  if (status < 0 || !session) {
    if (status >= 0) status = errLog(VI_ERROR_ALLOC, "RsrcMgr::open: no session");
    session = nullptr;
    goto cleanup;
  }
  status = session->initObject();
  if (status < 0) goto cleanup;
  if (openedSessions.Insert(session)) {
    status = errLog(VI_ERROR_ALLOC, "RsrcMgr::open: no room for the session");
    goto cleanup;
  }
  session->rmSession = this;
  if (accessMode & VI_EXCLUSIVE_LOCK) {
    status = session->lock(VI_EXCLUSIVE_LOCK, openTimeout, nullptr, nullptr);
    if (status < 0) goto cleanup;
  }
  endPlayback();
  *out = session;
  return (accessMode & VI_LOAD_CONFIG) ? VI_WARN_CONFIG_NLOADED : VI_SUCCESS;

cleanup:
  delete session;  // takes itself off openedSessions
  *out = nullptr;
  endPlayback();
  return status;
}

ViStatus RsrcMgrSession::getAttribute(ViAttr attribute, void* value) {
  auto* u16 = static_cast<ViUInt16*>(value);
  char* text = static_cast<char*>(value);
  switch (attribute) {
    case VI_CVATTR_DEFINED_RSRC_SEARCH:
      *u16 = static_cast<ViUInt16>(definedRsrcSearch);
      return VI_SUCCESS;
    case VI_CVATTR_DISCOVERABLE_RSRC_SEARCH:
      *u16 = static_cast<ViUInt16>(discoverableRsrcSearch);
      return VI_SUCCESS;
    case VI_CVATTR_EXPORTED_RSRC_SEARCH:
      *u16 = static_cast<ViUInt16>(exportedRsrcSearch);
      return VI_SUCCESS;
    case VI_CVATTR_FIND_ONLY_EXPORTED_RSRCS:
      *u16 = findOnlyExported;
      return VI_SUCCESS;
    case VI_CVATTR_PXI_SHOW_ALL_DEVICES:
      *u16 = pxiShowAllDevices;
      return VI_SUCCESS;
    case VI_CVATTR_RESOURCE_INFO:
    case VI_CVATTR_BRISK_NAME:
    case VI_CVATTR_BRISK_INTF_NAME:
    case VI_CVATTR_RESOURCE_FRIENDLY_NAME: {
      // The caller's buffer holds a resource name on entry and the answer on
      // return; while probes are on, each is probed for what is read or written.
      const bool probe = performanceBoost() < 2;
      char name[kNameBuffer];
      ViStatus status = takeName(text, probe, name, "RsrcMgrSession::getAttribute");
      if (status < 0) return status;
      Resource* found = nullptr;
      status = getRsrcFromName(name, &found);
      if (status < 0) return status;
      if (!found) return VI_ERROR_RSRC_NFOUND;
      char answer[kNameBuffer] = {};
      if (attribute == VI_CVATTR_RESOURCE_INFO) {
        std::snprintf(answer, sizeof answer, "%s%s%s%s:%s: %s", found->discoverable ? "1" : "0",
                      found->defined ? "1" : "0", found->exportEnabled ? "1" : "0",
                      found->autoIdentify ? "1" : "0", found->idnIdentificationType,
                      "Discoverable|Defined|Exported|AutoIdentify:IdnIdentificationType");
      } else if (attribute == VI_CVATTR_RESOURCE_FRIENDLY_NAME) {
        status = found->getAttribute(VI_CVATTR_FRIENDLY_NAME, answer);
        if (status < 0) return status;
        answer[sizeof answer - 1] = 0;
      } else {
        copyField(answer, sizeof answer,
                  attribute == VI_CVATTR_BRISK_NAME ? found->briskName() : found->briskIntfName());
      }
      size_t length = std::strlen(answer);
      if (probe && osIsBadWritePtr(text, static_cast<ViUInt32>(length + 1))) {
        return errLog(VI_ERROR_USER_BUF, "RsrcMgrSession::getAttribute: no room for the answer");
      }
      std::memcpy(text, answer, length + 1);
      return VI_SUCCESS;
    }
    default:
      return manager()->getAttribute(attribute, value);
  }
}

ViStatus RsrcMgrSession::setAttribute(ViAttr attribute, ViAttrState value) {
  const auto low = static_cast<ViUInt16>(value);
  switch (attribute) {
    case VI_CVATTR_DEFINED_RSRC_SEARCH:
      definedRsrcSearch = static_cast<ViInt16>(low);
      return VI_SUCCESS;
    case VI_CVATTR_DISCOVERABLE_RSRC_SEARCH:
      discoverableRsrcSearch = static_cast<ViInt16>(low);
      return VI_SUCCESS;
    case VI_CVATTR_EXPORTED_RSRC_SEARCH:
      exportedRsrcSearch = static_cast<ViInt16>(low);
      return VI_SUCCESS;
    case VI_CVATTR_FIND_ONLY_EXPORTED_RSRCS:
      findOnlyExported = low;
      return VI_SUCCESS;
    case VI_CVATTR_PXI_SHOW_ALL_DEVICES:
      pxiShowAllDevices = low;
      return VI_SUCCESS;
    case VI_CVATTR_RESOURCE_INFO:
    case VI_CVATTR_RESOURCE_FRIENDLY_NAME:
      return VI_ERROR_ATTR_READONLY;
    default:
      return manager()->setAttribute(attribute, value);
  }
}
