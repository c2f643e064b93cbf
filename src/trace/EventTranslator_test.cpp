// Packets built byte by byte at the record offsets, and the XML messages
// they must become. Run under ASan, the cut packets show that no record is
// read past the end of the packet.
#include "trace/EventTranslator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "trace/trace_test_util.h"

namespace {

// Records written field by field at their offsets, without the record structs.
class Packet : public tracetest::RecordBytes {
 public:
  // A name record of 76 bytes and type 1, with the library text 12 bytes in, after the header.
  Packet& name(const char* library) {
    size_t at = record(76, 1);
    text(at + 12, library);
    return *this;
  }
  Packet& enter(uint32_t pid, uint32_t tid, int64_t timeStamp, const char* program,
                uint8_t paramCount, const char* function, const char* device, int64_t perfCount) {
    // The Timestamp attribute comes from perfCount at offset 229, not from timeStamp at offset 20,
    // which the XML never shows.
    size_t at = record(237, 2);
    put(at + 12, pid);
    put(at + 16, tid);
    put(at + 20, timeStamp);
    put(at + 28, int64_t{1});
    text(at + 36, program);
    put(at + 100, paramCount);
    text(at + 101, function);
    text(at + 165, device);
    put(at + 229, perfCount);
    return *this;
  }
  Packet& leave(uint32_t pid, uint32_t tid, int64_t elapsed, int8_t warnLevel, uint32_t status,
                const char* statusName, const char* device, int64_t perfCount) {
    // The wall-clock time and statusName are fixed or passed in, but the XML shows neither;
    // Timestamp again comes from perfCount.
    size_t at = record(178, 3);
    put(at + 12, pid);
    put(at + 16, tid);
    put(at + 20, int64_t{1700000000000000000});
    put(at + 28, elapsed);
    put(at + 36, uint8_t{4});
    put(at + 37, warnLevel);
    put(at + 38, status);
    text(at + 42, statusName);
    text(at + 106, device);
    put(at + 170, perfCount);
    return *this;
  }
  // value: the first eight bytes of varValue, little-endian.
  Packet& var(uint8_t size, uint8_t number, const char* name, uint8_t flags, uint32_t pointerValue,
              uint64_t value, const char* symName = "") {
    // A parameter record of type 4: flags at 142, pointerValue at 143, and the value's first eight
    // bytes at 147.
    size_t at = record(155, 4);
    put(at + 12, size);
    put(at + 13, number);
    text(at + 14, name);
    text(at + 78, symName);
    put(at + 142, flags);
    put(at + 143, pointerValue);
    put(at + 147, value);
    return *this;
  }
  Packet& data(uint8_t number, uint16_t elementSize, const std::vector<uint8_t>& data,
               uint32_t claimedSize = UINT32_MAX) {
    // claimedSize lets the size field disagree with the bytes actually appended, to test counts
    // that point past the packet.
    uint32_t size = claimedSize == UINT32_MAX ? static_cast<uint32_t>(data.size()) : claimedSize;
    // 19 bytes before the data: a 12-byte header, 1 for number, 2 for elementSize and 4 for size.
    size_t at = record(static_cast<uint32_t>(19 + data.size()), 5);
    put(at + 12, number);
    put(at + 13, elementSize);
    put(at + 15, size);
    // Skipped when empty, so memcpy is never called with an empty vector's data pointer.
    if (!data.empty()) std::memcpy(&bytes_[at + 19], data.data(), data.size());
    return *this;
  }
  // A record header of any type and length, with that many bytes.
  Packet& raw(uint32_t length, uint32_t type) {
    record(length, type);
    return *this;
  }

  const std::vector<uint8_t>& bytes() const { return bytes_; }
  // The offsets where records start, and the end.
  const std::vector<size_t>& starts() const { return starts_; }
};

// Flags of a parameter record.
constexpr uint8_t kSigned = 0x01, kPointer = 0x02, kArray = 0x04, kFloat = 0x08, kOnEnter = 0x10,
                  kIn = 0x20, kOut = 0x40, kRet = 0x80;

// Translates a copy of exactly `length` bytes, so that ASan sees any read
// past them.
std::u16string translateCopy(const std::vector<uint8_t>& bytes, size_t length, bool* isNull) {
  // At least one byte is allocated, so even an empty packet has a real pointer, with end equal to
  // start.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[length ? length : 1]);
  if (length) std::memcpy(copy.get(), bytes.data(), length);
  EventTranslator translator;
  // end is exactly copy + length, so any read past it leaves the heap block and ASan reports it.
  char16_t* message = translator.translate(copy.get(), copy.get() + length);
  *isNull = message == nullptr;
  // Copied into a std::u16string before the message is freed.
  std::u16string result = message ? std::u16string(message) : u"";
  EventTranslator::freeMessage(message);
  return result;
}

std::string translated(const Packet& packet) {
  bool isNull = false;
  std::u16string message = translateCopy(packet.bytes(), packet.bytes().size(), &isNull);
  // A marker string, so a null result is distinguishable from an empty message.
  return isNull ? "<null>" : cvplat::fromUtf16(message);
}

// ParamCount is 5 although the enter record says 4: the count comes from the records walked, not
// from that field. buf and retCnt are outputs on entry and show as addresses.
const char* const kReadEnter =
    "<Message><Method><Method_Enter MethodName=\"VISA::viRead\" Timestamp=\"123456789012\" "
    "AppName=\"scope.exe\" ThreadID=\"4002\" ProcessID=\"4001\" Address=\"GPIB0::7::INSTR\" "
    "Source=\"Corvane VISA\" ParamCount=\"5\"/></Method><Parameters>"
    "<Parameter Name=\"status\" RetVal=\"True\" InParam=\"False\" OutParam=\"True\" "
    "ParamType=\"int32\"><Element Value=\"0\"/></Parameter>"
    "<Parameter Name=\"vi\" RetVal=\"False\" InParam=\"True\" OutParam=\"False\" "
    "ParamType=\"uint32\"><Element Value=\"4660\"/></Parameter>"
    "<Parameter Name=\"buf\" RetVal=\"False\" InParam=\"False\" OutParam=\"True\" "
    "ParamType=\"pointer32\"><Element Value=\"0xdeadbe00\"/></Parameter>"
    "<Parameter Name=\"cnt\" RetVal=\"False\" InParam=\"True\" OutParam=\"False\" "
    "ParamType=\"uint32\"><Element Value=\"100\"/></Parameter>"
    "<Parameter Name=\"retCnt\" RetVal=\"False\" InParam=\"False\" OutParam=\"True\" "
    "ParamType=\"pointer32\"><Element Value=\"0x1000\"/></Parameter>"
    "</Parameters></Message>";

Packet readEnter() {
  Packet p;
  // vi's value 0x1234 appears as 4660.
  p.name("VISA")
      .enter(4001, 4002, 1700000000000000000, "scope.exe", 4, "viRead", "GPIB0::7::INSTR",
             123456789012)
      .var(4, 0, "status", kSigned | kOnEnter | kRet, 0, 0)
      .var(4, 1, "vi", kOnEnter | kIn, 0, 0x1234)
      .var(1, 2, "buf", kPointer | kArray | kOnEnter | kOut, 0xdeadbe00, 0x77)
      .var(4, 3, "cnt", kOnEnter | kIn, 0, 100)
      .var(4, 4, "retCnt", kPointer | kOnEnter | kOut, 0x1000, 0);
  return p;
}

// The exit of a viRead that read "AB\x00\xff" with retCnt null.
Packet readExit(uint32_t status, int8_t warnLevel, const char* statusName, int64_t elapsed) {
  Packet p;
  // retCnt's pointer is 0, so it shows as "0x0"; buf is an output on return and shows its data.
  p.name("VISA")
      .leave(4001, 4002, elapsed, warnLevel, status, statusName, "GPIB0::7::INSTR", 123456789012)
      .var(4, 0, "status", kSigned | kRet, 0, status, statusName)
      .var(1, 2, "buf", kPointer | kArray | kOut, 0xdeadbe00, 0x41)
      .data(2, 1, {'A', 'B', 0x00, 0xff})
      .var(4, 4, "retCnt", kPointer | kOut, 0, 0);
  return p;
}

// The status value and the HRESULT are the same 32 bits read as signed, so one text serves both.
std::string readExitParameters(const char* statusValue) {
  return std::string(
             "<Parameters><Parameter Name=\"status\" RetVal=\"True\" InParam=\"False\" "
             "OutParam=\"True\" ParamType=\"int32\"><Element Value=\"") +
         statusValue +
         "\"/></Parameter>"
         "<Parameter Name=\"buf\" RetVal=\"False\" InParam=\"False\" OutParam=\"True\" "
         "ParamType=\"array_uint8\"><Element BinHexValue=\"414200ff\"/></Parameter>"
         "<Parameter Name=\"retCnt\" RetVal=\"False\" InParam=\"False\" OutParam=\"True\" "
         "ParamType=\"pointer32\"><Element Value=\"0x0\"/></Parameter></Parameters></Message>";
}

TEST(EventTranslator, EnterOfARead) { EXPECT_EQ(kReadEnter, translated(readEnter())); }

TEST(EventTranslator, ExitCarriesTheEntryTimestampAndTheStatus) {
  struct Case {
    const char* what;
    uint32_t status;
    int8_t warnLevel;
    int64_t elapsed;
    const char* method;
    const char* elapsedText;
    const char* hresult;
  };
  // Each status decides the element: 0x3FFF0005 is positive and gives Method_Exit, while
  // 0x80000000 reads as INT32_MIN and gives Method_Error.
  const Case cases[] = {
      {"success", 0, 0, 1234567, "Method_Exit", "1.23457e+06", "0"},
      {"warning", 0x3FFF0005, 1, 250, "Method_Exit", "250", "1073676293"},
      {"error", 0xBFFF0015, -1, 999999, "Method_Error", "999999", "-1073807339"},
      {"error, no time", 0x80000000, -1, 0, "Method_Error", "0", "-2147483648"},
  };
  for (const Case& c : cases) {
    // MethodName is just "VISA::" because a leave record carries no function name.
    std::string expected = std::string("<Message><Method><") + c.method +
                           " MethodName=\"VISA::\" Timestamp=\"123456789012\" ElapsedNS=\"" +
                           c.elapsedText +
                           "\" ThreadID=\"4002\" ProcessID=\"4001\" Address=\"GPIB0::7::INSTR\" "
                           "Source=\"Corvane VISA\" ParamCount=\"3\" HRESULT=\"" +
                           c.hresult + "\"/></Method>" + readExitParameters(c.hresult);
    EXPECT_EQ(expected, translated(readExit(c.status, c.warnLevel, "VI_X", c.elapsed))) << c.what;
  }
}

TEST(EventTranslator, SourceByLibraryName) {
  struct Case {
    const char* library;
    const char* source;
  };
  // Both the case and the full text must match; anything else gets a single space.
  const Case cases[] = {
      {"VISA", "Corvane VISA"},
      {"VISA_R", "VISA Router"},
      {"BRISK", "Corvane BRISK top"},
      {"BRISK_B", "Corvane BRISK Bottom"},
      {"visa", " "},
      {"VISA_RX", " "},
      {"", " "},
  };
  for (const Case& c : cases) {
    Packet p;
    // With no parameter records the message has no Parameters element.
    p.name(c.library).enter(1, 2, 3, "a", 0, "viClose", "", 4);
    std::string expected = std::string("<Message><Method><Method_Enter MethodName=\"") + c.library +
                           "::viClose\" Timestamp=\"4\" AppName=\"a\" ThreadID=\"2\" "
                           "ProcessID=\"1\" Address=\"\" Source=\"" +
                           c.source + "\" ParamCount=\"0\"/></Method></Message>";
    EXPECT_EQ(expected, translated(p)) << c.library;
  }
}

// Method name, program name and address are escaped; parameter names are not.
TEST(EventTranslator, EscapesNamesAndAddress) {
  Packet p;
  p.name("VISA")
      .enter(1, 2, 3, "a&b<c>.exe", 1, "vi\"Q\"", "TCPIP0::R&D::\"x\"<y>::INSTR", -5)
      .var(4, 1, "a&b", kOnEnter | kIn, 0, 7);
  EXPECT_EQ(
      "<Message><Method><Method_Enter MethodName=\"VISA::vi&quot;Q&quot;\" Timestamp=\"-5\" "
      "AppName=\"a&amp;b&lt;c&gt;.exe\" ThreadID=\"2\" ProcessID=\"1\" "
      "Address=\"TCPIP0::R&amp;D::&quot;x&quot;&lt;y&gt;::INSTR\" Source=\"Corvane VISA\" "
      "ParamCount=\"1\"/></Method><Parameters><Parameter Name=\"a&b\" RetVal=\"False\" "
      "InParam=\"True\" OutParam=\"False\" ParamType=\"uint32\"><Element Value=\"7\"/>"
      "</Parameter></Parameters></Message>",
      translated(p));
}

// One parameter of each kind, as the Parameter element it becomes.
TEST(EventTranslator, ParameterTypesAndValues) {
  // Puts a float's or double's bytes into the low end of the value written at offset 147.
  auto bits = [](auto v) {
    uint64_t out = 0;
    std::memcpy(&out, &v, sizeof v);
    return out;
  };
  struct Case {
    const char* what;
    // Packed separately and appended after a name and a leave record that has no parameters.
    Packet record;  // the parameter's records, on an exit packet
    const char* flags;
    const char* type;
    const char* content;
  };
  const char* const out = "RetVal=\"False\" InParam=\"False\" OutParam=\"True\"";
  const char* const in = "RetVal=\"False\" InParam=\"True\" OutParam=\"False\"";
  const char* const inOut = "RetVal=\"False\" InParam=\"True\" OutParam=\"True\"";
  // Notable rows: the uint8 case reads only the first byte of 0xFF…80, giving 128. The uint64
  // array has one byte and so no whole element, which gives empty content.
  Case cases[] = {
      {"uint8", Packet().var(1, 1, "p", kOut, 0, 0xFFFFFFFFFFFFFF80), out, "uint8",
       "<Element Value=\"128\"/>"},
      {"uint16", Packet().var(2, 1, "p", kOut, 0, 0xFFFF), out, "uint16",
       "<Element Value=\"65535\"/>"},
      {"uint32", Packet().var(4, 1, "p", kOut, 0, 0x1FFFFFFFF), out, "uint32",
       "<Element Value=\"4294967295\"/>"},
      {"uint64", Packet().var(8, 1, "p", kOut, 0, UINT64_MAX), out, "uint64",
       "<Element Value=\"18446744073709551615\"/>"},
      {"int8", Packet().var(1, 1, "p", kSigned | kOut, 0, 0x80), out, "int8",
       "<Element Value=\"-128\"/>"},
      {"int16", Packet().var(2, 1, "p", kSigned | kOut, 0, 0xFFFE), out, "int16",
       "<Element Value=\"-2\"/>"},
      {"int32", Packet().var(4, 1, "p", kSigned | kOut, 0, 0x7FFFFFFF), out, "int32",
       "<Element Value=\"2147483647\"/>"},
      {"int64", Packet().var(8, 1, "p", kSigned | kOut, 0, 0x8000000000000000), out, "int64",
       "<Element Value=\"-9223372036854775808\"/>"},
      {"float32", Packet().var(4, 1, "p", kSigned | kFloat | kOut, 0, bits(1.5f)), out, "float32",
       "<Element Value=\"1.5\"/>"},
      {"float64", Packet().var(8, 1, "p", kSigned | kFloat | kOut, 0, bits(3.14159265)), out,
       "float64", "<Element Value=\"3.14159\"/>"},
      {"float64 small", Packet().var(8, 1, "p", kSigned | kFloat | kOut, 0, bits(-1e-7)), out,
       "float64", "<Element Value=\"-1e-07\"/>"},
      {"unsigned float", Packet().var(4, 1, "p", kFloat | kOut, 0, bits(1.5f)), out, "UNDEFINED",
       "<Element Value=\"UNDEFINED\"/>"},
      {"float of two bytes", Packet().var(2, 1, "p", kSigned | kFloat | kOut, 0, 1), out,
       "UNDEFINED", "<Element Value=\"UNDEFINED\"/>"},
      {"signed of three bytes", Packet().var(3, 1, "p", kSigned | kOut, 0, 1), out, "UNDEFINED",
       "<Element Value=\"UNDEFINED\"/>"},
      {"unsigned of three bytes", Packet().var(3, 1, "p", kOut, 0, 0x030201), out, "uint8",
       "<Element Value=\"1\"/>"},
      {"pointer, value returned", Packet().var(2, 1, "p", kPointer | kOut, 0x10, 0x0102), out,
       "uint16", "<Element Value=\"258\"/>"},
      {"pointer in, on entry",
       Packet().var(4, 1, "p", kSigned | kPointer | kIn | kOnEnter, 0x10, 0xFFFFFFFF), in, "int32",
       "<Element Value=\"-1\"/>"},
      {"pointer in/out, on entry",
       Packet().var(4, 1, "p", kPointer | kIn | kOut | kOnEnter, 0x10, 9), inOut, "uint32",
       "<Element Value=\"9\"/>"},
      {"out pointer on entry", Packet().var(4, 1, "p", kPointer | kOut | kOnEnter, 0xABCDEF, 9),
       out, "pointer32", "<Element Value=\"0xabcdef\"/>"},
      {"in pointer on return", Packet().var(4, 1, "p", kPointer | kIn, 0x10, 9), in, "pointer32",
       "<Element Value=\"0x10\"/>"},
      {"null pointer", Packet().var(4, 1, "p", kPointer | kOut, 0, 9), out, "pointer32",
       "<Element Value=\"0x0\"/>"},
      {"uint16 array",
       Packet().var(2, 1, "p", kPointer | kArray | kOut, 0x10, 0).data(1, 2, {1, 0, 0xff, 0xff}),
       out, "array_uint16", "<Element Value=\"1\"/><Element Value=\"65535\"/>"},
      {"int16 array, odd byte left over",
       Packet()
           .var(2, 1, "p", kSigned | kPointer | kArray | kOut, 0x10, 0)
           .data(1, 2, {0xfe, 0xff, 5}),
       out, "array_int16", "<Element Value=\"-2\"/>"},
      {"float32 array",
       Packet()
           .var(4, 1, "p", kSigned | kFloat | kPointer | kArray | kOut, 0x10, 0)
           .data(1, 4, {0, 0, 0xc0, 0x3f, 0, 0, 0x80, 0xbf}),
       out, "array_float32", "<Element Value=\"1.5\"/><Element Value=\"-1\"/>"},
      {"uint64 array", Packet().var(8, 1, "p", kPointer | kArray | kOut, 0x10, 0).data(1, 8, {7}),
       out, "array_uint64", ""},
      {"int8 array as hex",
       Packet()
           .var(1, 1, "p", kSigned | kPointer | kArray | kIn | kOnEnter, 0x10, 0)
           .data(1, 1, {0x0a, 0xb0}),
       in, "array_int8", "<Element BinHexValue=\"0ab0\"/>"},
      {"24-byte elements as hex",
       Packet().var(8, 1, "p", kPointer | kArray | kIn | kOnEnter, 0x10, 0).data(1, 24, {1, 2, 3}),
       in, "array_uint8", "<Element BinHexValue=\"010203\"/>"},
      {"empty byte array",
       Packet().var(1, 1, "p", kPointer | kArray | kOut, 0x10, 0).data(1, 1, {}), out,
       "array_uint8", "<Element BinHexValue=\"\"/>"},
      {"array whose data was dropped", Packet().var(1, 1, "p", kPointer | kArray | kOut, 0x10, 0),
       out, "array_uint8", "<Element BinHexValue=\"\"/>"},
      {"out array on entry", Packet().var(1, 1, "p", kPointer | kArray | kOut | kOnEnter, 0x10, 0),
       out, "pointer32", "<Element Value=\"0x10\"/>"},
      {"return value", Packet().var(4, 0, "p", kSigned | kRet, 0, 0xBFFF0015, "VI_ERROR_TMO"),
       "RetVal=\"True\" InParam=\"False\" OutParam=\"True\"", "int32",
       "<Element Value=\"-1073807339\"/>"},
  };
  for (const Case& c : cases) {
    Packet p;
    // The method part is the same for every case; only the parameter varies.
    p.name("VISA").leave(1, 2, 0, 0, 0, "", "", 3);
    std::vector<uint8_t> bytes = p.bytes();
    bytes.insert(bytes.end(), c.record.bytes().begin(), c.record.bytes().end());
    bool isNull = false;
    std::string message = cvplat::fromUtf16(translateCopy(bytes, bytes.size(), &isNull));
    std::string expected = std::string("<Parameters><Parameter Name=\"p\" ") + c.flags +
                           " ParamType=\"" + c.type + "\">" + c.content +
                           "</Parameter></Parameters></Message>";
    ASSERT_FALSE(isNull) << c.what;
    // Compared from "<Parameters>" onward, so the method element does not affect the check.
    size_t at = message.find("<Parameters>");
    ASSERT_NE(std::string::npos, at) << c.what << ": " << message;
    EXPECT_EQ(expected, message.substr(at)) << c.what;
    // A ParamCount of 1 confirms the one parameter was counted as well as printed.
    EXPECT_NE(std::string::npos, message.find("ParamCount=\"1\"")) << c.what;
  }
}

// Names are 8-bit text: valid UTF-8 is decoded, any other byte is Latin-1.
TEST(EventTranslator, EightBitTextBecomesUtf16) {
  Packet p;
  // \xc3\xa9 is valid UTF-8 for é, while \xe9 alone is read as Latin-1 é.
  p.name("VISA").enter(1, 2, 3, "caf\xc3\xa9.exe", 0, "viOpen", "ASRL1::INSTR\xe9", 4);
  bool isNull = false;
  std::u16string message = translateCopy(p.bytes(), p.bytes().size(), &isNull);
  ASSERT_FALSE(isNull);
  EXPECT_NE(std::u16string::npos, message.find(u"AppName=\"caf\u00e9.exe\""));
  EXPECT_NE(std::u16string::npos, message.find(u"Address=\"ASRL1::INSTR\u00e9\""));
}

// Every cut of a packet: no message before the method record is whole, then
// the parameters that are whole and nothing of the one that is cut. ASan
// would report a read past the cut.
TEST(EventTranslator, CutPacketsAreReadOnlyUpToTheirEnd) {
  Packet p = readExit(0xBFFF0015, -1, "VI_ERROR_TMO", 5);
  const std::vector<size_t>& starts = p.starts();
  // Records: name, leave, status, buf, buf's data, retCnt.
  ASSERT_EQ(6u, starts.size());
  size_t whole = p.bytes().size();
  for (size_t length = 0; length <= whole; ++length) {
    bool isNull = false;
    std::string message = cvplat::fromUtf16(translateCopy(p.bytes(), length, &isNull));
    // starts[2] is where the leave record ends; any shorter cut leaves it incomplete, so the
    // result is null.
    if (length < starts[2]) {
      EXPECT_TRUE(isNull) << length;
      continue;
    }
    // Cut right after buf's record, the packet reads as one whose array data
    // found no room; cut inside the data, buf is left out.
    int expectedCount = length < starts[3]    ? 0
                        : length < starts[4]  ? 1
                        : length == starts[4] ? 2
                        : length < starts[5]  ? 1
                        : length < whole      ? 2
                                              : 3;
    ASSERT_FALSE(isNull) << length;
    EXPECT_NE(std::string::npos,
              message.find("ParamCount=\"" + std::to_string(expectedCount) + "\""))
        << length << ": " << message;
    // The Parameters element is present exactly when the count is above 0.
    EXPECT_EQ(expectedCount > 0, message.find("<Parameters>") != std::string::npos) << length;
  }
}

// Counts inside the records that point past the packet end the walk.
TEST(EventTranslator, CountsPastTheEndStopTheWalk) {
  struct Case {
    const char* what;
    uint32_t claimedSize;
  };
  // UINT32_MAX - 1 rather than UINT32_MAX, because data() treats UINT32_MAX as "use the real
  // size".
  const Case cases[] = {{"one byte too many", 5}, {"all ones", UINT32_MAX - 1}};
  for (const Case& c : cases) {
    Packet p;
    p.name("VISA")
        .leave(1, 2, 0, 0, 0, "", "", 3)
        .var(4, 0, "status", kSigned | kRet, 0, 0)
        .var(1, 1, "buf", kPointer | kArray | kOut, 0x10, 0)
        .data(1, 1, {1, 2, 3, 4}, c.claimedSize);
    std::string message = translated(p);
    EXPECT_NE(std::string::npos, message.find("ParamCount=\"1\"")) << c.what << ": " << message;
    EXPECT_EQ(std::string::npos, message.find("Name=\"buf\"")) << c.what;
  }
}

TEST(EventTranslator, NoMessageWithoutANameAndAMethodRecord) {
  struct Case {
    const char* what;
    Packet packet;
  };
  // The two raw rows carry the right record type but are shorter than the full enter or leave
  // struct: 12 bytes instead of 237, and 177 instead of 178.
  Case cases[] = {
      {"empty", Packet()},
      {"name only", Packet().name("VISA")},
      {"a parameter second", Packet().name("VISA").var(4, 0, "status", kRet, 0, 0)},
      {"a name second", Packet().name("VISA").name("VISA")},
      {"enter record cut to its header", Packet().name("VISA").raw(12, 2)},
      {"leave record one byte short", Packet().name("VISA").raw(177, 3)},
  };
  for (const Case& c : cases) EXPECT_EQ("<null>", translated(c.packet)) << c.what;
  EventTranslator translator;
  uint8_t byte = 0;
  EXPECT_EQ(nullptr, translator.translate(nullptr, nullptr));
  // A reversed range, where end lies before records, gives null without any read.
  EXPECT_EQ(nullptr, translator.translate(&byte + 1, &byte));
}

}  // namespace
