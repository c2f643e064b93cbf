// The private hive of a driver test: the test framework directory that holds
// INSTR32.so and AUTOCF32.so, the product root, "VISAInfo" and the test's own
// keys. Needs CVTEST_FRAMEWORK_DIR.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace cvtestdrv {

// The product root key, without its closing bracket, for the test's own keys.
inline const std::string kOrsaRoot = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Orsa\\CurrentVersion";

// Replaces the hive at `path` in one step, so that a reader never sees half of it.
inline void writeHive(const std::string& path, const std::string& body,
                      const std::string& visaInfo = "",
                      const std::string& frameworkDir = CVTEST_FRAMEWORK_DIR) {
  std::string tmp = path + ".tmp";
  std::ofstream(tmp) << "Windows Registry Editor Version 5.00\n\n"
                     << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\VXIPNP_Alliance\\VXIPNP\\CurrentVersion]\n"
                     << "\"FrameworkPath\"=\"" << frameworkDir << "\"\n\n"
                     << kOrsaRoot << "]\n\n"
                     << kOrsaRoot << "\\VISAInfo]\n"
                     << visaInfo << "\n"
                     << body << "\n";
  std::rename(tmp.c_str(), path.c_str());
}

// The same, at the hive this run's CVVISA_REGISTRY names.
inline void writeHive(const std::string& body) { writeHive(getenv("CVVISA_REGISTRY"), body); }

}  // namespace cvtestdrv
