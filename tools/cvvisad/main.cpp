// cvvisad: the platform daemon of Corvane VISA.
//
// It signals "Global\__CorvaneOrsaReadyForIO" and holds it while it runs, and
// serves the named-kernel-object pipe: a few worker threads each own one pipe
// instance, so a client that connects and says nothing (its reads time out)
// holds up one worker only. The main thread waits for SIGTERM/SIGINT and, once
// a second, releases the handles of clients that died; now and then and at
// shutdown it sweeps object files that nobody holds.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "NkoServer.h"
#include "os/Log.h"
#include "platform/win32.h"

namespace {

constexpr const char* kSource = "cvvisad";
constexpr const char* kReadyEventName = "Global\\__CorvaneOrsaReadyForIO";
constexpr int kWorkers = 4;
constexpr DWORD kReadTimeoutMs = 5000;
constexpr int kSweepEverySeconds = 30;

std::atomic<bool> stopping{false};
std::atomic<int> liveWorkers{0};

void usage(FILE* out) {
  fprintf(out,
          "Usage: cvvisad [--foreground] [--help]\n"
          "Corvane VISA platform daemon: serves named kernel objects and signals I/O readiness.\n"
          "  --foreground  run in the foreground (the default; for systemd and scripts)\n"
          "  --help        show this text\n"
          "Environment: CVVISA_RUNTIME_DIR (object namespace), CVVISA_REGISTRY (hive file).\n");
}

void fail(const char* format, const char* what, DWORD error) {
  fprintf(stderr, "cvvisad: ");
  fprintf(stderr, format, what, static_cast<unsigned>(error));
  fprintf(stderr, "\n");
  eventLogWritef(kSource, EVENTLOG_ERROR_TYPE, format, what, static_cast<unsigned>(error));
}

// One lock file per runtime directory; a second daemon cannot take it. The
// kernel drops the lock when the daemon dies, however it dies.
int takeInstanceLock(const std::string& path) {
  for (;;) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      ::close(fd);
      errno = err;
      return -1;
    }
    // A stopping daemon removes the file: make sure we locked the live one.
    struct stat held {
    }, named{};
    if (fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
        held.st_dev == named.st_dev) {
      return fd;
    }
    ::close(fd);
  }
}

void writeMessage(HANDLE pipe, const void* data, DWORD size) {
  DWORD written = 0;
  WriteFile(pipe, data, size, &written, nullptr);
}

void sendReply(HANDLE pipe, const std::string& reply) {
  uint32_t n = static_cast<uint32_t>(reply.size());
  unsigned char word[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                           static_cast<unsigned char>(n >> 16),
                           static_cast<unsigned char>(n >> 24)};
  writeMessage(pipe, word, sizeof word);
  writeMessage(pipe, reply.data(), n);
}

void serveOne(HANDLE pipe, cvvisad::NkoServer& server) {
  cvplat::setPipeReadTimeout(pipe, kReadTimeoutMs);
  std::vector<unsigned char> request(4 + cvvisad::kMaxRequest);
  DWORD got = 0;
  if (!ReadFile(pipe, request.data(), 4, &got, nullptr)) {
    // A first message that is not a length word is garbage; a silent or
    // vanished client gets nothing.
    if (GetLastError() == ERROR_MORE_DATA) sendReply(pipe, "0,13");
    return;
  }
  if (got != 4) {
    sendReply(pipe, "0,13");
    return;
  }
  uint32_t length = request[0] | (request[1] << 8) | (request[2] << 16) |
                    (static_cast<uint32_t>(request[3]) << 24);
  size_t size = 4;
  // Whatever the word says, the text message that follows is taken off the
  // socket: a reply closed over unread data would reach the client as a reset.
  if (length != 0) {
    DWORD text = 0;
    if (!ReadFile(pipe, request.data() + 4, static_cast<DWORD>(cvvisad::kMaxRequest), &text,
                  nullptr)) {
      if (GetLastError() != ERROR_MORE_DATA) return;
      sendReply(pipe, "0,13");
      return;
    }
    size += text;
  }
  cvvisad::PeerIdentity peer;
  if (!cvplat::getNamedPipeClientCredentials(pipe, &peer.pid, &peer.uid)) {
    sendReply(pipe, "0,5");
    return;
  }
  sendReply(pipe, server.handleRequest(request.data(), size, peer));
}

void worker(cvvisad::NkoServer& server) {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  while (!stopping) {
    if (pipe == INVALID_HANDLE_VALUE) {
      pipe = CreateNamedPipeA(cvvisad::kNkoPipeName, PIPE_ACCESS_DUPLEX,
                              PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                              PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0,
                              cvvisad::openSecurityAttributes());
      if (pipe == INVALID_HANDLE_VALUE) {
        fail("%s failed, error %u", "CreateNamedPipe", GetLastError());
        Sleep(1000);
        continue;
      }
    }
    if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
      if (stopping) break;
      fail("%s failed, error %u", "ConnectNamedPipe", GetLastError());
      CloseHandle(pipe);
      pipe = INVALID_HANDLE_VALUE;
      Sleep(100);
      continue;
    }
    if (!stopping) serveOne(pipe, server);
    DisconnectNamedPipe(pipe);
  }
  if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
  --liveWorkers;
}

// Workers sit in ConnectNamedPipe. They are woken without a connection, as
// the socket file may have been removed; a worker that made a new instance
// after one round is woken by the next.
void wakeWorkers() {
  while (liveWorkers > 0) {
    cvplat::cancelPipeConnects(cvvisad::kNkoPipeName);
    Sleep(5);
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      usage(stdout);
      return 0;
    }
    if (strcmp(argv[i], "--foreground") != 0) {
      fprintf(stderr, "cvvisad: unknown option '%s'\n", argv[i]);
      usage(stderr);
      return 2;
    }
  }

  // Signals are taken by the main thread only, with sigtimedwait.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const std::string& dir = cvplat::runtimeDir();
  std::string lockPath = dir + "/cvvisad.lock";
  int lockFd = takeInstanceLock(lockPath);
  if (lockFd < 0) {
    if (errno == EWOULDBLOCK) {
      fprintf(stderr, "cvvisad: another cvvisad already serves %s\n", dir.c_str());
      eventLogWritef(kSource, EVENTLOG_ERROR_TYPE, "another cvvisad already serves %s",
                     dir.c_str());
    } else {
      fprintf(stderr, "cvvisad: cannot lock %s: %s\n", lockPath.c_str(), strerror(errno));
      eventLogWritef(kSource, EVENTLOG_ERROR_TYPE, "cannot lock %s: %s", lockPath.c_str(),
                     strerror(errno));
    }
    return 1;
  }

  HANDLE ready = CreateEventA(cvvisad::openSecurityAttributes(), TRUE, TRUE, kReadyEventName);
  if (!ready || !SetEvent(ready)) {
    fail("cannot signal %s, error %u", kReadyEventName, GetLastError());
    if (ready) CloseHandle(ready);
    unlink(lockPath.c_str());
    ::close(lockFd);
    return 1;
  }

  cvvisad::NkoServer server;
  std::vector<std::thread> workers;
  liveWorkers = kWorkers;
  for (int i = 0; i < kWorkers; ++i) workers.emplace_back(worker, std::ref(server));
  eventLogWritef(kSource, EVENTLOG_INFORMATION_TYPE, "started (pid %d) serving %s",
                 static_cast<int>(getpid()), dir.c_str());

  int signalNumber = 0;
  time_t lastSweep = time(nullptr);
  while (signalNumber <= 0) {
    timespec second{1, 0};
    signalNumber = sigtimedwait(&stopSignals, nullptr, &second);
    if (signalNumber > 0) break;
    server.releaseOrphans();
    if (time(nullptr) - lastSweep >= kSweepEverySeconds) {
      cvplat::sweepStaleObjects();
      lastSweep = time(nullptr);
    }
  }

  stopping = true;
  wakeWorkers();
  for (auto& t : workers) t.join();
  server.closeAll();
  ResetEvent(ready);
  CloseHandle(ready);
  cvplat::sweepStaleObjects();
  std::string socketPath = cvplat::pipeSocketPath(cvvisad::kNkoPipeName);
  if (!socketPath.empty()) unlink(socketPath.c_str());
  unlink(lockPath.c_str());
  ::close(lockFd);
  eventLogWritef(kSource, EVENTLOG_INFORMATION_TYPE, "stopped on signal %d", signalNumber);
  return 0;
}
