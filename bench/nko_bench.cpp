// Cost of one named object made through cvvisad (request, server creation,
// client open, close request, close) against a direct local creation.
// Starts its own cvvisad on a private runtime directory.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "bench_daemon.h"
#include "os/NkoClient.h"
#include "os/osPrimitives.h"
#include "platform/win32.h"

namespace {

void BM_NkoEventThroughServer(benchmark::State& state) {
  std::string name = "Global\\bench_" + std::to_string(getpid());
  for (auto _ : state) {
    NkoHandleContainer* c = NkoCreateEvent(osSecurityAttributes(), 1, 0, name.c_str());
    if (!NkoIsValid(c)) {
      static std::string why;
      why = "creation through cvvisad failed, error " + std::to_string(GetLastError());
      state.SkipWithError(why.c_str());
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

}  // namespace

int main(int argc, char** argv) {
  BenchDaemon daemon;
  if (!daemon.up()) {
    fprintf(stderr, "nko_bench: cvvisad did not come up\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return daemon.stop() ? 0 : 1;
}
