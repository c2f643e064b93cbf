// An in-memory instrument behind a MessageSession, for tests and benches:
// the test scripts what the instrument answers (bytes with or without END,
// possibly late, or nothing at all), and reads back what the session sent.
//
// Threads: every member may be called from any thread; the instrument side
// (reply, respond, ...) usually from the test while the session side waits
// in another. A responder runs on the thread that sent the message, with no
// lock of the transport held, so it may call reply().
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "msg/Transport.h"

namespace cvmsg {

class LoopbackTransport final : public Transport {
 public:
  using Clock = Deadline::Clock;

  // One send() as the session made it.
  struct Sent {
    std::string data;
    bool end;
    bool operator==(const Sent& other) const { return data == other.data && end == other.end; }
  };
  // Called with each whole message (the bytes of every send up to one with
  // END) once it has been sent.
  using Responder = std::function<void(LoopbackTransport& instrument, const std::string& message)>;

  // Queues bytes for the session to read; END with the last one when `end`;
  // readable only `delayMs` after this call. Replies are read in order.
  void reply(std::string bytes, bool end = true, unsigned delayMs = 0);
  // The same without a copy: the reply keeps a reference to `bytes`.
  void reply(std::shared_ptr<const std::string> bytes, bool end = true, unsigned delayMs = 0);
  void respond(Responder responder);
  // The instrument takes `bytes` more bytes and then stops taking any: a
  // send that does not fit waits for its deadline (VI_ERROR_TMO).
  void stallSendsAfter(size_t bytes);
  // A receive hands over at most this many bytes, as a slow link would.
  void setMaxPiece(size_t bytes);
  void setStatusByte(ViUInt16 status);
  // Protocols that setIoProtocol and assertTrigger accept beside the defaults.
  void acceptIoProtocol(ViUInt16 protocol);
  void acceptTriggerProtocol(ViUInt16 protocol);

  // Whether send() keeps what it was given for sent() (it does by default;
  // a bench that sends without end turns it off).
  void recordSends(bool record);
  std::vector<Sent> sent() const;
  // Bytes replied and not yet read.
  size_t unread() const;
  int clears() const;
  std::vector<ViUInt16> triggers() const;
  // The most session calls that were ever inside the transport at once (the
  // session promises one; abort() does not count).
  int maxConcurrentCalls() const;
  // Waits until a receive is waiting for data; false if none came within
  // `boundMs` (a bound against a hang, not a timing check).
  bool waitForReceiver(unsigned boundMs = 30000) const;

  ViStatus send(const ViByte* data, size_t length, bool end, const Deadline& deadline,
                size_t* sent) override;
  ViStatus receive(const ReceiveRequest& request, Received* out) override;
  ViStatus clear(const Deadline& deadline) override;
  ViStatus readStb(ViUInt16* status, const Deadline& deadline) override;
  ViStatus assertTrigger(ViUInt16 protocol, const Deadline& deadline) override;
  void abort() override;
  void wake() override;
  ViStatus setIoProtocol(ViUInt16 protocol) override;

 private:
  struct Chunk {
    std::shared_ptr<const std::string> data;
    size_t pos;
    bool end;
    Clock::time_point readyAt;
  };
  // Waits with `lock` held until `ready` or the deadline or an abort.
  class Active;
  template <typename Ready>
  ViStatus waitFor(std::unique_lock<std::mutex>& lock, const Deadline& deadline, Ready ready);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<Chunk> input_;
  std::string partialMessage_;
  std::vector<Sent> sent_;
  bool recordSends_ = true;
  Responder responder_;
  size_t sendAllowance_ = SIZE_MAX;
  size_t maxPiece_ = SIZE_MAX;
  ViUInt16 statusByte_ = 0;
  std::vector<ViUInt16> ioProtocols_{VI_PROT_NORMAL};
  std::vector<ViUInt16> triggerProtocols_{VI_TRIG_PROT_DEFAULT};
  std::vector<ViUInt16> triggers_;
  int clears_ = 0;
  int receivers_ = 0;
  int active_ = 0;
  int maxActive_ = 0;
  bool aborted_ = false;
};

}  // namespace cvmsg
