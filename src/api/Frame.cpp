#include "api/Frame.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "core/ViTable.h"
#include "os/StatusDesc.h"
#include "platform/win32.h"
#include "trace/Trace.h"
#include "trace/TracePipe.h"
#include "trace/TraceStatus.h"

namespace cvapi {

namespace {

// Byte counts are 64 bits wide (viMoveIn64 of a long block); the platform
// probes take the full width, so a large block is never checked short.
bool badWrite(void* pointer, uint64_t bytes) {
  if (bytes > UINTPTR_MAX) return true;
  return IsBadWritePtr(pointer, static_cast<uintptr_t>(bytes)) != FALSE;
}

bool badRead(const void* pointer, uint64_t bytes) {
  if (bytes > UINTPTR_MAX) return true;
  return IsBadReadPtr(pointer, static_cast<uintptr_t>(bytes)) != FALSE;
}

bool badString(const char* text, uint64_t limit) {
  if (limit > UINTPTR_MAX) return true;
  return IsBadStringPtrA(text, static_cast<uintptr_t>(limit)) != FALSE;
}

}  // namespace

bool Frame::find(ViObject handle, ViInt32 expectedType) {
  if (failed_) return false;
  ViTable* table = getViTable();
  if (!table) {
    failed_ = true;
    status = VI_ERROR_ALLOC;
    return false;
  }
  Object* found = nullptr;
  ViStatus looked = table->lookup(handle, &found);
  object = found;
  if (looked < 0) {
    failed_ = true;
    status = looked;
    return false;
  }
  if (expectedType != kAnyType) {
    ViInt32 actual = object->objType();
    if (actual != expectedType) {
      failed_ = true;
      status = errLog(VI_ERROR_INV_OBJECT, "%s: Expected session type=%d, got %d", name,
                      static_cast<int>(expectedType), static_cast<int>(actual));
      return false;
    }
  }
  return true;
}

void Frame::fail(ViStatus code, const char* message) {
  failed_ = true;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
  status = errLog(code, message, name);
#pragma GCC diagnostic pop
}

Probe Frame::writable(void* pointer, uint64_t bytes, ViStatus code, const char* message) {
  if (failed_) return Probe::NotRun;
  if (!checking()) return Probe::Skipped;
  if (!badWrite(pointer, bytes)) return Probe::Passed;
  fail(code, message);
  return Probe::Failed;
}

Probe Frame::readable(const void* pointer, uint64_t bytes, ViStatus code, const char* message) {
  if (failed_) return Probe::NotRun;
  if (!checking()) return Probe::Skipped;
  if (!badRead(pointer, bytes)) return Probe::Passed;
  fail(code, message);
  return Probe::Failed;
}

Probe Frame::optWritable(void* pointer, uint64_t bytes, ViStatus code, const char* message) {
  if (!pointer && !failed_) return Probe::Skipped;
  return writable(pointer, bytes, code, message);
}

Probe Frame::readableString(const char* text, uint64_t limit, ViStatus code, const char* message) {
  if (failed_) return Probe::NotRun;
  if (!checking()) return Probe::Skipped;
  if (text && !badString(text, limit)) return Probe::Passed;
  fail(code, message);
  return Probe::Failed;
}

Probe Frame::optReadableString(const char* text, uint64_t limit, ViStatus code,
                               const char* message) {
  if (!text && !failed_) return Probe::Skipped;
  return readableString(text, limit, code, message);
}

ViStatus Frame::finish() {
  if (object) object->checkExceptionEvent(status, name);
  return status;
}

bool apiTracing() { return TraceStatus::apiTracing(); }

// The generic writer every traced call gets until its own writer exists.
class CallTrace final : public Trace {
 public:
  CallTrace(const char* function, const TracedValue* args, size_t count) {
    startPacket(0, "VISA");
    functionEnter(function, static_cast<uint8_t>(count < 255 ? count : 255),
                  count ? deviceName(args[0]) : "");
    statusParam(1, VI_SUCCESS);
    for (size_t i = 0; i < count && i < 255; ++i) argument(static_cast<uint8_t>(i + 1), args[i]);
    send();
  }

  void leave(ViStatus status) {
    startPacket(0, "VISA");
    std::string name = statusName(status);
    int8_t warnLevel = status < 0 ? -1 : status > 0 ? 1 : 0;
    functionLeave(warnLevel, static_cast<uint32_t>(status), name.c_str(), nullptr);
    statusParam(0, status);
    send();
  }

 private:
  // The resource name the table holds for a handle of this process; a first
  // argument that is no such handle gives none (and logs nothing).
  static const char* deviceName(const TracedValue& first) {
    if (first.kind != TracedValue::kUnsigned || first.size != 4) return "";
    ViTable* table = currentViTable();
    Object* object = nullptr;
    auto handle = static_cast<ViInt32>(static_cast<uint32_t>(first.bits));
    if (!table || handle <= 0 || !table->entryAt(handle, &object)) return "";
    const char* name = table->names[handle];
    return name ? name : "";
  }

  // "VI_ERROR_TMO" from "VI_ERROR_TMO: Timeout ..."; empty for a code the
  // table does not know.
  static std::string statusName(ViStatus status) {
    int found = 0;
    const char* text = statusDescription(status, &found);
    if (!found || !text) return {};
    const char* colon = std::strchr(text, ':');
    return colon ? std::string(text, colon) : std::string(text);
  }

  void statusParam(uint32_t enter, ViStatus status) {
    std::string name = enter ? std::string() : statusName(status);
    longParam(enter, kDirReturn, 0, "status", status, name.empty() ? nullptr : name.c_str());
  }

  // Integers as values (direction in), pointers as bare addresses: with no
  // direction the record says nothing about what they point to, so the
  // message shows them as pointer32.
  void argument(uint8_t number, const TracedValue& value) {
    char name[8];
    snprintf(name, sizeof name, "arg%u", static_cast<unsigned>(number));
    switch (value.kind) {
      case TracedValue::kAddress: {
        TraceVarType record{};
        record.header = {static_cast<uint32_t>(sizeof record), kTraceRecordMagic,
                         kTraceVarTypeRecord};
        record.varSize = 8;
        record.paramNumber = number;
        std::strncpy(record.paramName, name, sizeof record.paramName - 1);
        record.varFlags = kVarPointer | kVarOnEnter;
        record.pointerValue = static_cast<uint32_t>(value.bits);
        append(&record, sizeof record);
        break;
      }
      case TracedValue::kFloat: {
        double wide;
        std::memcpy(&wide, &value.bits, sizeof wide);
        float64Param(1, kDirIn, number, name, wide, nullptr);
        break;
      }
      case TracedValue::kSigned:
      case TracedValue::kUnsigned:
        integerParam(number, name, value);
        break;
    }
  }

  void integerParam(uint8_t number, const char* name, const TracedValue& value) {
    bool sign = value.kind == TracedValue::kSigned;
    switch (value.size) {
      case 1:
        sign ? int8Param(1, kDirIn, number, name, static_cast<int8_t>(value.bits), nullptr)
             : uint8Param(1, kDirIn, number, name, static_cast<uint8_t>(value.bits), nullptr);
        break;
      case 2:
        sign ? int16Param(1, kDirIn, number, name, static_cast<int16_t>(value.bits), nullptr)
             : uint16Param(1, kDirIn, number, name, static_cast<uint16_t>(value.bits), nullptr);
        break;
      case 4:
        sign ? longParam(1, kDirIn, number, name, static_cast<int32_t>(value.bits), nullptr)
             : ulongParam(1, kDirIn, number, name, static_cast<uint32_t>(value.bits), nullptr);
        break;
      default:
        sign ? int64Param(1, kDirIn, number, name, static_cast<int64_t>(value.bits), nullptr)
             : uint64Param(1, kDirIn, number, name, value.bits, nullptr);
    }
  }
};

void CallTraceDeleter::operator()(CallTrace* trace) const noexcept { delete trace; }

CallTracePtr traceEnter(const char* function, const TracedValue* args, size_t count) noexcept {
  try {
    // A process without the library's load hook (a static link) may have
    // opened the control block through the trace attributes and still have
    // no pipe: a traced call needs one to reach the viewer.
    TracePipe::CreateInstance();
    return CallTracePtr(new CallTrace(function, args, count));
  } catch (...) {
    return nullptr;
  }
}

void traceLeave(CallTrace& trace, ViStatus status) noexcept {
  try {
    trace.leave(status);
  } catch (...) {
  }
}

ViStatus exceptionStatus(const char* function) noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return errLog(VI_ERROR_ALLOC, "%s: out of memory", function);
  } catch (...) {
    return errLog(VI_ERROR_SYSTEM_ERROR, "%s: unexpected failure", function);
  }
}

}  // namespace cvapi
