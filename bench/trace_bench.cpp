// Cost of API tracing:
// - one traced viWrite and one traced viPrintf with ten conversions, tracing
//   on and nobody reading (the caller's own cost);
// - an export with tracing off (viGetAttribute of VI_ATTR_USER_DATA_64 on a
//   session whose driver does nothing) against the tracing check alone: the
//   goal is that the check is within 2 percent of the call;
// - one traced call while the spyglass viewer (its own process, output to
//   /dev/null) reads: enter and exit packet, XML, pipe hand-shake;
// - traced calls per second through the pipe from 4 processes at once (this
//   binary re-run as writers), the viewer reading.
//
// Starts its own cvvisad on a private runtime directory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "api/Frame.h"
#include "bench_daemon.h"
#include "core/Session.h"
#include "core/ViTable.h"
#include "os/osPrimitives.h"
#include "trace/TraceStatus.h"
#include "visa.h"

namespace {

class IdleSession : public Session {
 public:
  IdleSession() : Session(nullptr) {}
  ViStatus afterHandlerReplay() override { return VI_SUCCESS; }
  ViStatus beforeHandlerReplay(TypeIntrData*) override { return VI_SUCCESS; }
};

ViSession gSession = 0;
constexpr int kWriters = 4;
constexpr int kCallsPerWriter = 2000;

bool waitFor(bool (*ready)(), int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

bool viewerReading() {
  return TraceStatus::apiTracing() && TraceStatus::flag(TraceStatus::kViewerByte);
}
bool tracingOff() { return !TraceStatus::apiTracing(); }

// The real viewer, printing XML to /dev/null; it switches tracing on.
class Viewer {
 public:
  Viewer() {
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open("/dev/null", O_WRONLY);
      dup2(fd, STDOUT_FILENO);
      execl(SPYGLASS_PATH, SPYGLASS_PATH, "--xml", static_cast<char*>(nullptr));
      _exit(127);
    }
    ok_ = pid_ > 0 && waitFor(viewerReading, 20000);
  }
  ~Viewer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    waitFor(tracingOff, 5000);
  }
  bool ok() const { return ok_; }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};

void BM_ExportTracingOff(benchmark::State& state) {
  ViUInt64 value = 0;
  if (TraceStatus::apiTracing()) state.SkipWithError("tracing is on");
  for (auto _ : state) {
    ViStatus status = viGetAttribute(gSession, VI_ATTR_USER_DATA_64, &value);
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_ExportTracingOff);

// What an untraced call pays for tracing: the check alone.
void BM_TracingCheckAlone(benchmark::State& state) {
  for (auto _ : state) {
    bool traced = cvapi::apiTracing();
    benchmark::DoNotOptimize(traced);
  }
}
BENCHMARK(BM_TracingCheckAlone);

void BM_TracedCallViewerReading(benchmark::State& state) {
  Viewer viewer;
  if (!viewer.ok()) {
    state.SkipWithError("the viewer did not start reading");
    return;
  }
  ViUInt64 value = 0;
  for (auto _ : state) {
    ViStatus status = viGetAttribute(gSession, VI_ATTR_USER_DATA_64, &value);
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_TracedCallViewerReading)->UseRealTime();

// Tracing on and nobody reading: what the writers cost the caller (records,
// the XML message, the copy into the pipe), without the viewer's hand-shake.
class TracingWithoutViewer {
 public:
  TracingWithoutViewer() {
    TraceStatus::setAttribute(VI_CVATTR_TRACE_MAX_ARRAY_SIZE, 1024);
    TraceStatus::setAttribute(VI_CVATTR_TRACE, 0x80000008u);
  }
  ~TracingWithoutViewer() { TraceStatus::setAttribute(VI_CVATTR_TRACE, 0); }
  bool ok() const {
    return TraceStatus::apiTracing() && !TraceStatus::flag(TraceStatus::kViewerByte);
  }
};

void BM_TracedWrite(benchmark::State& state) {
  TracingWithoutViewer tracing;
  if (!tracing.ok()) {
    state.SkipWithError("tracing did not come on");
    return;
  }
  static const ViByte data[] = "MEAS:VOLT:DC? 10,0.001\n";
  ViUInt32 count = 0;
  for (auto _ : state) {
    ViStatus status = viWrite(gSession, data, sizeof data - 1, &count);
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_TracedWrite);

// Ten conversions: the format is scanned in both phases and each argument
// recorded on entry.
void BM_TracedPrintfTenConversions(benchmark::State& state) {
  TracingWithoutViewer tracing;
  if (!tracing.ok()) {
    state.SkipWithError("tracing did not come on");
    return;
  }
  for (auto _ : state) {
    ViStatus status = viPrintf(gSession, "CONF %d,%d,%ld,%u,%x;%f,%e,%s,%c,%hd\n", 1, -2, 3L, 4u,
                               0x55u, 6.5, 7e-3, "VOLT", 'Z', static_cast<short>(10));
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_TracedPrintfTenConversions);

int64_t monotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Each iteration: 4 writer processes make kCallsPerWriter traced calls each.
// The time is from the first writer's first call to the last writer's last,
// so process start-up is not counted.
void BM_TracedCallsFrom4Processes(benchmark::State& state) {
  Viewer viewer;
  if (!viewer.ok()) {
    state.SkipWithError("the viewer did not start reading");
    return;
  }
  std::string count = std::to_string(kCallsPerWriter);
  for (auto _ : state) {
    pid_t writers[kWriters];
    FILE* reports[kWriters];
    for (int i = 0; i < kWriters; ++i) {
      int fds[2];
      if (pipe(fds) != 0) {
        state.SkipWithError("pipe");
        return;
      }
      writers[i] = fork();
      if (writers[i] == 0) {
        dup2(fds[1], STDOUT_FILENO);
        execl("/proc/self/exe", "trace_bench", "--trace-writer", count.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
      }
      close(fds[1]);
      reports[i] = fdopen(fds[0], "r");
    }
    long long first = INT64_MAX, last = 0;
    for (int i = 0; i < kWriters; ++i) {
      long long start = 0, end = 0;
      bool read = fscanf(reports[i], "%lld %lld", &start, &end) == 2;
      fclose(reports[i]);
      int status = 0;
      waitpid(writers[i], &status, 0);
      if (!read || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        state.SkipWithError("a writer failed");
        return;
      }
      first = std::min(first, start);
      last = std::max(last, end);
    }
    state.SetIterationTime(static_cast<double>(last - first) / 1e9);
  }
  state.SetItemsProcessed(state.iterations() * kWriters * kCallsPerWriter);
}
BENCHMARK(BM_TracedCallsFrom4Processes)->UseManualTime()->Unit(benchmark::kMillisecond);

// A writer process: waits for the viewer, then makes `calls` traced calls and
// prints when its calls began and ended.
int writer(int calls) {
  if (!TraceStatus::ensureOpen() || !waitFor(viewerReading, 20000)) return 2;
  ViChar desc[VI_FIND_BUFLEN];
  // The first call makes this process's pipe: not part of the figure.
  if (viStatusDesc(VI_NULL, VI_ERROR_TMO, desc) != VI_SUCCESS) return 3;
  long long start = monotonicNs();
  for (int i = 0; i < calls; ++i) {
    if (viStatusDesc(VI_NULL, VI_ERROR_TMO, desc) != VI_SUCCESS) return 3;
  }
  printf("%lld %lld\n", start, static_cast<long long>(monotonicNs()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--trace-writer") == 0) return writer(std::atoi(argv[2]));
  BenchDaemon daemon;
  if (!daemon.up()) {
    fprintf(stderr, "trace_bench: cvvisad did not come up\n");
    return 1;
  }
  osCritCreate();
  // A statically linked program has no load hook: open the control block as
  // it would, so that the frame reads the real flags.
  if (!TraceStatus::ensureOpen()) {
    fprintf(stderr, "trace_bench: no trace control block\n");
    return 1;
  }
  auto* session = new IdleSession;
  int code = 0;
  ViUInt64 value = 0;
  if (session->initObject() < 0 || session->addToViTable(&gSession, "bench", 0) < 0 ||
      viGetAttribute(gSession, VI_ATTR_USER_DATA_64, &value) != VI_SUCCESS) {
    fprintf(stderr, "trace_bench: could not register and query the session\n");
    code = 1;
  } else {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  viClose(gSession);
  return code;
}
