#include "ObjectService.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/object_client.h"
#include "platform/object_protocol.h"
#include "platform/win32.h"

namespace cvvisad {
namespace {

namespace proto = cvplat::objproto;

constexpr uint64_t kStopToken = 0;
constexpr uint64_t kListenToken = UINT64_MAX;
constexpr int kEventsPerWait = 64;
// Per wake-up, so that one busy client or a flood of connects cannot starve the rest.
constexpr int kRequestsPerTurn = 16;
constexpr int kAcceptsPerTurn = 64;
// How long the listener rests when the daemon is out of descriptors.
constexpr int64_t kListenerPauseNs = 100'000'000;

int64_t nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

uint64_t limitFromEnvironment(const char* name, uint64_t fallback) {
  const char* text = getenv(name);
  if (!text || *text < '0' || *text > '9') return fallback;
  char* end = nullptr;
  errno = 0;
  unsigned long long value = strtoull(text, &end, 10);
  if (errno != 0 || *end != 0 || value == 0) return fallback;
  return value;
}

// Sent without waiting; false when it could not be sent at once.
bool sendReply(int fd, const proto::Reply& reply, int passFd) {
  iovec iov{const_cast<proto::Reply*>(&reply), sizeof reply};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  if (passFd >= 0) {
    memset(control, 0, sizeof control);
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &passFd, sizeof passFd);
  }
  ssize_t n;
  do {
    n = sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof reply);
}

proto::Reply newReply(proto::Op op, uint64_t seq, uint32_t error) {
  proto::Reply r{};
  r.magic = proto::kMagic;
  r.version = proto::kVersion;
  r.op = static_cast<uint16_t>(op);
  r.seq = seq;
  r.error = error;
  return r;
}

bool validKind(uint32_t kind) { return kind <= static_cast<uint32_t>(proto::Kind::FileMapping); }

}  // namespace

ObjectServiceLimits ObjectServiceLimits::fromEnvironment() {
  ObjectServiceLimits l;
  l.maxHoldsPerUser = limitFromEnvironment("CVVISAD_MAX_HOLDS", l.maxHoldsPerUser);
  l.maxBytesPerUser = limitFromEnvironment("CVVISAD_MAX_BYTES", l.maxBytesPerUser);
  uint64_t connections = limitFromEnvironment("CVVISAD_MAX_CONNECTIONS", l.maxConnectionsPerUser);
  l.maxConnectionsPerUser = connections > UINT32_MAX ? UINT32_MAX : uint32_t(connections);
  uint64_t idle = limitFromEnvironment("CVVISAD_IDLE_MS", l.idleMs);
  l.idleMs = idle > UINT32_MAX ? UINT32_MAX : uint32_t(idle);
  return l;
}

ObjectService::ObjectService(const ObjectServiceLimits& limits)
    : limits_(limits),
      store_(cvplat::ObjectStoreLimits{limits.maxHoldsPerUser, limits.maxBytesPerUser}) {}

ObjectService::~ObjectService() { stop(); }

bool ObjectService::start(int runtimeDirFd) {
  // Every connection is a descriptor: use all the system lets us have.
  rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  dirFd_ = fcntl(runtimeDirFd, F_DUPFD_CLOEXEC, 0);
  if (dirFd_ < 0) return false;
  listenFd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  epollFd_ = epoll_create1(EPOLL_CLOEXEC);
  stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (listenFd_ < 0 || epollFd_ < 0 || stopFd_ < 0) {
    int err = errno;
    stop();
    errno = err;
    return false;
  }
  // Bound through the directory descriptor: the path is never walked again.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "/proc/self/fd/%d/%s", dirFd_, proto::kSocketName);
  if (unlinkat(dirFd_, proto::kSocketName, 0) != 0 && errno != ENOENT) {
    int err = errno;
    stop();
    errno = err;
    return false;
  }
  struct stat st;
  epoll_event listenEvent{EPOLLIN, {.u64 = kListenToken}};
  epoll_event stopEvent{EPOLLIN, {.u64 = kStopToken}};
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      fstatat(dirFd_, proto::kSocketName, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      fchmodat(dirFd_, proto::kSocketName, 0666, 0) != 0 || listen(listenFd_, SOMAXCONN) != 0 ||
      epoll_ctl(epollFd_, EPOLL_CTL_ADD, listenFd_, &listenEvent) != 0 ||
      epoll_ctl(epollFd_, EPOLL_CTL_ADD, stopFd_, &stopEvent) != 0) {
    int err = errno;
    stop();
    errno = err;
    return false;
  }
  socketDev_ = st.st_dev;
  socketIno_ = st.st_ino;
  cvplat::useInProcessObjectStore(&store_);
  thread_ = std::thread([this] { run(); });
  return true;
}

void ObjectService::stop() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    while (write(stopFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
    cvplat::useInProcessObjectStore(nullptr);
  }
  while (!connections_.empty()) closeConnection(connections_.begin()->first);
  if (listenFd_ >= 0) {
    close(listenFd_);
    listenFd_ = -1;
    // Only our own socket file: a successor may already have bound its own.
    struct stat st;
    if (fstatat(dirFd_, proto::kSocketName, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        st.st_dev == socketDev_ && st.st_ino == socketIno_) {
      unlinkat(dirFd_, proto::kSocketName, 0);
    }
  }
  for (int* fd : {&epollFd_, &stopFd_, &dirFd_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  store_.clear();
}

void ObjectService::run() {
  // Often enough to close idle connections near their time.
  int64_t sweepEveryNs = int64_t(limits_.idleMs) * 1'000'000 / 4;
  if (sweepEveryNs > 1'000'000'000) sweepEveryNs = 1'000'000'000;
  if (sweepEveryNs < 10'000'000) sweepEveryNs = 10'000'000;
  int64_t nextSweep = nowNs() + sweepEveryNs;
  epoll_event events[kEventsPerWait];
  for (;;) {
    int64_t now = nowNs();
    int64_t wakeAt = nextSweep;
    if (listenerPaused_ && resumeListenerNs_ < wakeAt) wakeAt = resumeListenerNs_;
    int timeoutMs = wakeAt > now ? static_cast<int>((wakeAt - now + 999'999) / 1'000'000) : 0;
    int n = epoll_wait(epollFd_, events, kEventsPerWait, timeoutMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Hang-ups first: a process that died before another one asked for an
    // object it held must be gone from the table by the time that request is
    // served (the kernel queued its hang-up first).
    for (int i = 0; i < n; ++i) {
      uint64_t token = events[i].data.u64;
      if (token == kStopToken) return;
      if (token != kListenToken && (events[i].events & (EPOLLHUP | EPOLLRDHUP | EPOLLERR))) {
        closeConnection(token);
      }
    }
    for (int i = 0; i < n; ++i) {
      uint64_t token = events[i].data.u64;
      if (token == kListenToken) {
        acceptSome();
      } else if (connections_.count(token)) {
        serve(token);
      }
    }
    now = nowNs();
    if (listenerPaused_ && now >= resumeListenerNs_) {
      epoll_event listenEvent{EPOLLIN, {.u64 = kListenToken}};
      if (epoll_ctl(epollFd_, EPOLL_CTL_MOD, listenFd_, &listenEvent) == 0) listenerPaused_ = false;
    }
    if (now >= nextSweep) {
      closeIdle(now);
      nextSweep = now + sweepEveryNs;
    }
  }
}

void ObjectService::acceptSome() {
  for (int i = 0; i < kAcceptsPerTurn; ++i) {
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Level-triggered: left on, the listener would wake us without end.
        epoll_event none{0, {.u64 = kListenToken}};
        epoll_ctl(epollFd_, EPOLL_CTL_MOD, listenFd_, &none);
        listenerPaused_ = true;
        resumeListenerNs_ = nowNs() + kListenerPauseNs;
      }
      return;
    }
    ucred cred{};
    socklen_t length = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) {
      close(fd);
      continue;
    }
    uint32_t& count = connectionsPerUser_[cred.uid];
    if (cred.uid != 0 && count >= limits_.maxConnectionsPerUser) {
      sendReply(fd, newReply(proto::Op::Refused, 0, ERROR_NOT_ENOUGH_QUOTA), -1);
      close(fd);
      if (count == 0) connectionsPerUser_.erase(cred.uid);
      continue;
    }
    uint64_t id = nextConnection_++;
    epoll_event event{EPOLLIN | EPOLLRDHUP, {.u64 = id}};
    if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event) != 0) {
      close(fd);
      if (count == 0) connectionsPerUser_.erase(cred.uid);
      continue;
    }
    ++count;
    connections_[id] = Connection{fd, cred.uid, nowNs()};
  }
}

void ObjectService::serve(uint64_t id) {
  static thread_local std::vector<unsigned char> buffer(proto::kMaxRequest + 1);
  for (int i = 0; i < kRequestsPerTurn; ++i) {
    auto it = connections_.find(id);
    if (it == connections_.end()) return;
    Connection& c = it->second;
    iovec iov{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // No room for descriptors: any a client sends are closed by the kernel.
    ssize_t n = recvmsg(c.fd, &msg, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0 || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) ||
        !handle(id, c, buffer.data(), static_cast<size_t>(n))) {
      closeConnection(id);
      return;
    }
  }
}

bool ObjectService::handle(uint64_t id, Connection& c, const unsigned char* data, size_t size) {
  proto::RequestHeader h;
  if (size < sizeof h) return false;
  memcpy(&h, data, sizeof h);
  if (h.magic != proto::kMagic || h.version != proto::kVersion ||
      size != sizeof h + size_t(h.payloadLength)) {
    return false;
  }
  c.lastActiveNs = nowNs();
  const unsigned char* payload = data + sizeof h;
  auto op = static_cast<proto::Op>(h.op);
  switch (op) {
    case proto::Op::Create:
    case proto::Op::Open: {
      uint32_t error = 0;
      if (!validKind(h.kind) || (h.flags & ~proto::kFlagWorldOpenable) != 0) {
        error = ERROR_INVALID_PARAMETER;
      } else if (h.payloadLength == 0) {
        error = ERROR_INVALID_NAME;
      } else if (h.payloadLength > proto::kMaxName) {
        error = ERROR_FILENAME_EXCED_RANGE;
      }
      if (error != 0) return sendReply(c.fd, newReply(op, h.seq, error), -1);
      cvplat::ObjectParams params = cvplat::paramsOf(h);
      std::string_view name(reinterpret_cast<const char*>(payload), h.payloadLength);
      dropDeadHolders(id, name);
      cvplat::ObjectGrant g = store_.createOrOpen(id, c.uid, static_cast<proto::Kind>(h.kind), name,
                                                  params, op == proto::Op::Create);
      proto::Reply r = newReply(op, h.seq, g.error);
      if (g.error == 0) {
        r.existed = g.existed ? 1 : 0;
        r.objectId = g.objectId;
        r.kind = static_cast<uint32_t>(g.kind);
        r.manualReset = g.manualReset;
        r.maximumCount = g.maximumCount;
        r.memSize = g.memSize;
        r.dataSize = g.dataSize;
      }
      bool sent = sendReply(c.fd, r, g.fd);
      if (g.fd >= 0) close(g.fd);
      return sent;
    }
    case proto::Op::Hold: {
      size_t count = h.payloadLength / sizeof(proto::HoldEntry);
      if (h.payloadLength % sizeof(proto::HoldEntry) != 0 || count == 0 ||
          count > proto::kMaxHoldEntries) {
        return sendReply(c.fd, newReply(op, h.seq, ERROR_INVALID_PARAMETER), -1);
      }
      std::vector<proto::HoldEntry> entries(count);
      memcpy(entries.data(), payload, count * sizeof(proto::HoldEntry));
      uint32_t error = store_.hold(id, c.uid, entries.data(), count);
      return sendReply(c.fd, newReply(op, h.seq, error), -1);
    }
    case proto::Op::Release:
      if (h.payloadLength != 0) return false;
      store_.release(id, h.objectId);  // a release of nothing held is a late one: ignored
      return true;
    case proto::Op::Refused:
      break;
  }
  return false;
}

void ObjectService::closeConnection(uint64_t id) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  Connection c = it->second;
  connections_.erase(it);
  if (epollFd_ >= 0) epoll_ctl(epollFd_, EPOLL_CTL_DEL, c.fd, nullptr);
  close(c.fd);
  store_.dropHolder(id);
  auto u = connectionsPerUser_.find(c.uid);
  if (u != connectionsPerUser_.end() && --u->second == 0) connectionsPerUser_.erase(u);
}

// A process that died has hung up its connection by the time anyone can
// learn of its death (the kernel closes its descriptors first), but that
// hang-up may still wait behind requests this thread is reading now; so the
// holders of a name are looked at directly before the name is answered for.
void ObjectService::dropDeadHolders(uint64_t asking, std::string_view name) {
  std::vector<uint64_t> ids;
  std::vector<pollfd> fds;
  for (uint64_t holder : store_.holdersOf(name)) {
    auto it = connections_.find(holder);
    if (holder == asking || it == connections_.end()) continue;
    ids.push_back(holder);
    fds.push_back({it->second.fd, POLLRDHUP, 0});
  }
  if (fds.empty() || poll(fds.data(), fds.size(), 0) <= 0) return;
  for (size_t i = 0; i < fds.size(); ++i) {
    if (fds[i].revents & (POLLHUP | POLLRDHUP | POLLERR)) closeConnection(ids[i]);
  }
}

void ObjectService::closeIdle(int64_t nowNs) {
  int64_t idleNs = int64_t(limits_.idleMs) * 1'000'000;
  std::vector<uint64_t> idle;
  for (const auto& [id, c] : connections_) {
    if (nowNs - c.lastActiveNs >= idleNs && store_.holdsOf(id) == 0) idle.push_back(id);
  }
  for (uint64_t id : idle) closeConnection(id);
}

}  // namespace cvvisad
