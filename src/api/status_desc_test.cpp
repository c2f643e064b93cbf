// The status description table against the documented codes and texts, which
// are copied here as literals: the table itself is never the expectation.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "os/StatusDesc.h"

namespace {

// One expected row: the 32-bit status code and the full text the table must return, in the form
// "NAME: description".
struct Expected {
  ViUInt32 code;
  const char* text;
};

// In table order.
const Expected kDocumented[] = {
    {0x00000000u, "VI_SUCCESS: No error"},
    {0x3FFF0002u, "VI_SUCCESS_EVENT_EN: Event already enabled"},
    {0x3FFF0003u, "VI_SUCCESS_EVENT_DIS: Event already disabled"},
    {0x3FFF0004u, "VI_SUCCESS_QUEUE_EMPTY: The queue is empty"},
    {0x3FFF0005u, "VI_SUCCESS_TERM_CHAR: The termination character was read"},
    {0x3FFF0006u, "VI_SUCCESS_MAX_CNT: The number of bytes read is equal to count"},
    {0x3FFF007Du,
     "VI_SUCCESS_DEV_NPRESENT: Session opened successfully, but the device at the specified "
     "address is not responding"},
    {0x3FFF007Eu, "VI_SUCCESS_TRIG_MAPPED: The path from trigSrc to trigDest is already mapped"},
    {0x3FFF0080u, "VI_SUCCESS_QUEUE_NEMPTY: The queue is not empty"},
    {0x3FFF0098u,
     "VI_SUCCESS_NCHAIN: Event handled successfully. Do not invoke any other handlers on this "
     "session for this event"},
    {0x3FFF0099u, "VI_SUCCESS_NESTED_SHARED: Session has more shared locks"},
    {0x3FFF009Au, "VI_SUCCESS_NESTED_EXCLUSIVE: Session has more exclusive locks"},
    {0x3FFF009Bu, "VI_SUCCESS_SYNC: Operation performed synchronously"},
    {0x3FFF000Cu,
     "VI_WARN_QUEUE_OVERFLOW: The operation succeeded but the event queue has overflowed"},
    {0x3FFF0077u,
     "VI_WARN_CONFIG_NLOADED: The specified configuration either does not exist or could not be "
     "loaded; using VISA-specified defaults"},
    {0x3FFF0082u, "VI_WARN_NULL_OBJECT: The specified object reference is uninitialized"},
    {0x3FFF0084u, "VI_WARN_NSUP_ATTR_STATE: The attribute state is not valid or not supported"},
    {0x3FFF0085u, "VI_WARN_UNKNOWN_STATUS: Status code is not defined"},
    {0x3FFF0088u, "VI_WARN_NSUP_BUF: A specified buffer is not supported"},
    {0x3FFF00A9u,
     "VI_WARN_EXT_FUNC_NIMPL: The operation succeeded, but a lower level driver did not implement "
     "the extended functionality."},
    {0xBFFF0000u, "VI_ERROR_SYSTEM_ERROR: System error"},
    {0xBFFF000Eu, "VI_ERROR_INV_OBJECT: Invalid object or session"},
    {0xBFFF000Fu, "VI_ERROR_RSRC_LOCKED: Operation failed due to locked resource"},
    {0xBFFF0010u, "VI_ERROR_INV_EXPR: Invalid expression specified for search"},
    {0xBFFF0011u, "VI_ERROR_RSRC_NFOUND: No matching resources found / no more matches"},
    {0xBFFF0012u, "VI_ERROR_INV_RSRC_NAME: Invalid resource reference"},
    {0xBFFF0013u, "VI_ERROR_INV_ACC_MODE: Invalid access mode"},
    {0xBFFF0015u, "VI_ERROR_TMO: A timeout occurred"},
    {0xBFFF0016u, "VI_ERROR_CLOSING_FAILED: Uable to deallocate session resources"},
    {0xBFFF001Bu, "VI_ERROR_INV_DEGREE: Specified degree is invalid"},
    {0xBFFF001Cu, "VI_ERROR_INV_JOB_ID: Specified Job Identifier is invalid"},
    {0xBFFF001Du, "VI_ERROR_NSUP_ATTR: Attribute not defined"},
    {0xBFFF001Eu, "VI_ERROR_NSUP_ATTR_STATE: Bad Attribute state specified"},
    {0xBFFF001Fu, "VI_ERROR_ATTR_READONLY: The specified attribute is read-only"},
    {0xBFFF0020u, "VI_ERROR_INV_LOCK_TYPE: Specified lock type is invalid"},
    {0xBFFF0021u, "VI_ERROR_INV_ACCESS_KEY: Specified access key is invalid"},
    {0xBFFF0026u, "VI_ERROR_INV_EVENT: Event not defined or not enabled"},
    {0xBFFF0027u, "VI_ERROR_INV_MECH: Invalid mechanism specified for the event"},
    {0xBFFF0028u, "VI_ERROR_HNDLR_NINSTALLED: No handler installed"},
    {0xBFFF0029u, "VI_ERROR_INV_HNDLR_REF: Invalid handler reference and/or context for handler"},
    {0xBFFF002Au, "VI_ERROR_INV_CONTEXT: Invalid context"},
    {0xBFFF002Fu,
     "VI_ERROR_NENABLED: The session must be enabled for events of the specified type in order to "
     "receive them"},
    {0xBFFF0030u, "VI_ERROR_ABORT: Operation was aborted"},
    {0xBFFF0034u, "VI_ERROR_RAW_WR_PROT_VIOL: Raw write protocol violation"},
    {0xBFFF0035u, "VI_ERROR_RAW_RD_PROT_VIOL: Raw read protocol violation"},
    {0xBFFF0036u, "VI_ERROR_OUTP_PROT_VIOL: Output protocol error"},
    {0xBFFF0037u, "VI_ERROR_INP_PROT_VIOL: Input protocol error"},
    {0xBFFF0038u, "VI_ERROR_BERR: Bus error"},
    {0xBFFF0039u,
     "VI_ERROR_IN_PROGRESS: Unable to start a new asynchronous operation while another "
     "asynchronous operation is in progress"},
    {0xBFFF003Au, "VI_ERROR_INV_SETUP: Invalid setup"},
    {0xBFFF003Bu, "VI_ERROR_QUEUE_ERROR: Unable to queue this operation"},
    {0xBFFF003Cu, "VI_ERROR_ALLOC: Insufficient system resources/memory"},
    {0xBFFF003Du, "VI_ERROR_INV_MASK: Invalid mask"},
    {0xBFFF003Eu, "VI_ERROR_IO: I/O error"},
    {0xBFFF003Fu, "VI_ERROR_INV_FMT: Invalid format"},
    {0xBFFF0041u, "VI_ERROR_NSUP_FMT: Unsupported format sepcifier"},
    {0xBFFF0042u, "VI_ERROR_LINE_IN_USE: Line in use"},
    {0xBFFF0046u, "VI_ERROR_NSUP_MODE: The specified mode is not supported"},
    {0xBFFF004Au, "VI_ERROR_SRQ_NOCCURRED: Service Request not received"},
    {0xBFFF004Eu, "VI_ERROR_INV_SPACE: Invalid address space specified"},
    {0xBFFF0051u, "VI_ERROR_INV_OFFSET: Invalid offset"},
    {0xBFFF0052u, "VI_ERROR_INV_WIDTH: Invalid source or destination width specified"},
    {0xBFFF0054u, "VI_ERROR_NSUP_OFFSET: Offset not accessible on this hardware"},
    {0xBFFF0055u,
     "VI_ERROR_NSUP_VAR_WIDTH: Cannot support source and destination width that are different"},
    {0xBFFF0057u, "VI_ERROR_WINDOW_NMAPPED: Session has no map"},
    {0xBFFF0059u,
     "VI_ERROR_RESP_PENDING: A previous response is still pending, causing a multiple query error"},
    {0xBFFF005Fu, "VI_ERROR_NLISTENERS: *** No Listeners"},
    {0xBFFF0060u, "VI_ERROR_NCIC: Not the controller-in-charge"},
    {0xBFFF0061u, "VI_ERROR_NSYS_CNTLR: Not the system controller"},
    {0xBFFF0067u, "VI_ERROR_NSUP_OPER: Operation not supported"},
    {0xBFFF0068u, "VI_ERROR_INTR_PENDING: An interrupt is still pending from a previous call"},
    {0xBFFF006Au, "VI_ERROR_ASRL_PARITY: Parity error"},
    {0xBFFF006Bu, "VI_ERROR_ASRL_FRAMING: Framing error"},
    {0xBFFF006Cu, "VI_ERROR_ASRL_OVERRUN: Buffer overrun"},
    {0xBFFF006Eu, "VI_ERROR_TRIG_NMAPPED: Trigger not mapped"},
    {0xBFFF0070u,
     "VI_ERROR_NSUP_ALIGN_OFFSET: The specified offset is not properly aligned for the access "
     "width"},
    {0xBFFF0071u,
     "VI_ERROR_USER_BUF: A specified user buffer is not valid or cannot be accessed for the "
     "required size"},
    {0xBFFF0072u, "VI_ERROR_RSRC_BUSY: The resource is busy"},
    {0xBFFF0076u, "VI_ERROR_NSUP_WIDTH: Width not supported"},
    {0xBFFF0078u, "VI_ERROR_INV_PARAMETER: Invalid Parameter"},
    {0xBFFF0079u, "VI_ERROR_INV_PROT: Invalid protocol specified"},
    {0xBFFF007Bu, "VI_ERROR_INV_SIZE: Invalid size specified"},
    {0xBFFF0080u, "VI_ERROR_WINDOW_MAPPED: *** Window already mapped"},
    {0xBFFF0081u, "VI_ERROR_NIMPL_OPER: Operation not implemented"},
    {0xBFFF0083u, "VI_ERROR_INV_LENGTH: Specified length is invalid"},
    {0xBFFF0091u, "VI_ERROR_INV_MODE: Specified mode is invalid"},
    {0xBFFF009Cu, "VI_ERROR_SESN_NLOCKED: Specified object is not locked"},
    {0xBFFF009Du, "VI_ERROR_MEM_NSHARED: The device has no shared memory"},
    {0xBFFF009Eu, "VI_ERROR_LIBRARY_NFOUND: A required library was not found"},
    {0xBFFF009Fu,
     "VI_ERROR_NSUP_INTR: The interface cannot generate an interrupt on the requested level or "
     "with the requested statusID value"},
    {0xBFFF00A0u, "VI_ERROR_INV_LINE: The value specified by the line parameter is invalid"},
    {0xBFFF00A1u,
     "VI_ERROR_FILE_ACCESS: An error occurred while trying to open the specified file. Possible "
     "reasons include an invalid path or lack of access rights"},
    {0xBFFF00A2u, "VI_ERROR_FILE_IO: An error occurred while accessing the specified file"},
    {0xBFFF00A3u,
     "VI_ERROR_NSUP_LINE: One of the specified lines (trigSrc or trigDest) is not supported by "
     "this VISA implementation"},
    {0xBFFF00A4u,
     "VI_ERROR_NSUP_MECH: The specified mechanism is not supported for the given event type"},
    {0xBFFF00A5u,
     "VI_ERROR_INTF_NUM_NCONFIG: The interface type is valid but the specified interface number is "
     "not configured"},
    {0xBFFF00A6u, "VI_ERROR_CONN_LOST: The IO connection for the session has been lost"},
    {0xBFFF00A8u, "VI_ERROR_NPERMISSION: Permission has been denied for this operation"},
    {0xBFFF0023u, "VI_ERROR_NOPER_PENDING: No operation is pending"},
};

// The text statusDescription returns when no row matches a code. Its length is also checked
// against the caller's buffer below.
constexpr const char* kFallback = "<No description was found for this error.>";

// Each documented code must return exactly its text and set found to 1. found starts at -1, so a
// call that never writes the flag fails.
TEST(StatusDescTest, EveryDocumentedCodeYieldsItsTextAndIsFound) {
  for (const Expected& e : kDocumented) {
    SCOPED_TRACE(e.text);
    int found = -1;
    EXPECT_STREQ(e.text, statusDescription(static_cast<ViStatus>(e.code), &found));
    EXPECT_EQ(1, found);
  }
}

// Rows read back from the table's own list, to compare its order and extent
// with the documented one.
struct Row {
  // Code as listed in the table's definition file, converted to unsigned so it compares directly
  // with kDocumented.
  ViUInt32 code;
  std::string text;
};

// Expands the X-macro list in StatusDesc.def. Each entry's name is stringised and joined to its
// description by literal concatenation, so an entry for VI_ERROR_TMO with "A timeout occurred"
// becomes {0xBFFF0015, "VI_ERROR_TMO: A timeout occurred"}.
std::vector<Row> tableRows() {
  return {
#define CV_STATUS_DESC(name, desc) {static_cast<ViUInt32>(name), #name ": " desc},
#include "os/StatusDesc.def"
#undef CV_STATUS_DESC
  };
}

// The size assertion stops the test before the indexed loop could read past either array. Each
// position must then match in both code and text, so reordering or dropping a row in the
// definition file fails here.
TEST(StatusDescTest, TableHoldsExactlyTheDocumentedRowsInOrder) {
  const std::vector<Row> rows = tableRows();
  ASSERT_EQ(std::size(kDocumented), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(kDocumented[i].code, rows[i].code);
    EXPECT_EQ(kDocumented[i].text, rows[i].text);
  }
}

// With a code standing twice, the second row could never be reached.
TEST(StatusDescTest, NoCodeStandsTwice) {
  std::set<ViUInt32> seen;
  // std::set::insert returns false in second when the code is already present. The failure then
  // prints the text of the later, unreachable row.
  for (const Row& row : tableRows()) EXPECT_TRUE(seen.insert(row.code).second) << row.text;
}

// Each text is compared with strlen, not strlen plus one: a length below VI_FIND_BUFLEN means the
// text and its terminating null fit in a buffer of that size. The fallback is held to the same
// limit.
TEST(StatusDescTest, EveryTextFitsTheCallersBuffer) {
  for (const Expected& e : kDocumented) {
    EXPECT_LT(std::strlen(statusDescription(static_cast<ViStatus>(e.code))), size_t{VI_FIND_BUFLEN})
        << e.text;
  }
  EXPECT_LT(std::strlen(kFallback), size_t{VI_FIND_BUFLEN});
}

TEST(StatusDescTest, UnknownCodesGetTheFallbackAndFlagZero) {
  // Codes placed just outside the table's ranges, a standard code the table omits, and the 32-bit
  // extremes. 0x80000000 and 0xFFFFFFFF become negative values once cast to the signed ViStatus.
  const ViUInt32 unknown[] = {
      0xBFFF0014u,  // a gap between documented errors
      0x3FFF0001u,  // just below the first completion code
      0x3FFF00AAu,  // just above the last warning
      0xBFFF00A9u,  // just above the highest documented error
      0xBFFF002Du,  // VI_ERROR_QUEUE_OVERFLOW: standard, but not described
      0x00000001u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu,
  };
  for (ViUInt32 code : unknown) {
    SCOPED_TRACE(code);
    int found = -1;
    EXPECT_STREQ(kFallback, statusDescription(static_cast<ViStatus>(code), &found));
    // An unknown code must set found to 0, not leave it at -1.
    EXPECT_EQ(0, found);
  }
}

// The lookup works with a null flag pointer and also with the flag argument left out entirely.
TEST(StatusDescTest, FoundFlagIsOptional) {
  EXPECT_STREQ("VI_ERROR_TMO: A timeout occurred", statusDescription(VI_ERROR_TMO, nullptr));
  EXPECT_STREQ(kFallback, statusDescription(static_cast<ViStatus>(0xBFFF0014u)));
}

// The cases callers lean on: the first row, a warning standing among the
// completion codes, and the last row before the end marker.
TEST(StatusDescTest, RowsAtTheEdgesOfTheTable) {
  // The table is not sorted by code. VI_WARN_QUEUE_OVERFLOW (0x3FFF000C) follows 0x3FFF009B, and
  // the last row, 0xBFFF0023, follows 0xBFFF00A8. A lookup that assumed ascending codes or stopped
  // early would miss these rows.
  const struct {
    ViStatus status;
    const char* text;
  } cases[] = {
      {VI_SUCCESS, "VI_SUCCESS: No error"},
      {VI_ERROR_TMO, "VI_ERROR_TMO: A timeout occurred"},
      {VI_WARN_QUEUE_OVERFLOW,
       "VI_WARN_QUEUE_OVERFLOW: The operation succeeded but the event queue has overflowed"},
      {VI_ERROR_NOPER_PENDING, "VI_ERROR_NOPER_PENDING: No operation is pending"},
  };
  for (const auto& c : cases) {
    int found = -1;
    EXPECT_STREQ(c.text, statusDescription(c.status, &found));
    EXPECT_EQ(1, found) << c.text;
  }
}

// Every status macro of visa.h (the list is generated from the headers at
// configure time) either names its own row of the table, or is one of the few
// that the table deliberately leaves out or that share another name's code.
TEST(StatusDescTest, EveryHeaderStatusMacroMatchesTheTable) {
  // Expands the generated include into name/value pairs, stringising each macro name so it can be
  // compared with the prefix of its text.
  const struct {
    const char* name;
    ViStatus value;
  } macros[] = {
#define CV_VISA_STATUS(name) {#name, static_cast<ViStatus>(name)},
#include "visa_status_macros.inc"
#undef CV_VISA_STATUS
  };
  // Macros whose codes must get the fallback and found set to 0.
  const std::set<std::string> undescribed = {"VI_ERROR_QUEUE_OVERFLOW", "VI_ERROR_LINE_NRESERVED",
                                             "VI_ERROR_MACHINE_NAVAIL"};
  // An alias shares another macro's value, so its text begins with the owner's name:
  // VI_ERROR_INV_SESSION must return the "VI_ERROR_INV_OBJECT: " text.
  const struct {
    const char* alias;
    const char* name;
  } aliases[] = {{"VI_ERROR_INV_SESSION", "VI_ERROR_INV_OBJECT"}};

  // The header must hold more macros than the table has rows, since the omitted codes and the
  // aliases come on top of the documented ones.
  ASSERT_GT(std::size(macros), std::size(kDocumented));
  size_t described = 0;
  for (const auto& m : macros) {
    SCOPED_TRACE(m.name);
    int found = -1;
    // Copied into a std::string so its prefix can be cut with substr.
    const std::string text = statusDescription(m.value, &found);
    if (undescribed.count(m.name)) {
      EXPECT_EQ(0, found);
      continue;
    }
    std::string owner = m.name;
    for (const auto& a : aliases) {
      if (owner == a.alias) owner = a.name;
    }
    EXPECT_EQ(1, found);
    // Compares the "NAME: " prefix. substr from position 0 never throws and returns the whole
    // string when it is shorter, so a short text fails the comparison instead of aborting.
    EXPECT_EQ(owner + ": ", text.substr(0, owner.size() + 2));
    // Counts only macros that own their row and skips aliases. Matching the count against
    // kDocumented afterwards shows that each documented row has its own macro.
    if (owner == m.name) ++described;
  }
  // Each documented row has its macro in the header.
  EXPECT_EQ(std::size(kDocumented), described);
}

}  // namespace
