/*
 * Implements the resource manager session: it resolves aliases and the CVTSIM simulation prefix,
 * then looks resources up through RsrcMgr::getRsrcByName to open sessions on them, build find
 * lists and parse names. A name passes through takeName, then resolveAlias, then splitSimulation
 * before the manager sees it; a simulated name first fills the process's playback record through
 * startPlayback, which takes playbackLock, and every path ends with endPlayback, which releases
 * it. Sessions opened here and find lists made here sit on openedSessions and openFinds until they
 * close or this session is destroyed. The static initialiser below installs the session and
 * manager links when the library loads, so the exports can reach openDefaultRM.
 */
#include "rsrc/RsrcMgrSession.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "config/OrsaConfig.h"
#include "core/DumpDev.h"
#include "core/PerformanceBoost.h"
#include "core/ResourceLink.h"
#include "os/Log.h"
#include "os/osPrimitives.h"
#include "platform/win32.h"
#include "rsrc/DriverLoader.h"
#include "rsrc/Find.h"
#include "rsrc/IoParms.h"
#include "rsrc/PlaybackRecord.h"
#include "rsrc/RsrcMgr.h"
#include "rsrc/RsrcMgrLink.h"

namespace {

// Room for the longest legal name (1023 characters) plus its terminator; every name buffer in this
// file has this size.
constexpr size_t kNameBuffer = 1024;

// Held from the start of a simulated open until it ends, so that a second
// thread's simulation cannot overwrite the record the driver is reading.
std::recursive_mutex playbackLock;

// Copies `text`, cut to the field.
void copyField(char* field, size_t size, const char* text) {
  // Null copies as an empty field, so the field is always terminated.
  if (!text) text = "";
  // At most size - 1 characters are kept: with size 4, "ABCDEF" becomes "ABC".
  size_t length = strnlen(text, size - 1);
  std::memcpy(field, text, length);
  field[length] = 0;
}

// The resource layer's session link, with the manager sessions' own list kept.
const ResourceLink kLink = makeResourceLink([](Session* rmSession, Session* session) {
  // The resource layer calls this with the manager session a closing session was opened through.
  auto* manager = static_cast<RsrcMgrSession*>(rmSession);
  manager->openedSessions.Delete(session);
  // The manager session's close may be waiting for another closer to finish this one.
  if (manager->closing && manager->closeEvent) osEventSet(manager->closeEvent);
});

// The table handed to the exports; its find-list entries only cast between Find and its Object
// base.
const cvapi::RsrcMgrLink kMgrLink = {
    &openDefaultRM,
    [](Object* list, ViChar* desc) { return static_cast<Find*>(list)->findNext(desc); },
    [](Find* list) -> Object* { return list; },
};

// How long a find waits for the discovery service to say it is ready.
constexpr DWORD kFindReadyWaitMs = 320000;

// A search setting: positive asks for the flag set, negative for it clear.
bool passes(ViInt32 search, ViUInt16 flag) {
  // A search of 0 accepts the resource whatever its flag.
  if (search > 0) return flag != 0;
  if (search < 0) return flag == 0;
  return true;
}

// An attribute of up to 64 bits, zero-extended; `ok` false when it cannot be read.
ViUInt64 readNumber(Resource* rsrc, ViAttr attribute, bool* ok) {
  // Zeroed first, so an attribute narrower than 64 bits reads back zero-extended.
  ViUInt64 value = 0;
  *ok = rsrc->getAttribute(attribute, &value) >= 0;
  return value;
}

// The configured interface of exactly this VISA name, or null.
bool interfaceConfigured(const char* intfName) {
  // Returns true only when some child record of type "Interface" (matched without regard to case)
  // has a "VISAName" equal, case-sensitively, to intfName; an empty name or a missing store gives
  // false.
  cvconfig::OrsaConfig config;
  cvconfig::IOrsaBase* store = config.getStore();
  if (!store || !*intfName) return false;
  config.loadChildren();
  for (auto& [key, child] : store->children) {
    if (!child || !cvconfig::equalsNoCase(child->recordType, "Interface")) continue;
    // A missing "VISAName" reads as empty and so matches no non-empty name.
    char visaName[256] = {};
    child->getString("VISAName", visaName, sizeof visaName, "");
    if (std::strcmp(visaName, intfName) == 0) return true;
  }
  return false;
}

// A signed 16-bit attribute of a session, -1 when it cannot be read.
int readInt16(Session* session, ViAttr attribute) {
  // A failed read returns -1.
  ViUInt64 value = 0;
  if (session->getAttribute(attribute, &value) < 0) return -1;
  // Keeps the low 16 bits and sign-extends them: 0x8001 becomes -32767.
  return static_cast<ViInt16>(value & 0xFFFF);
}

// The exports find the manager as soon as the library is loaded.
[[maybe_unused]] const bool linksInstalled = [] {
  // Runs during static initialisation, before any export can call viOpenDefaultRM.
  installRsrcMgrLinks();
  return true;
}();

}  // namespace

// Both tables are file-scope constants, so they outlive every call made through them.
void installRsrcMgrLinks() {
  setResourceLink(&kLink);
  cvapi::setRsrcMgrLink(&kMgrLink);
}

RsrcMgrSession::RsrcMgrSession(RsrcMgr* mgr) : Session(mgr) {}

// Each opened session is taken off the list and has rmSession cleared before it is deleted, so it
// is no longer tied to this session when it goes.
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
  // Releases playbackLock if a simulated open or parse on this session is still holding it.
  if (playbackActive) endPlayback();
}

RsrcMgr* RsrcMgrSession::manager() const { return static_cast<RsrcMgr*>(rsrc); }

// Returns VI_SUCCESS_NESTED_EXCLUSIVE to a second close that arrives while this one is waiting;
// only the first caller gets VI_SUCCESS once nothing is in progress.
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
    // A call in progress on this session itself also means waiting on closeEvent.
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
      // The reset happens inside the critical section, where the link sets the event too, so any
      // set that follows the leave below still wakes the wait.
      osEventReset(closeEvent);
      osCritLeave();
      osEventWaitForSingle(closeEvent, VI_TMO_INFINITE);
      osCritEnter();
    } else if (busy) {
      // Waits for that session's calls to end, with its own release of the section; its result is
      // ignored and the list is scanned again.
      busy->enterClose();
    } else {
      break;
    }
  }
  // Cleared once nothing is in progress, so the flag only marks the time spent waiting.
  closing = 0;
  return VI_SUCCESS;
}

// Prints the session base, then the addresses of the opened sessions and the full dump of each
// find list, each group indented by 3 and the indent restored after it.
ViStatus RsrcMgrSession::dump(DumpDev* dev) {
  if (!dev) return VI_SUCCESS;
  const ViInt32 level = dev->indent;
  Session::dump(dev);
  dev->printf("Sessions opened with this Resource Manager Session:");
  dev->indent += 3;
  List sessionsView(openedSessions);
  for (void* item = sessionsView.First(); item; item = sessionsView.Next()) {
    dev->printf("Session: %p", item);
  }
  dev->indent = level;
  dev->printf("Finds opened with this Resource Manager Session:");
  dev->indent += 3;
  List findsView(openFinds);
  for (void* item = findsView.First(); item; item = findsView.Next()) {
    static_cast<Object*>(item)->dump(dev);
  }
  dev->indent = level;
  return VI_SUCCESS;
}

// A manager session has no handlers of its own, so both replay steps do nothing and report
// success.
ViStatus RsrcMgrSession::afterHandlerReplay() { return VI_SUCCESS; }
ViStatus RsrcMgrSession::beforeHandlerReplay(TypeIntrData*) { return VI_SUCCESS; }

// With probe, the first kNameBuffer bytes of the caller's memory are checked for readability
// before strnlen reads them.
ViStatus RsrcMgrSession::takeName(const char* text, bool probe, char* out, const char* operation) {
  if (!text || (probe && IsBadStringPtrA(text, kNameBuffer))) {
    return errLog(VI_ERROR_INV_RSRC_NAME, "%s: name is not readable", operation);
  }
  size_t length = strnlen(text, kNameBuffer);
  // A length of 1024 means no terminator came within the buffer, so the name cannot be copied
  // whole; at 1023 characters it still fits with its terminator.
  if (length == kNameBuffer) {
    return errLog(VI_ERROR_INV_RSRC_NAME, "%s: name is longer than %d characters", operation,
                  static_cast<int>(kNameBuffer - 1));
  }
  std::memcpy(out, text, length + 1);
  return VI_SUCCESS;
}

// An alias counts only when the store exists, the lookup returns 1 and the value is not empty; in
// every other case the name is copied unchanged.
bool RsrcMgrSession::resolveAlias(const char* name, char* out) {
  char value[kNameBuffer] = {};
  if (aliases.getStore() && aliases.resolveAlias("VisaAlias", name, value, sizeof value) == 1 &&
      value[0]) {
    copyField(out, kNameBuffer, value);
    return true;
  }
  copyField(out, kNameBuffer, name);
  return false;
}

bool RsrcMgrSession::splitSimulation(const char* name, char* simulation, char* rest) {
  const char* first = std::strstr(name, "::");
  // Only a case-insensitive "CVTSIM" followed directly by "::" counts, so "XCVTSIM::" or
  // "CVTSIMX::" is not simulated.
  if (!first || first - name != 6 || strncasecmp(name, "CVTSIM", 6) != 0) return false;
  const char* second = std::strstr(first + 2, "::");
  if (!second) return false;
  // For "CVTSIM::sim1::GPIB0::1::INSTR", simulation is "sim1" (cut to 1023 characters) and rest is
  // "GPIB0::1::INSTR" after alias resolution.
  size_t length = static_cast<size_t>(second - (first + 2));
  if (length >= kNameBuffer) length = kNameBuffer - 1;
  std::memcpy(simulation, first + 2, length);
  simulation[length] = 0;
  resolveAlias(second + 2, rest);
  return true;
}

// Fills the process's playback record for the driver that simulates the open; a name IoParms
// rejects fails before the flag is set or the lock taken.
ViStatus RsrcMgrSession::startPlayback(const char* simulation, const char* rsrcName) {
  IoParms parms;
  ViStatus status = parms.parse(rsrcName);
  if (status < 0) return status;
  playbackActive = 1;
  // The mutex is recursive, so parse can call open on the same thread while already holding it;
  // endPlayback releases it.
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

// Does nothing when no playback is active, so open and parse can call it on every path, including
// after a nested open has already ended the playback.
void RsrcMgrSession::endPlayback() {
  if (!playbackActive) return;
  playbackActive = 0;
  playbackRecord()->active = 0;
  playbackLock.unlock();
}

// Unlike open, this only strips the simulation prefix and starts no playback.
ViStatus RsrcMgrSession::getRsrcFromName(const char* name, Resource** out) {
  *out = nullptr;
  if (!name || !*name) {
    return errLog(VI_ERROR_RSRC_NFOUND, "RsrcMgrSession::getRsrcFromName: null name");
  }
  char resolved[kNameBuffer];
  resolveAlias(name, resolved);
  char simulation[kNameBuffer];
  char rest[kNameBuffer];
  // A simulated name is looked up by what follows its prefix.
  const char* target = splitSimulation(resolved, simulation, rest) ? rest : resolved;
  return manager()->getRsrcByName(this, target, out);
}

// Each failure goes to cleanup, which deletes any session made, drops idle lock objects of the
// found resource and ends any playback, so playbackLock is never held after return.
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

  // A null or empty name is VI_ERROR_RSRC_NFOUND; an overlong one is VI_ERROR_INV_RSRC_NAME from
  // takeName.
  if (!rsrcName || !*rsrcName) {
    status = errLog(VI_ERROR_RSRC_NFOUND, "RsrcMgr::open: null name");
    goto cleanup;
  }
  status = takeName(rsrcName, false, given, "RsrcMgr::open");
  if (status < 0) goto cleanup;
  resolveAlias(given, resolved);
  // Playback starts before the manager is asked, so the driver can read the record while the
  // resource is found and its session made.
  if (splitSimulation(resolved, simulation, rest)) {
    target = rest;
    status = startPlayback(simulation, rest);
    if (status < 0) goto cleanup;
  }
  status = manager()->getRsrcByName(this, target, &found);
  // Success with no resource is still reported as VI_ERROR_RSRC_NFOUND.
  if (status < 0 || !found) {
    if (status >= 0) status = VI_ERROR_RSRC_NFOUND;
    goto cleanup;
  }
  // Set on the resource before newSession, which is where it is read.
  found->openTimeout = openTimeout;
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
  // Set only after the session is on the list, so a session with rmSession set is always one this
  // manager session holds.
  session->rmSession = this;
  // Only the exclusive-lock bit of accessMode is acted on here; a failed lock deletes the session
  // again.
  if (accessMode & VI_EXCLUSIVE_LOCK) {
    status = session->lock(VI_EXCLUSIVE_LOCK, openTimeout, nullptr, nullptr);
    if (status < 0) goto cleanup;
  }
  endPlayback();
  *out = session;
  // A request to load the configuration succeeds with VI_WARN_CONFIG_NLOADED.
  return (accessMode & VI_LOAD_CONFIG) ? VI_WARN_CONFIG_NLOADED : VI_SUCCESS;

cleanup:
  delete session;  // takes itself off openedSessions
  // A resource made for this open keeps no lock objects without a session.
  if (found) found->releaseIdleLockObjects();
  *out = nullptr;
  endPlayback();
  return status;
}

// A PXI device whose VI_CVATTR_PXI_CORVANE_DEVICE reads back 0 is treated as not discoverable
// unless pxiShowAllDevices is set; then each of the three search settings must pass.
bool RsrcMgrSession::isRsrcSelected(Resource* rsrc) {
  ViUInt16 discoverableFlag = rsrc->discoverable;
  bool ok = false;
  const ViUInt64 type = readNumber(rsrc, VI_ATTR_INTF_TYPE, &ok) & 0xFFFF;
  if (ok && type == VI_INTF_PXI && !pxiShowAllDevices) {
    const ViUInt64 ours = readNumber(rsrc, VI_CVATTR_PXI_CORVANE_DEVICE, &ok);
    if (ok && ours == 0) discoverableFlag = 0;
  }
  if (!passes(discoverableRsrcSearch, discoverableFlag)) return false;
  if (!passes(definedRsrcSearch, rsrc->defined)) return false;
  // findOnlyExported equal to 1 overrides the exported search with 1, so only exported resources
  // pass.
  const ViInt32 exported = findOnlyExported == 1 ? 1 : exportedRsrcSearch;
  return passes(exported, rsrc->exportEnabled);
}

// Builds a Find from every resource in the manager's list that the search settings select and the
// expression matches, then keeps it on openFinds.
ViStatus RsrcMgrSession::findRsrc(ViConstString expr, Find** findList, ViPUInt32 retCount,
                                  ViChar* instrDesc) {
  *findList = nullptr;
  RsrcMgr* mgr = manager();
  // A timeout or failed wait is only logged; the find goes on.
  if (mgr->findReadyEvent) {
    // The discovery service is asked to finish first; a find goes on without it.
    DWORD waited = WaitForSingleObject(mgr->findReadyEvent, kFindReadyWaitMs);
    if (waited == WAIT_TIMEOUT) {
      errLog(VI_ERROR_TMO, "RsrcMgrSession::findRsrc: viFindRsrcReady Timeout.");
    } else if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
      errLog(VI_ERROR_SYSTEM_ERROR, "RsrcMgrSession::findRsrc: viFindRsrcReady Failed.");
    }
  }
  // The list is built before the expression is checked, so an empty expression still triggers a
  // build.
  ViStatus status = buildRsrcList(this, expr);
  if (status < 0) return status;
  *retCount = 0;
  if (!expr || !*expr) return errLog(VI_ERROR_INV_EXPR, "RsrcMgrSession::find: 0 length string");
  // An expression that reaches kMaxExpressionSize characters without a terminator is rejected.
  if (strnlen(expr, Find::kMaxExpressionSize) == Find::kMaxExpressionSize) {
    return errLog(VI_ERROR_INV_EXPR, "RsrcMgrSession::find: expression longer than %d characters",
                  static_cast<int>(Find::kMaxExpressionSize - 1));
  }
  auto* list = new (std::nothrow) Find(expr);
  if (!list) return errLog(VI_ERROR_ALLOC, "RsrcMgrSession::find: no find list");
  status = list->initObject();
  if (status < 0) {
    delete list;
    return status;
  }
  List view(mgr->rsrcList);
  for (void* item = view.First(); item; item = view.Next()) {
    auto* rsrc = static_cast<Resource*>(item);
    if (!isRsrcSelected(rsrc)) continue;
    ViBoolean matched = VI_FALSE;
    // The alternate name is tried only when the primary name did not match, so a resource enters
    // the list at most once through these two checks.
    status = list->CheckAndInsertEntry(rsrc->myName, rsrc, &matched);
    if (status == VI_SUCCESS && !matched && rsrc->altName && *rsrc->altName) {
      status = list->CheckAndInsertEntry(rsrc->altName, rsrc, &matched);
    }
    if (status != VI_SUCCESS) {
      delete list;
      return status;
    }
  }
  // Done fills instrDesc and retCount from the matched entries.
  status = list->Done(instrDesc, retCount);
  // A list that cannot go onto openFinds is deleted, so a returned list always has an owner.
  if (status != VI_SUCCESS || openFinds.Insert(list)) {
    delete list;
    return status != VI_SUCCESS
               ? status
               : errLog(VI_ERROR_ALLOC, "RsrcMgrSession::find: no room for the list");
  }
  list->parentSession = this;
  *findList = list;
  return VI_SUCCESS;
}

// On entry alias may hold "CVetAliasNumber#<n>" to ask for the n-th match, for example
// "CVetAliasNumber#2"; otherwise, or when n is negative, the first match is wanted.
void RsrcMgrSession::findAliasOf(const char* expanded, ViChar* alias) {
  int wanted = 1;
  static constexpr char kOccurrence[] = "CVetAliasNumber#";
  if (std::strncmp(alias, kOccurrence, sizeof kOccurrence - 1) == 0) {
    wanted = std::atoi(alias + sizeof kOccurrence - 1);
    if (wanted < 0) wanted = 1;
  }
  // Cleared before the search, so "no alias" comes back as an empty string.
  alias[0] = 0;
  if (!aliases.getStore()) return;
  char name[256];
  char value[kNameBuffer];
  int seen = 0;
  // Each "VisaAlias" entry whose value parses, and whose canonical or alternate name matches
  // expanded ignoring case, counts as one occurrence; entries that do not parse are skipped.
  for (int i = 0; aliases.aliasAt("VisaAlias", i, name, sizeof name, value, sizeof value); ++i) {
    IoParms parms;
    if (parms.parse(value) < 0) continue;
    if (strcasecmp(expanded, parms.getCanonicalName()) != 0 &&
        strcasecmp(expanded, parms.getAlternateName()) != 0) {
      continue;
    }
    if (++seen == wanted) {
      // The result is written with a 256-byte limit.
      copyField(alias, 256, name);
      return;
    }
  }
}

// Parses a name the way open would resolve it, fills the wanted outputs and reports
// VI_ERROR_INTF_NUM_NCONFIG for interfaces the configuration does not list or that the export
// filter hides.
ViStatus RsrcMgrSession::parse(const char* operation, ViConstRsrc rsrcName, ViPUInt16 intfType,
                               ViPUInt16 intfNum, ViChar* rsrcClass, ViChar* expanded,
                               ViChar* alias) {
  char given[kNameBuffer];
  char resolved[kNameBuffer];
  char simulation[kNameBuffer] = {};
  char rest[kNameBuffer];
  char canonical[kNameBuffer] = {};
  if (!rsrcName || !*rsrcName)
    return errLog(VI_ERROR_INV_RSRC_NAME, "RsrcMgr::%s: null name", operation);
  char where[64];
  std::snprintf(where, sizeof where, "RsrcMgr::%s", operation);
  ViStatus status = takeName(rsrcName, false, given, where);
  if (status < 0) return status;

  // Only an alias here counts toward the TCPIP0 and USB0 exemption below.
  const bool fromAlias = resolveAlias(given, resolved);
  const char* target = resolved;
  const bool simulated = splitSimulation(resolved, simulation, rest);
  if (simulated) {
    target = rest;
    status = startPlayback(simulation, rest);
  }
  IoParms parms;
  // The name is parsed twice: once as given, then again in its canonical spelling, which fills the
  // outputs.
  if (status >= 0) status = parms.parse(target, true);
  if (status >= 0) {
    // The canonical spelling decides what is returned.
    copyField(canonical, sizeof canonical, parms.getCanonicalName());
    status = parms.parse(canonical, true);
  }
  if (status >= 0) {
    if (intfType) *intfType = parms.getIntfType();
    if (intfNum) *intfNum = static_cast<ViUInt16>(parms.getBoardNumber());
    if (rsrcClass) copyField(rsrcClass, 20, parms.getRsrcClass());
    // Tested on the name as the caller gave it, before alias resolution.
    if (parms.getIntfType() == VI_INTF_PXI && std::strstr(given, "CHASSIS")) {
      Session* session = nullptr;
      // The name a chassis form stands for is the one its device answers with.
      if (open(target, VI_NULL, 2000, &session) >= 0 && session) {
        const int bus = readInt16(session, VI_ATTR_PXI_BUS_NUM);
        const int dev = readInt16(session, VI_ATTR_PXI_DEV_NUM);
        const int func = readInt16(session, VI_ATTR_PXI_FUNC_NUM);
        if (bus >= 0 && dev >= 0 && func >= 0) {
          char form[50];
          // With interface string PXI, bus 3, device 5, function 0 and class INSTR, the legacy
          // form gives "PXI3::5::0::INSTR" and the other gives "PXI0::3-5.0::INSTR".
          if (IoParms::usePxiLegacyInstrName()) {
            std::snprintf(form, sizeof form, "%s%d::%d::%d::%s", parms.getIntfTypeStr(), bus, dev,
                          func, parms.getRsrcClass());
          } else {
            std::snprintf(form, sizeof form, "%s%d::%d-%d.%d::%s", parms.getIntfTypeStr(), 0, bus,
                          dev, func, parms.getRsrcClass());
          }
          copyField(canonical, sizeof canonical, form);
        }
        // The session is deleted only when enterClose returns VI_SUCCESS.
        if (session->enterClose() == VI_SUCCESS) delete session;
      }
      // That open ends a playback this parse started; the parse is still simulated.
    }
    // Configuration is checked only for real opens; here status is set to VI_SUCCESS or to the
    // error, replacing whatever success code parsing returned.
    if (!simulated && !playbackActiveForThisProcess()) {
      if (!interfaceConfigured(parms.getIntfName())) {
        status = VI_ERROR_INTF_NUM_NCONFIG;
      } else if (findOnlyExported && !parms.isExportEnabled() &&
                 !(fromAlias && (std::strcmp(parms.getIntfName(), "TCPIP0") == 0 ||
                                 std::strcmp(parms.getIntfName(), "USB0") == 0))) {
        status = VI_ERROR_INTF_NUM_NCONFIG;
      } else {
        status = VI_SUCCESS;
      }
    }
  }
  // Ends a playback this call started; it does nothing when none is active, as after the chassis
  // open above.
  endPlayback();
  // Room for "CVTSIM::", the simulation name, "::" and the canonical name.
  char expandedName[kNameBuffer + 16 + sizeof simulation];
  if (status >= 0 && simulated) {
    std::snprintf(expandedName, sizeof expandedName, "CVTSIM::%s::%s", simulation, canonical);
  } else {
    copyField(expandedName, sizeof expandedName, canonical);
  }
  // Looked up by the simulated form when the name was simulated and parsing succeeded, otherwise
  // by the canonical name.
  if (alias) findAliasOf(expandedName, alias);
  // The caller's buffer holds VI_FIND_BUFLEN bytes.
  if (expanded) copyField(expanded, VI_FIND_BUFLEN, expandedName);
  return status;
}

ViStatus RsrcMgrSession::parseRsrc(ViConstRsrc rsrcName, ViPUInt16 intfType, ViPUInt16 intfNum) {
  return parse("parseRsrc", rsrcName, intfType, intfNum, nullptr, nullptr, nullptr);
}

ViStatus RsrcMgrSession::parseRsrcEx(ViConstRsrc rsrcName, ViPUInt16 intfType, ViPUInt16 intfNum,
                                     ViChar* rsrcClass, ViChar* expandedUnaliasedName,
                                     ViChar* aliasIfExists) {
  return parse("parseRsrcEx", rsrcName, intfType, intfNum, rsrcClass, expandedUnaliasedName,
               aliasIfExists);
}

// The five search settings come back as 16-bit values; the four name queries work on the caller's
// buffer; anything else goes to the manager.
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
      // Made for this question, it keeps no lock objects after.
      found->releaseIdleLockObjects();
      char answer[kNameBuffer] = {};
      // For a resource that is discoverable, not defined, exported and not auto-identified, with
      // identification type T, the answer is "1010:T: " followed by the field legend.
      if (attribute == VI_CVATTR_RESOURCE_INFO) {
        std::snprintf(answer, sizeof answer, "%s%s%s%s:%s: %s", found->discoverable ? "1" : "0",
                      found->defined ? "1" : "0", found->exportEnabled ? "1" : "0",
                      found->autoIdentify ? "1" : "0", found->idnIdentificationType,
                      "Discoverable|Defined|Exported|AutoIdentify:IdnIdentificationType");
      } else if (attribute == VI_CVATTR_RESOURCE_FRIENDLY_NAME) {
        status = found->getAttribute(VI_CVATTR_FRIENDLY_NAME, answer);
        if (status < 0) return status;
        // Terminates the answer in case the resource filled the whole buffer.
        answer[sizeof answer - 1] = 0;
      } else {
        copyField(answer, sizeof answer,
                  attribute == VI_CVATTR_BRISK_NAME ? found->briskName() : found->briskIntfName());
      }
      size_t length = std::strlen(answer);
      // Only with probes on is the buffer checked for room, up to the answer and its terminator.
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

// Only the low 16 bits of value are kept; the signed settings read them as ViInt16, so 0xFFFF
// stores -1, which asks for the flag to be clear.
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
    // The read-only queries are refused here; the two brisk-name queries are not caught, so they
    // pass on to the manager.
    case VI_CVATTR_RESOURCE_INFO:
    case VI_CVATTR_RESOURCE_FRIENDLY_NAME:
      return VI_ERROR_ATTR_READONLY;
    default:
      return manager()->setAttribute(attribute, value);
  }
}
