// cvvisad: the platform daemon of Corvane VISA.
//
// It signals "Global\__CorvaneOrsaReadyForIO" and holds it while it runs, and
// serves the named-kernel-object pipe from one epoll loop (NkoPipeService), so
// a slow or silent client holds up nobody. The main thread waits for
// SIGTERM/SIGINT and, once a second, releases the handles of clients that
// died. Machine-wide objects are kept by ObjectService, on its own thread.
//
// The runtime directory is the daemon's own: it makes it or accepts it only
// as a real directory of its own user that nobody else may write, and makes
// everything inside (instance lock, pipe directory, socket) relative to that
// directory's descriptor. Other users may write only the pipe directory
// (sticky), where the daemon removes and binds one name: its pipe's.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "NkoServer.h"
#include "ObjectService.h"
#include "os/Log.h"
#include "platform/runtime_dir.h"
#include "platform/win32.h"

namespace {

constexpr const char* kSource = "cvvisad";
constexpr const char* kReadyEventName = "Global\\__CorvaneOrsaReadyForIO";
constexpr const char* kLockName = "cvvisad.lock";
constexpr const char* kNkoPipeLeaf = "CorvaneOrsaNkoPipe_20070208";
// Someone may make the name again between our unlink and bind.
constexpr int kBindAttempts = 10;

struct Options {
  size_t maxHeldPerUser = cvvisad::kDefaultMaxHeldPerUser;
  cvvisad::NkoPipeLimits limits;
  // Defaults from the environment (CVVISAD_*), options win.
  cvvisad::ObjectServiceLimits objects = cvvisad::ObjectServiceLimits::fromEnvironment();
};

void usage(FILE* out) {
  fprintf(out,
          "Usage: cvvisad [options]\n"
          "Corvane VISA platform daemon: serves named kernel objects and signals I/O readiness.\n"
          "  --foreground                    run in the foreground (the default; for systemd\n"
          "                                  and scripts)\n"
          "  --max-connections-per-user N    open pipe connections of one user other than\n"
          "                                  root (default %zu)\n"
          "  --max-held-per-user N           objects kept for one user's clients awaiting\n"
          "                                  their close request (default %zu)\n"
          "  --idle-timeout-ms N             a connection not answered by then is closed\n"
          "                                  (default %u)\n"
          "Machine-wide objects (object socket), for each user other than root:\n"
          "  --max-objects-per-user N        handles held (default 4096, CVVISAD_MAX_HOLDS)\n"
          "  --max-object-bytes-per-user N   memory of the objects created (default 268435456,\n"
          "                                  CVVISAD_MAX_BYTES)\n"
          "  --max-object-connections-per-user N\n"
          "                                  client processes (default 64,\n"
          "                                  CVVISAD_MAX_CONNECTIONS)\n"
          "  --object-idle-ms N              a connection holding nothing and silent this\n"
          "                                  long is closed (default 30000, CVVISAD_IDLE_MS)\n"
          "  --restore-grace-ms N            after a restart, how long processes that held\n"
          "                                  objects may take to hand them back (default\n"
          "                                  30000, CVVISAD_RESTORE_GRACE_MS)\n"
          "  --help                          show this text\n"
          "Environment: CVVISA_RUNTIME_DIR (its own directory, default /run/cvvisa),\n"
          "CVVISA_REGISTRY (hive file).\n",
          cvvisad::kDefaultMaxConnectionsPerUser, cvvisad::kDefaultMaxHeldPerUser,
          static_cast<unsigned>(cvvisad::kDefaultIdleTimeoutMs));
}

// Logs to standard error and the event log.
void report(WORD type, const char* format, ...) __attribute__((format(printf, 2, 3)));
void report(WORD type, const char* format, ...) {
  char text[2048];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  fprintf(stderr, "cvvisad: %s\n", text);
  eventLogWrite(kSource, type, text);
}

// A positive decimal that fits; anything else is a usage error.
bool parseCount(const char* text, unsigned long max, unsigned long* out) {
  if (!text || *text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long value = strtoul(text, &end, 10);
  if (errno != 0 || *end != 0 || value == 0 || value > max) return false;
  *out = value;
  return true;
}

// Returns -1 when the daemon should run, else the exit code.
int parseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return 0;
    }
    if (arg == "--foreground") continue;
    std::string name = arg, value;
    bool inline_ = false;
    if (size_t eq = arg.find('='); eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      inline_ = true;
    }
    unsigned long n = 0;
    size_t* sizeTarget = nullptr;
    uint32_t* msTarget = nullptr;
    uint64_t* bigTarget = nullptr;
    uint32_t* countTarget = nullptr;
    if (name == "--max-connections-per-user") {
      sizeTarget = &options->limits.maxConnectionsPerUser;
    } else if (name == "--max-held-per-user") {
      sizeTarget = &options->maxHeldPerUser;
    } else if (name == "--idle-timeout-ms") {
      msTarget = &options->limits.idleTimeoutMs;
    } else if (name == "--max-objects-per-user") {
      bigTarget = &options->objects.maxHoldsPerUser;
    } else if (name == "--max-object-bytes-per-user") {
      bigTarget = &options->objects.maxBytesPerUser;
    } else if (name == "--max-object-connections-per-user") {
      countTarget = &options->objects.maxConnectionsPerUser;
    } else if (name == "--object-idle-ms") {
      msTarget = &options->objects.idleMs;
    } else if (name == "--restore-grace-ms") {
      msTarget = &options->objects.restoreGraceMs;
    } else {
      fprintf(stderr, "cvvisad: unknown option '%s'\n", argv[i]);
      usage(stderr);
      return 2;
    }
    if (!inline_) {
      if (i + 1 >= argc) {
        fprintf(stderr, "cvvisad: %s needs a value\n", name.c_str());
        return 2;
      }
      value = argv[++i];
    }
    unsigned long max = msTarget ? 3600000 : bigTarget ? (1ul << 40) : 1000000;
    if (!parseCount(value.c_str(), max, &n)) {
      fprintf(stderr, "cvvisad: %s wants a positive number, not '%s'\n", name.c_str(),
              value.c_str());
      return 2;
    }
    if (sizeTarget) *sizeTarget = n;
    if (msTarget) *msTarget = static_cast<uint32_t>(n);
    if (bigTarget) *bigTarget = n;
    if (countTarget) *countTarget = static_cast<uint32_t>(n);
  }
  return -1;
}

// One lock file per runtime directory; a second daemon cannot take it. The
// kernel drops the lock when the daemon dies, however it dies.
int takeInstanceLock(int dirFd) {
  for (;;) {
    int fd = cvplat::openOwnFile(dirFd, kLockName);
    if (fd < 0) return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      ::close(fd);
      errno = err;
      return -1;
    }
    // A stopping daemon removes the file: make sure we locked the live one.
    struct stat held {};
    if (fstat(fd, &held) == 0 && cvplat::isSameEntry(dirFd, kLockName, held.st_dev, held.st_ino)) {
      return fd;
    }
    ::close(fd);
  }
}

// Takes the pipe's name back, whoever has it now (a server that died, or
// another user squatting since the last stop), and listens on it. Only that
// entry of the pipe directory is removed, without following it. Returns the
// listening socket, or -1 after reporting why.
int listenOnNkoPipe(int pipeDirFd, struct stat* bound) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    report(EVENTLOG_ERROR_TYPE, "cannot make the pipe's socket: %s", strerror(errno));
    return -1;
  }
  for (int attempt = 1;; ++attempt) {
    if (unlinkat(pipeDirFd, kNkoPipeLeaf, 0) != 0 && errno != ENOENT) {
      // A directory in its place: only an empty one can go.
      if (errno != EISDIR || unlinkat(pipeDirFd, kNkoPipeLeaf, AT_REMOVEDIR) != 0) {
        report(EVENTLOG_ERROR_TYPE, "cannot take back the pipe name %s/%s/%s: %s",
               cvplat::runtimeDirectory().c_str(), cvplat::kPipeDirName, kNkoPipeLeaf,
               strerror(errno));
        ::close(fd);
        return -1;
      }
    }
    // Anyone may serve a pipe in this directory, and connect to ours.
    if (cvplat::bindSocketInDirectory(fd, pipeDirFd, kNkoPipeLeaf, 0666)) break;
    int err = errno;
    if (err != EADDRINUSE || attempt == kBindAttempts) {
      report(EVENTLOG_ERROR_TYPE, "cannot bind the pipe %s/%s/%s: %s",
             cvplat::runtimeDirectory().c_str(), cvplat::kPipeDirName, kNkoPipeLeaf, strerror(err));
      ::close(fd);
      return -1;
    }
  }
  if (fstatat(pipeDirFd, kNkoPipeLeaf, bound, AT_SYMLINK_NOFOLLOW) != 0 ||
      listen(fd, SOMAXCONN) != 0) {
    report(EVENTLOG_ERROR_TYPE, "cannot listen on the pipe: %s", strerror(errno));
    ::close(fd);
    return -1;
  }
  return fd;
}

// Connections cost a descriptor each; use what the hard limit allows.
void raiseDescriptorLimit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  int code = parseOptions(argc, argv, &options);
  if (code >= 0) return code;

  // Signals are taken by the main thread only, with sigtimedwait.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  raiseDescriptorLimit();

  // Nothing may touch the runtime directory before it is checked.
  const std::string& dir = cvplat::runtimeDirectory();
  std::string problem;
  int dirFd = cvplat::openOwnDirectory(AT_FDCWD, dir.c_str(), 0755, &problem);
  if (dirFd < 0) {
    report(EVENTLOG_ERROR_TYPE, "refusing the runtime directory %s: %s", dir.c_str(),
           problem.c_str());
    return 1;
  }
  int lockFd = takeInstanceLock(dirFd);
  if (lockFd < 0) {
    if (errno == EWOULDBLOCK) {
      report(EVENTLOG_ERROR_TYPE, "another cvvisad already serves %s", dir.c_str());
    } else {
      report(
          EVENTLOG_ERROR_TYPE, "cannot lock %s/%s: %s", dir.c_str(), kLockName,
          errno == ELOOP || errno == EPERM ? "it is not a file of this daemon's" : strerror(errno));
    }
    ::close(dirFd);
    return 1;
  }
  int pipeDirFd = cvplat::openOwnDirectory(dirFd, cvplat::kPipeDirName, 01777, &problem);
  if (pipeDirFd < 0) {
    report(EVENTLOG_ERROR_TYPE, "refusing the pipe directory %s/%s: %s", dir.c_str(),
           cvplat::kPipeDirName, problem.c_str());
    unlinkat(dirFd, kLockName, 0);
    ::close(lockFd);
    ::close(dirFd);
    return 1;
  }
  auto releaseDirectories = [&] {
    unlinkat(dirFd, kLockName, 0);
    ::close(lockFd);
    ::close(pipeDirFd);
    ::close(dirFd);
  };

  // Machine-wide objects, the daemon's own too: served before any is made.
  cvvisad::ObjectService objects(options.objects);
  if (!objects.start(dirFd)) {
    report(EVENTLOG_ERROR_TYPE, "cannot serve objects in %s: %s", dir.c_str(), strerror(errno));
    releaseDirectories();
    return 1;
  }

  // Made before the pipe is served, so that whoever finds the pipe answering
  // finds the event too. After a restart, clients first hand the earlier
  // event back (each try waits for that up to its own bound; the service
  // gives up on absent holders after its grace).
  HANDLE ready = nullptr;
  for (int tries = 0; !ready && tries < 5; ++tries) {
    ready = CreateEventA(cvvisad::openSecurityAttributes(), TRUE, FALSE, kReadyEventName);
    if (!ready && GetLastError() != ERROR_SEM_TIMEOUT) break;
  }
  if (!ready) {
    report(EVENTLOG_ERROR_TYPE, "cannot make %s, error %u", kReadyEventName,
           static_cast<unsigned>(GetLastError()));
    releaseDirectories();
    return 1;
  }

  struct stat pipeEntry {};
  int listenFd = listenOnNkoPipe(pipeDirFd, &pipeEntry);
  cvvisad::NkoServer server(options.maxHeldPerUser);
  cvvisad::NkoPipeService service(server, options.limits);
  auto releasePipe = [&] {
    service.stop();
    server.closeAll();
    // The name is left alone if it is no longer our socket.
    if (cvplat::isSameEntry(pipeDirFd, kNkoPipeLeaf, pipeEntry.st_dev, pipeEntry.st_ino)) {
      unlinkat(pipeDirFd, kNkoPipeLeaf, 0);
    }
  };
  if (listenFd < 0) {
    CloseHandle(ready);
    releaseDirectories();
    return 1;
  }
  // Signalled once the pipe listens: a request made from now on is answered,
  // so whoever gets an answer finds the event set.
  if (!SetEvent(ready)) {
    report(EVENTLOG_ERROR_TYPE, "cannot signal %s, error %u", kReadyEventName,
           static_cast<unsigned>(GetLastError()));
    CloseHandle(ready);
    releasePipe();
    releaseDirectories();
    return 1;
  }
  if (!service.start(listenFd)) {
    report(EVENTLOG_ERROR_TYPE, "cannot serve the pipe: %s", strerror(errno));
    ResetEvent(ready);
    CloseHandle(ready);
    releasePipe();
    releaseDirectories();
    return 1;
  }
  eventLogWritef(kSource, EVENTLOG_INFORMATION_TYPE, "started (pid %d) serving %s",
                 static_cast<int>(getpid()), dir.c_str());

  int signalNumber = 0;
  while (signalNumber <= 0) {
    timespec second{1, 0};
    signalNumber = sigtimedwait(&stopSignals, nullptr, &second);
    if (signalNumber > 0) break;
    server.releaseOrphans();
  }

  releasePipe();
  ResetEvent(ready);
  CloseHandle(ready);
  objects.stop();
  releaseDirectories();
  eventLogWritef(kSource, EVENTLOG_INFORMATION_TYPE, "stopped on signal %d", signalNumber);
  return 0;
}
