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

#include "trace/TraceRecords.h"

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

  // Sees every packet this process sends, length word included, before it
  // goes to the pipe; null stops. For tests.
  using PacketObserver = void (*)(const uint8_t* packet, size_t length);
  static void setPacketObserverForTesting(PacketObserver observer);

  // "Wed Jan 02 1980 02:03:55.000000007" in local time, for the dumps.
  static std::string formatTimeStamp(int64_t nanoSecs);

  // The packet so far: the length word (valid after send) and the records.
  const uint8_t* packet() const { return traceBufferStart; }
  size_t packetLength() const {
    return traceBufferStart ? static_cast<size_t>(traceBufferCurPtr - traceBufferStart) : 0;
  }
  uint32_t arrayBytesLimit() const { return maxArraySize; }

  // The length of a caller's string, reading at most `limit` bytes of it;
  // 0 for null or unreadable memory. Never faults.
  static uint32_t stringLength(const char* text, uint32_t limit = kMaxArraySizeCap);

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
