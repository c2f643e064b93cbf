// cvvisad with real client processes: sharing, peers that cannot release each
// other's handles, clients killed mid-way, bad requests, silent clients, and
// a clean stop.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "os/NkoClient.h"
#include "os/osPrimitives.h"
#include "platform/win32.h"
#include "rsrc/RsrcMgrSession.h"
#include "support/child_process.h"
#include "support/daemon_fixture.h"
#include "visa.h"

namespace {

std::string tag() { return std::to_string(getpid()); }

// Fresh per call, so that repeated runs never meet an earlier run's flags.
std::string unique(const std::string& base) {
  static int n = 0;
  return base + tag() + "_" + std::to_string(++n);
}

// Kills the child on every way out of the test, failed assertions included.
struct ChildGuard {
  pid_t pid;
  ~ChildGuard() {
    if (pid > 0) cvtest::killChild(pid);
  }
};

std::string createEventRequest(const std::string& name) {
  return "<CreateEvent ProcId=\"" + tag() +
         "\" SecurityAttributes=\"1\" bManualReset=\"1\" bInitialState=\"0\" lpName=\"" + name +
         "\"/>";
}

std::string closeRequest(const std::string& handle) {
  return "<CloseHandle ProcId=\"" + tag() + "\" Handle=\"" + handle + "\"/>";
}

std::string handlePart(const std::string& reply) { return reply.substr(0, reply.find(',')); }

// Polls, bounded only to catch a hang.
template <typename Pred>
bool eventually(Pred pred, int timeoutMs = 20000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool eventExists(const std::string& name) {
  HANDLE h = OpenEventA(EVENT_ALL_ACCESS, FALSE, name.c_str());
  if (h) CloseHandle(h);
  return h != nullptr;
}

int filesIn(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return 0;
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) ++n;
  }
  closedir(d);
  return n;
}

class CvvisadTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(daemon_.start()); }
  void TearDown() override {
    if (daemon_.pid() > 0) {
      EXPECT_EQ(0, daemon_.stop());
    }
  }
  cvtest::DaemonProcess daemon_;
};

TEST_F(CvvisadTest, SignalsTheReadyEvent) {
  HANDLE ready = OpenEventA(EVENT_ALL_ACCESS, FALSE, "Global\\__CorvaneOrsaReadyForIO");
  ASSERT_NE(nullptr, ready);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ready, 0));
  CloseHandle(ready);
}

CVTEST_CHILD(eventSetter) {
  NkoHandleContainer* event = nullptr;
  if (osEventCreate(1, 0, args.at(0).c_str(), &event) != VI_SUCCESS) return 2;
  if (GetLastError() != ERROR_ALREADY_EXISTS) return 3;
  if (osEventSet(event) != VI_SUCCESS) return 4;
  return osEventDestroy(event, 0) == VI_SUCCESS ? 0 : 5;
}

TEST_F(CvvisadTest, ClientsInTwoProcessesShareAnEvent) {
  std::string name = unique("shared_");
  NkoHandleContainer* event = nullptr;
  ASSERT_EQ(VI_SUCCESS, osEventCreate(1, 0, name.c_str(), &event));
  EXPECT_EQ(0, cvtest::waitChild(cvtest::spawnChild("eventSetter", {name})));
  EXPECT_EQ(VI_SUCCESS, osEventWaitForSingle(event, 0));
  EXPECT_EQ(VI_SUCCESS, osEventDestroy(event, 0));
  EXPECT_FALSE(eventExists("Global\\" + name)) << "the daemon keeps nothing once clients close";
}

CVTEST_CHILD(closeOther) {
  std::string reply = cvtest::nkoRequest(closeRequest(args.at(0)));
  fprintf(stderr, "closeOther: %s\n", reply.c_str());
  return reply == "0,5" ? 0 : 1;
}

TEST_F(CvvisadTest, AnotherPeerCannotReleaseMyHandle) {
  std::string name = unique("Global\\mine_");
  std::string reply = cvtest::nkoRequest(createEventRequest(name));
  std::string handle = handlePart(reply);
  ASSERT_GT(std::stoll(handle), 0) << reply;
  EXPECT_EQ(0, cvtest::waitChild(cvtest::spawnChild("closeOther", {handle})));
  EXPECT_TRUE(eventExists(name));
  EXPECT_EQ("1,0", cvtest::nkoRequest(closeRequest(handle)));
  EXPECT_FALSE(eventExists(name));
}

// Gets the daemon to create an object, then hangs without closing it.
CVTEST_CHILD(createAndHang) {
  std::string reply = cvtest::nkoRequest(createEventRequest(args.at(0)));
  if (std::stoll(handlePart(reply)) <= 0) return 2;
  cvtest::signalFlag(args.at(0) + ".created");
  pause();
  return 0;
}

TEST_F(CvvisadTest, HandlesOfAKilledClientAreReleased) {
  std::string name = unique("Global\\killed_");
  ChildGuard child{cvtest::spawnChild("createAndHang", {name})};
  ASSERT_TRUE(cvtest::waitFlag(name + ".created"));
  EXPECT_TRUE(eventExists(name));
  cvtest::killChild(child.pid);
  child.pid = -1;
  EXPECT_TRUE(eventually([&] { return !eventExists(name); }));
}

CVTEST_CHILD(holdShm) {
  NkoHandleContainer* shm = nullptr;
  ViUInt16 created = 0;
  if (osShmCreate(args.at(0).c_str(), 4096, &shm, &created) != VI_SUCCESS) return 2;
  cvtest::signalFlag(args.at(0) + ".held");
  pause();
  return 0;
}

TEST_F(CvvisadTest, ObjectsOfAKilledClientGoWithItsLastHandle) {
  std::string name = unique("held_");
  ChildGuard child{cvtest::spawnChild("holdShm", {name})};
  ASSERT_TRUE(cvtest::waitFlag(name + ".held"));
  HANDLE h = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, ("Global\\" + name).c_str());
  ASSERT_NE(nullptr, h);
  CloseHandle(h);
  cvtest::killChild(child.pid);
  child.pid = -1;
  EXPECT_EQ(nullptr, OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, ("Global\\" + name).c_str()));
}

TEST_F(CvvisadTest, BadRequestsGetAnErrorAndTheDaemonServesOn) {
  struct Case {
    std::string body;
    long long length;
    bool sendBody;
    std::string reply;
  } cases[] = {
      {"garbage", -1, true, "0,13"},
      {"<CloseHandle ProcId=\"1\" Handle=\"2\"/>", 5, true, "0,13"},
      {"<CloseHandle ProcId=\"1\" Handle=\"2\"/>", 0, false, "0,13"},
      {"<CloseHandle ProcId=\"1\" Handle=\"2\"/>", 0x7FFFFFFF, true, "0,13"},
      {std::string(100000, 'x'), -1, true, "0,13"},
      {std::string(100000, 'x'), 5, true, "0,13"},
      {createEventRequest(std::string(1100, 'n')), -1, true, "0,123"},
      {std::string("\x01\x02\x03", 3), 3, true, "0,13"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    EXPECT_EQ(c.reply, cvtest::nkoExchange(c.body, c.length, c.sendBody));
  }
  std::string name = unique("Global\\after_");
  std::string reply = cvtest::nkoRequest(createEventRequest(name));
  EXPECT_GT(std::stoll(handlePart(reply)), 0) << reply;
  EXPECT_EQ("1,0", cvtest::nkoRequest(closeRequest(handlePart(reply))));
}

TEST_F(CvvisadTest, SilentClientsDoNotStallOthers) {
  std::vector<int> silent;
  for (int i = 0; i < 3; ++i) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", cvtest::nkoPipePath().c_str());
    ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    silent.push_back(fd);
  }
  std::string name = unique("Global\\busy_");
  std::string reply = cvtest::nkoRequest(createEventRequest(name));
  EXPECT_GT(std::stoll(handlePart(reply)), 0) << reply;
  EXPECT_EQ("1,0", cvtest::nkoRequest(closeRequest(handlePart(reply))));
  for (int fd : silent) close(fd);
}

// A process new to the daemon, with a short bound on each exchange.
CVTEST_CHILD(openDefaultRm) {
  installRsrcMgrLinks();
  NkoSetRetryDelayForTesting(1);
  NkoSetReplyTimeoutForTesting(200);
  ViSession rm = VI_NULL;
  ViStatus status = viOpenDefaultRM(&rm);
  fprintf(stderr, "openDefaultRm: viOpenDefaultRM returned 0x%08X\n",
          static_cast<unsigned>(status));
  return status == VI_ERROR_SYSTEM_ERROR ? 0 : 1;
}

TEST_F(CvvisadTest, AStoppedDaemonFailsNewClientsInsteadOfHangingThem) {
  struct Resume {
    pid_t pid;
    ~Resume() { kill(pid, SIGCONT); }
  } resume{daemon_.pid()};
  ASSERT_EQ(0, kill(daemon_.pid(), SIGSTOP));
  // Killed after a minute should the open hang.
  EXPECT_EQ(0, cvtest::waitChild(cvtest::spawnChild("openDefaultRm"), 60000));
  ASSERT_EQ(0, kill(daemon_.pid(), SIGCONT));
  EXPECT_EQ("0,5", cvtest::nkoRequest(closeRequest("4"))) << "the daemon serves on once resumed";
}

TEST_F(CvvisadTest, SecondDaemonOnTheSameDirectoryRefuses) {
  pid_t pid = fork();
  if (pid == 0) {
    execl(CVVISAD_PATH, CVVISAD_PATH, static_cast<char*>(nullptr));
    _exit(127);
  }
  EXPECT_EQ(1, cvtest::waitChild(pid));
  // The first one still serves.
  EXPECT_EQ("0,5", cvtest::nkoRequest(closeRequest("4")));
}

TEST_F(CvvisadTest, StopLeavesNoFilesBehind) {
  std::string name = unique("Global\\left_");
  ChildGuard child{cvtest::spawnChild("createAndHang", {name})};
  ASSERT_TRUE(cvtest::waitFlag(name + ".created"));
  std::string dir = getenv("CVVISA_RUNTIME_DIR");
  EXPECT_GT(filesIn(dir + "/obj"), 0);
  EXPECT_EQ(0, daemon_.stop());
  cvtest::killChild(child.pid);
  child.pid = -1;
  EXPECT_EQ(0, filesIn(dir + "/obj"));
  EXPECT_EQ(0, filesIn(dir + "/pipe"));
  EXPECT_NE(0, access((dir + "/cvvisad.lock").c_str(), F_OK));
}

// Nothing may depend on the socket file to stop: someone may have removed it.
TEST_F(CvvisadTest, StopsWithItsPipeSocketFileRemoved) {
  ASSERT_EQ(0, unlink(cvtest::nkoPipePath().c_str()));
  EXPECT_EQ(0, daemon_.stop());
}

TEST(CvvisadOptions, HelpAndUnknownOptions) {
  struct Case {
    const char* option;
    int code;
  } cases[] = {{"--help", 0}, {"--bogus", 2}};
  for (const auto& c : cases) {
    pid_t pid = fork();
    if (pid == 0) {
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
      execl(CVVISAD_PATH, CVVISAD_PATH, c.option, static_cast<char*>(nullptr));
      _exit(127);
    }
    EXPECT_EQ(c.code, cvtest::waitChild(pid)) << c.option;
  }
}

}  // namespace
