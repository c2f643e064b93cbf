// Locks between real processes through viLock and viUnlock: each process
// makes its own resource object on the same name and a session registered in
// its handle table, as a driver would; the lock state meets in the named
// block.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/ViTable.h"
#include "core/core_test_util.h"
#include "os/osPrimitives.h"
#include "platform/win32.h"
#include "rsrc/RsrcMgrSession.h"
#include "rsrc/rsrc_test_util.h"
#include "support/child_process.h"
#include "support/daemon_fixture.h"
#include "support/opened_resource.h"

namespace {

using cvtest::closeOn;
using cvtest::Opened;
using cvtest::openOn;
using rsrctest::TestResource;

class LockEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    coretest::writeVisaInfo();
    ASSERT_TRUE(daemon.start());
  }
  void TearDown() override { EXPECT_EQ(0, daemon.stop()); }
  cvtest::DaemonProcess daemon;
};
testing::Environment* const environment = testing::AddGlobalTestEnvironment(new LockEnvironment);

// viClose on the session, then the process's resource object goes too.
ViStatus viCloseOn(Opened& o) {
  ViStatus status = viClose(o.vi);
  delete o.rsrc;
  o = {};
  return status;
}

std::string readFileText(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  return text;
}

// args: name, tag, lock type ("1", "2" or "oper"), requested key ("-" for none).
// Takes the lock (or enters a lock-abiding operation), writes the granted key
// to <scratch>/key.<tag>, signals "held.<tag>" and waits for "release.<tag>";
// a test that kills the child never sends it.
CVTEST_CHILD(hold) {
  Opened o = openOn(args[0]);
  if (!o.vi) return 2;
  const std::string& tag = args[1];
  const char* requested = args[3] == "-" ? nullptr : args[3].c_str();
  char key[256] = {};
  ViStatus status;
  if (args[2] == "oper") {
    osCritEnter();
    status = o.session->enterLockOper("hold");
    osCritLeave();
  } else {
    status = viLock(o.vi, std::stoul(args[2]), 10000, requested, key);
  }
  std::ofstream(cvtest::scratchDir() + "/key." + tag) << key << "\n" << status << "\n";
  if (status != VI_SUCCESS) return 3;
  cvtest::signalFlag("held." + tag);
  if (!cvtest::waitFlag("release." + tag, 60000)) return 4;
  if (args[2] != "oper" && viUnlock(o.vi) != VI_SUCCESS) return 5;
  closeOn(o);
  return 0;
}

// args: name, tag, lock types in order ("1", "2", "21": shared, then
// exclusive). Its only session takes the locks and signals "held.<tag>"; on
// "close.<tag>" it is closed without an unlock while the process and its
// resource object live on, and as many other resources go idle after it as
// keep their lock objects, so that it lets go of its own. Signals
// "closed.<tag>"; on "reopen.<tag>" a new session on the same resource object
// must see another process's exclusive lock and be refused it.
CVTEST_CHILD(closeHeld) {
  Opened o = openOn(args[0]);
  if (!o.vi) return 2;
  const std::string& tag = args[1];
  char key[256] = {};
  for (char type : args[2]) {
    if (viLock(o.vi, type - '0', 0, nullptr, key) < VI_SUCCESS) return 3;
  }
  cvtest::signalFlag("held." + tag);
  if (!cvtest::waitFlag("close." + tag, 60000)) return 4;
  if (viClose(o.vi) != VI_SUCCESS) return 5;
  for (size_t i = 0; i < Resource::kIdleKept; ++i) {
    Opened other = openOn(rsrctest::uniqueRsrcName("USB0::0x1234::"));
    if (!other.vi || viClose(other.vi) != VI_SUCCESS) return 6;
  }
  if (o.rsrc->lockData || o.rsrc->lockSem) return 7;
  cvtest::signalFlag("closed." + tag);
  if (!cvtest::waitFlag("reopen." + tag, 60000)) return 8;
  Session* again = new rsrctest::TestSession(o.rsrc);
  ViSession vi = 0;
  if (again->initObject() != VI_SUCCESS || again->addToViTable(&vi, o.rsrc->myName, 0) < 0) {
    return 9;
  }
  ViAccessMode state = VI_NO_LOCK;
  if (viGetAttribute(vi, VI_ATTR_RSRC_LOCK_STATE, &state) != VI_SUCCESS) return 10;
  if (state != VI_EXCLUSIVE_LOCK) return 11;
  if (viLock(vi, VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr) != VI_ERROR_TMO) return 12;
  return viClose(vi) == VI_SUCCESS ? 0 : 13;
}

// args: name, tag. Waits (30 s at most) for an exclusive lock, signals
// "got.<tag>" and exits with the lock status's low byte.
CVTEST_CHILD(waiter) {
  Opened o = openOn(args[0]);
  if (!o.vi) return 2;
  cvtest::signalFlag("waiting." + args[1]);
  ViStatus status = viLock(o.vi, VI_EXCLUSIVE_LOCK, 30000, nullptr, nullptr);
  cvtest::signalFlag("got." + args[1]);
  if (status != VI_SUCCESS) return 3;
  return viUnlock(o.vi) == VI_SUCCESS ? 0 : 4;
}

// args: name. A process new to the daemon asks for an exclusive lock for
// 300 ms: exits 0 when it timed out (someone holds it), 1 when it got it.
CVTEST_CHILD(tryLock) {
  Opened o = openOn(args[0]);
  if (!o.vi) return 2;
  ViStatus status = viLock(o.vi, VI_EXCLUSIVE_LOCK, 300, nullptr, nullptr);
  if (status == VI_SUCCESS) viUnlock(o.vi);
  return status == VI_ERROR_TMO ? 0 : status == VI_SUCCESS ? 1 : 3;
}

class LockTest : public testing::Test {
 protected:
  void SetUp() override {
    name_ = rsrctest::uniqueRsrcName("USB0::0x1234::");
    mine_ = openOn(name_);
    ASSERT_NE(mine_.vi, 0u);
  }
  void TearDown() override {
    for (pid_t pid : children_) cvtest::killChild(pid);
    closeOn(mine_);
  }
  // A child holding `type` ("1", "2", "oper") with `key`; waits until it holds.
  pid_t hold(const std::string& tag, const std::string& type, const std::string& key = "-") {
    pid_t pid = cvtest::spawnChild("hold", {name_, tag, type, key});
    children_.push_back(pid);
    EXPECT_TRUE(cvtest::waitFlag("held." + tag)) << readFileText(keyPath(tag));
    return pid;
  }
  int release(const std::string& tag, pid_t pid) {
    cvtest::signalFlag("release." + tag);
    int code = cvtest::waitChild(pid);
    std::erase(children_, pid);
    return code;
  }
  void kill(pid_t pid) {
    cvtest::killChild(pid);
    std::erase(children_, pid);
  }
  std::string keyPath(const std::string& tag) { return cvtest::scratchDir() + "/key." + tag; }
  std::string tag(const char* base) { return name_ + "." + base; }

  std::string name_;
  Opened mine_;
  std::vector<pid_t> children_;
};

TEST_F(LockTest, ExclusiveAgainstExclusiveAcrossProcesses) {
  const std::string t = tag("excl");
  pid_t other = hold(t, "1");
  char key[256] = "unchanged";
  EXPECT_EQ(viLock(mine_.vi, VI_EXCLUSIVE_LOCK, 0, nullptr, key), VI_ERROR_TMO);
  EXPECT_EQ(viLock(mine_.vi, VI_EXCLUSIVE_LOCK, 150, nullptr, key), VI_ERROR_TMO);
  EXPECT_EQ(viLock(mine_.vi, VI_SHARED_LOCK, 0, nullptr, key), VI_ERROR_TMO);
  EXPECT_STREQ(key, "unchanged");
  ViAccessMode state = VI_NO_LOCK;
  EXPECT_EQ(viGetAttribute(mine_.vi, VI_ATTR_RSRC_LOCK_STATE, &state), VI_SUCCESS);
  EXPECT_EQ(state, VI_EXCLUSIVE_LOCK);
  // The other process's lock also keeps this one out of lock-abiding operations.
  EXPECT_EQ(viSetAttribute(mine_.vi, VI_CVATTR_FRIENDLY_NAME, 0), VI_ERROR_RSRC_LOCKED);
  EXPECT_EQ(release(t, other), 0);
  EXPECT_EQ(viLock(mine_.vi, VI_EXCLUSIVE_LOCK, 0, nullptr, key), VI_SUCCESS);
  EXPECT_EQ(viUnlock(mine_.vi), VI_SUCCESS);
}

TEST_F(LockTest, SharedAcrossProcessesWithAGuidKey) {
  const std::string t = tag("shared");
  pid_t other = hold(t, "2");
  std::string granted = readFileText(keyPath(t));
  ASSERT_EQ(granted.size(), 38u) << granted;
  ASSERT_EQ(granted.front(), '{');
  char key[256] = {};
  EXPECT_EQ(viLock(mine_.vi, VI_SHARED_LOCK, 0, "{00000000-0000-0000-0000-000000000000}", key),
            VI_ERROR_INV_ACCESS_KEY);
  EXPECT_EQ(viLock(mine_.vi, VI_SHARED_LOCK, 0, nullptr, key), VI_ERROR_INV_ACCESS_KEY);
  EXPECT_EQ(viLock(mine_.vi, VI_EXCLUSIVE_LOCK, 0, nullptr, key), VI_ERROR_TMO);
  ASSERT_EQ(viLock(mine_.vi, VI_SHARED_LOCK, 0, granted.c_str(), key), VI_SUCCESS);
  EXPECT_EQ(std::string(key), granted);
  EXPECT_EQ(mine_.rsrc->lockData->sharedCnt, 2u);
  // Both holders may run lock-abiding operations.
  EXPECT_EQ(viSetAttribute(mine_.vi, VI_CVATTR_FRIENDLY_NAME, 0), VI_SUCCESS);
  EXPECT_EQ(release(t, other), 0);
  EXPECT_EQ(mine_.rsrc->lockData->sharedCnt, 1u);
  EXPECT_EQ(std::string(mine_.rsrc->lockData->key), granted);
  EXPECT_EQ(viUnlock(mine_.vi), VI_SUCCESS);
  EXPECT_STREQ(mine_.rsrc->lockData->key, "");
}

TEST_F(LockTest, LongestKeyIsSharedAcrossProcesses) {
  const std::string t = tag("longkey");
  std::string longest(255, 'q');
  pid_t other = hold(t, "2", longest);
  EXPECT_EQ(readFileText(keyPath(t)), longest);
  char key[256] = {};
  EXPECT_EQ(viLock(mine_.vi, VI_SHARED_LOCK, 0, longest.c_str(), key), VI_SUCCESS);
  EXPECT_EQ(std::string(key), longest);
  EXPECT_EQ(viUnlock(mine_.vi), VI_SUCCESS);
  EXPECT_EQ(release(t, other), 0);
  std::string tooLong(256, 'q');
  EXPECT_EQ(viLock(mine_.vi, VI_SHARED_LOCK, 5000, tooLong.c_str(), key), VI_ERROR_RSRC_LOCKED);
}

TEST_F(LockTest, KilledHoldersArePurgedByTheNextAttempt) {
  struct Case {
    const char* what;
    const char* type;
  };
  for (Case c : {Case{"exclusive", "1"}, Case{"shared", "2"}, Case{"operation", "oper"}}) {
    const std::string t = tag(c.what);
    pid_t other = hold(t, c.type);
    EXPECT_EQ(viLock(mine_.vi, VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_ERROR_TMO) << c.what;
    kill(other);
    EXPECT_EQ(viLock(mine_.vi, VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_SUCCESS) << c.what;
    LockDataPerSystem* d = mine_.rsrc->lockData;
    EXPECT_EQ(d->sharedCnt, 0u) << c.what;
    EXPECT_EQ(d->inLockOper, 0u) << c.what;
    EXPECT_EQ(d->maxSharedLockIndex, 0u) << c.what;
    EXPECT_EQ(d->maxInLockOperIndex, 0u) << c.what;
    EXPECT_STREQ(d->key, "") << c.what;
    EXPECT_EQ(viUnlock(mine_.vi), VI_SUCCESS);
  }
}

TEST_F(LockTest, SixtyFifthProcessFindsTheTableFull) {
  std::vector<std::pair<std::string, pid_t>> holders;
  for (int i = 0; i < 64; ++i) {
    std::string t = tag("many") + std::to_string(i);
    holders.emplace_back(t, hold(t, "2", "{many}"));
  }
  EXPECT_EQ(mine_.rsrc->lockData->sharedCnt, 64u);
  char key[256] = "unchanged";
  EXPECT_EQ(viLock(mine_.vi, VI_SHARED_LOCK, 1000, "{many}", key), VI_ERROR_ALLOC);
  EXPECT_STREQ(key, "");
  EXPECT_EQ(mine_.rsrc->lockData->sharedCnt, 64u);
  EXPECT_STREQ(mine_.rsrc->lockData->key, "{many}");
  // One leaves: the slot is free for this process.
  EXPECT_EQ(release(holders.back().first, holders.back().second), 0);
  holders.pop_back();
  EXPECT_EQ(viLock(mine_.vi, VI_SHARED_LOCK, 0, "{many}", key), VI_SUCCESS);
  EXPECT_EQ(viUnlock(mine_.vi), VI_SUCCESS);
  for (auto& [t, pid] : holders) cvtest::signalFlag("release." + t);
  for (auto& [t, pid] : holders) {
    EXPECT_EQ(cvtest::waitChild(pid), 0) << t;
    std::erase(children_, pid);
  }
}

TEST_F(LockTest, WaiterInAnotherProcessGetsTheLockWhenItIsReleased) {
  ASSERT_EQ(viLock(mine_.vi, VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_SUCCESS);
  // Another handle on the named event that every process's waiters sleep on.
  NkoHandleContainer* event = nullptr;
  ASSERT_EQ(osEventCreate(1, 0, (name_ + "__CV__xyyzy_lockEvent").c_str(), &event), VI_SUCCESS);
  osEventReset(event);
  const std::string t = tag("waiter");
  pid_t waiter = cvtest::spawnChild("waiter", {name_, t});
  children_.push_back(waiter);
  ASSERT_TRUE(cvtest::waitFlag("waiting." + t));
  // Until the release the waiter keeps waiting.
  EXPECT_FALSE(cvtest::waitFlag("got." + t, 300));
  EXPECT_EQ(viUnlock(mine_.vi), VI_SUCCESS);
  EXPECT_EQ(cvtest::waitChild(waiter, 35000), 0);
  std::erase(children_, waiter);
  // The release signalled the event; the waiter's wake reset it, so set it
  // here by a second release of a lock this process takes and drops.
  ASSERT_EQ(viLock(mine_.vi, VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_SUCCESS);
  osEventReset(event);
  EXPECT_EQ(osEventWaitForSingle(event, 0), VI_ERROR_TMO);
  EXPECT_EQ(viUnlock(mine_.vi), VI_SUCCESS);
  EXPECT_EQ(osEventWaitForSingle(event, 0), VI_SUCCESS);
  osEventDestroy(event, 0);
}

// The only session of a locked resource closes, without an unlock, while
// another process waits: the waiter gets the lock while the closing process
// lives on, though that process has let go of the resource's lock objects;
// a new session there attaches again and sees the waiter's lock.
TEST_F(LockTest, OnlySessionClosedWhileAnotherProcessWaits) {
  const struct {
    const char* what;
    const char* locks;
  } cases[] = {{"exclusive", "1"}, {"shared", "2"}, {"shared, then exclusive", "21"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string a = tag("closing") + c.locks;
    const std::string b = tag("closeWaiter") + c.locks;
    pid_t closing = cvtest::spawnChild("closeHeld", {name_, a, c.locks});
    children_.push_back(closing);
    ASSERT_TRUE(cvtest::waitFlag("held." + a));
    // Waits up to 10 s for an exclusive lock, then holds it.
    pid_t waiter = cvtest::spawnChild("hold", {name_, b, "1", "-"});
    children_.push_back(waiter);
    EXPECT_FALSE(cvtest::waitFlag("held." + b, 300));
    cvtest::signalFlag("close." + a);
    EXPECT_TRUE(cvtest::waitFlag("held." + b));
    ASSERT_TRUE(cvtest::waitFlag("closed." + a)) << cvtest::waitChild(closing);
    cvtest::signalFlag("reopen." + a);
    EXPECT_EQ(cvtest::waitChild(closing), 0);
    std::erase(children_, closing);
    EXPECT_EQ(release(b, waiter), 0);
  }
}

// The daemon killed and started again while one process holds the lock and
// another waits for it: the objects behind the lock stay one, so a process
// that comes after the restart finds the lock held, and the waiter gets it
// when the holder lets go.
TEST_F(LockTest, ADaemonKilledAndRestartedKeepsTheLockWhole) {
  auto& daemon = static_cast<LockEnvironment*>(environment)->daemon;
  const std::string t = tag("restart");
  pid_t holder = hold(t, "1");
  const std::string w = tag("restartWaiter");
  pid_t waiter = cvtest::spawnChild("waiter", {name_, w});
  children_.push_back(waiter);
  ASSERT_TRUE(cvtest::waitFlag("waiting." + w));
  EXPECT_EQ(daemon.crash(), 128 + SIGKILL);
  ASSERT_TRUE(daemon.start());
  EXPECT_EQ(cvtest::waitChild(cvtest::spawnChild("tryLock", {name_})), 0) << "the lock was split";
  EXPECT_EQ(viLock(mine_.vi, VI_EXCLUSIVE_LOCK, 200, nullptr, nullptr), VI_ERROR_TMO);
  EXPECT_FALSE(cvtest::waitFlag("got." + w, 300));
  EXPECT_EQ(release(t, holder), 0);
  EXPECT_EQ(cvtest::waitChild(waiter, 35000), 0);
  std::erase(children_, waiter);
  EXPECT_EQ(cvtest::waitChild(cvtest::spawnChild("tryLock", {name_})), 1);
}

// ---- A damaged block -------------------------------------------------------

// A view of its own on a resource's lock block, as any local user's process
// may map the public block and write anything into it.
class ForeignView {
 public:
  explicit ForeignView(const std::string& rsrcName)
      : mapping_(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE,
                                  ("Global\\" + rsrcName + "__CV__xyyzy_lockShm").c_str())),
        view_(mapping_ ? static_cast<char*>(MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, 0))
                       : nullptr) {}
  ~ForeignView() {
    if (view_) UnmapViewOfFile(view_);
    if (mapping_) CloseHandle(mapping_);
  }
  ForeignView(const ForeignView&) = delete;
  ForeignView& operator=(const ForeignView&) = delete;

  bool mapped() const { return view_ != nullptr; }
  void write(size_t offset, const std::string& bytes) {
    std::memcpy(view_ + offset, bytes.data(), bytes.size());
  }
  std::string read(size_t offset, size_t length) const {
    return std::string(view_ + offset, length);
  }

 private:
  HANDLE mapping_;
  char* view_;
};

struct Write {
  size_t offset;
  std::string bytes;
};

// The little-endian bytes of `value`, `width` of them.
std::string le(uint64_t value, size_t width) {
  std::string bytes(width, '\0');
  for (size_t i = 0; i < width; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  return bytes;
}

constexpr size_t kMaxProcesses = offsetof(LockDataPerSystem, maxProcesses);
constexpr size_t kFirstSharedEntry = sizeof(LockDataPerSystem);
constexpr ViStatus kDamaged = VI_ERROR_SYSTEM_ERROR;

// Another user's values written into the block while a session of this
// process holds a shared lock on it (64 slots, the holder's entry first).
// Every call answers: damaged sizes, indexes and key refuse each call that
// reads them, counts refuse what would wrap them, an owner that is no process
// is purged. Closing works, and so do locks on the block made anew once
// nobody holds the damaged one.
TEST(DamagedLockBlock, EveryCallAnswersAndLocksWorkOnceReopened) {
  constexpr uint64_t kAll = 0xFFFFFFFF;
  auto field = [](size_t offset, uint64_t value) { return Write{offset, le(value, 4)}; };
  using Block = LockDataPerSystem;
  const Write exclusive = {offsetof(Block, exclLocked), le(1, 2)};
  const Write owner = {offsetof(Block, exclSess), le(0x1234, 8)};
  struct Outcome {
    ViStatus exclusive;  // another session's exclusive request
    ViStatus shared;     // its shared request with the holder's key
    ViStatus oper;       // a lock-abiding operation of the holder
    ViStatus unlock;     // the holder's release
  };
  const Outcome refused = {kDamaged, kDamaged, kDamaged, kDamaged};
  const Outcome purged = {VI_ERROR_TMO, VI_SUCCESS, VI_SUCCESS, VI_SUCCESS};
  struct Case {
    const char* what;
    std::vector<Write> writes;
    Outcome outcome;
  };
  const Case cases[] = {
      {"maxProcesses 0", {field(kMaxProcesses, 0)}, refused},
      {"maxProcesses 63", {field(kMaxProcesses, 63)}, refused},
      {"maxProcesses 65", {field(kMaxProcesses, 65)}, refused},
      {"maxProcesses 1000", {field(kMaxProcesses, 1000)}, refused},
      {"maxProcesses all ones", {field(kMaxProcesses, kAll)}, refused},
      {"maxSharedLockIndex 65", {field(offsetof(Block, maxSharedLockIndex), 65)}, refused},
      {"maxSharedLockIndex all ones", {field(offsetof(Block, maxSharedLockIndex), kAll)}, refused},
      {"maxInLockOperIndex 65", {field(offsetof(Block, maxInLockOperIndex), 65)}, refused},
      {"maxInLockOperIndex all ones", {field(offsetof(Block, maxInLockOperIndex), kAll)}, refused},
      {"key without terminator", {{0, std::string(256, 'K')}}, refused},
      {"sharedCnt all ones",
       {field(offsetof(Block, sharedCnt), kAll)},
       {VI_ERROR_TMO, kDamaged, VI_SUCCESS, VI_SUCCESS}},
      {"inLockOper all ones",
       {field(offsetof(Block, inLockOper), kAll)},
       {VI_ERROR_TMO, VI_ERROR_TMO, kDamaged, VI_SUCCESS}},
      {"waitCount all ones",
       {field(offsetof(Block, waitCount), kAll)},
       {VI_ERROR_TMO, VI_SUCCESS, VI_SUCCESS, VI_SUCCESS}},
      {"holder's table count all ones",
       {field(kFirstSharedEntry + 4, kAll)},
       {VI_ERROR_TMO, kDamaged, VI_SUCCESS, VI_SUCCESS}},
      {"exclusive owner pid 0", {exclusive, owner, field(offsetof(Block, exclProcId), 0)}, purged},
      {"exclusive owner pid all ones",
       {exclusive, owner, field(offsetof(Block, exclProcId), kAll)},
       purged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = rsrctest::uniqueRsrcName("USB0::0x1234::");
    Opened holder = openOn(name);
    Opened other = openOn(name);
    ASSERT_NE(holder.vi, 0u);
    ASSERT_NE(other.vi, 0u);
    char key[256];
    ASSERT_EQ(viLock(holder.vi, VI_SHARED_LOCK, 0, "{holder}", key), VI_SUCCESS);
    {
      ForeignView block(name);
      ASSERT_TRUE(block.mapped());
      for (const Write& w : c.writes) block.write(w.offset, w.bytes);
      const int logged = cvtest::eventLogCount("lock block damaged");
      const Outcome& expected = c.outcome;
      EXPECT_EQ(viLock(other.vi, VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), expected.exclusive);
      EXPECT_EQ(viLock(other.vi, VI_SHARED_LOCK, 0, "{holder}", key), expected.shared);
      osCritEnter();
      ViStatus oper = holder.session->enterLockOper("op");
      ViStatus exited = oper == VI_SUCCESS ? holder.session->exitLockOper("op") : VI_SUCCESS;
      osCritLeave();
      EXPECT_EQ(oper, expected.oper);
      EXPECT_EQ(exited, VI_SUCCESS);
      EXPECT_EQ(viUnlock(holder.vi), expected.unlock);
      bool damage = expected.exclusive == kDamaged || expected.shared == kDamaged ||
                    expected.oper == kDamaged || expected.unlock == kDamaged;
      EXPECT_EQ(cvtest::eventLogCount("lock block damaged") > logged, damage);
      EXPECT_EQ(viCloseOn(other), VI_SUCCESS);
      EXPECT_EQ(viCloseOn(holder), VI_SUCCESS);
    }
    Opened again = openOn(name);
    ASSERT_NE(again.vi, 0u);
    EXPECT_EQ(again.rsrc->lockData->maxProcesses, 64u);
    EXPECT_EQ(viLock(again.vi, VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_SUCCESS);
    EXPECT_EQ(viUnlock(again.vi), VI_SUCCESS);
    EXPECT_EQ(viLock(again.vi, VI_SHARED_LOCK, 0, "{again}", key), VI_SUCCESS);
    EXPECT_EQ(viUnlock(again.vi), VI_SUCCESS);
    EXPECT_EQ(viCloseOn(again), VI_SUCCESS);
  }
}

// Garbage written while another process holds a lock or runs a lock-abiding
// operation refuses the calls that would read it and drops nothing: once the
// bytes are put back the holder still holds, and its release frees the
// resource.
TEST_F(LockTest, HeldLockOutlastsDamageToTheBlock) {
  struct Case {
    const char* what;
    const char* type;
    Write garbage;
  };
  const Case cases[] = {
      {"exclusive", "1", {offsetof(LockDataPerSystem, maxInLockOperIndex), le(0xFFFFFFFF, 4)}},
      {"shared", "2", {0, std::string(256, 'K')}},
      {"operation", "oper", {kMaxProcesses, le(0xFFFFFFFF, 4)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string t = tag(c.what);
    pid_t other = hold(t, c.type, "{held}");
    ForeignView block(name_);
    ASSERT_TRUE(block.mapped());
    const std::string intact = block.read(c.garbage.offset, c.garbage.bytes.size());
    block.write(c.garbage.offset, c.garbage.bytes);
    char key[256];
    // A refusal, not a time-out.
    EXPECT_EQ(viLock(mine_.vi, VI_EXCLUSIVE_LOCK, 5000, nullptr, nullptr), kDamaged);
    EXPECT_EQ(viLock(mine_.vi, VI_SHARED_LOCK, 5000, "{held}", key), kDamaged);
    block.write(c.garbage.offset, intact);
    EXPECT_EQ(viLock(mine_.vi, VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_ERROR_TMO);
    EXPECT_EQ(release(t, other), 0);
    EXPECT_EQ(viLock(mine_.vi, VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_SUCCESS);
    EXPECT_EQ(viUnlock(mine_.vi), VI_SUCCESS);
  }
}

// ---- Torture ---------------------------------------------------------------

// Who holds the lock, as the workers see it: written right after a grant and
// cleared right before a release, in a file every worker maps.
struct Witness {
  std::atomic<int32_t> exclusive;
  std::atomic<int32_t> shared[16];
  std::atomic<int32_t> violations;
  std::atomic<int32_t> grants;
};

Witness* mapWitness(bool create) {
  std::string path = cvtest::scratchDir() + "/lock_witness";
  int fd = open(path.c_str(), create ? O_RDWR | O_CREAT | O_TRUNC : O_RDWR, 0600);
  if (fd < 0) return nullptr;
  if (create && ftruncate(fd, sizeof(Witness)) != 0) return nullptr;
  void* map = mmap(nullptr, sizeof(Witness), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  return map == MAP_FAILED ? nullptr : static_cast<Witness*>(map);
}

bool holderLive(int32_t pid) { return pid != 0 && osIsProcessAlive(static_cast<ViUInt32>(pid)); }

// args: name, worker index, steps, seed. Exit 0 when every step kept the rules.
CVTEST_CHILD(torture) {
  Opened o = openOn(args[0]);
  Witness* w = mapWitness(false);
  if (!o.vi || !w) return 2;
  int me = std::stoi(args[1]);
  int steps = std::stoi(args[2]);
  std::mt19937 random(std::stoul(args[3]));
  int32_t pid = static_cast<int32_t>(getpid());
  ViAccessMode held = VI_NO_LOCK;
  auto othersShare = [&] {
    for (int i = 0; i < 16; ++i) {
      if (i != me && holderLive(w->shared[i].load())) return true;
    }
    return false;
  };
  for (int step = 0; step < steps; ++step) {
    if (held == VI_NO_LOCK) {
      ViAccessMode type = random() % 2 ? VI_EXCLUSIVE_LOCK : VI_SHARED_LOCK;
      char key[256];
      ViStatus status = viLock(o.vi, type, random() % 30, "{torture}", key);
      if (status == VI_SUCCESS) {
        if (holderLive(w->exclusive.load())) w->violations++;
        w->grants++;
        if (type == VI_EXCLUSIVE_LOCK) {
          if (othersShare()) w->violations++;
          w->exclusive.store(pid);
        } else {
          w->shared[me].store(pid);
        }
        held = type;
      } else if (status != VI_ERROR_TMO) {
        return 3;
      }
    } else if (random() % 3 != 0) {
      // Keep the lock a while; the witness must still agree.
      if (held == VI_EXCLUSIVE_LOCK && (w->exclusive.load() != pid || othersShare())) {
        w->violations++;
      }
      if (held == VI_SHARED_LOCK && holderLive(w->exclusive.load())) w->violations++;
      usleep(random() % 500);
    } else {
      if (held == VI_EXCLUSIVE_LOCK) {
        w->exclusive.store(0);
      } else {
        w->shared[me].store(0);
      }
      if (viUnlock(o.vi) != VI_SUCCESS) return 4;
      held = VI_NO_LOCK;
    }
    if (w->violations.load() != 0) return 5;
  }
  if (held != VI_NO_LOCK) {
    w->exclusive.compare_exchange_strong(pid, 0);
    w->shared[me].store(0);
    viUnlock(o.vi);
  }
  closeOn(o);
  return 0;
}

TEST_F(LockTest, TortureNoTwoExclusiveHoldersThroughRandomKills) {
  Witness* w = mapWitness(true);
  ASSERT_NE(w, nullptr);
  std::mt19937 random(testing::UnitTest::GetInstance()->random_seed() + 7);
  constexpr int kWorkers = 6;
  std::vector<pid_t> workers;
  for (int i = 0; i < kWorkers; ++i) {
    workers.push_back(
        cvtest::spawnChild("torture", {name_, std::to_string(i), "400", std::to_string(random())}));
    children_.push_back(workers.back());
  }
  std::vector<bool> killed(kWorkers, false);
  for (int round = 0; round < 3; ++round) {
    // Kill while the workers are busy: after some more grants, at a random moment.
    for (int i = 0; i < 30000 && w->grants.load() < 40 * (round + 1); ++i) usleep(1000);
    usleep(random() % 20000);
    int victim = static_cast<int>(random() % kWorkers);
    if (killed[victim]) continue;
    cvtest::killChild(workers[victim]);
    killed[victim] = true;
  }
  int survivors = 0;
  for (int i = 0; i < kWorkers; ++i) {
    if (killed[i]) continue;
    ++survivors;
    int code = cvtest::waitChild(workers[i], 120000);
    // A worker that already finished before its kill exits 0 as well.
    EXPECT_EQ(code, 0) << "worker " << i;
  }
  children_.clear();
  EXPECT_GT(survivors, 0);
  RecordProperty("grants", w->grants.load());
  EXPECT_EQ(w->violations.load(), 0);
  // Locks changed hands often enough for the check to mean something.
  EXPECT_GT(w->grants.load(), kWorkers * 20);
  // The survivors left the resource free.
  EXPECT_EQ(viLock(mine_.vi, VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_SUCCESS);
  EXPECT_EQ(viUnlock(mine_.vi), VI_SUCCESS);
  munmap(w, sizeof(Witness));
}

// ---- Public mutexes held by another user ------------------------------------

// Made-up users; running as them needs no account.
constexpr uid_t kMallory = 61001;  // holds public mutexes
constexpr uid_t kAlice = 61002;    // an ordinary user of the library

using cvtest::becomeUser;

// Another user's process when the test may make one, else one of this user.
uid_t otherUser(uid_t uid) { return geteuid() == 0 ? uid : 0; }

// Flags in a directory that children of every user may write.
void signalIn(const std::string& dir, const std::string& what) {
  int fd = open((dir + "/" + what).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
  if (fd >= 0) close(fd);
}

bool waitIn(const std::string& dir, const std::string& what, int timeoutMs = 60000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (access((dir + "/" + what).c_str(), F_OK) != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A handshake directory for a test and its children of other users; while it
// lives the scratch directory (and the daemon's sockets below it) may be
// reached by them.
class Handshake {
 public:
  explicit Handshake(const std::string& tag) : dir(cvtest::scratchDir() + "/handshake." + tag) {
    chmod(cvtest::scratchDir().c_str(), 0711);
    mkdir(dir.c_str(), 0777);
    chmod(dir.c_str(), 0777);
  }
  ~Handshake() { chmod(cvtest::scratchDir().c_str(), 0700); }
  Handshake(const Handshake&) = delete;
  Handshake& operator=(const Handshake&) = delete;

  void signal(const std::string& what) const { signalIn(dir, what); }
  bool wait(const std::string& what, int timeoutMs = 60000) const {
    return waitIn(dir, what, timeoutMs);
  }
  const std::string dir;
};

// args: uid, full mutex name, handshake dir, "open" (every user may open
// what it creates) or "private". Takes the mutex, making it when there is
// none, signals "held" and keeps it until "release".
CVTEST_CHILD(squat) {
  if (!becomeUser(std::stoul(args.at(0)))) return 90;
  const std::string& dir = args.at(2);
  HANDLE mutex = CreateMutexA(args.at(3) == "open" ? osSecurityAttributes() : nullptr, FALSE,
                              args.at(1).c_str());
  if (!mutex) return 2;
  DWORD taken = WaitForSingleObject(mutex, 10000);
  if (taken != WAIT_OBJECT_0 && taken != WAIT_ABANDONED) return 3;
  signalIn(dir, "held");
  if (!waitIn(dir, "release", 180000)) return 4;
  ReleaseMutex(mutex);
  CloseHandle(mutex);
  return 0;
}

// A squatting child; killed with the fixture's children unless released.
pid_t squat(std::vector<pid_t>& children, uid_t uid, const std::string& mutexName,
            const Handshake& handshake, const char* security) {
  pid_t pid = cvtest::spawnChild(
      "squat", {std::to_string(uid), mutexName, handshake.dir, std::string(security)});
  children.push_back(pid);
  return pid;
}

// One call of the victim below: its status and how long it took.
struct Answer {
  ViStatus status;
  long long ms;
};

// args: resource name, handshake dir. On resource object A a session holds an
// exclusive lock and runs a lock-abiding operation; resource object B of the
// same name has a session that asks and one that waits with no time-out.
// After "go" (the block's mutex is then held by another user) every call
// must answer; A's session and A itself go, a new object cannot attach. After "released" the
// deferred steps must have left the block free. Answers go to <dir>/answers.
CVTEST_CHILD(lockVictim) {
  const std::string& name = args.at(0);
  const std::string& dir = args.at(1);
  Opened a = openOn(name);
  Opened b = openOn(name);
  Opened patient = openOn(name);
  if (!a.vi || !b.vi || !patient.vi) return 2;
  if (viLock(a.vi, VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr) != VI_SUCCESS) return 3;
  osCritEnter();
  ViStatus entered = a.session->enterLockOper("held over the squat");
  osCritLeave();
  if (entered != VI_SUCCESS) return 4;
  signalIn(dir, "ready");
  if (!waitIn(dir, "go")) return 5;

  std::map<std::string, Answer> answers;
  auto timed = [&](const std::string& what, auto call) {
    auto start = std::chrono::steady_clock::now();
    ViStatus status = call();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    answers[what] = {status, ms};
  };
  auto check = [&](const std::string& what, bool holds) {
    ViStatus status = holds ? VI_SUCCESS : VI_ERROR_SYSTEM_ERROR;
    answers[what] = {status, 0};
  };
  // Asked to wait for ever, it may: but never with the critical section held.
  std::atomic<bool> patientDone{false};
  ViStatus patientStatus = VI_ERROR_SYSTEM_ERROR;
  std::thread waiter([&] {
    patientStatus = viLock(patient.vi, VI_EXCLUSIVE_LOCK, VI_TMO_INFINITE, nullptr, nullptr);
    patientDone = true;
  });
  ViAccessMode state = VI_NO_LOCK;
  timed("lock 500 ms", [&] { return viLock(b.vi, VI_EXCLUSIVE_LOCK, 500, nullptr, nullptr); });
  timed("lock 0 ms", [&] { return viLock(b.vi, VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr); });
  timed("lock state", [&] { return viGetAttribute(b.vi, VI_ATTR_RSRC_LOCK_STATE, &state); });
  timed("lock-abiding operation", [&] { return viSetAttribute(b.vi, VI_CVATTR_FRIENDLY_NAME, 0); });
  timed("unlock", [&] { return viUnlock(a.vi); });
  timed("operation end", [&] {
    osCritEnter();
    ViStatus status = a.session->exitLockOper("held over the squat");
    osCritLeave();
    return status;
  });
  timed("close holding a lock", [&] { return viClose(a.vi); });
  timed("resource object made", [&] {
    TestResource late(name.c_str());
    return late.initObject(nullptr);
  });
  timed("resource object gone", [&] {
    delete a.rsrc;
    return VI_SUCCESS;
  });
  check("infinite wait still waiting", !patientDone);
  signalIn(dir, "asked");

  if (!waitIn(dir, "released")) return 6;
  waiter.join();
  answers["infinite wait once free"] = {patientStatus, 0};
  if (patientStatus == VI_SUCCESS) viUnlock(patient.vi);
  timed("lock once free", [&] { return viLock(b.vi, VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr); });
  LockDataPerSystem* block = b.rsrc->lockData;
  check("no operation left", block->inLockOper == 0 && block->maxInLockOperIndex == 0);
  check("no wait counted", block->waitCount == 0);
  viUnlock(b.vi);
  std::ofstream out(dir + "/answers");
  for (const auto& [what, answer] : answers) {
    out << what << "=" << answer.status << " " << answer.ms << "\n";
  }
  closeOn(b);
  closeOn(patient);
  return 0;
}

std::map<std::string, Answer> readAnswers(const std::string& path) {
  std::map<std::string, Answer> answers;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::istringstream rest(line.substr(eq + 1));
    Answer answer{};
    rest >> answer.status >> answer.ms;
    answers[line.substr(0, eq)] = answer;
  }
  return answers;
}

// Another user holds the resource's lock-block mutex (by design any user may):
// every call of a process on the resource answers, a lock request with its
// time-out status, the others within their fixed bound; nothing the process
// closed meanwhile keeps a lock once the mutex is free. Unfixed, the first
// request hangs, and the victim is killed after the bound.
TEST_F(LockTest, LockBlockMutexHeldByAnotherUser) {
  Handshake handshake(tag("lockSem"));
  pid_t victim = cvtest::spawnChild("lockVictim", {name_, handshake.dir});
  children_.push_back(victim);
  ASSERT_TRUE(handshake.wait("ready"));
  pid_t squatter = squat(children_, otherUser(kMallory), "Global\\" + name_ + "__CV__xyyzy_lockSem",
                         handshake, "open");
  ASSERT_TRUE(handshake.wait("held")) << "squatter exit " << cvtest::waitChild(squatter, 1);
  handshake.signal("go");
  bool asked = handshake.wait("asked", 120000);
  handshake.signal("release");
  EXPECT_EQ(cvtest::waitChild(squatter), 0);
  handshake.signal("released");
  int code = cvtest::waitChild(victim, 60000);
  std::erase(children_, victim);
  std::erase(children_, squatter);
  ASSERT_TRUE(asked) << "the calls hung while the mutex was held";
  ASSERT_EQ(code, 0);

  const ViStatus tmo = VI_ERROR_TMO;
  const std::map<std::string, ViStatus> expected = {
      {"lock 500 ms", tmo},
      {"lock 0 ms", tmo},
      {"lock state", tmo},
      {"lock-abiding operation", VI_ERROR_RSRC_LOCKED},
      {"unlock", tmo},
      {"operation end", tmo},
      {"close holding a lock", VI_SUCCESS},
      {"resource object made", tmo},
      {"resource object gone", VI_SUCCESS},
      {"infinite wait still waiting", VI_SUCCESS},
      {"infinite wait once free", VI_SUCCESS},
      {"lock once free", VI_SUCCESS},
      {"no operation left", VI_SUCCESS},
      {"no wait counted", VI_SUCCESS},
  };
  std::map<std::string, Answer> answers = readAnswers(handshake.dir + "/answers");
  for (const auto& [what, status] : expected) {
    SCOPED_TRACE(what);
    auto it = answers.find(what);
    ASSERT_NE(it, answers.end());
    EXPECT_EQ(static_cast<unsigned>(it->second.status), static_cast<unsigned>(status))
        << "after " << it->second.ms << " ms";
  }
  // And for this process, which kept its own objects on the block throughout.
  EXPECT_EQ(viLock(mine_.vi, VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_SUCCESS);
  EXPECT_EQ(viUnlock(mine_.vi), VI_SUCCESS);
}

// args: uid, handshake dir. After "go", the process's first
// viOpenDefaultRM; its critical section must keep a second thread out.
CVTEST_CHILD(firstOpen) {
  if (!becomeUser(std::stoul(args.at(0)))) return 90;
  const std::string& dir = args.at(1);
  if (!waitIn(dir, "go")) return 2;
  installRsrcMgrLinks();
  ViSession rm = VI_NULL;
  ViStatus status = viOpenDefaultRM(&rm);
  if (status != VI_SUCCESS) {
    fprintf(stderr, "firstOpen: viOpenDefaultRM returned 0x%08X\n", static_cast<unsigned>(status));
    return 3;
  }
  std::atomic<bool> entered{false};
  osCritEnter();
  std::thread other([&] {
    osCritEnter();
    entered = true;
    osCritLeave();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  bool keptOut = !entered;
  osCritLeave();
  other.join();
  if (!keptOut) return 4;
  return viClose(rm) == VI_SUCCESS ? 0 : 5;
}

// The name of the mutex under which a process makes its critical section
// holds its pid: another user may take it before the process starts. The
// victim is spawned first, waiting; its name is taken; then it opens.
TEST(CritSectionMutexHeldByAnotherUser, FirstOpenSucceedsWithItsSectionMade) {
  struct Case {
    const char* what;
    uid_t victim;
    uid_t squatter;
    const char* security;
  };
  std::vector<Case> cases = {{"name taken open to all", 0, otherUser(kMallory), "open"}};
  // Made private by another user, the name cannot even be opened by the victim.
  if (geteuid() == 0) cases.push_back({"name taken privately", kAlice, kMallory, "private"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Handshake handshake(std::string("crit.") + std::to_string(&c - cases.data()));
    pid_t victim = cvtest::spawnChild("firstOpen", {std::to_string(c.victim), handshake.dir});
    std::vector<pid_t> children = {victim};
    pid_t squatter = squat(children, c.squatter, "Global\\CVVISA_" + std::to_string(victim),
                           handshake, c.security);
    bool held = handshake.wait("held");
    handshake.signal("go");
    int code = cvtest::waitChild(victim, 30000);
    handshake.signal("release");
    EXPECT_EQ(cvtest::waitChild(squatter), 0);
    EXPECT_TRUE(held);
    EXPECT_EQ(code, 0) << "-1: still hanging after 30 s, killed; 4: no critical section made";
  }
}

}  // namespace
