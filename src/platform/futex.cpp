/*
 * Wraps the Linux futex system calls for 32-bit atomic words, with every deadline an absolute
 * CLOCK_MONOTONIC time in nanoseconds (-1 for none). futexWait and futexWaitAny hand the deadline
 * straight to the kernel as an absolute timeout. They return false only on ETIMEDOUT or a deadline
 * already passed, so callers loop and re-check their own state. When futex_waitv cannot be used,
 * futexWaitAny falls back to pollSlice, which sleeps at most 2 ms. waitvMissing remembers an
 * ENOSYS so that later calls skip the syscall.
 */
#include "futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace cvplat {
namespace {

// The kernel reads the atomic as a plain word, so it must have the same size and need no lock.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
static_assert(std::atomic<uint32_t>::is_always_lock_free);

constexpr int64_t kSliceNs = 2'000'000;  // poll step when no futex can be used

// Relaxed is enough: a stale false costs only one more ENOSYS call.
std::atomic<bool> waitvMissing{false};

// Example: 2,500,000,000 ns gives 2 s and 500,000,000 ns.
timespec toTimespec(int64_t ns) {
  timespec ts;
  ts.tv_sec = ns / 1'000'000'000;
  ts.tv_nsec = ns % 1'000'000'000;
  return ts;
}

// The one place where futex results are interpreted: EINTR and EAGAIN (the
// word already changed) are ordinary returns, ETIMEDOUT is the deadline.
bool deadlineLeft(int64_t deadlineNs) { return deadlineNs < 0 || monotonicNowNs() < deadlineNs; }

}  // namespace

int64_t monotonicNowNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

bool futexWait(std::atomic<uint32_t>* word, uint32_t expected, int64_t deadlineNs) {
  timespec ts;
  timespec* timeout = nullptr;
  if (deadlineNs >= 0) {
    if (!deadlineLeft(deadlineNs)) return false;
    ts = toTimespec(deadlineNs);
    timeout = &ts;
  }
  // FUTEX_WAIT_BITSET takes an absolute CLOCK_MONOTONIC timeout.
  long rc = syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_BITSET, expected,
                    timeout, nullptr, FUTEX_BITSET_MATCH_ANY);
  // EINTR and EAGAIN (word already changed) fall through to true.
  if (rc != 0 && errno == ETIMEDOUT) return false;
  return true;
}

int futexWake(std::atomic<uint32_t>* word, int count) {
  long rc =
      syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, count, nullptr, nullptr, 0);
  // An error (-1) is reported as zero woken.
  return rc > 0 ? static_cast<int>(rc) : 0;
}

bool pollSlice(int64_t deadlineNs) {
  int64_t now = monotonicNowNs();
  if (deadlineNs >= 0 && now >= deadlineNs) return false;
  int64_t until = now + kSliceNs;
  // Example: now 10,000,000 and deadline 11,000,000 give a wake at 11,000,000 instead of
  // 12,000,000.
  if (deadlineNs >= 0 && deadlineNs < until) until = deadlineNs;
  timespec ts = toTimespec(until);
  // An absolute wake time means a restart after a signal does not lengthen the sleep.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
  return true;
}

bool futexWaitAny(const FutexWaitEntry* entries, size_t count, int64_t deadlineNs) {
  if (count == 1) return futexWait(entries[0].word, entries[0].expected, deadlineNs);
  // The 128 bound matches the waiters array below.
  if (count == 0 || count > 128 || waitvMissing.load(std::memory_order_relaxed)) {
    return pollSlice(deadlineNs);
  }
  futex_waitv waiters[128] = {};
  for (size_t i = 0; i < count; ++i) {
    waiters[i].val = entries[i].expected;
    waiters[i].uaddr = reinterpret_cast<uintptr_t>(entries[i].word);
    waiters[i].flags = FUTEX_32;  // shared: no FUTEX_PRIVATE_FLAG
  }
  timespec ts;
  timespec* timeout = nullptr;
  if (deadlineNs >= 0) {
    if (!deadlineLeft(deadlineNs)) return false;
    ts = toTimespec(deadlineNs);
    timeout = &ts;
  }
  long rc =
      syscall(SYS_futex_waitv, waiters, static_cast<unsigned>(count), 0u, timeout, CLOCK_MONOTONIC);
  // Other errors, such as EAGAIN when a word already differs, return true.
  if (rc < 0) {
    if (errno == ETIMEDOUT) return false;
    if (errno == ENOSYS) {
      waitvMissing.store(true, std::memory_order_relaxed);
      return pollSlice(deadlineNs);
    }
  }
  return true;
}

}  // namespace cvplat
