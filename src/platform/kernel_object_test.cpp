#include "kernel_object.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kernel_object_name.h"
#include "support/child_process.h"
#include "win32.h"

namespace {

using cvtest::killChild;
using cvtest::signalFlag;
using cvtest::spawnChild;
using cvtest::waitChild;
using cvtest::waitFlag;

constexpr DWORD kHangGuardMs = 60000;  // only to turn a hang into a failure

LPSECURITY_ATTRIBUTES openSecurity() {
  static SECURITY_DESCRIPTOR sd;
  static SECURITY_ATTRIBUTES sa;
  InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE);
  sa = {sizeof sa, &sd, TRUE};
  return &sa;
}

std::string objectDir() { return cvplat::runtimeDir() + "/obj"; }
std::string objectPath(const std::string& name) {
  return objectDir() + "/" + cvplat::objectFileName(name);
}
bool objectFileExists(const std::string& name) {
  return access(objectPath(name).c_str(), F_OK) == 0;
}

std::vector<std::string> objectFiles() {
  std::vector<std::string> files;
  if (DIR* d = opendir(objectDir().c_str())) {
    while (dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) files.push_back(e->d_name);
    }
    closedir(d);
  }
  return files;
}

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

// args: name. Opens as an unprivileged user; exits with the last error (0: opened).
CVTEST_CHILD(open_as_nobody) {
  if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) return 99;
  HANDLE h = OpenEventA(EVENT_ALL_ACCESS, FALSE, args[0].c_str());
  if (h) {
    bool ok = SetEvent(h);
    CloseHandle(h);
    return ok ? 0 : 98;
  }
  return static_cast<int>(GetLastError());
}

// args: runtime dir, umask (octal). First use of a fresh namespace.
CVTEST_CHILD(fresh_namespace) {
  setenv("CVVISA_RUNTIME_DIR", args[0].c_str(), 1);
  umask(static_cast<mode_t>(std::stoi(args[1], nullptr, 8)));
  HANDLE h = CreateEventA(nullptr, FALSE, FALSE, "Global\\fresh");
  if (!h) return 10;
  struct stat dir, obj;
  if (stat(args[0].c_str(), &dir) != 0 || stat((args[0] + "/obj").c_str(), &obj) != 0) return 11;
  if ((dir.st_mode & 07777) != 01777) return 12;
  if ((obj.st_mode & 07777) != 01777) return 13;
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

// ---- Lifetime -------------------------------------------------------------------

class KernelObjectKinds : public testing::TestWithParam<ObjKind> {};

TEST_P(KernelObjectKinds, SecondProcessOpensExistingAndLastCloseRemovesIt) {
  ObjKind kind = GetParam();
  std::string name = uniqueName(kindName(kind));
  SetLastError(1234);
  HANDLE h = createKind(kind, name);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_TRUE(objectFileExists(name));

  EXPECT_EQ(waitChild(spawnChild("create_existing", {kindName(kind), name})), 0);
  EXPECT_TRUE(objectFileExists(name));  // the child's close was not the last

  HANDLE second = openKind(kind, name);
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(CloseHandle(h));
  EXPECT_TRUE(objectFileExists(name));
  ASSERT_TRUE(CloseHandle(second));
  EXPECT_FALSE(objectFileExists(name));

  EXPECT_EQ(openKind(kind, name), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_P(KernelObjectKinds, KilledLastHolderLeavesStaleFileThatIsRecycledAndSwept) {
  ObjKind kind = GetParam();
  std::string name = uniqueName(kindName(kind));
  std::string flag = name.substr(7);
  pid_t child = spawnChild("hold", {kindName(kind), name, flag});
  ASSERT_TRUE(waitFlag(flag));
  HANDLE h = createKind(kind, name);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  CloseHandle(h);
  killChild(child);
  ASSERT_TRUE(objectFileExists(name));  // nobody removed it, but nobody holds it

  // Create again: a fresh object, not the dead one's state.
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
  EXPECT_FALSE(objectFileExists(name));

  // Killed again; this time the sweep removes it, and a live object survives the sweep.
  std::string live = uniqueName("live");
  HANDLE keep = createKind(kind, live);
  ASSERT_NE(keep, nullptr);
  child = spawnChild("hold", {kindName(kind), name, flag + ".2"});
  ASSERT_TRUE(waitFlag(flag + ".2"));
  killChild(child);
  EXPECT_EQ(cvplat::sweepStaleObjects(), 1);
  EXPECT_FALSE(objectFileExists(name));
  EXPECT_TRUE(objectFileExists(live));
  CloseHandle(keep);

  // A stale file is not an object: Open* does not find it.
  child = spawnChild("hold", {kindName(kind), name, flag + ".3"});
  ASSERT_TRUE(waitFlag(flag + ".3"));
  killChild(child);
  EXPECT_EQ(openKind(kind, name), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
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
  EXPECT_FALSE(objectFileExists(name));
}

TEST(KernelObjectLifetime, UnnamedObjectsArePrivateAndLeaveNoFile) {
  size_t before = objectFiles().size();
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
    EXPECT_EQ(objectFiles().size(), before);
    EXPECT_TRUE(ReleaseMutex(m));
    for (HANDLE h : {a, b, m, s, f}) EXPECT_TRUE(CloseHandle(h));
  }
}

// ---- Names and kinds --------------------------------------------------------------

TEST(KernelObjectNames, AnyCharacterMakesItsOwnObjectInsideTheNamespace) {
  std::string tag = std::to_string(getpid());
  std::string longA = "Global\\" + std::string(1100, 'a') + tag;
  std::string longB = "Global\\" + std::string(1100, 'a') + tag + "b";
  // Pairs that an encoding could confuse must stay distinct objects.
  std::vector<std::string> names = {
      "Global\\X" + tag,
      "X" + tag,
      "Local\\X" + tag,
      "a/b" + tag,
      "a\\b" + tag,
      "a%2Fb" + tag,
      "a%5Cb" + tag,
      "..",
      ".",
      "../../escape" + tag,
      "%" + tag,
      "%25" + tag,
      "\xc3\xa9\xff\x01" + tag,
      "\xc3\xa9" + tag,
      longA,
      longB,
  };
  std::vector<HANDLE> handles;
  for (const auto& n : names) {
    SetLastError(1234);
    HANDLE h = CreateEventA(nullptr, TRUE, FALSE, n.c_str());
    ASSERT_NE(h, nullptr) << n;
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << n;  // no two names met
    handles.push_back(h);
  }
  std::vector<std::string> files = objectFiles();
  for (const auto& n : names) {
    std::string file = cvplat::objectFileName(n);
    EXPECT_LE(file.size(), 255u);
    EXPECT_NE(std::find(files.begin(), files.end(), file), files.end()) << n;
    // Another process finds each one by its name.
    EXPECT_EQ(waitChild(spawnChild("create_existing", {"event", n})), 0) << n;
  }
  struct stat st;
  EXPECT_NE(stat((cvplat::runtimeDir() + "/escape" + tag).c_str(), &st), 0);
  EXPECT_NE(stat((cvtest::scratchDir() + "/escape" + tag).c_str(), &st), 0);
  for (HANDLE h : handles) CloseHandle(h);
}

TEST(KernelObjectNames, HashedFileHoldingAnotherNameIsRefused) {
  std::string a = "Global\\" + std::string(1200, 'q') + "A" + std::to_string(getpid());
  std::string b = "Global\\" + std::string(1200, 'q') + "B" + std::to_string(getpid());
  HANDLE h = CreateEventA(nullptr, TRUE, FALSE, a.c_str());
  ASSERT_NE(h, nullptr);
  // Make b's file name point at a's live object, as a hash collision would.
  ASSERT_EQ(link(objectPath(a).c_str(), objectPath(b).c_str()), 0);
  EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, b.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  EXPECT_EQ(OpenEventA(EVENT_ALL_ACCESS, FALSE, b.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  unlink(objectPath(b).c_str());
  CloseHandle(h);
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

TEST(KernelObjectSecurity, FileModeFollowsDescriptorWhateverTheUmask) {
  SECURITY_DESCRIPTOR realDacl, noDacl;
  int someAcl = 0;
  InitializeSecurityDescriptor(&realDacl, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(&realDacl, TRUE, &someAcl, FALSE);
  InitializeSecurityDescriptor(&noDacl, SECURITY_DESCRIPTOR_REVISION);
  SECURITY_ATTRIBUTES realSa{sizeof realSa, &realDacl, FALSE};
  SECURITY_ATTRIBUTES noDaclSa{sizeof noDaclSa, &noDacl, FALSE};
  struct Case {
    const char* what;
    LPSECURITY_ATTRIBUTES sa;
    mode_t mode;
  } cases[] = {
      {"null dacl", openSecurity(), 0666},
      {"no attributes", nullptr, 0600},
      {"real dacl", &realSa, 0600},
      {"dacl not present", &noDaclSa, 0600},
  };
  for (mode_t mask : {mode_t(022), mode_t(077), mode_t(0)}) {
    mode_t old = umask(mask);
    for (const auto& c : cases) {
      for (ObjKind kind : {ObjKind::Event, ObjKind::Mapping}) {
        SCOPED_TRACE(std::string(c.what) + " " + kindName(kind) + " umask " + std::to_string(mask));
        std::string name = uniqueName("mode");
        HANDLE h = createKind(kind, name, c.sa);
        ASSERT_NE(h, nullptr);
        struct stat st;
        ASSERT_EQ(stat(objectPath(name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        CloseHandle(h);
      }
    }
    umask(old);
  }
}

TEST(KernelObjectSecurity, FreshNamespaceIsSharedAndSticky) {
  for (const char* mask : {"077", "022"}) {
    std::string dir = cvtest::scratchDir() + "/fresh" + mask + "/run";
    EXPECT_EQ(waitChild(spawnChild("fresh_namespace", {dir, mask})), 0) << mask;
  }
}

TEST(KernelObjectSecurity, OtherUserOpensOnlyTheOpenDescriptor) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  // The scratch directory is private to this user; let the other user reach the namespace.
  ASSERT_EQ(chmod(cvtest::scratchDir().c_str(), 0711), 0);
  std::string open = uniqueName("open");
  std::string closed = uniqueName("closed");
  HANDLE a = CreateEventA(openSecurity(), TRUE, FALSE, open.c_str());
  HANDLE b = CreateEventA(nullptr, TRUE, FALSE, closed.c_str());
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(waitChild(spawnChild("open_as_nobody", {open})), 0);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);  // the other user's SetEvent arrived
  EXPECT_EQ(waitChild(spawnChild("open_as_nobody", {closed})), int(ERROR_ACCESS_DENIED));
  CloseHandle(a);
  CloseHandle(b);
  chmod(cvtest::scratchDir().c_str(), 0700);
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

// The word names its owner by TID and start time: a live thread keeps the
// mutex; a thread that ended, or a live one that started at another time (a
// dead owner's TID handed out again), has abandoned it.
TEST(KernelObjectMutex, OwnerIsKnownByTidAndStartTime) {
  std::string name = uniqueName("ownerid");
  HANDLE m = CreateMutexA(nullptr, FALSE, name.c_str());
  ASSERT_NE(m, nullptr);
  int fd = open(objectPath(name).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  void* map =
      mmap(nullptr, sizeof(cvplat::ObjectHeader), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  ASSERT_NE(map, MAP_FAILED);
  auto* word =
      &reinterpret_cast<cvplat::MutexState*>(static_cast<cvplat::ObjectHeader*>(map)->state)->word;

  std::atomic<pid_t> liveTid{0}, endedTid{0};
  std::atomic<bool> stop{false};
  std::thread live([&] {
    liveTid = static_cast<pid_t>(syscall(SYS_gettid));
    while (!stop) usleep(1000);
  });
  std::thread([&] { endedTid = static_cast<pid_t>(syscall(SYS_gettid)); }).join();
  while (liveTid.load() == 0) usleep(1000);
  uint32_t liveId = cvplat::mutexOwnerId(liveTid);
  ASSERT_EQ(liveId & cvplat::kMutexTidMask, static_cast<uint32_t>(liveTid.load()));
  uint32_t tag = liveId >> cvplat::kMutexTagShift;
  ASSERT_NE(tag, 0u);  // /proc is readable here
  // The tag comes from the thread's start time, field 22 of its stat line.
  {
    std::ifstream stat("/proc/self/task/" + std::to_string(liveTid.load()) + "/stat");
    std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22; ++i) fields >> field;
    EXPECT_EQ(tag, std::stoull(field) % 511 + 1) << line;
  }
  uint32_t otherStart = (tag % 511 + 1) << cvplat::kMutexTagShift | uint32_t(liveTid.load());

  const struct {
    const char* what;
    uint32_t owner;
    DWORD expected;
  } cases[] = {
      {"live thread", liveId, WAIT_TIMEOUT},
      {"live thread, start time unknown", uint32_t(liveTid.load()), WAIT_TIMEOUT},
      {"TID of a live thread that started at another time", otherStart, WAIT_ABANDONED},
      {"ended thread", uint32_t(endedTid.load()) | (1u << cvplat::kMutexTagShift), WAIT_ABANDONED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    word->store(c.owner);
    EXPECT_EQ(WaitForSingleObject(m, 0), c.expected);
    if (c.expected == WAIT_ABANDONED) {
      EXPECT_TRUE(ReleaseMutex(m));
      EXPECT_EQ(word->load(), 0u);
    }
    word->store(0);
  }
  stop = true;
  live.join();
  munmap(map, sizeof(cvplat::ObjectHeader));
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
        for (int polls = 0; polls < 1000000 && r == WAIT_TIMEOUT; ++polls) {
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
  EXPECT_FALSE(objectFileExists(name));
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
  EXPECT_FALSE(objectFileExists(name));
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
