/*
 * Checks IoParms against tables of resource strings and their expected results: status, canonical
 * and alternate names, interface type, board and resource class. Other tests cover the PXI
 * spellings, token and number access, buffer cutting, reuse of one object, refused input,
 * interface lookups and logging. The legacy PXI setting is forced with
 * setPxiLegacySettingForTesting and forgotten again in TearDown, so each test starts from the
 * configuration. Interface tests import a registry file into a fresh data source in SetUp. The
 * logging test runs its parses in a child process and reads the event log afterwards.
 */
#include "rsrc/IoParms.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "config/OrsaConfig.h"
#include "platform/win32.h"
#include "rsrc/PlaybackRecord.h"
#include "support/child_process.h"
#include "visa.h"

namespace {

// The interface type that the RSIB rows expect from getIntfType.
constexpr ViUInt16 kRsib = 0x800E;
// Every refused row and bad input expects this one status; no other error code is tested.
constexpr ViStatus kInv = VI_ERROR_INV_RSRC_NAME;

// Which legacy PXI setting a row holds under.
enum Legacy { Both, On, Off };

// A table row. Failing rows give only input, legacy and status, and the defaulted fields are never
// read for them. Successful rows with no alternate keep the empty default, which the round-trip
// check uses to skip the alternate parse.
struct NameCase {
  const char* input;
  Legacy legacy;
  ViStatus status;
  const char* canonical = "";
  const char* alternate = "";
  ViUInt16 intfType = 0;
  uint32_t board = 0;
  const char* rsrcClass = "";
};

// Ten tokens reach kMaxTokens and nine stay under it. Both are refused, and the logging test shows
// that only the ten-token name is reported as hitting the limit.
const std::string kTenTokens = "TCPIP0::a::b::c::d::e::f::g::h::INSTR";
const std::string kNineTokens = "TCPIP0::a::b::c::d::e::f::g::INSTR";

// A function-local static builds the table once, after the two strings above exist, so the c_str
// pointers taken from them stay valid. Hex cases trace as 0x1F = 31 and 0x13A1 = 5025. 4294967295
// is refused because it equals kNotANumber, and 4294967296 no longer fits in 32 bits.
const std::vector<NameCase>& nameCases() {
  static const std::vector<NameCase> cases = {
      // GPIB: the interface token is upper-cased, a missing board is 0, a
      // missing class is INSTR; numbers may be hexadecimal.
      {"gpib::7", Both, VI_SUCCESS, "GPIB0::7::INSTR", "", VI_INTF_GPIB, 0, "INSTR"},
      {"  GPIB0::7::INSTR  ", Both, VI_SUCCESS, "GPIB0::7::INSTR", "", VI_INTF_GPIB, 0, "INSTR"},
      {"GPIB0::7::instr", Both, VI_SUCCESS, "GPIB0::7::INSTR", "", VI_INTF_GPIB, 0, "INSTR"},
      {"GPIB0::0x1F::INSTR", Both, VI_SUCCESS, "GPIB0::31::INSTR", "", VI_INTF_GPIB, 0, "INSTR"},
      {"GPIB0::0X1f::INSTR", Both, VI_SUCCESS, "GPIB0::31::INSTR", "", VI_INTF_GPIB, 0, "INSTR"},
      {"GPIB1::7::96::INSTR", Both, VI_SUCCESS, "GPIB1::7::96::INSTR", "", VI_INTF_GPIB, 1,
       "INSTR"},
      {"GPIB0::4294967294::INSTR", Both, VI_SUCCESS, "GPIB0::4294967294::INSTR", "", VI_INTF_GPIB,
       0, "INSTR"},
      {"GPIB0::INTFC", Both, VI_SUCCESS, "GPIB0::INTFC", "", VI_INTF_GPIB, 0, "INTFC"},
      {"gpib2::servant", Both, VI_SUCCESS, "GPIB2::SERVANT", "", VI_INTF_GPIB, 2, "SERVANT"},
      {"GPIB0::7a::INSTR", Both, kInv},
      {"GPIB0::7::x::INSTR", Both, kInv},
      {"GPIB0::7::8::9::INSTR", Both, kInv},
      {"GPIB0::1::INTFC", Both, kInv},
      {"GPIB0::4294967296::INSTR", Both, kInv},
      {"GPIB0::4294967295::INSTR", Both, kInv},
      {"GPIB0::0x::INSTR", Both, kInv},
      {"GPIB0::-1::INSTR", Both, kInv},
      {"GPIB0::+7::INSTR", Both, kInv},
      {"GPIB0:: 7::INSTR", Both, kInv},
      {"GPIB99999999999::7::INSTR", Both, kInv},
      // VXI and GPIB-VXI.
      {"VXI0::24::INSTR", Both, VI_SUCCESS, "VXI0::24::INSTR", "", VI_INTF_VXI, 0, "INSTR"},
      {"Gpib-Vxi2::5", Both, VI_SUCCESS, "GPIB-VXI2::5::INSTR", "", VI_INTF_GPIB_VXI, 2, "INSTR"},
      {"VXI0::BACKPLANE", Both, VI_SUCCESS, "VXI0::BACKPLANE", "", VI_INTF_VXI, 0, "BACKPLANE"},
      {"GPIB-VXI0::2::BACKPLANE", Both, VI_SUCCESS, "GPIB-VXI0::2::BACKPLANE", "", VI_INTF_GPIB_VXI,
       0, "BACKPLANE"},
      {"VXI1::MEMACC", Both, VI_SUCCESS, "VXI1::MEMACC", "", VI_INTF_VXI, 1, "MEMACC"},
      {"GPIB-VXI0::MEMACC", Both, VI_SUCCESS, "GPIB-VXI0::MEMACC", "", VI_INTF_GPIB_VXI, 0,
       "MEMACC"},
      {"VXI0::SERVANT", Both, VI_SUCCESS, "VXI0::SERVANT", "", VI_INTF_VXI, 0, "SERVANT"},
      {"GPIB-VXI0::SERVANT", Both, kInv},
      {"VXI0::1::2::INSTR", Both, kInv},
      {"VXI0::x::BACKPLANE", Both, kInv},
      // ASRL.
      {"ASRL1::INSTR", Both, VI_SUCCESS, "ASRL1::INSTR", "", VI_INTF_ASRL, 1, "INSTR"},
      {"asrl3", Both, VI_SUCCESS, "ASRL3::INSTR", "", VI_INTF_ASRL, 3, "INSTR"},
      {"ASRL1::2::INSTR", Both, kInv},
      // PXI: legacy and bus-device-function spellings swap places with the setting.
      {"PXI0::3-4.1::INSTR", On, VI_SUCCESS, "PXI3::4::1::INSTR", "PXI0::3-4.1::INSTR", VI_INTF_PXI,
       0, "INSTR"},
      {"PXI0::3-4.1::INSTR", Off, VI_SUCCESS, "PXI0::3-4.1::INSTR", "PXI3::4::1::INSTR",
       VI_INTF_PXI, 0, "INSTR"},
      {"PXI3::4::1::INSTR", On, VI_SUCCESS, "PXI3::4::1::INSTR", "PXI0::3-4.1::INSTR", VI_INTF_PXI,
       0, "INSTR"},
      {"PXI3::4::1::INSTR", Off, VI_SUCCESS, "PXI0::3-4.1::INSTR", "PXI3::4::1::INSTR", VI_INTF_PXI,
       3, "INSTR"},
      {"pxi2::5", On, VI_SUCCESS, "PXI2::5::0::INSTR", "PXI0::2-5.0::INSTR", VI_INTF_PXI, 0,
       "INSTR"},
      {"pxi2::5", Off, VI_SUCCESS, "PXI0::2-5.0::INSTR", "PXI2::5::0::INSTR", VI_INTF_PXI, 2,
       "INSTR"},
      {"PXI0::3-4::INSTR", On, VI_SUCCESS, "PXI3::4::0::INSTR", "PXI0::3-4.0::INSTR", VI_INTF_PXI,
       0, "INSTR"},
      {"PXI0::3-4::INSTR", Off, VI_SUCCESS, "PXI0::3-4.0::INSTR", "PXI3::4::0::INSTR", VI_INTF_PXI,
       0, "INSTR"},
      {"PXI0::03-004.01::INSTR", Off, VI_SUCCESS, "PXI0::3-4.1::INSTR", "PXI3::4::1::INSTR",
       VI_INTF_PXI, 0, "INSTR"},
      {"PXI0::03-004.01::INSTR", On, VI_SUCCESS, "PXI3::4::1::INSTR", "PXI0::3-4.1::INSTR",
       VI_INTF_PXI, 0, "INSTR"},
      {"PXI0::CHASSIS1::SLOT3::INSTR", Both, VI_SUCCESS, "PXI0::CHASSIS1::SLOT3::FUNC0::INSTR",
       "PXI0::CHASSIS1::SLOT3::FUNC0::INSTR", VI_INTF_PXI, 0, "INSTR"},
      {"pxi0::chassis1::slot3::func2", Both, VI_SUCCESS, "PXI0::CHASSIS1::SLOT3::FUNC2::INSTR",
       "PXI0::CHASSIS1::SLOT3::FUNC2::INSTR", VI_INTF_PXI, 0, "INSTR"},
      {"PXI0::MEMACC", Both, VI_SUCCESS, "PXI0::MEMACC", "", VI_INTF_PXI, 0, "MEMACC"},
      {"PXI0::1::BACKPLANE", Both, VI_SUCCESS, "PXI0::1::BACKPLANE", "", VI_INTF_PXI, 0,
       "BACKPLANE"},
      {"PXI0::INSTR", Both, kInv},
      {"PXI0::abc::INSTR", Both, kInv},
      {"PXI0::3-4.1x::INSTR", Both, kInv},
      {"PXI0::3-::INSTR", Both, kInv},
      {"PXI0::1::2::3::INSTR", Both, kInv},
      {"PXI0::1::x::INSTR", Both, kInv},
      // TCPIP: host names keep their case; bracketed IPv6 hosts are one token.
      {"TCPIP0::Scope1::INSTR", Both, VI_SUCCESS, "TCPIP0::Scope1::inst0::INSTR", "", VI_INTF_TCPIP,
       0, "INSTR"},
      {"tcpip::scope1", Both, VI_SUCCESS, "TCPIP0::scope1::inst0::INSTR", "", VI_INTF_TCPIP, 0,
       "INSTR"},
      {"TCPIP0::scope1::hislip0::INSTR", Both, VI_SUCCESS, "TCPIP0::scope1::hislip0::INSTR", "",
       VI_INTF_TCPIP, 0, "INSTR"},
      {"TCPIP0::[fe80::1]::INSTR", Both, VI_SUCCESS, "TCPIP0::[fe80::1]::inst0::INSTR", "",
       VI_INTF_TCPIP, 0, "INSTR"},
      {"TCPIP1::[fe80::1%eth0]::5025::SOCKET", Both, VI_SUCCESS,
       "TCPIP1::[fe80::1%eth0]::5025::SOCKET", "", VI_INTF_TCPIP, 1, "SOCKET"},
      {"TCPIP0::[::1]::hislip0", Both, VI_SUCCESS, "TCPIP0::[::1]::hislip0::INSTR", "",
       VI_INTF_TCPIP, 0, "INSTR"},
      {"TCPIP0::host::0x13A1::SOCKET", Both, VI_SUCCESS, "TCPIP0::host::5025::SOCKET", "",
       VI_INTF_TCPIP, 0, "SOCKET"},
      {"TCPIP0::SERVANT", Both, VI_SUCCESS, "TCPIP0::inst0::SERVANT", "", VI_INTF_TCPIP, 0,
       "SERVANT"},
      {"TCPIP0::dev1::servant", Both, VI_SUCCESS, "TCPIP0::dev1::SERVANT", "", VI_INTF_TCPIP, 0,
       "SERVANT"},
      {"TCPIP0::INTFC", Both, VI_SUCCESS, "TCPIP0::INTFC", "", VI_INTF_TCPIP, 0, "INTFC"},
      {"TCPIP0::host::lan0::INTFC", Both, VI_SUCCESS, "TCPIP0::host::lan0::INTFC", "",
       VI_INTF_TCPIP, 0, "INTFC"},
      {"TCPIP0::host::INTFC", Both, kInv},
      {"TCPIP0::host::port::SOCKET", Both, kInv},
      {"TCPIP0::host::SOCKET", Both, kInv},
      {"TCPIP0::[fe80::1::INSTR", Both, kInv},
      {"TCPIP0::[", Both, kInv},
      // USB: a four-token name ends in a serial number, whatever it reads.
      {"USB0::0x1234::0x5678::SN42", Both, VI_SUCCESS, "USB0::0x1234::0x5678::SN42::0::INSTR",
       "USB0::4660::22136::SN42::0::INSTR", VI_INTF_USB, 0, "INSTR"},
      {"usb0::0x1234::0x5678::SN42::instr", Both, VI_SUCCESS,
       "USB0::0x1234::0x5678::SN42::0::INSTR", "USB0::4660::22136::SN42::0::INSTR", VI_INTF_USB, 0,
       "INSTR"},
      {"USB0::0x1234::0x5678::INSTR", Both, VI_SUCCESS, "USB0::0x1234::0x5678::INSTR::0::INSTR",
       "USB0::4660::22136::INSTR::0::INSTR", VI_INTF_USB, 0, "INSTR"},
      {"USB1::4660::0x5678::SN42::3::INSTR", Both, VI_SUCCESS,
       "USB1::0x1234::0x5678::SN42::3::INSTR", "USB1::4660::22136::SN42::3::INSTR", VI_INTF_USB, 1,
       "INSTR"},
      {"USB0::0x1234::0x5678::SN42::x::INSTR", Both, kInv},
      {"USB0::vendor::0x5678::SN42::INSTR", Both, kInv},
      {"USB0::0x1234::INSTR", Both, kInv},
      // RSIB.
      {"RSIB0::host::INSTR", Both, VI_SUCCESS, "RSIB0::host::INSTR", "", kRsib, 0, "INSTR"},
      {"RSIB0::host::0x10::INSTR", Both, VI_SUCCESS, "RSIB0::host::16::INSTR", "", kRsib, 0,
       "INSTR"},
      {"RSIB0::host::port::INSTR", Both, kInv},
      {"RSIB0::INTFC", Both, kInv},
      // Unknown interfaces, separators and the token limit.
      {"FOO0::1::INSTR", Both, kInv},
      {"0::1::INSTR", Both, kInv},
      {"::7::INSTR", Both, kInv},
      {"GPIB0::7::", Both, kInv},
      {"GPIB0::::7", Both, kInv},
      {kNineTokens.c_str(), Both, kInv},
      {kTenTokens.c_str(), Both, kInv},
  };
  return cases;
}

class IoParmsNames : public testing::Test {
 protected:
  // -1 makes the next use reread the configuration, so a forced setting cannot leak into later
  // tests.
  void TearDown() override { setPxiLegacySettingForTesting(-1); }
};

TEST_F(IoParmsNames, ParseCanonicalAndAlternateNames) {
  for (const NameCase& c : nameCases()) {
    // Each row runs with the setting on, then off. A row marked On skips the off pass, Off skips
    // the on pass, and Both runs twice.
    for (int legacy : {1, 0}) {
      if ((c.legacy == On && !legacy) || (c.legacy == Off && legacy)) continue;
      setPxiLegacySettingForTesting(legacy);
      SCOPED_TRACE(std::string("'") + c.input + "' legacy " + std::to_string(legacy));
      IoParms parms;
      // ASSERT stops only this test on a status mismatch, since the name checks below would be
      // meaningless.
      ASSERT_EQ(c.status, parms.parse(c.input));
      EXPECT_EQ(c.status, parms.getLastError());
      // A refused name must leave nothing behind: empty names and null type and class strings.
      if (c.status != VI_SUCCESS) {
        EXPECT_STREQ("", parms.getCanonicalName());
        EXPECT_STREQ("", parms.getAlternateName());
        EXPECT_EQ(nullptr, parms.getIntfTypeStr());
        EXPECT_EQ(nullptr, parms.getRsrcClass());
        continue;
      }
      EXPECT_STREQ(c.canonical, parms.getCanonicalName());
      EXPECT_STREQ(c.alternate, parms.getAlternateName());
      EXPECT_EQ(c.intfType, parms.getIntfType());
      EXPECT_EQ(c.board, parms.getBoardNumber());
      EXPECT_STREQ(c.rsrcClass, parms.getRsrcClass());

      // The canonical name is a fixed point, and the alternate name leads
      // back to the same resource.
      IoParms again;
      // Parsing the canonical name again must give back the same canonical and alternate pair.
      // Parsing the alternate must lead back to the same canonical name.
      ASSERT_EQ(VI_SUCCESS, again.parse(c.canonical));
      EXPECT_STREQ(c.canonical, again.getCanonicalName());
      EXPECT_STREQ(c.alternate, again.getAlternateName());
      if (*c.alternate) {
        IoParms viaAlternate;
        ASSERT_EQ(VI_SUCCESS, viaAlternate.parse(c.alternate));
        EXPECT_STREQ(c.canonical, viaAlternate.getCanonicalName());
      }
    }
  }
}

// Both PXI spellings are written whatever the setting; only the canonical and alternate order
// depends on it. Non-PXI and BACKPLANE names give empty strings, which overwrite the prefilled
// text.
TEST_F(IoParmsNames, PxiFormsAreWrittenForBothSettings) {
  struct Case {
    const char* input;
    const char* legacyForm;
    const char* busDevFuncForm;
  } cases[] = {
      {"PXI3::4::1::INSTR", "PXI3::4::1::INSTR", "PXI0::3-4.1::INSTR"},
      {"PXI0::3-4.1::INSTR", "PXI3::4::1::INSTR", "PXI0::3-4.1::INSTR"},
      {"PXI0::3-4", "PXI3::4::0::INSTR", "PXI0::3-4.0::INSTR"},
      {"PXI0::1::BACKPLANE", "", ""},
      {"GPIB0::7::INSTR", "", ""},
  };
  for (int legacy : {1, 0}) {
    setPxiLegacySettingForTesting(legacy);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.input) + " legacy " + std::to_string(legacy));
      IoParms parms;
      ASSERT_EQ(VI_SUCCESS, parms.parse(c.input));
      char buffer[64] = "garbage";
      EXPECT_EQ(buffer, parms.makePxiLegacyName(buffer, sizeof buffer));
      EXPECT_STREQ(c.legacyForm, buffer);
      EXPECT_EQ(buffer, parms.makePxiBusDevFuncName(buffer, sizeof buffer));
      EXPECT_STREQ(c.busDevFuncForm, buffer);
      // With six bytes the form is cut to five characters plus the NUL, e.g. "PXI3:". An empty
      // form stays empty.
      char small[6];
      parms.makePxiLegacyName(small, sizeof small);
      EXPECT_EQ(std::string(c.legacyForm).substr(0, 5), small);
    }
  }
}

TEST_F(IoParmsNames, TokensAndNumbers) {
  IoParms parms;
  // Tokens come back as typed, apart from the interface token, and INSTR is appended as the sixth
  // token. getpCount is the six tokens minus the interface and class, giving 4.
  ASSERT_EQ(VI_SUCCESS, parms.parse("usb3::0x1234::4660::SN42::2"));
  EXPECT_STREQ("USB3", parms.getIntfName());
  EXPECT_STREQ("USB", parms.getIntfTypeStr());
  EXPECT_EQ(4, parms.getpCount());
  const char* tokens[] = {"USB3", "0x1234", "4660", "SN42", "2", "INSTR"};
  for (int i = 0; i < 6; ++i) EXPECT_STREQ(tokens[i], parms.getString(i)) << i;
  // Indexes outside the tokens give null, and getValue below gives kNotANumber for them.
  EXPECT_EQ(nullptr, parms.getString(6));
  EXPECT_EQ(nullptr, parms.getString(-1));
  struct Value {
    int index;
    uint32_t value;
  } values[] = {
      {-1, IoParms::kNotANumber}, {0, 3}, {1, 0x1234}, {2, 4660}, {3, IoParms::kNotANumber}, {4, 2},
      {5, IoParms::kNotANumber},  // the class is no parameter
      {6, IoParms::kNotANumber}};
  // Numbers may be hex or decimal (0x1234 = 4660). The serial token and the class are not numbers
  // and so read as kNotANumber.
  for (const Value& v : values) EXPECT_EQ(v.value, parms.getValue(v.index)) << v.index;
}

TEST_F(IoParmsNames, NameBuffersAreCutOrLent) {
  IoParms parms;
  ASSERT_EQ(VI_SUCCESS, parms.parse("USB0::0x1234::0x5678::SN42"));
  const char* kept = parms.getCanonicalName();
  EXPECT_STREQ("USB0::0x1234::0x5678::SN42::0::INSTR", kept);
  // A null buffer or a size below 1 returns the kept string itself, whatever size is passed, and
  // the buffer is left untouched.
  EXPECT_EQ(kept, parms.getCanonicalName(nullptr, 100));
  char buffer[8] = "xxxxxxx";
  EXPECT_EQ(kept, parms.getCanonicalName(buffer, 0));
  EXPECT_STREQ("xxxxxxx", buffer);
  // An eight-byte buffer takes seven characters and the NUL. The alternate form spells the vendor
  // id in decimal, hence "USB0::4".
  EXPECT_EQ(buffer, parms.getCanonicalName(buffer, sizeof buffer));
  EXPECT_STREQ("USB0::0", buffer);
  EXPECT_EQ(buffer, parms.getAlternateName(buffer, sizeof buffer));
  EXPECT_STREQ("USB0::4", buffer);
  // A one-byte buffer receives only the terminating NUL.
  char one[1] = {'x'};
  parms.getAlternateName(one, 1);
  EXPECT_EQ(0, one[0]);
}

// A reused object answers for the last name only.
TEST_F(IoParmsNames, ReparseForgetsThePreviousName) {
  IoParms parms;
  // Before any parse, the object already reports kInv and has no names.
  EXPECT_EQ(kInv, parms.getLastError());
  EXPECT_STREQ("", parms.getCanonicalName());
  EXPECT_EQ(nullptr, parms.getIntfTypeStr());

  ASSERT_EQ(VI_SUCCESS, parms.parse("USB0::0x1234::0x5678::SN42"));
  EXPECT_STREQ("USB0::4660::22136::SN42::0::INSTR", parms.getAlternateName());
  ASSERT_EQ(VI_SUCCESS, parms.parse("GPIB2::5"));
  EXPECT_STREQ("GPIB2::5::INSTR", parms.getCanonicalName());
  EXPECT_STREQ("", parms.getAlternateName());
  EXPECT_EQ(2u, parms.getBoardNumber());
  // The second name has three tokens (GPIB2, 5, INSTR), so index 3 left over from the USB parse
  // must be gone.
  EXPECT_EQ(nullptr, parms.getString(3));

  // A failed parse clears everything from the last success: tokens, interface, board and values.
  ASSERT_EQ(kInv, parms.parse("GPIB2::5::"));
  EXPECT_EQ(kInv, parms.getLastError());
  EXPECT_STREQ("", parms.getCanonicalName());
  EXPECT_STREQ("", parms.getIntfName());
  EXPECT_EQ(0, parms.getIntfType());
  EXPECT_EQ(nullptr, parms.getString(0));
  EXPECT_EQ(0u, parms.getBoardNumber());
  EXPECT_EQ(IoParms::kNotANumber, parms.getValue(0));
}

// Whatever a user may type is refused cleanly.
TEST_F(IoParmsNames, BadInputIsAnInvalidName) {
  // The 1002-character host traces as 8 + 1002 + 14 ("::inst0::INSTR") = 1024 characters. With the
  // NUL that needs 1025 bytes, one more than kNameSize. The last entry holds an embedded NUL, so
  // c_str hands parse only "GPIB0".
  std::vector<std::string> inputs = {
      "",
      " ",
      "::",
      "::::",
      ":: ::",
      std::string(4096, ':'),
      std::string(4096, 'x'),
      "GPIB0::" + std::string(4096, '7') + "::INSTR",
      "TCPIP0::" + std::string(4096, 'h') + "::INSTR",
      "TCPIP0::" + std::string(1002, 'h') + "::INSTR",  // the canonical name would pass 1023
      "GPIB" + std::string(300, '0') + "::7::INSTR",
      "TCPIP0::" + std::string(4000, '[') + "::INSTR",
      "GPIB0::7::INSTR\xc3\xa9",
      "\xef\xbc\xa7\xef\xbc\xb0\xef\xbc\xa9\xef\xbc\xa2\x30::7",  // full-width GPIB0
      "GPIB\xff::7",
      "\xff\xfe\xfd",
      "[",
      "]",
      "[]",
      "TCPIP0::[fe80::1",
      "GPIB0::7::INSTR]",
      "ASRL1:",
      "TCPIP0::host:",
      "GPIB0::7::INSTR::INSTR",
      std::string("GPIB0\0::7::INSTR", 16),
  };
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input.substr(0, 80));
    IoParms parms;
    EXPECT_EQ(kInv, parms.parse(input.c_str()));
    EXPECT_STREQ("", parms.getCanonicalName());
  }
  IoParms parms;
  // A null string is refused like any other bad input.
  EXPECT_EQ(kInv, parms.parse(nullptr));
}

TEST(IoParmsConfig, LegacyPxiSettingIsReadOnceFromTheProductRoot) {
  // An absent value counts as legacy. Each pass forgets the kept setting first, so the stored
  // value is read anew.
  struct Case {
    const char* stored;  // null: no value
    bool legacy;
  } cases[] = {{nullptr, true}, {"False", false}, {"True", true}, {"0", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "(absent)");
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS,
              RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvane\\Orsa\\CurrentVersion", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
    if (c.stored) {
      RegSetValueExA(key, "UseLegacyPxiInstrFormat", 0, REG_SZ,
                     reinterpret_cast<const BYTE*>(c.stored), strlen(c.stored) + 1);
    } else {
      RegDeleteValueA(key, "UseLegacyPxiInstrFormat");
    }
    setPxiLegacySettingForTesting(-1);
    EXPECT_EQ(c.legacy, IoParms::usePxiLegacyInstrName());
    // Kept: a later change is not seen by this process.
    const char* flipped = c.legacy ? "False" : "True";
    // The value is flipped after the first read. The answer and the canonical PXI name must still
    // follow the kept value, which shows it is read only once.
    RegSetValueExA(key, "UseLegacyPxiInstrFormat", 0, REG_SZ,
                   reinterpret_cast<const BYTE*>(flipped), strlen(flipped) + 1);
    RegCloseKey(key);
    EXPECT_EQ(c.legacy, IoParms::usePxiLegacyInstrName());
    IoParms parms;
    ASSERT_EQ(VI_SUCCESS, parms.parse("PXI0::3-4.1::INSTR"));
    EXPECT_STREQ(c.legacy ? "PXI3::4::1::INSTR" : "PXI0::3-4.1::INSTR", parms.getCanonicalName());
  }
  setPxiLegacySettingForTesting(-1);
}

// An in-memory interface tree: what a caller hands to parse.
class MemoryStore : public cvconfig::IOrsaBase {
 public:
  // The tree is filled in memory by addChild, so the load and sync calls have nothing to do.
  void sync() override {}
  void loadChildren() override {}
  void loadValues() override {}
  // The child is keyed by its name in children, and its record type decides whether lookups treat
  // it as an interface.
  MemoryStore* addChild(const char* childName, const char* type) {
    auto* child = new MemoryStore;
    child->name = childName;
    child->recordType = type;
    children[childName] = child;
    return child;
  }
};

class IoParmsInterfaces : public testing::Test {
 protected:
  void SetUp() override {
    // Deleting the file named by CVVISA_REGISTRY and resetting the data source gives every test an
    // empty registry before the import.
    std::remove(getenv("CVVISA_REGISTRY"));
    cvconfig::resetOrsaConfigDataSourceForTesting();
    const std::string root = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Orsa\\CurrentVersion";
    std::string path = cvtest::scratchDir() + "/ioparms.reg";
    // Only keys whose names start with INTF are interfaces. NOTINTF claims ASRL1, and the tests
    // expect it to be ignored.
    std::ofstream(path) << "Windows Registry Editor Version 5.00\n\n"
                        << root << "\\INTF_GPIB_A]\n\"VISAName\"=\"GPIB0\"\n"
                        << "\"LANName\"=\"lan-gpib\"\n\"Name\"=\"name-gpib\"\n"
                        << "\"EnableExport\"=dword:00000001\n\n"
                        << root << "\\INTF_GPIB_B]\n\"VISAName\"=\"GPIB1\"\n"
                        << "\"Name\"=\"name-gpib1\"\n\n"
                        << root << "\\INTF_TCPIP]\n\"VISAName\"=\"TCPIP0\"\n"
                        << "\"EnableExport\"=\"False\"\n\n"
                        << root << "\\INTF_ASRL]\n\"VISAName\"=\"ASRL3\"\n"
                        << "\"DevicePath\"=\"/dev/ttyUSB0\"\n\n"
                        << root << "\\NOTINTF]\n\"VISAName\"=\"ASRL1\"\n\"Name\"=\"x\"\n";
    std::string error;
    ASSERT_EQ(LSTATUS(ERROR_SUCCESS), cvplat::regImportFile(path, &error)) << error;
  }
  // The playback record is process-wide, so it is reset along with the registry.
  void TearDown() override {
    *playbackRecord() = PlaybackRecord{};
    std::remove(getenv("CVVISA_REGISTRY"));
    cvconfig::resetOrsaConfigDataSourceForTesting();
  }
};

TEST_F(IoParmsInterfaces, BriskNameAndExportFlagComeFromTheInterfaceRecord) {
  struct Case {
    const char* input;
    const char* brisk;
    int exported;
  } cases[] = {
      {"gpib0::7", "lan-gpib", 1},  // LANName wins over Name
      {"GPIB1::7::INSTR", "name-gpib1", 0},
      {"TCPIP0::host", "", 0},  // configured, neither name set
      {"GPIB2::7", "", 0},      // not configured
      {"ASRL1::INSTR", "", 0},  // a key not named INTF... is no interface
      {"GPIB0::7::", "", 0},    // failed parse
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    IoParms parms;
    // The status is ignored: a failed parse must still leave both lookups answering with empty and
    // 0.
    parms.parse(c.input);
    char buffer[64] = "garbage";
    EXPECT_EQ(buffer, parms.getBriskIntfName(buffer, sizeof buffer));
    EXPECT_STREQ(c.brisk, buffer);
    EXPECT_EQ(c.exported, parms.isExportEnabled());
  }
}

TEST_F(IoParmsInterfaces, DriverValuesComeFromTheInterfaceRecord) {
  // Size 12 cannot hold "/dev/ttyUSB0", which is twelve characters plus the NUL. The value is then
  // dropped whole rather than cut.
  struct Case {
    const char* input;
    int size;
    const char* expected;
  } cases[] = {
      {"ASRL3::INSTR", 64, "/dev/ttyUSB0"},
      {"asrl3", 64, "/dev/ttyUSB0"},
      {"ASRL3::INSTR", 12, ""},  // would not fit whole
      {"ASRL4::INSTR", 64, ""},  // not configured
      {"GPIB0::7", 64, ""},      // configured without the value
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    IoParms parms;
    ASSERT_EQ(VI_SUCCESS, parms.parse(c.input));
    char buffer[64] = "garbage";
    EXPECT_EQ(buffer, parms.getIntfValue("DevicePath", buffer, c.size));
    EXPECT_STREQ(c.expected, buffer);
  }
}

TEST_F(IoParmsInterfaces, PlaybackOfThisProcessNamesNoInterface) {
  IoParms parms;
  ASSERT_EQ(VI_SUCCESS, parms.parse("GPIB0::7"));
  char buffer[64];
  PlaybackRecord* record = playbackRecord();
  record->active = 1;
  // An active playback belonging to another process does not count; only one whose processId is
  // this process does.
  record->processId = GetCurrentProcessId() + 1;  // another process's simulation
  EXPECT_STREQ("lan-gpib", parms.getBriskIntfName(buffer, sizeof buffer));
  record->processId = GetCurrentProcessId();
  EXPECT_STREQ("<playback>", parms.getBriskIntfName(buffer, sizeof buffer));
  char small[4];
  // A four-byte buffer cuts "<playback>" to three characters plus the NUL.
  EXPECT_STREQ("<pl", parms.getBriskIntfName(small, sizeof small));
  record->active = 0;
  EXPECT_STREQ("lan-gpib", parms.getBriskIntfName(buffer, sizeof buffer));
}

TEST_F(IoParmsInterfaces, AGivenStoreIsUsedFromThenOnAndNotOwned) {
  MemoryStore tree;
  MemoryStore* gpib = tree.addChild("GPIB0", "Interface");
  gpib->values["LANName"] = "memory-lan";
  gpib->values["EnableExport"] = "1";
  // GPIB1 exists in the tree but as an Instrument record, so it is not taken for an interface.
  tree.addChild("GPIB1", "Instrument")->values["Name"] = "not-an-interface";

  IoParms parms;
  ASSERT_EQ(VI_SUCCESS, parms.parse("GPIB0::7", false, &tree));
  char buffer[64];
  EXPECT_STREQ("memory-lan", parms.getBriskIntfName(buffer, sizeof buffer));
  EXPECT_EQ(1, parms.isExportEnabled());
  // A parse without a store keeps the one given earlier, so GPIB1 is still looked up in the memory
  // tree and not in the imported registry.
  ASSERT_EQ(VI_SUCCESS, parms.parse("GPIB1::7"));  // no store: still the given one
  EXPECT_STREQ("", parms.getBriskIntfName(buffer, sizeof buffer));
  EXPECT_EQ(0, parms.isExportEnabled());
}

std::string readEventLog() {
  const char* path = getenv("CVVISA_EVENTLOG");
  // When CVVISA_EVENTLOG is unset, the stream opens nothing and the text read is empty.
  std::ifstream in(path ? path : "");
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int countIn(const std::string& text, const std::string& what) {
  int n = 0;
  // Searching again from at + 1 also counts overlapping matches.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The log destination is chosen once per process: the parses run in a child
// that logs to the event log.
CVTEST_CHILD(parseAndLog) {
  // The child selects event-log output before its first parse. The choice is made once per
  // process, which is why these parses need their own process.
  HKEY key = nullptr;
  RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvane\\Orsa\\CurrentVersion\\VISAInfo", 0,
                  nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  const char* setting = "EVENTVIEWER";
  RegSetValueExA(key, "Logging", 0, REG_SZ, reinterpret_cast<const BYTE*>(setting),
                 strlen(setting) + 1);
  RegCloseKey(key);
  // The parent's marker makes every logged name unique to this run, so older log entries cannot be
  // counted.
  const std::string& marker = args.at(0);
  IoParms parms;
  // Each step returns its own code, so a failing step can be told from the parent's exit status.
  if (parms.parse(("GPIB0::" + marker + "::INSTR").c_str(), true) != kInv) return 2;
  if (parms.parse(("GPIB1::" + marker + "::INSTR").c_str(), false) != kInv) return 3;
  if (parms.parse(("TCPIP0::" + marker + "::b::c::d::e::f::g::h::INSTR").c_str(), true) != kInv)
    return 4;
  if (parms.parse(("TCPIP1::" + marker + "::b::c::d::e::f::g::INSTR").c_str(), true) != kInv)
    return 5;
  // Both spellings are parsed with logging asked for, yet the parent expects neither to appear in
  // the log.
  if (parms.parse("badRsrcName", true) != kInv) return 6;
  if (parms.parse("BADRSRCNAME", true) != kInv) return 7;
  if (parms.parse(("TCPIP0::" + marker).c_str(), true) != VI_SUCCESS) return 8;
  return 0;
}

TEST(IoParmsLog, FailuresAreLoggedOnlyWhenAsked) {
  static int run = 0;
  // Mixing the pid with a per-process counter keeps markers distinct across runs that share one
  // event log.
  std::string marker = "m" + std::to_string(getpid()) + "x" + std::to_string(++run);
  ASSERT_EQ(0, cvtest::waitChild(cvtest::spawnChild("parseAndLog", {marker})));
  std::string log = readEventLog();
  EXPECT_EQ(1, countIn(log, "IoParms::parse('GPIB0::" + marker + "::INSTR') returned an error."));
  EXPECT_EQ(0, countIn(log, "GPIB1::" + marker));
  std::string ten = "TCPIP0::" + marker + "::b::c::d::e::f::g::h::INSTR";
  // A name at the token limit is logged with its own message and not with the generic error line.
  // The nine-token name gets only the generic line.
  EXPECT_EQ(1, countIn(log, "IoParms::parse: parsing '" + ten + "': more that 10 parameters"));
  EXPECT_EQ(0, countIn(log, "IoParms::parse('" + ten + "')"));
  std::string nine = "TCPIP1::" + marker + "::b::c::d::e::f::g::INSTR";
  EXPECT_EQ(1, countIn(log, "IoParms::parse('" + nine + "') returned an error."));
  EXPECT_EQ(0, countIn(log, "IoParms::parse('badRsrcName')"));
  EXPECT_EQ(0, countIn(log, "IoParms::parse('BADRSRCNAME')"));
  EXPECT_EQ(0, countIn(log, "TCPIP0::" + marker + "'"));
}

}  // namespace
