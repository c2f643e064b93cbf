// The private world of a driver test: its hive (the test framework directory
// that holds INSTR32.so and AUTOCF32.so, the product root, "VISAInfo" and the
// test's own keys), the auto-configuration driver's answer, and its daemon.
// Needs CVTEST_FRAMEWORK_DIR.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <utility>

#include "support/child_process.h"
#include "support/daemon_fixture.h"

namespace cvtestdrv {

// The product root key, without its closing bracket, for the test's own keys.
inline const std::string kOrsaRoot = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Orsa\\CurrentVersion";

// Replaces the hive at `path` in one step, so that a reader never sees half of it.
inline void writeHive(const std::string& path, const std::string& body,
                      const std::string& visaInfo = "",
                      const std::string& frameworkDir = CVTEST_FRAMEWORK_DIR) {
  std::string tmp = path + ".tmp";
  std::ofstream(tmp) << "Windows Registry Editor Version 5.00\n\n"
                     << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\VXIPNP_Alliance\\VXIPNP\\CurrentVersion]\n"
                     << "\"FrameworkPath\"=\"" << frameworkDir << "\"\n\n"
                     << kOrsaRoot << "]\n\n"
                     << kOrsaRoot << "\\VISAInfo]\n"
                     << visaInfo << "\n"
                     << body << "\n";
  std::rename(tmp.c_str(), path.c_str());
}

// The same, at the hive this run's CVVISA_REGISTRY names.
inline void writeHive(const std::string& body) { writeHive(getenv("CVVISA_REGISTRY"), body); }

// A test binary's global set-up: what the auto-configuration driver answers
// (from the file <scratch>/autocf, which tests may rewrite), the hive, and the
// daemon (the launcher's, when the binary runs under one).
class DriverEnvironment : public testing::Environment {
 public:
  DriverEnvironment(std::function<std::string()> hive, const char* answer)
      : hive_(std::move(hive)), answer_(answer) {}
  void SetUp() override {
    std::string file = cvtest::scratchDir() + "/autocf";
    std::ofstream(file) << answer_ << "\n";
    setenv("CVTEST_AUTOCF_ANSWER", file.c_str(), 1);
    writeHive(hive_());
    ASSERT_TRUE(daemon_.start());
  }
  void TearDown() override { daemon_.stop(); }

 private:
  std::function<std::string()> hive_;
  const char* answer_;
  cvtest::DaemonProcess daemon_;
};

}  // namespace cvtestdrv
