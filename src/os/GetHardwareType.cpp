/*
 * Finds the hardware type with a lock-free read of an atomic cache; on a miss it takes a named
 * semaphore, checks the cache again and opens a four-byte named segment. The process that creates
 * the segment writes "unknown" into it; a process that finds the segment existing takes whatever
 * value is there. The segment's container stays in `segment` until releaseSegment, while the
 * cached value lasts for the process. getOsType maps GetVersionExA's platform id to an OsType and
 * caches it the same way.
 */
#include "os/GetHardwareType.h"

#include <atomic>

#include "os/Log.h"
#include "os/osPrimitives.h"
#include "platform/win32.h"

namespace {

// Zero in either cache means not yet found.
std::atomic<ViUInt32> cachedHardware{HwUninitialized};
std::atomic<ViUInt32> cachedOs{OsUndetermined};
// Guarded by the named semaphore (and by the resource manager's destruction,
// which runs under the library-wide critical section).
NkoHandleContainer* segment = nullptr;
constexpr ViUInt32 kSemWaitMs = 5000;

}  // namespace

ViStatus GetHardwareType::getHardwareType(HardwareType* out) {
  ViUInt32 known = cachedHardware.load();
  if (known != HwUninitialized) {
    *out = static_cast<HardwareType>(known);
    return VI_SUCCESS;
  }
  *out = HwUnknown;
  SemStructure* sem = nullptr;
  ViStatus status = osSemCreate(1, "CVVISA_getHardwareType", &sem);
  if (status < 0) {
    return errLog(status, "GetHardwareType::getHardwareType: named semaphore creation failed");
  }
  // The semaphore's name is public: past the bound, go on without it.
  const bool held = osSemPTimeout(sem, kSemWaitMs) >= 0;
  // Rechecked because another thread or process may have filled the cache during the wait.
  known = cachedHardware.load();
  if (known != HwUninitialized) {
    if (held) osSemV(sem);
    osSemDestroy(sem, 0);
    *out = static_cast<HardwareType>(known);
    return VI_SUCCESS;
  }
  NkoHandleContainer* shm = nullptr;
  ViUInt16 created = 0;
  status = osShmCreate("CVVISA_getHardwareTypeShm", 4, &shm, &created);
  if (status < 0) {
    if (held) osSemV(sem);
    osSemDestroy(sem, 0);
    return errLog(status,
                  "GetHardwareType::getHardwareType: could not create shared memory segment");
  }
  ViByte* address = nullptr;
  status = osShmAttach(shm, &address);
  if (status < 0) {
    osShmDestroy(shm);
    if (held) osSemV(sem);
    osSemDestroy(sem, 0);
    return errLog(status,
                  "GetHardwareType::getHardwareType: could not attach to shared memory segment");
  }
  if (segment) osShmDestroy(segment);
  segment = shm;
  auto* shared = reinterpret_cast<volatile ViUInt32*>(address);
  // *out still holds HwUnknown from before the lock, and that is what the segment's creator stores
  // and caches.
  if (created) {
    *shared = *out;
    cachedHardware = *out;
  } else {
    // Passed on without any range check; hwTypeToString names an out-of-range value "invalid".
    ViUInt32 value = *shared;
    cachedHardware = value;
    *out = static_cast<HardwareType>(value);
  }
  osShmDetach(address);
  if (held) osSemV(sem);
  ViStatus destroyed = osSemDestroy(sem, 0);
  // When this call created the segment, the result is the semaphore teardown's status; otherwise
  // it is success.
  return created ? destroyed : VI_SUCCESS;
}

ViStatus GetHardwareType::getOsType(OsType* out) {
  ViUInt32 known = cachedOs.load();
  if (known != OsUndetermined) {
    *out = static_cast<OsType>(known);
    return VI_SUCCESS;
  }
  OSVERSIONINFOA info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (!GetVersionExA(&info)) {
    // The cache stays undetermined, so a later call retries the query.
    cachedOs = OsUndetermined;
    *out = OsUndetermined;
    return errLog(VI_ERROR_SYSTEM_ERROR, "getOsType: Can't identify 32-bit OS Type");
  }
  OsType type;
  switch (info.dwPlatformId) {
    case VER_PLATFORM_WIN32s:
      type = OsWin32s;
      break;
    case VER_PLATFORM_WIN32_WINDOWS:
      type = OsWin9x;
      break;
    case VER_PLATFORM_WIN32_NT:
      type = OsWinNt;
      break;
    default:
      cachedOs = OsUndetermined;
      *out = OsUndetermined;
      return errLog(VI_ERROR_SYSTEM_ERROR, "getOsType: Could not determine OS Type");
  }
  cachedOs = type;
  *out = type;
  return VI_SUCCESS;
}

const char* GetHardwareType::hwTypeToString(HardwareType type) {
  switch (type) {
    case HwUninitialized:
      return "uninitialized";
    case HwUnknown:
      return "unknown";
    case HwPcX86_64:
      return "PC (x86-64)";
    case HwPcAarch64:
      return "PC (AArch64)";
    case HwRackX86_64:
      return "Rack-mount controller (x86-64)";
    case HwEmbeddedArm:
      return "Embedded controller (ARM)";
    case HwVirtualMachine:
      return "Virtual machine";
  }
  return "invalid";
}

// Only the container is destroyed; cachedHardware keeps its value, so later calls answer from the
// cache without opening the segment again.
void GetHardwareType::releaseSegment() {
  if (!segment) return;
  osShmDestroy(segment);
  segment = nullptr;
}
