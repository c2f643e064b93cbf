// Cost of the find-expression matcher alone: one compiled expression with
// brackets and repeats matched against 100,000 resource names (GPIB
// instruments on 100 boards, and as many LAN hosts), as a find over a large
// resource list would match them. No resource is given, so attribute
// conditions are not part of it. Also the cost of compiling and checking the
// expression.
#include <benchmark/benchmark.h>

#include <cctype>
#include <string>
#include <vector>

#include "rsrc/FrNode.h"

namespace {

constexpr int kNames = 100000;

const std::vector<std::string>& names() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> list;
    for (int i = 0; i < kNames / 2; ++i) {
      list.push_back("GPIB" + std::to_string(i % 100) + "::" + std::to_string(i / 100 % 31) +
                     "::" + std::to_string(i / 3100) + "::INSTR");
      list.push_back("TCPIP0::host-" + std::to_string(i) + ".lab.example::inst0::INSTR");
    }
    return list;
  }();
  return all;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

FrNode* compile(const std::string& expr) {
  FrNode* root = nullptr;
  const char* cursor = expr.c_str();
  if (FrNode::createTree(cursor, root) != VI_SUCCESS || !root || root->verify() != VI_SUCCESS) {
    delete root;
    return nullptr;
  }
  return root;
}

void matchAll(benchmark::State& state, const char* expression) {
  const std::string expr = upper(expression);
  FrNode* root = compile(expr);
  if (!root) {
    state.SkipWithError("the expression does not compile");
    return;
  }
  int selected = 0;
  for (auto _ : state) {
    selected = 0;
    for (const std::string& name : names()) {
      const char* cursor = name.c_str();
      if (root->match(cursor, nullptr) && *cursor == 0) ++selected;
    }
  }
  state.counters["selected"] = selected;
  state.counters["ns/name"] = benchmark::Counter(
      static_cast<double>(kNames),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  delete root;
}

void BM_MatchBracketsAndRepeats(benchmark::State& state) {
  matchAll(state, "GPIB[0-9]*::[1-9][0-9]*::?*INSTR");
}
BENCHMARK(BM_MatchBracketsAndRepeats)->Unit(benchmark::kMillisecond);

void BM_MatchAlternativesAndRepeats(benchmark::State& state) {
  matchAll(state, "(GPIB[0-9]+|TCPIP[0-9]+)::?*::INST[0-9]*::INSTR");
}
BENCHMARK(BM_MatchAlternativesAndRepeats)->Unit(benchmark::kMillisecond);

void BM_CompileAndCheck(benchmark::State& state) {
  const std::string expr = upper(
      "(GPIB[0-9]+|TCPIP[0-9]+)::?*INSTR{VI_ATTR_INTF_NUM == 0 && VI_ATTR_TMO_VALUE >= 2000}");
  for (auto _ : state) {
    FrNode* root = compile(expr);
    if (!root) {
      state.SkipWithError("the expression does not compile");
      break;
    }
    delete root;
  }
}
BENCHMARK(BM_CompileAndCheck);

}  // namespace

BENCHMARK_MAIN();
