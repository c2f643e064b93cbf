#include "kernel_object.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <string_view>

#include "kernel_object_name.h"

#if defined(__SANITIZE_THREAD__)
#define CVPLAT_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CVPLAT_TSAN 1
#endif
#endif
#ifndef CVPLAT_TSAN
#define CVPLAT_TSAN 0
#endif

namespace cvplat {

mode_t fileModeFor(LPSECURITY_ATTRIBUTES sa);  // security.cpp

namespace {

using Kind = HandleObject::Kind;

constexpr size_t kMaxObjectName = 32767;
constexpr uint32_t kSignaled = 1;

// The one place where EINTR is retried.
template <typename F>
auto retryOnEintr(F call) {
  decltype(call()) rc;
  do {
    rc = call();
  } while (rc == -1 && errno == EINTR);
  return rc;
}

size_t pageSize() {
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

uint64_t roundUpToPage(uint64_t n) { return (n + pageSize() - 1) & ~uint64_t(pageSize() - 1); }

// mkdir that leaves the directory world-writable and sticky, like /tmp,
// whatever the umask. Directories made by someone else are left as they are.
bool makeSharedDir(const std::string& path) {
  if (mkdir(path.c_str(), 0777) == 0) return chmod(path.c_str(), 01777) == 0;
  return errno == EEXIST;
}

bool makeParents(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return true;
  std::string parent = path.substr(0, slash);
  struct stat st;
  if (stat(parent.c_str(), &st) == 0) return true;
  if (!makeParents(parent)) return false;
  return mkdir(parent.c_str(), 0755) == 0 || errno == EEXIST;
}

const std::string& runtimeDirPath() {
  static const std::string dir = [] {
    const char* env = getenv("CVVISA_RUNTIME_DIR");
    std::string d = env && *env ? env : "/dev/shm/cvvisa";
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    return d;
  }();
  return dir;
}

bool ensureNamespaceDirs() {
  const std::string& dir = runtimeDirPath();
  return makeParents(dir) && makeSharedDir(dir) && makeSharedDir(dir + "/obj");
}

std::string objectDir() { return runtimeDir() + "/obj"; }

// The namespace-wide lock around create, open, close and sweep decisions.
// Opened per use so that a forked child never shares it with its parent.
class NamespaceGuard {
 public:
  NamespaceGuard() {
    std::string path = runtimeDir() + "/obj.lock";
    for (int attempt = 0; attempt < 2 && fd_ < 0; ++attempt) {
      fd_ = retryOnEintr(
          [&] { return open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666); });
      if (fd_ < 0 && errno == ENOENT && attempt == 0) ensureNamespaceDirs();
    }
    if (fd_ < 0) return;
    struct stat st;
    if (fstat(fd_, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 0777) != 0666) {
      fchmod(fd_, 0666);  // every user must be able to take it
    }
    if (retryOnEintr([&] { return flock(fd_, LOCK_EX); }) != 0) {
      int err = errno;
      close(fd_);
      fd_ = -1;
      errno = err;
    }
  }
  ~NamespaceGuard() {
    if (fd_ >= 0) close(fd_);  // drops the flock
  }
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

bool sameFile(int fd, const std::string& path) {
  struct stat a, b;
  return fstat(fd, &a) == 0 && lstat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

// Sizes of what a handle maps: the header with the name, page-rounded.
size_t headerMapLength(size_t nameLength) {
  return roundUpToPage(sizeof(ObjectHeader) + nameLength);
}

using InitFn = std::function<void(ObjectHeader*)>;

struct NamedRequest {
  std::string_view name;
  Kind kind;
  bool mayCreate;
  mode_t mode;        // of a new file
  uint64_t dataSize;  // mappings: size of a new data region
  InitFn init;        // fills the state of a new object (under the guard)
};

// Creates (or re-initialises, fd >= 0) the object file under the guard and
// takes the holder's shared flock. Sets errno on failure.
bool initialiseFile(int fd, const NamedRequest& req, ObjectBacking* out) {
  size_t mapLength = headerMapLength(req.name.size());
  uint64_t fileSize = mapLength + req.dataSize;
  if (retryOnEintr([&] { return ftruncate(fd, 0); }) != 0 ||
      retryOnEintr([&] { return ftruncate(fd, static_cast<off_t>(fileSize)); }) != 0) {
    return false;
  }
  void* map = mmap(nullptr, mapLength, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return false;
  auto* header = new (map) ObjectHeader{};
  header->kind = static_cast<uint32_t>(req.kind);
  header->nameLength = static_cast<uint32_t>(req.name.size());
  header->dataOffset = req.dataSize ? mapLength : 0;
  header->dataSize = req.dataSize;
  memcpy(reinterpret_cast<char*>(header + 1), req.name.data(), req.name.size());
  if (req.init) req.init(header);
  // Published last: an opener that meets a half-made file (its creator was
  // killed) finds no magic; such a file has no holder and is recycled anyway.
  __atomic_store_n(&header->magic, kObjectMagic, __ATOMIC_RELEASE);
  // Conversion to shared: nobody else tests the lock while we hold the guard.
  if (retryOnEintr([&] { return flock(fd, LOCK_SH); }) != 0) {
    int err = errno;
    munmap(map, mapLength);
    errno = err;
    return false;
  }
  out->header_ = header;
  out->mapLength_ = mapLength;
  return true;
}

enum class OpenResult { Failed, Created, Opened };

// Checks an existing live file and maps its header. Sets the last error.
bool attachLive(int fd, const NamedRequest& req, ObjectBacking* out) {
  ObjectHeader fixed;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    setLastErrorFromErrno(errno);
    return false;
  }
  ssize_t n = retryOnEintr([&] { return pread(fd, &fixed, sizeof fixed, 0); });
  if (n != static_cast<ssize_t>(sizeof fixed) || fixed.magic != kObjectMagic) {
    SetLastError(ERROR_INVALID_DATA);
    return false;
  }
  if (fixed.kind != static_cast<uint32_t>(req.kind)) {
    SetLastError(ERROR_INVALID_HANDLE);  // same name, other kind, as Windows reports it
    return false;
  }
  size_t mapLength = headerMapLength(fixed.nameLength);
  if (fixed.nameLength > kMaxObjectName || uint64_t(st.st_size) < mapLength + fixed.dataSize ||
      (fixed.dataSize && fixed.dataOffset != mapLength)) {
    SetLastError(ERROR_INVALID_DATA);
    return false;
  }
  void* map = mmap(nullptr, mapLength, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    setLastErrorFromErrno(errno);
    return false;
  }
  auto* header = static_cast<ObjectHeader*>(map);
  std::string_view stored(reinterpret_cast<const char*>(header + 1), header->nameLength);
  if (stored != req.name) {
    // Only a hashed file name can hold another name (a SHA-256 collision, or
    // a file someone planted): the name is unusable rather than shared.
    munmap(map, mapLength);
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  out->header_ = header;
  out->mapLength_ = mapLength;
  return true;
}

OpenResult openNamed(const NamedRequest& req, ObjectBacking* out) {
  if (req.name.size() > kMaxObjectName) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return OpenResult::Failed;
  }
  NamespaceGuard guard;
  if (!guard.held()) {
    setLastErrorFromErrno(errno);
    return OpenResult::Failed;
  }
  std::string path = objectDir() + "/" + objectFileName(req.name);
  int fd = retryOnEintr([&] { return open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW); });
  if (fd < 0 && errno != ENOENT) {
    setLastErrorFromErrno(errno);
    return OpenResult::Failed;
  }
  if (fd >= 0) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      SetLastError(ERROR_INVALID_DATA);
      return OpenResult::Failed;
    }
    if (retryOnEintr([&] { return flock(fd, LOCK_EX | LOCK_NB); }) != 0) {
      // Somebody holds it: a live object.
      if (retryOnEintr([&] { return flock(fd, LOCK_SH); }) != 0) {
        setLastErrorFromErrno(errno);
        close(fd);
        return OpenResult::Failed;
      }
      if (!attachLive(fd, req, out)) {
        close(fd);  // drops our shared lock; the other holders keep it alive
        return OpenResult::Failed;
      }
      out->fd_ = fd;
      out->path_ = path;
      return OpenResult::Opened;
    }
    // Stale: nobody holds it. Replace it with a fresh file, so that a view
    // somebody still has of the old one stays valid memory; re-initialise in
    // place only when the sticky directory forbids removing another user's file.
    if (!req.mayCreate) {
      unlink(path.c_str());
      close(fd);
      SetLastError(ERROR_FILE_NOT_FOUND);
      return OpenResult::Failed;
    }
    if (unlink(path.c_str()) == 0) {
      close(fd);
      fd = -1;
    } else if (!initialiseFile(fd, req, out)) {
      setLastErrorFromErrno(errno);
      close(fd);
      return OpenResult::Failed;
    } else {
      out->fd_ = fd;
      out->path_ = path;
      return OpenResult::Created;
    }
  }
  if (!req.mayCreate) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return OpenResult::Failed;
  }
  fd = retryOnEintr(
      [&] { return open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600); });
  if (fd < 0 && errno == ENOENT && ensureNamespaceDirs()) {
    fd = retryOnEintr([&] {
      return open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    });
  }
  if (fd < 0) {
    setLastErrorFromErrno(errno);
    return OpenResult::Failed;
  }
  if (fchmod(fd, req.mode) != 0 ||
      retryOnEintr([&] { return flock(fd, LOCK_EX | LOCK_NB); }) != 0 ||
      !initialiseFile(fd, req, out)) {
    setLastErrorFromErrno(errno);
    unlink(path.c_str());
    close(fd);
    return OpenResult::Failed;
  }
  out->fd_ = fd;
  out->path_ = path;
  return OpenResult::Created;
}

// Process-private objects: the header in anonymous shared memory (shared so
// that the same futex calls work).
bool makeUnnamed(Kind kind, const InitFn& init, ObjectBacking* out) {
  size_t length = headerMapLength(0);
  void* map = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) {
    setLastErrorFromErrno(errno);
    return false;
  }
  auto* header = new (map) ObjectHeader{};
  header->magic = kObjectMagic;
  header->kind = static_cast<uint32_t>(kind);
  if (init) init(header);
  out->header_ = header;
  out->mapLength_ = length;
  return true;
}

bool isUnnamed(LPCSTR name) { return name == nullptr || name[0] == 0; }

// Creates or opens; returns false with the last error set. On success the
// last error is 0 for a new object and ERROR_ALREADY_EXISTS for an existing
// one (set by the caller after registering the handle).
bool createOrOpen(LPCSTR name, Kind kind, bool mayCreate, LPSECURITY_ATTRIBUTES sa,
                  uint64_t dataSize, const InitFn& init, ObjectBacking* out, bool* existed) {
  *existed = false;
  if (isUnnamed(name)) {
    if (!mayCreate) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
    return makeUnnamed(kind, init, out);
  }
  NamedRequest req{name, kind, mayCreate, fileModeFor(sa), dataSize, init};
  OpenResult r = openNamed(req, out);
  *existed = r == OpenResult::Opened;
  return r != OpenResult::Failed;
}

// Registers the object; sets the creation's last error on success.
HANDLE publish(HandleObject* object, bool existed) {
  HANDLE handle = registerHandle(object);
  if (!handle) {
    delete object;
    return nullptr;
  }
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

bool deadlinePassed(int64_t deadlineNs) {
  return deadlineNs >= 0 && monotonicNowNs() >= deadlineNs;
}

// ---- Events ------------------------------------------------------------------

// Word layout (EventState::word): bit 0 signalled; bits 1-15 grants (auto-reset:
// a set or pulse that woke a sleeping waiter hands it a grant, which a reset
// cannot take back, as Windows releases that waiter at once); bits 16-31 the
// pulse count (manual-reset: a sleeper that sees it change was released).
constexpr uint32_t kGrant = 2;
constexpr uint32_t kGrantMask = 0xfffe;
constexpr uint32_t kPulseUnit = 0x10000;

uint32_t grants(uint32_t word) { return (word & kGrantMask) >> 1; }
bool available(uint32_t word) { return (word & (kSignaled | kGrantMask)) != 0; }
uint32_t consumed(uint32_t word) { return grants(word) ? word - kGrant : word & ~kSignaled; }

class Event final : public Waitable {
 public:
  Event() : Waitable(Kind::Event) {}
  ObjectBacking backing;
  EventState* state() const { return reinterpret_cast<EventState*>(backing.header()->state); }
  bool manual() const { return state()->manualReset != 0; }

  DWORD wait(int64_t deadlineNs) override {
    EventState* st = state();
    uint32_t seen = st->word.load();
    for (;;) {
      if (available(seen)) {
        if (manual()) return WAIT_OBJECT_0;
        if (st->word.compare_exchange_weak(seen, consumed(seen))) return WAIT_OBJECT_0;
        continue;
      }
      if (deadlinePassed(deadlineNs)) return WAIT_TIMEOUT;
      st->waiters.fetch_add(1);
      bool inTime = futexWait(&st->word, seen, deadlineNs);
      st->waiters.fetch_sub(1);
      if (takePulse(seen)) return WAIT_OBJECT_0;
      seen = st->word.load();
      if (!inTime && !available(seen)) return WAIT_TIMEOUT;
    }
  }

  DWORD tryAcquire() override {
    EventState* st = state();
    uint32_t seen = st->word.load();
    while (available(seen)) {
      if (manual() || st->word.compare_exchange_weak(seen, consumed(seen))) return WAIT_OBJECT_0;
    }
    return WAIT_TIMEOUT;
  }
  void undoAcquire() override {
    if (!manual()) set();
  }
  bool signalled() override { return available(state()->word.load()); }
  FutexWaitEntry sleepWord() override { return {&state()->word, state()->word.load()}; }
  bool takePulse(uint32_t snapshot) override {
    return manual() && (state()->word.load() / kPulseUnit) != snapshot / kPulseUnit;
  }
  void addMultiWaiter(int delta) override { state()->multiWaiters.fetch_add(delta); }

  void set() {
    EventState* st = state();
    if (manual()) {
      st->word.fetch_or(kSignaled);
      if (st->waiters.load() || st->multiWaiters.load()) futexWake(&st->word, INT_MAX);
      return;
    }
    if (!grantToSleeper()) st->word.fetch_or(kSignaled);
  }
  void reset() { state()->word.fetch_and(~kSignaled); }
  void pulse() {
    EventState* st = state();
    if (manual()) {
      uint32_t seen = st->word.load();
      while (!st->word.compare_exchange_weak(seen, (seen & ~kSignaled) + kPulseUnit)) {
      }
      if (st->waiters.load() || st->multiWaiters.load()) futexWake(&st->word, INT_MAX);
      return;
    }
    st->word.fetch_and(~kSignaled);
    grantToSleeper();
  }

 private:
  // Auto-reset: when a waiter sleeps, wakes one and hands it a grant. Returns
  // false when nobody was woken (no waiter, or only the count left by killed
  // ones), after taking the grant back unless a new waiter already took it.
  bool grantToSleeper() {
    EventState* st = state();
    bool multi = st->multiWaiters.load() != 0;
    if (!multi && st->waiters.load() == 0) return false;
    uint32_t seen = st->word.load();
    do {
      if (grants(seen) == kGrantMask >> 1) return false;  // absurdly many: fall back
    } while (!st->word.compare_exchange_weak(seen, seen + kGrant));
    if (futexWake(&st->word, multi ? INT_MAX : 1) > 0) return true;
    seen = st->word.load();
    while (grants(seen) > 0) {
      if (st->word.compare_exchange_weak(seen, seen - kGrant)) return false;
    }
    return true;  // a waiter that had not slept yet took it
  }
};

// ---- Semaphores --------------------------------------------------------------

class Semaphore final : public Waitable {
 public:
  Semaphore() : Waitable(Kind::Semaphore) {}
  ObjectBacking backing;
  SemaphoreState* state() const {
    return reinterpret_cast<SemaphoreState*>(backing.header()->state);
  }

  DWORD wait(int64_t deadlineNs) override {
    SemaphoreState* st = state();
    uint32_t seen = st->count.load();
    for (;;) {
      if (seen > 0) {
        if (st->count.compare_exchange_weak(seen, seen - 1)) return WAIT_OBJECT_0;
        continue;
      }
      if (deadlinePassed(deadlineNs)) return WAIT_TIMEOUT;
      st->waiters.fetch_add(1);
      bool inTime = futexWait(&st->count, 0, deadlineNs);
      st->waiters.fetch_sub(1);
      seen = st->count.load();
      if (!inTime && seen == 0) return WAIT_TIMEOUT;
    }
  }
  DWORD tryAcquire() override {
    SemaphoreState* st = state();
    uint32_t seen = st->count.load();
    while (seen > 0) {
      if (st->count.compare_exchange_weak(seen, seen - 1)) return WAIT_OBJECT_0;
    }
    return WAIT_TIMEOUT;
  }
  void undoAcquire() override { release(1, nullptr); }
  bool signalled() override { return state()->count.load() > 0; }
  FutexWaitEntry sleepWord() override { return {&state()->count, state()->count.load()}; }
  void addMultiWaiter(int delta) override { state()->multiWaiters.fetch_add(delta); }

  bool release(LONG count, LONG* previous) {
    SemaphoreState* st = state();
    uint32_t seen = st->count.load();
    do {
      if (int64_t(seen) + count > st->maximum) {
        SetLastError(ERROR_TOO_MANY_POSTS);
        return false;
      }
    } while (!st->count.compare_exchange_weak(seen, seen + static_cast<uint32_t>(count)));
    if (previous) *previous = static_cast<LONG>(seen);
    if (st->multiWaiters.load() != 0) {
      futexWake(&st->count, INT_MAX);
    } else if (st->waiters.load() != 0) {
      futexWake(&st->count, count);
    }
    return true;
  }
};

// ---- Mutexes -----------------------------------------------------------------

// gettid() is a system call; the uncontended ReleaseMutex must not make one.
thread_local pid_t cachedTid = 0;
pid_t currentTid() {
  if (cachedTid == 0) {
    static std::once_flag registered;
    std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, [] { cachedTid = 0; }); });
    cachedTid = static_cast<pid_t>(syscall(SYS_gettid));
  }
  return cachedTid;
}

pid_t mutexOwner(pthread_mutex_t* mutex) {
  return __atomic_load_n(&mutex->__data.__owner, __ATOMIC_RELAXED) & 0x3fffffff;
}

DWORD mutexResult(pthread_mutex_t* mutex, int rc) {
  switch (rc) {
    case 0:
      return WAIT_OBJECT_0;
    case EOWNERDEAD:
      // The owner thread or process died holding it; we own it now.
      pthread_mutex_consistent(mutex);
      return WAIT_ABANDONED;
    case EBUSY:
    case ETIMEDOUT:
      return WAIT_TIMEOUT;
    default:
      setLastErrorFromErrno(rc);
      return WAIT_FAILED;
  }
}

class Mutex final : public Waitable {
 public:
  Mutex() : Waitable(Kind::Mutex) {}
  ~Mutex() override {
    // A robust mutex owned by a live thread of ours sits on that thread's
    // robust list by address: unmapping it would make the kernel miss the
    // owner's death. Windows keeps such a mutex owned after the close too.
    if (!backing.header()) return;
    pid_t owner = mutexOwner(native());
    if (owner != 0 && syscall(SYS_tgkill, getpid(), owner, 0) == 0) {
      backing.keepMappedAfterClose();
    }
  }
  ObjectBacking backing;
  pthread_mutex_t* native() const {
    return reinterpret_cast<pthread_mutex_t*>(backing.header()->state);
  }

  DWORD wait(int64_t deadlineNs) override {
    pthread_mutex_t* m = native();
    if (deadlineNs < 0) return mutexResult(m, pthread_mutex_lock(m));
    if (deadlinePassed(deadlineNs)) return mutexResult(m, pthread_mutex_trylock(m));
#if CVPLAT_TSAN
    // ThreadSanitizer models neither pthread_mutex_clocklock nor an owner-died
    // result from a timed lock; under it a timed wait polls with trylock.
    for (;;) {
      int rc = pthread_mutex_trylock(m);
      if (rc != EBUSY || !pollSlice(deadlineNs)) return mutexResult(m, rc);
    }
#else
    timespec ts{static_cast<time_t>(deadlineNs / 1'000'000'000), deadlineNs % 1'000'000'000};
    return mutexResult(m, pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &ts));
#endif
  }
  DWORD tryAcquire() override { return mutexResult(native(), pthread_mutex_trylock(native())); }
  void undoAcquire() override { pthread_mutex_unlock(native()); }
  // Unknown without taking it: wait-all takes mutexes last and gives them
  // back when one of them is busy.
  bool signalled() override { return true; }
  FutexWaitEntry sleepWord() override { return {nullptr, 0}; }
};

void initMutex(ObjectHeader* header, bool own) {
  auto* m = reinterpret_cast<pthread_mutex_t*>(header->state);
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(m, &attr);
  pthread_mutexattr_destroy(&attr);
  if (own) pthread_mutex_lock(m);
}

// ---- File mappings -------------------------------------------------------------

class FileMapping final : public HandleObject {
 public:
  FileMapping() : HandleObject(Kind::FileMapping) {}
  ~FileMapping() override {
    if (memfd >= 0) close(memfd);
  }
  ObjectBacking backing;
  int memfd = -1;  // unnamed mappings: the data, no header
  bool readOnly = false;
  int dataFd() const { return memfd >= 0 ? memfd : backing.fd(); }
  uint64_t dataOffset() const { return memfd >= 0 ? 0 : backing.header()->dataOffset; }
  uint64_t dataSize() const { return backing.header()->dataSize; }
};

// Views by the address MapViewOfFile returned: what to munmap.
struct View {
  void* base;
  size_t length;
};
std::mutex viewMutex;
std::map<uintptr_t, View>& views() {
  static auto* table = new std::map<uintptr_t, View>();  // outlives static destructors
  return *table;
}

template <typename T>
T* lookup(HANDLE handle, Kind kind) {
  return static_cast<T*>(lookupHandle(handle, kind));
}

}  // namespace

ObjectBacking::~ObjectBacking() {
  if (header_ && !keepMapped_) munmap(header_, mapLength_);
  if (fd_ < 0) return;
  NamespaceGuard guard;
  // Without the guard (namespace gone or unreadable) the file may stay
  // behind; with no holder it is stale and recycled or swept later.
  if (guard.held() && retryOnEintr([&] { return flock(fd_, LOCK_EX | LOCK_NB); }) == 0 &&
      sameFile(fd_, path_)) {
    unlink(path_.c_str());  // we were the last holder machine-wide
  }
  close(fd_);
}

const std::string& runtimeDir() {
  static std::once_flag made;
  std::call_once(made, [] { ensureNamespaceDirs(); });
  return runtimeDirPath();
}

int sweepStaleObjects() {
  NamespaceGuard guard;
  if (!guard.held()) return 0;
  std::string dir = objectDir();
  DIR* d = opendir(dir.c_str());
  if (!d) return 0;
  int removed = 0;
  while (dirent* entry = readdir(d)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    int fd = retryOnEintr(
        [&] { return open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK); });
    if (fd < 0) continue;
    if (retryOnEintr([&] { return flock(fd, LOCK_EX | LOCK_NB); }) == 0 &&
        unlink(path.c_str()) == 0) {
      ++removed;
    }
    close(fd);
  }
  closedir(d);
  return removed;
}

}  // namespace cvplat

using cvplat::Event;
using cvplat::FileMapping;
using cvplat::Mutex;
using cvplat::Semaphore;
using Kind = cvplat::HandleObject::Kind;

// ---- Events ----------------------------------------------------------------------

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES sa, BOOL manualReset, BOOL initialState, LPCSTR name) {
  auto* event = new (std::nothrow) Event();
  if (!event) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  bool existed;
  auto init = [&](cvplat::ObjectHeader* header) {
    auto* st = new (header->state) cvplat::EventState{};
    st->manualReset = manualReset ? 1 : 0;
    st->word.store(initialState ? cvplat::kSignaled : 0);
  };
  if (!cvplat::createOrOpen(name, Kind::Event, true, sa, 0, init, &event->backing, &existed)) {
    delete event;
    return nullptr;
  }
  return cvplat::publish(event, existed);
}

HANDLE OpenEventA(DWORD, BOOL, LPCSTR name) {
  auto* event = new (std::nothrow) Event();
  if (!event) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  bool existed;
  if (!cvplat::createOrOpen(name, Kind::Event, false, nullptr, 0, nullptr, &event->backing,
                            &existed)) {
    delete event;
    return nullptr;
  }
  return cvplat::publish(event, false);
}

BOOL SetEvent(HANDLE handle) {
  Event* event = cvplat::lookup<Event>(handle, Kind::Event);
  if (!event) return FALSE;
  event->set();
  return TRUE;
}

BOOL ResetEvent(HANDLE handle) {
  Event* event = cvplat::lookup<Event>(handle, Kind::Event);
  if (!event) return FALSE;
  event->reset();
  return TRUE;
}

BOOL PulseEvent(HANDLE handle) {
  Event* event = cvplat::lookup<Event>(handle, Kind::Event);
  if (!event) return FALSE;
  event->pulse();
  return TRUE;
}

// ---- Mutexes -------------------------------------------------------------------------

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES sa, BOOL initialOwner, LPCSTR name) {
  auto* mutex = new (std::nothrow) Mutex();
  if (!mutex) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  bool existed;
  auto init = [&](cvplat::ObjectHeader* header) { cvplat::initMutex(header, initialOwner); };
  if (!cvplat::createOrOpen(name, Kind::Mutex, true, sa, 0, init, &mutex->backing, &existed)) {
    delete mutex;
    return nullptr;
  }
  return cvplat::publish(mutex, existed);
}

HANDLE OpenMutexA(DWORD, BOOL, LPCSTR name) {
  auto* mutex = new (std::nothrow) Mutex();
  if (!mutex) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  bool existed;
  if (!cvplat::createOrOpen(name, Kind::Mutex, false, nullptr, 0, nullptr, &mutex->backing,
                            &existed)) {
    delete mutex;
    return nullptr;
  }
  return cvplat::publish(mutex, false);
}

BOOL ReleaseMutex(HANDLE handle) {
  Mutex* mutex = cvplat::lookup<Mutex>(handle, Kind::Mutex);
  if (!mutex) return FALSE;
  // Checked here rather than left to pthread: a recursive mutex's owner is
  // known, and an unlock by another thread must not reach the lock at all.
  if (cvplat::mutexOwner(mutex->native()) != cvplat::currentTid()) {
    SetLastError(ERROR_NOT_OWNER);
    return FALSE;
  }
  int rc = pthread_mutex_unlock(mutex->native());
  if (rc != 0) {
    cvplat::setLastErrorFromErrno(rc);
    return FALSE;
  }
  return TRUE;
}

// ---- Semaphores ----------------------------------------------------------------------

HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES sa, LONG initialCount, LONG maximumCount,
                        LPCSTR name) {
  if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* semaphore = new (std::nothrow) Semaphore();
  if (!semaphore) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  bool existed;
  auto init = [&](cvplat::ObjectHeader* header) {
    auto* st = new (header->state) cvplat::SemaphoreState{};
    st->maximum = maximumCount;
    st->count.store(static_cast<uint32_t>(initialCount));
  };
  if (!cvplat::createOrOpen(name, Kind::Semaphore, true, sa, 0, init, &semaphore->backing,
                            &existed)) {
    delete semaphore;
    return nullptr;
  }
  return cvplat::publish(semaphore, existed);
}

HANDLE OpenSemaphoreA(DWORD, BOOL, LPCSTR name) {
  auto* semaphore = new (std::nothrow) Semaphore();
  if (!semaphore) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  bool existed;
  if (!cvplat::createOrOpen(name, Kind::Semaphore, false, nullptr, 0, nullptr, &semaphore->backing,
                            &existed)) {
    delete semaphore;
    return nullptr;
  }
  return cvplat::publish(semaphore, false);
}

BOOL ReleaseSemaphore(HANDLE handle, LONG releaseCount, LONG* previousCount) {
  Semaphore* semaphore = cvplat::lookup<Semaphore>(handle, Kind::Semaphore);
  if (!semaphore) return FALSE;
  if (releaseCount <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return semaphore->release(releaseCount, previousCount) ? TRUE : FALSE;
}

// ---- File mappings -------------------------------------------------------------------

HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES sa, DWORD protect, DWORD sizeHigh,
                          DWORD sizeLow, LPCSTR name) {
  if (file != INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_INVALID_HANDLE);  // only memory not backed by a user file
    return nullptr;
  }
  DWORD access = protect & 0xff;
  if (access != PAGE_READWRITE && access != PAGE_READONLY) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  uint64_t size = uint64_t(sizeHigh) << 32 | sizeLow;
  auto* mapping = new (std::nothrow) FileMapping();
  if (!mapping) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  mapping->readOnly = access == PAGE_READONLY;
  if (cvplat::isUnnamed(name)) {
    if (size == 0) {
      delete mapping;
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    mapping->memfd = memfd_create("cvvisa-mapping", MFD_CLOEXEC);
    bool existed;
    auto init = [&](cvplat::ObjectHeader* header) { header->dataSize = size; };
    if (mapping->memfd < 0 || ftruncate(mapping->memfd, static_cast<off_t>(size)) != 0) {
      cvplat::setLastErrorFromErrno(errno);
      delete mapping;
      return nullptr;
    }
    if (!cvplat::createOrOpen(nullptr, Kind::FileMapping, true, sa, 0, init, &mapping->backing,
                              &existed)) {
      delete mapping;
      return nullptr;
    }
    return cvplat::publish(mapping, false);
  }
  // Size 0 may only open an existing mapping.
  bool existed;
  bool ok = cvplat::createOrOpen(name, Kind::FileMapping, size != 0, sa, size, nullptr,
                                 &mapping->backing, &existed);
  if (!ok) {
    if (size == 0 && GetLastError() == ERROR_FILE_NOT_FOUND) SetLastError(ERROR_INVALID_PARAMETER);
    delete mapping;
    return nullptr;
  }
  return cvplat::publish(mapping, existed);
}

HANDLE OpenFileMappingA(DWORD access, BOOL, LPCSTR name) {
  auto* mapping = new (std::nothrow) FileMapping();
  if (!mapping) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  mapping->readOnly = access == FILE_MAP_READ;
  bool existed;
  if (!cvplat::createOrOpen(name, Kind::FileMapping, false, nullptr, 0, nullptr, &mapping->backing,
                            &existed)) {
    delete mapping;
    return nullptr;
  }
  return cvplat::publish(mapping, false);
}

LPVOID MapViewOfFile(HANDLE handle, DWORD access, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes) {
  FileMapping* mapping = cvplat::lookup<FileMapping>(handle, Kind::FileMapping);
  if (!mapping) return nullptr;
  int prot;
  int flags = MAP_SHARED;
  if (access == FILE_MAP_COPY) {
    prot = PROT_READ | PROT_WRITE;
    flags = MAP_PRIVATE;
  } else if (access & FILE_MAP_WRITE) {
    prot = PROT_READ | PROT_WRITE;
  } else if (access & FILE_MAP_READ) {
    prot = PROT_READ;
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (mapping->readOnly && (prot & PROT_WRITE) && flags == MAP_SHARED) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  uint64_t offset = uint64_t(offsetHigh) << 32 | offsetLow;
  uint64_t size = mapping->dataSize();
  if (offset >= size || bytes > size - offset) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (bytes == 0) bytes = size - offset;
  uint64_t fileOffset = mapping->dataOffset() + offset;
  uint64_t aligned = fileOffset & ~uint64_t(cvplat::pageSize() - 1);
  size_t lead = static_cast<size_t>(fileOffset - aligned);
  void* base =
      mmap(nullptr, bytes + lead, prot, flags, mapping->dataFd(), static_cast<off_t>(aligned));
  if (base == MAP_FAILED) {
    cvplat::setLastErrorFromErrno(errno);
    return nullptr;
  }
  char* view = static_cast<char*>(base) + lead;
  std::lock_guard<std::mutex> lock(cvplat::viewMutex);
  cvplat::views()[reinterpret_cast<uintptr_t>(view)] = {base, bytes + lead};
  return view;
}

BOOL UnmapViewOfFile(LPCVOID view) {
  cvplat::View found;
  {
    std::lock_guard<std::mutex> lock(cvplat::viewMutex);
    auto it = cvplat::views().find(reinterpret_cast<uintptr_t>(view));
    if (it == cvplat::views().end()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    found = it->second;
    cvplat::views().erase(it);
  }
  munmap(found.base, found.length);
  return TRUE;
}

// ---- Waits ---------------------------------------------------------------------------

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  cvplat::HandleObject* object = cvplat::lookupHandle(handle);
  if (!object) return WAIT_FAILED;
  return object->wait(cvplat::deadlineFromTimeout(milliseconds));
}
