// A session on the resource manager: what viOpenDefaultRM hands out. It
// opens resources (viOpen), holds the search settings find lists apply, and
// starts and stops the simulation mode that the "CVTSIM::<name>::" prefix of
// a resource string selects.
//
// Ownership: owns the sessions opened through it and the find lists made
// through it (both deleted with it), and its alias record; borrows the
// manager (`rsrc`). Threads: every operation runs under the library-wide
// critical section; open holds the playback lock across the driver calls of a
// simulated open and always releases it before returning. As destruction
// takes the opened sessions along, enterClose waits, with the section
// released, until no call is in progress on this session nor on any of them.
#pragma once

#include "config/OrsaAliases.h"
#include "core/List.h"
#include "core/Session.h"

class Resource;
class RsrcMgr;

class CVVISA_CLASS_EXPORT RsrcMgrSession : public Session {
 public:
  explicit RsrcMgrSession(RsrcMgr* mgr);

  ~RsrcMgrSession() override;                                           // 0
  ViStatus dump(DumpDev* dev) override;                                 // 2
  ViStatus enterClose() override;                                       // 8
  ViStatus setAttribute(ViAttr attribute, ViAttrState value) override;  // 9
  ViStatus getAttribute(ViAttr attribute, void* value) override;        // 10
  ViStatus afterHandlerReplay() override;                               // 21
  ViStatus beforeHandlerReplay(TypeIntrData* intrData) override;        // 22
  ViStatus findRsrc(ViConstString expr, Find** findList, ViPUInt32 retCount,
                    ViChar* instrDesc) override;  // 102
  ViStatus open(ViConstRsrc rsrcName, ViAccessMode accessMode, ViUInt32 openTimeout,
                Session** session) override;  // 103
  ViStatus parseRsrc(ViConstRsrc rsrcName, ViPUInt16 intfType,
                     ViPUInt16 intfNum) override;  // 110
  ViStatus parseRsrcEx(ViConstRsrc rsrcName, ViPUInt16 intfType, ViPUInt16 intfNum,
                       ViChar* rsrcClass, ViChar* expandedUnaliasedName,
                       ViChar* aliasIfExists) override;  // 121

  // Whether the search settings of this session let find lists show `rsrc`.
  bool isRsrcSelected(Resource* rsrc);

  // Resolves an alias and the simulation prefix, then finds or creates the resource.
  ViStatus getRsrcFromName(const char* name, Resource** out);

  // `name` with a "VisaAlias" alias replaced by its non-empty value, into
  // `out` (1024 bytes); true when it was an alias.
  bool resolveAlias(const char* name, char* out);

  // Copies a resource name the caller passed into `out` (1024 bytes),
  // reading no more of it than the longest legal name (1023 characters) and
  // its terminator; a longer one is VI_ERROR_INV_RSRC_NAME, logged with
  // `operation`. With `probe` that much of the caller's memory is probed
  // first (viOpen's frame probes its name itself).
  static ViStatus takeName(const char* text, bool probe, char* out, const char* operation);

  RsrcMgr* manager() const;

  cvconfig::OrsaAliases aliases;
  ViUInt16 playbackActive = 0;
  ViInt16 exportedRsrcSearch = 0;
  ViInt16 definedRsrcSearch = 0;
  ViInt16 discoverableRsrcSearch = 1;
  ViUInt16 findOnlyExported = 0;
  ViUInt16 pxiShowAllDevices = 0;
  List openedSessions;
  // Find lists, held as their Object base; deleted with the session.
  List openFinds;

 private:
  // Splits "CVTSIM::<sim>::<name>": true with both parts filled when the
  // prefix is there; `rest` is alias-resolved once more.
  bool splitSimulation(const char* name, char* simulation, char* rest);
  ViStatus startPlayback(const char* simulation, const char* rsrcName);
  void endPlayback();
  // What parseRsrc and parseRsrcEx share; the outputs that are not wanted are null.
  ViStatus parse(const char* operation, ViConstRsrc rsrcName, ViPUInt16 intfType, ViPUInt16 intfNum,
                 ViChar* rsrcClass, ViChar* expanded, ViChar* alias);
  // The name of the wanted occurrence of the aliases of `expanded`, or empty.
  void findAliasOf(const char* expanded, ViChar* alias);
};

// The sessions opened through an RsrcMgrSession take themselves off its list
// when they go; the resource layer's link to the session base does it.
void installRsrcMgrLinks();
