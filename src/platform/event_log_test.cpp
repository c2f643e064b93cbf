/*
 * Tests the event log and debug output, which the platform layer writes to files named by
 * environment variables. Each event-log test points CVVISA_EVENTLOG at a fresh scratch file
 * through ScopedLogFile. It then reports events through report(), which registers a source, writes
 * and deregisters, and reads the file back line by line. The checks cover line format and
 * escaping, the file being chosen again at each report, failures for a missing directory, bad
 * arguments and closed handles, and whole lines under concurrent writers. The debug-output tests
 * check raw concatenation into CVVISA_DEBUGLOG and the fallback to standard error.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "win32.h"

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Points CVVISA_EVENTLOG (or another variable) at a fresh file for one test.
class ScopedLogFile {
 public:
  ScopedLogFile(const char* variable, const std::string& leaf) : variable_(variable) {
    path_ = cvtest::scratchDir() + "/" + leaf;
    // A file left by an earlier run would add lines, and the tests count lines.
    unlink(path_.c_str());
    const char* old = getenv(variable);
    if (old) old_ = old;
    setenv(variable, path_.c_str(), 1);
  }
  ~ScopedLogFile() {
    // An empty old_ stands both for an unset variable and for one set to an empty string; either
    // way the variable ends up unset.
    if (old_.empty()) {
      unsetenv(variable_);
    } else {
      setenv(variable_, old_.c_str(), 1);
    }
  }
  const std::string& path() const { return path_; }

 private:
  // The caller's pointer is kept, so the name must outlive this object; the tests pass literals.
  const char* variable_;
  std::string path_;
  std::string old_;
};

// The string count comes from the vector's size, so an empty vector reports zero strings. The
// source is deregistered whether or not the report succeeded.
BOOL report(const char* source, WORD type, DWORD id, std::vector<const char*> strings) {
  HANDLE h = RegisterEventSourceA(nullptr, source);
  if (!h) return FALSE;
  BOOL ok = ReportEventA(h, type, 0, id, nullptr, static_cast<WORD>(strings.size()), 0,
                         strings.data(), nullptr);
  DeregisterEventSource(h);
  return ok;
}

TEST(EventLog, OneEscapedLinePerEvent) {
  ScopedLogFile log("CVVISA_EVENTLOG", "events.format");
  std::string pid = std::to_string(getpid());
  struct Case {
    const char* source;
    WORD type;
    DWORD id;
    std::vector<const char*> strings;
    std::string tail;  // expected text after the time stamp and pid
  } cases[] = {
      {"Visa", 1, 0x40000002, {"VISA: plain"}, "Visa 1 0x40000002: VISA: plain"},
      {"Visa", 2, 7, {"two", "strings"}, "Visa 2 0x00000007: two strings"},
      {"Corvane NKO client",
       4,
       0x40000002,
       {"line1\nline2\n"},
       "Corvane NKO client 4 0x40000002: line1\\nline2\\n"},
      {"Spyglass", 4, 1, {"C:\\dir\\n"}, "Spyglass 4 0x00000001: C:\\\\dir\\\\n"},
      // The type is written as given; normalising it is the caller's business.
      {"IoReady", 3, 0xFFFFFFFF, {""}, "IoReady 3 0xffffffff: "},
      {"Visa", 4, 0, {}, "Visa 4 0x00000000: "},
  };
  for (const auto& c : cases) ASSERT_TRUE(report(c.source, c.type, c.id, c.strings));

  std::vector<std::string> got = lines(readFile(log.path()));
  // One line per event, so the escaped newlines of the third case must not split it.
  ASSERT_EQ(got.size(), std::size(cases));
  // Only the time stamp is matched loosely. The rest must equal pid, a space and the tail, e.g.
  // "4242 Visa 2 0x00000007: two strings": the strings are joined by one space and the id is eight
  // lowercase hex digits.
  std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d )");
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(got[i]);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(got[i], m, stamp));
    EXPECT_EQ(m.suffix().str(), pid + " " + cases[i].tail);
  }
}

TEST(EventLog, FileIsChosenAtEachCall) {
  {
    ScopedLogFile first("CVVISA_EVENTLOG", "events.first");
    ASSERT_TRUE(report("Visa", 4, 1, {"to first"}));
    // The second scope is nested in the first, so its destructor restores the first path and the
    // first destructor then restores the original.
    ScopedLogFile second("CVVISA_EVENTLOG", "events.second");
    ASSERT_TRUE(report("Visa", 4, 1, {"to second"}));
    EXPECT_NE(readFile(first.path()).find("to first"), std::string::npos);
    EXPECT_EQ(readFile(first.path()).find("to second"), std::string::npos);
    EXPECT_NE(readFile(second.path()).find("to second"), std::string::npos);
  }
}

TEST(EventLog, UnwritableFileFailsTheReport) {
  // The directory is never created, so the log file cannot be opened.
  ScopedLogFile log("CVVISA_EVENTLOG", "no-such-dir/events");
  EXPECT_FALSE(report("Visa", 1, 1, {"lost"}));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(EventLog, BadArgumentsAndHandles) {
  EXPECT_EQ(RegisterEventSourceA(nullptr, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegisterEventSourceA("otherhost", "Visa"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  HANDLE h = RegisterEventSourceA(nullptr, "Visa");
  ASSERT_NE(h, nullptr);
  // A count of one with a null string array is rejected.
  EXPECT_FALSE(ReportEventA(h, 4, 0, 1, nullptr, 1, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  ASSERT_TRUE(DeregisterEventSource(h));
  const char* text = "after close";
  // After deregistration the value names nothing, so both the report and a second deregistration
  // fail.
  EXPECT_FALSE(ReportEventA(h, 4, 0, 1, nullptr, 1, 0, &text, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(DeregisterEventSource(h));
}

// Several processes append long events at once; every line must come out
// whole, which needs each event to be a single write.
CVTEST_CHILD(event_writer) {
  std::string tag = args.at(0);
  // For tag "a" the body is "a:", 3000 'a's, then ":a". A torn or interleaved write breaks the
  // match at the regex below.
  std::string body = tag + ":" + std::string(3000, tag[0]) + ":" + tag;
  for (int i = 0; i < 200; ++i) {
    if (!report("Visa", 4, static_cast<DWORD>(i), {body.c_str()})) return 1;
  }
  return 0;
}

TEST(EventLog, ConcurrentProcessesNeverInterleave) {
  ScopedLogFile log("CVVISA_EVENTLOG", "events.concurrent");
  std::vector<std::string> tags = {"a", "b", "c", "d"};
  std::vector<pid_t> children;
  for (const auto& t : tags) children.push_back(cvtest::spawnChild("event_writer", {t}));
  for (pid_t c : children) EXPECT_EQ(cvtest::waitChild(c), 0);

  std::map<std::string, int> perTag;
  // Each line must hold one child's body alone; four children of 200 events each give 800 lines.
  std::regex line(R"(^\S+ \d+ Visa 4 0x[0-9a-f]{8}: ([a-d]):([a-d]{3000}):([a-d])$)");
  for (const std::string& l : lines(readFile(log.path()))) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l.substr(0, 80);
    ASSERT_EQ(m[1], m[3]);
    ASSERT_EQ(m[2].str(), std::string(3000, m[1].str()[0]));
    ++perTag[m[1]];
  }
  for (const auto& t : tags) EXPECT_EQ(perTag[t], 200) << t;
}

TEST(DebugOutput, RawTextToTheDebugLog) {
  ScopedLogFile log("CVVISA_DEBUGLOG", "debug.raw");
  // Pieces are written as given, with no separator or newline added; the empty piece adds nothing.
  for (const char* piece : {"VISA: ", "pid=1, tid=2 ", "", "Dec  4 17:27:35", ": ", "msg", "\n"}) {
    OutputDebugStringA(piece);
  }
  // A null string is accepted and writes nothing.
  OutputDebugStringA(nullptr);
  EXPECT_EQ(readFile(log.path()), "VISA: pid=1, tid=2 Dec  4 17:27:35: msg\n");
}

TEST(DebugOutput, StandardErrorWithoutTheVariable) {
  // Saved and restored by hand, because ScopedLogFile always sets its variable to a file.
  std::string old = getenv("CVVISA_DEBUGLOG") ? getenv("CVVISA_DEBUGLOG") : "";
  unsetenv("CVVISA_DEBUGLOG");
  testing::internal::CaptureStderr();
  OutputDebugStringA("to stderr");
  std::string captured = testing::internal::GetCapturedStderr();
  if (!old.empty()) setenv("CVVISA_DEBUGLOG", old.c_str(), 1);
  EXPECT_EQ(captured, "to stderr");
}

}  // namespace
