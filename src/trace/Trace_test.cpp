// Trace packets against a private cvvisad and a real trace control block:
// the bytes of each record at its offsets, what a parameter records in which
// phase, the limits of the buffer, unreadable caller memory, the message
// that send hands to the trace pipe, and the dumps.
#include "trace/Trace.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "os/NkoClient.h"
#include "platform/win32.h"
#include "support/child_process.h"
#include "support/daemon_fixture.h"
#include "trace/EventTranslator.h"
#include "trace/SharedTimer.h"
#include "trace/TracePipe.h"
#include "trace/TraceStatus.h"
#include "trace/trace_test_util.h"

namespace {

// Test environment registered once for the whole binary: SetUp starts the daemon process and opens
// the trace control block before any test runs, and TearDown releases the trace pipe and the
// shared memory before it stops the daemon. Many tests write straight into the control block
// through setMaxArraySize, so they depend on the block being open.
class TraceEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    // A failed ASSERT returns from SetUp at once, so the control block is not opened when the
    // daemon did not start.
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(TraceStatus::ensureOpen());
  }
  void TearDown() override {
    // Release happens in the reverse of setup order: the pipe instance first, then the shared
    // memory, and only then the daemon is stopped. The daemon's exit status is expected to be 0.
    TracePipe::destroyInstance();
    TraceStatus::closeSharedMemory();
    EXPECT_EQ(0, daemon.stop());
  }
  cvtest::DaemonProcess daemon;
};
// The registration runs during static initialisation, so gtest runs this environment before the
// first test. The const pointer only gives the call a place at namespace scope.
testing::Environment* const environment = testing::AddGlobalTestEnvironment(new TraceEnvironment);

// Every record carries this word four bytes after its start. Expected writes it, and the magic
// test compares it record by record.
constexpr uint32_t kMagic = tracetest::RecordBytes::kMagic;
// Both records() and Expected start walking or writing at this offset, so record offsets match
// between them.
constexpr size_t kFirstRecord = 4;  // after the length word

// Writes the shared block directly. Each Trace made afterwards reads its array limit from it.
// Tests that change the value put 32 back at their end.
void setMaxArraySize(uint32_t value) { TraceStatus::block()->maxArraySize = value; }

// Reads a field through memcpy because record fields sit at odd offsets such as 143 and 147, where
// a plain typed load would be unaligned.
template <typename T>
T get(const uint8_t* bytes, size_t at) {
  T value;
  std::memcpy(&value, bytes + at, sizeof value);
  return value;
}

// One record found by records(): its offset in the packet, the length word at +0 and the type word
// at +8.
struct Record {
  size_t at;
  uint32_t length;
  uint32_t type;
};

// The records of the packet so far, by their lengths.
std::vector<Record> records(const Trace& t) {
  // The packet is walked by record lengths. Example: a 76-byte name record followed by a 155-byte
  // parameter record gives offsets 4 and 80, and the walk stops at 235, the packet length.
  std::vector<Record> out;
  size_t at = kFirstRecord;
  // A record header needs 12 bytes: length, magic and type.
  while (at + 12 <= t.packetLength()) {
    Record r{at, get<uint32_t>(t.packet(), at), get<uint32_t>(t.packet(), at + 8)};
    // A length below 12 would make the walk stand still or step inside its own header. A length
    // past the end would make it read outside the packet. Either case fails the test and ends the
    // walk.
    if (r.length < 12 || at + r.length > t.packetLength()) {
      ADD_FAILURE() << "record at " << at << " has length " << r.length;
      break;
    }
    out.push_back(r);
    at += r.length;
  }
  return out;
}

// Expected packet bytes, written field by field at the record offsets.
class Expected : public tracetest::RecordBytes {
 public:
  // Starts writing after the length word. The word itself is filled in only by finished().
  Expected() : RecordBytes(kFirstRecord) {}
  // Lays out a parameter record of 155 bytes and type 4. It holds the size at +12, the number at
  // +13, a 64-byte name field at +14, a 64-byte symbolic-name field at +78, flags at +142, a
  // 32-bit pointer at +143 and an 8-byte value at +147, which ends exactly at 155.
  void var(uint8_t size, uint8_t number, const char* name, const char* symName, uint8_t flags,
           const void* pointer, uint64_t value) {
    size_t at = record(155, 4);
    put(at + 12, size);
    put(at + 13, number);
    text(at + 14, name);
    text(at + 78, symName);
    put(at + 142, flags);
    // Only the low 32 bits of the caller's pointer are kept in the record.
    put(at + 143, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer)));
    put(at + 147, value);
  }
  // Lays out a data record of type 5: a 19-byte header followed by the bytes. It holds the number
  // at +12, a 2-byte element size at +13 and a 4-byte byte count at +15. Five bytes of data give a
  // length of 24.
  void data(uint8_t number, uint16_t elementSize, const void* data, uint32_t size) {
    size_t at = record(19 + size, 5);
    put(at + 12, number);
    put(at + 13, elementSize);
    put(at + 15, size);
    std::memcpy(&bytes_[at + 19], data, size);
  }
  // The length word, as send writes it.
  std::vector<uint8_t> finished() {
    // The length word counts the whole packet, itself included. The pipe test checks send against
    // the same rule.
    put(0, static_cast<uint32_t>(bytes_.size()));
    return bytes_;
  }
};

// The executable's file name, read through /proc/self/exe. Enter records, dumps and the pipe
// message carry it.
std::string programName() {
  return std::filesystem::read_symlink("/proc/self/exe").filename().string();
}

// Where two byte strings first differ, for a readable failure.
std::string firstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  // Only the shared prefix is compared. When that prefix matches, the sizes are reported instead.
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    if (a[i] != b[i]) {
      return "offset " + std::to_string(i) + ": " + std::to_string(a[i]) + " vs " +
             std::to_string(b[i]);
    }
  }
  return "sizes " + std::to_string(a.size()) + " vs " + std::to_string(b.size());
}

// Copies the packet so it can be compared whole with operator==.
std::vector<uint8_t> packetBytes(const Trace& t) {
  return std::vector<uint8_t>(t.packet(), t.packet() + t.packetLength());
}

// Flags of a parameter record.
constexpr uint8_t kSigned = 0x01, kPointer = 0x02, kArray = 0x04, kFloat = 0x08, kOnEnter = 0x10,
                  kIn = 0x20, kOut = 0x40, kRet = 0x80;

// The enter and leave packets of a viWrite, every byte where it belongs.
TEST(TracePackets, EnterAndLeaveByteForByte) {
  // A limit of 32 lets the 5-byte buf be recorded in full.
  setMaxArraySize(32);
  Trace t;
  uint8_t buf[5] = {'*', 'I', 'D', 'N', '?'};
  uint32_t retCnt = 0xA1B2C3D4;

  // Writes the 76-byte name record of type 1. The enter record follows it.
  t.startPacket(0, "VISA");
  int64_t before = 0;
  // nowNanoSecs returns one clock and writes another through its argument. The reading taken
  // before and the one taken after functionEnter bound the counter stamped into the enter record.
  SharedTimer::nowNanoSecs(&before);
  t.functionEnter("viWrite", 4, "GPIB0::7::INSTR");
  int64_t after = 0;
  // The difference between the two clocks, taken just after the enter, must equal the record's
  // timeStamp minus its perfCount.
  int64_t offset = SharedTimer::nowNanoSecs(&after) - after;
  // On entry a return value has no meaning yet, so the expected record keeps value 0 and drops
  // "VI_SUCCESS".
  t.longParam(1, kDirReturn, 0, "status", 0, "VI_SUCCESS");
  t.ulongParam(1, kDirIn, 1, "vi", 0x01020304, "vi-name");
  t.uint8ArrayParam(1, kDirIn, 2, "buf", buf, 5);
  t.ulongParam(1, kDirIn, 3, "cnt", 5, nullptr);
  // On entry an out pointer's symbolic name is dropped, but the value it points to, 0xA1B2C3D4, is
  // still read and recorded.
  t.ulongPtrParam(1, kDirOut, 4, "retCnt", &retCnt, "ignored on entry");
  t.send();

  // The stamps come from the clock; they are checked, then taken over.
  const size_t enterAt = kFirstRecord + 76;
  // Both stamps depend on the clock, so they are read back from the packet and checked against the
  // bounds before being written into the expected bytes.
  int64_t timeStamp = get<int64_t>(t.packet(), enterAt + 20);
  int64_t perfCount = get<int64_t>(t.packet(), enterAt + 229);
  EXPECT_LE(before, perfCount);
  EXPECT_LE(perfCount, after);
  EXPECT_EQ(offset, timeStamp - perfCount);

  Expected e;
  size_t at = e.record(76, 1);
  e.text(at + 12, "VISA");
  // Enter record layout, 237 bytes of type 2: pid at +12, tid at +16, timeStamp at +20, the
  // counter unit at +28, program name at +36, the number passed to functionEnter at +100, function
  // name at +101, device name at +165 and perfCount at +229.
  at = e.record(237, 2);
  e.put(at + 12, static_cast<uint32_t>(getpid()));
  e.put(at + 16, static_cast<uint32_t>(gettid()));
  e.put(at + 20, timeStamp);
  e.put(at + 28, int64_t{1});  // the counter counts nanoseconds
  e.text(at + 36, programName());
  e.put(at + 100, uint8_t{4});
  e.text(at + 101, "viWrite");
  e.text(at + 165, "GPIB0::7::INSTR");
  e.put(at + 229, perfCount);
  e.var(4, 0, "status", "", kSigned | kOnEnter | kRet, nullptr, 0);
  e.var(4, 1, "vi", "vi-name", kOnEnter | kIn, nullptr, 0x01020304);
  // An array record's value field holds its first element, here '*', and its pointer field holds
  // the array's address.
  e.var(1, 2, "buf", "", kPointer | kArray | kOnEnter | kIn, buf, '*');
  // An input array's data record follows its own parameter record directly, before the next
  // parameter.
  e.data(2, 1, buf, 5);
  e.var(4, 3, "cnt", "", kOnEnter | kIn, nullptr, 5);
  e.var(4, 4, "retCnt", "", kPointer | kOnEnter | kOut, &retCnt, 0xA1B2C3D4);
  std::vector<uint8_t> expected = e.finished();
  std::vector<uint8_t> actual = packetBytes(t);
  EXPECT_EQ(expected, actual) << firstDifference(expected, actual);

  // Changed before the leave, so the leave record must show the value at leave time.
  retCnt = 5;
  t.startPacket(0, "VISA");
  // A null device name makes the leave record take the device name from the enter record kept by
  // this Trace.
  t.functionLeave(-1, 0xBFFF0015, "VI_ERROR_TMO", nullptr);
  t.longParam(0, kDirReturn, 0, "status", static_cast<int32_t>(0xBFFF0015), "VI_ERROR_TMO");
  // An input array on leave records its parameter but no data.
  t.uint8ArrayParam(0, kDirIn, 2, "buf", buf, 5);
  t.ulongPtrParam(0, kDirOut, 4, "retCnt", &retCnt, "five");
  t.send();

  const size_t leaveAt = kFirstRecord + 76;
  // The elapsed time cannot be predicted, so it is only checked to be non-negative and then taken
  // over.
  int64_t elapsed = get<int64_t>(t.packet(), leaveAt + 28);
  EXPECT_GE(elapsed, 0);

  Expected l;
  at = l.record(76, 1);
  l.text(at + 12, "VISA");
  // Leave record layout, 178 bytes of type 3: pid, tid and timeStamp at +12, +16 and +20, the
  // elapsed time at +28, the enter's number at +36, the signed first argument of functionLeave at
  // +37, the status at +38, its name at +42, the device name at +106 and the enter's perfCount at
  // +170.
  at = l.record(178, 3);
  l.put(at + 12, static_cast<uint32_t>(getpid()));
  l.put(at + 16, static_cast<uint32_t>(gettid()));
  l.put(at + 20, timeStamp);
  l.put(at + 28, elapsed);
  l.put(at + 36, uint8_t{4});
  l.put(at + 37, int8_t{-1});
  l.put(at + 38, uint32_t{0xBFFF0015});
  l.text(at + 42, "VI_ERROR_TMO");
  l.text(at + 106, "GPIB0::7::INSTR");
  l.put(at + 170, perfCount);
  // The signed status fills only the low four bytes of the value field, so the field reads
  // 0x00000000BFFF0015 rather than a sign-extended value.
  l.var(4, 0, "status", "VI_ERROR_TMO", kSigned | kRet, nullptr, 0xBFFF0015);
  l.var(1, 2, "buf", "", kPointer | kArray | kIn, buf, '*');
  l.var(4, 4, "retCnt", "five", kPointer | kOut, &retCnt, 5);
  expected = l.finished();
  actual = packetBytes(t);
  EXPECT_EQ(expected, actual) << firstDifference(expected, actual);
}

TEST(TracePackets, EveryRecordCarriesTheMagicAndTheNameComesFirst) {
  setMaxArraySize(32);
  Trace t;
  uint16_t words[3] = {1, 2, 3};
  // Runs the enter phase first, then the leave phase, on the same Trace.
  for (uint32_t enter : {1u, 0u}) {
    t.startPacket(0, "VISA");
    if (enter) {
      t.functionEnter("viMoveIn16", 5, "PXI0::1::INSTR");
    } else {
      t.functionLeave(0, 0, "VI_SUCCESS", "");
    }
    t.longParam(enter, kDirReturn, 0, "status", 0, nullptr);
    // An output array gets a data record only on leave. That is why the enter packet has four
    // records and the leave packet five.
    t.uint16ArrayParam(enter, kDirOut, 5, "buf", words, sizeof words);
    std::vector<Record> r = records(t);
    ASSERT_EQ(enter ? 4u : 5u, r.size());
    EXPECT_EQ(1u, r[0].type);
    // The name record's text starts at +12.
    EXPECT_EQ("VISA", std::string(reinterpret_cast<const char*>(t.packet()) + r[0].at + 12));
    EXPECT_EQ(enter ? 2u : 3u, r[1].type);
    for (const Record& rec : r) EXPECT_EQ(kMagic, get<uint32_t>(t.packet(), rec.at + 4));
  }
}

// An array's data follows its record only in the phase where the caller's
// memory holds what the parameter means; the array flag marks every array
// of some length.
TEST(TracePackets, ArrayDataByPhaseAndDirection) {
  setMaxArraySize(32);
  struct Case {
    uint32_t enter;
    uint32_t direction;
    uint32_t byteCount;
    bool null;
    bool arrayFlag;
    bool data;
  };
  // The table encodes the rule. Data is recorded on entry for In and InOut, and on leave for Out,
  // InOut and Return. A zero count clears the array flag and records no data. A null array keeps
  // the flag but records no data.
  const Case cases[] = {
      {1, kDirOut, 4, false, true, false},    {0, kDirOut, 4, false, true, true},
      {1, kDirIn, 4, false, true, true},      {0, kDirIn, 4, false, true, false},
      {1, kDirInOut, 4, false, true, true},   {0, kDirInOut, 4, false, true, true},
      {1, kDirReturn, 4, false, true, false}, {0, kDirReturn, 4, false, true, true},
      {1, kDirIn, 0, false, false, false},    {0, kDirOut, 0, false, false, false},
      {1, kDirIn, 4, true, true, false},      {0, kDirOut, 4, true, true, false},
  };
  uint8_t bytes[4] = {9, 8, 7, 6};
  for (const Case& c : cases) {
    SCOPED_TRACE("enter " + std::to_string(c.enter) + ", direction " + std::to_string(c.direction) +
                 ", " + std::to_string(c.byteCount) + " bytes" + (c.null ? ", null" : ""));
    Trace t;
    t.startPacket(0, "");
    t.uint8ArrayParam(c.enter, c.direction, 3, "a", c.null ? nullptr : bytes, c.byteCount);
    std::vector<Record> r = records(t);
    ASSERT_EQ(c.data ? 2u : 1u, r.size());
    // Flags sit at +142 of the parameter record.
    uint8_t flags = get<uint8_t>(t.packet(), r[0].at + 142);
    EXPECT_EQ(c.arrayFlag, (flags & kArray) != 0);
    // The pointer flag is set for every array writer call, even when the array is null or its
    // count is zero.
    EXPECT_TRUE(flags & kPointer);
    if (c.data) {
      EXPECT_EQ(5u, r[1].type);
      // A 19-byte header plus the 4 bytes of data.
      EXPECT_EQ(19u + 4, r[1].length);
      EXPECT_EQ(0, std::memcmp(bytes, t.packet() + r[1].at + 19, 4));
    }
  }
}

// The control block's maxArraySize bounds the bytes recorded, and the buffer
// is sized to hold them; the block is public, so any value is cut to 262144.
TEST(TracePackets, ArrayBytesFollowTheControlBlockLimit) {
  struct Case {
    uint32_t configured;
    uint32_t arrayBytes;
    uint32_t limit;
    uint32_t recorded;  // UINT32_MAX: no data record
  };
  // A limit of 0 records no data at all. Any value above 262144, 0xFFFFFFFF included, is treated
  // as 262144.
  const Case cases[] = {
      {32, 100, 32, 32},
      {32, 20, 32, 20},
      {0, 100, 0, UINT32_MAX},
      {262144, 300000, 262144, 262144},
      {0xFFFFFFFF, 300000, 262144, 262144},
  };
  std::vector<uint8_t> array(300000);
  // Bytes follow the pattern i*7, so data copied from a wrong offset would fail the memcmp.
  for (size_t i = 0; i < array.size(); ++i) array[i] = static_cast<uint8_t>(i * 7);
  for (const Case& c : cases) {
    SCOPED_TRACE("maxArraySize " + std::to_string(c.configured) + ", " +
                 std::to_string(c.arrayBytes) + " bytes");
    setMaxArraySize(c.configured);
    // The Trace is made after the limit is set, so its arrayBytesLimit reflects the new value.
    Trace t;
    EXPECT_EQ(c.limit, t.arrayBytesLimit());
    t.startPacket(0, "VISA");
    t.uint8ArrayParam(1, kDirIn, 1, "buf", array.data(), c.arrayBytes);
    std::vector<Record> r = records(t);
    if (c.recorded == UINT32_MAX) {
      // Only the name record and the parameter record remain.
      EXPECT_EQ(2u, r.size());
      continue;
    }
    ASSERT_EQ(3u, r.size());
    EXPECT_EQ(19 + c.recorded, r[2].length);
    // The byte-count field holds the number of bytes recorded, not the caller's count.
    EXPECT_EQ(c.recorded, get<uint32_t>(t.packet(), r[2].at + 15));
    EXPECT_EQ(0, std::memcmp(array.data(), t.packet() + r[2].at + 19, c.recorded));
  }
  // Restores the limit that the other tests assume.
  setMaxArraySize(32);
}

// Without a control block the limit is 1024 bytes.
CVTEST_CHILD(withoutControlBlock) {
  // Runs in a child process with its runtime directory pointed at a scratch path where no daemon
  // answers. No control block opens there, and the parent's open block and environment stay
  // untouched.
  std::string dir = cvtest::scratchDir() + "/no-daemon";
  setenv("CVVISA_RUNTIME_DIR", dir.c_str(), 1);
  NkoSetRetryDelayForTesting(0);
  Trace t;
  CHILD_CHECK(TraceStatus::block() == nullptr);
  CHILD_CHECK(t.arrayBytesLimit() == 1024);
  std::vector<uint8_t> array(2000, 0x5A);
  t.startPacket(0, "VISA");
  t.uint8ArrayParam(1, kDirIn, 1, "buf", array.data(), 2000);
  // The packet holds the length word, the name record, one parameter record and a data record of
  // 19 + 1024 bytes, which is 1278 bytes in all.
  CHILD_CHECK(t.packetLength() == 4 + 76 + 155 + 19 + 1024);
  return 0;
}

TEST(TracePackets, WithoutControlBlockTheLimitIs1024) {
  // Passes when the child exits with 0, meaning every CHILD_CHECK held.
  EXPECT_EQ(0, cvtest::waitChild(cvtest::spawnChild("withoutControlBlock"), 60000));
}

// The symbolic name is kept with a value that means something in its phase.
TEST(TracePackets, SymbolicNameByPhase) {
  struct Case {
    uint32_t enter;
    uint32_t direction;
    bool kept;
  };
  // The symbolic name is kept on entry for In and InOut, and on leave for Return, Out and InOut. A
  // plain value and a pointed-to value follow the same rule.
  const Case cases[] = {
      {1, kDirReturn, false}, {1, kDirIn, true},  {1, kDirOut, false}, {1, kDirInOut, true},
      {0, kDirReturn, true},  {0, kDirIn, false}, {0, kDirOut, true},  {0, kDirInOut, true},
  };
  uint16_t value = 7;
  for (const Case& c : cases) {
    SCOPED_TRACE("enter " + std::to_string(c.enter) + ", direction " + std::to_string(c.direction));
    Trace t;
    t.startPacket(0, "");
    t.uint16Param(c.enter, c.direction, 1, "v", 7, "SEVEN");
    t.uint16PtrParam(c.enter, c.direction, 2, "p", &value, "SEVEN");
    std::vector<Record> r = records(t);
    ASSERT_EQ(2u, r.size());
    for (const Record& rec : r) {
      EXPECT_EQ(c.kept ? "SEVEN" : "",
                std::string(reinterpret_cast<const char*>(t.packet()) + rec.at + 78));
      uint8_t flags = get<uint8_t>(t.packet(), rec.at + 142);
      // The on-enter flag follows the phase argument for both writers.
      EXPECT_EQ(c.enter != 0, (flags & kOnEnter) != 0);
    }
  }
}

// Each typed writer: the size, sign and floating flags of its type, and the
// value, pointed-to value or array it records.
TEST(TracePackets, TypedWritersRecordTheirType) {
  setMaxArraySize(32);
  // Copies the value's raw bytes into a zeroed 64-bit word, so signed values are not
  // sign-extended. For example, int8 -2 gives 0xFE.
  auto bits = [](auto v) {
    uint64_t out = 0;
    std::memcpy(&out, &v, sizeof v);
    return out;
  };
  const int8_t i8 = -2;
  const int16_t i16 = -300;
  const int32_t i32 = -70000;
  const int64_t i64 = -5000000000;
  const uint8_t u8 = 200;
  const uint16_t u16 = 60000;
  const uint32_t u32 = 4000000000;
  const uint64_t u64 = 0x0102030405060708;
  const float f32 = 1.5f;
  const double f64 = -2.25;
  // Only the first nine bytes are non-zero. The rest are zero-initialised.
  const uint8_t raw[24] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  using Write = std::function<void(Trace&)>;
  struct Case {
    const char* writer;
    Write write;
    uint8_t size;
    uint8_t typeFlags;  // sign, float, pointer, array
    uint64_t value;
    uint16_t elementSize;  // 0: no data record
    const void* data;
    uint32_t dataBytes;
  };
  // Every case writes an input on entry, so each record's flags are the type flags plus kOnEnter
  // and kIn, and every array case has its data recorded.
  const uint32_t in = kDirIn;
  const Case cases[] = {
      {"float64ArrayParam", [&](Trace& t) { t.float64ArrayParam(1, in, 1, "x", &f64, 8); }, 8,
       kSigned | kFloat | kPointer | kArray, bits(f64), 8, &f64, 8},
      {"float32ArrayParam", [&](Trace& t) { t.float32ArrayParam(1, in, 1, "x", &f32, 4); }, 4,
       kSigned | kFloat | kPointer | kArray, bits(f32), 4, &f32, 4},
      {"uint64PtrParam2", [&](Trace& t) { t.uint64PtrParam2(1, in, 1, "x", &u64, nullptr); }, 8,
       kPointer, u64, 0, nullptr, 0},
      {"float64PtrParam", [&](Trace& t) { t.float64PtrParam(1, in, 1, "x", &f64, nullptr); }, 8,
       kSigned | kFloat | kPointer, bits(f64), 0, nullptr, 0},
      {"float32PtrParam", [&](Trace& t) { t.float32PtrParam(1, in, 1, "x", &f32, nullptr); }, 4,
       kSigned | kFloat | kPointer, bits(f32), 0, nullptr, 0},
      {"float64Param", [&](Trace& t) { t.float64Param(1, in, 1, "x", f64, nullptr); }, 8,
       kSigned | kFloat, bits(f64), 0, nullptr, 0},
      {"float32Param", [&](Trace& t) { t.float32Param(1, in, 1, "x", f32, nullptr); }, 4,
       kSigned | kFloat, bits(f32), 0, nullptr, 0},
      {"int64ArrayParam", [&](Trace& t) { t.int64ArrayParam(1, in, 1, "x", &i64, 8); }, 8,
       kSigned | kPointer | kArray, bits(i64), 8, &i64, 8},
      {"longArrayParam", [&](Trace& t) { t.longArrayParam(1, in, 1, "x", &i32, 4); }, 4,
       kSigned | kPointer | kArray, bits(i32), 4, &i32, 4},
      {"int16ArrayParam", [&](Trace& t) { t.int16ArrayParam(1, in, 1, "x", &i16, 2); }, 2,
       kSigned | kPointer | kArray, bits(i16), 2, &i16, 2},
      {"int8ArrayParam", [&](Trace& t) { t.int8ArrayParam(1, in, 1, "x", &i8, 1); }, 1,
       kSigned | kPointer | kArray, bits(i8), 1, &i8, 1},
      {"intArrayParam", [&](Trace& t) { t.intArrayParam(1, in, 1, "x", &i32, 4); }, 4,
       kSigned | kPointer | kArray, bits(i32), 4, &i32, 4},
      {"int64PtrParam", [&](Trace& t) { t.int64PtrParam(1, in, 1, "x", &i64, nullptr); }, 8,
       kSigned | kPointer, bits(i64), 0, nullptr, 0},
      {"longPtrParam", [&](Trace& t) { t.longPtrParam(1, in, 1, "x", &i32, nullptr); }, 4,
       kSigned | kPointer, bits(i32), 0, nullptr, 0},
      {"int16PtrParam", [&](Trace& t) { t.int16PtrParam(1, in, 1, "x", &i16, nullptr); }, 2,
       kSigned | kPointer, bits(i16), 0, nullptr, 0},
      {"int8PtrParam", [&](Trace& t) { t.int8PtrParam(1, in, 1, "x", &i8, nullptr); }, 1,
       kSigned | kPointer, bits(i8), 0, nullptr, 0},
      {"intPtrParam", [&](Trace& t) { t.intPtrParam(1, in, 1, "x", &i32, nullptr); }, 4,
       kSigned | kPointer, bits(i32), 0, nullptr, 0},
      {"int64Param", [&](Trace& t) { t.int64Param(1, in, 1, "x", i64, nullptr); }, 8, kSigned,
       bits(i64), 0, nullptr, 0},
      {"longParam", [&](Trace& t) { t.longParam(1, in, 1, "x", i32, nullptr); }, 4, kSigned,
       bits(i32), 0, nullptr, 0},
      {"int16Param", [&](Trace& t) { t.int16Param(1, in, 1, "x", i16, nullptr); }, 2, kSigned,
       bits(i16), 0, nullptr, 0},
      {"int8Param", [&](Trace& t) { t.int8Param(1, in, 1, "x", i8, nullptr); }, 1, kSigned,
       bits(i8), 0, nullptr, 0},
      {"intParam", [&](Trace& t) { t.intParam(1, in, 1, "x", i32, nullptr); }, 4, kSigned,
       bits(i32), 0, nullptr, 0},
      {"uint64ArrayParam", [&](Trace& t) { t.uint64ArrayParam(1, in, 1, "x", &u64, 8); }, 8,
       kPointer | kArray, u64, 8, &u64, 8},
      {"ulongArrayParam", [&](Trace& t) { t.ulongArrayParam(1, in, 1, "x", &u32, 4); }, 4,
       kPointer | kArray, u32, 4, &u32, 4},
      {"uint16ArrayParam", [&](Trace& t) { t.uint16ArrayParam(1, in, 1, "x", &u16, 2); }, 2,
       kPointer | kArray, u16, 2, &u16, 2},
      {"uint8ArrayParam", [&](Trace& t) { t.uint8ArrayParam(1, in, 1, "x", &u8, 1); }, 1,
       kPointer | kArray, u8, 1, &u8, 1},
      {"uintArrayParam", [&](Trace& t) { t.uintArrayParam(1, in, 1, "x", &u32, 4); }, 4,
       kPointer | kArray, u32, 4, &u32, 4},
      {"uint64PtrParam", [&](Trace& t) { t.uint64PtrParam(1, in, 1, "x", &u64, nullptr); }, 8,
       kPointer, u64, 0, nullptr, 0},
      {"ulongPtrParam", [&](Trace& t) { t.ulongPtrParam(1, in, 1, "x", &u32, nullptr); }, 4,
       kPointer, u32, 0, nullptr, 0},
      {"uint16PtrParam", [&](Trace& t) { t.uint16PtrParam(1, in, 1, "x", &u16, nullptr); }, 2,
       kPointer, u16, 0, nullptr, 0},
      {"uint8PtrParam", [&](Trace& t) { t.uint8PtrParam(1, in, 1, "x", &u8, nullptr); }, 1,
       kPointer, u8, 0, nullptr, 0},
      {"uintPtrParam", [&](Trace& t) { t.uintPtrParam(1, in, 1, "x", &u32, nullptr); }, 4, kPointer,
       u32, 0, nullptr, 0},
      {"uint64Param", [&](Trace& t) { t.uint64Param(1, in, 1, "x", u64, nullptr); }, 8, 0, u64, 0,
       nullptr, 0},
      {"ulongParam", [&](Trace& t) { t.ulongParam(1, in, 1, "x", u32, nullptr); }, 4, 0, u32, 0,
       nullptr, 0},
      {"uint16Param", [&](Trace& t) { t.uint16Param(1, in, 1, "x", u16, nullptr); }, 2, 0, u16, 0,
       nullptr, 0},
      {"uint8Param", [&](Trace& t) { t.uint8Param(1, in, 1, "x", u8, nullptr); }, 1, 0, u8, 0,
       nullptr, 0},
      {"uintParam", [&](Trace& t) { t.uintParam(1, in, 1, "x", u32, nullptr); }, 4, 0, u32, 0,
       nullptr, 0},
      // The element size is the caller's; the record says an 8-byte pointer.
      {"arrayParam", [&](Trace& t) { t.arrayParam(1, in, 1, "x", raw, 24, 24); }, 8,
       kPointer | kArray, 0x0807060504030201, 24, raw, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.writer);
    Trace t;
    t.startPacket(0, "");
    c.write(t);
    std::vector<Record> r = records(t);
    // An element size of 0 in the table means only the parameter record is expected.
    ASSERT_EQ(c.elementSize ? 2u : 1u, r.size());
    EXPECT_EQ(c.size, get<uint8_t>(t.packet(), r[0].at + 12));
    EXPECT_EQ(c.typeFlags | kOnEnter | kIn, get<uint8_t>(t.packet(), r[0].at + 142));
    EXPECT_EQ(c.value, get<uint64_t>(t.packet(), r[0].at + 147));
    if (c.elementSize) {
      EXPECT_EQ(c.elementSize, get<uint16_t>(t.packet(), r[1].at + 13));
      EXPECT_EQ(c.dataBytes, get<uint32_t>(t.packet(), r[1].at + 15));
      EXPECT_EQ(0, std::memcmp(c.data, t.packet() + r[1].at + 19, c.dataBytes));
    }
  }
}

// The per-function writers call the operations by their place in the
// virtual table. Under the Itanium ABI the destructor takes two entries, so
// slot n (n >= 1) is entry n + 1.
TEST(TracePackets, OperationsStandInTheirSlots) {
  // Representation of a pointer to member function under the Itanium ABI. For a virtual function,
  // ptr is one plus the byte offset of its entry in the virtual table.
  struct MemberPointer {
    uintptr_t ptr;
    ptrdiff_t adj;
  };
  auto entry = [](auto member) {
    static_assert(sizeof member == sizeof(MemberPointer));
    MemberPointer rep;
    std::memcpy(&rep, &member, sizeof rep);
    // An odd ptr marks a virtual function in this representation. Non-virtual function addresses
    // are not expected to be odd here.
    EXPECT_EQ(1u, rep.ptr % sizeof(void*)) << "not a virtual function";
    // On a 64-bit build, entry 3 is stored as 1 + 24 = 25, and (25 - 1) / 8 gives back 3.
    return static_cast<int>((rep.ptr - 1) / sizeof(void*));
  };
  struct Case {
    int slot;
    int entry;
  };
  const Case cases[] = {
      {1, entry(&Trace::log)},
      {2, entry(&Trace::startPacket)},
      {3, entry(&Trace::functionEnter)},
      {4, entry(&Trace::functionLeave)},
      {5, entry(&Trace::arrayParam)},
      {6, entry(&Trace::float64ArrayParam)},
      {7, entry(&Trace::float32ArrayParam)},
      {8, entry(&Trace::uint64PtrParam2)},
      {9, entry(&Trace::float64PtrParam)},
      {10, entry(&Trace::float32PtrParam)},
      {11, entry(&Trace::float64Param)},
      {12, entry(&Trace::float32Param)},
      {13, entry(&Trace::int64ArrayParam)},
      {14, entry(&Trace::longArrayParam)},
      {15, entry(&Trace::int16ArrayParam)},
      {16, entry(&Trace::int8ArrayParam)},
      {17, entry(&Trace::intArrayParam)},
      {18, entry(&Trace::int64PtrParam)},
      {19, entry(&Trace::longPtrParam)},
      {20, entry(&Trace::int16PtrParam)},
      {21, entry(&Trace::int8PtrParam)},
      {22, entry(&Trace::intPtrParam)},
      {23, entry(&Trace::int64Param)},
      {24, entry(&Trace::longParam)},
      {25, entry(&Trace::int16Param)},
      {26, entry(&Trace::int8Param)},
      {27, entry(&Trace::intParam)},
      {28, entry(&Trace::uint64ArrayParam)},
      {29, entry(&Trace::ulongArrayParam)},
      {30, entry(&Trace::uint16ArrayParam)},
      {31, entry(&Trace::uint8ArrayParam)},
      {32, entry(&Trace::uintArrayParam)},
      {33, entry(&Trace::uint64PtrParam)},
      {34, entry(&Trace::ulongPtrParam)},
      {35, entry(&Trace::uint16PtrParam)},
      {36, entry(&Trace::uint8PtrParam)},
      {37, entry(&Trace::uintPtrParam)},
      {38, entry(&Trace::uint64Param)},
      {39, entry(&Trace::ulongParam)},
      {40, entry(&Trace::uint16Param)},
      {41, entry(&Trace::uint8Param)},
      {42, entry(&Trace::uintParam)},
      {43, entry(&Trace::send)},
      {44, entry(&Trace::dump)},
      {45, entry(&Trace::dumpBuffer)},
  };
  // Slot n is expected at entry n + 1. With the destructor's two entries at 0 and 1, log at slot 1
  // lands at entry 2.
  for (const Case& c : cases) EXPECT_EQ(c.slot + 1, c.entry) << "slot " << c.slot;
}

// A pointer's value and an array's bytes are read only where they can be:
// null records zeros, memory that cannot be read records 0xFF.
TEST(TracePackets, CallerMemoryThatCannotBeRead) {
  setMaxArraySize(32);
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Maps two pages. The first is filled with 0x11 and the second is made inaccessible, so reads
  // that cross the boundary fault.
  auto* map = static_cast<uint8_t*>(
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(MAP_FAILED, map);
  std::memset(map, 0x11, page);
  ASSERT_EQ(0, mprotect(map + page, page, PROT_NONE));
  const uint8_t* noAccess = map + page;
  // Starts 8 bytes before the inaccessible page, so an 8-byte value can be read there but a
  // 16-byte array cannot.
  const uint8_t* straddling = map + page - 8;  // 8 readable bytes, then none
  const uint8_t* readable = map + page - 16;

  struct Case {
    const char* what;
    const uint8_t* array;
    uint64_t value;
    uint8_t fill;  // of the 16 data bytes; 0: no data record
  };
  // A readable address gives 0x11 everywhere. An inaccessible one gives 0xFF in both value and
  // data. At the straddling address the value is read from its 8 readable bytes, while all 16
  // array bytes become 0xFF. A null pointer gives value 0 and no data record.
  const Case cases[] = {
      {"readable", readable, 0x1111111111111111, 0x11},
      {"no access", noAccess, UINT64_MAX, 0xFF},
      {"reaching into no access", straddling, 0x1111111111111111, 0xFF},
      {"null", nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Trace t;
    t.startPacket(0, "");
    t.uint64PtrParam(1, kDirIn, 1, "p", reinterpret_cast<const uint64_t*>(c.array), nullptr);
    t.uint8ArrayParam(1, kDirIn, 2, "a", c.array, 16);
    std::vector<Record> r = records(t);
    ASSERT_EQ(c.fill ? 3u : 2u, r.size());
    uint32_t low = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(c.array));
    // The pointer field keeps the low 32 bits of the address whether or not the memory could be
    // read.
    EXPECT_EQ(low, get<uint32_t>(t.packet(), r[0].at + 143));
    EXPECT_EQ(c.value, get<uint64_t>(t.packet(), r[0].at + 147));
    EXPECT_EQ(low, get<uint32_t>(t.packet(), r[1].at + 143));
    if (c.fill) {
      std::vector<uint8_t> expected(16, c.fill);
      std::vector<uint8_t> actual(t.packet() + r[2].at + 19, t.packet() + r[2].at + 35);
      EXPECT_EQ(expected, actual);
    }
  }
  // Both pages are unmapped, the inaccessible one included.
  munmap(map, 2 * page);
}

TEST(TracePackets, LeaveRecordTakesItsCallFromTheEnterRecord) {
  Trace t;
  t.startPacket(0, "VISA");
  t.functionEnter("viOpen", 5, "ASRL1::INSTR");
  const size_t at = kFirstRecord + 76;
  // The enter record is copied out because every startPacket below starts over in the same buffer.
  std::vector<uint8_t> enter(t.packet() + at, t.packet() + at + 237);

  struct Case {
    const char* given;
    const char* recorded;
  };
  const Case cases[] = {
      {nullptr, "ASRL1::INSTR"}, {"", "ASRL1::INSTR"}, {"GPIB0::1::INSTR", "GPIB0::1::INSTR"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given ? c.given : "null");
    t.startPacket(0, "VISA");
    t.functionLeave(1, 0x3FFF0005, "VI_WARN", c.given);
    const uint8_t* leave = t.packet() + at;
    EXPECT_EQ(3u, get<uint32_t>(leave, 8));
    // The 8 bytes from +12 are pid and tid.
    EXPECT_EQ(0, std::memcmp(&enter[12], leave + 12, 8)) << "pid and tid";
    EXPECT_EQ(get<int64_t>(enter.data(), 20), get<int64_t>(leave, 20)) << "timeStamp";
    EXPECT_GE(get<int64_t>(leave, 28), 0) << "elapsedTime";
    EXPECT_EQ(5, get<uint8_t>(leave, 36));
    EXPECT_EQ(1, get<int8_t>(leave, 37));
    EXPECT_EQ(0x3FFF0005u, get<uint32_t>(leave, 38));
    EXPECT_STREQ("VI_WARN", reinterpret_cast<const char*>(leave + 42));
    EXPECT_STREQ(c.recorded, reinterpret_cast<const char*>(leave + 106));
    EXPECT_EQ(get<int64_t>(enter.data(), 229), get<int64_t>(leave, 170)) << "perfCountNanoSecs";
  }

  Trace fresh;
  fresh.startPacket(0, "VISA");
  fresh.functionLeave(-1, 0xBFFF0000, "VI_ERROR_SYSTEM_ERROR", "GPIB0::1::INSTR");
  // A Trace that never recorded an enter writes only the 12-byte header. Everything after it stays
  // zero, including the status, the names and the device name it was given.
  std::vector<uint8_t> zeros(178 - 12, 0);
  std::vector<uint8_t> rest(fresh.packet() + at + 12, fresh.packet() + at + 178);
  EXPECT_EQ(zeros, rest) << "a leave record without an enter record";
}

// A record that would reach the last byte of the buffer or beyond is left
// out, and the packet goes on without it. With maxArraySize 65536 the
// buffer holds 4 * 65536 bytes after the length word; three full arrays and
// a fourth array's record fill it up to `filled`, and the fourth array's
// length decides what room is left for its data and for one more record.
TEST(TracePackets, RecordThatDoesNotFitIsDropped) {
  setMaxArraySize(65536);
  // The packet ends at 262148: the 4-byte length word plus a 4 * 65536-byte buffer.
  const size_t end = 4 + 4 * 65536;
  std::vector<uint8_t> big(65536, 0xAB);
  // filled = 4 + 76 + 3 * 65710 + 155 = 197365, so room = 64783.
  const size_t filled = 4 + 76 + 3 * (155 + 19 + 65536) + 155;
  const uint32_t room = static_cast<uint32_t>(end - filled);
  struct Case {
    uint32_t last;
    bool dataKept;
    bool nextKept;
  };
  // For example, the first case records 64763 bytes, so the data ends at 262147, one byte short of
  // the end. The 155-byte record that follows would reach the end and is left out.
  const Case cases[] = {
      {room - 19 - 1, true, false},       // the data ends one byte before the end
      {room - 19, false, true},           // it would end at the end
      {room - 19 - 155, true, false},     // the next record would end at the end
      {room - 19 - 155 - 1, true, true},  // it ends one byte before
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.last) + " bytes last");
    Trace t;
    t.startPacket(0, "VISA");
    // Each of these arrays is exactly the limit, so each is recorded in full.
    for (int i = 0; i < 3; ++i) t.uint8ArrayParam(1, kDirIn, 1, "a", big.data(), 65536);
    t.uint8ArrayParam(1, kDirIn, 2, "b", big.data(), c.last);
    // The fourth array's parameter record is always kept. Only its data record can be left out.
    size_t length = filled + (c.dataKept ? 19 + c.last : 0);
    ASSERT_EQ(length, t.packetLength());
    t.ulongParam(1, kDirIn, 3, "n", 1, nullptr);
    EXPECT_EQ(length + (c.nextKept ? 155 : 0), t.packetLength());
  }
  setMaxArraySize(32);
}

// startPacket grows the buffer when asked for more, and starts over.
TEST(TracePackets, StartPacketGrowsTheBufferAndStartsOver) {
  // The limit of 16384 gives a buffer of 65536 bytes.
  setMaxArraySize(16384);  // a buffer of 65536 bytes
  std::vector<uint8_t> array(16384, 1);
  Trace t;
  auto fill = [&] {
    for (int i = 0; i < 4; ++i) t.uint8ArrayParam(1, kDirIn, 1, "a", array.data(), 16384);
  };
  t.startPacket(0, "VISA");
  fill();
  // Three full arrays plus the fourth array's record come to 49909 bytes. Adding its 19 + 16384
  // bytes of data would make 66312, which does not fit.
  EXPECT_EQ(4 + 76 + 3 * (155 + 19 + 16384) + 155, t.packetLength())
      << "the fourth data is dropped";
  // Asking for 200000 bytes grows the buffer, so all four data records fit in 66312 bytes.
  t.startPacket(200000, "VISA");
  fill();
  EXPECT_EQ(4 + 76 + 4 * (155 + 19 + 16384), t.packetLength());
  // Without a name the packet starts with the next record.
  t.startPacket(0, "");
  // An empty name writes no name record, and only the length word remains.
  EXPECT_EQ(4u, t.packetLength());
  t.startPacket(0, nullptr);
  t.ulongParam(1, kDirIn, 1, "n", 1, nullptr);
  std::vector<Record> r = records(t);
  ASSERT_EQ(1u, r.size());
  // A null name behaves the same way, so the first record is the parameter record, type 4.
  EXPECT_EQ(4u, r[0].type);
  setMaxArraySize(32);
}

// send: the length word, then the translated message, NUL included, through
// this process's trace pipe, read back as the viewer reads it.
TEST(TracePackets, SendWritesTheMessageToThePipe) {
  setMaxArraySize(32);
  TracePipe* pipe = TracePipe::CreateInstance();
  ASSERT_NE(nullptr, pipe);
  // The viewer flag is also set before send. It is cleared at the end so later tests start without
  // it.
  TraceStatus::setTracing(false);  // the writer then waits for no reader
  TraceStatus::setViewerFlag(1);
  uint8_t buf[3] = {0xde, 0xad, 0x01};
  Trace t;
  t.startPacket(0, "VISA");
  t.functionEnter("viWrite", 4, "USB0::1::2::3::INSTR");
  t.uint8ArrayParam(1, kDirIn, 2, "buf", buf, 3);
  t.send();
  // send writes the packet length into word 0.
  EXPECT_EQ(t.packetLength(), get<uint32_t>(t.packet(), 0));

  EventTranslator translator;
  // Translates the same bytes that follow the length word, giving an independent expected message.
  // The terminating NUL is included in the comparison.
  char16_t* message = translator.translate(t.packet() + 4, t.packet() + t.packetLength());
  ASSERT_NE(nullptr, message);
  std::u16string expected(message, std::char_traits<char16_t>::length(message) + 1);
  EventTranslator::freeMessage(message);

  uint32_t size = 0;
  ASSERT_EQ(0, pipe->waitForData(&size, 10000));
  // The size is in bytes, two for each char16_t, NUL included.
  ASSERT_EQ(2 * expected.size(), size);
  std::u16string received(expected.size(), u'?');
  uint32_t copied = 0;
  EXPECT_EQ(0, pipe->readTraceData(received.data(), size, &copied));
  EXPECT_EQ(size, copied);
  EXPECT_EQ(expected, received);
  std::string text = cvplat::fromUtf16(received);
  EXPECT_NE(std::string::npos, text.find("AppName=\"" + programName() + "\"")) << text;
  // The three bytes of buf appear as hex text.
  EXPECT_NE(std::string::npos, text.find("BinHexValue=\"dead01\"")) << text;
  pipe->readDone();
  TraceStatus::setViewerFlag(0);
}

// Runs a dump into a temporary file and reads it back whole. When no file can be made, the marker
// string returned makes the later find checks fail.
std::string dumped(const std::function<void(FILE*)>& dump) {
  FILE* f = tmpfile();
  if (!f) return "<no file>";
  dump(f);
  std::string out;
  rewind(f);
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) out.append(chunk, n);
  fclose(f);
  return out;
}

// Array data in rows of 20, 10, 5 or 3 by element size, each row headed by
// the index of its first element.
TEST(TraceDump, ArrayRowsByElementSize) {
  // A limit of 256 lets each 22- to 32-byte array be recorded in full.
  setMaxArraySize(256);
  std::vector<uint8_t> bytes(256);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  struct Case {
    std::function<void(Trace&)> write;
    const char* rows;
  };
  // Each row starts with the index of its first element, right-aligned in ten columns, and every
  // element is followed by a space. Wider elements print as little-endian values, so bytes 00 01
  // appear as 0100. For example, 22 bytes as uint16 make 11 elements: ten in the first row and one
  // in the row headed 10.
  const Case cases[] = {
      {[&](Trace& t) { t.uint8ArrayParam(1, kDirIn, 1, "a", bytes.data(), 22); },
       "         0: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 \n"
       "        20: 14 15 \n"},
      {[&](Trace& t) {
         t.uint16ArrayParam(1, kDirIn, 1, "a", reinterpret_cast<uint16_t*>(bytes.data()), 22);
       },
       "         0: 0100 0302 0504 0706 0908 0b0a 0d0c 0f0e 1110 1312 \n"
       "        10: 1514 \n"},
      {[&](Trace& t) {
         t.ulongArrayParam(1, kDirIn, 1, "a", reinterpret_cast<uint32_t*>(bytes.data()), 24);
       },
       "         0: 03020100 07060504 0b0a0908 0f0e0d0c 13121110 \n"
       "         5: 17161514 \n"},
      {[&](Trace& t) {
         t.uint64ArrayParam(1, kDirIn, 1, "a", reinterpret_cast<uint64_t*>(bytes.data()), 32);
       },
       "         0: 0706050403020100 0f0e0d0c0b0a0908 1716151413121110 \n"
       "         3: 1f1e1d1c1b1a1918 \n"},
  };
  for (const Case& c : cases) {
    Trace t;
    t.startPacket(0, "VISA");
    c.write(t);
    std::string out = dumped([&](FILE* f) { t.dumpBuffer(f); });
    // The banner must be the very start of the output, not just somewhere in it.
    EXPECT_EQ(0u, out.find("\n=============================== Packet Start "
                           "==================================\nTrace::DumpBuffer()  = 0x08"))
        << out;
    // The header line carries the packet length.
    EXPECT_NE(std::string::npos, out.find(", length=" + std::to_string(t.packetLength()) + "\n"));
    EXPECT_NE(std::string::npos, out.find(c.rows)) << out;
  }
  setMaxArraySize(32);
}

// Records the dumps must not take for their own: a type they do not know,
// and a length that passes the end of the packet.
class RawTrace : public Trace {
 public:
  using Trace::append;
};

TEST(TraceDump, UnknownAndDamagedRecords) {
  RawTrace t;
  t.startPacket(0, "VISA");
  // A well-formed 16-byte record with magic, but of type 9, which no writer produces.
  uint32_t unknown[4] = {16, kMagic, 9, 0};
  ASSERT_TRUE(t.append(unknown, sizeof unknown));
  t.ulongParam(1, kDirIn, 1, "after", 1, nullptr);
  // This length of 1000 runs past the end of the packet.
  uint32_t damaged[3] = {1000, kMagic, 4};
  ASSERT_TRUE(t.append(damaged, sizeof damaged));
  std::string out = dumped([&](FILE* f) { t.dumpBuffer(f); });
  // The unknown type is reported in hex, and the walk uses the record's length to go on to the
  // next one.
  EXPECT_NE(std::string::npos, out.find("Unrecognized recordType = 0x9\n")) << out;
  EXPECT_NE(std::string::npos, out.find("paramName = after")) << "the walk goes on after it";
  EXPECT_NE(std::string::npos, out.find("Damaged record")) << out;
}

TEST(TraceDump, DumpShowsTheKeptEnterRecord) {
  Trace t;
  t.startPacket(0, "VISA");
  t.functionEnter("viClear", 1, "GPIB0::3::INSTR");
  // dump, unlike dumpBuffer, shows the enter record that the Trace keeps between packets.
  std::string out = dumped([&](FILE* f) { t.dump(f); });
  EXPECT_NE(std::string::npos, out.find("funcName = viClear")) << out;
  EXPECT_NE(std::string::npos, out.find("devName = GPIB0::3::INSTR")) << out;
  EXPECT_NE(std::string::npos, out.find("programName = " + programName())) << out;
}

TEST(TraceDump, TimeStampsInLocalTime) {
  const char* saved = getenv("TZ");
  std::string savedValue = saved ? saved : "";
  // With UTC, local time equals UTC, so the expected text does not depend on the machine. TZ is
  // restored afterwards, or unset if it was unset.
  setenv("TZ", "UTC", 1);
  tzset();
  struct Case {
    int64_t nanoSecs;
    const char* text;
  };
  // At -1 nanosecond the time falls to the previous second with .999999999, not to a negative
  // fraction.
  const Case cases[] = {
      {315626635000000007, "Wed Jan 02 1980 02:03:55.000000007"},
      {0, "Thu Jan 01 1970 00:00:00.000000000"},
      {-1, "Wed Dec 31 1969 23:59:59.999999999"},
      {1700000000123456789, "Tue Nov 14 2023 22:13:20.123456789"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, Trace::formatTimeStamp(c.nanoSecs));
  if (saved) {
    setenv("TZ", savedValue.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(TraceLog, OneLineUnderSpyglass) {
  Trace t;
  std::string pid = std::to_string(getpid());
  t.log("hello %d", 42);
  // The event-log line carries the given prefix, the process id and the formatted text.
  EXPECT_EQ(1, cvtest::eventLogCount("Spyglass 4 0x40000002: t_trace(pid=" + pid + "): hello 42"));
  std::string longText(2000, 'x');
  t.log("%s", longText.c_str());
  std::string prefix = "t_trace(pid=" + pid + "): ";
  // Text of 2000 characters is cut so the prefix and text together make 1023 characters, followed
  // by a newline. Exactly one such line is expected.
  EXPECT_EQ(1, cvtest::eventLogCount(prefix + std::string(1023 - prefix.size(), 'x') + "\n"));
}

// A Trace made before anyone opened the control block opens it, and closes
// it again when it goes.
TEST(TracePackets, OpensTheControlBlockWhenNobodyHas) {
  // Closes the block that the environment opened, so this Trace finds none.
  TraceStatus::closeSharedMemory();
  ASSERT_EQ(nullptr, TraceStatus::block());
  {
    // Constructing the Trace opens the block and the pipe instance, and its limit takes the
    // block's default value.
    Trace t;
    EXPECT_NE(nullptr, TraceStatus::block());
    EXPECT_NE(nullptr, TracePipe::instance());
    EXPECT_EQ(TraceStatus::kDefaultMaxArraySize, t.arrayBytesLimit());
  }
  // The block is closed again when the Trace that opened it is destroyed.
  EXPECT_EQ(nullptr, TraceStatus::block());
  // Reopens the block for the tests that run after this one.
  ASSERT_TRUE(TraceStatus::ensureOpen());
}

}  // namespace
