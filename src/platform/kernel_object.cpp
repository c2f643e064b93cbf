#include "kernel_object.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <string_view>

#include "kernel_object_name.h"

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
  return deadlineNs >= 0 && (deadlineNs == kDeadlinePassed || monotonicNowNs() >= deadlineNs);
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
  // Set by bind() once the backing is mapped; neither changes afterwards, so
  // the hot paths read no header field.
  EventState* st = nullptr;
  bool manual = false;
  void bind() {
    st = reinterpret_cast<EventState*>(backing.header()->state);
    manual = st->manualReset != 0;
  }

  DWORD wait(int64_t deadlineNs) override {
    uint32_t seen = st->word.load(std::memory_order_acquire);
    for (;;) {
      if (available(seen)) {
        if (manual) return WAIT_OBJECT_0;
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
    uint32_t seen = st->word.load(std::memory_order_acquire);
    while (available(seen)) {
      if (manual || st->word.compare_exchange_weak(seen, consumed(seen))) return WAIT_OBJECT_0;
    }
    return WAIT_TIMEOUT;
  }
  void undoAcquire(DWORD) override {
    if (!manual) set();
  }
  bool signalled() override { return available(st->word.load()); }
  FutexWaitEntry sleepWord() override { return {&st->word, st->word.load()}; }
  bool takePulse(uint32_t snapshot) override {
    return manual && (st->word.load() / kPulseUnit) != snapshot / kPulseUnit;
  }
  void addMultiWaiter(int delta) override { st->multiWaiters.fetch_add(delta); }

  // Setting a set event changes nothing and wakes nobody: a waiter that went to
  // sleep before the bit was set found the word changed, and the one who set
  // it did the waking. So that case costs a load.
  void set() {
    if (st->word.load(std::memory_order_relaxed) & kSignaled) return;
    if (manual) {
      st->word.fetch_or(kSignaled);
      // Ordered after the RMW above: a waiter either counted itself before it
      // or sees the new word in its futex call.
      if (st->waiters.load() || st->multiWaiters.load()) futexWake(&st->word, INT_MAX);
      return;
    }
    grantToSleeper(true);
  }
  // Grants are left alone: a waiter already released stays released.
  void reset() {
    if (st->word.load(std::memory_order_relaxed) & kSignaled) st->word.fetch_and(~kSignaled);
  }
  void pulse() {
    if (manual) {
      uint32_t seen = st->word.load();
      while (!st->word.compare_exchange_weak(seen, (seen & ~kSignaled) + kPulseUnit)) {
      }
      if (st->waiters.load() || st->multiWaiters.load()) futexWake(&st->word, INT_MAX);
      return;
    }
    st->word.fetch_and(~kSignaled);
    grantToSleeper(false);
  }

 private:
  // Auto-reset: when a waiter sleeps, wakes one and hands it a grant. When
  // nobody was woken (no waiter, or only the count left by killed ones) a set
  // leaves the event signalled and a pulse leaves it as it was.
  //
  // Two rules keep a waiter that is just going to sleep from missing the set:
  // the word changes before the waiter count is read again, and a grant taken
  // back turns into the signalled bit in the same step, so the word never
  // returns to a value such a waiter expects without a wake following.
  void grantToSleeper(bool leaveSignalled) {
    bool multi = st->multiWaiters.load() != 0;
    if (!multi && st->waiters.load() == 0) {
      if (!leaveSignalled) return;
      st->word.fetch_or(kSignaled);
      // A waiter that counted itself after the check above may be asleep on
      // the old word.
      if (st->waiters.load() || st->multiWaiters.load()) futexWake(&st->word, INT_MAX);
      return;
    }
    uint32_t seen = st->word.load();
    do {
      if (grants(seen) == kGrantMask >> 1) {  // absurdly many: fall back
        if (leaveSignalled) st->word.fetch_or(kSignaled);
        futexWake(&st->word, INT_MAX);
        return;
      }
    } while (!st->word.compare_exchange_weak(seen, seen + kGrant));
    if (futexWake(&st->word, multi ? INT_MAX : 1) > 0) return;
    seen = st->word.load();
    while (grants(seen) > 0) {
      uint32_t back = seen - kGrant;
      if (leaveSignalled) back |= kSignaled;
      if (st->word.compare_exchange_weak(seen, back)) return;
    }
    // A waiter that had not slept yet took the grant.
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
  void undoAcquire(DWORD) override { release(1, nullptr); }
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

enum class TaskLookup { Found, Missing, Unknown };

// The state letter and start time (clock ticks since boot) of a task, from
// /proc/TID/stat; TIDs of other threads of any process work there too.
TaskLookup readTaskStat(pid_t tid, char* state, uint64_t* startTicks) {
  char path[32];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(tid));
  int fd = retryOnEintr([&] { return open(path, O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return errno == ENOENT ? TaskLookup::Missing : TaskLookup::Unknown;
  char text[1024];
  ssize_t n = retryOnEintr([&] { return read(fd, text, sizeof text - 1); });
  close(fd);
  if (n <= 0) return n == 0 || errno == ESRCH ? TaskLookup::Missing : TaskLookup::Unknown;
  text[n] = 0;
  // "tid (command) S ppid ...": the command may itself hold ')'. p walks the
  // spaces: the one after ')' starts field 3 (the state), so the start time,
  // field 22, follows the 20th.
  const char* p = strrchr(text, ')');
  if (!p || p[1] != ' ') return TaskLookup::Unknown;
  *state = p[2];
  p += 1;
  for (int field = 3; field < 22; ++field) {
    p = strchr(p + 1, ' ');
    if (!p) return TaskLookup::Unknown;
  }
  char* end;
  *startTicks = strtoull(p + 1, &end, 10);
  return end != p + 1 ? TaskLookup::Found : TaskLookup::Unknown;
}

// 1-511: tag 0 stands for "start time unknown" and is never compared.
uint32_t startTag(uint64_t startTicks) {
  return static_cast<uint32_t>(startTicks % 511 + 1) << kMutexTagShift;
}

// The calling thread's mutex owner id. Computing it costs a system call and a
// /proc read, so it is done once per thread (and again in a forked child).
thread_local uint32_t cachedOwnerId = 0;
[[gnu::noinline]] uint32_t fetchOwnerId() {
  static std::once_flag registered;
  std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, [] { cachedOwnerId = 0; }); });
  auto tid = static_cast<pid_t>(syscall(SYS_gettid));
  char state;
  uint64_t startTicks;
  cachedOwnerId = static_cast<uint32_t>(tid);
  if (readTaskStat(tid, &state, &startTicks) == TaskLookup::Found) {
    cachedOwnerId |= startTag(startTicks);
  }
  return cachedOwnerId;
}
inline uint32_t currentOwnerId() {
  uint32_t id = cachedOwnerId;
  return id != 0 ? id : fetchOwnerId();
}

// Whether the owner a mutex word names has ended: no task with its TID, one
// that is a zombie (a killed process its parent has not reaped yet) or dead,
// or one that started at another time (the TID was handed out again). Looked
// up afresh every time. A task that /proc hides from us (hidepid) but that
// exists counts as alive.
bool ownerEnded(uint32_t ownerId) {
  auto tid = static_cast<pid_t>(ownerId & kMutexTidMask);
  uint32_t tag = ownerId & kMutexOwnerMask & ~kMutexTidMask;
  char state;
  uint64_t startTicks;
  switch (readTaskStat(tid, &state, &startTicks)) {
    case TaskLookup::Missing:
      return kill(tid, 0) != 0 && errno == ESRCH;
    case TaskLookup::Unknown:
      return false;
    case TaskLookup::Found:
      return state == 'Z' || state == 'X' || (tag != 0 && tag != startTag(startTicks));
  }
  return false;
}

// The mutex word names its owner thread, so owner death needs no kernel help:
// a waiter that has slept kOwnerCheckNs without the word changing, or that is
// about to give up, looks whether the owner still lives, and takes a dead
// owner's mutex with a CAS from the dead TID to its own (of two such waiters,
// the CAS picks one; the other goes on waiting). Only the taker is told
// WAIT_ABANDONED, so it is told once. A process that dies while only waiting
// leaves at most a stale waiters bit (one needless wake).
class Mutex final : public Waitable {
 public:
  Mutex() : Waitable(Kind::Mutex) {}
  ObjectBacking backing;
  MutexState* st = nullptr;  // set by bind() once the backing is mapped
  void bind() { st = reinterpret_cast<MutexState*>(backing.header()->state); }

  DWORD wait(int64_t deadlineNs) override {
    uint32_t self = currentOwnerId();
    uint32_t seen = 0;
    if (st->word.compare_exchange_strong(seen, self, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
      return taken();
    }
    if ((seen & kMutexOwnerMask) == self) return recurse();
    return contended(self, deadlineNs);
  }
  DWORD tryAcquire() override { return wait(kDeadlinePassed); }
  void undoAcquire(DWORD taken) override {
    // An abandoned mutex given back stays abandoned for its next owner.
    if (taken == WAIT_ABANDONED && st->recursion.load(std::memory_order_relaxed) == 1) {
      st->abandoned.store(1, std::memory_order_relaxed);
    }
    release();
  }
  bool signalled() override {
    uint32_t owner = st->word.load() & kMutexOwnerMask;
    return owner == 0 || owner == currentOwnerId() || ownerEnded(owner);
  }
  // Sets the waiters bit while the mutex is held, so that its release wakes us.
  FutexWaitEntry sleepWord() override {
    uint32_t seen = st->word.load();
    if ((seen & kMutexOwnerMask) != 0 && !(seen & kMutexWaiters) &&
        st->word.compare_exchange_strong(seen, seen | kMutexWaiters)) {
      seen |= kMutexWaiters;
    }
    return {&st->word, seen};
  }
  void addMultiWaiter(int delta) override { st->multiWaiters.fetch_add(delta); }

  // False when the calling thread does not own it.
  bool release() {
    uint32_t self = currentOwnerId();
    if ((st->word.load(std::memory_order_relaxed) & kMutexOwnerMask) != self) return false;
    uint32_t depth = st->recursion.load(std::memory_order_relaxed);
    if (depth > 1) {
      st->recursion.store(depth - 1, std::memory_order_relaxed);
      return true;
    }
    st->recursion.store(0, std::memory_order_relaxed);
    uint32_t old = st->word.exchange(0, std::memory_order_release);
    if (old & kMutexWaiters) futexWake(&st->word, st->multiWaiters.load() ? INT_MAX : 1);
    return true;
  }

 private:
  DWORD taken() {
    st->recursion.store(1, std::memory_order_relaxed);
    if (st->abandoned.load(std::memory_order_relaxed) == 0) return WAIT_OBJECT_0;
    st->abandoned.store(0, std::memory_order_relaxed);
    return WAIT_ABANDONED;
  }
  DWORD recurse() {
    st->recursion.store(st->recursion.load(std::memory_order_relaxed) + 1,
                        std::memory_order_relaxed);
    return WAIT_OBJECT_0;
  }

  DWORD contended(uint32_t self, int64_t deadlineNs) {
    bool checkOwner = false;
    for (;;) {
      uint32_t seen = st->word.load(std::memory_order_relaxed);
      uint32_t owner = seen & kMutexOwnerMask;
      if (owner == 0) {
        // Others may sleep behind us: keep the bit so that our release wakes one.
        if (st->word.compare_exchange_weak(seen, self | kMutexWaiters, std::memory_order_acquire,
                                           std::memory_order_relaxed)) {
          return taken();
        }
        continue;
      }
      if (owner == self) return recurse();
      bool lastLook = deadlinePassed(deadlineNs);
      if ((lastLook || checkOwner) && ownerEnded(owner)) {
        if (st->word.compare_exchange_strong(seen, self | (seen & kMutexWaiters),
                                             std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
          st->recursion.store(1, std::memory_order_relaxed);
          st->abandoned.store(0, std::memory_order_relaxed);
          return WAIT_ABANDONED;
        }
        continue;  // someone else took it, or it changed hands
      }
      if (lastLook) return WAIT_TIMEOUT;
      if (!(seen & kMutexWaiters)) {
        if (!st->word.compare_exchange_weak(seen, seen | kMutexWaiters,
                                            std::memory_order_relaxed)) {
          continue;
        }
        seen |= kMutexWaiters;
      }
      int64_t sliceEnd = monotonicNowNs() + kOwnerCheckNs;
      bool bySlice = deadlineNs < 0 || sliceEnd < deadlineNs;
      bool inTime = futexWait(&st->word, seen, bySlice ? sliceEnd : deadlineNs);
      checkOwner = !inTime && bySlice;
    }
  }
};

void initMutex(ObjectHeader* header, bool own) {
  auto* st = new (header->state) MutexState{};
  if (own) {
    st->word.store(currentOwnerId());
    st->recursion.store(1);
  }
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
  // The kind is checked here rather than by a second out-of-line call: this is
  // the path of every set, reset and release.
  HandleObject* object = lookupHandle(handle);
  if (object && object->kind() != kind) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return static_cast<T*>(object);
}

}  // namespace

uint32_t mutexOwnerId(pid_t tid) {
  char state;
  uint64_t startTicks;
  switch (readTaskStat(tid, &state, &startTicks)) {
    case TaskLookup::Missing:
      return 0;
    case TaskLookup::Unknown:
      return static_cast<uint32_t>(tid);
    case TaskLookup::Found:
      break;
  }
  return static_cast<uint32_t>(tid) | startTag(startTicks);
}

ObjectBacking::~ObjectBacking() {
  if (header_) munmap(header_, mapLength_);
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
  event->bind();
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
  event->bind();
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
  mutex->bind();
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
  mutex->bind();
  return cvplat::publish(mutex, false);
}

BOOL ReleaseMutex(HANDLE handle) {
  Mutex* mutex = cvplat::lookup<Mutex>(handle, Kind::Mutex);
  if (!mutex) return FALSE;
  if (!mutex->release()) {
    SetLastError(ERROR_NOT_OWNER);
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
  return object->wait(cvplat::waitDeadline(milliseconds));
}
