// Binary trace records and the packet buffer of one traced call.
//
// A traced call produces two packets, one on entry and one on return. A
// packet is a u32 length word followed by packed little-endian records: a
// TraceName saying which library produced it, a TraceFunctionEnter or
// TraceFunctionLeave, and one TraceVarType per parameter, an array's data
// following its parameter as a TraceArrayData. send() turns the packet into
// the XML message of EventTranslator and hands it to the trace pipe.
//
// Ownership: a Trace owns its buffer and its copy of the last enter record;
// the per-function writers (subclasses) build one per traced call, reuse it
// for the return packet and delete it. Threads: a Trace belongs to the one
// thread making the call. Nothing here survives the process; a dying process
// just sends no more packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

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

class Trace {
 public:
  // Largest number of array bytes recorded per parameter, whatever the
  // control block says.
  static constexpr uint32_t kMaxArraySizeCap = 0x40000;
  // Without a control block.
  static constexpr uint32_t kDefaultMaxArraySize = 1024;
  static constexpr uint32_t kMinBufferSize = 65536;

  // Sizes the buffer from the control block's maxArraySize, opening the
  // block and this process's trace pipe first when nobody has.
  Trace();
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  // The operations below stand in this order in the virtual table; the
  // per-function writers rely on it.
  virtual ~Trace();
  // "t_trace(pid=%d): " and the message to the event log under "Spyglass".
  virtual void log(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Makes room for at least minimumSize bytes after the length word, starts
  // an empty packet and writes a TraceName unless sourceName is empty.
  virtual void startPacket(uint32_t minimumSize, const char* sourceName);
  virtual void functionEnter(const char* functionName, uint8_t paramCount, const char* devName);
  // Needs the enter record of the same Trace; devName null or empty keeps its
  // device name.
  virtual void functionLeave(int8_t warnLevel, uint32_t status, const char* statusName,
                             const char* devName);
  // An unsigned array of elementSize-byte elements, recorded as an 8-byte
  // pointer.
  virtual void arrayParam(uint32_t enter, uint32_t direction, uint8_t number, const char* name,
                          const void* array, uint32_t byteCount, uint16_t elementSize);

  // Typed parameters: (enter flag, direction code, number, name) and then a
  // value and its symbolic name (may be null), a pointer and the symbolic
  // name of what it points to, or an array and its length in bytes.
  virtual void float64ArrayParam(uint32_t enter, uint32_t direction, uint8_t number,
                                 const char* name, const double* array, uint32_t byteCount);
  virtual void float32ArrayParam(uint32_t enter, uint32_t direction, uint8_t number,
                                 const char* name, const float* array, uint32_t byteCount);
  virtual void uint64PtrParam2(uint32_t enter, uint32_t direction, uint8_t number, const char* name,
                               const uint64_t* value, const char* symName);
  virtual void float64PtrParam(uint32_t enter, uint32_t direction, uint8_t number, const char* name,
                               const double* value, const char* symName);
  virtual void float32PtrParam(uint32_t enter, uint32_t direction, uint8_t number, const char* name,
                               const float* value, const char* symName);
  virtual void float64Param(uint32_t enter, uint32_t direction, uint8_t number, const char* name,
                            double value, const char* symName);
  // Stored as the value's IEEE-754 single bits.
  virtual void float32Param(uint32_t enter, uint32_t direction, uint8_t number, const char* name,
                            float value, const char* symName);
  virtual void int64ArrayParam(uint32_t enter, uint32_t direction, uint8_t number, const char* name,
                               const int64_t* array, uint32_t byteCount);
  virtual void longArrayParam(uint32_t enter, uint32_t direction, uint8_t number, const char* name,
                              const int32_t* array, uint32_t byteCount);
  virtual void int16ArrayParam(uint32_t enter, uint32_t direction, uint8_t number, const char* name,
                               const int16_t* array, uint32_t byteCount);
  virtual void int8ArrayParam(uint32_t enter, uint32_t direction, uint8_t number, const char* name,
                              const int8_t* array, uint32_t byteCount);
  virtual void intArrayParam(uint32_t enter, uint32_t direction, uint8_t number, const char* name,
                             const int32_t* array, uint32_t byteCount);
  virtual void int64PtrParam(uint32_t enter, uint32_t direction, uint8_t number, const char* name,
                             const int64_t* value, const char* symName);
  virtual void longPtrParam(uint32_t enter, uint32_t direction, uint8_t number, const char* name,
                            const int32_t* value, const char* symName);
  virtual void int16PtrParam(uint32_t enter, uint32_t direction, uint8_t number, const char* name,
                             const int16_t* value, const char* symName);
  virtual void int8PtrParam(uint32_t enter, uint32_t direction, uint8_t number, const char* name,
                            const int8_t* value, const char* symName);
  virtual void intPtrParam(uint32_t enter, uint32_t direction, uint8_t number, const char* name,
                           const int32_t* value, const char* symName);
  virtual void int64Param(uint32_t enter, uint32_t direction, uint8_t number, const char* name,
                          int64_t value, const char* symName);
  virtual void longParam(uint32_t enter, uint32_t direction, uint8_t number, const char* name,
                         int32_t value, const char* symName);
  virtual void int16Param(uint32_t enter, uint32_t direction, uint8_t number, const char* name,
                          int16_t value, const char* symName);
  virtual void int8Param(uint32_t enter, uint32_t direction, uint8_t number, const char* name,
                         int8_t value, const char* symName);
  virtual void intParam(uint32_t enter, uint32_t direction, uint8_t number, const char* name,
                        int32_t value, const char* symName);
  virtual void uint64ArrayParam(uint32_t enter, uint32_t direction, uint8_t number,
                                const char* name, const uint64_t* array, uint32_t byteCount);
  virtual void ulongArrayParam(uint32_t enter, uint32_t direction, uint8_t number, const char* name,
                               const uint32_t* array, uint32_t byteCount);
  virtual void uint16ArrayParam(uint32_t enter, uint32_t direction, uint8_t number,
                                const char* name, const uint16_t* array, uint32_t byteCount);
  virtual void uint8ArrayParam(uint32_t enter, uint32_t direction, uint8_t number, const char* name,
                               const uint8_t* array, uint32_t byteCount);
  virtual void uintArrayParam(uint32_t enter, uint32_t direction, uint8_t number, const char* name,
                              const uint32_t* array, uint32_t byteCount);
  virtual void uint64PtrParam(uint32_t enter, uint32_t direction, uint8_t number, const char* name,
                              const uint64_t* value, const char* symName);
  virtual void ulongPtrParam(uint32_t enter, uint32_t direction, uint8_t number, const char* name,
                             const uint32_t* value, const char* symName);
  virtual void uint16PtrParam(uint32_t enter, uint32_t direction, uint8_t number, const char* name,
                              const uint16_t* value, const char* symName);
  virtual void uint8PtrParam(uint32_t enter, uint32_t direction, uint8_t number, const char* name,
                             const uint8_t* value, const char* symName);
  virtual void uintPtrParam(uint32_t enter, uint32_t direction, uint8_t number, const char* name,
                            const uint32_t* value, const char* symName);
  virtual void uint64Param(uint32_t enter, uint32_t direction, uint8_t number, const char* name,
                           uint64_t value, const char* symName);
  virtual void ulongParam(uint32_t enter, uint32_t direction, uint8_t number, const char* name,
                          uint32_t value, const char* symName);
  virtual void uint16Param(uint32_t enter, uint32_t direction, uint8_t number, const char* name,
                           uint16_t value, const char* symName);
  virtual void uint8Param(uint32_t enter, uint32_t direction, uint8_t number, const char* name,
                          uint8_t value, const char* symName);
  virtual void uintParam(uint32_t enter, uint32_t direction, uint8_t number, const char* name,
                         uint32_t value, const char* symName);

  // Writes the length word and, when this process has a trace pipe, sends
  // the packet's XML message through it (waiting as the pipe does).
  virtual void send();
  // The members and the kept enter record; standard output when out is null.
  virtual void dump(FILE* out);
  // Every record of the packet; standard output when out is null.
  virtual void dumpBuffer(FILE* out);

  // "Wed Jan 02 1980 02:03:55.000000007" in local time, for the dumps.
  static std::string formatTimeStamp(int64_t nanoSecs);

  // The packet so far: the length word (valid after send) and the records.
  const uint8_t* packet() const { return traceBufferStart; }
  size_t packetLength() const {
    return traceBufferStart ? static_cast<size_t>(traceBufferCurPtr - traceBufferStart) : 0;
  }
  uint32_t arrayBytesLimit() const { return maxArraySize; }

 protected:
  // Appends the record when it fits strictly inside the buffer; else drops it.
  bool append(const void* record, size_t length);
  void valueRecord(uint32_t enter, uint32_t direction, uint8_t number, const char* name,
                   uint8_t size, uint8_t typeFlags, const void* value, const char* symName);
  void pointerRecord(uint32_t enter, uint32_t direction, uint8_t number, const char* name,
                     uint8_t size, uint8_t typeFlags, const void* pointer, const char* symName);
  void arrayRecord(uint32_t enter, uint32_t direction, uint8_t number, const char* name,
                   uint8_t size, uint8_t typeFlags, const void* array, uint32_t byteCount,
                   uint16_t elementSize);

  uint8_t* traceBufferStart = nullptr;                  // owned; starts with the length word
  uint8_t* traceBufferEnd = nullptr;                    // one past the last byte
  uint8_t* traceBufferCurPtr = nullptr;                 // where the next record goes
  uint32_t maxArraySize = 0;                            // array bytes recorded per parameter
  uint32_t shmCreated = 0;                              // 1: this object opened the control block
  TraceFunctionEnter* traceFunctionEnterPtr = nullptr;  // owned copy of the last enter record

 private:
  bool allocate(size_t bytesAfterLengthWord);
  void freeBuffer();
};
