// cvtest-launch: runs a program that loads libvisa.so with a private cvvisad
// already serving, so that the library's load hook finds the I/O-ready event
// before the program's main runs.
//
//   cvtest-launch PROGRAM [ARGS...]
//
// Makes the private scratch directory and environment the test main would
// make (CVTEST_SCRATCH, CVVISA_RUNTIME_DIR, CVVISA_EVENTLOG, CVVISA_DEBUGLOG,
// CVVISA_REGISTRY), starts cvvisad there, names it in CVTEST_DAEMON_PID (the
// test fixture then adopts it instead of starting a second one), runs the
// program, stops the daemon, removes the directory (kept with CVTEST_KEEP)
// and exits with the program's status: its exit code, or 128 + the signal
// that ended it. Under a launch already (CVTEST_DAEMON_PID set) it only runs
// the program.
//
// If the launcher is killed, the program and the daemon get SIGKILL and
// SIGTERM: neither outlives it.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/daemon_fixture.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s PROGRAM [ARGS...]\n", argv[0]);
    return 2;
  }
  if (getenv("CVTEST_DAEMON_PID")) {
    execv(argv[1], argv + 1);
    perror(argv[1]);
    return 127;
  }
  std::string dir;
  bool own = false;
  if (const char* existing = getenv("CVTEST_SCRATCH")) {
    dir = existing;
  } else {
    char tmpl[] = "/tmp/cvtest.XXXXXX";
    if (!mkdtemp(tmpl)) {
      perror("mkdtemp");
      return 1;
    }
    dir = tmpl;
    setenv("CVTEST_SCRATCH", dir.c_str(), 1);
    setenv("CVVISA_RUNTIME_DIR", (dir + "/run").c_str(), 1);
    setenv("CVVISA_EVENTLOG", (dir + "/eventlog").c_str(), 1);
    setenv("CVVISA_DEBUGLOG", (dir + "/debuglog").c_str(), 1);
    setenv("CVVISA_REGISTRY", (dir + "/registry.reg").c_str(), 1);
    own = !getenv("CVTEST_KEEP");
  }
  int code = 1;
  {
    cvtest::DaemonProcess daemon;
    if (!daemon.start()) {
      fprintf(stderr, "cvtest-launch: cvvisad did not come up in %s\n", dir.c_str());
    } else {
      setenv("CVTEST_DAEMON_PID", std::to_string(daemon.pid()).c_str(), 1);
      const pid_t parent = getpid();
      pid_t child = fork();
      if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        execv(argv[1], argv + 1);
        perror(argv[1]);
        _exit(127);
      }
      if (child > 0) {
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      } else {
        perror("fork");
      }
      daemon.stop();
    }
  }
  if (own) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  return code;
}
