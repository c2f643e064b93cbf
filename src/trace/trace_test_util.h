// Helpers shared by the trace tests: a private cvvisad for the test binary
// (its children use it too), one of its own for a child that needs the named
// objects to start out absent, unique handshake names, and the event log.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>

#include "support/child_process.h"
#include "support/daemon_fixture.h"

namespace tracetest {

class DaemonEnvironment : public testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(daemon.start()); }
  void TearDown() override { EXPECT_EQ(0, daemon.stop()); }
  cvtest::DaemonProcess daemon;
};

// In a child role, before anything reaches the platform layer: points this
// process at a daemon of its own, in which no named object exists yet.
inline bool useOwnDaemon(cvtest::DaemonProcess& daemon, const std::string& tag) {
  std::string dir = cvtest::scratchDir() + "/run-" + tag + "-" + std::to_string(getpid());
  setenv("CVVISA_RUNTIME_DIR", dir.c_str(), 1);
  return daemon.start();
}

// A name for flags and objects that no other test of the run uses.
inline std::string unique(const std::string& base) {
  static std::atomic<int> n{0};
  return base + "_" + std::to_string(getpid()) + "_" + std::to_string(++n);
}

// The last line of this run's event log that contains `text`, or "".
inline std::string lastEventLogLine(const std::string& text) {
  std::ifstream in(getenv("CVVISA_EVENTLOG"));
  std::string line, found;
  while (std::getline(in, line)) {
    if (line.find(text) != std::string::npos) found = line;
  }
  return found;
}

}  // namespace tracetest
