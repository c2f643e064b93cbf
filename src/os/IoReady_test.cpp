// The wait for the I/O-ready event: at once without a time, up to the
// configured time when the daemon is missing or has not signalled, at once
// when it has; one event-log line per failing process, and no second wait.
// The wait happens once per process, so every case runs in a child.
#include "os/IoReady.h"

#include <gtest/gtest.h>

#include <string>

#include "config/OrsaInfo.h"
#include "platform/win32.h"
#include "support/child_process.h"
#include "support/daemon_fixture.h"

namespace {

constexpr const char* kReadyEventName = "Global\\__CorvaneOrsaReadyForIO";
constexpr const char* kNoEvent = "WaitForIOReady() failed to open readyForIOEvent.";

// args: the expected result. Asks twice: the second answer is the first's
// (a second wait would log a second line, which the test counts).
CVTEST_CHILD(waitForIoReady) {
  const int expected = std::stoi(args[0]);
  CHILD_CHECK(WaitForIOReady() == expected);
  CHILD_CHECK(WaitForIOReady() == expected);
  return 0;
}

struct Case {
  const char* name;
  int setting;          // "WaitForIOReadyMilliseconds"
  bool daemon;          // cvvisad serves this run's directory
  bool unsignalled;     // its ready event has been reset
  int expected;         // WaitForIOReady()
  std::string logLine;  // written once by the failing child; empty: nothing
};

TEST(WaitForIOReadyTest, WaitsAsLongAsConfiguredAndLogsOnce) {
  const Case cases[] = {
      {"no time at all", 0, false, false, 0, kNoEvent},
      {"negative time", -5, true, false, 0, kNoEvent},
      {"no daemon for two tries", 2000, false, false, 0, kNoEvent},
      {"event never signalled", 1000, true, true, 0,
       "WaitForIOReady() timed out after 1000 milliseconds."},
      {"daemon ready", 240000, true, false, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cvconfig::OrsaInfo info;
    ASSERT_TRUE(info.setInt("WaitForIOReadyMilliseconds", c.setting));
    cvtest::DaemonProcess daemon;
    HANDLE ready = nullptr;
    if (c.daemon) {
      ASSERT_TRUE(daemon.start());
      if (c.unsignalled) {
        // The daemon created it signalled and never sets it again.
        ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, kReadyEventName);
        ASSERT_NE(ready, nullptr) << GetLastError();
        ASSERT_TRUE(ResetEvent(ready));
      }
    }
    const int noEventBefore = cvtest::eventLogCount(kNoEvent);
    const int lineBefore = c.logLine.empty() ? 0 : cvtest::eventLogCount(c.logLine);
    EXPECT_EQ(0, cvtest::waitChild(
                     cvtest::spawnChild("waitForIoReady", {std::to_string(c.expected)}), 60000));
    if (c.logLine.empty()) {
      EXPECT_EQ(noEventBefore, cvtest::eventLogCount(kNoEvent));
    } else {
      EXPECT_EQ(lineBefore + 1, cvtest::eventLogCount(c.logLine));
    }
    if (ready) CloseHandle(ready);
  }
}

}  // namespace
