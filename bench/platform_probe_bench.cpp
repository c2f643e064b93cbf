// Cost of the pointer probes the call frame runs on caller buffers, and of
// the clocks the trace stamps records with. Heap buffers are asked of the
// kernel; buffers in the caller's own stack frames are answered in user space.
#include <benchmark/benchmark.h>

#include <vector>

#include "platform/win32.h"

namespace {

// The heap buffer is made once outside the loop, so only the probe is timed; sizes 4, 256 and
// 65536 show how the cost grows with length.
void BM_IsBadReadPtr(benchmark::State& state) {
  std::vector<char> buffer(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(IsBadReadPtr(buffer.data(), buffer.size()));
}
BENCHMARK(BM_IsBadReadPtr)->Arg(4)->Arg(256)->Arg(65536);

void BM_IsBadWritePtr(benchmark::State& state) {
  std::vector<char> buffer(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(IsBadWritePtr(buffer.data(), buffer.size()));
}
BENCHMARK(BM_IsBadWritePtr)->Arg(4)->Arg(256)->Arg(65536);

// The buffer is always 64 KiB and only its first range(0) bytes are probed, so the largest
// argument covers it exactly.
void BM_IsBadReadPtrStack(benchmark::State& state) {
  char buffer[65536];
  uintptr_t bytes = static_cast<uintptr_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(IsBadReadPtr(buffer, bytes));
}
BENCHMARK(BM_IsBadReadPtrStack)->Arg(4)->Arg(256)->Arg(65536);

void BM_IsBadWritePtrStack(benchmark::State& state) {
  char buffer[65536];
  uintptr_t bytes = static_cast<uintptr_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(IsBadWritePtr(buffer, bytes));
}
BENCHMARK(BM_IsBadWritePtrStack)->Arg(4)->Arg(256)->Arg(65536);

// Gives IsBadCodePtr the address of a function in this program.
int anchor(int x) { return x + 1; }

void BM_IsBadCodePtr(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(IsBadCodePtr(reinterpret_cast<FARPROC>(&anchor)));
  }
}
BENCHMARK(BM_IsBadCodePtr);

void BM_IsBadStringPtrA(benchmark::State& state) {
  const char* text = "TCPIP0::192.168.1.10::inst0::INSTR";
  // UINTPTR_MAX sets no length limit, so the probe runs to the string's terminating NUL.
  for (auto _ : state) benchmark::DoNotOptimize(IsBadStringPtrA(text, UINTPTR_MAX));
}
BENCHMARK(BM_IsBadStringPtrA);

void BM_IsBadStringPtrAStack(benchmark::State& state) {
  char text[] = "TCPIP0::192.168.1.10::inst0::INSTR";
  // Keeps the array in this stack frame, so the probe is given a stack address rather than a
  // constant's.
  benchmark::DoNotOptimize(text);
  for (auto _ : state) benchmark::DoNotOptimize(IsBadStringPtrA(text, UINTPTR_MAX));
}
BENCHMARK(BM_IsBadStringPtrAStack);

// The clock the trace stamps read, timed alone.
void BM_QueryPerformanceCounter(benchmark::State& state) {
  LARGE_INTEGER count;
  for (auto _ : state) {
    QueryPerformanceCounter(&count);
    benchmark::DoNotOptimize(count);
  }
}
BENCHMARK(BM_QueryPerformanceCounter);

}  // namespace

// Supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
