// A client of cvvisad's object socket that speaks the wire format by hand:
// for tests that must do what the library never does (send garbage, never
// read, keep the raw descriptor of an object and try to resize it).
//
// Header only; a test that includes it links cv_platform (for the format).
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/object_protocol.h"

namespace cvtest {

// One message of `size` bytes on `socket` carrying descriptor `fd` (SCM_RIGHTS),
// as the daemon sends its replies; false if not sent whole.
inline bool sendWithDescriptor(int socket, const void* data, size_t size, int fd) {
  iovec iov{const_cast<void*>(data), size};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  cvplat::objproto::DescriptorRoom room;
  cvplat::objproto::attachDescriptor(&msg, &room, fd);
  return sendmsg(socket, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

class ObjectSocket {
 public:
  using Kind = cvplat::objproto::Kind;
  using Op = cvplat::objproto::Op;
  using Reply = cvplat::objproto::Reply;
  using Header = cvplat::objproto::RequestHeader;

  // Connects to <runtime dir>/objects (this run's CVVISA_RUNTIME_DIR unless given).
  explicit ObjectSocket(std::string runtimeDir = "") {
    if (runtimeDir.empty()) {
      const char* env = getenv("CVVISA_RUNTIME_DIR");
      runtimeDir = env ? env : "";
    }
    fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s/%s", runtimeDir.c_str(),
             cvplat::objproto::kSocketName);
    if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~ObjectSocket() {
    if (fd_ >= 0) close(fd_);
  }
  ObjectSocket(const ObjectSocket&) = delete;
  ObjectSocket& operator=(const ObjectSocket&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  static Header header(Op op, Kind kind = Kind::Event, uint64_t seq = 1) {
    Header h{};
    h.magic = cvplat::objproto::kMagic;
    h.version = cvplat::objproto::kVersion;
    h.op = static_cast<uint16_t>(op);
    h.kind = static_cast<uint32_t>(kind);
    h.seq = seq;
    return h;
  }

  // One message of exactly these bytes, without waiting; false if not sent.
  bool sendBytes(const void* data, size_t size) {
    return send(fd_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(size);
  }

  bool sendRequest(Header h, const std::string& payload) {
    h.payloadLength = static_cast<uint32_t>(payload.size());
    std::string bytes(reinterpret_cast<const char*>(&h), sizeof h);
    return sendBytes((bytes + payload).data(), sizeof h + payload.size());
  }

  // One reply within the time; false on timeout, end of connection or a
  // message that is not a reply. *passed gets the descriptor it carried, or -1.
  bool receive(Reply* reply, int* passed = nullptr, int timeoutMs = 10000) {
    if (passed) *passed = -1;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return false;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    iovec iov{reply, sizeof *reply};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fd_, &msg, MSG_CMSG_CLOEXEC);
    int got = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); n > 0 && c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
        memcpy(&got, CMSG_DATA(c), sizeof got);
      }
    }
    if (passed) {
      *passed = got;
    } else if (got >= 0) {
      close(got);
    }
    return n == static_cast<ssize_t>(sizeof *reply);
  }

  // A Create or Open round trip. error 0xFFFFFFFF when no reply came.
  Reply request(Op op, Kind kind, const std::string& name, int* passed = nullptr,
                uint64_t dataSize = 0, uint32_t flags = 0) {
    Header h = header(op, kind, ++seq_);
    h.flags = flags;
    h.dataSize = dataSize;
    if (kind == Kind::Semaphore) h.maximumCount = 1;
    Reply r{};
    r.error = 0xFFFFFFFF;
    if (!sendRequest(h, name) || !receive(&r, passed)) r.error = 0xFFFFFFFF;
    return r;
  }

  // True when the daemon closed the connection within the time (everything
  // it had sent is read and dropped on the way).
  bool closedByPeer(int timeoutMs = 10000) {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, timeoutMs) != 1) return false;
      char buffer[256];
      ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0) return true;
      if (n < 0 && errno != EAGAIN) return errno == ECONNRESET;
    }
  }

 private:
  int fd_ = -1;
  uint64_t seq_ = 0;
};

}  // namespace cvtest
