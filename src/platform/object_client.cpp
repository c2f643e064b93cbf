#include "object_client.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "background_thread.h"
#include "futex.h"
#include "object_store.h"
#include "runtime_dir.h"
#include "win32.h"

namespace cvplat {
namespace {

using objproto::Kind;
using objproto::Op;
using objproto::Reply;
using objproto::RequestHeader;

constexpr int kRequiredSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
// This process's holder id in a store it keeps itself.
constexpr ObjectStore::HolderId kSelf = 0;
// Descriptors a reply may carry before it counts as malformed.
constexpr int kMaxReplyFds = 4;
constexpr long kRetryPauseNs = 10'000'000;

std::atomic<uint32_t> exchangeTimeoutMs{20000};

// One machine-wide object this process holds, with what it takes to hand
// it back to a daemon that restarted.
struct Held {
  uint32_t count = 0;  // handles
  int fd = -1;         // our own descriptor of its memory
  std::string name;
  Kind kind = Kind::Event;
  uint64_t epoch = 0;  // of the refs that count here
};

// The connection and what this process holds through it. `mutex` serialises
// every exchange, so replies come back in the order of the requests; a reply
// whose sequence number is not the awaited one belongs to an exchange that
// timed out and is discarded (its hold given back).
//
// Holds outlive the connection: when it closes (the daemon restarted, or
// dropped us) they are handed back on the next one (restoreDue), by the
// watcher thread as soon as a daemon answers, or by the next call that
// needs the daemon, whichever comes first.
struct Client {
  std::mutex mutex;
  int fd = -1;
  uint64_t seq = 0;
  // Bumped when holds are lost: refs of an older epoch name holds that no
  // longer exist and are not given back.
  uint64_t epoch = 1;
  std::unordered_map<uint64_t, Held> holds;  // by object id
  bool restoreDue = false;
  uint64_t unanswered = 0;  // see roundTrip
  int childFd = -1;         // between prepare and the child: the child's connection
  ObjectStore* inProcess = nullptr;
  int wakeFd = -1;  // eventfd: the watcher looks again (the connection changed, or stop)
  bool watcherRunning = false;
  bool stopping = false;
  std::atomic<bool> watcherGone{true};
};

Client& client() {
  static auto* c = new Client();  // outlives static destructors and forks
  return *c;
}

ObjectStore& privateStore() {
  static auto* store = new ObjectStore(ObjectStoreLimits{UINT64_MAX, UINT64_MAX});
  return *store;
}

int64_t exchangeDeadline() {
  return monotonicNowNs() + int64_t(exchangeTimeoutMs.load(std::memory_order_relaxed)) * 1000000;
}

// Waits until the descriptor is ready for `events` (or failed); false at the deadline.
bool waitReady(int fd, short events, int64_t deadlineNs) {
  for (;;) {
    int64_t left = deadlineNs - monotonicNowNs();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int64_t ms = (left + 999999) / 1000000;
    int rc = poll(&p, 1, ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return true;  // the next call reports it
  }
}

bool connectionGone(int err) {
  return err == EPIPE || err == ECONNRESET || err == ENOTCONN || err == EBADF;
}

// Result of an exchange: a Windows error, and whether the connection is
// unusable from now on (closed by the daemon, refused).
struct Outcome {
  uint32_t error = 0;
  bool lost = false;
};

Outcome sendRequest(int fd, const RequestHeader& header, const void* payload, size_t length,
                    int64_t deadlineNs, int passFd = -1) {
  iovec iov[2] = {{const_cast<RequestHeader*>(&header), sizeof header},
                  {const_cast<void*>(payload), length}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = length ? 2 : 1;
  objproto::DescriptorRoom room;
  if (passFd >= 0) objproto::attachDescriptor(&msg, &room, passFd);
  for (;;) {
    ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(sizeof header + length)) return {};
    if (n >= 0) return {ERROR_INVALID_DATA, true};
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      int err = errno;
      return {connectionGone(err) ? ERROR_BROKEN_PIPE : winErrorFromErrno(err),
              connectionGone(err)};
    }
    if (!waitReady(fd, POLLOUT, deadlineNs)) return {ERROR_SEM_TIMEOUT, false};
  }
}

void closeAll(std::vector<int>& fds) {
  for (int fd : fds) close(fd);
  fds.clear();
}

// One message from the daemon: a well-formed Reply and the descriptors it
// carried. EAGAIN-like emptiness comes back as ERROR_NO_DATA.
Outcome receiveReply(int fd, Reply* reply, std::vector<int>* fds) {
  unsigned char buffer[sizeof(Reply) + 1];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxReplyFds)];
  iovec iov{buffer, sizeof buffer};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  bool resetSeen = false;
  for (;;) {
    n = recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n >= 0 || errno == EINTR) {
      if (n >= 0) break;
      continue;
    }
    // A peer that closed over our unread request reports a reset first; what
    // it sent before (a refusal) is still queued behind it.
    if (errno == ECONNRESET && !resetSeen) {
      resetSeen = true;
      continue;
    }
    break;
  }
  if (n < 0 && resetSeen && errno == EAGAIN) errno = ECONNRESET;
  if (n < 0) {
    int err = errno;
    if (err == EAGAIN) return {ERROR_NO_DATA, false};
    return {connectionGone(err) ? ERROR_BROKEN_PIPE : winErrorFromErrno(err), true};
  }
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int received;
      memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof received);
      fds->push_back(received);
    }
  }
  if (n == 0) {
    closeAll(*fds);
    return {ERROR_BROKEN_PIPE, true};
  }
  if (n != static_cast<ssize_t>(sizeof(Reply)) || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC))) {
    closeAll(*fds);
    return {ERROR_INVALID_DATA, false};
  }
  memcpy(reply, buffer, sizeof *reply);
  if (reply->magic != objproto::kMagic || reply->version != objproto::kVersion) {
    closeAll(*fds);
    return {ERROR_INVALID_DATA, false};
  }
  return {};
}

RequestHeader newHeader(Op op) {
  RequestHeader h{};
  h.magic = objproto::kMagic;
  h.version = objproto::kVersion;
  h.op = static_cast<uint16_t>(op);
  return h;
}

// Best effort and one-way: a release that cannot be sent leaves the hold to
// the end of the connection.
Outcome sendRelease(int fd, uint64_t objectId, int64_t deadlineNs) {
  RequestHeader h = newHeader(Op::Release);
  h.objectId = objectId;
  return sendRequest(fd, h, nullptr, 0, deadlineNs);
}

// A reply no exchange waits for: the late answer to one that timed out.
// What it granted goes back. Replies come in order, so once the last
// exchange that timed out has its answer, none is outstanding.
Outcome settleLate(int fd, const Reply& reply, std::vector<int>& fds, uint64_t* unanswered,
                   int64_t deadlineNs) {
  closeAll(fds);
  if (*unanswered && reply.seq >= *unanswered) *unanswered = 0;
  bool granted =
      reply.op == static_cast<uint16_t>(Op::Create) || reply.op == static_cast<uint16_t>(Op::Open);
  if (granted && reply.error == 0) return sendRelease(fd, reply.objectId, deadlineNs);
  return {};
}

// Takes in, without waiting, the late answers that have arrived.
Outcome drainLate(int fd, uint64_t* unanswered, int64_t deadlineNs) {
  for (;;) {
    Reply reply;
    std::vector<int> fds;
    Outcome got = receiveReply(fd, &reply, &fds);
    if (got.error == ERROR_NO_DATA) return {};
    if (got.lost) return got;
    if (got.error) continue;  // malformed: nothing to settle
    if (reply.op == static_cast<uint16_t>(Op::Refused)) {
      closeAll(fds);
      return {reply.error ? reply.error : ERROR_ACCESS_DENIED, true};
    }
    Outcome settled = settleLate(fd, reply, fds, unanswered, deadlineNs);
    if (settled.lost) return settled;
  }
}

// Sends a request on connection `fd` and waits for its reply. On success
// *replyFd is the one descriptor the reply carried, or -1. `*unanswered` is
// the connection's last exchange that timed out without an answer (0:
// none): while the daemon has not answered it, a new exchange fails at once
// instead of waiting out another bound.
Outcome roundTrip(Client& c, int fd, uint64_t* unanswered, RequestHeader header,
                  const void* payload, size_t length, int64_t deadlineNs, Reply* reply,
                  int* replyFd, int passFd = -1) {
  if (*unanswered) {
    Outcome drained = drainLate(fd, unanswered, deadlineNs);
    if (drained.lost) return drained;
    if (*unanswered) return {ERROR_SEM_TIMEOUT, false};
  }
  header.seq = ++c.seq;
  Outcome sent = sendRequest(fd, header, payload, length, deadlineNs, passFd);
  if (sent.lost) {
    // A daemon that refused the connection said why before it closed it.
    std::vector<int> fds;
    Outcome last = receiveReply(fd, reply, &fds);
    closeAll(fds);
    if (last.error == 0 && reply->op == static_cast<uint16_t>(Op::Refused) && reply->error) {
      return {reply->error, true};
    }
  }
  if (sent.error) {
    if (sent.error == ERROR_SEM_TIMEOUT) *unanswered = header.seq;
    return sent;
  }
  for (;;) {
    if (!waitReady(fd, POLLIN, deadlineNs)) {
      *unanswered = header.seq;
      return {ERROR_SEM_TIMEOUT, false};
    }
    std::vector<int> fds;
    Outcome got = receiveReply(fd, reply, &fds);
    if (got.error == ERROR_NO_DATA) continue;
    if (got.error) return got;
    if (reply->op == static_cast<uint16_t>(Op::Refused)) {
      closeAll(fds);
      return {reply->error ? reply->error : ERROR_ACCESS_DENIED, true};
    }
    if (reply->seq != header.seq) {
      Outcome settled = settleLate(fd, *reply, fds, unanswered, deadlineNs);
      if (settled.lost) return settled;
      continue;
    }
    if (fds.size() > 1) {
      closeAll(fds);
      return {ERROR_INVALID_DATA, false};
    }
    *replyFd = fds.empty() ? -1 : fds[0];
    return {};
  }
}

// Connects to the daemon's object socket and checks who answers: the peer
// must run as the owner of the runtime directory, a real directory that
// neither group nor others may write (they could replace the socket). The
// socket is reached through the very directory that was checked.
uint32_t connectService(int64_t deadlineNs, int* out) {
  const std::string& dir = runtimeDir();
  int dirFd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0) {
    int err = errno;
    if (err == ENOENT) return ERROR_SERVICE_NOT_ACTIVE;
    return err == ELOOP || err == ENOTDIR ? ERROR_ACCESS_DENIED : winErrorFromErrno(err);
  }
  struct stat st;
  if (fstat(dirFd, &st) != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    close(dirFd);
    return ERROR_ACCESS_DENIED;
  }
  int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) {
    int err = errno;
    close(dirFd);
    return winErrorFromErrno(err);
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "/proc/self/fd/%d/%s", dirFd,
           objproto::kSocketName);
  uint32_t error = 0;
  for (;;) {
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN) {  // backlog full: the daemon is not accepting
      if (monotonicNowNs() >= deadlineNs) {
        error = ERROR_SEM_TIMEOUT;
        break;
      }
      timespec pause{0, 1000000};
      nanosleep(&pause, nullptr);
      continue;
    }
    error =
        err == ENOENT || err == ECONNREFUSED ? ERROR_SERVICE_NOT_ACTIVE : winErrorFromErrno(err);
    break;
  }
  close(dirFd);
  if (error == 0) {
    ucred cred{};
    socklen_t length = sizeof cred;
    if (getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || cred.uid != st.st_uid) {
      error = ERROR_ACCESS_DENIED;
    }
  }
  if (error != 0) {
    close(s);
    return error;
  }
  *out = s;
  return 0;
}

void wakeWatcher(Client& c) {
  if (c.wakeFd < 0) return;
  uint64_t one = 1;
  while (write(c.wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// The connection is gone; what we hold is handed back on the next one.
void loseConnection(Client& c) {
  if (c.fd >= 0) close(c.fd);
  c.fd = -1;
  c.unanswered = 0;
  c.restoreDue = !c.holds.empty();
  wakeWatcher(c);
}

void forget(Client& c, std::unordered_map<uint64_t, Held>::iterator it) {
  if (it->second.fd >= 0) close(it->second.fd);
  c.holds.erase(it);
}

// The checks every descriptor passes before anyone maps it.
bool grantIsSound(Kind kind, const ObjectGrant& g) {
  if (g.kind != kind || g.fd < 0) return false;
  uint64_t expected = kind == Kind::FileMapping ? g.dataSize : kSyncObjectBytes;
  if (expected == 0 || expected > uint64_t(INT64_MAX) || g.memSize != expected) return false;
  if (kind == Kind::Event && g.manualReset > 1) return false;
  if (kind == Kind::Semaphore && g.maximumCount <= 0) return false;
  struct stat st;
  if (fstat(g.fd, &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) != g.memSize) {
    return false;
  }
  int seals = fcntl(g.fd, F_GET_SEALS);
  return seals >= 0 && (seals & kRequiredSeals) == kRequiredSeals;
}

// Holds every object of `holds` on connection `fd`, all or none.
bool holdAll(Client& c, int fd, const std::unordered_map<uint64_t, Held>& holds,
             int64_t deadlineNs) {
  std::vector<objproto::HoldEntry> entries;
  for (const auto& [id, held] : holds) entries.push_back({id, held.count, 0});
  for (size_t at = 0; at < entries.size(); at += objproto::kMaxHoldEntries) {
    size_t n = std::min(entries.size() - at, objproto::kMaxHoldEntries);
    RequestHeader h = newHeader(Op::Hold);
    h.payloadLength = static_cast<uint32_t>(n * sizeof(objproto::HoldEntry));
    Reply reply;
    int replyFd = -1;
    uint64_t unanswered = 0;  // a fresh connection, given up on at the first timeout
    Outcome r = roundTrip(c, fd, &unanswered, h, entries.data() + at, h.payloadLength, deadlineNs,
                          &reply, &replyFd);
    if (replyFd >= 0) close(replyFd);
    if (r.error || reply.error) return false;
  }
  return true;
}

// A new connection, with everything this process holds handed back on it
// first. An object the daemon no longer has (it ended while we were away)
// or refuses is forgotten: its handles keep their memory but no name.
uint32_t reestablish(Client& c, int64_t deadlineNs) {
  int fd = -1;
  uint32_t error = connectService(deadlineNs, &fd);
  if (error) return error;
  uint64_t unanswered = 0;  // a fresh connection, given up on at the first timeout
  std::vector<uint64_t> refused;
  auto exchange = [&](RequestHeader h, const void* payload, size_t length, int passFd,
                      Reply* reply) {
    int replyFd = -1;
    Outcome r =
        roundTrip(c, fd, &unanswered, h, payload, length, deadlineNs, reply, &replyFd, passFd);
    if (replyFd >= 0) close(replyFd);
    return r.error;
  };
  for (const auto& [id, held] : c.holds) {
    if (held.fd < 0 || held.name.empty()) {
      refused.push_back(id);
      continue;
    }
    RequestHeader h = newHeader(Op::Restore);
    h.kind = static_cast<uint32_t>(held.kind);
    h.objectId = id;
    h.initialCount = static_cast<int32_t>(std::min<uint32_t>(held.count, INT32_MAX));
    h.payloadLength = static_cast<uint32_t>(held.name.size());
    Reply reply{};
    error = exchange(h, held.name.data(), held.name.size(), held.fd, &reply);
    if (error) break;
    if (reply.error) refused.push_back(id);
  }
  Reply done{};
  if (!error) error = exchange(newHeader(Op::Restored), nullptr, 0, -1, &done);
  if (error) {
    close(fd);
    return error;
  }
  if (!refused.empty()) {
    for (uint64_t id : refused) forget(c, c.holds.find(id));
    ++c.epoch;  // their refs must not count against a later hold of the same id
  }
  c.fd = fd;
  c.restoreDue = false;
  c.unanswered = 0;
  wakeWatcher(c);
  return 0;
}

// Waits for the connection to close and then hands our holds back to the
// next daemon, retrying with a growing pause until one answers.
void* watch(void*) {
  Client& c = client();
  int pauseMs = 10;
  for (;;) {
    int fd;
    bool due;
    {
      std::lock_guard<std::mutex> lock(c.mutex);
      if (c.stopping) break;
      fd = c.fd;
      due = c.restoreDue && c.fd < 0 && !c.inProcess;
    }
    pollfd p[2] = {{c.wakeFd, POLLIN, 0}, {fd, POLLRDHUP, 0}};
    int rc = poll(p, fd >= 0 ? 2 : 1, due ? pauseMs : -1);
    if (rc > 0 && (p[0].revents & POLLIN)) {
      uint64_t drained;
      while (read(c.wakeFd, &drained, sizeof drained) > 0) {
      }
    }
    bool hungUp = fd >= 0 && rc > 0 && (p[1].revents & (POLLHUP | POLLRDHUP | POLLERR));
    if (!hungUp && !(due && rc == 0)) continue;
    std::lock_guard<std::mutex> lock(c.mutex);
    if (c.stopping) break;
    if (hungUp && c.fd == fd) loseConnection(c);
    if (c.restoreDue && c.fd < 0 && !c.inProcess) {
      if (reestablish(c, exchangeDeadline()) == 0) {
        pauseMs = 10;
      } else {
        pauseMs = std::min(pauseMs * 2, 1000);
      }
    }
  }
  c.watcherGone.store(true);
  return nullptr;
}

// Called with the client lock held, once this process holds something
// through the daemon.
void ensureWatcher(Client& c) {
  if (c.watcherRunning || c.inProcess || c.stopping) return;
  if (c.wakeFd < 0) c.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (c.wakeFd < 0) return;
  c.watcherGone.store(false);
  c.watcherRunning = startBackgroundThread(watch, 128 * 1024);
  if (!c.watcherRunning) c.watcherGone.store(true);
}

// The library may be unloaded: the watcher leaves its code first.
[[gnu::destructor]] void stopWatcher() {
  Client& c = client();
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    c.stopping = true;
    if (!c.watcherRunning) return;
    wakeWatcher(c);
  }
  for (int i = 0; i < 200 && !c.watcherGone.load(); ++i) {
    timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
  }
}

// fork(): the child must hold what the parent holds before the parent can
// exit, so its connection is made and given the parent's holds here, in the
// parent, before the fork; the child only swaps descriptors.
void prepareFork() {
  Client& c = client();
  c.mutex.lock();
  privateStore().prepareFork();
  c.childFd = -1;
  // A daemon that has not answered our last exchange is not waited for again.
  if (c.inProcess || c.fd < 0 || c.holds.empty() || c.unanswered) return;
  int64_t deadline = exchangeDeadline();
  int fd = -1;
  if (connectService(deadline, &fd) != 0) return;
  if (holdAll(c, fd, c.holds, deadline)) {
    c.childFd = fd;
  } else {
    close(fd);
  }
}

void parentAfterFork() {
  Client& c = client();
  if (c.childFd >= 0) close(c.childFd);
  c.childFd = -1;
  privateStore().afterFork();
  c.mutex.unlock();
}

// Only descriptor swaps: the child of a threaded process may call little.
void childAfterFork() {
  Client& c = client();
  if (c.fd >= 0) close(c.fd);  // the parent's standing stays the parent's
  c.fd = c.childFd;
  c.childFd = -1;
  c.unanswered = 0;
  c.watcherRunning = false;  // threads do not survive fork
  c.watcherGone.store(true);
  if (c.fd >= 0) {
    // The daemon learns that this process, not the parent, uses the connection.
    RequestHeader hello = newHeader(Op::Hello);
    send(c.fd, &hello, sizeof hello, MSG_DONTWAIT | MSG_NOSIGNAL);
  } else {
    c.restoreDue = !c.holds.empty();
  }
  privateStore().afterFork();
  c.mutex.unlock();
}

void registerForkHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    privateStore();
    client();
    pthread_atfork(prepareFork, parentAfterFork, childAfterFork);
  });
}

// A grant from a store of this process, checked like one from the daemon.
bool fromStore(ObjectStore& store, Kind kind, std::string_view name, const ObjectParams& params,
               bool mayCreate, ObjectGrant* grant) {
  *grant = store.createOrOpen(kSelf, geteuid(), kind, name, params, mayCreate);
  if (grant->error) {
    SetLastError(grant->error);
    return false;
  }
  if (!grantIsSound(kind, *grant)) {
    store.release(kSelf, grant->objectId);
    close(grant->fd);
    SetLastError(ERROR_INVALID_DATA);
    return false;
  }
  return true;
}

}  // namespace

const std::string& runtimeDir() { return runtimeDirectory(); }

bool isMachineWideName(std::string_view name) {
  return name.size() >= 7 && strncasecmp(name.data(), "Global\\", 7) == 0;
}

void useInProcessObjectStore(ObjectStore* store) {
  Client& c = client();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.inProcess = store;
}

void setObjectServiceTimeoutForTesting(uint32_t milliseconds) {
  exchangeTimeoutMs.store(milliseconds, std::memory_order_relaxed);
}

// Creating or opening a name an earlier daemon kept waits, a little at a
// time and without the client lock, until its holders have handed it back.
static bool pauseForRetry(std::unique_lock<std::mutex>& lock, int64_t deadlineNs) {
  if (monotonicNowNs() + kRetryPauseNs >= deadlineNs) return false;
  lock.unlock();
  timespec pause{0, kRetryPauseNs};
  nanosleep(&pause, nullptr);
  lock.lock();
  return true;
}

bool acquireNamedObject(Kind kind, std::string_view name, const ObjectParams& params,
                        bool mayCreate, ObjectGrant* grant, ObjectRef* ref) {
  registerForkHandlers();
  if (!isMachineWideName(name)) {
    if (!fromStore(privateStore(), kind, name, params, mayCreate, grant)) return false;
    *ref = {ObjectNamespace::Private, grant->objectId, 0};
    return true;
  }
  if (name.size() > objproto::kMaxName) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  Client& c = client();
  std::unique_lock<std::mutex> lock(c.mutex);
  int64_t deadline = exchangeDeadline();
  while (c.inProcess) {
    if (fromStore(*c.inProcess, kind, name, params, mayCreate, grant)) {
      *ref = {ObjectNamespace::InProcess, grant->objectId, 0};
      return true;
    }
    if (GetLastError() != ERROR_RETRY) return false;
    if (!pauseForRetry(lock, deadline)) {
      SetLastError(ERROR_SEM_TIMEOUT);
      return false;
    }
  }

  RequestHeader h = newHeader(mayCreate ? Op::Create : Op::Open);
  h.kind = static_cast<uint32_t>(kind);
  putParams(params, &h);
  h.payloadLength = static_cast<uint32_t>(name.size());
  Reply reply{};
  int fd = -1;
  bool retried = false;
  for (;;) {
    if (c.fd < 0) {
      uint32_t error = c.restoreDue ? reestablish(c, deadline) : connectService(deadline, &c.fd);
      if (error) {
        SetLastError(error);
        return false;
      }
      wakeWatcher(c);  // it watches the connection we have now
    }
    Outcome r =
        roundTrip(c, c.fd, &c.unanswered, h, name.data(), name.size(), deadline, &reply, &fd);
    if (r.lost) {
      loseConnection(c);
      // A connection the daemon closed (it closes idle ones, and a restarted
      // daemon has none of ours) costs one more try on a new one.
      if (!retried && r.error == ERROR_BROKEN_PIPE) {
        retried = true;
        continue;
      }
    }
    if (r.error) {
      SetLastError(r.error);
      return false;
    }
    if (reply.error == ERROR_RETRY) {
      if (fd >= 0) close(fd);
      fd = -1;
      if (!pauseForRetry(lock, deadline)) {
        SetLastError(ERROR_SEM_TIMEOUT);
        return false;
      }
      continue;
    }
    break;
  }
  if (reply.error) {
    if (fd >= 0) close(fd);
    SetLastError(reply.error);
    return false;
  }
  grant->error = 0;
  grant->existed = reply.existed != 0;
  grant->objectId = reply.objectId;
  grant->kind = static_cast<Kind>(reply.kind);
  grant->manualReset = reply.manualReset;
  grant->maximumCount = reply.maximumCount;
  grant->memSize = reply.memSize;
  grant->dataSize = reply.dataSize;
  grant->fd = fd;
  if (!grantIsSound(kind, *grant)) {
    if (fd >= 0) close(fd);
    if (sendRelease(c.fd, reply.objectId, deadline).lost) loseConnection(c);
    SetLastError(ERROR_INVALID_DATA);
    return false;
  }
  Held& held = c.holds[reply.objectId];
  if (held.count == 0) {
    held.fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    held.name.assign(name);
    held.kind = kind;
    held.epoch = c.epoch;
  }
  ++held.count;
  *ref = {ObjectNamespace::MachineWide, reply.objectId, held.epoch};
  ensureWatcher(c);
  return true;
}

void releaseNamedObject(const ObjectRef& ref) {
  switch (ref.ns) {
    case ObjectNamespace::None:
      return;
    case ObjectNamespace::Private:
      privateStore().release(kSelf, ref.objectId);
      return;
    case ObjectNamespace::InProcess: {
      Client& c = client();
      std::lock_guard<std::mutex> lock(c.mutex);
      if (c.inProcess) c.inProcess->release(kSelf, ref.objectId);
      return;
    }
    case ObjectNamespace::MachineWide:
      break;
  }
  Client& c = client();
  std::lock_guard<std::mutex> lock(c.mutex);
  auto it = c.holds.find(ref.objectId);
  if (it == c.holds.end() || it->second.epoch != ref.epoch) return;
  if (--it->second.count == 0) {
    forget(c, it);
    c.restoreDue = c.restoreDue && !c.holds.empty();
  }
  // Without a connection the count above is what a restore hands back.
  if (c.fd < 0) return;
  if (sendRelease(c.fd, ref.objectId, exchangeDeadline()).lost) loseConnection(c);
}

}  // namespace cvplat
