// The hardware type: its names, "unknown" from a process that finds no
// segment, and a value another process left in the segment passed on; the
// Windows family the platform answers as.
#include "os/GetHardwareType.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "os/osPrimitives.h"
#include "support/child_process.h"
#include "support/daemon_fixture.h"

namespace {

class HardwareEnvironment : public testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(daemon.start()); }
  void TearDown() override { daemon.stop(); }
  cvtest::DaemonProcess daemon;
};
testing::Environment* const environment =
    testing::AddGlobalTestEnvironment(new HardwareEnvironment);

TEST(HardwareTypeTest, Names) {
  struct {
    ViUInt32 type;
    const char* name;
  } cases[] = {
      {0, "uninitialized"},
      {1, "unknown"},
      {2, "PC (x86-64)"},
      {3, "PC (AArch64)"},
      {4, "Rack-mount controller (x86-64)"},
      {5, "Embedded controller (ARM)"},
      {6, "Virtual machine"},
      {7, "invalid"},
      {0xFFFFFFFF, "invalid"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(c.name, GetHardwareType::hwTypeToString(static_cast<HardwareType>(c.type)))
        << c.type;
  }
}

TEST(HardwareTypeTest, AnswersAsTheNtFamily) {
  OsType type = OsUndetermined;
  EXPECT_EQ(VI_SUCCESS, GetHardwareType::getOsType(&type));
  EXPECT_EQ(OsWinNt, type);
}

// args: the type expected. Asks twice (the second from the cache) and
// checks that the segment holds what was answered.
CVTEST_CHILD(hardwareType) {
  const ViUInt32 expected = static_cast<ViUInt32>(std::stoul(args[0]));
  for (int round = 0; round < 2; ++round) {
    HardwareType type = HwUninitialized;
    CHILD_CHECK(GetHardwareType::getHardwareType(&type) == VI_SUCCESS);
    CHILD_CHECK(type == expected);
  }
  NkoHandleContainer* shm = nullptr;
  ViUInt16 created = 9;
  CHILD_CHECK(osShmCreate("CVVISA_getHardwareTypeShm", 4, &shm, &created) == VI_SUCCESS);
  CHILD_CHECK(created == 0);
  ViByte* address = nullptr;
  CHILD_CHECK(osShmAttach(shm, &address) == VI_SUCCESS);
  ViUInt32 shared;
  std::memcpy(&shared, address, sizeof shared);
  CHILD_CHECK(shared == expected);
  osShmDetach(address);
  osShmDestroy(shm);
  GetHardwareType::releaseSegment();
  return 0;
}

TEST(HardwareTypeTest, UnknownUnlessAnotherProgramSaidOtherwise) {
  // Nobody holds the segment: the child makes it and answers "unknown".
  EXPECT_EQ(0, cvtest::waitChild(cvtest::spawnChild("hardwareType", {"1"})));

  for (ViUInt32 written : {4u, 6u, 9u}) {
    SCOPED_TRACE(written);
    // The daemon drops the last child's hold when it sees that child's
    // connection close, which may come just after the child was reaped.
    NkoHandleContainer* shm = nullptr;
    ViUInt16 created = 0;
    for (int attempt = 0; attempt < 500 && !created; ++attempt) {
      if (shm) {
        osShmDestroy(shm);
        shm = nullptr;
        usleep(10000);
      }
      ASSERT_EQ(VI_SUCCESS, osShmCreate("CVVISA_getHardwareTypeShm", 4, &shm, &created));
    }
    ASSERT_EQ(1, created);
    ViByte* address = nullptr;
    ASSERT_EQ(VI_SUCCESS, osShmAttach(shm, &address));
    std::memcpy(address, &written, sizeof written);
    EXPECT_EQ(0, cvtest::waitChild(cvtest::spawnChild("hardwareType", {std::to_string(written)})));
    osShmDetach(address);
    osShmDestroy(shm);
  }
}

}  // namespace
