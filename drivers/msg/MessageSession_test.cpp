// MessageSession through the exports, over the loopback instrument: the
// termination rules and completion codes of reads, END on writes, the
// message-based attributes, the formatted-I/O buffers and their flush masks,
// formatted I/O, file transfers, the lock bracket, asynchronous transfers
// with their event and viTerminate, and calls of other threads (a close,
// other sessions, a second reader) while a read waits.
#include "msg/MessageSession.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/PerformanceBoost.h"
#include "core/ViTable.h"
#include "core/core_test_util.h"
#include "msg/LoopbackTransport.h"
#include "os/osPrimitives.h"
#include "support/child_process.h"
#include "support/daemon_fixture.h"
#include "msg/msg_test_util.h"
#include "support/status_hex.h"
#include "visa.h"

namespace {

using cvtest::hex;
using cvmsg::Identity;
using cvmsg::LoopbackTransport;
using cvmsg::MessageSession;
using Sent = LoopbackTransport::Sent;

// Registering at namespace scope makes gtest run the message environment's set-up before the first
// test and its tear-down after the last; gtest takes ownership of the object.
testing::Environment* const msgEnv =
    testing::AddGlobalTestEnvironment(new cvmsgtest::MessageEnvironment);

// Also bounds the writes and flushes that stall on purpose, so each time-out case costs about 50
// ms rather than the 2000 ms default.
constexpr ViUInt32 kShortTmo = 50;  // for reads that must time out

// A session whose lock bracket a test controls and counts.
class BracketedSession : public MessageSession {
 public:
  using MessageSession::MessageSession;
  // Counts every entry, refused or not, and refuses with VI_ERROR_RSRC_LOCKED while refuse is set;
  // the bracket test expects an operation to stop right there, with no exit and nothing reaching
  // the transport.
  ViStatus enterLockOper(const char*) override {
    ++entered;
    return refuse ? VI_ERROR_RSRC_LOCKED : VI_SUCCESS;
  }
  // Always succeeds; its count is compared against entered to check that every entry the session
  // made was paired with an exit.
  ViStatus exitLockOper(const char*) override {
    ++exited;
    return VI_SUCCESS;
  }
  // Read afresh on each entry, so setting it between calls changes only the calls that follow.
  bool refuse = false;
  int entered = 0;
  int exited = 0;
};

// Gives each test one fresh session in vi_; table-driven tests call the static open once per case,
// so unread bytes, buffer contents or attributes of one case never reach the next.
class MsgTest : public testing::Test {
 protected:
  void SetUp() override { open(&vi_, &loop_, &session_); }
  // Tests that close vi_ themselves set it to 0 afterwards, so the session is not closed a second
  // time here.
  void TearDown() override {
    if (vi_) viClose(vi_);
  }

  // The raw transport pointer is taken before the unique_ptr is moved into the session; tests use
  // it only until they close that session.
  static void open(ViSession* vi, LoopbackTransport** loop, BracketedSession** out = nullptr) {
    auto transport = std::make_unique<LoopbackTransport>();
    *loop = transport.get();
    // The identity's interface type, number, class and name are what the defaults test later reads
    // back as VI_ATTR_INTF_TYPE 3, VI_ATTR_RSRC_CLASS "INSTR" and VI_ATTR_INTF_INST_NAME "loop3".
    auto* session = new BracketedSession(nullptr, std::move(transport),
                                         Identity{VI_INTF_TCPIP, 3, "INSTR", "loop3"});
    ASSERT_EQ(session->initObject(), VI_SUCCESS);
    // Only after this call is the session reachable through the exported functions by the handle
    // written to *vi.
    ASSERT_EQ(session->addToViTable(vi, "TCPIP3::loop::INSTR", 0), VI_SUCCESS);
    if (out) *out = session;
  }

  // ASSERT_EQ makes a refused set end the current test; the attribute is printed in hex to match
  // the header constants.
  void set(ViAttr attribute, ViAttrState value) {
    ASSERT_EQ(viSetAttribute(vi_, attribute, value), VI_SUCCESS) << std::hex << attribute;
  }
  // The value starts at zero, which matters when the attribute is narrower than 64 bits and the
  // call fills only its own width.
  ViUInt64 get(ViAttr attribute) {
    ViUInt64 value = 0;
    EXPECT_EQ(viGetAttribute(vi_, attribute, &value), VI_SUCCESS) << std::hex << attribute;
    return value;
  }
  // String attributes are read into a zeroed 256-byte buffer and returned as a std::string.
  std::string getText(ViAttr attribute) {
    ViChar text[256] = {};
    EXPECT_EQ(viGetAttribute(vi_, attribute, text), VI_SUCCESS) << std::hex << attribute;
    return text;
  }

  // Zero means no open session; TearDown tests for it.
  ViSession vi_ = 0;
  // Points into the transport owned by the session in vi_.
  LoopbackTransport* loop_ = nullptr;
  // Lets tests reach the bracket counters and the in-use count of the fixture's session.
  BracketedSession* session_ = nullptr;
};

// One piece the loopback instrument hands out: with end false no END goes with it, so the next
// piece continues the same message; delayMs holds the piece back.
struct Reply {
  std::string bytes;
  bool end = true;
  unsigned delayMs = 0;
};

// One read call: the count asked for, the status expected and the exact bytes expected back.
struct ReadStep {
  ViUInt32 count;
  ViStatus status;
  std::string data;
};

// ---- Termination and completion codes ----------------------------------------

TEST_F(MsgTest, ReadsEndAtEndTermCharOrCountWithTheirCompletionCodes) {
  // One scenario: the attribute values to set, the replies to queue and the reads to make in
  // order.
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    bool termCharEnabled;
    bool suppressEnd;
    ViUInt32 timeout;
    std::vector<ReadStep> reads;
  };
  // Example of the ordering rule: with "abc\nx" and count 3 the first read stops on the count with
  // "abc", the next stops on the termination character with "\n", and the last gets "x" with END,
  // so plain VI_SUCCESS.
  const std::vector<Case> cases = {
      {"END ends the read", {{"abc"}}, false, false, 2000, {{10, VI_SUCCESS, "abc"}}},
      {"count ends the read and the rest follows",
       {{"abcdef"}},
       false,
       false,
       2000,
       {{3, VI_SUCCESS_MAX_CNT, "abc"}, {10, VI_SUCCESS, "def"}}},
      {"END on the last counted byte is END",
       {{"abc"}},
       false,
       false,
       2000,
       {{3, VI_SUCCESS, "abc"}}},
      {"a zero count reads nothing",
       {{"abc"}},
       false,
       false,
       2000,
       {{0, VI_SUCCESS_MAX_CNT, ""}, {10, VI_SUCCESS, "abc"}}},
      {"the termination character ends the read when enabled",
       {{"ab\ncd"}},
       true,
       false,
       2000,
       {{10, VI_SUCCESS_TERM_CHAR, "ab\n"}, {10, VI_SUCCESS, "cd"}}},
      {"the termination character is data when disabled",
       {{"ab\ncd"}},
       false,
       false,
       2000,
       {{10, VI_SUCCESS, "ab\ncd"}}},
      {"the count comes before the termination character",
       {{"abc\nx"}},
       true,
       false,
       2000,
       {{3, VI_SUCCESS_MAX_CNT, "abc"}, {3, VI_SUCCESS_TERM_CHAR, "\n"}, {3, VI_SUCCESS, "x"}}},
      {"END with the termination character is END",
       {{"ab\n"}},
       true,
       false,
       2000,
       {{10, VI_SUCCESS, "ab\n"}}},
      {"pieces without END are read as one message",
       {{"ab", false}, {"cd", false}, {"ef"}},
       false,
       false,
       2000,
       {{10, VI_SUCCESS, "abcdef"}}},
      {"with END suppressed the read goes on to the termination character",
       {{"ab"}, {"cd\n"}},
       true,
       true,
       2000,
       {{10, VI_SUCCESS_TERM_CHAR, "abcd\n"}}},
      {"with END suppressed and no termination character the count ends it",
       {{"ab"}, {"cd"}},
       false,
       true,
       2000,
       {{4, VI_SUCCESS_MAX_CNT, "abcd"}}},
      {"with END suppressed a lone message times out with its bytes",
       {{"ab"}},
       false,
       true,
       kShortTmo,
       {{10, VI_ERROR_TMO, "ab"}}},
      {"a time-out after part of a message keeps the partial count",
       {{"ab", false}},
       false,
       false,
       kShortTmo,
       {{10, VI_ERROR_TMO, "ab"}}},
      {"nothing at all times out with a zero count",
       {},
       false,
       false,
       kShortTmo,
       {{10, VI_ERROR_TMO, ""}}},
      {"an immediate timeout returns what is there and then times out",
       {{"ab"}},
       false,
       false,
       VI_TMO_IMMEDIATE,
       {{10, VI_SUCCESS, "ab"}, {10, VI_ERROR_TMO, ""}}},
      {"a late reply within the timeout is read",
       {{"late", true, 20}},
       false,
       false,
       60000,
       {{10, VI_SUCCESS, "late"}}},
      {"an infinite timeout waits for a late reply",
       {{"late", true, 20}},
       false,
       false,
       VI_TMO_INFINITE,
       {{10, VI_SUCCESS, "late"}}},
  };
  // Each case opens its own session and closes it at the end, so no bytes left unread by one case
  // reach the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ViSession vi = 0;
    LoopbackTransport* loop = nullptr;
    open(&vi, &loop);
    // The attributes are set before any reply is queued, so every read already sees the case's
    // termination and time-out rules.
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, c.termCharEnabled), VI_SUCCESS);
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_SUPPRESS_END_EN, c.suppressEnd), VI_SUCCESS);
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, c.timeout), VI_SUCCESS);
    for (const Reply& r : c.replies) loop->reply(r.bytes, r.end, r.delayMs);
    for (const ReadStep& step : c.reads) {
      char buf[64] = {};
      // Count starts at a nonzero value, so the time-out cases check that a failed read still
      // reports its partial count, or zero when nothing came.
      ViUInt32 count = 12345;
      EXPECT_EQ(hex(viRead(vi, reinterpret_cast<ViByte*>(buf), step.count, &count)),
                hex(step.status));
      // Only the first count bytes are compared; the buffer was zeroed so that anything past them
      // stays out of the string.
      EXPECT_EQ(std::string(buf, count), step.data);
    }
    viClose(vi);
  }
}

// The gaps between pieces are 1000, 1000 and 2000 ms, each under the 3000 ms timeout, while "d"
// arrives at 4000 ms, after the deadline of the call as a whole.
TEST_F(MsgTest, TheTimeoutBoundsTheWholeCallNotEachPiece) {
  // Each gap is shorter than the timeout; the message as a whole takes longer.
  // The read may start up to a second late on a loaded machine and still see
  // "d" come after its deadline.
  set(VI_ATTR_TMO_VALUE, 3000);
  loop_->reply("a", false);
  loop_->reply("b", false, 1000);
  loop_->reply("c", false, 2000);
  loop_->reply("d", true, 4000);
  char buf[8];
  ViUInt32 count = 0;
  // Eight bytes are more than the four the instrument sends, so only the timeout can end this
  // read.
  EXPECT_EQ(viRead(vi_, reinterpret_cast<ViByte*>(buf), sizeof buf, &count), VI_ERROR_TMO);
  EXPECT_EQ(std::string(buf, count), "abc");
}

// A device that never pauses: every receive finds data at once, so the
// transport never waits and never sees the deadline; the session must stop
// the call itself. The stream is far longer than a call can read before its
// deadline, so a call that ignored the deadline would drain it.
TEST_F(MsgTest, ADeviceThatNeverPausesIsStoppedByTheTimeout) {
  // 32 MiB, far more than one byte per receive can deliver in the 100 ms deadline.
  constexpr size_t kStream = size_t{32} << 20;
  // Static, so the captureless lambdas can name it; its 16 extra bytes make the count larger than
  // the stream, so the count can never end the call before the stream is drained.
  static std::vector<ViByte> big(kStream + 16);
  // Room for the 255 characters %255t may store plus its terminator.
  static char text[256];
  struct Case {
    const char* name;
    std::function<ViStatus(ViSession)> call;
  };
  const Case cases[] = {
      {"viRead",
       [](ViSession vi) {
         ViUInt32 count = 0;
         return viRead(vi, big.data(), static_cast<ViUInt32>(big.size()), &count);
       }},
      {"viBufRead",
       [](ViSession vi) {
         ViUInt32 count = 0;
         return viBufRead(vi, big.data(), static_cast<ViUInt32>(big.size()), &count);
       }},
      {"viScanf %t", [](ViSession vi) { return viScanf(vi, "%255t", text); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ViSession vi = 0;
    LoopbackTransport* loop = nullptr;
    open(&vi, &loop);
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 100), VI_SUCCESS);
    // Limits each piece the transport hands out, so the stream needs one receive per byte and the
    // call must check its deadline between receives.
    loop->setMaxPiece(1);
    // Sent without END, so neither END nor, for viRead and viBufRead, the termination character
    // can end the call.
    loop->reply(std::string(kStream, 'x'), false);
    EXPECT_EQ(hex(c.call(vi)), hex(VI_ERROR_TMO));
    // Bytes still unread prove the call stopped on the deadline rather than after draining the
    // stream.
    EXPECT_GT(loop->unread(), 0u);
    viClose(vi);
  }
}

TEST_F(MsgTest, WritesSendEndPerAttributeAndCountWhatATimedOutWriteSent) {
  // stallAfter is the number of bytes the instrument takes before it stops taking data; SIZE_MAX
  // means it never stops.
  struct Case {
    const char* name;
    ViBoolean sendEnd;
    size_t stallAfter;
    ViStatus status;
    ViUInt32 count;
    std::vector<Sent> sent;
  };
  // In the stalling case the first 2 of 6 bytes go out without END, the write times out, and its
  // count reports those 2 bytes.
  const std::vector<Case> cases = {
      {"END with the last byte", VI_TRUE, SIZE_MAX, VI_SUCCESS, 6, {{"abcdef", true}}},
      {"no END when disabled", VI_FALSE, SIZE_MAX, VI_SUCCESS, 6, {{"abcdef", false}}},
      {"an instrument that stops taking data", VI_TRUE, 2, VI_ERROR_TMO, 2, {{"ab", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ViSession vi = 0;
    LoopbackTransport* loop = nullptr;
    open(&vi, &loop);
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_SEND_END_EN, c.sendEnd), VI_SUCCESS);
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, kShortTmo), VI_SUCCESS);
    loop->stallSendsAfter(c.stallAfter);
    ViUInt32 count = 0;
    // The literal's six data bytes are sent; its terminating NUL is not part of the count.
    EXPECT_EQ(hex(viWrite(vi, reinterpret_cast<ViConstBuf>("abcdef"), 6, &count)), hex(c.status));
    EXPECT_EQ(count, c.count);
    // sent() lists every send the instrument saw since the session opened, each with its bytes and
    // its END flag.
    EXPECT_EQ(loop->sent(), c.sent);
    viClose(vi);
  }
}

// ---- Attributes -------------------------------------------------------------------

TEST_F(MsgTest, AttributesStartAtTheirDefaults) {
  // Every value here is compared after widening to 64 bits by get.
  const std::vector<std::pair<ViAttr, ViUInt64>> defaults = {
      {VI_ATTR_TMO_VALUE, 2000},
      {VI_ATTR_TERMCHAR, '\n'},
      {VI_ATTR_TERMCHAR_EN, VI_FALSE},
      {VI_ATTR_SEND_END_EN, VI_TRUE},
      {VI_ATTR_SUPPRESS_END_EN, VI_FALSE},
      {VI_ATTR_IO_PROT, VI_PROT_NORMAL},
      {VI_ATTR_RD_BUF_OPER_MODE, VI_FLUSH_DISABLE},
      {VI_ATTR_WR_BUF_OPER_MODE, VI_FLUSH_WHEN_FULL},
      {VI_ATTR_RD_BUF_SIZE, MessageSession::kDefaultBufferSize},
      {VI_ATTR_WR_BUF_SIZE, MessageSession::kDefaultBufferSize},
      {VI_ATTR_FILE_APPEND_EN, VI_FALSE},
      {VI_ATTR_DMA_ALLOW_EN, VI_FALSE},
      {VI_ATTR_INTF_TYPE, VI_INTF_TCPIP},
      {VI_ATTR_INTF_NUM, 3},
  };
  // Each mismatch names its attribute in hex.
  for (const auto& [attribute, value] : defaults) {
    EXPECT_EQ(get(attribute), value) << std::hex << attribute;
  }
  EXPECT_EQ(getText(VI_ATTR_RSRC_CLASS), "INSTR");
  EXPECT_EQ(getText(VI_ATTR_INTF_INST_NAME), "loop3");
}

// Each case sets one attribute on a fresh session and checks both the status and what reads back
// afterwards.
TEST_F(MsgTest, AttributeSetsKeepTheirRangesAndReadOnlyRules) {
  struct Case {
    ViAttr attribute;
    ViAttrState value;
    ViStatus status;
  };
  // Booleans take only 0 and 1; 0x10001 has 1 in its low 16 bits, so it shows the whole value is
  // checked, not a truncated one. VI_PROT_4882_STRS is refused here because this transport has not
  // been told to accept it.
  const std::vector<Case> cases = {
      {VI_ATTR_TMO_VALUE, VI_TMO_INFINITE, VI_SUCCESS},
      {VI_ATTR_TMO_VALUE, VI_TMO_IMMEDIATE, VI_SUCCESS},
      {VI_ATTR_TMO_VALUE, 0x100000000ULL, VI_ERROR_NSUP_ATTR_STATE},
      {VI_ATTR_TERMCHAR, 0xFF, VI_SUCCESS},
      {VI_ATTR_TERMCHAR, 0x100, VI_ERROR_NSUP_ATTR_STATE},
      {VI_ATTR_TERMCHAR_EN, VI_TRUE, VI_SUCCESS},
      {VI_ATTR_TERMCHAR_EN, 2, VI_ERROR_NSUP_ATTR_STATE},
      {VI_ATTR_SEND_END_EN, VI_FALSE, VI_SUCCESS},
      {VI_ATTR_SEND_END_EN, 0x10001, VI_ERROR_NSUP_ATTR_STATE},
      {VI_ATTR_SUPPRESS_END_EN, VI_TRUE, VI_SUCCESS},
      {VI_ATTR_SUPPRESS_END_EN, 7, VI_ERROR_NSUP_ATTR_STATE},
      {VI_ATTR_FILE_APPEND_EN, VI_TRUE, VI_SUCCESS},
      {VI_ATTR_FILE_APPEND_EN, 2, VI_ERROR_NSUP_ATTR_STATE},
      {VI_ATTR_DMA_ALLOW_EN, VI_TRUE, VI_SUCCESS},
      {VI_ATTR_DMA_ALLOW_EN, 2, VI_ERROR_NSUP_ATTR_STATE},
      {VI_ATTR_IO_PROT, VI_PROT_NORMAL, VI_SUCCESS},
      {VI_ATTR_IO_PROT, VI_PROT_4882_STRS, VI_ERROR_NSUP_ATTR_STATE},
      {VI_ATTR_IO_PROT, 0x10001, VI_ERROR_NSUP_ATTR_STATE},
      {VI_ATTR_RD_BUF_OPER_MODE, VI_FLUSH_ON_ACCESS, VI_SUCCESS},
      {VI_ATTR_RD_BUF_OPER_MODE, VI_FLUSH_WHEN_FULL, VI_ERROR_NSUP_ATTR_STATE},
      {VI_ATTR_RD_BUF_OPER_MODE, 0, VI_ERROR_NSUP_ATTR_STATE},
      {VI_ATTR_WR_BUF_OPER_MODE, VI_FLUSH_ON_ACCESS, VI_SUCCESS},
      {VI_ATTR_WR_BUF_OPER_MODE, VI_FLUSH_DISABLE, VI_ERROR_NSUP_ATTR_STATE},
      {VI_ATTR_RD_BUF_SIZE, 64, VI_ERROR_ATTR_READONLY},
      {VI_ATTR_WR_BUF_SIZE, 64, VI_ERROR_ATTR_READONLY},
      {VI_ATTR_RSRC_CLASS, 0, VI_ERROR_ATTR_READONLY},
      {VI_ATTR_INTF_TYPE, VI_INTF_GPIB, VI_ERROR_ATTR_READONLY},
      {VI_ATTR_INTF_NUM, 1, VI_ERROR_ATTR_READONLY},
      {VI_ATTR_INTF_INST_NAME, 0, VI_ERROR_ATTR_READONLY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.attribute << " = " << c.value);
    ViSession vi = 0;
    LoopbackTransport* loop = nullptr;
    open(&vi, &loop);
    // Both values start at zero, so attributes narrower than 64 bits compare equal in their unused
    // bytes.
    ViUInt64 before = 0, after = 0;
    ASSERT_EQ(viGetAttribute(vi, c.attribute, &before), VI_SUCCESS);
    EXPECT_EQ(hex(viSetAttribute(vi, c.attribute, c.value)), hex(c.status));
    ASSERT_EQ(viGetAttribute(vi, c.attribute, &after), VI_SUCCESS);
    // A refused value leaves the old one; a taken one reads back, in the
    // attribute's own width.
    if (c.status == VI_SUCCESS) {
      // A taken value reads back exactly, for example VI_ATTR_TERMCHAR 0xFF.
      EXPECT_EQ(after, c.value);
    } else if (c.attribute != VI_ATTR_RSRC_CLASS && c.attribute != VI_ATTR_INTF_INST_NAME) {
      EXPECT_EQ(after, before);
    }
    viClose(vi);
  }
}

// Once the transport accepts the protocol the session takes the value it refused in the table
// above, so the transport decides which protocols are valid.
TEST_F(MsgTest, AnIoProtocolTheTransportSpeaksIsTaken) {
  loop_->acceptIoProtocol(VI_PROT_4882_STRS);
  EXPECT_EQ(viSetAttribute(vi_, VI_ATTR_IO_PROT, VI_PROT_4882_STRS), VI_SUCCESS);
  EXPECT_EQ(get(VI_ATTR_IO_PROT), VI_PROT_4882_STRS);
}

// ---- The formatted-I/O buffers -------------------------------------------------------

TEST_F(MsgTest, BufferedWritesGoOutAsTheWriteBufferModeSays) {
  // One scenario: the write-buffer mode, the END setting and the buffer size, then the sends
  // expected from the writes alone and those added by a final flush.
  struct Case {
    const char* name;
    ViUInt16 mode;
    ViBoolean sendEnd;
    ViUInt32 size;
    std::vector<std::string> writes;
    std::vector<Sent> sentByWrites;
    std::vector<Sent> sentByFlush;
  };
  // With a 4-byte buffer, "abcdefghij" goes out as "abcd" and "efgh" without END as the buffer
  // fills, and "ij" stays until the flush sends it with END; a write that exactly fills the buffer
  // goes at once and leaves the flush nothing.
  const std::vector<Case> cases = {
      {"kept until a flush",
       VI_FLUSH_WHEN_FULL,
       VI_TRUE,
       4096,
       {"abc", "de"},
       {},
       {{"abcde", true}}},
      {"sent as the buffer fills, the rest at the flush",
       VI_FLUSH_WHEN_FULL,
       VI_TRUE,
       4,
       {"abcdefghij"},
       {{"abcd", false}, {"efgh", false}},
       {{"ij", true}}},
      {"a buffer filled to the brim goes at once",
       VI_FLUSH_WHEN_FULL,
       VI_TRUE,
       4,
       {"abcd"},
       {{"abcd", false}},
       {}},
      {"sent at the end of every call",
       VI_FLUSH_ON_ACCESS,
       VI_TRUE,
       4096,
       {"abc", "de"},
       {{"abc", true}, {"de", true}},
       {}},
      {"sent at the end of every call without END",
       VI_FLUSH_ON_ACCESS,
       VI_FALSE,
       4096,
       {"abc"},
       {{"abc", false}},
       {}},
      {"a flush without END", VI_FLUSH_WHEN_FULL, VI_FALSE, 4096, {"abc"}, {}, {{"abc", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ViSession vi = 0;
    LoopbackTransport* loop = nullptr;
    open(&vi, &loop);
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_WR_BUF_OPER_MODE, c.mode), VI_SUCCESS);
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_SEND_END_EN, c.sendEnd), VI_SUCCESS);
    // The buffer is sized before any write, so the fill point is known.
    ASSERT_EQ(viSetBuf(vi, VI_WRITE_BUF, c.size), VI_SUCCESS);
    for (const std::string& w : c.writes) {
      ViUInt32 count = 0;
      EXPECT_EQ(viBufWrite(vi, reinterpret_cast<ViConstBuf>(w.data()),
                           static_cast<ViUInt32>(w.size()), &count),
                VI_SUCCESS);
      // The count covers every byte taken into the buffer, whether or not it has reached the
      // device yet.
      EXPECT_EQ(count, w.size());
    }
    EXPECT_EQ(loop->sent(), c.sentByWrites);
    EXPECT_EQ(viFlush(vi, VI_WRITE_BUF), VI_SUCCESS);
    // sent() keeps growing, so the expectation after the flush is the writes' sends followed by
    // the flush's.
    std::vector<Sent> all = c.sentByWrites;
    all.insert(all.end(), c.sentByFlush.begin(), c.sentByFlush.end());
    EXPECT_EQ(loop->sent(), all);
    viClose(vi);
  }
}

// Default write mode, so the six bytes stay buffered until the flush.
TEST_F(MsgTest, AFlushThatTimesOutKeepsWhatTheDeviceDidNotTake) {
  set(VI_ATTR_TMO_VALUE, kShortTmo);
  ViUInt32 count = 0;
  ASSERT_EQ(viBufWrite(vi_, reinterpret_cast<ViConstBuf>("abcdef"), 6, &count), VI_SUCCESS);
  // The stall begins only at the flush, after the write has filled the buffer.
  loop_->stallSendsAfter(2);
  EXPECT_EQ(viFlush(vi_, VI_WRITE_BUF), VI_ERROR_TMO);
  loop_->stallSendsAfter(SIZE_MAX);
  EXPECT_EQ(viFlush(vi_, VI_WRITE_BUF), VI_SUCCESS);
  // The first flush got "ab" out without END before it timed out; the second sends the untaken
  // "cdef" with END, so no byte is lost or sent twice.
  EXPECT_EQ(loop_->sent(), (std::vector<Sent>{{"ab", false}, {"cdef", true}}));
}

TEST_F(MsgTest, FlushMasksActOnTheirBuffers) {
  // The read buffer holds "cdef" of a message whose END has not come; the
  // device still has the rest of it ("ghi") and a next message ("jkl"). The
  // write buffer holds "xyz".
  struct Case {
    // The flush mask, its expected status, what the next buffered read returns afterwards and what
    // the flush sent.
    ViUInt16 mask;
    ViStatus status;
    std::string nextBufRead;
    std::vector<Sent> sent;
  };
  // VI_READ_BUF reads and drops the rest of the unended message, so "ghi" is gone and "jkl" comes
  // next; VI_READ_BUF_DISCARD drops only "cdef", leaving "ghi". The I/O-level bits leave both
  // formatted buffers as they were, and a flush and a discard of the same buffer together are
  // refused.
  const std::vector<Case> cases = {
      {VI_READ_BUF, VI_SUCCESS, "jkl", {}},
      {VI_READ_BUF_DISCARD, VI_SUCCESS, "ghi", {}},
      {VI_WRITE_BUF, VI_SUCCESS, "cdefghi", {{"xyz", true}}},
      {VI_WRITE_BUF_DISCARD, VI_SUCCESS, "cdefghi", {}},
      {VI_READ_BUF | VI_WRITE_BUF, VI_SUCCESS, "jkl", {{"xyz", true}}},
      {VI_IO_IN_BUF | VI_IO_OUT_BUF_DISCARD, VI_SUCCESS, "cdefghi", {}},
      {0, VI_ERROR_INV_MASK, "cdefghi", {}},
      {0x100, VI_ERROR_INV_MASK, "cdefghi", {}},
      {VI_READ_BUF | VI_READ_BUF_DISCARD, VI_ERROR_INV_MASK, "cdefghi", {}},
      {VI_WRITE_BUF | VI_WRITE_BUF_DISCARD, VI_ERROR_INV_MASK, "cdefghi", {}},
      {VI_IO_IN_BUF | VI_IO_IN_BUF_DISCARD, VI_ERROR_INV_MASK, "cdefghi", {}},
      {VI_IO_OUT_BUF | VI_IO_OUT_BUF_DISCARD, VI_ERROR_INV_MASK, "cdefghi", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mask 0x" << std::hex << c.mask);
    ViSession vi = 0;
    LoopbackTransport* loop = nullptr;
    open(&vi, &loop);
    // The instrument holds a message of two pieces, "abcdef" without END and then "ghi" with END,
    // and after it the message "jkl".
    loop->reply("abcdef", false);
    loop->reply("ghi");
    loop->reply("jkl");
    char buf[64] = {};
    ViUInt32 count = 0;
    // Count 2 takes "ab"; the read buffer keeps "cdef" of the same piece.
    ASSERT_EQ(viBufRead(vi, reinterpret_cast<ViByte*>(buf), 2, &count), VI_SUCCESS_MAX_CNT);
    // Stays in the write buffer under the default mode, so only the flush under test can send it.
    ASSERT_EQ(viBufWrite(vi, reinterpret_cast<ViConstBuf>("xyz"), 3, &count), VI_SUCCESS);

    EXPECT_EQ(hex(viFlush(vi, c.mask)), hex(c.status));
    EXPECT_EQ(loop->sent(), c.sent);
    // Whatever the mask left, this read ends on an END: "cdef" plus "ghi", or "ghi" alone, or
    // "jkl".
    ASSERT_EQ(viBufRead(vi, reinterpret_cast<ViByte*>(buf), sizeof buf, &count), VI_SUCCESS);
    EXPECT_EQ(std::string(buf, count), c.nextBufRead);
    viClose(vi);
  }
}

// Here END came with "abcdef", so the read flush only drops the buffered "cdef" and must not read
// on into the next message.
TEST_F(MsgTest, AReadFlushReadsNothingWhenTheMessageHadEnded) {
  loop_->reply("abcdef");
  loop_->reply("next");
  char buf[16];
  ViUInt32 count = 0;
  ASSERT_EQ(viBufRead(vi_, reinterpret_cast<ViByte*>(buf), 2, &count), VI_SUCCESS_MAX_CNT);
  EXPECT_EQ(viFlush(vi_, VI_READ_BUF), VI_SUCCESS);
  ASSERT_EQ(viBufRead(vi_, reinterpret_cast<ViByte*>(buf), sizeof buf, &count), VI_SUCCESS);
  EXPECT_EQ(std::string(buf, count), "next");
}

TEST_F(MsgTest, SetBufSizesTheBuffersAndRefusesWhatItCannotDo) {
  // The mask and size given to viSetBuf, and the status expected.
  struct Case {
    ViUInt16 mask;
    ViUInt32 size;
    ViStatus status;
  };
  // VI_IO_IN_BUF alone gives a warning and changes nothing here; combined with VI_READ_BUF the
  // warning still comes but the read buffer is resized. A zero mask, a discard bit or a zero size
  // is an error.
  const std::vector<Case> cases = {
      {VI_READ_BUF | VI_WRITE_BUF, 64, VI_SUCCESS},        {VI_IO_IN_BUF, 64, VI_WARN_NSUP_BUF},
      {VI_READ_BUF | VI_IO_OUT_BUF, 64, VI_WARN_NSUP_BUF}, {0, 64, VI_ERROR_INV_MASK},
      {VI_READ_BUF_DISCARD, 64, VI_ERROR_INV_MASK},        {VI_WRITE_BUF, 0, VI_ERROR_INV_SIZE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mask 0x" << std::hex << c.mask << " size " << c.size);
    ViSession vi = 0;
    LoopbackTransport* loop = nullptr;
    open(&vi, &loop);
    EXPECT_EQ(hex(viSetBuf(vi, c.mask, c.size)), hex(c.status));
    ViUInt32 readSize = 0, writeSize = 0;
    ASSERT_EQ(viGetAttribute(vi, VI_ATTR_RD_BUF_SIZE, &readSize), VI_SUCCESS);
    ASSERT_EQ(viGetAttribute(vi, VI_ATTR_WR_BUF_SIZE, &writeSize), VI_SUCCESS);
    // Warnings are non-negative, so they count as taken; the VI_READ_BUF | VI_IO_OUT_BUF case thus
    // expects a 64-byte read buffer.
    bool taken = c.status >= 0;
    EXPECT_EQ(readSize,
              taken && (c.mask & VI_READ_BUF) ? c.size : MessageSession::kDefaultBufferSize);
    EXPECT_EQ(writeSize,
              taken && (c.mask & VI_WRITE_BUF) ? c.size : MessageSession::kDefaultBufferSize);
    viClose(vi);
  }
}

// Reading 2 of "abcdef" leaves four unread bytes in the read buffer, and "xyz" waits in the write
// buffer.
TEST_F(MsgTest, ResizingKeepsTheDataOfBothBuffers) {
  loop_->reply("abcdef");
  char buf[16];
  ViUInt32 count = 0;
  ASSERT_EQ(viBufRead(vi_, reinterpret_cast<ViByte*>(buf), 2, &count), VI_SUCCESS_MAX_CNT);
  ASSERT_EQ(viBufWrite(vi_, reinterpret_cast<ViConstBuf>("xyz"), 3, &count), VI_SUCCESS);
  // Four unread bytes fit in 4, not in 3.
  EXPECT_EQ(viSetBuf(vi_, VI_READ_BUF, 3), VI_ERROR_INV_SIZE);
  // The write buffer's bytes go out without END during the resize, and the read buffer's "cdef"
  // moves into the new 4-byte buffer.
  EXPECT_EQ(viSetBuf(vi_, VI_READ_BUF | VI_WRITE_BUF, 4), VI_SUCCESS);
  EXPECT_EQ(loop_->sent(), (std::vector<Sent>{{"xyz", false}}));
  ASSERT_EQ(viBufRead(vi_, reinterpret_cast<ViByte*>(buf), sizeof buf, &count), VI_SUCCESS);
  EXPECT_EQ(std::string(buf, count), "cdef");
}

// A 4-byte read buffer forces refills inside a single read, so the termination rules must hold
// across them.
TEST_F(MsgTest, BufferedReadsFollowTheTerminationRules) {
  set(VI_ATTR_TERMCHAR_EN, VI_TRUE);
  set(VI_ATTR_TMO_VALUE, kShortTmo);
  ASSERT_EQ(viSetBuf(vi_, VI_READ_BUF, 4), VI_SUCCESS);
  // The first message ends with END after "ij"; the second, "kl", never gets one.
  loop_->reply("ab\ncdefghij");
  loop_->reply("kl", false);
  const std::vector<ReadStep> reads = {
      {10, VI_SUCCESS_TERM_CHAR, "ab\n"},
      // Across refills of the 4-byte buffer.
      {6, VI_SUCCESS_MAX_CNT, "cdefgh"},
      {10, VI_SUCCESS, "ij"},
      {10, VI_ERROR_TMO, "kl"},
  };
  for (const ReadStep& step : reads) {
    char buf[16] = {};
    ViUInt32 count = 0;
    EXPECT_EQ(hex(viBufRead(vi_, reinterpret_cast<ViByte*>(buf), step.count, &count)),
              hex(step.status));
    EXPECT_EQ(std::string(buf, count), step.data);
  }
}

// ---- Formatted I/O ------------------------------------------------------------------------

TEST_F(MsgTest, PrintfIsSentWhenTheWriteBufferModeSays) {
  // One scenario: write mode, END setting, the format printed with 5 and the sends expected before
  // any flush.
  struct Case {
    const char* name;
    ViUInt16 mode;
    ViBoolean sendEnd;
    const char* format;
    std::vector<Sent> sentByPrintf;
  };
  // Under VI_FLUSH_WHEN_FULL a newline at the end of the format sends the buffer at once, with END
  // only when VI_ATTR_SEND_END_EN is set; without that newline the text waits for the flush.
  const std::vector<Case> cases = {
      {"kept until a flush", VI_FLUSH_WHEN_FULL, VI_TRUE, "VOLT %d", {}},
      {"a final newline is an END indicator",
       VI_FLUSH_WHEN_FULL,
       VI_TRUE,
       "VOLT %d\n",
       {{"VOLT 5\n", true}}},
      {"a final newline without END",
       VI_FLUSH_WHEN_FULL,
       VI_FALSE,
       "VOLT %d\n",
       {{"VOLT 5\n", false}}},
      {"sent at the end of the call", VI_FLUSH_ON_ACCESS, VI_TRUE, "VOLT %d", {{"VOLT 5", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ViSession vi = 0;
    LoopbackTransport* loop = nullptr;
    open(&vi, &loop);
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_WR_BUF_OPER_MODE, c.mode), VI_SUCCESS);
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_SEND_END_EN, c.sendEnd), VI_SUCCESS);
    EXPECT_EQ(viPrintf(vi, c.format, 5), VI_SUCCESS);
    EXPECT_EQ(loop->sent(), c.sentByPrintf);
    EXPECT_EQ(viFlush(vi, VI_WRITE_BUF), VI_SUCCESS);
    // Nothing sent by the call means the flush sends "VOLT 5" with END; otherwise the flush has
    // nothing left to add.
    if (c.sentByPrintf.empty()) {
      EXPECT_EQ(loop->sent(), (std::vector<Sent>{{"VOLT 5", true}}));
    } else {
      EXPECT_EQ(loop->sent(), c.sentByPrintf);
    }
    viClose(vi);
  }
}

TEST_F(MsgTest, BufReadAfterScanfSeesTheRestOfTheBuffer) {
  // The two read modes differ only in what happens to the rest of the scanned message after
  // viScanf returns.
  for (ViUInt16 mode : {VI_FLUSH_DISABLE, VI_FLUSH_ON_ACCESS}) {
    SCOPED_TRACE(mode);
    ViSession vi = 0;
    LoopbackTransport* loop = nullptr;
    open(&vi, &loop);
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_RD_BUF_OPER_MODE, mode), VI_SUCCESS);
    loop->reply("12,34\n");
    loop->reply("next");
    int value = 0;
    // %d consumes "12" and stops at the comma.
    EXPECT_EQ(viScanf(vi, "%d", &value), VI_SUCCESS);
    EXPECT_EQ(value, 12);
    char buf[16];
    ViUInt32 count = 0;
    EXPECT_EQ(viBufRead(vi, reinterpret_cast<ViByte*>(buf), sizeof buf, &count), VI_SUCCESS);
    // On access the scan's message was flushed with it.
    EXPECT_EQ(std::string(buf, count), mode == VI_FLUSH_DISABLE ? ",34\n" : "next");
    viClose(vi);
  }
}

// A 2-byte buffer makes %d read "1234" across two refills; the message has no END, so the second
// %d waits for data that never comes.
TEST_F(MsgTest, ScanfRefillsTheReadBufferAndTimesOutOnAMissingValue) {
  set(VI_ATTR_TMO_VALUE, kShortTmo);
  ASSERT_EQ(viSetBuf(vi_, VI_READ_BUF, 2), VI_SUCCESS);
  loop_->reply("1234,", false);
  int first = 0, second = 0;
  EXPECT_EQ(viScanf(vi_, "%d,%d", &first, &second), VI_ERROR_TMO);
  // The value parsed before the time-out is still stored.
  EXPECT_EQ(first, 1234);
}

TEST_F(MsgTest, QueryfSendsTheQueryWhateverTheModeAndReadsTheAnswer) {
  // The respond callback runs on each message the instrument receives and answers only the exact
  // query "MEAS?".
  loop_->respond([](LoopbackTransport& instrument, const std::string& message) {
    if (message == "MEAS?") instrument.reply("42\n");
  });
  int value = 0;
  EXPECT_EQ(viQueryf(vi_, "MEAS?", "%d", &value), VI_SUCCESS);
  EXPECT_EQ(value, 42);
  // The query went out with END at once, although the default write mode would otherwise keep it
  // buffered and it has no final newline.
  EXPECT_EQ(loop_->sent(), (std::vector<Sent>{{"MEAS?", true}}));
}

// The string forms format into and parse from caller memory; the instrument must see nothing.
TEST_F(MsgTest, StringFormsUseTheCallersString) {
  char out[64] = {};
  EXPECT_EQ(viSPrintf(vi_, reinterpret_cast<ViByte*>(out), "%d,%s", 5, "x"), VI_SUCCESS);
  EXPECT_STREQ(out, "5,x");
  int value = 0;
  char word[16] = {};
  EXPECT_EQ(viSScanf(vi_, reinterpret_cast<ViConstBuf>("12 ab"), "%d %s", &value, word),
            VI_SUCCESS);
  EXPECT_EQ(value, 12);
  EXPECT_STREQ(word, "ab");
  EXPECT_TRUE(loop_->sent().empty());
}

// ---- Files, clear, status byte, trigger ----------------------------------------------

std::string tempPath(const std::string& name) { return cvtest::scratchDir() + "/" + name; }

// Reads the whole file in binary, so byte values such as 0 or '\r' come back unchanged.
std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The file starts as "old"; the first step overwrites it, the next two append, and the last
// overwrites it with "def", the rest of "abcdef" that the count-3 step left unread.
TEST_F(MsgTest, ReadToFileWritesOrAppendsWhatARead) {
  const std::string path = tempPath("read_to_file.bin");
  std::ofstream(path) << "old";
  struct Step {
    ViBoolean append;
    ViUInt32 count;
    ViStatus status;
    std::string file;
  };
  loop_->reply("hello");
  loop_->reply("world");
  loop_->reply("abcdef");
  const std::vector<Step> steps = {
      {VI_FALSE, 100, VI_SUCCESS, "hello"},
      {VI_TRUE, 100, VI_SUCCESS, "helloworld"},
      {VI_TRUE, 3, VI_SUCCESS_MAX_CNT, "helloworldabc"},
      {VI_FALSE, 100, VI_SUCCESS, "def"},
  };
  for (const Step& step : steps) {
    set(VI_ATTR_FILE_APPEND_EN, step.append);
    ViUInt32 count = 0;
    EXPECT_EQ(hex(viReadToFile(vi_, path.c_str(), step.count, &count)), hex(step.status));
    EXPECT_EQ(fileText(path), step.file);
  }
  ViUInt32 count = 0;
  // A path inside a directory that does not exist cannot be opened, which maps to
  // VI_ERROR_FILE_ACCESS.
  EXPECT_EQ(viReadToFile(vi_, tempPath("no/such/dir").c_str(), 10, &count), VI_ERROR_FILE_ACCESS);
}

TEST_F(MsgTest, ReadToFileOfMoreThanOneChunk) {
  const std::string path = tempPath("big_read.bin");
  // The count of 1000000 is far above the 150000 bytes, so only END ends the read.
  std::string data(150000, 'x');
  // A repeating a-to-z pattern makes a lost, repeated or reordered chunk show up in the
  // comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  loop_->reply(data);
  ViUInt32 count = 0;
  EXPECT_EQ(viReadToFile(vi_, path.c_str(), 1000000, &count), VI_SUCCESS);
  EXPECT_EQ(count, data.size());
  EXPECT_EQ(fileText(path), data);
}

TEST_F(MsgTest, WriteFromFileSendsEndWithTheLastByteOnly) {
  struct Case {
    size_t fileSize;
    ViUInt32 count;
    std::vector<size_t> pieces;  // each send's length; END only on the last
  };
  // 150000 bytes go out as 65536, 65536 and the remaining 18928; exactly 131072 bytes end on the
  // second chunk with no empty third send; an empty file still makes one empty send carrying END;
  // a count of 4 sends just 4 bytes, with END.
  const std::vector<Case> cases = {
      {10, 100, {10}},
      {10, 4, {4}},
      {150000, 1000000, {65536, 65536, 18928}},
      // A file that ends on a chunk boundary: END goes with that chunk.
      {131072, 1000000, {65536, 65536}},
      {0, 100, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fileSize << " bytes, count " << c.count);
    ViSession vi = 0;
    LoopbackTransport* loop = nullptr;
    open(&vi, &loop);
    const std::string path = tempPath("write_from_file.bin");
    std::string data(c.fileSize, 0);
    // i * 7 gives varied byte values, including zero.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    std::ofstream(path, std::ios::binary) << data;
    ViUInt32 count = 0;
    EXPECT_EQ(viWriteFromFile(vi, path.c_str(), c.count, &count), VI_SUCCESS);
    std::vector<Sent> sent = loop->sent();
    ASSERT_EQ(sent.size(), c.pieces.size());
    std::string joined;
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].data.size(), c.pieces[i]) << i;
      // END must be on the last send and on no other.
      EXPECT_EQ(sent[i].end, i + 1 == sent.size()) << i;
      joined += sent[i].data;
    }
    // Only the first count bytes of the file are sent.
    EXPECT_EQ(joined, data.substr(0, c.count));
    EXPECT_EQ(count, joined.size());
    viClose(vi);
  }
  // On the fixture session, a file that does not exist is refused with VI_ERROR_FILE_ACCESS.
  ViUInt32 count = 0;
  EXPECT_EQ(viWriteFromFile(vi_, tempPath("missing.bin").c_str(), 10, &count),
            VI_ERROR_FILE_ACCESS);
}

TEST_F(MsgTest, ClearDiscardsBothBuffersAndClearsTheDevice) {
  // The read buffer will keep "cdef" of a message without END, and "stale" waits at the
  // instrument.
  loop_->reply("abcdef", false);
  char buf[8];
  ViUInt32 count = 0;
  ASSERT_EQ(viBufRead(vi_, reinterpret_cast<ViByte*>(buf), 2, &count), VI_SUCCESS_MAX_CNT);
  ASSERT_EQ(viBufWrite(vi_, reinterpret_cast<ViConstBuf>("xyz"), 3, &count), VI_SUCCESS);
  loop_->reply("stale");
  // The clear reaches the device once, drops what it still had queued, and discards both formatted
  // buffers.
  EXPECT_EQ(viClear(vi_), VI_SUCCESS);
  EXPECT_EQ(loop_->clears(), 1);
  EXPECT_EQ(loop_->unread(), 0u);
  // The flush finds "xyz" gone, so nothing is sent.
  EXPECT_EQ(viFlush(vi_, VI_WRITE_BUF), VI_SUCCESS);
  EXPECT_TRUE(loop_->sent().empty());
  loop_->reply("fresh");
  // Only the reply queued after the clear is read; none of "cdef" or "stale" comes back.
  ASSERT_EQ(viBufRead(vi_, reinterpret_cast<ViByte*>(buf), sizeof buf, &count), VI_SUCCESS);
  EXPECT_EQ(std::string(buf, count), "fresh");
}

TEST_F(MsgTest, StatusByteAndTriggerReachTheDevice) {
  // The status byte is handed through unchanged.
  loop_->setStatusByte(0x52);
  ViUInt16 stb = 0;
  EXPECT_EQ(viReadSTB(vi_, &stb), VI_SUCCESS);
  EXPECT_EQ(stb, 0x52);
  EXPECT_EQ(viAssertTrigger(vi_, VI_TRIG_PROT_DEFAULT), VI_SUCCESS);
  // The synchronous protocol is refused, and it never reaches the device.
  EXPECT_EQ(viAssertTrigger(vi_, VI_TRIG_PROT_SYNC), VI_ERROR_INV_PROT);
  EXPECT_EQ(loop_->triggers(), (std::vector<ViUInt16>{VI_TRIG_PROT_DEFAULT}));
}

// ---- The lock bracket -------------------------------------------------------------------

TEST_F(MsgTest, EveryIoOperationRunsInsideTheLockBracket) {
  const std::string file = tempPath("bracket.bin");
  std::ofstream(file) << "data";
  char buf[16];
  ViUInt32 count = 0;
  ViUInt16 stb = 0;
  int value = 0;
  // Each entry wraps one exported operation; all share the locals above, which the operations only
  // write.
  const std::vector<std::pair<const char*, std::function<ViStatus(ViSession)>>> ops = {
      {"viRead", [&](ViSession vi) { return viRead(vi, (ViByte*)buf, 4, &count); }},
      {"viWrite", [&](ViSession vi) { return viWrite(vi, (ViConstBuf) "ab", 2, &count); }},
      {"viBufRead", [&](ViSession vi) { return viBufRead(vi, (ViByte*)buf, 4, &count); }},
      {"viBufWrite", [&](ViSession vi) { return viBufWrite(vi, (ViConstBuf) "ab", 2, &count); }},
      {"viFlush", [&](ViSession vi) { return viFlush(vi, VI_WRITE_BUF | VI_READ_BUF); }},
      {"viSetBuf", [&](ViSession vi) { return viSetBuf(vi, VI_READ_BUF, 64); }},
      {"viClear", [&](ViSession vi) { return viClear(vi); }},
      {"viReadSTB", [&](ViSession vi) { return viReadSTB(vi, &stb); }},
      {"viAssertTrigger", [&](ViSession vi) { return viAssertTrigger(vi, 0); }},
      {"viReadToFile",
       [&](ViSession vi) { return viReadToFile(vi, tempPath("out.bin").c_str(), 4, &count); }},
      {"viWriteFromFile",
       [&](ViSession vi) { return viWriteFromFile(vi, file.c_str(), 4, &count); }},
      {"viPrintf", [&](ViSession vi) { return viPrintf(vi, "x\n"); }},
      {"viScanf", [&](ViSession vi) { return viScanf(vi, "%d", &value); }},
      {"viQueryf", [&](ViSession vi) { return viQueryf(vi, "q\n", "%d", &value); }},
      {"viSetAttribute", [&](ViSession vi) { return viSetAttribute(vi, VI_ATTR_TMO_VALUE, 5); }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    for (bool refuse : {true, false}) {
      ViSession vi = 0;
      LoopbackTransport* loop = nullptr;
      BracketedSession* session = nullptr;
      open(&vi, &loop, &session);
      // The immediate timeout keeps the reads and scans from blocking on an empty device.
      ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, VI_TMO_IMMEDIATE), VI_SUCCESS);
      // Gives the scans and reads something to consume: "7\n" is two bytes.
      loop->reply("7\n");
      // Reset after open and the timeout set, so only the operation under test is counted.
      session->entered = session->exited = 0;
      session->refuse = refuse;
      ViStatus status = op(vi);
      if (refuse) {
        EXPECT_EQ(hex(status), hex(VI_ERROR_RSRC_LOCKED));
        EXPECT_EQ(session->exited, 0);
        // The device saw nothing of it.
        EXPECT_TRUE(loop->sent().empty());
        // Both bytes of "7\n" are still queued, so a refused operation read nothing from the
        // device.
        EXPECT_EQ(loop->unread(), 2u);
        EXPECT_EQ(loop->clears(), 0);
        EXPECT_TRUE(loop->triggers().empty());
      } else {
        // Any status is accepted here except the lock refusal; only the pairing of the bracket is
        // checked.
        EXPECT_NE(status, VI_ERROR_RSRC_LOCKED);
        EXPECT_EQ(session->exited, session->entered);
      }
      // In both cases the operation asked for the bracket at least once.
      EXPECT_GE(session->entered, 1);
      session->refuse = false;
      viClose(vi);
    }
  }
}

// ---- Asynchronous I/O -------------------------------------------------------------------

// The next I/O completion event of `vi`, with a bound against a hang.
struct Completion {
  // Result of the wait; the other fields are filled only when it succeeded.
  ViStatus waited;
  ViStatus status = 0;
  ViJobId jobId = 0;
  ViBuf buffer = nullptr;
  ViUInt32 count32 = 0;
  ViUInt64 count64 = 0;
  std::string operName;
};

// Waits up to 30000 ms for the session's next completion event and copies every attribute the
// tests check, so a lost event fails the test instead of hanging it.
Completion nextCompletion(ViSession vi) {
  Completion c;
  ViEventType type = 0;
  ViEvent context = 0;
  c.waited = viWaitOnEvent(vi, VI_EVENT_IO_COMPLETION, 30000, &type, &context);
  // On a failed wait there is no event context to read or close.
  if (c.waited < 0) return c;
  EXPECT_EQ(type, VI_EVENT_IO_COMPLETION);
  ViChar name[256] = {};
  EXPECT_EQ(viGetAttribute(context, VI_ATTR_STATUS, &c.status), VI_SUCCESS);
  EXPECT_EQ(viGetAttribute(context, VI_ATTR_JOB_ID, &c.jobId), VI_SUCCESS);
  EXPECT_EQ(viGetAttribute(context, VI_ATTR_BUFFER, &c.buffer), VI_SUCCESS);
  EXPECT_EQ(viGetAttribute(context, VI_ATTR_RET_COUNT_32, &c.count32), VI_SUCCESS);
  EXPECT_EQ(viGetAttribute(context, VI_ATTR_RET_COUNT_64, &c.count64), VI_SUCCESS);
  EXPECT_EQ(viGetAttribute(context, VI_ATTR_OPER_NAME, name), VI_SUCCESS);
  // The event's status attribute must refuse a set.
  EXPECT_EQ(viSetAttribute(context, VI_ATTR_STATUS, 0), VI_ERROR_ATTR_READONLY);
  c.operName = name;
  // Each event context is closed once it has been read.
  EXPECT_EQ(viClose(context), VI_SUCCESS);
  return c;
}

TEST_F(MsgTest, AsynchronousTransfersCompleteThroughTheirEvent) {
  // Queued delivery, so nextCompletion can pick up each event with viWaitOnEvent.
  ASSERT_EQ(viEnableEvent(vi_, VI_EVENT_IO_COMPLETION, VI_QUEUE, VI_NULL), VI_SUCCESS);
  char in[16] = {};
  ViJobId readJob = 0, writeJob = 0;
  loop_->reply("abc");
  ASSERT_EQ(viReadAsync(vi_, reinterpret_cast<ViByte*>(in), sizeof in, &readJob), VI_SUCCESS);
  Completion read = nextCompletion(vi_);
  ASSERT_EQ(read.waited, VI_SUCCESS);
  EXPECT_EQ(read.status, VI_SUCCESS);
  EXPECT_EQ(read.jobId, readJob);
  // The event names the caller's own buffer, and both the 32-bit and 64-bit counts report the 3
  // bytes read.
  EXPECT_EQ(read.buffer, reinterpret_cast<ViBuf>(in));
  EXPECT_EQ(read.count32, 3u);
  EXPECT_EQ(read.count64, 3u);
  EXPECT_EQ(read.operName, "viReadAsync");
  EXPECT_EQ(std::string(in), "abc");

  // Static storage keeps the bytes valid for the whole time the job may read them.
  static const char out[] = "hello";
  ASSERT_EQ(viWriteAsync(vi_, reinterpret_cast<ViConstBuf>(out), 5, &writeJob), VI_SUCCESS);
  Completion write = nextCompletion(vi_);
  ASSERT_EQ(write.waited, VI_SUCCESS);
  EXPECT_EQ(write.status, VI_SUCCESS);
  EXPECT_EQ(write.jobId, writeJob);
  // Each job gets its own id, and none is VI_NULL.
  EXPECT_NE(writeJob, readJob);
  EXPECT_NE(writeJob, VI_NULL);
  EXPECT_EQ(write.count32, 5u);
  EXPECT_EQ(write.operName, "viWriteAsync");
  EXPECT_EQ(loop_->sent(), (std::vector<Sent>{{"hello", true}}));
}

TEST_F(MsgTest, AsynchronousReadsFollowTheTerminationRules) {
  ASSERT_EQ(viEnableEvent(vi_, VI_EVENT_IO_COMPLETION, VI_QUEUE, VI_NULL), VI_SUCCESS);
  set(VI_ATTR_TERMCHAR_EN, VI_TRUE);
  set(VI_ATTR_TMO_VALUE, kShortTmo);
  // One message without END: the termination character ends the first job, the count of 2 the
  // second, and the 50 ms time-out the third, which still reports "ef".
  loop_->reply("ab\ncdef", false);
  const std::vector<ReadStep> reads = {
      {10, VI_SUCCESS_TERM_CHAR, "ab\n"},
      {2, VI_SUCCESS_MAX_CNT, "cd"},
      {10, VI_ERROR_TMO, "ef"},
  };
  for (const ReadStep& step : reads) {
    char buf[16] = {};
    ViJobId job = 0;
    ASSERT_EQ(viReadAsync(vi_, reinterpret_cast<ViByte*>(buf), step.count, &job), VI_SUCCESS);
    Completion c = nextCompletion(vi_);
    ASSERT_EQ(c.waited, VI_SUCCESS);
    EXPECT_EQ(hex(c.status), hex(step.status));
    EXPECT_EQ(std::string(buf, c.count32), step.data);
  }
}

// The infinite timeout means only viTerminate can end the read job.
TEST_F(MsgTest, TerminateEndsOneJobWithAbortAndLeavesTheSessionUsable) {
  ASSERT_EQ(viEnableEvent(vi_, VI_EVENT_IO_COMPLETION, VI_QUEUE, VI_NULL), VI_SUCCESS);
  set(VI_ATTR_TMO_VALUE, VI_TMO_INFINITE);
  char buf[16];
  ViJobId job = 0;
  ASSERT_EQ(viReadAsync(vi_, reinterpret_cast<ViByte*>(buf), sizeof buf, &job), VI_SUCCESS);
  // Waits until the job is blocked on the device, so the terminate hits a running job rather than
  // one not yet started.
  ASSERT_TRUE(loop_->waitForReceiver());
  // Only degree VI_NULL is accepted, and an unknown job id is refused before the real job is
  // touched.
  EXPECT_EQ(viTerminate(vi_, 1, job), VI_ERROR_INV_DEGREE);
  EXPECT_EQ(viTerminate(vi_, VI_NULL, job + 1), VI_ERROR_INV_JOB_ID);
  EXPECT_EQ(viTerminate(vi_, VI_NULL, job), VI_SUCCESS);
  Completion c = nextCompletion(vi_);
  ASSERT_EQ(c.waited, VI_SUCCESS);
  EXPECT_EQ(hex(c.status), hex(VI_ERROR_ABORT));
  EXPECT_EQ(c.jobId, job);
  // The aborted job reports no bytes.
  EXPECT_EQ(c.count32, 0u);
  // After its completion the job id is no longer valid.
  EXPECT_EQ(viTerminate(vi_, VI_NULL, job), VI_ERROR_INV_JOB_ID);

  // Only that job was ended.
  loop_->reply("next");
  ViUInt32 count = 0;
  EXPECT_EQ(viRead(vi_, reinterpret_cast<ViByte*>(buf), sizeof buf, &count), VI_SUCCESS);
  EXPECT_EQ(std::string(buf, count), "next");
}

// Statuses of the completion events a handler saw; the handler's calls run
// on job threads, read after the close that waited for them.
std::mutex gSeenMutex;
// Written by the handler on job threads, guarded by gSeenMutex.
std::vector<ViStatus> gSeen;

// Records just the status of each completion event; the return of viGetAttribute is not checked,
// so a failed read records 0.
ViStatus _VI_FUNCH recordCompletion(ViSession, ViEventType, ViEvent context, ViAddr) {
  ViStatus status = 0;
  viGetAttribute(context, VI_ATTR_STATUS, &status);
  std::lock_guard<std::mutex> lock(gSeenMutex);
  gSeen.push_back(status);
  return VI_SUCCESS;
}

// The close must abort the job that waits forever and run the handler for it before returning, so
// exactly one VI_ERROR_ABORT is recorded by then.
TEST_F(MsgTest, CloseEndsAJobThatWaitsForEverAndDeliversItsEventFirst) {
  gSeen.clear();
  ASSERT_EQ(viInstallHandler(vi_, VI_EVENT_IO_COMPLETION, recordCompletion, nullptr), VI_SUCCESS);
  ASSERT_EQ(viEnableEvent(vi_, VI_EVENT_IO_COMPLETION, VI_HNDLR, VI_NULL), VI_SUCCESS);
  set(VI_ATTR_TMO_VALUE, VI_TMO_INFINITE);
  char buf[16];
  ViJobId job = 0;
  ASSERT_EQ(viReadAsync(vi_, reinterpret_cast<ViByte*>(buf), sizeof buf, &job), VI_SUCCESS);
  ASSERT_TRUE(loop_->waitForReceiver());
  EXPECT_EQ(viClose(vi_), VI_SUCCESS);
  Object* gone = nullptr;
  // The handle no longer resolves in the table once the close returns.
  EXPECT_EQ(getViTable()->lookup(vi_, &gone), VI_ERROR_INV_OBJECT);
  // Already closed, so TearDown must not close it again.
  vi_ = 0;
  std::lock_guard<std::mutex> lock(gSeenMutex);
  EXPECT_EQ(gSeen, (std::vector<ViStatus>{VI_ERROR_ABORT}));
}

// The test passes if the close returns; a job left waiting forever, or one that outlived its
// session, would hang or crash here instead.
TEST_F(MsgTest, ACloseThatDoesNotWaitStillEndsTheJobsBeforeTheSessionGoes) {
  // Above performance level 0 a close destroys at once: the session's own
  // destruction must end its jobs.
  set(VI_ATTR_TMO_VALUE, VI_TMO_INFINITE);
  ASSERT_EQ(viEnableEvent(vi_, VI_EVENT_IO_COMPLETION, VI_QUEUE, VI_NULL), VI_SUCCESS);
  char buf[2][16];
  ViJobId job = 0;
  // One job waits on the device, the other at the session's gate.
  ASSERT_EQ(viReadAsync(vi_, reinterpret_cast<ViByte*>(buf[0]), 16, &job), VI_SUCCESS);
  ASSERT_TRUE(loop_->waitForReceiver());
  ASSERT_EQ(viReadAsync(vi_, reinterpret_cast<ViByte*>(buf[1]), 16, &job), VI_SUCCESS);
  // Raised only around this one close and put back to 0 right after, so later tests run at the
  // default level.
  setPerformanceBoost(1);
  EXPECT_EQ(viClose(vi_), VI_SUCCESS);
  setPerformanceBoost(0);
  vi_ = 0;
}

// ---- Other threads while a read waits ----------------------------------------------------

// In-use count of a registered session, read as the frame writes it.
int callsInProgress(BracketedSession* session) {
  osCritEnter();
  int count = session->inUseCount;
  osCritLeave();
  return count;
}

// With the first reader blocked on the device and the second admitted but waiting, the close must
// abort both before the session is destroyed.
TEST_F(MsgTest, CloseDuringReadsThatWaitForEverEndsThemAndThenDestroys) {
  set(VI_ATTR_TMO_VALUE, VI_TMO_INFINITE);
  // One reader waits on the device, the other for its turn at the session.
  std::atomic<ViStatus> first{0}, second{0};
  std::thread reader1([&] {
    char buf[8];
    ViUInt32 count = 0;
    first = viRead(vi_, reinterpret_cast<ViByte*>(buf), sizeof buf, &count);
  });
  // Starting the second reader only after the first reaches the device fixes which of them waits
  // on the device.
  ASSERT_TRUE(loop_->waitForReceiver());
  std::thread reader2([&] {
    char buf[8];
    ViUInt32 count = 0;
    second = viRead(vi_, reinterpret_cast<ViByte*>(buf), sizeof buf, &count);
  });
  // Up to 3,000,000 yields until both calls are counted as in use.
  for (int i = 0; i < 3000000 && callsInProgress(session_) < 2; ++i) std::this_thread::yield();
  ASSERT_EQ(callsInProgress(session_), 2);
  // Time for a second reader that was let through to reach the device.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // A peak of one call at the transport shows the second reader never reached the device while the
  // first waited.
  EXPECT_EQ(loop_->maxConcurrentCalls(), 1);

  EXPECT_EQ(viClose(vi_), VI_SUCCESS);
  // Both threads must end on their own once the close has aborted their reads.
  reader1.join();
  reader2.join();
  EXPECT_EQ(hex(first), hex(VI_ERROR_ABORT));
  EXPECT_EQ(hex(second), hex(VI_ERROR_ABORT));
  Object* gone = nullptr;
  EXPECT_EQ(getViTable()->lookup(vi_, &gone), VI_ERROR_INV_OBJECT);
  vi_ = 0;
}

// A read blocked forever must not hold up other calls: an attribute read on its own session and a
// full read on another session both complete while it waits.
TEST_F(MsgTest, OtherCallsRunWhileAReadWaits) {
  set(VI_ATTR_TMO_VALUE, VI_TMO_INFINITE);
  std::string got;
  std::atomic<ViStatus> status{0};
  std::thread reader([&] {
    char buf[16];
    ViUInt32 count = 0;
    status = viRead(vi_, reinterpret_cast<ViByte*>(buf), sizeof buf, &count);
    // Written on the reader thread and read only after join.
    got.assign(buf, count);
  });
  ASSERT_TRUE(loop_->waitForReceiver());

  // The same session's attributes, and I/O on another session.
  EXPECT_EQ(get(VI_ATTR_TMO_VALUE), VI_TMO_INFINITE);
  ViSession other = 0;
  LoopbackTransport* otherLoop = nullptr;
  // The second session has its own loopback transport, so its reply cannot satisfy the waiting
  // read.
  open(&other, &otherLoop);
  otherLoop->reply("other");
  char buf[16];
  ViUInt32 count = 0;
  EXPECT_EQ(viRead(other, reinterpret_cast<ViByte*>(buf), sizeof buf, &count), VI_SUCCESS);
  EXPECT_EQ(std::string(buf, count), "other");
  EXPECT_EQ(viClose(other), VI_SUCCESS);

  // Only now does the waiting read get its data, and it ends normally with END.
  loop_->reply("answer");
  reader.join();
  EXPECT_EQ(status, VI_SUCCESS);
  EXPECT_EQ(got, "answer");
}

}  // namespace
