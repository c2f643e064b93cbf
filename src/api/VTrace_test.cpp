// What a traced export sends: for each writer layout, the enter and return
// packets of a call with known arguments, decoded field by field; every
// export traced under its own name with its own parameters; the handler's
// call; and the cases where a caller's memory cannot be read.
#include "api/VTrace.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/Frame.h"
#include "api/ProcessAttributes.h"
#include "api/api_test_util.h"
#include "core/ViTable.h"
#include "os/StatusDesc.h"
#include "support/daemon_fixture.h"
#include "support/text_at_page_end.h"
#include "trace/TraceStatus.h"
#include "trace/trace_test_util.h"

namespace {

// The returned pointer is kept only so that the registration with gtest runs during static
// initialisation, before any test starts; gtest takes ownership of the environment object.
testing::Environment* const loggingEnv =
    testing::AddGlobalTestEnvironment(new coretest::LoggingEnvironment);

// Short aliases for the record flag bits, ORed together in the expected records below. E appears
// on every record expected in an enter packet and on none expected in a leave packet, so a
// record's phase can be read from its flags alone.
constexpr uint8_t E = kVarOnEnter;
constexpr uint8_t IN = kVarIn;
constexpr uint8_t OUT = kVarOut;
constexpr uint8_t RET = kVarReturn;
constexpr uint8_t PTR = kVarPointer;
constexpr uint8_t ARR = kVarArray;
constexpr uint8_t SGN = kVarSigned;

// Installed as the trace's maximum array size in SetUp. The capped-read test hands over a buffer
// four times this size and expects exactly this many bytes of array data, for example 4096 bytes
// in and 1024 recorded.
constexpr uint32_t kArrayLimit = 1024;
// Registered as the shared session's resource name and returned for VI_ATTR_RSRC_NAME, so every
// packet of the shared session is expected to carry this string as its device name.
constexpr char kDevice[] = "GPIB0::5::INSTR";

// One packet as the pipe would get it.
struct Packet {
  // Filled from a name record; stays empty if the packet has none.
  std::string source;
  // Set only when an enter record is seen, so a leave packet, or a packet with neither record,
  // keeps false; traced relies on this to tell the two phases apart.
  bool isEnter = false;
  std::string function;
  // Taken from whichever of the enter or leave record is present, so both phases of one call can
  // be compared.
  unsigned paramCount = 0;
  std::string devName;
  // warnLevel, status and statusName come only from a leave record; in an enter packet they keep
  // their zero or empty defaults.
  int warnLevel = 0;
  uint32_t status = 0;
  std::string statusName;
  // Parameter records as decoded by tracetest::decodeParams from the bytes after the packet's
  // leading 32-bit word.
  std::vector<tracetest::DecodedParam> params;
};

// Guards packets: observe appends under it and takePackets swaps the whole vector out under it, so
// neither sees a half-updated vector.
std::mutex packetsMutex;
std::vector<Packet> packets;

// Rebuilds one packet from raw bytes: it skips the leading 32-bit word, lets decodeParams decode
// the parameter records, then walks the self-sized records from the same start, copying the fields
// of the name, enter and leave records it recognises. The result is appended to the shared list
// for takePackets to collect.
void observe(const uint8_t* bytes, size_t length) {
  Packet p;
  // Both the parameter decoding and the record walk begin past this first 32-bit word; it is never
  // inspected here.
  const uint8_t* at = bytes + sizeof(uint32_t);
  const uint8_t* end = bytes + length;
  p.params = tracetest::decodeParams(at, end);
  // Stops as soon as fewer bytes remain than a record header needs, so a trailing fragment is
  // ignored instead of being copied past the end.
  while (end - at >= static_cast<ptrdiff_t>(sizeof(TraceObject))) {
    TraceObject h;
    std::memcpy(&h, at, sizeof h);
    // Rejects a length shorter than the header, which would leave the cursor stuck on a zero
    // length, and one longer than what remains, which would run past the packet; either ends the
    // walk and keeps whatever was already decoded.
    if (h.recordLength < sizeof h || h.recordLength > static_cast<size_t>(end - at)) break;
    if (h.recordType == kTraceNameRecord) {
      TraceName r;
      std::memcpy(&r, at, sizeof r);
      // name, and the string fields copied below, are read as terminated C strings from the copied
      // record.
      p.source = r.name;
    } else if (h.recordType == kTraceFunctionEnterRecord) {
      TraceFunctionEnter r;
      std::memcpy(&r, at, sizeof r);
      p.isEnter = true;
      p.function = r.funcName;
      p.paramCount = r.paramCount;
      p.devName = r.devName;
    } else if (h.recordType == kTraceFunctionLeaveRecord) {
      TraceFunctionLeave r;
      std::memcpy(&r, at, sizeof r);
      p.paramCount = r.paramCount;
      p.devName = r.devName;
      p.warnLevel = r.warnLevel;
      p.status = r.status;
      p.statusName = r.symStatName;
    }
    // Advancing by the record's own length also skips record types not handled above, such as the
    // parameter records already decoded.
    at += h.recordLength;
  }
  // The lock covers only the append; decoding above works on local copies and needs no lock.
  std::lock_guard<std::mutex> lock(packetsMutex);
  packets.push_back(std::move(p));
}

// Empties the shared list and returns what was in it. Calling it before a traced call discards
// stray packets from earlier calls or tests.
std::vector<Packet> takePackets() {
  std::lock_guard<std::mutex> lock(packetsMutex);
  std::vector<Packet> taken;
  taken.swap(packets);
  return taken;
}

// What one record must hold; unset fields are not checked.
struct Rec {
  // Parameter position within the packet: 0 is the status, 1 the session, and so on in argument
  // order.
  uint8_t number;
  std::string name;
  // Width of the value in bytes; it also decides how many low bytes of value are compared.
  uint8_t size;
  uint8_t flags;
  // When nullopt the recorded value is not compared, which is used for outputs whose value on
  // entry does not matter.
  std::optional<uint64_t> value = std::nullopt;
  // Compared in every case, so leaving it empty requires the record to carry no symbolic name.
  std::string sym = "";
  // Compared in every case as well: nullopt requires a record with no array data at all.
  std::optional<std::string> data = std::nullopt;  // the array bytes; nullopt: none follow
  // Width of one array element; it is checked only when data is set.
  uint16_t elementSize = 1;
};

// The status record of an enter packet: number 0, a signed 4-byte return value of 0, with no
// symbolic name.
Rec statusIn() { return {0, "status", 4, RET | SGN | E, 0}; }
Rec statusOut(ViStatus status, const char* name) {
  // Casting through uint32_t first keeps a negative status to its 32-bit pattern; the 4-byte mask
  // in expectRecords then compares only those bits, so VI_ERROR_TMO matches however the decoder
  // widens it.
  return {0, "status", 4, RET | SGN, static_cast<uint64_t>(static_cast<uint32_t>(status)), name};
}
// The session record, always number 1; the name is a parameter because some exports record their
// handle under another name.
Rec session(ViSession vi, const char* name = "vi") { return {1, name, 4, IN | E, vi}; }
// Pointer-valued inputs such as handlers and user handles are recorded in 4-byte records, so only
// the low 32 bits of an address can be expected.
uint64_t low32(const void* pointer) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}

// Builds a string of exactly n raw bytes, embedded zeros included, so binary arrays such as 16-bit
// words compare byte for byte.
std::string bytes(const void* data, size_t n) {
  return std::string(static_cast<const char*>(data), n);
}

// Compares decoded records to the expected list position by position. The ASSERTs inside return
// only from this helper, so a size or data mismatch skips the remaining records of this list while
// the calling test goes on to the next check.
void expectRecords(const std::vector<tracetest::DecodedParam>& got, const std::vector<Rec>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const Rec& w = want[i];
    const tracetest::DecodedParam& g = got[i];
    // Labels every failure below with the parameter's name, because one packet holds many records.
    SCOPED_TRACE("parameter " + w.name);
    EXPECT_EQ(g.number, w.number);
    EXPECT_EQ(g.name, w.name);
    EXPECT_EQ(g.size, w.size);
    EXPECT_EQ(g.flags, w.flags);
    if (w.value) {
      // Keeps the low `size` bytes: size 2 gives 0xFFFF, so 0x1200 is compared as 0x1200, and size
      // 4 gives 0xFFFFFFFF. Size 8 takes all ones directly, because shifting a 64-bit value by 64
      // is undefined.
      uint64_t mask = w.size >= 8 ? ~0ull : (1ull << (8 * w.size)) - 1;
      EXPECT_EQ(g.value & mask, *w.value & mask);
    }
    EXPECT_EQ(g.symName, w.sym);
    if (w.data) {
      // Fatal, because the comparisons after it read the data that this record must carry.
      ASSERT_TRUE(g.hasData);
      EXPECT_EQ(bytes(g.data.data(), g.data.size()), *w.data);
      EXPECT_EQ(g.elementSize, w.elementSize);
      // Array data must name the same parameter number as its record, so data cannot be attached
      // to the wrong parameter.
      EXPECT_EQ(g.dataNumber, w.number);
    } else {
      // Streams the size of the unexpected data into the failure message.
      EXPECT_FALSE(g.hasData) << g.data.size() << " bytes";
    }
  }
}

// An instrument whose operations answer with known values.
class Instrument : public apitest::BaseSession {
 public:
  // Copies at most 5 bytes of "hello" but reports 5 read whatever count was. The read rows fill
  // the buffer with '.' beforehand, so bytes 5 to 15 of a 16-byte buffer stay '.'; this is what
  // the row without a count expects as "hello" followed by eleven dots.
  ViStatus read(ViPBuf buf, ViUInt32 count, ViPUInt32 retCount) override {
    std::memcpy(buf, "hello", count < 5 ? count : 5);
    if (retCount) *retCount = 5;
    return VI_SUCCESS;
  }
  // Writes two bytes, reports 2 and fails with a timeout, so the leave packet of a failed read can
  // be checked: the row expects no array data there, only the first byte as the value.
  ViStatus bufRead(ViPBuf buf, ViUInt32, ViPUInt32 retCount) override {
    std::memcpy(buf, "he", 2);
    *retCount = 2;
    return VI_ERROR_TMO;
  }
  // Reports every byte as written, so a retCnt of 6 on leave mirrors the 6 bytes passed in.
  ViStatus write(ViConstBuf, ViUInt32 count, ViPUInt32 retCount) override {
    *retCount = count;
    return VI_SUCCESS;
  }
  ViStatus readSTB(ViPUInt16 status) override {
    *status = 0x42;
    return VI_SUCCESS;
  }
  // Answers each known attribute with a value of that attribute's own width: 2 bytes for the
  // boolean and the 16-bit attributes, 4 for the timeout, 8 for the user data and a string for the
  // resource name. Any other attribute returns VI_ERROR_NSUP_ATTR and leaves the caller's storage
  // as it was, which the unknown-attribute row checks by expecting its preset 3 back.
  ViStatus getAttribute(ViAttr attribute, void* value) override {
    switch (attribute) {
      case VI_ATTR_TERMCHAR_EN:
        *static_cast<ViBoolean*>(value) = VI_TRUE;
        return VI_SUCCESS;
      case VI_ATTR_TMO_VALUE:
        *static_cast<ViUInt32*>(value) = VI_TMO_INFINITE;
        return VI_SUCCESS;
      case VI_ATTR_RSRC_NAME:
        // The caller's buffer must hold kDevice with its terminator; the tests pass a 256-char
        // array.
        std::strcpy(static_cast<char*>(value), kDevice);
        return VI_SUCCESS;
      case VI_ATTR_INTF_TYPE:
        *static_cast<ViUInt16*>(value) = VI_INTF_GPIB;
        return VI_SUCCESS;
      case VI_ATTR_ASRL_PARITY:
        *static_cast<ViUInt16*>(value) = VI_ASRL_PAR_EVEN;
        return VI_SUCCESS;
      case VI_ATTR_USER_DATA:
        *static_cast<ViUInt64*>(value) = 0x1122334455667788ull;
        return VI_SUCCESS;
      default:
        return VI_ERROR_NSUP_ATTR;
    }
  }
  ViStatus setAttribute(ViAttr, ViAttrState) override { return VI_SUCCESS; }
  ViStatus in8(ViUInt16, ViBusAddress64, ViPUInt8 value) override {
    *value = 0xAB;
    return VI_SUCCESS;
  }
  // Element i becomes 0x1200 + i. For length 3 that is 0x1200, 0x1201 and 0x1202, which on a
  // little-endian host are the six bytes the viMoveIn16 row expects.
  ViStatus moveIn16(ViUInt16, ViBusAddress64, ViBusSize length, ViAUInt16 buf) override {
    for (ViBusSize i = 0; i < length; ++i) buf[i] = static_cast<ViUInt16>(0x1200 + i);
    return VI_SUCCESS;
  }
  // Returns success without reading buf; the row for this export checks only the array recorded on
  // enter.
  ViStatus moveOut32(ViUInt16, ViBusAddress64, ViBusSize, ViAUInt32) override { return VI_SUCCESS; }
  ViStatus peek32(ViAddr, ViPUInt32 value) override {
    *value = 0xDEADBEEF;
    return VI_SUCCESS;
  }
  ViStatus poke8(ViAddr, ViUInt8) override { return VI_SUCCESS; }
  // Writes "key7" only when a key buffer is given, so a null accessKey, as in the every-export
  // row, is left alone.
  ViStatus lock(ViAccessMode, ViUInt32, ViConstString, ViChar* accessKey) override {
    if (accessKey) std::strcpy(accessKey, "key7");
    return VI_SUCCESS;
  }
  // Fills each output only when its pointer is non-null; the row passes a null context and a real
  // event-type pointer.
  ViStatus waitOnEvent(ViEventType, ViUInt32, ViPEventType outEventType,
                       ViPEvent outContext) override {
    if (outEventType) *outEventType = VI_EVENT_SERVICE_REQ;
    if (outContext) *outContext = 0;
    return VI_SUCCESS;
  }
  ViStatus vPrintf(ViConstString writeFmt, ViVAList params) override {
    // Consumes the list as a formatter would, so that the trace must read a
    // copy of its own.
    if (std::strchr(writeFmt, '%')) (void)va_arg(params, int);
    return VI_SUCCESS;
  }
  // Stores 7 through the first pointer in the list when the format has a conversion; the viScanf
  // row expects 7 in the d_arg record on leave.
  ViStatus vScanf(ViConstString readFmt, ViVAList params) override {
    if (std::strchr(readFmt, '%')) *va_arg(params, int*) = 7;
    return VI_SUCCESS;
  }
  // Uses one list for both formats: the int for the write format comes first and the pointer for
  // the read format next, mirroring how the viQueryf row numbers int_arg 4 and d_arg 5.
  ViStatus vQueryf(ViConstString writeFmt, ViConstString readFmt, ViVAList params) override {
    if (std::strchr(writeFmt, '%')) (void)va_arg(params, int);
    if (std::strchr(readFmt, '%')) *va_arg(params, int*) = 9;
    return VI_SUCCESS;
  }
  // Writes "x=5" whatever the format is, so buf needs room for four bytes; the row expects those
  // bytes as array data on leave.
  ViStatus vSPrintf(ViPBuf buf, ViConstString, ViVAList) override {
    std::strcpy(reinterpret_cast<char*>(buf), "x=5");
    return VI_SUCCESS;
  }
  ViStatus usbControlOut(ViInt16, ViInt16, ViUInt16, ViUInt16, ViUInt16, ViConstBuf) override {
    return VI_SUCCESS;
  }
};

// The daemon, the session and its handle are created once for the whole suite and shared by every
// test. SetUp re-applies the trace settings before each test, because some tests change them.
class VTraceTest : public testing::Test {
 protected:
  // Order matters: the daemon and the trace status come first, then the session is built and
  // entered in the table under kDevice, which fills vi_. The observer goes in last, and from then
  // on every traced packet reaches observe.
  static void SetUpTestSuite() {
    daemon_ = new cvtest::DaemonProcess();
    ASSERT_TRUE(daemon_->start());
    ASSERT_TRUE(TraceStatus::ensureOpen());
    session_ = new Instrument();
    ASSERT_GE(session_->initObject(), 0);
    ASSERT_GE(session_->addToViTable(&vi_, kDevice, 0), 0);
    Trace::setPacketObserverForTesting(observe);
  }
  static void TearDownTestSuite() {
    // The observer is removed first, so no packet produced while tracing is switched off or the
    // session is deleted reaches observe.
    Trace::setPacketObserverForTesting(nullptr);
    TraceStatus::setAttribute(VI_CVATTR_TRACE, 0);
    delete session_;
    session_ = nullptr;
    delete daemon_;
    daemon_ = nullptr;
  }
  // Runs before each test, so a test that changes the trace flags cannot affect the next one.
  void SetUp() override {
    // Tracing on, API calls traced, no viewer: packets go nowhere but here.
    TraceStatus::setAttribute(VI_CVATTR_TRACE_MAX_ARRAY_SIZE, kArrayLimit);
    // Both bits are needed: NothingIsTracedWithoutTheApiFlag shows that 0x80000000 alone and
    // 0x00000008 alone each produce no packets.
    TraceStatus::setAttribute(VI_CVATTR_TRACE, 0x80000008u);
    // Drops packets left by an earlier test.
    takePackets();
  }

  // The two packets of the one call `call` makes.
  static std::pair<Packet, Packet> traced(const std::function<void()>& call) {
    // Clears the list first, so only packets from this call are counted.
    takePackets();
    call();
    std::vector<Packet> got = takePackets();
    // A call must yield exactly one enter and one leave packet. On any other count it returns two
    // default packets, so the caller's field checks fail instead of indexing out of range.
    EXPECT_EQ(got.size(), 2u);
    if (got.size() != 2) return {};
    // The enter packet must come first; isEnter is set only by an enter record.
    EXPECT_TRUE(got[0].isEnter);
    EXPECT_FALSE(got[1].isEnter);
    return {got[0], got[1]};
  }

  // Suite-wide state: created in SetUpTestSuite, freed in TearDownTestSuite, and read by every
  // test through vi_.
  static cvtest::DaemonProcess* daemon_;
  static Instrument* session_;
  static ViSession vi_;
};
cvtest::DaemonProcess* VTraceTest::daemon_ = nullptr;
Instrument* VTraceTest::session_ = nullptr;
ViSession VTraceTest::vi_ = 0;

// A row installs this handler on the shared session and records its address; the handler's body is
// not checked.
ViStatus handler(ViSession, ViEventType, ViEvent, ViAddr) { return VI_SUCCESS_NCHAIN; }

// Each row makes one call on the shared session and states the status it must return and every
// record the enter and the leave packet must hold, in order.
TEST_F(VTraceTest, EachLayoutRecordsItsParametersInBothPhases) {
  const ViSession vi = vi_;
  // 16 bytes, matching the count of 16 passed in the read rows, so the whole buffer is visible in
  // the no-count case.
  uint8_t buf[16];
  ViUInt32 count = 0;
  ViUInt16 u16 = 0;
  ViUInt32 u32 = 0;
  ViUInt64 u64 = 0;
  ViUInt8 u8 = 0;
  // Large enough for the resource name, the access key and the status description written into it.
  ViChar text[256] = "";
  ViUInt16 block16[3] = {};
  // Its 8 bytes, whatever the host's byte order, are what the viMoveOut32 row expects as array
  // data.
  ViUInt32 out32[2] = {0x01020304, 0x05060708};
  ViInt16 buses[2] = {1, -2};
  ViInt16 lines[2] = {3, 4};
  ViInt16 failure = 0;
  // Two zeroed elements; the viCVMacro row expects their 48 bytes as data with an element size of
  // 24.
  ViCVMacroElem macros[2] = {};
  int scanned = 0;
  // The array also holds a terminating zero, but the rows pass a count of 6, so only "*IDN?\n" is
  // sent and recorded.
  const uint8_t command[] = "*IDN?\n";
  struct Row {
    const char* function;
    std::function<ViStatus()> call;
    ViStatus status;
    std::vector<Rec> enter;
    std::vector<Rec> leave;
    const char* statusName = nullptr;  // null: the status's own name
  };
  // Resets buf to '.' before each read row, so bytes the instrument did not write show up as dots
  // in the recorded array.
  auto fill = [&] { std::memset(buf, '.', sizeof buf); };
  // Inputs appear only in enter packets, while outputs appear in both: in the enter packet without
  // array data, and in the leave packet with their final value and any data. Symbolic names are
  // expected for known constants, and placeholder names such as "<Unknown Attribute>" for values
  // no table knows. A statusName of "" marks exports that return no status.
  const Row rows[] = {
      {"viRead",
       [&] { fill(); return viRead(vi, buf, 16, &count); },
       VI_SUCCESS,
       {statusIn(), session(vi), {2, "buf", 1, PTR | OUT | E, std::nullopt, "", std::nullopt},
        {3, "cnt", 4, IN | E, 16}, {4, "retCnt", 4, PTR | OUT | E, 0}},
       {statusOut(VI_SUCCESS, "VI_SUCCESS"), {2, "buf", 1, PTR | ARR | OUT, 'h', "", "hello"},
        {4, "retCnt", 4, PTR | OUT, 5}}},
      {"viRead",  // without a count, the whole buffer counts as read
       [&] { fill(); return viRead(vi, buf, 16, nullptr); },
       VI_SUCCESS,
       {statusIn(), session(vi), {2, "buf", 1, PTR | OUT | E}, {3, "cnt", 4, IN | E, 16},
        {4, "retCnt", 4, PTR | OUT | E, 0}},
       {statusOut(VI_SUCCESS, "VI_SUCCESS"),
        {2, "buf", 1, PTR | ARR | OUT, 'h', "", "hello..........."},
        {4, "retCnt", 4, PTR | OUT, 0}}},
      {"viBufRead",  // a failure reads nothing
       [&] { fill(); return viBufRead(vi, buf, 16, &count); },
       VI_ERROR_TMO,
       {statusIn(), session(vi), {2, "buf", 1, PTR | OUT | E}, {3, "cnt", 4, IN | E, 16},
        {4, "retCnt", 4, PTR | OUT | E}},
       {statusOut(VI_ERROR_TMO, "VI_ERROR_TMO"), {2, "buf", 1, PTR | OUT, 'h'},
        {4, "retCnt", 4, PTR | OUT, 2}}},
      {"viWrite",
       [&] { return viWrite(vi, command, 6, &count); },
       VI_SUCCESS,
       {statusIn(), session(vi), {2, "buf", 1, PTR | ARR | IN | E, '*', "", "*IDN?\n"},
        {3, "cnt", 4, IN | E, 6}, {4, "retCnt", 4, PTR | OUT | E}},
       {statusOut(VI_SUCCESS, "VI_SUCCESS"), {4, "retCnt", 4, PTR | OUT, 6}}},
      {"viGetAttribute",
       [&] { return viGetAttribute(vi, VI_ATTR_TERMCHAR_EN, &u16); },
       VI_SUCCESS,
       {statusIn(), session(vi),
        {2, "attribute", 4, IN | E, VI_ATTR_TERMCHAR_EN, "VI_ATTR_TERMCHAR_EN"},
        {3, "pAttrState", 2, PTR | OUT | E, 0}},
       {statusOut(VI_SUCCESS, "VI_SUCCESS"), {3, "pAttrState", 2, PTR | OUT, 1, "VI_TRUE"}}},
      {"viGetAttribute",
       [&] { return viGetAttribute(vi, VI_ATTR_TMO_VALUE, &u32); },
       VI_SUCCESS,
       {statusIn(), session(vi),
        {2, "attribute", 4, IN | E, VI_ATTR_TMO_VALUE, "VI_ATTR_TMO_VALUE"},
        {3, "pAttrState", 4, PTR | OUT | E}},
       {statusOut(VI_SUCCESS, "VI_SUCCESS"),
        {3, "pAttrState", 4, PTR | OUT, VI_TMO_INFINITE, "VI_TMO_INFINITE"}}},
      {"viGetAttribute",
       [&] { return viGetAttribute(vi, VI_ATTR_INTF_TYPE, &u16); },
       VI_SUCCESS,
       {statusIn(), session(vi),
        {2, "attribute", 4, IN | E, VI_ATTR_INTF_TYPE, "VI_ATTR_INTF_TYPE"},
        {3, "pAttrState", 2, PTR | OUT | E}},
       {statusOut(VI_SUCCESS, "VI_SUCCESS"),
        {3, "pAttrState", 2, PTR | OUT, VI_INTF_GPIB, "VI_INTF_GPIB"}}},
      {"viGetAttribute",
       [&] { return viGetAttribute(vi, VI_ATTR_ASRL_PARITY, &u16); },
       VI_SUCCESS,
       {statusIn(), session(vi),
        {2, "attribute", 4, IN | E, VI_ATTR_ASRL_PARITY, "VI_ATTR_ASRL_PARITY"},
        {3, "pAttrState", 2, PTR | OUT | E}},
       {statusOut(VI_SUCCESS, "VI_SUCCESS"),
        {3, "pAttrState", 2, PTR | OUT, VI_ASRL_PAR_EVEN, "VI_ASRL_PAR_EVEN"}}},
      {"viGetAttribute",
       [&] { return viGetAttribute(vi, VI_ATTR_RSRC_NAME, text); },
       VI_SUCCESS,
       {statusIn(), session(vi),
        {2, "attribute", 4, IN | E, VI_ATTR_RSRC_NAME, "VI_ATTR_RSRC_NAME"},
        {3, "pAttrState", 1, PTR | OUT | SGN | E}},
       {statusOut(VI_SUCCESS, "VI_SUCCESS"),
        {3, "pAttrState", 1, PTR | ARR | OUT | SGN, 'G', "", kDevice}}},
      {"viGetAttribute",
       [&] { return viGetAttribute(vi, VI_ATTR_USER_DATA, &u64); },
       VI_SUCCESS,
       {statusIn(), session(vi),
        {2, "attribute", 4, IN | E, VI_ATTR_USER_DATA, "VI_ATTR_USER_DATA_64"},
        {3, "pAttrState", 8, PTR | OUT | E}},
       {statusOut(VI_SUCCESS, "VI_SUCCESS"),
        {3, "pAttrState", 8, PTR | OUT, 0x1122334455667788ull}}},
      {"viGetAttribute",  // an attribute no table knows, refused: a bare u32
       [&] { u32 = 3; return viGetAttribute(vi, 0x3FFF7777, &u32); },
       VI_ERROR_NSUP_ATTR,
       {statusIn(), session(vi), {2, "attribute", 4, IN | E, 0x3FFF7777, "<Unknown Attribute>"},
        {3, "pAttrState", 4, PTR | OUT | E, 3}},
       {statusOut(VI_ERROR_NSUP_ATTR, "VI_ERROR_NSUP_ATTR"), {3, "pAttrState", 4, PTR | OUT, 3}}},
      {"viSetAttribute",
       [&] { return viSetAttribute(vi, VI_ATTR_SEND_END_EN, VI_FALSE); },
       VI_SUCCESS,
       {statusIn(), session(vi),
        {2, "attribute", 4, IN | E, VI_ATTR_SEND_END_EN, "VI_ATTR_SEND_END_EN"},
        {3, "attrState", 2, IN | E, 0, "VI_FALSE"}},
       {statusOut(VI_SUCCESS, "VI_SUCCESS")}},
      {"viSetAttribute",
       [&] { return viSetAttribute(vi, VI_ATTR_TMO_VALUE, 2000); },
       VI_SUCCESS,
       {statusIn(), session(vi),
        {2, "attribute", 4, IN | E, VI_ATTR_TMO_VALUE, "VI_ATTR_TMO_VALUE"},
        {3, "attrState", 4, IN | E, 2000}},
       {statusOut(VI_SUCCESS, "VI_SUCCESS")}},
      {"viClear",
       [&] { return viClear(vi); },
       VI_ERROR_NSUP_OPER,
       {statusIn(), session(vi)},
       {statusOut(VI_ERROR_NSUP_OPER, "VI_ERROR_NSUP_OPER")}},
      {"viLock",
       [&] { return viLock(vi, VI_SHARED_LOCK, 500, "mine", text); },
       VI_SUCCESS,
       {statusIn(), session(vi), {2, "lockType", 4, IN | E, VI_SHARED_LOCK, "VI_SHARED_LOCK"},
        {3, "timeout", 4, IN | E, 500}, {4, "requestedKey", 1, PTR | ARR | IN | SGN | E, 'm', "", "mine"},
        {5, "accessKey", 1, PTR | OUT | SGN | E}},
       {statusOut(VI_SUCCESS, "VI_SUCCESS"),
        {5, "accessKey", 1, PTR | ARR | OUT | SGN, 'k', "", "key7"}}},
      {"viEnableEvent",
       [&] { return viEnableEvent(vi, VI_EVENT_EXCEPTION, VI_QUEUE, VI_NULL); },
       VI_ERROR_NSUP_MECH,
       {statusIn(), session(vi),
        {2, "eventType", 4, IN | E, VI_EVENT_EXCEPTION, "VI_EVENT_EXCEPTION"},
        {3, "mechanism", 2, IN | E, VI_QUEUE, "VI_QUEUE"}, {4, "context", 4, IN | E, 0}},
       {statusOut(VI_ERROR_NSUP_MECH, "VI_ERROR_NSUP_MECH")}},
      {"viWaitOnEvent",
       [&] { return viWaitOnEvent(vi, VI_ALL_ENABLED_EVENTS, 10, &u32, nullptr); },
       VI_SUCCESS,
       {statusIn(), session(vi),
        {2, "inEventType", 4, IN | E, VI_ALL_ENABLED_EVENTS, "VI_ALL_ENABLED_EVENTS"},
        {3, "timeout", 4, IN | E, 10}, {4, "outEventType", 4, PTR | OUT | E},
        {5, "outContext", 4, PTR | OUT | E, 0}},
       {statusOut(VI_SUCCESS, "VI_SUCCESS"),
        {4, "outEventType", 4, PTR | OUT, VI_EVENT_SERVICE_REQ, "VI_EVENT_SERVICE_REQ"},
        {5, "outContext", 4, PTR | OUT, 0}}},
      {"viInstallHandler",
       [&] { return viInstallHandler(vi, VI_EVENT_EXCEPTION, handler, text); },
       VI_SUCCESS,
       {statusIn(), session(vi),
        {2, "eventType", 4, IN | E, VI_EVENT_EXCEPTION, "VI_EVENT_EXCEPTION"},
        {3, "handler", 4, IN | E, low32(reinterpret_cast<void*>(handler))},
        {4, "userHandle", 4, IN | E, low32(text)}},
       {statusOut(VI_SUCCESS, "VI_SUCCESS")}},
      {"viReadSTB",
       [&] { return viReadSTB(vi, &u16); },
       VI_SUCCESS,
       {statusIn(), session(vi), {2, "stb", 2, PTR | OUT | E}},
       {statusOut(VI_SUCCESS, "VI_SUCCESS"), {2, "stb", 2, PTR | OUT, 0x42}}},
      {"viIn8",
       [&] { return viIn8(vi, VI_A16_SPACE, 0x1234, &u8); },
       VI_SUCCESS,
       {statusIn(), session(vi), {2, "space", 2, IN | E, VI_A16_SPACE, "VI_A16_SPACE"},
        {3, "offset", 8, IN | E, 0x1234}, {4, "value", 1, PTR | OUT | E}},
       {statusOut(VI_SUCCESS, "VI_SUCCESS"), {4, "value", 1, PTR | OUT, 0xAB}}},
      {"viOut16Ex",
       [&] { return viOut16Ex(vi, 9, 0x10, 0xBEEF); },
       VI_ERROR_NSUP_OPER,
       {statusIn(), session(vi), {2, "space", 2, IN | E, 9, "<Invalid memory space>"},
        {3, "offset", 8, IN | E, 0x10}, {4, "value", 2, IN | E, 0xBEEF}},
       {statusOut(VI_ERROR_NSUP_OPER, "VI_ERROR_NSUP_OPER")}},
      {"viMoveIn16",
       [&] { return viMoveIn16(vi, VI_A24_SPACE, 0, 3, block16); },
       VI_SUCCESS,
       {statusIn(), session(vi), {2, "space", 2, IN | E, VI_A24_SPACE, "VI_A24_SPACE"},
        {3, "offset", 8, IN | E, 0}, {4, "length", 8, IN | E, 3}, {5, "buf", 2, PTR | OUT | E}},
       {statusOut(VI_SUCCESS, "VI_SUCCESS"),
        {5, "buf", 2, PTR | ARR | OUT, 0x1200, "", std::string("\x00\x12\x01\x12\x02\x12", 6), 2}}},
      {"viMoveOut32",
       [&] { return viMoveOut32(vi, VI_A32_SPACE, 8, 2, out32); },
       VI_SUCCESS,
       {statusIn(), session(vi), {2, "space", 2, IN | E, VI_A32_SPACE, "VI_A32_SPACE"},
        {3, "offset", 8, IN | E, 8}, {4, "length", 8, IN | E, 2},
        {5, "buf", 4, PTR | ARR | IN | E, 0x01020304, "", bytes(out32, 8), 4}},
       {statusOut(VI_SUCCESS, "VI_SUCCESS")}},
      {"viMoveEx",
       [&] { return viMoveEx(vi, VI_A16_SPACE, 1, VI_WIDTH_16, VI_A24_SPACE, 2, VI_WIDTH_32, 4); },
       VI_ERROR_NSUP_OPER,
       {statusIn(), session(vi), {2, "srcSpace", 2, IN | E, VI_A16_SPACE, "VI_A16_SPACE"},
        {3, "srcOffset", 8, IN | E, 1}, {4, "srcWidth", 2, IN | E, VI_WIDTH_16},
        {5, "destSpace", 2, IN | E, VI_A24_SPACE, "VI_A24_SPACE"},
        {6, "destOffset", 8, IN | E, 2}, {7, "destWidth", 2, IN | E, VI_WIDTH_32},
        {8, "length", 8, IN | E, 4}},
       {statusOut(VI_ERROR_NSUP_OPER, "VI_ERROR_NSUP_OPER")}},
      {"viPeek32",  // no status: none is recorded on return
       [&] { viPeek32(vi, nullptr, &u32); return VI_SUCCESS; },
       VI_SUCCESS,
       {statusIn(), session(vi), {2, "address", 4, IN | E, 0}, {3, "value", 4, PTR | OUT | E}},
       {{3, "value", 4, PTR | OUT, 0xDEADBEEF}},
       ""},
      {"viPoke8",
       [&] { viPoke8(vi, nullptr, 0x7F); return VI_SUCCESS; },
       VI_SUCCESS,
       {statusIn(), session(vi), {2, "address", 4, IN | E, 0}, {3, "value", 1, IN | E, 0x7F}},
       {},
       ""},
      {"viGpibControlREN",
       [&] { return viGpibControlREN(vi, VI_GPIB_REN_ASSERT_LLO); },
       VI_ERROR_NSUP_OPER,
       {statusIn(), session(vi),
        {2, "mode", 2, IN | E, VI_GPIB_REN_ASSERT_LLO, "VI_GPIB_REN_ASSERT_LLO"}},
       {statusOut(VI_ERROR_NSUP_OPER, "VI_ERROR_NSUP_OPER")}},
      {"viMapTrigger",
       [&] { return viMapTrigger(vi, VI_TRIG_TTL1, VI_TRIG_ECL0, VI_NULL); },
       VI_ERROR_NSUP_OPER,
       {statusIn(), session(vi), {2, "trigSrc", 2, IN | SGN | E, VI_TRIG_TTL1, "VI_TRIG_TTL1"},
        {3, "trigDest", 2, IN | SGN | E, VI_TRIG_ECL0, "VI_TRIG_ECL0"},
        {4, "mode", 2, IN | E, 0, "VI_TRIG_TTL0"}},
       {statusOut(VI_ERROR_NSUP_OPER, "VI_ERROR_NSUP_OPER")}},
      {"viUsbControlOut",
       [&] { return viUsbControlOut(vi, 0x40, 2, 3, 4, 6, command); },
       VI_SUCCESS,
       {statusIn(), session(vi), {2, "bmRequestType", 2, IN | SGN | E, 0x40},
        {3, "bRequest", 2, IN | SGN | E, 2}, {4, "wValue", 2, IN | E, 3},
        {5, "wIndex", 2, IN | E, 4}, {6, "wLength", 2, IN | E, 6},
        {7, "buf", 1, PTR | ARR | IN | E, '*', "", "*IDN?\n"}},
       {statusOut(VI_SUCCESS, "VI_SUCCESS")}},
      {"viPxiReserveTriggers",
       [&] { return viPxiReserveTriggers(vi, 2, buses, lines, &failure); },
       VI_ERROR_NSUP_OPER,
       {statusIn(), session(vi), {2, "cnt", 2, IN | SGN | E, 2},
        {3, "trigBuses", 2, PTR | ARR | IN | SGN | E, 1, "", bytes(buses, 4), 2},
        {4, "trigLines", 2, PTR | ARR | IN | SGN | E, 3, "", bytes(lines, 4), 2},
        {5, "failureIndex", 2, PTR | OUT | SGN | E}},
       {statusOut(VI_ERROR_NSUP_OPER, "VI_ERROR_NSUP_OPER"),
        {5, "failureIndex", 2, PTR | OUT | SGN, 0}}},
      {"viCVMacro",
       [&] { return viCVMacro(vi, macros, 2); },
       VI_ERROR_NSUP_OPER,
       {statusIn(), session(vi),
        {2, "macroArray", 8, PTR | ARR | IN | E, 0, "", bytes(macros, 48), 24},
        {3, "macroSize", 4, IN | E, 2}},
       {statusOut(VI_ERROR_NSUP_OPER, "VI_ERROR_NSUP_OPER")}},
      {"viPrintf",
       [&] { return viPrintf(vi, "%d,%s", 5, "ab"); },
       VI_SUCCESS,
       {statusIn(), session(vi), {2, "writeFmt", 1, PTR | ARR | IN | SGN | E, '%', "", "%d,%s"},
        {3, "int_arg", 4, IN | SGN | E, 5}, {4, "s_arg", 1, PTR | ARR | IN | SGN | E, 'a', "", "ab"}},
       {statusOut(VI_SUCCESS, "VI_SUCCESS")}},
      {"viScanf",
       [&] { scanned = 0; return viScanf(vi, "%d", &scanned); },
       VI_SUCCESS,
       {statusIn(), session(vi), {2, "readFmt", 1, PTR | ARR | IN | SGN | E, '%', "", "%d"},
        {3, "d_arg", 4, PTR | OUT | SGN | E, 0}},
       {statusOut(VI_SUCCESS, "VI_SUCCESS"), {3, "d_arg", 4, PTR | OUT | SGN, 7}}},
      {"viQueryf",  // one list for both formats, numbered on
       [&] { scanned = 0; return viQueryf(vi, "%d\n", "%d", 3, &scanned); },
       VI_SUCCESS,
       {statusIn(), session(vi),
        {2, "writeFmt", 1, PTR | ARR | IN | SGN | E, '%', "", "%d\n"},
        {3, "readFmt", 1, PTR | ARR | IN | SGN | E, '%', "", "%d"},
        {4, "int_arg", 4, IN | SGN | E, 3}, {5, "d_arg", 4, PTR | OUT | SGN | E, 0}},
       {statusOut(VI_SUCCESS, "VI_SUCCESS"), {5, "d_arg", 4, PTR | OUT | SGN, 9}}},
      {"viSPrintf",
       [&] { return viSPrintf(vi, buf, "x=%d", 5); },
       VI_SUCCESS,
       {statusIn(), session(vi), {2, "buf", 1, PTR | OUT | E},
        {3, "writeFmt", 1, PTR | ARR | IN | SGN | E, 'x', "", "x=%d"},
        {4, "int_arg", 4, IN | SGN | E, 5}},
       {statusOut(VI_SUCCESS, "VI_SUCCESS"), {2, "buf", 1, PTR | ARR | OUT, 'x', "", "x=5"}}},
      {"viVPrintf",
       [&] { return apitest::vPrintfThrough(vi, "%d", 11); },
       VI_SUCCESS,
       {statusIn(), session(vi), {2, "writeFmt", 1, PTR | ARR | IN | SGN | E, '%', "", "%d"},
        {3, "int_arg", 4, IN | SGN | E, 11}},
       {statusOut(VI_SUCCESS, "VI_SUCCESS")}},
      {"viStatusDesc",
       [&] { return viStatusDesc(vi, VI_ERROR_TMO, text); },
       VI_SUCCESS,
       {statusIn(), session(vi), {2, "statusCode", 4, IN | SGN | E, 
        static_cast<uint32_t>(VI_ERROR_TMO)}, {3, "desc", 1, PTR | OUT | SGN | E}},
       {statusOut(VI_SUCCESS, "VI_SUCCESS"),
        {3, "desc", 1, PTR | ARR | OUT | SGN, 'V', "", statusDescription(VI_ERROR_TMO)}}},
  };
  // The rows run in order and share the locals above, so a row that depends on a buffer's prior
  // contents resets it first, as the read rows do with fill.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.function);
    ViStatus status = VI_SUCCESS;
    // The status is captured inside the lambda, because traced takes a call that returns nothing.
    auto [enter, leave] = traced([&] { status = row.call(); });
    EXPECT_EQ(status, row.status);
    // Every row expects its enter packet to come from the source named "VISA".
    EXPECT_EQ(enter.source, "VISA");
    EXPECT_EQ(enter.function, row.function);
    EXPECT_EQ(enter.devName, kDevice);
    EXPECT_EQ(leave.devName, kDevice);
    // The warning level follows the sign of the status: a negative error such as VI_ERROR_TMO
    // gives -1, success gives 0 and a positive completion code gives 1.
    int warn = row.status < 0 ? -1 : row.status > 0 ? 1 : 0;
    // An empty statusName marks the peek and poke rows. Their leave packet must report level 0 and
    // status 0, even though the row's status, filled in as VI_SUCCESS, would give the same
    // numbers; a null statusName means a normal status.
    bool noStatus = row.statusName && !*row.statusName;
    EXPECT_EQ(leave.warnLevel, noStatus ? 0 : warn);
    // The leave record holds the raw 32-bit pattern, so a negative status is compared after the
    // same cast.
    EXPECT_EQ(leave.status, noStatus ? 0u : static_cast<uint32_t>(row.status));
    {
      SCOPED_TRACE("enter");
      expectRecords(enter.params, row.enter);
    }
    {
      SCOPED_TRACE("leave");
      expectRecords(leave.params, row.leave);
    }
  }
}

// The count in the enter and leave records comes from the export, not from how many records
// follow: viPrintf with "x" reports 2 and viVPrintf reports 3, although both record just vi and
// writeFmt. The device name is that of the session, or of the resource being opened.
TEST_F(VTraceTest, ParameterCountsAndDeviceNames) {
  ViFindList found = 0;
  ViUInt32 count = 0;
  ViChar desc[256];
  ViInt16 buses[1] = {0};
  ViInt16 failure = 0;
  struct Row {
    const char* function;
    std::function<void()> call;
    unsigned count;
    const char* device;
  };
  // viOpen names the resource it is asked to open instead of the session's device, while
  // viOpenDefaultRM and the unregistered handle 31000 name no device at all.
  const Row rows[] = {
      {"viPxiReserveTriggers", [&] { viPxiReserveTriggers(vi_, 1, buses, buses, &failure); }, 7,
       kDevice},
      {"viPrintf", [&] { viPrintf(vi_, "x"); }, 2, kDevice},
      {"viVPrintf", [&] { apitest::vPrintfThrough(vi_, "x"); }, 3, kDevice},
      {"viFindRsrc", [&] { viFindRsrc(vi_, "?*", &found, &count, desc); }, 5, kDevice},
      {"viOpen", [&] { viOpen(vi_, "ASRL7::INSTR", VI_NULL, 0, &found); }, 5, "ASRL7::INSTR"},
      {"viOpenDefaultRM", [&] { viOpenDefaultRM(&found); }, 1, ""},
      // A handle that names nothing names no device.
      {"viClear", [&] { viClear(31000); }, 1, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.function);
    auto [enter, leave] = traced(row.call);
    EXPECT_EQ(enter.function, row.function);
    // Both phases must agree on the count.
    EXPECT_EQ(enter.paramCount, row.count);
    EXPECT_EQ(leave.paramCount, row.count);
    EXPECT_EQ(enter.devName, row.device);
  }
}

// With no count pointer the whole 4096-byte buffer counts as read, but only kArrayLimit bytes,
// 1024, may be recorded. The first five are the instrument's "hello" and the rest keep the 'z'
// fill.
TEST_F(VTraceTest, ReadArrayIsCappedByTheMaxArraySize) {
  std::vector<uint8_t> big(4 * kArrayLimit, 'z');
  auto [enter, leave] = traced([&] { viRead(vi_, big.data(), 4 * kArrayLimit, nullptr); });
  // Three leave records: status, buf and retCnt, so buf is at index 1.
  ASSERT_EQ(leave.params.size(), 3u);
  ASSERT_TRUE(leave.params[1].hasData);
  EXPECT_EQ(leave.params[1].data.size(), kArrayLimit);
  EXPECT_EQ(bytes(leave.params[1].data.data(), 5), "hello");
}

// Each case hands the API memory that faults when read and checks that the trace still produces
// both packets, substituting bytes or dropping data instead of crashing.
TEST_F(VTraceTest, UnreadableCallerMemoryIsRecordedWithoutFaulting) {
  apitest::GuardedPages pages;
  ASSERT_TRUE(pages.ok());
  ViFindList found = 0;
  ViUInt32 count = 0;
  {
    SCOPED_TRACE("a write buffer that cannot be read");
    // Enter records here are status, vi, buf, cnt and retCnt, so buf is at index 2. Its four bytes
    // are recorded as 0xFF, and the call is expected to fail with VI_ERROR_USER_BUF instead of the
    // instrument's success.
    auto [enter, leave] = traced([&] { viWrite(vi_, pages.noAccess<ViByte>(), 4, &count); });
    ASSERT_EQ(enter.params.size(), 5u);
    ASSERT_TRUE(enter.params[2].hasData);
    EXPECT_EQ(bytes(enter.params[2].data.data(), 4), std::string(4, '\xFF'));
    EXPECT_EQ(leave.status, static_cast<uint32_t>(VI_ERROR_USER_BUF));
  }
  {
    SCOPED_TRACE("a string that runs into a page that cannot be read");
    cvtest::TextAtPageEnd text;
    ASSERT_TRUE(text.ok());
    // The three characters sit at the very end of a readable page with no terminator, so any scan
    // for the end of the string runs into the unreadable page.
    char* tail = text.unterminated("?*A");
    auto [enter, leave] = traced([&] { viFindRsrc(vi_, tail, &found, &count, nullptr); });
    // Six records: status plus the five parameters of viFindRsrc. The expression record is kept
    // but must carry no array data.
    ASSERT_EQ(enter.params.size(), 6u);
    EXPECT_EQ(enter.params[2].name, "expr");
    EXPECT_FALSE(enter.params[2].hasData);
  }
  {
    SCOPED_TRACE("an argument list that cannot be read");
    // The format itself is readable but the list is not, so the record of its one int argument
    // must be left out.
    auto [enter, leave] = traced([&] { viVPrintf(vi_, "%d", apitest::unreadableList(pages)); });
    EXPECT_EQ(enter.params.size(), 3u);  // status, vi, writeFmt: no formatted argument
  }
}

TEST_F(VTraceTest, NothingIsTracedWithoutTheApiFlag) {
  ViUInt16 stb = 0;
  // The high bit without the API bit: no packet may be produced.
  TraceStatus::setAttribute(VI_CVATTR_TRACE, 0x80000000u);
  viReadSTB(vi_, &stb);
  EXPECT_TRUE(takePackets().empty());
  // The API bit without the high bit: still nothing. SetUp restores both bits for the next test.
  TraceStatus::setAttribute(VI_CVATTR_TRACE, 0x00000008u);
  viReadSTB(vi_, &stb);
  EXPECT_TRUE(takePackets().empty());
}

// Counts its calls through userHandle and fails with its own error, so the trace can show the
// handler's status apart from the status of the call that raised the event.
ViStatus countingHandler(ViSession, ViEventType, ViEvent, ViAddr userHandle) {
  ++*static_cast<int*>(userHandle);
  return VI_ERROR_SYSTEM_ERROR;
}

TEST_F(VTraceTest, HandlerCallIsTracedInsideTheCallThatRaisedIt) {
  // A session of its own: no handler of another test in the chain.
  Instrument instrument;
  ASSERT_GE(instrument.initObject(), 0);
  ViSession vi = VI_NULL;
  // Registered under another resource name, so packets from the handler's call are told apart from
  // those of the shared session by device name.
  ASSERT_GE(instrument.addToViTable(&vi, "ASRL3::INSTR", 0), 0);
  int calls = 0;
  ASSERT_EQ(viInstallHandler(vi, VI_EVENT_EXCEPTION, countingHandler, &calls), VI_SUCCESS);
  // The exception event is enabled for handlers, so a failing operation on this session calls
  // countingHandler.
  ASSERT_EQ(viEnableEvent(vi, VI_EVENT_EXCEPTION, VI_HNDLR, VI_NULL), VI_SUCCESS);
  // Drops the packets produced by installing and enabling.
  takePackets();
  // The instrument does not support clear, and the resulting failure raises the exception event
  // whose handler call is traced.
  EXPECT_EQ(viClear(vi), VI_ERROR_NSUP_OPER);
  std::vector<Packet> got = takePackets();
  // Cleanup runs before the checks below, because a failing ASSERT would return early and leave
  // the handler installed on a session that lives on the stack.
  ASSERT_EQ(viDisableEvent(vi, VI_EVENT_EXCEPTION, VI_HNDLR), VI_SUCCESS);
  ASSERT_EQ(viUninstallHandler(vi, VI_EVENT_EXCEPTION, countingHandler, &calls), VI_SUCCESS);
  EXPECT_EQ(calls, 1);
  // Four packets, nested: viClear enters, the handler enters and leaves, then viClear leaves.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].function, "viClear");
  EXPECT_TRUE(got[1].isEnter);
  EXPECT_EQ(got[1].function, "viEventHandler");
  // Count 4 for the handler's parameters, with five records once the status is added, so index 1
  // is vi and index 4 is userHandle.
  EXPECT_EQ(got[1].paramCount, 4u);
  EXPECT_EQ(got[1].devName, "ASRL3::INSTR");
  ASSERT_EQ(got[1].params.size(), 5u);
  EXPECT_EQ(got[1].params[1].name, "vi");
  // Only the low 32 bits of the session value are compared.
  EXPECT_EQ(got[1].params[1].value & 0xFFFFFFFF, vi);
  EXPECT_EQ(got[1].params[2].name, "eventType");
  EXPECT_EQ(got[1].params[2].symName, "VI_EVENT_EXCEPTION");
  EXPECT_EQ(got[1].params[3].name, "context");
  EXPECT_EQ(got[1].params[4].name, "userHandle");
  // The user handle is recorded as the low 32 bits of the address that was installed.
  EXPECT_EQ(got[1].params[4].value & 0xFFFFFFFF, low32(&calls));
  // The handler's own result, not the call's.
  EXPECT_FALSE(got[2].isEnter);
  // The handler's leave packet carries the handler's own error and its name.
  EXPECT_EQ(got[2].status, static_cast<uint32_t>(VI_ERROR_SYSTEM_ERROR));
  EXPECT_EQ(got[2].statusName, "VI_ERROR_SYSTEM_ERROR");
  EXPECT_FALSE(got[3].isEnter);
  // The outer leave packet keeps viClear's own failure, unchanged by what the handler returned.
  EXPECT_EQ(got[3].status, static_cast<uint32_t>(VI_ERROR_NSUP_OPER));
}

}  // namespace

namespace {

// For every export, the records of the enter packet must be numbered by position and, after the
// status at index 0, carry exactly the listed parameter names. The call's outcome is not checked.
TEST_F(VTraceTest, EveryExportIsTracedUnderItsNameWithItsParameters) {
  const ViSession vi = vi_;
  // Output storage for the calls below, with room for what any of them writes.
  static ViByte buf[64];
  static ViUInt8 u8s[8];
  static ViUInt16 u16s[8];
  static ViUInt32 u32s[8];
  static ViUInt64 u64s[8];
  static ViInt16 i16s[8];
  static ViChar text[256];
  static ViAddr addr;
  static ViCVMacroElem macro[1];
  using Names = std::vector<std::string>;
  // Shared name lists: exports with the same parameters, such as the in and out family, must
  // record the same names.
  const Names space = {"vi", "space", "offset", "value"};
  const Names block = {"vi", "space", "offset", "length", "buf"};
  const Names move = {"vi",        "srcSpace",   "srcOffset", "srcWidth",
                      "destSpace", "destOffset", "destWidth", "length"};
  Names moveAsync = move;
  // The asynchronous moves record the same parameters as the plain moves plus a trailing jobId.
  moveAsync.push_back("jobId");
  const Names map = {"vi", "mapSpace", "mapOffset", "mapSize", "access", "suggested", "address"};
  const Names peek = {"vi", "address", "value"};
  const Names rw = {"vi", "buf", "cnt", "retCnt"};
  const Names async = {"vi", "buf", "cnt", "jobId"};
  const Names file = {"vi", "fileName", "cnt", "retCnt"};
  const Names handlerNames = {"vi", "eventType", "handler", "userHandle"};
  const Names events = {"vi", "eventType", "mechanism"};
  struct Row {
    const char* function;
    std::function<void()> call;
    Names params;
  };
  // text holds a terminated string before any row passes it.
  std::strcpy(text, "x");
  // Some exports record the handle under another name, such as sesn or findList. Handle 31000
  // names no session, yet viClose must still be traced under its own name.
  const Row rows[] = {
      {"viClose", [&] { viClose(31000); }, {"vi"}},
      {"viClear", [&] { viClear(vi); }, {"vi"}},
      {"viGpibSendIFC", [&] { viGpibSendIFC(vi); }, {"vi"}},
      {"viUnlock", [&] { viUnlock(vi); }, {"vi"}},
      {"viUnmapAddress", [&] { viUnmapAddress(vi); }, {"vi"}},
      {"viFindRsrc",
       [&] { viFindRsrc(vi, "?*", u32s, u32s + 1, text); },
       {"sesn", "expr", "findList", "retCnt", "instrDesc"}},
      {"viFindNext", [&] { viFindNext(vi, text); }, {"findList", "instrDesc"}},
      {"viParseRsrc",
       [&] { viParseRsrc(vi, "GPIB::1", u16s, u16s + 1); },
       {"sesn", "rsrcName", "intfType", "intfNum"}},
      {"viParseRsrcEx",
       [&] { viParseRsrcEx(vi, "GPIB::1", u16s, u16s + 1, text, text, text); },
       {"sesn", "rsrcName", "intfType", "intfNum", "rsrcClass", "rsrcString", "aliasName"}},
      {"viOpen",
       [&] { viOpen(vi, "GPIB::1", 0, 0, u32s); },
       {"sesn", "rsrcName", "accessMode", "timeout", "vi"}},
      {"viGetAttribute",
       [&] { viGetAttribute(vi, VI_ATTR_TMO_VALUE, u32s); },
       {"vi", "attribute", "pAttrState"}},
      {"viSetAttribute",
       [&] { viSetAttribute(vi, VI_ATTR_TMO_VALUE, 5); },
       {"vi", "attribute", "attrState"}},
      {"viStatusDesc", [&] { viStatusDesc(vi, 0, text); }, {"vi", "statusCode", "desc"}},
      {"viTerminate", [&] { viTerminate(vi, 0, 0); }, {"vi", "degree", "jobId"}},
      {"viLock",
       [&] { viLock(vi, VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr); },
       {"vi", "lockType", "timeout", "requestedKey", "accessKey"}},
      {"viEnableEvent",
       [&] { viEnableEvent(vi, VI_EVENT_TRIG, VI_QUEUE, 0); },
       {"vi", "eventType", "mechanism", "context"}},
      {"viDisableEvent", [&] { viDisableEvent(vi, VI_EVENT_TRIG, VI_QUEUE); }, events},
      {"viDiscardEvents", [&] { viDiscardEvents(vi, VI_EVENT_TRIG, VI_QUEUE); }, events},
      {"viWaitOnEvent",
       [&] { viWaitOnEvent(vi, VI_EVENT_TRIG, 0, u32s, u32s + 1); },
       {"vi", "inEventType", "timeout", "outEventType", "outContext"}},
      {"viInstallHandler", [&] { viInstallHandler(vi, VI_EVENT_TRIG, nullptr, nullptr); },
       handlerNames},
      {"viUninstallHandler", [&] { viUninstallHandler(vi, VI_EVENT_TRIG, nullptr, nullptr); },
       handlerNames},
      {"viRead", [&] { viRead(vi, buf, 4, nullptr); }, rw},
      {"viBufRead", [&] { viBufRead(vi, buf, 4, nullptr); }, rw},
      {"viWrite", [&] { viWrite(vi, buf, 4, nullptr); }, rw},
      {"viBufWrite", [&] { viBufWrite(vi, buf, 4, nullptr); }, rw},
      {"viReadAsync", [&] { viReadAsync(vi, buf, 4, nullptr); }, async},
      {"viWriteAsync", [&] { viWriteAsync(vi, buf, 4, nullptr); }, async},
      {"viReadToFile", [&] { viReadToFile(vi, "f", 4, nullptr); }, file},
      {"viWriteFromFile", [&] { viWriteFromFile(vi, "f", 4, nullptr); }, file},
      {"viReadSTB", [&] { viReadSTB(vi, u16s); }, {"vi", "stb"}},
      {"viFlush", [&] { viFlush(vi, 1); }, {"vi", "mask"}},
      {"viSetBuf", [&] { viSetBuf(vi, 1, 64); }, {"vi", "mask", "size"}},
      {"viAssertTrigger", [&] { viAssertTrigger(vi, 0); }, {"vi", "protocol"}},
      {"viAssertUtilSignal", [&] { viAssertUtilSignal(vi, 1); }, {"vi", "line"}},
      {"viAssertIntrSignal", [&] { viAssertIntrSignal(vi, 1, 0); }, {"vi", "line", "statusID"}},
      {"viMapTrigger", [&] { viMapTrigger(vi, 0, 1, 0); }, {"vi", "trigSrc", "trigDest", "mode"}},
      {"viUnmapTrigger", [&] { viUnmapTrigger(vi, 0, 1); }, {"vi", "trigSrc", "trigDest"}},
      {"viIn8", [&] { viIn8(vi, 1, 0, u8s); }, space},
      {"viIn16", [&] { viIn16(vi, 1, 0, u16s); }, space},
      {"viIn32", [&] { viIn32(vi, 1, 0, u32s); }, space},
      {"viIn64", [&] { viIn64(vi, 1, 0, u64s); }, space},
      {"viIn8Ex", [&] { viIn8Ex(vi, 1, 0, u8s); }, space},
      {"viIn16Ex", [&] { viIn16Ex(vi, 1, 0, u16s); }, space},
      {"viIn32Ex", [&] { viIn32Ex(vi, 1, 0, u32s); }, space},
      {"viIn64Ex", [&] { viIn64Ex(vi, 1, 0, u64s); }, space},
      {"viOut8", [&] { viOut8(vi, 1, 0, 0); }, space},
      {"viOut16", [&] { viOut16(vi, 1, 0, 0); }, space},
      {"viOut32", [&] { viOut32(vi, 1, 0, 0); }, space},
      {"viOut64", [&] { viOut64(vi, 1, 0, 0); }, space},
      {"viOut8Ex", [&] { viOut8Ex(vi, 1, 0, 0); }, space},
      {"viOut16Ex", [&] { viOut16Ex(vi, 1, 0, 0); }, space},
      {"viOut32Ex", [&] { viOut32Ex(vi, 1, 0, 0); }, space},
      {"viOut64Ex", [&] { viOut64Ex(vi, 1, 0, 0); }, space},
      {"viMoveIn8", [&] { viMoveIn8(vi, 1, 0, 1, u8s); }, block},
      {"viMoveIn16", [&] { viMoveIn16(vi, 1, 0, 1, u16s); }, block},
      {"viMoveIn32", [&] { viMoveIn32(vi, 1, 0, 1, u32s); }, block},
      {"viMoveIn64", [&] { viMoveIn64(vi, 1, 0, 1, u64s); }, block},
      {"viMoveIn8Ex", [&] { viMoveIn8Ex(vi, 1, 0, 1, u8s); }, block},
      {"viMoveIn16Ex", [&] { viMoveIn16Ex(vi, 1, 0, 1, u16s); }, block},
      {"viMoveIn32Ex", [&] { viMoveIn32Ex(vi, 1, 0, 1, u32s); }, block},
      {"viMoveIn64Ex", [&] { viMoveIn64Ex(vi, 1, 0, 1, u64s); }, block},
      {"viMoveOut8", [&] { viMoveOut8(vi, 1, 0, 1, u8s); }, block},
      {"viMoveOut16", [&] { viMoveOut16(vi, 1, 0, 1, u16s); }, block},
      {"viMoveOut32", [&] { viMoveOut32(vi, 1, 0, 1, u32s); }, block},
      {"viMoveOut64", [&] { viMoveOut64(vi, 1, 0, 1, u64s); }, block},
      {"viMoveOut8Ex", [&] { viMoveOut8Ex(vi, 1, 0, 1, u8s); }, block},
      {"viMoveOut16Ex", [&] { viMoveOut16Ex(vi, 1, 0, 1, u16s); }, block},
      {"viMoveOut32Ex", [&] { viMoveOut32Ex(vi, 1, 0, 1, u32s); }, block},
      {"viMoveOut64Ex", [&] { viMoveOut64Ex(vi, 1, 0, 1, u64s); }, block},
      {"viMove", [&] { viMove(vi, 1, 0, 1, 1, 0, 1, 1); }, move},
      {"viMoveEx", [&] { viMoveEx(vi, 1, 0, 1, 1, 0, 1, 1); }, move},
      {"viMoveAsync", [&] { viMoveAsync(vi, 1, 0, 1, 1, 0, 1, 1, u32s); }, moveAsync},
      {"viMoveAsyncEx", [&] { viMoveAsyncEx(vi, 1, 0, 1, 1, 0, 1, 1, u32s); }, moveAsync},
      {"viMapAddress", [&] { viMapAddress(vi, 1, 0, 1, 0, nullptr, &addr); }, map},
      {"viMapAddressEx", [&] { viMapAddressEx(vi, 1, 0, 1, 0, nullptr, &addr); }, map},
      {"viMemAlloc", [&] { viMemAlloc(vi, 8, u64s); }, {"vi", "size", "offset"}},
      {"viMemAllocEx", [&] { viMemAllocEx(vi, 8, u64s); }, {"vi", "size", "offset"}},
      {"viMemFree", [&] { viMemFree(vi, 8); }, {"vi", "offset"}},
      {"viMemFreeEx", [&] { viMemFreeEx(vi, 8); }, {"vi", "offset"}},
      {"viPeek8", [&] { viPeek8(vi, nullptr, u8s); }, peek},
      {"viPeek16", [&] { viPeek16(vi, nullptr, u16s); }, peek},
      {"viPeek32", [&] { viPeek32(vi, nullptr, u32s); }, peek},
      {"viPeek64", [&] { viPeek64(vi, nullptr, u64s); }, peek},
      {"viPoke8", [&] { viPoke8(vi, nullptr, 0); }, peek},
      {"viPoke16", [&] { viPoke16(vi, nullptr, 0); }, peek},
      {"viPoke32", [&] { viPoke32(vi, nullptr, 0); }, peek},
      {"viPoke64", [&] { viPoke64(vi, nullptr, 0); }, peek},
      {"viGpibControlATN", [&] { viGpibControlATN(vi, 0); }, {"vi", "mode"}},
      {"viGpibControlREN", [&] { viGpibControlREN(vi, 0); }, {"vi", "mode"}},
      {"viGpibPassControl", [&] { viGpibPassControl(vi, 1, 2); }, {"vi", "primAddr", "secAddr"}},
      {"viGpibCommand",
       [&] { viGpibCommand(vi, buf, 1, nullptr); },
       {"vi", "cmd", "cnt", "retCnt"}},
      {"viVxiCommandQuery",
       [&] { viVxiCommandQuery(vi, 0, 0, u32s); },
       {"vi", "mode", "cmd", "response"}},
      {"viUsbControlIn",
       [&] { viUsbControlIn(vi, 0, 0, 0, 0, 4, buf, u16s); },
       {"vi", "bmRequestType", "bRequest", "wValue", "wIndex", "wLength", "buf", "retCount"}},
      {"viUsbControlOut",
       [&] { viUsbControlOut(vi, 0, 0, 0, 0, 4, buf); },
       {"vi", "bmRequestType", "bRequest", "wValue", "wIndex", "wLength", "buf"}},
      {"viPxiReserveTriggers",
       [&] { viPxiReserveTriggers(vi, 1, i16s, i16s, i16s + 2); },
       {"vi", "cnt", "trigBuses", "trigLines", "failureIndex"}},
      {"viCVMacro", [&] { viCVMacro(vi, macro, 1); }, {"vi", "macroArray", "macroSize"}},
      {"viPrintf", [&] { viPrintf(vi, "x"); }, {"vi", "writeFmt"}},
      {"viVPrintf", [&] { apitest::vPrintfThrough(vi, "x"); }, {"vi", "writeFmt"}},
      {"viScanf", [&] { viScanf(vi, "x"); }, {"vi", "readFmt"}},
      {"viVScanf", [&] { apitest::vScanfThrough(vi, "x"); }, {"vi", "readFmt"}},
      {"viQueryf", [&] { viQueryf(vi, "x", "y"); }, {"vi", "writeFmt", "readFmt"}},
      {"viVQueryf", [&] { apitest::vQueryfThrough(vi, "x", "y"); }, {"vi", "writeFmt", "readFmt"}},
      {"viSPrintf", [&] { viSPrintf(vi, buf, "x"); }, {"vi", "buf", "writeFmt"}},
      {"viVSPrintf", [&] { apitest::vSPrintfThrough(vi, buf, "x"); }, {"vi", "buf", "writeFmt"}},
      {"viSScanf", [&] { viSScanf(vi, buf, "x"); }, {"vi", "buf", "readFmt"}},
      {"viVSScanf", [&] { apitest::vSScanfThrough(vi, buf, "x"); }, {"vi", "buf", "readFmt"}},
  };
  // A call whose format has no conversion, such as "x", must record no argument records, so the
  // names stop at the formats.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.function);
    auto [enter, leave] = traced(row.call);
    EXPECT_EQ(enter.function, row.function);
    std::vector<std::string> names;
    for (size_t i = 0; i < enter.params.size(); ++i) {
      // Each record's number must equal its position, the status included.
      EXPECT_EQ(enter.params[i].number, i);
      // Index 0 is the status record and is left out of the names compared.
      if (i > 0) names.push_back(enter.params[i].name);
    }
    // Compared as whole lists, so a missing, extra or reordered name fails.
    EXPECT_EQ(names, row.params);
  }
}

}  // namespace
