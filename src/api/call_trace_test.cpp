// The packets a traced call sends before its own writer exists: what the
// enter packet records of each kind of argument, and what the leave packet
// says of the status.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/CallTrace.h"
#include "api/api_test_util.h"
#include "support/daemon_fixture.h"
#include "trace/TraceStatus.h"

namespace {

using cvapi::CallTrace;
using cvapi::TracedValue;
using cvapi::tracedValue;

// The records of a packet, by type, copied out.
struct Packet {
  // Each vector holds the whole records of one type in packet order; order lists the type of every
  // record, including types not copied out, so tests can check both sequence and count.
  std::vector<TraceName> names;
  std::vector<TraceFunctionEnter> enters;
  std::vector<TraceFunctionLeave> leaves;
  std::vector<TraceVarType> vars;
  std::vector<uint32_t> order;  // record types as they came
};

Packet records(const Trace& trace) {
  Packet p;
  // The packet starts with a 32-bit word before its first record, and the walk skips it.
  const uint8_t* at = trace.packet() + sizeof(uint32_t);
  const uint8_t* end = trace.packet() + trace.packetLength();
  // The walk stops once fewer bytes than one header remain, so a shorter trailing piece is ignored
  // without a failure.
  while (end - at >= static_cast<ptrdiff_t>(sizeof(TraceObject))) {
    TraceObject h;
    std::memcpy(&h, at, sizeof h);
    EXPECT_EQ(h.recordMagic, kTraceRecordMagic);
    // A length below the header size could be zero and leave at where it is forever; a length past
    // end would send the next header copy outside the packet.
    if (h.recordLength < sizeof h || h.recordLength > static_cast<size_t>(end - at)) {
      ADD_FAILURE() << "damaged record";
      break;
    }
    p.order.push_back(h.recordType);
    switch (h.recordType) {
      case kTraceNameRecord:
        p.names.emplace_back();
        // The record is copied from its header onward, because the struct holds the header as its
        // first part; memcpy avoids reading the packed fields in place.
        std::memcpy(&p.names.back(), at, sizeof(TraceName));
        break;
      case kTraceFunctionEnterRecord:
        p.enters.emplace_back();
        std::memcpy(&p.enters.back(), at, sizeof(TraceFunctionEnter));
        break;
      case kTraceFunctionLeaveRecord:
        p.leaves.emplace_back();
        std::memcpy(&p.leaves.back(), at, sizeof(TraceFunctionLeave));
        break;
      case kTraceVarTypeRecord:
        p.vars.emplace_back();
        std::memcpy(&p.vars.back(), at, sizeof(TraceVarType));
        break;
    }
    // Record types with no case here still advance by their own length and still appear in order.
    at += h.recordLength;
  }
  return p;
}

// A packed field by value: gtest would bind a reference to it, misaligned.
template <typename T>
T field(T value) {
  return value;
}

// The first eight bytes of varValue are read as one host-order integer, so a 2-byte value such as
// 0xFFFE compares equal only when the bytes above it are zero.
uint64_t valueOf(const TraceVarType& var) {
  uint64_t value = 0;
  std::memcpy(&value, var.varValue, sizeof value);
  return value;
}

// All tests share one daemon, the opened trace status and one session in the handle table, set up
// once for the suite; handle_ receives the handle addToViTable assigns.
class CallTraceTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    daemon_ = new cvtest::DaemonProcess();
    ASSERT_TRUE(daemon_->start());
    // As the load hook would: the block is this process's, not the trace's.
    ASSERT_TRUE(TraceStatus::ensureOpen());
    session_ = new apitest::BaseSession();
    ASSERT_GE(session_->initObject(), 0);
    // This resource name is what the packets report as devName when the first argument is handle_
    // as a ViSession.
    ASSERT_GE(session_->addToViTable(&handle_, "TCPIP0::scope&co::INSTR", 0), 0);
  }
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
    delete daemon_;
    daemon_ = nullptr;
  }
  static cvtest::DaemonProcess* daemon_;
  static apitest::BaseSession* session_;
  static ViSession handle_;
};
cvtest::DaemonProcess* CallTraceTest::daemon_ = nullptr;
apitest::BaseSession* CallTraceTest::session_ = nullptr;
ViSession CallTraceTest::handle_ = 0;

TEST_F(CallTraceTest, EnterPacketRecordsEachArgumentByItsType) {
  // Memory a pointer argument names: its bytes must not appear in the record.
  static const uint8_t pointed[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // pointerValue holds 32 bits, so the expected arg2 keeps only the low 32 bits of this address.
  const uint64_t address = reinterpret_cast<uintptr_t>(pointed);
  struct Var {
    const char* name;
    uint8_t size;
    uint8_t flags;
    uint64_t value;
    uint32_t pointer;
  };
  constexpr uint8_t kIn = kVarIn | kVarOnEnter;
  // Every enter packet lists the return status first, as parameter 0 with value 0, ahead of the
  // arguments named arg1 onward.
  const Var status = {"status", 4, kVarReturn | kVarOnEnter | kVarSigned, 0, 0};
  struct Case {
    const char* what;
    std::vector<TracedValue> args;
    const char* devName;
    std::vector<Var> vars;
  };
  // Pointers record size 8, the pointer flag and the address, never the pointed bytes, and a null
  // pointer records 0. devName is filled only when a ViSession first argument names a registered
  // handle: 31000 names none, and a ViInt32 equal to handle_ is not taken as a handle. ViInt16 -2
  // records 0xFFFE in 2 bytes, ViInt64 -3 records 0xFFFFFFFFFFFFFFFD, ViBoolean takes 2 bytes, and
  // the double 1.5 records its bits 0x3FF8000000000000 flagged signed and float.
  const Case cases[] = {
      {"a session, a buffer, a count and a null out pointer",
       {tracedValue(handle_), tracedValue(pointed), tracedValue(ViUInt32{16}),
        tracedValue(static_cast<ViPUInt32>(nullptr))},
       "TCPIP0::scope&co::INSTR",
       {status,
        {"arg1", 4, kIn, handle_, 0},
        {"arg2", 8, kVarPointer | kVarOnEnter, 0, static_cast<uint32_t>(address)},
        {"arg3", 4, kIn, 16, 0},
        {"arg4", 8, kVarPointer | kVarOnEnter, 0, 0}}},
      {"a handle that names nothing",
       {tracedValue(ViSession{31000})},
       "",
       {status, {"arg1", 4, kIn, 31000, 0}}},
      {"a signed first argument is no handle",
       {tracedValue(static_cast<ViInt32>(handle_))},
       "",
       {status, {"arg1", 4, kIn | kVarSigned, handle_, 0}}},
      {"widths and signs",
       {tracedValue(ViUInt32{0}), tracedValue(ViInt16{-2}), tracedValue(ViUInt8{200}),
        tracedValue(ViInt64{-3}), tracedValue(ViAttrState{0x1122334455667788ull}),
        tracedValue(ViBoolean{1})},
       "",
       {status,
        {"arg1", 4, kIn, 0, 0},
        {"arg2", 2, kIn | kVarSigned, 0xFFFE, 0},
        {"arg3", 1, kIn, 200, 0},
        {"arg4", 8, kIn | kVarSigned, 0xFFFFFFFFFFFFFFFDull, 0},
        {"arg5", 8, kIn, 0x1122334455667788ull, 0},
        {"arg6", 2, kIn, 1, 0}}},
      {"a floating value",
       {tracedValue(ViSession{0}), tracedValue(1.5)},
       "",
       {status,
        {"arg1", 4, kIn, 0, 0},
        {"arg2", 8, kIn | kVarSigned | kVarFloat, 0x3FF8000000000000ull, 0}}},
      {"no arguments", {}, "", {status}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Constructing CallTrace builds the enter packet at once; leave() is never called here.
    CallTrace trace("viSomething", c.args.data(), c.args.size());
    Packet p = records(trace);
    // Two records, name and enter, come before one variable record per expected entry, the status
    // included.
    ASSERT_EQ(p.order.size(), 2 + c.vars.size());
    EXPECT_EQ(p.order[0], kTraceNameRecord);
    EXPECT_EQ(p.order[1], kTraceFunctionEnterRecord);
    ASSERT_EQ(p.names.size(), 1u);
    EXPECT_STREQ(p.names[0].name, "VISA");
    ASSERT_EQ(p.enters.size(), 1u);
    EXPECT_STREQ(p.enters[0].funcName, "viSomething");
    EXPECT_EQ(field(p.enters[0].paramCount), c.args.size());
    EXPECT_STREQ(p.enters[0].devName, c.devName);
    EXPECT_EQ(field(p.enters[0].pid), static_cast<uint32_t>(getpid()));
    ASSERT_EQ(p.vars.size(), c.vars.size());
    for (size_t i = 0; i < c.vars.size(); ++i) {
      SCOPED_TRACE(c.vars[i].name);
      // Numbering starts at 0 with the status, so argN carries paramNumber N.
      EXPECT_EQ(field(p.vars[i].paramNumber), i);
      EXPECT_STREQ(p.vars[i].paramName, c.vars[i].name);
      EXPECT_EQ(field(p.vars[i].varSize), c.vars[i].size);
      EXPECT_EQ(field(p.vars[i].varFlags), c.vars[i].flags);
      EXPECT_EQ(valueOf(p.vars[i]), c.vars[i].value);
      EXPECT_EQ(field(p.vars[i].pointerValue), c.vars[i].pointer);
      EXPECT_STREQ(p.vars[i].symName, "");
    }
  }
}

TEST_F(CallTraceTest, LeavePacketCarriesTheStatusItsWarnLevelAndName) {
  struct Case {
    ViStatus status;
    int8_t warnLevel;
    const char* name;
  };
  // The warn level follows the sign of the status: 0 for zero, -1 for negative, 1 for positive.
  // Known codes get their symbolic name, while the unknown 0x3FFF7777 and 0xBFFF7777 get an empty
  // name but still their level by sign.
  const Case cases[] = {
      {VI_SUCCESS, 0, "VI_SUCCESS"},
      {VI_ERROR_TMO, -1, "VI_ERROR_TMO"},
      {VI_ERROR_INV_OBJECT, -1, "VI_ERROR_INV_OBJECT"},
      {VI_SUCCESS_EVENT_EN, 1, "VI_SUCCESS_EVENT_EN"},
      {VI_WARN_UNKNOWN_STATUS, 1, "VI_WARN_UNKNOWN_STATUS"},
      {static_cast<ViStatus>(0x3FFF7777), 1, ""},
      {static_cast<ViStatus>(0xBFFF7777), -1, ""},
  };
  const TracedValue args[] = {tracedValue(handle_)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    CallTrace trace("viRead", args, 1);
    // The enter record is copied before leave(), which rebuilds the packet: afterwards only the
    // name, leave and status records remain.
    TraceFunctionEnter enter = records(trace).enters.at(0);
    trace.leave(c.status);
    Packet p = records(trace);
    ASSERT_EQ(p.order, (std::vector<uint32_t>{kTraceNameRecord, kTraceFunctionLeaveRecord,
                                              kTraceVarTypeRecord}));
    const TraceFunctionLeave& leave = p.leaves[0];
    EXPECT_EQ(field(leave.warnLevel), c.warnLevel);
    EXPECT_EQ(field(leave.status), static_cast<uint32_t>(c.status));
    EXPECT_STREQ(leave.symStatName, c.name);
    EXPECT_STREQ(leave.devName, "TCPIP0::scope&co::INSTR");
    // The leave record repeats the enter timestamp rather than taking a new one.
    EXPECT_EQ(field(leave.timeStamp), field(enter.timeStamp));
    EXPECT_EQ(field(leave.paramCount), 1);
    const TraceVarType& var = p.vars[0];
    EXPECT_STREQ(var.paramName, "status");
    EXPECT_EQ(field(var.paramNumber), 0);
    // Unlike the status record of the enter packet, this one carries no kVarOnEnter flag.
    EXPECT_EQ(field(var.varFlags), kVarReturn | kVarSigned);
    // A negative status is stored as its 32-bit pattern with zero above it, so it is compared as
    // uint32_t.
    EXPECT_EQ(valueOf(var), static_cast<uint32_t>(c.status));
    EXPECT_STREQ(var.symName, c.name);
  }
}

}  // namespace
