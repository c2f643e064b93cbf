// Leaves the library-wide critical section for the scope of one blocking
// wait (on a device, a file, a connect) and enters it again before the
// caller touches shared state. The caller holds the section on entry.
#pragma once

#include "os/osPrimitives.h"

namespace cvmsg {

class SectionReleased {
 public:
  SectionReleased() { osCritLeave(); }
  ~SectionReleased() { osCritEnter(); }
  SectionReleased(const SectionReleased&) = delete;
  SectionReleased& operator=(const SectionReleased&) = delete;
};

}  // namespace cvmsg
