// PyVISA end to end: Python processes load the built libvisa.so, which loads
// the real interface drivers from beside it, and talk to visa-sim over TCP.
// Each test runs one scenario of scenarios.py, which holds the checks.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/child_process.h"
#include "support/daemon_fixture.h"

namespace {

int simPort = 0;

// The configuration a user makes: the installed default hive, then the
// simulator's SOCKET resource and the alias "sim" added with visaconf. The
// hive names no FrameworkPath, so the library takes the drivers beside it.
class SimEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    const char* hive = getenv("CVVISA_REGISTRY");
    ASSERT_NE(hive, nullptr);
    std::filesystem::copy_file(CVTEST_DEFAULT_HIVE, hive,
                               std::filesystem::copy_options::overwrite_existing);
    ASSERT_TRUE(daemon_.start());
    ASSERT_NO_FATAL_FAILURE(startSim());
    const std::string name = "TCPIP0::127.0.0.1::" + std::to_string(simPort) + "::SOCKET";
    ASSERT_EQ(visaconf("add-device " + name), 0);
    ASSERT_EQ(visaconf("add-alias sim " + name), 0);
  }

  void TearDown() override {
    if (sim_ > 0) {
      kill(sim_, SIGTERM);
      EXPECT_EQ(cvtest::waitChild(sim_, 10000), 0) << "visa-sim did not stop cleanly";
    }
    daemon_.stop();
  }

 private:
  // visa-sim on a port of its choosing, read from its first line.
  void startSim() {
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    const pid_t parent = getpid();
    sim_ = fork();
    ASSERT_GE(sim_, 0);
    if (sim_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      dup2(out[1], STDOUT_FILENO);
      execl(CVTEST_VISA_SIM, CVTEST_VISA_SIM, "--port", "0", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    char c = 0;
    while (line.find('\n') == std::string::npos && poll(&p, 1, 20000) == 1 &&
           read(out[0], &c, 1) == 1) {
      line += c;
    }
    close(out[0]);
    ASSERT_EQ(std::sscanf(line.c_str(), "listening on port %d", &simPort), 1)
        << "visa-sim said: " << line;
  }

  static int visaconf(const std::string& args) {
    std::string command = std::string(CVTEST_VISACONF) + " " + args + " >/dev/null";
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  cvtest::DaemonProcess daemon_;
  pid_t sim_ = -1;
};

[[maybe_unused]] testing::Environment* const environment =
    testing::AddGlobalTestEnvironment(new SimEnvironment);

class PyVisaScenario : public testing::TestWithParam<const char*> {};

// A scenario passes when its process says "ok" and exits 0; otherwise its
// output names the check that failed. PyVISA runs in a process of its own,
// which a sanitizer's runtime would have to be preloaded into: those builds
// leave it to the plain one, where a missing PyVISA fails every scenario.
TEST_P(PyVisaScenario, Passes) {
  if (std::strlen(CVTEST_SANITIZER) != 0) GTEST_SKIP() << "runs in the build without sanitizers";
  const std::string command = std::string("/usr/bin/python3 ") + CVTEST_SCENARIOS + " " +
                              CVTEST_LIBVISA + " " + std::to_string(simPort) + " " + GetParam() +
                              " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  const int status = pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << "\n" << output;
  EXPECT_TRUE(output.ends_with("ok\n")) << command << "\n" << output;
}

INSTANTIATE_TEST_SUITE_P(
    , PyVisaScenario,
    testing::Values("list-resources", "open-by-name-and-alias", "query", "termination",
                    "read-bytes", "binary-block", "timeouts", "lock", "resource-info",
                    "attributes", "close-all"),
    [](const testing::TestParamInfo<const char*>& info) {
      std::string name = info.param;
      for (char& c : name) {
        if (c == '-') c = '_';
      }
      return name;
    });

}  // namespace
