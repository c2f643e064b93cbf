/*
 * Builds trace packets in a buffer owned by each Trace object: a 32-bit length word, then records
 * that each start with a header of length, magic and type. The constructor opens the shared
 * control block and the pipe when no block is mapped yet, and sizes the buffer from the block's
 * array limit. startPacket resets the buffer and may add a name record. functionEnter keeps a copy
 * of its record so that functionLeave can reuse its ids, stamp and device. The typed parameter
 * writers all funnel into valueRecord, pointerRecord or arrayRecord, and send fills the length
 * word and passes the packet to an optional observer and then to the pipe as translated text.
 */
#include "trace/Trace.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <new>

#include "os/Log.h"
#include "os/osPrimitives.h"
#include "platform/win32.h"
#include "trace/EventTranslator.h"
#include "trace/SharedTimer.h"
#include "trace/TracePipe.h"
#include "trace/TraceStatus.h"

namespace {

// Every packet begins with this word, which send fills with the packet length; the records start
// right after it.
constexpr size_t kLengthWord = sizeof(uint32_t);

// recordLength is the size of the whole record, header included; dumpBuffer uses it to step from
// one record to the next.
TraceObject header(uint32_t length, TraceRecordType type) {
  return TraceObject{length, kTraceRecordMagic, type};
}

// At most size - 1 characters, the rest of the field zero.
void copyName(char* field, size_t size, const char* text) {
  // Zeroing the whole field first leaves no stale bytes and keeps it terminated, since strncpy
  // writes at most size - 1. For example, size 8 and "device12" give "device1" and a zero; null
  // text gives an all-zero field.
  std::memset(field, 0, size);
  if (text) std::strncpy(field, text, size - 1);
}

// Takes the size from the array type, so a caller cannot pass a size that does not match the
// field.
template <size_t N>
void copyName(char (&field)[N], const char* text) {
  copyName(field, N, text);
}

// Maps a direction code to the record's flag bits; in-out sets both bits, and an unknown code adds
// no direction bits.
uint8_t directionFlags(uint32_t direction) {
  switch (direction) {
    case kDirReturn:
      return kVarReturn;
    case kDirIn:
      return kVarIn;
    case kDirOut:
      return kVarOut;
    case kDirInOut:
      return kVarIn | kVarOut;
    default:
      return 0;
  }
}

// Whether a parameter's value means something in this phase: on entry what
// the caller passes in, on return what the call gives back.
bool valueInPhase(uint32_t enter, uint32_t direction) {
  // For example, entry with kDirOut gives false, because an out parameter holds nothing yet;
  // return with kDirIn gives false, while return, out and in-out values count on return.
  return enter ? direction == kDirIn || direction == kDirInOut : direction != kDirIn;
}

// The first `size` bytes at `pointer`, or all 0xFF when they cannot be read.
void readPointed(uint8_t (&value)[8], const void* pointer, uint8_t size) {
  // At most the 8 bytes of the field are read; size 0 leaves the field as it was, zero in a fresh
  // record.
  size_t n = std::min<size_t>(size, sizeof value);
  if (n == 0) return;
  // When the range cannot be read, all 8 bytes become 0xFF, not only the first n.
  if (osIsBadReadPtr(pointer, static_cast<ViUInt32>(n))) {
    std::memset(value, 0xFF, sizeof value);
  } else {
    std::memcpy(value, pointer, n);
  }
}

// The program name is the same for every record of the process.
const std::string& programName() {
  // A static local is initialised once, even with threads racing; an empty executable name becomes
  // "unknown.exe".
  static const std::string name = [] {
    std::string exe = cvplat::executableName();
    return exe.empty() ? std::string("unknown.exe") : exe;
  }();
  return name;
}

// Name fields need not end in a zero byte, so strnlen keeps the read inside the field.
std::string field(const char* text, size_t size) { return std::string(text, strnlen(text, size)); }

template <size_t N>
std::string field(const char (&text)[N]) {
  return field(text, N);
}

// The print helpers below serve dump and dumpBuffer and take records already copied out of the
// buffer.
void printHeader(FILE* f, const TraceObject& h) {
  fprintf(f, "  recordLength = %u\n  recordMagic = %u\n  recordType = %u\n", h.recordLength,
          h.recordMagic, h.recordType);
}

void printName(FILE* f, const TraceName& r) {
  fprintf(f, "TraceName\n");
  printHeader(f, r.header);
  fprintf(f, "  name = %s\n", field(r.name).c_str());
}

void printEnter(FILE* f, const TraceFunctionEnter& r) {
  fprintf(f, "TraceFunctionEnter\n");
  printHeader(f, r.header);
  fprintf(f,
          "  pid = %u\n  tid = %u\n  timeStamp = %" PRId64 " (%s)\n  timerResolution = %" PRId64
          "\n  programName = %s\n  paramCount = %u\n  funcName = %s\n  devName = %s\n"
          "  perfCountNanoSecs = %" PRId64 "\n",
          r.pid, r.tid, r.timeStamp, Trace::formatTimeStamp(r.timeStamp).c_str(), r.timerResolution,
          field(r.programName).c_str(), r.paramCount, field(r.funcName).c_str(),
          field(r.devName).c_str(), r.perfCountNanoSecs);
}

void printLeave(FILE* f, const TraceFunctionLeave& r) {
  fprintf(f, "TraceFunctionLeave\n");
  printHeader(f, r.header);
  fprintf(f,
          "  pid = %u\n  tid = %u\n  timeStamp = %" PRId64 " (%s)\n  elapsedTime = %" PRId64
          "\n  paramCount = %u\n  warnLevel = %d\n  status = 0x%08x\n  symStatName = %s\n"
          "  devName = %s\n  perfCountNanoSecs = %" PRId64 "\n",
          r.pid, r.tid, r.timeStamp, Trace::formatTimeStamp(r.timeStamp).c_str(), r.elapsedTime,
          r.paramCount, r.warnLevel, r.status, field(r.symStatName).c_str(),
          field(r.devName).c_str(), r.perfCountNanoSecs);
}

void printVar(FILE* f, const TraceVarType& r) {
  fprintf(f, "TraceVarType\n");
  printHeader(f, r.header);
  fprintf(f,
          "  varSize = %u\n  paramNumber = %u\n  paramName = %s\n  symName = %s\n"
          "  varFlags = 0x%02x\n  pointerValue = 0x%08x\n  varValue =",
          r.varSize, r.paramNumber, field(r.paramName).c_str(), field(r.symName).c_str(),
          r.varFlags, r.pointerValue);
  // Prints all eight value bytes, whatever varSize says.
  for (uint8_t byte : r.varValue) fprintf(f, " %02x", byte);
  fprintf(f, "\n");
}

// Rows of 20, 10, 5 or 3 elements by element size; other sizes as bytes.
void printArray(FILE* f, const TraceArrayData& r, const uint8_t* data) {
  fprintf(f, "TraceArrayData\n");
  printHeader(f, r.header);
  fprintf(f, "  paramNumber = %u\n  elementSize = %u\n  arraySize = %u\n", r.paramNumber,
          r.elementSize, r.arraySize);
  // Unrecognised element sizes fall back to single bytes. For example, elementSize 4 and arraySize
  // 22 give count 5 in one row of 5, and the 2 trailing bytes are not printed.
  size_t size = r.elementSize;
  size_t perRow;
  switch (size) {
    case 2:
      perRow = 10;
      break;
    case 4:
      perRow = 5;
      break;
    case 8:
      perRow = 3;
      break;
    default:
      size = 1;
      perRow = 20;
  }
  size_t count = r.arraySize / size;
  for (size_t i = 0; i < count; ++i) {
    // Each row is labelled with the index of its first element; every row but the first starts on
    // a new line.
    if (i % perRow == 0) fprintf(f, "%s    %6d: ", i ? "\n" : "", static_cast<int>(i));
    uint64_t value = 0;
    // Copying into a zeroed 64-bit value reads elements at any alignment.
    std::memcpy(&value, data + i * size, size);
    switch (size) {
      case 2:
        fprintf(f, "%04x ", static_cast<unsigned>(value));
        break;
      case 4:
        fprintf(f, "%08x ", static_cast<unsigned>(value));
        break;
      case 8:
        fprintf(f, "%016" PRIx64 " ", value);
        break;
      default:
        fprintf(f, "%02x ", static_cast<unsigned>(value));
    }
  }
  if (count) fprintf(f, "\n");
}

}  // namespace

Trace::Trace() {
  // When no control block is mapped, this object opens it and the pipe; shmCreated records whether
  // a block then exists, so that only such an object closes the shared memory in its destructor.
  if (!TraceStatus::block()) {
    TraceStatus::ensureOpen();
    TracePipe::CreateInstance();
    shmCreated = TraceStatus::block() ? 1 : 0;
  }
  size_t bufferBytes;
  if (TraceControlBlock* block = TraceStatus::block()) {
    // Public memory: read once, and whatever it holds, bounded.
    uint32_t configured =
        std::atomic_ref<uint32_t>(block->maxArraySize).load(std::memory_order_relaxed);
    maxArraySize = std::min(configured, kMaxArraySizeCap);
    bufferBytes = std::max<size_t>(size_t{4} * maxArraySize, kMinBufferSize);
  } else {
    // Without a control block, the default array limit and the minimum buffer are used.
    maxArraySize = kDefaultMaxArraySize;
    bufferBytes = kMinBufferSize;
  }
  // The result is not checked; append, startPacket and send test the buffer pointers before they
  // use them.
  allocate(bufferBytes);
}

Trace::~Trace() {
  freeBuffer();
  // The saved entry record is owned by this object and freed here.
  delete traceFunctionEnterPtr;
  if (shmCreated) TraceStatus::closeSharedMemory();
}

bool Trace::allocate(size_t bytesAfterLengthWord) {
  // With nothrow, a failed allocation returns false and leaves the current pointers untouched. The
  // end pointer lies one past the bytes that follow the length word.
  auto* buffer = new (std::nothrow) uint8_t[bytesAfterLengthWord + kLengthWord];
  if (!buffer) return false;
  std::memset(buffer, 0, kLengthWord);
  traceBufferStart = buffer;
  traceBufferEnd = buffer + kLengthWord + bytesAfterLengthWord;
  traceBufferCurPtr = buffer + kLengthWord;
  return true;
}

void Trace::freeBuffer() {
  delete[] traceBufferStart;
  // Nulling the pointers makes a second call harmless and lets startPacket see that there is no
  // buffer.
  traceBufferStart = traceBufferEnd = traceBufferCurPtr = nullptr;
}

void Trace::log(const char* format, ...) {
  char line[1024];
  // The pid prefix and the message share 1024 bytes, so a long message is cut short.
  int prefix =
      snprintf(line, sizeof line, "t_trace(pid=%d): ", static_cast<int>(GetCurrentProcessId()));
  va_list args;
  va_start(args, format);
  vsnprintf(line + prefix, sizeof line - prefix, format, args);
  va_end(args);
  eventLogWrite("Spyglass", EVENTLOG_INFORMATION_TYPE, line);
}

bool Trace::append(const void* record, size_t length) {
  // A record needs strictly more room than its length, so an exact fit is refused: with 100 bytes
  // left, a 100-byte record is rejected. A false return leaves the buffer unchanged.
  if (!traceBufferCurPtr || static_cast<size_t>(traceBufferEnd - traceBufferCurPtr) <= length) {
    return false;
  }
  std::memcpy(traceBufferCurPtr, record, length);
  traceBufferCurPtr += length;
  return true;
}

void Trace::startPacket(uint32_t minimumSize, const char* sourceName) {
  // Capacity counts only the bytes after the length word.
  size_t capacity =
      traceBufferStart ? static_cast<size_t>(traceBufferEnd - traceBufferStart) - kLengthWord : 0;
  if (!traceBufferStart || capacity < minimumSize) {
    // A buffer that is too small is replaced by one of exactly minimumSize; a missing one gets at
    // least kMinBufferSize. Either way, the old contents are lost.
    size_t wanted = std::max<size_t>(minimumSize, traceBufferStart ? 0 : kMinBufferSize);
    freeBuffer();
    allocate(wanted);
  }
  // Allocation failed, so no packet is started.
  if (!traceBufferStart) return;
  // Clearing the length word and rewinding the cursor drops the records of the previous packet.
  std::memset(traceBufferStart, 0, kLengthWord);
  traceBufferCurPtr = traceBufferStart + kLengthWord;
  // A name record is written only for a non-empty source name, and a failed append of it is
  // ignored.
  if (sourceName && *sourceName) {
    TraceName record{};
    record.header = header(sizeof record, kTraceNameRecord);
    copyName(record.name, sourceName);
    append(&record, sizeof record);
  }
}

void Trace::functionEnter(const char* functionName, uint8_t paramCount, const char* devName) {
  TraceFunctionEnter record{};
  record.header = header(sizeof record, kTraceFunctionEnterRecord);
  record.pid = osGetProcessID();
  record.tid = osGetThreadID();
  int64_t perfCount = 0;
  // The stamp and the counter value come from one call, so they agree with each other.
  record.timeStamp = SharedTimer::nowNanoSecs(&perfCount);
  record.perfCountNanoSecs = perfCount;
  record.timerResolution = SharedTimer::resolution();
  copyName(record.programName, programName().c_str());
  record.paramCount = paramCount;
  copyName(record.funcName, functionName);
  copyName(record.devName, devName);
  // A heap copy is kept for functionLeave. If the nothrow allocation fails, the pointer stays null
  // after the old copy is deleted.
  delete traceFunctionEnterPtr;
  traceFunctionEnterPtr = new (std::nothrow) TraceFunctionEnter(record);
  append(&record, sizeof record);
}

void Trace::functionLeave(int8_t warnLevel, uint32_t status, const char* statusName,
                          const char* devName) {
  TraceFunctionLeave record{};
  record.header = header(sizeof record, kTraceFunctionLeaveRecord);
  // Without a saved entry record, the leave record goes out with only its header set and every
  // other field zero.
  if (const TraceFunctionEnter* enter = traceFunctionEnterPtr) {
    record.pid = enter->pid;
    record.tid = enter->tid;
    record.timeStamp = enter->timeStamp;
    // Unsigned subtraction wraps instead of overflowing, giving the nanoseconds from the entry
    // stamp to now.
    record.elapsedTime = static_cast<int64_t>(static_cast<uint64_t>(SharedTimer::nowNanoSecs()) -
                                              static_cast<uint64_t>(enter->timeStamp));
    record.paramCount = enter->paramCount;
    record.warnLevel = warnLevel;
    record.status = status;
    copyName(record.symStatName, statusName);
    // An empty device name falls back to the entry's name, copied byte for byte.
    if (devName && *devName) {
      copyName(record.devName, devName);
    } else {
      std::memcpy(record.devName, enter->devName, sizeof record.devName);
    }
    // The leave record carries the entry's counter value rather than a new one.
    record.perfCountNanoSecs = enter->perfCountNanoSecs;
  }
  append(&record, sizeof record);
}

namespace {

// This is the part shared by all three parameter shapes. The symbolic name is kept only when the
// value means something in this phase.
TraceVarType varRecord(uint32_t enter, uint32_t direction, uint8_t number, const char* name,
                       uint8_t size, uint8_t flags, const char* symName) {
  TraceVarType record{};
  record.header = header(sizeof record, kTraceVarTypeRecord);
  record.varSize = size;
  record.paramNumber = number;
  copyName(record.paramName, name);
  // The flags combine the caller's type bits, the direction bits and the on-entry bit.
  record.varFlags = flags | directionFlags(direction) | (enter ? kVarOnEnter : 0);
  if (valueInPhase(enter, direction)) copyName(record.symName, symName);
  return record;
}

}  // namespace

void Trace::valueRecord(uint32_t enter, uint32_t direction, uint8_t number, const char* name,
                        uint8_t size, uint8_t typeFlags, const void* value, const char* symName) {
  TraceVarType record = varRecord(enter, direction, number, name, size, typeFlags, symName);
  // At most 8 bytes are copied, so wider values are cut to their first 8 bytes; the rest stays
  // zero.
  std::memcpy(record.varValue, value, std::min<size_t>(size, sizeof record.varValue));
  append(&record, sizeof record);
}

void Trace::pointerRecord(uint32_t enter, uint32_t direction, uint8_t number, const char* name,
                          uint8_t size, uint8_t typeFlags, const void* pointer,
                          const char* symName) {
  TraceVarType record =
      varRecord(enter, direction, number, name, size, typeFlags | kVarPointer, symName);
  // Only the low 32 bits of the address are stored.
  record.pointerValue = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
  // A null pointer leaves the value bytes zero.
  if (pointer) readPointed(record.varValue, pointer, size);
  append(&record, sizeof record);
}

void Trace::arrayRecord(uint32_t enter, uint32_t direction, uint8_t number, const char* name,
                        uint8_t size, uint8_t typeFlags, const void* array, uint32_t byteCount,
                        uint16_t elementSize) {
  // kVarArray is set only when there is a byte count.
  uint8_t flags = typeFlags | kVarPointer | (byteCount ? kVarArray : 0);
  TraceVarType record = varRecord(enter, direction, number, name, size, flags, nullptr);
  record.pointerValue = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(array));
  // varValue holds the first `size` bytes of the array: the element size, or 8 when called from
  // arrayParam.
  if (array) readPointed(record.varValue, array, size);
  // Data without its parameter record would be read as a parameter.
  if (!append(&record, sizeof record)) return;
  // Array data follows only when there are bytes, a nonzero limit, an array and a value that
  // counts in this phase.
  if (!byteCount || !maxArraySize || !array || !valueInPhase(enter, direction)) return;

  // For example, byteCount 5000 with maxArraySize 4096 records 4096 bytes and sets arraySize to
  // 4096.
  uint32_t recorded = std::min(byteCount, maxArraySize);
  size_t length = sizeof(TraceArrayData) + recorded;
  // The same strict rule as append; when there is no room, the parameter record stands alone.
  if (static_cast<size_t>(traceBufferEnd - traceBufferCurPtr) <= length) return;
  TraceArrayData data{};
  data.header = header(static_cast<uint32_t>(length), kTraceArrayDataRecord);
  data.paramNumber = number;
  data.elementSize = elementSize;
  data.arraySize = recorded;
  // The header and the data go straight into the buffer, since the record's length varies.
  std::memcpy(traceBufferCurPtr, &data, sizeof data);
  uint8_t* bytes = traceBufferCurPtr + sizeof data;
  // The whole recorded range is probed; unreadable bytes are written as 0xFF.
  if (osIsBadReadPtr(array, recorded)) {
    std::memset(bytes, 0xFF, recorded);
  } else {
    std::memcpy(bytes, array, recorded);
  }
  traceBufferCurPtr += length;
}

uint32_t Trace::stringLength(const char* text, uint32_t limit) {
  // Null text, a zero limit or a string that IsBadStringPtrA rejects give 0; otherwise the length
  // is counted up to the limit.
  if (!text || !limit || IsBadStringPtrA(text, limit)) return 0;
  return static_cast<uint32_t>(strnlen(text, limit));
}

void Trace::arrayParam(uint32_t enter, uint32_t direction, uint8_t number, const char* name,
                       const void* array, uint32_t byteCount, uint16_t elementSize) {
  // Untyped arrays get a value size of 8 and no type bits, with the element size from the caller.
  arrayRecord(enter, direction, number, name, 8, 0, array, byteCount, elementSize);
}

// The typed writers: size and sign of the type, then one of the three shapes.
#define CV_TRACE_VALUE(method, type, flags)                                                \
  void Trace::method(uint32_t enter, uint32_t direction, uint8_t number, const char* name, \
                     type value, const char* symName) {                                    \
    valueRecord(enter, direction, number, name, sizeof(type), flags, &value, symName);     \
  }
// Pointer writers pass the pointee's size, and the value is read through readPointed.
#define CV_TRACE_POINTER(method, type, flags)                                              \
  void Trace::method(uint32_t enter, uint32_t direction, uint8_t number, const char* name, \
                     const type* value, const char* symName) {                             \
    pointerRecord(enter, direction, number, name, sizeof(type), flags, value, symName);    \
  }
// Array writers use the element type's size both as the value size and as the element size, so
// printArray's rows match the type.
#define CV_TRACE_ARRAY(method, type, flags)                                                \
  void Trace::method(uint32_t enter, uint32_t direction, uint8_t number, const char* name, \
                     const type* array, uint32_t byteCount) {                              \
    arrayRecord(enter, direction, number, name, sizeof(type), flags, array, byteCount,     \
                sizeof(type));                                                             \
  }

// Each line defines one writer: floating types carry kVarSigned and kVarFloat, signed integers
// kVarSigned, and unsigned ones no type bits.
CV_TRACE_ARRAY(float64ArrayParam, double, kVarSigned | kVarFloat)
CV_TRACE_ARRAY(float32ArrayParam, float, kVarSigned | kVarFloat)
CV_TRACE_POINTER(uint64PtrParam2, uint64_t, 0)
CV_TRACE_POINTER(float64PtrParam, double, kVarSigned | kVarFloat)
CV_TRACE_POINTER(float32PtrParam, float, kVarSigned | kVarFloat)
CV_TRACE_VALUE(float64Param, double, kVarSigned | kVarFloat)
CV_TRACE_VALUE(float32Param, float, kVarSigned | kVarFloat)
CV_TRACE_ARRAY(int64ArrayParam, int64_t, kVarSigned)
CV_TRACE_ARRAY(longArrayParam, int32_t, kVarSigned)
CV_TRACE_ARRAY(int16ArrayParam, int16_t, kVarSigned)
CV_TRACE_ARRAY(int8ArrayParam, int8_t, kVarSigned)
CV_TRACE_ARRAY(intArrayParam, int32_t, kVarSigned)
CV_TRACE_POINTER(int64PtrParam, int64_t, kVarSigned)
CV_TRACE_POINTER(longPtrParam, int32_t, kVarSigned)
CV_TRACE_POINTER(int16PtrParam, int16_t, kVarSigned)
CV_TRACE_POINTER(int8PtrParam, int8_t, kVarSigned)
CV_TRACE_POINTER(intPtrParam, int32_t, kVarSigned)
CV_TRACE_VALUE(int64Param, int64_t, kVarSigned)
CV_TRACE_VALUE(longParam, int32_t, kVarSigned)
CV_TRACE_VALUE(int16Param, int16_t, kVarSigned)
CV_TRACE_VALUE(int8Param, int8_t, kVarSigned)
CV_TRACE_VALUE(intParam, int32_t, kVarSigned)
CV_TRACE_ARRAY(uint64ArrayParam, uint64_t, 0)
CV_TRACE_ARRAY(ulongArrayParam, uint32_t, 0)
CV_TRACE_ARRAY(uint16ArrayParam, uint16_t, 0)
CV_TRACE_ARRAY(uint8ArrayParam, uint8_t, 0)
CV_TRACE_ARRAY(uintArrayParam, uint32_t, 0)
CV_TRACE_POINTER(uint64PtrParam, uint64_t, 0)
CV_TRACE_POINTER(ulongPtrParam, uint32_t, 0)
CV_TRACE_POINTER(uint16PtrParam, uint16_t, 0)
CV_TRACE_POINTER(uint8PtrParam, uint8_t, 0)
CV_TRACE_POINTER(uintPtrParam, uint32_t, 0)
CV_TRACE_VALUE(uint64Param, uint64_t, 0)
CV_TRACE_VALUE(ulongParam, uint32_t, 0)
CV_TRACE_VALUE(uint16Param, uint16_t, 0)
CV_TRACE_VALUE(uint8Param, uint8_t, 0)
CV_TRACE_VALUE(uintParam, uint32_t, 0)

#undef CV_TRACE_VALUE
#undef CV_TRACE_POINTER
#undef CV_TRACE_ARRAY

namespace {
// The observer is process-wide and atomic, so it can be set and read from any thread without a
// lock.
std::atomic<Trace::PacketObserver> packetObserver{nullptr};
}  // namespace

void Trace::setPacketObserverForTesting(PacketObserver observer) { packetObserver = observer; }

void Trace::send() {
  // Without a buffer, there is nothing to send.
  if (!traceBufferStart) return;
  // The length word is filled before anyone sees the packet.
  uint32_t length = static_cast<uint32_t>(packetLength());
  std::memcpy(traceBufferStart, &length, sizeof length);
  // The observer gets the raw packet, length word included, before translation and even when there
  // is no pipe.
  if (PacketObserver observer = packetObserver.load(std::memory_order_relaxed)) {
    observer(traceBufferStart, length);
  }
  TracePipe* pipe = TracePipe::instance();
  if (!pipe) return;
  EventTranslator translator;
  // The translator gets only the records, without the length word.
  char16_t* message = translator.translate(traceBufferStart + kLengthWord, traceBufferCurPtr);
  if (!message) return;
  // The byte count of the UTF-16 message includes its terminator and is clamped to 32 bits; 10
  // characters give 22 bytes.
  uint64_t bytes = 2 * (uint64_t{std::char_traits<char16_t>::length(message)} + 1);
  uint32_t written = 0;
  pipe->writeTraceData(message, static_cast<uint32_t>(std::min<uint64_t>(bytes, UINT32_MAX)),
                       &written);
  // The message is released through the translator's own free function.
  EventTranslator::freeMessage(message);
}

std::string Trace::formatTimeStamp(int64_t nanoSecs) {
  // Floor division keeps the fraction non-negative: -1 ns gives seconds -1 and fraction 999999999.
  int64_t seconds = nanoSecs / 1000000000;
  int64_t fraction = nanoSecs % 1000000000;
  if (fraction < 0) {
    fraction += 1000000000;
    seconds -= 1;
  }
  time_t when = static_cast<time_t>(seconds);
  struct tm local;
  char text[64];
  // When localtime_r fails or strftime writes nothing, the text falls back to the raw seconds.
  if (!localtime_r(&when, &local) ||
      strftime(text, sizeof text, "%a %b %d %Y %H:%M:%S", &local) == 0) {
    snprintf(text, sizeof text, "%" PRId64 "s", seconds);
  }
  char out[96];
  // The fraction is printed as nine digits of nanoseconds.
  snprintf(out, sizeof out, "%s.%09d", text, static_cast<int>(fraction));
  return out;
}

void Trace::dump(FILE* out) {
  // A null stream means stdout.
  FILE* f = out ? out : stdout;
  fprintf(f,
          "Trace::dump()\n  traceBufferStart = %p\n  traceBufferEnd = %p\n"
          "  traceBufferCurPtr = %p\n  maxArraySize = %u\n  shmCreated = %u\n"
          "  traceFunctionEnterPtr = %p\n",
          static_cast<void*>(traceBufferStart), static_cast<void*>(traceBufferEnd),
          static_cast<void*>(traceBufferCurPtr), maxArraySize, shmCreated,
          static_cast<void*>(traceFunctionEnterPtr));
  if (traceFunctionEnterPtr) printEnter(f, *traceFunctionEnterPtr);
}

void Trace::dumpBuffer(FILE* out) {
  FILE* f = out ? out : stdout;
  fprintf(f, "\n=============================== Packet Start ==================================\n");
  if (!traceBufferStart) {
    fprintf(f, "The trace buffer is NULL\n");
    return;
  }
  fprintf(f, "Trace::DumpBuffer()  = 0x08%lx, length=%d\n",
          static_cast<unsigned long>(reinterpret_cast<uintptr_t>(traceBufferStart)),
          static_cast<int>(packetLength()));
  const uint8_t* p = traceBufferStart + kLengthWord;
  // The walk continues only while a full header remains before the cursor.
  while (traceBufferCurPtr - p >= static_cast<ptrdiff_t>(sizeof(TraceObject))) {
    size_t left = static_cast<size_t>(traceBufferCurPtr - p);
    TraceObject h;
    std::memcpy(&h, p, sizeof h);
    size_t needed = sizeof h;
    // Known types need their full record size; unknown types need only a header.
    switch (h.recordType) {
      case kTraceNameRecord:
        needed = sizeof(TraceName);
        break;
      case kTraceFunctionEnterRecord:
        needed = sizeof(TraceFunctionEnter);
        break;
      case kTraceFunctionLeaveRecord:
        needed = sizeof(TraceFunctionLeave);
        break;
      case kTraceVarTypeRecord:
        needed = sizeof(TraceVarType);
        break;
      case kTraceArrayDataRecord:
        needed = sizeof(TraceArrayData);
        break;
    }
    // The dump stops at the first record that is shorter than its type or runs past the cursor.
    // Because every type needs at least a header, a zero length also stops it instead of looping.
    if (h.recordLength < needed || h.recordLength > left) {
      fprintf(f, "Damaged record: recordType = 0x%x, recordLength = %u, %zu bytes left\n",
              h.recordType, h.recordLength, left);
      return;
    }
    switch (h.recordType) {
      case kTraceNameRecord: {
        TraceName r;
        // Copying into a local avoids reading the record at an unaligned address.
        std::memcpy(&r, p, sizeof r);
        printName(f, r);
        break;
      }
      case kTraceFunctionEnterRecord: {
        TraceFunctionEnter r;
        std::memcpy(&r, p, sizeof r);
        printEnter(f, r);
        break;
      }
      case kTraceFunctionLeaveRecord: {
        TraceFunctionLeave r;
        std::memcpy(&r, p, sizeof r);
        printLeave(f, r);
        break;
      }
      case kTraceVarTypeRecord: {
        TraceVarType r;
        std::memcpy(&r, p, sizeof r);
        printVar(f, r);
        break;
      }
      case kTraceArrayDataRecord: {
        TraceArrayData r;
        std::memcpy(&r, p, sizeof r);
        // arraySize is clamped to the bytes actually present in the record, so printArray reads
        // nothing beyond it.
        uint32_t present = h.recordLength - static_cast<uint32_t>(sizeof r);
        if (r.arraySize > present) r.arraySize = present;
        printArray(f, r, p + sizeof r);
        break;
      }
      default:
        // An unknown type is reported and skipped by its stated length.
        fprintf(f, "Unrecognized recordType = 0x%x\n", h.recordType);
    }
    p += h.recordLength;
  }
}
