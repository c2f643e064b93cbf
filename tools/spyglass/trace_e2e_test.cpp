// Traced calls end to end: the viewer runs as its own process, another
// process makes calls, and the viewer prints their enter and exit messages.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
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
      {"Method_Exit", "VISA::", "2", "0"},
      {"Method_Enter", "VISA::viRead", "5", nullptr},
      {"Method_Error", "VISA::", "3", "-1073807346"},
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
  // Each parameter under its own name: the status code given, the text it
  // names returned, the read buffer out.
  EXPECT_NE(got[0].find("<Parameter Name=\"statusCode\" RetVal=\"False\" InParam=\"True\" "
                        "OutParam=\"False\" ParamType=\"int32\"><Element Value=\"-1073807339\"/>"),
            std::string::npos);
  EXPECT_NE(got[1].find("<Parameter Name=\"desc\" RetVal=\"False\" InParam=\"False\" "
                        "OutParam=\"True\" ParamType=\"array_int8\">"),
            std::string::npos);
  EXPECT_NE(got[2].find("Name=\"buf\" RetVal=\"False\" InParam=\"False\" OutParam=\"True\""),
            std::string::npos);
  EXPECT_NE(got[3].find("<Parameter Name=\"status\" RetVal=\"True\" InParam=\"False\" "
                        "OutParam=\"True\" ParamType=\"int32\"><Element Value=\"-1073807346\"/>"),
            std::string::npos);

  // The viewer switched tracing on, so it switched it off again, and its flag.
  ASSERT_TRUE(TraceStatus::ensureOpen());
  EXPECT_FALSE(TraceStatus::apiTracing());
  EXPECT_EQ(TraceStatus::flag(TraceStatus::kViewerByte), 0);
}

// A stopped viewer puts the mask back as it found it: tracing and VISA calls
// as they were, its viewer flag clear (nobody reads any more), and bits that
// someone else changed meanwhile as that one left them.
TEST_F(TraceEndToEnd, ViewerStoppedBySignalRestoresTheMask) {
  constexpr uint32_t kTracing = 0x80000000u, kViewer = 0x40000000u, kVisa = 0x8u;
  constexpr uint32_t kOurs = kTracing | kViewer | kVisa;
  // Bits the viewer never touches.
  constexpr uint32_t kBit4 = 0x10u, kBit0 = 0x1u;
  struct Case {
    const char* what;
    std::vector<std::string> args;
    uint32_t before;     // the whole mask when the viewer starts
    uint32_t running;    // tracing, viewer and VISA bits while it reads
    uint32_t meanwhile;  // bits another program flips while it reads
    uint32_t after;      // the whole mask once it stopped
  };
  const Case cases[] = {
      {"tracing off, VISA calls off", {"--xml"}, 0, kOurs, 0, 0},
      {"tracing off, VISA calls on", {"--xml"}, kVisa, kOurs, 0, kVisa},
      {"tracing on, VISA calls on", {}, kTracing | kVisa, kOurs, 0, kTracing | kVisa},
      {"tracing on, VISA calls off", {}, kTracing, kOurs, 0, kTracing},
      {"a stale viewer flag is not put back", {}, kViewer | kVisa, kOurs, 0, kVisa},
      {"others' bits changed meanwhile are kept", {}, kBit4, kOurs, kBit4 | kBit0, kBit0},
      {"others' bits found set stay set", {}, kTracing | kBit4, kOurs, 0, kTracing | kBit4},
      {"read only, tracing off", {"--no-enable"}, 0, kViewer, 0, 0},
      {"read only, tracing on", {"--no-enable"}, kTracing | kVisa, kOurs, 0, kTracing | kVisa},
  };
  auto mask = [] {
    ViUInt32 value = 0;
    TraceStatus::getAttribute(VI_CVATTR_TRACE, &value);
    return value;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TraceStatus::setAttribute(VI_CVATTR_TRACE, c.before);
    ASSERT_EQ(mask(), c.before);
    pid_t viewer = startViewer(c.args, cvtest::scratchDir() + "/spyglass-signal.out");
    ASSERT_GT(viewer, 0);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((mask() & kOurs) != c.running && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(mask() & kOurs, c.running) << std::hex << mask();
    if (c.meanwhile) TraceStatus::setAttribute(VI_CVATTR_TRACE, mask() ^ c.meanwhile);
    ASSERT_EQ(kill(viewer, SIGTERM), 0);
    ASSERT_EQ(cvtest::waitChild(viewer), 0);
    EXPECT_EQ(mask(), c.after) << std::hex << mask();
  }
  TraceStatus::setAttribute(VI_CVATTR_TRACE, 0);
}

// --output appends to its file (created 0644) and --function keeps the calls
// of that function only: an exit goes with its entry, though it names no
// function itself.
TEST_F(TraceEndToEnd, ViewerWritesTheCallsOfOneFunctionToAFile) {
  std::string file = cvtest::scratchDir() + "/spyglass-output.log";
  std::string out = cvtest::scratchDir() + "/spyglass-output.out";
  std::string err = cvtest::scratchDir() + "/spyglass-output.err";
  // A stale err would tell of a viewer that is not this one.
  for (const std::string& path : {file, out, err}) unlink(path.c_str());
  mode_t oldMask = umask(022);
  pid_t viewer = startViewer(
      {"--output", file, "--function", "VIREAD", "--count", "2", "--timeout", "20000"}, out, err);
  umask(oldMask);
  ASSERT_GT(viewer, 0);
  ASSERT_TRUE(waitForLine(err, "spyglass: reading the trace pipe"));
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Written behind the viewer's back: a viewer that does not append
  // overwrites it.
  { std::ofstream(file, std::ios::app) << "written before the calls\n"; }
  pid_t caller = cvtest::spawnChild("traced_calls");
  EXPECT_EQ(cvtest::waitChild(caller), 0);
  ASSERT_EQ(cvtest::waitChild(viewer), 0);

  std::vector<std::string> got = lines(file);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "written before the calls");
  std::string who = " pid " + std::to_string(caller) + " tid ";
  EXPECT_NE(got[1].find(who), std::string::npos) << got[1];
  EXPECT_NE(got[1].find("> VISA::viRead("), std::string::npos) << got[1];
  EXPECT_NE(got[2].find(who), std::string::npos) << got[2];
  EXPECT_NE(got[2].find("< VISA::viRead = 0xBFFF000E VI_ERROR_INV_OBJECT"), std::string::npos)
      << got[2];
  EXPECT_TRUE(lines(out).empty());
  TraceStatus::setAttribute(VI_CVATTR_TRACE, 0);
}

// An output file that cannot be opened stops the viewer before it switches
// anything on.
TEST_F(TraceEndToEnd, ViewerWithAnOutputFileItCannotOpenChangesNothing) {
  std::string out = cvtest::scratchDir() + "/spyglass-badout.out";
  std::string err = cvtest::scratchDir() + "/spyglass-badout.err";
  constexpr uint32_t kVisa = 0x8u;
  TraceStatus::setAttribute(VI_CVATTR_TRACE, kVisa);
  pid_t viewer = startViewer({"--output", cvtest::scratchDir() + "/no-such-dir/x.log"}, out, err);
  ASSERT_GT(viewer, 0);
  EXPECT_EQ(cvtest::waitChild(viewer), 2);
  ViUInt32 mask = 0;
  TraceStatus::getAttribute(VI_CVATTR_TRACE, &mask);
  EXPECT_EQ(mask, kVisa);
  std::vector<std::string> said = lines(err);
  ASSERT_FALSE(said.empty());
  EXPECT_NE(said[0].find("cannot open output file"), std::string::npos) << said[0];
  TraceStatus::setAttribute(VI_CVATTR_TRACE, 0);
}

// A viewer that did not answer in time (stopped here) finds tracing switched
// off when it runs again, and says so instead of waiting in silence.
TEST_F(TraceEndToEnd, ViewerTellsWhenAWriterGaveUpOnIt) {
  std::string out = cvtest::scratchDir() + "/spyglass-stopped.out";
  std::string err = cvtest::scratchDir() + "/spyglass-stopped.err";
  // What an earlier run of this test left would answer its waits at once.
  for (const std::string& path : {out, err, cvtest::scratchDir() + "/flag.impatient-ready",
                                  cvtest::scratchDir() + "/flag.impatient-go"}) {
    unlink(path.c_str());
  }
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
