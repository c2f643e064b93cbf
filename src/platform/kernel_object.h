// Events, mutexes, semaphores and file mappings behind HANDLE values.
//
// A named object is one file in <runtime dir>/obj/. Its first bytes are an
// ObjectHeader (kind, full name, the synchronisation state); a file mapping's
// data region follows at a page boundary. Unnamed objects keep the same header
// in anonymous shared memory and have no file.
//
// Lifetime (the Windows one): every open handle holds a shared flock on its
// own descriptor of the file. A file that nobody holds is stale: the next
// Create* of its name replaces it with a fresh object, Open* reports it as
// missing, and sweepStaleObjects() removes it. Closing the handle that finds
// no other holder removes the file. The decisions "is anybody else holding
// it?" are taken under one namespace-wide flock (<runtime dir>/obj.lock) so
// that two processes never both conclude they are the last; waits and
// signals never take that lock. A process that dies loses its flocks in the
// kernel, so a crash never leaves a file that looks live.
//
// A forked child that does not exec shares its parent's descriptors and
// therefore its flocks; objects are meant to be opened by name after a fork.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "futex.h"
#include "handle_table.h"

namespace cvplat {

constexpr uint32_t kObjectMagic = 0x314f4b43;  // "CKO1"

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
  uint32_t manualReset;
};

struct SemaphoreState {
  std::atomic<uint32_t> count;  // futex word
  std::atomic<uint32_t> waiters;
  std::atomic<uint32_t> multiWaiters;
  int32_t maximum;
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

struct ObjectHeader {
  uint32_t magic;
  uint32_t kind;  // HandleObject::Kind
  uint32_t nameLength;
  uint32_t reserved;
  uint64_t dataOffset;  // file mappings: page-aligned start of the data region
  uint64_t dataSize;
  alignas(64) unsigned char state[64];
  // The full object name follows (nameLength bytes, no terminator).
};
static_assert(sizeof(EventState) <= sizeof(ObjectHeader::state));
static_assert(sizeof(SemaphoreState) <= sizeof(ObjectHeader::state));
static_assert(sizeof(MutexState) <= sizeof(ObjectHeader::state));

// Where an object's header lives and how this handle holds it. Owned by one
// handle; the destructor runs the close protocol (last holder removes the file).
class ObjectBacking {
 public:
  ObjectBacking() = default;
  ~ObjectBacking();
  ObjectBacking(const ObjectBacking&) = delete;
  ObjectBacking& operator=(const ObjectBacking&) = delete;

  ObjectHeader* header() const { return header_; }
  int fd() const { return fd_; }

  int fd_ = -1;  // named objects only; holds the shared flock
  std::string path_;
  ObjectHeader* header_ = nullptr;
  size_t mapLength_ = 0;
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
