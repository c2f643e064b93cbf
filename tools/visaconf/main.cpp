// visaconf: edits the configuration hive (there is no registry editor on Linux).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Visaconf.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  visaconf::Output out;
  int code = visaconf::run(args, &out);
  std::fputs(out.text.c_str(), stdout);
  std::fputs(out.error.c_str(), stderr);
  return code;
}
