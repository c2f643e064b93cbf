// SerialTransport behind a MessageSession, through the exports, over a
// pseudo-terminal: the session opens the slave, the test drives the master.
// Settings that reach the termios, the values refused, END_IN and END_OUT in
// every mode, error marks and NUL bytes, timeouts and endless data, a close
// or viTerminate while a read waits, the master going mid-read, clearing,
// suspended transmission and the 488.2 strings protocol.
//
// A pseudo-terminal keeps 8 data bits and drops PARENB whatever it is told
// (and may refuse a request that would change nothing else, such as 7 data
// bits), and has no modem lines: what those settings do is checked where it
// shows, and the data-bit cases use 5 bits.
#include "asrl/SerialTransport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/ViTable.h"
#include "core/core_test_util.h"
#include "msg/MessageSession.h"
#include "os/osPrimitives.h"
#include "support/daemon_fixture.h"
#include "msg/msg_test_util.h"
#include "support/status_hex.h"
#include "visa.h"

namespace {

using cvtest::hex;
using cvasrl::SerialTransport;
using cvmsg::Identity;
using cvmsg::MessageSession;

// Registers cvmsgtest::MessageEnvironment as a global gtest environment while statics are
// initialized, so it is in place before any test here runs. The variable exists only to force that
// call, and gtest takes ownership of the object.
testing::Environment* const serialEnv =
    testing::AddGlobalTestEnvironment(new cvmsgtest::MessageEnvironment);

// Every wait of the master side gives up after this: a bound against a hang
// of the code under test, never a timing check.
constexpr int kBoundMs = 30000;

// The master side of a pseudo-terminal, raw.
class Pty {
 public:
  // Opens the master with posix_openpt, grants and unlocks the slave and records its name. Any
  // failed step returns early and leaves slavePath_ empty, so ok() reports false and the fixtures
  // stop at their first ASSERT.
  Pty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // grantpt and unlockpt must both succeed before the slave can be opened by name.
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    char name[128];
    // ptsname_r writes into this local buffer rather than a static one.
    if (ptsname_r(master_, name, sizeof name) != 0) return;
    slavePath_ = name;
    termios t{};
    if (tcgetattr(master_, &t) == 0) {
      // The master is made raw so bytes pass through its side untranslated and unechoed, and the
      // tests see exactly what the transport sent or received. The result of tcsetattr is not
      // checked.
      cfmakeraw(&t);
      tcsetattr(master_, TCSANOW, &t);
    }
  }
  ~Pty() { closeMaster(); }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  // Both are needed: a descriptor alone is not enough if the slave's name could not be read.
  bool ok() const { return master_ >= 0 && !slavePath_.empty(); }
  const std::string& slavePath() const { return slavePath_; }
  int master() const { return master_; }

  // Loops over partial writes until every byte is in. Each round waits up to kBoundMs for POLLOUT,
  // so a slave that never drains gives false instead of a hang. A write returning zero or less
  // also gives false.
  bool write(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      pollfd p{master_, POLLOUT, 0};
      if (poll(&p, 1, kBoundMs) != 1) return false;
      ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // Everything up to and including `last`; false if it did not come.
  bool readThrough(char last, std::string* out) {
    // Bytes are read one at a time so nothing after `last` is consumed: the next call starts right
    // behind it. `last` itself is not appended to out.
    out->clear();
    for (;;) {
      pollfd p{master_, POLLIN, 0};
      // A slave that sends nothing for kBoundMs ends the call with false; so does an error or
      // hang-up.
      if (poll(&p, 1, kBoundMs) != 1) return false;
      char c;
      if (::read(master_, &c, 1) != 1) return false;
      if (c == last) return true;
      out->push_back(c);
    }
  }
  // Sets master_ to -1, so a second call and the destructor close nothing. Closing the master is
  // what the slave sees as a hang-up, which the hang-up test relies on.
  void closeMaster() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

 private:
  int master_ = -1;
  std::string slavePath_;
};

// The slave's termios as the device holds it.
termios slaveTermios(const std::string& path) {
  // A second, short-lived descriptor on the slave. The termios belongs to the device, so this
  // shows what SerialTransport set through its own descriptor. O_NONBLOCK keeps the open from
  // waiting for carrier. On failure the EXPECTs report it and a zeroed termios is returned.
  termios t{};
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  if (fd >= 0) {
    EXPECT_EQ(tcgetattr(fd, &t), 0);
    ::close(fd);
  }
  return t;
}

// Builds a MessageSession around a freshly opened transport with an ASRL identity, initializes it
// and enters it in the table as "ASRL1::INSTR". Returns the first negative status. `*out` is set
// only when every step succeeded, and a failed open creates no session at all.
ViStatus openSerial(const std::string& path, ViSession* vi, MessageSession** out = nullptr) {
  std::unique_ptr<SerialTransport> transport;
  ViStatus status = SerialTransport::open(path, &transport);
  if (status < 0) return status;
  auto* session = new MessageSession(nullptr, std::move(transport),
                                     Identity{VI_INTF_ASRL, 1, "INSTR", "ASRL1"});
  status = session->initObject();
  if (status < 0) return status;
  status = session->addToViTable(vi, "ASRL1::INSTR", 0);
  if (status >= 0 && out) *out = session;
  return status;
}

// Sizes the buffer to `count`, then shrinks it to the count viRead reported. The string therefore
// holds exactly the bytes delivered, even on a timeout or lost connection whose status goes to
// `*status`.
std::string readText(ViSession vi, ViUInt32 count, ViStatus* status) {
  std::string buf(count, '\0');
  ViUInt32 got = 0;
  *status = viRead(vi, reinterpret_cast<ViByte*>(buf.data()), count, &got);
  buf.resize(got);
  return buf;
}

// A caller that does not want the count passes nothing, and a local takes it, because viWrite
// needs somewhere to write it.
ViStatus writeText(ViSession vi, const std::string& text, ViUInt32* sent = nullptr) {
  ViUInt32 ignored = 0;
  return viWrite(vi, reinterpret_cast<ViConstBuf>(text.data()), static_cast<ViUInt32>(text.size()),
                 sent ? sent : &ignored);
}

// A failed get is reported by the EXPECT and yields 0.
ViUInt32 availNum(ViSession vi) {
  ViUInt32 n = 0;
  EXPECT_EQ(viGetAttribute(vi, VI_ATTR_ASRL_AVAIL_NUM, &n), VI_SUCCESS);
  return n;
}

// Waits (bounded) until VI_ATTR_ASRL_AVAIL_NUM is `n`.
bool awaitAvail(ViSession vi, ViUInt32 n) {
  // Spins with yield until the count equals `n` exactly. A count that overshoots keeps it waiting
  // until the bound. The deadline is only checked after a mismatch, so a match is never lost to
  // it.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
  while (availNum(vi) != n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// An attribute and the value of its width it reads back as.
ViAttrState getWide(ViSession vi, ViAttr attribute) {
  // The attribute is read into a zeroed buffer as wide as ViAttrState. It is then interpreted at
  // the width the transport writes for that attribute. Reading at the wrong width would either
  // pick up the zeroed bytes or drop high ones.
  ViAttrState value = 0;  // wide enough for every width; read as its own type
  unsigned char raw[sizeof(ViAttrState)] = {};
  EXPECT_EQ(viGetAttribute(vi, attribute, raw), VI_SUCCESS) << std::hex << attribute;
  switch (attribute) {
    // 32-bit values.
    case VI_ATTR_ASRL_BAUD:
    case VI_ATTR_ASRL_AVAIL_NUM: {
      ViUInt32 v;
      std::memcpy(&v, raw, sizeof v);
      return v;
    }
    case VI_ATTR_ASRL_REPLACE_CHAR:
    case VI_ATTR_ASRL_XON_CHAR:
    case VI_ATTR_ASRL_XOFF_CHAR:
    case VI_ATTR_ASRL_DISCARD_NULL:
    case VI_ATTR_ASRL_ALLOW_TRANSMIT:
      // One-byte values: characters and booleans.
      return raw[0];
    case VI_ATTR_ASRL_WIRE_MODE:
    case VI_ATTR_ASRL_BREAK_STATE:
    case VI_ATTR_ASRL_BREAK_LEN:
    case VI_ATTR_ASRL_CTS_STATE:
    case VI_ATTR_ASRL_DCD_STATE:
    case VI_ATTR_ASRL_DSR_STATE:
    case VI_ATTR_ASRL_RI_STATE:
    case VI_ATTR_ASRL_DTR_STATE:
    case VI_ATTR_ASRL_RTS_STATE: {
      ViInt16 v;
      std::memcpy(&v, raw, sizeof v);
      // Sign-extended through int64_t, so a negative state such as VI_STATE_UNKNOWN equals the
      // same cast used in the expectations.
      return static_cast<ViAttrState>(static_cast<int64_t>(v));
    }
    // Everything else the tests read here is 16-bit unsigned: DATA_BITS, PARITY, STOP_BITS,
    // FLOW_CNTRL, END_IN and END_OUT.
    default: {
      ViUInt16 v;
      std::memcpy(&v, raw, sizeof v);
      value = v;
      return value;
    }
  }
}

// Each test gets its own pseudo-terminal and a session on its slave. The timeout is set to
// kBoundMs, so a read that should end early cannot hang the run.
class SerialTransportTest : public testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT in SetUp ends the test before its body runs.
    ASSERT_TRUE(pty_.ok());
    ASSERT_EQ(openSerial(pty_.slavePath(), &vi_, &session_), VI_SUCCESS);
    ASSERT_EQ(viSetAttribute(vi_, VI_ATTR_TMO_VALUE, kBoundMs), VI_SUCCESS);
  }
  void TearDown() override {
    // A test that closes the session itself sets vi_ to 0, so it is not closed twice.
    if (vi_) {
      EXPECT_EQ(viClose(vi_), VI_SUCCESS);
    }
  }
  Pty pty_;
  ViSession vi_ = 0;
  MessageSession* session_ = nullptr;
};

// ---- Opening and settings ---------------------------------------------------------------

TEST(SerialTransportOpen, WhatIsNoSerialDeviceIsNotFound) {
  // Four paths that are not serial devices: a missing node, a regular file, a directory and a
  // relative name.
  const std::string dir = cvtest::scratchDir();
  const std::string file = dir + "/plain-file";
  // Gives the file some content, so it exists as a regular file.
  std::ofstream(file) << "not a terminal\n";
  for (const std::string& path : {dir + "/no-such-tty", file, dir, std::string("relative")}) {
    SCOPED_TRACE(path);
    std::unique_ptr<SerialTransport> transport;
    EXPECT_EQ(hex(SerialTransport::open(path, &transport)), hex(VI_ERROR_RSRC_NFOUND));
    // A failed open leaves the output pointer empty.
    EXPECT_EQ(transport, nullptr);
  }
}

// Dirties the port through a separate descriptor and closes it. The settings outlive that
// descriptor because the master keeps the pseudo-terminal alive. Opening through the transport
// must then reset all of them.
TEST(SerialTransportOpen, APortIsPutInTheDefaultsWhateverItWasBefore) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  int fd = ::open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  termios t{};
  ASSERT_EQ(tcgetattr(fd, &t), 0);
  // A port left cooked, fast, with two stop bits and every handshake on.
  t.c_lflag |= ICANON | ECHO;
  t.c_iflag |= ICRNL | IXON | ISTRIP;
  t.c_oflag |= OPOST | ONLCR;
  t.c_cflag |= CSTOPB | CRTSCTS | CMSPAR | PARODD;
  // cfsetspeed sets the input and the output speed together.
  cfsetspeed(&t, B115200);
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
  ::close(fd);

  ViSession vi = 0;
  ASSERT_EQ(openSerial(pty.slavePath(), &vi), VI_SUCCESS);
  termios now = slaveTermios(pty.slavePath());
  // Both directions must be back at 9600.
  EXPECT_EQ(cfgetospeed(&now), static_cast<speed_t>(B9600));
  EXPECT_EQ(cfgetispeed(&now), static_cast<speed_t>(B9600));
  // Raw mode: no canonical input, no echo, no signals and no extended processing.
  EXPECT_EQ(now.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(now.c_iflag & (ICRNL | IXON | IXOFF | ISTRIP | INLCR | IGNCR), 0u);
  EXPECT_EQ(now.c_oflag & OPOST, 0u);
  EXPECT_EQ(now.c_cflag & (CSTOPB | CRTSCTS | CMSPAR | PARODD | PARENB), 0u);
  EXPECT_EQ(now.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  // CLOCAL set means the modem lines are ignored for receiving.
  EXPECT_NE(now.c_cflag & CLOCAL, 0u);

  struct Default {
    ViAttr attribute;
    ViAttrState value;
  };
  // Every attribute is read through getWide at its own width. The line states read UNKNOWN because
  // the slave has no modem lines.
  for (const Default& d : {
           Default{VI_ATTR_ASRL_BAUD, 9600},
           {VI_ATTR_ASRL_DATA_BITS, 8},
           {VI_ATTR_ASRL_PARITY, VI_ASRL_PAR_NONE},
           {VI_ATTR_ASRL_STOP_BITS, VI_ASRL_STOP_ONE},
           {VI_ATTR_ASRL_FLOW_CNTRL, VI_ASRL_FLOW_NONE},
           {VI_ATTR_ASRL_END_IN, VI_ASRL_END_TERMCHAR},
           {VI_ATTR_ASRL_END_OUT, VI_ASRL_END_NONE},
           {VI_ATTR_ASRL_REPLACE_CHAR, 0},
           {VI_ATTR_ASRL_XON_CHAR, 0x11},
           {VI_ATTR_ASRL_XOFF_CHAR, 0x13},
           {VI_ATTR_ASRL_DISCARD_NULL, VI_FALSE},
           {VI_ATTR_ASRL_ALLOW_TRANSMIT, VI_TRUE},
           {VI_ATTR_ASRL_WIRE_MODE, VI_ASRL_WIRE_232_DTE},
           {VI_ATTR_ASRL_BREAK_STATE, VI_STATE_UNASSERTED},
           {VI_ATTR_ASRL_BREAK_LEN, 250},
           {VI_ATTR_ASRL_AVAIL_NUM, 0},
           // A pseudo-terminal has no modem lines to tell.
           {VI_ATTR_ASRL_CTS_STATE, static_cast<ViAttrState>(int64_t{VI_STATE_UNKNOWN})},
           {VI_ATTR_ASRL_DCD_STATE, static_cast<ViAttrState>(int64_t{VI_STATE_UNKNOWN})},
           {VI_ATTR_ASRL_DSR_STATE, static_cast<ViAttrState>(int64_t{VI_STATE_UNKNOWN})},
           {VI_ATTR_ASRL_RI_STATE, static_cast<ViAttrState>(int64_t{VI_STATE_UNKNOWN})},
           {VI_ATTR_ASRL_DTR_STATE, static_cast<ViAttrState>(int64_t{VI_STATE_UNKNOWN})},
           {VI_ATTR_ASRL_RTS_STATE, static_cast<ViAttrState>(int64_t{VI_STATE_UNKNOWN})},
       }) {
    EXPECT_EQ(getWide(vi, d.attribute), d.value) << std::hex << d.attribute;
  }
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

// Each case sets one attribute, reads the device's termios through its own descriptor at once, and
// reads the attribute back.
TEST_F(SerialTransportTest, SettingsReachTheTermiosAtOnce) {
  struct Case {
    ViAttr attribute;
    ViAttrState value;
    std::function<bool(const termios&)> shows;
  };
  // Both speeds must match, since the transport sets input and output alike.
  auto speed = [](speed_t s) {
    return [s](const termios& t) { return cfgetospeed(&t) == s && cfgetispeed(&t) == s; };
  };
  // Every bit of `on` must be set and every bit of `off` clear.
  auto cflags = [](tcflag_t on, tcflag_t off) {
    return [on, off](const termios& t) { return (t.c_cflag & on) == on && (t.c_cflag & off) == 0; };
  };
  // The same check for iflag and cflag. XON/XOFF maps to IXON|IXOFF and RTS/CTS to CRTSCTS; the
  // combined value sets both.
  auto flow = [](tcflag_t iOn, tcflag_t iOff, tcflag_t cOn, tcflag_t cOff) {
    return [=](const termios& t) {
      return (t.c_iflag & iOn) == iOn && (t.c_iflag & iOff) == 0 && (t.c_cflag & cOn) == cOn &&
             (t.c_cflag & cOff) == 0;
    };
  };
  // In order: each case starts from what the ones before left.
  const Case cases[] = {
      {VI_ATTR_ASRL_BAUD, 115200, speed(B115200)},
      {VI_ATTR_ASRL_BAUD, 50, speed(B50)},
      {VI_ATTR_ASRL_BAUD, 4000000, speed(B4000000)},
      {VI_ATTR_ASRL_STOP_BITS, VI_ASRL_STOP_TWO, cflags(CSTOPB, 0)},
      {VI_ATTR_ASRL_STOP_BITS, VI_ASRL_STOP_ONE, cflags(0, CSTOPB)},
      {VI_ATTR_ASRL_PARITY, VI_ASRL_PAR_ODD, cflags(PARODD, CMSPAR)},
      {VI_ATTR_ASRL_PARITY, VI_ASRL_PAR_MARK, cflags(PARODD | CMSPAR, 0)},
      {VI_ATTR_ASRL_PARITY, VI_ASRL_PAR_SPACE, cflags(CMSPAR, PARODD)},
      {VI_ATTR_ASRL_PARITY, VI_ASRL_PAR_EVEN, cflags(0, PARODD | CMSPAR)},
      {VI_ATTR_ASRL_FLOW_CNTRL, VI_ASRL_FLOW_RTS_CTS, flow(0, IXON | IXOFF, CRTSCTS, 0)},
      {VI_ATTR_ASRL_FLOW_CNTRL, VI_ASRL_FLOW_XON_XOFF, flow(IXON | IXOFF, 0, 0, CRTSCTS)},
      {VI_ATTR_ASRL_FLOW_CNTRL, VI_ASRL_FLOW_XON_XOFF | VI_ASRL_FLOW_RTS_CTS,
       flow(IXON | IXOFF, 0, CRTSCTS, 0)},
      {VI_ATTR_ASRL_FLOW_CNTRL, VI_ASRL_FLOW_NONE, flow(0, IXON | IXOFF, 0, CRTSCTS)},
      {VI_ATTR_ASRL_XON_CHAR, 0x01, [](const termios& t) { return t.c_cc[VSTART] == 0x01; }},
      {VI_ATTR_ASRL_XOFF_CHAR, 0x02, [](const termios& t) { return t.c_cc[VSTOP] == 0x02; }},
  };
  // The parity cases check only PARODD and CMSPAR, because a pseudo-terminal drops PARENB. ODD
  // sets PARODD; MARK sets both; SPACE sets CMSPAR only; EVEN sets neither.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.attribute << " = " << std::dec << c.value);
    ASSERT_EQ(hex(viSetAttribute(vi_, c.attribute, c.value)), hex(VI_SUCCESS));
    EXPECT_TRUE(c.shows(slaveTermios(pty_.slavePath())));
    // The attribute answers the value that was set.
    EXPECT_EQ(getWide(vi_, c.attribute), c.value);
  }
  // A later line setting keeps the earlier ones.
  ASSERT_EQ(viSetAttribute(vi_, VI_ATTR_ASRL_PARITY, VI_ASRL_PAR_SPACE), VI_SUCCESS);
  // After these four settings, the XON/XOFF characters set earlier must still be in place. Each
  // change rewrites only its own part of the termios.
  ASSERT_EQ(viSetAttribute(vi_, VI_ATTR_ASRL_FLOW_CNTRL, VI_ASRL_FLOW_RTS_CTS), VI_SUCCESS);
  ASSERT_EQ(viSetAttribute(vi_, VI_ATTR_ASRL_STOP_BITS, VI_ASRL_STOP_TWO), VI_SUCCESS);
  ASSERT_EQ(viSetAttribute(vi_, VI_ATTR_ASRL_BAUD, 19200), VI_SUCCESS);
  termios t = slaveTermios(pty_.slavePath());
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B19200));
  EXPECT_EQ(t.c_cc[VSTART], 0x01);
  EXPECT_EQ(t.c_cc[VSTOP], 0x02);
  EXPECT_NE(t.c_cflag & CMSPAR, 0u);
  EXPECT_NE(t.c_cflag & CRTSCTS, 0u);
  EXPECT_NE(t.c_cflag & CSTOPB, 0u);
  // No change may undo raw mode.
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u) << "a change left raw mode";
}

// Each refused value must return its status, leave the attribute as it read before, and leave the
// termios byte for byte as it was. 0x100000000 + 9600 checks that a value wider than 32 bits is
// refused rather than cut down to 9600.
TEST_F(SerialTransportTest, ValuesOutOfRangeAreRefusedAndChangeNothing) {
  struct Case {
    ViAttr attribute;
    ViAttrState value;
    ViStatus status;
  };
  const Case cases[] = {
      {VI_ATTR_ASRL_BAUD, 12345, VI_ERROR_NSUP_ATTR_STATE},
      {VI_ATTR_ASRL_BAUD, 0, VI_ERROR_NSUP_ATTR_STATE},
      {VI_ATTR_ASRL_BAUD, 0x100000000ull + 9600, VI_ERROR_NSUP_ATTR_STATE},
      {VI_ATTR_ASRL_DATA_BITS, 4, VI_ERROR_NSUP_ATTR_STATE},
      {VI_ATTR_ASRL_DATA_BITS, 9, VI_ERROR_NSUP_ATTR_STATE},
      {VI_ATTR_ASRL_PARITY, VI_ASRL_PAR_SPACE + 1, VI_ERROR_NSUP_ATTR_STATE},
      {VI_ATTR_ASRL_STOP_BITS, VI_ASRL_STOP_ONE5, VI_ERROR_NSUP_ATTR_STATE},  // 8 data bits
      {VI_ATTR_ASRL_STOP_BITS, 11, VI_ERROR_NSUP_ATTR_STATE},
      {VI_ATTR_ASRL_FLOW_CNTRL, VI_ASRL_FLOW_DTR_DSR, VI_ERROR_NSUP_ATTR_STATE},
      {VI_ATTR_ASRL_FLOW_CNTRL, 8, VI_ERROR_NSUP_ATTR_STATE},
      {VI_ATTR_ASRL_END_IN, VI_ASRL_END_BREAK, VI_ERROR_NSUP_ATTR_STATE},
      {VI_ATTR_ASRL_END_OUT, VI_ASRL_END_BREAK + 1, VI_ERROR_NSUP_ATTR_STATE},
      {VI_ATTR_ASRL_BREAK_LEN, 0, VI_ERROR_NSUP_ATTR_STATE},
      {VI_ATTR_ASRL_BREAK_LEN, 501, VI_ERROR_NSUP_ATTR_STATE},
      {VI_ATTR_ASRL_BREAK_LEN, static_cast<ViAttrState>(-5), VI_ERROR_NSUP_ATTR_STATE},
      {VI_ATTR_ASRL_BREAK_STATE, 2, VI_ERROR_NSUP_ATTR_STATE},
      {VI_ATTR_ASRL_XON_CHAR, 0x100, VI_ERROR_NSUP_ATTR_STATE},
      {VI_ATTR_ASRL_REPLACE_CHAR, 0x100, VI_ERROR_NSUP_ATTR_STATE},
      {VI_ATTR_ASRL_DISCARD_NULL, 2, VI_ERROR_NSUP_ATTR_STATE},
      {VI_ATTR_ASRL_ALLOW_TRANSMIT, 2, VI_ERROR_NSUP_ATTR_STATE},
      {VI_ATTR_ASRL_WIRE_MODE, VI_ASRL_WIRE_485_4, VI_ERROR_NSUP_ATTR_STATE},
      // No modem lines on a pseudo-terminal.
      {VI_ATTR_ASRL_DTR_STATE, VI_STATE_ASSERTED, VI_ERROR_NSUP_ATTR_STATE},
      {VI_ATTR_ASRL_RTS_STATE, VI_STATE_UNASSERTED, VI_ERROR_NSUP_ATTR_STATE},
      {VI_ATTR_ASRL_AVAIL_NUM, 0, VI_ERROR_ATTR_READONLY},
      {VI_ATTR_ASRL_CTS_STATE, VI_STATE_ASSERTED, VI_ERROR_ATTR_READONLY},
      {VI_ATTR_ASRL_DCD_STATE, VI_STATE_ASSERTED, VI_ERROR_ATTR_READONLY},
      {VI_ATTR_ASRL_DSR_STATE, VI_STATE_ASSERTED, VI_ERROR_ATTR_READONLY},
      {VI_ATTR_ASRL_RI_STATE, VI_STATE_ASSERTED, VI_ERROR_ATTR_READONLY},
  };
  // Taken once, since no case may change anything: every later snapshot must equal it.
  const termios before = slaveTermios(pty_.slavePath());
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.attribute << " = " << c.value);
    // Read before the attempt, to compare after it.
    const ViAttrState was = getWide(vi_, c.attribute);
    EXPECT_EQ(hex(viSetAttribute(vi_, c.attribute, c.value)), hex(c.status));
    EXPECT_EQ(getWide(vi_, c.attribute), was);
    const termios now = slaveTermios(pty_.slavePath());
    // The whole struct is compared, so a change to any flag, speed or control character fails.
    EXPECT_EQ(std::memcmp(&now, &before, sizeof now), 0);
  }
}

TEST_F(SerialTransportTest, OneAndAHalfStopBitsGoOnlyWithFiveDataBits) {
  struct Step {
    ViAttr attribute;
    ViAttrState value;
    ViStatus status;
  };
  // In order: 5 data bits, then 1.5 stop bits; 8 data bits refused while those are 1.5; 5 again
  // (no change); one stop bit; now 8 data bits are allowed; and 1.5 stop bits refused with 8.
  for (const Step& s : {
           Step{VI_ATTR_ASRL_DATA_BITS, 5, VI_SUCCESS},
           {VI_ATTR_ASRL_STOP_BITS, VI_ASRL_STOP_ONE5, VI_SUCCESS},
           {VI_ATTR_ASRL_DATA_BITS, 8, VI_ERROR_NSUP_ATTR_STATE},
           {VI_ATTR_ASRL_DATA_BITS, 5, VI_SUCCESS},
           {VI_ATTR_ASRL_STOP_BITS, VI_ASRL_STOP_ONE, VI_SUCCESS},
           {VI_ATTR_ASRL_DATA_BITS, 8, VI_SUCCESS},
           {VI_ATTR_ASRL_STOP_BITS, VI_ASRL_STOP_ONE5, VI_ERROR_NSUP_ATTR_STATE},
       }) {
    SCOPED_TRACE(testing::Message() << std::hex << s.attribute << " = " << s.value);
    EXPECT_EQ(hex(viSetAttribute(vi_, s.attribute, s.value)), hex(s.status));
  }
  // The refused steps left the last accepted values.
  EXPECT_EQ(getWide(vi_, VI_ATTR_ASRL_DATA_BITS), 8u);
  EXPECT_EQ(getWide(vi_, VI_ATTR_ASRL_STOP_BITS), static_cast<ViAttrState>(VI_ASRL_STOP_ONE));
}

TEST_F(SerialTransportTest, BreakStateAndAvailableCount) {
  // The break state reads back as it was last set.
  EXPECT_EQ(viSetAttribute(vi_, VI_ATTR_ASRL_BREAK_STATE, VI_STATE_ASSERTED), VI_SUCCESS);
  EXPECT_EQ(getWide(vi_, VI_ATTR_ASRL_BREAK_STATE), static_cast<ViAttrState>(VI_STATE_ASSERTED));
  EXPECT_EQ(viSetAttribute(vi_, VI_ATTR_ASRL_BREAK_STATE, VI_STATE_UNASSERTED), VI_SUCCESS);
  EXPECT_EQ(getWide(vi_, VI_ATTR_ASRL_BREAK_STATE), static_cast<ViAttrState>(VI_STATE_UNASSERTED));

  // The count covers what the transport read ahead as well as the device's.
  ASSERT_TRUE(pty_.write("abc\xff"));
  // "abc\xff" is four bytes, but the device marks 0xFF as 0xFF 0xFF, so it holds five.
  ASSERT_TRUE(awaitAvail(vi_, 5)) << "0xFF arrives doubled; the count is an upper bound";
  ViStatus status;
  EXPECT_EQ(readText(vi_, 1, &status), "a");
  EXPECT_EQ(hex(status), hex(VI_SUCCESS_MAX_CNT));
  // All five raw bytes were read ahead and decoded to "abc\xff". One was handed out, so three
  // remain.
  EXPECT_EQ(availNum(vi_), 3u);
  EXPECT_EQ(readText(vi_, 3, &status), "bc\xff");
  // The count reaches 0 once the transport's decoded input and the device are both empty.
  EXPECT_EQ(availNum(vi_), 0u);
}

// ---- END_IN, END_OUT and what arrives --------------------------------------------------

TEST(SerialTransportEnd, ReadsEndAsEndInAndTheTerminationCharacterSay) {
  struct Read {
    ViUInt32 count;
    std::string text;
    ViStatus status;
  };
  struct Case {
    const char* name;
    std::vector<std::pair<ViAttr, ViAttrState>> attributes;
    std::string sent;
    std::vector<Read> reads;
  };
  // VI_TRUE, already at the width viSetAttribute takes.
  const ViAttrState on = VI_TRUE;
  // In the second case END beats the enabled termination character, so the status is VI_SUCCESS
  // rather than VI_SUCCESS_TERM_CHAR. With END suppressed, the enabled character gives
  // VI_SUCCESS_TERM_CHAR. With 5 data bits the top bit is 0x10, so 0x13 arrives as 0x03 and ends
  // the message. In the 0xFF case END_IN is NONE, so the read stops only at its count of 4. The
  // device's doubled 0xFF bytes come back as single ones.
  const Case cases[] = {
      {"END_IN TERMCHAR ends at the termination character, enabled or not",
       {},
       "ab\ncd\n",
       {{100, "ab\n", VI_SUCCESS}, {100, "cd\n", VI_SUCCESS}}},
      {"END_IN TERMCHAR: END wins over the enabled termination character",
       {{VI_ATTR_TERMCHAR_EN, on}},
       "ab\ncd",
       {{100, "ab\n", VI_SUCCESS}, {2, "cd", VI_SUCCESS_MAX_CNT}}},
      {"END_IN TERMCHAR uses the session's termination character",
       {{VI_ATTR_TERMCHAR, 'x'}},
       "a\nbxc",
       {{100, "a\nbx", VI_SUCCESS}, {1, "c", VI_SUCCESS_MAX_CNT}}},
      {"suppressed END reads on past it",
       {{VI_ATTR_SUPPRESS_END_EN, on}},
       "ab\ncd",
       {{5, "ab\ncd", VI_SUCCESS_MAX_CNT}}},
      {"suppressed END still stops at an enabled termination character",
       {{VI_ATTR_SUPPRESS_END_EN, on}, {VI_ATTR_TERMCHAR_EN, on}},
       "ab\ncd",
       {{100, "ab\n", VI_SUCCESS_TERM_CHAR}}},
      {"END_IN NONE ignores the termination character unless enabled",
       {{VI_ATTR_ASRL_END_IN, VI_ASRL_END_NONE}},
       "ab\ncd",
       {{5, "ab\ncd", VI_SUCCESS_MAX_CNT}}},
      {"END_IN NONE with the termination character enabled",
       {{VI_ATTR_ASRL_END_IN, VI_ASRL_END_NONE}, {VI_ATTR_TERMCHAR_EN, on}},
       "ab\ncd\n",
       {{100, "ab\n", VI_SUCCESS_TERM_CHAR}, {100, "cd\n", VI_SUCCESS_TERM_CHAR}}},
      {"END_IN LAST_BIT: the top bit ends the message and is stripped",
       {{VI_ATTR_ASRL_END_IN, VI_ASRL_END_LAST_BIT}},
       std::string("a\nb") + char('c' | 0x80) + "d",
       {{100, "a\nbc", VI_SUCCESS}, {1, "d", VI_SUCCESS_MAX_CNT}}},
      {"END_IN LAST_BIT: the top bit of 5 data bits is 0x10",
       {{VI_ATTR_ASRL_DATA_BITS, 5}, {VI_ATTR_ASRL_END_IN, VI_ASRL_END_LAST_BIT}},
       "\x01\x02\x13\x04",
       {{100, "\x01\x02\x03", VI_SUCCESS}, {1, "\x04", VI_SUCCESS_MAX_CNT}}},
      {"DISCARD_NULL drops NUL bytes",
       {{VI_ATTR_ASRL_DISCARD_NULL, on}},
       std::string("\0a\0b\0\n", 6),
       {{100, "ab\n", VI_SUCCESS}}},
      {"NUL bytes are data by default",
       {},
       std::string("a\0\n", 3),
       {{100, std::string("a\0\n", 3), VI_SUCCESS}}},
      {"0xFF bytes arrive as they were sent",
       {{VI_ATTR_ASRL_END_IN, VI_ASRL_END_NONE}},
       "\xff\xff"
       "a\xff",
       {{4,
         "\xff\xff"
         "a\xff",
         VI_SUCCESS_MAX_CNT}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new pseudo-terminal and session per case, so no setting or leftover input carries over.
    Pty pty;
    ASSERT_TRUE(pty.ok());
    ViSession vi = 0;
    ASSERT_EQ(openSerial(pty.slavePath(), &vi), VI_SUCCESS);
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, kBoundMs), VI_SUCCESS);
    for (auto [attribute, value] : c.attributes)
      ASSERT_EQ(viSetAttribute(vi, attribute, value), VI_SUCCESS) << std::hex << attribute;
    // All input is in place before the first read, so where each read stops depends on END and the
    // termination character, not on timing.
    ASSERT_TRUE(pty.write(c.sent));
    for (const Read& r : c.reads) {
      ViStatus status;
      EXPECT_EQ(readText(vi, r.count, &status), r.text);
      EXPECT_EQ(hex(status), hex(r.status));
    }
    EXPECT_EQ(viClose(vi), VI_SUCCESS);
  }
}

// Every write must report `sent` equal to its own length, whatever END_OUT added. In the LAST_BIT
// case the string is split after \xe2 so "c" is not read as a further hex digit. Every byte but
// the last loses its top bit: 0xe2 becomes 'b', and 'c' gains 0x80. With 5 data bits the bit is
// 0x10: 0x11 becomes 0x01 and 0x02 becomes 0x12. In the BREAK case the master reads only the data
// bytes, in order across both writes.
TEST(SerialTransportEnd, WritesCarryEndAsEndOutSays) {
  struct Case {
    const char* name;
    std::vector<std::pair<ViAttr, ViAttrState>> attributes;
    std::vector<std::string> writes;
    std::string arrives;
  };
  const Case cases[] = {
      {"END_OUT NONE adds nothing", {}, {"abc"}, "abc"},
      {"END_OUT TERMCHAR appends the termination character",
       {{VI_ATTR_ASRL_END_OUT, VI_ASRL_END_TERMCHAR}},
       {"abc"},
       "abc\n"},
      {"END_OUT TERMCHAR does not double one that is there",
       {{VI_ATTR_ASRL_END_OUT, VI_ASRL_END_TERMCHAR}},
       {"abc\n", "d\n"},
       "abc\nd\n"},
      {"END_OUT TERMCHAR uses the session's termination character",
       {{VI_ATTR_ASRL_END_OUT, VI_ASRL_END_TERMCHAR}, {VI_ATTR_TERMCHAR, 'x'}},
       {"a\n", "bx"},
       "a\nxbx"},
      {"END_OUT TERMCHAR without END adds nothing",
       {{VI_ATTR_ASRL_END_OUT, VI_ASRL_END_TERMCHAR}, {VI_ATTR_SEND_END_EN, VI_FALSE}},
       {"abc"},
       "abc"},
      {"END_OUT LAST_BIT sets the top bit of the last byte only",
       {{VI_ATTR_ASRL_END_OUT, VI_ASRL_END_LAST_BIT}},
       {"a\xe2"
        "c"},
       std::string("ab") + char('c' | 0x80)},
      {"END_OUT LAST_BIT with 5 data bits",
       {{VI_ATTR_ASRL_DATA_BITS, 5}, {VI_ATTR_ASRL_END_OUT, VI_ASRL_END_LAST_BIT}},
       {"\x11\x02"},
       "\x01\x12"},
      {"END_OUT LAST_BIT without END clears every top bit",
       {{VI_ATTR_ASRL_END_OUT, VI_ASRL_END_LAST_BIT}, {VI_ATTR_SEND_END_EN, VI_FALSE}},
       {"\xe1\xe2"},
       "ab"},
      {"END_OUT BREAK sends the data and then a break",
       {{VI_ATTR_ASRL_END_OUT, VI_ASRL_END_BREAK}, {VI_ATTR_ASRL_BREAK_LEN, 1}},
       {"abc", "d"},
       "abcd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pty pty;
    ASSERT_TRUE(pty.ok());
    ViSession vi = 0;
    ASSERT_EQ(openSerial(pty.slavePath(), &vi), VI_SUCCESS);
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, kBoundMs), VI_SUCCESS);
    for (auto [attribute, value] : c.attributes)
      ASSERT_EQ(viSetAttribute(vi, attribute, value), VI_SUCCESS) << std::hex << attribute;
    for (const std::string& w : c.writes) {
      ViUInt32 sent = 0;
      EXPECT_EQ(hex(writeText(vi, w, &sent)), hex(VI_SUCCESS));
      EXPECT_EQ(sent, w.size()) << "what END_OUT adds is not counted";
    }
    // A marker after everything, so that nothing more can hide behind it.
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_ASRL_END_OUT, VI_ASRL_END_NONE), VI_SUCCESS);
    ASSERT_EQ(writeText(vi, "#"), VI_SUCCESS);
    std::string got;
    ASSERT_TRUE(pty.readThrough('#', &got));
    EXPECT_EQ(got, c.arrives);
    EXPECT_EQ(viClose(vi), VI_SUCCESS);
  }
}

// ---- Timeouts, other threads, hang-ups ---------------------------------------------------

TEST_F(SerialTransportTest, NothingComingIsATimeout) {
  // A 50 ms timeout with nothing sent gives an empty read and VI_ERROR_TMO.
  ASSERT_EQ(viSetAttribute(vi_, VI_ATTR_TMO_VALUE, 50), VI_SUCCESS);
  ViStatus status;
  EXPECT_EQ(readText(vi_, 10, &status), "");
  EXPECT_EQ(hex(status), hex(VI_ERROR_TMO));
  // Nothing went missing by it.
  ASSERT_TRUE(pty_.write("late\n"));
  ASSERT_EQ(viSetAttribute(vi_, VI_ATTR_TMO_VALUE, kBoundMs), VI_SUCCESS);
  EXPECT_EQ(readText(vi_, 10, &status), "late\n");
  EXPECT_EQ(hex(status), hex(VI_SUCCESS));
}

TEST_F(SerialTransportTest, EndlessDataWithoutAnEndStopsAtTheTimeout) {
  // The talker writes 256-byte chunks of 'a' whenever the master can take them. The read of 64 MiB
  // never reaches its count or a termination character, so only the 200 ms timeout can end it.
  std::atomic<bool> stop{false};
  std::thread talker([&] {
    const std::string chunk(256, 'a');
    while (!stop.load()) {
      pollfd p{pty_.master(), POLLOUT, 0};
      // The 20 ms poll makes the loop recheck `stop` regularly. A write error ends the talker.
      if (poll(&p, 1, 20) == 1 && ::write(pty_.master(), chunk.data(), chunk.size()) < 0) return;
    }
  });
  ASSERT_EQ(viSetAttribute(vi_, VI_ATTR_TMO_VALUE, 200), VI_SUCCESS);
  auto read = std::async(std::launch::async, [this] {
    ViStatus status;
    std::string text = readText(vi_, 64u << 20, &status);
    return std::make_pair(status, text.size());
  });
  const bool returned =
      read.wait_for(std::chrono::milliseconds(kBoundMs)) == std::future_status::ready;
  // The talker is stopped and joined before any ASSERT can return. Destroying a joinable
  // std::thread would call std::terminate.
  stop = true;
  talker.join();
  ASSERT_TRUE(returned);
  auto [status, count] = read.get();
  EXPECT_EQ(hex(status), hex(VI_ERROR_TMO));
  // Bytes received before the timeout are delivered along with VI_ERROR_TMO.
  EXPECT_GT(count, 0u);
}

// Reads inUseCount between osCritEnter and osCritLeave. The tests use it to wait until the reading
// thread is inside a call before acting from another thread.
int callsInProgress(MessageSession* session) {
  osCritEnter();
  int count = session->inUseCount;
  osCritLeave();
  return count;
}

// With an infinite timeout only the close can end the read. The bounded yield loop waits until the
// read is in progress, so the close hits a waiting call and not one that has not started.
TEST_F(SerialTransportTest, CloseFromAnotherThreadEndsAReadThatWaitsForEver) {
  ASSERT_EQ(viSetAttribute(vi_, VI_ATTR_TMO_VALUE, VI_TMO_INFINITE), VI_SUCCESS);
  auto read = std::async(std::launch::async, [this] {
    ViStatus status;
    readText(vi_, 100, &status);
    return status;
  });
  for (int i = 0; i < 3000000 && callsInProgress(session_) < 1; ++i) std::this_thread::yield();
  ASSERT_EQ(callsInProgress(session_), 1);
  EXPECT_EQ(viClose(vi_), VI_SUCCESS);
  // Already closed, so TearDown skips it.
  vi_ = 0;
  ASSERT_EQ(read.wait_for(std::chrono::milliseconds(kBoundMs)), std::future_status::ready);
  // The waiting read ends with VI_ERROR_ABORT.
  EXPECT_EQ(hex(read.get()), hex(VI_ERROR_ABORT));
}

TEST_F(SerialTransportTest, TerminateEndsAWaitingReadAndTheNextReadWaitsAgain) {
  ASSERT_EQ(viSetAttribute(vi_, VI_ATTR_TMO_VALUE, VI_TMO_INFINITE), VI_SUCCESS);
  // The completion event is queued, so the aborted job's status can be read from it.
  ASSERT_EQ(viEnableEvent(vi_, VI_EVENT_IO_COMPLETION, VI_QUEUE, VI_NULL), VI_SUCCESS);
  char buf[16];
  ViJobId job = 0;
  ASSERT_EQ(viReadAsync(vi_, reinterpret_cast<ViByte*>(buf), sizeof buf, &job), VI_SUCCESS);
  for (int i = 0; i < 3000000 && callsInProgress(session_) < 1; ++i) std::this_thread::yield();
  // Ends the job in progress. Its completion event must then carry VI_ERROR_ABORT in
  // VI_ATTR_STATUS.
  EXPECT_EQ(viTerminate(vi_, VI_NULL, job), VI_SUCCESS);
  ViEventType type = 0;
  ViEvent event = 0;
  ASSERT_EQ(viWaitOnEvent(vi_, VI_EVENT_IO_COMPLETION, kBoundMs, &type, &event), VI_SUCCESS);
  ViStatus jobStatus = 0;
  EXPECT_EQ(viGetAttribute(event, VI_ATTR_STATUS, &jobStatus), VI_SUCCESS);
  EXPECT_EQ(hex(jobStatus), hex(VI_ERROR_ABORT));
  // The event object is closed like any other.
  EXPECT_EQ(viClose(event), VI_SUCCESS);

  // The termination must not stick: a fresh read waits again and returns the data that arrives
  // after it starts.
  ASSERT_EQ(viSetAttribute(vi_, VI_ATTR_TMO_VALUE, kBoundMs), VI_SUCCESS);
  auto read = std::async(std::launch::async, [this] {
    ViStatus status;
    std::string text = readText(vi_, 100, &status);
    return std::make_pair(status, text);
  });
  ASSERT_TRUE(pty_.write("late\n"));
  auto [status, text] = read.get();
  EXPECT_EQ(text, "late\n");
  EXPECT_EQ(hex(status), hex(VI_SUCCESS));
}

// Three cases: the master goes after part of an answer was taken, goes while a read waits for its
// first byte, or went before the read started. Each must give VI_ERROR_CONN_LOST with exactly the
// bytes received before the hang-up. Every later transfer must give the same status.
TEST(SerialTransportHangUp, TheOtherSideGoingIsALostConnectionWithThePartialCount) {
  struct Case {
    const char* name;
    std::string sentFirst;
    bool readWaiting;  // the master goes while a read waits
  };
  const Case cases[] = {
      {"goes after part of the answer", "partial", true},
      {"goes while a read waits for the first byte", "", true},
      {"went before the read", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pty pty;
    ASSERT_TRUE(pty.ok());
    ViSession vi = 0;
    MessageSession* session = nullptr;
    ASSERT_EQ(openSerial(pty.slavePath(), &vi, &session), VI_SUCCESS);
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, kBoundMs), VI_SUCCESS);
    std::future<std::pair<ViStatus, std::string>> read;
    auto startRead = [&] {
      read = std::async(std::launch::async, [vi] {
        ViStatus status;
        std::string text = readText(vi, 100, &status);
        return std::make_pair(status, text);
      });
    };
    if (c.readWaiting) {
      if (!c.sentFirst.empty()) {
        // In the device before the read starts, and taken by it before the
        // master goes (a hang-up discards what was not read).
        ASSERT_TRUE(pty.write(c.sentFirst));
        // AVAIL_NUM equal to the length shows all bytes are in the device before the read starts.
        ASSERT_TRUE(awaitAvail(vi, static_cast<ViUInt32>(c.sentFirst.size())));
        startRead();
        // Back to 0 once the read has taken them out of the device and handed them over.
        ASSERT_TRUE(awaitAvail(vi, 0));
      } else {
        startRead();
      }
      // Bounded wait until the read is inside its call, so the hang-up meets a waiting read.
      for (int i = 0; i < 3000000 && callsInProgress(session) < 1; ++i) std::this_thread::yield();
      pty.closeMaster();
    } else {
      // The read starts on a slave that has already hung up.
      pty.closeMaster();
      startRead();
    }
    ASSERT_EQ(read.wait_for(std::chrono::milliseconds(kBoundMs)), std::future_status::ready);
    auto [status, text] = read.get();
    // The partial count survives the lost connection.
    EXPECT_EQ(text, c.sentFirst);
    EXPECT_EQ(hex(status), hex(VI_ERROR_CONN_LOST));
    // The connection stays lost.
    EXPECT_EQ(readText(vi, 100, &status), "");
    EXPECT_EQ(hex(status), hex(VI_ERROR_CONN_LOST));
    EXPECT_EQ(hex(writeText(vi, "MEAS?\n")), hex(VI_ERROR_CONN_LOST));
    // Closing still succeeds on a lost connection.
    EXPECT_EQ(viClose(vi), VI_SUCCESS);
  }
}

// ---- Clearing, flow, the 488.2 strings protocol --------------------------------------------

TEST(SerialTransportClear, ClearAndAnInputFlushDropStaleInput) {
  struct Case {
    const char* name;
    ViUInt32 firstCount;  // what a read takes of the stale input first
    std::function<ViStatus(ViSession)> drop;
  };
  const Case cases[] = {
      {"viClear, all still in the device", 0, [](ViSession vi) { return viClear(vi); }},
      {"viClear, part read ahead", 2, [](ViSession vi) { return viClear(vi); }},
      {"viFlush VI_IO_IN_BUF, part read ahead", 2,
       [](ViSession vi) { return viFlush(vi, VI_IO_IN_BUF); }},
      {"viFlush VI_IO_IN_BUF_DISCARD, all in the device", 0,
       [](ViSession vi) { return viFlush(vi, VI_IO_IN_BUF_DISCARD); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pty pty;
    ASSERT_TRUE(pty.ok());
    ViSession vi = 0;
    ASSERT_EQ(openSerial(pty.slavePath(), &vi), VI_SUCCESS);
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, kBoundMs), VI_SUCCESS);
    ASSERT_TRUE(pty.write("stale\n"));
    // All six bytes must be available before anything is dropped.
    ASSERT_TRUE(awaitAvail(vi, 6));
    if (c.firstCount) {
      ViStatus status;
      // With a count of 2 this is "st".
      EXPECT_EQ(readText(vi, c.firstCount, &status), std::string("stale").substr(0, c.firstCount));
    }
    EXPECT_EQ(hex(c.drop(vi)), hex(VI_SUCCESS));
    // Nothing is left in either place.
    EXPECT_EQ(availNum(vi), 0u);
    ASSERT_TRUE(pty.write("fresh\n"));
    ViStatus status;
    EXPECT_EQ(readText(vi, 100, &status), "fresh\n");
    EXPECT_EQ(hex(status), hex(VI_SUCCESS));
    EXPECT_EQ(viClose(vi), VI_SUCCESS);
  }
}

TEST_F(SerialTransportTest, SuspendedTransmissionTimesOutAndResumes) {
  // With transmission suspended the write cannot go out and must end at the 100 ms timeout with
  // nothing counted.
  ASSERT_EQ(viSetAttribute(vi_, VI_ATTR_ASRL_ALLOW_TRANSMIT, VI_FALSE), VI_SUCCESS);
  ASSERT_EQ(viSetAttribute(vi_, VI_ATTR_TMO_VALUE, 100), VI_SUCCESS);
  ViUInt32 sent = 99;
  EXPECT_EQ(hex(writeText(vi_, "held", &sent)), hex(VI_ERROR_TMO));
  EXPECT_EQ(sent, 0u);
  ASSERT_EQ(viSetAttribute(vi_, VI_ATTR_ASRL_ALLOW_TRANSMIT, VI_TRUE), VI_SUCCESS);
  ASSERT_EQ(viSetAttribute(vi_, VI_ATTR_TMO_VALUE, kBoundMs), VI_SUCCESS);
  // '#' marks the end. If "held" had been kept and sent later, it would show before "go" in what
  // the master reads.
  EXPECT_EQ(hex(writeText(vi_, "go#", &sent)), hex(VI_SUCCESS));
  std::string got;
  ASSERT_TRUE(pty_.readThrough('#', &got));
  EXPECT_EQ(got, "go");
}

TEST_F(SerialTransportTest, StringsProtocolForStatusTriggerAndClear) {
  ViUInt16 stb = 0;
  // Without VI_PROT_4882_STRS neither operation is supported.
  EXPECT_EQ(hex(viReadSTB(vi_, &stb)), hex(VI_ERROR_NSUP_OPER));
  EXPECT_EQ(hex(viAssertTrigger(vi_, VI_TRIG_PROT_DEFAULT)), hex(VI_ERROR_NSUP_OPER));

  ASSERT_EQ(viSetAttribute(vi_, VI_ATTR_IO_PROT, VI_PROT_4882_STRS), VI_SUCCESS);
  std::vector<std::string> lines;
  std::atomic<int> seen{0};
  // Plays the instrument: reads up to three lines and answers "*STB?" with "16\r\n". The status
  // read must accept the CR before the LF. `lines` is read only after join, so it needs no lock.
  std::thread device([&] {
    std::string line;
    for (int i = 0; i < 3 && pty_.readThrough('\n', &line); ++i) {
      lines.push_back(line);
      seen = i + 1;
      // A failed write ends the thread; readThrough's own bound ends it otherwise.
      if (line == "*STB?" && !pty_.write("16\r\n")) return;
    }
  });
  EXPECT_EQ(hex(viReadSTB(vi_, &stb)), hex(VI_SUCCESS));
  EXPECT_EQ(stb, 16);
  EXPECT_EQ(hex(viAssertTrigger(vi_, VI_TRIG_PROT_DEFAULT)), hex(VI_SUCCESS));
  // A clear discards output the device has not taken yet.
  for (int i = 0; i < 30000000 && seen < 2; ++i) std::this_thread::yield();
  EXPECT_EQ(hex(viClear(vi_)), hex(VI_SUCCESS));
  device.join();
  // readThrough drops the '\n', so the lines are compared without it. The clear under
  // VI_PROT_4882_STRS must send "*CLS" as the third line.
  EXPECT_EQ(lines, (std::vector<std::string>{"*STB?", "*TRG", "*CLS"}));
}

}  // namespace
