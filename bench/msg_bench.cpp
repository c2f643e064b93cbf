// viRead of 64 MiB in 1 MiB chunks through a MessageSession over the loopback
// instrument, against a plain memcpy of the same data in the same 1 MiB
// pieces, measured in the same run (the ceiling: the loopback's read is one
// memcpy into the caller's buffer, so the gap is the cost of the frame, the
// lock bracket, the gate and the critical section release per chunk).
//
// At level 0 the frame probes the caller's 1 MiB buffer page by page on every
// call; level 2 (VI_CVATTR_PERFORMANCE_BOOST) skips the probes and the in-use
// bracket, which leaves the session's own cost.
//
// The critical section is the real one (made by osCritCreate under a named
// semaphore), so the bench starts its own cvvisad on a private runtime dir.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_daemon.h"
#include "core/PerformanceBoost.h"
#include "msg/LoopbackTransport.h"
#include "msg/MessageSession.h"
#include "os/osPrimitives.h"
#include "visa.h"

namespace {

constexpr size_t kTotal = size_t{64} << 20;
constexpr size_t kChunk = size_t{1} << 20;

ViSession gSession = 0;
cvmsg::LoopbackTransport* gLoop = nullptr;

const std::shared_ptr<const std::string>& payload() {
  static const auto data = [] {
    auto d = std::make_shared<std::string>(kTotal, 0);
    for (size_t i = 0; i < d->size(); ++i) (*d)[i] = static_cast<char>(i * 131 + (i >> 12));
    return std::shared_ptr<const std::string>(std::move(d));
  }();
  return data;
}

void BM_MemcpyCeiling(benchmark::State& state) {
  const std::string& source = *payload();
  std::vector<char> chunk(kChunk);
  for (auto _ : state) {
    for (size_t offset = 0; offset < kTotal; offset += kChunk) {
      std::memcpy(chunk.data(), source.data() + offset, kChunk);
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_MemcpyCeiling)->Unit(benchmark::kMillisecond);

void BM_ViRead64MiBIn1MiBChunks(benchmark::State& state) {
  setPerformanceBoost(static_cast<ViUInt16>(state.range(0)));
  std::vector<ViByte> chunk(kChunk);
  for (auto _ : state) {
    // One 64 MiB message with END on its last byte, shared, not copied: both
    // benches read the same bytes from the same place.
    gLoop->reply(payload());
    for (size_t offset = 0; offset < kTotal; offset += kChunk) {
      ViUInt32 count = 0;
      ViStatus status = viRead(gSession, chunk.data(), kChunk, &count);
      ViStatus expected = offset + kChunk == kTotal ? VI_SUCCESS : VI_SUCCESS_MAX_CNT;
      if (status != expected || count != kChunk) {
        state.SkipWithError("viRead did not return a full chunk");
        setPerformanceBoost(0);
        return;
      }
      benchmark::ClobberMemory();
    }
  }
  setPerformanceBoost(0);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_ViRead64MiBIn1MiBChunks)
    ->ArgName("level")
    ->Arg(0)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond);

// Formatting: 1000 doubles as one comma-separated message, written through
// the write buffer (flushed as it fills and at the final "\n") and read back
// through the read buffer. Per call and per value.
constexpr int kValues = 1000;

std::vector<double> values() {
  std::vector<double> v(kValues);
  for (int i = 0; i < kValues; ++i) v[i] = (i - 500) * 1.25 + i / 7.0;
  return v;
}

void perValue(benchmark::State& state) {
  state.counters["per_value"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kValues,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Printf1000Doubles(benchmark::State& state) {
  const std::vector<double> data = values();
  gLoop->recordSends(false);
  for (auto _ : state) {
    if (viPrintf(gSession, "%,1000f\n", data.data()) != VI_SUCCESS) {
      state.SkipWithError("viPrintf failed");
      break;
    }
  }
  gLoop->recordSends(true);
  perValue(state);
}
BENCHMARK(BM_Printf1000Doubles)->Unit(benchmark::kMicrosecond);

void BM_Scanf1000Doubles(benchmark::State& state) {
  const std::vector<double> data = values();
  std::vector<char> text(kValues * 64);
  viSPrintf(gSession, reinterpret_cast<ViPBuf>(text.data()), "%,1000f\n", data.data());
  const auto message = std::make_shared<const std::string>(text.data());
  // Each scan takes the whole message; the next starts on a fresh one.
  viSetAttribute(gSession, VI_ATTR_RD_BUF_OPER_MODE, VI_FLUSH_ON_ACCESS);
  // The text holds six decimals: what a first scan reads is what every scan must read.
  std::vector<double> expected(kValues), out(kValues);
  gLoop->reply(message);
  ViStatus first = viScanf(gSession, "%,1000lf", expected.data());
  for (auto _ : state) {
    gLoop->reply(message);
    ViStatus status = viScanf(gSession, "%,1000lf", out.data());
    if (first != VI_SUCCESS || status != VI_SUCCESS || out != expected ||
        std::fabs(expected.back() - data.back()) > 1e-6 ||
        std::fabs(expected[1] - data[1]) > 1e-6) {
      state.SkipWithError("viScanf did not read the values back");
      break;
    }
  }
  viSetAttribute(gSession, VI_ATTR_RD_BUF_OPER_MODE, VI_FLUSH_DISABLE);
  perValue(state);
}
BENCHMARK(BM_Scanf1000Doubles)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  BenchDaemon daemon;
  if (!daemon.up()) {
    fprintf(stderr, "msg_bench: cvvisad did not come up\n");
    return 1;
  }
  osCritCreate();
  auto transport = std::make_unique<cvmsg::LoopbackTransport>();
  gLoop = transport.get();
  auto* session = new cvmsg::MessageSession(nullptr, std::move(transport),
                                            cvmsg::Identity{VI_INTF_TCPIP, 0, "INSTR", "bench"});
  int code = 0;
  if (session->initObject() < 0 || session->addToViTable(&gSession, "bench", 0) < 0) {
    fprintf(stderr, "msg_bench: could not register the session\n");
    code = 1;
  } else {
    payload();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  viClose(gSession);
  return code;
}
