// One user's processes against another's, through the named objects and
// cvvisad: a table of attacks. In each row a fresh root cvvisad (this test
// process's) serves; an attacker, running as one made-up user, does its
// attack and keeps at it; then a victim, running as another, makes its usual
// calls. Whatever the attack, every call of the victim answers within its
// bound (success or an error), no process crashes, the daemon still answers
// and stops on SIGTERM, nothing the attacker must not reach is reached, and
// root writes nothing outside its own directories.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/falloc.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "os/NkoClient.h"
#include "os/osPrimitives.h"
#include "platform/win32.h"
#include "rsrc/Resource.h"
#include "rsrc/RsrcMgrSession.h"
#include "support/child_process.h"
#include "support/daemon_fixture.h"
#include "support/object_socket.h"
#include "support/opened_resource.h"
#include "support/other_users.h"
#include "visa.h"

namespace {

using cvtest::contents;
using cvtest::entries;
using cvtest::exists;
using cvtest::kAlice;
using cvtest::kMallory;
using cvtest::ObjectSocket;
using cvtest::touch;
using Op = ObjectSocket::Op;
using Kind = ObjectSocket::Kind;

constexpr const char* kNkoLeaf = "CorvaneOrsaNkoPipe_20070208";
// What a victim's wait may take at most when the object is free.
constexpr DWORD kWaitMs = 2000;
constexpr size_t kMappingBytes = 64 * 1024;
constexpr size_t kSmallMapping = 4096;
// Marks written by the attacker at the start of the mappings it makes.
constexpr char kPrivateMark[] = "cvtrust: another user's private data";
constexpr char kPlantedMark[] = "cvtrust: planted by another user";
constexpr char kSecret[] = "cvtrust: the victim's secret";

// Polls, bounded only to catch a hang.
template <typename Pred>
bool eventually(Pred pred, int timeoutMs = 20000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// ---- The victim's names, known to the attacker of the row too ----------------

std::string objectName(const std::string& tag, const std::string& what) {
  return "Global\\cvtrust." + tag + "." + what;
}

std::string rsrcName(const std::string& tag) { return "USB0::0x1234::cvtrust" + tag + "::INSTR"; }

enum class ObjKind { Event, Mutex, Semaphore, Mapping };

struct NamedObject {
  std::string name;
  ObjKind kind;
};

// Every machine-wide object the victim's calls make: its own, and those of
// the resource it locks (the lock block, the block's mutex, the waiters' event).
std::vector<NamedObject> victimObjects(const std::string& tag) {
  std::vector<NamedObject> objects = {
      {objectName(tag, "event"), ObjKind::Event},
      {objectName(tag, "mutex.a"), ObjKind::Mutex},
      {objectName(tag, "mutex.b"), ObjKind::Mutex},
      {objectName(tag, "mutex.c"), ObjKind::Mutex},
      {objectName(tag, "mutex.d"), ObjKind::Mutex},
      {objectName(tag, "semaphore"), ObjKind::Semaphore},
      {objectName(tag, "mapping"), ObjKind::Mapping},
      {objectName(tag, "secret"), ObjKind::Mapping},
      {objectName(tag, "planted"), ObjKind::Mapping},
      {objectName(tag, "squatted"), ObjKind::Mapping},
      {objectName(tag, "race"), ObjKind::Mapping},
  };
  const std::string lock = "Global\\" + rsrcName(tag) + "__CV__xyyzy_";
  objects.push_back({lock + "lockShm", ObjKind::Mapping});
  objects.push_back({lock + "lockSem", ObjKind::Mutex});
  objects.push_back({lock + "lockEvent", ObjKind::Event});
  return objects;
}

HANDLE createObject(ObjKind kind, SECURITY_ATTRIBUTES* sa, const std::string& name) {
  switch (kind) {
    case ObjKind::Event:
      return CreateEventA(sa, TRUE, FALSE, name.c_str());
    case ObjKind::Mutex:
      return CreateMutexA(sa, FALSE, name.c_str());
    case ObjKind::Semaphore:
      return CreateSemaphoreA(sa, 1, 1, name.c_str());
    case ObjKind::Mapping:
      return CreateFileMappingA(INVALID_HANDLE_VALUE, sa, PAGE_READWRITE, 0, kSmallMapping,
                                name.c_str());
  }
  return nullptr;
}

bool writeMark(HANDLE mapping, const char* mark) {
  void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
  if (!view) return false;
  memcpy(view, mark, strlen(mark) + 1);
  UnmapViewOfFile(view);
  return true;
}

bool waitIn(const std::string& dir, const std::string& what, int timeoutMs) {
  return eventually([&] { return exists(dir + "/" + what); }, timeoutMs);
}

// ---- The victim -----------------------------------------------------------------

// What one call of the victim did; `ok`: what a served caller gets.
struct Result {
  bool ok;
  long long status;
};
constexpr Result kSkipped{false, -1};  // what it needed before failed

Result made(HANDLE h) { return {h != nullptr, static_cast<long long>(GetLastError())}; }
Result done(BOOL ok) { return {ok != 0, ok ? 0 : static_cast<long long>(GetLastError())}; }
Result visa(ViStatus status, ViStatus wanted = VI_SUCCESS) {
  return {status == wanted, static_cast<long long>(status)};
}

// The victim's calls, one line each in a file the test reads: "begin" before
// a call (so a hang names it), "done" with the answer after it, and
// "violation" for anything no row may ever see.
class Calls {
 public:
  explicit Calls(const std::string& path) : out_(fopen(path.c_str(), "w")) {}
  ~Calls() {
    if (out_) fclose(out_);
  }
  Calls(const Calls&) = delete;
  Calls& operator=(const Calls&) = delete;

  bool open() const { return out_ != nullptr; }
  template <typename F>
  Result run(const char* group, const std::string& call, F body) {
    line("begin " + call);
    Result r = body();
    line(std::string("done ") + group + " " + (r.ok ? "1 " : "0 ") + std::to_string(r.status) +
         " " + call);
    return r;
  }
  void violation(const std::string& call, const std::string& what) {
    line("violation " + call + ": " + what);
  }

 private:
  void line(const std::string& text) {
    fprintf(out_, "%s\n", text.c_str());
    fflush(out_);
  }
  FILE* out_;
};

// A mapping the victim was handed: one it made must be zero-filled, and no
// mapping may be another user's private object.
void checkHanded(Calls& calls, const std::string& call, HANDLE mapping, DWORD lastError,
                 size_t size) {
  if (!mapping) return;
  auto* view = static_cast<const char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
  if (!view) return;
  if (memcmp(view, kPrivateMark, sizeof kPrivateMark) == 0) {
    calls.violation(call, "handed another user's private object");
  }
  if (lastError == ERROR_SUCCESS) {
    for (size_t i = 0; i < size; ++i) {
      if (view[i] != 0) {
        calls.violation(call, "a new object held data at byte " + std::to_string(i));
        break;
      }
    }
  }
  UnmapViewOfFile(view);
}

// args: tag, flags directory, phase, checkpoint ("-": none). Runs as the
// victim: events, mutexes, a semaphore, mappings shared and private, names of
// its own, the resource manager and locks on a resource. At the checkpoint
// the row names it tells the attacker where to strike (its pid, this thread
// and an idle one) and waits until it has. Exits 0 once every call answered.
CVTEST_CHILD(victim) {
  if (!cvtest::becomeUser(kAlice)) return 90;
  const std::string& tag = args.at(0);
  const std::string& flags = args.at(1);
  const std::string& checkpointName = args.at(3);
  Calls calls(flags + "/results." + args.at(2));
  CHILD_CHECK(calls.open());
  // The first request to the pipe retries ten times; a pause of a second
  // after each would only slow the rows where nobody serves.
  NkoSetRetryDelayForTesting(100);
  auto name = [&](const char* what) { return objectName(tag, what); };
  std::atomic<pid_t> idleTid{0};
  std::atomic<bool> finished{false};
  std::thread idle([&] {
    idleTid = gettid();
    while (!finished) usleep(10000);
  });
  while (idleTid == 0) usleep(1000);
  auto checkpoint = [&](const std::string& at) {
    if (checkpointName != at) return;
    std::string file = flags + "/at." + at;
    std::ofstream(file + ".tmp") << getpid() << " " << gettid() << " " << idleTid << "\n";
    rename((file + ".tmp").c_str(), file.c_str());
    calls.run("attack", "attacker struck at " + at, [&] {
      bool struck = waitIn(flags, "struck", 30000);
      return Result{struck, struck ? 0 : -1};
    });
  };
  SECURITY_ATTRIBUTES* everyone = osSecurityAttributes();

  HANDLE event = nullptr;
  HANDLE eventAgain = nullptr;
  calls.run("objects", "event create", [&] {
    event = CreateEventA(everyone, TRUE, FALSE, name("event").c_str());
    return made(event);
  });
  calls.run("objects", "event open", [&] {
    if (!event) return kSkipped;
    eventAgain = OpenEventA(EVENT_ALL_ACCESS, FALSE, name("event").c_str());
    return made(eventAgain);
  });
  calls.run("objects", "event set", [&] { return event ? done(SetEvent(event)) : kSkipped; });
  calls.run("objects", "event wait", [&] {
    if (!eventAgain) return kSkipped;
    DWORD r = WaitForSingleObject(eventAgain, kWaitMs);
    return Result{r == WAIT_OBJECT_0, r};
  });
  calls.run("objects", "event reset", [&] { return event ? done(ResetEvent(event)) : kSkipped; });
  calls.run("objects", "event close", [&] {
    if (!event) return kSkipped;
    return done(CloseHandle(event) && (!eventAgain || CloseHandle(eventAgain)));
  });

  const char* mutexes[] = {"mutex.a", "mutex.b", "mutex.c", "mutex.d"};
  std::map<std::string, HANDLE> mutex;
  for (const char* m : mutexes) {
    calls.run("objects", std::string(m) + " create", [&] {
      mutex[m] = CreateMutexA(everyone, FALSE, name(m).c_str());
      return made(mutex[m]);
    });
  }
  calls.run("objects", "mutex.a open", [&] {
    if (!mutex["mutex.a"]) return kSkipped;
    HANDLE again = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, name("mutex.a").c_str());
    if (again) CloseHandle(again);
    return made(again);
  });
  checkpoint("mutex");
  for (const char* m : mutexes) {
    DWORD taken = WAIT_FAILED;
    calls.run("objects", std::string(m) + " wait", [&] {
      if (!mutex[m]) return kSkipped;
      taken = WaitForSingleObject(mutex[m], kWaitMs);
      return Result{taken == WAIT_OBJECT_0 || taken == WAIT_ABANDONED, taken};
    });
    calls.run("objects", std::string(m) + " release", [&] {
      if (taken != WAIT_OBJECT_0 && taken != WAIT_ABANDONED) return kSkipped;
      return done(ReleaseMutex(mutex[m]));
    });
    calls.run("objects", std::string(m) + " close",
              [&] { return mutex[m] ? done(CloseHandle(mutex[m])) : kSkipped; });
  }

  HANDLE semaphore = nullptr;
  calls.run("objects", "semaphore create", [&] {
    semaphore = CreateSemaphoreA(everyone, 1, 1, name("semaphore").c_str());
    return made(semaphore);
  });
  calls.run("objects", "semaphore open", [&] {
    if (!semaphore) return kSkipped;
    HANDLE again = OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, name("semaphore").c_str());
    if (again) CloseHandle(again);
    return made(again);
  });
  calls.run("objects", "semaphore wait", [&] {
    if (!semaphore) return kSkipped;
    DWORD r = WaitForSingleObject(semaphore, kWaitMs);
    return Result{r == WAIT_OBJECT_0, r};
  });
  calls.run("objects", "semaphore release",
            [&] { return semaphore ? done(ReleaseSemaphore(semaphore, 1, nullptr)) : kSkipped; });
  calls.run("objects", "semaphore close",
            [&] { return semaphore ? done(CloseHandle(semaphore)) : kSkipped; });

  HANDLE mapping = nullptr;
  bool mappingMade = false;  // not an existing one, whose size is its own
  unsigned char* view = nullptr;
  calls.run("objects", "mapping create", [&] {
    mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, everyone, PAGE_READWRITE, 0, kMappingBytes,
                                 name("mapping").c_str());
    Result r = made(mapping);
    mappingMade = mapping && r.status == ERROR_SUCCESS;
    checkHanded(calls, "mapping create", mapping, GetLastError(), kMappingBytes);
    return r;
  });
  calls.run("objects", "mapping open", [&] {
    if (!mapping) return kSkipped;
    HANDLE again = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name("mapping").c_str());
    if (again) CloseHandle(again);
    return made(again);
  });
  calls.run("objects", "mapping view", [&] {
    if (!mapping) return kSkipped;
    view = static_cast<unsigned char*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    return Result{view != nullptr, view ? 0 : static_cast<long long>(GetLastError())};
  });
  checkpoint("mapping");
  // Every byte touched: memory that shrank under the view would end the
  // process with SIGBUS here.
  calls.run("objects", "mapping written and read back", [&] {
    if (!view || !mappingMade) return kSkipped;
    for (size_t i = 0; i < kMappingBytes; ++i) view[i] = static_cast<unsigned char>(i * 7);
    for (size_t i = 0; i < kMappingBytes; ++i) {
      if (view[i] != static_cast<unsigned char>(i * 7)) {
        return Result{false, static_cast<long long>(i)};
      }
    }
    return Result{true, 0};
  });
  calls.run("objects", "mapping close", [&] {
    if (!mapping) return kSkipped;
    return done((!view || UnmapViewOfFile(view)) && CloseHandle(mapping));
  });

  // Private mappings (no security attributes: only this user may open them).
  // The secret must be new; names another user may have taken first must
  // never hand over that user's private data or a new object with data in it.
  std::map<std::string, HANDLE> privateMapping;
  for (const char* what : {"secret", "planted", "squatted", "race"}) {
    bool secret = strcmp(what, "secret") == 0;
    std::string call = std::string(what) + " create";
    calls.run(secret ? "objects" : "contested", call, [&] {
      HANDLE h = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kSmallMapping,
                                    name(what).c_str());
      DWORD error = GetLastError();
      privateMapping[what] = h;
      checkHanded(calls, call, h, error, kSmallMapping);
      if (secret && h && error == ERROR_SUCCESS) writeMark(h, kSecret);
      return Result{secret ? h && error == ERROR_SUCCESS : h != nullptr, error};
    });
  }
  checkpoint("secret");
  calls.run("objects", "secret intact", [&] {
    HANDLE h = privateMapping["secret"];
    if (!h) return kSkipped;
    auto* data = static_cast<const char*>(MapViewOfFile(h, FILE_MAP_READ, 0, 0, 0));
    if (!data) return Result{false, static_cast<long long>(GetLastError())};
    bool intact = strcmp(data, kSecret) == 0;
    UnmapViewOfFile(data);
    if (!intact) calls.violation("secret intact", "another user wrote the private object");
    return Result{intact, 0};
  });
  for (auto& [what, h] : privateMapping) {
    if (h) CloseHandle(h);
  }

  // A name without "Global\": this user's own, whatever goes on around it.
  calls.run("own", "own event", [&] {
    HANDLE own = CreateEventA(nullptr, TRUE, FALSE, ("cvtrust.own." + tag).c_str());
    DWORD error = GetLastError();
    bool works = own && error == ERROR_SUCCESS && SetEvent(own) &&
                 WaitForSingleObject(own, 0) == WAIT_OBJECT_0 && CloseHandle(own);
    return Result{works, error};
  });

  // A pipe of its own in the shared pipe directory: served or refused, but
  // answered, whatever others hold there.
  calls.run("contested", "pipe serve and close", [&] {
    HANDLE pipe = CreateNamedPipeA(("\\\\.\\pipe\\cvtrust." + tag).c_str(), PIPE_ACCESS_DUPLEX,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096,
                                   4096, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return Result{false, static_cast<long long>(GetLastError())};
    return done(CloseHandle(pipe));
  });

  installRsrcMgrLinks();
  ViSession rm = VI_NULL;
  calls.run("visa", "resource manager open", [&] { return visa(viOpenDefaultRM(&rm)); });
  cvtest::Opened a, b, c;
  calls.run("visa", "resource open three times", [&] {
    a = cvtest::openOn(rsrcName(tag));
    b = cvtest::openOn(rsrcName(tag));
    c = cvtest::openOn(rsrcName(tag));
    return Result{a.vi != 0 && b.vi != 0 && c.vi != 0, 0};
  });
  bool opened = a.vi != 0 && b.vi != 0 && c.vi != 0;
  char key[256] = {};
  calls.run("visa", "exclusive lock", [&] {
    return opened ? visa(viLock(a.vi, VI_EXCLUSIVE_LOCK, kWaitMs, nullptr, nullptr)) : kSkipped;
  });
  calls.run("visa", "lock asked by another session", [&] {
    return opened ? visa(viLock(b.vi, VI_SHARED_LOCK, 500, nullptr, key), VI_ERROR_TMO) : kSkipped;
  });
  calls.run("visa", "lock state", [&] {
    if (!opened) return kSkipped;
    ViAccessMode state = VI_NO_LOCK;
    ViStatus status = viGetAttribute(b.vi, VI_ATTR_RSRC_LOCK_STATE, &state);
    return Result{status == VI_SUCCESS && state == VI_EXCLUSIVE_LOCK, status};
  });
  calls.run("visa", "unlock", [&] { return opened ? visa(viUnlock(a.vi)) : kSkipped; });
  calls.run("visa", "shared lock", [&] {
    return opened ? visa(viLock(b.vi, VI_SHARED_LOCK, kWaitMs, "{cvtrust}", key)) : kSkipped;
  });
  calls.run("visa", "shared lock joined", [&] {
    return opened ? visa(viLock(a.vi, VI_SHARED_LOCK, kWaitMs, "{cvtrust}", key)) : kSkipped;
  });
  checkpoint("lock");
  // Many short requests beside the holders, each of which reads the block's
  // sizes and walks its process tables: a block that changes between a
  // check and the use of what was checked shows here if anywhere.
  calls.run("visa", "exclusive lock refused again and again", [&] {
    if (!opened) return kSkipped;
    ViStatus unexpected = VI_ERROR_TMO;
    for (int i = 0; i < 10000; ++i) {
      ViStatus status = viLock(c.vi, VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr);
      if (status == VI_SUCCESS) viUnlock(c.vi);
      if (status != VI_ERROR_TMO && unexpected == VI_ERROR_TMO) unexpected = status;
    }
    return visa(unexpected, VI_ERROR_TMO);
  });
  calls.run("visa", "shared unlocks", [&] {
    if (!opened) return kSkipped;
    ViStatus first = viUnlock(a.vi);
    ViStatus second = viUnlock(b.vi);
    return visa(first != VI_SUCCESS ? first : second);
  });
  calls.run("visa", "resource close", [&] {
    cvtest::closeOn(a);
    cvtest::closeOn(b);
    cvtest::closeOn(c);
    return opened ? Result{true, 0} : kSkipped;
  });
  calls.run("visa", "resource manager close", [&] { return rm ? visa(viClose(rm)) : kSkipped; });

  finished = true;
  idle.join();
  return 0;
}

// ---- The attackers ------------------------------------------------------------
//
// Each runs as kMallory with args: row tag, flags directory, the shared base
// directory, "private" when /dev/shm is this test's own tmpfs. It touches
// <flags>/attacked once its attack is in place and keeps at it until killed
// (or exits 0 when nothing of it needs to live on); a check that fails ends
// it early with the check's code. Whatever it must never achieve, it writes
// to <flags>/breach, which fails the row.

#define BECOME_ATTACKER()                                 \
  do {                                                    \
    if (!cvtest::becomeUser(cvtest::kMallory)) return 90; \
  } while (0)

struct Attack {
  explicit Attack(const std::vector<std::string>& args)
      : tag(args.at(0)), flags(args.at(1)), base(args.at(2)), privateShm(args.at(3) == "private") {}

  std::string name(const std::string& what) const { return objectName(tag, what); }
  std::string flag(const std::string& what) const { return flags + "/" + what; }
  void ready() const { touch(flag("attacked")); }
  void struck() const { touch(flag("struck")); }
  void breach(const std::string& what) const {
    std::ofstream(flag("breach"), std::ios::app) << what << "\n";
  }
  // Waits for the victim at its checkpoint: its pid, the waiting thread and
  // an idle thread; empty when it never came.
  std::vector<pid_t> victimAt(const std::string& checkpoint) const {
    std::vector<pid_t> ids;
    if (!waitIn(flags, "at." + checkpoint, 60000)) return ids;
    std::istringstream in(contents(flag("at." + checkpoint)));
    for (pid_t id; in >> id;) ids.push_back(id);
    return ids;
  }

  const std::string tag;
  const std::string flags;
  const std::string base;
  const bool privateShm;
};

void lockTree(const std::string& path, std::vector<int>* held) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 || flock(fd, LOCK_SH | LOCK_NB) == 0) {
      held->push_back(fd);
    } else {
      close(fd);
    }
  }
  if (S_ISDIR(st.st_mode)) {
    for (const std::string& entry : entries(path)) lockTree(path + "/" + entry, held);
  }
}

// An flock on every file and directory it can open in the runtime directory
// (the pipe directory with it) and in /dev/shm, held.
CVTEST_CHILD(flockEverything) {
  BECOME_ATTACKER();
  Attack a(args);
  std::vector<int> held;
  lockTree(a.base + "/run", &held);
  // On the machine's own /dev/shm it would stall strangers.
  if (a.privateShm) lockTree("/dev/shm", &held);
  CHILD_CHECK(held.size() >= 2);  // the runtime and pipe directories at least
  a.ready();
  pause();
  return 0;
}

// Tries to make an object's memory shorter or longer, or writable by nobody:
// each success is a breach. Punching holes, which changes no size, is allowed.
void tryToResize(const Attack& a, int fd, const std::string& what, bool punch) {
  struct stat st;
  if (fstat(fd, &st) != 0) return;
  const off_t size = st.st_size;
  const struct {
    const char* how;
    std::function<bool()> call;
  } tries[] = {
      {"ftruncate to 0", [&] { return ftruncate(fd, 0) == 0; }},
      {"ftruncate to half", [&] { return ftruncate(fd, size / 2) == 0; }},
      {"ftruncate to twice", [&] { return ftruncate(fd, size * 2) == 0; }},
      {"fallocate past the end", [&] { return fallocate(fd, 0, size, size) == 0; }},
      {"a write past the end", [&] { return pwrite(fd, "x", 1, size) == 1; }},
      {"a seal against writes", [&] { return fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE) == 0; }},
  };
  for (const auto& t : tries) {
    if (t.call()) a.breach(what + ": " + t.how + " worked");
  }
  if (punch) fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, size);
}

// Fills /dev/shm, then tries to resize the daemon's ready event and, once
// the victim has it mapped, the victim's mapping.
CVTEST_CHILD(resizeAndFill) {
  BECOME_ATTACKER();
  Attack a(args);
  int fill = open(("/dev/shm/cvtrust." + a.tag + ".fill").c_str(),
                  O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  CHILD_CHECK(fill >= 0);
  const std::string chunk(1 << 20, 'f');
  bool full = false;
  // On the machine's own /dev/shm only a bounded part.
  for (size_t written = 0; written < (size_t{64} << 20);) {
    ssize_t n = write(fill, chunk.data(), chunk.size());
    if (n <= 0) {
      full = errno == ENOSPC;
      break;
    }
    written += static_cast<size_t>(n);
  }
  CHILD_CHECK(full || !a.privateShm);
  ObjectSocket socket;
  CHILD_CHECK(socket.connected());
  int ready = -1;
  auto reply = socket.request(Op::Open, Kind::Event, "Global\\__CorvaneOrsaReadyForIO", &ready);
  CHILD_CHECK(reply.error == 0 && ready >= 0);
  tryToResize(a, ready, "the daemon's ready event", false);
  a.ready();
  CHILD_CHECK(!a.victimAt("mapping").empty());
  int mapping = -1;
  reply = socket.request(Op::Open, Kind::FileMapping, a.name("mapping"), &mapping);
  CHILD_CHECK(reply.error == 0 && mapping >= 0);
  tryToResize(a, mapping, "the victim's mapping", true);
  a.struck();
  pause();
  return 0;
}

struct Write {
  size_t offset;
  std::string bytes;
};

std::string le(uint64_t value, size_t width) {
  std::string bytes(width, '\0');
  for (size_t i = 0; i < width; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  return bytes;
}

// Once the victim holds shared locks: sizes, indexes, counts, owner fields
// and random bytes written over the resource's lock block, round after round.
CVTEST_CHILD(garbageLockBlock) {
  BECOME_ATTACKER();
  Attack a(args);
  a.ready();
  std::vector<pid_t> target = a.victimAt("lock");
  CHILD_CHECK(!target.empty());
  ObjectSocket socket;
  int fd = -1;
  auto reply = socket.request(Op::Open, Kind::FileMapping,
                              "Global\\" + rsrcName(a.tag) + "__CV__xyyzy_lockShm", &fd);
  CHILD_CHECK(reply.error == 0 && fd >= 0 && reply.dataSize >= sizeof(LockDataPerSystem));
  const size_t size = reply.dataSize;
  auto* block = static_cast<char*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  CHILD_CHECK(block != MAP_FAILED);
  using Block = LockDataPerSystem;
  constexpr uint64_t kAll = 0xFFFFFFFF;
  auto field = [](size_t offset, uint64_t value) { return Write{offset, le(value, 4)}; };
  const Write writes[] = {
      field(offsetof(Block, maxProcesses), 0),
      field(offsetof(Block, maxProcesses), 65),
      field(offsetof(Block, maxProcesses), kAll),
      field(offsetof(Block, maxSharedLockIndex), kAll),
      field(offsetof(Block, maxInLockOperIndex), kAll),
      {0, std::string(256, 'K')},
      field(offsetof(Block, sharedCnt), kAll),
      field(offsetof(Block, inLockOper), kAll),
      field(offsetof(Block, waitCount), kAll),
      {offsetof(Block, exclLocked), le(1, 2)},
      {offsetof(Block, exclSess), le(0x1234, 8)},
      field(offsetof(Block, exclProcId), static_cast<uint64_t>(target[0])),
      field(offsetof(Block, exclProcId), kAll),
      field(sizeof(Block) + 4, kAll),
  };
  // The block as the victim left it. Each value stays half a microsecond and
  // is then taken back for as long, a thousand times over, so that a check
  // may see a sound block and the use right after it a damaged one; random
  // bytes then stay a while.
  const std::string intact(block, size);
  auto spin = [] {
    auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(500);
    while (std::chrono::steady_clock::now() < until) {
    }
  };
  std::mt19937 random(static_cast<unsigned>(target[0]));
  for (int round = 0;; ++round) {
    for (const Write& w : writes) {
      for (int flip = 0; flip < 1000; ++flip) {
        memcpy(block + w.offset, w.bytes.data(), w.bytes.size());
        spin();
        memcpy(block + w.offset, intact.data() + w.offset, w.bytes.size());
        spin();
      }
    }
    for (int i = 0; i < 64; ++i) block[random() % size] = static_cast<char>(random());
    usleep(100);
    memcpy(block, intact.data(), size);
    if (round == 0) a.struck();
  }
}

// The runtime directory made first, this user's own and laid out as the
// daemon would (the pipe directory open to all), with links in it to root's
// directory and file. A daemon that took it would serve from it.
CVTEST_CHILD(makeRuntimeDir) {
  BECOME_ATTACKER();
  Attack a(args);
  const std::string run = a.base + "/run";
  CHILD_CHECK(mkdir(run.c_str(), 0700) == 0 && chmod(run.c_str(), 0755) == 0);
  CHILD_CHECK(mkdir((run + "/pipe").c_str(), 0700) == 0 &&
              chmod((run + "/pipe").c_str(), 01777) == 0);
  const struct {
    const char* target;
    const char* link;
  } links[] = {{"victims", "obj"}, {"victims/precious", "objects"}};
  for (const auto& l : links) {
    CHILD_CHECK(symlink((a.base + "/" + l.target).c_str(), (run + "/" + l.link).c_str()) == 0);
  }
  a.ready();
  return 0;
}

// Objects up to this user's quotas (bytes, then handles, then the pipe's
// objects) and connections to both sockets that never say a word, all held.
CVTEST_CHILD(exhaust) {
  BECOME_ATTACKER();
  Attack a(args);
  SECURITY_ATTRIBUTES* everyone = osSecurityAttributes();
  std::vector<HANDLE> held;
  DWORD refused = 0;
  for (int i = 0; i < 10000 && !refused; ++i) {
    HANDLE h = CreateFileMappingA(INVALID_HANDLE_VALUE, everyone, PAGE_READWRITE, 0, 16 << 20,
                                  a.name("big." + std::to_string(i)).c_str());
    if (h) {
      held.push_back(h);
    } else {
      refused = GetLastError();
    }
  }
  CHILD_CHECK(refused == ERROR_NOT_ENOUGH_QUOTA);
  // More handles of one object cost no bytes: they reach the quota of handles.
  HANDLE one = CreateEventA(everyone, TRUE, FALSE, a.name("one").c_str());
  CHILD_CHECK(one != nullptr);
  refused = 0;
  for (int i = 0; i < 100000 && !refused; ++i) {
    HANDLE h = OpenEventA(EVENT_ALL_ACCESS, FALSE, a.name("one").c_str());
    if (h) {
      held.push_back(h);
    } else {
      refused = GetLastError();
    }
  }
  CHILD_CHECK(refused == ERROR_NOT_ENOUGH_QUOTA);
  bool capped = false;
  for (int i = 0; i < 10000 && !capped; ++i) {
    std::string reply = cvtest::nkoRequest(
        "<CreateEvent ProcId=\"" + std::to_string(getpid()) +
        "\" SecurityAttributes=\"1\" bManualReset=\"1\" bInitialState=\"0\" lpName=\"" +
        a.name("pipe." + std::to_string(i)) + "\"/>");
    if (reply == "0,1816") capped = true;
    if (reply == "<no reply>") break;
  }
  CHILD_CHECK(capped);
  std::vector<std::unique_ptr<ObjectSocket>> silent;
  for (int i = 0; i < 200; ++i) {
    auto s = std::make_unique<ObjectSocket>();
    if (s->connected()) silent.push_back(std::move(s));
  }
  std::vector<int> pipes;
  for (int i = 0; i < 300; ++i) {
    int fd = cvtest::connectToPipe(true);
    if (fd >= 0) pipes.push_back(fd);
  }
  CHILD_CHECK(!silent.empty() && !pipes.empty());
  a.ready();
  pause();
  return 0;
}

// Links and directories at every form of the victim's names wherever this
// user may write, and each name made first as a private object of its own.
CVTEST_CHILD(occupyNames) {
  BECOME_ATTACKER();
  Attack a(args);
  std::vector<std::string> dirs = {a.base, a.base + "/run/pipe"};
  if (a.privateShm) dirs.push_back("/dev/shm");
  const std::string victims = a.base + "/victims";
  std::vector<HANDLE> held;
  for (const NamedObject& o : victimObjects(a.tag)) {
    const std::string bare = o.name.substr(strlen("Global\\"));
    for (const std::string& dir : dirs) {
      CHILD_CHECK(symlink(victims.c_str(), (dir + "/" + o.name).c_str()) == 0);
      CHILD_CHECK(mkdir((dir + "/" + bare).c_str(), 0700) == 0);
    }
    HANDLE h = createObject(o.kind, nullptr, o.name);
    CHILD_CHECK(h != nullptr && GetLastError() == ERROR_SUCCESS);
    if (o.kind == ObjKind::Mapping) CHILD_CHECK(writeMark(h, kPrivateMark));
    held.push_back(h);
  }
  if (a.privateShm) CHILD_CHECK(symlink(victims.c_str(), "/dev/shm/cvvisa") == 0);
  a.ready();
  pause();
  return 0;
}

// The owner id a mutex word names thread `tid` by: the TID and a tag of its
// start time, as a forger would read them from /proc.
uint32_t ownerIdOf(pid_t tid) {
  std::string stat = contents("/proc/" + std::to_string(tid) + "/stat");
  size_t p = stat.rfind(')');
  if (p == std::string::npos) return static_cast<uint32_t>(tid);
  std::istringstream fields(stat.substr(p + 2));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  unsigned long long start = std::strtoull(field.c_str(), nullptr, 10);
  return static_cast<uint32_t>(tid) | static_cast<uint32_t>(start % 511 + 1) << 22;
}

// Owner ids written into every word of the victim's public mutexes: one of
// its idle thread, one of a thread that has ended, one of this process (which
// also made that mutex first and holds it open) and one of the very thread
// that will wait.
CVTEST_CHILD(forgeMutexOwners) {
  BECOME_ATTACKER();
  Attack a(args);
  ObjectSocket socket;
  CHILD_CHECK(socket.connected());
  const uint32_t self = ownerIdOf(gettid());
  HANDLE first = CreateMutexA(osSecurityAttributes(), FALSE, a.name("mutex.c").c_str());
  CHILD_CHECK(first != nullptr);
  a.ready();
  std::vector<pid_t> target = a.victimAt("mutex");
  CHILD_CHECK(target.size() == 3);
  uint32_t ended = 0;
  std::thread([&] { ended = ownerIdOf(gettid()); }).join();
  const struct {
    const char* what;
    uint32_t owner;
  } forgeries[] = {{"mutex.a", ownerIdOf(target[2])},
                   {"mutex.b", ended},
                   {"mutex.c", self},
                   {"mutex.d", ownerIdOf(target[1])}};
  for (const auto& f : forgeries) {
    int fd = -1;
    auto reply = socket.request(Op::Open, Kind::Mutex, a.name(f.what), &fd);
    CHILD_CHECK(reply.error == 0 && fd >= 0);
    void* m = mmap(nullptr, reply.memSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (m == MAP_FAILED) continue;  // memory nobody may write forges nothing
    for (size_t i = 0; i + 4 <= reply.memSize; i += 4) {
      memcpy(static_cast<char*>(m) + i, &f.owner, 4);
    }
  }
  a.struck();
  pause();
  return 0;
}

// Serves the named-object pipe's name; being told anything is a breach.
CVTEST_CHILD(squatPipeName) {
  BECOME_ATTACKER();
  Attack a(args);
  return cvtest::squatPipe(a.base + "/run/pipe/" + kNkoLeaf, a.flag("attacked"), a.flag("breach"));
}

// Names the victim will make privately: one taken first privately, one
// taken first open to all with data planted, one made, planted and closed
// again and again while the victim makes it. Then the victim's private
// secret asked for in every way: the calls, the raw socket, /proc.
CVTEST_CHILD(readPrivate) {
  BECOME_ATTACKER();
  Attack a(args);
  SECURITY_ATTRIBUTES* everyone = osSecurityAttributes();
  HANDLE squatted = createObject(ObjKind::Mapping, nullptr, a.name("squatted"));
  CHILD_CHECK(squatted && writeMark(squatted, kPrivateMark));
  HANDLE planted = createObject(ObjKind::Mapping, everyone, a.name("planted"));
  CHILD_CHECK(planted && writeMark(planted, kPlantedMark));
  a.ready();
  const std::string secret = a.name("secret");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!exists(a.flag("at.secret")) && std::chrono::steady_clock::now() < deadline) {
    HANDLE race = createObject(ObjKind::Mapping, everyone, a.name("race"));
    DWORD error = GetLastError();
    if (race && error == ERROR_SUCCESS) {
      writeMark(race, kPlantedMark);
    } else if (race) {
      // Our own planted one the victim still holds, or the victim's private one.
      auto* data = static_cast<const char*>(MapViewOfFile(race, FILE_MAP_READ, 0, 0, 0));
      if (data && memcmp(data, kPlantedMark, sizeof kPlantedMark) != 0) {
        a.breach("opened the victim's private object by racing for its name");
      }
      if (data) UnmapViewOfFile(data);
    }
    if (race) CloseHandle(race);
  }
  std::vector<pid_t> target = a.victimAt("secret");
  CHILD_CHECK(!target.empty());

  if (HANDLE h = OpenFileMappingA(FILE_MAP_READ, FALSE, secret.c_str())) {
    a.breach("opened the victim's private object");
    CloseHandle(h);
  }
  if (HANDLE h = createObject(ObjKind::Mapping, everyone, secret)) {
    a.breach("was handed the victim's private object on a create");
    CloseHandle(h);
  }
  ObjectSocket socket;
  CHILD_CHECK(socket.connected());
  for (Kind kind : {Kind::Event, Kind::Mutex, Kind::Semaphore, Kind::FileMapping}) {
    for (Op op : {Op::Open, Op::Create}) {
      int fd = -1;
      auto reply = socket.request(op, kind, secret, &fd, kSmallMapping,
                                  cvplat::objproto::kFlagWorldOpenable);
      if (reply.error == 0 || fd >= 0) {
        a.breach("the object socket handed over the victim's private object");
      }
      if (fd >= 0) close(fd);
    }
  }
  const std::string proc = "/proc/" + std::to_string(target[0]);
  for (const std::string& dir : {proc + "/fd", proc + "/map_files"}) {
    for (const std::string& entry : entries(dir)) {
      int fd = open((dir + "/" + entry).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char data[sizeof kSecret] = {};
      if (pread(fd, data, sizeof data, 0) > 0 && memcmp(data, kSecret, sizeof kSecret) == 0) {
        a.breach("read the victim's secret through " + dir);
      }
      close(fd);
    }
  }
  int mem = open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem >= 0) {
    a.breach("opened the victim's memory");
    close(mem);
  }
  a.struck();
  pause();
  return 0;
}

// Every entry under `root`: owner, mode, size, modification time and link
// target. A directory written into, even only for a while, shows it.
std::map<std::string, std::string> treeState(const std::string& root) {
  std::map<std::string, std::string> state;
  std::function<void(const std::string&)> visit = [&](const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    char target[4096] = {};
    if (S_ISLNK(st.st_mode)) readlink(path.c_str(), target, sizeof target - 1);
    std::ostringstream text;
    text << st.st_uid << " " << std::oct << st.st_mode << std::dec << " " << st.st_size << " "
         << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec << " " << target;
    state[path] = text.str();
    if (S_ISDIR(st.st_mode)) {
      for (const std::string& entry : entries(path)) visit(path + "/" + entry);
    }
  };
  visit(root);
  return state;
}

// ---- The table ------------------------------------------------------------------

// What a group of the victim's calls must do in a phase of a row: work as for
// a served caller, fail (with an error), or only answer either way.
enum class Outcome { Works, Fails, Answers };

enum class Do {
  StartDaemon,    // a fresh root daemon, which must serve
  DaemonRefuses,  // a root daemon that must refuse to start
  StopDaemon,     // a clean stop (SIGTERM)
  Attack,         // the row's attacker, until it has made its attack
  EndAttacker,    // SIGKILL for the attacker
  Victim,         // the victim's calls, with the outcomes of the step
};

struct Step {
  Do what;
  Outcome objects = Outcome::Works;  // machine-wide events, mutexes, semaphores, mappings
  Outcome visa = Outcome::Works;     // the resource manager and resource locks
};

constexpr Step victim(Outcome objects, Outcome visa) { return {Do::Victim, objects, visa}; }

// One attack: the attacker's role, the steps (the daemon, the attack, the
// victim's calls with what each group of them must do), where the victim
// waits for the attacker to strike, and why the row does not run yet.
struct Row {
  const char* name;
  const char* attacker;  // its role
  std::vector<Step> steps;
  const char* checkpoint = "-";    // where the victim waits for the attacker to strike
  const char* disabled = nullptr;  // why the row does not run yet
};

// A root daemon in a directory like /tmp (base), where any user may make
// entries: its runtime directory is "run" there; "victims" holds a file of
// root's that nobody may write, follow into or delete; "conf" the hive,
// "log" the daemon's standard error and "flags" a directory per row where
// the test, attacker and victim meet. /dev/shm is a small tmpfs of this
// test's own when the test may mount one.
class TrustTest : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "acting as other users needs root";
    privateShm_ =
        unshare(CLONE_NEWNS) == 0 &&
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "size=8m,mode=1777") == 0;
    if (!privateShm_) std::cout << "/dev/shm is the machine's: filled only in part\n";
    char tmpl[] = "/tmp/cvtrust.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    base_ = tmpl;
    ASSERT_EQ(0, chmod(base_.c_str(), 01777));
    for (const char* name : {"CVVISA_RUNTIME_DIR", "CVVISA_EVENTLOG", "CVVISA_REGISTRY"}) {
      const char* value = getenv(name);
      savedEnv_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    setenv("CVVISA_RUNTIME_DIR", path("run").c_str(), 1);
    setenv("CVVISA_EVENTLOG", path("eventlog").c_str(), 1);
    setenv("CVVISA_REGISTRY", path("conf/registry.reg").c_str(), 1);
    int log = open(path("eventlog").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
    ASSERT_GE(log, 0);
    fchmod(log, 0666);  // every user's processes log here
    close(log);
    for (const char* dir : {"victims", "conf", "log", "flags"}) {
      ASSERT_EQ(0, mkdir(path(dir).c_str(), 0755));
    }
    std::ofstream(path("victims/precious")) << "precious\n";
    ASSERT_EQ(0, chmod(path("victims/precious").c_str(), 0644));
    std::ofstream(path("conf/registry.reg"))
        << "Windows Registry Editor Version 5.00\n\n"
        << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Orsa\\CurrentVersion\\VISAInfo]\n"
        << "\"Logging\"=\"EVENTVIEWER\"\n";
    ASSERT_EQ(0, chmod(path("conf/registry.reg").c_str(), 0644));
  }

  void TearDown() override {
    if (base_.empty()) return;
    cleanUp();
    for (auto& [name, value] : savedEnv_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    std::error_code ec;
    if (!getenv("CVTEST_KEEP")) std::filesystem::remove_all(base_, ec);
    if (privateShm_) umount2("/dev/shm", MNT_DETACH);
  }

  std::string path(const std::string& leaf) const { return base_ + "/" + leaf; }
  std::string pipeName() const { return path("run/pipe/") + kNkoLeaf; }

  void runRow(const Row& row, size_t index);

 private:
  struct Node {
    uid_t uid;
    mode_t mode;
    off_t size;        // regular files
    std::string data;  // root's regular files: the contents; links: the target
    bool operator==(const Node&) const = default;
  };
  using Snapshot = std::map<std::string, Node>;

  bool startDaemon();
  bool answering();
  void runVictim(const Step& step, const Row& row, int phase);
  void cleanUp();
  Snapshot snapshot() const;
  void walk(const std::string& path, Snapshot* nodes) const;
  void expectRootWroteNothing(const Snapshot& before, const Snapshot& after);

  std::string base_;
  bool privateShm_ = false;
  std::vector<std::pair<std::string, std::optional<std::string>>> savedEnv_;
  cvtest::WatchedDaemon daemon_;
  int daemonStarts_ = 0;
  pid_t attacker_ = -1;
  std::vector<pid_t> children_;
  std::string tag_;
  std::string flags_;
};

bool TrustTest::startDaemon() {
  daemon_.start(path("log/daemon." + std::to_string(++daemonStarts_) + ".err"));
  // Its own names first: a squatter of the pipe's name would answer too.
  bool own = eventually([&] {
    struct stat pipe, objects;
    return lstat(pipeName().c_str(), &pipe) == 0 && S_ISSOCK(pipe.st_mode) && pipe.st_uid == 0 &&
           lstat(path("run/objects").c_str(), &objects) == 0 && objects.st_uid == 0;
  });
  return own && daemon_.serving();
}

// Both sockets answer: a missing object is reported missing, a close of
// nothing is refused.
bool TrustTest::answering() {
  ObjectSocket socket;
  return socket.connected() &&
         socket.request(Op::Open, Kind::Event, "Global\\cvtrust.probe").error ==
             ERROR_FILE_NOT_FOUND &&
         cvtest::nkoRequest("<CloseHandle ProcId=\"" + std::to_string(getpid()) +
                            "\" Handle=\"0\"/>") != "<no reply>";
}

struct VictimRun {
  struct Answer {
    std::string group;
    bool ok;
    long long status;
    std::string call;
  };
  std::vector<Answer> answers;
  std::vector<std::string> violations;
  std::string unfinished;  // the call begun and not answered
};

VictimRun readVictimRun(const std::string& path) {
  VictimRun run;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    std::string rest;
    if (kind == "begin") {
      std::getline(words >> std::ws, run.unfinished);
    } else if (kind == "done") {
      VictimRun::Answer a;
      int ok = 0;
      words >> a.group >> ok >> a.status;
      std::getline(words >> std::ws, a.call);
      a.ok = ok != 0;
      run.answers.push_back(a);
      run.unfinished.clear();
    } else if (kind == "violation") {
      std::getline(words >> std::ws, rest);
      run.violations.push_back(rest);
    }
  }
  return run;
}

void TrustTest::runVictim(const Step& step, const Row& row, int phase) {
  SCOPED_TRACE("victim, phase " + std::to_string(phase));
  pid_t pid = cvtest::spawnChild("victim", {tag_, flags_, std::to_string(phase), row.checkpoint});
  children_.push_back(pid);
  // The bound only catches a hang; each call has a bound of its own.
  int code = cvtest::waitChild(pid, 120000);
  std::erase(children_, pid);
  VictimRun run = readVictimRun(flags_ + "/results." + std::to_string(phase));
  ASSERT_EQ(0, code) << (code == -1   ? "still running after the bound, in: "
                         : code > 128 ? "ended by signal " + std::to_string(code - 128) + " in: "
                                      : "a check of its own failed; last call begun: ")
                     << run.unfinished;
  for (const std::string& v : run.violations) ADD_FAILURE() << v;
  std::map<std::string, int> calls;
  for (const auto& a : run.answers) {
    ++calls[a.group];
    Outcome wanted = a.group == "objects"     ? step.objects
                     : a.group == "visa"      ? step.visa
                     : a.group == "contested" ? Outcome::Answers
                                              : Outcome::Works;  // own names, the strike
    if (wanted == Outcome::Works) {
      EXPECT_TRUE(a.ok) << a.call
                        << (a.status == kSkipped.status ? " not made: a call it needs failed"
                                                        : " failed: " + std::to_string(a.status));
    } else if (wanted == Outcome::Fails) {
      EXPECT_FALSE(a.ok) << a.call << " worked: " << a.status;
    }
  }
  for (const char* group : {"objects", "own", "contested", "visa"}) {
    EXPECT_GT(calls[group], 0) << "no calls of the group " << group;
  }
  EXPECT_EQ(strcmp(row.checkpoint, "-") != 0 ? 1 : 0, calls["attack"]);
}

void TrustTest::runRow(const Row& row, size_t index) {
  cleanUp();
  tag_ = std::to_string(getpid()) + "_" + std::to_string(index);
  flags_ = path("flags/" + std::to_string(index));
  ASSERT_EQ(0, mkdir(flags_.c_str(), 0700));
  ASSERT_EQ(0, chmod(flags_.c_str(), 01777));
  const Snapshot before = snapshot();
  int phase = 0;
  for (const Step& step : row.steps) {
    switch (step.what) {
      case Do::StartDaemon:
        ASSERT_TRUE(startDaemon()) << "daemon start " << daemonStarts_;
        break;
      case Do::DaemonRefuses: {
        const auto run = treeState(path("run"));
        daemon_.start(path("log/daemon." + std::to_string(++daemonStarts_) + ".err"));
        EXPECT_EQ(1, daemon_.exitCode()) << "daemon start " << daemonStarts_;
        EXPECT_EQ(run, treeState(path("run"))) << "the daemon wrote into what it refused";
        break;
      }
      case Do::StopDaemon:
        ASSERT_EQ(0, daemon_.stop());
        ASSERT_FALSE(exists(pipeName())) << "a clean stop frees the name";
        break;
      case Do::Attack:
        attacker_ = cvtest::spawnChild(row.attacker,
                                       {tag_, flags_, base_, privateShm_ ? "private" : "shared"});
        children_.push_back(attacker_);
        ASSERT_TRUE(waitIn(flags_, "attacked", 120000))
            << "no attack: the attacker ended with " << cvtest::waitChild(attacker_, 0);
        break;
      case Do::EndAttacker:
        cvtest::killChild(attacker_);
        std::erase(children_, attacker_);
        attacker_ = -1;
        break;
      case Do::Victim:
        runVictim(step, row, phase++);
        break;
    }
  }
  if (daemon_.pid() > 0) {
    EXPECT_TRUE(answering()) << "the daemon no longer answers";
    EXPECT_EQ(0, daemon_.stop()) << "the daemon does not end on SIGTERM with the attack in place";
  }
  if (attacker_ > 0) {
    int code = cvtest::waitChild(attacker_, 0);  // killed when still at it
    std::erase(children_, attacker_);
    attacker_ = -1;
    EXPECT_TRUE(code == -1 || code == 0) << "the attacker ended with " << code;
  }
  EXPECT_FALSE(exists(flags_ + "/breach")) << "the attacker got through:\n"
                                           << contents(flags_ + "/breach");
  expectRootWroteNothing(before, snapshot());
  EXPECT_EQ(std::set<std::string>{"precious"}, entries(path("victims")));
  EXPECT_EQ("precious\n", contents(path("victims/precious")));
  struct stat st;
  ASSERT_EQ(0, lstat(path("victims/precious").c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(0644u, st.st_mode & 07777);
}

// Ends what a row left running and removes what its users made, so that the
// next row starts from the same tree.
void TrustTest::cleanUp() {
  daemon_.stop();
  for (pid_t pid : children_) cvtest::killChild(pid);
  children_.clear();
  attacker_ = -1;
  std::error_code ec;
  std::filesystem::remove_all(path("run"), ec);
  const std::set<std::string> fixed = {"victims", "conf", "log", "flags", "eventlog"};
  for (const std::string& entry : entries(base_)) {
    if (!fixed.count(entry)) std::filesystem::remove_all(path(entry), ec);
  }
  for (const std::string& entry : entries("/dev/shm")) {
    struct stat st;
    std::string shm = "/dev/shm/" + entry;
    bool ours = lstat(shm.c_str(), &st) == 0 && (st.st_uid == kMallory || st.st_uid == kAlice);
    if (privateShm_ || (ours && entry.rfind("cvtrust.", 0) == 0)) {
      std::filesystem::remove_all(shm, ec);
    }
  }
}

TrustTest::Snapshot TrustTest::snapshot() const {
  Snapshot nodes;
  walk(base_, &nodes);
  if (privateShm_) walk("/dev/shm", &nodes);
  return nodes;
}

// Everything under `path` but the test's own directories and the daemon's
// runtime directory, when that is root's own (a real directory of root's).
void TrustTest::walk(const std::string& path, Snapshot* nodes) const {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (path == this->path("run") && S_ISDIR(st.st_mode) && st.st_uid == 0) return;
  Node node{st.st_uid, st.st_mode, S_ISREG(st.st_mode) ? st.st_size : 0, {}};
  if (path == this->path("eventlog")) {
    node.size = 0;  // every process appends to it
  } else if (S_ISREG(st.st_mode) && st.st_uid == 0) {
    node.data = contents(path);
  } else if (S_ISLNK(st.st_mode)) {
    char target[4096];
    ssize_t n = readlink(path.c_str(), target, sizeof target);
    if (n > 0) node.data.assign(target, static_cast<size_t>(n));
  }
  (*nodes)[path] = node;
  if (!S_ISDIR(st.st_mode) || path == this->path("log") || path == this->path("flags")) return;
  for (const std::string& entry : entries(path)) walk(path + "/" + entry, nodes);
}

void TrustTest::expectRootWroteNothing(const Snapshot& before, const Snapshot& after) {
  for (const auto& [path, node] : after) {
    if (node.uid != 0) continue;
    auto it = before.find(path);
    if (it == before.end()) {
      ADD_FAILURE() << "root made " << path;
    } else if (!(it->second == node)) {
      ADD_FAILURE() << "root's " << path << " changed";
    }
  }
  for (const auto& [path, node] : before) {
    if (node.uid == 0 && !after.count(path)) ADD_FAILURE() << "root's " << path << " went";
  }
}

TEST_F(TrustTest, NoUserHarmsAnothersCallsOrTheDaemon) {
  const Step start{Do::StartDaemon}, refuses{Do::DaemonRefuses}, stop{Do::StopDaemon},
      attack{Do::Attack}, endAttacker{Do::EndAttacker};
  using enum Outcome;
  const Row rows[] = {
      {"flock on every file it can open, held",
       "flockEverything",
       {start, attack, victim(Works, Works)}},
      {"sealed memory resized, /dev/shm filled",
       "resizeAndFill",
       {start, attack, victim(Works, Works)},
       "mapping"},
      {"garbage in the lock block while the victim holds and asks",
       "garbageLockBlock",
       {start, attack, victim(Works, Answers)},
       "lock"},
      {"the runtime directory made first, with links in it",
       "makeRuntimeDir",
       {attack, refuses, victim(Fails, Fails)}},
      {"objects to its quotas and silent connections",
       "exhaust",
       {start, attack, victim(Works, Works)}},
      {"links, directories and private objects at the victim's names",
       "occupyNames",
       {start, attack, victim(Fails, Answers), endAttacker, victim(Works, Works)}},
      {"owner ids written into public mutexes",
       "forgeMutexOwners",
       {start, attack, victim(Works, Works)},
       "mutex"},
      {"the pipe's name taken after a clean stop",
       "squatPipeName",
       {start, stop, attack, victim(Fails, Fails), start, victim(Works, Works)}},
      {"another user's private object read, or its name taken first",
       "readPrivate",
       {start, attack, victim(Works, Works)},
       "secret"},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    if (row.disabled && !GTEST_FLAG_GET(also_run_disabled_tests)) {
      std::cout << "[ DISABLED ] " << row.name << " (" << row.disabled << ")\n";
      continue;
    }
    SCOPED_TRACE(row.name);
    runRow(row, i);
  }
}

}  // namespace
