// Cost of reading a hive file whose one key holds many values, as the first
// registry call of a process (viOpenDefaultRM) parses it. Time per value
// should not grow with the count.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/reg_file.h"

namespace {

std::string hiveWithValues(int64_t count) {
  std::string text =
      "Windows Registry Editor Version 5.00\n\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Orsa\\CurrentVersion\\VisaDevices]\n";
  for (int64_t i = 0; i < count; ++i) {
    text += "\"Alias" + std::to_string(i) + "\"=\"TCPIP0::10.0." + std::to_string(i % 256) +
            ".1::INSTR\"\n";
  }
  return text;
}

void BM_ParseKeyWithManyValues(benchmark::State& state) {
  const std::string text = hiveWithValues(state.range(0));
  for (auto _ : state) {
    cvplat::RegDocument doc;
    std::string error;
    if (!cvplat::regParse(text, &doc, &error)) state.SkipWithError(error.c_str());
    cvplat::RegKeyNode root;
    cvplat::regApply(doc, &root);
    benchmark::DoNotOptimize(root.subkeys.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParseKeyWithManyValues)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
