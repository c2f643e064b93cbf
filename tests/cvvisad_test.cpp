// cvvisad with real client processes: sharing, peers that cannot release each
// other's handles, clients killed mid-way, bad requests, silent clients, a
// clean stop, and other users trying to steer or exhaust it.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "os/NkoClient.h"
#include "os/osPrimitives.h"
#include "platform/win32.h"
#include "rsrc/RsrcMgrSession.h"
#include "support/child_process.h"
#include "support/daemon_fixture.h"
#include "support/object_socket.h"
#include "support/other_users.h"
#include "visa.h"

namespace {

// The process id as text, used both as the ProcId that every request built here carries and inside
// unique names. A spawned child computes its own pid, so its requests arrive under a different
// ProcId.
std::string tag() { return std::to_string(getpid()); }

// Fresh per call, so that repeated runs never meet an earlier run's flags.
std::string unique(const std::string& base) {
  // The counter is per process and starts at zero in each child. The result has no separator
  // between base and pid, so callers end `base` with "_": "shared_" in pid 4242 gives
  // "shared_4242_1", then "shared_4242_2".
  static int n = 0;
  return base + tag() + "_" + std::to_string(++n);
}

// Kills the child on every way out of the test, failed assertions included.
struct ChildGuard {
  pid_t pid;
  // Kills only while pid is positive. Tests set pid to -1 after they have killed or reaped the
  // child themselves, so the destructor does not signal that pid a second time.
  ~ChildGuard() {
    if (pid > 0) cvtest::killChild(pid);
  }
};

// The event is manual-reset and starts unset. `name` goes into the lpName attribute exactly as
// given, with any "Global\\" prefix supplied by the caller.
std::string createEventRequest(const std::string& name) {
  return "<CreateEvent ProcId=\"" + tag() +
         "\" SecurityAttributes=\"1\" bManualReset=\"1\" bInitialState=\"0\" lpName=\"" + name +
         "\"/>";
}

// `handle` is the decimal text taken from an earlier reply by handlePart.
std::string closeRequest(const std::string& handle) {
  return "<CloseHandle ProcId=\"" + tag() + "\" Handle=\"" + handle + "\"/>";
}

// Replies have the form "handle,error", and this keeps the text before the first comma. A reply
// with no comma, such as "<no reply>", comes back whole, which is why createAndClose and
// createMany test for that text before calling stoll.
std::string handlePart(const std::string& reply) { return reply.substr(0, reply.find(',')); }

// Polls, bounded only to catch a hang.
template <typename Pred>
bool eventually(Pred pred, int timeoutMs = 20000) {
  // The deadline is fixed once. The predicate is checked before the first sleep, so one that is
  // already true returns at once. With the 20 ms step, the default 20000 ms bound allows about
  // 1000 polls.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool eventExists(const std::string& name) {
  // The handle is closed straight away, so the probe itself never keeps the object alive;
  // otherwise the later checks that a name has gone would fail because of this process's own
  // handle.
  HANDLE h = OpenEventA(EVENT_ALL_ACCESS, FALSE, name.c_str());
  if (h) CloseHandle(h);
  return h != nullptr;
}

int filesIn(const std::string& dir) {
  // A directory that cannot be opened counts as 0 entries, so the stop test passes whether the
  // pipe directory is emptied or removed.
  DIR* d = opendir(dir.c_str());
  if (!d) return 0;
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) ++n;
  }
  closedir(d);
  return n;
}

// Each test gets a freshly started daemon of its own.
class CvvisadTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(daemon_.start()); }
  void TearDown() override {
    // Skips stop() when pid() is not positive.
    if (daemon_.pid() > 0) {
      EXPECT_EQ(0, daemon_.stop());
    }
  }
  cvtest::DaemonProcess daemon_;
};

TEST_F(CvvisadTest, SignalsTheReadyEvent) {
  // Zero timeout: the ready event must already be signalled by the time start() has returned.
  HANDLE ready = OpenEventA(EVENT_ALL_ACCESS, FALSE, "Global\\__CorvaneOrsaReadyForIO");
  ASSERT_NE(nullptr, ready);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ready, 0));
  CloseHandle(ready);
}

CVTEST_CHILD(eventSetter) {
  NkoHandleContainer* event = nullptr;
  // Manual-reset, initially unset, under the parent's name. Requiring ERROR_ALREADY_EXISTS shows
  // that the child opened the parent's object rather than making a new one. Each exit code from 2
  // to 5 names the step that failed.
  if (osEventCreate(1, 0, args.at(0).c_str(), &event) != VI_SUCCESS) return 2;
  if (GetLastError() != ERROR_ALREADY_EXISTS) return 3;
  if (osEventSet(event) != VI_SUCCESS) return 4;
  return osEventDestroy(event, 0) == VI_SUCCESS ? 0 : 5;
}

TEST_F(CvvisadTest, ClientsInTwoProcessesShareAnEvent) {
  // The name is passed without a prefix; the check at the end looks it up as "Global\\" + name.
  std::string name = unique("shared_");
  NkoHandleContainer* event = nullptr;
  ASSERT_EQ(VI_SUCCESS, osEventCreate(1, 0, name.c_str(), &event));
  EXPECT_EQ(0, cvtest::waitChild(cvtest::spawnChild("eventSetter", {name})));
  // A zero-timeout wait succeeds only if the child's set reached the very object this process
  // holds.
  EXPECT_EQ(VI_SUCCESS, osEventWaitForSingle(event, 0));
  EXPECT_EQ(VI_SUCCESS, osEventDestroy(event, 0));
  EXPECT_FALSE(eventExists("Global\\" + name)) << "the daemon keeps nothing once clients close";
}

CVTEST_CHILD(closeOther) {
  // The child sends the parent's handle under its own ProcId. "0,5" is the refusal the test
  // expects, and the exit code reports whether it came.
  std::string reply = cvtest::nkoRequest(closeRequest(args.at(0)));
  fprintf(stderr, "closeOther: %s\n", reply.c_str());
  return reply == "0,5" ? 0 : 1;
}

TEST_F(CvvisadTest, AnotherPeerCannotReleaseMyHandle) {
  std::string name = unique("Global\\mine_");
  // The daemon creates the event for this process and holds its handle.
  std::string reply = cvtest::nkoRequest(createEventRequest(name));
  std::string handle = handlePart(reply);
  ASSERT_GT(std::stoll(handle), 0) << reply;
  EXPECT_EQ(0, cvtest::waitChild(cvtest::spawnChild("closeOther", {handle})));
  // Still present after the child's attempt. Then this process's own close succeeds and the name
  // disappears, so this process held the only handle.
  EXPECT_TRUE(eventExists(name));
  EXPECT_EQ("1,0", cvtest::nkoRequest(closeRequest(handle)));
  EXPECT_FALSE(eventExists(name));
}

// Gets the daemon to create an object, then hangs without closing it.
CVTEST_CHILD(createAndHang) {
  // The daemon creates the object on the child's behalf. The flag is signalled only after a
  // positive handle, and pause() keeps the child alive until the test kills it.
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
  // After killing the child the guard is disarmed, and the test then polls, because the daemon
  // notices the death some time later.
  cvtest::killChild(child.pid);
  child.pid = -1;
  EXPECT_TRUE(eventually([&] { return !eventExists(name); }));
}

CVTEST_CHILD(holdShm) {
  NkoHandleContainer* shm = nullptr;
  ViUInt16 created = 0;
  // The created flag is not looked at; holding the mapping is all this child does.
  if (osShmCreate(args.at(0).c_str(), 4096, &shm, &created) != VI_SUCCESS) return 2;
  cvtest::signalFlag(args.at(0) + ".held");
  pause();
  return 0;
}

TEST_F(CvvisadTest, ObjectsOfAKilledClientGoWithItsLastHandle) {
  std::string name = unique("held_");
  ChildGuard child{cvtest::spawnChild("holdShm", {name})};
  ASSERT_TRUE(cvtest::waitFlag(name + ".held"));
  // The parent closes its probe handle at once so that, after the kill, only the child's handle
  // could have kept the mapping alive.
  HANDLE h = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, ("Global\\" + name).c_str());
  ASSERT_NE(nullptr, h);
  CloseHandle(h);
  cvtest::killChild(child.pid);
  child.pid = -1;
  // Checked once, without eventually(), unlike the event test.
  EXPECT_EQ(nullptr, OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, ("Global\\" + name).c_str()));
}

TEST_F(CvvisadTest, BadRequestsGetAnErrorAndTheDaemonServesOn) {
  // Each case gives a body, the length word to send, whether the body follows, and the expected
  // reply. The cases cover a non-request, a declared length shorter than the body, no body at all,
  // a huge length, an oversized body, raw control bytes, and an overlong name, which alone gets
  // its own error.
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
    // Only the first 40 characters appear in the trace, so the 100000-byte bodies do not flood
    // failure output.
    SCOPED_TRACE(c.body.substr(0, 40));
    EXPECT_EQ(c.reply, cvtest::nkoExchange(c.body, c.length, c.sendBody));
  }
  // After every bad case, a normal create and close must still work, showing the daemon served on.
  std::string name = unique("Global\\after_");
  std::string reply = cvtest::nkoRequest(createEventRequest(name));
  EXPECT_GT(std::stoll(handlePart(reply)), 0) << reply;
  EXPECT_EQ("1,0", cvtest::nkoRequest(closeRequest(handlePart(reply))));
}

TEST_F(CvvisadTest, SilentClientsDoNotStallOthers) {
  std::vector<int> silent;
  for (int i = 0; i < 3; ++i) {
    // SOCK_SEQPACKET, like the daemon's socket. These three connect and never send, and the
    // requests below must still be answered while they stay open.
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
  // A 1 ms retry delay and a 200 ms reply bound let viOpenDefaultRM give up quickly against the
  // stopped daemon. The child succeeds only when it gets VI_ERROR_SYSTEM_ERROR back instead of
  // hanging.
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
  // Sends SIGCONT on every way out of the test, so a failed assertion never leaves the daemon
  // frozen when TearDown stops it.
  struct Resume {
    pid_t pid;
    ~Resume() { kill(pid, SIGCONT); }
  } resume{daemon_.pid()};
  // While stopped, the daemon accepts nothing and replies to nothing.
  ASSERT_EQ(0, kill(daemon_.pid(), SIGSTOP));
  // Killed after a minute should the open hang.
  EXPECT_EQ(0, cvtest::waitChild(cvtest::spawnChild("openDefaultRm"), 60000));
  ASSERT_EQ(0, kill(daemon_.pid(), SIGCONT));
  // Handle "4" is not one this process holds; any well-formed reply shows the resumed daemon
  // answers.
  EXPECT_EQ("0,5", cvtest::nkoRequest(closeRequest("4"))) << "the daemon serves on once resumed";
}

TEST_F(CvvisadTest, SecondDaemonOnTheSameDirectoryRefuses) {
  // The second daemon inherits CVVISA_RUNTIME_DIR, so it meets the first one's directory. If exec
  // fails the child exits 127, so a failed exec cannot pass as the expected exit code 1.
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
  // A child holds an object, so the daemon has live state when stopped. The child is killed only
  // after stop(), so its exit does not help the daemon clean up.
  std::string name = unique("Global\\left_");
  ChildGuard child{cvtest::spawnChild("createAndHang", {name})};
  ASSERT_TRUE(cvtest::waitFlag(name + ".created"));
  std::string dir = getenv("CVVISA_RUNTIME_DIR");
  // Present while serving; after the stop it must be gone along with the lock, there must be no
  // "obj", and the pipe directory must hold no entries.
  EXPECT_EQ(0, access((dir + "/objects").c_str(), F_OK));
  EXPECT_EQ(0, daemon_.stop());
  cvtest::killChild(child.pid);
  child.pid = -1;
  EXPECT_NE(0, access((dir + "/objects").c_str(), F_OK));
  EXPECT_NE(0, access((dir + "/obj").c_str(), F_OK)) << "objects are no files";
  EXPECT_EQ(0, filesIn(dir + "/pipe"));
  EXPECT_NE(0, access((dir + "/cvvisad.lock").c_str(), F_OK));
}

// Nothing may depend on the socket file to stop: someone may have removed it.
TEST_F(CvvisadTest, StopsWithItsPipeSocketFileRemoved) {
  // The daemon's socket file is removed before the stop, and stop() must still return 0.
  ASSERT_EQ(0, unlink(cvtest::nkoPipePath().c_str()));
  EXPECT_EQ(0, daemon_.stop());
}

// ---- Restarts ---------------------------------------------------------------

// args: name. Holds a public event through whatever happens to the daemon,
// signals "<name>.held", and once told "<name>.check" exits 0 if the event
// is set (someone set the very object it holds), 1 if not.
CVTEST_CHILD(holdEventThrough) {
  // Created directly through the platform layer, not with a hand-built request. Manual-reset and
  // initially unset, so the final zero-timeout wait is WAIT_OBJECT_0 only if someone set this
  // object. Exit 3 means the check flag never came within a minute.
  HANDLE h = CreateEventA(osSecurityAttributes(), TRUE, FALSE, args.at(0).c_str());
  if (!h) return 2;
  cvtest::signalFlag(args.at(0) + ".held");
  if (!cvtest::waitFlag(args.at(0) + ".check", 60000)) return 3;
  return WaitForSingleObject(h, 0) == WAIT_OBJECT_0 ? 0 : 1;
}

// args: name. A process new to the daemon opens the event and sets it:
// 0 set, 1 no such object, 2 timed out, 3 another error.
CVTEST_CHILD(openAndSet) {
  HANDLE h = OpenEventA(EVENT_ALL_ACCESS, FALSE, args.at(0).c_str());
  if (!h) {
    DWORD error = GetLastError();
    // ERROR_FILE_NOT_FOUND gives 1 and ERROR_SEM_TIMEOUT gives 2; any other error, or a failed
    // SetEvent, gives 3.
    return error == ERROR_FILE_NOT_FOUND ? 1 : error == ERROR_SEM_TIMEOUT ? 2 : 3;
  }
  BOOL set = SetEvent(h);
  CloseHandle(h);
  return set ? 0 : 3;
}

class RestartTest : public CvvisadTest {
 protected:
  // Clears the grace variable even when an assertion stopped a case between its setenv and
  // unsetenv, so no later test's daemon inherits it.
  void TearDown() override {
    unsetenv("CVVISAD_RESTORE_GRACE_MS");
    CvvisadTest::TearDown();
  }
};

// The daemon killed and started again while a process holds an object: what
// becomes of the name depends on what became of its holder meanwhile.
TEST_F(RestartTest, ObjectsSurviveADaemonCrashExactlyWhileTheirHoldersLive) {
  // Lives: the holder runs throughout. KilledMeanwhile: killed while the daemon is down.
  // StoppedMeanwhile: frozen, so it cannot hand its object back to the restarted daemon.
  enum class Holder { Lives, KilledMeanwhile, StoppedMeanwhile };
  struct Case {
    const char* what;
    Holder holder;
    int opener;  // openAndSet's exit code
  } cases[] = {
      {"a live holder hands it back: a newcomer gets the same object", Holder::Lives, 0},
      {"a holder killed while the daemon was down leaves no name", Holder::KilledMeanwhile, 1},
      {"a holder that never comes back keeps the name only for the grace", Holder::StoppedMeanwhile,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = unique("Global\\restart_");
    ChildGuard holder{cvtest::spawnChild("holdEventThrough", {name})};
    ASSERT_TRUE(cvtest::waitFlag(name + ".held"));
    // crash() reports 128 + SIGKILL, the status of a daemon killed by that signal.
    EXPECT_EQ(128 + SIGKILL, daemon_.crash());
    if (c.holder == Holder::KilledMeanwhile) {
      cvtest::killChild(holder.pid);
      holder.pid = -1;
    }
    if (c.holder == Holder::StoppedMeanwhile) {
      ASSERT_EQ(0, kill(holder.pid, SIGSTOP));
      // Bounds the restarted daemon's wait for a hand-back from the frozen holder to 1000 ms.
      setenv("CVVISAD_RESTORE_GRACE_MS", "1000", 1);
    }
    // Counted before the start, so the later check sees exactly one new warning from this restart.
    int warnings = cvtest::eventLogCount("did not hand them back");
    ASSERT_TRUE(daemon_.start());
    // Unset straight after the start, so only this daemon got the short grace.
    unsetenv("CVVISAD_RESTORE_GRACE_MS");
    // 0 when the newcomer opened and set the object, 1 when the name no longer exists.
    EXPECT_EQ(c.opener, cvtest::waitChild(cvtest::spawnChild("openAndSet", {name})));
    if (c.holder == Holder::Lives) {
      cvtest::signalFlag(name + ".check");
      // The holder exits 0 only if its own handle sees the event set, so the newcomer's object and
      // the holder's are one.
      EXPECT_EQ(0, cvtest::waitChild(holder.pid)) << "the holder's object was not the one set";
      holder.pid = -1;
    }
    if (c.holder == Holder::StoppedMeanwhile) {
      EXPECT_EQ(warnings + 1, cvtest::eventLogCount("did not hand them back"));
      // Resumes the frozen holder so the kill below can end it.
      kill(holder.pid, SIGCONT);
    }
    // Nothing keeps the next case's daemon waiting.
    if (holder.pid > 0) cvtest::killChild(holder.pid);
    holder.pid = -1;
  }
}

// Only the memory a name stands for can be handed back for it.
TEST_F(RestartTest, ForeignMemoryHandedBackForANameIsRefused) {
  std::string name = unique("Global\\foreign_");
  ChildGuard holder{cvtest::spawnChild("holdEventThrough", {name})};
  ASSERT_TRUE(cvtest::waitFlag(name + ".held"));
  EXPECT_EQ(128 + SIGKILL, daemon_.crash());
  ASSERT_TRUE(daemon_.start());

  // Talks the daemon's object protocol directly, so the test can send hand-backs with a chosen id
  // and descriptor.
  cvtest::ObjectSocket client;
  ASSERT_TRUE(client.connected());
  using cvtest::ObjectSocket;
  ObjectSocket::Reply opened{};
  int real = -1;
  // Waits out the holder's hand-back (ERROR_RETRY until then).
  ASSERT_TRUE(eventually([&] {
    if (!client.sendRequest(ObjectSocket::header(ObjectSocket::Op::Open), name) ||
        !client.receive(&opened, &real)) {
      return false;
    }
    if (opened.error == 0) return true;
    if (real >= 0) close(real);
    return false;
  }));
  // A 64-byte memfd, sealed against shrinking and growing, whose seals are themselves sealed,
  // standing as memory that does not belong to the name.
  int fake = memfd_create("fake", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  ASSERT_EQ(0, ftruncate(fake, 64));
  ASSERT_EQ(0, fcntl(fake, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL));
  // Foreign memory under the right id, and the right memory under the wrong id, are both refused;
  // only the name's memory under its own id is accepted.
  struct Case {
    const char* what;
    int memory;
    uint64_t objectId;
    uint32_t error;
  } cases[] = {
      {"other memory under the name's id", fake, opened.objectId, ERROR_ACCESS_DENIED},
      {"the name's memory under another id", real, opened.objectId + 1, ERROR_ACCESS_DENIED},
      {"the name's own memory", real, opened.objectId, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ObjectSocket::Header h =
        ObjectSocket::header(ObjectSocket::Op::Restore, ObjectSocket::Kind::Event, 7);
    // Each hand-back carries the name as payload, and payloadLength must match its size.
    h.objectId = c.objectId;
    h.initialCount = 1;
    h.payloadLength = static_cast<uint32_t>(name.size());
    std::string bytes(reinterpret_cast<const char*>(&h), sizeof h);
    bytes += name;
    // Header and name go in one message with the memory's descriptor attached.
    ASSERT_TRUE(cvtest::sendWithDescriptor(client.fd(), bytes.data(), bytes.size(), c.memory));
    ObjectSocket::Reply reply{};
    ASSERT_TRUE(client.receive(&reply));
    EXPECT_EQ(c.error, reply.error);
  }
  close(fake);
  close(real);
  // The holder's object is still the name's.
  EXPECT_EQ(0, cvtest::waitChild(cvtest::spawnChild("openAndSet", {name})));
  cvtest::signalFlag(name + ".check");
  EXPECT_EQ(0, cvtest::waitChild(holder.pid));
  holder.pid = -1;
}

TEST(CvvisadOptions, HelpAndUnknownOptions) {
  struct Case {
    const char* option;
    int code;
  } cases[] = {{"--help", 0},
               {"--bogus", 2},
               {"--max-held-per-user", 2},
               {"--max-held-per-user=0", 2},
               {"--max-connections-per-user=-1", 2},
               {"--idle-timeout-ms=soon", 2}};
  for (const auto& c : cases) {
    pid_t pid = fork();
    // Stdout and stderr go to /dev/null. --help must exit 0. An unknown option, a missing value,
    // zero, a negative count and a non-numeric timeout must each exit 2.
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

// ---- Other users ----------------------------------------------------------------

constexpr const char* kNkoLeaf = "CorvaneOrsaNkoPipe_20070208";
// The event-log text whose count refusesSquatter checks.
constexpr const char* kRefused = "NkoServerCommunicate: refused the pipe server";

using cvtest::becomeUser;
using cvtest::connectToPipe;
using cvtest::contents;
using cvtest::entries;
using cvtest::exists;
using cvtest::kAlice;
using cvtest::kMallory;
using cvtest::lengthWord;
using cvtest::touch;
using Daemon = cvtest::WatchedDaemon;

// Every role below takes the user to run as first.
#define RUN_AS_ARGS_0()                                 \
  do {                                                  \
    if (!becomeUser(std::stoul(args.at(0)))) return 90; \
  } while (0)

// Sends one request on an open connection; the reply, or "" when none came.
std::string askOn(int fd, const std::string& text) {
  // The length word counts the terminating NUL, which is sent too. MSG_NOSIGNAL turns a closed
  // peer into a failed send instead of SIGPIPE.
  std::string word = lengthWord(text.size() + 1);
  if (send(fd, word.data(), 4, MSG_NOSIGNAL) != 4 ||
      send(fd, text.c_str(), text.size() + 1, MSG_NOSIGNAL) < 0) {
    return "";
  }
  // A 10 s receive bound, so a daemon that never answers gives "" instead of blocking.
  timeval timeout{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  unsigned char replyWord[4];
  // The reply's length word is read and its value ignored. The reply itself is taken from one recv
  // of at most 256 bytes, and a zero-length read also gives "".
  if (recv(fd, replyWord, 4, 0) != 4) return "";
  char reply[256];
  ssize_t n = recv(fd, reply, sizeof reply, 0);
  return n > 0 ? std::string(reply, static_cast<size_t>(n)) : "";
}

// A root daemon in a directory like /tmp, where any user may make entries;
// the daemon's own directory is "run" there, and "victims" holds a file of
// root's that no one must write, follow into, or delete.
class OtherUsersTest : public testing::Test {
 protected:
  void SetUp() override {
    // Roles switch to other users, which needs root, so the test is skipped otherwise.
    if (geteuid() != 0) GTEST_SKIP() << "acting as other users needs root";
    char tmpl[] = "/tmp/cvvisad-users.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    base_ = tmpl;
    // Sticky and world-writable like /tmp, so any user may make entries there, though not remove
    // other users' entries.
    ASSERT_EQ(0, chmod(base_.c_str(), 01777));
    for (const char* name : {"CVVISA_RUNTIME_DIR", "CVVISA_EVENTLOG"}) {
      const char* value = getenv(name);
      savedEnv_.emplace_back(name, value ? value : "");
    }
    setenv("CVVISA_RUNTIME_DIR", path("run").c_str(), 1);
    // Every user's processes log here.
    setenv("CVVISA_EVENTLOG", path("eventlog").c_str(), 1);
    // The log must be writable by every user's roles. fchmod sets 0666 because the mode given to
    // open is cut down by the umask.
    int log = open(path("eventlog").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
    ASSERT_GE(log, 0);
    fchmod(log, 0666);
    close(log);
    ASSERT_EQ(0, mkdir(path("victims").c_str(), 0755));
    std::ofstream(path("victims/precious")) << "precious\n";
    ASSERT_EQ(0, chmod(path("victims/precious").c_str(), 0644));
  }
  void TearDown() override {
    // Stops the daemon, kills every role still listed, puts the saved variables back, and removes
    // the directory unless CVTEST_KEEP is set.
    daemon_.stop();
    for (pid_t pid : children_) cvtest::killChild(pid);
    for (auto& [name, value] : savedEnv_) setenv(name.c_str(), value.c_str(), 1);
    std::error_code ec;
    if (!base_.empty() && !getenv("CVTEST_KEEP")) std::filesystem::remove_all(base_, ec);
  }

  std::string path(const std::string& leaf) const { return base_ + "/" + leaf; }
  std::string pipeName() const { return path("run/pipe/") + kNkoLeaf; }

  // Starts `role` as `uid` to run until end() or the end of the test.
  pid_t spawnAs(uid_t uid, const std::string& role, std::vector<std::string> args = {}) {
    // The uid becomes args[0], which RUN_AS_ARGS_0 reads in the role.
    args.insert(args.begin(), std::to_string(uid));
    pid_t pid = cvtest::spawnChild(role, args);
    children_.push_back(pid);
    return pid;
  }
  void end(pid_t pid) {
    cvtest::killChild(pid);
    // The pid is dropped from children_ so TearDown does not kill it again.
    children_.erase(std::find(children_.begin(), children_.end(), pid));
  }
  // Runs `role` as `uid` to its end: the exit code. The bound only catches a hang.
  int runAs(uid_t uid, const std::string& role, std::vector<std::string> args = {}) {
    args.insert(args.begin(), std::to_string(uid));
    // Not added to children_, because it is waited for here.
    return cvtest::waitChild(cvtest::spawnChild(role, args), 60000);
  }
  bool waitFor(const std::string& leaf) {
    return eventually([&] { return exists(path(leaf)); });
  }

  void expectVictimsUntouched() {
    // The victim must be the only entry and keep its content. Checked with lstat, it must still be
    // a regular file, not a link, with mode 0644.
    EXPECT_EQ(std::set<std::string>{"precious"}, entries(path("victims")));
    EXPECT_EQ("precious\n", contents(path("victims/precious")));
    struct stat st;
    ASSERT_EQ(0, lstat(path("victims/precious").c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0644u, st.st_mode & 07777);
  }

  std::string base_;
  std::vector<std::pair<std::string, std::string>> savedEnv_;
  std::vector<pid_t> children_;
  Daemon daemon_;
};

// Makes entries as args[0]: triples (mkdir PATH OCTAL-MODE | link TARGET PATH |
// chown PATH UID).
CVTEST_CHILD(plant) {
  RUN_AS_ARGS_0();
  // Consumes whole triples; a trailing incomplete one is ignored.
  for (size_t i = 1; i + 2 < args.size(); i += 3) {
    const std::string& op = args.at(i);
    const std::string& a = args.at(i + 1);
    const std::string& b = args.at(i + 2);
    bool ok = false;
    if (op == "mkdir") {
      // The mode is parsed as octal. mkdir with 0700 and then chmod gives the exact mode whatever
      // the umask is, including the sticky bit.
      mode_t mode = static_cast<mode_t>(std::stoul(b, nullptr, 8));
      ok = mkdir(a.c_str(), 0700) == 0 && chmod(a.c_str(), mode) == 0;
    } else if (op == "link") {
      ok = symlink(a.c_str(), b.c_str()) == 0;
    } else if (op == "chown") {
      // lchown changes the entry itself, never a link's target. A gid of -1 leaves the group
      // unchanged.
      ok = lchown(a.c_str(), static_cast<uid_t>(std::stoul(b)), static_cast<gid_t>(-1)) == 0;
    }
    if (!ok) {
      fprintf(stderr, "plant: %s %s %s: %s\n", op.c_str(), a.c_str(), b.c_str(), strerror(errno));
      return 1;
    }
  }
  return 0;
}

TEST_F(OtherUsersTest, TheDaemonOnlyUsesADirectoryNobodyElseCanChange) {
  struct Step {
    uid_t who;
    const char* op;
    const char* a;  // paths relative to the shared directory
    const char* b;
  };
  // Kept alive here because Step stores only its c_str() pointer.
  const std::string malloryUid = std::to_string(kMallory);
  struct Case {
    const char* label;
    std::vector<Step> steps;
    bool serves;
  } cases[] = {
      {"another user's directory",
       {{kMallory, "mkdir", "run", "0755"},
        {kMallory, "link", "victims", "run/obj"},
        {kMallory, "link", "victims", "run/pipe"},
        {kMallory, "link", "victims/precious", "run/cvvisad.lock"}},
       false},
      {"another user's directory open to all",
       {{kMallory, "mkdir", "run", "0777"},
        {kMallory, "link", "victims", "run/obj"},
        {kMallory, "link", "victims", "run/pipe"}},
       false},
      {"a link to a directory elsewhere", {{kMallory, "link", "victims", "run"}}, false},
      {"root's directory left open to all",
       {{0, "mkdir", "run", "1777"},
        {kMallory, "link", "victims", "run/obj"},
        {kMallory, "link", "victims", "run/pipe"},
        {kMallory, "link", "victims/precious", "run/cvvisad.lock"}},
       false},
      {"a link as the pipe directory",
       {{0, "mkdir", "run", "0755"}, {0, "link", "victims", "run/pipe"}},
       false},
      {"a link as the instance lock",
       {{0, "mkdir", "run", "0755"}, {0, "link", "victims/precious", "run/cvvisad.lock"}},
       false},
      {"another user's pipe directory",
       {{0, "mkdir", "run", "0755"},
        {0, "mkdir", "run/pipe", "1777"},
        {0, "chown", "run/pipe", malloryUid.c_str()}},
       false},
      {"a link at the pipe's name",
       {{0, "mkdir", "run", "0755"},
        {0, "mkdir", "run/pipe", "1777"},
        {kMallory, "link", "victims/precious", "run/pipe/CorvaneOrsaNkoPipe_20070208"}},
       true},
  };
  // Each case starts from an empty "run" and plants its entries as the given users. For a link
  // both operands are paths; otherwise the second operand is a mode or uid and passes through raw.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::error_code ec;
    std::filesystem::remove_all(path("run"), ec);
    for (const Step& step : c.steps) {
      bool twoPaths = strcmp(step.op, "link") == 0;
      ASSERT_EQ(
          0, runAs(step.who, "plant", {step.op, path(step.a), twoPaths ? path(step.b) : step.b}));
    }
    struct stat st;
    // Recorded before the start, so a refusing daemon can be checked to have added nothing to a
    // real directory.
    bool realDir = lstat(path("run").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    std::set<std::string> before = entries(path("run"));
    daemon_.start(path("daemon.err"));
    // Only the last case serves: root owns "run" and the pipe directory, so the daemon replaces
    // the planted link with its own root-owned socket and removes it again on stop.
    if (c.serves) {
      ASSERT_TRUE(daemon_.serving());
      ASSERT_EQ(0, lstat(pipeName().c_str(), &st));
      EXPECT_TRUE(S_ISSOCK(st.st_mode));
      EXPECT_EQ(0u, st.st_uid);
      EXPECT_EQ(0, daemon_.stop());
      EXPECT_FALSE(exists(pipeName()));
    } else {
      // A refusing daemon exits 1 and names the "run" path in its error output.
      EXPECT_EQ(1, daemon_.exitCode()) << contents(path("daemon.err"));
      EXPECT_NE(std::string::npos, contents(path("daemon.err")).find(path("run")))
          << contents(path("daemon.err"));
      if (realDir) {
        EXPECT_EQ(before, entries(path("run"))) << "nothing made in it";
      }
    }
    // Checked after every case, whether or not the daemon served.
    expectVictimsUntouched();
  }
}

TEST_F(OtherUsersTest, TheDaemonSetsTheModesOfItsDirectoriesWhateverTheUmask) {
  // The start runs under umask 077; the modes below must come out exactly as listed anyway.
  mode_t old = umask(077);
  daemon_.start(path("daemon.err"));
  umask(old);
  ASSERT_TRUE(daemon_.serving());
  struct Case {
    std::string path;
    mode_t type;
    mode_t mode;
  } cases[] = {{path("run"), S_IFDIR, 0755},
               {path("run/pipe"), S_IFDIR, 01777},
               {pipeName(), S_IFSOCK, 0666}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    struct stat st;
    ASSERT_EQ(0, lstat(c.path.c_str(), &st));
    EXPECT_EQ(c.type, st.st_mode & S_IFMT);
    EXPECT_EQ(c.mode, st.st_mode & 07777);
    EXPECT_EQ(0u, st.st_uid);
  }
}

// Serves the pipe's name as args[0] at args[1]; touches args[2] once it
// listens and args[3] if a client ever tells it anything. Answers "1234,0",
// the reply of a daemon that created an object.
CVTEST_CHILD(squatter) {
  RUN_AS_ARGS_0();
  // Returns squatPipe's result as the role's exit code.
  return cvtest::squatPipe(args.at(1), args.at(2), args.at(3));
}

// A client of the library meeting the squatter: refused at once, logged, and
// nothing sent; the first request of a process too, after its retries.
CVTEST_CHILD(refusesSquatter) {
  RUN_AS_ARGS_0();
  // A 1 ms retry delay and a 5 s reply bound. The raw call must return 0 with ERROR_ACCESS_DENIED
  // and one new log line. NkoCreateEvent must then return the invalid container with the same
  // error. Exit codes 2 to 6 name the failed step.
  NkoSetRetryDelayForTesting(1);
  NkoSetReplyTimeoutForTesting(5000);
  int logged = cvtest::eventLogCount(kRefused);
  SetLastError(0);
  if (NkoServerCommunicate(closeRequest("1").c_str()) != 0) return 2;
  if (GetLastError() != ERROR_ACCESS_DENIED) return 3;
  if (cvtest::eventLogCount(kRefused) != logged + 1) return 4;
  if (NkoCreateEvent(nullptr, 1, 0, "Global\\squatted") != NkoInvalidContainer()) return 5;
  return GetLastError() == ERROR_ACCESS_DENIED ? 0 : 6;
}

// Creates an event through the daemon and closes it.
CVTEST_CHILD(createAndClose) {
  RUN_AS_ARGS_0();
  std::string reply = cvtest::nkoRequest(createEventRequest(args.at(1)));
  // "<no reply>" is tested first because stoll cannot read that text. Exit 2 means no usable
  // handle and 3 means the close failed.
  if (reply == "<no reply>" || std::stoll(handlePart(reply)) <= 0) {
    fprintf(stderr, "createAndClose: %s\n", reply.c_str());
    return 2;
  }
  return cvtest::nkoRequest(closeRequest(handlePart(reply))) == "1,0" ? 0 : 3;
}

TEST_F(OtherUsersTest, ASquatterOfThePipeNameIsNeitherTrustedNorKept) {
  // A first start and stop shows that a clean stop frees the name for the squatter.
  daemon_.start(path("daemon.err"));
  ASSERT_TRUE(daemon_.serving());
  ASSERT_EQ(0, daemon_.stop());
  ASSERT_FALSE(exists(pipeName())) << "a clean stop frees the name";

  spawnAs(kMallory, "squatter", {pipeName(), path("squatting"), path("heard")});
  ASSERT_TRUE(waitFor("squatting"));
  // Both an ordinary user and root must refuse the squatter, and neither may leave "heard" behind.
  for (uid_t client : {kAlice, uid_t{0}}) {
    SCOPED_TRACE(client);
    EXPECT_EQ(0, runAs(client, "refusesSquatter"));
  }
  EXPECT_FALSE(exists(path("heard"))) << "a client told the squatter its request";

  daemon_.start(path("daemon.err"));
  // Asked before, the squatter would answer.
  EXPECT_TRUE(eventually([&] {
    struct stat st;
    return lstat(pipeName().c_str(), &st) == 0 && st.st_uid == 0;
  })) << "the daemon took its name back";
  ASSERT_TRUE(daemon_.serving()) << contents(path("daemon.err"));
  // A client of Alice's is then served by the real daemon, and the squatter still heard nothing.
  EXPECT_EQ(0, runAs(kAlice, "createAndClose", {unique("Global\\reclaimed_")}));
  EXPECT_FALSE(exists(path("heard")));
}

// As args[0], opens args[1] connections that never say anything (as many as
// the daemon lets through the backlog), touches args[2], and waits.
CVTEST_CHILD(silentFlood) {
  RUN_AS_ARGS_0();
  std::vector<int> fds;
  // Failed connects are skipped, so the flag is touched however many of the 300 got through.
  for (int i = 0; i < std::stoi(args.at(1)); ++i) {
    int fd = connectToPipe(true);
    if (fd >= 0) fds.push_back(fd);
  }
  touch(args.at(2));
  pause();
  return 0;
}

TEST_F(OtherUsersTest, ThreeHundredSilentConnectionsStallNobody) {
  daemon_.start(path("daemon.err"));
  ASSERT_TRUE(daemon_.serving());
  // Alice's create must succeed while each flood, first Mallory's and then root's, stays open;
  // each flooder is ended before the next starts.
  for (uid_t flooder : {kMallory, uid_t{0}}) {
    SCOPED_TRACE(flooder);
    std::string flooding = "flooding." + std::to_string(flooder);
    pid_t pid = spawnAs(flooder, "silentFlood", {"300", path(flooding)});
    ASSERT_TRUE(waitFor(flooding));
    EXPECT_EQ(0, runAs(kAlice, "createAndClose", {unique("Global\\flooded_")}));
    end(pid);
  }
}

// As args[0], opens args[1] connections and keeps them; touches args[2].
CVTEST_CHILD(holdConnections) {
  RUN_AS_ARGS_0();
  std::vector<int> fds;
  for (int i = 0; i < std::stoi(args.at(1)); ++i) {
    // Unlike silentFlood, any failed connect ends the role with 2 before the flag is touched.
    int fd = connectToPipe(false);
    if (fd < 0) return 2;
    fds.push_back(fd);
  }
  touch(args.at(2));
  pause();
  return 0;
}

// As args[0], opens args[1] connections, then asks on each; exits with the
// number answered.
CVTEST_CHILD(connectionsServed) {
  RUN_AS_ARGS_0();
  std::vector<int> fds;
  // A failed connect is kept as -1 and then skipped, so only connections that were both made and
  // answered count.
  for (int i = 0; i < std::stoi(args.at(1)); ++i) fds.push_back(connectToPipe(false));
  int served = 0;
  for (int fd : fds) {
    // Any non-empty reply counts as served; the content is not checked.
    if (fd >= 0 && !askOn(fd, closeRequest("0")).empty()) ++served;
  }
  return served;
}

TEST_F(OtherUsersTest, ConnectionsAreCappedPerUserExceptRoot) {
  // The idle timeout of 60000 ms keeps the held connections from being closed during the test.
  daemon_.start(path("daemon.err"),
                {"--max-connections-per-user", "4", "--idle-timeout-ms", "60000"});
  ASSERT_TRUE(daemon_.serving()) << contents(path("daemon.err"));
  pid_t holder = spawnAs(kMallory, "holdConnections", {"4", path("holding")});
  ASSERT_TRUE(waitFor("holding"));
  struct Case {
    uid_t uid;
    int connections;
    int served;
  } cases[] = {{kMallory, 3, 0}, {kAlice, 3, 3}, {0, 40, 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid);
    EXPECT_EQ(c.served, runAs(c.uid, "connectionsServed", {std::to_string(c.connections)}));
  }
  end(holder);
  // Retried until Mallory's 4 are all answered again, once the daemon has let go of the ended
  // holder's connections.
  EXPECT_TRUE(eventually([&] { return runAs(kMallory, "connectionsServed", {"4"}) == 4; }))
      << "closed connections no longer count";
}

// As args[0], asks for args[1] events named after args[2]; exactly args[3]
// must be created and the rest refused for quota. args[4] "close" closes the
// created ones and exits 0; "hold" touches args[5] and keeps them.
CVTEST_CHILD(createMany) {
  RUN_AS_ARGS_0();
  int wanted = std::stoi(args.at(1));
  std::vector<std::string> handles;
  for (int i = 0; i < wanted; ++i) {
    std::string reply =
        cvtest::nkoRequest(createEventRequest(args.at(2) + "_" + std::to_string(i)));
    // A reply starting with "0," is a refusal; "0,1816" is the only refusal accepted. Any other
    // refusal exits 2, and "<no reply>" or a non-positive handle exits 3.
    if (reply.rfind("0,", 0) == 0) {
      if (reply != "0,1816") {
        fprintf(stderr, "createMany: %s\n", reply.c_str());
        return 2;
      }
    } else if (reply != "<no reply>" && std::stoll(handlePart(reply)) > 0) {
      handles.push_back(handlePart(reply));
    } else {
      return 3;
    }
  }
  // The count of created events must equal args[3], or the role exits 4.
  if (static_cast<int>(handles.size()) != std::stoi(args.at(3))) {
    fprintf(stderr, "createMany: %zu created\n", handles.size());
    return 4;
  }
  if (args.at(4) == "hold") {
    touch(args.at(5));
    // A held role is ended by a kill while paused.
    pause();
  }
  for (const auto& h : handles) {
    // Exit 5 if any close fails.
    if (cvtest::nkoRequest(closeRequest(h)) != "1,0") return 5;
  }
  return 0;
}

TEST_F(OtherUsersTest, ObjectsKeptForAUsersClientsAreCappedExceptRoot) {
  daemon_.start(path("daemon.err"), {"--max-held-per-user", "3"});
  ASSERT_TRUE(daemon_.serving()) << contents(path("daemon.err"));
  std::string prefix = unique("Global\\kept_");
  // Mallory's holder asks for 5 and gets exactly 3, filling the cap of 3.
  pid_t holder = spawnAs(kMallory, "createMany", {"5", prefix + "h", "3", "hold", path("keeping")});
  ASSERT_TRUE(waitFor("keeping"));
  struct Case {
    uid_t uid;
    int asked;
    int created;
  } cases[] = {{kMallory, 1, 0}, {kAlice, 3, 3}, {0, 5, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid);
    // Names carry the uid, so no case asks for another case's names. Mallory gets none of 1, Alice
    // gets all 3, and root gets all 5 despite the cap.
    EXPECT_EQ(0, runAs(c.uid, "createMany",
                       {std::to_string(c.asked), prefix + std::to_string(c.uid),
                        std::to_string(c.created), "close"}));
  }
  end(holder);
  // Retried until the ended holder's objects no longer count and Mallory can create 3 again.
  EXPECT_TRUE(eventually([&] {
    return runAs(kMallory, "createMany", {"3", prefix + "again", "3", "close"}) == 0;
  })) << "a dead client's objects are released and no longer count";
}

TEST_F(OtherUsersTest, IdleConnectionsAreClosed) {
  // With an idle timeout of 300 ms, a connection that never sends and one that sends only a length
  // word for a body that never comes must both be closed.
  daemon_.start(path("daemon.err"), {"--idle-timeout-ms", "300"});
  ASSERT_TRUE(daemon_.serving()) << contents(path("daemon.err"));
  for (bool sendsWord : {false, true}) {
    SCOPED_TRACE(sendsWord ? "length word only" : "silent");
    int fd = connectToPipe(false);
    ASSERT_GE(fd, 0);
    if (sendsWord) {
      ASSERT_EQ(4, send(fd, lengthWord(5).data(), 4, MSG_NOSIGNAL));
    }
    pollfd p{fd, POLLIN, 0};
    // Readable within 20 s means data arrived or the daemon closed the connection.
    EXPECT_EQ(1, poll(&p, 1, 20000)) << "still open";
    char byte;
    // recv returning 0 is the daemon's orderly close with no reply bytes before it.
    EXPECT_EQ(0, recv(fd, &byte, 1, MSG_DONTWAIT)) << "closed without a reply";
    close(fd);
  }
}

}  // namespace
