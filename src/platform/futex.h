// Raw process-shared futexes on 32-bit words in shared memory.
//
// The words live in object files or anonymous shared memory; any process that
// maps the same word can wait and wake on it. Nothing here allocates or locks,
// so a waiter killed while sleeping leaves no state behind: the kernel simply
// drops it from the wait queue. Every function may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace cvplat {

// Monotonic clock in ns (the clock of every deadline in this layer).
int64_t monotonicNowNs();

// Sleeps while *word == expected, until woken or the CLOCK_MONOTONIC
// deadline (-1: none). Returns false only when the deadline passed; spurious
// returns are possible, callers re-check their state.
bool futexWait(std::atomic<uint32_t>* word, uint32_t expected, int64_t deadlineNs);

// Wakes up to `count` waiters on the word (INT_MAX: all); returns how many
// sleeping waiters it woke (0 on error).
int futexWake(std::atomic<uint32_t>* word, int count);

struct FutexWaitEntry {
  std::atomic<uint32_t>* word;
  uint32_t expected;
};

// Sleeps until one of the words differs from its expected value, a wake, or
// the deadline. Uses futex_waitv where the kernel has it; otherwise sleeps in
// short slices (the caller re-checks either way). Returns false only when
// the deadline passed. At most 128 entries.
bool futexWaitAny(const FutexWaitEntry* entries, size_t count, int64_t deadlineNs);

// Sleeps for a short slice bounded by the deadline; for states that have no
// futex word to sleep on. Returns false when the deadline passed.
bool pollSlice(int64_t deadlineNs);

}  // namespace cvplat
