// Finding and parsing resources as applications do it, over a configuration
// of the test drivers: viFindRsrc and viFindNext with find expressions and
// the session's search settings, viParseRsrc and viParseRsrcEx with aliases,
// the simulation prefix and the PXI chassis form.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "drivers/driver_hive.h"
#include "support/child_process.h"
#include "support/daemon_fixture.h"
#include "visa.h"

namespace {

const std::string& kRoot = cvtestdrv::kOrsaRoot;

std::string intf(int n, const char* name, const char* type, const char* extra = "") {
  return kRoot + "\\INTF" + std::to_string(n) + "]\n\"VISAName\"=\"" + name +
         "\"\n\"VISAIntfType\"=\"" + type + "\"\n" + extra;
}

std::string device(int n, const char* key, const char* extra = "") {
  return kRoot + "\\INTF" + std::to_string(n) + "\\" + key + "]\n" + extra;
}

// GPIB0 with three instruments, one not discoverable; a LAN board with an
// upper- and a lower-case host; two serial ports; a USB instrument; a VXI
// chassis; a second GPIB board whose interface is exported. Two aliases
// for GPIB0::7, one for GPIB0::12, one for the upper-case LAN host.
std::string findConfig() {
  return intf(0, "GPIB0", "GPIB") + device(0, "7::INSTR") +
         device(0, "9::INSTR", "\"Discoverable\"=\"False\"\n") + device(0, "12::INSTR") +
         intf(1, "TCPIP0", "TCPIP") + device(1, "SCOPE::inst0::INSTR") +
         device(1, "dmm::inst0::INSTR") + intf(2, "ASRL1", "ASRL") + device(2, "INSTR") +
         intf(3, "ASRL10", "ASRL") + device(3, "INSTR") + intf(4, "USB0", "USB") +
         device(4, "0x1234::0x5678::SN42::0::INSTR") + intf(5, "VXI0", "VXI") +
         device(5, "1::INSTR") + intf(6, "GPIB1", "GPIB", "\"EnableExport\"=\"True\"\n") +
         device(6, "3::INSTR") + kRoot +
         "\\VisaDevices]\n\"scope\"=\"GPIB0::7::INSTR\"\n\"bench\"=\"gpib0::7\"\n"
         "\"dmm\"=\"GPIB0::12::INSTR\"\n\"lan\"=\"TCPIP0::SCOPE::INSTR\"\n";
}

[[maybe_unused]] testing::Environment* const environment =
    testing::AddGlobalTestEnvironment(new cvtestdrv::DriverEnvironment(findConfig, "present"));

class FindTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(viOpenDefaultRM(&rm_), VI_SUCCESS); }
  void TearDown() override {
    if (rm_) {
      EXPECT_EQ(viClose(rm_), VI_SUCCESS);
    }
  }

  // Every name the expression selects, in order, walked to the end; the
  // status of viFindRsrc when it fails.
  struct Found {
    ViStatus status;
    std::vector<std::string> names;
  };
  Found find(const char* expr) {
    Found found{VI_SUCCESS, {}};
    ViFindList list = VI_NULL;
    ViUInt32 count = 99;
    ViChar desc[VI_FIND_BUFLEN] = {};
    found.status = viFindRsrc(rm_, expr, &list, &count, desc);
    if (found.status < 0) {
      EXPECT_EQ(list, VI_NULL) << expr;
      EXPECT_EQ(count, 0u) << expr;
      return found;
    }
    found.names.push_back(desc);
    for (ViUInt32 i = 1; i < count; ++i) {
      EXPECT_EQ(viFindNext(list, desc), VI_SUCCESS) << expr;
      found.names.push_back(desc);
    }
    EXPECT_EQ(viFindNext(list, desc), VI_ERROR_RSRC_NFOUND) << expr;
    // The end stays the end.
    EXPECT_EQ(viFindNext(list, desc), VI_ERROR_RSRC_NFOUND) << expr;
    EXPECT_EQ(viClose(list), VI_SUCCESS);
    return found;
  }

  ViSession rm_ = VI_NULL;
};

using Names = std::vector<std::string>;

// Interfaces come in the configuration's order (by name, without regard to
// case), each with its own resource first, GPIB0::9 is not discoverable, and the VXI board's memory
// resource and USB's canonical name are there once.
const Names kEverything = {
    "ASRL1::INSTR",
    "ASRL10::INSTR",
    "GPIB0::INTFC",
    "GPIB0::12::INSTR",
    "GPIB0::7::INSTR",
    "GPIB1::INTFC",
    "GPIB1::3::INSTR",
    "TCPIP0::dmm::inst0::INSTR",
    "TCPIP0::SCOPE::inst0::INSTR",
    "USB0::0x1234::0x5678::SN42::0::INSTR",
    "VXI0::MEMACC",
    "VXI0::1::INSTR",
};

TEST_F(FindTest, ExpressionsSelectInListOrder) {
  struct Case {
    const char* expr;
    ViStatus status;
    Names names;
  };
  const Case cases[] = {
      {"?*", VI_SUCCESS, kEverything},
      {"?*INSTR",
       VI_SUCCESS,
       {"ASRL1::INSTR", "ASRL10::INSTR", "GPIB0::12::INSTR", "GPIB0::7::INSTR", "GPIB1::3::INSTR",
        "TCPIP0::dmm::inst0::INSTR", "TCPIP0::SCOPE::inst0::INSTR",
        "USB0::0x1234::0x5678::SN42::0::INSTR", "VXI0::1::INSTR"}},
      {"gpib?*",
       VI_SUCCESS,
       {"GPIB0::INTFC", "GPIB0::12::INSTR", "GPIB0::7::INSTR", "GPIB1::INTFC", "GPIB1::3::INSTR"}},
      {"ASRL[0-9]*::INSTR", VI_SUCCESS, {"ASRL1::INSTR", "ASRL10::INSTR"}},
      // The set is upper-cased with the rest; the literal matches either case.
      {"TCPIP0::[a-z]*::inst0::INSTR", VI_SUCCESS, {"TCPIP0::SCOPE::inst0::INSTR"}},
      {"(GPIB|VXI)?*INSTR",
       VI_SUCCESS,
       {"GPIB0::12::INSTR", "GPIB0::7::INSTR", "GPIB1::3::INSTR", "VXI0::1::INSTR"}},
      {"GPIB?*INSTR{VI_ATTR_GPIB_PRIMARY_ADDR == 7}", VI_SUCCESS, {"GPIB0::7::INSTR"}},
      {"GPIB?*INSTR{VI_ATTR_GPIB_PRIMARY_ADDR == 0x7}", VI_SUCCESS, {"GPIB0::7::INSTR"}},
      {"?*{VI_ATTR_INTF_TYPE == VI_INTF_ASRL}", VI_SUCCESS, {"ASRL1::INSTR", "ASRL10::INSTR"}},
      {"?*{VI_ATTR_INTF_NUM == 1 && VI_ATTR_INTF_TYPE == VI_INTF_GPIB}",
       VI_SUCCESS,
       {"GPIB1::INTFC", "GPIB1::3::INSTR"}},
      {"?*{VI_ATTR_RSRC_CLASS == INTFC}", VI_SUCCESS, {"GPIB0::INTFC", "GPIB1::INTFC"}},
      // Found under the alternate name when only that matches.
      {"USB0::4660?*", VI_SUCCESS, {"USB0::4660::22136::SN42::0::INSTR"}},
      {"GPIB?*)XYZ",
       VI_SUCCESS,
       {"GPIB0::INTFC", "GPIB0::12::INSTR", "GPIB0::7::INSTR", "GPIB1::INTFC", "GPIB1::3::INSTR"}},
      {"GPIB7?*", VI_ERROR_RSRC_NFOUND, {}},
      {"", VI_ERROR_INV_EXPR, {}},
      {"GPIB|", VI_ERROR_INV_EXPR, {}},
      {"?*{VI_ATTR_FOO == 1}", VI_ERROR_INV_EXPR, {}},
      {"?*{VI_ATTR_INTF_NUM == 1", VI_ERROR_INV_EXPR, {}},
  };
  for (const Case& c : cases) {
    Found found = find(c.expr);
    EXPECT_EQ(found.status, c.status) << c.expr;
    EXPECT_EQ(found.names, c.names) << c.expr;
  }
}

TEST_F(FindTest, TheSearchSettingsFilter) {
  struct Case {
    ViAttr attribute;
    ViAttrState value;
    const char* expr;
    Names names;
  };
  const Case cases[] = {
      // Not discoverable: only found once the discoverable test is off, or asked for.
      {VI_CVATTR_DISCOVERABLE_RSRC_SEARCH,
       1,
       "GPIB0::?*INSTR",
       {"GPIB0::12::INSTR", "GPIB0::7::INSTR"}},
      {VI_CVATTR_DISCOVERABLE_RSRC_SEARCH,
       0,
       "GPIB0::?*INSTR",
       {"GPIB0::12::INSTR", "GPIB0::7::INSTR", "GPIB0::9::INSTR"}},
      {VI_CVATTR_DISCOVERABLE_RSRC_SEARCH,
       static_cast<ViAttrState>(0xFFFF),
       "GPIB0::?*INSTR",
       {"GPIB0::9::INSTR"}},
      // Every configured resource is defined; none is "not defined".
      {VI_CVATTR_DEFINED_RSRC_SEARCH, static_cast<ViAttrState>(0xFFFF), "GPIB0::?*", {}},
  };
  for (const Case& c : cases) {
    ViSession rm = VI_NULL;
    ASSERT_EQ(viOpenDefaultRM(&rm), VI_SUCCESS);
    ASSERT_EQ(viSetAttribute(rm, c.attribute, c.value), VI_SUCCESS);
    ViUInt16 value = 0;
    ASSERT_EQ(viGetAttribute(rm, c.attribute, &value), VI_SUCCESS);
    EXPECT_EQ(value, static_cast<ViUInt16>(c.value));
    ViFindList list = VI_NULL;
    ViUInt32 count = 0;
    ViChar desc[VI_FIND_BUFLEN] = {};
    ViStatus status = viFindRsrc(rm, c.expr, &list, &count, desc);
    Names names;
    if (status >= 0) {
      names.push_back(desc);
      while (viFindNext(list, desc) == VI_SUCCESS) names.push_back(desc);
    } else {
      EXPECT_EQ(status, VI_ERROR_RSRC_NFOUND);
    }
    EXPECT_EQ(names, c.names) << c.expr << " with 0x" << std::hex << c.attribute << " = "
                              << c.value;
    // The settings are the session's own: the fixture's session still sees the default.
    Found own = find("GPIB0::?*INSTR");
    EXPECT_EQ(own.names, (Names{"GPIB0::12::INSTR", "GPIB0::7::INSTR"}));
    EXPECT_EQ(viClose(rm), VI_SUCCESS);
  }
}

TEST_F(FindTest, OnlyExportedInterfacesWhenAsked) {
  ASSERT_EQ(viSetAttribute(rm_, VI_CVATTR_FIND_ONLY_EXPORTED_RSRCS, 1), VI_SUCCESS);
  struct Case {
    const char* name;
    ViStatus status;
  };
  const Case cases[] = {
      {"GPIB1::3::INSTR", VI_SUCCESS},
      {"GPIB0::7::INSTR", VI_ERROR_INTF_NUM_NCONFIG},
      {"TCPIP0::SCOPE::INSTR", VI_ERROR_INTF_NUM_NCONFIG},
      // An alias on the first LAN or USB board is always accepted.
      {"lan", VI_SUCCESS},
      {"scope", VI_ERROR_INTF_NUM_NCONFIG},
  };
  for (const Case& c : cases) {
    ViUInt16 type = 0, number = 99;
    EXPECT_EQ(viParseRsrc(rm_, c.name, &type, &number), c.status) << c.name;
  }
}

TEST_F(FindTest, FindListsCloseWithTheirManagerSession) {
  ViSession rm = VI_NULL;
  ASSERT_EQ(viOpenDefaultRM(&rm), VI_SUCCESS);
  ViFindList list = VI_NULL;
  ViUInt32 count = 0;
  ViChar desc[VI_FIND_BUFLEN] = {};
  ASSERT_EQ(viFindRsrc(rm, "?*", &list, &count, desc), VI_SUCCESS);
  EXPECT_EQ(count, kEverything.size());
  ASSERT_EQ(viClose(rm), VI_SUCCESS);
  EXPECT_EQ(viFindNext(list, desc), VI_ERROR_INV_OBJECT);
  EXPECT_EQ(viClose(list), VI_ERROR_INV_OBJECT);
  // The fixture's session keeps the manager, and its own lists work.
  EXPECT_EQ(find("?*").names, kEverything);
}

TEST_F(FindTest, NamesLongerThanTheBufferAreCutNotOverrun) {
  // Made on demand, so it joins the end of the list.
  std::string host(400, 'h');
  std::string name = "TCPIP0::" + host + "::inst0::INSTR";
  ViSession vi = VI_NULL;
  ASSERT_EQ(viOpen(rm_, name.c_str(), VI_NULL, 0, &vi), VI_SUCCESS);
  ViFindList list = VI_NULL;
  ViUInt32 count = 0;
  char desc[VI_FIND_BUFLEN + 64];
  std::memset(desc, 'X', sizeof desc);
  ASSERT_EQ(viFindRsrc(rm_, "TCPIP0::HHH?*", &list, &count, desc), VI_SUCCESS);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(std::string(desc), name.substr(0, VI_FIND_BUFLEN - 1));
  for (size_t i = VI_FIND_BUFLEN; i < sizeof desc; ++i) ASSERT_EQ(desc[i], 'X') << i;
  EXPECT_EQ(viClose(list), VI_SUCCESS);
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

TEST_F(FindTest, AnExpressionLongerThanAFindReadsIsInvalid) {
  std::string expr(8192, '?');
  ViFindList list = VI_NULL;
  ViUInt32 count = 0;
  ViChar desc[VI_FIND_BUFLEN] = {};
  EXPECT_EQ(viFindRsrc(rm_, expr.c_str(), &list, &count, desc), VI_ERROR_INV_EXPR);
  EXPECT_EQ(list, VI_NULL);
}

TEST_F(FindTest, ParseRsrcReturnsTheInterfaceWhetherOrNotItIsConfigured) {
  struct Case {
    const char* name;
    ViStatus status;
    ViUInt16 type;
    ViUInt16 number;
  };
  const Case cases[] = {
      {"GPIB0::7::INSTR", VI_SUCCESS, VI_INTF_GPIB, 0},
      {"gpib0::7", VI_SUCCESS, VI_INTF_GPIB, 0},
      {"scope", VI_SUCCESS, VI_INTF_GPIB, 0},
      {"GPIB5::7::INSTR", VI_ERROR_INTF_NUM_NCONFIG, VI_INTF_GPIB, 5},
      {"TCPIP3::host::INSTR", VI_ERROR_INTF_NUM_NCONFIG, VI_INTF_TCPIP, 3},
      {"ASRL10::INSTR", VI_SUCCESS, VI_INTF_ASRL, 10},
      // A simulated name needs no configured interface.
      {"CVTSIM::bench1::GPIB5::7::INSTR", VI_SUCCESS, VI_INTF_GPIB, 5},
  };
  for (const Case& c : cases) {
    ViUInt16 type = 0, number = 99;
    EXPECT_EQ(viParseRsrc(rm_, c.name, &type, &number), c.status) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
    EXPECT_EQ(number, c.number) << c.name;
  }
  ViUInt16 type = 0, number = 0;
  EXPECT_EQ(viParseRsrc(rm_, "", &type, &number), VI_ERROR_INV_RSRC_NAME);
  EXPECT_EQ(viParseRsrc(rm_, "not a name", &type, &number), VI_ERROR_INV_RSRC_NAME);
}

TEST_F(FindTest, ParseRsrcExExpandsAndNamesTheAliases) {
  struct Case {
    const char* name;
    const char* aliasIn;
    ViStatus status;
    const char* expanded;
    const char* alias;
    const char* rsrcClass;
  };
  const Case cases[] = {
      // Aliases come in the order of their names, without regard to case.
      {"scope", "", VI_SUCCESS, "GPIB0::7::INSTR", "bench", "INSTR"},
      {"GPIB0::7::INSTR", "CVetAliasNumber#2", VI_SUCCESS, "GPIB0::7::INSTR", "scope", "INSTR"},
      {"GPIB0::7::INSTR", "CVetAliasNumber#3", VI_SUCCESS, "GPIB0::7::INSTR", "", "INSTR"},
      {"GPIB0::7::INSTR", "CVetAliasNumber#-4", VI_SUCCESS, "GPIB0::7::INSTR", "bench", "INSTR"},
      {"dmm", "CVetAliasNumber#2", VI_SUCCESS, "GPIB0::12::INSTR", "", "INSTR"},
      {"GPIB0::12::INSTR", "", VI_SUCCESS, "GPIB0::12::INSTR", "dmm", "INSTR"},
      {"gpib1::3", "", VI_SUCCESS, "GPIB1::3::INSTR", "", "INSTR"},
      {"GPIB0::INTFC", "", VI_SUCCESS, "GPIB0::INTFC", "", "INTFC"},
      {"TCPIP0::SCOPE::INSTR", "", VI_SUCCESS, "TCPIP0::SCOPE::inst0::INSTR", "lan", "INSTR"},
      {"CVTSIM::bench1::dmm", "", VI_SUCCESS, "CVTSIM::bench1::GPIB0::12::INSTR", "", "INSTR"},
      {"GPIB5::7::INSTR", "", VI_ERROR_INTF_NUM_NCONFIG, "GPIB5::7::INSTR", "", "INSTR"},
  };
  for (const Case& c : cases) {
    ViUInt16 type = 0, number = 99;
    ViChar rsrcClass[VI_FIND_BUFLEN] = {};
    ViChar expanded[VI_FIND_BUFLEN] = {};
    ViChar alias[VI_FIND_BUFLEN] = {};
    std::strcpy(alias, c.aliasIn);
    EXPECT_EQ(viParseRsrcEx(rm_, c.name, &type, &number, rsrcClass, expanded, alias), c.status)
        << c.name;
    EXPECT_STREQ(expanded, c.expanded) << c.name;
    EXPECT_STREQ(alias, c.alias) << c.name << " " << c.aliasIn;
    EXPECT_STREQ(rsrcClass, c.rsrcClass) << c.name;
  }
}

TEST_F(FindTest, ParseRsrcExNamesAPxiChassisInstrumentByItsBusAddress) {
  ViUInt16 type = 0, number = 99;
  ViChar rsrcClass[VI_FIND_BUFLEN] = {};
  ViChar expanded[VI_FIND_BUFLEN] = {};
  // Not configured, so the interface check fails; the name is found all the same.
  EXPECT_EQ(viParseRsrcEx(rm_, "PXI0::CHASSIS2::SLOT5::INSTR", &type, &number, rsrcClass, expanded,
                          VI_NULL),
            VI_ERROR_INTF_NUM_NCONFIG);
  EXPECT_EQ(type, VI_INTF_PXI);
  EXPECT_STREQ(expanded, "PXI2::5::0::INSTR");
  EXPECT_STREQ(rsrcClass, "INSTR");
}

// PyVISA, as a client that loads this library, lists, asks about and opens
// instruments through the exports. It runs in a process of its own, which
// a sanitizer's runtime would have to be preloaded into; those builds leave
// it to the plain one.
TEST_F(FindTest, PyVisaListsAsksAboutAndOpensInstruments) {
  if (std::strlen(CVTEST_SANITIZER) != 0) GTEST_SKIP() << "runs in the build without sanitizers";
  std::string command =
      std::string("/usr/bin/python3 ") + CVTEST_PYVISA_CLIENT + " " + CVTEST_LIBVISA + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char chunk[4096];
  while (size_t n = fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, n);
  int status = pclose(pipe);
  ASSERT_EQ(status, 0) << output;
  // PyVISA lists "?*::INSTR" by default.
  const char* expected[] = {
      "list: ASRL1::INSTR,ASRL10::INSTR,GPIB0::12::INSTR,GPIB0::7::INSTR,GPIB1::3::INSTR,"
      "TCPIP0::dmm::inst0::INSTR,TCPIP0::SCOPE::inst0::INSTR,USB0::0x1234::0x5678::SN42::0::INSTR,"
      "VXI0::1::INSTR\n",
      "list GPIB: GPIB0::INTFC,GPIB0::12::INSTR,GPIB0::7::INSTR,GPIB1::INTFC,GPIB1::3::INSTR\n",
      "info scope: gpib 0 INSTR GPIB0::7::INSTR bench\n",
      "info GPIB0::12::INSTR: gpib 0 INSTR GPIB0::12::INSTR dmm\n",
      "idn: Corvane,TestInstr,GPIB0::7::INSTR,1.0\n",
      "nothing: 0\n",
  };
  for (const char* line : expected) {
    EXPECT_NE(output.find(line), std::string::npos) << line << "\nin:\n" << output;
  }
}

}  // namespace
