/*
 * Walks a printf-style or scanf-style format over the caller's argument list the same way the
 * formatter consumes it, pulling each argument with va_arg and recording it as a numbered
 * parameter of the current trace packet. writeFormatArgs runs the write-side parse and returns the
 * next free parameter number; readFormatArgs runs the read-side parse and returns how many
 * arguments it took. FormatScan keeps one copy of the readable format, a cursor into it, the
 * running parameter number and the caller's va_list pointer, so the caller's list is left advanced
 * past every consumed argument. Each conversion fills a fresh Conversion, then dispatches to
 * writeArgument or readArgument; the first conversion that does not parse ends the scan with no
 * further arguments consumed.
 */
#include "trace/TraceFmt.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "os/osPrimitives.h"

// The scan follows the x86-64 calling convention the formatter reads the list
// with: an int-sized value and a long each take one va_arg of their own type,
// a double va_arg(double), a long double va_arg(long double) (it travels in
// memory, 16 bytes; read as a double, everything after it would be misread).
//
// Choices where the format rules leave room, all made so that a scan never
// consumes differently from the formatter: an array size is accepted only by
// the numeric conversions, a "," must be followed by its count, and any other
// case ends the scan. "long" in a format means the 4-byte VISA long: its
// values are recorded truncated and arrays of it have 4-byte elements. A
// long double array is recorded as raw 16-byte elements.

namespace {

// Longer formats are scanned only this far.
constexpr size_t kFormatLimit = size_t{1} << 20;
// The largest parameter number a record can carry.
constexpr int kLastParamNumber = 255;

// The caller's format up to its NUL, or as far as its pages are readable.
std::string readableFormat(const char* format) {
  std::string text;
  if (!format) return text;
  // Reading one page at a time keeps each chunk inside a single page, so one probe covers it. The
  // mask assumes a power-of-two page size: with 4096-byte pages and a format at 0x1ff0, the first
  // chunk is 4096 - 0xff0 = 16 bytes.
  const uintptr_t page = static_cast<uintptr_t>(getpagesize());
  uintptr_t at = reinterpret_cast<uintptr_t>(format);
  while (text.size() < kFormatLimit) {
    size_t want = std::min<size_t>(page - (at & (page - 1)), kFormatLimit - text.size());
    const char* chunk = reinterpret_cast<const char*>(at);
    if (osIsBadReadPtr(chunk, static_cast<ViUInt32>(want))) break;
    const void* nul = std::memchr(chunk, 0, want);
    // Stops at the first NUL. Text with no NUL is cut at kFormatLimit, and an unreadable page ends
    // it early, silently.
    text.append(chunk, nul ? static_cast<const char*>(nul) - chunk : want);
    if (nul) break;
    at += want;
  }
  return text;
}

// A caller's int, or 0 when it cannot be read.
int32_t pointedInt(const void* pointer) {
  int32_t value = 0;
  // memcpy copies into a local, so an unaligned caller pointer is read correctly.
  if (pointer && !osIsBadReadPtr(pointer, sizeof value)) std::memcpy(&value, pointer, sizeof value);
  return value;
}

// A count of zero or less gives 0 bytes, and a product above 32 bits saturates. For example, 3
// elements of 8 bytes give 24, while 2^30 elements of 8 bytes give 4294967295.
uint32_t byteCount(int64_t elements, uint32_t elementSize) {
  if (elements <= 0) return 0;
  return static_cast<uint32_t>(
      std::min<uint64_t>(static_cast<uint64_t>(elements) * elementSize, UINT32_MAX));
}

// A long double as the float64 record holds it; out of range is infinite.
double narrowed(long double value) {
  // NaN is handled first because every comparison with it is false. The two range checks keep the
  // final cast within double's range, since casting an out-of-range long double is undefined.
  if (std::isnan(value)) return std::numeric_limits<double>::quiet_NaN();
  if (value > std::numeric_limits<double>::max()) return std::numeric_limits<double>::infinity();
  if (value < -std::numeric_limits<double>::max()) return -std::numeric_limits<double>::infinity();
  return static_cast<double>(value);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// What one conversion has said so far; fresh for each conversion.
struct Conversion {
  char fill = ' ';
  int precision = 6;
  bool precisionGiven = false;
  // Also reaches 0 on the write side when a "*" count is negative, in which case the conversion is
  // still an array, only an empty one.
  int64_t arraySize = -1;  // -1: not an array
  const void* arraySizePointer = nullptr;
  bool leftJustify = false;
  int64_t width = 0;
  bool widthGiven = false;
  // Element count of a b, B or y block, taken from the width position rather than stored in width.
  int64_t blockSize = 0;
  bool littleEndian = false;
  // The letter after "@", which must be one of 123HQB.
  char format488 = 0;
  char modifier = 0;
  // Set by a read-side leading "*": the field is parsed but takes no argument and no number.
  bool suppressed = false;
};

// The element of a binary block by its size modifier (0 when not accepted).
struct BlockElement {
  const char* name;
  uint16_t size;
};
// The size returned here also decides whether a block conversion accepts the modifier, since
// modifierAccepted treats size 0 as refused.
BlockElement blockElement(char modifier) {
  switch (modifier) {
    case 0:
      return {"488byte_arg", 1};
    case 'h':
    case 'w':
      return {"488word_arg", 2};
    case 'l':
      return {"488long_arg", 4};
    case 'z':
      return {"488float_arg", 4};
    case 'Z':
      return {"488double_arg", 8};
    default:
      return {nullptr, 0};
  }
}

// The nonzero test matters because strchr finds the terminating NUL, so a '\0' argument would
// otherwise count as a match.
bool isIntegerConversion(char c) { return c && std::strchr("diouxX", c); }
bool isFloatConversion(char c) { return c && std::strchr("eEfgG", c); }

// Which size modifiers a conversion takes; anything else ends the scan.
bool modifierAccepted(char conversion, char modifier, bool readSide) {
  if (!modifier) return true;
  if (isIntegerConversion(conversion) || conversion == 'n') {
    return modifier == 'h' || modifier == 'l';
  }
  if (isFloatConversion(conversion)) return modifier == 'h' || modifier == 'l' || modifier == 'L';
  if (conversion == 'b' || conversion == 'y' || (!readSide && conversion == 'B')) {
    return blockElement(modifier).size != 0;
  }
  return false;
}

// Any modifier other than l or h, including none, gets the plain name.
const char* sized(char modifier, const char* plain, const char* asLong, const char* asShort) {
  return modifier == 'l' ? asLong : modifier == 'h' ? asShort : plain;
}

// One scan of one format over the caller's list. Every consumed argument
// takes the next parameter number, recorded or not.
class FormatScan {
 public:
  // The format is copied once here, so every later parse step reads only format_ and never the
  // caller's memory again.
  FormatScan(Trace& trace, uint32_t enter, uint8_t firstParam, const char* format, va_list* args)
      : trace_(trace),
        enter_(enter),
        next_(firstParam),
        format_(readableFormat(format)),
        args_(args) {}

  // Literal text is skipped. Each "%" starts one conversion, and "%%" parses as conversion '%',
  // which consumes nothing.
  void run(bool readSide) {
    while (pos_ < format_.size()) {
      if (format_[pos_++] != '%') continue;
      if (!(readSide ? readConversion() : writeConversion())) return;
    }
  }

  // A record cannot carry a number past 255, so neither can the result.
  uint8_t nextParam() const { return static_cast<uint8_t>(std::min(next_, kLastParamNumber)); }
  uint32_t consumed() const { return consumed_; }

 private:
  // Returns NUL past the end, so every parse step stops at the end without a bounds check of its
  // own.
  char peek(size_t ahead = 0) const {
    return pos_ + ahead < format_.size() ? format_[pos_ + ahead] : '\0';
  }

  // Counts one consumed argument; false when its number is past the last a
  // record can carry, so it is not recorded.
  bool take(uint8_t* number) {
    // Numbering keeps counting past 255 so that consumed_ stays right. With firstParam 254 and
    // three arguments, numbers 254 and 255 are recorded and the third is counted but not recorded.
    ++consumed_;
    int n = next_++;
    *number = static_cast<uint8_t>(n);
    return n <= kLastParamNumber;
  }
  // The write side records its in arguments on entry only.
  bool takeIn(uint8_t* number) { return take(number) && enter_; }

  // Clamping at INT32_MAX keeps long digit runs from overflowing, so "99999999999" yields
  // 2147483647. value*10 stays within int64 because value never exceeds INT32_MAX.
  int64_t digits() {
    int64_t value = 0;
    while (isDigit(peek())) {
      value = std::min<int64_t>(value * 10 + (format_[pos_++] - '0'), INT32_MAX);
    }
    return value;
  }

  // The conversion character of the conversion whose width starts at `at`,
  // reached by skipping the later fields the way the parse reads them.
  char conversionAhead(size_t at, bool readSide) const {
    const char indirect = readSide ? '#' : '*';
    auto charAt = [&](size_t i) { return i < format_.size() ? format_[i] : '\0'; };
    auto skipCount = [&] {
      if (charAt(at) == indirect) {
        ++at;
      } else {
        while (isDigit(charAt(at))) ++at;
      }
    };
    skipCount();
    if (!readSide && charAt(at) == '.') {
      ++at;
      skipCount();
    }
    // Skips "!" and the next two characters without checking them; byteOrder validates them when
    // the parse reaches that point.
    if (charAt(at) == '!') at += 3;
    if (charAt(at) == ',') {
      ++at;
      skipCount();
    }
    const char c = charAt(at);
    if (c && std::strchr("hlLwzZ", c)) ++at;
    return charAt(at);
  }

  // "!ol" or "!ob"; false for a "!" that is neither.
  bool byteOrder(Conversion& c) {
    // A "!" followed by anything other than "ol" or "ob" ends the scan.
    if (peek() != '!') return true;
    if (peek(1) != 'o' || (peek(2) != 'l' && peek(2) != 'b')) return false;
    c.littleEndian = peek(2) == 'l';
    pos_ += 3;
    return true;
  }

  // Takes a single modifier character only. In "%lld" the second 'l' becomes the conversion, which
  // ends the scan on both sides.
  void sizeModifier(Conversion& c) {
    const char m = peek();
    if (m && std::strchr("hlLwzZ", m)) {
      c.modifier = m;
      ++pos_;
    }
  }

  // Flags and "@" pairs may come in any number and in any order before the width.
  bool writeConversion() {
    Conversion c;
    for (;;) {
      const char f = peek();
      if (f && std::strchr(" #+-0", f)) {
        if (f == '-') c.leftJustify = true;
        if (f == '0') c.fill = '0';
        ++pos_;
      } else if (f == '@') {
        const char kind = peek(1);
        if (!kind || !std::strchr("123HQB", kind)) return false;
        c.format488 = kind;
        pos_ += 2;
      } else {
        break;
      }
    }

    const char ahead = conversionAhead(pos_, false);
    const bool binary = ahead == 'b' || ahead == 'B' || ahead == 'y';
    uint8_t number;
    // For binary conversions the "*" argument is a long block size, recorded as "arb_size" cut to
    // 32 bits. For every other conversion it is an int width.
    if (peek() == '*') {
      ++pos_;
      if (binary) {
        const long size = va_arg(*args_, long);
        if (takeIn(&number)) {
          trace_.longParam(enter_, kDirIn, number, "arb_size", static_cast<int32_t>(size), nullptr);
        }
        c.blockSize = static_cast<int32_t>(size);
      } else {
        int width = va_arg(*args_, int);
        if (takeIn(&number))
          trace_.intParam(enter_, kDirIn, number, "width_modifier", width, nullptr);
        // A negative "*" width means left-justify with its magnitude. INT32_MIN maps to INT32_MAX
        // because negating it would overflow int.
        if (width < 0) {
          c.leftJustify = true;
          width = width == INT32_MIN ? INT32_MAX : -width;
        }
        c.width = width;
      }
      c.widthGiven = true;
    } else if (isDigit(peek())) {
      (binary ? c.blockSize : c.width) = digits();
      c.widthGiven = true;
    }

    if (peek() == '.') {
      ++pos_;
      c.precisionGiven = true;
      if (peek() == '*') {
        ++pos_;
        const int precision = va_arg(*args_, int);
        if (takeIn(&number))
          trace_.intParam(enter_, kDirIn, number, "precision", precision, nullptr);
        // A negative "*" precision falls back to 6, and precisionGiven stays set.
        c.precision = precision < 0 ? 6 : precision;
      } else {
        // A "." with no digits after it gives precision 0.
        c.precision = static_cast<int>(digits());
      }
    }

    if (!byteOrder(c)) return false;

    // "," must be followed by "*" or digits. A negative "*" count becomes 0, so "%,*d" with -5 is
    // an empty array that still consumes its pointer.
    if (peek() == ',') {
      ++pos_;
      if (peek() == '*') {
        ++pos_;
        const int size = va_arg(*args_, int);
        if (takeIn(&number)) trace_.intParam(enter_, kDirIn, number, "array_size", size, nullptr);
        c.arraySize = std::max(size, 0);
      } else if (isDigit(peek())) {
        c.arraySize = digits();
      } else {
        return false;
      }
    }

    sizeModifier(c);
    const char conversion = peek();
    // A format that ends right after the fields of a "%" ends the scan.
    if (!conversion) return false;
    ++pos_;
    if (!modifierAccepted(conversion, c.modifier, false)) return false;
    // Array counts are accepted only by numeric conversions, so "%,3s" ends the scan.
    const bool array = c.arraySize >= 0;
    if (array && !isIntegerConversion(conversion) && !isFloatConversion(conversion)) return false;
    return writeArgument(c, conversion, array);
  }

  // Each case pulls the argument with the type the formatter reads, and does so on both packets,
  // so the list stays aligned. takeIn then records in arguments only in the enter packet. char-
  // and short-sized values arrive promoted to int.
  bool writeArgument(const Conversion& c, char conversion, bool array) {
    uint8_t number;
    const int64_t count = c.arraySize;
    switch (conversion) {
      // "%%" consumes no argument and takes no number.
      case '%':
        return true;
      case 'd':
      case 'i':
        if (array) {
          // The pointer is pulled before the number check, so an unrecorded array still advances
          // the list.
          const void* values = va_arg(*args_, const void*);
          if (!takeIn(&number)) return true;
          if (c.modifier == 'h') {
            trace_.int16ArrayParam(enter_, kDirIn, number, "*short_arg",
                                   static_cast<const int16_t*>(values), byteCount(count, 2));
          } else if (c.modifier == 'l') {
            trace_.longArrayParam(enter_, kDirIn, number, "*long_arg",
                                  static_cast<const int32_t*>(values), byteCount(count, 4));
          } else {
            trace_.intArrayParam(enter_, kDirIn, number, "*int_arg",
                                 static_cast<const int32_t*>(values), byteCount(count, 4));
          }
        } else if (c.modifier == 'l') {
          // For example, 0x100000005 is recorded as 5.
          const long value = va_arg(*args_, long);
          if (takeIn(&number)) {
            trace_.longParam(enter_, kDirIn, number, "long_arg", static_cast<int32_t>(value),
                             nullptr);
          }
        } else {
          const int value = va_arg(*args_, int);
          if (!takeIn(&number)) return true;
          // An "h" value is cut to 16 bits, so 70000 is recorded as 4464.
          if (c.modifier == 'h') {
            trace_.int16Param(enter_, kDirIn, number, "short_arg", static_cast<int16_t>(value),
                              nullptr);
          } else {
            trace_.intParam(enter_, kDirIn, number, "int_arg", value, nullptr);
          }
        }
        return true;
      case 'u':
      case 'o':
      case 'x':
      case 'X':
        if (array) {
          const void* values = va_arg(*args_, const void*);
          if (!takeIn(&number)) return true;
          if (c.modifier == 'h') {
            trace_.uint16ArrayParam(enter_, kDirIn, number, "*ushort_arg",
                                    static_cast<const uint16_t*>(values), byteCount(count, 2));
          } else if (c.modifier == 'l') {
            trace_.ulongArrayParam(enter_, kDirIn, number, "*ulong_arg",
                                   static_cast<const uint32_t*>(values), byteCount(count, 4));
          } else {
            trace_.uintArrayParam(enter_, kDirIn, number, "*uint_arg",
                                  static_cast<const uint32_t*>(values), byteCount(count, 4));
          }
        } else if (c.modifier == 'l') {
          const unsigned long value = va_arg(*args_, unsigned long);
          if (takeIn(&number)) {
            trace_.ulongParam(enter_, kDirIn, number, "ulong_arg", static_cast<uint32_t>(value),
                              nullptr);
          }
        } else {
          const unsigned value = va_arg(*args_, unsigned);
          if (!takeIn(&number)) return true;
          if (c.modifier == 'h') {
            trace_.uint16Param(enter_, kDirIn, number, "ushort_arg", static_cast<uint16_t>(value),
                               nullptr);
          } else {
            trace_.uintParam(enter_, kDirIn, number, "uint_arg", value, nullptr);
          }
        }
        return true;
      case 'e':
      case 'E':
      case 'f':
      case 'g':
      case 'G':
        if (array) {
          const void* values = va_arg(*args_, const void*);
          if (!takeIn(&number)) return true;
          // Each element is 16 bytes, so 3 elements record 48 bytes.
          if (c.modifier == 'L') {
            trace_.arrayParam(enter_, kDirIn, number, "*longdouble_arg", values,
                              byteCount(count, sizeof(long double)), sizeof(long double));
          } else if (c.modifier == 'h') {
            trace_.float32ArrayParam(enter_, kDirIn, number, "*float_arg",
                                     static_cast<const float*>(values), byteCount(count, 4));
          } else {
            trace_.float64ArrayParam(enter_, kDirIn, number, "*double_arg",
                                     static_cast<const double*>(values), byteCount(count, 8));
          }
        } else {
          // A non-array floating value is always recorded as float64. Plain and "h" read a double
          // because a float argument is promoted; "L" reads the long double and narrows it.
          const double value =
              c.modifier == 'L' ? narrowed(va_arg(*args_, long double)) : va_arg(*args_, double);
          if (takeIn(&number))
            trace_.float64Param(enter_, kDirIn, number, "double_arg", value, nullptr);
        }
        return true;
      case 'c':
      case 'C': {
        // The character arrives promoted to int, and only its low byte is recorded.
        const int value = va_arg(*args_, int);
        if (takeIn(&number)) {
          trace_.uint8Param(enter_, kDirIn, number, conversion == 'c' ? "c_arg" : "C_arg",
                            static_cast<uint8_t>(value), nullptr);
        }
        return true;
      }
      case 's':
      case 'S': {
        const char* text = va_arg(*args_, const char*);
        // A null or unreadable string records 0 bytes.
        if (takeIn(&number)) {
          // A precision bounds what the formatter reads of the string.
          const uint32_t length =
              c.precisionGiven ? Trace::stringLength(text, static_cast<uint32_t>(c.precision))
                               : Trace::stringLength(text);
          trace_.int8ArrayParam(enter_, kDirIn, number, conversion == 's' ? "s_arg" : "S_arg",
                                reinterpret_cast<const int8_t*>(text), length);
        }
        return true;
      }
      case 'F': {
        // Pulled as an unsigned value and recorded as a ulong.
        const unsigned value = va_arg(*args_, unsigned);
        if (takeIn(&number)) trace_.ulongParam(enter_, kDirIn, number, "F_arg", value, nullptr);
        return true;
      }
      case 'n': {
        const int32_t* count = va_arg(*args_, const int32_t*);
        // Uses take rather than takeIn, so the pointed int is recorded on entry and on return as
        // an out parameter of 4 bytes.
        if (take(&number)) trace_.intArrayParam(enter_, kDirOut, number, "n_arg", count, 4);
        return true;
      }
      case 't':
        // Only "%+t" and "%-t" exist.
        return pos_ >= 2 && (format_[pos_ - 2] == '+' || format_[pos_ - 2] == '-');
      case 'b':
      case 'B':
      case 'y': {
        // The block bytes are the count times the element size, so "%10hb" records 20 bytes. With
        // no width the count is 0 and nothing of the block is recorded.
        const BlockElement element = blockElement(c.modifier);
        const void* block = va_arg(*args_, const void*);
        if (takeIn(&number)) {
          trace_.arrayParam(enter_, kDirIn, number, element.name, block,
                            byteCount(c.blockSize, element.size), element.size);
        }
        return true;
      }
      default:
        return false;
    }
  }

  // The read side recognises no flags: only "*" suppression, a "#" or digit width, byte order, an
  // array count and a modifier come before the conversion.
  bool readConversion() {
    Conversion c;
    if (peek() == '*') {
      c.suppressed = true;
      ++pos_;
    }
    const char ahead = conversionAhead(pos_, true);
    const bool binary = ahead == 'b' || ahead == 'y';
    uint8_t number;

    // The pointed width is recorded as in/out on both packets. For non-binary conversions other
    // than 'c', the width used here is one less than the pointed value, so 10 with "%#s" bounds
    // the string at 9. A suppressed "#" consumes nothing.
    if (peek() == '#') {
      ++pos_;
      c.widthGiven = true;
      if (!c.suppressed) {
        const int32_t* width = va_arg(*args_, const int32_t*);
        const bool recorded = take(&number);
        if (binary) {
          if (recorded) trace_.longPtrParam(enter_, kDirInOut, number, "#arg", width, nullptr);
          // An unreadable pointer gives 0.
          c.blockSize = pointedInt(width);
        } else {
          if (recorded) trace_.intPtrParam(enter_, kDirInOut, number, "#arg", width, nullptr);
          const int32_t w = pointedInt(width);
          c.width = w >= 1 && ahead != 'c' ? w - 1 : w;
        }
      }
    } else if (isDigit(peek())) {
      (binary ? c.blockSize : c.width) = digits();
      c.widthGiven = true;
    }

    if (!byteOrder(c)) return false;

    if (peek() == ',') {
      ++pos_;
      if (peek() == '#') {
        ++pos_;
        if (!c.suppressed) {
          const int32_t* size = va_arg(*args_, const int32_t*);
          // The count pointer is recorded on entry only, but it is numbered on both passes.
          if (take(&number) && enter_) {
            trace_.intPtrParam(enter_, kDirIn, number, "array_size", size, nullptr);
          }
          c.arraySizePointer = size;
          c.arraySize = std::max(pointedInt(size), 0);
        } else {
          // A suppressed "#" count consumes no argument and leaves an empty array.
          c.arraySize = 0;
        }
      } else if (isDigit(peek())) {
        c.arraySize = digits();
      } else {
        return false;
      }
    }

    sizeModifier(c);
    const char conversion = peek();
    if (!conversion) return false;
    ++pos_;
    if (!modifierAccepted(conversion, c.modifier, true)) return false;
    const bool array = c.arraySize >= 0;
    if (array && !isIntegerConversion(conversion) && !isFloatConversion(conversion)) return false;
    // A "]" right after "[" or "[^" belongs to the set, so "%[]x]" and "%[^]x]" both end after the
    // second "]".
    if (conversion == '[' && !skipSet()) return false;
    // Conversions outside this list end the scan. 'B' appears only on the write side.
    if (!std::strchr("%diouxXeEfgGc[stTRSnFby", conversion)) return false;
    // Suppressed fields and "%%" take no argument and no number.
    if (c.suppressed || conversion == '%') return true;
    readArgument(c, conversion, array);
    return true;
  }

  // Past the "]" that closes a "%[" set; false when nothing closes it.
  bool skipSet() {
    if (peek() == '^') ++pos_;
    if (peek() == ']') ++pos_;
    const size_t close = format_.find(']', pos_);
    if (close == std::string::npos) return false;
    pos_ = close + 1;
    return true;
  }

  // Every read-side argument is a pointer except 'F', which is an unsigned value. Because take is
  // used instead of takeIn, out targets are recorded in both packets. Array cases break out of the
  // switch to the shared array record at the end.
  void readArgument(const Conversion& c, char conversion, bool array) {
    uint8_t number;
    if (conversion == 'F') {
      const unsigned value = va_arg(*args_, unsigned);
      if (take(&number)) trace_.ulongParam(enter_, kDirOut, number, "F_arg", value, nullptr);
      return;
    }
    void* target = va_arg(*args_, void*);
    if (!take(&number)) return;
    const char m = c.modifier;
    const char* name;
    uint16_t element;
    switch (conversion) {
      case 'd':
        name = sized(m, "d_arg", "d_arg_l", "d_arg_s");
        // Plain and "l" both use 4-byte elements.
        element = m == 'h' ? 2 : 4;
        if (array) break;
        if (m == 'h') {
          trace_.int16PtrParam(enter_, kDirOut, number, name, static_cast<int16_t*>(target),
                               nullptr);
        } else if (m == 'l') {
          trace_.longPtrParam(enter_, kDirOut, number, name, static_cast<int32_t*>(target),
                              nullptr);
        } else {
          trace_.intPtrParam(enter_, kDirOut, number, name, static_cast<int32_t*>(target), nullptr);
        }
        return;
      case 'i':
      case 'o':
      case 'x':
      case 'X':
      case 'u': {
        static constexpr const char* kNames[][3] = {{"i_arg", "i_arg_l", "i_arg_s"},
                                                    {"o_arg", "o_arg_l", "o_arg_s"},
                                                    {"x_arg", "x_arg_l", "x_arg_s"},
                                                    {"u_arg", "u_arg_l", "u_arg_s"}};
        // x and X share a row, and i, o and u each have their own.
        const auto& names = kNames[conversion == 'i'   ? 0
                                   : conversion == 'o' ? 1
                                   : conversion == 'u' ? 3
                                                       : 2];
        name = sized(m, names[0], names[1], names[2]);
        element = m == 'h' ? 2 : 4;
        if (array) break;
        if (m == 'h') {
          trace_.uint16PtrParam(enter_, kDirOut, number, name, static_cast<uint16_t*>(target),
                                nullptr);
        } else if (m == 'l') {
          trace_.ulongPtrParam(enter_, kDirOut, number, name, static_cast<uint32_t*>(target),
                               nullptr);
        } else {
          trace_.uintPtrParam(enter_, kDirOut, number, name, static_cast<uint32_t*>(target),
                              nullptr);
        }
        return;
      }
      case 'e':
      case 'E':
      case 'g':
      case 'G':
      case 'f':
        name = conversion == 'f' ? "f_arg" : "e_arg";
        // These are array element sizes only: 4 bytes for none or "h", 8 for "l" and 16 for "L".
        element = m == 'l' ? 8 : m == 'L' ? sizeof(long double) : 4;
        if (array) break;
        if (m == 'l') {
          trace_.float64PtrParam(enter_, kDirOut, number, name, static_cast<double*>(target),
                                 nullptr);
        } else {
          trace_.float32PtrParam(enter_, kDirOut, number, name, static_cast<float*>(target),
                                 nullptr);
        }
        return;
      case 'c':
      case '[':
        // Records the single byte at the target.
        trace_.int8PtrParam(enter_, kDirOut, number, conversion == 'c' ? "c_arg" : "[_arg",
                            static_cast<int8_t*>(target), nullptr);
        return;
      case 's':
      case 't':
      case 'T':
      case 'R':
      case 'S': {
        const char* stringName = conversion == 's'   ? "s_arg"
                                 : conversion == 't' ? "t_arg"
                                 : conversion == 'T' ? "T_arg"
                                 : conversion == 'R' ? "R_arg"
                                                     : "S_arg";
        // The formatter stores at most `width` characters.
        const uint32_t length =
            c.widthGiven ? Trace::stringLength(static_cast<char*>(target),
                                               static_cast<uint32_t>(std::max<int64_t>(c.width, 0)))
                         : Trace::stringLength(static_cast<char*>(target));
        // A width of 0 from "#" records 0 bytes of the string.
        trace_.int8ArrayParam(enter_, kDirOut, number, stringName, static_cast<int8_t*>(target),
                              length);
        return;
      }
      case 'n':
        // Always the 4 bytes of the int the target points to.
        trace_.intArrayParam(enter_, kDirOut, number, "n_arg", static_cast<int32_t*>(target), 4);
        return;
      case 'b':
      case 'y': {
        // For example, "%4lb" records 16 bytes.
        const BlockElement block = blockElement(m);
        trace_.arrayParam(enter_, kDirOut, number, block.name, target,
                          byteCount(c.blockSize, block.size), block.size);
        return;
      }
      default:
        return;
    }
    // Records count times element bytes, so "%,5hd" records 10 bytes. On the read side the count
    // may come from the caller's "#" pointer.
    trace_.arrayParam(enter_, kDirOut, number, name, target, byteCount(c.arraySize, element),
                      element);
  }

  Trace& trace_;
  const uint32_t enter_;
  // An int rather than uint8_t, so the numbering can pass 255 without wrapping.
  int next_;
  // Every argument pulled from the list, recorded or not.
  uint32_t consumed_ = 0;
  const std::string format_;
  // Index of the next unread format character.
  size_t pos_ = 0;
  // Points at the caller's list, so every va_arg here advances the caller's list too.
  va_list* args_;
};

}  // namespace

// Later parameters of the call continue from the returned number: with firstParam 3 and "%d %s",
// the result is 5.
uint8_t TraceFmt::writeFormatArgs(uint32_t enter, uint8_t firstParam, const char* format,
                                  va_list* args) {
  FormatScan scan(*this, enter, firstParam, format, args);
  scan.run(false);
  return scan.nextParam();
}

// Counts every argument taken, recorded or not: "%d %*d %s" consumes 2, because the suppressed
// field takes none.
uint32_t TraceFmt::readFormatArgs(uint32_t enter, uint8_t firstParam, const char* format,
                                  va_list* args) {
  FormatScan scan(*this, enter, firstParam, format, args);
  scan.run(true);
  return scan.consumed();
}
