// Shared main of every test binary: runs a child role when asked to, and gives
// each test run a private runtime directory, event log and hive, so runs never
// meet each other or the machine's daemon.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/child_process.h"

int main(int argc, char** argv) {
  int code = 0;
  if (cvtest::runChildIfRequested(argc, argv, &code)) return code;

  bool own = false;
  if (!getenv("CVTEST_SCRATCH")) {
    char tmpl[] = "/tmp/cvtest.XXXXXX";
    if (!mkdtemp(tmpl)) {
      perror("mkdtemp");
      return 1;
    }
    std::string dir = tmpl;
    setenv("CVTEST_SCRATCH", dir.c_str(), 1);
    setenv("CVVISA_RUNTIME_DIR", (dir + "/run").c_str(), 1);
    setenv("CVVISA_EVENTLOG", (dir + "/eventlog").c_str(), 1);
    setenv("CVVISA_DEBUGLOG", (dir + "/debuglog").c_str(), 1);
    setenv("CVVISA_REGISTRY", (dir + "/registry.reg").c_str(), 1);
    own = true;
  }
  testing::InitGoogleTest(&argc, argv);
  int result = RUN_ALL_TESTS();
  if (own && !getenv("CVTEST_KEEP")) {
    std::error_code ec;
    std::filesystem::remove_all(getenv("CVTEST_SCRATCH"), ec);
  }
  return result;
}
