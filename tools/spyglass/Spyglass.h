// spyglass: the trace viewer. It switches API tracing on, reads the trace
// pipe's messages (UTF-16 XML, one per traced call entry or exit) and prints
// them, as XML or as short readable lines.
//
// The pipe's memory is public: any local user may write anything there. A
// message is decoded within the bytes the reader copied out, whatever its
// length says, and printed on one line whatever it holds.
//
// Threads: one; run() owns the pipe and the control block for its process.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace spyglass {

struct Options {
  bool xml = false;
  bool enable = true;      // switch tracing of VISA calls on (and off again at exit)
  int64_t count = -1;      // stop after this many messages; -1: never
  int64_t timeoutMs = -1;  // stop after this long without a message; -1: never
  bool help = false;
  std::string output;                  // append to this file; empty: the `out` stream
  std::vector<int64_t> pids;           // only these processes; empty: all
  std::vector<std::string> functions;  // only calls of these functions; empty: all
};

// False with a message for a bad command line.
bool parseOptions(const std::vector<std::string>& args, Options* options, std::string* error);
std::string usage();

// The message's UTF-16LE bytes as UTF-8, up to the first NUL character or the
// end: a trailing odd byte is dropped, a lone surrogate becomes U+FFFD, and a
// control character (other than tab) becomes a character reference, so that
// the text is one line and cannot steer a terminal.
std::string decodeMessage(const uint8_t* bytes, size_t size);

// Exit messages carry no function name; the viewer pairs each with its entry
// by process, thread and Timestamp. Bounded: a flood of entries without exits
// (a hostile writer) forgets the oldest.
class Pairing {
 public:
  void entered(const std::string& key, const std::string& method);
  // The entry's method name, forgotten once used; empty when none.
  std::string exited(const std::string& key);

 private:
  static constexpr size_t kMaxOpen = 4096;
  std::vector<std::pair<std::string, std::string>> open_;
};

// The readable line of one message: `clock`, process, thread, "> " and the
// method with its parameters on entry, "< " and the method with its status
// and elapsed time on exit (the method's name from `pairing` when the message
// has none). A message that is not a method message is shown as "? " and its
// text.
std::string readableLine(const std::string& message, const std::string& clock,
                         Pairing* pairing = nullptr);

// Decides which messages the viewer shows: those of the processes and
// functions asked for (any, for a list left empty). An exit passes exactly
// when its entry did, paired as readableLine pairs them; a message that is no
// method message passes only when nothing is filtered.
class Filter {
 public:
  explicit Filter(const Options& options);
  bool pass(const std::string& message);

 private:
  bool functionWanted(const std::string& methodName) const;

  std::vector<int64_t> pids_;
  std::vector<std::string> functions_;  // lower case, without a "VISA::" prefix
  Pairing pairing_;
};

// Local wall-clock time of day, "HH:MM:SS.mmm".
std::string clockNow();

// The viewer's loop. Prints each message as a line to `out`; returns 0 when it
// stopped by count, timeout or `*stop` (set from a signal handler), non-zero
// when the pipe or the control block could not be had.
int run(const Options& options, FILE* out, FILE* err, volatile sig_atomic_t* stop);

}  // namespace spyglass
