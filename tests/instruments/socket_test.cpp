// TCPIP SOCKET resources through libvisa.so and the shipped drivers, against
// visa-sim: found when configured and probed when not, by name and by alias;
// connect failures and interfaces without a driver fail cleanly; large
// transfers are whole; a silent, lying or vanishing peer gives a clear status;
// another process's exclusive lock stops I/O.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "instruments/instrument_world.h"
#include "support/child_process.h"
#include "support/daemon_fixture.h"
#include "support/status_hex.h"
#include "visa.h"

namespace {

using cvtest::hex;

// Set by the environment before the simulator starts; tests read the simulator's port and
// canonical resource name through it.
cvinstrtest::Simulator* simulator = nullptr;

// Starts the daemon, then the simulator, then writes the hive, since the hive needs the
// simulator's port. TCPIP0 lists the simulator as a configured device, GPIB0 lists 5::INSTR, and
// VisaDevices maps the alias "sim" to the simulator's full name.
class SocketEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(daemon_.start());
    simulator = &sim_;
    ASSERT_TRUE(sim_.start());
    const std::string name = sim_.resource();
    const std::string device = name.substr(std::strlen("TCPIP0::"));
    cvinstrtest::writeHive(cvinstrtest::kOrsaRoot + "\\INTF0]\n\"VISAName\"=\"TCPIP0\"\n" +
                           "\"VISAIntfType\"=\"TCPIP\"\n\n" + cvinstrtest::kOrsaRoot + "\\INTF0\\" +
                           device + "]\n\n" + cvinstrtest::kOrsaRoot + "\\INTF1]\n" +
                           "\"VISAName\"=\"GPIB0\"\n\"VISAIntfType\"=\"GPIB\"\n\n" +
                           cvinstrtest::kOrsaRoot + "\\INTF1\\5::INSTR]\n\n" +
                           cvinstrtest::kOrsaRoot + "\\VisaDevices]\n\"sim\"=\"" + name + "\"\n");
  }
  // Stopped in the reverse order of SetUp.
  void TearDown() override {
    sim_.stop();
    daemon_.stop();
  }

 private:
  cvtest::DaemonProcess daemon_;
  cvinstrtest::Simulator sim_;
};
testing::Environment* const environment =
    testing::AddGlobalTestEnvironment(new SocketEnvironment);

// A port nobody listens on: bound, then closed.
unsigned closedPort() {
  // Binding to port 0 lets the kernel pick a free loopback port, and getsockname reads it back.
  // The socket is closed without listen(), so a connect is refused unless something else takes the
  // port meanwhile.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t length = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
  close(s);
  return ntohs(a.sin_port);
}

class SocketDriver : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(viOpenDefaultRM(&rm_), VI_SUCCESS); }
  void TearDown() override { viClose(rm_); }

  // A failed open is reported with its name but still returns, giving VI_NULL, so callers ASSERT
  // on the handle. The time-out is only set on a session that opened.
  ViSession open(const std::string& name, ViUInt32 timeoutMs = 5000) {
    ViSession vi = VI_NULL;
    ViStatus status = viOpen(rm_, name.c_str(), VI_NULL, VI_NULL, &vi);
    EXPECT_EQ(hex(status), hex(VI_SUCCESS)) << name;
    if (vi != VI_NULL) {
      viSetAttribute(vi, VI_ATTR_TMO_VALUE, timeoutMs);
      // A stream has no END: the simulator's answers end at their newline.
      viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE);
    }
    return vi;
  }
  static void send(ViSession vi, const std::string& text) {
    ViUInt32 written = 0;
    ASSERT_EQ(hex(viWrite(vi, reinterpret_cast<ViConstBuf>(text.data()),
                          static_cast<ViUInt32>(text.size()), &written)),
              hex(VI_SUCCESS));
    // A short write fails the test as well as an error status.
    ASSERT_EQ(written, text.size());
  }

  ViSession rm_ = VI_NULL;
};

TEST_F(SocketDriver, FoundConfiguredOrProbedAndAnswersUnderEveryName) {
  std::vector<std::string> found;
  ViFindList list = VI_NULL;
  ViUInt32 count = 0;
  ViChar name[VI_FIND_BUFLEN];
  // "?*" matches every resource. viFindRsrc returns the first name, so viFindNext is called count
  // - 1 times.
  ASSERT_EQ(viFindRsrc(rm_, "?*", &list, &count, name), VI_SUCCESS);
  for (ViUInt32 i = 0; i < count; ++i) {
    found.push_back(name);
    if (i + 1 < count) {
      ASSERT_EQ(viFindNext(list, name), VI_SUCCESS);
    }
  }
  viClose(list);
  // GPIB0 is configured but no shipped driver makes its resources.
  EXPECT_EQ(found, std::vector<std::string>{simulator->resource()});

  const std::string port = std::to_string(simulator->port());
  // The canonical name, the alias, a lowercase spelling without a board number, and localhost must
  // all reach the same simulator. TCPIP_ADDR reports the listening address whatever spelling was
  // given.
  for (const std::string& given :
       {simulator->resource(), std::string("sim"), "tcpip::127.0.0.1::" + port + "::socket",
        "TCPIP0::localhost::" + port + "::SOCKET"}) {
    SCOPED_TRACE(given);
    ViSession vi = open(given);
    ASSERT_NE(vi, VI_NULL);
    ViChar answer[256] = {};
    EXPECT_EQ(hex(viQueryf(vi, const_cast<ViString>("*IDN?\n"), const_cast<ViString>("%t"),
                           answer)),
              hex(VI_SUCCESS));
    EXPECT_STREQ(answer, "Corvane,visa-sim,0,1.0\n");
    ViChar text[VI_FIND_BUFLEN] = {};
    ViUInt16 number = 0;
    EXPECT_EQ(viGetAttribute(vi, VI_ATTR_RSRC_CLASS, text), VI_SUCCESS);
    EXPECT_STREQ(text, "SOCKET");
    EXPECT_EQ(viGetAttribute(vi, VI_ATTR_INTF_TYPE, &number), VI_SUCCESS);
    EXPECT_EQ(number, VI_INTF_TCPIP);
    EXPECT_EQ(viGetAttribute(vi, VI_ATTR_TCPIP_PORT, &number), VI_SUCCESS);
    EXPECT_EQ(number, simulator->port());
    EXPECT_EQ(viGetAttribute(vi, VI_ATTR_TCPIP_ADDR, text), VI_SUCCESS);
    EXPECT_STREQ(text, "127.0.0.1");  // where the simulator listens
    EXPECT_EQ(viClose(vi), VI_SUCCESS);
  }
}

TEST_F(SocketDriver, AnIpv6LiteralIsWrittenInBrackets) {
  cvinstrtest::Simulator v6;
  // A second simulator for this test only, listening on the IPv6 loopback; it stops when v6 leaves
  // scope.
  ASSERT_TRUE(v6.start("::1"));
  const std::string port = std::to_string(v6.port());
  for (const std::string& given :
       {"TCPIP0::[::1]::" + port + "::SOCKET", "tcpip::[::1]::" + port + "::socket"}) {
    SCOPED_TRACE(given);
    ViSession vi = open(given);
    ASSERT_NE(vi, VI_NULL);
    ViChar text[VI_FIND_BUFLEN] = {};
    EXPECT_EQ(viGetAttribute(vi, VI_ATTR_RSRC_NAME, text), VI_SUCCESS);
    // Lowercase "tcpip" comes back as "TCPIP0", and the brackets are kept around the literal.
    EXPECT_EQ(std::string(text), "TCPIP0::[::1]::" + port + "::SOCKET");
    EXPECT_EQ(viGetAttribute(vi, VI_ATTR_TCPIP_ADDR, text), VI_SUCCESS);
    EXPECT_STREQ(text, "::1");
    ViChar answer[256] = {};
    EXPECT_EQ(hex(viQueryf(vi, const_cast<ViString>("*IDN?\n"), const_cast<ViString>("%t"),
                           answer)),
              hex(VI_SUCCESS));
    EXPECT_STREQ(answer, "Corvane,visa-sim,0,1.0\n");
    EXPECT_EQ(viClose(vi), VI_SUCCESS);
  }
}

TEST_F(SocketDriver, WhatIsNotThereFailsCleanly) {
  struct Case {
    std::string name;
    ViStatus status;
  } cases[] = {
      {"TCPIP0::127.0.0.1::" + std::to_string(closedPort()) + "::SOCKET", VI_ERROR_RSRC_NFOUND},
      {"TCPIP0::no-such-host.invalid::5025::SOCKET", VI_ERROR_RSRC_NFOUND},
      {"TCPIP0::127.0.0.1::70000::SOCKET", VI_ERROR_RSRC_NFOUND},
      // Configured, but no shipped driver serves GPIB.
      {"GPIB0::5::INSTR", VI_ERROR_RSRC_NFOUND},
      {"GPIB0::INTFC", VI_ERROR_RSRC_NFOUND},
      {"VXI0::1::INSTR", VI_ERROR_RSRC_NFOUND},
      {"USB0::0x1234::0x5678::SN1::INSTR", VI_ERROR_RSRC_NFOUND},
      {"TCPIP0::127.0.0.1::inst0::INSTR", VI_ERROR_RSRC_NFOUND},
      {"PXI0::1::INSTR", VI_ERROR_RSRC_NFOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The value 42 shows that viOpen clears the session to VI_NULL on failure.
    ViSession vi = 42;
    EXPECT_EQ(hex(viOpen(rm_, c.name.c_str(), VI_NULL, 2000, &vi)), hex(c.status));
    EXPECT_EQ(vi, VI_NULL);
  }
  // The manager is none the worse for it.
  ViSession vi = open("sim");
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

// A listener that never accepts, its queue full: a connection to it gets
// no answer at all. Closed with the object.
class SilentListener {
 public:
  // With a backlog of 0, up to 16 non-blocking connects fill the accept queue. The first socket
  // that is not writable within 300 ms shows the queue is full. Later connects to the port get no
  // handshake, so they hang until their own time-out.
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 0);
    socklen_t length = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    for (int i = 0; i < 16; ++i) {
      int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(s);
      pollfd p{s, POLLOUT, 0};
      // The socket that was not taken stays in fillers_ too, so the destructor closes it.
      if (poll(&p, 1, 300) == 0) break;  // not taken: the queue is full
    }
  }
  ~SilentListener() {
    for (int s : fillers_) close(s);
    close(fd_);
  }
  unsigned port() const { return port_; }

 private:
  int fd_ = -1;
  unsigned port_ = 0;
  std::vector<int> fillers_;
};

TEST_F(SocketDriver, AConnectionThatHangsTimesOutAndHoldsNobodyUp) {
  SilentListener silent;
  const std::string name = "TCPIP0::127.0.0.1::" + std::to_string(silent.port()) + "::SOCKET";
  // Atomic because the opener thread writes it while this thread reads it.
  std::atomic<bool> openEnded{false};
  ViStatus openStatus = VI_SUCCESS;
  std::thread opener([&] {
    ViSession vi = VI_NULL;
    // The open's 3000 ms time-out bounds the hang; it is expected to end with VI_ERROR_TMO.
    openStatus = viOpen(rm_, name.c_str(), VI_NULL, 3000, &vi);
    openEnded = true;
  });
  // Give the open time to reach its connect; nothing below depends on how long.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Meanwhile this thread's calls go through, I/O on another session too.
  ViSession vi = open("sim");
  ViChar answer[256] = {};
  EXPECT_EQ(hex(viQueryf(vi, const_cast<ViString>("*IDN?\n"), const_cast<ViString>("%t"), answer)),
            hex(VI_SUCCESS));
  // The query finished while the open was still blocked, which shows the open held no lock the
  // query needed. This relies on the query ending within the 2.5 s left of the open's time-out.
  EXPECT_FALSE(openEnded.load()) << "the other calls waited for the connect";
  opener.join();
  EXPECT_EQ(hex(openStatus), hex(VI_ERROR_TMO));
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

TEST_F(SocketDriver, TheInterfaceResourceHasNoIo) {
  // The interface resource opens although the hive lists only the device under TCPIP0.
  ViSession vi = open("TCPIP0::INTFC");
  ASSERT_NE(vi, VI_NULL);
  ViChar text[VI_FIND_BUFLEN] = {};
  EXPECT_EQ(viGetAttribute(vi, VI_ATTR_RSRC_CLASS, text), VI_SUCCESS);
  EXPECT_STREQ(text, "INTFC");
  EXPECT_EQ(viGetAttribute(vi, VI_ATTR_TCPIP_HOSTNAME, text), VI_SUCCESS);
  EXPECT_GT(std::strlen(text), 0u);
  ViUInt32 written = 0;
  EXPECT_EQ(hex(viWrite(vi, reinterpret_cast<ViConstBuf>("x"), 1, &written)),
            hex(VI_ERROR_NSUP_OPER));
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

TEST_F(SocketDriver, LargeTransfersAreWhole) {
  ViSession vi = open("sim", 20000);
  ASSERT_NE(vi, VI_NULL);
  // 4 MB out and back: ECHO? answers with what follows it.
  std::string payload(4u << 20, 'x');
  for (size_t i = 0; i < payload.size(); i += 997) payload[i] = static_cast<char>('a' + i % 26);
  send(vi, "ECHO? " + payload + "\n");
  std::string back(payload.size() + 16, '\0');
  ViUInt32 got = 0, total = 0;
  ViStatus status;
  do {
    // Each read asks for at most 1 MiB. VI_SUCCESS_MAX_CNT means the count filled and more
    // follows; any other status ends the loop, and the newline should end it with
    // VI_SUCCESS_TERM_CHAR. back has 16 spare bytes, so an overlong answer is visible.
    const ViUInt32 room = static_cast<ViUInt32>(std::min<size_t>(1u << 20, back.size() - total));
    status = viRead(vi, reinterpret_cast<ViBuf>(&back[total]), room, &got);
    total += got;
  } while (status == VI_SUCCESS_MAX_CNT);
  EXPECT_EQ(hex(status), hex(VI_SUCCESS_TERM_CHAR));
  back.resize(total);
  EXPECT_TRUE(back == payload + "\n") << back.size() << " bytes back";

  // A 6 MB block in 1 MiB reads, each byte as the simulator makes it.
  const size_t n = 6000000;
  // The block's bytes include '\n', so the termination character is turned off and the reads are
  // counted instead.
  viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_FALSE);
  send(vi, "WAV:DATA? " + std::to_string(n) + "\n");
  std::vector<ViByte> block(n + 16);
  total = 0;
  // 6000000 has 7 digits, so whole is 2 + 7 + 6000000 + 1 = 6000010.
  const size_t whole = n + 2 + 7 + 1;  // "#7" + 7 digits + data + "\n"
  while (total < whole) {
    // The last read asks only for what remains, so it never reaches past the block.
    const ViUInt32 room = static_cast<ViUInt32>(std::min<size_t>(1u << 20, whole - total));
    status = viRead(vi, block.data() + total, room, &got);
    // Warnings such as VI_SUCCESS_MAX_CNT are positive and pass; only a negative status stops the
    // loop.
    ASSERT_GE(status, VI_SUCCESS) << hex(status) << " after " << total;
    total += got;
  }
  ASSERT_EQ(total, whole);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(block.data()), 9), "#7" + std::to_string(n));
  size_t wrong = 0;
  for (size_t i = 0; i < n; ++i) {
    // The expected byte for index i; for example, i = 4096 gives (536576 + 1) % 256 = 1.
    wrong += block[9 + i] != static_cast<ViByte>((i * 131 + (i >> 12)) % 256);
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(block[whole - 1], '\n');
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

TEST_F(SocketDriver, APeerThatIsSilentLiesOrLeavesGivesAClearStatus) {
  struct Case {
    const char* name;
    const char* commands;
    ViStatus status;
    ViUInt32 count;  // bytes the read still returns
  } cases[] = {
      {"no answer", "MUTE\n*IDN?\n", VI_ERROR_TMO, 0},
      {"a block header that lies", "LIE 50\nWAV:DATA? 100\n", VI_ERROR_TMO, 2 + 3 + 100 + 1},
      {"an answer without its end", "NOEND\nWAV:ASCII? 3\n", VI_ERROR_TMO, 7},
      {"the connection closed mid-answer", "WAV:DATA? 100\nCLOSE\n", VI_ERROR_CONN_LOST,
       2 + 3 + 100 + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ViSession vi = open("sim", 500);
    ASSERT_NE(vi, VI_NULL);
    send(vi, c.commands);
    // A block is read by its announced length, not up to a newline inside it.
    if (std::strstr(c.commands, "WAV:DATA?")) viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_FALSE);
    std::vector<ViByte> buffer(4096);
    // A read that leaves the count unset fails the count check, because got starts at 12345.
    ViUInt32 got = 12345;
    // For the lying header, 155 bytes are asked for, more than the 106 that arrive, so the read
    // waits and times out. The other cases ask for a full 4096.
    const ViUInt32 want = std::strstr(c.commands, "LIE") ? 2 + 3 + 150 : 4096;
    EXPECT_EQ(hex(viRead(vi, buffer.data(), want, &got)), hex(c.status));
    EXPECT_EQ(got, c.count);
    EXPECT_EQ(viClose(vi), VI_SUCCESS);
  }
}

// Opens the resource named in args[0] with an exclusive lock at open time. It signals "locked" and
// keeps the lock until "release"; exit codes 1 to 3 name the step that failed. Closing its manager
// at the end ends its hold.
CVTEST_CHILD(holdExclusiveLock) {
  ViSession rm = VI_NULL, vi = VI_NULL;
  if (viOpenDefaultRM(&rm) != VI_SUCCESS) return 1;
  if (viOpen(rm, args.at(0).c_str(), VI_EXCLUSIVE_LOCK, 5000, &vi) != VI_SUCCESS) return 2;
  cvtest::signalFlag("locked");
  if (!cvtest::waitFlag("release")) return 3;
  viClose(rm);
  return 0;
}

TEST_F(SocketDriver, AnotherProcessesExclusiveLockStopsIo) {
  // The child opens the canonical name while this process opens the alias; both reach the same
  // simulator.
  pid_t child = cvtest::spawnChild("holdExclusiveLock", {simulator->resource()});
  ASSERT_TRUE(cvtest::waitFlag("locked"));
  ViSession vi = open("sim");
  ASSERT_NE(vi, VI_NULL);
  ViUInt32 written = 0;
  EXPECT_EQ(hex(viWrite(vi, reinterpret_cast<ViConstBuf>("*IDN?\n"), 6, &written)),
            hex(VI_ERROR_RSRC_LOCKED));
  cvtest::signalFlag("release");
  EXPECT_EQ(cvtest::waitChild(child), 0);
  // Setting attributes was refused under the lock too.
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE), VI_SUCCESS);
  ViChar answer[256] = {};
  EXPECT_EQ(hex(viQueryf(vi, const_cast<ViString>("*IDN?\n"), const_cast<ViString>("%t"), answer)),
            hex(VI_SUCCESS));
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

}  // namespace
