// A private cvvisad for a test: started with the test's CVVISA_RUNTIME_DIR and
// CVVISA_REGISTRY, ready once its pipe answers, stopped with SIGTERM.
//
// Owned by one test thread. If the test process dies, the daemon notices
// nothing and keeps running until the scratch directory's owner kills it; the
// destructor stops it on every normal path.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace cvtest {

class DaemonProcess {
 public:
  DaemonProcess() = default;
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  // Starts CVVISAD_PATH and waits (up to timeoutMs) until a request gets a
  // reply. False when it did not come up. Under cvtest-launch (CVTEST_DAEMON_PID
  // set) a start without options adopts the launcher's daemon instead, which
  // already serves this run's directory and which stop() leaves running.
  bool start(int timeoutMs = 20000, const std::vector<std::string>& options = {});
  // SIGTERM and wait; the exit code (128 + signal when killed, -1 on timeout).
  int stop(int timeoutMs = 30000);
  // SIGKILL, as a crash ends it, and reap; the exit code (128 + 9).
  int crash();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool adopted_ = false;
};

// The socket behind "\\.\pipe\CorvaneOrsaNkoPipe_20070208" in this run's runtime dir.
std::string nkoPipePath();

// One raw exchange with the daemon, as the library's client does it: the
// message `lengthWord` (4 bytes LE) then `body` as a second message; returns
// the reply text, or "<no reply>" when there was none. `lengthWord` < 0
// means strlen(body) + 1 with the NUL sent; `sendBody` false sends only the word.
std::string nkoExchange(const std::string& body, long long lengthWord = -1, bool sendBody = true);

// Same with a text request (length and NUL as the client sends them).
inline std::string nkoRequest(const std::string& text) { return nkoExchange(text); }

// Lines of this run's event log file (CVVISA_EVENTLOG) that contain `text`.
int eventLogCount(const std::string& text);

}  // namespace cvtest
