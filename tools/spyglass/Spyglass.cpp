/*
 * Implements the trace viewer. run() opens the trace pipe and its control block, sets the trace
 * switches, then loops on bounded waits until a stop signal, the message count or the idle timeout
 * ends it. Each message's UTF-16LE bytes go through decodeMessage, then Filter::pass, and are then
 * printed either as XML or through readableLine, which parses the opening tags with openingTags
 * and formats an entry or an exit. Exit messages lack a function name, so Pairing remembers
 * entries keyed by process, thread and timestamp. The Filter holds one Pairing and the loop
 * another, and each pairs on its own. On leaving the loop the viewer flag is cleared before
 * readDone releases a waiting writer, and the switch bits the viewer set are put back as they were
 * found.
 */
#include "Spyglass.h"

#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "os/StatusDesc.h"
#include "rsrc/NameTables.h"
#include "trace/TracePipe.h"
#include "trace/TraceStatus.h"
#include "visa.h"

namespace spyglass {

namespace {

// The mask bits the viewer sets: tracing, viewer reading, VISA calls.
constexpr uint32_t kTracingBit = 0x80000000u;
constexpr uint32_t kViewerBit = 0x40000000u;
constexpr uint32_t kVisaCallsBit = 0x8u;
// The union is what run() sets on entry and what it restores from `before` at exit; bits outside
// it stay as other users left them.
constexpr uint32_t kOurBits = kTracingBit | kViewerBit | kVisaCallsBit;
// How long one wait lasts, so that a signal is noticed soon.
constexpr int64_t kSliceMs = 100;
// Largest value --pid accepts: 2147483647 passes and 2147483648 is rejected, as the option test
// checks.
constexpr int64_t kMaxPid = 0x7FFFFFFF;

// Accepts only plain decimal digits, so a sign, a unit suffix such as "10ms" or an empty string
// fails. The 18-digit cap keeps strtoll below the int64_t limit, so twenty nines are rejected
// before any conversion. On failure *value is left untouched.
bool parseCount(const std::string& text, int64_t* value) {
  if (text.empty() || text.size() > 18) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  *value = std::strtoll(text.c_str(), nullptr, 10);
  return true;
}

// Appends one code point as UTF-8, except that C0 controls other than tab, and DEL, become
// hexadecimal character references: LF becomes "&#xA;", so output stays on one line and escape
// sequences never reach a terminal. The four-byte branch relies on code staying within U+10FFFF,
// which decodeMessage's surrogate arithmetic keeps.
void appendUtf8(std::string* out, uint32_t code) {
  if (code < 0x20 && code != '\t') {
    char ref[8];
    // A code below 0x20 needs at most two hex digits, so "&#x1F;" and its NUL fit in the buffer.
    snprintf(ref, sizeof ref, "&#x%X;", code);
    *out += ref;
  } else if (code == 0x7F) {
    *out += "&#x7F;";
  } else if (code < 0x80) {
    *out += static_cast<char>(code);
  } else if (code < 0x800) {
    *out += static_cast<char>(0xC0 | (code >> 6));
    *out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    *out += static_cast<char>(0xE0 | (code >> 12));
    *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (code >> 18));
    *out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// One tag of a message: its name and attributes in order.
struct Tag {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;

  // A linear search returns the first attribute with that key, so a duplicated attribute yields
  // its first value. It returns null when the attribute is absent, which lets callers tell a
  // missing attribute from an empty one.
  const std::string* find(const char* key) const {
    for (const auto& [k, v] : attributes) {
      if (k == key) return &v;
    }
    return nullptr;
  }
  // Empty for a missing attribute, so formatting code can concatenate without checks.
  std::string get(const char* key) const {
    const std::string* value = find(key);
    return value ? *value : std::string();
  }
};

// Replaces only the four named entities listed; anything else beginning with '&', numeric
// references included, is copied as it stands. Example: "R&amp;D" becomes "R&D".
std::string unescape(const std::string& text) {
  static const std::pair<const char*, char> kEntities[] = {
      {"&quot;", '"'}, {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}};
  std::string out;
  for (size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '&') {
      for (const auto& [entity, c] : kEntities) {
        size_t n = std::strlen(entity);
        if (text.compare(i, n, entity) == 0) {
          out += c;
          i += n;
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

// The opening tags of the message, in order; parsing ends at the first
// thing that is not well formed.
std::vector<Tag> openingTags(const std::string& text) {
  std::vector<Tag> tags;
  size_t i = 0;
  // Each '<' starts a tag. Closing tags ("</") are skipped, but self-closing tags still count,
  // because the name loop also stops at '/'.
  while ((i = text.find('<', i)) != std::string::npos) {
    ++i;
    if (i < text.size() && text[i] == '/') continue;
    Tag tag;
    while (i < text.size() && text[i] != ' ' && text[i] != '>' && text[i] != '/') {
      tag.name += text[i++];
    }
    for (;;) {
      while (i < text.size() && text[i] == ' ') ++i;
      // Running off the end inside a tag drops that unfinished tag and keeps the ones before it.
      if (i >= text.size()) return tags;
      if (text[i] == '>' || text[i] == '/') break;
      size_t eq = text.find('=', i);
      // Attributes must be name="value"; anything else, or a missing closing quote, ends parsing
      // and returns only the complete tags so far. A message cut mid-attribute therefore has no
      // method tag and is shown as "?".
      if (eq == std::string::npos || eq + 1 >= text.size() || text[eq + 1] != '"') return tags;
      size_t close = text.find('"', eq + 2);
      if (close == std::string::npos) return tags;
      // The name is the text from the current position up to '='. The value is unescaped here, so
      // stored attributes hold plain text.
      tag.attributes.emplace_back(text.substr(i, eq - i),
                                  unescape(text.substr(eq + 2, close - eq - 2)));
      i = close + 1;
    }
    tags.push_back(std::move(tag));
  }
  return tags;
}

// The index of the message's method tag; tags.size() when it has none.
size_t methodTag(const std::vector<Tag>& tags) {
  // Finds the first tag whose name starts with "Method_" (rfind at position 0 is a prefix test),
  // such as Method_Enter, Method_Exit or Method_Error. The plain "Method" wrapper tag does not
  // match.
  size_t method = 0;
  while (method < tags.size() && tags[method].name.rfind("Method_", 0) != 0) ++method;
  return method;
}

// Exits and entries are paired on this.
std::string pairingKey(const Tag& method) {
  // Process 9, thread 1, stamp 100 gives "9/1/100". Missing attributes give empty fields, so
  // messages lacking all three share the key "//".
  return method.get("ProcessID") + "/" + method.get("ThreadID") + "/" + method.get("Timestamp");
}

// "viread" for "VISA::viRead" and for "viRead".
std::string functionKey(const std::string& name) {
  // Everything after the last "::" is kept, so "VISA::" gives an empty key, which functionWanted
  // never matches.
  size_t colons = name.rfind("::");
  std::string out = colons == std::string::npos ? name : name.substr(colons + 2);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Builds "name=value" for each Parameter tag from `first` on, joined by ", ". A parameter's values
// are the Element tags directly following it: one element prints bare, several print in brackets
// separated by spaces, and none prints nothing after '='. A BinHexValue is preferred to Value and
// marked with '#', e.g. "buf=#2a49".
std::string parameterText(const std::vector<Tag>& tags, size_t first) {
  std::string out;
  for (size_t i = first; i < tags.size(); ++i) {
    if (tags[i].name != "Parameter") continue;
    if (!out.empty()) out += ", ";
    out += tags[i].get("Name") + "=";
    std::string values;
    size_t elements = 0;
    for (size_t j = i + 1; j < tags.size() && tags[j].name == "Element"; ++j, ++elements) {
      if (elements) values += ' ';
      const std::string* hex = tags[j].find("BinHexValue");
      values += hex ? "#" + *hex : tags[j].get("Value");
    }
    out += elements > 1 ? "[" + values + "]" : values;
    // The message carries numbers only; an attribute is far easier to read by name.
    const std::string name = tags[i].get("Name");
    if (elements == 1 && (name == "attribute" || name == "attrName") && !values.empty()) {
      char* end = nullptr;
      // The symbol is added only when the whole value is decimal, fits in 32 bits and the table
      // knows it. Otherwise the number stands alone, as for "attrName=7" in the test.
      unsigned long long id = std::strtoull(values.c_str(), &end, 10);
      const char* symbol = *end == '\0' && id <= 0xFFFFFFFFull
                               ? lookupDisplayName(static_cast<ViUInt32>(id), kDisplayAttribute, false)
                               : "";
      if (*symbol) out += std::string(" ") + symbol;
    }
  }
  return out;
}

// "VI_ERROR_TMO" for the code of VI_ERROR_TMO; empty for a code the table
// does not know.
std::string statusSymbol(ViStatus status) {
  // Keeps the description text before its first colon, or the whole text if there is no colon. A
  // status the table does not report as found gives an empty string, so readableLine prints no
  // symbol.
  int found = 0;
  const char* text = statusDescription(status, &found);
  if (!found || !text) return {};
  const char* colon = std::strchr(text, ':');
  return colon ? std::string(text, colon) : std::string(text);
}

// A duration in nanoseconds, as the message writes it ("2.58838e+06"), in
// the unit that reads best; text that is no number is shown as it is.
std::string duration(const std::string& nanoseconds) {
  char* end = nullptr;
  double ns = std::strtod(nanoseconds.c_str(), &end);
  // Rejects text with no number, trailing characters, negatives, NaN (the negated >= test fails
  // for it) and values above 1e18. These are shown as given with " ns", e.g. "soon ns".
  if (end == nanoseconds.c_str() || *end != '\0' || !(ns >= 0) || ns > 1e18) {
    return nanoseconds + " ns";
  }
  char text[32];
  // %.3g keeps three significant digits in the chosen unit: 1234 ns prints "1.23 us", 2e+06 prints
  // "2 ms", 3.5e+09 prints "3.5 s", and 512 stays "512 ns".
  if (ns < 1e3) {
    snprintf(text, sizeof text, "%.0f ns", ns);
  } else if (ns < 1e6) {
    snprintf(text, sizeof text, "%.3g us", ns / 1e3);
  } else if (ns < 1e9) {
    snprintf(text, sizeof text, "%.3g ms", ns / 1e6);
  } else {
    snprintf(text, sizeof text, "%.3g s", ns / 1e9);
  }
  return text;
}

}  // namespace

// Each option line starts with two spaces, then the option and a space. The help test searches for
// exactly that shape, so keep it when adding an option.
std::string usage() {
  return "usage: spyglass [--xml] [--no-enable] [--count N] [--timeout MS] [--output FILE]\n"
         "                [--pid N]... [--function NAME]... [--help]\n"
         "Prints the VISA calls of every process on this machine as they are made.\n"
         "  --xml            each message as its XML text (UTF-8), one per line\n"
         "  --no-enable      read only: leave the trace switches as they are\n"
         "  --count N        stop after N messages shown\n"
         "  --timeout MS     stop after MS milliseconds without a message shown\n"
         "  --output FILE    append the lines to FILE (created 0644) instead of stdout\n"
         "  --pid N          only calls made by process N (may be repeated)\n"
         "  --function NAME  only calls of function NAME, e.g. viRead, any case (may be repeated)\n"
         "  --help           this text\n"
         "Without --xml each call shows as two lines: '>' on entry with its arguments,\n"
         "'<' on return with its status and elapsed time. SIGINT and SIGTERM stop it;\n"
         "it then puts the trace switches it changed back as it found them.\n"
         "Example: spyglass --function viRead --function viWrite --pid 4242 --output io.log\n";
}

// Arguments are processed left to right and may repeat. Later --count, --timeout or --output
// values replace earlier ones, while --pid and --function accumulate. A value is always the next
// argument, whatever it looks like, so "--pid --xml" fails only on the number check. On the first
// error it returns false with *options partly filled.
bool parseOptions(const std::vector<std::string>& args, Options* options, std::string* error) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--xml") {
      options->xml = true;
    } else if (a == "--no-enable") {
      options->enable = false;
    } else if (a == "--help" || a == "-h") {
      options->help = true;
    } else if (a == "--count" || a == "--timeout") {
      // Both options share parseCount, so both accept 0; --count 0 makes run() skip its loop
      // entirely.
      int64_t* target = a == "--count" ? &options->count : &options->timeoutMs;
      if (i + 1 >= args.size() || !parseCount(args[i + 1], target)) {
        *error = a + " needs a non-negative number";
        return false;
      }
      ++i;
    } else if (a == "--pid") {
      int64_t pid = 0;
      if (i + 1 >= args.size() || !parseCount(args[i + 1], &pid) || pid <= 0 || pid > kMaxPid) {
        *error = "--pid needs a process id (a positive number)";
        return false;
      }
      options->pids.push_back(pid);
      ++i;
    } else if (a == "--function" || a == "--output") {
      if (i + 1 >= args.size() || args[i + 1].empty()) {
        *error = a + (a == "--output" ? " needs a file name" : " needs a function name");
        return false;
      }
      if (a == "--output") {
        options->output = args[i + 1];
      } else {
        options->functions.push_back(args[i + 1]);
      }
      ++i;
    } else {
      *error = "unknown argument '" + a + "'";
      return false;
    }
  }
  return true;
}

// Reads 16-bit units low byte first. A high surrogate followed by a low one combines into one code
// point. Example: D83D DE00 gives 0x3D<<10 = 0xF400, plus 0x200, plus 0x10000, which is U+1F600.
std::string decodeMessage(const uint8_t* bytes, size_t size) {
  std::string out;
  size_t units = size / 2;
  auto unit = [&](size_t i) {
    return static_cast<uint32_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  };
  for (size_t i = 0; i < units; ++i) {
    uint32_t c = unit(i);
    // The first NUL ends the message; bytes after it in the copied buffer are never shown.
    if (c == 0) break;
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < units) {
      uint32_t low = unit(i + 1);
      if (low >= 0xDC00 && low < 0xE000) {
        appendUtf8(&out, 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    // A high surrogate with no low one after it, or a low surrogate on its own, reaches here and
    // becomes U+FFFD.
    if (c >= 0xD800 && c < 0xE000) c = 0xFFFD;
    appendUtf8(&out, c);
  }
  return out;
}

// When the list is full, the oldest entry (the front) is dropped, so it never grows beyond
// kMaxOpen. Duplicate keys are stored side by side.
void Pairing::entered(const std::string& key, const std::string& method) {
  if (open_.size() >= kMaxOpen) open_.erase(open_.begin());
  open_.emplace_back(key, method);
}

std::string Pairing::exited(const std::string& key) {
  // Searches from the newest, so when two open entries share a key the latest is used first. The
  // reverse iterator's std::next(it).base() is the forward iterator to the same element, which
  // erase needs.
  for (auto it = open_.rbegin(); it != open_.rend(); ++it) {
    if (it->first == key) {
      std::string method = std::move(it->second);
      open_.erase(std::next(it).base());
      return method;
    }
  }
  return {};
}

// Without a pairing, an exit prints the name the message carries, such as "VISA::".
std::string readableLine(const std::string& message, const std::string& clock, Pairing* pairing) {
  std::vector<Tag> tags = openingTags(message);
  size_t method = methodTag(tags);
  if (method == tags.size()) return clock + " ? " + message;
  const Tag& m = tags[method];
  std::string line = clock + " pid " + m.get("ProcessID") + " tid " + m.get("ThreadID") + " ";
  std::string address = m.get("Address");
  std::string key = pairingKey(m);
  std::string name = m.get("MethodName");
  if (m.name == "Method_Enter") {
    if (pairing) pairing->entered(key, name);
    line += "> " + name + "(" + parameterText(tags, method + 1) + ")";
  } else {
    // Only an exit whose name ends in ':' (a bare prefix like "VISA::") consults the pairing. That
    // consumes the entry, so a second exit with the same key keeps the bare name, as the pairing
    // test shows.
    if (pairing && !name.empty() && name.back() == ':') {
      std::string entered = pairing->exited(key);
      if (!entered.empty()) name = entered;
    }
    std::string status = m.get("HRESULT");
    line += "< " + name + " =";
    if (!status.empty()) {
      // HRESULT is decimal text and may be negative; it is printed as 32-bit hex, so -1073807346
      // becomes 0xBFFF000E. Text that is not a number converts to 0.
      auto value = static_cast<ViStatus>(std::strtoll(status.c_str(), nullptr, 10));
      char hex[16];
      snprintf(hex, sizeof hex, " 0x%08X", static_cast<unsigned>(value));
      line += hex;
      std::string symbol = statusSymbol(value);
      if (!symbol.empty()) line += " " + symbol;
    }
    // Every method tag other than Method_Enter takes this branch; Method_Error is formatted as an
    // exit with "(error)" added.
    if (m.name == "Method_Error") line += " (error)";
    std::string elapsed = m.get("ElapsedNS");
    if (!elapsed.empty()) line += " in " + duration(elapsed);
  }
  if (!address.empty()) line += " [" + address + "]";
  return line;
}

// Function names are normalised once here, so pass() compares lower-case keys without a prefix.
Filter::Filter(const Options& options) : pids_(options.pids) {
  for (const std::string& f : options.functions) functions_.push_back(functionKey(f));
}

bool Filter::functionWanted(const std::string& methodName) const {
  std::string key = functionKey(methodName);
  return !key.empty() && std::find(functions_.begin(), functions_.end(), key) != functions_.end();
}

// With no filters every message passes, non-method ones included, and no entries are remembered.
// With any filter, a message without a method tag fails.
bool Filter::pass(const std::string& message) {
  if (pids_.empty() && functions_.empty()) return true;
  std::vector<Tag> tags = openingTags(message);
  size_t method = methodTag(tags);
  if (method == tags.size()) return false;
  const Tag& m = tags[method];
  if (!pids_.empty()) {
    std::string pid = m.get("ProcessID");
    bool found = false;
    // Compares decimal text, so the ProcessID must read exactly as std::to_string writes the
    // number: "77" does not match 7, and an empty ProcessID matches nothing.
    for (int64_t p : pids_) found = found || pid == std::to_string(p);
    if (!found) return false;
  }
  if (functions_.empty()) return true;
  std::string key = pairingKey(m);
  std::string name = m.get("MethodName");
  if (m.name == "Method_Enter") {
    // Only entries that pass are remembered: an exit that finds its entry passes.
    if (!functionWanted(name)) return false;
    // Entries rejected by the pid check never reach here, so their exits cannot pass through the
    // pairing either.
    pairing_.entered(key, name);
    return true;
  }
  // An exit consumes its entry here. A second exit with the same key then falls back to its own
  // name, which for a bare "VISA::" is an empty key and fails.
  if (!pairing_.exited(key).empty()) return true;
  return functionWanted(name);
}

std::string clockNow() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  struct tm local;
  time_t seconds = now.tv_sec;
  char text[32] = "??:??:??";
  if (localtime_r(&seconds, &local)) strftime(text, sizeof text, "%H:%M:%S", &local);
  char out[48];
  snprintf(out, sizeof out, "%s.%03d", text, static_cast<int>(now.tv_usec / 1000));
  return out;
}

// Also returns 1 when writing the output fails for a reason other than a broken pipe, or when a
// wait fails.
int run(const Options& options, FILE* out, FILE* err, volatile sig_atomic_t* stop) {
  TracePipe* pipe = TracePipe::CreateInstance();
  if (!pipe || !TraceStatus::ensureOpen() || !TraceStatus::block()) {
    fprintf(err, "spyglass: cannot open the trace pipe and control block (is cvvisad running?)\n");
    return 1;
  }
  ViUInt32 before = 0;
  // The switches are read before they are set, so that exit can restore this process's bits to
  // these values. With --no-enable only the viewer flag is raised and the switches are never
  // written.
  if (options.enable) {
    TraceStatus::getAttribute(VI_CVATTR_TRACE, &before);
    TraceStatus::setAttribute(VI_CVATTR_TRACE, before | kOurBits);
  } else {
    TraceStatus::setViewerFlag(1);
  }

  // Said once the switches are set (and their mutex released), so that a
  // script knows from here on calls reach it.
  fprintf(err, "spyglass: reading the trace pipe%s\n",
          options.enable ? "; tracing of VISA calls is on" : "");
  fflush(err);

  // One buffer of the pipe's full data size is reused for every message.
  std::vector<uint8_t> buffer(TracePipe::kDataBytes);
  Pairing pairing;
  Filter filter(options);
  int64_t seen = 0;
  // Idle time is measured, not summed from waits: messages filtered out end
  // waits without resetting it.
  auto lastShown = std::chrono::steady_clock::now();
  auto idleMs = [&lastShown] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 lastShown)
        .count();
  };
  bool toldOff = false;
  int result = 0;
  // A count of -1 never stops the loop. `seen` counts only printed lines, so filtered messages do
  // not use up --count.
  while (!*stop && (options.count < 0 || seen < options.count)) {
    int64_t slice = kSliceMs;
    if (options.timeoutMs >= 0) {
      if (idleMs() >= options.timeoutMs) break;
      // The wait is shortened so the deadline is not overshot: a 250 ms timeout with 200 ms idle
      // gives a 50 ms slice. idleMs is read a second time, so the difference may have become
      // negative; the std::max below clamps it to 0.
      slice = std::min(slice, options.timeoutMs - idleMs());
    }
    uint32_t size = 0;
    int waited = pipe->waitForData(&size, static_cast<uint32_t>(std::max<int64_t>(slice, 0)));
    if (waited == TracePipe::kData) {
      uint32_t copied = 0;
      pipe->readTraceData(buffer.data(), static_cast<uint32_t>(buffer.size()), &copied);
      // The writer waits for this: let it go before printing, which may block.
      pipe->readDone();
      // copied is capped at the buffer size before decoding, so a larger reported length cannot
      // read past the buffer.
      std::string text = decodeMessage(buffer.data(), std::min<size_t>(copied, buffer.size()));
      // A filtered message leaves lastShown alone, so a stream of filtered messages still lets the
      // timeout expire.
      if (!filter.pass(text)) continue;
      std::string line = options.xml ? text : readableLine(text, clockNow(), &pairing);
      fprintf(out, "%s\n", line.c_str());
      if (fflush(out) != 0 || ferror(out)) {
        // Nobody reads our output any more (`spyglass | head`): stop, so that
        // the flags go off rather than stay on for a viewer that shows nothing.
        if (errno != EPIPE) {
          fprintf(err, "spyglass: writing the output failed: %s\n", strerror(errno));
          result = 1;
        }
        break;
      }
      ++seen;
      lastShown = std::chrono::steady_clock::now();
    } else if (*stop) {
      break;
    } else if (waited == TracePipe::kWaitTimedOut) {
      // A writer that waited too long for this viewer (one stopped with ^Z,
      // say) clears the flag and switches tracing off for everyone.
      if (!toldOff && !TraceStatus::flag(TraceStatus::kViewerByte)) {
        fprintf(err,
                "spyglass: a writer gave up waiting for this viewer and switched tracing off; "
                "nothing more will come until tracing is switched on again\n");
        toldOff = true;
      }
      if (options.timeoutMs >= 0 && idleMs() >= options.timeoutMs) break;
    } else if (waited != TracePipe::kAborted) {
      fprintf(err, "spyglass: waiting for trace data failed (%d)\n", waited);
      result = 1;
      break;
    }
  }

  // Writers must never wait for a viewer that is gone: the flag first, then
  // release a writer already waiting for this viewer.
  TraceStatus::setViewerFlag(0);
  pipe->readDone();
  if (options.enable) {
    // Our bits as we found them, others' bits as they are now. The viewer bit
    // stays clear whatever it was: nobody reads the pipe any more, and a
    // writer would wait for nobody.
    ViUInt32 now = 0;
    TraceStatus::getAttribute(VI_CVATTR_TRACE, &now);
    // Example: before 0x8 and now 0xC0000009. Now without this viewer's bits is 0x1, before's
    // tracing and call bits add 0x8, giving 0x9. The setter is skipped when nothing changes.
    ViUInt32 restored = (now & ~kOurBits) | (before & (kTracingBit | kVisaCallsBit));
    if (restored != now) TraceStatus::setAttribute(VI_CVATTR_TRACE, restored);
  }
  // Torn down last, because readDone and the switch restore above still use the pipe and the
  // shared block.
  TracePipe::destroyInstance();
  TraceStatus::closeSharedMemory();
  return result;
}

}  // namespace spyglass
