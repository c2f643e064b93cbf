// Traced calls end to end: the viewer runs as its own process, another
// process makes calls, and the viewer prints their enter and exit messages.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/daemon_fixture.h"
#include "trace/TracePipe.h"
#include "trace/TraceStatus.h"
#include "visa.h"

namespace {

// Waits (bounded) until a viewer reads and VISA calls are traced. Reads the
// block directly: a poll through viGetAttribute would itself be traced.
bool waitForViewer(int timeoutMs) {
  if (!TraceStatus::ensureOpen()) return false;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    if (TraceStatus::apiTracing() && TraceStatus::flag(TraceStatus::kViewerByte)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

CVTEST_CHILD(traced_calls) {
  CHILD_CHECK(waitForViewer(20000));
  ViChar desc[256] = {};
  CHILD_CHECK(viStatusDesc(VI_NULL, VI_ERROR_TMO, desc) == VI_SUCCESS);
  ViByte buf[16];
  ViUInt32 count = 0;
  CHILD_CHECK(viRead(31000, buf, sizeof buf, &count) == VI_ERROR_INV_OBJECT);
  return 0;
}

// One traced call whose writer waits only briefly for a viewer.
CVTEST_CHILD(impatient_call) {
  CHILD_CHECK(waitForViewer(20000));
  TracePipe::setWriteTimeoutForTesting(300);
  cvtest::signalFlag("impatient-ready");
  CHILD_CHECK(cvtest::waitFlag("impatient-go"));
  ViChar desc[256] = {};
  CHILD_CHECK(viStatusDesc(VI_NULL, VI_SUCCESS, desc) == VI_SUCCESS);
  return 0;
}

// Starts the built viewer with its standard output in `outPath` (and its
// standard error in `errPath` when given).
pid_t startViewer(const std::vector<std::string>& args, const std::string& outPath,
                  const std::string& errPath = "") {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(126);
    if (!errPath.empty()) {
      int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err < 0 || dup2(err, STDERR_FILENO) < 0) _exit(126);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(SPYGLASS_PATH));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(SPYGLASS_PATH, argv.data());
    _exit(127);
  }
  return pid;
}

std::vector<std::string> lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Waits (bounded) for a line of the file that contains `text`.
bool waitForLine(const std::string& path, const std::string& text) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    for (const std::string& line : lines(path)) {
      if (line.find(text) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The attributes of the message's method element, and its element name as "element".
std::map<std::string, std::string> method(const std::string& message) {
  std::map<std::string, std::string> out;
  std::smatch m;
  if (!std::regex_search(message, m, std::regex("<Method><(Method_[A-Za-z]+)([^/]*)/>"))) {
    return out;
  }
  out["element"] = m[1];
  std::string attributes = m[2];
  std::regex attribute(" ([A-Za-z]+)=\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(attributes.begin(), attributes.end(), attribute);
       it != std::sregex_iterator(); ++it) {
    out[(*it)[1]] = (*it)[2];
  }
  return out;
}

class TraceEndToEnd : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    daemon_ = new cvtest::DaemonProcess();
    ASSERT_TRUE(daemon_->start());
  }
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
  }
  static cvtest::DaemonProcess* daemon_;
};
cvtest::DaemonProcess* TraceEndToEnd::daemon_ = nullptr;

TEST_F(TraceEndToEnd, ViewerPrintsEnterAndExitOfAnotherProcesssCalls) {
  std::string out = cvtest::scratchDir() + "/spyglass.out";
  pid_t viewer = startViewer({"--xml", "--count", "4", "--timeout", "20000"}, out);
  ASSERT_GT(viewer, 0);
  pid_t caller = cvtest::spawnChild("traced_calls");
  EXPECT_EQ(cvtest::waitChild(caller), 0);
  ASSERT_EQ(cvtest::waitChild(viewer), 0);

  std::vector<std::string> got = lines(out);
  ASSERT_EQ(got.size(), 4u);
  struct Expected {
    const char* element;
    const char* methodName;  // an exit names no function: its Timestamp pairs it
    const char* paramCount;
    const char* hresult;  // null: an enter message has none
  };
  const Expected expected[] = {
      {"Method_Enter", "VISA::viStatusDesc", "4", nullptr},
      {"Method_Exit", "VISA::", "1", "0"},
      {"Method_Enter", "VISA::viRead", "5", nullptr},
      {"Method_Error", "VISA::", "1", "-1073807346"},
  };
  std::string timestamp;
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(got[i]);
    auto m = method(got[i]);
    EXPECT_EQ(m["element"], expected[i].element);
    EXPECT_EQ(m["MethodName"], expected[i].methodName);
    EXPECT_EQ(m["ProcessID"], std::to_string(caller));
    EXPECT_EQ(m["ParamCount"], expected[i].paramCount);
    EXPECT_EQ(m["Source"], "Corvane VISA");
    EXPECT_EQ(m["Address"], "");
    if (expected[i].hresult) {
      EXPECT_EQ(m["HRESULT"], expected[i].hresult);
      // Entry and exit of one call bear the same stamp.
      EXPECT_EQ(m["Timestamp"], timestamp);
    } else {
      EXPECT_EQ(m.count("HRESULT"), 0u);
      timestamp = m["Timestamp"];
      EXPECT_FALSE(timestamp.empty());
    }
  }
  // The arguments by type: the status code as a value, the buffer by address.
  EXPECT_NE(got[0].find("<Parameter Name=\"arg2\" RetVal=\"False\" InParam=\"True\" "
                        "OutParam=\"False\" ParamType=\"int32\"><Element Value=\"-1073807339\"/>"),
            std::string::npos);
  EXPECT_NE(got[2].find("Name=\"arg2\" RetVal=\"False\" InParam=\"False\" OutParam=\"False\" "
                        "ParamType=\"pointer32\""),
            std::string::npos);
  EXPECT_NE(got[3].find("<Parameter Name=\"status\" RetVal=\"True\" InParam=\"False\" "
                        "OutParam=\"True\" ParamType=\"int32\"><Element Value=\"-1073807346\"/>"),
            std::string::npos);

  // The viewer switched tracing on, so it switched it off again, and its flag.
  ASSERT_TRUE(TraceStatus::ensureOpen());
  EXPECT_FALSE(TraceStatus::apiTracing());
  EXPECT_EQ(TraceStatus::flag(TraceStatus::kViewerByte), 0);
}

// A stopped viewer takes back what it switched on, and only that: its
// viewer flag always, tracing only when it found tracing off.
TEST_F(TraceEndToEnd, ViewerStoppedBySignalSwitchesBackWhatItSwitchedOn) {
  constexpr uint32_t kTracing = 0x80000000u, kViewer = 0x40000000u, kVisa = 0x8u;
  struct Case {
    const char* what;
    std::vector<std::string> args;
    uint32_t before;   // the mask when the viewer starts
    uint32_t running;  // tracing, viewer and VISA bits while it reads
    uint32_t after;    // the same bits once it stopped
  };
  const Case cases[] = {
      {"tracing off: switched on and off again", {"--xml"}, 0, kTracing | kViewer | kVisa, kVisa},
      {"tracing on: left on", {}, kTracing | kVisa, kTracing | kViewer | kVisa, kTracing | kVisa},
      {"read only, tracing off", {"--no-enable"}, 0, kViewer, 0},
      {"read only, tracing on",
       {"--no-enable"},
       kTracing | kVisa,
       kTracing | kViewer | kVisa,
       kTracing | kVisa},
  };
  auto bits = [] {
    ViUInt32 mask = 0;
    TraceStatus::getAttribute(VI_CVATTR_TRACE, &mask);
    return mask & (kTracing | kViewer | kVisa);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TraceStatus::setAttribute(VI_CVATTR_TRACE, c.before);
    ASSERT_EQ(bits(), c.before);
    pid_t viewer = startViewer(c.args, cvtest::scratchDir() + "/spyglass-signal.out");
    ASSERT_GT(viewer, 0);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (bits() != c.running && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(bits(), c.running) << std::hex << bits();
    ASSERT_EQ(kill(viewer, SIGTERM), 0);
    ASSERT_EQ(cvtest::waitChild(viewer), 0);
    EXPECT_EQ(bits(), c.after) << std::hex << bits();
  }
  TraceStatus::setAttribute(VI_CVATTR_TRACE, 0);
}

// A viewer that did not answer in time (stopped here) finds tracing switched
// off when it runs again, and says so instead of waiting in silence.
TEST_F(TraceEndToEnd, ViewerTellsWhenAWriterGaveUpOnIt) {
  std::string out = cvtest::scratchDir() + "/spyglass-stopped.out";
  std::string err = cvtest::scratchDir() + "/spyglass-stopped.err";
  pid_t viewer = startViewer({"--xml"}, out, err);
  ASSERT_GT(viewer, 0);
  ASSERT_TRUE(waitForLine(err, "spyglass: reading the trace pipe"));
  // The caller opens the control block before the viewer is stopped: the
  // block's mutex may still be held (cached) by the viewer, and a stopped
  // holder makes every taker wait out that mutex's bound.
  pid_t caller = cvtest::spawnChild("impatient_call");
  ASSERT_TRUE(cvtest::waitFlag("impatient-ready"));
  ASSERT_EQ(kill(viewer, SIGSTOP), 0);
  cvtest::signalFlag("impatient-go");
  EXPECT_EQ(cvtest::waitChild(caller), 0);
  EXPECT_FALSE(TraceStatus::apiTracing());
  ASSERT_EQ(kill(viewer, SIGCONT), 0);
  EXPECT_TRUE(waitForLine(err, "gave up waiting for this viewer"));
  ASSERT_EQ(kill(viewer, SIGTERM), 0);
  EXPECT_EQ(cvtest::waitChild(viewer), 0);
  TraceStatus::setAttribute(VI_CVATTR_TRACE, 0);
}

// A viewer whose reader went away (`spyglass | head -1`) stops at its next
// message and switches its flags off, instead of keeping every writer waiting
// for output nobody sees.
TEST_F(TraceEndToEnd, ViewerWhoseOutputIsClosedStops) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t viewer = fork();
  if (viewer == 0) {
    close(fds[0]);
    if (dup2(fds[1], STDOUT_FILENO) < 0) _exit(126);
    execl(SPYGLASS_PATH, SPYGLASS_PATH, "--xml", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(viewer, 0);
  close(fds[1]);
  close(fds[0]);
  pid_t caller = cvtest::spawnChild("traced_calls");
  EXPECT_EQ(cvtest::waitChild(caller), 0);
  EXPECT_EQ(cvtest::waitChild(viewer, 20000), 0);
  EXPECT_FALSE(TraceStatus::apiTracing());
  EXPECT_EQ(TraceStatus::flag(TraceStatus::kViewerByte), 0);
  TraceStatus::setAttribute(VI_CVATTR_TRACE, 0);
}

}  // namespace
