/*
 * Waits once per process for the named ready event. It tries to open the event once a second until
 * the configured time runs out, then waits on it for whatever time is left. The outcome stays in
 * atomics, so later calls return it at once.
 */
#include "os/IoReady.h"

#include <atomic>

#include "config/OrsaInfo.h"
#include "os/Log.h"
#include "platform/win32.h"

namespace {

constexpr const char* kReadyEventName = "Global\\__CorvaneOrsaReadyForIO";
constexpr DWORD kRetryMs = 1000;

std::atomic<int> attempted{0};
std::atomic<int> ready{0};

}  // namespace

ViInt32 WaitForIOReady() {
  // exchange lets only the first caller wait; a concurrent caller gets the current ready value,
  // which is 0 until that wait succeeds.
  if (ready.load() || attempted.exchange(1)) return ready.load();
  cvconfig::OrsaInfo info;
  const int total = info.getInt("WaitForIOReadyMilliseconds", 240000);
  // For example, a total of 2000 tries to open at 2000 and again at 1000; if both fail it logs the
  // open failure. A total of zero or less skips the loop entirely.
  for (int remaining = total; remaining > 0; remaining -= static_cast<int>(kRetryMs)) {
    HANDLE event = OpenEventA(SYNCHRONIZE, FALSE, kReadyEventName);
    if (!event) {
      Sleep(kRetryMs);
      continue;
    }
    if (WaitForSingleObject(event, static_cast<DWORD>(remaining)) == WAIT_OBJECT_0) ready = 1;
    CloseHandle(event);
    if (ready.load()) return 1;
    eventLogWritef("IoReady", EVENTLOG_ERROR_TYPE,
                   "WaitForIOReady() timed out after %d milliseconds.", total);
    return 0;
  }
  eventLogWritef("IoReady", EVENTLOG_ERROR_TYPE,
                 "WaitForIOReady() failed to open readyForIOEvent.");
  return 0;
}
