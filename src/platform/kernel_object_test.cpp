// Named and unnamed kernel objects with real processes and a private cvvisad
// (started once per test process): sharing, waits, lifetime learned from the
// kernel, fork, other users, and a daemon that does not answer.
#include "kernel_object.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "object_client.h"
#include "support/child_process.h"
#include "support/daemon_fixture.h"
#include "support/object_socket.h"
#include "win32.h"

namespace {

using cvtest::killChild;
using cvtest::signalFlag;
using cvtest::spawnChild;
using cvtest::waitChild;
using cvtest::waitFlag;

constexpr DWORD kHangGuardMs = 60000;  // only to turn a hang into a failure

// Machine-wide names need cvvisad: one for the whole test process, and for
// the children it spawns (they inherit its runtime directory).
class DaemonEnvironment : public testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(daemon.start()); }
  void TearDown() override { daemon.stop(); }
  cvtest::DaemonProcess daemon;
};
auto* const daemonEnvironment =
    static_cast<DaemonEnvironment*>(testing::AddGlobalTestEnvironment(new DaemonEnvironment));

LPSECURITY_ATTRIBUTES openSecurity() {
  static SECURITY_DESCRIPTOR sd;
  static SECURITY_ATTRIBUTES sa;
  InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE);
  sa = {sizeof sa, &sd, TRUE};
  return &sa;
}

// What the runtime directory holds: cvvisad's own entries only.
std::set<std::string> runtimeDirEntries() {
  std::set<std::string> entries;
  if (DIR* d = opendir(cvplat::runtimeDir().c_str())) {
    while (dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) entries.insert(e->d_name);
    }
    closedir(d);
  }
  return entries;
}

// Polls until something accepts connections on the socket file.
bool waitListening(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  for (int i = 0; i < 20000; ++i) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    bool up = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (up) return true;
    usleep(1000);
  }
  return false;
}

// Lets users other than root reach the runtime directory (the scratch
// directory is private to this user) for the life of the guard.
struct ScratchOpenToOthers {
  ScratchOpenToOthers() { chmod(cvtest::scratchDir().c_str(), 0711); }
  ~ScratchOpenToOthers() { chmod(cvtest::scratchDir().c_str(), 0700); }
};

std::string uniqueName(const std::string& tag) {
  static int serial = 0;
  return "Global\\kot." + tag + "." + std::to_string(getpid()) + "." + std::to_string(++serial);
}

// True while the process or thread is blocked in futex or futex_waitv.
bool blockedInFutex(const std::string& procPath) {
  std::ifstream in(procPath + "/syscall");
  long nr = -1;
  in >> nr;
  return nr == SYS_futex || nr == SYS_futex_waitv;
}
bool waitBlockedInFutex(const std::string& procPath) {
  for (int i = 0; i < 20000; ++i) {
    if (blockedInFutex(procPath)) return true;
    usleep(1000);
  }
  return false;
}
// The process state letter from /proc/PID/stat ('Z': exited, not yet reaped).
char processState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t end = text.rfind(')');
  return end != std::string::npos && end + 2 < text.size() ? text[end + 2] : '?';
}
std::string procOf(pid_t pid) { return "/proc/" + std::to_string(pid); }

// How many of the children are asleep in a futex wait once each has either
// gone back to sleep or exited (reaped here; reaped children are skipped).
int countAsleep(std::vector<pid_t>& children) {
  int asleep = 0;
  for (pid_t& c : children) {
    if (c <= 0) continue;
    for (int i = 0; i < 20000; ++i) {
      if (waitpid(c, nullptr, WNOHANG) == c) {
        c = -1;
        break;
      }
      if (blockedInFutex(procOf(c))) {
        ++asleep;
        break;
      }
      usleep(1000);
    }
  }
  return asleep;
}
std::string procOfThread(pid_t tid) { return "/proc/self/task/" + std::to_string(tid); }

// A counter shared with children, independent of the code under test.
class SharedCounter {
 public:
  explicit SharedCounter(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
    if (ftruncate(fd, 4096) != 0) abort();
    value_ = static_cast<std::atomic<int>*>(
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    close(fd);
  }
  ~SharedCounter() { munmap(value_, 4096); }
  std::atomic<int>& operator*() { return *value_; }
  bool waitFor(int expected) {
    for (int i = 0; i < 20000; ++i) {
      if (value_->load() >= expected) return true;
      usleep(1000);
    }
    return false;
  }

 private:
  std::atomic<int>* value_;
};

std::string counterPath(const std::string& tag) {
  return cvtest::scratchDir() + "/counter." + tag + "." + std::to_string(getpid());
}

enum class ObjKind { Event, Mutex, Semaphore, Mapping };
const char* kindName(ObjKind k) {
  switch (k) {
    case ObjKind::Event:
      return "event";
    case ObjKind::Mutex:
      return "mutex";
    case ObjKind::Semaphore:
      return "semaphore";
    case ObjKind::Mapping:
      return "mapping";
  }
  return "?";
}
ObjKind kindFromName(const std::string& s) {
  if (s == "event") return ObjKind::Event;
  if (s == "mutex") return ObjKind::Mutex;
  if (s == "semaphore") return ObjKind::Semaphore;
  return ObjKind::Mapping;
}

HANDLE createKind(ObjKind kind, const std::string& name, LPSECURITY_ATTRIBUTES sa = nullptr) {
  const char* n = name.empty() ? nullptr : name.c_str();
  switch (kind) {
    case ObjKind::Event:
      return CreateEventA(sa, TRUE, FALSE, n);
    case ObjKind::Mutex:
      return CreateMutexA(sa, FALSE, n);
    case ObjKind::Semaphore:
      return CreateSemaphoreA(sa, 0, 10, n);
    case ObjKind::Mapping:
      return CreateFileMappingA(INVALID_HANDLE_VALUE, sa, PAGE_READWRITE, 0, 4096, n);
  }
  return nullptr;
}

HANDLE openKind(ObjKind kind, const std::string& name) {
  switch (kind) {
    case ObjKind::Event:
      return OpenEventA(EVENT_ALL_ACCESS, FALSE, name.c_str());
    case ObjKind::Mutex:
      return OpenMutexA(MUTEX_ALL_ACCESS, FALSE, name.c_str());
    case ObjKind::Semaphore:
      return OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, name.c_str());
    case ObjKind::Mapping:
      return OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name.c_str());
  }
  return nullptr;
}

// Whether a live object of that kind has the name (opening it holds it only
// for the look).
bool objectExists(ObjKind kind, const std::string& name) {
  HANDLE h = openKind(kind, name);
  if (h) CloseHandle(h);
  return h != nullptr;
}

[[noreturn]] void sleepForever() {
  for (;;) pause();
}

// ---- Child roles ----------------------------------------------------------------

// args: kind, name. Creates what the parent created: must see it as existing.
CVTEST_CHILD(create_existing) {
  ObjKind kind = kindFromName(args[0]);
  SetLastError(1234);
  HANDLE h = createKind(kind, args[1]);
  if (!h) return 10;
  if (GetLastError() != ERROR_ALREADY_EXISTS) return 11;
  HANDLE o = openKind(kind, args[1]);
  if (!o) return 12;
  CloseHandle(o);
  CloseHandle(h);
  return 0;
}

// args: kind, name, flag. Creates (event: manual, set), reports, then waits to be killed.
CVTEST_CHILD(hold) {
  ObjKind kind = kindFromName(args[0]);
  HANDLE h = kind == ObjKind::Event ? CreateEventA(nullptr, TRUE, TRUE, args[1].c_str())
                                    : createKind(kind, args[1]);
  if (!h) return 10;
  if (kind == ObjKind::Mapping) {
    auto* p = static_cast<char*>(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (!p) return 11;
    memset(p, 0x5a, 4096);
  }
  if (kind == ObjKind::Semaphore) ReleaseSemaphore(h, 3, nullptr);
  signalFlag(args[2]);
  sleepForever();
}

// args: name, flag. Owns the mutex three levels deep, reports, waits to be killed.
CVTEST_CHILD(own_mutex) {
  HANDLE h = CreateMutexA(nullptr, TRUE, args[0].c_str());
  if (!h) return 10;
  if (GetLastError() == ERROR_ALREADY_EXISTS && WaitForSingleObject(h, INFINITE) != WAIT_OBJECT_0) {
    return 11;
  }
  for (int i = 0; i < 2; ++i) {
    if (WaitForSingleObject(h, 0) != WAIT_OBJECT_0) return 12;
  }
  signalFlag(args[1]);
  sleepForever();
}

// args: name. Takes the mutex (WAIT_OBJECT_0 or WAIT_ABANDONED) and releases it.
CVTEST_CHILD(take_and_release) {
  HANDLE h = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, args[0].c_str());
  if (!h) return 10;
  DWORD r = WaitForSingleObject(h, kHangGuardMs);
  if (r != WAIT_OBJECT_0 && r != WAIT_ABANDONED) return 11;
  return ReleaseMutex(h) ? 0 : 12;
}

// args: name, counter file, flag. Reports when about to wait, takes the mutex
// once; counts WAIT_ABANDONED in the counter's high half, WAIT_OBJECT_0 in its low.
CVTEST_CHILD(take_mutex) {
  HANDLE h = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, args[0].c_str());
  if (!h) return 10;
  SharedCounter counter(args[1]);
  signalFlag(args[2]);
  DWORD r = WaitForSingleObject(h, kHangGuardMs);
  if (r == WAIT_ABANDONED) {
    *counter += 0x10000;
  } else if (r == WAIT_OBJECT_0) {
    *counter += 1;
  } else {
    return 20;
  }
  if (!ReleaseMutex(h)) return 21;
  return 0;
}

// args: kind (event|semaphore), name, counter file. Waits, counts its wake.
CVTEST_CHILD(wait_once) {
  HANDLE h = openKind(kindFromName(args[0]), args[1]);
  if (!h) return 10;
  SharedCounter counter(args[2]);
  DWORD r = WaitForSingleObject(h, kHangGuardMs);
  if (r != WAIT_OBJECT_0) return 20 + static_cast<int>(r % 100);
  ++*counter;
  return 0;
}

// args: name, expected byte. Checks the parent's data, answers in the last byte.
CVTEST_CHILD(map_check) {
  HANDLE h = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, args[0].c_str());
  if (!h) return 10;
  auto* p = static_cast<unsigned char*>(MapViewOfFile(h, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
  if (!p) return 11;
  int expected = std::stoi(args[1]);
  for (int i = 0; i < 10000 - 1; ++i) {
    if (p[i] != static_cast<unsigned char>(expected + i)) return 12;
  }
  // A larger size on an existing mapping opens it at its own size.
  HANDLE bigger = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 1 << 20,
                                     args[0].c_str());
  if (!bigger || GetLastError() != ERROR_ALREADY_EXISTS) return 13;
  if (MapViewOfFile(bigger, FILE_MAP_READ, 0, 0, 20000) != nullptr) return 14;
  p[10000 - 1] = 0xee;
  UnmapViewOfFile(p);
  CloseHandle(bigger);
  CloseHandle(h);
  return 0;
}

// args: kind, name. Opens as another user; exits with the last error (0:
// opened, and a set of an event arrived).
CVTEST_CHILD(open_as_other_user) {
  if (!cvtest::becomeUser(40001)) return 99;
  HANDLE h = openKind(kindFromName(args[0]), args[1]);
  if (!h) return static_cast<int>(GetLastError());
  bool ok = kindFromName(args[0]) != ObjKind::Event || SetEvent(h);
  CloseHandle(h);
  return ok ? 0 : 98;
}

// args: runtime dir. A process whose runtime directory holds no daemon:
// machine-wide names fail and nothing is created; its own names work.
CVTEST_CHILD(no_daemon) {
  setenv("CVVISA_RUNTIME_DIR", args[0].c_str(), 1);
  if (CreateEventA(nullptr, FALSE, FALSE, "Global\\fresh") != nullptr) return 10;
  if (GetLastError() != ERROR_SERVICE_NOT_ACTIVE) return 11;
  if (OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "Global\\fresh") != nullptr) return 12;
  if (GetLastError() != ERROR_SERVICE_NOT_ACTIVE) return 13;
  struct stat st;
  if (lstat(args[0].c_str(), &st) == 0) return 14;  // never made by the library
  HANDLE own = CreateEventA(nullptr, FALSE, FALSE, "fresh");
  if (!own || GetLastError() != ERROR_SUCCESS) return 15;
  CloseHandle(own);
  return 0;
}

// args: name, iterations. Holding a handle, a second Create must see the object.
CVTEST_CHILD(churn) {
  int n = std::stoi(args[1]);
  for (int i = 0; i < n; ++i) {
    HANDLE a = CreateEventA(nullptr, TRUE, FALSE, args[0].c_str());
    if (!a) return 10;
    HANDLE b = CreateEventA(nullptr, TRUE, FALSE, args[0].c_str());
    if (!b) return 11;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return 12;
    CloseHandle(b);
    CloseHandle(a);
  }
  return 0;
}

// args: event name 1, event name 2, flag. Sets the first, waits for the flag, sets the second.
CVTEST_CHILD(set_two) {
  HANDLE a = OpenEventA(EVENT_ALL_ACCESS, FALSE, args[0].c_str());
  HANDLE b = OpenEventA(EVENT_ALL_ACCESS, FALSE, args[1].c_str());
  if (!a || !b) return 10;
  SetEvent(a);
  signalFlag(args[2] + ".a");
  if (!waitFlag(args[2])) return 11;
  SetEvent(b);
  return 0;
}

// args: kind, name. Makes the name anew: another process's names without
// "Global\\" are not this one's.
CVTEST_CHILD(create_fresh) {
  ObjKind kind = kindFromName(args[0]);
  SetLastError(1234);
  HANDLE h = createKind(kind, args[1]);
  if (!h) return 10;
  if (GetLastError() != ERROR_SUCCESS) return 11;
  CloseHandle(h);
  return 0;
}

void writePid(const std::string& path) {
  std::string temp = path + ".tmp";
  FILE* f = fopen(temp.c_str(), "w");
  if (!f) return;
  fprintf(f, "%d\n", static_cast<int>(getpid()));
  fclose(f);
  rename(temp.c_str(), path.c_str());
}

pid_t readPid(const std::string& path) {
  for (int i = 0; i < 20000; ++i) {
    std::ifstream in(path);
    int pid = 0;
    if (in >> pid && pid > 0) return pid;
    usleep(1000);
  }
  return -1;
}

// args: name, pid file, flag. Creates a set manual event, forks and exits at
// once; the forked child tells its pid, then, once told its parent is gone,
// uses the library (opens the name again, creates another) and sleeps.
CVTEST_CHILD(fork_holder) {
  HANDLE h = CreateEventA(nullptr, TRUE, TRUE, args[0].c_str());
  if (!h) return 10;
  pid_t child = fork();
  if (child < 0) return 11;
  if (child > 0) return 0;  // the parent's connection closes with it
  writePid(args[1]);
  signalFlag(args[2]);
  if (!waitFlag(args[2] + ".parent_gone")) _exit(20);
  HANDLE again = OpenEventA(EVENT_ALL_ACCESS, FALSE, args[0].c_str());
  if (!again || WaitForSingleObject(again, 0) != WAIT_OBJECT_0) _exit(21);
  HANDLE other = CreateEventA(nullptr, TRUE, FALSE, (args[0] + ".grand").c_str());
  if (!other || GetLastError() != ERROR_SUCCESS) _exit(22);
  signalFlag(args[2] + ".used");
  sleepForever();
}

// args: name, "fresh" or "connected", flag. With a 300 ms bound, a creation
// while the daemon is stopped fails in time; once the daemon has answered it
// late, the process works on, and what the late answer granted is given back.
CVTEST_CHILD(bounded_create) {
  cvplat::setObjectServiceTimeoutForTesting(300);
  const std::string& name = args[0];
  const std::string& flag = args[2];
  if (args[1] == "connected") {
    HANDLE before = CreateEventA(nullptr, TRUE, FALSE, (name + ".before").c_str());
    if (!before) return 10;
    signalFlag(flag + ".ready");
    if (!waitFlag(flag + ".stopped")) return 11;
  }
  auto start = std::chrono::steady_clock::now();
  HANDLE h = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
  auto took = std::chrono::steady_clock::now() - start;
  if (h) return 12;
  if (GetLastError() != ERROR_SEM_TIMEOUT) return 13;
  if (took > std::chrono::seconds(10)) return 14;  // not bounded
  signalFlag(flag + ".timedout");
  if (!waitFlag(flag + ".resumed")) return 15;
  HANDLE after = CreateEventA(nullptr, TRUE, FALSE, (name + ".after").c_str());
  if (!after || GetLastError() != ERROR_SUCCESS) return 16;
  // One more exchange: the daemon has taken the given-back hold by its reply.
  HANDLE again = OpenEventA(EVENT_ALL_ACCESS, FALSE, (name + ".after").c_str());
  if (!again) return 17;
  signalFlag(flag + ".done");
  if (!waitFlag(flag + ".checked")) return 18;
  return 0;
}

// args: world-openable mapping, private event, the test process's own name.
// As another user, with the raw socket: the mapping's memory can be written
// but never resized or resealed; the private event and the other process's
// own name are out of reach.
CVTEST_CHILD(other_user_raw) {
  if (!cvtest::becomeUser(40001)) return 99;
  using Op = cvtest::ObjectSocket::Op;
  using Kind = cvtest::ObjectSocket::Kind;
  cvtest::ObjectSocket socket;
  if (!socket.connected()) return 10;
  int fd = -1;
  auto reply = socket.request(Op::Open, Kind::FileMapping, args[0], &fd);
  if (reply.error != 0 || fd < 0) return 11;
  struct stat st;
  if (fstat(fd, &st) != 0 || uint64_t(st.st_size) != reply.memSize) return 12;
  if (ftruncate(fd, 0) == 0 || errno != EPERM) return 13;
  if (ftruncate(fd, st.st_size * 2) == 0 || errno != EPERM) return 14;
  if (fallocate(fd, 0, 0, st.st_size * 2) == 0) return 15;
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE) == 0) return 16;
  auto* p = static_cast<unsigned char*>(
      mmap(nullptr, st.st_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  if (p == MAP_FAILED) return 17;
  p[0] = 0x42;  // writing public memory is what public means
  munmap(p, st.st_size);
  close(fd);
  if (socket.request(Op::Open, Kind::Event, args[1]).error != ERROR_ACCESS_DENIED) return 20;
  if (socket.request(Op::Create, Kind::Event, args[1]).error != ERROR_ACCESS_DENIED) return 21;
  if (socket.request(Op::Open, Kind::Event, args[2]).error != ERROR_FILE_NOT_FOUND) return 22;
  if (OpenEventA(EVENT_ALL_ACCESS, FALSE, args[2].c_str()) != nullptr) return 23;
  if (GetLastError() != ERROR_FILE_NOT_FOUND) return 24;
  return 0;
}

// args: directory, uid, how to answer. A server on <directory>/objects
// that is not cvvisad, running as `uid`: it grants every request a memfd
// that is right ("good") or wrong ("unsealed", "size", "kind").
CVTEST_CHILD(impostor) {
  uid_t uid = static_cast<uid_t>(std::stoul(args[1]));
  if (!cvtest::becomeUser(uid)) return 99;
  const std::string& how = args[2];
  int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s/objects", args[0].c_str());
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      chmod(addr.sun_path, 0666) != 0 || listen(listener, 16) != 0) {
    return 10;
  }
  for (;;) {
    int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    cvplat::objproto::RequestHeader h{};
    char buffer[65536];
    while (recv(c, buffer, sizeof buffer, 0) >= static_cast<ssize_t>(sizeof h)) {
      memcpy(&h, buffer, sizeof h);
      if (h.op == static_cast<uint16_t>(cvtest::ObjectSocket::Op::Release)) continue;
      cvplat::objproto::Reply r{};
      r.magic = cvplat::objproto::kMagic;
      r.version = cvplat::objproto::kVersion;
      r.op = h.op;
      r.seq = h.seq;
      r.objectId = 1;
      r.kind = how == "kind" ? (h.kind + 1) % 3 : h.kind;
      r.memSize = cvplat::kSyncObjectBytes;
      int mem = memfd_create("impostor", MFD_CLOEXEC | MFD_ALLOW_SEALING);
      if (ftruncate(mem, how == "size" ? 4096 : 64) != 0) return 11;
      if (how != "unsealed") fcntl(mem, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
      cvtest::sendWithDescriptor(c, &r, sizeof r, mem);
      close(mem);
    }
    close(c);
  }
}

// args: runtime directory. Creates a machine-wide event there; exits with the
// last error (0: created).
CVTEST_CHILD(trusting_client) {
  setenv("CVVISA_RUNTIME_DIR", args[0].c_str(), 1);
  cvplat::setObjectServiceTimeoutForTesting(5000);
  HANDLE h = CreateEventA(nullptr, TRUE, FALSE, "Global\\trust");
  if (h) return 0;
  return static_cast<int>(GetLastError());
}

// ---- Lifetime -------------------------------------------------------------------

class KernelObjectKinds : public testing::TestWithParam<ObjKind> {};

TEST_P(KernelObjectKinds, SecondProcessOpensExistingAndLastCloseRemovesIt) {
  ObjKind kind = GetParam();
  std::string name = uniqueName(kindName(kind));
  SetLastError(1234);
  HANDLE h = createKind(kind, name);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);

  EXPECT_EQ(waitChild(spawnChild("create_existing", {kindName(kind), name})), 0);
  EXPECT_TRUE(objectExists(kind, name));  // the child's close was not the last

  HANDLE second = openKind(kind, name);
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(CloseHandle(h));
  EXPECT_TRUE(objectExists(kind, name));
  ASSERT_TRUE(CloseHandle(second));

  EXPECT_EQ(openKind(kind, name), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// The daemon learns of a holder's death from the kernel (its connection
// closes): the name lives while another holder lives and goes with the last,
// and a new creation of the name is a fresh object.
TEST_P(KernelObjectKinds, KilledHolderTakesOnlyItsOwnHold) {
  ObjKind kind = GetParam();
  std::string name = uniqueName(kindName(kind));
  std::string flag = name.substr(7);
  pid_t first = spawnChild("hold", {kindName(kind), name, flag});
  ASSERT_TRUE(waitFlag(flag));
  pid_t second = spawnChild("hold", {kindName(kind), name, flag + ".2"});
  ASSERT_TRUE(waitFlag(flag + ".2"));
  HANDLE h = createKind(kind, name);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  CloseHandle(h);

  killChild(first);
  EXPECT_TRUE(objectExists(kind, name)) << "the second holder still lives";
  killChild(second);
  EXPECT_FALSE(objectExists(kind, name)) << "the last holder died: the name is gone";
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  // Created again: a fresh object, not the dead ones' state.
  h = createKind(kind, name);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  switch (kind) {
    case ObjKind::Event:
    case ObjKind::Semaphore:
      EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
      break;
    case ObjKind::Mutex:
      EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
      break;
    case ObjKind::Mapping: {
      auto* p = static_cast<unsigned char*>(MapViewOfFile(h, FILE_MAP_READ, 0, 0, 0));
      ASSERT_NE(p, nullptr);
      for (int i = 0; i < 4096; ++i) ASSERT_EQ(p[i], 0) << i;
      UnmapViewOfFile(p);
      break;
    }
  }
  CloseHandle(h);
  EXPECT_FALSE(objectExists(kind, name));
}

INSTANTIATE_TEST_SUITE_P(All, KernelObjectKinds,
                         testing::Values(ObjKind::Event, ObjKind::Mutex, ObjKind::Semaphore,
                                         ObjKind::Mapping),
                         [](const auto& info) { return std::string(kindName(info.param)); });

TEST(KernelObjectLifetime, ConcurrentCreateAndCloseNeverSplitsAnObject) {
  std::string name = uniqueName("churn");
  std::vector<pid_t> children;
  for (int i = 0; i < 3; ++i) children.push_back(spawnChild("churn", {name, "300"}));
  for (pid_t c : children) EXPECT_EQ(waitChild(c, 120000), 0);
  EXPECT_FALSE(objectExists(ObjKind::Event, name));
}

// A forked child holds what its parent held, on a standing of its own: the
// parent may exit at once, and the child goes on using the library.
TEST(KernelObjectLifetime, ForkedChildKeepsTheObjectsAfterItsParentExits) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // the orphan becomes ours to reap
  std::string name = uniqueName("fork");
  std::string flag = name.substr(7);
  std::string pidFile = cvtest::scratchDir() + "/pid." + flag;
  pid_t parent = spawnChild("fork_holder", {name, pidFile, flag});
  EXPECT_EQ(waitChild(parent), 0);
  ASSERT_TRUE(waitFlag(flag));
  pid_t child = readPid(pidFile);
  ASSERT_GT(child, 0);

  SetLastError(0);
  HANDLE h = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS) << "the child keeps it alive";
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0) << "the parent's object, as it set it";
  CloseHandle(h);
  signalFlag(flag + ".parent_gone");
  EXPECT_TRUE(waitFlag(flag + ".used"));
  EXPECT_TRUE(objectExists(ObjKind::Event, name + ".grand"));

  killChild(child);
  EXPECT_FALSE(objectExists(ObjKind::Event, name));
  EXPECT_FALSE(objectExists(ObjKind::Event, name + ".grand"));
}

// A daemon that stops answering (SIGSTOP) fails a creation at the client's
// bound, for a new client and for one already connected; once it answers
// again the client works on, and what the failed creation got late is given
// back.
TEST(KernelObjectDaemon, StoppedDaemonFailsCreationWithinTheBound) {
  pid_t daemon = daemonEnvironment->daemon.pid();
  struct Resume {
    pid_t pid;
    ~Resume() { kill(pid, SIGCONT); }
  } resume{daemon};
  for (const char* mode : {"fresh", "connected"}) {
    SCOPED_TRACE(mode);
    std::string name = uniqueName(std::string("stopped.") + mode);
    std::string flag = name.substr(7);
    pid_t child = -1;
    if (std::string(mode) == "connected") {
      child = spawnChild("bounded_create", {name, mode, flag});
      ASSERT_TRUE(waitFlag(flag + ".ready"));
    }
    ASSERT_EQ(kill(daemon, SIGSTOP), 0);
    if (child < 0) {
      child = spawnChild("bounded_create", {name, mode, flag});
    } else {
      signalFlag(flag + ".stopped");
    }
    EXPECT_TRUE(waitFlag(flag + ".timedout"));
    ASSERT_EQ(kill(daemon, SIGCONT), 0);
    // Answered in turn: once ours is, the child's late answer is on its way.
    EXPECT_FALSE(objectExists(ObjKind::Event, name + ".probe"));
    signalFlag(flag + ".resumed");
    EXPECT_TRUE(waitFlag(flag + ".done"));
    EXPECT_FALSE(objectExists(ObjKind::Event, name)) << "the late creation was given back";
    EXPECT_TRUE(objectExists(ObjKind::Event, name + ".after"));
    signalFlag(flag + ".checked");
    EXPECT_EQ(waitChild(child), 0);
  }
}

TEST(KernelObjectLifetime, UnnamedObjectsArePrivate) {
  for (const char* name : {static_cast<const char*>(nullptr), ""}) {
    HANDLE a = CreateEventA(nullptr, TRUE, FALSE, name);
    HANDLE b = CreateEventA(nullptr, TRUE, FALSE, name);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    SetEvent(a);
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);  // two objects, not one
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
    HANDLE m = CreateMutexA(nullptr, TRUE, name);
    HANDLE s = CreateSemaphoreA(nullptr, 1, 1, name);
    HANDLE f = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 100, name);
    ASSERT_NE(m, nullptr);
    ASSERT_NE(s, nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(ReleaseMutex(m));
    for (HANDLE h : {a, b, m, s, f}) EXPECT_TRUE(CloseHandle(h));
  }
}

// ---- Names and kinds --------------------------------------------------------------

// Names are kept whole, whatever they hold; machine-wide ones are found by
// other processes, the others are each process's own. Nothing of it appears
// in the runtime directory.
TEST(KernelObjectNames, AnyCharacterMakesItsOwnObject) {
  std::string tag = std::to_string(getpid());
  std::string longA = "Global\\" + std::string(1100, 'a') + tag;
  std::string longB = "Global\\" + std::string(1100, 'a') + tag + "b";
  std::set<std::string> before = runtimeDirEntries();
  // Pairs that an encoding or a case-folding could confuse must stay distinct objects.
  std::vector<std::string> names = {
      "Global\\X" + tag,
      "global\\X" + tag,
      "Global\\x" + tag,
      "X" + tag,
      "Local\\X" + tag,
      "Global\\a/b" + tag,
      "a/b" + tag,
      "a\\b" + tag,
      "Global\\..",
      "..",
      ".",
      "../../escape" + tag,
      "Global\\../../escape" + tag,
      "%25" + tag,
      "Global\\\xc3\xa9\xff\x01" + tag,
      "\xc3\xa9" + tag,
      longA,
      longB,
      "Global\\" + std::string(32767 - 7 - tag.size(), 'm') + tag,
  };
  std::vector<HANDLE> handles;
  for (const auto& n : names) {
    SetLastError(1234);
    HANDLE h = CreateEventA(nullptr, TRUE, FALSE, n.c_str());
    ASSERT_NE(h, nullptr) << n.substr(0, 40);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << n.substr(0, 40);  // no two names met
    handles.push_back(h);
  }
  EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, ("Global\\" + std::string(32761, 'm')).c_str()),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
  for (const auto& n : names) {
    bool machineWide = cvplat::isMachineWideName(n);
    const char* role = machineWide ? "create_existing" : "create_fresh";
    EXPECT_EQ(waitChild(spawnChild(role, {"event", n})), 0) << n.substr(0, 40);
  }
  EXPECT_EQ(runtimeDirEntries(), before);
  for (HANDLE h : handles) CloseHandle(h);
}

TEST(KernelObjectNames, SameNameOtherKindIsInvalidHandle) {
  const ObjKind kinds[] = {ObjKind::Event, ObjKind::Mutex, ObjKind::Semaphore, ObjKind::Mapping};
  for (ObjKind existing : kinds) {
    std::string name = uniqueName("kind");
    HANDLE h = createKind(existing, name);
    ASSERT_NE(h, nullptr);
    for (ObjKind other : kinds) {
      if (other == existing) continue;
      SCOPED_TRACE(std::string(kindName(existing)) + " as " + kindName(other));
      EXPECT_EQ(createKind(other, name), nullptr);
      EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
      EXPECT_EQ(openKind(other, name), nullptr);
      EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    CloseHandle(h);
    EXPECT_EQ(openKind(existing, name), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  }
}

TEST(KernelObjectNames, HandleOfAnotherKindIsRefused) {
  HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
  HANDLE mapping =
      CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 10, nullptr);
  EXPECT_FALSE(SetEvent(mutex));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(ReleaseSemaphore(mutex, 1, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(MapViewOfFile(mutex, FILE_MAP_READ, 0, 0, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(WaitForSingleObject(mapping, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(0x7ff0), 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(mutex);
  CloseHandle(mapping);
}

// ---- Security ----------------------------------------------------------------------

// A present, null DACL lets every user open the object; anything else keeps
// it to its creator (and root).
TEST(KernelObjectSecurity, WhoMayOpenFollowsTheDescriptor) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  ScratchOpenToOthers reach;
  SECURITY_DESCRIPTOR realDacl, noDacl;
  int someAcl = 0;
  InitializeSecurityDescriptor(&realDacl, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(&realDacl, TRUE, &someAcl, FALSE);
  InitializeSecurityDescriptor(&noDacl, SECURITY_DESCRIPTOR_REVISION);
  SECURITY_ATTRIBUTES realSa{sizeof realSa, &realDacl, FALSE};
  SECURITY_ATTRIBUTES noDaclSa{sizeof noDaclSa, &noDacl, FALSE};
  SECURITY_ATTRIBUTES noDescriptor{sizeof noDescriptor, nullptr, FALSE};
  struct Case {
    const char* what;
    LPSECURITY_ATTRIBUTES sa;
    int otherUserOpens;  // the child's exit code: 0 or the last error
  } cases[] = {
      {"null dacl", openSecurity(), 0},
      {"no attributes", nullptr, int(ERROR_ACCESS_DENIED)},
      {"no descriptor", &noDescriptor, int(ERROR_ACCESS_DENIED)},
      {"real dacl", &realSa, int(ERROR_ACCESS_DENIED)},
      {"dacl not present", &noDaclSa, int(ERROR_ACCESS_DENIED)},
  };
  for (const auto& c : cases) {
    for (ObjKind kind : {ObjKind::Event, ObjKind::Mapping}) {
      SCOPED_TRACE(std::string(c.what) + " " + kindName(kind));
      std::string name = uniqueName("who");
      HANDLE h = createKind(kind, name, c.sa);
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(waitChild(spawnChild("open_as_other_user", {kindName(kind), name})),
                c.otherUserOpens);
      if (kind == ObjKind::Event) {
        // The other user's SetEvent arrived exactly when it could open it.
        EXPECT_EQ(WaitForSingleObject(h, 0), c.otherUserOpens == 0 ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
      }
      CloseHandle(h);
    }
  }
}

TEST(KernelObjectSecurity, WithoutTheDaemonMachineWideNamesFailAndNothingIsCreated) {
  std::string dir = cvtest::scratchDir() + "/absent/run";
  EXPECT_EQ(waitChild(spawnChild("no_daemon", {dir})), 0);
}

// With the descriptor in hand another user still cannot shrink, grow or
// reseal an object's memory (every mapping of it would fault); it cannot
// reach a private object, nor a name without "Global\\" at all.
TEST(KernelObjectSecurity, AnotherUserCannotResizeMemoryNorReachPrivateOrOwnNames) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  ScratchOpenToOthers reach;
  std::string mapping = uniqueName("public");
  std::string secret = uniqueName("secret");
  std::string own = "own." + std::to_string(getpid());
  HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, openSecurity(), PAGE_READWRITE, 0, 8192,
                                mapping.c_str());
  HANDLE e = CreateEventA(nullptr, TRUE, FALSE, secret.c_str());
  HANDLE o = CreateEventA(openSecurity(), TRUE, FALSE, own.c_str());
  ASSERT_NE(m, nullptr);
  ASSERT_NE(e, nullptr);
  ASSERT_NE(o, nullptr);
  auto* view = static_cast<unsigned char*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(waitChild(spawnChild("other_user_raw", {mapping, secret, own})), 0);
  // Still all there: no fault on the last byte of the view.
  EXPECT_EQ(view[0], 0x42);
  view[8191] = 1;
  EXPECT_EQ(view[8191], 1);
  UnmapViewOfFile(view);
  for (HANDLE h : {m, e, o}) CloseHandle(h);
}

// The client believes only a daemon that runs as the owner of the runtime
// directory, in a directory nobody else may replace entries of, and maps
// only memory that is sealed and of the size and kind it asked for.
TEST(KernelObjectSecurity, ClientTrustsOnlyTheDirectoryOwnersDaemonAndSoundMemory) {
  uid_t self = geteuid();
  struct Case {
    const char* what;
    mode_t mode;      // of the runtime directory, owned by this user
    bool viaLink;     // the runtime directory is a symbolic link to it
    uid_t serverUid;  // who serves the socket
    const char* how;  // what the server hands out
    int result;       // the client's exit code: 0 or the last error
  } cases[] = {
      {"the owner's server, sound memory", 0755, false, self, "good", 0},
      {"sticky directory others may write", 01777, false, self, "good", int(ERROR_ACCESS_DENIED)},
      {"another user's server", 0755, false, 40001, "good", int(ERROR_ACCESS_DENIED)},
      {"directory others may write", 0777, false, self, "good", int(ERROR_ACCESS_DENIED)},
      {"directory reached through a link", 0755, true, self, "good", int(ERROR_ACCESS_DENIED)},
      {"memory not sealed", 0755, false, self, "unsealed", int(ERROR_INVALID_DATA)},
      {"memory of another size", 0755, false, self, "size", int(ERROR_INVALID_DATA)},
      {"another kind", 0755, false, self, "kind", int(ERROR_INVALID_DATA)},
  };
  ScratchOpenToOthers reach;
  int serial = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.serverUid != self && self != 0) {
      GTEST_SKIP() << "needs root to run a server as another user";
    }
    std::string base = cvtest::scratchDir() + "/trust" + std::to_string(++serial);
    std::string dir = base + "/run";
    ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
    // Open to every server while it binds; then the mode of the case.
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    pid_t server = spawnChild("impostor", {dir, std::to_string(c.serverUid), c.how});
    ASSERT_TRUE(waitListening(dir + "/objects"));
    ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
    std::string clientDir = dir;
    if (c.viaLink) {
      clientDir = base + "/link";
      ASSERT_EQ(symlink(dir.c_str(), clientDir.c_str()), 0);
    }
    EXPECT_EQ(waitChild(spawnChild("trusting_client", {clientDir})), c.result);
    killChild(server);
  }
}

TEST(KernelObjectSecurity, DescriptorCalls) {
  SECURITY_DESCRIPTOR sd;
  EXPECT_FALSE(InitializeSecurityDescriptor(&sd, 2));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
  EXPECT_FALSE(sd.DaclPresent);
  ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE));
  EXPECT_TRUE(sd.DaclPresent);
  EXPECT_EQ(sd.Dacl, nullptr);
}

// ---- Mutexes --------------------------------------------------------------------------

// A forked child starts owning nothing and never shares its parent's hold on
// a mutex, whether the parent owns it or only keeps its lock after a release.
TEST(KernelObjectMutex, ForkedChildSharesNoOwnershipWithItsParent) {
  for (bool parentOwns : {true, false}) {
    SCOPED_TRACE(parentOwns ? "the parent owns it" : "the parent released it");
    std::string name = uniqueName("forkmutex");
    HANDLE m = CreateMutexA(nullptr, FALSE, name.c_str());
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    if (!parentOwns) ASSERT_TRUE(ReleaseMutex(m));
    pid_t child = fork();
    if (child == 0) {
      DWORD r = WaitForSingleObject(m, 200);
      if (parentOwns) _exit(r == WAIT_TIMEOUT ? 0 : 10 + int(r));
      if (r != WAIT_OBJECT_0) _exit(20 + int(r));
      // Now the child's: the parent must not get it.
      cvtest::signalFlag(name.substr(7) + ".taken");
      if (!cvtest::waitFlag(name.substr(7) + ".checked")) _exit(30);
      _exit(ReleaseMutex(m) ? 0 : 31);
    }
    ASSERT_GT(child, 0);
    if (!parentOwns) {
      ASSERT_TRUE(cvtest::waitFlag(name.substr(7) + ".taken"));
      EXPECT_EQ(WaitForSingleObject(m, 100), WAIT_TIMEOUT);
      cvtest::signalFlag(name.substr(7) + ".checked");
    }
    EXPECT_EQ(cvtest::waitChild(child), 0);
    if (parentOwns) EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_EQ(WaitForSingleObject(m, kHangGuardMs), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(m));
    CloseHandle(m);
  }
}

TEST(KernelObjectMutex, RecursiveAndOwnedByOneThread) {
  std::string name = uniqueName("mutex");
  HANDLE m = CreateMutexA(nullptr, TRUE, name.c_str());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // recursion
  std::thread other([&] {
    HANDLE again = CreateMutexA(nullptr, TRUE, name.c_str());  // exists: not acquired
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(ReleaseMutex(again));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(again, 30), WAIT_TIMEOUT);
    CloseHandle(again);
  });
  other.join();
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_FALSE(ReleaseMutex(m));
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  std::thread taker([&] {
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(m));
  });
  taker.join();
  CloseHandle(m);
}

// The owner (three levels deep) dies while a waiter is blocked: the waiter is
// woken without help from the dead owner, told WAIT_ABANDONED once, and owns the
// mutex one level deep.
TEST(KernelObjectMutex, OwnerDeathGivesBlockedWaiterAbandonedOnce) {
  enum class Death { ThreadExits, ThreadClosesHandleThenExits, ProcessKilled, ProcessZombie };
  const struct {
    Death death;
    const char* what;
  } cases[] = {
      {Death::ThreadExits, "thread exits"},
      {Death::ThreadClosesHandleThenExits, "thread closes its handle, then exits"},
      {Death::ProcessKilled, "process killed and reaped"},
      {Death::ProcessZombie, "process killed, not yet reaped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bool process = c.death == Death::ProcessKilled || c.death == Death::ProcessZombie;
    std::string name = uniqueName("abandon");
    HANDLE m = CreateMutexA(openSecurity(), FALSE, name.c_str());
    ASSERT_NE(m, nullptr);
    pid_t child = -1;
    std::atomic<bool> owned{false}, exit{false};
    std::thread owner;
    if (process) {
      child = spawnChild("own_mutex", {name, name.substr(7)});
      ASSERT_TRUE(waitFlag(name.substr(7)));
    } else {
      owner = std::thread([&] {
        HANDLE own = m;
        if (c.death == Death::ThreadClosesHandleThenExits) {
          own = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, name.c_str());
        }
        for (int i = 0; i < 3; ++i) EXPECT_EQ(WaitForSingleObject(own, 0), WAIT_OBJECT_0);
        if (own != m) {  // still owned after the close
          EXPECT_TRUE(CloseHandle(own));
        }
        owned = true;
        while (!exit) usleep(1000);
      });  // ends without ReleaseMutex
      while (!owned) usleep(1000);
    }
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT);  // a live owner keeps it

    std::atomic<pid_t> tid{0};
    DWORD result = 0;
    std::thread waiter([&] {
      tid = static_cast<pid_t>(syscall(SYS_gettid));
      result = WaitForSingleObject(m, kHangGuardMs);
      if (result != WAIT_ABANDONED) return;
      EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // recursion, not abandoned again
      EXPECT_TRUE(ReleaseMutex(m));
      EXPECT_TRUE(ReleaseMutex(m));
      // One level deep after the takeover, not the dead owner's three.
      EXPECT_FALSE(ReleaseMutex(m));
      EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    });
    while (tid.load() == 0) usleep(1000);
    EXPECT_TRUE(waitBlockedInFutex(procOfThread(tid)));
    switch (c.death) {
      case Death::ProcessKilled:
        killChild(child);
        break;
      case Death::ProcessZombie:
        ASSERT_EQ(kill(child, SIGKILL), 0);
        break;
      default:
        exit = true;
        owner.join();
    }
    waiter.join();
    EXPECT_EQ(result, WAIT_ABANDONED);
    if (c.death == Death::ProcessZombie) {
      EXPECT_EQ(processState(child), 'Z');  // it was found dead before anyone reaped it
      EXPECT_EQ(waitChild(child), 128 + SIGKILL);
    }
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // free, and normal again
    EXPECT_TRUE(ReleaseMutex(m));
    CloseHandle(m);
  }
}

// Whatever any process writes into a mutex's shared memory, ownership stays
// where the kernel keeps it: a write neither pins a free mutex to someone
// nor frees one that a live process owns. (Hints in it may at worst make
// the next owner hear WAIT_ABANDONED.)
TEST(KernelObjectMutex, NothingWrittenIntoItsMemoryDecidesWhoOwnsIt) {
  std::string name = uniqueName("forged");
  HANDLE m = CreateMutexA(openSecurity(), FALSE, name.c_str());
  ASSERT_NE(m, nullptr);
  // The memory itself, as any process that opens the mutex may write it.
  cvtest::ObjectSocket socket;
  int fd = -1;
  ASSERT_EQ(
      socket.request(cvtest::ObjectSocket::Op::Open, cvtest::ObjectSocket::Kind::Mutex, name, &fd)
          .error,
      0u);
  auto* memory = static_cast<uint32_t*>(
      mmap(nullptr, cvplat::kSyncObjectBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  close(fd);
  ASSERT_NE(memory, MAP_FAILED);
  std::atomic<pid_t> liveTid{0};
  std::atomic<bool> stop{false};
  std::thread live([&] {
    liveTid = static_cast<pid_t>(syscall(SYS_gettid));
    while (!stop) usleep(1000);
  });
  while (liveTid.load() == 0) usleep(1000);
  const uint32_t words = cvplat::kSyncObjectBytes / 4;
  const struct {
    const char* what;
    uint32_t value;  // written into every word
  } forgeries[] = {
      {"zeros", 0},
      {"all ones", 0xffffffffu},
      {"a live thread's TID", uint32_t(liveTid.load())},
      {"this thread's TID", uint32_t(syscall(SYS_gettid))},
      {"the init process", 1},
  };
  std::string flag = name.substr(7);
  pid_t owner = spawnChild("own_mutex", {name, flag});
  ASSERT_TRUE(waitFlag(flag));
  for (const auto& f : forgeries) {
    SCOPED_TRACE(f.what);
    for (uint32_t i = 0; i < words; ++i) memory[i] = f.value;
    EXPECT_EQ(WaitForSingleObject(m, 100), WAIT_TIMEOUT) << "the live owner keeps it";
  }
  killChild(owner);  // dies owning it
  EXPECT_EQ(WaitForSingleObject(m, kHangGuardMs), WAIT_ABANDONED);
  EXPECT_TRUE(ReleaseMutex(m));
  for (const auto& f : forgeries) {
    SCOPED_TRACE(f.what);
    for (uint32_t i = 0; i < words; ++i) memory[i] = f.value;
    // Nobody owns it: a thread of another process that asks gets it in time,
    // and so does this one after it.
    EXPECT_EQ(waitChild(spawnChild("take_and_release", {name})), 0);
    DWORD mine = WaitForSingleObject(m, kHangGuardMs);
    EXPECT_TRUE(mine == WAIT_OBJECT_0 || mine == WAIT_ABANDONED) << mine;
    EXPECT_TRUE(ReleaseMutex(m));
  }
  stop = true;
  live.join();
  munmap(memory, cvplat::kSyncObjectBytes);
  CloseHandle(m);
}

// Waiters of both kinds, blocked and polling, in this process and in others,
// meet a dead owner's mutex together: exactly one of them is told it was
// abandoned, the others take it normally in turn.
TEST(KernelObjectMutex, WaitersRacingForAbandonedMutexSeeAbandonedExactlyOnce) {
  constexpr int kBlockedThreads = 2, kPollingThreads = 4, kChildren = 2;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::string name = uniqueName("race");
    std::string flag = name.substr(7);
    HANDLE m = CreateMutexA(nullptr, FALSE, name.c_str());
    ASSERT_NE(m, nullptr);
    pid_t owner = spawnChild("own_mutex", {name, flag});
    ASSERT_TRUE(waitFlag(flag));
    std::string counterFile = counterPath(flag);
    SharedCounter counter(counterFile);  // abandoned << 16 | normal

    std::vector<pid_t> children;
    for (int i = 0; i < kChildren; ++i) {
      std::string ready = flag + ".c" + std::to_string(i);
      children.push_back(spawnChild("take_mutex", {name, counterFile, ready}));
      ASSERT_TRUE(waitFlag(ready));
      ASSERT_TRUE(waitBlockedInFutex(procOf(children.back())));
    }
    auto count = [&](DWORD r) {
      if (r == WAIT_ABANDONED) {
        *counter += 0x10000;
      } else if (r == WAIT_OBJECT_0) {
        *counter += 1;
      } else {
        ADD_FAILURE() << "wait result " << r;
        return;
      }
      EXPECT_TRUE(ReleaseMutex(m));
    };
    std::vector<std::thread> threads;
    std::atomic<pid_t> tids[kBlockedThreads] = {};
    for (int i = 0; i < kBlockedThreads; ++i) {
      threads.emplace_back([&, i] {
        tids[i] = static_cast<pid_t>(syscall(SYS_gettid));
        count(WaitForSingleObject(m, kHangGuardMs));
      });
    }
    for (auto& t : tids) {
      while (t.load() == 0) usleep(1000);
      ASSERT_TRUE(waitBlockedInFutex(procOfThread(t.load())));
    }
    // The pollers start together once the owner is dead, so that they look at
    // the dead owner's word at the same moment.
    std::atomic<bool> go{false};
    for (int i = 0; i < kPollingThreads; ++i) {
      threads.emplace_back([&] {
        while (!go) {
        }
        DWORD r = WAIT_TIMEOUT;
        auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHangGuardMs);
        while (r == WAIT_TIMEOUT && std::chrono::steady_clock::now() < giveUp) {
          r = WaitForSingleObject(m, 0);
        }
        count(r);
      });
    }
    killChild(owner);
    go = true;
    for (auto& t : threads) t.join();
    for (pid_t c : children) EXPECT_EQ(waitChild(c), 0);
    EXPECT_EQ(*counter >> 16, 1);
    EXPECT_EQ(*counter & 0xffff, kBlockedThreads + kPollingThreads + kChildren - 1);
    CloseHandle(m);
  }
}

// ---- Events ------------------------------------------------------------------------------

TEST(KernelObjectEvent, ManualResetStaysSetAcrossProcesses) {
  std::string name = uniqueName("manual");
  HANDLE e = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
  ASSERT_NE(e, nullptr);
  SharedCounter counter(counterPath(name.substr(7)));
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    children.push_back(spawnChild("wait_once", {"event", name, counterPath(name.substr(7))}));
    ASSERT_TRUE(waitBlockedInFutex(procOf(children.back())));
  }
  ASSERT_TRUE(SetEvent(e));
  for (pid_t c : children) EXPECT_EQ(waitChild(c), 0);
  EXPECT_EQ(*counter, 2);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(ResetEvent(e));
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  CloseHandle(e);
}

// A set on a set event and a reset on a reset one change nothing: two sets
// release an auto-reset event once.
TEST(KernelObjectEvent, RepeatedSetOrResetChangesNothing) {
  const struct {
    BOOL manual;
    DWORD secondLook;  // after two sets and one successful wait
  } cases[] = {{TRUE, WAIT_OBJECT_0}, {FALSE, WAIT_TIMEOUT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manual ? "manual" : "auto");
    HANDLE e = CreateEventA(nullptr, c.manual, FALSE, uniqueName("again").c_str());
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(ResetEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(e));
    EXPECT_TRUE(SetEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e, 0), c.secondLook);
    EXPECT_TRUE(SetEvent(e));
    EXPECT_TRUE(ResetEvent(e));
    EXPECT_TRUE(ResetEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    // After the idle calls a set still wakes a sleeper.
    std::atomic<pid_t> tid{0};
    DWORD result = 0;
    std::thread waiter([&] {
      tid = static_cast<pid_t>(syscall(SYS_gettid));
      result = WaitForSingleObject(e, kHangGuardMs);
    });
    while (tid.load() == 0) usleep(1000);
    ASSERT_TRUE(waitBlockedInFutex(procOfThread(tid)));
    EXPECT_TRUE(SetEvent(e));
    waiter.join();
    EXPECT_EQ(result, WAIT_OBJECT_0);
    CloseHandle(e);
  }
}

TEST(KernelObjectEvent, AutoResetReleasesOneWaiterPerSet) {
  std::string name = uniqueName("auto");
  HANDLE e = CreateEventA(nullptr, FALSE, FALSE, name.c_str());
  ASSERT_NE(e, nullptr);
  SharedCounter counter(counterPath(name.substr(7)));
  std::vector<pid_t> children;
  for (int i = 0; i < 3; ++i) {
    children.push_back(spawnChild("wait_once", {"event", name, counterPath(name.substr(7))}));
    ASSERT_TRUE(waitBlockedInFutex(procOf(children.back())));
  }
  for (int set = 1; set <= 3; ++set) {
    ASSERT_TRUE(SetEvent(e));
    ASSERT_TRUE(counter.waitFor(set));
    // The others are asleep again (or never woke): the signal was taken once.
    EXPECT_EQ(countAsleep(children), 3 - set);
    EXPECT_EQ(*counter, set);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);  // nothing left over
  }
  CloseHandle(e);
}

// Every set must reach a waiter that is just going to sleep: a hand-off of
// many rounds between two threads, where each side sets right as the other
// arrives. A lost wake shows as a wait that times out (the bound only catches
// a hang).
TEST(KernelObjectEvent, HandOffNeverLosesASet) {
  HANDLE ping = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE pong = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(ping, nullptr);
  ASSERT_NE(pong, nullptr);
  constexpr int kRounds = 20000;
  std::atomic<int> childLost{0};
  std::thread other([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (WaitForSingleObject(ping, 10000) != WAIT_OBJECT_0) ++childLost;
      SetEvent(pong);
    }
  });
  int lost = 0;
  for (int i = 0; i < kRounds; ++i) {
    SetEvent(ping);
    if (WaitForSingleObject(pong, 10000) != WAIT_OBJECT_0) ++lost;
  }
  other.join();
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(childLost.load(), 0);
  CloseHandle(ping);
  CloseHandle(pong);
}

TEST(KernelObjectEvent, KilledWaiterDoesNotSwallowTheNextSet) {
  for (BOOL manual : {FALSE, TRUE}) {
    std::string name = uniqueName("killedwaiter");
    HANDLE e = CreateEventA(nullptr, manual, FALSE, name.c_str());
    ASSERT_NE(e, nullptr);
    SharedCounter counter(counterPath(name.substr(7)));
    *counter = 0;
    pid_t victim = spawnChild("wait_once", {"event", name, counterPath(name.substr(7))});
    ASSERT_TRUE(waitBlockedInFutex(procOf(victim)));
    killChild(victim);
    pid_t waiter = spawnChild("wait_once", {"event", name, counterPath(name.substr(7))});
    ASSERT_TRUE(waitBlockedInFutex(procOf(waiter)));
    ASSERT_TRUE(SetEvent(e));
    EXPECT_EQ(waitChild(waiter), 0) << "manual " << manual;
    // A second round with the stale waiter count: still no hang, no lost wake.
    waiter = spawnChild("wait_once", {"event", name, counterPath(name.substr(7))});
    if (!manual) {
      ASSERT_TRUE(waitBlockedInFutex(procOf(waiter)));
      ASSERT_TRUE(SetEvent(e));
    }
    EXPECT_EQ(waitChild(waiter), 0) << "manual " << manual;
    CloseHandle(e);
  }
}

TEST(KernelObjectEvent, PulseReleasesCurrentWaitersAndLeavesItReset) {
  struct Case {
    BOOL manual;
    int released;
  } cases[] = {{TRUE, 3}, {FALSE, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manual ? "manual" : "auto");
    HANDLE e = CreateEventA(nullptr, c.manual, FALSE, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(PulseEvent(e));  // nobody waits: nothing stays behind
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);

    std::atomic<int> woke{0};
    std::atomic<pid_t> tids[3] = {};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
      waiters.emplace_back([&, i] {
        tids[i] = static_cast<pid_t>(syscall(SYS_gettid));
        if (WaitForSingleObject(e, kHangGuardMs) == WAIT_OBJECT_0) ++woke;
      });
    }
    for (auto& t : tids) {
      while (t.load() == 0) usleep(1000);
      ASSERT_TRUE(waitBlockedInFutex(procOfThread(t.load())));
    }
    ASSERT_TRUE(PulseEvent(e));
    while (woke.load() < c.released) usleep(1000);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);  // left reset
    // Those not released are still waiting; a set releases them.
    for (int i = c.released; i < 3; ++i) ASSERT_TRUE(SetEvent(e));
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woke.load(), 3);
    CloseHandle(e);
  }
  // Pulsing a set manual event resets it.
  HANDLE e = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  EXPECT_TRUE(PulseEvent(e));
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  CloseHandle(e);
}

// ---- Timeouts --------------------------------------------------------------------------

TEST(KernelObjectWait, UnsignalledObjectsTimeOut) {
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, uniqueName("t").c_str());
  HANDLE semaphore = CreateSemaphoreA(nullptr, 0, 1, uniqueName("t").c_str());
  HANDLE mutex = CreateMutexA(nullptr, FALSE, uniqueName("t").c_str());
  std::atomic<bool> held{false}, release{false};
  std::thread holder([&] {
    WaitForSingleObject(mutex, INFINITE);
    held = true;
    while (!release) usleep(1000);
    ReleaseMutex(mutex);
  });
  while (!held) usleep(1000);
  for (HANDLE h : {event, semaphore, mutex}) {
    for (DWORD ms : {DWORD(0), DWORD(1), DWORD(40)})
      EXPECT_EQ(WaitForSingleObject(h, ms), WAIT_TIMEOUT);
  }
  release = true;
  holder.join();
  for (HANDLE h : {event, semaphore, mutex}) CloseHandle(h);
}

// ---- Semaphores ---------------------------------------------------------------------------

TEST(KernelObjectSemaphore, CountsUpToItsMaximum) {
  EXPECT_EQ(CreateSemaphoreA(nullptr, 0, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(CreateSemaphoreA(nullptr, 4, 3, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  std::string name = uniqueName("sem");
  HANDLE s = CreateSemaphoreA(nullptr, 2, 3, name.c_str());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
  LONG previous = -1;
  EXPECT_FALSE(ReleaseSemaphore(s, 4, &previous));
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
  EXPECT_EQ(previous, -1);
  EXPECT_TRUE(ReleaseSemaphore(s, 2, &previous));
  EXPECT_EQ(previous, 0);
  EXPECT_FALSE(ReleaseSemaphore(s, 2, &previous));
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
  EXPECT_TRUE(ReleaseSemaphore(s, 1, &previous));
  EXPECT_EQ(previous, 2);
  EXPECT_FALSE(ReleaseSemaphore(s, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);

  // Waiters in other processes: a release of two wakes two of three.
  SharedCounter counter(counterPath(name.substr(7)));
  std::vector<pid_t> children;
  for (int i = 0; i < 3; ++i) {
    children.push_back(spawnChild("wait_once", {"semaphore", name, counterPath(name.substr(7))}));
    ASSERT_TRUE(waitBlockedInFutex(procOf(children.back())));
  }
  EXPECT_TRUE(ReleaseSemaphore(s, 2, nullptr));
  ASSERT_TRUE(counter.waitFor(2));
  EXPECT_EQ(countAsleep(children), 1);
  EXPECT_EQ(*counter, 2);
  EXPECT_TRUE(ReleaseSemaphore(s, 1, nullptr));
  for (pid_t c : children) {
    if (c > 0) {
      EXPECT_EQ(waitChild(c), 0);
    }
  }
  EXPECT_EQ(*counter, 3);
  CloseHandle(s);
}

// ---- File mappings -------------------------------------------------------------------------

TEST(KernelObjectMapping, WrittenInOneProcessReadInAnother) {
  std::string name = uniqueName("map");
  HANDLE h = CreateFileMappingA(INVALID_HANDLE_VALUE, openSecurity(), PAGE_READWRITE, 0, 10000,
                                name.c_str());
  ASSERT_NE(h, nullptr);
  auto* p = static_cast<unsigned char*>(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(p[i], 0) << "not zero-filled at " << i;
  for (int i = 0; i < 10000; ++i) p[i] = static_cast<unsigned char>(7 + i);
  EXPECT_EQ(waitChild(spawnChild("map_check", {name, "7"})), 0);
  EXPECT_EQ(p[10000 - 1], 0xee);

  // A view at an offset that is not page aligned sees the same bytes.
  auto* q = static_cast<unsigned char*>(MapViewOfFile(h, FILE_MAP_READ, 0, 5001, 100));
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(memcmp(q, p + 5001, 100), 0);
  EXPECT_FALSE(UnmapViewOfFile(q + 1));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(UnmapViewOfFile(q));
  EXPECT_FALSE(UnmapViewOfFile(q));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  // Views past the end are refused.
  EXPECT_EQ(MapViewOfFile(h, FILE_MAP_READ, 0, 10000, 0), nullptr);
  EXPECT_EQ(MapViewOfFile(h, FILE_MAP_READ, 0, 9000, 1001), nullptr);
  EXPECT_EQ(MapViewOfFile(h, 0, 0, 0, 0), nullptr);

  // The view outlives the handle, also the last one.
  ASSERT_TRUE(CloseHandle(h));
  EXPECT_FALSE(objectExists(ObjKind::Mapping, name));
  p[42] = 1;
  EXPECT_EQ(p[43], static_cast<unsigned char>(7 + 43));
  EXPECT_TRUE(UnmapViewOfFile(p));
}

TEST(KernelObjectMapping, ArgumentsChecked) {
  int fakeFile = 3;
  EXPECT_EQ(CreateFileMappingA(&fakeFile, nullptr, PAGE_READWRITE, 0, 10, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0, nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  std::string name = uniqueName("map0");
  EXPECT_EQ(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0, name.c_str()),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(objectExists(ObjKind::Mapping, name));
  int local = 0;
  EXPECT_FALSE(UnmapViewOfFile(&local));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// ---- Waiting for several objects ------------------------------------------------------------

TEST(KernelObjectWaitMultiple, AnyTakesOnlyTheSignalledOne) {
  HANDLE e[2] = {CreateEventA(nullptr, FALSE, FALSE, uniqueName("any").c_str()),
                 CreateEventA(nullptr, FALSE, FALSE, uniqueName("any").c_str())};
  EXPECT_EQ(WaitForMultipleObjects(2, e, FALSE, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForMultipleObjects(2, e, FALSE, 30), WAIT_TIMEOUT);
  SetEvent(e[1]);
  EXPECT_EQ(WaitForMultipleObjects(2, e, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForSingleObject(e[1], 0), WAIT_TIMEOUT);  // consumed
  // A sleeper is woken by either.
  for (int which : {0, 1}) {
    std::atomic<pid_t> tid{0};
    DWORD result = 0;
    std::thread waiter([&] {
      tid = static_cast<pid_t>(syscall(SYS_gettid));
      result = WaitForMultipleObjects(2, e, FALSE, kHangGuardMs);
    });
    while (tid.load() == 0) usleep(1000);
    ASSERT_TRUE(waitBlockedInFutex(procOfThread(tid)));
    SetEvent(e[which]);
    waiter.join();
    EXPECT_EQ(result, WAIT_OBJECT_0 + which);
  }
  for (HANDLE h : e) CloseHandle(h);
}

TEST(KernelObjectWaitMultiple, AllConsumesNothingUntilAllAreSignalled) {
  std::string n1 = uniqueName("all"), n2 = uniqueName("all");
  HANDLE e[2] = {CreateEventA(nullptr, FALSE, FALSE, n1.c_str()),
                 CreateEventA(nullptr, FALSE, FALSE, n2.c_str())};
  SetEvent(e[0]);
  EXPECT_EQ(WaitForMultipleObjects(2, e, TRUE, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForMultipleObjects(2, e, TRUE, 30), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(e[0], 0), WAIT_OBJECT_0);  // still there until now
  SetEvent(e[0]);
  SetEvent(e[1]);
  EXPECT_EQ(WaitForMultipleObjects(2, e, TRUE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(e[0], 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(e[1], 0), WAIT_TIMEOUT);

  // Another process sets them one after the other while we sleep.
  std::string flag = n2.substr(7);
  std::atomic<pid_t> tid{0};
  std::thread waiter([&] {
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    EXPECT_EQ(WaitForMultipleObjects(2, e, TRUE, kHangGuardMs), WAIT_OBJECT_0);
  });
  while (tid.load() == 0) usleep(1000);
  ASSERT_TRUE(waitBlockedInFutex(procOfThread(tid)));
  pid_t child = spawnChild("set_two", {n1, n2, flag});
  ASSERT_TRUE(waitFlag(flag + ".a"));
  // The waiter went back to sleep without taking the first one.
  ASSERT_TRUE(waitBlockedInFutex(procOfThread(tid)));
  EXPECT_EQ(WaitForSingleObject(e[0], 0), WAIT_OBJECT_0);
  SetEvent(e[0]);
  signalFlag(flag);
  waiter.join();
  EXPECT_EQ(waitChild(child), 0);
  EXPECT_EQ(WaitForSingleObject(e[0], 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(e[1], 0), WAIT_TIMEOUT);

  HANDLE same[2] = {e[0], e[0]};
  EXPECT_EQ(WaitForMultipleObjects(2, same, TRUE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  for (HANDLE h : e) CloseHandle(h);
}

// A multi-object wait sleeps on a held mutex's futex word, and the mutex's
// release or its owner's death ends the sleep.
TEST(KernelObjectWaitMultiple, SleepsOnHeldMutexUntilReleaseOrOwnerDeath) {
  const struct {
    bool waitAll;
    bool ownerDies;
    DWORD expected;
  } cases[] = {
      {false, false, WAIT_OBJECT_0 + 1},
      {false, true, WAIT_ABANDONED_0 + 1},
      {true, false, WAIT_OBJECT_0},
      {true, true, WAIT_ABANDONED_0 + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "all " << c.waitAll << " dies " << c.ownerDies);
    // Set for wait-all, so that only the mutex keeps the waiter asleep.
    HANDLE event = CreateEventA(nullptr, TRUE, c.waitAll, uniqueName("mw").c_str());
    HANDLE mutex = CreateMutexA(nullptr, FALSE, uniqueName("mw").c_str());
    HANDLE both[2] = {event, mutex};
    std::atomic<bool> owned{false}, finish{false};
    std::thread owner([&] {
      EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
      owned = true;
      while (!finish) usleep(1000);
      if (!c.ownerDies) {
        EXPECT_TRUE(ReleaseMutex(mutex));
      }
    });
    while (!owned) usleep(1000);
    std::atomic<pid_t> tid{0};
    DWORD result = 0;
    std::thread waiter([&] {
      tid = static_cast<pid_t>(syscall(SYS_gettid));
      result = WaitForMultipleObjects(2, both, c.waitAll, kHangGuardMs);
      if (result == c.expected) {
        EXPECT_TRUE(ReleaseMutex(mutex));
      }
    });
    while (tid.load() == 0) usleep(1000);
    EXPECT_TRUE(waitBlockedInFutex(procOfThread(tid)));
    finish = true;
    owner.join();
    waiter.join();
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(mutex));
    for (HANDLE h : both) CloseHandle(h);
  }
}

TEST(KernelObjectWaitMultiple, MixedKindsAndErrors) {
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE semaphore = CreateSemaphoreA(nullptr, 1, 1, nullptr);
  HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
  std::thread([&] { WaitForSingleObject(mutex, 0); }).join();  // owner thread gone
  HANDLE any[2] = {event, mutex};
  EXPECT_EQ(WaitForMultipleObjects(2, any, FALSE, 0), WAIT_ABANDONED_0 + 1);
  EXPECT_TRUE(ReleaseMutex(mutex));
  HANDLE all[3] = {semaphore, mutex, event};
  EXPECT_EQ(WaitForMultipleObjects(3, all, TRUE, 0), WAIT_TIMEOUT);
  SetEvent(event);
  EXPECT_EQ(WaitForMultipleObjects(3, all, TRUE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(ReleaseMutex(mutex));

  EXPECT_EQ(WaitForMultipleObjects(0, all, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS + 1, all, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  HANDLE bad[2] = {event, reinterpret_cast<HANDLE>(0x7ff0)};
  EXPECT_EQ(WaitForMultipleObjects(2, bad, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  for (HANDLE h : {event, semaphore, mutex}) CloseHandle(h);
}

}  // namespace
