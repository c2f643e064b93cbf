// Version, clocks, identity, process handles, GUIDs and string conversion.
#include <gtest/gtest.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "win32.h"

namespace {

TEST(Version, NtSixPointOne) {
  OSVERSIONINFOA info;
  // Filling the struct with 0xAB first means the memchr check below passes only if GetVersionExA
  // writes a NUL into szCSDVersion itself.
  memset(&info, 0xAB, sizeof info);
  info.dwOSVersionInfoSize = sizeof info;
  ASSERT_TRUE(GetVersionExA(&info));
  EXPECT_EQ(info.dwPlatformId, VER_PLATFORM_WIN32_NT);
  EXPECT_EQ(info.dwMajorVersion, 6u);
  EXPECT_EQ(info.dwMinorVersion, 1u);
  EXPECT_EQ(info.dwBuildNumber, 7601u);
  EXPECT_NE(memchr(info.szCSDVersion, 0, sizeof info.szCSDVersion), nullptr);

  // Only a size of exactly 148, the struct size that win32.h asserts, is accepted: 0, one byte
  // under (147), one over (149) and a larger 156 must each fail.
  for (DWORD size : {0u, 147u, 149u, 156u}) {
    info.dwOSVersionInfoSize = size;
    // Clearing the last error first proves that the failing call set ERROR_INVALID_PARAMETER, not
    // some earlier call.
    SetLastError(0);
    EXPECT_FALSE(GetVersionExA(&info)) << size;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
}

// Truncates the sub-millisecond part: 5 s and 2,999,999 ns gives 5002.
int64_t clockMs(clockid_t id) {
  timespec ts;
  clock_gettime(id, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t clockNs(clockid_t id) {
  timespec ts;
  clock_gettime(id, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Each reading is bracketed by the clock it must come from, which pins the
// clock, the unit and the epoch without asserting how long anything took.
TEST(Clocks, SourcesAndUnits) {
  int64_t before = clockMs(CLOCK_MONOTONIC);
  ULONGLONG tick64 = GetTickCount64();
  DWORD tick = GetTickCount();
  int64_t after = clockMs(CLOCK_MONOTONIC);
  // Both bounds are truncated to milliseconds the same way GetTickCount64 is expected to be, so a
  // reading taken between them lands in [before, after].
  EXPECT_GE(static_cast<int64_t>(tick64), before);
  EXPECT_LE(static_cast<int64_t>(tick64), after);
  // The 32-bit count is the same clock, wrapped.
  EXPECT_LE(static_cast<DWORD>(tick - static_cast<DWORD>(before)),
            static_cast<DWORD>(after - before));

  LARGE_INTEGER freq, count;
  ASSERT_TRUE(QueryPerformanceFrequency(&freq));
  // A frequency of 10^9 makes counter units nanoseconds, which is why the counter is bracketed
  // with clockNs rather than clockMs.
  EXPECT_EQ(freq.QuadPart, 1000000000);
  int64_t nsBefore = clockNs(CLOCK_MONOTONIC);
  ASSERT_TRUE(QueryPerformanceCounter(&count));
  int64_t nsAfter = clockNs(CLOCK_MONOTONIC);
  EXPECT_GE(count.QuadPart, nsBefore);
  EXPECT_LE(count.QuadPart, nsAfter);

  constexpr int64_t kEpochDelta = 11644473600LL;  // 1601-01-01 to 1970-01-01 in s
  // Dividing nanoseconds by 100 gives FILETIME's 100 ns units; adding kEpochDelta * 10^7
  // (116444736000000000 units) moves the origin from 1970 back to 1601.
  int64_t realBefore = clockNs(CLOCK_REALTIME) / 100;
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  int64_t realAfter = clockNs(CLOCK_REALTIME) / 100;
  // The high word is shifted up 32 bits and joined with the low word into one 64-bit count of 100
  // ns units.
  int64_t value = (int64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  EXPECT_GE(value, realBefore + kEpochDelta * 10000000);
  EXPECT_LE(value, realAfter + kEpochDelta * 10000000);
}

TEST(Clocks, MonotonicAcrossReads) {
  LARGE_INTEGER last{0};
  ULONGLONG lastTick = 0;
  // Equal values are allowed, since back-to-back reads can fall within the same tick; only a step
  // backwards fails.
  for (int i = 0; i < 1000; ++i) {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    ULONGLONG tick = GetTickCount64();
    ASSERT_GE(now.QuadPart, last.QuadPart);
    ASSERT_GE(tick, lastTick);
    last = now;
    lastTick = tick;
  }
}

TEST(Identity, ProcessThreadUserExecutable) {
  EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
  EXPECT_EQ(GetCurrentThreadId(), static_cast<DWORD>(syscall(SYS_gettid)));
  DWORD other = 0;
  // The lambda writes `other` by reference, and join() orders that write before the reads below; a
  // different, nonzero id shows the id is per thread.
  std::thread([&] { other = GetCurrentThreadId(); }).join();
  EXPECT_NE(other, GetCurrentThreadId());
  EXPECT_NE(other, 0u);

  EXPECT_EQ(cvplat::executableName(), "platform_system_test");
}

TEST(Identity, UserName) {
  passwd* pw = getpwuid(getuid());
  // A uid with no passwd entry is expected to be reported as its number in text.
  std::string expected = pw ? pw->pw_name : std::to_string(getuid());
  DWORD needed = static_cast<DWORD>(expected.size() + 1);

  struct Case {
    DWORD size;
    bool fits;
  } cases[] = {{0, false}, {needed - 1, false}, {needed, true}, {needed + 20, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // The buffer is one byte longer than the size passed and filled with '#', so even the size-0
    // case has a byte whose change would reveal a stray write.
    std::string buffer(c.size + 1, '#');
    DWORD size = c.size;
    BOOL ok = GetUserNameA(buffer.data(), &size);
    EXPECT_EQ(ok, c.fits ? TRUE : FALSE);
    // Whether the call succeeds or fails, size comes back as the full length, NUL included.
    EXPECT_EQ(size, needed);
    if (c.fits) {
      EXPECT_STREQ(buffer.c_str(), expected.c_str());
    } else {
      EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
      EXPECT_EQ(buffer[0], '#') << "nothing is written into a short buffer";
    }
  }
}

// Each name is set in a fresh thread, so one case's name cannot carry into the next and the main
// thread keeps its own name.
TEST(Identity, ThreadNamesAreCutNotRefused) {
  struct Case {
    const char* name;
    const char* expected;
  } cases[] = {
      {"short", "short"},
      {"exactly15chars_", "exactly15chars_"},
      {"a name longer than fifteen", "a name longer t"},
  };
  for (const Case& c : cases) {
    std::string got;
    std::thread([&] {
      cvplat::setCurrentThreadName(c.name);
      char buffer[64] = {};
      pthread_getname_np(pthread_self(), buffer, sizeof buffer);
      got = buffer;
    }).join();
    EXPECT_EQ(got, c.expected);
  }
}

// ---- Process liveness and handles ---------------------------------------

CVTEST_CHILD(exit_with) {
  // With a second argument, the child blocks in cvtest::waitFlag before exiting, which lets the
  // parent inspect it while it is still running.
  if (args.size() > 1) cvtest::waitFlag(args[1]);
  return std::stoi(args.at(0));
}

CVTEST_CHILD(linger) {
  // pause() returns only on a caught signal; the tests end these children with SIGKILL.
  pause();
  return 0;
}

// The state is searched for from the last ')' because the command in parentheses may itself
// contain ')' or spaces; a missing or short file gives 0.
char procState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

// Waits (bounded, only against a hang) until the child is a zombie.
bool becomesZombie(pid_t pid) {
  // 30000 polls one millisecond apart bound the wait to roughly 30 s.
  for (int i = 0; i < 30000; ++i) {
    if (procState(pid) == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(Process, Liveness) {
  pid_t reaped = cvtest::spawnChild("linger");
  cvtest::killChild(reaped);
  pid_t zombie = cvtest::spawnChild("linger");
  // SIGKILL without waitpid leaves the child a zombie until the waitpid at the end of this test.
  kill(zombie, SIGKILL);
  ASSERT_TRUE(becomesZombie(zombie));

  // pid is uint32_t so that values outside pid_t can be given: 0x80000000 and 0xFFFFFFFF both
  // become negative as pid_t.
  struct Case {
    const char* label;
    uint32_t pid;
    bool alive;
  } cases[] = {
      {"self", static_cast<uint32_t>(getpid()), true},
      // Another user's process: kill(pid, 0) may fail with EPERM.
      {"init", 1, true},
      {"killed and reaped", static_cast<uint32_t>(reaped), false},
      {"zombie", static_cast<uint32_t>(zombie), false},
      // kill(0, 0) and kill(-1, 0) address groups and would succeed.
      {"zero", 0, false},
      {"minus one", 0xFFFFFFFFu, false},
      {"beyond pid_t", 0x80000000u, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cvplat::processAlive(c.pid), c.alive) << c.label;
  }
  // The reap comes only after the checks, so the child stays a zombie through all of them.
  int status;
  waitpid(zombie, &status, 0);
}

TEST(Process, HandleOfAChildThatExits) {
  // Flags stay in the scratch directory; a repeated run needs a new one.
  static int run = 0;
  // The static counter gives each run in the same process a new flag name, child_may_exit.1 then
  // child_may_exit.2.
  std::string mayExit = "child_may_exit." + std::to_string(++run);
  pid_t child = cvtest::spawnChild("exit_with", {"7", mayExit});
  // Opened while the child is held on its flag, so the STILL_ACTIVE and zero-timeout checks see a
  // running process.
  HANDLE h =
      OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, TRUE, static_cast<DWORD>(child));
  ASSERT_NE(h, nullptr) << GetLastError();
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(h, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);

  cvtest::signalFlag(mayExit);
  // The 30 s timeout only guards against a hang.
  EXPECT_EQ(WaitForSingleObject(h, 30000), WAIT_OBJECT_0);
  // Not reaped yet: the exit code is known, and reading it does not reap.
  ASSERT_TRUE(GetExitCodeProcess(h, &code));
  EXPECT_EQ(code, 7u);
  // waitChild reaps here; the checks after it show the handle keeps the exit code once the pid
  // itself is gone.
  EXPECT_EQ(cvtest::waitChild(child), 7);
  // After the reap the handle still says the process ended, with its code.
  ASSERT_TRUE(GetExitCodeProcess(h, &code));
  EXPECT_EQ(code, 7u);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(h));
}

TEST(Process, WaitWakesWhenAnotherThreadKillsTheProcess) {
  pid_t child = cvtest::spawnChild("linger");
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(child));
  ASSERT_NE(h, nullptr);
  std::thread killer([child] {
    // The delay makes it likely that the main thread is already blocked in the INFINITE wait when
    // the kill lands.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kill(child, SIGKILL);
  });
  EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
  killer.join();
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(h, &code));
  // Only departure from STILL_ACTIVE is checked, not the code for the signal.
  EXPECT_NE(code, STILL_ACTIVE);
  CloseHandle(h);
  // Reaps the killed child so no zombie outlives the test.
  cvtest::waitChild(child);
}

TEST(Process, OpenFailsForNoProcess) {
  // The child exits at once and is reaped, so its pid no longer names a process.
  pid_t gone = cvtest::spawnChild("exit_with", {"0"});
  ASSERT_EQ(cvtest::waitChild(gone), 0);
  for (DWORD pid : {0u, static_cast<DWORD>(gone), 0xFFFFFFFFu}) {
    SetLastError(0);
    EXPECT_EQ(OpenProcess(SYNCHRONIZE, FALSE, pid), nullptr) << pid;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  // Another user's process can be opened, and is alive.
  HANDLE init = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, TRUE, 1);
  ASSERT_NE(init, nullptr);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(init, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  CloseHandle(init);

  // A null handle fails with ERROR_INVALID_HANDLE rather than being taken as a pid.
  EXPECT_FALSE(GetExitCodeProcess(nullptr, &code));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// ---- GUIDs --------------------------------------------------------------

TEST(Guid, TextForm) {
  // Data1 prints as 8 hex digits, Data2 and Data3 as 4 each, and Data4 as 2 bytes then 6, in upper
  // case.
  GUID g{0x0123ABCD, 0x4567, 0x89EF, {0xA0, 0x1B, 0xC2, 0x3D, 0xE4, 0x5F, 0x06, 0x7A}};
  EXPECT_EQ(cvplat::guidToString(g), "{0123ABCD-4567-89EF-A01B-C23DE45F067A}");
  // The all-zero GUID checks that every field is padded to its full width.
  GUID zero{};
  EXPECT_EQ(cvplat::guidToString(zero), "{00000000-0000-0000-0000-000000000000}");
}

TEST(Guid, RandomVersionFourAndUnique) {
  // The first digit of the third group must be 4 (version), and the first digit of the fourth
  // group 8, 9, A or B (variant bits 10).
  std::regex form("^\\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\}$");
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    GUID g;
    ASSERT_EQ(CoCreateGuid(&g), S_OK);
    std::string text = cvplat::guidToString(g);
    ASSERT_TRUE(std::regex_match(text, form)) << text;
    // insert returns false on a repeat, so any duplicate among the 2000 fails.
    EXPECT_TRUE(seen.insert(text).second) << text;
  }
  EXPECT_NE(CoCreateGuid(nullptr), S_OK);
}

// ---- Strings ------------------------------------------------------------

TEST(Strings, Utf8ToUtf16) {
  struct Case {
    std::string in;
    std::u16string out;
  } cases[] = {
      {"", u""},
      {"ASCII text", u"ASCII text"},
      {"\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},
      {"\xE2\x82\xAC", u"\u20AC"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      // Not UTF-8: each offending byte is Latin-1.
      {"caf\xE9", u"caf\u00E9"},
      {"\xFF\xFE", u"\u00FF\u00FE"},
      {"\xC3", u"\u00C3"},                                // truncated
      {"\xC3(", u"\u00C3("},                              // bad continuation
      {"\xC0\xAF", u"\u00C0\u00AF"},                      // overlong '/'
      {"\xE0\x80\xAF", u"\u00E0\u0080\u00AF"},            // overlong
      {"\xED\xA0\x80", u"\u00ED\u00A0\u0080"},            // encoded surrogate
      {"\xF4\x90\x80\x80", u"\u00F4\u0090\u0080\u0080"},  // above U+10FFFF
      {"\xE9\xC3\xA9", u"\u00E9\u00E9"},                  // Latin-1 then UTF-8
  };
  // In the last case, E9 would start a 3-byte sequence, but C3 is not a continuation byte, so E9
  // becomes U+00E9 and C3 A9 then decodes as é.
  for (const Case& c : cases) {
    EXPECT_EQ(cvplat::toUtf16(c.in), c.out) << testing::PrintToString(c.in);
  }
}

TEST(Strings, Utf16ToUtf8) {
  struct Case {
    std::u16string in;
    std::string out;
  } cases[] = {
      {u"", ""},
      {u"plain", "plain"},
      {u"\u00E9", "\xC3\xA9"},
      {u"\u20AC", "\xE2\x82\xAC"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},
      {u"\uFFFF", "\xEF\xBF\xBF"},
      {std::u16string(1, char16_t(0xD83D)), "\xEF\xBF\xBD"},  // lone high
      {std::u16string(1, char16_t(0xDE00)), "\xEF\xBF\xBD"},  // lone low
      {std::u16string{char16_t(0xDE00), char16_t(0xD83D)}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {std::u16string{char16_t(0xD83D), u'x'}, "\xEF\xBF\xBDx"},
  };
  for (const Case& c : cases) {
    // A lone surrogate in either order becomes EF BF BD; a high surrogate followed by 'x' loses
    // only itself, and U+FFFF is not a surrogate and is encoded normally.
    EXPECT_EQ(cvplat::fromUtf16(c.in), c.out) << testing::PrintToString(c.out);
  }
}

TEST(Strings, ValidUtf8SurvivesTheRoundTrip) {
  // The text mixes 2-, 3- and 4-byte sequences; the 4-byte one passes through a surrogate pair and
  // must still come back byte for byte.
  std::string text = "Mess\xC3\xBCng \xE2\x84\xA6 \xF0\x9D\x84\x9E end";
  EXPECT_EQ(cvplat::fromUtf16(cvplat::toUtf16(text)), text);
}

}  // namespace
