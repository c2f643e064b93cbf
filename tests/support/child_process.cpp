/*
 * Re-runs the test binary as a helper process. ChildRegistrar constructors fill a static role
 * table during static initialization. spawnChild forks and execs /proc/self/exe with the role flag
 * and arguments, and the child's main calls runChildIfRequested to run that role instead of the
 * tests. waitChild polls the child until a deadline and then kills and reaps it. Flags are empty
 * files in scratchDir() that one process creates and another polls for.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

namespace cvtest {
namespace {

// argv[1] is this prefix followed by the role name; for example, role "writer" gives
// "--cvtest-child=writer".
constexpr const char* kChildFlag = "--cvtest-child=";

// A function-local static, so registrations made by other files' static initializers find the
// table built whatever their order.
std::map<std::string, ChildMain>& roles() {
  static std::map<std::string, ChildMain> table;
  return table;
}

std::string selfExe() {
  char path[4096];
  // readlink writes no terminating NUL, so one byte is kept free for the one set below.
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) {
    perror("readlink /proc/self/exe");
    abort();
  }
  path[n] = 0;
  return path;
}

}  // namespace

// A second registration of the same role replaces the first.
ChildRegistrar::ChildRegistrar(const char* role, ChildMain fn) { roles()[role] = fn; }

pid_t spawnChild(const std::string& role, const std::vector<std::string>& args) {
  std::string exe = selfExe();
  // The caller's args start at argv[2], which is where runChildIfRequested takes the role's
  // arguments from.
  std::vector<std::string> argv{exe, kChildFlag + role};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    abort();
  }
  if (pid == 0) {
    std::vector<char*> cargv;
    // argv and its strings live until execv, so the pointers stay valid for the call.
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    execv(exe.c_str(), cargv.data());
    _exit(127);
  }
  return pid;
}

int waitChild(pid_t pid, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    // WNOHANG lets the loop check the deadline between polls, taken every 2 ms.
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // For example, SIGKILL (9) gives 137; any other status gives -1.
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    // Fails when pid is not a child of this process or was already reaped.
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      killChild(pid);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void killChild(pid_t pid) {
  kill(pid, SIGKILL);
  int status;
  waitpid(pid, &status, 0);
}

const std::string& scratchDir() {
  // Read once, on the first call; later changes to the environment are not seen.
  static std::string dir = [] {
    const char* d = getenv("CVTEST_SCRATCH");
    return std::string(d ? d : "/tmp");
  }();
  return dir;
}

void signalFlag(const std::string& name) {
  std::string path = scratchDir() + "/flag." + name;
  // Opening an existing flag leaves it as it is, and nothing here removes it, so a name stays
  // signalled for the rest of the run.
  int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
  if (fd >= 0) close(fd);
}

bool waitFlag(const std::string& name, int timeoutMs) {
  std::string path = scratchDir() + "/flag." + name;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (access(path.c_str(), F_OK) != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool runChildIfRequested(int argc, char** argv, int* exitCode) {
  if (argc < 2 || strncmp(argv[1], kChildFlag, strlen(kChildFlag)) != 0) return false;
  std::string role = argv[1] + strlen(kChildFlag);
  auto it = roles().find(role);
  if (it == roles().end()) {
    fprintf(stderr, "unknown child role %s\n", role.c_str());
    *exitCode = 126;
    return true;
  }
  *exitCode = it->second(std::vector<std::string>(argv + 2, argv + argc));
  return true;
}

bool becomeUser(uid_t uid) {
  // In these cases the process keeps its groups too.
  if (uid == 0 || uid == getuid()) return true;
  // Groups and gid come first: after setresuid the process no longer has the privilege to change
  // them.
  if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
      setresuid(uid, uid, uid) != 0) {
    return false;
  }
  prctl(PR_SET_DUMPABLE, 1);
  return true;
}

}  // namespace cvtest
