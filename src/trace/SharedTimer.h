// The trace clock: wall-clock nanoseconds since 1970, taken from the
// performance counter so that they are fine-grained and never go back, and
// calibrated once for the whole machine so that the stamps of every process
// compare.
//
// The calibration lives in a 32-byte block of named shared memory
// (SharedTimerBlock) that the first process to need a stamp creates and
// fills, under a named counting semaphore; every later process uses the
// creator's values. The block and the semaphore are public: any local user
// may write anything into the block or hold the semaphore. So the block is
// read once, under the semaphore, into this process's own copy, and a block
// that is short, not calibrated, or whose rate is not the machine's counter
// rate is ignored; the clock then runs on this process's own calibration, as
// it does when the block or the semaphore cannot be had at all.
//
// Threads: any thread may call; the first call calibrates, the others wait
// for it. The mapping stays open for the life of the process.
#pragma once

#include <cstddef>
#include <cstdint>

// The shared block, little-endian.
struct SharedTimerBlock {
  uint32_t calibrated;          // 1 once the creator filled the block
  uint32_t reserved;            // 0
  double ticksPerNanoSec;       // counter frequency / 1e9
  int64_t calibrationNanoSecs;  // wall clock at calibration, ns since 1970
  int64_t offsetNanoSecs;       // that wall clock minus the counter in ns
};
static_assert(offsetof(SharedTimerBlock, ticksPerNanoSec) == 8);
static_assert(offsetof(SharedTimerBlock, calibrationNanoSecs) == 16);
static_assert(offsetof(SharedTimerBlock, offsetNanoSecs) == 24);
static_assert(sizeof(SharedTimerBlock) == 32);

class SharedTimer {
 public:
  // Names without the global-namespace prefix, which is added when the
  // objects are made.
  static constexpr const char* kBlockName = "_Corvane_Orsa_Timer_Shm";
  static constexpr const char* kLockName = "_Corvane_Orsa_Timer_Shm_Lock";
  // Ticks per nanosecond when the counter frequency cannot be queried.
  static constexpr double kFallbackTicksPerNanoSec = 962463.9076034649;
  // How long calibration waits for the semaphore before it gives up and
  // calibrates for this process alone: another user may hold it for ever.
  static constexpr uint32_t kLockWaitMs = 2000;

  // Now, as wall-clock nanoseconds since 1970: the calibration offset plus
  // the counter converted to nanoseconds, which is also stored in
  // *perfCountNanoSecs when given.
  static int64_t nowNanoSecs(int64_t* perfCountNanoSecs = nullptr);
  // Nanoseconds per counter tick, truncated.
  static int64_t resolution();
};
