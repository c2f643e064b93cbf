// Interface drivers: finding their entry points, asking them for resources,
// probing for unconfigured devices, and filling the default manager's
// resource list from the configuration.
//
// Ownership: the open-library list owns the module handles of the driver
// files it loaded; they stay loaded until unloadDriverLibraries (called when
// the default manager goes). The "VISA32" module is this library itself and
// is never loaded or freed here. Resources a driver makes belong to the
// manager's list once appended.
// Threads: everything here runs under the library-wide critical section,
// including the calls into the drivers; the lists have no lock of their own.
// If the process dies the loader unmaps everything; nothing is shared.
#pragma once

#include "os/osExport.h"
#include "visa.h"

class IoParms;
class Resource;
class RsrcMgr;
class Session;
namespace cvconfig {
class IOrsaBase;
}

// The driver entry points as the library calls them.
using NewRsrcEntry = ViStatus (*)(const char* canonicalName, RsrcMgr* parent,
                                  cvconfig::IOrsaBase* config, Resource** out);
using AutoConfigResetEntry = ViStatus (*)(IoParms* parms, ViInt32 reserved);
using AutoConfigFindDevEntry = ViInt32 (*)(IoParms* parms);
using AutoConfigDoneEntry = void (*)();

extern "C" {
// Finds `entryName` in the driver `libName` (with `pathFlag` set, the file
// "<framework dir>cvvisa/<libName>32.so"; otherwise `libName` is the file
// name as given), loading the file once per process, or else in this library.
// VI_ERROR_LIBRARY_NFOUND when neither has it.
OS_EXPORT ViStatus osLoadEntryPoint(const char* libName, const char* entryName, void** address,
                                    ViUInt16 pathFlag);
}

// Frees every driver file the list loaded, in load order, and forgets them.
void unloadDriverLibraries();
// Driver files loaded so far (for tests and the dump).
ViUInt32 loadedDriverCount();

// Asks the driver for the resource of `parms`. The class is `classOverride`
// when non-empty, else the parsed class, else `libName`.
ViStatus callNewRsrc(const char* libName, const char* classOverride, IoParms* parms,
                     cvconfig::IOrsaBase* config, RsrcMgr* parent, Resource** out);

// Adds to the manager of `rmSession` the configured resources it does not
// know yet. `expr` is the find expression the build serves (unused here).
ViStatus buildRsrcList(Session* rmSession, const char* expr);

// Adds the resources of one configured interface to `mgr`'s list.
ViStatus doRsrcList(RsrcMgr* mgr, cvconfig::IOrsaBase* intf, cvconfig::IOrsaBase* config);

// 1 when the device of `parms` exists (auto-configuration says so), else 0;
// `*status` is the probe's status.
ViInt32 autoConfigProbe(IoParms* parms, ViStatus* status);
