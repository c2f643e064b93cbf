// Resources whose canonical names come near the 1023-character limit, opened
// through the test drivers as an application opens them: each one opens and
// locks, and two names that differ only near their end lock apart, also as
// seen from another process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "support/child_process.h"
#include "support/daemon_fixture.h"
#include "visa.h"

namespace {

// Every name is probed as present and made by INSTR32.
class LongNameEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    std::string answer = cvtest::scratchDir() + "/autocf";
    std::ofstream(answer) << "present\n";
    setenv("CVTEST_AUTOCF_ANSWER", answer.c_str(), 1);
    std::ofstream(getenv("CVVISA_REGISTRY"))
        << "Windows Registry Editor Version 5.00\n\n"
        << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\VXIPNP_Alliance\\VXIPNP\\CurrentVersion]\n"
        << "\"FrameworkPath\"=\"" << CVTEST_FRAMEWORK_DIR << "\"\n";
    ASSERT_TRUE(daemon_.start());
  }
  void TearDown() override { EXPECT_EQ(daemon_.stop(), 0); }

 private:
  cvtest::DaemonProcess daemon_;
};

[[maybe_unused]] testing::Environment* const environment =
    testing::AddGlobalTestEnvironment(new LongNameEnvironment);

// "TCPIP0::<host>::INSTR" whose canonical name ("::inst0::INSTR" added) has
// `length` characters, the host ending in `last`.
std::string tcpipName(size_t length, char last) {
  std::string host = "host" + std::to_string(getpid()) + "_";
  const size_t fixedPart = sizeof "TCPIP0::::inst0::INSTR" - 1;
  host.resize(length - fixedPart - 1, 'x');
  return "TCPIP0::" + host + last + "::INSTR";
}

// Opens `name` without a lock; 0 on failure.
ViSession openPlain(ViSession rm, const std::string& name) {
  ViSession vi = VI_NULL;
  return viOpen(rm, name.c_str(), VI_NULL, 0, &vi) == VI_SUCCESS ? vi : VI_NULL;
}

class LongNameTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(viOpenDefaultRM(&rm_), VI_SUCCESS); }
  void TearDown() override { EXPECT_EQ(viClose(rm_), VI_SUCCESS); }
  ViSession rm_ = VI_NULL;
};

TEST_F(LongNameTest, EveryLengthUpToTheLimitOpensAndLocks) {
  for (size_t length = 990; length <= 1023; ++length) {
    SCOPED_TRACE(length);
    ViSession vi = openPlain(rm_, tcpipName(length, 'z'));
    ASSERT_NE(vi, VI_NULL);
    ViChar canonical[1024] = {};
    ASSERT_EQ(viGetAttribute(vi, VI_ATTR_RSRC_NAME, canonical), VI_SUCCESS);
    EXPECT_EQ(std::string(canonical).size(), length);
    EXPECT_EQ(viLock(vi, VI_EXCLUSIVE_LOCK, 0, VI_NULL, VI_NULL), VI_SUCCESS);
    EXPECT_EQ(viUnlock(vi), VI_SUCCESS);
    EXPECT_EQ(viClose(vi), VI_SUCCESS);
  }
}

// With the parent holding an exclusive lock on args[0]: that one is locked
// here too, args[1] is free.
CVTEST_CHILD(lockNeighbour) {
  ViSession rm = VI_NULL;
  if (viOpenDefaultRM(&rm) != VI_SUCCESS) return 2;
  ViSession held = openPlain(rm, args.at(0));
  ViSession other = openPlain(rm, args.at(1));
  if (!held || !other) return 3;
  if (viLock(held, VI_EXCLUSIVE_LOCK, 0, VI_NULL, VI_NULL) != VI_ERROR_TMO) return 4;
  if (viLock(other, VI_EXCLUSIVE_LOCK, 0, VI_NULL, VI_NULL) != VI_SUCCESS) return 5;
  viClose(rm);
  return 0;
}

TEST_F(LongNameTest, NamesThatDifferOnlyAtTheirEndLockApartInEveryProcess) {
  for (size_t length : {998u, 999u, 1010u, 1023u}) {
    SCOPED_TRACE(length);
    std::string held = tcpipName(length, 'a');
    std::string neighbour = tcpipName(length, 'b');
    ViSession vi = VI_NULL;
    ASSERT_EQ(viOpen(rm_, held.c_str(), VI_EXCLUSIVE_LOCK, 0, &vi), VI_SUCCESS);
    EXPECT_EQ(cvtest::waitChild(cvtest::spawnChild("lockNeighbour", {held, neighbour})), 0);
    EXPECT_EQ(viClose(vi), VI_SUCCESS);
  }
}

}  // namespace
