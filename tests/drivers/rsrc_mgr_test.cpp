// The resource manager with real interface drivers: INSTR32.so and
// AUTOCF32.so, loaded by the library's own loader from a test framework
// directory named in this run's private hive. The drivers log what they are
// asked to do (driver_log.h), which shows the library's side: when it loads,
// creates, probes, deletes and unloads.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/Session.h"
#include "core/ViTable.h"
#include "drivers/driver_hive.h"
#include "os/osPrimitives.h"
#include "support/child_process.h"
#include "support/daemon_fixture.h"
#include "support/text_at_page_end.h"
#include "visa.h"

namespace {

const std::string& kRoot = cvtestdrv::kOrsaRoot;

std::string scratch(const std::string& name) { return cvtest::scratchDir() + "/" + name; }

// A GPIB board with two instruments (one switched off as a favourite, one not
// a favourite connection), a GPIB-VXI interface listed first, a PXI chassis
// and a TCPIP board; aliases and favourites.
std::string standardConfig() {
  return kRoot + "\\INTF0]\n\"VISAName\"=\"GPIB-VXI0\"\n\"VISAIntfType\"=\"GPIB-VXI\"\n" + kRoot +
         "\\INTF0\\5::INSTR]\n" + kRoot +
         "\\INTF1]\n\"VISAName\"=\"GPIB0\"\n\"VISAIntfType\"=\"GPIB\"\n" + kRoot +
         "\\INTF1\\7::INSTR]\n\"FriendlyName\"=\"Scope\"\n" + kRoot +
         "\\INTF1\\8::INSTR]\n\"InstrumentKey\"=\"dmm-key\"\n" + kRoot +
         "\\INTF1\\9::INSTR]\n\"FavoriteConnection\"=\"False\"\n" + kRoot +
         "\\INTF2]\n\"VISAName\"=\"TCPIP0\"\n\"VISAIntfType\"=\"TCPIP\"\n" + kRoot +
         "\\INTF3]\n\"VISAName\"=\"ASRL1\"\n\"VISAIntfType\"=\"\"\n" + kRoot +
         "\\VisaDevices]\n\"scope\"=\"GPIB0::7::INSTR\"\n\"GPIB0::7::INSTR\"=\"\"\n" + kRoot +
         "\\InstrumentFavorites]\n\"dmm-key\"=\"Off\"\n";
}

void setAnswer(const std::string& word) { std::ofstream(scratch("autocf")) << word << "\n"; }

std::vector<std::string> driverLog() {
  std::vector<std::string> lines;
  std::ifstream in(scratch("driverlog"));
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line.substr(0, line.rfind(' ')));  // without the pid
  }
  return lines;
}

int countLog(const std::string& line) {
  auto lines = driverLog();
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

int indexInLog(const std::string& line) {
  auto lines = driverLog();
  auto it = std::find(lines.begin(), lines.end(), line);
  return it == lines.end() ? -1 : static_cast<int>(it - lines.begin());
}

// The test driver also logs what it is asked to do.
class RsrcMgrEnvironment : public cvtestdrv::DriverEnvironment {
 public:
  RsrcMgrEnvironment() : DriverEnvironment(standardConfig, "absent") {}
  void SetUp() override {
    setenv("CVTEST_DRIVER_LOG", scratch("driverlog").c_str(), 1);
    DriverEnvironment::SetUp();
  }
};

[[maybe_unused]] testing::Environment* const environment =
    testing::AddGlobalTestEnvironment(new RsrcMgrEnvironment);

class RsrcMgrTest : public testing::Test {
 protected:
  void SetUp() override {
    cvtestdrv::writeHive(standardConfig());
    std::remove(scratch("driverlog").c_str());
    setAnswer("absent");
    ASSERT_EQ(viOpenDefaultRM(&rm_), VI_SUCCESS);
  }
  void TearDown() override {
    if (rm_) {
      EXPECT_EQ(viClose(rm_), VI_SUCCESS);
    }
  }

  ViSession rm_ = VI_NULL;
};

TEST_F(RsrcMgrTest, SecondDefaultRmSharesTheManagerAndTheLastCloseTearsDown) {
  ViSession rm2 = VI_NULL;
  ASSERT_EQ(viOpenDefaultRM(&rm2), VI_SUCCESS);
  EXPECT_NE(rm2, rm_);
  ViSession a = VI_NULL, b = VI_NULL;
  ASSERT_EQ(viOpen(rm_, "GPIB0::7::INSTR", VI_NULL, 0, &a), VI_SUCCESS);
  ASSERT_EQ(viOpen(rm2, "GPIB0::7::INSTR", VI_NULL, 0, &b), VI_SUCCESS);
  // One resource, one list build, one load, whichever session opened it.
  EXPECT_EQ(countLog("new GPIB0::7::INSTR"), 1);
  EXPECT_EQ(countLog("load INSTR32"), 1);

  // Closing one manager session closes what it opened, nothing else.
  ASSERT_EQ(viClose(rm_), VI_SUCCESS);
  rm_ = VI_NULL;
  ViUInt32 n = 0;
  EXPECT_EQ(viWrite(a, reinterpret_cast<ViConstBuf>("x"), 1, &n), VI_ERROR_INV_OBJECT);
  EXPECT_EQ(viWrite(b, reinterpret_cast<ViConstBuf>("*IDN?\n"), 6, &n), VI_SUCCESS);
  EXPECT_EQ(countLog("delete GPIB0::7::INSTR"), 0);

  ASSERT_EQ(viClose(rm2), VI_SUCCESS);
  EXPECT_EQ(viWrite(b, reinterpret_cast<ViConstBuf>("x"), 1, &n), VI_ERROR_INV_OBJECT);
  EXPECT_EQ(countLog("delete GPIB0::7::INSTR"), 1);
  EXPECT_EQ(countLog("unload INSTR32"), 1);

  // The next manager starts from nothing: the driver is loaded again and the
  // list rebuilt.
  ASSERT_EQ(viOpenDefaultRM(&rm_), VI_SUCCESS);
  ASSERT_EQ(viOpen(rm_, "GPIB0::7::INSTR", VI_NULL, 0, &a), VI_SUCCESS);
  EXPECT_EQ(countLog("load INSTR32"), 2);
  EXPECT_EQ(countLog("new GPIB0::7::INSTR"), 2);
}

TEST_F(RsrcMgrTest, OpenResolvesNamesAliasesAndTheSimulationPrefix) {
  struct Case {
    const char* name;
    ViAccessMode mode;
    const char* answer;
    ViStatus status;
    const char* created;  // the driver's "new" line expected, or null
  };
  const Case cases[] = {
      {"", VI_NULL, "present", VI_ERROR_RSRC_NFOUND, nullptr},
      {"GPIB0::7::INSTR", VI_LOAD_CONFIG, "absent", VI_WARN_CONFIG_NLOADED, nullptr},
      {"scope", VI_NULL, "absent", VI_SUCCESS, nullptr},
      {"SCOPE", VI_NULL, "absent", VI_SUCCESS, nullptr},
      // An alias without a value leaves the name as given.
      {"GPIB0::7::INSTR", VI_NULL, "absent", VI_SUCCESS, nullptr},
      {"gpib0::7", VI_NULL, "absent", VI_SUCCESS, nullptr},
      {"GPIB0::99::INSTR", VI_NULL, "absent", VI_ERROR_RSRC_NFOUND, nullptr},
      {"GPIB0::99::INSTR", VI_NULL, "failed", VI_ERROR_RSRC_NFOUND, nullptr},
      {"GPIB0::99::INSTR", VI_NULL, "resetfail", VI_ERROR_SYSTEM_ERROR, nullptr},
      {"TCPIP0::10.1.2.3::INSTR", VI_NULL, "present", VI_SUCCESS,
       "new TCPIP0::10.1.2.3::inst0::INSTR"},
      // A simulated open needs no probe: the playback driver answers for it.
      {"CVTSIM::bench1::GPIB0::12::INSTR", VI_NULL, "absent", VI_SUCCESS, "new GPIB0::12::INSTR"},
      {"cvtsim::bench1::scope", VI_NULL, "absent", VI_SUCCESS, nullptr},
      {"not a name", VI_NULL, "present", VI_ERROR_INV_RSRC_NAME, nullptr},
  };
  for (const Case& c : cases) {
    setAnswer(c.answer);
    ViSession vi = 42;
    ViStatus status = viOpen(rm_, c.name, c.mode, 0, &vi);
    EXPECT_EQ(status, c.status) << c.name;
    if (status >= 0) {
      EXPECT_NE(vi, VI_NULL) << c.name;
      EXPECT_EQ(viClose(vi), VI_SUCCESS) << c.name;
    } else {
      EXPECT_EQ(vi, VI_NULL) << c.name;
    }
    if (c.created) {
      EXPECT_EQ(countLog(c.created), 1) << c.name;
    }
  }
  EXPECT_EQ(countLog("probe GPIB0::12::INSTR"), 0);
  EXPECT_EQ(countLog("reset GPIB0::12::INSTR"), 0);
  EXPECT_EQ(countLog("load INSTR32"), 1);
  EXPECT_EQ(countLog("load AUTOCF32"), 1);
  // Every probe is closed with autoConfigDone.
  EXPECT_EQ(countLog("done"), countLog("probe GPIB0::99::INSTR") + 1);
}

TEST_F(RsrcMgrTest, CreateOnOpenFalseNeverCallsTheProbe) {
  cvtestdrv::writeHive(getenv("CVVISA_REGISTRY"), standardConfig(),
                       "\"CreateOnOpen\"=dword:00000000\n");
  setAnswer("present");
  ViSession vi = VI_NULL;
  EXPECT_EQ(viOpen(rm_, "TCPIP0::10.9.9.9::INSTR", VI_NULL, 0, &vi), VI_ERROR_RSRC_NFOUND);
  EXPECT_EQ(viOpen(rm_, "GPIB0::7::INSTR", VI_NULL, 0, &vi), VI_SUCCESS);
  for (const std::string& line : driverLog()) {
    EXPECT_NE(line.rfind("reset", 0), 0u) << line;
    EXPECT_NE(line.rfind("probe", 0), 0u) << line;
  }
  EXPECT_EQ(countLog("load AUTOCF32"), 0);
}

TEST_F(RsrcMgrTest, EveryFindRebuildsTheListWithoutMakingKnownResourcesAgain) {
  for (int i = 0; i < 3; ++i) {
    ViFindList list = VI_NULL;
    ViUInt32 count = 0;
    ViChar desc[VI_FIND_BUFLEN];
    ASSERT_EQ(viFindRsrc(rm_, "?*", &list, &count, desc), VI_SUCCESS);
    EXPECT_EQ(viClose(list), VI_SUCCESS);
  }
  EXPECT_EQ(countLog("new GPIB0::INTFC"), 1);
  EXPECT_EQ(countLog("new GPIB-VXI0::MEMACC"), 1);
  EXPECT_EQ(countLog("new GPIB0::7::INSTR"), 1);
  EXPECT_EQ(countLog("delete GPIB0::INTFC"), 0);
}

TEST_F(RsrcMgrTest, ResourceListOrderFavouritesAndTeardown) {
  ViSession vi = VI_NULL;
  ASSERT_EQ(viOpen(rm_, "GPIB0::7::INSTR", VI_NULL, 0, &vi), VI_SUCCESS);
  // GPIB-VXI comes after every other interface, though configured first.
  int gpib = indexInLog("new GPIB0::7::INSTR");
  int vxiDevice = indexInLog("new GPIB-VXI0::5::INSTR");
  int vxiMemacc = indexInLog("new GPIB-VXI0::MEMACC");
  ASSERT_GE(gpib, 0);
  EXPECT_GT(vxiDevice, gpib);
  EXPECT_GT(vxiMemacc, gpib);
  // The GPIB board's own resource (SupportsIntfc); an interface with an empty type is skipped.
  EXPECT_EQ(countLog("new GPIB0::INTFC"), 1);
  EXPECT_EQ(countLog("new ASRL1::INSTR"), 0);
  // Switched off as a favourite, or not a favourite connection: not listed.
  EXPECT_EQ(countLog("new GPIB0::8::INSTR"), 0);
  EXPECT_EQ(countLog("new GPIB0::9::INSTR"), 0);

  ViChar friendly[1024] = "GPIB0::7::INSTR";
  ASSERT_EQ(viGetAttribute(rm_, VI_CVATTR_RESOURCE_FRIENDLY_NAME, friendly), VI_SUCCESS);
  EXPECT_STREQ(friendly, "Scope");
  ViChar info[1024] = "scope";
  ASSERT_EQ(viGetAttribute(rm_, VI_CVATTR_RESOURCE_INFO, info), VI_SUCCESS);
  EXPECT_STREQ(info, "1110:: Discoverable|Defined|Exported|AutoIdentify:IdnIdentificationType");

  ASSERT_EQ(viClose(rm_), VI_SUCCESS);
  rm_ = VI_NULL;
  // GPIB-VXI resources go before the GPIB ones they ride on.
  int deleteVxi = indexInLog("delete GPIB-VXI0::5::INSTR");
  int deleteGpib = indexInLog("delete GPIB0::7::INSTR");
  ASSERT_GE(deleteVxi, 0);
  EXPECT_LT(deleteVxi, deleteGpib);
  EXPECT_LT(indexInLog("delete GPIB-VXI0::MEMACC"), deleteGpib);
  EXPECT_GT(indexInLog("unload INSTR32"), deleteGpib);
}

TEST_F(RsrcMgrTest, ReturnAllListsInstrumentsSwitchedOff) {
  ASSERT_EQ(viSetAttribute(rm_, VI_CVATTR_RETURN_ALL, 1), VI_SUCCESS);
  ViUInt16 returnAll = 0;
  ASSERT_EQ(viGetAttribute(rm_, VI_CVATTR_RETURN_ALL, &returnAll), VI_SUCCESS);
  EXPECT_EQ(returnAll, 1);
  ViSession vi = VI_NULL;
  ASSERT_EQ(viOpen(rm_, "GPIB0::8::INSTR", VI_NULL, 0, &vi), VI_SUCCESS);
  EXPECT_EQ(countLog("new GPIB0::8::INSTR"), 1);
  EXPECT_EQ(countLog("new GPIB0::9::INSTR"), 1);
  EXPECT_EQ(countLog("probe GPIB0::8::INSTR"), 0);
}

TEST_F(RsrcMgrTest, ManagerAttributes) {
  ViUInt16 value = 7;
  EXPECT_EQ(viGetAttribute(rm_, VI_CVATTR_FAST_DISCOVERY_DONE, &value), VI_SUCCESS);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(viGetAttribute(rm_, VI_CVATTR_FIND_RSRC_READY, &value), VI_SUCCESS);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(viSetAttribute(rm_, VI_CVATTR_FIND_RSRC_READY, 2), VI_ERROR_SYSTEM_ERROR);
  EXPECT_EQ(viSetAttribute(rm_, VI_CVATTR_FAST_DISCOVERY_DONE, 1), VI_ERROR_ATTR_READONLY);
  EXPECT_EQ(viSetAttribute(rm_, VI_CVATTR_DEVICE_EXISTS, 1), VI_ERROR_ATTR_READONLY);
  EXPECT_EQ(viSetAttribute(rm_, VI_CVATTR_RESOURCE_INFO, 1), VI_ERROR_ATTR_READONLY);
  EXPECT_EQ(viGetAttribute(rm_, VI_CVATTR_DISCOVERABLE_RSRC_SEARCH, &value), VI_SUCCESS);
  EXPECT_EQ(value, 1);
  EXPECT_EQ(viSetAttribute(rm_, VI_CVATTR_DEFINED_RSRC_SEARCH, 0xFFFFFFFFFFFFull), VI_SUCCESS);
  EXPECT_EQ(viGetAttribute(rm_, VI_CVATTR_DEFINED_RSRC_SEARCH, &value), VI_SUCCESS);
  EXPECT_EQ(value, 0xFFFF);
  EXPECT_EQ(viSetAttribute(rm_, VI_CVATTR_PXI_IMPLEMENTATION, 5), VI_SUCCESS);
  EXPECT_EQ(viGetAttribute(rm_, VI_CVATTR_PXI_IMPLEMENTATION, &value), VI_SUCCESS);
  EXPECT_EQ(value, 5);

  struct Probe {
    const char* answer;
    ViStatus status;
  };
  for (const Probe& p : {Probe{"present", VI_SUCCESS}, Probe{"absent", VI_ERROR_RSRC_NFOUND},
                         Probe{"failed", VI_ERROR_CONN_LOST}}) {
    setAnswer(p.answer);
    ViChar name[1024] = "USB0::0x1234::0x5678::SN1::INSTR";
    EXPECT_EQ(viGetAttribute(rm_, VI_CVATTR_DEVICE_EXISTS, name), p.status) << p.answer;
  }
  // The probe creates nothing.
  EXPECT_EQ(countLog("new USB0::0x1234::0x5678::SN1::INSTR"), 0);
}

TEST_F(RsrcMgrTest, LegacyPxiFormatIsWrittenToTheHiveOrFails) {
  ViUInt16 value = 7;
  ASSERT_EQ(viSetAttribute(rm_, VI_CVATTR_PXI_LEGACY_ADDRESS_FORM, 0), VI_SUCCESS);
  EXPECT_EQ(viGetAttribute(rm_, VI_CVATTR_PXI_LEGACY_ADDRESS_FORM, &value), VI_SUCCESS);
  EXPECT_EQ(value, 0);

  // A damaged hive is never overwritten: the switch back must not claim success.
  const std::string hive = getenv("CVVISA_REGISTRY");
  std::ofstream(hive, std::ios::app) << "[HKEY_LOCAL_MACHINE\\SOFTWARE\n\"broken\n";
  EXPECT_EQ(viSetAttribute(rm_, VI_CVATTR_PXI_LEGACY_ADDRESS_FORM, 1), VI_ERROR_SYSTEM_ERROR);
  std::ifstream in(hive);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("\"UseLegacyPxiInstrFormat\"=\"False\""), std::string::npos);
}

TEST_F(RsrcMgrTest, DriverSessionsServeEachInterface) {
  setAnswer("present");
  struct Case {
    const char* name;
    ViAttr attribute;
    ViUInt16 expected;
  };
  const Case cases[] = {
      {"GPIB0::7::INSTR", VI_ATTR_INTF_TYPE, VI_INTF_GPIB},
      {"GPIB0::7::INSTR", VI_ATTR_GPIB_PRIMARY_ADDR, 7},
      {"GPIB2::11::INSTR", VI_ATTR_INTF_NUM, 2},
      {"TCPIP0::10.1.2.3::INSTR", VI_ATTR_INTF_TYPE, VI_INTF_TCPIP},
      {"ASRL3::INSTR", VI_ATTR_INTF_TYPE, VI_INTF_ASRL},
      {"USB0::0x1234::0x5678::SN1::INSTR", VI_ATTR_INTF_TYPE, VI_INTF_USB},
      {"PXI0::3-4.1::INSTR", VI_ATTR_INTF_TYPE, VI_INTF_PXI},
      {"PXI0::3-4.1::INSTR", VI_ATTR_PXI_BUS_NUM, 3},
      {"PXI0::3-4.1::INSTR", VI_ATTR_PXI_DEV_NUM, 4},
      {"PXI0::3-4.1::INSTR", VI_ATTR_PXI_FUNC_NUM, 1},
      {"GPIB-VXI0::5::INSTR", VI_ATTR_INTF_TYPE, VI_INTF_GPIB_VXI},
  };
  for (const Case& c : cases) {
    ViSession vi = VI_NULL;
    ASSERT_EQ(viOpen(rm_, c.name, VI_NULL, 0, &vi), VI_SUCCESS) << c.name;
    ViUInt16 value = 0xABCD;
    EXPECT_EQ(viGetAttribute(vi, c.attribute, &value), VI_SUCCESS) << c.name;
    EXPECT_EQ(value, c.expected) << c.name;

    ViUInt32 count = 0;
    ASSERT_EQ(viWrite(vi, reinterpret_cast<ViConstBuf>("*IDN?\n"), 6, &count), VI_SUCCESS);
    EXPECT_EQ(count, 6u);
    char reply[256] = {};
    EXPECT_GE(viRead(vi, reinterpret_cast<ViPBuf>(reply), sizeof reply - 1, &count), VI_SUCCESS);
    EXPECT_EQ(std::string(reply, count).rfind("Corvane,TestInstr,", 0), 0u) << reply;
    EXPECT_EQ(viClose(vi), VI_SUCCESS);
  }
  // Both PXI spellings name one resource.
  ViSession legacy = VI_NULL;
  ASSERT_EQ(viOpen(rm_, "PXI3::4::1::INSTR", VI_NULL, 0, &legacy), VI_SUCCESS);
  EXPECT_EQ(countLog("new PXI3::4::1::INSTR") + countLog("new PXI0::3-4.1::INSTR"), 1);
}

// A caller's resource name is read no further than the longest legal name
// (1023 characters) and its terminator: a name that runs on into memory that
// faults, or a longer one, is VI_ERROR_INV_RSRC_NAME, for viOpen and for the
// attributes whose buffer holds a name on entry. At level 2, which skips the
// probes, the bound stays.
TEST_F(RsrcMgrTest, CallerNamesAreReadNoFurtherThanTheLongestLegalName) {
  cvtest::TextAtPageEnd page;
  ASSERT_TRUE(page.ok());
  std::string tooLong(1024, 'A');
  struct Name {
    const char* what;
    std::function<char*()> make;
    bool safeUnprobed;
  };
  const Name names[] = {
      {"a page without a terminator", [&] { return page.page(); }, true},
      {"a name running into memory that faults",
       [&] { return page.unterminated("GPIB0::7::INSTR"); }, false},
      {"1024 characters", [&] { return tooLong.data(); }, true},
  };
  const ViAttr attributes[] = {VI_CVATTR_RESOURCE_INFO, VI_CVATTR_BRISK_NAME,
                               VI_CVATTR_BRISK_INTF_NAME, VI_CVATTR_RESOURCE_FRIENDLY_NAME,
                               VI_CVATTR_DEVICE_EXISTS};
  for (ViUInt16 level : {0, 1, 2}) {
    ASSERT_EQ(viSetAttribute(VI_NULL, VI_CVATTR_PERFORMANCE_BOOST, level), VI_SUCCESS);
    for (const Name& n : names) {
      if (level >= 2 && !n.safeUnprobed) continue;
      SCOPED_TRACE(std::string(n.what) + " at level " + std::to_string(level));
      ViSession vi = VI_NULL;
      EXPECT_EQ(viOpen(rm_, n.make(), VI_NULL, 0, &vi), VI_ERROR_INV_RSRC_NAME);
      for (ViAttr attribute : attributes) {
        EXPECT_EQ(viGetAttribute(rm_, attribute, n.make()), VI_ERROR_INV_RSRC_NAME)
            << std::hex << attribute;
      }
    }
  }
  ASSERT_EQ(viSetAttribute(VI_NULL, VI_CVATTR_PERFORMANCE_BOOST, 0), VI_SUCCESS);

  // A name whose terminator is the last readable byte is read whole.
  ViSession vi = VI_NULL;
  ASSERT_EQ(viOpen(rm_, page.terminated("GPIB0::7::INSTR"), VI_NULL, 0, &vi), VI_SUCCESS);
  // The answer is probed for all that is written: it does not fit where the
  // name did, and fits a buffer exactly its size.
  const std::string info =
      "1110:: Discoverable|Defined|Exported|AutoIdentify:IdnIdentificationType";
  EXPECT_EQ(viGetAttribute(rm_, VI_CVATTR_RESOURCE_INFO, page.terminated("GPIB0::7::INSTR")),
            VI_ERROR_USER_BUF);
  char* exact = page.tail(info.size() + 1);
  std::strcpy(exact, "GPIB0::7::INSTR");
  ASSERT_EQ(viGetAttribute(rm_, VI_CVATTR_RESOURCE_INFO, exact), VI_SUCCESS);
  EXPECT_EQ(exact, info);

  // Lock keys likewise: readable up to the terminator, no further than 256 bytes.
  char accessKey[256] = {};
  EXPECT_EQ(viLock(vi, VI_SHARED_LOCK, 0, page.unterminated("bench-key"), accessKey),
            VI_ERROR_INV_ACCESS_KEY);
  EXPECT_EQ(viLock(vi, VI_SHARED_LOCK, 0, page.terminated("bench-key"), accessKey), VI_SUCCESS);
  EXPECT_STREQ(accessKey, "bench-key");

  // The granted key goes out with its terminator: a buffer that holds the
  // characters but not the terminator is refused, by the first shared lock
  // and by a nested one alike, and one byte more is enough.
  const size_t keyLength = std::strlen("bench-key");
  EXPECT_EQ(viLock(vi, VI_SHARED_LOCK, 0, "bench-key", page.tail(keyLength)),
            VI_SUCCESS_NESTED_SHARED);
  char* exactKey = page.tail(keyLength + 1);
  EXPECT_EQ(viLock(vi, VI_SHARED_LOCK, 0, "bench-key", exactKey), VI_SUCCESS_NESTED_SHARED);
  EXPECT_STREQ(exactKey, "bench-key");
  EXPECT_EQ(viUnlock(vi), VI_SUCCESS_NESTED_SHARED);
  EXPECT_EQ(viUnlock(vi), VI_SUCCESS_NESTED_SHARED);
  EXPECT_EQ(viUnlock(vi), VI_SUCCESS);
  EXPECT_EQ(viLock(vi, VI_SHARED_LOCK, 0, "bench-key", page.tail(keyLength)),
            VI_ERROR_INV_ACCESS_KEY);
  ASSERT_EQ(viLock(vi, VI_SHARED_LOCK, 0, "bench-key", exactKey), VI_SUCCESS);
  EXPECT_STREQ(exactKey, "bench-key");
  EXPECT_EQ(viUnlock(vi), VI_SUCCESS);
}

// Holds an exclusive lock on GPIB0::7::INSTR until told to let go; args[0],
// when given, tags its two flags.
CVTEST_CHILD(lockHolder) {
  const std::string tag = args.empty() ? "" : "." + args[0];
  ViSession rm = VI_NULL, vi = VI_NULL;
  if (viOpenDefaultRM(&rm) != VI_SUCCESS) return 1;
  if (viOpen(rm, "GPIB0::7::INSTR", VI_EXCLUSIVE_LOCK, 0, &vi) != VI_SUCCESS) return 2;
  cvtest::signalFlag("locked" + tag);
  if (!cvtest::waitFlag("release" + tag)) return 3;
  viClose(rm);
  return 0;
}

TEST_F(RsrcMgrTest, ExclusiveOpenOfAResourceLockedElsewhereGivesTheLockStatus) {
  pid_t holder = cvtest::spawnChild("lockHolder");
  ASSERT_TRUE(cvtest::waitFlag("locked"));
  ViSession vi = 42;
  EXPECT_EQ(viOpen(rm_, "GPIB0::7::INSTR", VI_EXCLUSIVE_LOCK, 0, &vi), VI_ERROR_TMO);
  EXPECT_EQ(vi, VI_NULL);
  // A session without the lock is kept out of the driver's I/O.
  ViSession plain = VI_NULL;
  ASSERT_EQ(viOpen(rm_, "GPIB0::7::INSTR", VI_NULL, 0, &plain), VI_SUCCESS);
  ViUInt32 count = 0;
  EXPECT_EQ(viWrite(plain, reinterpret_cast<ViConstBuf>("x"), 1, &count), VI_ERROR_RSRC_LOCKED);

  cvtest::signalFlag("release");
  EXPECT_EQ(cvtest::waitChild(holder), 0);
  EXPECT_EQ(viOpen(rm_, "GPIB0::7::INSTR", VI_EXCLUSIVE_LOCK, 0, &vi), VI_SUCCESS);
  EXPECT_EQ(viWrite(plain, reinterpret_cast<ViConstBuf>("x"), 1, &count), VI_ERROR_RSRC_LOCKED);
  EXPECT_EQ(viWrite(vi, reinterpret_cast<ViConstBuf>("x"), 1, &count), VI_SUCCESS);
}

// Looks at the session behind `vi` under the critical section, as the
// library's threads see it. Waits (bounded only against a hang) until `look`
// holds; false when it never does or the handle goes.
template <typename Look>
bool waitForSession(ViSession vi, Look&& look) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    osCritEnter();
    Object* object = nullptr;
    bool found = getViTable()->lookup(vi, &object) >= 0;
    bool holds = found && look(*static_cast<Session*>(object));
    osCritLeave();
    if (holds) return true;
    if (!found) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Closing a manager session closes what it opened the way viClose closes one
// session: it waits until the calls in progress there have returned (a
// viLock waiting for a lock another process holds, a viClose waiting for that
// viLock, a viOpen of its own waiting for the lock) and only then destroys.
TEST_F(RsrcMgrTest, ClosingAManagerSessionWaitsForTheCallsInProgressOnWhatItOpened) {
  // Without another manager session the manager itself goes with the close.
  ASSERT_EQ(viClose(rm_), VI_SUCCESS);
  rm_ = VI_NULL;
  struct Case {
    const char* tag;
    bool onManager;     // the blocked call is an exclusive viOpen on the manager session
    bool secondCloser;  // another thread's viClose waits on the session as well
    bool letGo;         // the holder lets go while the call waits: the lock is granted
    bool keepManager;   // a second manager session stays open
  };
  const Case cases[] = {
      {"timeout", false, false, false, false}, {"timeout-closer", false, true, false, false},
      {"granted", false, false, true, true},   {"granted-closer", false, true, true, false},
      {"open", true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    const std::string tag = c.tag;
    pid_t holder = cvtest::spawnChild("lockHolder", {tag});
    ASSERT_TRUE(cvtest::waitFlag("locked." + tag));
    ViSession rm = VI_NULL, other = VI_NULL, vi = VI_NULL, opened = VI_NULL;
    ASSERT_EQ(viOpenDefaultRM(&rm), VI_SUCCESS);
    if (c.keepManager) {
      ASSERT_EQ(viOpenDefaultRM(&other), VI_SUCCESS);
    }
    ASSERT_EQ(viOpen(rm, "GPIB0::7::INSTR", VI_NULL, 0, &vi), VI_SUCCESS);

    // Long enough for the hand-over, and for the close to start before the
    // wait ends on its own.
    const ViUInt32 timeout = c.letGo ? 30000 : 3000;
    ViStatus callStatus = VI_ERROR_SYSTEM_ERROR;
    ViStatus closeStatus = VI_ERROR_SYSTEM_ERROR;
    ViStatus rmStatus = VI_ERROR_SYSTEM_ERROR;
    std::thread caller([&] {
      callStatus = c.onManager ? viOpen(rm, "GPIB0::7::INSTR", VI_EXCLUSIVE_LOCK, timeout, &opened)
                               : viLock(vi, VI_EXCLUSIVE_LOCK, timeout, nullptr, nullptr);
    });
    // In the call with the critical section released: waiting for the lock.
    EXPECT_TRUE(
        waitForSession(c.onManager ? rm : vi, [](Session& s) { return s.inUseCount == 1; }));
    std::thread closer;
    if (c.secondCloser) {
      closer = std::thread([&] { closeStatus = viClose(vi); });
      EXPECT_TRUE(waitForSession(vi, [](Session& s) { return s.closing == 1; }));
    }
    std::thread rmCloser([&] { rmStatus = viClose(rm); });
    // The manager's close waits (the call is still waiting for the lock) ...
    EXPECT_TRUE(waitForSession(rm, [](Session& s) { return s.closing == 1; }));
    // ... also while the lock is handed over under it.
    if (c.letGo) cvtest::signalFlag("release." + tag);
    rmCloser.join();
    caller.join();
    if (closer.joinable()) closer.join();

    EXPECT_EQ(callStatus, c.letGo ? VI_SUCCESS : VI_ERROR_TMO);
    EXPECT_EQ(rmStatus, VI_SUCCESS);
    if (c.secondCloser) {
      EXPECT_EQ(closeStatus, VI_SUCCESS);
    }
    EXPECT_EQ(viClose(vi), VI_ERROR_INV_OBJECT);
    EXPECT_EQ(opened, VI_NULL);
    cvtest::signalFlag("release." + tag);
    EXPECT_EQ(cvtest::waitChild(holder), 0);
    if (c.letGo) {
      // The lock the session was granted went with it.
      ViSession rm2 = other;
      if (!rm2) {
        ASSERT_EQ(viOpenDefaultRM(&rm2), VI_SUCCESS);
      }
      ViSession again = VI_NULL;
      EXPECT_EQ(viOpen(rm2, "GPIB0::7::INSTR", VI_EXCLUSIVE_LOCK, 0, &again), VI_SUCCESS);
      EXPECT_EQ(viClose(rm2), VI_SUCCESS);
      other = VI_NULL;
    }
    if (other) {
      EXPECT_EQ(viClose(other), VI_SUCCESS);
    }
  }
}

// Runs with a framework directory that has no drivers, from a current
// directory that does.
CVTEST_CHILD(noDriverInFramework) {
  std::string hive = scratch("nodriver.reg");
  std::string empty = scratch("emptyframework/");
  std::filesystem::create_directories(empty);
  cvtestdrv::writeHive(hive, standardConfig(), "", empty);
  setenv("CVVISA_REGISTRY", hive.c_str(), 1);
  std::string here = scratch("cwd");
  std::filesystem::create_directories(here + "/cvvisa");
  for (const char* file : {"INSTR32.so", "AUTOCF32.so"}) {
    std::string from = std::string(CVTEST_FRAMEWORK_DIR) + "cvvisa/" + file;
    std::filesystem::copy_file(from, here + "/cvvisa/" + file,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(from, here + "/" + file,
                               std::filesystem::copy_options::overwrite_existing);
  }
  if (chdir(here.c_str()) != 0) return 1;
  setAnswer("present");
  ViSession rm = VI_NULL, vi = VI_NULL;
  if (viOpenDefaultRM(&rm) != VI_SUCCESS) return 2;
  ViStatus status = viOpen(rm, "GPIB0::7::INSTR", VI_NULL, 0, &vi);
  viClose(rm);
  return status == VI_ERROR_LIBRARY_NFOUND ? 0 : 10;
}

TEST_F(RsrcMgrTest, AMissingDriverIsNotFoundAndNeverTakenFromTheCurrentDirectory) {
  EXPECT_EQ(cvtest::waitChild(cvtest::spawnChild("noDriverInFramework")), 0);
  EXPECT_EQ(countLog("load INSTR32"), 0);
  EXPECT_EQ(countLog("load AUTOCF32"), 0);
}

}  // namespace
