// A private runtime directory and cvvisad for one benchmark run, so that runs
// never meet the machine's daemon or each other. Stops the daemon and removes
// the directory when it goes out of scope.
//
// Under cvtest-launch (CVTEST_DAEMON_PID set; how the benchmarks linked
// against libvisa.so run, since the library's load hook needs a daemon before
// main) it uses the launcher's directory and daemon and leaves both to it.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "os/NkoClient.h"
#include "platform/win32.h"

class BenchDaemon {
 public:
  BenchDaemon() {
    if (!getenv("CVTEST_DAEMON_PID")) {
      char dir[] = "/tmp/cvvisa-bench.XXXXXX";
      if (!mkdtemp(dir)) return;
      dir_ = dir;
      setenv("CVVISA_RUNTIME_DIR", dir, 1);
      setenv("CVVISA_EVENTLOG", (dir_ + "/eventlog").c_str(), 1);
      setenv("CVVISA_REGISTRY", (dir_ + "/registry.reg").c_str(), 1);
      pid_ = fork();
      if (pid_ == 0) {
        execl(CVVISAD_PATH, CVVISAD_PATH, "--foreground", static_cast<char*>(nullptr));
        _exit(127);
      }
    }
    // A refused close ("0,5") means the daemon serves.
    for (int i = 0; i < 1000; ++i) {
      SetLastError(0);
      NkoServerCommunicate("<CloseHandle ProcId=\"0\" Handle=\"0\"/>");
      if (GetLastError() == ERROR_ACCESS_DENIED) {
        up_ = true;
        return;
      }
      usleep(10000);
    }
  }

  ~BenchDaemon() { stop(); }
  BenchDaemon(const BenchDaemon&) = delete;
  BenchDaemon& operator=(const BenchDaemon&) = delete;

  bool up() const { return up_; }

  // SIGTERM; true when the daemon exited cleanly.
  bool stop() {
    bool clean = false;
    if (pid_ > 0) {
      kill(pid_, up_ ? SIGTERM : SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      pid_ = -1;
    }
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      dir_.clear();
    }
    return clean;
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  bool up_ = false;
};
