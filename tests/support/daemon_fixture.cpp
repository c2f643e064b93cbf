/*
 * Starts, probes and stops a private cvvisad, and talks to it raw over its pipe socket. start
 * forks and execs the daemon, or adopts the launcher's pid when it is given no options. It then
 * sends a CloseHandle request through nkoExchange until any reply comes, the pid is gone or the
 * deadline passes. stop and crash signal the daemon and reap it with waitChild; for an adopted
 * daemon they only forget the pid. Each request is a 4-byte length message and then a body message
 * on a SOCK_SEQPACKET Unix socket.
 */
#include "support/daemon_fixture.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "support/child_process.h"

#ifndef CVVISAD_PATH
#error "CVVISAD_PATH must name the cvvisad binary"
#endif

namespace cvtest {
namespace {

bool sendAll(int fd, const void* data, size_t size) {
  // MSG_NOSIGNAL makes a closed peer an error instead of a SIGPIPE that would end the test; a
  // short send counts as failure.
  return send(fd, data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

}  // namespace

std::string nkoPipePath() {
  const char* dir = getenv("CVVISA_RUNTIME_DIR");
  return std::string(dir ? dir : "/dev/shm/cvvisa") + "/pipe/CorvaneOrsaNkoPipe_20070208";
}

std::string nkoExchange(const std::string& body, long long lengthWord, bool sendBody) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  // The same sentinel as a missing reply, so callers check one value.
  if (fd < 0) return "<no reply>";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = nkoPipePath();
  // A path longer than sun_path is cut short rather than overflowing, and connect then fails.
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  timeval timeout{10, 0};
  // Bounds every recv below to 10 s, so a daemon that never answers cannot hang the test.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string reply = "<no reply>";
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string payload = body;
    // Example: body "<A/>" (4 bytes) goes out as 5 bytes with its NUL, and the word is 5.
    if (lengthWord < 0) {
      payload.push_back('\0');
      lengthWord = static_cast<long long>(payload.size());
    }
    // Only the low 32 bits of an explicit length are kept; 5 is sent as bytes 05 00 00 00.
    uint32_t n = static_cast<uint32_t>(lengthWord);
    unsigned char word[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                             static_cast<unsigned char>(n >> 16),
                             static_cast<unsigned char>(n >> 24)};
    if (sendAll(fd, word, 4) && (!sendBody || sendAll(fd, payload.data(), payload.size()))) {
      unsigned char replyWord[4];
      // The reply's own length word is read and dropped. The following text message is returned,
      // cut at 4096 bytes, and is empty if that message is empty.
      if (recv(fd, replyWord, 4, 0) == 4) {
        char text[4096];
        ssize_t got = recv(fd, text, sizeof text, 0);
        if (got >= 0) reply.assign(text, static_cast<size_t>(got));
      }
    }
  }
  close(fd);
  return reply;
}

int eventLogCount(const std::string& text) {
  const char* path = getenv("CVVISA_EVENTLOG");
  FILE* f = path ? fopen(path, "r") : nullptr;
  // No log, or no variable naming one, counts as zero.
  if (!f) return 0;
  int count = 0;
  char* line = nullptr;
  size_t capacity = 0;
  // Counts lines, so a line holding the text twice counts once.
  while (getline(&line, &capacity, f) > 0) {
    if (strstr(line, text.c_str())) ++count;
  }
  free(line);
  fclose(f);
  return count;
}

DaemonProcess::~DaemonProcess() {
  if (pid_ > 0) stop();
}

bool DaemonProcess::start(int timeoutMs, const std::vector<std::string>& options) {
  const char* launched = getenv("CVTEST_DAEMON_PID");
  // Only a start without options adopts; a test that needs its own options gets a fresh daemon
  // even under the launcher.
  adopted_ = launched && options.empty();
  const pid_t parent = getpid();
  pid_ = adopted_ ? static_cast<pid_t>(atol(launched)) : fork();
  if (pid_ < 0) return false;
  if (pid_ == 0 && !adopted_) {
    // A test that crashes must not leave its daemon behind: it would keep the
    // test's output pipe open and hold up whoever reads it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The death signal is set after the fork; if the parent has already died by then, no signal
    // will come, so the child exits instead of execing.
    if (getppid() != parent) _exit(127);
    std::vector<const char*> argv{CVVISAD_PATH, "--foreground"};
    for (const std::string& o : options) argv.push_back(o.c_str());
    argv.push_back(nullptr);
    execv(CVVISAD_PATH, const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    // A close of a handle nobody holds is refused: any reply means it serves.
    if (nkoRequest("<CloseHandle ProcId=\"0\" Handle=\"0\"/>") != "<no reply>") return true;
    // Signal 0 only checks that the pid exists; a failure ends the wait early.
    if (kill(pid_, 0) != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Kills and reaps a daemon that never answered; an adopted one is only forgotten.
  stop();
  return false;
}

int DaemonProcess::stop(int timeoutMs) {
  if (pid_ <= 0) return -1;
  if (adopted_) {
    // The launcher's: it stops it once the whole run is over.
    pid_ = -1;
    adopted_ = false;
    return 0;
  }
  kill(pid_, SIGTERM);
  // If SIGTERM does not end it within timeoutMs, waitChild kills and reaps it and returns -1.
  int code = waitChild(pid_, timeoutMs);
  pid_ = -1;
  return code;
}

int DaemonProcess::crash() {
  if (pid_ <= 0) return -1;
  // Sent even to an adopted daemon, so the launcher's daemon dies too.
  kill(pid_, SIGKILL);
  if (adopted_) {
    // Not this process's child: it cannot reap it, and the launcher does.
    pid_ = -1;
    adopted_ = false;
    // 137, as waitChild would report for a SIGKILL.
    return 128 + SIGKILL;
  }
  int code = waitChild(pid_);
  pid_ = -1;
  return code;
}

}  // namespace cvtest
