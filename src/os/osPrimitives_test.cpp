// The os primitives against a private cvvisad, with logging to the event log
// switched on so that "logs nothing" can fail.
#include "os/osPrimitives.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "os/Log.h"
#include "platform/win32.h"
#include "support/child_process.h"
#include "support/daemon_fixture.h"

namespace {

// Creates the library's VISAInfo key if it is missing and sets Logging. The size counts the
// terminating null, as REG_SZ data needs. An ASSERT failure returns only from this function, so
// the caller goes on with logging unchanged.
void setLogging(const char* value) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS,
            RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvane\\Orsa\\CurrentVersion\\VISAInfo",
                            0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "Logging", 0, REG_SZ,
                                          reinterpret_cast<const BYTE*>(value), strlen(value) + 1));
  RegCloseKey(key);
}

// One daemon for the whole file; logging on before the first log call.
class OsEnvironment : public testing::Environment {
 public:
  // Logging is set before the daemon starts and before any test runs, so every message the tests
  // provoke goes to the event log, where eventLogCount can find it.
  void SetUp() override {
    setLogging("EVENTVIEWER");
    ASSERT_TRUE(daemon.start());
  }
  // Checked once, after the last test: the daemon must stop with status 0.
  void TearDown() override { EXPECT_EQ(0, daemon.stop()); }
  cvtest::DaemonProcess daemon;
};
// Registered at namespace scope, so gtest owns the environment and runs SetUp before the first
// test and TearDown after the last.
testing::Environment* const environment = testing::AddGlobalTestEnvironment(new OsEnvironment);

// The pid and a counter shared by the process keep names apart between tests and between binaries
// running at once. For example, the third call in pid 4242 with base "sem" gives "sem_4242_3".
std::string uniqueName(const char* base) {
  static std::atomic<int> n{0};
  return std::string(base) + "_" + std::to_string(getpid()) + "_" + std::to_string(++n);
}

// At most size - 1 characters are kept. The 7-character "Global\" prefix plus 1100 'n's is cut to
// 1023 characters, leaving 1016 'n's. A 5-byte buffer keeps only "Glob".
TEST(OsMakeObjectName, PrefixesAndCuts) {
  char buffer[1024];
  EXPECT_STREQ("Global\\abc", osMakeObjectName(1, "abc", buffer, sizeof buffer));
  EXPECT_STREQ("Local\\abc", osMakeObjectName(0, "abc", buffer, sizeof buffer));
  EXPECT_EQ(nullptr, osMakeObjectName(1, nullptr, buffer, sizeof buffer));
  std::string longName(1100, 'n');
  ASSERT_NE(nullptr, osMakeObjectName(1, longName.c_str(), buffer, sizeof buffer));
  EXPECT_EQ(1023u, strlen(buffer));
  EXPECT_EQ("Global\\" + std::string(1016, 'n'), buffer);
  char small[5];
  EXPECT_STREQ("Glob", osMakeObjectName(1, "abc", small, sizeof small));
}

TEST(OsVersion, NtSixGivesGlobalNamespaceAndOpenSecurity) {
  EXPECT_EQ(9, osWindowsVersion());
  EXPECT_STREQ("Global\\", osGlobalPrefix());
  EXPECT_STREQ("Local\\", osLocalPrefix());
  // The same pointer must come back on every call, since the descriptor is built once. A present
  // DACL that is null is what lets every user open the objects.
  SECURITY_ATTRIBUTES* sa = osSecurityAttributes();
  ASSERT_NE(nullptr, sa);
  EXPECT_EQ(sa, osSecurityAttributes());
  EXPECT_EQ(24u, sa->nLength);
  EXPECT_TRUE(sa->bInheritHandle);
  auto* sd = static_cast<SECURITY_DESCRIPTOR*>(sa->lpSecurityDescriptor);
  ASSERT_NE(nullptr, sd);
  EXPECT_TRUE(sd->DaclPresent);
  EXPECT_EQ(nullptr, sd->Dacl);
  EXPECT_FALSE(sd->DaclDefaulted);
}

// Every kind of named object lives under "Global\" + the caller's name.
TEST(OsNamedObjects, EveryNameGetsTheGlobalPrefix) {
  std::string eventName = uniqueName("ev");
  NkoHandleContainer* event = nullptr;
  ASSERT_EQ(VI_SUCCESS, osEventCreate(1, 0, eventName.c_str(), &event));
  std::string semName = uniqueName("sem");
  SemStructure* sem = nullptr;
  ASSERT_EQ(VI_SUCCESS, osSemCreate(1, semName.c_str(), &sem));
  std::string shmName = uniqueName("shm");
  NkoHandleContainer* shm = nullptr;
  // Starts at a value osShmCreate never returns, so reading 1 proves the call wrote it.
  ViUInt16 created = 7;
  ASSERT_EQ(VI_SUCCESS, osShmCreate(shmName.c_str(), 4096, &shm, &created));
  EXPECT_EQ(1, created);

  struct {
    std::string name;
    HANDLE (*open)(const std::string&);
  } cases[] = {
      {eventName,
       [](const std::string& n) { return OpenEventA(EVENT_ALL_ACCESS, FALSE, n.c_str()); }},
      {semName,
       [](const std::string& n) { return OpenMutexA(MUTEX_ALL_ACCESS, FALSE, n.c_str()); }},
      {shmName,
       [](const std::string& n) {
         return OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, n.c_str());
       }},
  };
  // Each object must open under "Global\" + name and must not open under the bare name. This shows
  // that the prefix is added and that nothing is also made under the caller's own name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE prefixed = c.open("Global\\" + c.name);
    EXPECT_NE(nullptr, prefixed);
    if (prefixed) CloseHandle(prefixed);
    EXPECT_EQ(nullptr, c.open(c.name));
  }
  EXPECT_EQ(VI_SUCCESS, osEventDestroy(event, 0));
  EXPECT_EQ(VI_SUCCESS, osSemDestroy(sem, 0));
  EXPECT_EQ(VI_SUCCESS, osShmDestroy(shm));
  // The daemon kept nothing: with the last handle closed, the objects are gone.
  EXPECT_EQ(nullptr, OpenEventA(EVENT_ALL_ACCESS, FALSE, ("Global\\" + eventName).c_str()));
}

// A manual-reset event that starts reset. A successful wait therefore leaves it signalled until
// osEventReset is called.
TEST(OsEvent, WaitSetResetPulse) {
  NkoHandleContainer* event = nullptr;
  ASSERT_EQ(VI_SUCCESS, osEventCreate(1, 0, uniqueName("ev").c_str(), &event));
  // The log count is taken just before the timeout, so an unchanged count proves that VI_ERROR_TMO
  // writes nothing.
  int logged = cvtest::eventLogCount("VISA: ");
  EXPECT_EQ(VI_ERROR_TMO, osEventWaitForSingle(event, 0));
  EXPECT_EQ(logged, cvtest::eventLogCount("VISA: ")) << "a timeout must not be logged";
  EXPECT_EQ(VI_SUCCESS, osEventSet(event));
  EXPECT_EQ(VI_SUCCESS, osEventWaitForSingle(event, 0));
  EXPECT_EQ(VI_SUCCESS, osEventWaitForSingle(event, 0)) << "manual reset stays signalled";
  EXPECT_EQ(VI_SUCCESS, osEventReset(event));
  EXPECT_EQ(VI_ERROR_TMO, osEventWaitForSingle(event, 0));
  // The pulse releases no one, because no thread is waiting, and leaves the event reset.
  EXPECT_EQ(VI_SUCCESS, osEventPulse(event));
  EXPECT_EQ(VI_ERROR_TMO, osEventWaitForSingle(event, 0))
      << "a pulse with no waiter leaves it reset";
  EXPECT_EQ(VI_SUCCESS, osEventDestroy(event, 0));

  // Unnamed events never need the daemon.
  NkoHandleContainer* unnamed = nullptr;
  // Auto reset and initially signalled: the endless wait returns at once and consumes the signal,
  // so the zero-timeout wait that follows times out.
  ASSERT_EQ(VI_SUCCESS, osEventCreate(0, 1, nullptr, &unnamed));
  EXPECT_EQ(VI_SUCCESS, osEventWaitForSingle(unnamed, 0xFFFFFFFF));
  EXPECT_EQ(VI_ERROR_TMO, osEventWaitForSingle(unnamed, 0)) << "auto reset";
  EXPECT_EQ(VI_SUCCESS, osEventDestroy(unnamed, 0));
}

// Each null-argument call fails with its own message, and logging is on.
TEST(OsErrors, NullArgumentsReportTheirMessage) {
  struct Case {
    const char* message;
    ViStatus (*call)();
  } cases[] = {
      {"osEventSet handle is 0", [] { return osEventSet(nullptr); }},
      {"osEventReset handle is 0", [] { return osEventReset(nullptr); }},
      {"osEventPulse handle is 0", [] { return osEventPulse(nullptr); }},
      {"osEventWaitForSingle handle is 0", [] { return osEventWaitForSingle(nullptr, 0); }},
      {"osSemDestroy handle is 0", [] { return osSemDestroy(nullptr, 0); }},
      {"osSemP handle is 0", [] { return osSemP(nullptr); }},
      {"osSemPTimeout handle is 0", [] { return osSemPTimeout(nullptr, 0); }},
      {"osSemV handle is 0", [] { return osSemV(nullptr); }},
      {"osShmDetach shmaddr is 0", [] { return osShmDetach(nullptr); }},
      {"CloseHandle failed, errno = ", [] { return osEventDestroy(NkoInvalidContainer(), 0); }},
      {"osShmDestroy: CloseHandle failed, errno = ", [] { return osShmDestroy(nullptr); }},
  };
  // Each call must fail with VI_ERROR_SYSTEM_ERROR and add exactly one line holding its own
  // message. The two CloseHandle cases reach that failure through an invalid container and through
  // a null one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    int before = cvtest::eventLogCount(c.message);
    EXPECT_EQ(VI_ERROR_SYSTEM_ERROR, c.call());
    EXPECT_EQ(before + 1, cvtest::eventLogCount(c.message));
  }
  ViByte* view = reinterpret_cast<ViByte*>(1);
  // Only the status is checked for this call; its message is not counted.
  EXPECT_EQ(VI_ERROR_SYSTEM_ERROR, osShmAttach(nullptr, &view));
}

// For both osSemP and osSemPTimeout, the owner thread ends while holding the mutex. The next take
// still succeeds and logs the abandonment once. A later take after osSemV adds no further line.
TEST(OsSem, AbandonedMutexIsTakenWithOneInfoMessage) {
  struct Case {
    const char* message;
    ViStatus (*take)(SemStructure*);
  } cases[] = {
      {"osSemP: WaitForSingleObject returned WAIT_ABANDONED", osSemP},
      {"osSemPTimeout: WaitForSingleObject returned WAIT_ABANDONED",
       [](SemStructure* sem) { return osSemPTimeout(sem, 1000); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::string name = uniqueName("sem");
    SemStructure* sem = nullptr;
    ASSERT_EQ(VI_SUCCESS, osSemCreate(1, name.c_str(), &sem));
    std::thread owner([&] { EXPECT_EQ(VI_SUCCESS, c.take(sem)); });  // ends without osSemV
    owner.join();
    int before = cvtest::eventLogCount(c.message);
    EXPECT_EQ(VI_SUCCESS, c.take(sem));
    EXPECT_EQ(before + 1, cvtest::eventLogCount(c.message));
    EXPECT_EQ(VI_SUCCESS, osSemV(sem));
    EXPECT_EQ(VI_SUCCESS, c.take(sem));
    EXPECT_EQ(before + 1, cvtest::eventLogCount(c.message)) << "abandonment is reported once";
    EXPECT_EQ(VI_SUCCESS, osSemV(sem));
    EXPECT_EQ(VI_SUCCESS, osSemDestroy(sem, 0));
  }
}

// args: name. Takes the semaphore, signals "<name>.held", keeps it until
// "<name>.release".
CVTEST_CHILD(semHolder) {
  SemStructure* sem = nullptr;
  // Exit codes 2 and 3 tell the parent which step failed. osSemCreate on an existing name opens
  // the mutex the parent's other child shares.
  if (osSemCreate(1, args.at(0).c_str(), &sem) != VI_SUCCESS || osSemP(sem) != VI_SUCCESS) return 2;
  cvtest::signalFlag(args.at(0) + ".held");
  if (!cvtest::waitFlag(args.at(0) + ".release")) return 3;
  osSemV(sem);
  osSemDestroy(sem, 0);
  return 0;
}

// args: name. While another process holds the semaphore: one try and a
// 300 ms wait time out; once it is let go ("<name>.release"), a wait gets it.
CVTEST_CHILD(semBoundedWaiter) {
  SemStructure* sem = nullptr;
  if (osSemCreate(1, args.at(0).c_str(), &sem) != VI_SUCCESS) return 2;
  // Order matters: the release flag is raised only after both bounded waits have timed out, so the
  // holder owns the mutex throughout them. The 20000 ms wait then succeeds once the holder runs
  // osSemV.
  if (osSemPTimeout(sem, 0) != VI_ERROR_TMO) return 3;
  if (osSemPTimeout(sem, 300) != VI_ERROR_TMO) return 4;
  cvtest::signalFlag(args.at(0) + ".release");
  if (osSemPTimeout(sem, 20000) != VI_SUCCESS) return 5;
  if (osSemV(sem) != VI_SUCCESS) return 6;
  osSemDestroy(sem, 0);
  return 0;
}

// Any user may hold a public mutex for ever; the library's own waits for one
// end, logged. In a child, killed should a wait hang.
TEST(OsSem, BoundedWaitEndsWhileAnotherProcessHoldsTheMutex) {
  std::string name = uniqueName("sem");
  pid_t holder = cvtest::spawnChild("semHolder", {name});
  // If the flag never comes, the message shows the holder's exit status.
  ASSERT_TRUE(cvtest::waitFlag(name + ".held")) << cvtest::waitChild(holder, 1);
  // The counts are taken before the waiter runs. Each timeout message must then appear exactly
  // once, one for the single try and one for the 300 ms wait.
  int before0 = cvtest::eventLogCount("osSemPTimeout: mutex not free within 0 ms");
  int before300 = cvtest::eventLogCount("osSemPTimeout: mutex not free within 300 ms");
  EXPECT_EQ(0, cvtest::waitChild(cvtest::spawnChild("semBoundedWaiter", {name}), 30000));
  EXPECT_EQ(0, cvtest::waitChild(holder, 30000));
  EXPECT_EQ(before0 + 1, cvtest::eventLogCount("osSemPTimeout: mutex not free within 0 ms"));
  EXPECT_EQ(before300 + 1, cvtest::eventLogCount("osSemPTimeout: mutex not free within 300 ms"));
}

// Count 0 means the creator owns it; the daemon's thread must not.
TEST(OsSem, CountZeroIsOwnedByTheCreator) {
  std::string name = uniqueName("sem");
  SemStructure* sem = nullptr;
  ASSERT_EQ(VI_SUCCESS, osSemCreate(0, name.c_str(), &sem));
  // Opens the same mutex on a fresh thread and tries once without waiting, releasing it if the try
  // succeeds. A fresh thread is needed because the creator's thread owns the mutex and could take
  // it again.
  auto tryFromOtherThread = [&] {
    DWORD result = 0;
    std::thread([&] {
      SemStructure* other = nullptr;
      ASSERT_EQ(VI_SUCCESS, osSemCreate(1, name.c_str(), &other));
      result = WaitForSingleObject(other->mutex->handle, 0);
      if (result == WAIT_OBJECT_0) ReleaseMutex(other->mutex->handle);
      osSemDestroy(other, 0);
    }).join();
    return result;
  };
  // With count 0 the creator's thread holds the mutex, so the other thread times out until osSemV
  // gives it up.
  EXPECT_EQ(WAIT_TIMEOUT, tryFromOtherThread());
  EXPECT_EQ(VI_SUCCESS, osSemV(sem));
  EXPECT_EQ(WAIT_OBJECT_0, tryFromOtherThread());
  EXPECT_EQ(VI_SUCCESS, osSemDestroy(sem, 0));
}

// A thread that never took the mutex cannot release it. osSemV must fail and log the message
// exactly as it stands.
TEST(OsSem, ReleaseByNonOwnerFails) {
  SemStructure* sem = nullptr;
  ASSERT_EQ(VI_SUCCESS, osSemCreate(1, uniqueName("sem").c_str(), &sem));
  int before = cvtest::eventLogCount("ReleaseFailed failed, errno = ");
  EXPECT_EQ(VI_ERROR_SYSTEM_ERROR, osSemV(sem));
  EXPECT_EQ(before + 1, cvtest::eventLogCount("ReleaseFailed failed, errno = "));
  EXPECT_EQ(VI_SUCCESS, osSemDestroy(sem, 0));
}

// Checks that all 4096 bytes are zero before writing the string, so the parent reading that string
// proves the mapping is shared between processes. The object stays alive until the parent raises
// "done".
CVTEST_CHILD(shmCreator) {
  NkoHandleContainer* shm = nullptr;
  ViUInt16 created = 0;
  if (osShmCreate(args.at(0).c_str(), 4096, &shm, &created) != VI_SUCCESS || created != 1) return 2;
  ViByte* view = nullptr;
  if (osShmAttach(shm, &view) != VI_SUCCESS) return 3;
  for (int i = 0; i < 4096; ++i) {
    if (view[i] != 0) return 4;  // a new mapping is zero-filled
  }
  strcpy(reinterpret_cast<char*>(view), "written by the creator");
  cvtest::signalFlag(args.at(0) + ".ready");
  if (!cvtest::waitFlag(args.at(0) + ".done")) return 5;
  osShmDetach(view);
  osShmDestroy(shm);
  return 0;
}

// created starts at 9, so reading 0 proves osShmCreate found the existing object. If the creator
// never signals, it is killed so that it cannot outlive the test.
TEST(OsShm, SecondProcessOpensTheCreatorsData) {
  std::string name = uniqueName("shm");
  pid_t child = cvtest::spawnChild("shmCreator", {name});
  if (!cvtest::waitFlag(name + ".ready")) {
    cvtest::killChild(child);
    FAIL() << "the creator did not come up";
  }
  NkoHandleContainer* shm = nullptr;
  ViUInt16 created = 9;
  EXPECT_EQ(VI_SUCCESS, osShmCreate(name.c_str(), 4096, &shm, &created));
  EXPECT_EQ(0, created);
  ViByte* view = nullptr;
  ASSERT_EQ(VI_SUCCESS, osShmAttach(shm, &view));
  EXPECT_STREQ("written by the creator", reinterpret_cast<char*>(view));
  cvtest::signalFlag(name + ".done");
  EXPECT_EQ(0, cvtest::waitChild(child));
  EXPECT_EQ(VI_SUCCESS, osShmDetach(view));
  EXPECT_EQ(VI_SUCCESS, osShmDestroy(shm));
}

CVTEST_CHILD(exitAtOnce) { return 0; }

TEST(OsProcess, AliveAndGone) {
  EXPECT_EQ(1, osIsProcessAlive(osGetProcessID()));
  EXPECT_EQ(static_cast<ViUInt32>(getpid()), osGetProcessID());
  EXPECT_EQ(static_cast<ViUInt32>(gettid()), osGetThreadID());
  // waitChild has reaped the child before the check, so its pid no longer names a process.
  pid_t child = cvtest::spawnChild("exitAtOnce");
  ASSERT_EQ(0, cvtest::waitChild(child));
  EXPECT_EQ(0, osIsProcessAlive(child));
  // init belongs to root: alive whoever asks.
  EXPECT_EQ(1, osIsProcessAlive(1));
}

// The test thread holds the section all along, except inside osLongDelay. entered turning true
// therefore proves that the delay lets the section go and takes it back. osLongDelay(0) first
// checks the zero case while the section is held.
TEST(OsCrit, LongDelayLetsAnotherThreadIn) {
  osCritCreate();
  osCritEnter();
  EXPECT_EQ(VI_SUCCESS, osLongDelay(0));
  std::atomic<bool> entered{false};
  std::thread other([&] {
    osCritEnter();
    entered = true;
    osCritLeave();
  });
  // Only a released section lets the other thread in; bounded to catch a hang.
  for (int i = 0; i < 20000 && !entered; ++i) EXPECT_EQ(VI_SUCCESS, osLongDelay(1));
  EXPECT_TRUE(entered);
  osCritLeave();
  other.join();
}

// A static const array sits in read-only memory, so it fails the write probe. A function's address
// passes the code probe; a stack array does not.
TEST(OsProbes, GoodAndBadPointers) {
  static const char readOnly[] = "constant";
  char writable[16];
  EXPECT_EQ(0, osIsBadReadPtr(readOnly, sizeof readOnly));
  EXPECT_NE(0, osIsBadReadPtr(nullptr, 1));
  EXPECT_EQ(0, osIsBadWritePtr(writable, sizeof writable));
  EXPECT_NE(0, osIsBadWritePtr(const_cast<char*>(readOnly), 1));
  EXPECT_EQ(0, osIsBadCodePtr(reinterpret_cast<const void*>(&osGetTime)));
  EXPECT_NE(0, osIsBadCodePtr(writable));
}

TEST(OsTime, SplitsTheTickCount) {
  // The value is one tick count read between these two, split into whole
  // seconds and the milliseconds left over, in microseconds.
  OsTimeValue time{};
  DWORD before = GetTickCount();
  EXPECT_EQ(VI_SUCCESS, osGetTime(&time));
  DWORD after = GetTickCount();
  // A wrap between the two reads makes the range check meaningless, so the test is skipped.
  if (after < before) GTEST_SKIP() << "the tick count wrapped";
  // The microseconds are the leftover milliseconds times 1000. For example, a tick count of 12345
  // gives seconds 12 and microseconds 345000, which rebuilds to 12345.
  EXPECT_EQ(0u, time.microseconds % 1000);
  uint64_t ticks = uint64_t(time.seconds) * 1000 + time.microseconds / 1000;
  EXPECT_TRUE(ticks >= before && ticks <= after) << before << " " << ticks << " " << after;
  EXPECT_EQ(time.seconds, ticks / 1000);
}

}  // namespace
