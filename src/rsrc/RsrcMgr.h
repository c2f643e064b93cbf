// The resource manager: the root of the object model and owner of the
// process's resource list, and its process-wide default instance.
//
// One default manager exists per process while some resource-manager session
// is open; closing the last one destroys it, every resource and session below
// it, unloads the interface drivers and deletes the handle table.
//
// Ownership: the manager owns the resources of `rsrcList` and the three
// discovery event handles (opened, never created: a discovery service owns
// the events). Threads: every operation runs under the library-wide critical
// section, so the manager, its list and the process-wide pointers have no
// lock of their own.
#pragma once

#include "core/List.h"
#include "platform/win32.h"
#include "rsrc/Resource.h"

class IoParms;

class CVVISA_CLASS_EXPORT RsrcMgr : public Resource {
 public:
  RsrcMgr(RsrcMgr* parent, const char* name);

  ~RsrcMgr() override;                                                  // 0
  ViInt32 objType() override;                                           // 1
  ViStatus dump(DumpDev* dev) override;                                 // 2
  ViStatus initObject() override;                                       // 3
  ViStatus setAttribute(ViAttr attribute, ViAttrState value) override;  // 9
  ViStatus getAttribute(ViAttr attribute, void* value) override;        // 10
  using Resource::initObject;
  ViStatus newSession(Session** session) override;    // 12
  ViStatus addSession(Session* session) override;     // 13
  ViStatus deleteSession(Session* session) override;  // 14

  // Finds or creates the resource called `name` on behalf of `caller`.
  ViStatus getRsrcByName(Session* caller, const char* name, Resource** out);
  // The first resource whose name or alternate name is `name`, or null.
  Resource* findInList(const char* name);

  // "VisaPxiImplementation" (default 2), read once and cached.
  static ViUInt16 getPxiImplementation();

  ViUInt16 beingDestroyed = 0;
  ViUInt16 rsrcListBuilt = 0;
  ViUInt16 returnAll = 0;
  HANDLE findReadyEvent = nullptr;
  HANDLE fastDiscoveryDoneEvent = nullptr;
  HANDLE slowDiscoveryDoneEvent = nullptr;
  List rsrcList;
};

// Makes the default manager if needed and a new, initialised session on it.
ViStatus openDefaultRM(Session** out);

// The default manager, or null.
RsrcMgr* defaultRsrcMgr();

// The discovery events' names.
inline constexpr char kFindReadyEventName[] = "Global\\__ViFindRrscReadyEvent_20151022";
inline constexpr char kFastDiscoveryDoneEventName[] = "Global\\__FastDiscoveryEventDone_20151022";
inline constexpr char kSlowDiscoveryDoneEventName[] = "Global\\__SlowDiscoveryEventDone_20151022";
