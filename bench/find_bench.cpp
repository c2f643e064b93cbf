// Cost of viFindRsrc("?*INSTR") over a configuration of 1,000 instruments on
// the test drivers (GPIB0 with its one instrument, GPIB1..GPIB20 with 30
// addresses each, TCPIP0 with 399 hosts), every name walked with viFindNext
// and the list closed. Every find rebuilds the resource list from the
// configuration first, as applications see it: the first find of a manager
// makes the resources, each later one reads the configuration again and
// finds them all known. The bench links libvisa.so like an application and
// starts its own cvvisad.
#include <benchmark/benchmark.h>

#include <string>

#include "driver_bench.h"
#include "visa.h"

namespace {

constexpr int kGpibBoards = 20;
constexpr int kGpibAddresses = 30;
constexpr int kHosts = 399;

std::string thousandInstruments() {
  std::string keys;
  for (int board = 1; board <= kGpibBoards; ++board) {
    std::string intf = kOrsaRootKey + "\\INTF" + std::to_string(board);
    keys += intf + "]\n\"VISAName\"=\"GPIB" + std::to_string(board) +
            "\"\n\"VISAIntfType\"=\"GPIB\"\n\n";
    for (int address = 1; address <= kGpibAddresses; ++address) {
      keys += intf + "\\" + std::to_string(address) + "::INSTR]\n\n";
    }
  }
  std::string lan = kOrsaRootKey + "\\INTF99";
  keys += lan + "]\n\"VISAName\"=\"TCPIP0\"\n\"VISAIntfType\"=\"TCPIP\"\n\n";
  for (int host = 0; host < kHosts; ++host) {
    keys += lan + "\\10.0." + std::to_string(host / 250) + "." + std::to_string(host % 250 + 1) +
            "::inst0::INSTR]\n\n";
  }
  return keys;
}

// One find: its count, every name walked, the list closed; false on failure.
bool findAll(ViSession rm, ViUInt32* found) {
  ViFindList list = VI_NULL;
  ViChar desc[VI_FIND_BUFLEN];
  if (viFindRsrc(rm, "?*INSTR", &list, found, desc) != VI_SUCCESS) return false;
  for (ViUInt32 i = 1; i < *found; ++i) viFindNext(list, desc);
  viClose(list);
  return true;
}

// Every find after the first: the resources are known.
void BM_FindAmongAThousandKnownInstruments(benchmark::State& state) {
  ViSession rm = VI_NULL;
  ViUInt32 found = 0;
  if (viOpenDefaultRM(&rm) != VI_SUCCESS || !findAll(rm, &found)) {
    state.SkipWithError("the first find failed");
    return;
  }
  for (auto _ : state) {
    if (!findAll(rm, &found)) {
      state.SkipWithError("viFindRsrc failed");
      break;
    }
  }
  state.counters["instruments"] = found;
  viClose(rm);
}
BENCHMARK(BM_FindAmongAThousandKnownInstruments)->Unit(benchmark::kMillisecond);

// The first find of a new manager, which makes the 1,000 resources (and their
// lock objects); closing the manager, which deletes them, is not timed.
void BM_FirstFindMakesAThousandInstruments(benchmark::State& state) {
  ViUInt32 found = 0;
  for (auto _ : state) {
    ViSession rm = VI_NULL;
    if (viOpenDefaultRM(&rm) != VI_SUCCESS || !findAll(rm, &found)) {
      state.SkipWithError("viFindRsrc failed");
      break;
    }
    state.PauseTiming();
    viClose(rm);
    state.ResumeTiming();
  }
  state.counters["instruments"] = found;
}
BENCHMARK(BM_FirstFindMakesAThousandInstruments)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  return runDriverBenchmarks(argc, argv, "absent", thousandInstruments());
}
