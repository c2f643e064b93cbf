// The trace pipe between real processes: who is waited for, the write
// time-out, a reader in another process, the capacity stored in the memory,
// sizes that another process wrote, and a writer mutex that someone holds.
#include "trace/TracePipe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "os/NkoClient.h"
#include "os/osPrimitives.h"
#include "platform/win32.h"
#include "support/child_process.h"
#include "support/daemon_fixture.h"
#include "trace/TraceStatus.h"
#include "trace/trace_test_util.h"

namespace {

// Registers the daemon environment for the whole test binary at static initialisation, so it is
// set up before any test below runs; the pointer is kept only to force that registration.
testing::Environment* const environment =
    testing::AddGlobalTestEnvironment(new tracetest::DaemonEnvironment);

// Builds the exact name the pipe's objects carry: "Global\\", the base name and a suffix such as
// "_t_shm" or "_t_sem". That way the tests open the very objects the library made.
std::string pipeName(const char* suffix) {
  return std::string("Global\\") + TracePipe::kBaseName + suffix;
}

// The pipe's memory as any process can map it.
struct PipeMemory : tracetest::NamedMemory {
  // Maps all kMemoryBytes of the pipe's named memory, header and data area. view() is null when
  // the mapping failed, and each test checks it before touching any word.
  PipeMemory() : NamedMemory(pipeName("_t_shm"), TracePipe::kMemoryBytes) {}
  // The capacity word at 0 and actualSize at 8 are returned by reference, so a test can read what
  // a writer stored and also overwrite them to act as another process.
  uint32_t& capacity() { return word(0); }
  uint32_t& actualSize() { return word(TracePipe::kActualSizeOffset); }
  uint8_t* data() { return view() + TracePipe::kDataOffset; }
};

// An event of the pipe, opened by name as a reader would.
struct PipeEvent {
  explicit PipeEvent(const char* suffix, bool manualReset)
      : event(
            NkoCreateEvent(osSecurityAttributes(), manualReset, FALSE, pipeName(suffix).c_str())) {}
  ~PipeEvent() {
    if (NkoIsValid(event)) NkoCloseHandle(event);
  }
  // Waits zero time to test the state. On an auto-reset event a successful wait also resets it, so
  // each set can be seen by one signalled() call only.
  bool signalled() { return WaitForSingleObject(event->handle, 0) == WAIT_OBJECT_0; }
  NkoHandleContainer* event;
};

// Each byte is i*7+seed cut to 8 bits: seed 3 gives 3, 10, 17 and so on. Different seeds tell
// messages apart, so a stale or swapped message fails the memcmp.
std::vector<uint8_t> pattern(uint32_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  for (uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + seed);
  return bytes;
}

// TraceStatus's shared block as raw bytes. The tests read byte 12 as the tracing switch: 1 after
// setTracing(true), 0 after a reader time-out.
uint8_t* controlBytes() { return reinterpret_cast<uint8_t*>(TraceStatus::block()); }

// Writes the three reader flags straight into the block rather than through a setter, so raw
// values such as 0x40 or 0xFF can be tried.
void setReaders(uint8_t viewer, uint8_t fileWriter, uint8_t fileWriter2) {
  controlBytes()[13] = viewer;
  controlBytes()[14] = fileWriter;
  controlBytes()[15] = fileWriter2;
}

// Reads the whole file in binary mode. A file that was never written reads as an empty string,
// which the creation test expects when the child exits 11.
std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// args: number of messages, output file prefix, ready flag. Reads each
// message as the viewer does and writes it to <prefix>.<n>.
CVTEST_CHILD(reader) {
  TracePipe* pipe = TracePipe::CreateInstance();
  CHILD_CHECK(pipe);
  // Signals ready only after the child's pipe exists, so the parent's first write finds a reader.
  cvtest::signalFlag(args[2]);
  // The buffer is larger than any message the pipe can carry, so readTraceData must return 0 and
  // copied must equal the size waitForData gave.
  std::vector<uint8_t> buffer(TracePipe::kDataBytes + 4096);
  for (int n = 0; n < std::stoi(args[0]); ++n) {
    uint32_t size = 0, copied = 0;
    CHILD_CHECK(pipe->waitForData(&size, 20000) == TracePipe::kData);
    CHILD_CHECK(pipe->readTraceData(buffer.data(), static_cast<uint32_t>(buffer.size()), &copied) ==
                0);
    CHILD_CHECK(copied == size);
    std::ofstream(args[1] + "." + std::to_string(n), std::ios::binary)
        .write(reinterpret_cast<const char*>(buffer.data()), copied);
    // readDone answers the writer; without it, the parent's write would wait out the write
    // time-out.
    pipe->readDone();
  }
  return 0;
}

// args: message size. Tracing is off: writes once with the capacity this
// process found in the memory and prints "<result> <written>" to stdout file
// args[1].
CVTEST_CHILD(writeOnce) {
  TracePipe* pipe = TracePipe::CreateInstance();
  CHILD_CHECK(pipe);
  std::vector<uint8_t> message = pattern(std::stoul(args[0]), 3);
  // Starts at 12345, so a write that never sets `written` shows up in the printed text.
  uint32_t written = 12345;
  int result =
      pipe->writeTraceData(message.data(), static_cast<uint32_t>(message.size()), &written);
  std::ofstream(args[1]) << result << " " << written;
  return 0;
}

// args: output file. The viewer's data event is set: reads the message into
// a buffer larger than the data area and prints "<size> <copied> <cut>".
CVTEST_CHILD(readOnce) {
  TracePipe* pipe = TracePipe::CreateInstance();
  CHILD_CHECK(pipe);
  uint32_t size = 0, copied = 0;
  CHILD_CHECK(pipe->waitForData(&size, 20000) == TracePipe::kData);
  // Twice the data area, so any limit on copied comes from the pipe's capacity and not from this
  // buffer.
  std::vector<uint8_t> buffer(2 * TracePipe::kDataBytes);
  int cut = pipe->readTraceData(buffer.data(), static_cast<uint32_t>(buffer.size()), &copied);
  std::ofstream(args[0]) << size << " " << copied << " " << cut;
  return 0;
}

// args: held flag, release flag. Holds the pipe's writer mutex.
CVTEST_CHILD(holdWriterMutex) {
  // Opens the writer mutex by name without owning it, then takes it with a bounded wait. It holds
  // the mutex until the parent signals release.
  NkoHandleContainer* mutex =
      NkoCreateMutex(osSecurityAttributes(), FALSE, pipeName("_t_sem").c_str());
  CHILD_CHECK(NkoIsValid(mutex));
  CHILD_CHECK(WaitForSingleObject(mutex->handle, 10000) == WAIT_OBJECT_0);
  cvtest::signalFlag(args[0]);
  CHILD_CHECK(cvtest::waitFlag(args[1], 60000));
  ReleaseMutex(mutex->handle);
  NkoCloseHandle(mutex);
  return 0;
}

// args: tag, size of the memory made before the library's, its capacity
// word, message size, output file. With a daemon of its own; exits 10 with
// "<result> <written>" in the file when the pipe was made, 11 when not.
CVTEST_CHILD(createAfterOther) {
  cvtest::DaemonProcess daemon;
  CHILD_CHECK(tracetest::useOwnDaemon(daemon, args[0]));
  // Makes the named memory first, at the given size and with the given capacity word, so
  // CreateInstance finds an existing memory instead of making its own.
  tracetest::NamedMemory other(pipeName("_t_shm"), std::stoul(args[1]));
  CHILD_CHECK(other.view());
  other.word(0) = std::stoul(args[2]);
  TracePipe* pipe = TracePipe::CreateInstance();
  // Exit 11 means CreateInstance refused the memory; the output file is then never written.
  if (!pipe) return 11;
  std::vector<uint8_t> message = pattern(std::stoul(args[3]), 5);
  uint32_t written = 0;
  int result =
      pipe->writeTraceData(message.data(), static_cast<uint32_t>(message.size()), &written);
  std::ofstream(args[4]) << result << " " << written;
  return 10;
}

class TracePipeTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(TraceStatus::ensureOpen());
    pipe_ = TracePipe::CreateInstance();
    ASSERT_NE(pipe_, nullptr);
    // Turns tracing off and clears every reader flag, so no test starts with a reader to wait for.
    TraceStatus::setTracing(false);
    setReaders(0, 0, 0);
    // A message an earlier test offered and nobody took would reach the
    // readers here first.
    ResetEvent(PipeEvent("_t_writeToSpyglass", false).event->handle);
    ResetEvent(PipeEvent("_t_writeToFile", false).event->handle);
  }
  void TearDown() override {
    // The write time-out is process-wide, so the product's 5000 ms is restored after each test;
    // otherwise a short value from one test would carry over into the next.
    TracePipe::setWriteTimeoutForTesting(5000);
    TraceStatus::setTracing(false);
    setReaders(0, 0, 0);
  }
  int write(const std::vector<uint8_t>& message, uint32_t* written) {
    return pipe_->writeTraceData(message.data(), static_cast<uint32_t>(message.size()), written);
  }

  TracePipe* pipe_ = nullptr;
};

TEST_F(TracePipeTest, WithoutAViewerAWriteIsCopiedAndNobodyIsWaitedFor) {
  // Were a missing reader waited for, the short time-out would end the write
  // with 2 and switch tracing off.
  TracePipe::setWriteTimeoutForTesting(200);
  struct Case {
    uint8_t fileWriter, fileWriter2;
    bool fileDataSet;
  } cases[] = {{0, 0, false}, {1, 0, true}, {0, 1, true}, {0x40, 0x40, true}};
  PipeMemory memory;
  ASSERT_TRUE(memory.view());
  PipeEvent fileData("_t_writeToFile", false);
  PipeEvent viewerData("_t_writeToSpyglass", false);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.fileWriter) + "/" + std::to_string(c.fileWriter2));
    TraceStatus::setTracing(true);
    setReaders(0, c.fileWriter, c.fileWriter2);
    // Both events are reset for each case, so signalled() reflects only this case's write.
    ResetEvent(fileData.event->handle);
    ResetEvent(viewerData.event->handle);
    std::vector<uint8_t> message = pattern(300, c.fileWriter + c.fileWriter2);
    uint32_t written = 0;
    EXPECT_EQ(write(message, &written), TracePipe::kDelivered);
    EXPECT_EQ(written, 300u);
    EXPECT_EQ(memory.actualSize(), 300u);
    EXPECT_EQ(0, std::memcmp(memory.data(), message.data(), message.size()));
    // Tracing is still on, so the 200 ms time-out never ran out, although tracing was on and file
    // writers were flagged.
    EXPECT_EQ(controlBytes()[12], 1);
    EXPECT_EQ(fileData.signalled(), c.fileDataSet);
    EXPECT_FALSE(viewerData.signalled());
  }
}

TEST_F(TracePipeTest, WithTracingOffAWriteNeverWaits) {
  TracePipe::setWriteTimeoutForTesting(200);
  int timeOuts = cvtest::eventLogCount("waited for over");
  struct Case {
    uint8_t viewer, fileWriter;
  } cases[] = {{1, 0}, {1, 1}, {0, 1}, {0xFF, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.viewer) + "/" + std::to_string(c.fileWriter));
    setReaders(c.viewer, c.fileWriter, 0);
    uint32_t written = 0;
    EXPECT_EQ(write(pattern(64, 1), &written), TracePipe::kDelivered);
    EXPECT_EQ(controlBytes()[13], c.viewer);  // a time-out would have cleared it
  }
  EXPECT_EQ(cvtest::eventLogCount("waited for over"), timeOuts);
}

TEST_F(TracePipeTest, AViewerThatNeverAnswersCostsTheTimeOutOnceThenTracingIsOff) {
  TracePipe::setWriteTimeoutForTesting(300);
  int timeOuts = cvtest::eventLogCount("waited for over 300 ms");
  TraceStatus::setTracing(true);
  setReaders(1, 0, 0);
  uint32_t written = 0;
  // The write waits the 300 ms and returns kTimedOut, yet all 10 bytes were written. It clears
  // bytes 12 and 13 and logs one time-out.
  EXPECT_EQ(write(pattern(10, 0), &written), TracePipe::kTimedOut);
  EXPECT_EQ(written, 10u);
  EXPECT_EQ(controlBytes()[12], 0);
  EXPECT_EQ(controlBytes()[13], 0);
  EXPECT_EQ(TraceStatus::WaitForTracingNotEnabled(0), 0);
  EXPECT_EQ(cvtest::eventLogCount("waited for over 300 ms"), timeOuts + 1);
  // Tracing is now off, so the next write is delivered at once and adds no log entry.
  EXPECT_EQ(write(pattern(10, 0), &written), TracePipe::kDelivered);
  EXPECT_EQ(cvtest::eventLogCount("waited for over 300 ms"), timeOuts + 1);
}

TEST_F(TracePipeTest, ACallersOwnTimeOutEndsTheWaitWithoutSwitchingTracingOff) {
  TraceStatus::setTracing(true);
  setReaders(1, 0, 0);
  uint32_t written = 0;
  std::vector<uint8_t> message = pattern(10, 0);
  // The caller's 100 ms runs out before the 5000 ms write time-out. The write reports kTimedOut,
  // but bytes 12 and 13 keep 1.
  EXPECT_EQ(pipe_->WriteTraceDataTimeout(message.data(), 10, &written, 100), TracePipe::kTimedOut);
  EXPECT_EQ(controlBytes()[12], 1);
  EXPECT_EQ(controlBytes()[13], 1);
  // No time at all: nobody is waited for.
  EXPECT_EQ(pipe_->WriteTraceDataTimeout(message.data(), 10, &written, 0), TracePipe::kDelivered);
}

TEST_F(TracePipeTest, AReaderInAnotherProcessReceivesTheExactBytes) {
  // The sizes are 1 byte, a small message, exactly the data area, and 100 bytes over it. The last
  // one is cut: 262244 bytes give 262144 written.
  const uint32_t sizes[] = {1, 1000, TracePipe::kDataBytes, TracePipe::kDataBytes + 100};
  std::string prefix = cvtest::scratchDir() + "/" + tracetest::unique("message");
  std::string ready = tracetest::unique("readerReady");
  pid_t reader = cvtest::spawnChild("reader", {std::to_string(std::size(sizes)), prefix, ready});
  ASSERT_TRUE(cvtest::waitFlag(ready));
  TraceStatus::setTracing(true);
  // With the viewer flagged, each write waits for the child's readDone, so the four messages reach
  // the child one at a time and in order.
  TraceStatus::setViewerFlag(1);
  for (size_t n = 0; n < std::size(sizes); ++n) {
    SCOPED_TRACE(sizes[n]);
    std::vector<uint8_t> message = pattern(sizes[n], static_cast<uint32_t>(n));
    uint32_t written = 0;
    // The reader answered, so even the cut message counts as delivered.
    EXPECT_EQ(write(message, &written), TracePipe::kDelivered);
    uint32_t kept = std::min(sizes[n], TracePipe::kDataBytes);
    EXPECT_EQ(written, kept);
    EXPECT_EQ(controlBytes()[12], 1);
  }
  // Exit code 0 means every CHILD_CHECK in the child held, including copied == size for each
  // message.
  ASSERT_EQ(cvtest::waitChild(reader), 0);
  for (size_t n = 0; n < std::size(sizes); ++n) {
    SCOPED_TRACE(sizes[n]);
    std::vector<uint8_t> message = pattern(sizes[n], static_cast<uint32_t>(n));
    // The expected file text is the pattern cut to kDataBytes, as the pipe cut it.
    message.resize(std::min(sizes[n], TracePipe::kDataBytes));
    EXPECT_TRUE(fileText(prefix + "." + std::to_string(n)) ==
                std::string(message.begin(), message.end()));
  }
}

// The reader runs as a thread of this process. There are 50 messages of 100 to 149 bytes, each
// with its own seed. Each write waits for readDone, so no message is overwritten before it is
// read.
TEST_F(TracePipeTest, AReaderThreadOfThisProcessGetsEveryMessage) {
  constexpr int kMessages = 50;
  std::atomic<int> received{0};
  std::atomic<bool> intact{true};
  std::thread reader([&] {
    std::vector<uint8_t> buffer(TracePipe::kDataBytes);
    for (int n = 0; n < kMessages; ++n) {
      uint32_t size = 0, copied = 0;
      // A failed wait ends the thread early, and received then falls short of kMessages.
      if (pipe_->waitForData(&size, 20000) != TracePipe::kData) return;
      pipe_->readTraceData(buffer.data(), static_cast<uint32_t>(buffer.size()), &copied);
      std::vector<uint8_t> expected = pattern(100 + n, n);
      if (copied != expected.size() || std::memcmp(buffer.data(), expected.data(), copied) != 0) {
        intact = false;
      }
      ++received;
      pipe_->readDone();
    }
  });
  TraceStatus::setTracing(true);
  TraceStatus::setViewerFlag(1);
  for (int n = 0; n < kMessages; ++n) {
    uint32_t written = 0;
    EXPECT_EQ(write(pattern(100 + n, n), &written), TracePipe::kDelivered);
  }
  reader.join();
  EXPECT_EQ(received, kMessages);
  EXPECT_TRUE(intact);
}

TEST_F(TracePipeTest, AnotherProcessUsesTheCapacityInTheMemoryButNeverMoreThanItMapped) {
  PipeMemory memory;
  ASSERT_TRUE(memory.view());
  struct Case {
    uint32_t capacity, size;
    const char* printed;  // result, written
  } cases[] = {
      {100, 50, "0 50"},
      {100, 200, "1 100"},
      {0, 10, "1 0"},
      {0x40001, 0x40001, "1 262144"},
      {0xFFFFFFFF, 0x40000 + 100, "1 262144"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    memory.capacity() = c.capacity;
    std::string out = cvtest::scratchDir() + "/" + tracetest::unique("write");
    EXPECT_EQ(cvtest::waitChild(cvtest::spawnChild("writeOnce", {std::to_string(c.size), out})), 0);
    EXPECT_EQ(fileText(out), c.printed);
  }
  // Puts the capacity back, since the memory stays while this process holds its pipe and later
  // tests use it.
  memory.capacity() = TracePipe::kDataBytes;
}

TEST_F(TracePipeTest, AReaderTakesNoMoreThanTheCapacityWhateverActualSizeSays) {
  PipeMemory memory;
  ASSERT_TRUE(memory.view());
  PipeEvent viewerData("_t_writeToSpyglass", false);
  struct Case {
    uint32_t capacity, actualSize;
    const char* printed;  // size, copied, cut
  } cases[] = {
      {0x40000, 77, "77 77 0"},
      {0x40000, 0xFFFFFFFF, "262144 262144 0"},
      {0x40000, 0x50000, "262144 262144 0"},
      {100, 5000, "100 100 0"},
      {0xFFFFFFFF, 0xFFFFFFFF, "262144 262144 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.capacity) + "/" + std::to_string(c.actualSize));
    memory.capacity() = c.capacity;
    memory.actualSize() = c.actualSize;
    // Setting the viewer's data event by hand lets the child's waitForData return kData with no
    // writer involved.
    SetEvent(viewerData.event->handle);
    std::string out = cvtest::scratchDir() + "/" + tracetest::unique("read");
    EXPECT_EQ(cvtest::waitChild(cvtest::spawnChild("readOnce", {out})), 0);
    EXPECT_EQ(fileText(out), c.printed);
  }
  memory.capacity() = TracePipe::kDataBytes;
  memory.actualSize() = 0;
}

TEST_F(TracePipeTest, ReaderOperationsInThisProcess) {
  PipeEvent viewerData("_t_writeToSpyglass", false);
  ResetEvent(viewerData.event->handle);
  uint32_t size = 99;
  EXPECT_EQ(pipe_->waitForData(&size, 0), TracePipe::kWaitTimedOut);
  // A wait that ends without data leaves size untouched.
  EXPECT_EQ(size, 99u);

  // Tracing off: the write offers the message and waits for nobody.
  setReaders(1, 0, 0);
  uint32_t written = 0;
  std::vector<uint8_t> message = pattern(40, 9);
  ASSERT_EQ(write(message, &written), TracePipe::kDelivered);
  // The write set the viewer's data event even with tracing off; this wait takes it.
  ASSERT_EQ(pipe_->waitForData(&size, 0), TracePipe::kData);
  EXPECT_EQ(size, 40u);
  struct Case {
    uint32_t bufferSize, copied;
    int cut;
  } cases[] = {{10, 10, 1}, {40, 40, 0}, {1000, 40, 0}, {0, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bufferSize);
    // One byte longer than bufferSize and filled with 0xEE, so the byte after the copy proves
    // nothing was written past it.
    std::vector<uint8_t> buffer(c.bufferSize + 1, 0xEE);
    uint32_t copied = 1234;
    EXPECT_EQ(pipe_->readTraceData(buffer.data(), c.bufferSize, &copied), c.cut);
    EXPECT_EQ(copied, c.copied);
    EXPECT_EQ(0, std::memcmp(buffer.data(), message.data(), c.copied));
    EXPECT_EQ(buffer[c.copied], 0xEE);
  }
  // The message was taken: no more data.
  EXPECT_EQ(pipe_->waitForData(&size, 0), TracePipe::kWaitTimedOut);

  // The viewer's done event is manual-reset and stays set after readDone. It is reset before and
  // after so that no answer is left for a later writer.
  PipeEvent viewerDone("_t_readBySpyglass", true);
  ResetEvent(viewerDone.event->handle);
  pipe_->readDone();
  EXPECT_TRUE(viewerDone.signalled());
  ResetEvent(viewerDone.event->handle);
}

TEST_F(TracePipeTest, AbortEndsAWaitForData) {
  // -1 is none of waitForData's results, so it marks a wait still running.
  std::atomic<int> result{-1};
  std::thread waiter([&] {
    uint32_t size = 0;
    result = pipe_->waitForData(&size, 60000);
  });
  // The wait resets the abort event as it starts: abort until it has ended.
  while (result == -1) {
    pipe_->abort();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  waiter.join();
  EXPECT_EQ(result, TracePipe::kAborted);
}

TEST_F(TracePipeTest, AWriterMutexHeldElsewhereDropsTheMessageWithinTheTimeOut) {
  PipeMemory memory;
  ASSERT_TRUE(memory.view());
  std::string held = tracetest::unique("writerHeld"), release = tracetest::unique("writerRelease");
  pid_t holder = cvtest::spawnChild("holdWriterMutex", {held, release});
  ASSERT_TRUE(cvtest::waitFlag(held));
  TracePipe::setWriteTimeoutForTesting(200);
  TraceStatus::setTracing(true);
  // A forged size: if the dropped message had been written, this value would have changed.
  memory.actualSize() = 7;
  uint32_t written = 99;
  EXPECT_EQ(write(pattern(20, 0), &written), TracePipe::kTimedOut);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(memory.actualSize(), 7u);  // dropped, not written
  EXPECT_EQ(controlBytes()[12], 1);    // and tracing stays on
  cvtest::signalFlag(release);
  EXPECT_EQ(cvtest::waitChild(holder), 0);
  // Once the holder has released the mutex and exited, the next write takes the mutex and delivers
  // all 20 bytes.
  EXPECT_EQ(write(pattern(20, 0), &written), TracePipe::kDelivered);
  EXPECT_EQ(memory.actualSize(), 20u);
}

TEST(TracePipeCreation, AMemoryMadeByAnotherProcessIsUsedOnlyWithinWhatIsMapped) {
  struct Case {
    const char* memorySize;
    const char* capacity;
    const char* messageSize;
    int exitCode;
    const char* printed;  // result, written
  } cases[] = {
      {"262160", "100", "300", 10, "1 100"},
      {"400000", "400000", "300000", 10, "1 262144"},
      {"256", "16", "10", 11, ""},  // shorter than the pipe: refused
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.memorySize);
    std::string out = cvtest::scratchDir() + "/" + tracetest::unique("create");
    pid_t child = cvtest::spawnChild("createAfterOther", {tracetest::unique("pipe"), c.memorySize,
                                                          c.capacity, c.messageSize, out});
    EXPECT_EQ(cvtest::waitChild(child), c.exitCode);
    // In the refused case the child never wrote the file, so it reads as "".
    EXPECT_EQ(fileText(out), c.printed);
  }
}

}  // namespace
