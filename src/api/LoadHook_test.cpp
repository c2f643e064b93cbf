// The load hook as an application meets it: libvisa.so loaded into a process
// with or without cvvisad serving, usable or inert; and the multithreading
// flag behind the resource manager's attribute. The hook runs once per
// process, so each case is a child; this binary links the library statically,
// so the child's dlopen loads (and initialises) a fresh copy.
#include "api/LoadHook.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "config/OrsaInfo.h"
#include "platform/win32.h"
#include "rsrc/RsrcMgrSession.h"
#include "support/child_process.h"
#include "support/daemon_fixture.h"
#include "visa.h"

#ifndef VISA_LIBRARY_PATH
#error "VISA_LIBRARY_PATH must name libvisa.so"
#endif

namespace {

constexpr const char* kNoEvent = "WaitForIOReady() failed to open readyForIOEvent.";
constexpr const char* kInertNote = "libvisa.so: not usable";
constexpr const char* kNkoClient = "NkoServerCommunicate";

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// args: "inert" or "usable", the file to take standard error. Loads the
// library and calls it through dlsym, as an application that loads VISA at
// run time does.
CVTEST_CHILD(loadLibrary) {
  const bool inert = args[0] == "inert";
  int err = open(args[1].c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  CHILD_CHECK(err >= 0 && dup2(err, 2) == 2);
  void* library = dlopen(VISA_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  CHILD_CHECK(library != nullptr);
  auto openDefaultRM =
      reinterpret_cast<ViStatus (*)(ViPSession)>(dlsym(library, "viOpenDefaultRM"));
  auto close = reinterpret_cast<ViStatus (*)(ViObject)>(dlsym(library, "viClose"));
  auto peek8 = reinterpret_cast<void (*)(ViSession, ViAddr, ViPUInt8)>(dlsym(library, "viPeek8"));
  CHILD_CHECK(openDefaultRM && close && peek8);

  ViSession rm = 77;
  ViStatus status = openDefaultRM(&rm);
  if (inert) {
    CHILD_CHECK(status == VI_ERROR_SYSTEM_ERROR);
    CHILD_CHECK(rm == 77);
    CHILD_CHECK(close(rm) == VI_ERROR_SYSTEM_ERROR);
    ViUInt8 value = 0xA5;
    peek8(rm, nullptr, &value);
    CHILD_CHECK(value == 0xA5);
  } else {
    CHILD_CHECK(status == VI_SUCCESS);
    CHILD_CHECK(close(rm) == VI_SUCCESS);
  }
  // Left loaded: the detach half of the hook runs at exit, and memory the
  // library keeps for the process stays reachable for the leak checker.
  return 0;
}

void setWait(int milliseconds) {
  cvconfig::OrsaInfo info;
  ASSERT_TRUE(info.setInt("WaitForIOReadyMilliseconds", milliseconds));
}

TEST(LoadHookTest, UsableWithTheDaemonInertWithout) {
  struct Case {
    const char* name;
    bool daemon;
    int wait;
    bool inert;
  } cases[] = {
      // The default wait: a library that waited for nothing would still pass
      // the inert case, one that waited wrongly would hang here (the child's
      // bound below is far under the default 240 s).
      {"daemon serving", true, 240000, false},
      {"no daemon, no time to wait", false, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setWait(c.wait);
    cvtest::DaemonProcess daemon;
    if (c.daemon) {
      ASSERT_TRUE(daemon.start());
    }
    const int before = cvtest::eventLogCount(kNoEvent);
    const int nkoBefore = cvtest::eventLogCount(kNkoClient);
    const std::string errFile = cvtest::scratchDir() + "/load-hook-stderr";
    EXPECT_EQ(
        0, cvtest::waitChild(
               cvtest::spawnChild("loadLibrary", {c.inert ? "inert" : "usable", errFile}), 60000));
    const std::string err = readText(errFile);
    if (c.inert) {
      EXPECT_NE(std::string::npos, err.find(kInertNote)) << err;
      EXPECT_EQ(before + 1, cvtest::eventLogCount(kNoEvent));
      // Inert means doing nothing: not even a try to reach the daemon.
      EXPECT_EQ(nkoBefore, cvtest::eventLogCount(kNkoClient));
    } else {
      EXPECT_EQ(std::string::npos, err.find(kInertNote)) << err;
      EXPECT_EQ(before, cvtest::eventLogCount(kNoEvent));
    }
  }
}

// args: expected first value, value to set, expected after.
CVTEST_CHILD(multithreadingAttribute) {
  cvconfig::OrsaInfo info;
  const int configured = info.getBool("MultiThreadingEnabled", -1);
  // Linked statically, the resource layer is there only when named.
  installRsrcMgrLinks();
  ViSession rm = VI_NULL;
  CHILD_CHECK(viOpenDefaultRM(&rm) == VI_SUCCESS);
  ViUInt16 value = 9;
  CHILD_CHECK(viGetAttribute(rm, VI_CVATTR_MULTITHREADING_EN, &value) == VI_SUCCESS);
  CHILD_CHECK(value == std::stoi(args[0]));
  CHILD_CHECK(viSetAttribute(rm, VI_CVATTR_MULTITHREADING_EN, std::stoul(args[1])) == VI_SUCCESS);
  CHILD_CHECK(viGetAttribute(rm, VI_CVATTR_MULTITHREADING_EN, &value) == VI_SUCCESS);
  CHILD_CHECK(value == std::stoi(args[2]));
  CHILD_CHECK(info.getBool("MultiThreadingEnabled", -1) == configured);
  CHILD_CHECK(viClose(rm) == VI_SUCCESS);
  return 0;
}

TEST(MultithreadingAttributeTest, ReadsTheProcessFlagAndSetsItOnly) {
  struct Case {
    int configured;
    const char* set;
    const char* first;
    const char* after;
  } cases[] = {
      {1, "0", "1", "0"},
      {0, "1", "0", "1"},
      {0, "2", "0", "1"},  // any non-zero value switches it on
  };
  cvtest::DaemonProcess daemon;
  ASSERT_TRUE(daemon.start());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.configured) + " then " + c.set);
    cvconfig::OrsaInfo info;
    ASSERT_TRUE(info.setBool("MultiThreadingEnabled", c.configured));
    EXPECT_EQ(0, cvtest::waitChild(
                     cvtest::spawnChild("multithreadingAttribute", {c.first, c.set, c.after})));
  }
}

}  // namespace
