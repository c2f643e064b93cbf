// Logging: what is recorded, where, and how it is cut. The destination is read
// once per process, so each setting of "Logging" is tried in a child process.
#include "os/Log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/win32.h"
#include "support/child_process.h"
#include "support/daemon_fixture.h"
#include "visa.h"

namespace {

// Returns the contents of the file named by the environment variable, or an empty string when the
// variable is unset or the file cannot be opened. The tests count markers in these files as
// event-log and debugger records.
std::string readFile(const char* variable) {
  const char* path = getenv(variable);
  FILE* f = path ? fopen(path, "r") : nullptr;
  if (!f) return "";
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  fclose(f);
  return text;
}

// A null value deletes "Logging", so the configuration reader sees it as absent.
void setLogging(const char* value) {
  HKEY key = nullptr;
  LSTATUS rc =
      RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvane\\Orsa\\CurrentVersion\\VISAInfo", 0,
                      nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  ASSERT_EQ(ERROR_SUCCESS, rc);
  if (value) {
    ASSERT_EQ(ERROR_SUCCESS,
              RegSetValueExA(key, "Logging", 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                             strlen(value) + 1));
  } else {
    RegDeleteValueA(key, "Logging");
  }
  RegCloseKey(key);
}

// Matching ignores case, but the words must match exactly. Unknown words, the empty string and a
// word with a trailing space all give LogOff.
TEST(LogDestinationFor, WordsCompareWithoutCase) {
  struct Case {
    const char* setting;
    LogDestination destination;
  } cases[] = {
      {"EVENTVIEWER", LogEventViewer},
      {"eventviewer", LogEventViewer},
      {"Brisk", LogEventViewer},
      {"STANDARD", LogEventViewer},
      {"default", LogEventViewer},
      {"DEBUGGER", LogDebugger},
      {"ods", LogDebugger},
      {"OutputDebugString", LogDebugger},
      {"OFF", LogOff},
      {"", LogOff},
      {"verbose", LogOff},
      {"EVENTVIEWER ", LogOff},
  };
  for (const auto& c : cases) EXPECT_EQ(c.destination, logDestinationFor(c.setting)) << c.setting;
}

// Positions 3, 6, 9 and 12 are the separators in "Mmm dd hh:mm:ss". With a 6-byte buffer the stamp
// is cut to 5 characters.
TEST(LogTimeStamp, FifteenCharactersOfMonthDayAndTime) {
  char stamp[26];
  ASSERT_EQ(stamp, logTimeStamp(stamp, sizeof stamp));
  ASSERT_EQ(15u, strlen(stamp));
  EXPECT_EQ(' ', stamp[3]);
  EXPECT_EQ(' ', stamp[6]);
  EXPECT_EQ(':', stamp[9]);
  EXPECT_EQ(':', stamp[12]);
  char small[6];
  logTimeStamp(small, sizeof small);
  EXPECT_EQ(5u, strlen(small));
}

// Records with the setting in args[0]; checks where messages went.
CVTEST_CHILD(logWith) {
  // The setting is written before any log call because the destination is read once, on first use,
  // and then kept for the life of the child.
  const std::string setting = args.at(0);
  HKEY key = nullptr;
  RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvane\\Orsa\\CurrentVersion\\VISAInfo", 0,
                  nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (setting == "(absent)") {
    RegDeleteValueA(key, "Logging");
  } else {
    RegSetValueExA(key, "Logging", 0, REG_SZ, reinterpret_cast<const BYTE*>(setting.c_str()),
                   setting.size() + 1);
  }
  RegCloseKey(key);
  // The pid makes every record from this child unique across runs. The parent rebuilds the same
  // marker from the child's id.
  std::string marker = "marker-" + std::to_string(GetCurrentProcessId());
  // Every logging call below must leave 1234 in place, which is checked before exit. Exit codes 2
  // to 6 name the failed check.
  SetLastError(1234);
  if (errLog(VI_ERROR_TMO, "errLog %s", marker.c_str()) != VI_ERROR_TMO) return 2;
  warnLog("warnLog %s", marker.c_str());
  infoLog("infoLog %s", marker.c_str());
  if (errLog(VI_ERROR_ATTR_READONLY, "readonly %s", marker.c_str()) != VI_ERROR_ATTR_READONLY)
    return 3;
  if (errLog(0, "success %s", marker.c_str()) != 0) return 4;
  // A positive status is not an error: errLog returns it and records nothing.
  if (errLog(0x3FFF0005, "warning status %s", marker.c_str()) != 0x3FFF0005) return 5;
  if (GetLastError() != 1234) return 6;
  return 0;
}

int countIn(const std::string& text, const std::string& what) {
  int n = 0;
  // The search restarts one character past each hit, so overlapping occurrences are counted too.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(LogDestination, TheSettingPicksEventLogDebuggerOrNothing) {
  struct Case {
    const char* setting;
    int eventLog;  // messages expected in the event log
    int debugger;  // and in the debugger output
  } cases[] = {
      {"eventviewer", 3, 0}, {"ODS", 0, 3}, {"OFF", 0, 0}, {"(absent)", 0, 0}, {"loud", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    pid_t child = cvtest::spawnChild("logWith", {c.setting});
    std::string marker = "marker-" + std::to_string(child);
    ASSERT_EQ(0, cvtest::waitChild(child));
    std::string events = readFile("CVVISA_EVENTLOG");
    std::string debug = readFile("CVVISA_DEBUGLOG");
    EXPECT_EQ(c.eventLog, countIn(events, marker));
    EXPECT_EQ(c.debugger, countIn(debug, marker));
    EXPECT_EQ(0, countIn(events + debug, "readonly " + marker));
    EXPECT_EQ(0, countIn(events + debug, "success " + marker));
    EXPECT_EQ(0, countIn(events + debug, "warning status " + marker));
    if (c.eventLog) {
      EXPECT_EQ(1, countIn(events, "Error=bfff0015,\"VI_ERROR_TMO: A timeout occurred\": errLog " +
                                       marker));
      // The pid/tid part is added only for the debugger, so event text never contains it.
      EXPECT_EQ(0, countIn(events, "pid=")) << "the event text carries no pid/tid part";
    }
    if (c.debugger) {
      std::string expected =
          "pid=" + std::to_string(child) + ", tid=" + std::to_string(child) + " ";
      EXPECT_EQ(3, countIn(debug, "VISA: " + expected));
      // Each debugger message ends with its own newline after the caller's text.
      EXPECT_EQ(1, countIn(debug, ": warnLog " + marker + "\n"));
    }
  }
}

// This process logs to the event log: the cut and the type normalisation.
class LogToEventLog : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The destination is cached on first read in this process, so it must be set before anything
    // logs. If another value was read earlier, the assert fails.
    setLogging("EVENTVIEWER");
    ASSERT_EQ(LogEventViewer, logDestination());
  }
};

TEST_F(LogToEventLog, LongMessageIsCutTo511Characters) {
  // The event-log file keeps growing, so a counter gives each repeated run in the same process
  // fresh markers.
  static int run = 0;
  std::string marker = "cut-marker-" + std::to_string(++run) + "-";
  std::string text = marker + std::string(600, 'z');
  errLog(VI_ERROR_SYSTEM_ERROR, "%s", text.c_str());
  std::string prefix = "Error=bfff0000,\"VI_ERROR_SYSTEM_ERROR: System error\": ";
  std::string events = readFile("CVVISA_EVENTLOG");
  size_t at = events.find(prefix + marker);
  ASSERT_NE(std::string::npos, at);
  size_t end = events.find_first_not_of('z', at + prefix.size() + marker.size());
  // 511 is the errLog buffer of 512 minus the terminator. It counts from the start of the prefix
  // through the last 'z' that was kept.
  EXPECT_EQ(511u, end - at);
}

TEST_F(LogToEventLog, TypesOtherThanOneTwoFourBecomeFour) {
  static int run = 0;  // fresh markers for repeated runs
  std::string marker = "type-marker-" + std::to_string(++run) + "-";
  SetLastError(77);
  for (ViUInt16 type : {0, 1, 2, 3, 4, 5, 9}) {
    std::string text = marker + std::to_string(type);
    // The text is short, so the returned count equals its full length.
    EXPECT_EQ(static_cast<int>(text.size()), eventLogWritef("Spyglass", type, "%s", text.c_str()));
  }
  eventLogWritef("Spyglass", "%s", (marker + "default").c_str());
  // eventLogWrite restores the last-error value, so 77 survives all eight writes.
  EXPECT_EQ(77u, GetLastError());
  std::string events = readFile("CVVISA_EVENTLOG");
  struct Case {
    const char* suffix;
    int type;
  } cases[] = {{"0", 4}, {"1", 1}, {"2", 2}, {"3", 4},
               {"4", 4}, {"5", 4}, {"9", 4}, {"default", 4}};
  for (const auto& c : cases) {
    std::string line =
        " Spyglass " + std::to_string(c.type) + " 0x40000002: " + marker + c.suffix + "\n";
    EXPECT_EQ(1, countIn(events, line)) << line;
  }
}

}  // namespace
