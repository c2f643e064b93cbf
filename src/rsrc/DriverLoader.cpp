/*
 * Loads driver shared libraries, resolves their entry points, and builds the resource manager's
 * list from configuration records. osLoadEntryPoint keeps each library it loads in a process-wide
 * list keyed by file name, falling back to an already loaded VISA32 module; unloadDriverLibraries
 * frees them. callNewRsrc resolves a class's "_newRsrc" factory through it, and makeResource and
 * doRsrcList create, initialise and insert resources for each interface and device record.
 * buildRsrcList drives doRsrcList over the store's interfaces, and autoConfigProbe runs the AUTOCF
 * library's reset, find and done entry points.
 */
#include "rsrc/DriverLoader.h"

#include <strings.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "config/IOrsaBase.h"
#include "config/InstallPaths.h"
#include "config/InstrumentFavoritesInfo.h"
#include "config/OrsaConfig.h"
#include "config/VisaInfo.h"
#include "core/Session.h"
#include "os/Log.h"
#include "platform/win32.h"
#include "rsrc/IoParms.h"
#include "rsrc/PlaybackRecord.h"
#include "rsrc/RsrcMgr.h"

namespace {

// One cached library: the file name exactly as passed to LoadLibraryA, compared byte for byte on
// later loads, and its module handle.
struct LibInfo {
  std::string fileName;
  HMODULE module;
};

// Created on first use, emptied when the default manager goes; the list
// object itself lives for the process.
List* osOpenLibList = nullptr;
// Handle of a VISA32 module already present in the process, fetched once on the first
// osLoadEntryPoint call and used as the fallback source of entry points; null when none is loaded.
HMODULE visa32Module = nullptr;
bool visa32LookedUp = false;

std::string upperCased(const char* text) {
  std::string out = text ? text : "";
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool fileExists(const char* path) {
  struct stat info;
  return stat(path, &info) == 0;
}

std::string readString(cvconfig::IOrsaBase* store, const char* name) {
  char buffer[1024];
  store->getString(name, buffer, sizeof buffer, "");
  return buffer;
}

}  // namespace

// Sets *address to the named entry or leaves it null. With pathFlag set, libName "INSTR" becomes
// "<framework dir>cvvisa/INSTR32.so"; otherwise libName is the whole file name.
extern "C" ViStatus osLoadEntryPoint(const char* libName, const char* entryName, void** address,
                                     ViUInt16 pathFlag) {
  *address = nullptr;
  char fileName[1024];
  if (pathFlag) {
    std::snprintf(fileName, sizeof fileName, "%scvvisa/%s32.so", cvconfig::visaFrameworkDir(),
                  libName);
  } else {
    std::snprintf(fileName, sizeof fileName, "%s", libName);
  }
  if (!visa32LookedUp) {
    visa32Module = GetModuleHandleA("VISA32");
    visa32LookedUp = true;
  }
  if (!osOpenLibList) {
    osOpenLibList = new (std::nothrow) List;
    if (!osOpenLibList) {
      return errLog(VI_ERROR_ALLOC,
                    "osLoadEntryPoint: unable to allocate memory for osOpenLibList");
    }
  }

  HMODULE module = nullptr;
  // A file already in the cache is reused, so this code loads each file at most once until
  // unloadDriverLibraries.
  for (void* item = osOpenLibList->First(); item; item = osOpenLibList->Next()) {
    auto* info = static_cast<LibInfo*>(item);
    if (info->fileName == fileName) {
      module = info->module;
      break;
    }
  }
  if (!module) {
    // A relative file name would let the loader search elsewhere, so only
    // names that exist as given are loaded.
    HMODULE loaded = fileExists(fileName) ? LoadLibraryA(fileName) : nullptr;
    if (loaded) {
      auto* info = new (std::nothrow) LibInfo{fileName, loaded};
      if (!info) {
        FreeLibrary(loaded);
        return errLog(VI_ERROR_ALLOC, "osLoadEntryPoint: unable to create libInfo record for '%s'",
                      fileName);
      }
      // Insert reports failure with a nonzero result; the library is freed again so no handle
      // outlives its record.
      if (osOpenLibList->Insert(info)) {
        FreeLibrary(loaded);
        delete info;
        return errLog(VI_ERROR_ALLOC, "osLoadEntryPoint: unable to insert handle for '%s'",
                      fileName);
      }
      module = loaded;
    } else {
      // A missing or unloadable file falls back to VISA32, which may itself be null; the fallback
      // is not cached, so the file is looked for again next time.
      module = visa32Module;
    }
  }

  FARPROC entry = module ? GetProcAddress(module, entryName) : nullptr;
  if (entry) {
    *address = reinterpret_cast<void*>(entry);
    return VI_SUCCESS;
  }
  // A symbol missing from a separately loaded library gets a second try in VISA32; when module
  // already was VISA32 the lookup is not repeated.
  if (module != visa32Module) {
    entry = visa32Module ? GetProcAddress(visa32Module, entryName) : nullptr;
    if (entry) {
      infoLog("osLoadEntryPoint: '%s' is statically loaded", entryName);
      *address = reinterpret_cast<void*>(entry);
      return VI_SUCCESS;
    }
  }
  warnLog("osLoadEntryPoint: dllName='%s' errno=%ld", fileName, static_cast<long>(GetLastError()));
  return errLog(VI_ERROR_LIBRARY_NFOUND, "osLoadEntryPoint: Can't find '%s'", entryName);
}

// Each record leaves the list before its library is freed and the record deleted; the list object
// itself stays for later loads.
void unloadDriverLibraries() {
  if (!osOpenLibList) return;
  while (void* item = osOpenLibList->First()) {
    osOpenLibList->Delete(item);
    auto* info = static_cast<LibInfo*>(item);
    FreeLibrary(info->module);
    delete info;
  }
}

ViUInt32 loadedDriverCount() { return osOpenLibList ? osOpenLibList->Count() : 0; }

// The class comes from classOverride, else the class parsed into parms, else libName; class
// "instr" resolves "INSTR_newRsrc" from the library built from libName with the framework path.
ViStatus callNewRsrc(const char* libName, const char* classOverride, IoParms* parms,
                     cvconfig::IOrsaBase* config, RsrcMgr* parent, Resource** out) {
  const char* rsrcClass = classOverride;
  if (!rsrcClass || !*rsrcClass) rsrcClass = parms->getRsrcClass();
  if (!rsrcClass || !*rsrcClass) rsrcClass = libName;
  char entryName[256];
  std::snprintf(entryName, sizeof entryName, "%s_newRsrc", upperCased(rsrcClass).c_str());
  void* entry = nullptr;
  ViStatus status = osLoadEntryPoint(libName, entryName, &entry, 1);
  if (status < 0) return status;
  return reinterpret_cast<NewRsrcEntry>(entry)(parms->getCanonicalName(), parent, config, out);
}

// Returns 1 when a device should be taken as found and 0 otherwise, with *status holding the
// reason. CreateOnOpen turned off gives 0 with VI_ERROR_RSRC_NFOUND; an active playback gives 1
// without running auto-configuration.
ViInt32 autoConfigProbe(IoParms* parms, ViStatus* status) {
  *status = VI_ERROR_RSRC_NFOUND;
  {
    cvconfig::VisaInfo info;
    if (!info.getBool("CreateOnOpen", 1)) return 0;
  }
  if (playbackActiveForThisProcess()) return 1;

  void* entry = nullptr;
  ViStatus loaded = osLoadEntryPoint("AUTOCF", "AUTOCF_autoConfigReset", &entry, 1);
  if (loaded < 0) {
    *status = loaded;
    return 0;
  }
  *status = reinterpret_cast<AutoConfigResetEntry>(entry)(parms, 0);
  if (*status < 0) return 0;

  // Only the reset entry is required; find and done are each skipped when they cannot be loaded,
  // and done runs whenever it loads, whatever find returned.
  ViInt32 found = 0;
  if (osLoadEntryPoint("AUTOCF", "AUTOCF_autoConfigFindDev", &entry, 1) >= 0) {
    found = reinterpret_cast<AutoConfigFindDevEntry>(entry)(parms);
  }
  if (osLoadEntryPoint("AUTOCF", "AUTOCF_autoConfigDone", &entry, 1) >= 0) {
    reinterpret_cast<AutoConfigDoneEntry>(entry)();
  }
  // Find reports zero for no device and a negative value for a lost connection; a positive result
  // returns 1 with the reset's status.
  if (found == 0) {
    *status = VI_ERROR_RSRC_NFOUND;
    return 0;
  }
  if (found < 0) {
    *status = VI_ERROR_CONN_LOST;
    return 0;
  }
  return 1;
}

namespace {

// Creates, initialises and reports one resource; null after a logged failure.
Resource* makeResource(RsrcMgr* mgr, const char* rsrcClass, IoParms* parms,
                       cvconfig::IOrsaBase* config, const char* failure, const char* name) {
  Resource* rsrc = nullptr;
  ViStatus status = callNewRsrc("INSTR", rsrcClass, parms, config, mgr, &rsrc);
  if (status < 0 || !rsrc) {
    errLog(status < 0 ? status : VI_ERROR_SYSTEM_ERROR, failure, name);
    return nullptr;
  }
  status = rsrc->initObject(config);
  if (status < 0) {
    delete rsrc;
    errLog(status, failure, name);
    return nullptr;
  }
  rsrc->releaseIdleLockObjects();
  return rsrc;
}

}  // namespace

// Adds one interface's resources to mgr: first a MEMACC or INTFC resource for the interface itself
// when the record supports one, then one resource per child record. Failures are logged and
// skipped, so the result is always VI_SUCCESS.
ViStatus doRsrcList(RsrcMgr* mgr, cvconfig::IOrsaBase* intf, cvconfig::IOrsaBase* config) {
  const int intfDiscoverable = intf->getBool("Discoverable", 1);
  const bool memacc = intf->getBool("SupportsMemacc", 0) != 0;
  if (memacc || intf->getBool("SupportsIntfc", 0)) {
    // MEMACC wins when both are supported; VISAName "GPIB0" gives "GPIB0::INTFC".
    const char* rsrcClass = memacc ? "MEMACC" : "INTFC";
    std::string name = readString(intf, "VISAName") + "::" + rsrcClass;
    IoParms parms;
    ViStatus status = parms.parse(name.c_str());
    if (status < 0) {
      errLog(status, "doRsrcList: (params.parse) Error creating resource %s, skipping",
             name.c_str());
    } else if (mgr->findInList(parms.getCanonicalName())) {
      // Known from an earlier build: making it again only to drop it would
      // cost every find the driver's work and its lock objects.
    } else {
      Resource* rsrc = nullptr;
      status = callNewRsrc("INSTR", rsrcClass, &parms, config, mgr, &rsrc);
      if (status < 0 || !rsrc) {
        errLog(status < 0 ? status : VI_ERROR_SYSTEM_ERROR,
               "doRsrcList: (callNewRsrc) Error creating resource %s, skipping", name.c_str());
      } else if ((status = rsrc->initObject(config)) < 0) {
        errLog(status, "doRsrcList: (initObject) Error creating resource %s, skipping",
               name.c_str());
        delete rsrc;
      } else if (mgr->findInList(rsrc->myName)) {
        delete rsrc;
      } else {
        rsrc->setAttribute(VI_CVATTR_DISCOVERABLE_RSRC, intfDiscoverable != 0);
        rsrc->setAttribute(VI_CVATTR_DEFINED_RSRC, 1);
        rsrc->releaseIdleLockObjects();
        mgr->rsrcList.Insert(rsrc);
      }
    }
  }

  intf->loadChildren();
  cvconfig::InstrumentFavoritesInfo favourites;
  for (auto& [key, device] : intf->children) {
    const std::string& name = device->name;
    if (name.empty()) {
      errLog(VI_ERROR_SYSTEM_ERROR, "doRsrcList: Invalid resource name for %s, skipping",
             intf->name.c_str());
      continue;
    }
    // For PXI records, the names from makePxiLegacyName and makePxiBusDevFuncName are checked too;
    // any of the three already listed marks the record as a duplicate.
    char pxiLegacy[IoParms::kNameSize] = {};
    char pxiBusDevFunc[IoParms::kNameSize] = {};
    {
      IoParms parms;
      if (parms.parse(name.c_str()) >= 0 && parms.getIntfType() == VI_INTF_PXI) {
        parms.makePxiLegacyName(pxiLegacy, sizeof pxiLegacy);
        parms.makePxiBusDevFuncName(pxiBusDevFunc, sizeof pxiBusDevFunc);
      }
    }
    const bool isInterface = cvconfig::equalsNoCase(device->recordType, "Interface");
    if (!isInterface && !cvconfig::equalsNoCase(device->recordType, "Instrument")) {
      errLog(VI_ERROR_SYSTEM_ERROR, "doRsrcList: Invalid resource type %s found in %s, skipping",
             device->recordType.c_str(), name.c_str());
      continue;
    }
    if (mgr->findInList(name.c_str()) || (*pxiLegacy && mgr->findInList(pxiLegacy)) ||
        (*pxiBusDevFunc && mgr->findInList(pxiBusDevFunc))) {
      continue;
    }
    const int staticallyDefined = device->getBool("StaticallyDefined", 1);
    const int discoverable = device->getBool("Discoverable", 1);

    IoParms parms;
    Resource* rsrc = nullptr;
    if (isInterface) {
      if (parms.parse(name.c_str()) < 0) {
        errLog(parms.getLastError(), "doRsrcList: Error creating resource %s, skipping",
               name.c_str());
        continue;
      }
      rsrc = makeResource(mgr, "INSTR", &parms, device,
                          "doRsrcList: Error creating resource %s, skipping", name.c_str());
      if (!rsrc) continue;
    } else {
      ViStatus status = parms.parse(name.c_str());
      if (status < 0) {
        errLog(status, "doRsrcList: Error parsing resource %s, skipping", name.c_str());
        continue;
      }
      std::string instrumentKey = readString(device, "InstrumentKey");
      // favoriteState decides creation: 0 always creates, 1 creates only when the manager returns
      // all, and any other answer (2 without an InstrumentKey) follows FavoriteConnection, default
      // on, or returnAll.
      int answer = instrumentKey.empty() ? 2 : favourites.favoriteState(instrumentKey.c_str());
      bool create;
      if (answer == 0) {
        create = true;
      } else if (answer == 1) {
        create = mgr->returnAll != 0;
      } else {
        create = device->getBool("FavoriteConnection", 1) || mgr->returnAll;
      }
      if (!create) continue;
      rsrc = makeResource(mgr, parms.getRsrcClass(), &parms, device,
                          "doRsrcList: Error creating resource %s, skipping", name.c_str());
      if (!rsrc) continue;
      rsrc->setAttribute(VI_CVATTR_AUTOIDENTIFY_RSRC, device->getBool("AutoIdentify", 0) != 0);
      std::string idnType = readString(device, "IDNIdentificationType");
      rsrc->setAttribute(VI_CVATTR_IDN_IDENTIFICATION_TYPE,
                         reinterpret_cast<ViAttrState>(idnType.c_str()));
    }
    rsrc->setAttribute(VI_CVATTR_DEFINED_RSRC, staticallyDefined != 0);
    rsrc->setAttribute(VI_CVATTR_DISCOVERABLE_RSRC, discoverable != 0);
    std::string friendly = readString(device, "FriendlyName");
    rsrc->setAttribute(VI_CVATTR_FRIENDLY_NAME, reinterpret_cast<ViAttrState>(friendly.c_str()));
    mgr->rsrcList.Insert(rsrc);
  }
  return VI_SUCCESS;
}

// Only the default manager, the one without a parent, can be built. rsrcListBuilt is set before
// the store is read, so a missing store still counts as built, with nothing added.
ViStatus buildRsrcList(Session* rmSession, const char* /*expr*/) {
  auto* mgr = static_cast<RsrcMgr*>(rmSession->rsrc);
  if (mgr->parent) {
    return errLog(VI_ERROR_SYSTEM_ERROR, "The defaultRM is the only supported resource manager");
  }
  mgr->rsrcListBuilt = 1;
  cvconfig::OrsaConfig config;
  cvconfig::IOrsaBase* store = config.getStore();
  if (!store) return VI_SUCCESS;
  ViInt16 search = 1;
  // The search attribute filters interfaces: positive keeps discoverable ones, negative keeps
  // non-discoverable ones, zero keeps all; a failed read counts as 1.
  if (rmSession->getAttribute(VI_CVATTR_DISCOVERABLE_RSRC_SEARCH, &search) < 0) search = 1;

  for (int pass = 1; pass <= 2; ++pass) {
    // A fresh collection each pass, so that records added since are seen.
    for (auto& [key, child] : store->children) delete child;
    store->children.clear();
    store->loadChildren();
    for (auto& [key, intf] : store->children) {
      if (!cvconfig::equalsNoCase(intf->recordType, "Interface")) continue;
      std::string type = readString(intf, "VISAIntfType");
      if (type.empty()) continue;
      // Pass 1 handles every interface type except "GPIB-VXI", and pass 2 only "GPIB-VXI", so
      // those interfaces are always listed after all others.
      if ((type == "GPIB-VXI") != (pass == 2)) continue;
      int discoverable = intf->getBool("Discoverable", 1);
      if (search > 0 && !discoverable) continue;
      if (search < 0 && discoverable) continue;
      doRsrcList(mgr, intf, store);
    }
  }
  return VI_SUCCESS;
}
