// The wake-up side of a descriptor-based transport: an eventfd that wake()
// and abort() make readable, polled beside the device by every wait. An
// abort leaves it readable, so every later wait fails at once; a wake-up is
// for the wait in progress only (it makes that wait look at its deadline's
// cancel flag).
//
// Threads: wake() and abort() from any thread; the waits from the one call
// in progress.
#pragma once

#include <atomic>

#include "msg/Transport.h"

namespace cvmsg {

// poll()'s timeout for what is left of `deadline`: rounded up, so that a
// wake-up is never early; -1 for none.
int pollTimeoutMs(const Deadline& deadline);

class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  // False when no eventfd could be had (errno tells why).
  bool ready() const { return fd_ >= 0; }
  bool aborted() const { return aborted_.load(std::memory_order_acquire); }
  void wake();
  void abort();

  // Until `fd` is ready for `events` (or has an error to tell): VI_SUCCESS;
  // VI_ERROR_TMO when the deadline passes; VI_ERROR_ABORT on an abort or a
  // cancel. `who` names the caller in the log.
  ViStatus waitFor(int fd, short events, const Deadline& deadline, const char* who);
  // Sleeps `ms` unless an abort or a cancel ends it first (VI_ERROR_ABORT).
  ViStatus pause(int ms, const Deadline& deadline);

 private:
  // Takes a wake-up off the descriptor; true when it was an abort.
  bool consume();

  const int fd_;
  std::atomic<bool> aborted_{false};
};

}  // namespace cvmsg
