// What a message-based driver supplies to MessageSession: the bytes on the
// wire and the few control requests of a message-based instrument. The
// session does the rest (termination rules, completion codes, formatted-I/O
// buffers, attributes, locks, the critical section).
//
// Threads: the session never makes two calls at once, except abort(), which
// may come from any thread at any time (a close of the session). I/O calls
// come with the library-wide critical section released; the configuration
// calls (setIoProtocol, setIoBuffer) with it held, so they must not block. A transport owns
// whatever connection it holds; the session owns the transport and destroys
// it after the last call returned.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>

#include "visa.h"

namespace cvmsg {

// When a call must give up: one per call of the session, shared by every
// transport request that call makes, so a call that loops never waits longer
// than its VI_ATTR_TMO_VALUE in total. An asynchronous call also gives up when
// its cancel flag is set (viTerminate); the transport then fails it with
// VI_ERROR_ABORT, and wake() makes a waiting transport look.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // VI_TMO_INFINITE never expires; VI_TMO_IMMEDIATE has already expired, so
  // a request returns only what it can do without waiting.
  static Deadline afterMs(ViUInt32 timeoutMs) {
    Deadline d;
    d.infinite_ = timeoutMs == VI_TMO_INFINITE;
    if (!d.infinite_) d.at_ = Clock::now() + std::chrono::milliseconds(timeoutMs);
    return d;
  }
  static Deadline never() { return afterMs(VI_TMO_INFINITE); }

  Deadline& cancelledBy(const std::atomic<bool>* flag) {
    cancel_ = flag;
    return *this;
  }

  bool infinite() const { return infinite_; }
  Clock::time_point at() const { return at_; }
  bool expired() const { return !infinite_ && Clock::now() >= at_; }
  bool cancelled() const { return cancel_ && cancel_->load(std::memory_order_acquire); }

 private:
  bool infinite_ = true;
  Clock::time_point at_{};
  const std::atomic<bool>* cancel_ = nullptr;
};

// One receive request. The transport stops after the termination character
// when `termCharEnabled`, after a byte that carried END, or when `capacity`
// bytes are in.
struct ReceiveRequest {
  ViByte* buffer;
  size_t capacity;
  bool termCharEnabled;
  ViUInt8 termChar;
  Deadline deadline;
};

// What ended a receive: END came with the last byte, the last byte is the
// termination character (only when enabled), or neither (capacity reached,
// or the transport returned what it had).
struct Received {
  size_t count = 0;
  bool end = false;
  bool termChar = false;
};

class Transport {
 public:
  virtual ~Transport() = default;

  // Sends `length` bytes, with END on the last one when `end`. `*sent` is the
  // number of bytes the device took, also on failure (VI_ERROR_TMO after
  // part of the data).
  virtual ViStatus send(const ViByte* data, size_t length, bool end, const Deadline& deadline,
                        size_t* sent) = 0;

  // Waits until at least one byte is in (or the deadline passes) and returns
  // what came, per the rules of ReceiveRequest. VI_ERROR_TMO when nothing
  // came in time; bytes that came before a failure are still counted in
  // `*out`.
  virtual ViStatus receive(const ReceiveRequest& request, Received* out) = 0;

  // The device clear of the interface (its input and output are discarded).
  virtual ViStatus clear(const Deadline& deadline) = 0;
  // The device's status byte.
  virtual ViStatus readStb(ViUInt16* status, const Deadline& deadline) = 0;
  // A software or hardware trigger; VI_ERROR_INV_PROT for a protocol the
  // interface does not have.
  virtual ViStatus assertTrigger(ViUInt16 protocol, const Deadline& deadline) = 0;

  // Makes a wait in progress check its deadline's cancel flag now. May be
  // called from any thread; the flag is set before.
  virtual void wake() = 0;

  // Wakes every wait in progress and makes every later one fail at once with
  // VI_ERROR_ABORT. Called when the session is being closed, from the
  // closing thread, while a call of another thread may be waiting.
  virtual void abort() = 0;

  // VI_ATTR_IO_PROT: whether the interface speaks `protocol`; on VI_SUCCESS
  // it does from now on. Most interfaces have only VI_PROT_NORMAL.
  virtual ViStatus setIoProtocol(ViUInt16 protocol) {
    return protocol == VI_PROT_NORMAL ? VI_SUCCESS : VI_ERROR_NSUP_ATTR_STATE;
  }
  // The low-level (interface) buffers of viSetBuf and viFlush: VI_IO_IN_BUF,
  // VI_IO_OUT_BUF and their discard bits. An interface without them has
  // nothing to flush and none to size.
  virtual ViStatus flushIoBuffers(ViUInt16 /*mask*/, const Deadline& /*deadline*/) {
    return VI_SUCCESS;
  }
  virtual ViStatus setIoBuffer(ViUInt16 /*mask*/, ViUInt32 /*size*/) { return VI_WARN_NSUP_BUF; }

  // VI_ATTR_TERMCHAR, told when the session starts and on every change, for
  // an interface whose sends use it (a serial END). Receives get it with
  // every request. Under the critical section, also while a call of another
  // thread waits in the transport: must not block.
  virtual void setTermChar(ViUInt8 /*termChar*/) {}

  // The interface's own attributes (a socket's address and TCP options),
  // asked for every attribute the session does not know itself:
  // VI_ERROR_NSUP_ATTR for one the interface does not have either. A string
  // value fits VI_FIND_BUFLEN bytes. Called under the critical section, also
  // while a call of another thread waits in the transport: must not block.
  virtual ViStatus getAttribute(ViAttr /*attribute*/, void* /*value*/) {
    return VI_ERROR_NSUP_ATTR;
  }
  // Only for an attribute that getAttribute answers; within the lock bracket.
  virtual ViStatus setAttribute(ViAttr /*attribute*/, ViAttrState /*value*/) {
    return VI_ERROR_NSUP_ATTR;
  }
};

}  // namespace cvmsg
