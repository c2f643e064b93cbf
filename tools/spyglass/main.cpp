// spyglass: prints the VISA calls of every process on this machine as they run.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Spyglass.h"

namespace {

volatile sig_atomic_t stopRequested = 0;

void onSignal(int) { stopRequested = 1; }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  spyglass::Options options;
  std::string error;
  if (!spyglass::parseOptions(args, &options, &error)) {
    std::fprintf(stderr, "spyglass: %s\n%s", error.c_str(), spyglass::usage().c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(spyglass::usage().c_str(), stdout);
    return 0;
  }
  FILE* out = stdout;
  if (!options.output.empty()) {
    // Opened before any switch is set: a bad name changes nothing.
    int fd = open(options.output.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    out = fd >= 0 ? fdopen(fd, "a") : nullptr;
    if (!out) {
      std::fprintf(stderr, "spyglass: cannot open output file '%s': %s\n", options.output.c_str(),
                   std::strerror(errno));
      if (fd >= 0) close(fd);
      return 2;
    }
  }
  // No SA_RESTART: the loop's bounded waits notice the flag.
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A reader of our output that went away must not kill us before we switch
  // our flags off.
  signal(SIGPIPE, SIG_IGN);
  int result = spyglass::run(options, out, stderr, &stopRequested);
  if (out != stdout && std::fclose(out) != 0 && result == 0) {
    std::fprintf(stderr, "spyglass: writing '%s' failed: %s\n", options.output.c_str(),
                 std::strerror(errno));
    result = 1;
  }
  return result;
}
