// Cost of viOpen + viClose through the resource manager with the test
// drivers (INSTR32.so, AUTOCF32.so from the test framework directory):
//  - a resource the manager already knows (the list lookup, the driver's
//    session, its registration and destruction);
//  - a resource it has never seen: the auto-configuration probe, the driver's
//    resource creation and the resource's lock objects, every iteration on a
//    new name. The list grows by one resource per iteration, so the lookup
//    part of this figure grows slowly with the iteration count. A resource
//    lets go of its three named lock objects once it is no longer among the
//    few most recently idle, so descriptors do not grow with the count.
// The bench links libvisa.so like an application and starts its own cvvisad.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "driver_bench.h"
#include "visa.h"

namespace {

void BM_OpenCloseKnownResource(benchmark::State& state) {
  ViSession rm = VI_NULL;
  if (viOpenDefaultRM(&rm) != VI_SUCCESS) {
    state.SkipWithError("viOpenDefaultRM failed");
    return;
  }
  for (auto _ : state) {
    ViSession vi = VI_NULL;
    if (viOpen(rm, "GPIB0::7::INSTR", VI_NULL, 0, &vi) != VI_SUCCESS) {
      state.SkipWithError("viOpen failed");
      break;
    }
    viClose(vi);
  }
  viClose(rm);
}
BENCHMARK(BM_OpenCloseKnownResource);

void BM_OpenCloseNewResourceThroughTheDriver(benchmark::State& state) {
  ViSession rm = VI_NULL;
  if (viOpenDefaultRM(&rm) != VI_SUCCESS) {
    state.SkipWithError("viOpenDefaultRM failed");
    return;
  }
  unsigned n = 0;
  char name[64];
  for (auto _ : state) {
    ++n;
    std::snprintf(name, sizeof name, "TCPIP0::10.%u.%u.%u::INSTR", (n >> 16) & 255, (n >> 8) & 255,
                  n & 255);
    ViSession vi = VI_NULL;
    ViStatus status = viOpen(rm, name, VI_NULL, 0, &vi);
    if (status != VI_SUCCESS) {
      char text[128];
      std::snprintf(text, sizeof text, "viOpen of %s: 0x%08x", name, static_cast<unsigned>(status));
      state.SkipWithError(text);
      break;
    }
    viClose(vi);
  }
  // Closing the manager deletes every resource made above.
  viClose(rm);
}
BENCHMARK(BM_OpenCloseNewResourceThroughTheDriver)->Iterations(2000);

}  // namespace

int main(int argc, char** argv) { return runDriverBenchmarks(argc, argv, "present"); }
