// A process that stays up for weeks, compressed: resource managers made and
// torn down, calls on one session, and an address scan over many distinct
// names on one manager. Prints the heap in use (the allocator's count) and
// the open descriptors before and after each phase.
//
//   soak_bench [manager cycles] [calls] [names]   (defaults 1000000 10000000 100000)
//
// Links libvisa.so like an application, on the test drivers of tests/drivers;
// run it under tests/support/cvtest-launch (bench/README.md).
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "driver_bench.h"
#include "visa.h"

namespace {

size_t heapInUse() { return mallinfo2().uordblks; }

int openDescriptors() {
  int count = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd");
       it != std::filesystem::directory_iterator(); ++it) {
    ++count;
  }
  return count;
}

struct Phase {
  const char* what;
  long count;
  size_t heap = heapInUse();
  int descriptors = openDescriptors();
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

  void report() const {
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%-34s %10ld  heap %11zu -> %11zu B (%+ld)  descriptors %4d -> %4d  %8.1f s  %8.2f us each\n",
                what, count, heap, heapInUse(), static_cast<long>(heapInUse()) - long(heap),
                descriptors, openDescriptors(), seconds, count ? seconds * 1e6 / count : 0.0);
    std::fflush(stdout);
  }
  // Reports the passes done before the one that failed; the run's exit code.
  int failedAt(long done) {
    count = done;
    report();
    return 1;
  }
};

// A failure ends the run with the last lines of the event log, which says why.
bool check(ViStatus status, const char* call, long i) {
  if (status >= VI_SUCCESS) return true;
  std::fprintf(stderr, "%s failed at %ld: 0x%08x\n", call, i, static_cast<unsigned>(status));
  if (const char* log = std::getenv("CVVISA_EVENTLOG")) {
    std::system(("tail -n 20 '" + std::string(log) + "' >&2").c_str());
  }
  return false;
}

long argument(int argc, char** argv, int index, long fallback) {
  return argc > index ? std::strtol(argv[index], nullptr, 10) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const long managerCycles = argument(argc, argv, 1, 1000000);
  const long calls = argument(argc, argv, 2, 10000000);
  const long names = argument(argc, argv, 3, 100000);
  BenchDaemon daemon;
  if (!daemon.up()) {
    std::fprintf(stderr, "cvvisad did not start\n");
    return 1;
  }
  writeDriverHive("present", kOrsaRootKey + "\\VISAInfo]\n\"Logging\"=\"eventviewer\"\n");
  std::printf("start: heap %zu B, descriptors %d\n", heapInUse(), openDescriptors());

  // The last manager session each time, so the manager goes and comes back.
  {
    Phase phase{"manager cycles", managerCycles};
    for (long i = 0; i < managerCycles; ++i) {
      ViSession rm = VI_NULL;
      if (!check(viOpenDefaultRM(&rm), "viOpenDefaultRM", i) || !check(viClose(rm), "viClose", i)) {
        return phase.failedAt(i);
      }
    }
    phase.report();
  }

  ViSession rm = VI_NULL;
  ViSession vi = VI_NULL;
  if (!check(viOpenDefaultRM(&rm), "viOpenDefaultRM", 0)) return 1;
  if (!check(viOpen(rm, "GPIB0::7::INSTR", VI_NULL, 0, &vi), "viOpen", 0)) return 1;
  {
    // Writes, reads and attribute calls in turn, each one call.
    Phase phase{"calls on one session", calls};
    char buffer[64];
    ViUInt32 count = 0;
    ViAddr userData = nullptr;
    for (long i = 0; i < calls; ++i) {
      ViStatus status = VI_SUCCESS;
      switch (i % 4) {
        case 0:
          status = viWrite(vi, reinterpret_cast<ViConstBuf>("*IDN?"), 5, &count);
          break;
        case 1:
          status = viRead(vi, reinterpret_cast<ViBuf>(buffer), sizeof buffer, &count);
          break;
        case 2:
          status = viSetAttribute(vi, VI_ATTR_USER_DATA, static_cast<ViAttrState>(i));
          break;
        case 3:
          status = viGetAttribute(vi, VI_ATTR_USER_DATA, &userData);
          break;
      }
      if (!check(status, "call", i)) return phase.failedAt(i);
    }
    phase.report();
  }
  {
    // Each name made through the driver on first open; the resource list
    // keeps every one until the manager goes.
    Phase phase{"distinct names opened and closed", names};
    char name[64];
    for (long i = 0; i < names; ++i) {
      std::snprintf(name, sizeof name, "GPIB%ld::%ld::INSTR", i / 31 + 1, i % 31);
      ViSession one = VI_NULL;
      if (!check(viOpen(rm, name, VI_NULL, 0, &one), "viOpen", i) ||
          !check(viClose(one), "viClose", i)) {
        return phase.failedAt(i);
      }
    }
    phase.report();
  }
  viClose(rm);
  std::printf("end: heap %zu B, descriptors %d\n", heapInUse(), openDescriptors());
  return 0;
}
