// Events, mutexes, semaphores and file mappings behind HANDLE values.
//
// An object's state (the futex words below) or a file mapping's data lives
// in a memfd that an ObjectStore made: cvvisad's for machine-wide names
// ("Global\..."), this process's private one for other names. Unnamed
// objects keep the same state in anonymous shared memory of their own.
//
// Lifetime (the Windows one): every handle of a named object is one hold in
// its store. cvvisad counts the holds of each client process on that
// process's connection (object_client.cpp) and drops them when the
// connection closes, which the kernel does when the process dies; so a crash
// never leaves a name alive. A forked child gets holds of its own before
// fork() returns.
//
// Nothing read from an object's memory is used as a size, offset, count or
// index: kind, sizes and creation parameters come from the store.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "futex.h"
#include "handle_table.h"
#include "mutex_core.h"
#include "object_client.h"
#include "object_store.h"

namespace cvplat {

// The states, in shared memory. Manual reset and a semaphore's maximum are
// kept by each handle (from the creation), not here.
struct EventState {
  // Futex word: signalled bit, grants to woken waiters, pulse count
  // (layout in kernel_object.cpp).
  std::atomic<uint32_t> word;
  // Sleeping waiters: only decides whether a signal needs a wake system call.
  // A waiter killed while sleeping leaves it too high (one spurious wake).
  std::atomic<uint32_t> waiters;
  // Waiters in WaitForMultipleObjects: signals then wake all, as a woken
  // multi-waiter may not be able to take the signal.
  std::atomic<uint32_t> multiWaiters;
};
constexpr uint32_t kEventSignaled = 1;  // bit 0 of EventState::word

struct SemaphoreState {
  std::atomic<uint32_t> count;  // futex word
  std::atomic<uint32_t> waiters;
  std::atomic<uint32_t> multiWaiters;
};

static_assert(sizeof(EventState) <= kSyncObjectBytes);
static_assert(sizeof(SemaphoreState) <= kSyncObjectBytes);
static_assert(sizeof(MutexState) <= kSyncObjectBytes);

// Fills the state of a new event, mutex or semaphore (memory of
// kSyncObjectBytes, zeroed). The store calls it before anyone sees the object.
void initObjectState(objproto::Kind kind, const ObjectParams& params, void* state);

// Where an object's state or data lives and how this handle holds it. Owned
// by one handle; the destructor unmaps and gives the hold back.
class ObjectBacking {
 public:
  ObjectBacking() = default;
  ~ObjectBacking();
  ObjectBacking(const ObjectBacking&) = delete;
  ObjectBacking& operator=(const ObjectBacking&) = delete;

  void* state() const { return map_; }

  void* map_ = nullptr;  // events, mutexes, semaphores: their state
  size_t mapLength_ = 0;
  int fd_ = -1;    // file mappings: the data
  ObjectRef ref_;  // named objects: the hold
};

// A deadline that has passed, known without reading the clock (CLOCK_MONOTONIC
// never reads 0 here).
constexpr int64_t kDeadlinePassed = 0;

// The deadline for a timeout in ms; 0 and INFINITE read no clock.
inline int64_t waitDeadline(DWORD milliseconds) {
  if (milliseconds == 0) return kDeadlinePassed;
  if (milliseconds == INFINITE) return -1;
  return deadlineFromTimeout(milliseconds);
}

// How long a thread blocked on a held mutex sleeps before it looks whether
// the owner still lives.
constexpr int64_t kOwnerCheckNs = 50'000'000;

// A handle kind that WaitForMultipleObjects can wait for without blocking in it.
class Waitable : public HandleObject {
 public:
  using HandleObject::HandleObject;
  // Takes the object when it is signalled: WAIT_OBJECT_0 or WAIT_ABANDONED;
  // WAIT_TIMEOUT when it is not; never blocks.
  virtual DWORD tryAcquire() = 0;
  // Gives back what a tryAcquire that returned `taken` took.
  virtual void undoAcquire(DWORD taken) = 0;
  // Whether tryAcquire would succeed now; takes nothing.
  virtual bool signalled() = 0;
  // The futex word that changes when the state may have changed, with its
  // current value; word is null when there is none (the wait then polls).
  virtual FutexWaitEntry sleepWord() = 0;
  // After a sleep that began at `snapshot` (from sleepWord): whether a pulse
  // in between released this waiter (and, for auto-reset, claims it).
  virtual bool takePulse(uint32_t) { return false; }
  virtual void addMultiWaiter(int) {}
};

}  // namespace cvplat
