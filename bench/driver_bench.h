// For benchmarks that reach the test drivers of tests/drivers: a hive with
// one GPIB0::7::INSTR resource on them (and whatever keys a bench adds), and
// a main that runs the benchmarks against a private cvvisad. Needs
// CVTEST_FRAMEWORK_DIR.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench_daemon.h"

inline const std::string kOrsaRootKey =
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Orsa\\CurrentVersion";

// `autocf`: what the test auto-configuration driver answers ("present" or
// "absent"); `moreKeys`: more of the hive, in its text form.
inline void writeDriverHive(const char* autocf, const std::string& moreKeys = "") {
  std::string path = getenv("CVVISA_REGISTRY");
  std::string answer = path + ".autocf";
  std::ofstream(answer) << autocf << "\n";
  setenv("CVTEST_AUTOCF_ANSWER", answer.c_str(), 1);
  const std::string& root = kOrsaRootKey;
  std::ofstream(path) << "Windows Registry Editor Version 5.00\n\n"
                      << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\VXIPNP_Alliance\\VXIPNP\\CurrentVersion]\n"
                      << "\"FrameworkPath\"=\"" << CVTEST_FRAMEWORK_DIR << "\"\n\n"
                      << root << "\\INTF0]\n\"VISAName\"=\"GPIB0\"\n\"VISAIntfType\"=\"GPIB\"\n\n"
                      << root << "\\INTF0\\7::INSTR]\n\n"
                      << moreKeys;
}

inline int runDriverBenchmarks(int argc, char** argv, const char* autocf,
                               const std::string& moreKeys = "") {
  BenchDaemon daemon;
  if (!daemon.up()) {
    std::fprintf(stderr, "cvvisad did not start\n");
    return 1;
  }
  writeDriverHive(autocf, moreKeys);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
