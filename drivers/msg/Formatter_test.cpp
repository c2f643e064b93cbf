// The format language: the bytes each write format produces, the values each
// read format stores from given input (and that it stores nothing past the
// caller's buffers), formats that are refused before anything moves, and that
// the formatter takes from an argument list exactly what the trace scanner
// takes.
#include "msg/Formatter.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/daemon_fixture.h"
#include "trace/TraceFmt.h"
#include "trace/TracePipe.h"
#include "trace/TraceStatus.h"

namespace {

using namespace std::string_view_literals;

// A test name from a case's label.
std::string nameOf(const char* label) {
  // gtest parameter names may hold only letters, digits and underscores, so every other character
  // becomes '_': the label "%d|%i" gives "_d__i". Different labels can therefore collapse to one
  // name.
  std::string name;
  for (const char* c = label; *c; ++c)
    name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return name;
}

// Collects what is written; can fail with a status once it holds `failAfter`
// bytes.
class StringSink : public cvmsg::FormatSink {
 public:
  // A put that would bring the total past failAfter fails whole and appends nothing. With
  // failAfter 4 and three bytes already held, a five-byte put is refused because 3 + 5 = 8 > 4.
  ViStatus put(const void* data, size_t length) override {
    if (bytes.size() + length > failAfter) return VI_ERROR_IO;
    bytes.append(static_cast<const char*>(data), length);
    return VI_SUCCESS;
  }
  // Counts calls so that tests can require exactly one end on success and none once a put has
  // failed.
  ViStatus end() override {
    ++ends;
    return VI_SUCCESS;
  }
  std::string bytes;
  int ends = 0;
  // SIZE_MAX means the sink never fails unless a test lowers it.
  size_t failAfter = SIZE_MAX;
};

// Input bytes as one message: with END on its last byte, or without, so that
// asking for more than there is times out.
class StringSource : public cvmsg::FormatSource {
 public:
  StringSource(std::string_view input, bool end) : input_(input), end_(end) {}
  // Past the input, peek reports a time-out whether or not END was set. A scan that honours
  // atMessageEnd stops before this, and one that asks for more than there is sees VI_ERROR_TMO.
  ViStatus peek(uint8_t* byte) override {
    if (at_ >= input_.size()) return VI_ERROR_TMO;
    *byte = static_cast<uint8_t>(input_[at_]);
    return VI_SUCCESS;
  }
  void take() override {
    // Taking past the input records a test failure but still advances, so the rest of the case
    // still runs and reports.
    if (at_ >= input_.size()) ADD_FAILURE() << "take() past the input";
    ++at_;
  }
  // True only with END set, every byte taken and at least one taken. For "42\n" with END this
  // holds after the third take; an empty input never reports a message end.
  bool atMessageEnd() const override { return end_ && at_ == input_.size() && at_ > 0; }
  // Lets the refused-format tests check that no input byte was consumed.
  size_t taken() const { return at_; }

 private:
  std::string_view input_;
  bool end_;
  size_t at_ = 0;
};

// The list is passed by address, so formatWrite consumes the caller's own arguments in place.
// va_end follows whatever status comes back.
ViStatus writeF(StringSink* sink, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const ViStatus status = cvmsg::formatWrite(*sink, format, &args);
  va_end(args);
  return status;
}

// The read-side twin of writeF: formatRead takes its store pointers from this call's own variadic
// arguments.
ViStatus readF(StringSource* source, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const ViStatus status = cvmsg::formatRead(*source, format, &args);
  va_end(args);
  return status;
}

// Names the statuses the cases expect, so that expectations read as text. Any other status prints
// as eight hex digits and still shows in a failure message.
std::string statusText(ViStatus status) {
  if (status == VI_SUCCESS) return "ok";
  if (status == VI_ERROR_TMO) return "TMO";
  if (status == VI_ERROR_INV_FMT) return "INV_FMT";
  if (status == VI_ERROR_NSUP_FMT) return "NSUP_FMT";
  char text[16];
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(status));
  return text;
}

// Bytes as text, with everything outside printable ASCII escaped.
std::string escaped(std::string_view bytes) {
  std::string out;
  // Each byte outside 0x20..0x7E, and the backslash itself, becomes \xNN, so an escape cannot be
  // confused with literal text. A newline renders as "\x0A" and a backslash as "\x5C".
  for (unsigned char b : bytes) {
    if (b >= 0x20 && b < 0x7F && b != '\\') {
      out += static_cast<char>(b);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      out += hex;
    }
  }
  return out;
}

// ---------------------------------------------------------------- writing

struct WriteCase {
  const char* label;
  const char* format;
  // A captureless lambda made by WARGS that passes this case's arguments after the format.
  ViStatus (*call)(StringSink*, const char*);
  // A string_view, so that the "sv" literals keep embedded NUL bytes in the expected output.
  std::string_view bytes;
};

// The lambda captures nothing, so it converts to the plain function pointer WriteCase holds.
// __VA_OPT__ drops the comma when a case has no arguments.
#define WARGS(...) \
  [](StringSink* s, const char* f) { return writeF(s, f __VA_OPT__(, ) __VA_ARGS__); }

const int32_t kInts[] = {1, -2, 300};
const int16_t kShorts[] = {-1, 7};
const double kDoubles[] = {1.5, -0.25};
const float kFloats[] = {2.5f, -8.0f};
const long double kLongDoubles[] = {0.5L, 1e300L};
// Twelve bytes, so that "%12b" needs a two-digit length in its header: "#212".
const uint8_t kBytes[] = {0x01, 0x02, 0x03, 0x0A, 0xFF, 0x00, 0x7F, 0x80, 0x11, 0x22, 0x33, 0x44};
// The trace scanner reads the first 8 bytes of every block it records.
const uint16_t kWords[] = {0x0102, 0xA0B0, 0, 0};
// Like kWords, two elements make up the eight bytes the trace scanner reads from a block.
const uint32_t kLongs[] = {0x01020304, 0};
// Two floats of 1.0 fill eight bytes, and one double fills eight by itself.
const float kOnes[] = {1.0f, 1.0f};
const double kOneDouble = 1.0;

// Worked values: "%hd" of 70000 keeps 70000 mod 65536 = 4464, and "%ld" of 0x100000002 keeps its
// low 32 bits, 2. "%@1f" of 2.6 rounds to "3", and "%@Hhd" of -1 gives "#HFFFF". "%3b" writes '#',
// one digit for the length, "3", then the bytes. "%*b" takes its count as a long, so "2L" sends
// two bytes.
const WriteCase kWriteCases[] = {
    {"literal text, %% and newline", "V=%% ok\n", WARGS(), "V=% ok\n"},
    {"signed decimal", "%d|%i", WARGS(42, -7), "42|-7"},
    {"flags", "[%5d][%-5d][%05d][%+d][% d][%.3d]", WARGS(1, 2, -3, 4, 5, 6),
     "[    1][2    ][-0003][+4][ 5][006]"},
    {"short keeps 16 bits", "%hd %hu", WARGS(70000, 65537), "4464 1"},
    {"long is the 32-bit VISA long", "%ld %lu %lx", WARGS(0x100000002L, 0x1FFFFFFFFUL, -1L),
     "2 4294967295 ffffffff"},
    {"unsigned bases", "%u %o %x %X %#x %#o", WARGS(4294967295u, 8u, 255u, 255u, 255u, 8u),
     "4294967295 10 ff FF 0xff 010"},
    {"fixed, exponent, general", "%f %.2f %e %E %g %G",
     WARGS(1.5, 3.14159, 12345.678, 0.5, 0.0001, 1e-10),
     "1.500000 3.14 1.234568e+04 5.000000E-01 0.0001 1E-10"},
    {"float width and justification", "[%10.3f][%-8.1f]", WARGS(-2.5, 9.25),
     "[    -2.500][9.2     ]"},
    {"long double", "%Lf %d", WARGS(2.5L, 9), "2.500000 9"},
    {"character", "%c%3c|%-3c|", WARGS('A', 'b', 'c'), "A  b|c  |"},
    {"string", "%s|%7s|%-7s|%.3s", WARGS("volts", "amp", "ohm", "watts"),
     "volts|    amp|ohm    |wat"},
    {"width and precision from arguments", "[%*d][%-*d][%*d][%.*f][%*.*f]",
     WARGS(4, 1, 3, 2, -3, 3, 2, 3.14159, 6, 1, 2.25), "[   1][2  ][3  ][3.14][   2.2]"},
    {"negative precision from an argument is none", "%.*s", WARGS(-1, "whole"), "whole"},
    {"int array", "%,3d", WARGS(kInts), "1,-2,300"},
    {"array elements share the conversion", "%+,3d;%3,2hd", WARGS(kInts, kShorts),
     "+1,-2,+300; -1,  7"},
    {"array size from an argument", "%,*d|%,*ld", WARGS(2, kInts, 0, kInts), "1,-2|"},
    {"unsigned arrays", "%,3x %,2hu", WARGS(kInts, kShorts), "1,fffffffe,12c 65535,7"},
    {"float arrays by size", "%.1,2f %,2hg %,2Lg", WARGS(kDoubles, kFloats, kLongDoubles),
     "1.5,-0.2 2.5,-8 0.5,1e+300"},
    {"488.2 NR1, NR2, NR3 from integers", "%@1d %@2d %@3d", WARGS(42, 42, 42),
     "42 42.000000 4.200000E+01"},
    {"488.2 non-decimal integers", "%@Hd %@Qd %@Bd %@Hhd %@Hd", WARGS(255, 8, 5, -1, -1),
     "#HFF #Q10 #B101 #HFFFF #HFFFFFFFF"},
    {"488.2 from floats", "%@1f %@2.2f %@3f %@Hf %@Bf", WARGS(2.6, 1.25, 1234.5, 255.0, 4.0),
     "3 1.25 1.234500E+03 #HFF #B100"},
    {"488.2 with width", "[%@H6d]", WARGS(31), "[  #H1F]"},
    {"488.2 on arrays", "%@H,3d", WARGS(kInts), "#H1,#HFFFFFFFE,#H12C"},
    {"definite block of bytes", "%3b", WARGS(kBytes), "#13\x01\x02\x03"sv},
    {"definite block, length of two digits", "%12b", WARGS(kBytes),
     "#212\x01\x02\x03\x0A\xFF\x00\x7F\x80\x11\x22\x33\x44"sv},
    {"empty definite block", "%*b", WARGS(0L, kBytes), "#10"},
    {"block count from an argument (a long)", "%*b", WARGS(2L, kBytes), "#12\x01\x02"sv},
    {"16-bit elements big-endian by default", "%2hb", WARGS(kWords), "#14\x01\x02\xA0\xB0"sv},
    {"16-bit elements, w alike", "%2!obwb", WARGS(kWords), "#14\x01\x02\xA0\xB0"sv},
    {"16-bit elements little-endian", "%2!olhb", WARGS(kWords), "#14\x02\x01\xB0\xA0"sv},
    {"32-bit elements both orders", "%1lb%1!ollb", WARGS(kLongs, kLongs),
     "#14\x01\x02\x03\x04#14\x04\x03\x02\x01"sv},
    {"float32 elements", "%1zb%1!olzb", WARGS(kOnes, kOnes),
     "#14\x3F\x80\x00\x00#14\x00\x00\x80\x3F"sv},
    {"float64 elements", "%1Zb", WARGS(&kOneDouble), "#18\x3F\xF0\x00\x00\x00\x00\x00\x00"sv},
    {"indefinite block", "%2B", WARGS(kBytes), "#0\x01\x02\n"sv},
    {"raw binary both orders", "%2y|%2!olhy|%1!obly", WARGS(kBytes, kWords, kLongs),
     "\x01\x02|\x02\x01\xB0\xA0|\x01\x02\x03\x04"sv},
    {"backslash sequences in the text", R"(a\n\r\t\101\"\\\q\7)", WARGS(), "a\n\r\tA\"\\\\q\x07"sv},
    {"octal takes three digits at most", R"(\1011\0%d)", WARGS(5),
     "A1\0"
     "5"sv},
    {"conversions between text", "A%dB%sC%%D", WARGS(1, "x"), "A1BxC%D"},
};

class WriteTest : public testing::TestWithParam<WriteCase> {};

// Every case must succeed, then match byte for byte. Both sides are escaped so that a mismatch
// prints readably. A completed format must call end exactly once.
TEST_P(WriteTest, WritesTheBytes) {
  const WriteCase& c = GetParam();
  StringSink sink;
  ASSERT_EQ("ok", statusText(c.call(&sink, c.format)));
  EXPECT_EQ(escaped(c.bytes), escaped(sink.bytes));
  EXPECT_EQ(1, sink.ends);
}

// Tests are named from their labels so that a failing format is identified in the output.
INSTANTIATE_TEST_SUITE_P(Formats, WriteTest, testing::ValuesIn(kWriteCases),
                         [](const testing::TestParamInfo<WriteCase>& info) {
                           return nameOf(info.param.label);
                         });

// "%n" stores the bytes written so far: "abc" gives 3. "%5d" adds "    7", so "%hn" stores 8 into
// a 16-bit count.
TEST(WriteExtraTest, CountOfBytesWrittenSoFar) {
  StringSink sink;
  int32_t count = -1;
  int16_t shortCount = -1;
  ASSERT_EQ(VI_SUCCESS, writeF(&sink, "abc%n%5d%hn", &count, 7, &shortCount));
  EXPECT_EQ("abc    7", sink.bytes);
  EXPECT_EQ(3, count);
  EXPECT_EQ(8, shortCount);
}

// With failAfter 4, "abc" fits but the number cannot. The sink's own VI_ERROR_IO comes back, and
// end is never called.
TEST(WriteExtraTest, SinkFailureEndsTheFormatWithoutEnd) {
  StringSink sink;
  sink.failAfter = 4;
  EXPECT_EQ(VI_ERROR_IO, writeF(&sink, "abc%d%s", 12345, "tail"));
  EXPECT_EQ(0, sink.ends);
}

// An application in a locale with a decimal comma still talks to
// instruments with a decimal point. The locale is built into the run's
// scratch directory; without localedef the test cannot run.
TEST(LocaleTest, DecimalPointWhateverTheLocale) {
  // The run must supply a scratch directory; the test fails rather than writing elsewhere.
  const char* scratch = std::getenv("CVTEST_SCRATCH");
  ASSERT_NE(nullptr, scratch);
  const std::string dir = std::string(scratch) + "/locale";
  // The result is ignored, so an existing directory from an earlier run is reused.
  mkdir(dir.c_str(), 0700);
  const std::string build = "localedef -i de_DE -f UTF-8 " + dir + "/de_DE.UTF-8 >/dev/null 2>&1";
  // system returns -1 only when no command could run at all. A localedef that runs but fails shows
  // up instead when setlocale refuses the locale.
  if (std::system(build.c_str()) == -1) GTEST_SKIP() << "cannot run localedef";
  // LOCPATH points the C library at the locale just built instead of the system's.
  setenv("LOCPATH", dir.c_str(), 1);
  // The destructor runs on every way out of the test, skips and failed assertions included, so
  // later tests format in the C locale.
  struct Restore {
    ~Restore() {
      setlocale(LC_NUMERIC, "C");
      unsetenv("LOCPATH");
    }
  } restore;
  // Only LC_NUMERIC changes: that category sets the decimal separator that printf and strtod use.
  if (!setlocale(LC_NUMERIC, "de_DE.UTF-8")) GTEST_SKIP() << "no de_DE locale could be built";
  char probe[8];
  // Proves the comma is in effect, so a passing result below shows that the formatter ignores the
  // locale and not that it was never changed.
  std::snprintf(probe, sizeof probe, "%.1f", 1.5);
  ASSERT_STREQ("1,5", probe) << "the locale is not in effect";

  StringSink sink;
  ASSERT_EQ(VI_SUCCESS, writeF(&sink, "%.2f %@2f %.1,2lf", 1.5, 2.25, kDoubles));
  EXPECT_EQ("1.50 2.250000 1.5,-0.2", sink.bytes);
  // Reading "1.5E-1" must yield 0.15 exactly as the literal does, which a comma-separator parse
  // would not.
  StringSource source("0.75,1.5E-1", true);
  double values[2] = {};
  ASSERT_EQ(VI_SUCCESS, readF(&source, "%,2lf", values));
  EXPECT_EQ(0.75, values[0]);
  EXPECT_EQ(0.15, values[1]);
}

// ---------------------------------------------------------------- reading

struct ReadCase {
  const char* label;
  std::string_view input;
  bool end;  // END on the input's last byte; else more times out
  const char* format;
  // Renders the status and every stored value as one string, compared whole against want.
  std::string (*read)(StringSource*, const char*);
  const char* want;  // status, then each value the call renders
};

// Nine significant digits show float and double values without noise. 0.5 prints as "0.5", and an
// overflow prints as "inf".
std::string shown(long double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.9Lg", v);
  return text;
}
std::string shown(float v) { return shown(static_cast<long double>(v)); }
std::string shown(double v) { return shown(static_cast<long double>(v)); }
// Integers print through to_string. The sentinel shows as 1515870810 in 32 bits and as 23130 in 16
// bits.
template <typename T>
requires std::is_integral_v<T> std::string shown(T v) { return std::to_string(v); }

// Buffers start filled with a sentinel that the rendering shows: a store
// past what the call may write shows as a changed sentinel.
template <typename T>
constexpr T sentinel() {
  // Floating buffers start at -99. Integer buffers keep the low bytes of the 0x5A pattern,
  // whatever their width.
  if constexpr (std::is_floating_point_v<T>) {
    return T(-99);
  } else {
    return static_cast<T>(0x5A5A5A5A5A5A5A5AULL);
  }
}

// A single store target. If the scan never reaches it, the sentinel appears in the result, as in
// "TMO 1515870810".
template <typename T>
std::string one(StringSource* s, const char* f) {
  T v = sentinel<T>();
  const ViStatus status = readF(s, f, &v);
  return statusText(status) + " " + shown(v);
}

// Two store targets of possibly different types, taken from the list in order.
template <typename T, typename U>
std::string two(StringSource* s, const char* f) {
  T a = sentinel<T>();
  U b = sentinel<U>();
  const ViStatus status = readF(s, f, &a, &b);
  return statusText(status) + " " + shown(a) + " " + shown(b);
}

// One guard element past N: a store beyond the array's size shows up as a changed final sentinel.
template <typename T, int N>
std::string many(StringSource* s, const char* f) {
  T v[N + 1];
  std::fill(v, v + N + 1, sentinel<T>());
  const ViStatus status = readF(s, f, v);
  std::string out = statusText(status);
  for (T e : v) out += " " + shown(e);
  return out;
}

// A count in and out (for "#" widths and "%,#"), then the buffer.
template <typename T, int N>
std::string counted(StringSource* s, const char* f) {
  // n goes in as the capacity N and comes back as the number of elements the scan stored.
  int32_t n = N;
  T v[N + 1];
  std::fill(v, v + N + 1, sentinel<T>());
  const ViStatus status = readF(s, f, &n, v);
  std::string out = statusText(status) + " n=" + std::to_string(n);
  for (T e : v) out += " " + shown(e);
  return out;
}

// Characters, shown whole with the "~" they started as.
template <int N>
std::string chars(StringSource* s, const char* f) {
  // No guard byte is added, so N is chosen one larger than the conversion may write. The whole
  // buffer is shown, so a NUL terminator or an overrun is visible.
  char v[N];
  std::memset(v, '~', N);
  const ViStatus status = readF(s, f, v);
  return statusText(status) + " " + escaped(std::string_view(v, N));
}

template <int N>
std::string countedChars(StringSource* s, const char* f) {
  // Two '~' guard bytes past the capacity reveal any store beyond what n allowed.
  int32_t n = N;
  char v[N + 2];
  std::memset(v, '~', sizeof v);
  const ViStatus status = readF(s, f, &n, v);
  return statusText(status) + " n=" + std::to_string(n) + " " + escaped(std::string_view(v, N + 2));
}

// Characters, then the count of bytes the scan took.
template <int N>
std::string charsThenCount(StringSource* s, const char* f) {
  // -1 shows whether the "%n" after the characters was reached at all.
  char v[N];
  std::memset(v, '~', N);
  int32_t n = -1;
  const ViStatus status = readF(s, f, v, &n);
  return statusText(status) + " " + escaped(std::string_view(v, N)) + " n=" + std::to_string(n);
}

template <int N>
std::string countedBytesThenCount(StringSource* s, const char* f) {
  // For a block scan: the count goes in and out, two guard bytes follow the buffer, and taken
  // comes from a trailing "%n".
  int32_t n = N;
  uint8_t v[N + 2];
  std::memset(v, '~', sizeof v);
  int32_t taken = -1;
  const ViStatus status = readF(s, f, &n, v, &taken);
  return statusText(status) + " n=" + std::to_string(n) + " " +
         escaped(std::string_view(reinterpret_cast<char*>(v), N + 2)) +
         " taken=" + std::to_string(taken);
}

// Worked values: "#HFF,#q17" gives 255 and 15. "1.5E3 2.7" rounds into integers as 1500 and 3. A
// 64-bit overflow keeps its low 32 bits, 0x1FFFFFFFF giving -1, and "%2d" splits 12345 into 12 and
// 345. Bytes 01 02 read big-endian as 258 and little-endian as 513. "#15abcde;" into three bytes
// stores "abc", drops "de", and takes eight bytes, leaving ';'. "%#s" with a capacity of 4 stores
// "hel" plus a NUL and returns n=3.
const ReadCase kReadCases[] = {
    {"decimal", "42\n", true, "%d", one<int32_t>, "ok 42"},
    {"decimal after space, signed", "  -17", true, "%d", one<int32_t>, "ok -17"},
    {"i, u", "+5 4000000000", true, "%i%u", two<int32_t, uint32_t>, "ok 5 4000000000"},
    {"octal, hex", "17 ff", true, "%o%x", two<uint32_t, uint32_t>, "ok 15 255"},
    {"hex with 0x, X", "0x1F 0XaB", true, "%x%X", two<uint32_t, uint32_t>, "ok 31 171"},
    {"488.2 hex, octal, binary", "#HFF,#q17", true, "%d,%d", two<int32_t, int32_t>, "ok 255 15"},
    {"488.2 binary form", "#B101", true, "%u", one<uint32_t>, "ok 5"},
    {"NRf into an integer is rounded", "1.5E3 2.7", true, "%d%d", two<int32_t, int32_t>,
     "ok 1500 3"},
    {"non-decimal into a float", "#H10", true, "%f", one<float>, "ok 16"},
    {"a number past 64 bits keeps its low 32", "-9223372036854775808 #H1FFFFFFFF", true, "%d%d",
     two<int32_t, int32_t>, "ok 0 -1"},
    {"a float past its range is infinite", "1e100 -1e400", true, "%f%lf", two<float, double>,
     "ok inf -inf"},
    {"a number cut short by a time-out", "12", false, "%d", one<int32_t>, "TMO 1515870810"},
    {"width bounds a number", "12345", true, "%2d%d", two<int32_t, int32_t>, "ok 12 345"},
    {"short", "-2 70000", true, "%hd%hd", two<int16_t, int16_t>, "ok -2 4464"},
    {"long is 32 bits", "-70000", true, "%ld", many<int32_t, 1>, "ok -70000 1515870810"},
    {"float, double, long double", "1.25e2 -0.5", true, "%f%lf", two<float, double>, "ok 125 -0.5"},
    {"long double", "3.5", true, "%Lf", one<long double>, "ok 3.5"},
    {"e, E, g, G alike", "1 2 3 4", true, "%e%*E%g%*G", two<float, float>, "ok 1 3"},
    {"exponent without digits keeps the mantissa", "7e", true, "%f", one<float>, "ok 7"},
    {"int array", "1,2,3", true, "%,3d", many<int32_t, 3>, "ok 1 2 3 1515870810"},
    {"short input fills what it has", "1,2", true, "%,3d", many<int32_t, 3>,
     "ok 1 2 1515870810 1515870810"},
    {"longer input stops at the size", "1,2,3", true, "%,2d", many<int32_t, 2>,
     "ok 1 2 1515870810"},
    {"array count in and out", "4,5", true, "%,#d", counted<int32_t, 3>,
     "ok n=2 4 5 1515870810 1515870810"},
    {"array count bounds the store", "4,5,6,7", true, "%,#hd", counted<int16_t, 2>,
     "ok n=2 4 5 23130"},
    {"double array", "0.5,-1e3", true, "%,2lf", many<double, 2>, "ok 0.5 -1000 -99"},
    {"float array", "0.5,-1e3", true, "%,2f", many<float, 2>, "ok 0.5 -1000 -99"},
    {"character takes space", " x", true, "%c", chars<2>, "ok  ~"},
    {"characters by width, no NUL", "abcd", true, "%3c", chars<4>, "ok abc~"},
    {"characters by count", "abcd", true, "%#c", countedChars<2>, "ok n=2 ab~~"},
    {"string stops at space", "  hello world", true, "%s", chars<8>, "ok hello\\x00~~"},
    {"string width", "hello", true, "%3s", chars<5>, "ok hel\\x00~"},
    {"string buffer size from count", "hello", true, "%#s", countedChars<4>, "ok n=3 hel\\x00~~"},
    {"string into a one-byte buffer", "hello", true, "%#s", countedChars<1>, "ok n=0 \\x00~~"},
    {"set with a range", "abcabd", true, "%[a-c]", chars<7>, "ok abcab\\x00~"},
    {"negated set", "ab,cd", true, "%[^,]", chars<4>, "ok ab\\x00~"},
    {"set with a leading ]", "]x]y", true, "%[]x]", chars<5>, "ok ]x]\\x00~"},
    {"up to END", "one two\n", true, "%t", chars<10>, "ok one two\\x0A\\x00~"},
    {"up to END, the rest past the width dropped", "abcdefgh", true, "%5t%n", charsThenCount<7>,
     "ok abcde\\x00~ n=8"},
    {"up to the newline", "line1\nline2", true, "%T", chars<8>, "ok line1\\x0A\\x00~"},
    {"count of bytes taken", "123 ", true, "%d%n", two<int32_t, int32_t>, "ok 123 3"},
    {"assignment suppressed", "1 2", true, "%*d%d", one<int32_t>, "ok 2"},
    {"literal text matches", "V=5", true, "V=%d", one<int32_t>, "ok 5"},
    {"literal text that differs stops the scan", "X=5", true, "V=%d", one<int32_t>,
     "ok 1515870810"},
    {"space in the format skips any", "a   \t b", true, "a b%n", one<int32_t>, "ok 7"},
    {"percent sign", "5%", true, "%d%%%n", two<int32_t, int32_t>, "ok 5 2"},
    {"the message ends before the format", "5", true, "%d%d", two<int32_t, int32_t>,
     "ok 5 1515870810"},
    {"definite block", "#13abc", true, "%3b", chars<4>, "ok abc~"},
    {"definite block after space", " #13abc", true, "%3b", chars<4>, "ok abc~"},
    {"block longer than the buffer: the rest is dropped", "#15abcde;", true, "%#b%n",
     countedBytesThenCount<3>, "ok n=3 abc~~ taken=8"},
    {"block shorter than the buffer", "#12ab", true, "%#b", countedChars<4>, "ok n=2 ab~~~~"},
    {"block announced longer than what arrives times out", "#210abc", false, "%#b", countedChars<8>,
     "TMO n=3 abc~~~~~~~"},
    {"indefinite block up to END", "#0abc\n", true, "%#b", countedChars<8>, "ok n=3 abc~~~~~~~"},
    {"indefinite block past the buffer", "#0abcdef\n", true, "%#b", countedChars<2>, "ok n=2 ab~~"},
    {"16-bit elements big-endian", "#14\x01\x02\xA0\xB0"sv, true, "%2hb", many<uint16_t, 2>,
     "ok 258 41136 23130"},
    {"16-bit elements little-endian", "#14\x01\x02\xA0\xB0"sv, true, "%2!olwb", many<uint16_t, 2>,
     "ok 513 45216 23130"},
    {"32-bit elements", "#14\x01\x02\x03\x04"sv, true, "%1lb", many<uint32_t, 1>,
     "ok 16909060 1515870810"},
    {"32-bit elements little-endian", "#14\x01\x02\x03\x04"sv, true, "%1!ollb", many<uint32_t, 1>,
     "ok 67305985 1515870810"},
    {"float32 elements", "#14\x3F\x80\x00\x00"sv, true, "%1zb", many<float, 1>, "ok 1 -99"},
    {"float64 elements", "#18\x3F\xF0\x00\x00\x00\x00\x00\x00"sv, true, "%1Zb", many<double, 1>,
     "ok 1 -99"},
    {"raw binary", "\x01\x02\x03"sv, true, "%2y", chars<3>, "ok \\x01\\x02~"},
    {"raw binary little-endian words", "\x01\x02\x03\x04"sv, true, "%2!olhy", many<uint16_t, 2>,
     "ok 513 1027 23130"},
    {"raw binary count in and out", "\x01\x02"sv, true, "%#y", countedChars<3>,
     "ok n=2 \\x01\\x02~~~"},
    {"raw binary short of its count times out", "\x01\x02"sv, false, "%4y", chars<5>,
     "TMO \\x01\\x02~~~"},
};

class ReadTest : public testing::TestWithParam<ReadCase> {};

// Each case gets a fresh source over its own input, so positions never carry over between cases.
TEST_P(ReadTest, StoresTheValues) {
  const ReadCase& c = GetParam();
  StringSource source(c.input, c.end);
  EXPECT_EQ(c.want, c.read(&source, c.format));
}

// Named from the labels, as the write cases are.
INSTANTIATE_TEST_SUITE_P(Formats, ReadTest, testing::ValuesIn(kReadCases),
                         [](const testing::TestParamInfo<ReadCase>& info) {
                           return nameOf(info.param.label);
                         });

// ---------------------------------------------------------------- refused

constexpr long kTailLong = 0x7a115e471e106a0dL;

struct BadCase {
  const char* format;
  // Selects formatRead, which gets the source, or formatWrite, which gets the sink.
  bool readSide;
  ViStatus want;
};

// Several faults follow valid text or conversions, as in "abc%d%", so a check that only stopped at
// the fault would already have written "abc" and taken an argument. "%70000d" and "%.70000f"
// expect NSUP_FMT, not INV_FMT.
const BadCase kBadCases[] = {
    {"abc%d%", false, VI_ERROR_INV_FMT},   {"abc%d%", true, VI_ERROR_INV_FMT},
    {"%d%q", false, VI_ERROR_INV_FMT},     {"%d%q", true, VI_ERROR_INV_FMT},
    {"%5", false, VI_ERROR_INV_FMT},       {"%#", true, VI_ERROR_INV_FMT},
    {"%,d", false, VI_ERROR_INV_FMT},      {"%,d", true, VI_ERROR_INV_FMT},
    {"%,3s", false, VI_ERROR_INV_FMT},     {"%,3c", true, VI_ERROR_INV_FMT},
    {"%!ox", false, VI_ERROR_INV_FMT},     {"%!o", true, VI_ERROR_INV_FMT},
    {"%@4d", false, VI_ERROR_INV_FMT},     {"%@Hs", false, VI_ERROR_INV_FMT},
    {"%zd", false, VI_ERROR_INV_FMT},      {"%Ls", true, VI_ERROR_INV_FMT},
    {"%lld", false, VI_ERROR_INV_FMT},     {"%3Lb", false, VI_ERROR_INV_FMT},
    {"%b", false, VI_ERROR_INV_FMT},       {"%b", true, VI_ERROR_INV_FMT},
    {"%y", true, VI_ERROR_INV_FMT},        {"%3B", true, VI_ERROR_INV_FMT},
    {"%.2f", true, VI_ERROR_INV_FMT},      {"%-d", true, VI_ERROR_INV_FMT},
    {"%[abc", true, VI_ERROR_INV_FMT},     {"%[", true, VI_ERROR_INV_FMT},
    {"%C", false, VI_ERROR_NSUP_FMT},      {"%S", true, VI_ERROR_NSUP_FMT},
    {"%F", true, VI_ERROR_NSUP_FMT},       {"%+t", false, VI_ERROR_NSUP_FMT},
    {"%70000d", false, VI_ERROR_NSUP_FMT}, {"%.70000f", false, VI_ERROR_NSUP_FMT},
};

// The only variadic argument is the tail long. A refused call must leave the list untouched, so
// the next va_arg must still yield that same long.
ViStatus refuse(const BadCase& c, StringSink* sink, StringSource* source, bool* argsUntouched,
                ...) {
  va_list args;
  va_start(args, argsUntouched);
  const ViStatus status = c.readSide ? cvmsg::formatRead(*source, c.format, &args)
                                     : cvmsg::formatWrite(*sink, c.format, &args);
  *argsUntouched = va_arg(args, long) == kTailLong;
  va_end(args);
  return status;
}

class RefusedTest : public testing::TestWithParam<BadCase> {};

// A refused format moves nothing and takes no argument, even for the
// conversions before its fault.
TEST_P(RefusedTest, RefusedBeforeAnythingMoves) {
  // The source offers "123 456", which a read side that started converting would begin to consume.
  const BadCase& c = GetParam();
  StringSink sink;
  StringSource source("123 456", true);
  bool untouched = false;
  // Compared as text so that an unexpected status prints by name or in hex.
  EXPECT_EQ(statusText(c.want), statusText(refuse(c, &sink, &source, &untouched, kTailLong)));
  EXPECT_TRUE(untouched);
  // Nothing may reach the sink and end must not be called: a refused format moves no bytes at all.
  EXPECT_EQ("", sink.bytes);
  EXPECT_EQ(0, sink.ends);
  EXPECT_EQ(0u, source.taken());
}

// The index keeps names unique, since different formats can map to one name: read-side "%,d" and
// "%-d" both give "__d".
INSTANTIATE_TEST_SUITE_P(Formats, RefusedTest, testing::ValuesIn(kBadCases),
                         [](const testing::TestParamInfo<BadCase>& info) {
                           return std::to_string(info.index) +
                                  (info.param.readSide ? "_read_" : "_write_") +
                                  nameOf(info.param.format);
                         });

// ---------------------------------------------------------------- agreement

// The trace scanner meets its control block in a private daemon's run
// directory, as in a traced process.
class TraceEnvironment : public testing::Environment {
 public:
  // The daemon must be running before TraceStatus can open its control block. Either failure fails
  // the whole environment.
  void SetUp() override {
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(TraceStatus::ensureOpen());
  }
  void TearDown() override {
    // Tears down in the reverse order of use: the pipe, then the shared memory, then the daemon,
    // whose stop must return 0.
    TracePipe::destroyInstance();
    TraceStatus::closeSharedMemory();
    EXPECT_EQ(0, daemon.stop());
  }
  cvtest::DaemonProcess daemon;
};
// Registered during static initialisation; gtest owns the environment and runs it around every
// suite.
testing::Environment* const environment = testing::AddGlobalTestEnvironment(new TraceEnvironment);

constexpr double kTailDouble = -1234.5e-7;

// Where read formats store.
alignas(16) uint8_t gTargets[8][256];

struct Consumption {
  // VI_ERROR_IO stands until a call actually returns, so an unfinished run never reads as "ok".
  ViStatus status = VI_ERROR_IO;
  bool formatterTail = false;
  bool traceTail = false;
};

// Runs the formatter and the trace scanner over copies of one argument list
// and reads the tail behind what each consumed.
Consumption consume(bool readSide, const char* input, const char* format, ...) {
  Consumption r;
  va_list formatter, trace;
  va_start(formatter, format);
  // Copied before either side consumes anything, so the formatter and the scanner start from the
  // same argument.
  va_copy(trace, formatter);
  StringSink sink;
  StringSource source(input, true);
  r.status = readSide ? cvmsg::formatRead(source, format, &formatter)
                      : cvmsg::formatWrite(sink, format, &formatter);
  // A long and then a double are read back, so a slip on either the integer or the floating-point
  // side shows as a wrong tail.
  const long fl = va_arg(formatter, long);
  const double fd = va_arg(formatter, double);
  r.formatterTail = fl == kTailLong && fd == kTailDouble;
  TraceFmt scanner;
  // The scanner must have a packet started before it will scan arguments.
  scanner.startPacket(0, "VISA");
  if (readSide) {
    scanner.readFormatArgs(1, 3, format, &trace);
  } else {
    scanner.writeFormatArgs(1, 3, format, &trace);
  }
  const long tl = va_arg(trace, long);
  const double td = va_arg(trace, double);
  r.traceTail = tl == kTailLong && td == kTailDouble;
  // Each va_copy and va_start is paired with its own va_end.
  va_end(trace);
  va_end(formatter);
  return r;
}

struct AgreementCase {
  bool readSide;
  const char* input;
  const char* format;
  // Made by AARGS, which appends the two tail values after the case's own arguments.
  Consumption (*call)(bool, const char*, const char*);
};

// Every case ends with kTailLong then kTailDouble, which consume reads back after each side.
#define AARGS(...)                                                               \
  [](bool r, const char* in, const char* f) {                                    \
    return consume(r, in, f __VA_OPT__(, ) __VA_ARGS__, kTailLong, kTailDouble); \
  }
// Each read store gets its own 256-byte, 16-byte-aligned target, large enough for any conversion
// here, passed as a plain pointer.
#define T(i) static_cast<void*>(gTargets[i])

// Counted read conversions write their counts back, so both counts are reset before each case.
int32_t gCountThree = 3;
int32_t gCountEight = 8;

// Shows which conversions take arguments. "%*,*d" takes a width 3, a count 2, then the array. A
// suppressed "%*,#d" or "%*#s" takes nothing, so that case passes only the "%n" target. "%#d"
// takes the count pointer, then the target.
const AgreementCase kAgreementCases[] = {
    {false, "", "plain text", AARGS()},
    {false, "", "%d %i %u %o %x %X %c %s %%", AARGS(1, 2, 3u, 4u, 5u, 6u, 'c', "s")},
    {false, "", "%hd %ld %hu %lu %lx", AARGS(1, 2L, 3, 4UL, 5UL)},
    {false, "", "%f %e %E %g %G %hf %lf", AARGS(1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0)},
    {false, "", "%Lf %d %Lg", AARGS(1.5L, 2, 2.5L)},
    {false, "", "%d%d%d%d%d%Lf%d", AARGS(1, 2, 3, 4, 5, -8.5L, 6)},
    {false, "", "%*d %-*.*f %.*s", AARGS(5, 1, -6, 2, 1.5, 3, "text")},
    {false, "", "%,3d %,*hd %,2ld %,3x", AARGS(kInts, 2, kShorts, kInts, kInts)},
    {false, "", "%,2f %,2hf %,2Lf %*,*d", AARGS(kDoubles, kFloats, kLongDoubles, 3, 2, kInts)},
    {false, "", "%@1d %@2d %@3f %@Hd %@Q,2d %@Bf", AARGS(1, 2, 3.0, 4, kInts, 5.0)},
    {false, "", "%3b %*b %2hb %1!ollb %1zb %1Zb",
     AARGS(kBytes, 2L, kBytes, kWords, kLongs, kOnes, &kOneDouble)},
    {false, "", "%*B %2!olwy %*y", AARGS(3L, kBytes, kWords, 1L, kBytes)},
    {false, "", "ab%n%hn", AARGS(T(0), T(1))},
    {true, "1 2 3 4 5 6", "%d %i %u %o %x %X", AARGS(T(0), T(1), T(2), T(3), T(4), T(5))},
    {true, "1 2 3 4 5", "%hd %ld %hx %lu %*d", AARGS(T(0), T(1), T(2), T(3))},
    {true, "1 2 3 4 5 6", "%f %e %E %g %G %lf", AARGS(T(0), T(1), T(2), T(3), T(4), T(5))},
    {true, "1.5 7", "%Lf %*f", AARGS(T(0))},
    {true, "a bc de;fg", "%c %s %[a-e]%*[;]%2c", AARGS(T(0), T(1), T(2), T(3))},
    {true, "12345 xy", "%#d %#s", AARGS(&gCountThree, T(0), &gCountThree, T(1))},
    {true, "1,2,3 4,5", "%,3d %,#hd", AARGS(T(0), &gCountThree, T(1))},
    {true, "1,2 3", "%*,#d %*#s %n", AARGS(T(0))},
    {true, "#14abcd#0ef\n", "%4b %#hb", AARGS(T(0), &gCountEight, T(1))},
    {true, "abcdef", "%2y %1!olhy %#!obhy", AARGS(T(0), T(1), &gCountThree, T(2))},
    {true, "5%x\n", "%d%%%t", AARGS(T(0), T(1))},
    {true, "line\n", "%T%n", AARGS(T(0), T(1))},
};

class AgreementTest : public testing::TestWithParam<AgreementCase> {};

TEST_P(AgreementTest, FormatterConsumesAsTheTraceDoes) {
  const AgreementCase& c = GetParam();
  SCOPED_TRACE(c.format);
  // Counts are reset here because an earlier case may have written a smaller count back.
  gCountThree = 3;
  gCountEight = 8;
  const Consumption r = c.call(c.readSide, c.input, c.format);
  EXPECT_EQ("ok", statusText(r.status));
  // A wrong trace tail means the table's arguments do not fit the format, not that the formatter
  // is wrong; both checks run regardless.
  EXPECT_TRUE(r.traceTail) << "the table's arguments do not fit the format";
  EXPECT_TRUE(r.formatterTail) << "the formatter took a different share of the list";
}

INSTANTIATE_TEST_SUITE_P(Formats, AgreementTest, testing::ValuesIn(kAgreementCases),
                         [](const testing::TestParamInfo<AgreementCase>& info) {
                           return std::to_string(info.index) +
                                  (info.param.readSide ? "_read_" : "_write_") +
                                  nameOf(info.param.format);
                         });

// A query takes the write format's arguments and then the read format's
// from one list.
Consumption query(const char* input, const char* writeFormat, const char* readFormat, ...) {
  Consumption r;
  va_list formatter, trace;
  va_start(formatter, readFormat);
  va_copy(trace, formatter);
  StringSink sink;
  StringSource source(input, true);
  r.status = cvmsg::formatWrite(sink, writeFormat, &formatter);
  // The read runs only if the write succeeded, as in a query, so a failed write leaves the read's
  // arguments unconsumed.
  if (r.status == VI_SUCCESS) r.status = cvmsg::formatRead(source, readFormat, &formatter);
  const long fl = va_arg(formatter, long);
  const double fd = va_arg(formatter, double);
  r.formatterTail = fl == kTailLong && fd == kTailDouble;
  TraceFmt scanner;
  scanner.startPacket(0, "VISA");
  // writeFormatArgs returns the number from which readFormatArgs carries on in the same packet.
  const uint8_t next = scanner.writeFormatArgs(1, 4, writeFormat, &trace);
  scanner.readFormatArgs(1, next, readFormat, &trace);
  const long tl = va_arg(trace, long);
  const double td = va_arg(trace, double);
  r.traceTail = tl == kTailLong && td == kTailDouble;
  va_end(trace);
  va_end(formatter);
  return r;
}

// The write takes 2, a width of 6 and a precision of 3 for 1.5, then 2.5L. The read takes the
// count pointer and T(0) for "7,8", then T(1) for "volts", and both tails must follow.
TEST(QueryAgreementTest, BothFormatsFromOneList) {
  gCountThree = 3;
  const Consumption r = query("7,8 volts", "MEAS%d:%*.*f;%Lf\n", "%,#d %s", 2, 6, 3, 1.5, 2.5L,
                              &gCountThree, T(0), T(1), kTailLong, kTailDouble);
  EXPECT_EQ("ok", statusText(r.status));
  EXPECT_TRUE(r.traceTail);
  EXPECT_TRUE(r.formatterTail);
}

}  // namespace
