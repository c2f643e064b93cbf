// The trace attributes through the exports: any handle reaches the machine-
// wide control block, another process reads what this one set, and the
// frame's tracing decision follows the block.
#include "api/ProcessAttributes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "api/Frame.h"
#include "support/child_process.h"
#include "trace/TraceStatus.h"
#include "trace/trace_test_util.h"

namespace {

// gtest takes ownership of the environment and sets it up once before any test, so every test here
// runs with it in place.
testing::Environment* const environment =
    testing::AddGlobalTestEnvironment(new tracetest::DaemonEnvironment);

// The log-file-name set takes its text as an address carried in ViAttrState, so the string must
// stay alive for the call.
ViAttrState textValue(const char* text) {
  return static_cast<ViAttrState>(reinterpret_cast<uintptr_t>(text));
}

// args: mask, max array size, log file name. Reads all three through
// viGetAttribute with a handle that names nothing.
CVTEST_CHILD(readAttributes) {
  ViUInt32 mask = 0, size = 0;
  // Starts as "junk", so a get that leaves the buffer untouched fails the name check.
  char name[256] = "junk";
  // Handle 12345 was never opened, so a success shows that these gets ignore the handle.
  CHILD_CHECK(viGetAttribute(12345, VI_CVATTR_TRACE, &mask) == VI_SUCCESS);
  CHILD_CHECK(viGetAttribute(12345, VI_CVATTR_TRACE_MAX_ARRAY_SIZE, &size) == VI_SUCCESS);
  CHILD_CHECK(viGetAttribute(12345, VI_CVATTR_TRACE_LOG_FILE_NAME, name) == VI_SUCCESS);
  CHILD_CHECK(mask == std::stoul(args[0]));
  CHILD_CHECK(size == std::stoul(args[1]));
  CHILD_CHECK(name == args[2]);
  return 0;
}

class ProcessAttributesTest : public testing::Test {
 protected:
  // Puts the machine-wide block back to mask 0, size 32 and no log file, so one test's settings
  // reach neither the next test nor another process.
  void TearDown() override {
    viSetAttribute(0, VI_CVATTR_TRACE, 0);
    viSetAttribute(0, VI_CVATTR_TRACE_MAX_ARRAY_SIZE, 32);
    viSetAttribute(0, VI_CVATTR_TRACE_LOG_FILE_NAME, 0);
  }
};

// Tracing of the exports needs both 0x80000000 and 0x8. Either bit alone gives false, and
// all-ones, which holds both, gives true.
TEST_F(ProcessAttributesTest, ExportsAreTracedOnlyWithBothFlags) {
  struct Case {
    ViUInt32 mask;
    bool traced;
  } cases[] = {
      {0x80000008u, true}, {0x80000000u, false}, {0x8u, false}, {0xFFFFFFFFu, true}, {0u, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    ASSERT_EQ(viSetAttribute(0, VI_CVATTR_TRACE, c.mask), VI_SUCCESS);
    EXPECT_EQ(cvapi::apiTracing(), c.traced);
    ASSERT_NE(TraceStatus::block(), nullptr);
  }
}

TEST_F(ProcessAttributesTest, AnotherProcessReadsWhatThisOneSet) {
  const std::string longName(300, 'L');
  struct Case {
    ViUInt32 mask;
    ViAttrState size;
    const char* name;
    ViUInt32 maskRead;
    ViUInt32 sizeRead;
    std::string nameRead;
  } cases[] = {
      {0xC0000001u, 100, "/tmp/visa-trace.xml", 0xE0000001u, 100, "/tmp/visa-trace.xml"},
      {0x20000000u, 0x100000010ull, "", 0, 16, ""},
      {0x10000040u, 262144, longName.c_str(), 0x30000000u, 262144, std::string(255, 'L')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    ASSERT_EQ(viSetAttribute(7, VI_CVATTR_TRACE, c.mask), VI_SUCCESS);
    ASSERT_EQ(viSetAttribute(0, VI_CVATTR_TRACE_MAX_ARRAY_SIZE, c.size), VI_SUCCESS);
    ASSERT_EQ(viSetAttribute(0, VI_CVATTR_TRACE_LOG_FILE_NAME, textValue(c.name)), VI_SUCCESS);
    // The values are read in a separate process, so they must be held outside this one.
    pid_t child = cvtest::spawnChild(
        "readAttributes", {std::to_string(c.maskRead), std::to_string(c.sizeRead), c.nameRead});
    EXPECT_EQ(cvtest::waitChild(child), 0);
  }
}

}  // namespace
