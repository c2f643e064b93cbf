// A lock between processes that costs no system call when nobody contends:
// a counter in named shared memory ("<name>_semShmName", 4 bytes, -1 when
// free) and a named counting semaphore ("<name>") that contenders sleep on.
// The creator of the counter sets it to -1 under the machine-wide guard
// "CVTRACE_osSemCreateLock".
//
// The counter, the semaphore and the guard are public: any local user may
// change the counter or hold the guard. So every wait here is bounded; a lock
// not had in time is reported as such and the caller decides.
//
// Ownership: the creator owns the object; destroying it closes the handles
// (it does not unlock). Threads: any thread may lock and unlock; the lock is
// not owned by a thread. If a holder dies, the lock stays taken: its waiters
// time out.
#pragma once

#include <cstdint>

struct NkoHandleContainer;

class SemLock {
 public:
  // How long the guard and, by default, the lock are waited for.
  static constexpr uint32_t kDefaultWaitMs = 5000;

  // Creates or opens the lock `name` (without prefix); null on any failure,
  // with what was taken released.
  static SemLock* create(const char* name);
  ~SemLock();
  SemLock(const SemLock&) = delete;
  SemLock& operator=(const SemLock&) = delete;

  // True when the lock is held; false when it was not had within
  // `milliseconds` (the place in the queue is then given back) or the wait
  // failed.
  bool lock(uint32_t milliseconds = kDefaultWaitMs);
  void unlock();

 private:
  SemLock() = default;
  NkoHandleContainer* semaphore_ = nullptr;
  NkoHandleContainer* counterMemory_ = nullptr;
  int32_t* counter_ = nullptr;
};
