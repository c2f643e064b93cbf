// Formatted-I/O argument tracing: the records each conversion of a write or
// read format makes, in which phase, under which number, and that the scan
// takes from a real argument list exactly what the formatter would. Every
// call passes two tail arguments after the formatted ones (a long and a
// double); reading them back right after the scan proves the consumption.
#include "trace/TraceFmt.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/daemon_fixture.h"
#include "trace/TracePipe.h"
#include "trace/TraceStatus.h"
#include "trace/trace_test_util.h"

namespace {

// Starts the daemon process before any test and stops it after all of them, expecting exit status
// 0. Between those, it opens the shared status block and sets its maxArraySize to 4096, above the
// largest byte count any case expects (40, for the ten ints of gInts).
class FmtEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(TraceStatus::ensureOpen());
    TraceStatus::block()->maxArraySize = 4096;
  }
  void TearDown() override {
    // The pipe singleton and the shared status memory are released before the daemon is stopped,
    // the reverse of the order SetUp made them in.
    TracePipe::destroyInstance();
    TraceStatus::closeSharedMemory();
    EXPECT_EQ(0, daemon.stop());
  }
  cvtest::DaemonProcess daemon;
};
// Registering from a namespace-scope initializer hands the environment to gtest before main runs,
// so SetUp runs once before the first suite.
testing::Environment* const environment = testing::AddGlobalTestEnvironment(new FmtEnvironment);

using tracetest::DecodedParam;

// One integer and one floating tail value, so a scan that takes too many or too few arguments of
// either kind makes run() read a wrong value for that kind.
constexpr long kTailLong = 0x7a115e471e106a0dL;
constexpr double kTailDouble = -1234.5e-7;

// kQuery runs the write scan and then the read scan over the same argument list, the way a query
// consumes both halves.
enum class Side { kWrite, kRead, kQuery };

// One scan through a real variadic call.
struct Scan {
  TraceFmt* trace;
  Side side;
  uint32_t enter;
  uint8_t first;
  const char* readFormat;  // the read half of a query
  // Set only on the write and query sides; a read-only scan leaves it 0.
  uint8_t next = 0;        // write side's result
  uint32_t consumed = 0;   // read side's result
  // Set by run() after the scan: true only when the two tail arguments come back unchanged, that
  // is, when the scan consumed exactly the formatted arguments.
  bool tailIntact = false;
};

// Owns the va_list and hands its address to the scanner, so whatever the scanner consumes is gone
// from the list here too; the tail read that follows then checks where the scanner stopped.
void run(Scan* s, const char* format, ...) {
  va_list args;
  va_start(args, format);
  switch (s->side) {
    case Side::kWrite:
      s->next = s->trace->writeFormatArgs(s->enter, s->first, format, &args);
      break;
    case Side::kRead:
      s->consumed = s->trace->readFormatArgs(s->enter, s->first, format, &args);
      break;
    case Side::kQuery:
      s->next = s->trace->writeFormatArgs(s->enter, s->first, format, &args);
      // The read half starts numbering at the write half's result, so its records continue after
      // the write half's on one shared list.
      s->consumed = s->trace->readFormatArgs(s->enter, s->next, s->readFormat, &args);
      break;
  }
  // These must come after every scan: if the scan consumed one argument too many or too few, these
  // va_arg calls read a formatted argument or run past the tail.
  const long tailLong = va_arg(args, long);
  const double tailDouble = va_arg(args, double);
  // An exact double comparison is intended, since the same constant is passed and read back
  // unchanged.
  s->tailIntact = tailLong == kTailLong && tailDouble == kTailDouble;
  va_end(args);
}

// The formatted arguments of a case, followed by the tail.
#define ARGS(...) \
  [](Scan* s, const char* f) { run(s, f __VA_OPT__(, ) __VA_ARGS__, kTailLong, kTailDouble); }

// What the arguments point to.
int32_t gInts[10] = {10, -11, 12, -13, 14, -15, 16, -17, 18, -19};
// Values with the top bit set, so an unsigned record can be told apart from a sign-extended one.
uint32_t gUInts[4] = {0xA0000001, 2, 0xC0000003, 4};
// At least 8 bytes: an untyped array record holds its first 8 bytes as the value.
int16_t gShorts[4] = {-1, 2, -3, 4};
uint16_t gUShorts[2] = {0xFFFE, 7};
double gDoubles[3] = {1.5, -2.25, 3e10};
float gFloats[3] = {0.5f, -4.0f, 1e-3f};
long double gLongDoubles[2] = {1.25L, -8.5L};
uint8_t gBlock[64];
const char gText[] = "volts";
// Six characters before the terminator, so every read-side string record expects 6 bytes.
char gReadText[16] = "abcdef";
int32_t gInt = 17;
// Declared 32-bit although it is read through %ld; the case expects a record of size 4 for it.
int32_t gLong = -70000;
int16_t gShort = -300;
uint32_t gUInt = 0xFEEDF00D;
uint16_t gUShort = 0xBEEF;
float gFloat = 2.5f;
double gDouble = -0.125;
int8_t gChar = 'q';
// Read as an array size through a pointer: 3 ints of gInts give the expected 12 bytes.
int32_t gCount = 3;
// Through %#s this width of 4 gives an expected 3 bytes of gReadText, while the digit width in %4s
// gives 4.
int32_t gWidth = 4;
// Three elements through %#lb: 3 times 4 bytes is the expected 12 bytes of gBlock.
int32_t gBlockCount = 3;

constexpr uint8_t kS = kVarSigned;
constexpr uint8_t kF = kVarFloat | kVarSigned;
constexpr uint8_t kIn = kVarIn;
constexpr uint8_t kOut = kVarOut;

// A bit mask: kBoth is kEntry | kReturn, so one AND with the packet's phase picks the records that
// packet should hold.
enum Phase : uint8_t { kEntry = 1, kReturn = 2, kBoth = 3 };

// One expected parameter record.
struct Want {
  uint8_t number;
  const char* name;
  // expectRecords adds kVarOnEnter itself when it checks an entry packet.
  uint8_t flags;  // without the on-entry bit
  uint8_t size;
  uint64_t value = 0;             // for a value record
  const void* pointer = nullptr;  // for a pointer or array record: the address
  // Zero means no data block: array() then leaves out kVarArray, and no data is checked.
  uint32_t bytes = 0;             // for an array: the byte count
  uint16_t elementSize = 0;
  Phase phase = kEntry;
};

// Value records default to the entry packet only, as written arguments are.
Want value(uint8_t n, const char* name, uint8_t flags, uint8_t size, uint64_t v,
           Phase phase = kEntry) {
  return {n, name, flags, size, v, nullptr, 0, 0, phase};
}
// Pointer records get kVarPointer and by default appear in both packets.
Want pointer(uint8_t n, const char* name, uint8_t flags, uint8_t size, const void* p,
             Phase phase = kBoth) {
  return {n, name, static_cast<uint8_t>(flags | kVarPointer), size, 0, p, 0, 0, phase};
}
Want array(uint8_t n, const char* name, uint8_t flags, uint8_t size, const void* p, uint32_t bytes,
           uint16_t elementSize, Phase phase) {
  // kVarArray only when a data block is expected; a zero byte count gives a plain pointer record.
  const uint8_t shape = kVarPointer | (bytes ? kVarArray : 0);
  return {n, name, static_cast<uint8_t>(flags | shape), size, 0, p, bytes, elementSize, phase};
}
// Write-side arrays are in (entry only), read-side ones out (both phases).
Want inArray(uint8_t n, const char* name, uint8_t flags, uint8_t size, const void* p,
             uint32_t bytes, uint16_t elementSize) {
  return array(n, name, flags | kIn, size, p, bytes, elementSize, kEntry);
}
Want outArray(uint8_t n, const char* name, uint8_t flags, uint8_t size, const void* p,
              uint32_t bytes, uint16_t elementSize) {
  return array(n, name, flags | kOut, size, p, bytes, elementSize, kBoth);
}

// Floating records are expected to carry raw double bits, even for %Lf: 1.25L is expected as the
// bits of 1.25.
uint64_t bitsOf(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return bits;
}
// Records keep 32 bits of an integer: low32(-5) is 0xFFFFFFFB, not a 64-bit pattern.
uint64_t low32(int64_t v) { return static_cast<uint32_t>(v); }

struct Case {
  const char* label;
  Side side;
  const char* format;
  void (*call)(Scan*, const char*);
  std::vector<Want> wants;
  // For a query, the total over both halves.
  uint32_t consumed;  // arguments the format(s) take
  // The number of the first record; cases near 255 show the cap.
  uint8_t first = 1;
  const char* readFormat = nullptr;
};

// Starts a fresh packet, runs the case's call through a reset Scan, then decodes the parameter
// records found after the packet's leading 32-bit word.
std::vector<DecodedParam> scan(TraceFmt& trace, const Case& c, uint32_t enter, Scan* s) {
  trace.startPacket(0, "VISA");
  *s = Scan{&trace, c.side, enter, c.first, c.readFormat};
  c.call(s, c.format);
  return tracetest::decodeParams(trace.packet() + sizeof(uint32_t),
                                 trace.packet() + trace.packetLength());
}

void expectRecords(const std::vector<DecodedParam>& got, const std::vector<Want>& wants,
                   uint32_t enter) {
  std::vector<Want> expected;
  for (const Want& w : wants) {
    // Keeps only the wants whose phase includes this packet's phase, so for example a kEntry value
    // is not expected in the return packet.
    if (w.phase & (enter ? kEntry : kReturn)) expected.push_back(w);
  }
  ASSERT_EQ(expected.size(), got.size());
  for (size_t i = 0; i < got.size(); ++i) {
    const Want& w = expected[i];
    const DecodedParam& p = got[i];
    SCOPED_TRACE(std::string("record ") + std::to_string(i) + " " + w.name);
    EXPECT_EQ(w.number, p.number);
    EXPECT_EQ(w.name, p.name);
    // Entry packets carry kVarOnEnter on every record; return packets carry it on none.
    EXPECT_EQ(w.flags | (enter ? kVarOnEnter : 0), p.flags);
    EXPECT_EQ(w.size, p.size);
    // Value records hold the argument itself and never a data block.
    if (!(w.flags & kVarPointer)) {
      EXPECT_EQ(w.value, p.value);
      EXPECT_FALSE(p.hasData);
      continue;
    }
    // Only the low 32 bits of the address are recorded.
    EXPECT_EQ(low32(reinterpret_cast<intptr_t>(w.pointer)), p.pointerValue);
    uint64_t pointed = 0;
    // A pointer record's value is the first min(size, 8) bytes at the address. A gBlock record has
    // size 8, so its value is bytes 0xB0 to 0xB7.
    std::memcpy(&pointed, w.pointer, std::min<size_t>(w.size, sizeof pointed));
    EXPECT_EQ(pointed, p.value);
    // Data goes with the direction: in-arrays carry it in the entry packet, out-arrays in the
    // return packet. So the write-side %n record (out, both phases) has data only on return.
    const bool dataInPhase = enter ? (w.flags & kIn) : (w.flags & kOut);
    if (w.bytes && dataInPhase) {
      ASSERT_TRUE(p.hasData);
      EXPECT_EQ(w.number, p.dataNumber);
      EXPECT_EQ(w.elementSize, p.elementSize);
      const auto* from = static_cast<const uint8_t*>(w.pointer);
      EXPECT_EQ(std::vector<uint8_t>(from, from + w.bytes), p.data);
    } else {
      EXPECT_FALSE(p.hasData);
    }
  }
}

class TraceFmtTest : public testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    // Fills gBlock with 0xB0 to 0xEF (64 bytes), so block data and pointed values are distinct and
    // nonzero.
    for (size_t i = 0; i < sizeof gBlock; ++i) gBlock[i] = static_cast<uint8_t>(0xB0 + i);
  }
};

TEST_P(TraceFmtTest, RecordsAndConsumesEachConversion) {
  const Case& c = GetParam();
  TraceFmt trace;
  // Entry comes first, then return, reusing one TraceFmt whose packet scan() restarts each time.
  for (uint32_t enter : {1u, 0u}) {
    SCOPED_TRACE(enter ? "on entry" : "on return");
    Scan s{};
    std::vector<DecodedParam> got = scan(trace, c, enter, &s);
    EXPECT_TRUE(s.tailIntact) << "the scan took a different share of the argument list";
    switch (c.side) {
      case Side::kWrite:
        // The write side returns first plus consumed, capped at 255: first 254 plus 3 gives 255.
        EXPECT_EQ(std::min(c.first + c.consumed, 255u), s.next);
        break;
      case Side::kRead:
        EXPECT_EQ(c.consumed, s.consumed);
        break;
      case Side::kQuery:
        // The write share is next minus first; the read share is the read side's own count.
        EXPECT_EQ(c.consumed, (s.next - c.first) + s.consumed);
        break;
    }
    expectRecords(got, c.wants, enter);
  }
}

// Each row gives a label, a side, a format, the arguments, the expected records, the arguments
// consumed and an optional first number. The first row starts at 3, so %d becomes 3 and %s becomes
// 4. The last starts at 254, so its third %d is consumed but not recorded.
const Case kWriteCases[] = {
    {"IntThenStringNumberedAfterFixedParams",
     Side::kWrite,
     "%d,%s",
     ARGS(42, gText),
     {value(3, "int_arg", kS | kIn, 4, 42), inArray(4, "s_arg", kS, 1, gText, 5, 1)},
     2,
     3},
    {"StarWidthBeforeItsValue",
     Side::kWrite,
     "%*d",
     ARGS(7, -5),
     {value(1, "width_modifier", kS | kIn, 4, 7), value(2, "int_arg", kS | kIn, 4, low32(-5))},
     2},
    {"NegativeWidthAndPrecisionFromArguments",
     Side::kWrite,
     "%-*.*f",
     ARGS(-9, -3, 2.5),
     {value(1, "width_modifier", kS | kIn, 4, low32(-9)),
      value(2, "precision", kS | kIn, 4, low32(-3)),
      value(3, "double_arg", kF | kIn, 8, bitsOf(2.5))},
     3},
    {"ArrayOfTenInts",
     Side::kWrite,
     "%,10d",
     ARGS(gInts),
     {inArray(1, "*int_arg", kS, 4, gInts, 40, 4)},
     1},
    {"ArraySizeFromArgument",
     Side::kWrite,
     "%,*hd",
     ARGS(3, gShorts),
     {value(1, "array_size", kS | kIn, 4, 3), inArray(2, "*short_arg", kS, 2, gShorts, 6, 2)},
     2},
    {"IntegerArraysBySize",
     Side::kWrite,
     "%,2ld %,3lx %,2hu %,4o",
     ARGS(gInts, gUInts, gUShorts, gUInts),
     {inArray(1, "*long_arg", kS, 4, gInts, 8, 4), inArray(2, "*ulong_arg", 0, 4, gUInts, 12, 4),
      inArray(3, "*ushort_arg", 0, 2, gUShorts, 4, 2),
      inArray(4, "*uint_arg", 0, 4, gUInts, 16, 4)},
     4},
    {"FloatingArraysBySize",
     Side::kWrite,
     "%,3f %,3hE %,2Lg",
     ARGS(gDoubles, gFloats, gLongDoubles),
     {inArray(1, "*double_arg", kF, 8, gDoubles, 24, 8),
      inArray(2, "*float_arg", kF, 4, gFloats, 12, 4),
      inArray(3, "*longdouble_arg", 0, 8, gLongDoubles, 2 * sizeof(long double),
              sizeof(long double))},
     3},
    {"LongDoubleThenInt",
     Side::kWrite,
     "%Lf %d",
     ARGS(1.25L, 99),
     {value(1, "double_arg", kF | kIn, 8, bitsOf(1.25)), value(2, "int_arg", kS | kIn, 4, 99)},
     2},
    // The ints fill the registers, so the long double and the last int are
    // both read from memory.
    {"LongDoubleAfterRegisterArguments",
     Side::kWrite,
     "%d%d%d%d%Lf%d",
     ARGS(1, 2, 3, 4, -8.5L, 6),
     {value(1, "int_arg", kS | kIn, 4, 1), value(2, "int_arg", kS | kIn, 4, 2),
      value(3, "int_arg", kS | kIn, 4, 3), value(4, "int_arg", kS | kIn, 4, 4),
      value(5, "double_arg", kF | kIn, 8, bitsOf(-8.5)), value(6, "int_arg", kS | kIn, 4, 6)},
     6},
    {"SizedIntegersTruncated",
     Side::kWrite,
     "%ld %hd %lu %hx %u",
     ARGS(-0x100000002L, 0x12345, 0x100000007UL, 0xABCD1234u, 4000000000u),
     {value(1, "long_arg", kS | kIn, 4, low32(-2)), value(2, "short_arg", kS | kIn, 2, 0x2345),
      value(3, "ulong_arg", kIn, 4, 7), value(4, "ushort_arg", kIn, 2, 0x1234),
      value(5, "uint_arg", kIn, 4, 4000000000u)},
     5},
    {"CharactersAndOtherValues",
     Side::kWrite,
     "%c%C%F%S",
     ARGS('A', 0x1F6, 0xDEADBEEFu, gText),
     {value(1, "c_arg", kIn, 1, 'A'), value(2, "C_arg", kIn, 1, 0xF6),
      value(3, "F_arg", kIn, 4, 0xDEADBEEF), inArray(4, "S_arg", kS, 1, gText, 5, 1)},
     4},
    {"PrecisionBoundsString",
     Side::kWrite,
     "%.3s",
     ARGS(gText),
     {inArray(1, "s_arg", kS, 1, gText, 3, 1)},
     1},
    {"FlagsTakeNoArgument",
     Side::kWrite,
     "%@2d %@H+05d %# 0x",
     ARGS(1, 2, 3u),
     {value(1, "int_arg", kS | kIn, 4, 1), value(2, "int_arg", kS | kIn, 4, 2),
      value(3, "uint_arg", kIn, 4, 3)},
     3},
    {"PercentAndTabsTakeNothing",
     Side::kWrite,
     "%+t%-t%%%d",
     ARGS(5),
     {value(1, "int_arg", kS | kIn, 4, 5)},
     1},
    {"CountRecordedInBothPhases",
     Side::kWrite,
     "%d%n",
     ARGS(3, &gCount),
     {value(1, "int_arg", kS | kIn, 4, 3), array(2, "n_arg", kS | kOut, 4, &gCount, 4, 4, kBoth)},
     2},
    {"ByteBlock",
     Side::kWrite,
     "%5b",
     ARGS(gBlock),
     {inArray(1, "488byte_arg", 0, 8, gBlock, 5, 1)},
     1},
    {"WordBlockSizedByArgument",
     Side::kWrite,
     "%*hb",
     ARGS(3L, gBlock),
     {value(1, "arb_size", kS | kIn, 4, 3), inArray(2, "488word_arg", 0, 8, gBlock, 6, 2)},
     2},
    {"BlocksByModifierAndByteOrder",
     Side::kWrite,
     "%4wB%3!ollb%2!obzy%2!olZb",
     ARGS(gBlock, gBlock, gBlock, gBlock),
     {inArray(1, "488word_arg", 0, 8, gBlock, 8, 2), inArray(2, "488long_arg", 0, 8, gBlock, 12, 4),
      inArray(3, "488float_arg", 0, 8, gBlock, 8, 4),
      inArray(4, "488double_arg", 0, 8, gBlock, 16, 8)},
     4},
    {"BlockSizeArgumentBeforeByteOrder",
     Side::kWrite,
     "%*!olZb",
     ARGS(2L, gBlock),
     {value(1, "arb_size", kS | kIn, 4, 2), inArray(2, "488double_arg", 0, 8, gBlock, 16, 8)},
     2},
    {"DoubledPercent", Side::kWrite, "%%", ARGS(), {}, 0},
    {"UnknownConversionEnds",
     Side::kWrite,
     "%d%q%d",
     ARGS(5),
     {value(1, "int_arg", kS | kIn, 4, 5)},
     1},
    {"TabWithoutSignEnds",
     Side::kWrite,
     "%d%t%d",
     ARGS(5),
     {value(1, "int_arg", kS | kIn, 4, 5)},
     1},
    {"ByteOrderOtherThanLOrBEnds",
     Side::kWrite,
     "%d%!oxd",
     ARGS(5),
     {value(1, "int_arg", kS | kIn, 4, 5)},
     1},
    {"ModifierNotAcceptedEnds",
     Side::kWrite,
     "%d%hs%d",
     ARGS(5),
     {value(1, "int_arg", kS | kIn, 4, 5)},
     1},
    {"ArraySizeOnStringEnds",
     Side::kWrite,
     "%d%,5s",
     ARGS(5),
     {value(1, "int_arg", kS | kIn, 4, 5)},
     1},
    {"UnknownFormatFlagEnds",
     Side::kWrite,
     "%d%@Xd",
     ARGS(5),
     {value(1, "int_arg", kS | kIn, 4, 5)},
     1},
    {"PercentAtEndEnds", Side::kWrite, "%d%", ARGS(5), {value(1, "int_arg", kS | kIn, 4, 5)}, 1},
    {"NumbersStopAt255ButArgumentsAreStillTaken",
     Side::kWrite,
     "%d%d%d",
     ARGS(1, 2, 3),
     {value(254, "int_arg", kS | kIn, 4, 1), value(255, "int_arg", kS | kIn, 4, 2)},
     3,
     254},
};

// Read rows pass addresses. In ArraySizeFromPointer, gCount (3) sizes gInts to 12 bytes.
// NumbersStopAt255 starts at 255, so only its first %d is recorded, while both are counted.
const Case kReadCases[] = {
    {"SignedBySize",
     Side::kRead,
     "%d%ld%hd",
     ARGS(&gInt, &gLong, &gShort),
     {pointer(1, "d_arg", kS | kOut, 4, &gInt), pointer(2, "d_arg_l", kS | kOut, 4, &gLong),
      pointer(3, "d_arg_s", kS | kOut, 2, &gShort)},
     3},
    {"UnsignedBySize",
     Side::kRead,
     "%i%lo%hx%X%u",
     ARGS(&gUInt, &gUInt, &gUShort, &gUInt, &gUInt),
     {pointer(1, "i_arg", kOut, 4, &gUInt), pointer(2, "o_arg_l", kOut, 4, &gUInt),
      pointer(3, "x_arg_s", kOut, 2, &gUShort), pointer(4, "x_arg", kOut, 4, &gUInt),
      pointer(5, "u_arg", kOut, 4, &gUInt)},
     5},
    {"FloatingBySize",
     Side::kRead,
     "%e%lf%LG",
     ARGS(&gFloat, &gDouble, &gLongDoubles[0]),
     {pointer(1, "e_arg", kF | kOut, 4, &gFloat), pointer(2, "f_arg", kF | kOut, 8, &gDouble),
      pointer(3, "e_arg", kF | kOut, 4, &gLongDoubles[0])},
     3},
    {"CharactersAndStrings",
     Side::kRead,
     "%c%s%t%T%R%S",
     ARGS(&gChar, gReadText, gReadText, gReadText, gReadText, gReadText),
     {pointer(1, "c_arg", kS | kOut, 1, &gChar), outArray(2, "s_arg", kS, 1, gReadText, 6, 1),
      outArray(3, "t_arg", kS, 1, gReadText, 6, 1), outArray(4, "T_arg", kS, 1, gReadText, 6, 1),
      outArray(5, "R_arg", kS, 1, gReadText, 6, 1), outArray(6, "S_arg", kS, 1, gReadText, 6, 1)},
     6},
    {"WidthFromPointerBoundsString",
     Side::kRead,
     "%#s",
     ARGS(&gWidth, gReadText),
     {pointer(1, "#arg", kS | kIn | kOut, 4, &gWidth),
      outArray(2, "s_arg", kS, 1, gReadText, 3, 1)},
     2},
    {"DigitWidthBoundsString",
     Side::kRead,
     "%4s",
     ARGS(gReadText),
     {outArray(1, "s_arg", kS, 1, gReadText, 4, 1)},
     1},
    {"ArraySizeFromPointer",
     Side::kRead,
     "%,#d",
     ARGS(&gCount, gInts),
     {pointer(1, "array_size", kS | kIn, 4, &gCount, kEntry),
      outArray(2, "d_arg", 0, 8, gInts, 12, 4)},
     2},
    {"ArraysBySize",
     Side::kRead,
     "%,3hd%,2lf%,2Le%,2lu",
     ARGS(gShorts, gDoubles, gLongDoubles, gUInts),
     {outArray(1, "d_arg_s", 0, 8, gShorts, 6, 2), outArray(2, "f_arg", 0, 8, gDoubles, 16, 8),
      outArray(3, "e_arg", 0, 8, gLongDoubles, 2 * sizeof(long double), sizeof(long double)),
      outArray(4, "u_arg_l", 0, 8, gUInts, 8, 4)},
     4},
    {"SuppressedTakesNothing", Side::kRead, "%*d", ARGS(), {}, 0},
    {"SuppressedIndirectFieldsTakeNothing",
     Side::kRead,
     "%*,#d%*#s%*[abc]%*5b%d",
     ARGS(&gInt),
     {pointer(1, "d_arg", kS | kOut, 4, &gInt)},
     1},
    {"RangeSet",
     Side::kRead,
     "%[a-z]%d",
     ARGS(gReadText, &gInt),
     {pointer(1, "[_arg", kS | kOut, 1, gReadText), pointer(2, "d_arg", kS | kOut, 4, &gInt)},
     2},
    {"SetWithLeadingBracket",
     Side::kRead,
     "%[]x]%d",
     ARGS(gReadText, &gInt),
     {pointer(1, "[_arg", kS | kOut, 1, gReadText), pointer(2, "d_arg", kS | kOut, 4, &gInt)},
     2},
    {"NegatedSetWithLeadingBracket",
     Side::kRead,
     "%[^]a-]%d",
     ARGS(gReadText, &gInt),
     {pointer(1, "[_arg", kS | kOut, 1, gReadText), pointer(2, "d_arg", kS | kOut, 4, &gInt)},
     2},
    {"UnclosedSetEnds",
     Side::kRead,
     "%d%[abc",
     ARGS(&gInt),
     {pointer(1, "d_arg", kS | kOut, 4, &gInt)},
     1},
    {"CountAndValue",
     Side::kRead,
     "%n%F",
     ARGS(&gCount, 0xCAFEu),
     {outArray(1, "n_arg", kS, 4, &gCount, 4, 4), value(2, "F_arg", kOut, 4, 0xCAFE, kBoth)},
     2},
    {"ByteBlock",
     Side::kRead,
     "%5b",
     ARGS(gBlock),
     {outArray(1, "488byte_arg", 0, 8, gBlock, 5, 1)},
     1},
    {"LongBlockSizedThroughPointer",
     Side::kRead,
     "%#lb",
     ARGS(&gBlockCount, gBlock),
     {pointer(1, "#arg", kS | kIn | kOut, 4, &gBlockCount),
      outArray(2, "488long_arg", 0, 8, gBlock, 12, 4)},
     2},
    {"BlocksByModifierAndByteOrder",
     Side::kRead,
     "%4!olwy%2!obZy%#!olzb",
     ARGS(gBlock, gBlock, &gBlockCount, gBlock),
     {outArray(1, "488word_arg", 0, 8, gBlock, 8, 2),
      outArray(2, "488double_arg", 0, 8, gBlock, 16, 8),
      pointer(3, "#arg", kS | kIn | kOut, 4, &gBlockCount),
      outArray(4, "488float_arg", 0, 8, gBlock, 12, 4)},
     4},
    {"DoubledPercent",
     Side::kRead,
     "%d%%%d",
     ARGS(&gInt, &gInt),
     {pointer(1, "d_arg", kS | kOut, 4, &gInt), pointer(2, "d_arg", kS | kOut, 4, &gInt)},
     2},
    {"BinaryOnlyWrittenEnds",
     Side::kRead,
     "%d%5B",
     ARGS(&gInt),
     {pointer(1, "d_arg", kS | kOut, 4, &gInt)},
     1},
    {"PrecisionEnds",
     Side::kRead,
     "%d%.2f",
     ARGS(&gInt),
     {pointer(1, "d_arg", kS | kOut, 4, &gInt)},
     1},
    {"NumbersStopAt255",
     Side::kRead,
     "%d%d",
     ARGS(&gInt, &gInt),
     {pointer(255, "d_arg", kS | kOut, 4, &gInt)},
     2,
     255},
};

// The write half %*d takes the width and the value as 3 and 4, so it returns 5. The read half %d%s
// then records 5 and 6, four arguments in all.
const Case kQueryCases[] = {
    {"ReadSideNumberedAfterWriteSide",
     Side::kQuery,
     "%*d",
     ARGS(2, 5, &gInt, gReadText),
     {value(3, "width_modifier", kS | kIn, 4, 2), value(4, "int_arg", kS | kIn, 4, 5),
      pointer(5, "d_arg", kS | kOut, 4, &gInt), outArray(6, "s_arg", kS, 1, gReadText, 6, 1)},
     4,
     3,
     "%d%s"},
};

// The label becomes the test name, so labels must be unique within one instantiation; ByteBlock
// repeats only across Write and Read.
std::string caseName(const testing::TestParamInfo<Case>& info) { return info.param.label; }

INSTANTIATE_TEST_SUITE_P(Write, TraceFmtTest, testing::ValuesIn(kWriteCases), caseName);
INSTANTIATE_TEST_SUITE_P(Read, TraceFmtTest, testing::ValuesIn(kReadCases), caseName);
INSTANTIATE_TEST_SUITE_P(Query, TraceFmtTest, testing::ValuesIn(kQueryCases), caseName);

// The formatter fills the read arguments between the two packets: the return
// packet shows what it stored, the entry packet what was there before.
TEST(TraceFmtPhases, ReadValuesAreThoseOnReturn) {
  TraceFmt trace;
  int32_t number = 1;
  // Empty on entry, so the entry packet's string record has no data; after "set" is stored, the
  // return record holds its 3 bytes.
  char text[8] = "";
  std::vector<DecodedParam> got[2];
  // Between the passes the loop stores what a formatter would, so the return pass (enter 0) sees
  // 77 and "set" while the entry pass saw 1 and "".
  for (uint32_t enter : {1u, 0u}) {
    trace.startPacket(0, "VISA");
    Scan s{&trace, Side::kRead, enter, 1, nullptr};
    run(&s, "%d%s", &number, text, kTailLong, kTailDouble);
    EXPECT_TRUE(s.tailIntact);
    // Indexed by enter: got[1] is the entry packet, got[0] the return packet.
    got[enter] = tracetest::decodeParams(trace.packet() + 4, trace.packet() + trace.packetLength());
    number = 77;
    std::strcpy(text, "set");
  }
  ASSERT_EQ(2u, got[1].size());
  ASSERT_EQ(2u, got[0].size());
  EXPECT_EQ(1u, got[1][0].value);
  EXPECT_EQ(77u, got[0][0].value);
  EXPECT_FALSE(got[1][1].hasData);
  ASSERT_TRUE(got[0][1].hasData);
  EXPECT_EQ(std::vector<uint8_t>({'s', 'e', 't'}), got[0][1].data);
}

// A format that runs into an unreadable page is scanned as far as it can be
// read; one that starts there is not scanned at all.
TEST(TraceFmtPhases, FormatEndingAtUnreadablePage) {
  const size_t page = static_cast<size_t>(getpagesize());
  // Two pages: the first stays readable and the second is made inaccessible, so a scan reading
  // past the first page would fault.
  auto* pages = static_cast<char*>(
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(MAP_FAILED, pages);
  ASSERT_EQ(0, mprotect(pages + page, page, PROT_NONE));
  const char tail[] = "%d%d%";  // no NUL before the unreadable page
  // Places the five format bytes so the last '%' is the final readable byte, with no terminator
  // before the boundary.
  char* format = pages + page - (sizeof tail - 1);
  std::memcpy(format, tail, sizeof tail - 1);

  struct Row {
    const char* format;
    uint8_t next;
  };
  // The first row's two %d take 8 and 9 and stop at the boundary, so next is 3. The second row
  // starts on the unreadable page, so nothing is taken and next stays 1.
  for (const Row& row : {Row{format, 3}, Row{pages + page, 1}}) {
    TraceFmt trace;
    trace.startPacket(0, "VISA");
    Scan s{&trace, Side::kWrite, 1, 1, nullptr};
    // Each row passes only the arguments its format consumes, so the tail check holds only if the
    // scan stopped where expected.
    if (row.next == 3) {
      run(&s, row.format, 8, 9, kTailLong, kTailDouble);
    } else {
      run(&s, row.format, kTailLong, kTailDouble);
    }
    EXPECT_TRUE(s.tailIntact);
    EXPECT_EQ(row.next, s.next);
    std::vector<DecodedParam> got =
        tracetest::decodeParams(trace.packet() + 4, trace.packet() + trace.packetLength());
    ASSERT_EQ(row.next - 1u, got.size());
    // The recorded values are the arguments passed in order: 8, then 9.
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(8 + i, got[i].value);
  }
  munmap(pages, 2 * page);
}

}  // namespace
