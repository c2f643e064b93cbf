/*
 * Simulates an instrument in memory behind the Transport interface. The test side queues reply
 * chunks, scripts a responder and sets limits, while the session side's send, receive, clear,
 * readStb and assertTrigger act on that shared state. One mutex guards every field. The condition
 * variable changed_ wakes waiters when replies arrive, a receiver starts waiting, a message
 * completes, or an abort or wake comes. Blocking calls go through waitFor, which checks the abort
 * flag, the deadline's cancellation and a readiness test on each wake. Each session-side call
 * counts itself through Active, so tests can see how many calls overlapped.
 */
#include "msg/LoopbackTransport.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

namespace cvmsg {

// Counts a call inside the transport; constructed and destroyed with the mutex held.
class LoopbackTransport::Active {
 public:
  // Pre-increments active_ and keeps the peak: two overlapping calls make active_ 2 and maxActive_
  // at least 2. Both are plain ints, so the caller must hold mutex_.
  explicit Active(LoopbackTransport& t) : t_(t) {
    t_.maxActive_ = std::max(t_.maxActive_, ++t_.active_);
  }
  // Declared after the lock in each caller, so it is destroyed first and the decrement also runs
  // under the mutex.
  ~Active() { --t_.active_; }
  Active(const Active&) = delete;
  Active& operator=(const Active&) = delete;

 private:
  LoopbackTransport& t_;
};

// Wraps the bytes in a shared string so both overloads queue the same kind of Chunk.
void LoopbackTransport::reply(std::string bytes, bool end, unsigned delayMs) {
  reply(std::make_shared<const std::string>(std::move(bytes)), end, delayMs);
}

void LoopbackTransport::reply(std::shared_ptr<const std::string> bytes, bool end,
                              unsigned delayMs) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // readyAt is fixed here, so delayMs counts from this call, not from when a receive starts; a
    // delay of 0 makes the chunk ready at once.
    input_.push_back({std::move(bytes), 0, end, Clock::now() + std::chrono::milliseconds(delayMs)});
  }
  // Notified after the lock is released; a receive waiting on an empty queue or on the head
  // chunk's readyAt rechecks.
  changed_.notify_all();
}

void LoopbackTransport::respond(Responder responder) {
  std::lock_guard<std::mutex> lock(mutex_);
  responder_ = std::move(responder);
}

void LoopbackTransport::stallSendsAfter(size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  // SIZE_MAX, the default, means unlimited; any other value shrinks with each send.
  sendAllowance_ = bytes;
}

void LoopbackTransport::setMaxPiece(size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A piece of 0 would make every receive hand over nothing, so the floor is 1.
  maxPiece_ = std::max<size_t>(bytes, 1);
}

void LoopbackTransport::setStatusByte(ViUInt16 status) {
  std::lock_guard<std::mutex> lock(mutex_);
  statusByte_ = status;
}

void LoopbackTransport::acceptIoProtocol(ViUInt16 protocol) {
  std::lock_guard<std::mutex> lock(mutex_);
  ioProtocols_.push_back(protocol);
}

void LoopbackTransport::acceptTriggerProtocol(ViUInt16 protocol) {
  std::lock_guard<std::mutex> lock(mutex_);
  triggerProtocols_.push_back(protocol);
}

void LoopbackTransport::recordSends(bool record) {
  std::lock_guard<std::mutex> lock(mutex_);
  recordSends_ = record;
}

std::vector<LoopbackTransport::Sent> LoopbackTransport::sent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sent_;
}

size_t LoopbackTransport::unread() const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t total = 0;
  // Only the part past each chunk's pos counts: a 10-byte chunk read up to pos 4 adds 6.
  for (const Chunk& chunk : input_) total += chunk.data->size() - chunk.pos;
  return total;
}

int LoopbackTransport::clears() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return clears_;
}

std::vector<ViUInt16> LoopbackTransport::triggers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return triggers_;
}

int LoopbackTransport::maxConcurrentCalls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return maxActive_;
}

bool LoopbackTransport::waitForReceiver(unsigned boundMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Returns true at once if a receive already waits; receive notifies after raising receivers_,
  // which wakes this wait.
  return changed_.wait_for(lock, std::chrono::milliseconds(boundMs),
                           [this] { return receivers_ > 0; });
}

template <typename Ready>
ViStatus LoopbackTransport::waitFor(std::unique_lock<std::mutex>& lock, const Deadline& deadline,
                                    Ready ready) {
  // Abort and cancel are checked before readiness, so an aborted transport fails even with data
  // ready. ready may lower wake to a chunk's readyAt, and a finite deadline caps wake so the loop
  // comes back to return VI_ERROR_TMO.
  for (;;) {
    if (aborted_ || deadline.cancelled()) return VI_ERROR_ABORT;
    Clock::time_point wake = Clock::time_point::max();
    if (ready(&wake)) return VI_SUCCESS;
    if (!deadline.infinite()) {
      if (Clock::now() >= deadline.at()) return VI_ERROR_TMO;
      wake = std::min(wake, deadline.at());
    }
    if (wake == Clock::time_point::max()) {
      changed_.wait(lock);
    } else {
      changed_.wait_until(lock, wake);
    }
  }
}

ViStatus LoopbackTransport::send(const ViByte* data, size_t length, bool end,
                                 const Deadline& deadline, size_t* sent) {
  std::string message;
  Responder responder;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    Active active(*this);
    *sent = 0;
    if (aborted_) return VI_ERROR_ABORT;
    // Example: allowance 5 and length 8 give taken 5 and allowance 0; *sent is 5 and the call then
    // waits out its deadline.
    size_t taken = std::min(length, sendAllowance_);
    if (sendAllowance_ != SIZE_MAX) sendAllowance_ -= taken;
    *sent = taken;
    // Bytes are copied only when something reads them: the recording or the responder's message.
    if (recordSends_ || responder_) {
      std::string bytes(reinterpret_cast<const char*>(data), taken);
      partialMessage_ += bytes;
      // A Sent entry carries END only when the whole buffer was taken.
      if (recordSends_) sent_.push_back({std::move(bytes), end && taken == length});
    }
    // A short take never completes the message: partialMessage_ keeps the taken part, and with an
    // infinite deadline only an abort or a cancel ends the wait.
    if (taken < length) {
      // The instrument takes nothing more: the rest waits for the deadline.
      return waitFor(lock, deadline, [](Clock::time_point*) { return false; });
    }
    if (!end) return VI_SUCCESS;
    // Only a send with END completes a message. The moved-from string is cleared so the next
    // message starts empty.
    message = std::move(partialMessage_);
    partialMessage_.clear();
    // The responder is copied under the lock, so a concurrent respond() does not change the one
    // called below.
    responder = responder_;
  }
  changed_.notify_all();
  if (responder) responder(*this, message);
  return VI_SUCCESS;
}

ViStatus LoopbackTransport::receive(const ReceiveRequest& request, Received* out) {
  *out = Received{};
  std::unique_lock<std::mutex> lock(mutex_);
  Active active(*this);
  // Raised and announced before waiting so waitForReceiver sees this receive; lowered after the
  // wait whatever its result.
  ++receivers_;
  changed_.notify_all();
  ViStatus status = waitFor(lock, request.deadline, [this](Clock::time_point* wake) {
    if (input_.empty()) return false;
    // Only the head chunk is looked at: a later chunk with a shorter delay still waits behind it,
    // keeping replies in order.
    if (input_.front().readyAt <= Clock::now()) return true;
    *wake = input_.front().readyAt;
    return false;
  });
  --receivers_;
  if (status < 0) return status;

  Chunk& chunk = input_.front();
  const char* from = chunk.data->data() + chunk.pos;
  // n is the least of what remains in the chunk, the caller's capacity and maxPiece_: a 10-byte
  // chunk at pos 0 with capacity 4 gives 4.
  size_t n = std::min({chunk.data->size() - chunk.pos, request.capacity, maxPiece_});
  if (request.termCharEnabled) {
    // Searches only within n; a hit at offset 2 cuts n to 3, so the term char is included.
    if (const void* hit = std::memchr(from, request.termChar, n)) {
      n = static_cast<size_t>(static_cast<const char*>(hit) - from) + 1;
      out->termChar = true;
    }
  }
  std::memcpy(request.buffer, from, n);
  chunk.pos += n;
  out->count = n;
  // END is reported only with the chunk's last byte, when the chunk is dropped.
  if (chunk.pos == chunk.data->size()) {
    out->end = chunk.end;
    input_.pop_front();
  }
  return VI_SUCCESS;
}

ViStatus LoopbackTransport::clear(const Deadline&) {
  std::lock_guard<std::mutex> lock(mutex_);
  Active active(*this);
  if (aborted_) return VI_ERROR_ABORT;
  ++clears_;
  // Drops every unread reply and any half-sent message.
  input_.clear();
  partialMessage_.clear();
  return VI_SUCCESS;
}

ViStatus LoopbackTransport::readStb(ViUInt16* status, const Deadline&) {
  std::lock_guard<std::mutex> lock(mutex_);
  Active active(*this);
  if (aborted_) return VI_ERROR_ABORT;
  *status = statusByte_;
  return VI_SUCCESS;
}

ViStatus LoopbackTransport::assertTrigger(ViUInt16 protocol, const Deadline&) {
  std::lock_guard<std::mutex> lock(mutex_);
  Active active(*this);
  if (aborted_) return VI_ERROR_ABORT;
  // Only the default protocol and those added by acceptTriggerProtocol are recorded.
  if (std::find(triggerProtocols_.begin(), triggerProtocols_.end(), protocol) ==
      triggerProtocols_.end()) {
    return VI_ERROR_INV_PROT;
  }
  triggers_.push_back(protocol);
  return VI_SUCCESS;
}

void LoopbackTransport::wake() {
  // Taking the mutex orders the wake after a waiter's last look at the flag.
  { std::lock_guard<std::mutex> lock(mutex_); }
  changed_.notify_all();
}

void LoopbackTransport::abort() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // aborted_ is never reset, so every later send, receive, clear, readStb and assertTrigger
    // returns VI_ERROR_ABORT.
    aborted_ = true;
  }
  changed_.notify_all();
}

ViStatus LoopbackTransport::setIoProtocol(ViUInt16 protocol) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Stores nothing: only answers whether the protocol is accepted.
  bool known = std::find(ioProtocols_.begin(), ioProtocols_.end(), protocol) != ioProtocols_.end();
  return known ? VI_SUCCESS : VI_ERROR_NSUP_ATTR_STATE;
}

}  // namespace cvmsg
