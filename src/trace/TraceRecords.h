// The packed binary records of a trace packet, little-endian at fixed
// offsets: what Trace writes and EventTranslator reads. A packet is a u32
// length word followed by a TraceName, a TraceFunctionEnter or
// TraceFunctionLeave, and one TraceVarType per parameter, an array's data
// following its parameter as a TraceArrayData.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)

// The header of every record.
struct TraceObject {
  uint32_t recordLength;  // the whole record; TraceArrayData: 19 + data bytes
  uint32_t recordMagic;   // kTraceRecordMagic
  uint32_t recordType;    // TraceRecordType
};

struct TraceName {
  TraceObject header;
  char name[64];  // the producing library, NUL-padded
};

struct TraceFunctionEnter {
  TraceObject header;
  uint32_t pid;
  uint32_t tid;
  int64_t timeStamp;        // wall-clock ns since 1970
  int64_t timerResolution;  // ns per counter tick
  char programName[64];     // the executable's file name
  uint8_t paramCount;
  char funcName[64];
  char devName[64];
  int64_t perfCountNanoSecs;  // the counter in ns at timeStamp
};

struct TraceFunctionLeave {
  TraceObject header;
  uint32_t pid;  // pid to paramCount and perfCountNanoSecs from the enter record
  uint32_t tid;
  int64_t timeStamp;
  int64_t elapsedTime;  // ns since the enter record's timeStamp
  uint8_t paramCount;
  int8_t warnLevel;  // 0 success, 1 warning, -1 error
  uint32_t status;
  char symStatName[64];
  char devName[64];
  int64_t perfCountNanoSecs;
};

struct TraceVarType {
  TraceObject header;
  uint8_t varSize;      // bytes of one value: 1, 2, 4 or 8
  uint8_t paramNumber;  // 0 is the returned status
  char paramName[64];
  char symName[64];
  uint8_t varFlags;       // kVar* bits
  uint32_t pointerValue;  // low 32 bits of a pointer parameter
  uint8_t varValue[8];    // the value, or the pointed-to value; 0xFF: unreadable
};

// Followed by arraySize data bytes.
struct TraceArrayData {
  TraceObject header;
  uint8_t paramNumber;
  uint16_t elementSize;
  uint32_t arraySize;
};

#pragma pack(pop)

static_assert(offsetof(TraceObject, recordMagic) == 4);
static_assert(offsetof(TraceObject, recordType) == 8);
static_assert(sizeof(TraceObject) == 12);
static_assert(offsetof(TraceName, name) == 12);
static_assert(sizeof(TraceName) == 76);
static_assert(offsetof(TraceFunctionEnter, pid) == 12);
static_assert(offsetof(TraceFunctionEnter, tid) == 16);
static_assert(offsetof(TraceFunctionEnter, timeStamp) == 20);
static_assert(offsetof(TraceFunctionEnter, timerResolution) == 28);
static_assert(offsetof(TraceFunctionEnter, programName) == 36);
static_assert(offsetof(TraceFunctionEnter, paramCount) == 100);
static_assert(offsetof(TraceFunctionEnter, funcName) == 101);
static_assert(offsetof(TraceFunctionEnter, devName) == 165);
static_assert(offsetof(TraceFunctionEnter, perfCountNanoSecs) == 229);
static_assert(sizeof(TraceFunctionEnter) == 237);
static_assert(offsetof(TraceFunctionLeave, pid) == 12);
static_assert(offsetof(TraceFunctionLeave, tid) == 16);
static_assert(offsetof(TraceFunctionLeave, timeStamp) == 20);
static_assert(offsetof(TraceFunctionLeave, elapsedTime) == 28);
static_assert(offsetof(TraceFunctionLeave, paramCount) == 36);
static_assert(offsetof(TraceFunctionLeave, warnLevel) == 37);
static_assert(offsetof(TraceFunctionLeave, status) == 38);
static_assert(offsetof(TraceFunctionLeave, symStatName) == 42);
static_assert(offsetof(TraceFunctionLeave, devName) == 106);
static_assert(offsetof(TraceFunctionLeave, perfCountNanoSecs) == 170);
static_assert(sizeof(TraceFunctionLeave) == 178);
static_assert(offsetof(TraceVarType, varSize) == 12);
static_assert(offsetof(TraceVarType, paramNumber) == 13);
static_assert(offsetof(TraceVarType, paramName) == 14);
static_assert(offsetof(TraceVarType, symName) == 78);
static_assert(offsetof(TraceVarType, varFlags) == 142);
static_assert(offsetof(TraceVarType, pointerValue) == 143);
static_assert(offsetof(TraceVarType, varValue) == 147);
static_assert(sizeof(TraceVarType) == 155);
static_assert(offsetof(TraceArrayData, paramNumber) == 12);
static_assert(offsetof(TraceArrayData, elementSize) == 13);
static_assert(offsetof(TraceArrayData, arraySize) == 15);
static_assert(sizeof(TraceArrayData) == 19);

constexpr uint32_t kTraceRecordMagic = 20020228;

enum TraceRecordType : uint32_t {
  kTraceNameRecord = 1,
  kTraceFunctionEnterRecord = 2,
  kTraceFunctionLeaveRecord = 3,
  kTraceVarTypeRecord = 4,
  kTraceArrayDataRecord = 5,
};

// TraceVarType::varFlags.
constexpr uint8_t kVarSigned = 0x01;
constexpr uint8_t kVarPointer = 0x02;
constexpr uint8_t kVarArray = 0x04;
constexpr uint8_t kVarFloat = 0x08;
constexpr uint8_t kVarOnEnter = 0x10;  // clear: written on return
constexpr uint8_t kVarIn = 0x20;
constexpr uint8_t kVarOut = 0x40;
constexpr uint8_t kVarReturn = 0x80;

// The direction codes the writers pass.
constexpr uint32_t kDirReturn = 0;
constexpr uint32_t kDirIn = 1;
constexpr uint32_t kDirOut = 2;
constexpr uint32_t kDirInOut = 3;
