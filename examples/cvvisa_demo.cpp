// cvvisa-demo: two processes meet through cvvisad. The parent has the daemon
// create a pair of global events and a shared-memory block, a child process
// opens them by name, and the two play ping-pong across the process boundary.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "os/osPrimitives.h"
#include "platform/win32.h"

namespace {

// Every wait in the demo gives up after this many milliseconds, so a missing daemon or a dead peer
// ends in a failure instead of a hang.
constexpr ViUInt32 kWaitMs = 5000;

// Handles filled in by openObjects; existed records only whether the ping event was already there
// when it was opened.
struct Objects {
  NkoHandleContainer* ping = nullptr;
  NkoHandleContainer* pong = nullptr;
  NkoHandleContainer* shm = nullptr;
  ViByte* view = nullptr;
  bool existed = false;
};

// Both processes call this with the same tag, the parent's process ID, so they reach the same
// three names; it stops at the first failing call and leaves the handles opened before it in o.
bool openObjects(const std::string& tag, Objects* o) {
  ViUInt16 created = 0;
  if (osEventCreate(0, 0, ("CorvaneDemo_Ping_" + tag).c_str(), &o->ping) < 0) return false;
  // Read right after the ping call so the last error belongs to that call and not to a later one.
  o->existed = GetLastError() == ERROR_ALREADY_EXISTS;
  if (osEventCreate(0, 0, ("CorvaneDemo_Pong_" + tag).c_str(), &o->pong) < 0) return false;
  // The 4096 bytes are split in two halves: the first 2048 carry the parent's greeting and the
  // second 2048 the child's summary.
  if (osShmCreate(("CorvaneDemo_Shm_" + tag).c_str(), 4096, &o->shm, &created) < 0) return false;
  return osShmAttach(o->shm, &o->view) >= 0;
}

// Releases in the reverse order of opening and skips null members, so a partly filled Objects can
// be passed.
void closeObjects(Objects* o) {
  if (o->view) osShmDetach(o->view);
  if (o->shm) osShmDestroy(o->shm);
  if (o->pong) osEventDestroy(o->pong, 0);
  if (o->ping) osEventDestroy(o->ping, 0);
}

int child(const std::string& tag, int rounds) {
  Objects o;
  if (!openObjects(tag, &o)) {
    std::fprintf(stderr, "child: cannot open the parent's objects\n");
    return 1;
  }
  std::printf("child  %u: opened the parent's events and memory by name (%s)\n", osGetProcessID(),
              o.existed ? "they already existed" : "NEW?! expected existing objects");
  std::printf("child  %u: the parent wrote \"%s\"\n", osGetProcessID(), reinterpret_cast<char*>(o.view));
  std::fflush(stdout);
  // Objects that did not exist yet mean the child missed the parent's names, so the loop is
  // skipped and the child exits with 1.
  int code = o.existed ? 0 : 1;
  for (int i = 0; i < rounds && code == 0; ++i) {
    if (osEventWaitForSingle(o.ping, kWaitMs) < 0) code = 1;
    // The summary goes out with the last answer: a second set right after it
    // could fall on a pong the parent has not taken yet, and an auto-reset
    // event does not count.
    if (i == rounds - 1)
      std::snprintf(reinterpret_cast<char*>(o.view) + 2048, 2048, "child %u answered %d pings",
                    osGetProcessID(), rounds);
    if (code == 0 && osEventSet(o.pong) < 0) code = 1;
  }
  closeObjects(&o);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 1000;
  // Child mode: argv[2] is the tag and argv[3] the round count.
  if (argc == 4 && std::strcmp(argv[1], "--child") == 0) return child(argv[2], std::atoi(argv[3]));
  if (argc == 3 && std::strcmp(argv[1], "--rounds") == 0) rounds = std::atoi(argv[2]);
  // atoi yields 0 for non-numeric text, so a bad --rounds value also ends here with the usage
  // line.
  if (rounds < 1) {
    std::fprintf(stderr, "usage: cvvisa-demo [--rounds N]\n");
    return 2;
  }

  std::printf("parent %u: runtime dir %s\n", osGetProcessID(), cvplat::runtimeDir().c_str());
  NkoHandleContainer* ready = nullptr;
  // The objects are asked for only after the daemon's readiness event is signalled, with the wait
  // bounded by kWaitMs.
  if (osEventCreate(1, 0, "__CorvaneOrsaReadyForIO", &ready) < 0 ||
      osEventWaitForSingle(ready, kWaitMs) < 0) {
    std::fprintf(stderr, "parent: cvvisad is not running or has not signalled readiness\n");
    return 1;
  }
  std::printf("parent %u: cvvisad has signalled \"Global\\__CorvaneOrsaReadyForIO\"\n", osGetProcessID());

  std::string tag = std::to_string(osGetProcessID());
  Objects o;
  if (!openObjects(tag, &o)) {
    std::fprintf(stderr, "parent: cvvisad did not create the objects\n");
    return 1;
  }
  std::printf("parent %u: cvvisad created \"Global\\CorvaneDemo_Ping_%s\", its pong twin and 4 KiB of shared memory\n",
              osGetProcessID(), tag.c_str());
  // The greeting goes into the first half; the child prints it once it has attached.
  std::snprintf(reinterpret_cast<char*>(o.view), 2048, "hello from process %u", osGetProcessID());
  // Buffered output is flushed before fork so it is not copied into the child's stdout buffer.
  std::fflush(stdout);

  pid_t pid = fork();
  if (pid == 0) {
    // The child runs this same binary again in child mode; _exit keeps a failed exec from running
    // the parent's code or its exit handlers.
    execl("/proc/self/exe", argv[0], "--child", tag.c_str(), std::to_string(rounds).c_str(), nullptr);
    _exit(127);
  }
  int code = 0;
  auto start = std::chrono::steady_clock::now();
  // Each round sets ping and waits for pong, so elapsed covers whole round trips.
  for (int i = 0; i < rounds; ++i) {
    if (osEventSet(o.ping) < 0 || osEventWaitForSingle(o.pong, kWaitMs) < 0) {
      std::fprintf(stderr, "parent: round %d got no answer\n", i);
      code = 1;
      break;
    }
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  int status = 0;
  // Stops a child that would otherwise keep waiting for pings, so waitpid does not block on it.
  if (code != 0) kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  // A child that fails or is killed fails the demo too.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) code = 1;
  if (code == 0) {
    // Average per round trip: 1000 rounds in 20 ms gives 20.0 us.
    double us = std::chrono::duration<double, std::micro>(elapsed).count() / rounds;
    std::printf("parent %u: %s; %d round trips, %.1f us each\n", osGetProcessID(),
                reinterpret_cast<char*>(o.view) + 2048, rounds, us);
  }
  closeObjects(&o);
  // The readiness event is released last, after the shared objects.
  osEventDestroy(ready, 0);
  std::printf(code == 0 ? "demo: OK\n" : "demo: FAILED\n");
  return code;
}
