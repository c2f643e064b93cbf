/*
 * Does the work of the load and unload hook and keeps two process-wide results that the library's
 * constructor reads: the inert flag and the reason for the last failure.
 */
#include "api/LoadHook.h"

#include <atomic>

#include "os/IoReady.h"
#include "os/Log.h"
#include "os/MultithreadingFlag.h"
#include "trace/TracePipe.h"
#include "trace/TraceProcessShm.h"
#include "trace/TraceStatus.h"

namespace {
std::atomic<bool> inert{false};
std::atomic<const char*> failure{nullptr};
}  // namespace

ViInt32 libraryLoadHook(ViInt32 reason) {
  // Attach and detach both wait for the I/O-ready event first. A failed wait returns its result
  // without any further setup.
  ViInt32 ready = WaitForIOReady();
  if (ready != 1) {
    failure = "the I/O-ready event was not signalled in time (WaitForIOReadyMilliseconds)";
    return ready;
  }
  if (reason == 1) {
    ViInt32 result = 1;
    if (!TraceStatus::ensureOpen()) {
      errLog(VI_ERROR_SYSTEM_ERROR,
             "cvvisa32.dll: unable to initialize shared traceControl memory");
      failure = "unable to initialize shared traceControl memory";
      // A trace-control failure still lets the pipe and playback memory be set up, but the hook
      // then reports 0.
      result = 0;
    }
    TracePipe::CreateInstance();
    if (TraceProcessShm::setUp() < 0) {
      errLog(VI_ERROR_SYSTEM_ERROR,
             "cvvisa32.dll: unable to initialize shared perProcPlayback memory");
      failure = "unable to initialize shared perProcPlayback memory";
      return 0;
    }
    return result;
  }
  // Detach releases the trace objects and the multithreading flag. Any other reason falls through
  // to 1.
  if (reason == 0) {
    TracePipe::destroyInstance();
    TraceProcessShm::tearDown();
    TraceStatus::closeSharedMemory();
    multithreadingFlagClose();
  }
  return 1;
}

const char* libraryLoadFailure() { return failure.load(); }

void markLibraryInert() { inert.store(true, std::memory_order_relaxed); }

bool libraryInert() { return inert.load(std::memory_order_relaxed); }
