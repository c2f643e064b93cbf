// Locks between real processes through viLock and viUnlock: each process
// makes its own resource object on the same name and a session registered in
// its handle table, as a driver would; the lock state meets in the named
// block.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/ViTable.h"
#include "core/core_test_util.h"
#include "os/osPrimitives.h"
#include "platform/win32.h"
#include "rsrc/rsrc_test_util.h"
#include "support/child_process.h"
#include "support/daemon_fixture.h"

namespace {

using rsrctest::TestResource;
using rsrctest::TestSession;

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

// One process's view of a resource: its object, a session on it and the
// session's handle. Kept for the life of the process unless closed.
struct Opened {
  TestResource* rsrc = nullptr;
  Session* session = nullptr;
  ViSession vi = 0;
};

Opened openOn(const std::string& name) {
  osCritCreate();
  Opened o;
  o.rsrc = new TestResource(name.c_str());
  if (o.rsrc->initObject(nullptr) != VI_SUCCESS) return o;
  o.session = new TestSession(o.rsrc);
  if (o.session->initObject() != VI_SUCCESS) return o;
  o.session->addToViTable(&o.vi, o.rsrc->myName, 0);
  return o;
}

void closeOn(Opened& o) {
  delete o.session;
  delete o.rsrc;
  o = {};
}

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

}  // namespace
