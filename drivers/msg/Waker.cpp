/*
 * Implements the eventfd wake-up that descriptor transports poll beside their device, plus the
 * helper that turns a Deadline into a poll() timeout.
 */
#include "msg/Waker.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "os/Log.h"

namespace cvmsg {

int pollTimeoutMs(const Deadline& deadline) {
  if (deadline.infinite()) return -1;
  auto left = deadline.at() - Deadline::Clock::now();
  if (left <= Deadline::Clock::duration::zero()) return 0;
  // E.g. 0.3 ms left gives 1, so poll never returns before the deadline; a longer wait is clamped
  // to INT_MAX.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX));
}

Waker::Waker() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Waker::~Waker() {
  if (fd_ >= 0) close(fd_);
}

void Waker::wake() { eventfd_write(fd_, 1); }

void Waker::abort() {
  aborted_.store(true, std::memory_order_release);
  eventfd_write(fd_, 1);
}

bool Waker::consume() {
  // After an abort the counter is left unread, so the descriptor stays readable and every later
  // poll returns at once.
  if (aborted()) return true;
  eventfd_t ignored;
  eventfd_read(fd_, &ignored);
  return false;
}

ViStatus Waker::waitFor(int fd, short events, const Deadline& deadline, const char* who) {
  for (;;) {
    if (aborted() || deadline.cancelled()) return VI_ERROR_ABORT;
    pollfd p[2] = {{fd, events, 0}, {fd_, POLLIN, 0}};
    int n = poll(p, 2, pollTimeoutMs(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errLog(VI_ERROR_SYSTEM_ERROR, "%s::waitFor: %s", who, std::strerror(errno));
    }
    // A plain wake-up is taken off and the loop polls again, unless the call was cancelled
    // meanwhile.
    if (p[1].revents && (consume() || deadline.cancelled())) return VI_ERROR_ABORT;
    if (p[0].revents) return VI_SUCCESS;
    // A zero return before the deadline has passed just polls again.
    if (n == 0 && deadline.expired()) return VI_ERROR_TMO;
  }
}

ViStatus Waker::pause(int ms, const Deadline& deadline) {
  const auto until = Deadline::Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (aborted() || deadline.cancelled()) return VI_ERROR_ABORT;
    // Recomputed on each turn, so wake-ups in between do not lengthen the sleep.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Deadline::Clock::now());
    if (left.count() <= 0) return VI_SUCCESS;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) > 0 && consume()) return VI_ERROR_ABORT;
  }
}

}  // namespace cvmsg
