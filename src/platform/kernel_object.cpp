#include "kernel_object.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string_view>

#include "task_stat.h"

namespace cvplat {

bool isOpenSecurityDescriptor(LPSECURITY_ATTRIBUTES sa);  // security.cpp

namespace {

using Kind = HandleObject::Kind;

static_assert(uint32_t(Kind::Event) == uint32_t(objproto::Kind::Event) &&
              uint32_t(Kind::Mutex) == uint32_t(objproto::Kind::Mutex) &&
              uint32_t(Kind::Semaphore) == uint32_t(objproto::Kind::Semaphore) &&
              uint32_t(Kind::FileMapping) == uint32_t(objproto::Kind::FileMapping));

objproto::Kind storeKind(Kind kind) { return static_cast<objproto::Kind>(kind); }

constexpr uint32_t kSignaled = kEventSignaled;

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

bool isUnnamed(LPCSTR name) { return name == nullptr || name[0] == 0; }

// Holds the named object and maps its state; a file mapping keeps the
// descriptor for its views instead. Returns false with the last error set.
bool openNamed(Kind kind, LPCSTR name, bool mayCreate, const ObjectParams& params,
               ObjectBacking* out, ObjectGrant* grant) {
  if (!acquireNamedObject(storeKind(kind), name, params, mayCreate, grant, &out->ref_)) {
    return false;
  }
  if (kind == Kind::FileMapping) {
    out->fd_ = grant->fd;
    return true;
  }
  void* map = mmap(nullptr, kSyncObjectBytes, PROT_READ | PROT_WRITE, MAP_SHARED, grant->fd, 0);
  int err = errno;
  close(grant->fd);
  grant->fd = -1;
  if (map == MAP_FAILED) {
    releaseNamedObject(out->ref_);
    out->ref_ = {};
    setLastErrorFromErrno(err);
    return false;
  }
  out->map_ = map;
  out->mapLength_ = kSyncObjectBytes;
  return true;
}

// Unnamed events, mutexes and semaphores: the state in anonymous shared
// memory (shared so that the same futex calls work).
bool makeUnnamed(Kind kind, const ObjectParams& params, ObjectBacking* out) {
  void* map =
      mmap(nullptr, kSyncObjectBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) {
    setLastErrorFromErrno(errno);
    return false;
  }
  initObjectState(storeKind(kind), params, map);
  out->map_ = map;
  out->mapLength_ = kSyncObjectBytes;
  return true;
}

// Creates or opens an event, mutex or semaphore; `*made` tells kind-specific
// parameters (those of the existing object when one was opened). Returns
// false with the last error set.
bool makeSync(Kind kind, LPCSTR name, bool mayCreate, const ObjectParams& params,
              ObjectBacking* out, ObjectGrant* made) {
  if (!isUnnamed(name)) return openNamed(kind, name, mayCreate, params, out, made);
  if (!mayCreate) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  made->existed = false;
  made->manualReset = params.manualReset;
  made->maximumCount = params.maximumCount;
  return makeUnnamed(kind, params, out);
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
  // Set by bind() once the backing is mapped; neither changes afterwards.
  // Manual reset comes from the creation, never from the shared memory.
  EventState* st = nullptr;
  bool manual = false;
  void bind(bool manualReset) {
    st = static_cast<EventState*>(backing.state());
    manual = manualReset;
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
  // From the creation, never from the shared memory.
  int32_t maximum = 1;
  SemaphoreState* state() const { return static_cast<SemaphoreState*>(backing.state()); }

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
      if (int64_t(seen) + count > maximum) {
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
  void bind() { st = static_cast<MutexState*>(backing.state()); }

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

// ---- File mappings -------------------------------------------------------------

class FileMapping final : public HandleObject {
 public:
  FileMapping() : HandleObject(Kind::FileMapping) {}
  ObjectBacking backing;  // its fd_ is the data, named or not
  uint64_t dataSize = 0;  // from the creation, never from the shared memory
  bool readOnly = false;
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
  if (map_) munmap(map_, mapLength_);
  if (fd_ >= 0) close(fd_);
  releaseNamedObject(ref_);
}

}  // namespace cvplat

using cvplat::Event;
using cvplat::FileMapping;
using cvplat::Mutex;
using cvplat::ObjectGrant;
using cvplat::ObjectParams;
using cvplat::Semaphore;
using Kind = cvplat::HandleObject::Kind;

// ---- Events ----------------------------------------------------------------------

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES sa, BOOL manualReset, BOOL initialState, LPCSTR name) {
  auto* event = new (std::nothrow) Event();
  if (!event) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  ObjectParams params;
  params.manualReset = manualReset ? 1 : 0;
  params.initialState = initialState ? 1 : 0;
  params.worldOpenable = cvplat::isOpenSecurityDescriptor(sa);
  ObjectGrant made;
  if (!cvplat::makeSync(Kind::Event, name, true, params, &event->backing, &made)) {
    delete event;
    return nullptr;
  }
  event->bind(made.manualReset != 0);
  return cvplat::publish(event, made.existed);
}

HANDLE OpenEventA(DWORD, BOOL, LPCSTR name) {
  auto* event = new (std::nothrow) Event();
  if (!event) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  ObjectGrant made;
  if (!cvplat::makeSync(Kind::Event, name, false, ObjectParams{}, &event->backing, &made)) {
    delete event;
    return nullptr;
  }
  event->bind(made.manualReset != 0);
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
  ObjectParams params;
  // Written into a new mutex only: an existing one is opened as it is.
  params.ownerId = initialOwner ? cvplat::currentOwnerId() : 0;
  params.worldOpenable = cvplat::isOpenSecurityDescriptor(sa);
  ObjectGrant made;
  if (!cvplat::makeSync(Kind::Mutex, name, true, params, &mutex->backing, &made)) {
    delete mutex;
    return nullptr;
  }
  mutex->bind();
  return cvplat::publish(mutex, made.existed);
}

HANDLE OpenMutexA(DWORD, BOOL, LPCSTR name) {
  auto* mutex = new (std::nothrow) Mutex();
  if (!mutex) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  ObjectGrant made;
  if (!cvplat::makeSync(Kind::Mutex, name, false, ObjectParams{}, &mutex->backing, &made)) {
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
  ObjectParams params;
  params.initialCount = initialCount;
  params.maximumCount = maximumCount;
  params.worldOpenable = cvplat::isOpenSecurityDescriptor(sa);
  ObjectGrant made;
  if (!cvplat::makeSync(Kind::Semaphore, name, true, params, &semaphore->backing, &made)) {
    delete semaphore;
    return nullptr;
  }
  semaphore->maximum = made.maximumCount;
  return cvplat::publish(semaphore, made.existed);
}

HANDLE OpenSemaphoreA(DWORD, BOOL, LPCSTR name) {
  auto* semaphore = new (std::nothrow) Semaphore();
  if (!semaphore) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  ObjectGrant made;
  if (!cvplat::makeSync(Kind::Semaphore, name, false, ObjectParams{}, &semaphore->backing, &made)) {
    delete semaphore;
    return nullptr;
  }
  semaphore->maximum = made.maximumCount;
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
    if (size == 0 || size > uint64_t(INT64_MAX)) {
      delete mapping;
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    int fd = memfd_create("cvvisa-mapping", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
      cvplat::setLastErrorFromErrno(errno);
      if (fd >= 0) close(fd);
      delete mapping;
      return nullptr;
    }
    mapping->backing.fd_ = fd;
    mapping->dataSize = size;
    return cvplat::publish(mapping, false);
  }
  // Size 0 may only open an existing mapping.
  ObjectParams params;
  params.dataSize = size;
  params.worldOpenable = cvplat::isOpenSecurityDescriptor(sa);
  ObjectGrant made;
  if (!cvplat::openNamed(Kind::FileMapping, name, size != 0, params, &mapping->backing, &made)) {
    if (size == 0 && GetLastError() == ERROR_FILE_NOT_FOUND) SetLastError(ERROR_INVALID_PARAMETER);
    delete mapping;
    return nullptr;
  }
  mapping->dataSize = made.dataSize;
  return cvplat::publish(mapping, made.existed);
}

HANDLE OpenFileMappingA(DWORD access, BOOL, LPCSTR name) {
  auto* mapping = new (std::nothrow) FileMapping();
  if (!mapping) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  mapping->readOnly = access == FILE_MAP_READ;
  if (cvplat::isUnnamed(name)) {
    delete mapping;
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  ObjectGrant made;
  if (!cvplat::openNamed(Kind::FileMapping, name, false, ObjectParams{}, &mapping->backing,
                         &made)) {
    delete mapping;
    return nullptr;
  }
  mapping->dataSize = made.dataSize;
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
  uint64_t size = mapping->dataSize;
  if (offset >= size || bytes > size - offset) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (bytes == 0) bytes = size - offset;
  uint64_t aligned = offset & ~uint64_t(cvplat::pageSize() - 1);
  size_t lead = static_cast<size_t>(offset - aligned);
  void* base =
      mmap(nullptr, bytes + lead, prot, flags, mapping->backing.fd_, static_cast<off_t>(aligned));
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
