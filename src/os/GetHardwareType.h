// The machine's hardware type, shared by every process through a four-byte
// named segment, and the Windows family the platform layer answers as.
//
// The library itself never learns a type other than "unknown"; a value that
// another program wrote into the segment first is passed on. The segment is
// public: any value read from it is only named, never used as an index.
//
// Threads: any thread; first-time set-up is serialised across threads and
// processes by a named semaphore. The segment's container lives from the
// first getHardwareType until releaseSegment (the resource manager's
// destruction); if the process dies its handle goes with it.
#pragma once

#include "os/osExport.h"
#include "visatype.h"

enum HardwareType : ViUInt32 {
  HwUninitialized = 0,
  HwUnknown = 1,
  HwPcX86_64 = 2,
  HwPcAarch64 = 3,
  HwRackX86_64 = 4,
  HwEmbeddedArm = 5,
  HwVirtualMachine = 6,
};

enum OsType : ViUInt32 {
  OsUndetermined = 0,
  OsWin32s = 2,
  OsWin9x = 4,
  OsWinNt = 9,
};

class OS_EXPORT GetHardwareType {
 public:
  // The type (cached after the first success); *out is 1 ("unknown") on
  // failure, with the failing status.
  static ViStatus getHardwareType(HardwareType* out);
  // 9: the platform layer answers as the NT family does.
  static ViStatus getOsType(OsType* out);
  // "uninitialized", "unknown", the five model names, or "invalid".
  static const char* hwTypeToString(HardwareType type);
  // Destroys this process's hold on the segment; the cached type stays.
  static void releaseSegment();
};
