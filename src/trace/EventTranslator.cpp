/*
 * Turns one trace packet into a UTF-16 XML message. translate copies the name record and then the
 * enter or leave record out of the byte range, and walks the parameter records, each of which may
 * be followed by an array data record. Each parameter becomes an element whose type name comes
 * from its flags and size through typeFor and whose value comes from valueText, arrayContent or
 * the pointer's address. The method element is built after the walk because it carries the
 * parameter count. Every record is copied with memcpy after a length check, and any exception
 * yields null.
 */
#include "trace/EventTranslator.h"

#include <cstring>
#include <locale>
#include <sstream>
#include <string>

#include "platform/win32.h"
#include "trace/TraceRecords.h"

namespace {

template <size_t N>
std::string text(const char (&field)[N]) {
  // strnlen bounds the length at N, so a field filled to the end without a NUL still gives all N
  // characters.
  return std::string(field, strnlen(field, N));
}

// Only the four characters that can break a double-quoted attribute or a tag are replaced; "a&b"
// becomes "a&amp;b".
std::string escaped(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  for (char c : in) {
    switch (c) {
      case '"':
        out += "&quot;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Exact, case-sensitive match: "visa" and "VISA_RX" both fall back to a single space.
const char* sourceFor(const std::string& name) {
  static const struct {
    const char* name;
    const char* source;
  } kSources[] = {
      {"VISA", "Corvane VISA"},
      {"VISA_R", "VISA Router"},
      {"BRISK", "Corvane BRISK top"},
      {"BRISK_B", "Corvane BRISK Bottom"},
  };
  for (const auto& s : kSources) {
    if (name == s.name) return s.source;
  }
  return " ";
}

// Writes the value unchanged; callers escape it first where it can hold such characters.
void attribute(std::string* out, const char* name, const std::string& value) {
  *out += ' ';
  *out += name;
  *out += "=\"";
  *out += value;
  *out += '"';
}

// The standard stream's default: six significant digits, exponent form when
// that is shorter.
std::string floatText(double value) {
  // The classic locale keeps '.' as the decimal point whatever the global locale is; 1234567
  // prints as "1.23457e+06".
  std::ostringstream s;
  s.imbue(std::locale::classic());
  s << value;
  return s.str();
}

enum class Kind { kUnsigned, kSigned, kFloat, kBytes, kUndefined };

struct ValueType {
  std::string name;
  Kind kind;
};

// A float needs the signed flag and 4 or 8 bytes. An unsigned value of another size falls back to
// the bytes kind, so size 3 shows as "uint8", and a signed value of that size is UNDEFINED.
ValueType typeFor(uint8_t flags, size_t size) {
  bool isSigned = flags & kVarSigned;
  if (flags & kVarFloat) {
    if (isSigned && size == 4) return {"float32", Kind::kFloat};
    if (isSigned && size == 8) return {"float64", Kind::kFloat};
    return {"UNDEFINED", Kind::kUndefined};
  }
  if (size == 1 || size == 2 || size == 4 || size == 8) {
    // The name takes its width from the size: 2 bytes gives "int16" or "uint16".
    std::string bits = std::to_string(size * 8);
    return isSigned ? ValueType{"int" + bits, Kind::kSigned}
                    : ValueType{"uint" + bits, Kind::kUnsigned};
  }
  if (isSigned) return {"UNDEFINED", Kind::kUndefined};
  return {"uint8", Kind::kBytes};
}

// One little-endian value of `size` bytes (1, 2, 4 or 8 for the numeric kinds).
std::string valueText(const ValueType& type, const uint8_t* bytes, size_t size) {
  switch (type.kind) {
    case Kind::kUnsigned: {
      uint64_t v = 0;
      // The size bytes fill the start of v and the rest stay zero.
      std::memcpy(&v, bytes, size);
      return std::to_string(v);
    }
    case Kind::kSigned: {
      uint64_t v = 0;
      std::memcpy(&v, bytes, size);
      // Sign extension: for size 2 and 0xFFFE, bit 15 is set, so all the higher bits become ones
      // and the result prints as -2. Size 8 is skipped, since shifting by 64 bits is undefined and
      // no extension is needed.
      if (size < 8 && (v >> (size * 8 - 1)) & 1) v |= ~uint64_t{0} << (size * 8);
      return std::to_string(static_cast<int64_t>(v));
    }
    case Kind::kFloat: {
      if (size == 4) {
        float f;
        std::memcpy(&f, bytes, sizeof f);
        // The float is widened to double for printing: 1.5f gives "1.5".
        return floatText(f);
      }
      double d;
      std::memcpy(&d, bytes, sizeof d);
      return floatText(d);
    }
    case Kind::kBytes:
      // Only the first byte is shown: an unsigned value of 3 bytes, 0x030201, shows as 1.
      return std::to_string(bytes[0]);
    case Kind::kUndefined:
      break;
  }
  return "UNDEFINED";
}

std::string hexText(uint32_t value) {
  char buffer[16];
  // Lowercase hex with no padding, for example 0x1000 or 0x0.
  snprintf(buffer, sizeof buffer, "0x%x", value);
  return buffer;
}

// Two lowercase digits per byte, high nibble first: {0x0a, 0xb0} gives "0ab0".
std::string binHex(const uint8_t* bytes, size_t count) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * count);
  for (size_t i = 0; i < count; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

const char* boolText(bool value) { return value ? "True" : "False"; }

std::string element(const char* attributeName, const std::string& value) {
  std::string out = "<Element";
  attribute(&out, attributeName, value);
  return out + "/>";
}

// The content and type of an array parameter whose data (possibly none)
// followed it.
void arrayContent(const TraceVarType& var, const TraceArrayData* data, const uint8_t* bytes,
                  std::string* type, std::string* content) {
  // Without a data record the element size falls back to the parameter's size and the byte count
  // to 0, so bytes may be null while nothing is read.
  size_t elementSize = data ? data->elementSize : var.varSize;
  size_t byteCount = data ? data->arraySize : 0;
  ValueType elementType = typeFor(var.varFlags, elementSize);
  *type = "array_" + elementType.name;
  bool sized = elementSize == 1 || elementSize == 2 || elementSize == 4 || elementSize == 8;
  // Byte-like or odd-sized elements are shown as one hex run of all the data: 24-byte elements
  // with 3 bytes give "010203".
  if (!sized || elementType.kind == Kind::kBytes || elementType.name == "int8" ||
      elementType.name == "uint8") {
    *content = element("BinHexValue", binHex(bytes, byteCount));
    return;
  }
  // Only whole elements are printed: 3 bytes of int16 give one value, and the trailing byte is
  // dropped.
  for (size_t i = 0; i + elementSize <= byteCount; i += elementSize) {
    *content += element("Value", valueText(elementType, bytes + i, elementSize));
  }
}

char16_t* systemString(const std::u16string& message) {
  // Allocated with new[] to match the delete[] in freeMessage, with room for the terminating NUL.
  auto* out = new char16_t[message.size() + 1];
  std::memcpy(out, message.data(), message.size() * sizeof(char16_t));
  out[message.size()] = 0;
  return out;
}

}  // namespace

EventTranslator::~EventTranslator() = default;

void EventTranslator::freeMessage(char16_t* message) { delete[] message; }

// A function-try-block: any exception from allocation or from text conversion becomes a null
// result.
char16_t* EventTranslator::translate(const uint8_t* records, const uint8_t* end) const try {
  if (!records || !end || end < records) return nullptr;
  // The bytes left from p to end. Every advance of p below is checked against this first, so p
  // never passes end.
  auto left = [&](const uint8_t* p) { return static_cast<size_t>(end - p); };
  const uint8_t* p = records;
  if (left(p) < sizeof(TraceName)) return nullptr;
  TraceName name;
  std::memcpy(&name, p, sizeof name);
  p += sizeof name;
  std::string library = text(name.name);
  const char* source = sourceFor(library);

  // Only the header is checked here, to read the record type; the whole record is then copied from
  // the same p and p advances by the struct's size.
  if (left(p) < sizeof(TraceObject)) return nullptr;
  TraceObject second;
  std::memcpy(&second, p, sizeof second);
  TraceFunctionEnter enter;
  TraceFunctionLeave leave;
  bool entering = second.recordType == kTraceFunctionEnterRecord;
  if (entering) {
    if (left(p) < sizeof enter) return nullptr;
    std::memcpy(&enter, p, sizeof enter);
    p += sizeof enter;
  } else if (second.recordType == kTraceFunctionLeaveRecord) {
    if (left(p) < sizeof leave) return nullptr;
    std::memcpy(&leave, p, sizeof leave);
    p += sizeof leave;
  } else {
    return nullptr;
  }

  std::u16string parameters;
  unsigned count = 0;
  // Stops when no whole parameter record remains, so a partial trailing record is ignored.
  while (left(p) >= sizeof(TraceObject) && left(p) >= sizeof(TraceVarType)) {
    TraceVarType var;
    std::memcpy(&var, p, sizeof var);
    p += sizeof var;
    uint8_t flags = var.varFlags;
    bool onEnter = flags & kVarOnEnter;
    bool in = flags & kVarIn;
    bool out = flags & (kVarOut | kVarReturn);
    // A pointer is shown by its address when it is null, when it is an output on entry (not
    // written yet) or when it is an input on return; otherwise its pointed-to value is shown.
    bool pointer32 =
        (flags & kVarPointer) && (var.pointerValue == 0 || (onEnter && !in) || (!onEnter && !out));

    // An array's data follows it, unless there was no room for it in the
    // packet; data that would pass the end ends the walk.
    TraceArrayData data;
    const TraceArrayData* arrayData = nullptr;
    const uint8_t* bytes = nullptr;
    if (flags & kVarArray) {
      if (left(p) >= sizeof data) {
        std::memcpy(&data, p, sizeof data);
        if (data.header.recordType == kTraceArrayDataRecord) {
          // The subtraction cannot wrap because left(p) is at least sizeof data here. Data that
          // claims more than remains drops the whole parameter and ends the walk, so count stays
          // one lower.
          if (data.arraySize > left(p) - sizeof data) break;
          bytes = p + sizeof data;
          // A following record of another type is left for the next iteration, and the array then
          // shows as having no data.
          arrayData = &data;
          p += sizeof data + data.arraySize;
        }
      } else if (left(p) > 0 && !pointer32) {
        break;
      }
    }

    std::string type;
    std::string content;
    if (pointer32) {
      type = "pointer32";
      content = element("Value", hexText(var.pointerValue));
    } else if (flags & kVarArray) {
      arrayContent(var, arrayData, bytes, &type, &content);
    } else {
      ValueType valueType = typeFor(flags, var.varSize);
      type = valueType.name;
      content = element("Value", valueText(valueType, var.varValue, var.varSize));
    }
    std::string parameter = "<Parameter";
    attribute(&parameter, "Name", text(var.paramName));
    // The masked flag converts to true when the bit is set.
    attribute(&parameter, "RetVal", boolText(flags & kVarReturn));
    attribute(&parameter, "InParam", boolText(in));
    attribute(&parameter, "OutParam", boolText(out));
    attribute(&parameter, "ParamType", type);
    parameter += ">" + content + "</Parameter>";
    parameters += cvplat::toUtf16(parameter);
    ++count;
  }

  // A leave record carries no function name: the exit is paired with its
  // entry by Timestamp, ThreadID and ProcessID.
  std::string methodName = escaped(library + "::" + (entering ? text(enter.funcName) : ""));
  std::string method;
  if (entering) {
    method = "<Method_Enter";
    attribute(&method, "MethodName", methodName);
    attribute(&method, "Timestamp", std::to_string(enter.perfCountNanoSecs));
    attribute(&method, "AppName", escaped(text(enter.programName)));
    attribute(&method, "ThreadID", std::to_string(enter.tid));
    attribute(&method, "ProcessID", std::to_string(enter.pid));
    attribute(&method, "Address", escaped(text(enter.devName)));
    attribute(&method, "Source", source);
    attribute(&method, "ParamCount", std::to_string(count));
  } else {
    // The status bits are read as signed: 0xBFFF0015 gives -1073807339 and an error element, while
    // 0x3FFF0005 stays positive and gives an exit.
    int32_t status = static_cast<int32_t>(leave.status);
    method = status < 0 ? "<Method_Error" : "<Method_Exit";
    attribute(&method, "MethodName", methodName);
    attribute(&method, "Timestamp", std::to_string(leave.perfCountNanoSecs));
    // Through floatText, so large counts take exponent form: 1234567 shows as "1.23457e+06".
    attribute(&method, "ElapsedNS", floatText(static_cast<double>(leave.elapsedTime)));
    attribute(&method, "ThreadID", std::to_string(leave.tid));
    attribute(&method, "ProcessID", std::to_string(leave.pid));
    attribute(&method, "Address", escaped(text(leave.devName)));
    attribute(&method, "Source", source);
    attribute(&method, "ParamCount", std::to_string(count));
    attribute(&method, "HRESULT", std::to_string(status));
  }
  method += "/>";

  std::u16string message = cvplat::toUtf16("<Message><Method>" + method + "</Method>");
  // The Parameters element appears only when at least one parameter was whole.
  if (count) message += u"<Parameters>" + parameters + u"</Parameters>";
  message += u"</Message>";
  // Copied to the heap so the caller can free it with freeMessage.
  return systemString(message);
} catch (...) {
  return nullptr;
}
