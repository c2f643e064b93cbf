// SemLock between real processes: the counter's life, exclusion, hand-over
// to a waiter in another process, and counters that someone else wrote.
#include "trace/SemLock.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "os/NkoClient.h"
#include "os/osPrimitives.h"
#include "platform/win32.h"
#include "support/child_process.h"
#include "support/daemon_fixture.h"
#include "trace/trace_test_util.h"

namespace {

testing::Environment* const environment =
    testing::AddGlobalTestEnvironment(new tracetest::DaemonEnvironment);

// Shared 32-bit words, as any process can map them.
class SharedWords : public tracetest::NamedMemory {
 public:
  SharedWords(const std::string& name, uint32_t size) : NamedMemory("Global\\" + name, size) {}
  volatile int32_t& operator[](size_t i) { return reinterpret_cast<int32_t*>(view())[i]; }
  bool valid() const { return view() != nullptr; }
};

// Polls `done` for up to 30 s.
template <typename Done>
bool eventually(Done done) {
  for (int i = 0; i < 30000 && !done(); ++i) usleep(1000);
  return done();
}

// args: lock name, wait in ms. Exits 0 when it got the lock within the
// wait (and unlocks), 1 when not.
CVTEST_CHILD(tryLock) {
  std::unique_ptr<SemLock> lock(SemLock::create(args[0].c_str()));
  CHILD_CHECK(lock);
  if (!lock->lock(std::stoul(args[1]))) return 1;
  lock->unlock();
  return 0;
}

// args: lock name, data name, rounds, ready flag, go flag. Adds one to the
// shared word `rounds` times under the lock, reading and writing apart.
CVTEST_CHILD(addUnderLock) {
  std::unique_ptr<SemLock> lock(SemLock::create(args[0].c_str()));
  CHILD_CHECK(lock);
  SharedWords data(args[1], 4);
  CHILD_CHECK(data.valid());
  cvtest::signalFlag(args[3]);
  CHILD_CHECK(cvtest::waitFlag(args[4]));
  for (int i = 0; i < std::stoi(args[2]); ++i) {
    CHILD_CHECK(lock->lock(20000));
    int32_t value = data[0];
    sched_yield();
    data[0] = value + 1;
    lock->unlock();
  }
  return 0;
}

TEST(SemLockTest, TheCreatorSetsItFreeAndAnotherProcessWaitsForTheHolder) {
  std::string name = tracetest::unique("semlock");
  std::unique_ptr<SemLock> lock(SemLock::create(name.c_str()));
  ASSERT_TRUE(lock);
  SharedWords counter(name + "_semShmName", 4);
  ASSERT_TRUE(counter.valid());
  EXPECT_EQ(counter[0], -1);

  ASSERT_TRUE(lock->lock(0));
  EXPECT_EQ(counter[0], 0);
  // Opening the lock in another process does not make it free again.
  EXPECT_EQ(cvtest::waitChild(cvtest::spawnChild("tryLock", {name, "100"})), 1);
  EXPECT_EQ(counter[0], 0);  // the waiter gave its place back

  pid_t waiter = cvtest::spawnChild("tryLock", {name, "20000"});
  ASSERT_TRUE(eventually([&] { return counter[0] == 1; }));  // it waits
  lock->unlock();
  EXPECT_EQ(cvtest::waitChild(waiter), 0);
  EXPECT_EQ(counter[0], -1);
  EXPECT_TRUE(lock->lock(0));
  lock->unlock();
}

TEST(SemLockTest, TwoProcessesNeverHoldItTogether) {
  constexpr int kRounds = 3000;
  std::string name = tracetest::unique("semlock");
  std::string dataName = tracetest::unique("semlockData");
  std::string ready = tracetest::unique("ready"), go = tracetest::unique("go");
  std::unique_ptr<SemLock> lock(SemLock::create(name.c_str()));
  ASSERT_TRUE(lock);
  SharedWords data(dataName, 4);
  ASSERT_TRUE(data.valid());
  pid_t child =
      cvtest::spawnChild("addUnderLock", {name, dataName, std::to_string(kRounds), ready, go});
  ASSERT_TRUE(cvtest::waitFlag(ready));
  cvtest::signalFlag(go);
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_TRUE(lock->lock(20000));
    int32_t value = data[0];
    sched_yield();
    data[0] = value + 1;
    lock->unlock();
  }
  EXPECT_EQ(cvtest::waitChild(child), 0);
  EXPECT_EQ(data[0], 2 * kRounds);
}

TEST(SemLockTest, ACounterWrittenByAnotherProcessCostsAtMostTheWait) {
  struct Case {
    int32_t before;
    bool locked;
    int32_t after;
  } cases[] = {
      {-1, true, 0},                 // free
      {0, false, 0},                 // held
      {1000, false, 1000},           // "a thousand waiters"
      {-5, true, -4},                // below free: taken at once
      {INT32_MAX, true, INT32_MIN},  // wraps to below free
  };
  std::string name = tracetest::unique("semlock");
  std::unique_ptr<SemLock> lock(SemLock::create(name.c_str()));
  ASSERT_TRUE(lock);
  SharedWords counter(name + "_semShmName", 4);
  ASSERT_TRUE(counter.valid());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    counter[0] = c.before;
    EXPECT_EQ(lock->lock(50), c.locked);
    EXPECT_EQ(counter[0], c.after);
  }
}

}  // namespace
