// Serial (ASRL INSTR) resources through libvisa.so and the shipped drivers,
// over a pseudo-terminal: the device node comes from the interface's
// configuration, settings reach the terminal, END in and out work, and a
// port that is not there is not found.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "instruments/instrument_world.h"
#include "support/daemon_fixture.h"
#include "support/status_hex.h"
#include "visa.h"

namespace {

using cvtest::hex;

int master = -1;
std::string slavePath;

class SerialEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(daemon_.start());
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    slavePath = ptsname(master);
    const std::string& root = cvinstrtest::kOrsaRoot;
    // ASRL7 is configured with its device; ASRL8 names the same node but no
    // device, so viOpen probes it; ASRL9's node does not exist.
    cvinstrtest::writeHive(root + "\\INTF0]\n\"VISAName\"=\"ASRL7\"\n\"VISAIntfType\"=\"ASRL\"\n" +
                           "\"DevicePath\"=\"" + slavePath + "\"\n\n" + root + "\\INTF0\\INSTR]\n\n" +
                           root + "\\INTF1]\n\"VISAName\"=\"ASRL8\"\n\"VISAIntfType\"=\"ASRL\"\n" +
                           "\"DevicePath\"=\"" + slavePath + "\"\n\n" + root +
                           "\\INTF2]\n\"VISAName\"=\"ASRL9\"\n\"VISAIntfType\"=\"ASRL\"\n" +
                           "\"DevicePath\"=\"/nonexistent/ttyX\"\n\n" + root +
                           "\\INTF2\\INSTR]\n\n");
  }
  void TearDown() override {
    close(master);
    daemon_.stop();
  }

 private:
  cvtest::DaemonProcess daemon_;
};
testing::Environment* const environment =
    testing::AddGlobalTestEnvironment(new SerialEnvironment);

// What the instrument side received within `ms`.
std::string drainMaster(int ms = 2000) {
  std::string got;
  pollfd p{master, POLLIN, 0};
  while (poll(&p, 1, got.empty() ? ms : 100) == 1) {
    char buffer[256];
    ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

class SerialDriver : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(viOpenDefaultRM(&rm_), VI_SUCCESS);
    ASSERT_EQ(hex(viOpen(rm_, "ASRL7::INSTR", VI_NULL, VI_NULL, &vi_)), hex(VI_SUCCESS));
    viSetAttribute(vi_, VI_ATTR_TMO_VALUE, 2000);
    // The master side as raw as the instrument's end would be.
    termios t{};
    tcgetattr(master, &t);
    cfmakeraw(&t);
    tcsetattr(master, TCSANOW, &t);
    tcflush(master, TCIOFLUSH);
  }
  void TearDown() override { viClose(rm_); }

  ViSession rm_ = VI_NULL;
  ViSession vi_ = VI_NULL;
};

TEST_F(SerialDriver, FoundByConfigurationAndByProbe) {
  ViFindList list = VI_NULL;
  ViUInt32 count = 0;
  ViChar name[VI_FIND_BUFLEN];
  ASSERT_EQ(viFindRsrc(rm_, "ASRL?*INSTR", &list, &count, name), VI_SUCCESS);
  viClose(list);
  // ASRL9 is configured too, but a resource is listed whether or not its node exists.
  EXPECT_EQ(count, 2u);
  EXPECT_STREQ(name, "ASRL7::INSTR");

  ViSession probed = VI_NULL;
  EXPECT_EQ(hex(viOpen(rm_, "ASRL8::INSTR", VI_NULL, VI_NULL, &probed)), hex(VI_SUCCESS));
  ViUInt16 type = 0, number = 0;
  EXPECT_EQ(viGetAttribute(probed, VI_ATTR_INTF_TYPE, &type), VI_SUCCESS);
  EXPECT_EQ(type, VI_INTF_ASRL);
  EXPECT_EQ(viGetAttribute(probed, VI_ATTR_INTF_NUM, &number), VI_SUCCESS);
  EXPECT_EQ(number, 8);
  viClose(probed);

  for (const char* missing : {"ASRL9::INSTR", "ASRL42::INSTR", "ASRL0::INSTR"}) {
    SCOPED_TRACE(missing);
    ViSession vi = 42;
    EXPECT_EQ(hex(viOpen(rm_, missing, VI_NULL, VI_NULL, &vi)), hex(VI_ERROR_RSRC_NFOUND));
    EXPECT_EQ(vi, VI_NULL);
  }
}

TEST_F(SerialDriver, SettingsReachTheTerminal) {
  struct Case {
    const char* name;
    ViAttr attribute;
    ViAttrState value;
    bool (*holds)(const termios&);
  } cases[] = {
      {"baud", VI_ATTR_ASRL_BAUD, 19200,
       [](const termios& t) { return cfgetospeed(&t) == B19200 && cfgetispeed(&t) == B19200; }},
      {"xon/xoff", VI_ATTR_ASRL_FLOW_CNTRL, VI_ASRL_FLOW_XON_XOFF,
       [](const termios& t) { return (t.c_iflag & IXON) && (t.c_iflag & IXOFF); }},
      {"xon character", VI_ATTR_ASRL_XON_CHAR, 0x01,
       [](const termios& t) { return t.c_cc[VSTART] == 0x01; }},
      {"xoff character", VI_ATTR_ASRL_XOFF_CHAR, 0x02,
       [](const termios& t) { return t.c_cc[VSTOP] == 0x02; }},
      {"no flow control", VI_ATTR_ASRL_FLOW_CNTRL, VI_ASRL_FLOW_NONE,
       [](const termios& t) { return !(t.c_iflag & (IXON | IXOFF)); }},
  };
  int slave = open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(slave, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex(viSetAttribute(vi_, c.attribute, c.value)), hex(VI_SUCCESS));
    termios t{};
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    EXPECT_TRUE(c.holds(t));
  }
  close(slave);
  EXPECT_EQ(hex(viSetAttribute(vi_, VI_ATTR_ASRL_DATA_BITS, 9)), hex(VI_ERROR_NSUP_ATTR_STATE));
}

TEST_F(SerialDriver, EndInAndEndOut) {
  // END in at the termination character (the default): the read ends there
  // with END, and what follows waits for the next read.
  ASSERT_EQ(write(master, "abc\nrest\n", 9), 9);
  char buffer[64] = {};
  ViUInt32 got = 0;
  EXPECT_EQ(hex(viRead(vi_, reinterpret_cast<ViBuf>(buffer), sizeof buffer, &got)),
            hex(VI_SUCCESS));
  EXPECT_EQ(std::string(buffer, got), "abc\n");
  EXPECT_EQ(hex(viRead(vi_, reinterpret_cast<ViBuf>(buffer), sizeof buffer, &got)),
            hex(VI_SUCCESS));
  EXPECT_EQ(std::string(buffer, got), "rest\n");

  // END in none: the read runs to its count or its timeout.
  ASSERT_EQ(viSetAttribute(vi_, VI_ATTR_ASRL_END_IN, VI_ASRL_END_NONE), VI_SUCCESS);
  viSetAttribute(vi_, VI_ATTR_TMO_VALUE, 300);
  ASSERT_EQ(write(master, "ab\ncd", 5), 5);
  EXPECT_EQ(hex(viRead(vi_, reinterpret_cast<ViBuf>(buffer), 4, &got)),
            hex(VI_SUCCESS_MAX_CNT));
  EXPECT_EQ(std::string(buffer, got), "ab\nc");
  EXPECT_EQ(hex(viRead(vi_, reinterpret_cast<ViBuf>(buffer), sizeof buffer, &got)),
            hex(VI_ERROR_TMO));
  EXPECT_EQ(std::string(buffer, got), "d");

  // END out at the termination character: added once, not twice.
  ASSERT_EQ(viSetAttribute(vi_, VI_ATTR_ASRL_END_OUT, VI_ASRL_END_TERMCHAR), VI_SUCCESS);
  EXPECT_EQ(viWrite(vi_, reinterpret_cast<ViConstBuf>("*IDN?"), 5, &got), VI_SUCCESS);
  EXPECT_EQ(got, 5u);
  EXPECT_EQ(drainMaster(), "*IDN?\n");
  EXPECT_EQ(viWrite(vi_, reinterpret_cast<ViConstBuf>("*RST\n"), 5, &got), VI_SUCCESS);
  EXPECT_EQ(drainMaster(), "*RST\n");
  // Formatted output waits in the buffer, and leaves it with END on a flush.
  EXPECT_EQ(viPrintf(vi_, const_cast<ViString>("VOLT %d"), 5), VI_SUCCESS);
  EXPECT_EQ(viFlush(vi_, VI_WRITE_BUF), VI_SUCCESS);
  EXPECT_EQ(drainMaster(), "VOLT 5\n");
}

}  // namespace
