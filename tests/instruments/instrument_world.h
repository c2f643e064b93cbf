// The world of a test of the shipped drivers: a hive without a framework
// directory (so the library loads the drivers beside itself), replaced in
// one step, and visa-sim as a child process on a free port.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace cvinstrtest {

inline const std::string kOrsaRoot = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Orsa\\CurrentVersion";

// `body` holds the test's own keys, written with kOrsaRoot.
inline void writeHive(const std::string& body) {
  std::string path = std::getenv("CVVISA_REGISTRY");
  std::string tmp = path + ".tmp";
  std::ofstream(tmp) << "Windows Registry Editor Version 5.00\n\n"
                     << kOrsaRoot << "]\n\n"
                     << kOrsaRoot << "\\VISAInfo]\n\n"
                     << body << "\n";
  std::rename(tmp.c_str(), path.c_str());
}

// visa-sim on a port of its choosing; stopped with the object.
class Simulator {
 public:
  Simulator() = default;
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;
  ~Simulator() { stop(); }

  // On the IPv4 loopback, or on the address `bind` names.
  bool start(const char* bind = nullptr) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      if (bind) {
        execl(CVTEST_VISA_SIM, CVTEST_VISA_SIM, "--port", "0", "--bind", bind,
              static_cast<char*>(nullptr));
      }
      execl(CVTEST_VISA_SIM, CVTEST_VISA_SIM, "--port", "0", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    if (std::sscanf(line.c_str(), "listening on port %u", &port_) != 1) {
      stop();
      return false;
    }
    return true;
  }
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  unsigned port() const { return port_; }
  // TCPIP0::127.0.0.1::<port>::SOCKET
  std::string resource() const {
    return "TCPIP0::127.0.0.1::" + std::to_string(port_) + "::SOCKET";
  }

 private:
  pid_t pid_ = -1;
  unsigned port_ = 0;
};

}  // namespace cvinstrtest
