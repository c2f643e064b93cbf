// For tests that act as other local users against a root cvvisad: the
// made-up users, a daemon whose refusal or end the test watches, probes of
// the files it may or may not touch, raw connections to the named-object
// pipe, and a squatter of the pipe's name.
//
// Header only: the helpers run in test processes and in their children of
// any user.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/daemon_fixture.h"

namespace cvtest {

// Made-up users; running as them needs no account.
constexpr uid_t kMallory = 61001;  // hostile
constexpr uid_t kAlice = 61002;    // an ordinary user of the library

inline void touch(const std::string& path) {
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
}

// Without following a link.
inline bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

inline std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
  }
  closedir(d);
  return names;
}

inline std::string contents(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The 4-byte little-endian length that precedes each pipe message.
inline std::string lengthWord(size_t length) {
  std::string word(4, '\0');
  for (int i = 0; i < 4; ++i) word[i] = static_cast<char>(length >> (8 * i));
  return word;
}

// A connection to this run's named-object pipe, or -1.
inline int connectToPipe(bool nonBlocking) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", nkoPipePath().c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Serves the pipe's name at `path` as the calling process's user; touches
// `listening` once it listens and `heard` if a client ever tells it
// anything, and answers "1234,0", the reply of a daemon that created an
// object. Returns only when it could not listen (1).
inline int squatPipe(const std::string& path, const std::string& listening,
                     const std::string& heard) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      chmod(path.c_str(), 0666) != 0 || listen(fd, 64) != 0) {
    perror("squatPipe");
    return 1;
  }
  touch(listening);
  for (;;) {
    int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    pollfd p{client, POLLIN, 0};
    char request[4096];
    if (poll(&p, 1, 2000) > 0 && recv(client, request, sizeof request, MSG_DONTWAIT) > 0) {
      touch(heard);
      recv(client, request, sizeof request, 0);
      std::string reply = "1234,0";
      send(client, lengthWord(reply.size()).data(), 4, MSG_NOSIGNAL);
      send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    close(client);
  }
}

// A cvvisad with options of the test's choosing, standard error to a file;
// for tests that must see it refuse, or how it ended. Owned by one test
// thread; the destructor stops it.
class WatchedDaemon {
 public:
  WatchedDaemon() = default;
  ~WatchedDaemon() { stop(); }
  WatchedDaemon(const WatchedDaemon&) = delete;
  WatchedDaemon& operator=(const WatchedDaemon&) = delete;

  void start(const std::string& errorFile, std::vector<std::string> options = {}) {
    exitCode_ = -1;
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd >= 0) dup2(fd, 2);
      std::vector<char*> argv{const_cast<char*>(CVVISAD_PATH), const_cast<char*>("--foreground")};
      for (auto& o : options) argv.push_back(o.data());
      argv.push_back(nullptr);
      execv(CVVISAD_PATH, argv.data());
      _exit(127);
    }
  }
  // True once something answers on the pipe; false when the daemon exits
  // first or nothing answers. A squatter of the name answers too: a test
  // that may meet one checks who owns the name first.
  bool serving(int timeoutMs = 20000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    const std::string probe =
        "<CloseHandle ProcId=\"" + std::to_string(getpid()) + "\" Handle=\"0\"/>";
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = -1;
        return false;
      }
      if (nkoRequest(probe) != "<no reply>") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // How it ended (-1 when it still ran after the bound and was killed).
  int exitCode(int timeoutMs = 20000) {
    if (pid_ > 0) {
      exitCode_ = waitChild(pid_, timeoutMs);
      pid_ = -1;
    }
    return exitCode_;
  }
  int stop() {
    if (pid_ > 0) kill(pid_, SIGTERM);
    return exitCode();
  }
  // The running daemon's pid, -1 when none runs.
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int exitCode_ = -1;
};

}  // namespace cvtest
