#include "trace/SemLock.h"

#include <atomic>
#include <new>
#include <string>

#include "os/NkoClient.h"
#include "os/osPrimitives.h"
#include "platform/win32.h"
#include "trace/TraceStatus.h"

namespace {

constexpr LONG kMaximumCount = 65535;

std::string globalName(const std::string& name) { return osGlobalPrefix() + name; }

// The counter after adding `delta`: it wraps, whatever value someone wrote.
int32_t add(int32_t* counter, int32_t delta) {
  uint32_t before = static_cast<uint32_t>(std::atomic_ref<int32_t>(*counter).fetch_add(delta));
  return static_cast<int32_t>(before + static_cast<uint32_t>(delta));
}

}  // namespace

SemLock* SemLock::create(const char* name) {
  if (!name) return nullptr;
  SemLock* lock = new (std::nothrow) SemLock();
  if (!lock) return nullptr;
  SECURITY_ATTRIBUTES* sa = osSecurityAttributes();

  NkoHandleContainer* guard =
      NkoCreateSemaphore(sa, 1, kMaximumCount, globalName("CVTRACE_osSemCreateLock").c_str());
  if (!NkoIsValid(guard)) {
    delete lock;
    return nullptr;
  }
  // The guard only makes "create the counter, set it free" one step; one
  // that some process keeps is gone around rather than waited for for ever.
  DWORD guarded = WaitForSingleObject(guard->handle, kDefaultWaitMs);
  if (guarded != WAIT_OBJECT_0) {
    TraceStatus::statusLog("SemLock::create(%s): CVTRACE_osSemCreateLock not had (0x%lx)", name,
                           static_cast<unsigned long>(guarded));
  }
  NkoHandleContainer* memory =
      NkoCreateFileMapping(INVALID_HANDLE_VALUE, sa, PAGE_READWRITE, 0, sizeof(int32_t),
                           globalName(std::string(name) + "_semShmName").c_str());
  if (NkoIsValid(memory)) {
    bool created = GetLastError() == ERROR_SUCCESS;
    lock->counterMemory_ = memory;
    // Exactly the counter: a shorter memory refuses the view.
    lock->counter_ = static_cast<int32_t*>(
        MapViewOfFile(memory->handle, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(int32_t)));
    if (lock->counter_ && created) std::atomic_ref<int32_t>(*lock->counter_).store(-1);
  }
  if (guarded == WAIT_OBJECT_0) ReleaseSemaphore(guard->handle, 1, nullptr);
  NkoCloseHandle(guard);
  if (!lock->counter_) {
    delete lock;
    return nullptr;
  }
  NkoHandleContainer* semaphore =
      NkoCreateSemaphore(sa, 0, kMaximumCount, globalName(name).c_str());
  if (!NkoIsValid(semaphore)) {
    delete lock;
    return nullptr;
  }
  lock->semaphore_ = semaphore;
  return lock;
}

SemLock::~SemLock() {
  if (counter_) UnmapViewOfFile(counter_);
  if (counterMemory_) NkoCloseHandle(counterMemory_);
  if (semaphore_) NkoCloseHandle(semaphore_);
}

bool SemLock::lock(uint32_t milliseconds) {
  if (add(counter_, 1) <= 0) return true;
  DWORD r = WaitForSingleObject(semaphore_->handle, milliseconds);
  if (r == WAIT_OBJECT_0) return true;
  // An unlock may have counted on this waiter just now: take its release if
  // it came. One that comes after the place is given back leaves a spare
  // count, which lets one later locker through early.
  if (r == WAIT_TIMEOUT && WaitForSingleObject(semaphore_->handle, 0) == WAIT_OBJECT_0) return true;
  add(counter_, -1);
  return false;
}

void SemLock::unlock() {
  if (add(counter_, -1) >= 0) ReleaseSemaphore(semaphore_->handle, 1, nullptr);
}
