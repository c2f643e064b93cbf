/*
 * Connects a TCP socket and serves it as a message Transport. connect resolves the host and tries
 * each address with a non-blocking connect under one deadline. From then on every blocking wait
 * goes through the Waker, which polls the socket beside its eventfd so that wake() and abort() can
 * end the wait. receive hands back bytes up to the termination character and keeps the rest in
 * readAhead_, which later receives serve before they touch the socket. A failed send or receive
 * sets lost_, and later socket I/O then returns VI_ERROR_CONN_LOST. readStb, assertTrigger and
 * clear use the strings protocol when protocol_ selects it.
 */
#include "tcpip/SocketTransport.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "msg/Strings488.h"
#include "msg/Waker.h"
#include "os/Log.h"

namespace cvtcpip {

using cvmsg::Deadline;
using cvmsg::Received;
using cvmsg::ReceiveRequest;

namespace {

// An answer to "*STB?" longer than this is no status byte.

bool isNumericAddress(const std::string& host) {
  in6_addr scratch;
  // A literal IPv4 or IPv6 address gives an empty VI_ATTR_TCPIP_HOSTNAME.
  return inet_pton(AF_INET, host.c_str(), &scratch) == 1 ||
         inet_pton(AF_INET6, host.c_str(), &scratch) == 1;
}

std::string peerAddress(int fd) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  // An empty address is reported when getpeername fails.
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return {};
  char text[INET6_ADDRSTRLEN] = {};
  const void* address =
      peer.ss_family == AF_INET6
          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr)
          : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&peer)->sin_addr);
  return inet_ntop(peer.ss_family, address, text, sizeof text) ? text : "";
}

// Connects one socket to `address` by `deadline`: 0, or the errno that
// failed it (ETIMEDOUT when the deadline passed).
int connectOne(int fd, const addrinfo& address, const Deadline& deadline) {
  if (::connect(fd, address.ai_addr, address.ai_addrlen) == 0) return 0;
  // EINTR leaves the connect running in the background, so it is waited for like EINPROGRESS.
  if (errno != EINPROGRESS && errno != EINTR) return errno;
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    int n = poll(&p, 1, cvmsg::pollTimeoutMs(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // poll returns 0 at its timeout, and the deadline decides whether the attempt is over.
    if (n == 0) {
      if (deadline.expired()) return ETIMEDOUT;
      continue;
    }
    int error = 0;
    socklen_t length = sizeof error;
    // Writability only says the attempt ended; SO_ERROR tells whether it succeeded (0) or which
    // errno failed it.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
  }
}

bool setFlag(int fd, int level, int option, bool on) {
  int value = on ? 1 : 0;
  return setsockopt(fd, level, option, &value, sizeof value) == 0;
}

}  // namespace

ViStatus SocketTransport::connect(const std::string& host, ViUInt16 port, ViUInt32 timeoutMs,
                                  std::unique_ptr<SocketTransport>* out) {
  out->reset();
  // An immediate deadline has already expired, so connectOne would fail every attempt that needs a
  // round trip; kImmediateConnectMs gives it a fixed allowance instead.
  const Deadline deadline =
      Deadline::afterMs(timeoutMs == VI_TMO_IMMEDIATE ? kImmediateConnectMs : timeoutMs);
  std::string name = host;
  const bool bracketed = name.size() >= 2 && name.front() == '[' && name.back() == ']';
  // E.g. "[::1]" becomes "::1", which is then resolved as a numeric IPv6 address only.
  if (bracketed) name = name.substr(1, name.size() - 2);
  if (name.empty() || port == 0) {
    return errLog(VI_ERROR_RSRC_NFOUND, "SocketTransport::connect: no host or port in \"%s\" %u",
                  host.c_str(), port);
  }

  addrinfo hints{};
  hints.ai_family = bracketed ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV | (bracketed ? AI_NUMERICHOST : 0);
  char service[8];
  std::snprintf(service, sizeof service, "%u", port);
  addrinfo* addresses = nullptr;
  if (int rc = getaddrinfo(name.c_str(), service, &hints, &addresses); rc != 0) {
    return errLog(VI_ERROR_RSRC_NFOUND, "SocketTransport::connect: %s: %s", host.c_str(),
                  gai_strerror(rc));
  }

  int fd = -1;
  int lastError = 0;
  // Stops at the first connected socket, or after a timeout, because the shared deadline leaves
  // nothing for the next address.
  for (const addrinfo* a = addresses; a && fd < 0 && lastError != ETIMEDOUT; a = a->ai_next) {
    int s = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (s < 0) {
      lastError = errno;
      continue;
    }
    lastError = connectOne(s, *a, deadline);
    if (lastError == 0) {
      fd = s;
    } else {
      close(s);
    }
  }
  freeaddrinfo(addresses);
  if (fd < 0) {
    // A timeout maps to VI_ERROR_TMO; any other failure, including one from socket(), maps to
    // VI_ERROR_RSRC_NFOUND.
    ViStatus status = lastError == ETIMEDOUT ? VI_ERROR_TMO : VI_ERROR_RSRC_NFOUND;
    return errLog(status, "SocketTransport::connect: %s port %u: %s", host.c_str(), port,
                  std::strerror(lastError));
  }

  // Instrument exchanges are short messages that wait for an answer.
  setFlag(fd, IPPROTO_TCP, TCP_NODELAY, true);
  std::string address = peerAddress(fd);
  std::unique_ptr<SocketTransport> transport(new SocketTransport(
      fd, isNumericAddress(name) ? std::string() : name, std::move(address), port));
  // On this early return the transport's destructor closes fd.
  if (!transport->waker_.ready()) {
    return errLog(VI_ERROR_SYSTEM_ERROR, "SocketTransport::connect: eventfd: %s",
                  std::strerror(errno));
  }
  *out = std::move(transport);
  return VI_SUCCESS;
}

SocketTransport::SocketTransport(int fd, std::string hostName, std::string address,
                                 ViUInt16 port)
    : fd_(fd),
      hostName_(std::move(hostName)),
      address_(std::move(address)),
      port_(port) {}

SocketTransport::~SocketTransport() { close(fd_); }

ViStatus SocketTransport::connectionLost(const char* where, int error) {
  // Latches: later sends and socket receives fail at once. An error of 0 means recv returned 0,
  // the peer's orderly close.
  lost_ = true;
  return errLog(VI_ERROR_CONN_LOST, "SocketTransport::%s: %s", where,
                error ? std::strerror(error) : "the peer closed the connection");
}

ViStatus SocketTransport::waitFor(short events, const Deadline& deadline) {
  return waker_.waitFor(fd_, events, deadline, "SocketTransport");
}

void SocketTransport::setLowWater(size_t bytes) {
  // 0 is raised to 1, the kernel's default, which wakes a wait for any byte.
  if (bytes == 0) bytes = 1;
  if (bytes == lowWater_) return;
  int value = static_cast<int>(bytes);
  // Cached to spare a system call on each receive; if setsockopt fails, the cache keeps its old
  // value and the next call tries again.
  if (setsockopt(fd_, SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value) == 0) lowWater_ = bytes;
}

void SocketTransport::wake() { waker_.wake(); }

void SocketTransport::abort() { waker_.abort(); }

ViStatus SocketTransport::send(const ViByte* data, size_t length, bool /*end*/,
                               const Deadline& deadline, size_t* sent) {
  *sent = 0;
  // The abort is checked before lost_, so a session being closed sees VI_ERROR_ABORT.
  if (waker_.aborted()) return VI_ERROR_ABORT;
  if (lost_) return VI_ERROR_CONN_LOST;
  while (*sent < length) {
    // MSG_NOSIGNAL turns a send to a closed peer into EPIPE instead of SIGPIPE. MSG_DONTWAIT keeps
    // all waiting in waitFor, where the deadline and the eventfd apply.
    ssize_t n = ::send(fd_, data + *sent, length - *sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      *sent += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return connectionLost("send", errno);
    // On a timeout or an abort, *sent still counts the bytes already taken, as the Transport
    // contract requires.
    if (ViStatus status = waitFor(POLLOUT, deadline); status != VI_SUCCESS) return status;
  }
  return VI_SUCCESS;
}

ViStatus SocketTransport::receive(const ReceiveRequest& request, Received* out) {
  *out = Received{};
  if (waker_.aborted()) return VI_ERROR_ABORT;
  size_t n = 0;
  // Read-ahead bytes are served even after lost_ is set, since they arrived before the loss.
  const bool fromReadAhead = readAheadPos_ < readAhead_.size();
  if (fromReadAhead) {
    // Only read-ahead bytes come back from this call, even when capacity is larger; the socket is
    // not read as well.
    n = std::min(request.capacity, readAhead_.size() - readAheadPos_);
    std::memcpy(request.buffer, readAhead_.data() + readAheadPos_, n);
    readAheadPos_ += n;
  } else {
    if (lost_) return VI_ERROR_CONN_LOST;
    // A read that ends only at its count (no termination character to look
    // for) need not wake for every segment: the kernel wakes the wait once a
    // good part of what is wanted is in. The peer closing still wakes it.
    setLowWater(request.termCharEnabled ? 1 : std::min(request.capacity, kMaxLowWater));
    for (;;) {
      // Returns whatever is queued, possibly fewer bytes than capacity.
      ssize_t got = recv(fd_, request.buffer, request.capacity, MSG_DONTWAIT);
      if (got > 0) {
        n = static_cast<size_t>(got);
        break;
      }
      if (got == 0) return connectionLost("receive", 0);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return connectionLost("receive", errno);
      ViStatus status = waitFor(POLLIN, request.deadline);
      // With a raised mark, poll does not report fewer queued bytes than the mark, so one last
      // non-blocking recv collects them before the timeout is reported.
      if (status == VI_ERROR_TMO && lowWater_ > 1) {
        // What came but stayed under the mark still belongs to this read.
        got = recv(fd_, request.buffer, request.capacity, MSG_DONTWAIT);
        if (got > 0) {
          n = static_cast<size_t>(got);
          break;
        }
      }
      if (status != VI_SUCCESS) return status;
    }
  }
  if (request.termCharEnabled) {
    if (const void* hit = std::memchr(request.buffer, request.termChar, n)) {
      size_t upTo = static_cast<size_t>(static_cast<const ViByte*>(hit) - request.buffer) + 1;
      // What came after the termination character belongs to the next read.
      if (fromReadAhead) {
        // E.g. 10 read-ahead bytes at position 0 with the terminator at index 3: upTo is 4, and
        // the position steps back from 10 to 4, so the next read starts just after the terminator.
        readAheadPos_ -= n - upTo;
      } else if (upTo < n) {
        // E.g. recv got 10 bytes with the terminator at index 3: bytes 4 to 9 are kept here, and
        // the caller gets 4. readAhead_ was empty before, since a drained buffer is always reset
        // below.
        readAhead_.assign(request.buffer + upTo, request.buffer + n);
        readAheadPos_ = 0;
      }
      n = upTo;
      out->termChar = true;
    }
  }
  // Resets a drained buffer so the next surplus starts at position 0.
  if (readAheadPos_ == readAhead_.size()) {
    readAhead_.clear();
    readAheadPos_ = 0;
  }
  // out->end stays false, because a socket carries no END marker.
  out->count = n;
  return VI_SUCCESS;
}

ViStatus SocketTransport::readStb(ViUInt16* status, const Deadline& deadline) {
  // protocol_ is passed so that the strings helpers refuse unless VI_PROT_4882_STRS is selected.
  return cvmsg::strsReadStb(*this, protocol_, status, deadline, "SocketTransport");
}

ViStatus SocketTransport::assertTrigger(ViUInt16 protocol, const Deadline& deadline) {
  return cvmsg::strsAssertTrigger(*this, protocol_, protocol, deadline, "SocketTransport");
}

ViStatus SocketTransport::discardInput() {
  // Read-ahead is dropped first, even when the connection is already lost.
  readAhead_.clear();
  readAheadPos_ = 0;
  if (lost_) return VI_ERROR_CONN_LOST;
  // Only what is there now: a device that streams on must not keep us here.
  int queued = 0;
  // If FIONREAD fails, only the read-ahead bytes are dropped.
  if (ioctl(fd_, FIONREAD, &queued) != 0) queued = 0;
  ViByte scrap[4096];
  while (queued > 0) {
    ssize_t got = recv(fd_, scrap, std::min<size_t>(sizeof scrap, queued), MSG_DONTWAIT);
    if (got > 0) {
      queued -= static_cast<int>(got);
    } else if (got == 0) {
      return connectionLost("clear", 0);
    } else if (errno != EINTR) {
      // EAGAIN means the queue emptied sooner than FIONREAD said, which is not a failure.
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return connectionLost("clear", errno);
    }
  }
  return VI_SUCCESS;
}

ViStatus SocketTransport::clear(const Deadline& deadline) {
  if (waker_.aborted()) return VI_ERROR_ABORT;
  if (ViStatus status = discardInput(); status < 0) return status;
  // In the strings protocol the device is also sent "*CLS\n" after local input is dropped; with
  // VI_PROT_NORMAL a clear only discards.
  return protocol_ == VI_PROT_4882_STRS ? cvmsg::strsSend(*this, "*CLS\n", deadline) : VI_SUCCESS;
}

ViStatus SocketTransport::flushIoBuffers(ViUInt16 mask, const Deadline& /*deadline*/) {
  // Sends leave nothing behind: only the input side has something to drop.
  if (mask & (VI_IO_IN_BUF | VI_IO_IN_BUF_DISCARD)) return discardInput();
  return VI_SUCCESS;
}

ViStatus SocketTransport::setIoProtocol(ViUInt16 protocol) {
  if (protocol != VI_PROT_NORMAL && protocol != VI_PROT_4882_STRS) {
    return VI_ERROR_NSUP_ATTR_STATE;
  }
  // Only stored, with no socket call, so it cannot block under the critical section; readStb,
  // assertTrigger and clear read it.
  protocol_ = protocol;
  return VI_SUCCESS;
}

ViStatus SocketTransport::getAttribute(ViAttr attribute, void* value) {
  auto copyText = [value](const std::string& text) -> ViStatus {
    // Longer text is cut to its first VI_FIND_BUFLEN - 1 bytes and ends with a NUL.
    size_t n = std::min<size_t>(text.size(), VI_FIND_BUFLEN - 1);
    std::memcpy(value, text.data(), n);
    static_cast<char*>(value)[n] = '\0';
    return VI_SUCCESS;
  };
  // Asks the kernel for the option's current state; no copy of it is kept.
  auto flag = [this, value](int level, int option) -> ViStatus {
    int on = 0;
    socklen_t length = sizeof on;
    if (getsockopt(fd_, level, option, &on, &length) != 0) {
      return errLog(VI_ERROR_SYSTEM_ERROR, "SocketTransport::getAttribute: %s",
                    std::strerror(errno));
    }
    *static_cast<ViBoolean*>(value) = on ? VI_TRUE : VI_FALSE;
    return VI_SUCCESS;
  };
  switch (attribute) {
    case VI_ATTR_TCPIP_ADDR:
      return copyText(address_);
    case VI_ATTR_TCPIP_HOSTNAME:
      return copyText(hostName_);
    case VI_ATTR_TCPIP_PORT:
      *static_cast<ViUInt16*>(value) = port_;
      return VI_SUCCESS;
    case VI_ATTR_TCPIP_NODELAY:
      return flag(IPPROTO_TCP, TCP_NODELAY);
    case VI_ATTR_TCPIP_KEEPALIVE:
      return flag(SOL_SOCKET, SO_KEEPALIVE);
    default:
      return VI_ERROR_NSUP_ATTR;
  }
}

ViStatus SocketTransport::setAttribute(ViAttr attribute, ViAttrState value) {
  int level, option;
  switch (attribute) {
    case VI_ATTR_TCPIP_ADDR:
    case VI_ATTR_TCPIP_HOSTNAME:
    case VI_ATTR_TCPIP_PORT:
      return errLog(VI_ERROR_ATTR_READONLY, "SocketTransport::setAttribute (0x%lx)",
                    static_cast<unsigned long>(attribute));
    case VI_ATTR_TCPIP_NODELAY:
      level = IPPROTO_TCP;
      option = TCP_NODELAY;
      break;
    case VI_ATTR_TCPIP_KEEPALIVE:
      level = SOL_SOCKET;
      option = SO_KEEPALIVE;
      break;
    default:
      return VI_ERROR_NSUP_ATTR;
  }
  // A value other than exactly VI_TRUE or VI_FALSE is refused before the socket is touched.
  if (value != VI_TRUE && value != VI_FALSE) {
    return errLog(VI_ERROR_NSUP_ATTR_STATE, "SocketTransport::setAttribute: 0x%llx for (0x%lx)",
                  static_cast<unsigned long long>(value), static_cast<unsigned long>(attribute));
  }
  if (!setFlag(fd_, level, option, value == VI_TRUE)) {
    return errLog(VI_ERROR_SYSTEM_ERROR, "SocketTransport::setAttribute: %s", std::strerror(errno));
  }
  return VI_SUCCESS;
}

}  // namespace cvtcpip
