// visa-sim's instrument: what one connection talks to. It reads commands one
// per line ("\n", an optional "\r" before it), with case-insensitive headers
// in short or long form (WAV or WAVEFORM), and keeps the status registers, the
// error queue and the trigger count of that connection only.
//
// Threads: an Instrument belongs to the thread that serves its connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>

namespace visasim {

// Byte i of every waveform, binary or ASCII: (i * 131 + (i >> 12)) mod 256.
// The second term makes a block that lost or repeated a 4 KiB page differ
// from the right one, which a plain period-256 pattern would not show.
uint8_t patternByte(uint64_t i);

// Where answers go. A false return means the connection is gone or the
// simulator is stopping: the instrument then stops at once.
class Port {
 public:
  virtual ~Port() = default;
  virtual bool send(const char* data, size_t size) = 0;
  // Waits `ms` milliseconds.
  virtual bool pause(uint32_t ms) = 0;
};

class Instrument {
 public:
  // The largest block or value list WAV:DATA? and WAV:ASCII? give: the block
  // header has room for nine length digits.
  static constexpr uint64_t kMaxPoints = 999'999'999;
  // A longer line is dropped with a "Too much data" error.
  static constexpr size_t kMaxLine = 64u << 20;

  // `closable`: CLOSE ends the connection. A terminal cannot be hung up from
  // this side without losing its name, so there CLOSE forgets all state instead.
  Instrument(std::string identity, bool closable)
      : identity_(std::move(identity)), closable_(closable) {}

  // Takes bytes as they arrive and runs each complete command. False when the
  // connection is to close: CLOSE, or the port failed.
  bool receive(const char* data, size_t size, Port& port);

 private:
  enum class Outcome { kDone, kClose, kPortFailed };

  Outcome execute(std::string_view line, Port& port);
  void pushError(int code);
  uint8_t statusByte() const;
  void forgetState();

  // The armed one-shot misbehaviours are spent by the query that answers
  // next. False (with *muted unset) when the port failed during a DELAY.
  bool beginAnswer(Port& port, bool* muted, bool* withEnd);
  Outcome answer(Port& port, std::string_view text);
  Outcome answerBlock(Port& port, uint64_t size);
  Outcome answerAscii(Port& port, uint64_t count);

  std::string identity_;
  bool closable_;
  std::string pending_;      // bytes of a line not yet ended
  bool discarding_ = false;  // inside an overlong line, until its end
  std::deque<std::pair<int, const char*>> errors_;
  uint8_t esr_ = 0;
  uint8_t ese_ = 0;
  uint8_t sre_ = 0;
  uint64_t triggers_ = 0;
  uint32_t delayMs_ = 0;
  bool mute_ = false;
  bool noEnd_ = false;
  uint64_t lie_ = 0;
};

}  // namespace visasim
