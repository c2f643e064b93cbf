// The multithreading flag: first read from the configuration, then whatever
// was set, without writing the configuration back; each process has its own.
// A process opens its block once, so each reader is a child.
#include "os/MultithreadingFlag.h"

#include <gtest/gtest.h>

#include <string>

#include "config/OrsaInfo.h"
#include "support/child_process.h"
#include "support/daemon_fixture.h"

namespace {

class FlagEnvironment : public testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(daemon.start()); }
  void TearDown() override { daemon.stop(); }
  cvtest::DaemonProcess daemon;
};
testing::Environment* const environment = testing::AddGlobalTestEnvironment(new FlagEnvironment);

int configured() {
  cvconfig::OrsaInfo info;
  return info.getBool("MultiThreadingEnabled", -1);
}

// args: expected first read, value to set ("-" for none), expected read after.
CVTEST_CHILD(useFlag) {
  const int configuredBefore = configured();
  CHILD_CHECK(multithreadingFlagGet() == std::stoi(args[0]));
  if (args[1] != "-") multithreadingFlagSet(static_cast<ViUInt8>(std::stoi(args[1])));
  CHILD_CHECK(multithreadingFlagGet() == std::stoi(args[2]));
  CHILD_CHECK(configured() == configuredBefore);
  return 0;
}

// args: flag to raise once the flag is cleared, flag to wait for before ending.
CVTEST_CHILD(holdClearedFlag) {
  CHILD_CHECK(multithreadingFlagGet() == 1);
  multithreadingFlagSet(0);
  cvtest::signalFlag(args[0]);
  CHILD_CHECK(cvtest::waitFlag(args[1]));
  CHILD_CHECK(multithreadingFlagGet() == 0);
  return 0;
}

void configure(int value) {
  cvconfig::OrsaInfo info;
  ASSERT_TRUE(info.setBool("MultiThreadingEnabled", value));
}

TEST(MultithreadingFlagTest, StartsFromTheConfigurationAndKeepsWhatIsSet) {
  struct Case {
    int configured;
    const char* set;
    int first;
    int after;
  } cases[] = {
      {1, "0", 1, 0},
      {0, "1", 0, 1},
      {1, "-", 1, 1},
      {0, "-", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.configured) + " then " + c.set);
    configure(c.configured);
    EXPECT_EQ(0, cvtest::waitChild(cvtest::spawnChild(
                     "useFlag", {std::to_string(c.first), c.set, std::to_string(c.after)})));
    EXPECT_EQ(c.configured, configured());
  }
}

TEST(MultithreadingFlagTest, EachProcessHasItsOwn) {
  configure(1);
  pid_t holder = cvtest::spawnChild("holdClearedFlag", {"mt-cleared", "mt-read"});
  ASSERT_TRUE(cvtest::waitFlag("mt-cleared"));
  // The first process still has its flag cleared; a second one starts from
  // the configuration.
  EXPECT_EQ(0, cvtest::waitChild(cvtest::spawnChild("useFlag", {"1", "-", "1"})));
  cvtest::signalFlag("mt-read");
  EXPECT_EQ(0, cvtest::waitChild(holder));
}

}  // namespace
