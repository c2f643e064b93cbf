// The trace control block between real processes: the mask and its bytes,
// the session counter and the two events, the log file name, values that
// another process may have written, and a named mutex that someone holds.
#include "trace/TraceStatus.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "os/NkoClient.h"
#include "os/osPrimitives.h"
#include "platform/win32.h"
#include "support/child_process.h"
#include "support/daemon_fixture.h"
#include "trace/trace_test_util.h"

namespace {

// Registered with gtest during static initialisation, so its set-up runs before any test here.
testing::Environment* const environment =
    testing::AddGlobalTestEnvironment(new tracetest::DaemonEnvironment);

// The flag bytes span 12..29 and the name starts at 30, as in TraceControlBlock.
constexpr size_t kFirstFlag = 12;
constexpr size_t kNameOffset = 30;

// Tests write these raw bytes directly, as any other process could.
uint8_t* bytes() { return reinterpret_cast<uint8_t*>(TraceStatus::block()); }

ViUInt32 readMask() {
  // Seeded so that a get that left the value untouched would show as a mismatch.
  ViUInt32 mask = 0xDEADBEEF;
  TraceStatus::getAttribute(VI_CVATTR_TRACE, &mask);
  return mask;
}

std::string readName() {
  char name[256];
  // Filled with 'Q' so that a missing terminator shows: strnlen then stops at 256.
  std::memset(name, 'Q', sizeof name);
  TraceStatus::getAttribute(VI_CVATTR_TRACE_LOG_FILE_NAME, name);
  return std::string(name, strnlen(name, sizeof name));
}

void setName(const char* name) {
  // The pointer travels inside the ViAttrState, where setAttribute reads it back.
  TraceStatus::setAttribute(VI_CVATTR_TRACE_LOG_FILE_NAME,
                            static_cast<ViAttrState>(reinterpret_cast<uintptr_t>(name)));
}

// args: expected mask, max array size, log file name ("-" for none), session
// counter; then the mask, max array size and name this child leaves behind.
CVTEST_CHILD(checkAndWrite) {
  CHILD_CHECK(TraceStatus::ensureOpen());
  TraceControlBlock* block = TraceStatus::block();
  CHILD_CHECK(block->version == TraceStatus::kVersion);
  // The child maps the same block in its own process, so these checks see what the parent left.
  CHILD_CHECK(readMask() == std::stoul(args[0]));
  ViUInt32 size = 0;
  TraceStatus::getAttribute(VI_CVATTR_TRACE_MAX_ARRAY_SIZE, &size);
  CHILD_CHECK(size == std::stoul(args[1]));
  CHILD_CHECK(readName() == (args[2] == "-" ? "" : args[2]));
  CHILD_CHECK(block->sessionCounter == std::stoul(args[3]));
  // The parent passes a mask with bit 31 clear, so this switches tracing off in every process.
  TraceStatus::setAttribute(VI_CVATTR_TRACE, std::stoul(args[4]));
  TraceStatus::setAttribute(VI_CVATTR_TRACE_MAX_ARRAY_SIZE, std::stoul(args[5]));
  setName(args[6].c_str());
  return 0;
}

// args: flag. Signals the flag, then waits for tracing to be switched on.
CVTEST_CHILD(waitForTracing) {
  // The block is opened before the flag is signalled so that the event exists when the parent
  // switches on. The exit code is the wait's result: 0 when woken, 2 after 20 s.
  CHILD_CHECK(TraceStatus::ensureOpen());
  cvtest::signalFlag(args[0]);
  return TraceStatus::WaitForTracingEnabled(20000);
}

// args: held flag, release flag. Holds the control block's named mutex.
CVTEST_CHILD(holdTraceMutex) {
  NkoHandleContainer* mutex =
      NkoCreateMutex(osSecurityAttributes(), FALSE, TraceStatus::kMutexName);
  CHILD_CHECK(NkoIsValid(mutex));
  // The same named mutex TraceStatus uses, held until the parent signals release.
  CHILD_CHECK(WaitForSingleObject(mutex->handle, 10000) == WAIT_OBJECT_0);
  cvtest::signalFlag(args[0]);
  CHILD_CHECK(cvtest::waitFlag(args[1], 60000));
  ReleaseMutex(mutex->handle);
  NkoCloseHandle(mutex);
  return 0;
}

// A process new to the block opens it while the mutex is held elsewhere.
CVTEST_CHILD(openWhileHeld) {
  // The 100 ms bound lets the opening pass the held mutex quickly. The parent already holds the
  // block, so it is opened, not initialised.
  TraceStatus::setMutexWaitForTesting(100);
  CHILD_CHECK(TraceStatus::ensureOpen());
  CHILD_CHECK(TraceStatus::block()->version == TraceStatus::kVersion);
  return 0;
}

// args: tag, size of the memory to make first ("0": none), fill byte, output
// file. With a daemon of its own, makes the block's memory before the library
// does, as another process could, then opens the block and writes what it
// found to the file. Exits 10 when the block is open, 11 when not; a crash
// shows as a signal.
CVTEST_CHILD(openAfterOther) {
  cvtest::DaemonProcess daemon;
  CHILD_CHECK(tracetest::useOwnDaemon(daemon, args[0]));
  uint32_t size = std::stoul(args[1]);
  std::unique_ptr<tracetest::NamedMemory> other;
  if (size) {
    // The memory is made under the block's name before the library makes it, with every byte set
    // to the fill value.
    other = std::make_unique<tracetest::NamedMemory>(TraceStatus::kMemoryName, size);
    CHILD_CHECK(other->view());
    std::memset(other->view(), std::stoi(args[2]), size);
  }
  bool open = TraceStatus::ensureOpen();
  // Whatever the memory held, the attributes answer from within the block.
  ViUInt32 mask = 0;
  TraceStatus::getAttribute(VI_CVATTR_TRACE, &mask);
  char name[256];
  TraceStatus::getAttribute(VI_CVATTR_TRACE_LOG_FILE_NAME, name);
  // Whatever the memory held, the name comes back terminated within 256 bytes.
  CHILD_CHECK(strnlen(name, sizeof name) < sizeof name);
  if (open) {
    TraceControlBlock* block = TraceStatus::block();
    std::ofstream(args[3]) << "version=" << block->version
                           << " maxArraySize=" << block->maxArraySize
                           << " apiTracing=" << TraceStatus::apiTracing() << " mask=" << std::hex
                           << mask << "\n";
  } else {
    // Without a block, every reader answers tracing off.
    CHILD_CHECK(!TraceStatus::apiTracing() && mask == 0 && *TraceStatus::tracingFlag() == 0);
  }
  return open ? 10 : 11;
}

class TraceStatusTest : public testing::Test {
 protected:
  // The block is shared by all processes and tests, so each test starts from tracing off, no
  // flags, 32 and no name.
  void SetUp() override {
    ASSERT_TRUE(TraceStatus::ensureOpen());
    TraceStatus::setTracing(false);
    TraceStatus::setAttribute(VI_CVATTR_TRACE, 0);
    TraceStatus::setAttribute(VI_CVATTR_TRACE_MAX_ARRAY_SIZE, TraceStatus::kDefaultMaxArraySize);
    setName(nullptr);
  }
  // Restores 5000 ms after tests that shorten the wait.
  void TearDown() override { TraceStatus::setMutexWaitForTesting(5000); }
};

TEST_F(TraceStatusTest, EachMaskBitHasItsOwnByteOrNone) {
  // bit, byte offset (0: none), reported on read.
  struct Case {
    int bit;
    size_t offset;
    bool reported;
  } cases[] = {
      {31, 12, true}, {30, 13, true}, {29, 14, true}, {28, 15, true}, {27, 0, false},
      {26, 0, false}, {25, 0, false}, {24, 0, false}, {23, 0, false}, {22, 0, false},
      {21, 0, false}, {20, 0, false}, {19, 0, false}, {18, 0, false}, {17, 16, true},
      {16, 17, true}, {15, 0, false}, {14, 0, false}, {13, 0, false}, {12, 18, true},
      {11, 19, true}, {10, 20, true}, {9, 21, true},  {8, 22, true},  {7, 0, false},
      {6, 23, false}, {5, 24, true},  {4, 25, true},  {3, 26, true},  {2, 27, true},
      {1, 28, true},  {0, 29, true},
  };
  // Each bit is set alone: only its byte may be 1, then the get is checked. Bit 31 also switches
  // tracing on, and the next case, with bit 31 clear, switches it off.
  for (const Case& c : cases) {
    SCOPED_TRACE("bit " + std::to_string(c.bit));
    TraceStatus::setAttribute(VI_CVATTR_TRACE, 1u << c.bit);
    for (size_t offset = kFirstFlag; offset < kNameOffset; ++offset) {
      EXPECT_EQ(bytes()[offset], offset == c.offset ? 1 : 0) << "byte " << offset;
    }
    EXPECT_EQ(readMask(), c.reported ? 1u << c.bit : 0u);
  }
}

TEST_F(TraceStatusTest, AllBitsReadBackWithoutTheUnstoredAndTheUnreported) {
  TraceStatus::setAttribute(VI_CVATTR_TRACE, 0xFFFFFFFFull);
  // Bits 27..18, 15..13 and 7 have no byte, and bit 6 is not reported, which leaves 0xF0031F3F.
  EXPECT_EQ(readMask(), 0xF0031F3Fu);
  EXPECT_EQ(bytes()[23], 1);  // bit 6 is kept for the other clients
  TraceStatus::setAttribute(VI_CVATTR_TRACE, 0);
  EXPECT_EQ(readMask(), 0u);
}

TEST_F(TraceStatusTest, SwitchingOnCountsSessionsAndOffSignalsNotTracing) {
  TraceControlBlock* block = TraceStatus::block();
  // Written directly. Each of the two switch-ons raises the counter, 40 to 42, though tracing is
  // already on for the second.
  block->sessionCounter = 40;
  TraceStatus::setAttribute(VI_CVATTR_TRACE, 0x80000000u);
  TraceStatus::setAttribute(VI_CVATTR_TRACE, 0x80000008u);
  EXPECT_EQ(block->sessionCounter, 42u);
  EXPECT_EQ(TraceStatus::WaitForTracingEnabled(0), 0);
  EXPECT_EQ(TraceStatus::WaitForTracingNotEnabled(0), 2);
  EXPECT_TRUE(TraceStatus::apiTracing());

  // Bit 31 clear switches tracing off: the counter stays, byte 12 clears and the events flip back.
  TraceStatus::setAttribute(VI_CVATTR_TRACE, 0x8u);
  EXPECT_EQ(block->sessionCounter, 42u);
  EXPECT_EQ(bytes()[12], 0);
  EXPECT_EQ(TraceStatus::WaitForTracingNotEnabled(0), 0);
  EXPECT_EQ(TraceStatus::WaitForTracingEnabled(0), 2);
  EXPECT_FALSE(TraceStatus::apiTracing());
}

TEST_F(TraceStatusTest, TheSessionCounterSkipsItsLargestValue) {
  struct Case {
    uint32_t before, after;
  } cases[] = {{0, 1}, {0x7FFFFFFD, 0x7FFFFFFE}, {0x7FFFFFFE, 1}, {0xFFFFFFFF, 0}};
  // 0x7FFFFFFE + 1 would be 0x7FFFFFFF and becomes 1; 0xFFFFFFFF + 1 wraps to 0 and is kept.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    TraceStatus::block()->sessionCounter = c.before;
    TraceStatus::setTracing(true);
    EXPECT_EQ(TraceStatus::block()->sessionCounter, c.after);
  }
}

TEST_F(TraceStatusTest, AnotherProcessWaitingForTracingIsWoken) {
  std::string flag = tracetest::unique("waiting");
  pid_t child = cvtest::spawnChild("waitForTracing", {flag});
  ASSERT_TRUE(cvtest::waitFlag(flag));
  // The child is already waiting on the manual-reset event, so switching on wakes it and it exits
  // 0.
  TraceStatus::setTracing(true);
  EXPECT_EQ(cvtest::waitChild(child), 0);
}

TEST_F(TraceStatusTest, AnotherProcessFindsTheBlockAsLeftAndLeavesItsOwnChanges) {
  TraceStatus::block()->sessionCounter = 7;
  // Switching on raises the counter from 7 to 8. The name set next adds byte 14, so the child
  // expects 0xE0000009.
  TraceStatus::setAttribute(VI_CVATTR_TRACE, 0xC0000009u);
  TraceStatus::setAttribute(VI_CVATTR_TRACE_MAX_ARRAY_SIZE, 1000);
  setName("/tmp/first.xml");
  // Bit 29 comes with the name.
  pid_t child = cvtest::spawnChild("checkAndWrite",
                                   {std::to_string(0xE0000009u), "1000", "/tmp/first.xml", "8",
                                    std::to_string(0x10020001u), "64", "/var/second.xml"});
  // The child's mask 0x10020001 has bit 31 clear, so tracing is off and the counter stays 8. Its
  // name then sets byte 14 again after the mask cleared it.
  ASSERT_EQ(cvtest::waitChild(child), 0);

  TraceControlBlock* block = TraceStatus::block();
  EXPECT_EQ(block->version, TraceStatus::kVersion);
  EXPECT_EQ(block->sessionCounter, 8u);
  EXPECT_EQ(readMask(), 0x30020001u);  // the name set bit 29 again
  ViUInt32 size = 0;
  TraceStatus::getAttribute(VI_CVATTR_TRACE_MAX_ARRAY_SIZE, &size);
  EXPECT_EQ(size, 64u);
  EXPECT_EQ(readName(), "/var/second.xml");
  EXPECT_EQ(TraceStatus::WaitForTracingNotEnabled(0), 0);
}

TEST_F(TraceStatusTest, TheLogFileNameSetsAndClearsTheFileWriterBit) {
  // The full 300 characters are cut to 255; from offset 44 the name has 256 characters, and from
  // 45 exactly 255.
  const std::string longName(300, 'n');
  struct Case {
    const char* name;
    std::string stored;
    bool fileWriter;
  } cases[] = {
      {"trace.xml", "trace.xml", true},
      {"", "", false},
      {nullptr, "", false},
      {longName.c_str(), std::string(255, 'n'), true},       // cut to the field
      {longName.c_str() + 44, std::string(255, 'n'), true},  // 256
      {longName.c_str() + 45, std::string(255, 'n'), true},  // 255: fits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name ? std::to_string(strlen(c.name)) + " characters" : "null");
    setName("previous.xml");
    // This mask lacks bit 29, so it clears byte 14 after the previous name set it. Only the name
    // under test then decides the file writer byte.
    TraceStatus::setAttribute(VI_CVATTR_TRACE, 0x80000000u);
    setName(c.name);
    EXPECT_EQ(readName(), c.stored);
    EXPECT_EQ(bytes()[14], c.fileWriter ? 1 : 0);
    EXPECT_EQ(readMask(), c.fileWriter ? 0xA0000000u : 0x80000000u);
    const char* field = reinterpret_cast<const char*>(bytes() + kNameOffset);
    EXPECT_EQ(std::string(field, strnlen(field, 256)), c.stored);
  }
}

TEST_F(TraceStatusTest, ANameIsReadOnlyWithTheFileWriterFlagAndWithinItsField) {
  uint8_t* block = bytes();
  // Neither the field nor the reserved byte after it holds a NUL within 257 bytes.
  std::memset(block + kNameOffset, 'x', 256);  // no terminator, as anyone may write it
  block[kNameOffset + 256] = 'y';
  struct Case {
    uint8_t flag;
    size_t length;
  } cases[] = {{0, 0}, {1, 255}, {0x80, 255}};
  // A flag of 0 hides the name, while 1 and 0x80 both show it, cut at 255 bytes.
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.flag));
    block[14] = c.flag;
    char name[300];
    std::memset(name, 'Q', sizeof name);
    TraceStatus::getAttribute(VI_CVATTR_TRACE_LOG_FILE_NAME, name);
    EXPECT_EQ(strnlen(name, sizeof name), c.length);
    // The getter writes at most 256 bytes, so the buffer past them keeps its 'Q's.
    EXPECT_EQ(std::string(name + 256, 44), std::string(44, 'Q'));
  }
}

TEST_F(TraceStatusTest, AnyNonZeroFlagByteCountsAsSet) {
  struct Case {
    uint8_t tracing, apiCalls, viewer;
    bool apiTracing;
    ViUInt32 mask;
  } cases[] = {
      {0, 0, 0, false, 0},
      {1, 0, 0, false, 0x80000000u},
      {0, 1, 0, false, 0x8u},
      {1, 1, 0, true, 0x80000008u},
      {0x80, 0xFF, 0x7F, true, 0xC0000008u},
      {2, 0, 3, false, 0xC0000000u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.tracing) + "/" + std::to_string(c.apiCalls));
    bytes()[12] = c.tracing;
    bytes()[26] = c.apiCalls;
    bytes()[13] = c.viewer;
    // apiTracing needs both bytes 12 and 26 non-zero. The mask reports each non-zero byte as its
    // bit, e.g. 2 and 3 give bits 31 and 30.
    EXPECT_EQ(TraceStatus::apiTracing(), c.apiTracing);
    EXPECT_EQ(*TraceStatus::tracingFlag(), c.tracing);
    EXPECT_EQ(readMask(), c.mask);
  }
}

TEST_F(TraceStatusTest, MaxArraySizeKeepsTheLow32Bits) {
  struct Case {
    ViAttrState set;
    ViUInt32 read;
  } cases[] = {{0x40, 0x40}, {0x100000080ull, 0x80}, {0xFFFFFFFFull, 0xFFFFFFFFu}, {0, 0}};
  for (const Case& c : cases) {
    // Only the low 32 bits are stored: 0x100000080 reads back 0x80.
    TraceStatus::setAttribute(VI_CVATTR_TRACE_MAX_ARRAY_SIZE, c.set);
    ViUInt32 value = 1;
    TraceStatus::getAttribute(VI_CVATTR_TRACE_MAX_ARRAY_SIZE, &value);
    EXPECT_EQ(value, c.read);
    EXPECT_EQ(TraceStatus::block()->maxArraySize, c.read);
  }
}

TEST_F(TraceStatusTest, AMutexHeldByAnotherProcessDelaysButDoesNotStopSwitching) {
  std::string held = tracetest::unique("mutexHeld"), release = tracetest::unique("mutexRelease");
  pid_t holder = cvtest::spawnChild("holdTraceMutex", {held, release});
  ASSERT_TRUE(cvtest::waitFlag(held));
  int before = cvtest::eventLogCount("m_lockMutex not had");
  // With the mutex held elsewhere, each of the next two calls waits 100 ms, logs once and still
  // writes its byte: two new lines.
  TraceStatus::setMutexWaitForTesting(100);
  TraceStatus::setTracing(true);
  TraceStatus::setViewerFlag(1);
  EXPECT_EQ(bytes()[12], 1);
  EXPECT_EQ(bytes()[13], 1);
  EXPECT_EQ(TraceStatus::WaitForTracingEnabled(0), 0);
  EXPECT_EQ(cvtest::eventLogCount("m_lockMutex not had"), before + 2);
  // Opening from a new process also goes on past the held mutex.
  EXPECT_EQ(cvtest::waitChild(cvtest::spawnChild("openWhileHeld")), 0);
  cvtest::signalFlag(release);
  EXPECT_EQ(cvtest::waitChild(holder), 0);
}

TEST_F(TraceStatusTest, StatusLogWritesOneSpyglassLineAndKeepsTheLastError) {
  SetLastError(1234);
  // The last error set before the call is still the one seen after it.
  TraceStatus::statusLog("probe %d of %s", 7, "status");
  EXPECT_EQ(GetLastError(), 1234u);
  std::string prefix = "TraceStatus(pid=" + std::to_string(GetCurrentProcessId()) + "): ";
  EXPECT_TRUE(tracetest::lastEventLogLine("probe 7 of status")
                  .ends_with(" Spyglass 4 0x40000002: " + prefix + "probe 7 of status"));

  std::string tail(2000, 'z');
  TraceStatus::statusLog("long %s", tail.c_str());
  std::string line = tracetest::lastEventLogLine(prefix + "long zzz");
  // The line is cut at 1023 characters: the prefix, "long " and as many 'z's as fit.
  EXPECT_TRUE(line.ends_with(prefix + "long " + std::string(1023 - prefix.size() - 5, 'z')))
      << line.size();
}

TEST(TraceStatusOpening, TheFirstOpenerInitialisesAndLaterOnesKeepWhatTheyFind) {
  // size of a memory made before the library's (0: none), its fill byte,
  // exit code (10 open, 11 not), what the child prints.
  struct Case {
    const char* size;
    const char* fill;
    int exitCode;
    const char* printed;
  } cases[] = {
      {"0", "0", 10, "version=20090923 maxArraySize=32 apiTracing=0 mask=0\n"},
      {"420", "1", 10, "version=16843009 maxArraySize=16843009 apiTracing=1 mask=f0031f3f\n"},
      {"4096", "0", 10, "version=0 maxArraySize=0 apiTracing=0 mask=0\n"},
      {"16", "255", 11, ""},  // too short for the block: not used at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.size) + " bytes");
    std::string out = cvtest::scratchDir() + "/" + tracetest::unique("open") + ".out";
    pid_t child =
        cvtest::spawnChild("openAfterOther", {tracetest::unique("own"), c.size, c.fill, out});
    // With no earlier memory, the library initialises the block. A 420-byte memory of 0x01 bytes
    // is kept: version and maxArraySize read 16843009, every flag is set, and the mask is
    // 0xF0031F3F. A 4096-byte zero memory keeps version 0. A 16-byte memory refuses the view, so
    // the child exits 11 and writes no file.
    EXPECT_EQ(cvtest::waitChild(child), c.exitCode);
    std::ifstream in(out);
    // An empty string when the child wrote no file.
    std::string printed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(printed, c.printed);
  }
}

}  // namespace
