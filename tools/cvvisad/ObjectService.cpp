/*
 * Runs the object daemon's service thread over a SOCK_SEQPACKET socket in the runtime directory,
 * and feeds requests into `store_` while keeping `journal_` in step. `start` replays an earlier
 * daemon's journal, reserves its objects for processes still alive (`awaited_`), begins a new
 * journal, binds the socket and starts `run`. `run` waits on epoll: it closes hung-up connections
 * first, then accepts and serves, and sweeps idle connections and awaited processes on timers.
 * `handle` dispatches each request; afterwards `journalClient` records or forgets the connection's
 * pid according to whether it now holds anything. `stop` wakes and joins the thread, then ends the
 * journal, keeping the file when anything is still held.
 */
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
#include <string>
#include <vector>

#include "os/Log.h"
#include "platform/object_client.h"
#include "platform/object_protocol.h"
#include "platform/task_stat.h"
#include "platform/win32.h"

namespace cvvisad {
namespace {

namespace proto = cvplat::objproto;

// Epoll data tokens for the stop eventfd and the listener; every other token is a connection id.
constexpr uint64_t kStopToken = 0;
constexpr uint64_t kListenToken = UINT64_MAX;
constexpr int kEventsPerWait = 64;
// Per wake-up, so that one busy client or a flood of connects cannot starve the rest.
constexpr int kRequestsPerTurn = 16;
constexpr int kAcceptsPerTurn = 64;
// How long the listener rests when the daemon is out of descriptors.
constexpr int64_t kListenerPauseNs = 100'000'000;
// How often processes of an earlier daemon are looked at while awaited.
constexpr int64_t kAwaitCheckNs = 100'000'000;
constexpr const char* kLogSource = "cvvisad";

// Monotonic, so wall-clock changes cannot shorten or stretch idle or grace periods.
int64_t nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Only a plain decimal number is taken; a leading sign or space, trailing text, overflow or zero
// falls back. "250" gives 250, while "-5", " 5", "12k" and "0" give `fallback`.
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
  // The const_cast is needed only because iovec holds a non-const pointer. MSG_NOSIGNAL keeps a
  // vanished peer from raising SIGPIPE, and a full peer queue makes this return false instead of
  // blocking the thread.
  iovec iov{const_cast<proto::Reply*>(&reply), sizeof reply};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  proto::DescriptorRoom room;
  if (passFd >= 0) proto::attachDescriptor(&msg, &room, passFd);
  ssize_t n;
  do {
    n = sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof reply);
}

// Value-initialised, so every field not set here reaches the client as zero.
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

// Each limit may be overridden from the environment; the 32-bit ones are clamped.
// CVVISAD_IDLE_MS=5000000000 becomes 4294967295.
ObjectServiceLimits ObjectServiceLimits::fromEnvironment() {
  ObjectServiceLimits l;
  l.maxHoldsPerUser = limitFromEnvironment("CVVISAD_MAX_HOLDS", l.maxHoldsPerUser);
  l.maxBytesPerUser = limitFromEnvironment("CVVISAD_MAX_BYTES", l.maxBytesPerUser);
  uint64_t connections = limitFromEnvironment("CVVISAD_MAX_CONNECTIONS", l.maxConnectionsPerUser);
  l.maxConnectionsPerUser = connections > UINT32_MAX ? UINT32_MAX : uint32_t(connections);
  uint64_t idle = limitFromEnvironment("CVVISAD_IDLE_MS", l.idleMs);
  l.idleMs = idle > UINT32_MAX ? UINT32_MAX : uint32_t(idle);
  uint64_t grace = limitFromEnvironment("CVVISAD_RESTORE_GRACE_MS", l.restoreGraceMs);
  l.restoreGraceMs = grace > UINT32_MAX ? UINT32_MAX : uint32_t(grace);
  return l;
}

ObjectService::ObjectService(const ObjectServiceLimits& limits)
    : limits_(limits),
      store_(cvplat::ObjectStoreLimits{limits.maxHoldsPerUser, limits.maxBytesPerUser}) {}

ObjectService::~ObjectService() { stop(); }

// Order matters: the journal is read and begun before the socket exists. Any failure after
// `dirFd_` is set goes through `stop()`, with errno saved across it for the caller.
bool ObjectService::start(int runtimeDirFd) {
  // Every connection is a descriptor: use all the system lets us have.
  rlimit files;
  // Raises the soft limit to the hard one; failure is ignored and the current limit stays.
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  dirFd_ = fcntl(runtimeDirFd, F_DUPFD_CLOEXEC, 0);
  if (dirFd_ < 0) return false;
  // What an earlier daemon kept: reserved while its holders may hand it back.
  std::vector<cvplat::ObjectRecord> left;
  std::vector<ClientRecord> clients;
  journal_.load(dirFd_, &left, &clients);
  awaited_.clear();
  for (const ClientRecord& c : clients) {
    // A process counts as still running only if its pid and start ticks both match, so a reused
    // pid is not awaited.
    if (!cvplat::taskEnded(c.pid, c.startTicks)) awaited_.push_back(c);
    // The journal names connections by id: new ones must not reuse theirs.
    if (c.connection >= nextConnection_) nextConnection_ = c.connection + 1;
  }
  // With no live holder left, nothing can come back, so the earlier objects are not reserved and
  // the new journal starts without them.
  if (awaited_.empty()) left.clear();
  if (!journal_.begin(dirFd_, left, awaited_)) {
    int err = errno;
    stop();
    errno = err;
    return false;
  }
  if (!left.empty()) {
    // Reserved before the journal is attached to the store, after `begin` has already written
    // these objects into the new file.
    store_.reserve(left);
    restoreDeadlineNs_ = nowNs() + int64_t(limits_.restoreGraceMs) * 1'000'000;
    eventLogWritef(kLogSource, EVENTLOG_INFORMATION_TYPE,
                   "awaiting %zu processes to hand back %zu objects of an earlier daemon",
                   awaited_.size(), left.size());
  }
  awaitedCount_ = awaited_.size();
  store_.setJournal(&journal_);
  // Seqpacket keeps message boundaries, so each recvmsg in `serve` returns exactly one request.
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
  // A socket file left by an earlier daemon would make bind fail; an absent one is fine.
  if (unlinkat(dirFd_, proto::kSocketName, 0) != 0 && errno != ENOENT) {
    int err = errno;
    stop();
    errno = err;
    return false;
  }
  // Each message then says which process sent it (a forked child may use a
  // connection its parent made).
  int on = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  struct stat st;
  epoll_event listenEvent{EPOLLIN, {.u64 = kListenToken}};
  epoll_event stopEvent{EPOLLIN, {.u64 = kStopToken}};
  // The socket's device and inode are recorded so that `stop` unlinks only this file. Mode 0666
  // lets any user connect; `acceptSome` applies per-user limits from peer credentials.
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

// Safe to call repeatedly and after a partial `start`: every descriptor is checked before use and
// reset to -1.
void ObjectService::stop() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    // Bumping the eventfd makes `run` see `kStopToken` and return; retried if interrupted.
    while (write(stopFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
    cvplat::useInProcessObjectStore(nullptr);
  }
  // Clients keep what they hold after we go; the next daemon needs the
  // journal as it stands to take it back.
  bool clientsHold = !awaited_.empty() || store_.reservedCount() != 0;
  for (const auto& [id, c] : connections_) clientsHold = clientsHold || c.journaledPid != 0;
  store_.setJournal(nullptr);
  // `journal_.end` closes the file first, so the `clientGone` calls that `closeConnection` makes
  // below write nothing. The file keeps these holders for the next daemon.
  journal_.end(!clientsHold);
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

// Runs on the service thread until the stop token arrives or epoll_wait fails with anything but
// EINTR.
void ObjectService::run() {
  // Often enough to close idle connections near their time.
  int64_t sweepEveryNs = int64_t(limits_.idleMs) * 1'000'000 / 4;
  if (sweepEveryNs > 1'000'000'000) sweepEveryNs = 1'000'000'000;
  if (sweepEveryNs < 10'000'000) sweepEveryNs = 10'000'000;
  int64_t nextSweep = nowNs() + sweepEveryNs;
  int64_t nextAwaitCheck = nowNs() + kAwaitCheckNs;
  epoll_event events[kEventsPerWait];
  for (;;) {
    int64_t now = nowNs();
    int64_t wakeAt = nextSweep;
    if (!awaited_.empty() && nextAwaitCheck < wakeAt) wakeAt = nextAwaitCheck;
    if (listenerPaused_ && resumeListenerNs_ < wakeAt) wakeAt = resumeListenerNs_;
    // Rounds up to whole milliseconds so the loop never wakes just short of a deadline and spins.
    // 1.2 ms left waits 2 ms.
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
      // Stop wins over anything else in the same batch.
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
      // If re-arming fails the listener stays paused and is retried on the next pass.
      if (epoll_ctl(epollFd_, EPOLL_CTL_MOD, listenFd_, &listenEvent) == 0) listenerPaused_ = false;
    }
    if (now >= nextSweep) {
      closeIdle(now);
      nextSweep = now + sweepEveryNs;
    }
    if (!awaited_.empty() && now >= nextAwaitCheck) {
      settleAwaited(0, now);
      nextAwaitCheck = now + kAwaitCheckNs;
    }
  }
}

// Other accept errors, EAGAIN among them, just end this turn. EINTR and ECONNABORTED move on to
// the next try, within the turn's limit.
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
    // Without peer credentials the connection cannot be charged to a user, so it is dropped
    // unanswered.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) {
      close(fd);
      continue;
    }
    // operator[] creates a zero count for a new uid; it is erased again on rejection so the map
    // holds only users with open connections.
    uint32_t& count = connectionsPerUser_[cred.uid];
    // Root is exempt from the per-user connection cap.
    if (cred.uid != 0 && count >= limits_.maxConnectionsPerUser) {
      sendReply(fd, newReply(proto::Op::Refused, 0, ERROR_NOT_ENOUGH_QUOTA), -1);
      close(fd);
      if (count == 0) connectionsPerUser_.erase(cred.uid);
      continue;
    }
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    // Ids only grow, and `start` moved them past every id in the old journal, so a new connection
    // never takes an id the journal records.
    uint64_t id = nextConnection_++;
    epoll_event event{EPOLLIN | EPOLLRDHUP, {.u64 = id}};
    if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event) != 0) {
      close(fd);
      if (count == 0) connectionsPerUser_.erase(cred.uid);
      continue;
    }
    ++count;
    // The pid starts as the connecting process's; `serve` replaces it with each message's sender
    // credentials.
    connections_[id] = Connection{fd, cred.uid, nowNs(), cred.pid, 0};
  }
}

void ObjectService::serve(uint64_t id) {
  // Thread-local, so every call on the service thread reuses one buffer.
  static thread_local std::vector<unsigned char> buffer(proto::kMaxRequest + 1);
  for (int i = 0; i < kRequestsPerTurn; ++i) {
    auto it = connections_.find(id);
    if (it == connections_.end()) return;
    Connection& c = it->second;
    iovec iov{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // Room for one descriptor (Restore) and the sender's credentials; more
    // descriptors truncate the control data and drop the client.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(ucred))];
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // Received descriptors get close-on-exec at once.
    ssize_t n = recvmsg(c.fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN means the queue is drained. A zero read (peer closed) and other errors fall through
    // and close the connection.
    if (n < 0 && errno == EAGAIN) return;
    std::vector<int> passed;
    if (n > 0) {
      for (cmsghdr* m = CMSG_FIRSTHDR(&msg); m; m = CMSG_NXTHDR(&msg, m)) {
        if (m->cmsg_level != SOL_SOCKET) continue;
        if (m->cmsg_type == SCM_RIGHTS) {
          size_t count = (m->cmsg_len - CMSG_LEN(0)) / sizeof(int);
          for (size_t k = 0; k < count; ++k) {
            int received;
            memcpy(&received, CMSG_DATA(m) + k * sizeof(int), sizeof received);
            passed.push_back(received);
          }
        } else if (m->cmsg_type == SCM_CREDENTIALS && m->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
          ucred cred;
          memcpy(&cred, CMSG_DATA(m), sizeof cred);
          // A forked child writing on its parent's connection becomes the recorded pid from this
          // message on.
          if (cred.pid > 0) c.pid = cred.pid;
        }
      }
    }
    // Truncated data or control, or more than one descriptor, drops the client. Every received
    // descriptor is closed here whatever `handle` returned.
    bool kept =
        n > 0 && !(msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) && passed.size() <= 1 &&
        handle(id, c, buffer.data(), static_cast<size_t>(n), passed.empty() ? -1 : passed[0]);
    for (int fd : passed) close(fd);
    if (!kept) {
      closeConnection(id);
      return;
    }
    auto still = connections_.find(id);
    // Brings the journal in line with what the connection now holds, for example forgetting it
    // after its last Release.
    if (still != connections_.end()) journalClient(id, still->second);
  }
}

// Returns false to drop the connection, on a malformed request or a failed reply send, and true to
// keep it. A bad parameter gets an error reply and keeps the connection if that reply is sent.
bool ObjectService::handle(uint64_t id, Connection& c, const unsigned char* data, size_t size,
                           int passedFd) {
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
  // Only Restore may carry a descriptor; one on any other op is a protocol violation.
  if (passedFd >= 0 && op != proto::Op::Restore) return false;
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
      // Holders that already died are cleared first, so a Create is not refused for a name only a
      // dead process held.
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
      // Journaled before the client hears of its hold: a crash right after
      // the reply must still find this process among the holders.
      if (g.error == 0) journalClient(id, c);
      bool sent = sendReply(c.fd, r, g.fd);
      // The descriptor was duplicated into the client by sendmsg; this copy is ours to close.
      if (g.fd >= 0) close(g.fd);
      return sent;
    }
    case proto::Op::Hold: {
      // The payload must be a whole number of entries, from 1 to `kMaxHoldEntries`.
      size_t count = h.payloadLength / sizeof(proto::HoldEntry);
      if (h.payloadLength % sizeof(proto::HoldEntry) != 0 || count == 0 ||
          count > proto::kMaxHoldEntries) {
        return sendReply(c.fd, newReply(op, h.seq, ERROR_INVALID_PARAMETER), -1);
      }
      std::vector<proto::HoldEntry> entries(count);
      memcpy(entries.data(), payload, count * sizeof(proto::HoldEntry));
      uint32_t error = store_.hold(id, c.uid, entries.data(), count);
      if (error == 0) journalClient(id, c);
      return sendReply(c.fd, newReply(op, h.seq, error), -1);
    }
    case proto::Op::Release:
      if (h.payloadLength != 0) return false;
      store_.release(id, h.objectId);  // a release of nothing held is a late one: ignored
      return true;
    case proto::Op::Restore: {
      uint32_t error = 0;
      // Needs the passed descriptor, a positive count and a name of 1..`kMaxName` bytes.
      if (passedFd < 0 || h.initialCount <= 0 || h.payloadLength == 0 ||
          h.payloadLength > proto::kMaxName) {
        error = ERROR_INVALID_PARAMETER;
      } else {
        std::string_view name(reinterpret_cast<const char*>(payload), h.payloadLength);
        error = store_.restore(id, c.uid, h.objectId, name, passedFd, uint64_t(h.initialCount));
        if (error == 0) journalClient(id, c);
      }
      proto::Reply r = newReply(op, h.seq, error);
      r.objectId = h.objectId;
      return sendReply(c.fd, r, -1);
    }
    case proto::Op::Restored:
      if (h.payloadLength != 0) return false;
      // The sender's pid is checked off the awaited list at once instead of at the next periodic
      // check.
      if (!awaited_.empty()) settleAwaited(c.pid, nowNs());
      return sendReply(c.fd, newReply(op, h.seq, 0), -1);
    case proto::Op::Hello:
      return h.payloadLength == 0;  // the sender's pid came with it
    // Refused is a server-only reply; a client sending it is dropped.
    case proto::Op::Refused:
      break;
  }
  return false;
}

// Writes a client record when the connection holds something and its journaled pid differs from
// the current one, as after a fork. A new record replaces the old one for this connection id, and
// start ticks fall back to 0 when the task lookup fails. When nothing is held any more, the record
// is withdrawn.
void ObjectService::journalClient(uint64_t id, Connection& c) {
  bool holds = store_.holdsOf(id) != 0;
  if (holds && c.journaledPid != c.pid && c.pid > 0) {
    char state;
    uint64_t startTicks = 0;
    if (cvplat::readTaskStat(c.pid, &state, &startTicks) != cvplat::TaskLookup::Found) {
      startTicks = 0;
    }
    journal_.clientHolds(ClientRecord{id, c.pid, startTicks});
    c.journaledPid = c.pid;
  } else if (!holds && c.journaledPid != 0) {
    journal_.clientGone(id);
    c.journaledPid = 0;
  }
}

// `back` is 0 for the periodic check and matches no record, since `load` keeps only positive pids.
void ObjectService::settleAwaited(pid_t back, int64_t now) {
  std::vector<ClientRecord> still;
  for (const ClientRecord& c : awaited_) {
    if (c.pid == back || cvplat::taskEnded(c.pid, c.startTicks)) {
      journal_.clientGone(c.connection);
    } else {
      still.push_back(c);
    }
  }
  awaited_.swap(still);
  bool allBack = store_.reservedCount() == 0;
  if (!awaited_.empty() && !allBack && now >= restoreDeadlineNs_) {
    std::string pids;
    for (const ClientRecord& c : awaited_) pids += " " + std::to_string(c.pid);
    eventLogWritef(kLogSource, EVENTLOG_WARNING_TYPE,
                   "gave up %zu objects of an earlier daemon: processes%s did not hand them back",
                   store_.reservedCount(), pids.c_str());
  }
  // The reservation ends when no awaited process is left, when every reserved object is back, or
  // when the grace deadline has passed. The warning above is logged only in the deadline case with
  // both still outstanding.
  if (awaited_.empty() || allBack || now >= restoreDeadlineNs_) {
    for (const ClientRecord& c : awaited_) journal_.clientGone(c.connection);
    awaited_.clear();
    store_.dropReserved();
  }
  awaitedCount_ = awaited_.size();
}

void ObjectService::closeConnection(uint64_t id) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  // Copied before erase, since the reference would dangle after it.
  Connection c = it->second;
  connections_.erase(it);
  // Removed from epoll before close so a later descriptor with the same number is not confused
  // with this one.
  if (epollFd_ >= 0) epoll_ctl(epollFd_, EPOLL_CTL_DEL, c.fd, nullptr);
  close(c.fd);
  if (c.journaledPid != 0) journal_.clientGone(id);
  // Releases every hold of this connection in the store.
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

// Only connections holding nothing are closed, so idleness never costs a client its objects. Ids
// are gathered first because `closeConnection` erases from the map being walked.
void ObjectService::closeIdle(int64_t nowNs) {
  int64_t idleNs = int64_t(limits_.idleMs) * 1'000'000;
  std::vector<uint64_t> idle;
  for (const auto& [id, c] : connections_) {
    if (nowNs - c.lastActiveNs >= idleNs && store_.holdsOf(id) == 0) idle.push_back(id);
  }
  for (uint64_t id : idle) closeConnection(id);
}

}  // namespace cvvisad
