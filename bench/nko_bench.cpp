// Cost of one named object made through cvvisad (request, server creation,
// client open, close request, close) against a direct local creation.
// Starts its own cvvisad on a private runtime directory.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "os/NkoClient.h"
#include "os/osPrimitives.h"
#include "platform/win32.h"

namespace {

void BM_NkoEventThroughServer(benchmark::State& state) {
  std::string name = "Global\\bench_" + std::to_string(getpid());
  for (auto _ : state) {
    NkoHandleContainer* c = NkoCreateEvent(osSecurityAttributes(), 1, 0, name.c_str());
    if (!NkoIsValid(c)) {
      state.SkipWithError("creation through cvvisad failed");
      break;
    }
    NkoCloseHandle(c);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NkoEventThroughServer);

void BM_NkoEventLocal(benchmark::State& state) {
  std::string name = "Local\\bench_" + std::to_string(getpid());
  for (auto _ : state) {
    NkoHandleContainer* c = NkoCreateEvent(osSecurityAttributes(), 1, 0, name.c_str());
    if (!NkoIsValid(c)) {
      state.SkipWithError("local creation failed");
      break;
    }
    NkoCloseHandle(c);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NkoEventLocal);

pid_t startDaemon() {
  pid_t pid = fork();
  if (pid == 0) {
    execl(CVVISAD_PATH, CVVISAD_PATH, "--foreground", static_cast<char*>(nullptr));
    _exit(127);
  }
  // A refused close ("0,5") means the daemon serves.
  for (int i = 0; i < 1000; ++i) {
    SetLastError(0);
    NkoServerCommunicate("<CloseHandle ProcId=\"0\" Handle=\"0\"/>");
    if (GetLastError() == ERROR_ACCESS_DENIED) return pid;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  char dir[] = "/tmp/cvvisa-bench.XXXXXX";
  if (!mkdtemp(dir)) return 1;
  setenv("CVVISA_RUNTIME_DIR", dir, 1);
  setenv("CVVISA_EVENTLOG", (std::string(dir) + "/eventlog").c_str(), 1);
  pid_t daemon = startDaemon();
  if (daemon < 0) {
    fprintf(stderr, "nko_bench: cvvisad did not come up\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  kill(daemon, SIGTERM);
  int status = 0;
  waitpid(daemon, &status, 0);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
