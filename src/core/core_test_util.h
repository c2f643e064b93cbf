// Helpers shared by the core tests: the private hive's VISAInfo values and the
// event log that errLog writes to in tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/DumpDev.h"
#include "platform/win32.h"
#include "support/child_process.h"
#include "support/daemon_fixture.h"

namespace coretest {

// Replaces this run's hive with a VISAInfo section that sends the log to the
// event log file, plus `extra` lines ("\"Name\"=dword:..."). The log
// destination is read once per process, so this runs before anything logs.
inline void writeVisaInfo(const std::string& extra = "") {
  std::remove(getenv("CVVISA_REGISTRY"));
  std::string path = cvtest::scratchDir() + "/core_fixture.reg";
  std::ofstream(path) << "Windows Registry Editor Version 5.00\n\n"
                      << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Orsa\\CurrentVersion\\VISAInfo]\n"
                      << "\"Logging\"=\"EVENTVIEWER\"\n"
                      << extra;
  std::string error;
  ASSERT_EQ(cvplat::regImportFile(path, &error), LSTATUS(ERROR_SUCCESS)) << error;
}

// The last line of the event log, without its newline; empty when there is none.
inline std::string lastEventLogLine() {
  const char* path = getenv("CVVISA_EVENTLOG");
  std::ifstream in(path ? path : "");
  std::string line, last;
  while (std::getline(in, line)) last = line;
  return last;
}

inline bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The lines `write` prints on a DumpDev that starts at `indent`; checks that
// the level is back where it started.
inline std::vector<std::string> dumpLines(const std::function<void(DumpDev*)>& write,
                                          ViInt32 indent = 0) {
  char* text = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&text, &size);
  {
    DumpDev dev(stream);
    dev.indent = indent;
    write(&dev);
    EXPECT_EQ(dev.indent, indent) << "the dump did not restore its level";
  }
  fclose(stream);
  std::vector<std::string> lines;
  std::istringstream in(std::string(text, size));
  free(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// An address as the dump prints it.
inline std::string ptr(const void* address) {
  char text[32];
  snprintf(text, sizeof text, "%p", address);
  return text;
}

// Installs the logging hive before the first test of the binary.
class LoggingEnvironment : public testing::Environment {
 public:
  void SetUp() override { writeVisaInfo(); }
};

}  // namespace coretest
