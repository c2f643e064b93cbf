// AUTOCF32.so: the auto-configuration probe of the test drivers. What
// AUTOCF_autoConfigFindDev answers comes from the file named by
// CVTEST_AUTOCF_ANSWER, read on every probe: "present", "absent", "failed"
// (connection lost) or "resetfail" (AUTOCF_autoConfigReset refuses). A missing
// file means absent. Every call is logged (driver_log.h).
#include <fstream>
#include <string>

#include "drivers/driver_log.h"
#include "rsrc/IoParms.h"
#include "visa.h"

namespace {

std::string answer() {
  const char* path = std::getenv("CVTEST_AUTOCF_ANSWER");
  std::string word;
  if (path) std::ifstream(path) >> word;
  return word.empty() ? "absent" : word;
}

// Runs when the loader maps the file and when it unmaps it.
struct LoadLogger {
  LoadLogger() { cvtestdrv::logLine("load AUTOCF32"); }
  ~LoadLogger() { cvtestdrv::logLine("unload AUTOCF32"); }
} loadLogger;

}  // namespace

extern "C" __attribute__((visibility("default"))) ViStatus AUTOCF_autoConfigReset(IoParms* parms,
                                                                                  ViInt32) {
  cvtestdrv::logLine(std::string("reset ") + parms->getCanonicalName());
  return answer() == "resetfail" ? VI_ERROR_SYSTEM_ERROR : VI_SUCCESS;
}

extern "C" __attribute__((visibility("default"))) ViInt32 AUTOCF_autoConfigFindDev(IoParms* parms) {
  cvtestdrv::logLine(std::string("probe ") + parms->getCanonicalName());
  std::string word = answer();
  if (word == "present") return 1;
  if (word == "failed") return -1;
  return 0;
}

extern "C" __attribute__((visibility("default"))) void AUTOCF_autoConfigDone() {
  cvtestdrv::logLine("done");
}
