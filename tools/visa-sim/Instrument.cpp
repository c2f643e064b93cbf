/*
 * Simulates a message-based instrument on a byte stream. receive splits incoming bytes into
 * newline-ended lines, keeping a partial line in pending_ across calls and dropping overlong ones.
 * Each complete line goes to execute, which matches its header against kCommands, checks the
 * parameter, then changes state or answers through Port. Errors go through pushError into a
 * bounded queue and the event status register, which statusByte summarizes. Every answer passes
 * through beginAnswer, which consumes the one-shot DELAY, MUTE and NOEND settings, so each applies
 * only to the next answer.
 */
#include "Instrument.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace visasim {

namespace {

// Standard event status register bits.
constexpr uint8_t kEsrOperationComplete = 0x01;
// pushError picks one of these four by the error code's hundreds: -1xx command, -2xx execution,
// -3xx device, -4xx query.
constexpr uint8_t kEsrQueryError = 0x04;
constexpr uint8_t kEsrDeviceError = 0x08;
constexpr uint8_t kEsrExecutionError = 0x10;
constexpr uint8_t kEsrCommandError = 0x20;
// Status byte bits.
constexpr uint8_t kStbErrorQueue = 0x04;
// statusByte sets this when esr_ and ese_ share a bit, and sets kStbRequestService when the byte
// so far shares a bit with sre_.
constexpr uint8_t kStbEventSummary = 0x20;
constexpr uint8_t kStbRequestService = 0x40;

// Capacity of errors_; once it is full, a further error overwrites the last entry with -350
// instead of growing the queue.
constexpr size_t kMaxErrors = 16;
// One hour in milliseconds, the largest DELAY value parseNumber accepts.
constexpr uint64_t kMaxDelayMs = 3'600'000;
// Bytes per send for block and ASCII answers, and the capacity above which pending_ is released
// rather than cleared.
constexpr size_t kChunk = 64 * 1024;

// Codes not listed here get the generic text "Error".
const char* errorText(int code) {
  switch (code) {
    case -104:
      return "Data type error";
    case -108:
      return "Parameter not allowed";
    case -109:
      return "Missing parameter";
    case -113:
      return "Undefined header";
    case -222:
      return "Data out of range";
    case -223:
      return "Too much data";
    case -350:
      return "Queue overflow";
    default:
      return "Error";
  }
}

// ECHO and ECHO? both map to kEcho.
enum class Cmd {
  kIdn,
  kRst,
  kCls,
  kStb,
  kEsr,
  kEse,
  kEseQuery,
  kSre,
  kSreQuery,
  kOpc,
  kOpcQuery,
  kWai,
  kTrg,
  kTriggerCount,
  kEcho,
  kWaveData,
  kWaveAscii,
  kSystemError,
  kDelay,
  kMute,
  kClose,
  kLie,
  kNoEnd,
};

// How execute checks the text after the header: nothing allowed, a decimal number up to
// Entry::max, or free text passed on unchanged.
enum class Param { kNone, kNumber, kText };

struct Entry {
  // Upper case letters are the short form, the whole word the long form.
  const char* header;
  Cmd cmd;
  Param param;
  uint64_t max;  // for a number
};

// execute takes the first entry whose header matches; query and non-query forms need separate
// entries because headerMatches requires the trailing '?' to agree.
constexpr Entry kCommands[] = {
    {"*IDN?", Cmd::kIdn, Param::kNone, 0},
    {"*RST", Cmd::kRst, Param::kNone, 0},
    {"*CLS", Cmd::kCls, Param::kNone, 0},
    {"*STB?", Cmd::kStb, Param::kNone, 0},
    {"*ESR?", Cmd::kEsr, Param::kNone, 0},
    {"*ESE", Cmd::kEse, Param::kNumber, 255},
    {"*ESE?", Cmd::kEseQuery, Param::kNone, 0},
    {"*SRE", Cmd::kSre, Param::kNumber, 255},
    {"*SRE?", Cmd::kSreQuery, Param::kNone, 0},
    {"*OPC", Cmd::kOpc, Param::kNone, 0},
    {"*OPC?", Cmd::kOpcQuery, Param::kNone, 0},
    {"*WAI", Cmd::kWai, Param::kNone, 0},
    {"*TRG", Cmd::kTrg, Param::kNone, 0},
    {"TRIGger:COUNt?", Cmd::kTriggerCount, Param::kNone, 0},
    {"ECHO", Cmd::kEcho, Param::kText, 0},
    {"ECHO?", Cmd::kEcho, Param::kText, 0},
    {"WAVeform:DATA?", Cmd::kWaveData, Param::kNumber, Instrument::kMaxPoints},
    {"WAVeform:ASCii?", Cmd::kWaveAscii, Param::kNumber, Instrument::kMaxPoints},
    {"SYSTem:ERRor?", Cmd::kSystemError, Param::kNone, 0},
    {"DELAY", Cmd::kDelay, Param::kNumber, kMaxDelayMs},
    {"MUTE", Cmd::kMute, Param::kNone, 0},
    {"CLOSE", Cmd::kClose, Param::kNone, 0},
    {"LIE", Cmd::kLie, Param::kNumber, Instrument::kMaxPoints},
    {"NOEND", Cmd::kNoEnd, Param::kNone, 0},
};

// ASCII only, independent of locale.
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool sameLetters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return upper(x) == upper(y); });
}

// A node matches the whole pattern word or its leading run of characters that are not lower case,
// in any case: "TRIGger" accepts "trig" and "TRIGGER" but not "TRIGG". A pattern with no lower
// case letters, such as "*IDN", matches only in full.
bool nodeMatches(std::string_view pattern, std::string_view node) {
  if (sameLetters(pattern, node)) return true;
  size_t shortLength = 0;
  while (shortLength < pattern.size() &&
         !(pattern[shortLength] >= 'a' && pattern[shortLength] <= 'z')) {
    ++shortLength;
  }
  return sameLetters(pattern.substr(0, shortLength), node);
}

// Compares node by node, split on ':'; a leading ':' on the header is ignored, so ":wav:data?"
// matches "WAVeform:DATA?".
bool headerMatches(std::string_view pattern, std::string_view header) {
  if (header.starts_with(':')) header.remove_prefix(1);
  if (pattern.ends_with('?') != header.ends_with('?')) return false;
  if (header.ends_with('?')) {
    pattern.remove_suffix(1);
    header.remove_suffix(1);
  }
  while (true) {
    size_t p = pattern.find(':');
    size_t h = header.find(':');
    // One side running out of nodes first fails, so "WAV" does not match "WAVeform:DATA".
    if ((p == std::string_view::npos) != (h == std::string_view::npos)) return false;
    if (!nodeMatches(pattern.substr(0, p), header.substr(0, h))) return false;
    if (p == std::string_view::npos) return true;
    pattern.remove_prefix(p + 1);
    header.remove_prefix(h + 1);
  }
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Only spaces and tabs count as blanks.
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// 0 and *value when `text` is a decimal number up to `max`, else the error.
int parseNumber(std::string_view text, uint64_t max, uint64_t* value) {
  text = trimBlanks(text);
  if (text.empty()) return -109;
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return -104;
  // Results: -109 for empty text, -104 for a lone '+' or any non-digit (including '-'), -222 above
  // max. Once v exceeds max, later digits are only checked, never added, so v stays at most
  // max*10+9. With max 255, "2560" reaches 256 before its last digit and returns -222.
  uint64_t v = 0;
  bool tooBig = false;
  for (char c : text) {
    if (c < '0' || c > '9') return -104;
    if (v > max) {
      tooBig = true;
    } else {
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
  }
  if (tooBig || v > max) return -222;
  *value = v;
  return 0;
}

}  // namespace

// A deterministic byte for each position, so a reader can check any block: the low 8 bits of i*131
// plus i>>12. i=2 gives 262, which wraps to 6.
uint8_t patternByte(uint64_t i) { return static_cast<uint8_t>(i * 131 + (i >> 12)); }

// Lines may span calls. Returns false as soon as a line's outcome is not kDone, leaving the bytes
// after that line unprocessed.
bool Instrument::receive(const char* data, size_t size, Port& port) {
  size_t pos = 0;
  while (pos < size) {
    const char* newline = static_cast<const char*>(std::memchr(data + pos, '\n', size - pos));
    size_t end = newline ? static_cast<size_t>(newline - data) : size;
    // An overlong line is dropped up to its newline, even when that arrives in a later call.
    if (discarding_) {
      discarding_ = newline == nullptr;
      pos = end + 1;
      continue;
    }
    // Checked before buffering, so pending_ never grows past kMaxLine; -223 is reported once per
    // overlong line.
    if (pending_.size() + (end - pos) > kMaxLine) {
      // The rest of this line is dropped, however long it goes on.
      std::string().swap(pending_);
      pushError(-223);
      discarding_ = newline == nullptr;
      pos = end + 1;
      continue;
    }
    if (!newline) {
      pending_.append(data + pos, end - pos);
      break;
    }
    std::string_view line(data + pos, end - pos);
    // A line begun in an earlier call is joined here, so execute sees it whole.
    if (!pending_.empty()) {
      pending_.append(line);
      line = pending_;
    }
    // Strips one carriage return, so CRLF ends lines too.
    if (line.ends_with('\r')) line.remove_suffix(1);
    Outcome outcome = execute(line, port);
    // line may view pending_, so pending_ is reset only after execute; a buffer that grew past
    // kChunk is released so one long line does not keep its memory.
    if (pending_.capacity() > kChunk) {
      std::string().swap(pending_);
    } else {
      pending_.clear();
    }
    if (outcome != Outcome::kDone) return false;
    pos = end + 1;
  }
  return true;
}

// The header is the first run without blanks; the left-trimmed rest is the parameter. An unknown
// header gives -113 and an unexpected parameter -108; parseNumber supplies number errors. Each
// error returns kDone with no answer.
Instrument::Outcome Instrument::execute(std::string_view line, Port& port) {
  while (!line.empty() && isBlank(line.front())) line.remove_prefix(1);
  if (line.empty()) return Outcome::kDone;
  size_t headerEnd = 0;
  while (headerEnd < line.size() && !isBlank(line[headerEnd])) ++headerEnd;
  std::string_view header = line.substr(0, headerEnd);
  std::string_view rest = line.substr(headerEnd);
  while (!rest.empty() && isBlank(rest.front())) rest.remove_prefix(1);

  const Entry* entry = nullptr;
  for (const Entry& e : kCommands) {
    if (headerMatches(e.header, header)) {
      entry = &e;
      break;
    }
  }
  if (!entry) {
    pushError(-113);
    return Outcome::kDone;
  }
  uint64_t number = 0;
  if (entry->param == Param::kNone && !trimBlanks(rest).empty()) {
    pushError(-108);
    return Outcome::kDone;
  }
  if (entry->param == Param::kNumber) {
    if (int error = parseNumber(rest, entry->max, &number)) {
      pushError(error);
      return Outcome::kDone;
    }
  }

  switch (entry->cmd) {
    case Cmd::kIdn:
      return answer(port, identity_);
    // Clears the trigger count and one-shot settings but keeps the error queue, esr_, ese_ and
    // sre_; compare forgetState.
    case Cmd::kRst:
      triggers_ = 0;
      delayMs_ = 0;
      mute_ = false;
      noEnd_ = false;
      lie_ = 0;
      return Outcome::kDone;
    case Cmd::kCls:
      esr_ = 0;
      errors_.clear();
      return Outcome::kDone;
    case Cmd::kStb:
      return answer(port, std::to_string(statusByte()));
    // Reading the register clears it.
    case Cmd::kEsr: {
      uint8_t esr = esr_;
      esr_ = 0;
      return answer(port, std::to_string(esr));
    }
    case Cmd::kEse:
      ese_ = static_cast<uint8_t>(number);
      return Outcome::kDone;
    case Cmd::kEseQuery:
      return answer(port, std::to_string(ese_));
    case Cmd::kSre:
      // The request-service bit cannot enable itself.
      sre_ = static_cast<uint8_t>(number & ~kStbRequestService);
      return Outcome::kDone;
    case Cmd::kSreQuery:
      return answer(port, std::to_string(sre_));
    case Cmd::kOpc:
      esr_ |= kEsrOperationComplete;
      return Outcome::kDone;
    case Cmd::kOpcQuery:
      // Answers at once: each command finishes inside execute before the next line is read.
      return answer(port, "1");
    case Cmd::kWai:
      return Outcome::kDone;
    case Cmd::kTrg:
      ++triggers_;
      return Outcome::kDone;
    case Cmd::kTriggerCount:
      return answer(port, std::to_string(triggers_));
    case Cmd::kEcho:
      // Sends the parameter text as given, empty included.
      return answer(port, rest);
    case Cmd::kWaveData:
      // The announced length, number plus lie_, must not pass kMaxPoints; after LIE 10, a request
      // for kMaxPoints points fails with -222.
      if (number + lie_ > kMaxPoints) {
        pushError(-222);
        return Outcome::kDone;
      }
      return answerBlock(port, number);
    case Cmd::kWaveAscii:
      return answerAscii(port, number);
    case Cmd::kSystemError: {
      // Errors come out oldest first.
      if (errors_.empty()) return answer(port, "0,\"No error\"");
      auto [code, text] = errors_.front();
      errors_.pop_front();
      return answer(port, std::to_string(code) + ",\"" + text + "\"");
    }
    case Cmd::kDelay:
      delayMs_ = static_cast<uint32_t>(number);
      return Outcome::kDone;
    case Cmd::kMute:
      mute_ = true;
      return Outcome::kDone;
    case Cmd::kClose:
      // When not closable, CLOSE only resets state, as forgetState does, and the connection goes
      // on.
      if (closable_) return Outcome::kClose;
      forgetState();
      return Outcome::kDone;
    case Cmd::kLie:
      lie_ = number;
      return Outcome::kDone;
    case Cmd::kNoEnd:
      noEnd_ = true;
      return Outcome::kDone;
  }
  return Outcome::kDone;
}

// Codes outside -100 to -499 set no ESR bit but are still queued.
void Instrument::pushError(int code) {
  if (code <= -100 && code > -200) {
    esr_ |= kEsrCommandError;
  } else if (code <= -200 && code > -300) {
    esr_ |= kEsrExecutionError;
  } else if (code <= -300 && code > -400) {
    esr_ |= kEsrDeviceError;
  } else if (code <= -400 && code > -500) {
    esr_ |= kEsrQueryError;
  }
  if (errors_.size() < kMaxErrors) {
    errors_.emplace_back(code, errorText(code));
  } else {
    // A full queue keeps its oldest entries and says that it lost some.
    errors_.back() = {-350, errorText(-350)};
    esr_ |= kEsrDeviceError;
  }
}

// Resets everything *RST does, plus the error queue and all three registers.
void Instrument::forgetState() {
  errors_.clear();
  esr_ = 0;
  ese_ = 0;
  sre_ = 0;
  triggers_ = 0;
  delayMs_ = 0;
  mute_ = false;
  noEnd_ = false;
  lie_ = 0;
}

// Computed on each call, not stored: a queued error with esr_ 0x20 and ese_ 0x20 gives 0x24; sre_
// 0x04 then adds 0x40, giving 0x64.
uint8_t Instrument::statusByte() const {
  uint8_t stb = 0;
  if (!errors_.empty()) stb |= kStbErrorQueue;
  if (esr_ & ese_) stb |= kStbEventSummary;
  if (stb & sre_) stb |= kStbRequestService;
  return stb;
}

// Reads and resets the one-shot settings before any output, so each affects only the next answer,
// even when muted or when the pause fails. A muted answer skips the delay. Returns false only when
// port.pause fails.
bool Instrument::beginAnswer(Port& port, bool* muted, bool* withEnd) {
  uint32_t delay = delayMs_;
  *muted = mute_;
  *withEnd = !noEnd_;
  delayMs_ = 0;
  mute_ = false;
  noEnd_ = false;
  if (*muted) return true;
  return delay == 0 || port.pause(delay);
}

Instrument::Outcome Instrument::answer(Port& port, std::string_view text) {
  bool muted = false;
  bool withEnd = true;
  if (!beginAnswer(port, &muted, &withEnd)) return Outcome::kPortFailed;
  if (muted) return Outcome::kDone;
  std::string out(text);
  if (withEnd) out += '\n';
  return port.send(out.data(), out.size()) ? Outcome::kDone : Outcome::kPortFailed;
}

Instrument::Outcome Instrument::answerBlock(Port& port, uint64_t size) {
  // Header is '#', the digit count, then the length: 1000 bytes gives "#41000". The length
  // includes lie_, but only size bytes follow, so after LIE the header promises more than is sent.
  uint64_t announced = size + lie_;
  lie_ = 0;
  bool muted = false;
  bool withEnd = true;
  if (!beginAnswer(port, &muted, &withEnd)) return Outcome::kPortFailed;
  if (muted) return Outcome::kDone;
  std::string length = std::to_string(announced);
  std::string header = "#" + std::to_string(length.size()) + length;
  if (!port.send(header.data(), header.size())) return Outcome::kPortFailed;
  // With size 0 the buffer is empty and only the header "#10" and the end newline are sent.
  std::vector<char> chunk(static_cast<size_t>(std::min<uint64_t>(size, kChunk)));
  for (uint64_t offset = 0; offset < size;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(size - offset, chunk.size()));
    for (size_t k = 0; k < n; ++k) chunk[k] = static_cast<char>(patternByte(offset + k));
    if (!port.send(chunk.data(), n)) return Outcome::kPortFailed;
    offset += n;
  }
  if (withEnd && !port.send("\n", 1)) return Outcome::kPortFailed;
  return Outcome::kDone;
}

// Sends comma-separated decimal patternByte values. A flush happens once chunk reaches kChunk, and
// one value adds at most four characters past that, which the extra reserved bytes cover.
Instrument::Outcome Instrument::answerAscii(Port& port, uint64_t count) {
  bool muted = false;
  bool withEnd = true;
  if (!beginAnswer(port, &muted, &withEnd)) return Outcome::kPortFailed;
  if (muted) return Outcome::kDone;
  std::string chunk;
  chunk.reserve(kChunk + 8);
  for (uint64_t i = 0; i < count; ++i) {
    if (i > 0) chunk += ',';
    chunk += std::to_string(patternByte(i));
    if (chunk.size() >= kChunk) {
      if (!port.send(chunk.data(), chunk.size())) return Outcome::kPortFailed;
      chunk.clear();
    }
  }
  // With count 0 only the newline goes out, or nothing at all under NOEND.
  if (withEnd) chunk += '\n';
  if (!chunk.empty() && !port.send(chunk.data(), chunk.size())) return Outcome::kPortFailed;
  return Outcome::kDone;
}

}  // namespace visasim
