#include "trace/SharedTimer.h"

#include <cmath>
#include <cstring>
#include <mutex>
#include <string>

#include "os/Log.h"
#include "os/NkoClient.h"
#include "os/osPrimitives.h"
#include "platform/win32.h"

namespace {

// From the counter's 1601 epoch to 1970, added modulo 2^64.
constexpr uint64_t kFileTimeToUnixNs = 0x5E6684F4B3960000ULL;

struct Calibration {
  double ticksPerNanoSec = 1.0;
  int64_t offsetNanoSecs = 0;
};

std::once_flag calibrated;
Calibration calibration;
// Kept for the life of the process once mapped.
NkoHandleContainer* blockHandle = nullptr;
void* blockView = nullptr;

int64_t wrappingSum(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

int64_t wrappingDifference(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

// A double truncated to int64, saturating where the conversion would be
// undefined; NaN gives 0.
int64_t truncateToInt64(double value) {
  if (!(value == value)) return 0;
  if (value >= 9223372036854775807.0) return INT64_MAX;
  if (value <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(value);
}

double ownTicksPerNanoSec() {
  LARGE_INTEGER frequency{};
  if (!QueryPerformanceFrequency(&frequency) || frequency.QuadPart <= 0) {
    return SharedTimer::kFallbackTicksPerNanoSec;
  }
  return static_cast<double>(frequency.QuadPart) / 1e9;
}

int64_t counterNanoSecs(double ticksPerNanoSec) {
  LARGE_INTEGER counter{};
  if (!QueryPerformanceCounter(&counter)) return 0;
  // A counter that already counts nanoseconds converts exactly, however long
  // the machine has been up.
  if (ticksPerNanoSec == 1.0) return counter.QuadPart;
  return truncateToInt64(static_cast<double>(counter.QuadPart) / ticksPerNanoSec);
}

int64_t wallNanoSecs() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  uint64_t fileTime = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  return static_cast<int64_t>(fileTime * 100 + kFileTimeToUnixNs);
}

SharedTimerBlock ownCalibration() {
  SharedTimerBlock block{};
  block.ticksPerNanoSec = ownTicksPerNanoSec();
  block.calibrationNanoSecs = wallNanoSecs();
  block.offsetNanoSecs =
      wrappingDifference(block.calibrationNanoSecs, counterNanoSecs(block.ticksPerNanoSec));
  block.calibrated = 1;
  return block;
}

// The counter is one for the whole machine, so a creator that measured its
// rate measured this one; any other value is damage.
bool sameRate(double shared, double own) {
  return std::isfinite(shared) && shared > 0 && std::fabs(shared - own) <= own * 1e-9;
}

std::string globalName(const char* name) { return std::string(osGlobalPrefix()) + name; }

// Maps the block, creating and filling it when this process is the first.
// Runs with the semaphore held. The values to use, or false for none.
bool useSharedBlock(SharedTimerBlock* out) {
  NkoHandleContainer* shm =
      NkoCreateFileMapping(INVALID_HANDLE_VALUE, osSecurityAttributes(), PAGE_READWRITE, 0,
                           sizeof(SharedTimerBlock), globalName(SharedTimer::kBlockName).c_str());
  if (!NkoIsValid(shm)) {
    warnLog("SharedTimer: the clock block cannot be had (error %lu)",
            static_cast<unsigned long>(GetLastError()));
    return false;
  }
  bool created = GetLastError() == ERROR_SUCCESS;
  // The view is only as long as the block must be; a mapping refuses it when
  // the memory someone made under this name is shorter.
  void* view =
      MapViewOfFile(shm->handle, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(SharedTimerBlock));
  if (!view) {
    warnLog("SharedTimer: the clock block cannot be mapped (error %lu)",
            static_cast<unsigned long>(GetLastError()));
    NkoCloseHandle(shm);
    return false;
  }
  blockHandle = shm;
  blockView = view;
  if (created) {
    SharedTimerBlock block = ownCalibration();
    block.calibrated = 0;
    std::memcpy(view, &block, sizeof block);
    uint32_t done = 1;
    std::memcpy(view, &done, sizeof done);
    *out = block;
    return true;
  }
  SharedTimerBlock block;
  std::memcpy(&block, view, sizeof block);
  if (block.calibrated != 1 || !sameRate(block.ticksPerNanoSec, ownTicksPerNanoSec())) {
    warnLog("SharedTimer: the clock block is damaged; this process keeps its own clock");
    return false;
  }
  *out = block;
  return true;
}

void calibrate() {
  SharedTimerBlock chosen{};
  bool shared = false;
  NkoHandleContainer* lock = NkoCreateSemaphore(osSecurityAttributes(), 1, 65535,
                                                globalName(SharedTimer::kLockName).c_str());
  if (!NkoIsValid(lock)) {
    warnLog("SharedTimer: the clock lock cannot be had (error %lu)",
            static_cast<unsigned long>(GetLastError()));
  } else {
    DWORD wait = WaitForSingleObject(lock->handle, SharedTimer::kLockWaitMs);
    if (wait == WAIT_OBJECT_0) {
      shared = useSharedBlock(&chosen);
      ReleaseSemaphore(lock->handle, 1, nullptr);
    } else {
      warnLog("SharedTimer: the clock lock was not had (wait result 0x%lx)",
              static_cast<unsigned long>(wait));
    }
    NkoCloseHandle(lock);
  }
  if (!shared) chosen = ownCalibration();
  calibration.ticksPerNanoSec = chosen.ticksPerNanoSec;
  calibration.offsetNanoSecs = chosen.offsetNanoSecs;
}

const Calibration& currentCalibration() {
  std::call_once(calibrated, calibrate);
  return calibration;
}

}  // namespace

int64_t SharedTimer::nowNanoSecs(int64_t* perfCountNanoSecs) {
  const Calibration& c = currentCalibration();
  int64_t counter = counterNanoSecs(c.ticksPerNanoSec);
  if (perfCountNanoSecs) *perfCountNanoSecs = counter;
  return wrappingSum(c.offsetNanoSecs, counter);
}

int64_t SharedTimer::resolution() {
  return truncateToInt64(1.0 / currentCalibration().ticksPerNanoSec);
}
