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
  // A file mapping maps views of it; a mutex makes its core of it.
  if (kind == Kind::FileMapping || kind == Kind::Mutex) {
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
  if (kind == Kind::Mutex) {
    // A mutex's kernel lock needs a file to lock.
    int fd = memfd_create("cvvisa-mutex", MFD_CLOEXEC);
    // Allocated now: a later first touch must never fault for lack of memory.
    if (fd < 0 || ftruncate(fd, kSyncObjectBytes) != 0 ||
        fallocate(fd, 0, 0, kSyncObjectBytes) != 0) {
      setLastErrorFromErrno(errno);
      if (fd >= 0) close(fd);
      return false;
    }
    out->fd_ = fd;
    return true;
  }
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

// Ownership lives in the MutexCore this process keeps for the object; the
// handle only points at it.
class Mutex final : public Waitable {
 public:
  Mutex() : Waitable(Kind::Mutex) {}
  ~Mutex() override {
    if (core) core->detach();
  }
  ObjectBacking backing;  // its fd_ is the object's memory until bind()
  MutexCore* core = nullptr;
  bool bind() {
    core = MutexCore::attach(backing.fd_);
    close(backing.fd_);
    backing.fd_ = -1;
    return core != nullptr;
  }

  DWORD wait(int64_t deadlineNs) override { return core->acquire(deadlineNs); }
  DWORD tryAcquire() override { return core->acquire(kDeadlinePassed); }
  void undoAcquire(DWORD taken) override {
    // An abandoned mutex given back stays abandoned for its next owner.
    if (taken == WAIT_ABANDONED && core->recursion() == 1) {
      core->releaseAbandoned();
    } else {
      core->release();
    }
  }
  bool signalled() override { return core->signalled(); }
  FutexWaitEntry sleepWord() override { return core->sleepWord(); }
  bool release() { return core->release(); }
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
  params.worldOpenable = cvplat::isOpenSecurityDescriptor(sa);
  ObjectGrant made;
  if (!cvplat::makeSync(Kind::Mutex, name, true, params, &mutex->backing, &made) ||
      !mutex->bind()) {
    delete mutex;
    return nullptr;
  }
  // An existing mutex is opened as it is.
  if (initialOwner && !made.existed) mutex->core->acquire(cvplat::kDeadlinePassed);
  return cvplat::publish(mutex, made.existed);
}

HANDLE OpenMutexA(DWORD, BOOL, LPCSTR name) {
  auto* mutex = new (std::nothrow) Mutex();
  if (!mutex) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  ObjectGrant made;
  if (!cvplat::makeSync(Kind::Mutex, name, false, ObjectParams{}, &mutex->backing, &made) ||
      !mutex->bind()) {
    delete mutex;
    return nullptr;
  }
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
