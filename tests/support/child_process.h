// Multi-process tests re-run their own binary as a helper process.
//
// A test file registers named child roles with CVTEST_CHILD; the test spawns
// one with spawnChild(role, args), and the shared main() runs the role instead
// of the tests when the binary is started as a child. A role returns the
// child's exit code.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

namespace cvtest {

using ChildMain = int (*)(const std::vector<std::string>& args);

struct ChildRegistrar {
  ChildRegistrar(const char* role, ChildMain fn);
};

#define CVTEST_CHILD(role)                                                          \
  static int cvtestChild_##role(const std::vector<std::string>& args);              \
  static ::cvtest::ChildRegistrar cvtestChildReg_##role(#role, cvtestChild_##role); \
  static int cvtestChild_##role([[maybe_unused]] const std::vector<std::string>& args)

// Inside a child role: a failed check names itself on standard error and ends
// the child with a code from its line, which the test reports.
#define CHILD_CHECK(cond)                                                      \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      return __LINE__ % 100 + 1;                                               \
    }                                                                          \
  } while (0)

// Starts this binary as child `role`; returns its pid (aborts the test run on failure).
pid_t spawnChild(const std::string& role, const std::vector<std::string>& args = {});

// Waits up to timeoutMs for the child. Returns its exit code, 128 + signal when a
// signal ended it, or -1 on timeout (the child is then killed and reaped).
int waitChild(pid_t pid, int timeoutMs = 30000);

// SIGKILL and reap.
void killChild(pid_t pid);

// The private directory the test main made for this run (shared by children).
const std::string& scratchDir();

// A line-oriented handshake between a test and its children, over files in
// scratchDir(): signalFlag(name) creates the flag, waitFlag(name) polls for it.
void signalFlag(const std::string& name);
bool waitFlag(const std::string& name, int timeoutMs = 30000);

// Turns this process into `uid` (group `uid` too, no supplementary groups) for
// good; 0 leaves it as it is. Tests that act as other users run it in a child.
// Keeps the process dumpable so that the sanitizers still work there.
bool becomeUser(uid_t uid);

// Runs the child role named on the command line, if any. Returns true when it
// did (and then sets *exitCode).
bool runChildIfRequested(int argc, char** argv, int* exitCode);

}  // namespace cvtest
