// The world of a test of message-based sessions linked statically: the hive
// that sends the log to the event log file, a private daemon, and the
// library-wide critical section.
#pragma once

#include <gtest/gtest.h>

#include "core/core_test_util.h"
#include "os/osPrimitives.h"
#include "support/daemon_fixture.h"

namespace cvmsgtest {

class MessageEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    coretest::writeVisaInfo();
    ASSERT_TRUE(daemon_.start());
    osCritCreate();
  }

 private:
  cvtest::DaemonProcess daemon_;
};

}  // namespace cvmsgtest
