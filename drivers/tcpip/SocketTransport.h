// The connection of a TCPIP SOCKET resource: a MessageSession's bytes over
// one TCP stream, with the SOCKET attributes (VI_ATTR_TCPIP_ADDR,
// VI_ATTR_TCPIP_HOSTNAME, VI_ATTR_TCPIP_PORT, VI_ATTR_TCPIP_NODELAY,
// VI_ATTR_TCPIP_KEEPALIVE) and the VI_PROT_4882_STRS protocol.
//
// Choices where the VISA rules leave room:
// - connect: a refused connection, a name that does not resolve and an
//   address that cannot be reached are VI_ERROR_RSRC_NFOUND (no resource
//   there); no answer within the open timeout is VI_ERROR_TMO. The timeout
//   is shared by every address a name resolves to, tried in turn. An open
//   timeout of VI_TMO_IMMEDIATE, which most callers pass since viOpen's
//   timeout is about locks, connects within kImmediateConnectMs instead.
//   Resolving a name is the system resolver's business and bounded by its
//   own timeouts.
// - A stream has no END: a receive never reports one, so a read ends at the
//   termination character when the session enables it, else at its count or
//   its timeout. END asked for on a send has no wire form and is ignored.
// - The peer closing the connection (also mid-read, also by a reset) is
//   VI_ERROR_CONN_LOST, with the bytes that came before still counted; every
//   later receive says the same.
// - VI_PROT_4882_STRS: viReadSTB sends "*STB?\n" and reads a decimal answer
//   line, viAssertTrigger sends "*TRG\n" (VI_TRIG_PROT_DEFAULT only) and
//   viClear sends "*CLS\n". With VI_PROT_NORMAL the first two are
//   VI_ERROR_NSUP_OPER.
// - viClear, and viFlush of the low-level input buffer, discard what the
//   transport has read ahead and what the socket has received so far.
// - VI_ATTR_TCPIP_HOSTNAME is the name the resource gave; empty for a
//   numeric address (a reverse lookup could wait on a name server).
//   VI_ATTR_TCPIP_ADDR is the numeric address actually connected to.
//   TCP_NODELAY starts on, SO_KEEPALIVE off.
//
// Ownership: owns the socket and the wake-up descriptor, closed with the
// object. Threads: as every Transport: one call at a time from the session,
// plus wake() and abort() from any thread, plus the attribute calls, which
// touch only what is fixed at connect time or the socket's own options.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "msg/Transport.h"
#include "msg/Waker.h"

namespace cvtcpip {

class SocketTransport final : public cvmsg::Transport {
 public:
  static constexpr ViUInt32 kImmediateConnectMs = 2000;

  // Connects to `host` (an IPv4 or IPv6 address, an IPv6 address in
  // brackets, or a host name) at `port` within `timeoutMs`.
  static ViStatus connect(const std::string& host, ViUInt16 port, ViUInt32 timeoutMs,
                          std::unique_ptr<SocketTransport>* out);
  ~SocketTransport() override;
  SocketTransport(const SocketTransport&) = delete;
  SocketTransport& operator=(const SocketTransport&) = delete;

  ViStatus send(const ViByte* data, size_t length, bool end, const cvmsg::Deadline& deadline,
                size_t* sent) override;
  ViStatus receive(const cvmsg::ReceiveRequest& request, cvmsg::Received* out) override;
  ViStatus clear(const cvmsg::Deadline& deadline) override;
  ViStatus readStb(ViUInt16* status, const cvmsg::Deadline& deadline) override;
  ViStatus assertTrigger(ViUInt16 protocol, const cvmsg::Deadline& deadline) override;
  void wake() override;
  void abort() override;
  ViStatus setIoProtocol(ViUInt16 protocol) override;
  ViStatus flushIoBuffers(ViUInt16 mask, const cvmsg::Deadline& deadline) override;
  ViStatus getAttribute(ViAttr attribute, void* value) override;
  ViStatus setAttribute(ViAttr attribute, ViAttrState value) override;

 private:
  SocketTransport(int fd, std::string hostName, std::string address, ViUInt16 port);

  // Waits until the socket is ready for `events` (or has an error to tell),
  // the deadline passes (VI_ERROR_TMO) or a wake-up cancels the call or an
  // abort ends it (VI_ERROR_ABORT).
  ViStatus waitFor(short events, const cvmsg::Deadline& deadline);
  // Drops the read-ahead and what the socket holds now; VI_ERROR_CONN_LOST
  // when that shows the peer gone.
  ViStatus discardInput();
  ViStatus connectionLost(const char* where, int error);
  // SO_RCVLOWAT, set only when it changes.
  void setLowWater(size_t bytes);

  const int fd_;
  const std::string hostName_;
  const std::string address_;
  const ViUInt16 port_;
  cvmsg::Waker waker_;
  // The rest belongs to the one call in progress.
  bool lost_ = false;
  ViUInt16 protocol_ = VI_PROT_NORMAL;
  // The most a wait for a count-ended read lets in before it wakes.
  static constexpr size_t kMaxLowWater = 256 * 1024;
  size_t lowWater_ = 1;
  // Bytes received past a termination character, handed out first.
  std::vector<ViByte> readAhead_;
  size_t readAheadPos_ = 0;
};

}  // namespace cvtcpip
