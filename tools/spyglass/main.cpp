// spyglass: prints the VISA calls of every process on this machine as they run.
#include <csignal>
#include <cstdio>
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
  // No SA_RESTART: the loop's bounded waits notice the flag.
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A reader of our output that went away must not kill us before we switch
  // our flags off.
  signal(SIGPIPE, SIG_IGN);
  return spyglass::run(options, stdout, stderr, &stopRequested);
}
