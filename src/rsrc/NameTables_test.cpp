/*
 * Tests the fixed VISA name tables and the three lookups that search them. The find lookups are
 * driven by case lists giving a name, the expected status and the expected identifier and width,
 * or value. The display lookup is driven by cases of value, table and fallback flag. Further tests
 * count rows up to each table's end marker and check that every find name shows in the display
 * tables with the same 32-bit number. Each table is also compared row by row with lists built from
 * the visa.h constants, so a renamed, reordered, dropped, added or renumbered row fails. All tests
 * read only constant data, so they may run in any order.
 */
#include "rsrc/NameTables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>

#include "visa.h"

namespace {

// Rows before the empty-name row.
int displayRows(const DisplayRow* table) {
  // Counts named rows by stopping at the empty-name terminator, so every row's name must be
  // non-null. For a table of three named rows, then "", then the fallback row, the result is 3;
  // the fallback row is never counted.
  int n = 0;
  while (table[n].name[0] != '\0') ++n;
  return n;
}

// Pairs an enumerated-value table with a label and the exact fallback text it must return. Both
// the fallback test and the cross-check of find values walk this list.
struct ValueTable {
  // Used only as a label in SCOPED_TRACE and failure messages; never compared.
  const char* kind;
  const DisplayRow* table;
  // Compared with EXPECT_STREQ, so spelling, case and angle brackets must match the table's
  // fallback row exactly.
  const char* fallback;
};

// Every kind of enumerated value with the fallback text it must show.
const ValueTable kValueTables[] = {
    {"7/8-bit compare", kDisplaySevenEightBitCmp, "<Unknown seven-eight bit cmp type>"},
    {"transfer mechanism", kDisplayTransferMech, "<Unknown transfer mechanism type>"},
    {"commander/servant", kDisplayCmdrServ, "<Unknown cmdr serv type>"},
    {"serial parity", kDisplayAsrlParity, "<Unknown asrl parity type>"},
    {"serial stop bits", kDisplayAsrlStopBits, "<Unknown asrl stop bits type>"},
    {"serial flow control", kDisplayAsrlFlowCntrl, "<Unknown asrl flow control type>"},
    {"serial end mode", kDisplayAsrlEnd, "<Unknown asrl end type>"},
    {"interface type", kDisplayIntfType, "<Unknown interface type>"},
    {"I/O protocol", kDisplayIoProt, "<Invalid I/O protocol>"},
    {"fast data channel mode", kDisplayFdcMode, "<Invalid fdc mode>"},
    {"memory space", kDisplayMemSpace, "<Invalid memory space>"},
    {"event mechanism", kDisplayEventMech, "<Invalid Mechanism>"},
    {"handler", kDisplayHandler, "<Invalid handler>"},
    {"trigger identifier", kDisplayTrigId, "<Invalid trigger ID>"},
    {"trigger protocol", kDisplayTrigProt, "<Invalid trigger protocol>"},
    {"buffer mask", kDisplayBufMask, "<Unrecognized mask value>"},
    {"buffer mode", kDisplayBufMode, "<Invalid buffer mode>"},
    {"map access mode", kDisplayMapAccess, "<Invalid map access mode>"},
    {"timeout", kDisplayTimeout, "<Invalid timeout parameter>"},
    {"timeout unit", kDisplayTimeoutUnit, "<Invalid timeout unit parameter>"},
    {"Boolean", kDisplayBoolean, "<Invalid ViBoolean>"},
    {"bus type", kDisplayBusType, "<Invalid Bus Type>"},
    {"return mode", kDisplayReturnMode, "<Invalid return mode Type>"},
    {"byte order", kDisplayByteOrder, "<Invalid Bus Type>"},
    {"access privilege", kDisplayAccessPriv, "<Invalid Bus Type>"},
    {"line state", kDisplayLineState, "<undefined state value>"},
    {"VXI device class", kDisplayVxiDevClass, "<Unknown VXI Device Class>"},
    {"lock state", kDisplayLockState, "<Unknown lock state>"},
    {"LAN protocol", kDisplayLanProt, "<Unrecognized protocol value>"},
    {"GPIB REN mode", kDisplayGpibRenMode, "<Unrecognized GPIB REN Mode>"},
    {"VXI command query mode", kDisplayVxiCmdQueryMode, "<Unrecognized VXI Command Query Mode>"},
    {"GPIB ATN mode", kDisplayGpibAtnMode, "<Unrecognized GPIB ATN Mode>"},
    {"VXI interrupt signal", kDisplayVxiIntrSignal, "<Unrecognized VXI Interrupt signal Mode>"},
    {"VXI utility signal", kDisplayVxiUtilSignal, "<Unrecognized VXI Utility Signal>"},
    {"HS488 cable length", kDisplayHs488CableLen, "<HS488 Cable Length>"},
    {"secondary address", kDisplaySecAddr, "<Secondary Address>"},
    {"level", kDisplayLevel, "<Secondary Address>"},
};

// In no table of any kind.
constexpr ViUInt32 kNowhere = 0x7FFF1234;

// Covers exact matching: case must match, a prefix or a longer name misses, and empty and null
// names fail with VI_ERROR_INV_EXPR rather than matching anything.
TEST(NameTablesTest, FindLookupsAreExactAndCaseSensitive) {
  // For failing cases, id and size are zero placeholders that are never read.
  struct AttrCase {
    const char* name;
    ViStatus status;
    ViAttr id;
    ViUInt32 size;
  };
  // The widths seen here are 32, 0 (a string comparison), 8 and 16, so every kind of comparison is
  // covered. "VI_ATTR_USER_DATA_32" has a display row but no find row, so the find table is not
  // simply a copy of the display table.
  const AttrCase attrCases[] = {
      {"VI_ATTR_TMO_VALUE", VI_SUCCESS, 0x3FFF001A, 32},
      {"VI_ATTR_RSRC_NAME", VI_SUCCESS, 0xBFFF0002, 0},
      {"VI_ATTR_TERMCHAR", VI_SUCCESS, 0x3FFF0018, 8},
      {"VI_ATTR_VXI_VME_SYSFAIL_STATE", VI_SUCCESS, 0x3FFF0094, 16},  // the last row
      {"vi_attr_tmo_value", VI_ERROR_INV_EXPR, 0, 0},
      {"VI_ATTR_TMO_VALU", VI_ERROR_INV_EXPR, 0, 0},
      {"VI_ATTR_TMO_VALUEX", VI_ERROR_INV_EXPR, 0, 0},
      {"VI_ATTR_USER_DATA_32", VI_ERROR_INV_EXPR, 0, 0},  // shown, but not comparable
      {"", VI_ERROR_INV_EXPR, 0, 0},
      {nullptr, VI_ERROR_INV_EXPR, 0, 0},
  };
  for (const AttrCase& c : attrCases) {
    // SCOPED_TRACE is given text for every case, so a null name is labelled "(null)" instead.
    SCOPED_TRACE(c.name ? c.name : "(null)");
    // Both outputs start at a value no case expects, so a success that left them unwritten would
    // fail the checks below.
    ViAttr id = 0xDEAD;
    ViUInt32 size = 0xDEAD;
    // ASSERT_EQ returns from the whole test on a wrong status, so later cases, including the value
    // cases, are not run after the first such failure.
    ASSERT_EQ(lookupAttribute(c.name, &id, &size), c.status);
    // Outputs are not specified on failure, so they are checked only on success.
    if (c.status == VI_SUCCESS) {
      EXPECT_EQ(id, c.id);
      EXPECT_EQ(size, c.size);
    }
  }

  // The value is read only when the status is VI_SUCCESS.
  struct ValueCase {
    const char* name;
    ViStatus status;
    ViUInt64 value;
  };
  // VI_TRIG_ALL is -2 stored as 64-bit two's complement, 0xFFFFFFFFFFFFFFFE, and
  // VI_ERROR_INV_SESSION is a negative status likewise widened with its sign. VI_TMO_INFINITE
  // keeps its upper half zero at 0xFFFFFFFF. So the table records each constant as it widens, not
  // one fixed rule. A name absent from the table fails whatever number visa.h may give it.
  const ValueCase valueCases[] = {
      {"VI_ASRL_PAR_NONE", VI_SUCCESS, 0},
      {"VI_TRUE", VI_SUCCESS, 1},
      {"VI_TRIG_ALL", VI_SUCCESS, 0xFFFFFFFFFFFFFFFEULL},
      {"VI_ERROR_INV_SESSION", VI_SUCCESS, 0xFFFFFFFFBFFF000EULL},
      {"VI_TMO_INFINITE", VI_SUCCESS, 0xFFFFFFFFULL},
      {"vi_true", VI_ERROR_INV_EXPR, 0},
      {"VI_TRU", VI_ERROR_INV_EXPR, 0},
      {"VI_ERROR_INV_OBJECT", VI_ERROR_INV_EXPR, 0},
      {"", VI_ERROR_INV_EXPR, 0},
      {nullptr, VI_ERROR_INV_EXPR, 0},
  };
  // Same pattern as the attribute cases: trace label, a starting value no case expects, a hard
  // stop on the wrong status, and the value checked only on success.
  for (const ValueCase& c : valueCases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    ViUInt64 value = 0xDEAD;
    ASSERT_EQ(lookupAttributeValue(c.name, &value), c.status);
    if (c.status == VI_SUCCESS) {
      EXPECT_EQ(value, c.value);
    }
  }
}

// Checks that the first row holding a value wins, that matching is on the 32-bit pattern, and what
// the fallback flag selects on a miss.
TEST(NameTablesTest, DisplayLookupFindsTheFirstRowOfAValue) {
  // The same value and table may appear twice with different useFallback settings, showing both
  // results of a miss.
  struct Case {
    const char* what;
    const DisplayRow* table;
    ViUInt32 value;
    bool useFallback;
    const char* name;
  };
  // Window and memory attributes appear twice with one identifier, and the plain name is expected
  // because its row comes first. Value 0 is also the value of the end rows, yet it misses, because
  // the search stops at the empty-name row. Trigger 0xFFFFFFFE hits VI_TRIG_ALL while 0xFFFE
  // misses, since only the 32-bit pattern is stored. Buffer mask 0x03 misses: combined bits are
  // not split into names. Timeout 0xFFFFFFFF has two names and gives the first.
  const Case cases[] = {
      {"plain name before _64", kDisplayAttribute, 0x3FFF009B, false, "VI_ATTR_WIN_BASE_ADDR"},
      {"plain name before _64", kDisplayAttribute, 0x3FFF009C, false, "VI_ATTR_WIN_SIZE"},
      {"plain name before _64", kDisplayAttribute, 0x3FFF00D0, false, "VI_ATTR_MEM_BASE"},
      {"plain name before _64", kDisplayAttribute, 0x3FFF00D1, true, "VI_ATTR_MEM_SIZE"},
      {"32-bit forms are their own", kDisplayAttribute, 0x3FFF0098, true, "<Unknown Attribute>"},
      {"first row", kDisplayAttribute, 0xBFFF0001, false, "VI_ATTR_RSRC_CLASS"},
      {"event attribute", kDisplayAttribute, 0xBFFF41B1, false, "VI_ATTR_USB_RECV_INTR_DATA"},
      {"own attribute", kDisplayAttribute, 0x0FFF0016, false, "VI_CVATTR_MACRO_SUPP"},
      {"own attribute, last row", kDisplayAttribute, 0x0FFF0062, false, "VI_CVATTR_RETURN_ALL"},
      {"own range, high half", kDisplayAttribute, 0x0FFF8016, true, "<Unknown Attribute>"},
      {"unknown", kDisplayAttribute, 0x3FFF7777, true, "<Unknown Attribute>"},
      {"unknown", kDisplayAttribute, 0x3FFF7777, false, ""},
      {"the end rows' value", kDisplayAttribute, 0, false, ""},
      {"the end rows' value", kDisplayAttribute, 0, true, "<Unknown Attribute>"},
      {"own interface type", kDisplayIntfType, 0x800D, false, "VI_CVINTF_LANINST"},
      {"own interface type", kDisplayIntfType, 0x800B, false, "VI_CVINTF_SOCKET"},
      {"PXI is not listed", kDisplayIntfType, VI_INTF_PXI, true, "<Unknown interface type>"},
      {"two names of 4", kDisplayIoProt, 4, false, "VI_PROT_4882_STRS"},
      {"old name of 1", kDisplayIoProt, 1, false, "VI_NORMAL"},
      {"two names of all ones", kDisplayTimeout, 0xFFFFFFFF, false, "VI_TMO_INFINITE"},
      {"not a name", kDisplayTimeout, 2000, false, ""},
      {"last row", kDisplayMemSpace, 3, false, "VI_A32_SPACE"},
      {"not a space here", kDisplayMemSpace, 9, true, "<Invalid memory space>"},
      {"negative, 32-bit", kDisplayTrigId, 0xFFFFFFFE, false, "VI_TRIG_ALL"},
      {"negative, 32-bit", kDisplayTrigId, 0xFFFFFFFF, false, "VI_TRIG_SW"},
      {"16-bit pattern only", kDisplayTrigId, 0xFFFE, true, "<Invalid trigger ID>"},
      {"negative, 32-bit", kDisplayLineState, 0xFFFFFFFF, false, "VI_STATE_UNKNOWN"},
      {"negative, 32-bit", kDisplayVxiIntrSignal, 0xFFFFFFFF, false, "VI_ASSERT_SIGNAL"},
      {"negative, 32-bit", kDisplayHs488CableLen, 0xFFFFFFFF, false, "VI_GPIB_HS488_NIMPL"},
      {"negative, 32-bit", kDisplayLevel, 0xFFFFFFFF, false, "VI_UNKNOWN_LEVEL"},
      {"all ones", kDisplayLanProt, 0xFFFFFFFF, false, "VI_CVPROT_UNKNOWN"},
      {"own protocol", kDisplayLanProt, 3, false, "VI_CVPROT_BRISKLAN"},
      {"zero is a name", kDisplayBoolean, 0, false, "VI_FALSE"},
      {"not a Boolean", kDisplayBoolean, 2, true, "<Invalid ViBoolean>"},
      {"16-bit value", kDisplaySecAddr, 0xFFFF, false, "VI_NO_SEC_ADDR"},
      {"mask bit", kDisplayBufMask, 0x80, false, "VI_IO_OUT_BUF_DISCARD"},
      {"mask bits combined", kDisplayBufMask, 0x03, true, "<Unrecognized mask value>"},
  };
  // One loop holds all cases so that a new case needs only a row above.
  for (const Case& c : cases) {
    // Labels repeat across cases, so the value, shown in decimal, is added to tell them apart.
    SCOPED_TRACE(std::string(c.what) + ", value " + std::to_string(c.value));
    // EXPECT_STREQ compares contents, so the returned pointer need not be any particular row's
    // storage. A miss without the fallback must give "", not null.
    EXPECT_STREQ(lookupDisplayName(c.value, c.table, c.useFallback), c.name);
  }
}

// kNowhere misses in every table, so with the fallback flag each table must return the text of the
// row after its empty-name row. This checks that every table keeps both end rows.
TEST(NameTablesTest, EveryTableEndsWithItsFallbackText) {
  // The attribute table is not in kValueTables, so it is checked on its own.
  EXPECT_STREQ(lookupDisplayName(kNowhere, kDisplayAttribute, true), "<Unknown Attribute>");
  EXPECT_STREQ(lookupDisplayName(kNowhere, kDisplayAttribute, false), "");
  // Without the fallback the same miss must give "" for every table, whatever its fallback text
  // is.
  for (const ValueTable& t : kValueTables) {
    SCOPED_TRACE(t.kind);
    EXPECT_STREQ(lookupDisplayName(kNowhere, t.table, true), t.fallback);
    EXPECT_STREQ(lookupDisplayName(kNowhere, t.table, false), "");
  }
}

// The find tables end at a null name, so their loops test the pointer; the display table ends at
// an empty name, so displayRows tests its first character.
TEST(NameTablesTest, RowCounts) {
  int findAttrs = 0;
  while (kFindAttrTable[findAttrs].name) ++findAttrs;
  int findValues = 0;
  while (kFindValueTable[findValues].name) ++findValues;
  // 99, 150 and 262 are also the lengths of the name lists below, which the order test asserts, so
  // the two tests agree.
  EXPECT_EQ(findAttrs, 99);
  EXPECT_EQ(findValues, 150);
  EXPECT_EQ(displayRows(kDisplayAttribute), 262);
}

// A name that a find expression can use shows in the dump and the trace as
// the same number.
TEST(NameTablesTest, FindNamesShowWithTheSameNumbers) {
  // For each find attribute, the display table is searched by name up to its empty-name row.
  for (const FindAttrRow* f = kFindAttrTable; f->name; ++f) {
    SCOPED_TRACE(f->name);
    const DisplayRow* d = kDisplayAttribute;
    while (d->name[0] != '\0' && std::strcmp(d->name, f->name) != 0) ++d;
    // ASSERT stops this test before the terminator row's value is compared as if it were a match.
    ASSERT_NE(d->name[0], '\0') << "not in the display attribute table";
    // Display values are ViUInt64 and hold 32-bit patterns, so they are narrowed before comparison
    // with the ViAttr identifier.
    EXPECT_EQ(static_cast<ViUInt32>(d->value), f->id);
  }
  // Counts every name match between the find values and any value table; one name may match in
  // several tables, and each match is checked.
  int shared = 0;
  for (const FindValueRow* f = kFindValueTable; f->name; ++f) {
    for (const ValueTable& t : kValueTables) {
      for (const DisplayRow* d = t.table; d->name[0] != '\0'; ++d) {
        if (std::strcmp(d->name, f->name) != 0) continue;
        ++shared;
        // Both sides are narrowed to 32 bits, so a find value widened to 64 bits, such as
        // 0xFFFFFFFFFFFFFFFE, equals the display row's 0xFFFFFFFE.
        EXPECT_EQ(static_cast<ViUInt32>(d->value), static_cast<ViUInt32>(f->value))
            << f->name << " in the " << t.kind << " table";
      }
    }
  }
  // Keeps the check from passing with nothing compared, as it would if no find value name matched
  // any display name.
  EXPECT_GT(shared, 0);  // the names did meet
}

// A constant's name as text and its visa.h value widened to 64 bits, built by the H macro through
// stringizing and static_cast.
struct HeaderName {
  const char* name;
  ViUInt64 value;
};
// The name as written and the value visa.h gives it; a name visa.h lacks
// does not compile. Listed in the order the tables must hold them.
#define H(name) \
  { #name, static_cast < ViUInt64>(name) }

// Kept in the same order as kFindAttrTable, row for row; the order test fails on any difference in
// name, number or position.
const HeaderName kFindAttrNames[] = {
    H(VI_ATTR_RSRC_IMPL_VERSION),
    H(VI_ATTR_RSRC_LOCK_STATE),
    H(VI_ATTR_RSRC_MANF_ID),
    H(VI_ATTR_RSRC_MANF_NAME),
    H(VI_ATTR_RSRC_NAME),
    H(VI_ATTR_RSRC_SPEC_VERSION),
    H(VI_ATTR_RM_SESSION),
    H(VI_ATTR_MAX_QUEUE_LENGTH),
    H(VI_ATTR_RSRC_CLASS),
    H(VI_ATTR_DEV_STATUS_BYTE),
    H(VI_ATTR_DMA_ALLOW_EN),
    H(VI_ATTR_FILE_APPEND_EN),
    H(VI_ATTR_INTF_INST_NAME),
    H(VI_ATTR_INTF_NUM),
    H(VI_ATTR_INTF_TYPE),
    H(VI_ATTR_RD_BUF_OPER_MODE),
    H(VI_ATTR_SEND_END_EN),
    H(VI_ATTR_TERMCHAR),
    H(VI_ATTR_TERMCHAR_EN),
    H(VI_ATTR_TMO_VALUE),
    H(VI_ATTR_WR_BUF_OPER_MODE),
    H(VI_ATTR_GPIB_ADDR_STATE),
    H(VI_ATTR_GPIB_HS488_CBL_LEN),
    H(VI_ATTR_GPIB_SECONDARY_ADDR),
    H(VI_ATTR_GPIB_ATN_STATE),
    H(VI_ATTR_GPIB_CIC_STATE),
    H(VI_ATTR_GPIB_NDAC_STATE),
    H(VI_ATTR_GPIB_PRIMARY_ADDR),
    H(VI_ATTR_GPIB_REN_STATE),
    H(VI_ATTR_GPIB_SRQ_STATE),
    H(VI_ATTR_GPIB_SYS_CNTRL_STATE),
    H(VI_ATTR_GPIB_READDR_EN),
    H(VI_ATTR_GPIB_UNADDR_EN),
    H(VI_ATTR_IO_PROT),
    H(VI_ATTR_RD_BUF_SIZE),
    H(VI_ATTR_WR_BUF_SIZE),
    H(VI_ATTR_SUPPRESS_END_EN),
    H(VI_ATTR_TRIG_ID),
    H(VI_ATTR_CMDR_LA),
    H(VI_ATTR_DEST_INCREMENT),
    H(VI_ATTR_DEST_ACCESS_PRIV),
    H(VI_ATTR_DEST_BYTE_ORDER),
    H(VI_ATTR_FDC_CHNL),
    H(VI_ATTR_FDC_GEN_SIGNAL_EN),
    H(VI_ATTR_FDC_MODE),
    H(VI_ATTR_FDC_USE_PAIR),
    H(VI_ATTR_IMMEDIATE_SERV),
    H(VI_ATTR_MAINFRAME_LA),
    H(VI_ATTR_MEM_BASE),
    H(VI_ATTR_MEM_SIZE),
    H(VI_ATTR_MEM_SPACE),
    H(VI_ATTR_SLOT),
    H(VI_ATTR_SRC_ACCESS_PRIV),
    H(VI_ATTR_SRC_BYTE_ORDER),
    H(VI_ATTR_SRC_INCREMENT),
    H(VI_ATTR_VXI_DEV_CLASS),
    H(VI_ATTR_VXI_LA),
    H(VI_ATTR_WIN_ACCESS),
    H(VI_ATTR_WIN_ACCESS_PRIV),
    H(VI_ATTR_WIN_BASE_ADDR),
    H(VI_ATTR_WIN_BYTE_ORDER),
    H(VI_ATTR_WIN_SIZE),
    H(VI_ATTR_INTF_PARENT_NUM),
    H(VI_ATTR_ASRL_AVAIL_NUM),
    H(VI_ATTR_ASRL_REPLACE_CHAR),
    H(VI_ATTR_ASRL_BAUD),
    H(VI_ATTR_ASRL_CTS_STATE),
    H(VI_ATTR_ASRL_DATA_BITS),
    H(VI_ATTR_ASRL_DCD_STATE),
    H(VI_ATTR_ASRL_DSR_STATE),
    H(VI_ATTR_ASRL_DTR_STATE),
    H(VI_ATTR_ASRL_END_IN),
    H(VI_ATTR_ASRL_END_OUT),
    H(VI_ATTR_ASRL_FLOW_CNTRL),
    H(VI_ATTR_ASRL_PARITY),
    H(VI_ATTR_ASRL_RI_STATE),
    H(VI_ATTR_ASRL_RTS_STATE),
    H(VI_ATTR_ASRL_STOP_BITS),
    H(VI_ATTR_ASRL_XOFF_CHAR),
    H(VI_ATTR_ASRL_XON_CHAR),
    H(VI_ATTR_TCPIP_ADDR),
    H(VI_ATTR_TCPIP_DEVICE_NAME),
    H(VI_ATTR_TCPIP_HOSTNAME),
    H(VI_ATTR_MANF_ID),
    H(VI_ATTR_MODEL_CODE),
    H(VI_ATTR_MANF_NAME),
    H(VI_ATTR_MODEL_NAME),
    H(VI_ATTR_4882_COMPLIANT),
    H(VI_ATTR_USB_SERIAL_NUM),
    H(VI_ATTR_USB_INTFC_NUM),
    H(VI_ATTR_USB_MAX_INTR_SIZE),
    H(VI_ATTR_USB_PROTOCOL),
    H(VI_ATTR_TCPIP_KEEPALIVE),
    H(VI_ATTR_TCPIP_NODELAY),
    H(VI_ATTR_TCPIP_PORT),
    H(VI_ATTR_VXI_TRIG_STATUS),
    H(VI_ATTR_VXI_TRIG_SUPPORT),
    H(VI_ATTR_VXI_VME_INTR_STATUS),
    H(VI_ATTR_VXI_VME_SYSFAIL_STATE),
};

// Casting a negative signed constant to ViUInt64 gives its 64-bit two's complement, the form the
// find value table must hold. Older aliases such as VI_NORMAL follow the current names near the
// end.
const HeaderName kFindValueNames[] = {
    H(VI_FIND_BUFLEN),
    H(VI_INTF_GPIB),
    H(VI_INTF_VXI),
    H(VI_INTF_GPIB_VXI),
    H(VI_INTF_ASRL),
    H(VI_INTF_TCPIP),
    H(VI_INTF_USB),
    H(VI_PROT_NORMAL),
    H(VI_PROT_FDC),
    H(VI_PROT_HS488),
    H(VI_PROT_4882_STRS),
    H(VI_PROT_USBTMC_VENDOR),
    H(VI_FDC_NORMAL),
    H(VI_FDC_STREAM),
    H(VI_LOCAL_SPACE),
    H(VI_A16_SPACE),
    H(VI_A24_SPACE),
    H(VI_A32_SPACE),
    H(VI_OPAQUE_SPACE),
    H(VI_UNKNOWN_LA),
    H(VI_UNKNOWN_SLOT),
    H(VI_UNKNOWN_LEVEL),
    H(VI_QUEUE),
    H(VI_HNDLR),
    H(VI_SUSPEND_HNDLR),
    H(VI_ALL_MECH),
    H(VI_ANY_HNDLR),
    H(VI_TRIG_ALL),
    H(VI_TRIG_SW),
    H(VI_TRIG_TTL0),
    H(VI_TRIG_TTL1),
    H(VI_TRIG_TTL2),
    H(VI_TRIG_TTL3),
    H(VI_TRIG_TTL4),
    H(VI_TRIG_TTL5),
    H(VI_TRIG_TTL6),
    H(VI_TRIG_TTL7),
    H(VI_TRIG_ECL0),
    H(VI_TRIG_ECL1),
    H(VI_TRIG_PANEL_IN),
    H(VI_TRIG_PANEL_OUT),
    H(VI_TRIG_PROT_DEFAULT),
    H(VI_TRIG_PROT_ON),
    H(VI_TRIG_PROT_OFF),
    H(VI_TRIG_PROT_SYNC),
    H(VI_READ_BUF),
    H(VI_WRITE_BUF),
    H(VI_READ_BUF_DISCARD),
    H(VI_WRITE_BUF_DISCARD),
    H(VI_IO_IN_BUF),
    H(VI_IO_OUT_BUF),
    H(VI_IO_IN_BUF_DISCARD),
    H(VI_IO_OUT_BUF_DISCARD),
    H(VI_FLUSH_ON_ACCESS),
    H(VI_FLUSH_WHEN_FULL),
    H(VI_FLUSH_DISABLE),
    H(VI_NMAPPED),
    H(VI_USE_OPERS),
    H(VI_DEREF_ADDR),
    H(VI_TMO_IMMEDIATE),
    H(VI_TMO_INFINITE),
    H(VI_NO_LOCK),
    H(VI_EXCLUSIVE_LOCK),
    H(VI_SHARED_LOCK),
    H(VI_LOAD_CONFIG),
    H(VI_NO_SEC_ADDR),
    H(VI_ASRL_PAR_NONE),
    H(VI_ASRL_PAR_ODD),
    H(VI_ASRL_PAR_EVEN),
    H(VI_ASRL_PAR_MARK),
    H(VI_ASRL_PAR_SPACE),
    H(VI_ASRL_STOP_ONE),
    H(VI_ASRL_STOP_ONE5),
    H(VI_ASRL_STOP_TWO),
    H(VI_ASRL_FLOW_NONE),
    H(VI_ASRL_FLOW_XON_XOFF),
    H(VI_ASRL_FLOW_RTS_CTS),
    H(VI_ASRL_FLOW_DTR_DSR),
    H(VI_ASRL_END_NONE),
    H(VI_ASRL_END_LAST_BIT),
    H(VI_ASRL_END_TERMCHAR),
    H(VI_ASRL_END_BREAK),
    H(VI_STATE_ASSERTED),
    H(VI_STATE_UNASSERTED),
    H(VI_STATE_UNKNOWN),
    H(VI_BIG_ENDIAN),
    H(VI_LITTLE_ENDIAN),
    H(VI_DATA_PRIV),
    H(VI_DATA_NPRIV),
    H(VI_PROG_PRIV),
    H(VI_PROG_NPRIV),
    H(VI_BLCK_PRIV),
    H(VI_BLCK_NPRIV),
    H(VI_D64_PRIV),
    H(VI_D64_NPRIV),
    H(VI_WIDTH_8),
    H(VI_WIDTH_16),
    H(VI_WIDTH_32),
    H(VI_GPIB_REN_DEASSERT),
    H(VI_GPIB_REN_ASSERT),
    H(VI_GPIB_REN_DEASSERT_GTL),
    H(VI_GPIB_REN_ASSERT_ADDRESS),
    H(VI_GPIB_REN_ASSERT_LLO),
    H(VI_GPIB_REN_ASSERT_ADDRESS_LLO),
    H(VI_GPIB_REN_ADDRESS_GTL),
    H(VI_GPIB_ATN_DEASSERT),
    H(VI_GPIB_ATN_ASSERT),
    H(VI_GPIB_ATN_DEASSERT_HANDSHAKE),
    H(VI_GPIB_ATN_ASSERT_IMMEDIATE),
    H(VI_GPIB_HS488_DISABLED),
    H(VI_GPIB_HS488_NIMPL),
    H(VI_GPIB_UNADDRESSED),
    H(VI_GPIB_TALKER),
    H(VI_GPIB_LISTENER),
    H(VI_VXI_CMD16),
    H(VI_VXI_CMD16_RESP16),
    H(VI_VXI_RESP16),
    H(VI_VXI_CMD32),
    H(VI_VXI_CMD32_RESP16),
    H(VI_VXI_CMD32_RESP32),
    H(VI_VXI_RESP32),
    H(VI_ASSERT_SIGNAL),
    H(VI_ASSERT_USE_ASSIGNED),
    H(VI_ASSERT_IRQ1),
    H(VI_ASSERT_IRQ2),
    H(VI_ASSERT_IRQ3),
    H(VI_ASSERT_IRQ4),
    H(VI_ASSERT_IRQ5),
    H(VI_ASSERT_IRQ6),
    H(VI_ASSERT_IRQ7),
    H(VI_UTIL_ASSERT_SYSRESET),
    H(VI_UTIL_ASSERT_SYSFAIL),
    H(VI_UTIL_DEASSERT_SYSFAIL),
    H(VI_VXI_CLASS_MEMORY),
    H(VI_VXI_CLASS_EXTENDED),
    H(VI_VXI_CLASS_MESSAGE),
    H(VI_VXI_CLASS_REGISTER),
    H(VI_VXI_CLASS_OTHER),
    H(VI_ERROR_INV_SESSION),
    H(VI_INFINITE),
    H(VI_NORMAL),
    H(VI_FDC),
    H(VI_HS488),
    H(VI_ASRL488),
    H(VI_ASRL_IN_BUF),
    H(VI_ASRL_OUT_BUF),
    H(VI_ASRL_IN_BUF_DISCARD),
    H(VI_ASRL_OUT_BUF_DISCARD),
    H(VI_TRUE),
    H(VI_FALSE),
};

// The plain window and memory names come well before their _64 names at the end. That order is why
// the display lookup returns the plain name for a shared identifier.
const HeaderName kDisplayAttrNames[] = {
    H(VI_ATTR_RSRC_CLASS),
    H(VI_ATTR_RSRC_NAME),
    H(VI_ATTR_RSRC_IMPL_VERSION),
    H(VI_ATTR_RSRC_LOCK_STATE),
    H(VI_ATTR_MAX_QUEUE_LENGTH),
    H(VI_ATTR_USER_DATA_32),
    H(VI_ATTR_FDC_CHNL),
    H(VI_ATTR_FDC_MODE),
    H(VI_ATTR_FDC_GEN_SIGNAL_EN),
    H(VI_ATTR_FDC_USE_PAIR),
    H(VI_ATTR_SEND_END_EN),
    H(VI_ATTR_TERMCHAR),
    H(VI_ATTR_TMO_VALUE),
    H(VI_ATTR_GPIB_READDR_EN),
    H(VI_ATTR_IO_PROT),
    H(VI_ATTR_DMA_ALLOW_EN),
    H(VI_ATTR_ASRL_BAUD),
    H(VI_ATTR_ASRL_DATA_BITS),
    H(VI_ATTR_ASRL_PARITY),
    H(VI_ATTR_ASRL_STOP_BITS),
    H(VI_ATTR_ASRL_FLOW_CNTRL),
    H(VI_ATTR_RD_BUF_OPER_MODE),
    H(VI_ATTR_RD_BUF_SIZE),
    H(VI_ATTR_WR_BUF_OPER_MODE),
    H(VI_ATTR_WR_BUF_SIZE),
    H(VI_ATTR_SUPPRESS_END_EN),
    H(VI_ATTR_TERMCHAR_EN),
    H(VI_ATTR_DEST_ACCESS_PRIV),
    H(VI_ATTR_DEST_BYTE_ORDER),
    H(VI_ATTR_SRC_ACCESS_PRIV),
    H(VI_ATTR_SRC_BYTE_ORDER),
    H(VI_ATTR_SRC_INCREMENT),
    H(VI_ATTR_DEST_INCREMENT),
    H(VI_ATTR_WIN_ACCESS_PRIV),
    H(VI_ATTR_WIN_BYTE_ORDER),
    H(VI_ATTR_GPIB_ATN_STATE),
    H(VI_ATTR_GPIB_ADDR_STATE),
    H(VI_ATTR_GPIB_CIC_STATE),
    H(VI_ATTR_GPIB_NDAC_STATE),
    H(VI_ATTR_GPIB_SRQ_STATE),
    H(VI_ATTR_GPIB_SYS_CNTRL_STATE),
    H(VI_ATTR_GPIB_HS488_CBL_LEN),
    H(VI_ATTR_CMDR_LA),
    H(VI_ATTR_VXI_DEV_CLASS),
    H(VI_ATTR_MAINFRAME_LA),
    H(VI_ATTR_MANF_NAME),
    H(VI_ATTR_MODEL_NAME),
    H(VI_ATTR_VXI_VME_INTR_STATUS),
    H(VI_ATTR_VXI_TRIG_STATUS),
    H(VI_ATTR_VXI_VME_SYSFAIL_STATE),
    H(VI_ATTR_WIN_BASE_ADDR),
    H(VI_ATTR_WIN_SIZE),
    H(VI_ATTR_ASRL_AVAIL_NUM),
    H(VI_ATTR_MEM_BASE),
    H(VI_ATTR_ASRL_CTS_STATE),
    H(VI_ATTR_ASRL_DCD_STATE),
    H(VI_ATTR_ASRL_DSR_STATE),
    H(VI_ATTR_ASRL_DTR_STATE),
    H(VI_ATTR_ASRL_END_IN),
    H(VI_ATTR_ASRL_END_OUT),
    H(VI_ATTR_ASRL_REPLACE_CHAR),
    H(VI_ATTR_ASRL_RI_STATE),
    H(VI_ATTR_ASRL_RTS_STATE),
    H(VI_ATTR_ASRL_XON_CHAR),
    H(VI_ATTR_ASRL_XOFF_CHAR),
    H(VI_ATTR_WIN_ACCESS),
    H(VI_ATTR_RM_SESSION),
    H(VI_ATTR_VXI_LA),
    H(VI_ATTR_MANF_ID),
    H(VI_ATTR_MEM_SIZE),
    H(VI_ATTR_MEM_SPACE),
    H(VI_ATTR_MODEL_CODE),
    H(VI_ATTR_SLOT),
    H(VI_ATTR_INTF_INST_NAME),
    H(VI_ATTR_IMMEDIATE_SERV),
    H(VI_ATTR_INTF_PARENT_NUM),
    H(VI_ATTR_RSRC_SPEC_VERSION),
    H(VI_ATTR_INTF_TYPE),
    H(VI_ATTR_GPIB_PRIMARY_ADDR),
    H(VI_ATTR_GPIB_SECONDARY_ADDR),
    H(VI_ATTR_RSRC_MANF_NAME),
    H(VI_ATTR_RSRC_MANF_ID),
    H(VI_ATTR_INTF_NUM),
    H(VI_ATTR_TRIG_ID),
    H(VI_ATTR_GPIB_REN_STATE),
    H(VI_ATTR_GPIB_UNADDR_EN),
    H(VI_ATTR_DEV_STATUS_BYTE),
    H(VI_ATTR_FILE_APPEND_EN),
    H(VI_ATTR_VXI_TRIG_SUPPORT),
    H(VI_ATTR_TCPIP_ADDR),
    H(VI_ATTR_TCPIP_HOSTNAME),
    H(VI_ATTR_TCPIP_PORT),
    H(VI_ATTR_TCPIP_DEVICE_NAME),
    H(VI_ATTR_TCPIP_NODELAY),
    H(VI_ATTR_TCPIP_KEEPALIVE),
    H(VI_ATTR_4882_COMPLIANT),
    H(VI_ATTR_USB_SERIAL_NUM),
    H(VI_ATTR_USB_INTFC_NUM),
    H(VI_ATTR_USB_PROTOCOL),
    H(VI_ATTR_USB_MAX_INTR_SIZE),
    H(VI_ATTR_PXI_DEV_NUM),
    H(VI_ATTR_PXI_FUNC_NUM),
    H(VI_ATTR_PXI_BUS_NUM),
    H(VI_ATTR_PXI_CHASSIS),
    H(VI_ATTR_PXI_SLOTPATH),
    H(VI_ATTR_PXI_SLOT_LBUS_LEFT),
    H(VI_ATTR_PXI_SLOT_LBUS_RIGHT),
    H(VI_ATTR_PXI_TRIG_BUS),
    H(VI_ATTR_PXI_STAR_TRIG_BUS),
    H(VI_ATTR_PXI_STAR_TRIG_LINE),
    H(VI_ATTR_PXI_SRC_TRIG_BUS),
    H(VI_ATTR_PXI_DEST_TRIG_BUS),
    H(VI_ATTR_PXI_MEM_TYPE_BAR0),
    H(VI_ATTR_PXI_MEM_TYPE_BAR1),
    H(VI_ATTR_PXI_MEM_TYPE_BAR2),
    H(VI_ATTR_PXI_MEM_TYPE_BAR3),
    H(VI_ATTR_PXI_MEM_TYPE_BAR4),
    H(VI_ATTR_PXI_MEM_TYPE_BAR5),
    H(VI_ATTR_PXI_MEM_BASE_BAR0_32),
    H(VI_ATTR_PXI_MEM_BASE_BAR1_32),
    H(VI_ATTR_PXI_MEM_BASE_BAR2_32),
    H(VI_ATTR_PXI_MEM_BASE_BAR3_32),
    H(VI_ATTR_PXI_MEM_BASE_BAR4_32),
    H(VI_ATTR_PXI_MEM_BASE_BAR5_32),
    H(VI_ATTR_PXI_MEM_BASE_BAR0_64),
    H(VI_ATTR_PXI_MEM_BASE_BAR1_64),
    H(VI_ATTR_PXI_MEM_BASE_BAR2_64),
    H(VI_ATTR_PXI_MEM_BASE_BAR3_64),
    H(VI_ATTR_PXI_MEM_BASE_BAR4_64),
    H(VI_ATTR_PXI_MEM_BASE_BAR5_64),
    H(VI_ATTR_PXI_MEM_SIZE_BAR0_32),
    H(VI_ATTR_PXI_MEM_SIZE_BAR1_32),
    H(VI_ATTR_PXI_MEM_SIZE_BAR2_32),
    H(VI_ATTR_PXI_MEM_SIZE_BAR3_32),
    H(VI_ATTR_PXI_MEM_SIZE_BAR4_32),
    H(VI_ATTR_PXI_MEM_SIZE_BAR5_32),
    H(VI_ATTR_PXI_MEM_SIZE_BAR0_64),
    H(VI_ATTR_PXI_MEM_SIZE_BAR1_64),
    H(VI_ATTR_PXI_MEM_SIZE_BAR2_64),
    H(VI_ATTR_PXI_MEM_SIZE_BAR3_64),
    H(VI_ATTR_PXI_MEM_SIZE_BAR4_64),
    H(VI_ATTR_PXI_MEM_SIZE_BAR5_64),
    H(VI_ATTR_PXI_IS_EXPRESS),
    H(VI_ATTR_PXI_SLOT_LWIDTH),
    H(VI_ATTR_PXI_MAX_LWIDTH),
    H(VI_ATTR_PXI_ACTUAL_LWIDTH),
    H(VI_ATTR_PXI_DSTAR_BUS),
    H(VI_ATTR_PXI_DSTAR_SET),
    H(VI_ATTR_PXI_ALLOW_WRITE_COMBINE),
    H(VI_ATTR_TCPIP_HISLIP_OVERLAP_EN),
    H(VI_ATTR_TCPIP_HISLIP_VERSION),
    H(VI_ATTR_TCPIP_HISLIP_MAX_MESSAGE_KB),
    H(VI_ATTR_TCPIP_IS_HISLIP),
    H(VI_ATTR_JOB_ID),
    H(VI_ATTR_EVENT_TYPE),
    H(VI_ATTR_SIGP_STATUS_ID),
    H(VI_ATTR_RECV_TRIG_ID),
    H(VI_ATTR_INTR_STATUS_ID),
    H(VI_ATTR_STATUS),
    H(VI_ATTR_RET_COUNT_32),
    H(VI_ATTR_BUFFER),
    H(VI_ATTR_RECV_INTR_LEVEL),
    H(VI_ATTR_OPER_NAME),
    H(VI_ATTR_GPIB_RECV_CIC_STATE),
    H(VI_ATTR_RECV_TCPIP_ADDR),
    H(VI_ATTR_USB_RECV_INTR_SIZE),
    H(VI_ATTR_USB_RECV_INTR_DATA),
    H(VI_ATTR_USER_DATA_64),
    H(VI_ATTR_RET_COUNT_64),
    H(VI_ATTR_WIN_BASE_ADDR_64),
    H(VI_ATTR_WIN_SIZE_64),
    H(VI_ATTR_MEM_BASE_64),
    H(VI_ATTR_MEM_SIZE_64),
    H(VI_CVATTR_BLOCKMASK),
    H(VI_CVATTR_INTF_LU),
    H(VI_CVATTR_BLOCKMODE),
    H(VI_CVATTR_PERFORMANCE_BOOST),
    H(VI_CVATTR_CAUSE_TRIG_EVENT),
    H(VI_CVATTR_CAUSE_SERVICE_REQ_EVENT),
    H(VI_CVATTR_CAUSE_VXI_SIGP_EVENT),
    H(VI_CVATTR_MAXVXIMAPS),
    H(VI_CVATTR_BRISK_ID),
    H(VI_CVATTR_RSRC_HWTYPE),
    H(VI_CVATTR_MAX_A16_MAPS),
    H(VI_CVATTR_MAX_A24_MAPS),
    H(VI_CVATTR_MAX_A32_MAPS),
    H(VI_CVATTR_MAX_A16_MAPSIZE),
    H(VI_CVATTR_MAX_A24_MAPSIZE),
    H(VI_CVATTR_MAX_A32_MAPSIZE),
    H(VI_CVATTR_MAP_COMBINE_FLAG),
    H(VI_CVATTR_MANF_NAME),
    H(VI_CVATTR_MODEL_NAME),
    H(VI_CVATTR_BRISK_INTF_ID),
    H(VI_CVATTR_BRISK_DEV_ID),
    H(VI_CVATTR_MACRO_SUPP),
    H(VI_CVATTR_CAUSE_GPIB_CIC_EVENT),
    H(VI_CVATTR_CAUSE_GPIB_TALK_EVENT),
    H(VI_CVATTR_CAUSE_GPIB_LISTEN_EVENT),
    H(VI_CVATTR_CAUSE_CLEAR_EVENT),
    H(VI_CVATTR_CMDR_ID),
    H(VI_CVATTR_REMOTE_INTF_TYPE),
    H(VI_CVATTR_CAUSE_VXI_VME_SYSFAIL_EVENT),
    H(VI_CVATTR_CAUSE_VXI_VME_SYSRESET_EVENT),
    H(VI_CVATTR_INTERFACE_PROTOCOL),
    H(VI_CVATTR_EXPORT_ENABLED),
    H(VI_CVATTR_FIND_ONLY_EXPORTED_RSRCS),
    H(VI_CVATTR_TRACE),
    H(VI_CVATTR_TRACE_MAX_ARRAY_SIZE),
    H(VI_CVATTR_TRACE_LOG_FILE_NAME),
    H(VI_CVATTR_DRVR_SPEC_VERSION),
    H(VI_CVATTR_DRVR_IMPL_VERSION),
    H(VI_CVATTR_GPIB_SUPPORTS_PASSCTRL),
    H(VI_CVATTR_GPIB_T1_DELAY),
    H(VI_CVATTR_TMO_FLOOR),
    H(VI_CVATTR_TMO_IMMEDIATE_SUPPORTED),
    H(VI_CVATTR_LOCKWAIT),
    H(VI_CVATTR_MARROW_INTERFACE_NAME),
    H(VI_CVATTR_PNP_MODEL_CODE),
    H(VI_CVATTR_PNP_VENDOR_ID),
    H(VI_CVATTR_PNP_SECONDARY_ID),
    H(VI_CVATTR_PNP_SERIAL_NUMBER),
    H(VI_CVATTR_REG_STRING),
    H(VI_CVATTR_ALLOW_LOCAL_SPACE_FIFO),
    H(VI_CVATTR_DEVICE_EXISTS),
    H(VI_CVATTR_LAN_CONNECT_TIMEOUT),
    H(VI_CVATTR_DISCOVERABLE_RSRC),
    H(VI_CVATTR_DEFINED_RSRC),
    H(VI_CVATTR_DEFINED_RSRC_SEARCH),
    H(VI_CVATTR_DISCOVERABLE_RSRC_SEARCH),
    H(VI_CVATTR_EXPORTED_RSRC_SEARCH),
    H(VI_CVATTR_RESOURCE_INFO),
    H(VI_CVATTR_VISA_FRAMEWORK_DIR),
    H(VI_CVATTR_ORSA_DIR),
    H(VI_CVATTR_ORSA_REG_PATH),
    H(VI_CVATTR_BRISK_NAME),
    H(VI_CVATTR_BRISK_INTF_NAME),
    H(VI_CVATTR_AUTOIDENTIFY_RSRC),
    H(VI_CVATTR_FRIENDLY_NAME),
    H(VI_CVATTR_RESOURCE_FRIENDLY_NAME),
    H(VI_CVATTR_ASRL_SEND_BREAK),
    H(VI_CVATTR_IDN_IDENTIFICATION_TYPE),
    H(VI_CVATTR_INTFC_SERIALNUMBER),
    H(VI_CVATTR_PXI_ALLOW_WRITE_COMBINING),
    H(VI_CVATTR_CAUSE_PXI_INTR_EVENT),
    H(VI_CVATTR_PXI_DETECT_QUIESCE),
    H(VI_CVATTR_PXI_DRIVER_BEHAVIOR),
    H(VI_CVATTR_DEVICE_IO_CONTROL),
    H(VI_CVATTR_PXI_CORVANE_DEVICE),
    H(VI_CVATTR_PXI_SHOW_ALL_DEVICES),
    H(VI_CVATTR_PXI_DEREF_IN_OUT),
    H(VI_CVATTR_PXI_LEGACY_ADDRESS_FORM),
    H(VI_CVATTR_PXI_MAP_CACHE_SIZE),
    H(VI_CVATTR_PXI_MAP_GRANULARITY),
    H(VI_CVATTR_PXI_MAP_MAX_SIZE),
    H(VI_CVATTR_PXI_OOOWRITE_ALLOW_EN),
    H(VI_CVATTR_DMA_READ_THRESHOLD),
    H(VI_CVATTR_DMA_WRITE_THRESHOLD),
    H(VI_CVATTR_TEST_BLOCK_DELAY_MS),
    H(VI_CVATTR_DMA_CHANNEL),
    H(VI_CVATTR_PXI_IMPLEMENTATION),
    H(VI_CVATTR_PXI_SIMULATED),
    H(VI_CVATTR_RETURN_ALL),
};

#undef H

// Compares each table with its header list row by row, then checks that the terminator sits right
// after the last listed row.
TEST(NameTablesTest, TablesHoldTheHeaderNamesInOrder) {
  // The length is asserted first, so a list edit that changes the count is reported before any row
  // mismatch.
  ASSERT_EQ(std::size(kFindAttrNames), 99u);
  for (size_t i = 0; i < std::size(kFindAttrNames); ++i) {
    const HeaderName& h = kFindAttrNames[i];
    // Stops before reading past a null terminator when the table is shorter than the list.
    ASSERT_NE(kFindAttrTable[i].name, nullptr) << "table ends before " << h.name;
    EXPECT_STREQ(kFindAttrTable[i].name, h.name) << "row " << i;
    // The ViAttr identifier widens for the comparison with the 64-bit header value; identifiers
    // are positive, so no sign enters.
    EXPECT_EQ(kFindAttrTable[i].id, h.value) << h.name;
  }
  // An extra row after the listed ones fails here, since the null terminator must come at exactly
  // this index.
  EXPECT_EQ(kFindAttrTable[std::size(kFindAttrNames)].name, nullptr);

  ASSERT_EQ(std::size(kFindValueNames), 150u);
  for (size_t i = 0; i < std::size(kFindValueNames); ++i) {
    const HeaderName& h = kFindValueNames[i];
    ASSERT_NE(kFindValueTable[i].name, nullptr) << "table ends before " << h.name;
    EXPECT_STREQ(kFindValueTable[i].name, h.name) << "row " << i;
    EXPECT_EQ(kFindValueTable[i].value, h.value) << h.name;
  }
  EXPECT_EQ(kFindValueTable[std::size(kFindValueNames)].name, nullptr);

  ASSERT_EQ(std::size(kDisplayAttrNames), 262u);
  for (size_t i = 0; i < std::size(kDisplayAttrNames); ++i) {
    const HeaderName& h = kDisplayAttrNames[i];
    // The display table ends at an empty name rather than a null one, so its first character is
    // tested.
    ASSERT_NE(kDisplayAttribute[i].name[0], '\0') << "table ends before " << h.name;
    EXPECT_STREQ(kDisplayAttribute[i].name, h.name) << "row " << i;
    // The header value is narrowed to 32 bits to match the pattern stored in the display row.
    EXPECT_EQ(kDisplayAttribute[i].value, static_cast<ViUInt32>(h.value)) << h.name;
  }
  // The empty-name terminator must be the row right after the 262 listed names; the fallback row
  // follows it.
  EXPECT_STREQ(kDisplayAttribute[std::size(kDisplayAttrNames)].name, "");
}

}  // namespace
