#include "named_pipe.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>

#include "futex.h"
#include "runtime_dir.h"

namespace cvplat {

struct PipeListener {
  int fd = -1;
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  DWORD maxInstances = 0;
  DWORD instances = 0;  // guarded by listenersMutex
  // Set by cancelPipeConnects; the socket is shut down and accepts no more.
  std::atomic<bool> cancelled{false};
  pid_t owner = getpid();
  ~PipeListener();
};

namespace {

constexpr char kPipePrefix[] = "\\\\.\\pipe\\";
constexpr size_t kPipePrefixLen = sizeof kPipePrefix - 1;
// A client's WaitNamedPipeA(name, NMPWAIT_USE_DEFAULT_WAIT) cannot see the
// server's default timeout from another process; Windows' own default applies.
constexpr DWORD kDefaultWaitMs = 50;

std::mutex listenersMutex;
std::map<std::string, std::weak_ptr<PipeListener>>& listeners() {
  static auto* table = new std::map<std::string, std::weak_ptr<PipeListener>>();
  return *table;
}

// cvvisad makes this directory; a process that serves a pipe never does.
std::string pipeDir() { return runtimeDirectory() + "/" + kPipeDirName; }

bool fillSockaddr(const std::string& path, sockaddr_un* addr) {
  memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof addr->sun_path) return false;
  memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Present and null DACL: everyone may connect.
bool isOpenSecurity(const SECURITY_ATTRIBUTES* sa) {
  if (!sa || !sa->lpSecurityDescriptor) return false;
  auto* sd = static_cast<const SECURITY_DESCRIPTOR*>(sa->lpSecurityDescriptor);
  return sd->DaclPresent && sd->Dacl == nullptr;
}

// Returns the socket path, or empty with ERROR_INVALID_NAME. A name that
// could leave the pipe directory is refused, not cleaned up.
std::string checkedPipePath(LPCSTR name) {
  std::string path = pipeSocketPath(name);
  if (path.empty()) SetLastError(ERROR_INVALID_NAME);
  return path;
}

int64_t nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Serialises socket-file replacement between processes: the check for a
// stale file and the rename over it must not interleave with another
// server's. The lock is on the pipe directory and dies with the process.
// Serialises this machine's servers between looking at a name and taking
// it. The directory is everyone's, so anyone may hold this lock for ever:
// it is waited for a moment only, then the name is taken without it (two
// servers racing for one name then may both think they won it, which is
// the worst a stranger holding the lock can do).
class DirLock {
 public:
  explicit DirLock(const std::string& dir) {
    fd_ = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return;
    int64_t giveUp = monotonicNowNs() + kDirLockWaitNs;
    while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) return;
      if (monotonicNowNs() >= giveUp) return;
      timespec pause{0, 1'000'000};
      nanosleep(&pause, nullptr);
    }
  }
  ~DirLock() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

 private:
  static constexpr int64_t kDirLockWaitNs = 200'000'000;
  int fd_;
};

// Non-blocking connect; returns the connected socket or -1 with errno.
int connectTo(const std::string& path) {
  sockaddr_un addr;
  if (!fillSockaddr(path, &addr)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

PipeServer* lookupServer(HANDLE pipe) {
  return static_cast<PipeServer*>(lookupHandle(pipe, HandleObject::Kind::PipeServer));
}

PipeEnd* lookupEnd(HANDLE pipe) {
  HandleObject* object = lookupHandle(pipe);
  if (!object) return nullptr;
  if (object->kind() != HandleObject::Kind::PipeServer &&
      object->kind() != HandleObject::Kind::PipeClient) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return static_cast<PipeEnd*>(object);
}

// Creates the listening socket under a temporary name, sets its mode, and
// renames it into place, so the name never appears with the umask's mode or
// before it is listening.
std::shared_ptr<PipeListener> createListener(const std::string& path, DWORD maxInstances,
                                             bool open) {
  std::string dir = pipeDir();
  DirLock lock(dir);
  if (!lock.ok()) {
    // Without cvvisad's pipe directory there is nowhere to serve.
    if (errno == ENOENT) {
      SetLastError(ERROR_PATH_NOT_FOUND);
    } else {
      setLastErrorFromErrno(errno);
    }
    return nullptr;
  }
  PipeListenerState state = queryPipeListener(path);
  if (state == PipeListenerState::Unknown) {
    // Without sock_diag, a probe connect tells live from stale.
    int probe = connectTo(path);
    if (probe >= 0) {
      close(probe);
      state = PipeListenerState::Available;
    } else {
      state = errno == EAGAIN ? PipeListenerState::Busy : PipeListenerState::Missing;
    }
  }
  if (state != PipeListenerState::Missing) {
    // Another process serves this name; its instances are not ours to add to.
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }

  static std::atomic<unsigned> counter{0};
  std::string temp = dir + "/.new." + std::to_string(getpid()) + "." + std::to_string(counter++);
  sockaddr_un addr;
  if (!fillSockaddr(path, &addr) || !fillSockaddr(temp, &addr)) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return nullptr;
  }
  auto listener = std::make_shared<PipeListener>();
  listener->path = path;
  listener->maxInstances = maxInstances;
  listener->fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (listener->fd < 0) {
    setLastErrorFromErrno(errno);
    return nullptr;
  }
  unlink(temp.c_str());
  int backlog = static_cast<int>(maxInstances);
  if (bind(listener->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      chmod(temp.c_str(), open ? 0666 : 0600) != 0 || listen(listener->fd, backlog) != 0 ||
      rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    unlink(temp.c_str());
    setLastErrorFromErrno(err);
    return nullptr;
  }
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    listener->dev = st.st_dev;
    listener->ino = st.st_ino;
  }
  return listener;
}

}  // namespace

PipeListener::~PipeListener() {
  if (fd < 0) return;
  // A forked child that closes inherited handles must not take the parent's
  // name away; nor may anyone remove a name another server has since taken.
  if (owner == getpid()) {
    DirLock lock(pipeDir());
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino) {
      unlink(path.c_str());
    }
  }
  close(fd);
}

PipeListenerState queryPipeListener(const std::string& socketPath) {
  struct stat st;
  if (stat(socketPath.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
    return PipeListenerState::Missing;
  }
  int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return PipeListenerState::Unknown;
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } query;
  memset(&query, 0, sizeof query);
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  query.request.sdiag_family = AF_UNIX;
  query.request.udiag_states = 1u << TCP_LISTEN;
  query.request.udiag_show = UDIAG_SHOW_VFS | UDIAG_SHOW_RQLEN;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(nl, &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof query)) {
    close(nl);
    return PipeListenerState::Unknown;
  }
  PipeListenerState result = PipeListenerState::Missing;
  bool done = false;
  alignas(nlmsghdr) char buffer[32768];
  while (!done) {
    ssize_t n = recv(nl, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      result = PipeListenerState::Unknown;
      break;
    }
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, static_cast<size_t>(n));
         h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        done = true;
        break;
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        result = PipeListenerState::Unknown;
        done = true;
        break;
      }
      auto* msg = static_cast<unix_diag_msg*>(NLMSG_DATA(h));
      if (msg->udiag_type != SOCK_SEQPACKET) continue;
      int attrLen = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *msg));
      bool match = false;
      unix_diag_rqlen rq{};
      bool haveRq = false;
      for (auto* a = reinterpret_cast<rtattr*>(msg + 1); RTA_OK(a, attrLen);
           a = RTA_NEXT(a, attrLen)) {
        if (a->rta_type == UNIX_DIAG_VFS && RTA_PAYLOAD(a) >= sizeof(unix_diag_vfs)) {
          unix_diag_vfs vfs;
          memcpy(&vfs, RTA_DATA(a), sizeof vfs);
          // The kernel reports its internal dev_t: major in the top 12 bits.
          match = vfs.udiag_vfs_ino == static_cast<uint32_t>(st.st_ino) &&
                  (vfs.udiag_vfs_dev >> 20) == major(st.st_dev) &&
                  (vfs.udiag_vfs_dev & 0xFFFFF) == minor(st.st_dev);
        } else if (a->rta_type == UNIX_DIAG_RQLEN && RTA_PAYLOAD(a) >= sizeof rq) {
          memcpy(&rq, RTA_DATA(a), sizeof rq);
          haveRq = true;
        }
      }
      if (match && result == PipeListenerState::Missing) {
        // A connect fails with EAGAIN once the queue exceeds the backlog.
        result = !haveRq || rq.udiag_rqueue <= rq.udiag_wqueue ? PipeListenerState::Available
                                                               : PipeListenerState::Busy;
      }
    }
  }
  close(nl);
  return result;
}

// ---- PipeEnd --------------------------------------------------------------------

PipeEnd::~PipeEnd() { dropConnection(); }

void PipeEnd::dropConnection() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  rest_.clear();
  restOffset_ = 0;
}

void PipeEnd::applyReadTimeout() {
  if (fd_ < 0) return;
  timeval tv{};
  tv.tv_sec = readTimeoutMs_ / 1000;
  tv.tv_usec = (readTimeoutMs_ % 1000) * 1000;
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

BOOL PipeEnd::setReadTimeout(DWORD milliseconds) {
  readTimeoutMs_ = milliseconds;
  applyReadTimeout();
  return TRUE;
}

BOOL PipeEnd::setDeadline(DWORD milliseconds) {
  deadlineNs_.store(deadlineFromTimeout(milliseconds), std::memory_order_relaxed);
  return TRUE;
}

bool PipeEnd::waitReady(int fd, short events) {
  int64_t deadline = deadlineNs_.load(std::memory_order_relaxed);
  if (deadline < 0) return true;
  for (;;) {
    int64_t left = deadline - nowNs();
    int ms =
        left <= 0 ? 0 : static_cast<int>(std::min<int64_t>((left + 999999) / 1000000, INT_MAX));
    pollfd p{fd, events, 0};
    int rc = poll(&p, 1, ms);
    // Ready, or a hang-up or error that the I/O call itself reports.
    if (rc > 0) return true;
    if (rc == 0 && (ms == 0 || nowNs() >= deadline)) {
      SetLastError(ERROR_TIMEOUT);
      return false;
    }
    if (rc < 0 && errno != EINTR) {
      setLastErrorFromErrno(errno);
      return false;
    }
  }
}

BOOL PipeEnd::setReadMode(DWORD mode) {
  if (mode & ~PIPE_READMODE_MESSAGE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  messageMode_ = (mode & PIPE_READMODE_MESSAGE) != 0;
  return TRUE;
}

BOOL PipeEnd::read(void* buffer, DWORD toRead, DWORD* read) {
  std::lock_guard<std::mutex> guard(readMutex_);
  if (read) *read = 0;
  if (fd_ < 0 && rest_.empty()) {
    SetLastError(notConnectedError());
    return FALSE;
  }
  auto* out = static_cast<char*>(buffer);
  if (rest_.empty()) {
    // SEQPACKET would drop what does not fit, so learn the length first.
    // With a deadline the peek never blocks; poll does the waiting.
    bool withDeadline = bounded();
    int peekFlags = MSG_PEEK | MSG_TRUNC | (withDeadline ? MSG_DONTWAIT : 0);
    ssize_t length;
    bool lookedAgain = false;
    for (;;) {
      length = recv(fd_, nullptr, 0, peekFlags);
      // The kernel may find the queue empty and then the peer's hang-up, with
      // the peer's last message queued in between; once the hang-up shows,
      // everything sent before it is queued, so a second look finds it.
      if (length == 0 && !lookedAgain) {
        lookedAgain = true;
        continue;
      }
      if (length >= 0) break;
      if (errno == EINTR) continue;
      if (!withDeadline || errno != EAGAIN) break;
      if (!waitReady(fd_, POLLIN)) return FALSE;
    }
    if (length < 0) {
      SetLastError(errno == EAGAIN || errno == EWOULDBLOCK ? ERROR_TIMEOUT
                                                           : winErrorFromErrno(errno));
      return FALSE;
    }
    if (length == 0) {
      // Writers never send empty messages, so this is the peer's end.
      SetLastError(ERROR_BROKEN_PIPE);
      return FALSE;
    }
    if (static_cast<size_t>(length) <= toRead) {
      ssize_t n = recv(fd_, out, toRead, MSG_DONTWAIT);
      if (n < 0) {
        setLastErrorFromErrno(errno);
        return FALSE;
      }
      if (read) *read = static_cast<DWORD>(n);
      return TRUE;
    }
    rest_.resize(static_cast<size_t>(length));
    ssize_t n = recv(fd_, rest_.data(), rest_.size(), MSG_DONTWAIT);
    if (n < 0) {
      rest_.clear();
      setLastErrorFromErrno(errno);
      return FALSE;
    }
    rest_.resize(static_cast<size_t>(n));
    restOffset_ = 0;
  }
  size_t left = rest_.size() - restOffset_;
  size_t take = left < toRead ? left : toRead;
  if (take) memcpy(out, rest_.data() + restOffset_, take);
  restOffset_ += take;
  if (read) *read = static_cast<DWORD>(take);
  if (restOffset_ == rest_.size()) {
    rest_.clear();
    restOffset_ = 0;
    return TRUE;
  }
  // In byte mode the rest simply waits for the next read.
  if (!messageMode_) return TRUE;
  SetLastError(ERROR_MORE_DATA);
  return FALSE;
}

BOOL PipeEnd::write(const void* buffer, DWORD toWrite, DWORD* written) {
  if (written) *written = 0;
  if (fd_ < 0) {
    SetLastError(notConnectedError());
    return FALSE;
  }
  // An empty SEQPACKET message reads like the peer's end; there is nothing to send.
  if (toWrite == 0) return TRUE;
  bool withDeadline = bounded();
  int sendFlags = MSG_NOSIGNAL | (withDeadline ? MSG_DONTWAIT : 0);
  bool grown = false;
  for (;;) {
    ssize_t n = send(fd_, buffer, toWrite, sendFlags);
    if (n >= 0) {
      if (written) *written = static_cast<DWORD>(n);
      return TRUE;
    }
    if (errno == EINTR) continue;
    if (withDeadline && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitReady(fd_, POLLOUT)) return FALSE;
      continue;
    }
    if (errno == EMSGSIZE && !grown) {
      // A message larger than the send buffer: grow it once to fit.
      int size = static_cast<int>(toWrite) * 2 + 4096;
      setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
      grown = true;
      continue;
    }
    if (errno == EMSGSIZE) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return FALSE;
    }
    setLastErrorFromErrno(errno);
    return FALSE;
  }
}

// ---- Server and client ----------------------------------------------------------

PipeServer::PipeServer(std::shared_ptr<PipeListener> listener, bool messageMode)
    : PipeEnd(Kind::PipeServer), listener_(std::move(listener)) {
  messageMode_ = messageMode;
}

PipeServer::~PipeServer() {
  dropConnection();
  std::lock_guard<std::mutex> guard(listenersMutex);
  if (--listener_->instances == 0) listeners().erase(listener_->path);
  listener_.reset();
}

BOOL PipeServer::connect() {
  if (fd_ >= 0) {
    pollfd p{fd_, POLLRDHUP, 0};
    bool gone = poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP));
    SetLastError(gone ? ERROR_NO_DATA : ERROR_PIPE_CONNECTED);
    return FALSE;
  }
  int fd;
  do {
    fd = accept4(listener_->fd, nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && (errno == EINTR || errno == ECONNABORTED));
  if (fd < 0) {
    if (listener_->cancelled) {
      SetLastError(ERROR_OPERATION_ABORTED);
    } else {
      setLastErrorFromErrno(errno);
    }
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(readMutex_);
  fd_ = fd;
  everConnected_ = true;
  applyReadTimeout();
  return TRUE;
}

BOOL PipeServer::disconnect() {
  int fd = fd_;
  if (fd < 0) {
    SetLastError(notConnectedError());
    return FALSE;
  }
  // A read blocked on this instance holds readMutex_; waking it first lets it
  // fail with ERROR_BROKEN_PIPE instead of keeping the disconnect waiting.
  shutdown(fd, SHUT_RDWR);
  std::lock_guard<std::mutex> guard(readMutex_);
  dropConnection();
  return TRUE;
}

BOOL PipeEnd::peerCredentials(uint32_t* pid, uint32_t* uid) {
  if (fd_ < 0) {
    SetLastError(notConnectedError());
    return FALSE;
  }
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    setLastErrorFromErrno(errno);
    return FALSE;
  }
  if (pid) *pid = static_cast<uint32_t>(cred.pid);
  if (uid) *uid = static_cast<uint32_t>(cred.uid);
  return TRUE;
}

PipeClient::PipeClient(int fd) : PipeEnd(Kind::PipeClient) { fd_ = fd; }

std::string pipeSocketPath(LPCSTR name) {
  if (!name || strncasecmp(name, kPipePrefix, kPipePrefixLen) != 0) return {};
  std::string_view leaf(name + kPipePrefixLen);
  if (leaf.empty() || leaf == "." || leaf.find('/') != std::string_view::npos ||
      leaf.find("..") != std::string_view::npos) {
    return {};
  }
  return pipeDir() + "/" + std::string(leaf);
}

BOOL getNamedPipeClientCredentials(HANDLE pipe, uint32_t* pid, uint32_t* uid) {
  PipeServer* server = lookupServer(pipe);
  return server ? server->peerCredentials(pid, uid) : FALSE;
}

BOOL getNamedPipeServerCredentials(HANDLE pipe, uint32_t* pid, uint32_t* uid) {
  auto* client = static_cast<PipeClient*>(lookupHandle(pipe, HandleObject::Kind::PipeClient));
  return client ? client->peerCredentials(pid, uid) : FALSE;
}

BOOL setPipeReadTimeout(HANDLE pipe, DWORD milliseconds) {
  PipeEnd* end = lookupEnd(pipe);
  return end ? end->setReadTimeout(milliseconds) : FALSE;
}

BOOL setPipeDeadline(HANDLE pipe, DWORD milliseconds) {
  PipeEnd* end = lookupEnd(pipe);
  return end ? end->setDeadline(milliseconds) : FALSE;
}

BOOL cancelPipeConnects(LPCSTR name) {
  std::string path = checkedPipePath(name);
  if (path.empty()) return FALSE;
  std::shared_ptr<PipeListener> listener;
  {
    std::lock_guard<std::mutex> guard(listenersMutex);
    auto it = listeners().find(path);
    if (it != listeners().end()) listener = it->second.lock();
  }
  if (!listener) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  listener->cancelled = true;
  // Wakes every accept on the socket, now and later, with no connection
  // made: the socket file may be gone, or name someone else's socket by now.
  shutdown(listener->fd, SHUT_RDWR);
  return TRUE;
}

}  // namespace cvplat

using cvplat::PipeListenerState;

HANDLE CreateNamedPipeA(LPCSTR name, DWORD openMode, DWORD pipeMode, DWORD maxInstances,
                        DWORD outBufferSize, DWORD inBufferSize, DWORD defaultTimeout,
                        LPSECURITY_ATTRIBUTES sa) {
  (void)openMode;
  (void)outBufferSize;
  (void)inBufferSize;
  (void)defaultTimeout;
  std::string path = cvplat::checkedPipePath(name);
  if (path.empty()) return INVALID_HANDLE_VALUE;
  if (maxInstances == 0 || maxInstances > PIPE_UNLIMITED_INSTANCES) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::shared_ptr<cvplat::PipeListener> listener;
  {
    std::lock_guard<std::mutex> guard(cvplat::listenersMutex);
    auto& slot = cvplat::listeners()[path];
    listener = slot.lock();
    if (listener) {
      if (listener->instances >= listener->maxInstances) {
        SetLastError(ERROR_PIPE_BUSY);
        return INVALID_HANDLE_VALUE;
      }
    } else {
      listener = cvplat::createListener(path, maxInstances, cvplat::isOpenSecurity(sa));
      if (!listener) {
        cvplat::listeners().erase(path);
        return INVALID_HANDLE_VALUE;
      }
      slot = listener;
    }
    ++listener->instances;
  }
  auto* server =
      new cvplat::PipeServer(std::move(listener), (pipeMode & PIPE_READMODE_MESSAGE) != 0);
  HANDLE handle = cvplat::registerHandle(server);
  if (!handle) {
    DWORD err = GetLastError();
    delete server;
    SetLastError(err);
    return INVALID_HANDLE_VALUE;
  }
  return handle;
}

BOOL ConnectNamedPipe(HANDLE pipe, void* overlapped) {
  if (overlapped) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  cvplat::PipeServer* server = cvplat::lookupServer(pipe);
  return server ? server->connect() : FALSE;
}

BOOL DisconnectNamedPipe(HANDLE pipe) {
  cvplat::PipeServer* server = cvplat::lookupServer(pipe);
  return server ? server->disconnect() : FALSE;
}

BOOL GetNamedPipeClientProcessId(HANDLE pipe, ULONG* clientProcessId) {
  uint32_t pid = 0;
  if (!cvplat::getNamedPipeClientCredentials(pipe, &pid, nullptr)) return FALSE;
  if (clientProcessId) *clientProcessId = pid;
  return TRUE;
}

HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                   DWORD disposition, DWORD flags, HANDLE templateFile) {
  (void)access;
  (void)share;
  (void)sa;
  (void)flags;
  (void)templateFile;
  std::string path = cvplat::checkedPipePath(name);
  if (path.empty()) return INVALID_HANDLE_VALUE;
  if (disposition != OPEN_EXISTING) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  int fd = cvplat::connectTo(path);
  if (fd < 0) {
    switch (errno) {
      case ENOENT:
      case ECONNREFUSED:
      case ENOTSOCK:
      case EPROTOTYPE:
      case EINVAL:  // a listener whose server stopped accepting
        SetLastError(ERROR_FILE_NOT_FOUND);
        break;
      case EAGAIN:
        SetLastError(ERROR_PIPE_BUSY);
        break;
      default:
        cvplat::setLastErrorFromErrno(errno);
        break;
    }
    return INVALID_HANDLE_VALUE;
  }
  HANDLE handle = cvplat::registerHandle(new cvplat::PipeClient(fd));
  return handle ? handle : INVALID_HANDLE_VALUE;
}

BOOL WaitNamedPipeA(LPCSTR name, DWORD timeout) {
  std::string path = cvplat::checkedPipePath(name);
  if (path.empty()) return FALSE;
  if (timeout == NMPWAIT_USE_DEFAULT_WAIT) timeout = cvplat::kDefaultWaitMs;
  int64_t deadline = timeout == NMPWAIT_WAIT_FOREVER ? -1 : cvplat::deadlineFromTimeout(timeout);
  int64_t pauseNs = 1000000;
  for (;;) {
    switch (cvplat::queryPipeListener(path)) {
      case PipeListenerState::Missing:
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
      // Without the kernel's view, let the caller's open find out.
      case PipeListenerState::Unknown:
      case PipeListenerState::Available:
        return TRUE;
      case PipeListenerState::Busy:
        break;
    }
    int64_t now = cvplat::nowNs();
    if (deadline >= 0 && now >= deadline) {
      SetLastError(ERROR_SEM_TIMEOUT);
      return FALSE;
    }
    int64_t pause = pauseNs;
    if (deadline >= 0 && deadline - now < pause) pause = deadline - now;
    timespec ts{static_cast<time_t>(pause / 1000000000), static_cast<long>(pause % 1000000000)};
    nanosleep(&ts, nullptr);
    if (pauseNs < 20000000) pauseNs *= 2;
  }
}

BOOL SetNamedPipeHandleState(HANDLE pipe, LPDWORD mode, LPDWORD maxCollection,
                             LPDWORD collectTimeout) {
  (void)maxCollection;
  (void)collectTimeout;
  cvplat::PipeEnd* end = cvplat::lookupEnd(pipe);
  if (!end) return FALSE;
  return mode ? end->setReadMode(*mode) : TRUE;
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, void* overlapped) {
  if (overlapped || (!buffer && toRead)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  cvplat::PipeEnd* end = cvplat::lookupEnd(file);
  return end ? end->read(buffer, toRead, read) : FALSE;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, void* overlapped) {
  if (overlapped || (!buffer && toWrite)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  cvplat::PipeEnd* end = cvplat::lookupEnd(file);
  return end ? end->write(buffer, toWrite, written) : FALSE;
}
