// The commands of visaconf, callable without a process so that tests can run them.
#pragma once

#include <string>
#include <vector>

namespace visaconf {

struct Output {
  std::string text;   // standard output
  std::string error;  // standard error
};

// Runs one command line (without the program name). Returns the exit code:
// 0 success, 1 the command failed, 2 the command line is wrong.
int run(const std::vector<std::string>& args, Output* out);

}  // namespace visaconf
