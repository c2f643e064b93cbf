// The built simulator, run as a child process and spoken to over plain
// sockets and its pseudo-terminal, as an instrument's client would.
//
// No check depends on timing: an answer that must not come is shown missing
// by a later answer that did come, and every wait has a generous bound only
// so that a fault fails the test instead of hanging it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int kBoundMs = 20000;
const std::string kIdentity = "Corvane,visa-sim,0,1.0";

uint8_t expectedByte(uint64_t i) { return static_cast<uint8_t>((i * 131 + (i >> 12)) % 256); }

int msLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Reads what arrives until `done(got)` holds, the peer closes, or the bound.
template <typename Done>
std::string readWhile(int fd, Done done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
  std::string got;
  char buffer[65536];
  while (!done(got)) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, msLeft(deadline)) <= 0) break;
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

std::string readUntilSuffix(int fd, const std::string& suffix) {
  return readWhile(fd, [&](const std::string& got) { return got.ends_with(suffix); });
}

std::string readLine(int fd) {
  return readWhile(fd, [](const std::string& got) { return got.ends_with('\n'); });
}

std::string readUntilClosed(int fd) {
  return readWhile(fd, [](const std::string&) { return false; });
}

bool sendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The simulator as a child process, stopped (and reaped) at the end.
class Simulator {
 public:
  ~Simulator() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  // Starts it with `args` and reads the port (and terminal) it prints.
  bool start(std::vector<std::string> args, bool pty = false) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      if (dup2(fds[1], STDOUT_FILENO) < 0) _exit(126);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(VISA_SIM_PATH));
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(VISA_SIM_PATH, argv.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];
    if (pid_ < 0) return false;
    std::string line = nextLine();
    if (sscanf(line.c_str(), "listening on port %d", &port_) != 1) return false;
    if (pty) {
      line = nextLine();
      if (!line.starts_with("pty /dev/") || !line.ends_with('\n')) return false;
      pty_ = line.substr(4, line.size() - 5);
    }
    return true;
  }

  // A connected client socket, or -1.
  int connect(const char* address = "127.0.0.1") const {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = strchr(address, ':') ? AF_INET6 : AF_INET;
    if (family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<uint16_t>(port_));
      inet_pton(AF_INET6, address, &a->sin6_addr);
      length = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&storage);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<uint16_t>(port_));
      inet_pton(AF_INET, address, &a->sin_addr);
      length = sizeof *a;
    }
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
      close(fd);
      return -1;
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
  }

  // Sends `signal` and returns the exit status, or -1 when it did not end
  // within the bound (it is then killed).
  int stop(int signal) {
    kill(pid_, signal);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (msLeft(deadline) == 0) return -1;
      usleep(10000);
    }
    pid_ = -1;
    return status;
  }

  pid_t pid() const { return pid_; }
  const std::string& pty() const { return pty_; }

 private:
  // One line of its standard output, with its newline.
  std::string nextLine() {
    if (outText_.find('\n') == std::string::npos) {
      outText_ +=
          readWhile(out_, [](const std::string& g) { return g.find('\n') != std::string::npos; });
    }
    size_t end = outText_.find('\n');
    end = end == std::string::npos ? outText_.size() : end + 1;
    std::string line = outText_.substr(0, end);
    outText_.erase(0, end);
    return line;
  }

  std::string outText_;
  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
  std::string pty_;
};

// Runs the simulator to its end with `args`: its exit code, and its standard
// output in *out (standard error is dropped). -1 when it did not end in time.
int runToEnd(std::vector<std::string> args, std::string* out) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (dup2(fds[1], STDOUT_FILENO) < 0 || null < 0 || dup2(null, STDERR_FILENO) < 0) _exit(126);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(VISA_SIM_PATH));
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(VISA_SIM_PATH, argv.data());
    _exit(127);
  }
  close(fds[1]);
  *out = readUntilClosed(fds[0]);
  close(fds[0]);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (msLeft(deadline) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return -1;
    }
    usleep(10000);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A socket closed at the end of the scope.
struct Fd {
  explicit Fd(int fd) : fd(fd) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int fd;
};

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Each case on a fresh connection. A last ECHO? closes every case, so that an
// answer too many shows up before it.
TEST(VisaSim, CommandsGiveExactlyTheseBytes) {
  Simulator sim;
  ASSERT_TRUE(sim.start({"--port", "0"}));
  const std::string undefined = "-113,\"Undefined header\"\n";
  const std::string noError = "0,\"No error\"\n";
  struct Case {
    const char* what;
    std::string sent;
    std::string expected;
  };
  const Case cases[] = {
      {"identity", "*IDN?\n", kIdentity + "\n"},
      {"lower case and a carriage return", "*idn?\r\n", kIdentity + "\n"},
      {"empty lines are no commands", "\n\r\n  \n*OPC?\n", "1\n"},
      {"short and long forms, with a leading colon", "*TRG\n*trg\nTRIGGER:COUNT?\n:trig:coun?\n",
       "2\n2\n"},
      {"a header between short and long form is unknown", "TRIGG:COUN?\nSYST:ERR?\n", undefined},
      {"*RST clears the trigger count", "*TRG\n*RST\nTRIG:COUN?\n", "0\n"},
      {"ECHO keeps the text as it is", "ECHO a  b ,c; \nECHO?\t x\nECHO?\n", "a  b ,c; \nx\n\n"},
      {"unknown header, then the queue is empty", "FOO\nSYST:ERR?\nSYST:ERR?\n",
       undefined + noError},
      {"errors come out oldest first",
       "FOO\n*IDN? 5\nWAV:DATA?\nWAV:DATA? ten\n"
       "WAV:DATA? 1000000000\n*ESE 256\n" +
           repeat("SYST:ERR?\n", 7),
       undefined +
           "-108,\"Parameter not allowed\"\n-109,\"Missing parameter\"\n"
           "-104,\"Data type error\"\n-222,\"Data out of range\"\n"
           "-222,\"Data out of range\"\n" +
           noError},
      {"a full queue says so in its last entry", repeat("FOO\n", 20) + repeat("SYST:ERR?\n", 17),
       repeat(undefined, 15) + "-350,\"Queue overflow\"\n" + noError},
      {"status byte and event register", "*STB?\nFOO\n*STB?\n*ESR?\n*ESR?\n*STB?\n",
       "0\n4\n32\n0\n4\n"},
      {"the error bit of each class of error",
       "FOO\n*ESR?\nWAV:DATA? 1000000000\n*ESR?\n*OPC\n*ESR?\n", "32\n16\n1\n"},
      {"enabled events summarise and request service",
       "*ESE 32\n*SRE 36\n*ESE?\n*SRE?\nFOO\n*STB?\n*CLS\n*STB?\n", "32\n36\n100\n0\n"},
      {"*SRE cannot enable the request bit itself", "*SRE 255\n*SRE?\n", "191\n"},
      {"*OPC? and *WAI", "*WAI\n*OPC?\n", "1\n"},
      {"ASCII values", "WAV:ASCII? 0\nWAVEFORM:ASCII? 5\n", "\n0,131,6,137,12\n"},
      {"MUTE takes the next answer only", "MUTE\n*IDN?\n*OPC?\n", "1\n"},
      {"a query in error does not spend MUTE", "MUTE\nWAV:DATA? x\n*IDN?\n*OPC?\n", "1\n"},
      {"NOEND drops the next newline only", "NOEND\n*OPC?\n*OPC?\n", "11\n"},
      {"NOEND on a block drops the newline after its data", "NOEND\nWAV:DATA? 2\n",
       std::string("#12\x00\x83", 5)},
      {"LIE announces more than the block holds", "LIE 3\nWAV:DATA? 2\n",
       std::string("#15\x00\x83\n", 6)},
      {"LIE is spent by one block", "LIE 12\nWAV:DATA? 0\nWAV:DATA? 0\n", "#212\n#10\n"},
      {"a lie past the largest block is refused and kept",
       "LIE 999999999\nWAV:DATA? 1\n"
       "SYST:ERR?\n*RST\nWAV:DATA? 1\n",
       "-222,\"Data out of range\"\n" + std::string("#11\x00\n", 5)},
      {"*RST disarms what tests arm", "MUTE\nNOEND\nDELAY 600000\n*RST\n*OPC?\n", "1\n"},
      {"DELAY delays, it does not drop", "DELAY 1\nECHO? late\n*OPC?\n", "late\n1\n"},
      {"CLOSE needs no parameter", "CLOSE 1\nSYST:ERR?\n", "-108,\"Parameter not allowed\"\n"},
  };
  const std::string last = "ECHO? end of case\n";
  for (const Case& c : cases) {
    Fd client(sim.connect());
    ASSERT_GE(client.fd, 0) << c.what;
    ASSERT_TRUE(sendAll(client.fd, c.sent + last)) << c.what;
    EXPECT_EQ(readUntilSuffix(client.fd, "end of case\n"), c.expected + "end of case\n") << c.what;
  }
}

TEST(VisaSim, CommandsSplitAcrossWritesAreWhole) {
  Simulator sim;
  ASSERT_TRUE(sim.start({"--port", "0"}));
  Fd client(sim.connect());
  ASSERT_GE(client.fd, 0);
  for (char c : std::string("*IDN?\r\nECHO? x\n")) {
    ASSERT_TRUE(sendAll(client.fd, std::string(1, c)));
  }
  EXPECT_EQ(readUntilSuffix(client.fd, "x\n"), kIdentity + "\nx\n");
}

// The header is exact and every byte follows the documented pattern: sizes
// around the header's digit count, past a page of the pattern, and 1 MiB.
TEST(VisaSim, BinaryBlocksHaveTheirHeaderAndPattern) {
  Simulator sim;
  ASSERT_TRUE(sim.start({"--port", "0"}));
  const uint64_t sizes[] = {0, 1, 9, 10, 4097, 1u << 20};
  for (uint64_t size : sizes) {
    Fd client(sim.connect());
    ASSERT_GE(client.fd, 0);
    ASSERT_TRUE(sendAll(client.fd, "WAV:DATA? " + std::to_string(size) + "\n"));
    std::string length = std::to_string(size);
    std::string header = "#" + std::to_string(length.size()) + length;
    std::string got =
        readWhile(client.fd, [&](const std::string& g) { return g.size() >= header.size(); });
    ASSERT_GE(got.size(), header.size()) << size;
    ASSERT_EQ(got.substr(0, header.size()), header) << size;
    got.erase(0, header.size());

    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs * 3);
    uint64_t index = 0;
    uint64_t wrong = 0;
    std::string tail;
    char buffer[1 << 16];
    while (true) {
      for (char c : got) {
        if (index < size) {
          if (static_cast<uint8_t>(c) != expectedByte(index)) ++wrong;
          ++index;
        } else {
          tail += c;
        }
      }
      got.clear();
      if (index == size && !tail.empty()) break;
      pollfd p = {client.fd, POLLIN, 0};
      if (poll(&p, 1, msLeft(deadline)) <= 0) break;
      ssize_t n = read(client.fd, buffer, sizeof buffer);
      if (n <= 0) break;
      got.assign(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(index, size);
    EXPECT_EQ(wrong, 0u) << size;
    EXPECT_EQ(tail, "\n") << size;
  }
}

// Streams, not built in memory: the largest block leaves the simulator's
// peak memory far below its size.
TEST(VisaSim, TheLargestBlockIsStreamed) {
  Simulator sim;
  ASSERT_TRUE(sim.start({"--port", "0"}));
  Fd client(sim.connect());
  ASSERT_GE(client.fd, 0);
  const uint64_t size = 256u << 20;
  ASSERT_TRUE(sendAll(client.fd, "WAV:DATA? " + std::to_string(size) + "\nECHO? done\n"));
  uint64_t total = 0;
  std::string head;
  std::string last;
  char buffer[1 << 16];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs * 3);
  while (!last.ends_with("\ndone\n")) {
    pollfd p = {client.fd, POLLIN, 0};
    if (poll(&p, 1, msLeft(deadline)) <= 0) break;
    ssize_t n = read(client.fd, buffer, sizeof buffer);
    if (n <= 0) break;
    if (head.size() < 11)
      head.append(buffer, std::min<size_t>(11 - head.size(), static_cast<size_t>(n)));
    total += static_cast<uint64_t>(n);
    last = (last + std::string(buffer, static_cast<size_t>(n)));
    if (last.size() > 16) last.erase(0, last.size() - 16);
  }
  ASSERT_TRUE(last.ends_with("\ndone\n"));
  EXPECT_EQ(head, "#9268435456");
  EXPECT_EQ(total, std::string("#9268435456").size() + size + std::string("\ndone\n").size());

  std::ifstream status("/proc/" + std::to_string(sim.pid()) + "/status");
  long peakKiB = -1;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) peakKiB = std::stol(line.substr(6));
  }
  ASSERT_GT(peakKiB, 0);
  EXPECT_LT(peakKiB, 128 * 1024);
}

TEST(VisaSim, AsciiValuesFollowThePattern) {
  Simulator sim;
  ASSERT_TRUE(sim.start({"--port", "0"}));
  Fd client(sim.connect());
  ASSERT_GE(client.fd, 0);
  const uint64_t count = 70000;  // past the first pattern pages and the send chunk
  ASSERT_TRUE(sendAll(client.fd, "WAV:ASCII? " + std::to_string(count) + "\n"));
  std::string got = readLine(client.fd);
  ASSERT_TRUE(got.ends_with('\n'));
  std::string expected;
  for (uint64_t i = 0; i < count; ++i) {
    if (i > 0) expected += ',';
    expected += std::to_string(expectedByte(i));
  }
  EXPECT_TRUE(got == expected + "\n");
}

// Long lines: a large one comes back whole; one past the limit is dropped to
// its end, however it arrives, with an error, and the next line is served.
TEST(VisaSim, LongLinesAreWholeOrDroppedWithAnError) {
  Simulator sim;
  ASSERT_TRUE(sim.start({"--port", "0"}));
  struct Case {
    const char* what;
    size_t textSize;
    std::string expected;  // empty: the text itself
  };
  const size_t limit = 64u << 20;
  const Case cases[] = {
      {"8 MiB", 8u << 20, ""},
      {"at the limit", limit - 6, ""},
      {"one byte past the limit", limit - 6 + 1, "-223,\"Too much data\"\n"},
      {"far past the limit", limit + (5u << 20), "-223,\"Too much data\"\n"},
  };
  for (const Case& c : cases) {
    Fd client(sim.connect());
    ASSERT_GE(client.fd, 0) << c.what;
    std::string text(c.textSize, 'a');
    for (size_t i = 0; i < text.size(); i += 4099) text[i] = static_cast<char>('b' + i % 20);
    // "ECHO? " and the text make the line; it goes in pieces.
    ASSERT_TRUE(sendAll(client.fd, "ECHO? ")) << c.what;
    for (size_t at = 0; at < text.size(); at += 3u << 20) {
      ASSERT_TRUE(sendAll(client.fd, text.substr(at, 3u << 20))) << c.what;
    }
    ASSERT_TRUE(sendAll(client.fd, "\nSYST:ERR?\nSYST:ERR?\nECHO? end\n")) << c.what;
    const std::string noError = "0,\"No error\"\n";
    std::string expected = (c.expected.empty() ? text + "\n" + noError : c.expected) + noError;
    std::string got = readUntilSuffix(client.fd, "\nend\n");
    EXPECT_EQ(got.size(), expected.size() + 4) << c.what;
    EXPECT_TRUE(got == expected + "end\n") << c.what << ": " << got.substr(0, 60);
  }
}

TEST(VisaSim, CloseEndsTheConnectionAfterEarlierAnswers) {
  Simulator sim;
  ASSERT_TRUE(sim.start({"--port", "0"}));
  Fd client(sim.connect());
  ASSERT_GE(client.fd, 0);
  ASSERT_TRUE(sendAll(client.fd, "*OPC?\nCLOSE\n*IDN?\n"));
  EXPECT_EQ(readUntilClosed(client.fd), "1\n");
  // The simulator goes on serving others.
  Fd next(sim.connect());
  ASSERT_GE(next.fd, 0);
  ASSERT_TRUE(sendAll(next.fd, "*OPC?\n"));
  EXPECT_EQ(readLine(next.fd), "1\n");
}

// A client inside a long block holds up nobody else, and the state of each
// connection is its own.
TEST(VisaSim, TwoClientsAtOnce) {
  Simulator sim;
  ASSERT_TRUE(sim.start({"--port", "0"}));
  Fd a(sim.connect());
  Fd b(sim.connect());
  ASSERT_GE(a.fd, 0);
  ASSERT_GE(b.fd, 0);
  ASSERT_TRUE(sendAll(a.fd, "FOO\n*TRG\n*TRG\nWAV:DATA? 268435456\n"));
  const std::string header = "#9268435456";
  EXPECT_EQ(readWhile(a.fd, [&](const std::string& g) { return g.size() >= header.size(); })
                .substr(0, header.size()),
            header);
  ASSERT_TRUE(sendAll(b.fd, "SYST:ERR?\nTRIG:COUN?\n*OPC?\n"));
  EXPECT_EQ(readUntilSuffix(b.fd, "1\n"), "0,\"No error\"\n0\n1\n");

  // A delayed answer is held while others are answered. This can only miss
  // a fault (when the delay had not begun yet), never report a false one.
  Fd c(sim.connect());
  ASSERT_GE(c.fd, 0);
  ASSERT_TRUE(sendAll(c.fd, "ECHO? first\nDELAY 600000\nECHO? late\n"));
  EXPECT_EQ(readLine(c.fd), "first\n");
  ASSERT_TRUE(sendAll(b.fd, "*OPC?\n"));
  EXPECT_EQ(readLine(b.fd), "1\n");
  char byte;
  EXPECT_EQ(recv(c.fd, &byte, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, EAGAIN);
}

// A signal ends the simulator cleanly whatever its connections are doing.
TEST(VisaSim, SignalsStopIt) {
  struct Case {
    const char* what;
    int signal;
    std::string sent;     // by a client that then reads only
    std::string waitFor;  // this much of the answer before the signal
  };
  const Case cases[] = {
      {"SIGTERM, a connection that sent nothing", SIGTERM, "", ""},
      {"SIGINT, an idle connection", SIGINT, "*OPC?\n", "1\n"},
      {"SIGTERM in a long DELAY", SIGTERM, "*OPC?\nDELAY 3600000\n*IDN?\n", "1\n"},
      {"SIGINT in a block nobody reads", SIGINT, "WAV:DATA? 268435456\n", "#9"},
      {"SIGTERM in a partial line", SIGTERM, "*OPC?\n*ID", "1\n"},
  };
  for (const Case& c : cases) {
    Simulator sim;
    ASSERT_TRUE(sim.start({"--port", "0"})) << c.what;
    Fd client(sim.connect());
    ASSERT_GE(client.fd, 0) << c.what;
    ASSERT_TRUE(sendAll(client.fd, c.sent)) << c.what;
    std::string got =
        readWhile(client.fd, [&](const std::string& g) { return g.size() >= c.waitFor.size(); });
    ASSERT_EQ(got.substr(0, c.waitFor.size()), c.waitFor) << c.what;
    int status = sim.stop(c.signal);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what << ": " << status;
  }
}

// Where it listens and what it calls itself.
TEST(VisaSim, ListensWhereAskedAndAnswersWithItsIdentity) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* connectTo;
    std::string identity;
  };
  const Case cases[] = {
      {"defaults", {"--port", "0"}, "127.0.0.1", kIdentity},
      {"--opt=value forms", {"--port=0", "--idn=Acme,X1,42,2.0"}, "127.0.0.1", "Acme,X1,42,2.0"},
      {"IPv6 literal", {"--port", "0", "--bind", "::1"}, "::1", kIdentity},
      {"bracketed IPv6 literal", {"--port", "0", "--bind", "[::1]", "--idn", "A B"}, "::1", "A B"},
  };
  for (const Case& c : cases) {
    if (std::string(c.connectTo) == "::1") {
      int probe = socket(AF_INET6, SOCK_STREAM, 0);
      sockaddr_in6 any{};
      any.sin6_family = AF_INET6;
      any.sin6_addr = in6addr_loopback;
      bool ipv6 = probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
      if (probe >= 0) close(probe);
      if (!ipv6) {
        GTEST_LOG_(INFO) << "no IPv6 loopback here: " << c.what << " not run";
        continue;
      }
    }
    Simulator sim;
    ASSERT_TRUE(sim.start(c.args)) << c.what;
    Fd client(sim.connect(c.connectTo));
    ASSERT_GE(client.fd, 0) << c.what;
    ASSERT_TRUE(sendAll(client.fd, "*IDN?\n"));
    EXPECT_EQ(readLine(client.fd), c.identity + "\n") << c.what;
  }
}

TEST(VisaSim, HelpNamesEveryCommandAndBadOptionsAreRefused) {
  std::string help;
  ASSERT_EQ(runToEnd({"--help"}, &help), 0);
  for (const char* name :
       {"--port",    "--bind",     "--idn",     "--pty", "*IDN?", "*RST",  "*CLS",       "*STB?",
        "*ESR?",     "*ESE",       "*SRE",      "*OPC",  "*WAI",  "*TRG",  "TRIG:COUN?", "ECHO",
        "WAV:DATA?", "WAV:ASCII?", "SYST:ERR?", "DELAY", "MUTE",  "NOEND", "LIE",        "CLOSE"}) {
    EXPECT_NE(help.find(std::string("  ") + name), std::string::npos) << name;
  }
  const std::vector<std::string> bad[] = {
      {"--port", "65536"}, {"--port", "-1"}, {"--port"},       {"--port", "x"},
      {"--pty=1"},         {"--frobnicate"}, {"--bind", "[]"}, {"--idn", "a\nb"},
  };
  for (const std::vector<std::string>& args : bad) {
    std::string out;
    EXPECT_EQ(runToEnd(args, &out), 2) << args[0];
    EXPECT_EQ(out, "") << args[0];
  }
}

// The terminal serves like a connection, keeps its state from one program
// that opens it to the next, and CLOSE there forgets that state.
TEST(VisaSim, PseudoTerminal) {
  Simulator sim;
  ASSERT_TRUE(sim.start({"--port", "0", "--pty"}, true));
  {
    Fd tty(open(sim.pty().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_GE(tty.fd, 0) << sim.pty();
    ASSERT_TRUE(sendAll(tty.fd, "*IDN?\n*TRG\nWAV:DATA? 3\n"));
    EXPECT_EQ(readUntilSuffix(tty.fd, "\x83\x06\n"),
              kIdentity + "\n" + std::string("#13\x00\x83\x06\n", 7));
  }
  {
    Fd tty(open(sim.pty().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_GE(tty.fd, 0);
    ASSERT_TRUE(sendAll(tty.fd, "TRIG:COUN?\nCLOSE\nTRIG:COUN?\n"));
    EXPECT_EQ(readUntilSuffix(tty.fd, "0\n"), "1\n0\n");
  }
  // The network side is served beside it.
  Fd client(sim.connect());
  ASSERT_GE(client.fd, 0);
  ASSERT_TRUE(sendAll(client.fd, "TRIG:COUN?\n"));
  EXPECT_EQ(readLine(client.fd), "0\n");
}

}  // namespace
