// Cost of the call frame: viGetAttribute of VI_ATTR_USER_DATA_64 and viRead
// on a session whose driver answers at once, and viStatusDesc (whose buffer
// is probed for the text it receives), at performance levels 0, 1 and 2,
// against an uncontended recursive-mutex lock and unlock measured in the same
// run. The goals: level 2 at no more than 4 times that pair, levels 0 and 1
// at no more than 10 times it for the caller's stack buffers.
//
// The critical section is the real one (made by osCritCreate under a named
// semaphore), so the bench starts its own cvvisad on a private runtime dir.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <mutex>

#include "bench_daemon.h"
#include "core/PerformanceBoost.h"
#include "core/Session.h"
#include "core/ViTable.h"
#include "os/NkoClient.h"
#include "os/osPrimitives.h"
#include "platform/win32.h"
#include "visa.h"

namespace {

// A driver whose read completes at once.
class InstantSession : public Session {
 public:
  InstantSession() : Session(nullptr) {}
  ViStatus afterHandlerReplay() override { return VI_SUCCESS; }
  ViStatus beforeHandlerReplay(TypeIntrData*) override { return VI_SUCCESS; }
  ViStatus read(ViPBuf, ViUInt32 count, ViPUInt32 retCount) override {
    *retCount = count;
    return VI_SUCCESS;
  }
};

ViSession gSession = 0;

void BM_RecursiveMutexPair(benchmark::State& state) {
  std::recursive_mutex mutex;
  for (auto _ : state) {
    mutex.lock();
    mutex.unlock();
  }
}
BENCHMARK(BM_RecursiveMutexPair);

void BM_GetAttributeUserData64(benchmark::State& state) {
  setPerformanceBoost(static_cast<ViUInt16>(state.range(0)));
  ViUInt64 value = 0;
  for (auto _ : state) {
    ViStatus status = viGetAttribute(gSession, VI_ATTR_USER_DATA_64, &value);
    benchmark::DoNotOptimize(status);
  }
  setPerformanceBoost(0);
}
BENCHMARK(BM_GetAttributeUserData64)->ArgName("level")->Arg(0)->Arg(1)->Arg(2);

void BM_ReadInstant(benchmark::State& state) {
  setPerformanceBoost(static_cast<ViUInt16>(state.range(0)));
  ViByte buf[64];
  ViUInt32 count = 0;
  for (auto _ : state) {
    ViStatus status = viRead(gSession, buf, sizeof buf, &count);
    benchmark::DoNotOptimize(status);
  }
  setPerformanceBoost(0);
}
BENCHMARK(BM_ReadInstant)->ArgName("level")->Arg(0)->Arg(1)->Arg(2);

// The same with the buffer and count on the heap, as an interpreter's
// binding passes them: their probes still ask the kernel.
void BM_ReadInstantHeap(benchmark::State& state) {
  setPerformanceBoost(static_cast<ViUInt16>(state.range(0)));
  auto buf = std::make_unique<ViByte[]>(64);
  auto count = std::make_unique<ViUInt32>(0);
  for (auto _ : state) {
    ViStatus status = viRead(gSession, buf.get(), 64, count.get());
    benchmark::DoNotOptimize(status);
  }
  setPerformanceBoost(0);
}
BENCHMARK(BM_ReadInstantHeap)->ArgName("level")->Arg(0)->Arg(1)->Arg(2);

void BM_StatusDesc(benchmark::State& state) {
  setPerformanceBoost(static_cast<ViUInt16>(state.range(0)));
  ViChar desc[VI_FIND_BUFLEN];
  for (auto _ : state) {
    ViStatus status = viStatusDesc(gSession, VI_ERROR_TMO, desc);
    benchmark::DoNotOptimize(status);
  }
  setPerformanceBoost(0);
}
BENCHMARK(BM_StatusDesc)->ArgName("level")->Arg(0)->Arg(1)->Arg(2);

}  // namespace

int main(int argc, char** argv) {
  BenchDaemon daemon;
  if (!daemon.up()) {
    fprintf(stderr, "api_frame_bench: cvvisad did not come up\n");
    return 1;
  }
  osCritCreate();
  auto* session = new InstantSession;
  int code = 0;
  if (session->initObject() < 0 || session->addToViTable(&gSession, "bench", 0) < 0) {
    fprintf(stderr, "api_frame_bench: could not register the session\n");
    code = 1;
  } else {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  viClose(gSession);
  return code;
}
