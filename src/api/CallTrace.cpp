/*
 * Builds the two trace packets of one traced call on the Trace base: the constructor starts a
 * packet, adds the function-enter record, a status slot and one record per argument, then sends
 * it; leave() starts a fresh packet with the warn level, the status and its symbolic name, then
 * sends that. statusName() is shared by leave() and statusParam(), so the name in the leave record
 * and in the return-side status parameter come from the same lookup. The status is always
 * parameter 0 and the arguments are numbered from 1, so no argument record can take the status
 * slot.
 */
#include "api/CallTrace.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "core/ViTable.h"
#include "os/StatusDesc.h"

namespace cvapi {

CallTrace::CallTrace(const char* function, const TracedValue* args, size_t count) {
  startPacket(0, "VISA");
  // The count is clamped to 255 to fit the record's 8-bit field, and the loop below stops at the
  // same bound, so a call with 300 arguments records arguments 1 to 255. With no arguments,
  // args[0] is never read and the device name is empty.
  functionEnter(function, static_cast<uint8_t>(count < 255 ? count : 255),
                count ? deviceName(args[0]) : "");
  // On entry the status slot carries VI_SUCCESS and no name, because statusParam only looks a name
  // up on return.
  statusParam(1, VI_SUCCESS);
  for (size_t i = 0; i < count && i < 255; ++i) argument(static_cast<uint8_t>(i + 1), args[i]);
  send();
}

void CallTrace::leave(ViStatus status) {
  startPacket(0, "VISA");
  std::string name = statusName(status);
  // The sign of the status picks the level: negative codes carry the sign bit of _VI_ERROR and
  // give -1; positive codes give 1; VI_SUCCESS gives 0.
  int8_t warnLevel = status < 0 ? -1 : status > 0 ? 1 : 0;
  functionLeave(warnLevel, static_cast<uint32_t>(status), name.c_str(), nullptr);
  statusParam(0, status);
  send();
}

// The resource name the table holds for a handle of this process; a first
// argument that is no such handle gives none (and logs nothing).
const char* CallTrace::deviceName(const TracedValue& first) {
  // Only a 4-byte unsigned value can be a session handle; any other kind or width gives no name
  // without touching the table.
  if (first.kind != TracedValue::kUnsigned || first.size != 4) return "";
  ViTable* table = currentViTable();
  Object* object = nullptr;
  // Going through uint32_t and then ViInt32 makes any value with the top bit set negative, so the
  // handle check below rejects it before it can index names.
  auto handle = static_cast<ViInt32>(static_cast<uint32_t>(first.bits));
  if (!table || handle <= 0 || !table->entryAt(handle, &object)) return "";
  const char* name = table->names[handle];
  return name ? name : "";
}

std::string CallTrace::statusName(ViStatus status) {
  int found = 0;
  const char* text = statusDescription(status, &found);
  // A code the table does not know, or a null text, gives an empty name, which statusParam turns
  // into a null name pointer.
  if (!found || !text) return {};
  const char* colon = std::strchr(text, ':');
  // A description of the form "NAME: text" gives NAME; one with no colon is taken whole.
  return colon ? std::string(text, colon) : std::string(text);
}

void CallTrace::statusParam(uint32_t enter, ViStatus status) {
  std::string name = enter ? std::string() : statusName(status);
  longParam(enter, kDirReturn, 0, "status", status, name.empty() ? nullptr : name.c_str());
}

// Integers as values (direction in), pointers as bare addresses: with no
// direction the record says nothing about what they point to, so the
// message shows them as pointer32.
void CallTrace::argument(uint8_t number, const TracedValue& value) {
  // Eight bytes hold the longest name, "arg255", plus its terminating zero.
  char name[8];
  snprintf(name, sizeof name, "arg%u", static_cast<unsigned>(number));
  switch (value.kind) {
    case TracedValue::kAddress: {
      // Built by hand rather than through a typed writer: it carries the pointer flag with no
      // direction, and record{} zeroes every field, so the strncpy below leaves paramName
      // terminated.
      TraceVarType record{};
      record.header = {static_cast<uint32_t>(sizeof record), kTraceRecordMagic,
                       kTraceVarTypeRecord};
      record.varSize = 8;
      record.paramNumber = number;
      std::strncpy(record.paramName, name, sizeof record.paramName - 1);
      record.varFlags = kVarPointer | kVarOnEnter;
      // Only the low 32 bits of the address fit the record's pointer field.
      record.pointerValue = static_cast<uint32_t>(value.bits);
      append(&record, sizeof record);
      break;
    }
    case TracedValue::kFloat: {
      double wide;
      // bits holds the double's bit pattern, so memcpy recovers the value without a numeric
      // conversion.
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

void CallTrace::integerParam(uint8_t number, const char* name, const TracedValue& value) {
  // The width picks the writer; 1, 2 and 4 bytes have their own, and every other size is recorded
  // as 64 bits. A signed 2-byte value whose bits are 0xFFFF is recorded as -1; an unsigned one as
  // 65535.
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

}  // namespace cvapi
