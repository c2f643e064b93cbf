// A mutex object as this process holds it: whatever other processes write
// into the object's shared memory, ownership rests on what the kernel keeps.
//
// Between processes the owner is the process holding a write lock (an OFD
// lock, fcntl F_OFD_SETLK) on the object's memory through an open file
// description of its own; the kernel drops it when the process dies. Between
// this process's threads the owner is the TID in a word of this process's
// own memory. The shared memory only carries hints: a futex word to sleep
// on, "someone elsewhere wants it", and "an owner had it" (left set by an
// owner that died, so the next one is told WAIT_ABANDONED). A damaged hint
// can cost a needless wake or a wrong WAIT_ABANDONED, never ownership.
//
// Taking the kernel lock is a system call, so a process keeps it after its
// last release (cached) and takes the mutex again with one atomic
// instruction, as an uncontended pthread mutex does. Another process that
// wants it says so in the shared memory and wakes this process's keeper
// thread, which gives the lock up at once (an owner gives it up at its
// release). While processes take turns it is given up at each release
// instead, for a while. Without a keeper (a forked child that has not exec'd starts no
// threads) the lock goes at every release.
//
// A thread that ends while owning abandons the mutex: the next owner, here
// or elsewhere, is told WAIT_ABANDONED once.
//
// Threads: any. One MutexCore per object per process, shared by its handles.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>

#include "futex.h"
#include "win32.h"

namespace cvplat {

// The object's shared memory (kSyncObjectBytes of it). Hints only.
struct MutexState {
  // Bumped whenever the mutex may have become free; every waiter sleeps on it.
  std::atomic<uint32_t> seq;
  // Set by a thread of another process waiting for the kernel lock.
  std::atomic<uint32_t> wanted;
  // Set while an owner has it: found set by whoever takes the kernel lock
  // next when the owner died (or gave it back abandoned).
  std::atomic<uint32_t> held;
};

class MutexCore {
 public:
  // The core of the object whose memory `memfd` is (made once per object per
  // process; later calls share it). Null with the last error set on failure.
  static MutexCore* attach(int memfd);
  // One handle fewer; the last one frees the core (an owned mutex is
  // abandoned then).
  void detach();

  // WAIT_OBJECT_0, WAIT_ABANDONED, WAIT_TIMEOUT or WAIT_FAILED (last error set).
  DWORD acquire(int64_t deadlineNs) {
    uint32_t self = currentTid();
    uint32_t seen = 0;
    if (word_.compare_exchange_strong(seen, self, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
      if (cached_.load(std::memory_order_relaxed)) return owned(false);
      return takeKernelLock(deadlineNs);
    }
    if ((seen & ~kWaiters) == self) {
      ++recursion_;
      return WAIT_OBJECT_0;
    }
    return contended(self, deadlineNs);
  }

  // False when the calling thread does not own it.
  bool release() {
    uint32_t self = currentTid();
    if ((word_.load(std::memory_order_relaxed) & ~kWaiters) != self) return false;
    if (recursion_ > 1) {
      --recursion_;
      return true;
    }
    recursion_ = 0;
    st_->held.store(0, std::memory_order_relaxed);
    if (st_->wanted.load(std::memory_order_relaxed) != 0 ||
        !cached_.load(std::memory_order_relaxed)) {
      giveUpKernelLock();
    }
    releaseWord();
    return true;
  }
  // Releases it for good by an owner that cannot keep it (a thread that
  // ended, a wait for several objects undone): the next owner is told
  // WAIT_ABANDONED. Any thread may call it for the owner.
  void releaseAbandoned();

  // Whether acquire would succeed now (takes nothing).
  bool signalled();
  // What a waiter of several objects sleeps on.
  FutexWaitEntry sleepWord() { return {&st_->seq, st_->seq.load(std::memory_order_acquire)}; }
  uint32_t recursion() const { return recursion_; }

  // The calling thread's TID, known without a system call after its first use.
  static uint32_t currentTid() {
    uint32_t tid = cachedTid;
    return tid != 0 ? tid : fetchTid();
  }

 private:
  friend struct CoreRegistry;
  static constexpr uint32_t kWaiters = 0x80000000u;
  // What the keeper writes into the word while it gives up the kernel lock.
  static constexpr uint32_t kKeeper = 0x7fffffffu;

  MutexCore() = default;
  ~MutexCore();

  // The caller has the word and the kernel lock. `abandoned`: the process
  // that had the kernel lock before died owning it.
  DWORD owned(bool abandoned) {
    recursion_ = 1;
    st_->held.store(1, std::memory_order_relaxed);
    if (abandoned || abandonedHere_) {
      abandonedHere_ = false;
      return WAIT_ABANDONED;
    }
    return WAIT_OBJECT_0;
  }
  DWORD contended(uint32_t self, int64_t deadlineNs);
  DWORD takeKernelLock(int64_t deadlineNs);
  // Gives the word back (the caller owned it) and wakes sleepers.
  void releaseWord() {
    uint32_t old = word_.exchange(0, std::memory_order_release);
    if (old & kWaiters) wakeAll();
  }
  // The caller has the word: the kernel lock goes, and waiters elsewhere hear.
  void giveUpKernelLock();
  void wakeAll();
  // The keeper's part: gives up a cached kernel lock that nobody here owns
  // when another process wants it, or (`evenUnwanted`) in any case.
  void giveUpIfIdle(bool evenUnwanted);
  // The owning thread ended: the next owner is told WAIT_ABANDONED.
  void abandonBy(uint32_t tid);
  void afterForkInChild();

  [[gnu::noinline]] static uint32_t fetchTid();
  static thread_local uint32_t cachedTid;

  // Local state, on one cache line.
  alignas(64) std::atomic<uint32_t> word_{0};  // owner TID | kWaiters
  uint32_t recursion_ = 0;                     // the owner's
  std::atomic<bool> cached_{false};            // the kernel lock stays after release
  bool abandonedHere_ = false;                 // an owner here ended while owning
  uint32_t uncachedTakes_ = 0;  // takes still to give the lock up at release (the word's owner's)
  MutexState* st_ = nullptr;    // our own mapping of the object
  int lockFd_ = -1;             // our own open file description of it
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  int refs_ = 0;  // handles (under the registry lock)
};

}  // namespace cvplat
