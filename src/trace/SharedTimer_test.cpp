// The shared trace clock between real processes. Each test runs its own
// cvvisad, so that the clock's named objects start out absent, and does all
// stamping in children: this process never calibrates.
#include "trace/SharedTimer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "os/NkoClient.h"
#include "os/osPrimitives.h"
#include "platform/win32.h"
#include "support/child_process.h"
#include "support/daemon_fixture.h"

namespace {

std::string unique(const std::string& base) {
  static std::atomic<int> n{0};
  return base + "_" + std::to_string(getpid()) + "_" + std::to_string(++n);
}

// A cvvisad of the test's own, in a runtime directory of its own, which the
// children inherit.
class OwnDaemon {
 public:
  OwnDaemon() {
    if (const char* dir = getenv("CVVISA_RUNTIME_DIR")) saved_ = dir;
    std::string dir = cvtest::scratchDir() + "/" + unique("run");
    setenv("CVVISA_RUNTIME_DIR", dir.c_str(), 1);
    started_ = daemon_.start();
  }
  ~OwnDaemon() {
    if (started_) daemon_.stop();
    setenv("CVVISA_RUNTIME_DIR", saved_.c_str(), 1);
  }
  bool started() const { return started_; }

 private:
  std::string saved_;
  cvtest::DaemonProcess daemon_;
  bool started_ = false;
};

int64_t realtimeNanoSecs() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// One stamp as a child saw it: the realtime clock just before and after,
// and what the trace clock said.
struct Stamp {
  int64_t realBefore = 0;
  int64_t stamp = 0;
  int64_t perfCount = 0;
  int64_t realAfter = 0;
};

Stamp takeStamp() {
  Stamp s;
  s.realBefore = realtimeNanoSecs();
  s.stamp = SharedTimer::nowNanoSecs(&s.perfCount);
  s.realAfter = realtimeNanoSecs();
  return s;
}

void writeStamps(const std::string& file, const std::vector<Stamp>& stamps) {
  std::ofstream out(cvtest::scratchDir() + "/" + file);
  out << SharedTimer::resolution() << "\n";
  for (const Stamp& s : stamps) {
    out << s.realBefore << " " << s.stamp << " " << s.perfCount << " " << s.realAfter << "\n";
  }
}

bool readStamps(const std::string& file, int64_t* resolution, std::vector<Stamp>* stamps) {
  std::ifstream in(cvtest::scratchDir() + "/" + file);
  if (!(in >> *resolution)) return false;
  Stamp s;
  while (in >> s.realBefore >> s.stamp >> s.perfCount >> s.realAfter) stamps->push_back(s);
  return true;
}

// The calibration offset a stamp was taken with, modulo 2^64 like the clock.
int64_t offsetOf(const Stamp& s) {
  return static_cast<int64_t>(static_cast<uint64_t>(s.stamp) - static_cast<uint64_t>(s.perfCount));
}

// args: file, ready flag, go flag. Stamps, signals, waits, stamps again.
CVTEST_CHILD(stampAroundAnother) {
  Stamp first = takeStamp();
  cvtest::signalFlag(args[1]);
  CHILD_CHECK(cvtest::waitFlag(args[2]));
  Stamp second = takeStamp();
  writeStamps(args[0], {first, second});
  return 0;
}

// args: file.
CVTEST_CHILD(stampOnce) {
  writeStamps(args[0], {takeStamp()});
  return 0;
}

// A stamp of a second process lies between two of the first, and both use
// the calibration of the first, which made the block.
TEST(SharedTimer, TwoProcessesStampComparably) {
  OwnDaemon daemon;
  ASSERT_TRUE(daemon.started());
  std::string outer = unique("outer"), inner = unique("inner");
  std::string ready = unique("ready"), go = unique("go");
  pid_t first = cvtest::spawnChild("stampAroundAnother", {outer, ready, go});
  ASSERT_TRUE(cvtest::waitFlag(ready));
  EXPECT_EQ(0, cvtest::waitChild(cvtest::spawnChild("stampOnce", {inner})));
  cvtest::signalFlag(go);
  ASSERT_EQ(0, cvtest::waitChild(first));

  int64_t resolution = 0;
  std::vector<Stamp> a, b;
  ASSERT_TRUE(readStamps(outer, &resolution, &a));
  EXPECT_EQ(1, resolution);  // the counter counts nanoseconds
  ASSERT_TRUE(readStamps(inner, &resolution, &b));
  ASSERT_EQ(2u, a.size());
  ASSERT_EQ(1u, b.size());
  EXPECT_LE(a[0].stamp, b[0].stamp);
  EXPECT_LE(b[0].stamp, a[1].stamp);
  EXPECT_LE(a[0].perfCount, b[0].perfCount);
  EXPECT_LE(b[0].perfCount, a[1].perfCount);
  EXPECT_EQ(offsetOf(a[0]), offsetOf(b[0])) << "the second process calibrated for itself";
  EXPECT_EQ(offsetOf(a[0]), offsetOf(a[1]));
  // A wall clock: never ahead of the realtime clock read after it.
  EXPECT_LE(a[0].stamp, a[0].realAfter);
  EXPECT_LE(b[0].stamp, b[0].realAfter);
}

// args: file. Reads the block as any process may, and writes its four values.
CVTEST_CHILD(readBlock) {
  std::string name = std::string(osGlobalPrefix()) + SharedTimer::kBlockName;
  NkoHandleContainer* shm = NkoCreateFileMapping(INVALID_HANDLE_VALUE, osSecurityAttributes(),
                                                 PAGE_READWRITE, 0, 32, name.c_str());
  CHILD_CHECK(NkoIsValid(shm));
  CHILD_CHECK(GetLastError() == ERROR_ALREADY_EXISTS);
  auto* view = static_cast<uint8_t*>(MapViewOfFile(shm->handle, FILE_MAP_READ, 0, 0, 32));
  CHILD_CHECK(view != nullptr);
  uint32_t calibrated;
  double ticks;
  int64_t wall, offset;
  std::memcpy(&calibrated, view, 4);
  std::memcpy(&ticks, view + 8, 8);
  std::memcpy(&wall, view + 16, 8);
  std::memcpy(&offset, view + 24, 8);
  UnmapViewOfFile(view);
  NkoCloseHandle(shm);
  std::ofstream out(cvtest::scratchDir() + "/" + args[0]);
  out.precision(17);
  out << calibrated << " " << ticks << " " << wall << " " << offset << "\n";
  return 0;
}

// The first process fills the block: calibrated, the counter's rate, the wall
// clock at calibration and the offset its stamps carry.
TEST(SharedTimer, FirstProcessFillsTheBlock) {
  OwnDaemon daemon;
  ASSERT_TRUE(daemon.started());
  std::string stamps = unique("stamps"), block = unique("block");
  std::string ready = unique("ready"), go = unique("go");
  pid_t creator = cvtest::spawnChild("stampAroundAnother", {stamps, ready, go});
  ASSERT_TRUE(cvtest::waitFlag(ready));
  EXPECT_EQ(0, cvtest::waitChild(cvtest::spawnChild("readBlock", {block})));
  cvtest::signalFlag(go);
  ASSERT_EQ(0, cvtest::waitChild(creator));

  int64_t resolution = 0;
  std::vector<Stamp> s;
  ASSERT_TRUE(readStamps(stamps, &resolution, &s));
  ASSERT_EQ(2u, s.size());
  std::ifstream in(cvtest::scratchDir() + "/" + block);
  uint32_t calibrated = 0;
  double ticks = 0;
  int64_t wall = 0, offset = 0;
  ASSERT_TRUE(in >> calibrated >> ticks >> wall >> offset);
  EXPECT_EQ(1u, calibrated);
  EXPECT_EQ(1.0, ticks);
  EXPECT_EQ(offsetOf(s[0]), offset);
  // Calibrated at the first stamp, to the 100 ns of the system time.
  EXPECT_LE(s[0].realBefore / 100 * 100, wall);
  EXPECT_LE(wall, s[0].realAfter);
}

// args: file. Several threads need their first stamp at once.
CVTEST_CHILD(stampFromThreads) {
  std::vector<Stamp> stamps(4);
  std::atomic<int> waiting{static_cast<int>(stamps.size())};
  std::vector<std::thread> threads;
  for (Stamp& s : stamps) {
    threads.emplace_back([&waiting, &s] {
      waiting.fetch_sub(1);
      while (waiting.load() > 0) {
      }
      s = takeStamp();
    });
  }
  for (std::thread& t : threads) t.join();
  writeStamps(args[0], stamps);
  return 0;
}

// One calibration per process, whichever thread comes first.
TEST(SharedTimer, ThreadsShareOneCalibration) {
  OwnDaemon daemon;
  ASSERT_TRUE(daemon.started());
  std::string file = unique("threads");
  ASSERT_EQ(0, cvtest::waitChild(cvtest::spawnChild("stampFromThreads", {file})));
  int64_t resolution = 0;
  std::vector<Stamp> s;
  ASSERT_TRUE(readStamps(file, &resolution, &s));
  ASSERT_EQ(4u, s.size());
  for (const Stamp& stamp : s) EXPECT_EQ(offsetOf(s[0]), offsetOf(stamp));
}

// A block as another user may leave it.
struct Planted {
  const char* what;
  uint32_t size;  // 0: no block
  uint32_t calibrated;
  double ticks;
  int64_t offset;
  bool lockTaken;      // the semaphore is made with a count of 0
  bool lockIsAnEvent;  // the semaphore's name is taken by an event
  bool used;           // the stamps carry the planted offset
};

constexpr int64_t kPlantedOffset = 12345;

const Planted kPlanted[] = {
    {"calibrated by another process", 32, 1, 1.0, kPlantedOffset, false, false, true},
    {"offset at the end of the range", 32, 1, 1.0, INT64_MAX, false, false, true},
    {"offset at the start of the range", 32, 1, 1.0, INT64_MIN, false, false, true},
    {"not calibrated", 32, 0, 1.0, kPlantedOffset, false, false, false},
    {"calibrated word not 1", 32, 0xFFFFFFFF, 1.0, kPlantedOffset, false, false, false},
    {"zero rate", 32, 1, 0.0, kPlantedOffset, false, false, false},
    {"negative rate", 32, 1, -1.0, kPlantedOffset, false, false, false},
    {"NaN rate", 32, 1, std::numeric_limits<double>::quiet_NaN(), kPlantedOffset, false, false,
     false},
    {"infinite rate", 32, 1, std::numeric_limits<double>::infinity(), kPlantedOffset, false, false,
     false},
    {"tiny rate", 32, 1, 1e-300, kPlantedOffset, false, false, false},
    {"huge rate", 32, 1, 1e300, kPlantedOffset, false, false, false},
    {"another rate", 32, 1, 2.0, kPlantedOffset, false, false, false},
    {"block too short", 4, 1, 1.0, kPlantedOffset, false, false, false},
    {"lock held by someone", 32, 1, 1.0, kPlantedOffset, true, false, false},
    {"lock name taken by an event", 32, 1, 1.0, kPlantedOffset, false, true, false},
};

// args: case index, file. Plants the case's objects, as another process
// would have, then stamps.
CVTEST_CHILD(stampOnPlantedBlock) {
  const Planted& p = kPlanted[std::stoi(args[0])];
  SECURITY_ATTRIBUTES* sa = osSecurityAttributes();
  std::string lockName = std::string(osGlobalPrefix()) + SharedTimer::kLockName;
  NkoHandleContainer* lock = nullptr;
  if (p.lockTaken) lock = NkoCreateSemaphore(sa, 0, 65535, lockName.c_str());
  if (p.lockIsAnEvent) lock = NkoCreateEvent(sa, 1, 1, lockName.c_str());
  CHILD_CHECK(!lock || NkoIsValid(lock));
  NkoHandleContainer* shm = nullptr;
  uint8_t* view = nullptr;
  if (p.size) {
    std::string name = std::string(osGlobalPrefix()) + SharedTimer::kBlockName;
    shm = NkoCreateFileMapping(INVALID_HANDLE_VALUE, sa, PAGE_READWRITE, 0, p.size, name.c_str());
    CHILD_CHECK(NkoIsValid(shm));
    CHILD_CHECK(GetLastError() == ERROR_SUCCESS);
    view = static_cast<uint8_t*>(
        MapViewOfFile(shm->handle, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, p.size));
    CHILD_CHECK(view != nullptr);
    std::memcpy(view, &p.calibrated, 4);
    if (p.size >= 32) {
      std::memcpy(view + 8, &p.ticks, 8);
      std::memcpy(view + 24, &p.offset, 8);
    }
  }
  Stamp first = takeStamp();
  Stamp second = takeStamp();
  writeStamps(args[1], {first, second});
  if (view) UnmapViewOfFile(view);
  if (shm) NkoCloseHandle(shm);
  if (lock) NkoCloseHandle(lock);
  return 0;
}

// Whatever the block or the lock hold, the clock runs: on the block's
// calibration when it is sound, else on the process's own.
TEST(SharedTimer, DamagedBlockOrLockIsNotUsed) {
  for (size_t i = 0; i < std::size(kPlanted); ++i) {
    const Planted& p = kPlanted[i];
    SCOPED_TRACE(p.what);
    OwnDaemon daemon;
    ASSERT_TRUE(daemon.started());
    std::string file = unique("planted");
    ASSERT_EQ(
        0, cvtest::waitChild(cvtest::spawnChild("stampOnPlantedBlock", {std::to_string(i), file})));
    int64_t resolution = 0;
    std::vector<Stamp> s;
    ASSERT_TRUE(readStamps(file, &resolution, &s));
    ASSERT_EQ(2u, s.size());
    EXPECT_EQ(1, resolution);
    EXPECT_LE(s[0].perfCount, s[1].perfCount);
    EXPECT_EQ(offsetOf(s[0]), offsetOf(s[1]));
    if (p.used) {
      EXPECT_EQ(p.offset, offsetOf(s[0]));
    } else {
      EXPECT_NE(kPlantedOffset, offsetOf(s[0]));
      // Its own calibration: a wall clock, not ahead of the realtime clock
      // and far from a second behind it.
      EXPECT_LE(s[0].stamp, s[0].realAfter);
      EXPECT_GE(s[0].stamp, s[0].realBefore - 1000000000);
    }
  }
}

}  // namespace
