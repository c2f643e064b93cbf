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

// A mutex is a futex lock of our own: taking and releasing it uncontended is
// one atomic instruction each, with no system call and no kernel robust list.
// Owner death is found by the waiters (kernel_object.cpp).
struct MutexState {
  // Futex word: the owner's TID (0: free) and kMutexWaiters while some thread
  // may sleep on it.
  std::atomic<uint32_t> word;
  // Written by the owner only (and by a waiter that takes over from a dead one).
  std::atomic<uint32_t> recursion;
  // Set by an owner that gives back an abandoned mutex it could not keep (a
  // wait for all objects that failed): the next owner is told it was abandoned.
  std::atomic<uint32_t> abandoned;
  // Waiters in WaitForMultipleObjects: a release then wakes every sleeper.
  std::atomic<uint32_t> multiWaiters;
};
// Mutex word layout: the owner's TID in bits 0-21 (Linux TIDs stay below
// 2^22), a tag from the owner thread's start time in bits 22-30 (0: none
// known), kMutexWaiters in bit 31.
constexpr uint32_t kMutexWaiters = 0x80000000u;
constexpr uint32_t kMutexOwnerMask = 0x7fffffffu;
constexpr uint32_t kMutexTidMask = 0x003fffffu;
constexpr int kMutexTagShift = 22;

// What thread `tid` writes into a mutex word it owns: the TID with its start
// tag, so that a thread that later gets a dead owner's TID is not taken for
// the owner. 0 when no such thread exists. Any thread may call it.
uint32_t mutexOwnerId(pid_t tid);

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
