/*
 * Writes and reads instrument messages from printf- and scanf-style formats with extensions: IEEE
 * 488.2 number forms after "@", byte order "!ol"/"!ob", comma arrays, and binary blocks %b, %B and
 * %y. formatWrite and formatRead first check the whole format with Parser. They then switch the
 * thread's numeric locale to "C" and run a Writer or a Reader, which walks the format again and
 * reparses each conversion with the same Parser. Arguments are pulled from the caller's va_list in
 * format order. The Writer hands bytes to a FormatSink and counts them for %n. The Reader peeks at
 * and takes bytes from a FormatSource, counts what it took for %n, and stops quietly at the first
 * mismatch.
 */
#include "msg/Formatter.h"

#include <locale.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

// The parse of one conversion follows the order in which the trace scanner
// reads it, so both take the same arguments for every format they accept.
// The whole format is parsed once before any argument is taken or any byte
// moves: a malformed format writes nothing, reads nothing and consumes no
// argument.
//
// Choices where the format rules leave room:
// - "long" is the 4-byte VISA long: %ld takes a long and keeps its low 32 bits,
//   %ld on the read side stores 32 bits, arrays of it have 4-byte elements.
// - Binary elements: none 1 byte, h/w 16 bits, l 32 bits, z float32, Z float64.
//   L is refused (the trace scanner refuses it too). A binary conversion
//   needs a count.
// - A read that does not match the input (a literal, a number that is not
//   there, the message ending) stops the scan with VI_SUCCESS: what matched
//   keeps its value, and %n tells how far it got.
// - An NRf number read by an integer conversion is rounded to the nearest
//   integer; a float written with @1, @H, @Q or @B likewise.
// - %B ends its indefinite-length block with a newline, which the sink sends
//   with END when it is the format's last byte.
// - Backslash sequences in a write format's text are written as the
//   characters they name; a read format takes its text as it stands.

namespace cvmsg {
namespace {

// Widths and precisions past this are refused rather than padded out.
constexpr int64_t kLargestField = 1 << 16;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
// Fixed to the six ASCII white-space bytes, so it does not depend on the LC_CTYPE locale that
// isspace would consult.
bool isSpace(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
// The c test matters because strchr also finds the terminating NUL. Without it, a missing
// conversion of 0 would count as an integer conversion.
bool isIntegerConversion(char c) { return c && std::strchr("diouxX", c); }
bool isFloatConversion(char c) { return c && std::strchr("eEfgG", c); }
bool isNumericConversion(char c) { return isIntegerConversion(c) || isFloatConversion(c); }

// Tells how a width, precision or array size was given: not at all, as digits in the format, or by
// an argument. The argument marker is "*" when writing and "#" when reading.
enum class Count : uint8_t { kNone, kDigits, kArgument };

// One conversion as written in the format.
struct Conversion {
  bool leftJustify = false, plus = false, space = false, alternate = false, zero = false;
  // format488 holds the character after "@" ('1', '2', '3', 'H', 'Q' or 'B'), or 0 when there is
  // none.
  char format488 = 0;
  Count width = Count::kNone;
  // Once Writer::convert has run, widthDigits and precisionDigits hold the resolved values,
  // including those taken from arguments. precisionDigits is -1 there when no precision applies.
  int64_t widthDigits = 0;
  Count precision = Count::kNone;
  int64_t precisionDigits = 0;
  bool littleEndian = false;
  Count array = Count::kNone;
  int64_t arrayDigits = 0;
  // modifier is one of h, l, L, w, z or Z, or 0 when the conversion has none.
  char modifier = 0;
  char conversion = 0;
  // suppressed marks a read's "*": the conversion stores nothing and takes no arguments at all.
  bool suppressed = false;
  // "%[": the set's text between "[" (after any "^") and its closing "]".
  bool negated = false;
  size_t setBegin = 0, setEnd = 0;
};

// A value past the type's range becomes infinite rather than undefined.
template <typename T>
T narrowed(long double value) {
  // For a float, 1e39 becomes +inf and -1e39 becomes -inf. A NaN fails both tests and passes
  // through the cast unchanged.
  if (value > std::numeric_limits<T>::max()) return std::numeric_limits<T>::infinity();
  if (value < -std::numeric_limits<T>::max()) return -std::numeric_limits<T>::infinity();
  return static_cast<T>(value);
}

// The element of a binary conversion; 0 for a modifier it does not take.
size_t binaryElementSize(char modifier) {
  switch (modifier) {
    case 0:
      return 1;
    case 'h':
    case 'w':
      return 2;
    case 'l':
    case 'z':
      return 4;
    case 'Z':
      return 8;
    default:
      // Returning 0 here is what makes modifierAccepted refuse L on a binary conversion.
      return 0;
  }
}

// Integer conversions and %n take h or l, and float conversions also take L. Binary conversions
// take whatever binaryElementSize gives a size. Every other conversion takes no modifier. %B
// counts as binary only on the write side.
bool modifierAccepted(char conversion, char modifier, bool readSide) {
  if (!modifier) return true;
  if (isIntegerConversion(conversion) || conversion == 'n')
    return modifier == 'h' || modifier == 'l';
  if (isFloatConversion(conversion)) return modifier == 'h' || modifier == 'l' || modifier == 'L';
  if (conversion == 'b' || conversion == 'y' || (!readSide && conversion == 'B')) {
    return binaryElementSize(modifier) != 0;
  }
  return false;
}

// Parses formats one conversion at a time; `pos` is just past the "%".
class Parser {
 public:
  // The parser keeps only the pointer, so the format must outlive it. Every position it handles is
  // an offset into that format.
  explicit Parser(const char* format) : f_(format) {}

  // Parses in a fixed order: flags, width, precision, byte order, array size, modifier,
  // conversion. Only then is the combination checked. For example, "%-8.3!ol,5lf" gives the -
  // flag, width 8, precision 3, little-endian, an array of 5, modifier l and conversion f. *pos
  // moves past the conversion as soon as one is found, even when a later check then fails.
  ViStatus write(size_t* pos, Conversion* c) const {
    size_t p = *pos;
    for (;;) {
      const char flag = f_[p];
      if (flag == '-') {
        c->leftJustify = true;
      } else if (flag == '+') {
        c->plus = true;
      } else if (flag == ' ') {
        c->space = true;
      } else if (flag == '#') {
        c->alternate = true;
      } else if (flag == '0') {
        c->zero = true;
      } else if (flag == '@') {
        const char kind = f_[p + 1];
        // "@" must be followed by one of 1, 2, 3, H, Q or B. A format ending in "%@" stops here at
        // its NUL.
        if (!kind || !std::strchr("123HQB", kind)) return VI_ERROR_INV_FMT;
        c->format488 = kind;
        // Together with the ++p below, this steps over both the "@" and its kind.
        ++p;
      } else {
        break;
      }
      ++p;
    }
    // A width is optional, so whether one was found does not matter here.
    count(&p, '*', &c->width, &c->widthDigits);
    if (f_[p] == '.') {
      ++p;
      // "." alone is a precision of 0.
      if (!count(&p, '*', &c->precision, &c->precisionDigits)) c->precision = Count::kDigits;
    }
    if (!byteOrder(&p, c)) return VI_ERROR_INV_FMT;
    if (f_[p] == ',') {
      ++p;
      // A comma must be followed by digits or "*", so "%,d" is refused.
      if (!count(&p, '*', &c->array, &c->arrayDigits)) return VI_ERROR_INV_FMT;
    }
    modifier(&p, c);
    c->conversion = f_[p];
    if (!c->conversion) return VI_ERROR_INV_FMT;
    *pos = p + 1;
    const char v = c->conversion;
    // C, S, F and t are in this list only so that they can be refused as unsupported below, rather
    // than as invalid.
    if (!std::strchr("%diouxXeEfgGcCsSFntbBy", v)) return VI_ERROR_INV_FMT;
    if (!modifierAccepted(v, c->modifier, false)) return VI_ERROR_INV_FMT;
    if (c->array != Count::kNone && !isNumericConversion(v)) return VI_ERROR_INV_FMT;
    // The "@" forms apply only to d, i and the float conversions. "%@Hd" and "%@2f" are accepted,
    // while "%@Hx" is refused.
    if (c->format488 && v != 'd' && v != 'i' && !isFloatConversion(v)) return VI_ERROR_INV_FMT;
    if (std::strchr("CSFt", v)) return VI_ERROR_NSUP_FMT;
    const bool binary = v == 'b' || v == 'B' || v == 'y';
    if (binary && c->width == Count::kNone) return VI_ERROR_INV_FMT;
    // Only sizes written as digits can be checked at this point. Sizes taken from arguments are
    // checked again in Writer::convert.
    if (!binary && (c->widthDigits > kLargestField || c->precisionDigits > kLargestField)) {
      return VI_ERROR_NSUP_FMT;
    }
    return VI_SUCCESS;
  }

  // The read grammar has no flags, precision or "@". Its order is "*" for suppression, then width
  // (digits, or "#" for an int32 pointer argument), byte order, array size, modifier, conversion,
  // and for "%[" the set.
  ViStatus read(size_t* pos, Conversion* c) const {
    size_t p = *pos;
    if (f_[p] == '*') {
      c->suppressed = true;
      ++p;
    }
    count(&p, '#', &c->width, &c->widthDigits);
    if (!byteOrder(&p, c)) return VI_ERROR_INV_FMT;
    if (f_[p] == ',') {
      ++p;
      if (!count(&p, '#', &c->array, &c->arrayDigits)) return VI_ERROR_INV_FMT;
    }
    modifier(&p, c);
    c->conversion = f_[p];
    if (!c->conversion) return VI_ERROR_INV_FMT;
    ++p;
    const char v = c->conversion;
    if (!modifierAccepted(v, c->modifier, true)) return VI_ERROR_INV_FMT;
    if (c->array != Count::kNone && !isNumericConversion(v)) return VI_ERROR_INV_FMT;
    // For "%[^]a-z]", negated is set and the set text starts at the first "]", which is a member.
    // The set ends just before the second "]".
    if (v == '[') {
      if (f_[p] == '^') {
        c->negated = true;
        ++p;
      }
      c->setBegin = p;
      if (f_[p] == ']') ++p;  // a leading "]" is a member
      const char* close = std::strchr(f_ + p, ']');
      if (!close) return VI_ERROR_INV_FMT;
      c->setEnd = static_cast<size_t>(close - f_);
      p = c->setEnd + 1;
    }
    *pos = p;
    if (!std::strchr("%diouxXeEfgGc[stTRSnFby", v)) return VI_ERROR_INV_FMT;
    // R, S and F parse correctly but are unsupported.
    if (std::strchr("RSF", v)) return VI_ERROR_NSUP_FMT;
    if ((v == 'b' || v == 'y') && c->width == Count::kNone) return VI_ERROR_INV_FMT;
    return VI_SUCCESS;
  }

  // The set of a "%[" as a table of members.
  void set(const Conversion& c, bool member[256]) const {
    // A range counts either way round, so "z-a" gives the same members as "a-z". A "-" that is
    // first or last in the set is a plain member, since a range needs a character on both sides:
    // in "a-", both 'a' and '-' are members.
    std::fill(member, member + 256, false);
    for (size_t i = c.setBegin; i < c.setEnd; ++i) {
      const auto from = static_cast<unsigned char>(f_[i]);
      if (f_[i + 1] == '-' && i + 2 < c.setEnd) {
        const auto to = static_cast<unsigned char>(f_[i + 2]);
        for (unsigned x = std::min(from, to); x <= std::max(from, to); ++x) member[x] = true;
        i += 2;
      } else {
        member[from] = true;
      }
    }
    if (c.negated) {
      for (int i = 0; i < 256; ++i) member[i] = !member[i];
    }
  }

 private:
  // Digits, or the indirect marker; false when neither is there.
  bool count(size_t* p, char indirect, Count* kind, int64_t* digits) const {
    // Digits saturate at INT32_MAX, so an overlong run such as 99999999999 cannot overflow. For a
    // text conversion it then reads as too large and is refused.
    if (f_[*p] == indirect) {
      ++*p;
      *kind = Count::kArgument;
      return true;
    }
    if (!isDigit(f_[*p])) return false;
    int64_t value = 0;
    while (isDigit(f_[*p])) value = std::min<int64_t>(value * 10 + (f_[(*p)++] - '0'), INT32_MAX);
    *kind = Count::kDigits;
    *digits = value;
    return true;
  }

  // Accepts exactly "!ol" or "!ob", and any other text after "!" refuses the format. With no "!"
  // at all, littleEndian stays false, which means big-endian.
  bool byteOrder(size_t* p, Conversion* c) const {
    if (f_[*p] != '!') return true;
    if (f_[*p + 1] != 'o' || (f_[*p + 2] != 'l' && f_[*p + 2] != 'b')) return false;
    c->littleEndian = f_[*p + 2] == 'l';
    *p += 3;
    return true;
  }

  // At most one modifier is taken. In "%hhd" the second h becomes the conversion, which is then
  // refused.
  void modifier(size_t* p, Conversion* c) const {
    const char m = f_[*p];
    if (m && std::strchr("hlLwzZ", m)) {
      c->modifier = m;
      ++*p;
    }
  }

  const char* f_;
};

// A format is checked whole before anything happens.
ViStatus checkFormat(const char* format, bool readSide) {
  // Every "%" starts a conversion here, "%%" included. This agrees with Writer::run, whose
  // backslash escapes never consume a "%".
  Parser parser(format);
  for (size_t p = 0; format[p];) {
    if (format[p++] != '%') continue;
    Conversion c;
    const ViStatus status = readSide ? parser.read(&p, &c) : parser.write(&p, &c);
    if (status != VI_SUCCESS) return status;
  }
  return VI_SUCCESS;
}

// Stores element `value` of a binary block from its bytes in transfer order.
void fromTransferOrder(const uint8_t* bytes, size_t size, bool littleEndian, uint8_t* out) {
  // The same byte reversal also turns host order into transfer order when writing. With size 2,
  // bytes 12 34 in big-endian order come out as 34 12 on a little-endian host.
  const bool hostLittle = std::endian::native == std::endian::little;
  if (littleEndian == hostLittle) {
    std::memcpy(out, bytes, size);
  } else {
    for (size_t i = 0; i < size; ++i) out[i] = bytes[size - 1 - i];
  }
}

// ---------------------------------------------------------------- writing

class Writer {
 public:
  // Arguments are read through the caller's va_list pointer, so after run() that list stands past
  // the last argument taken.
  Writer(FormatSink& sink, const char* format, va_list* args)
      : sink_(sink), format_(format), parser_(format), args_(args) {}

  // Each run of literal text goes to the sink in a single put. Backslashes and conversions are
  // handled one at a time. sink_.end() is called only once the whole format has gone through.
  ViStatus run() {
    size_t p = 0;
    while (format_[p]) {
      const size_t literal = p;
      while (format_[p] && format_[p] != '%' && format_[p] != '\\') ++p;
      if (p > literal) {
        if (ViStatus s = put(format_ + literal, p - literal); s != VI_SUCCESS) return s;
      }
      if (format_[p] == '\\') {
        if (ViStatus s = escape(&p); s != VI_SUCCESS) return s;
        continue;
      }
      if (!format_[p]) break;
      ++p;
      Conversion c;
      // This parse was already accepted by checkFormat, so here it only fills c and advances p.
      if (ViStatus s = parser_.write(&p, &c); s != VI_SUCCESS) return s;
      if (ViStatus s = convert(c); s != VI_SUCCESS) return s;
    }
    return sink_.end();
  }

 private:
  // written_ is what %n reports: every byte of output so far, whether literal, escaped or
  // converted.
  ViStatus put(const void* data, size_t length) {
    if (!length) return VI_SUCCESS;
    written_ += length;
    return sink_.put(data, length);
  }
  ViStatus put(const std::string& text) { return put(text.data(), text.size()); }

  // A backslash sequence written into the format's text (callers whose
  // language has no escapes of its own write "\n" as two characters): \n,
  // \r, \t, \" and \\, and \ with up to three octal digits. Any other
  // backslash is written as it stands.
  ViStatus escape(size_t* p) {
    // at points one past the backslash. A backslash that ends the format sees the NUL and is
    // written as a plain backslash.
    const char* at = format_ + *p + 1;
    char byte;
    size_t length = 2;
    switch (*at) {
      case 'n':
        byte = '\n';
        break;
      case 'r':
        byte = '\r';
        break;
      case 't':
        byte = '\t';
        break;
      case '"':
      case '\\':
        byte = *at;
        break;
      default:
        // Up to three octal digits are read. "\101" is one byte of value 65, and "\18" is byte 1
        // followed by a literal 8. "\777" keeps only the low 8 bits of 511.
        if (*at >= '0' && *at <= '7') {
          unsigned value = 0;
          length = 1;
          while (length < 4 && at[length - 1] >= '0' && at[length - 1] <= '7') {
            value = value * 8 + static_cast<unsigned>(at[length - 1] - '0');
            ++length;
          }
          byte = static_cast<char>(value);
        } else {
          byte = '\\';
          length = 1;
        }
        break;
    }
    *p += length;
    return put(&byte, 1);
  }

  // Arguments are taken in format order: width, then precision, then array size, then the value
  // itself.
  ViStatus convert(Conversion& c) {
    const char v = c.conversion;
    const bool binary = v == 'b' || v == 'B' || v == 'y';
    int64_t width = c.widthDigits;
    if (c.width == Count::kArgument) {
      if (binary) {
        // A binary count comes as a long and is cut to 32 bits. It is not capped, since it counts
        // elements rather than padding.
        width = static_cast<int32_t>(va_arg(*args_, long));
      } else {
        int w = va_arg(*args_, int);
        // A negative width from an argument means left-justify: -5 gives width 5 with the - flag.
        // INT32_MIN, which has no positive counterpart, becomes INT32_MAX and is then refused as
        // too large.
        if (w < 0) {
          c.leftJustify = true;
          w = w == INT32_MIN ? INT32_MAX : -w;
        }
        width = w;
      }
    }
    int64_t precision = c.precision == Count::kNone ? -1 : c.precisionDigits;
    // A negative precision from an argument means no precision (-1), as in printf.
    if (c.precision == Count::kArgument) precision = std::max(va_arg(*args_, int), -1);
    int64_t arraySize = c.arrayDigits;
    // A negative array size from an argument counts as 0.
    if (c.array == Count::kArgument) arraySize = std::max(va_arg(*args_, int), 0);
    if (!binary && (width > kLargestField || precision > kLargestField)) return VI_ERROR_NSUP_FMT;
    // The resolved sizes are written back into c, where cSpec, pad and block read them.
    c.widthDigits = width;
    c.precisionDigits = precision;
    c.arrayDigits = arraySize;

    switch (v) {
      case '%':
        return put("%", 1);
      case 'c': {
        const char ch = static_cast<char>(va_arg(*args_, int));
        return padded(c, std::string(1, ch));
      }
      case 's': {
        const char* text = va_arg(*args_, const char*);
        // A null string is written as empty text, padded to the width.
        if (!text) text = "";
        const size_t length =
            precision >= 0 ? strnlen(text, static_cast<size_t>(precision)) : std::strlen(text);
        return padded(c, std::string(text, length));
      }
      case 'n': {
        void* target = va_arg(*args_, void*);
        // A null %n target still consumes its argument but stores nothing.
        if (!target) return VI_SUCCESS;
        if (c.modifier == 'h') {
          *static_cast<int16_t*>(target) = static_cast<int16_t>(written_);
        } else {
          *static_cast<int32_t*>(target) = static_cast<int32_t>(written_);
        }
        return VI_SUCCESS;
      }
      case 'b':
      case 'B':
      case 'y':
        return block(c, width);
      default:
        break;
    }
    if (c.array == Count::kNone) return isFloatConversion(v) ? oneFloat(c) : oneInteger(c);
    return numericArray(c, arraySize);
  }

  // Argument types follow the C promotions. h values arrive as int and are cut to 16 bits, so %hd
  // of 70000 writes 4464 and %hu of -1 writes 65535. l values arrive as long and are cut to 32
  // bits.
  ViStatus oneInteger(const Conversion& c) {
    const bool isSigned = c.conversion == 'd' || c.conversion == 'i';
    int64_t value;
    if (c.modifier == 'l') {
      value = isSigned ? static_cast<int32_t>(va_arg(*args_, long))
                       : static_cast<uint32_t>(va_arg(*args_, unsigned long));
    } else if (c.modifier == 'h') {
      value = isSigned ? static_cast<int16_t>(va_arg(*args_, int))
                       : static_cast<uint16_t>(va_arg(*args_, unsigned));
    } else {
      // Without a modifier, an unsigned value widens to int64 without its sign, so %u of -1 prints
      // 4294967295.
      value = isSigned ? static_cast<int64_t>(va_arg(*args_, int)) : va_arg(*args_, unsigned);
    }
    return put(integerText(c, value));
  }

  // h and l take a double, like no modifier, because a float argument is promoted to double. Only
  // L takes a long double.
  ViStatus oneFloat(const Conversion& c) {
    const long double value =
        c.modifier == 'L' ? va_arg(*args_, long double) : va_arg(*args_, double);
    return put(floatText(c, value));
  }

  // Array elements are read at their stored sizes. For floats, h means float, L means long double,
  // and none or l means double. For integers, h means int16 and anything else int32. Elements are
  // joined by commas, and each gets its own width and padding. The text is handed to the sink
  // about every 4096 bytes, which bounds its size.
  ViStatus numericArray(const Conversion& c, int64_t count) {
    const void* values = va_arg(*args_, const void*);
    // A null array with a count of 0 writes nothing. With any elements to write, a null array is a
    // format error.
    if (!values) return count ? VI_ERROR_INV_FMT : VI_SUCCESS;
    std::string text;
    for (int64_t i = 0; i < count; ++i) {
      if (i) text += ',';
      if (isFloatConversion(c.conversion)) {
        long double v;
        if (c.modifier == 'L') {
          v = static_cast<const long double*>(values)[i];
        } else if (c.modifier == 'h') {
          v = static_cast<const float*>(values)[i];
        } else {
          v = static_cast<const double*>(values)[i];
        }
        text += floatText(c, v);
      } else {
        const bool isSigned = c.conversion == 'd' || c.conversion == 'i';
        int64_t v;
        if (c.modifier == 'h') {
          const int16_t e = static_cast<const int16_t*>(values)[i];
          v = isSigned ? int64_t{e} : int64_t{static_cast<uint16_t>(e)};
        } else {
          const int32_t e = static_cast<const int32_t*>(values)[i];
          v = isSigned ? int64_t{e} : int64_t{static_cast<uint32_t>(e)};
        }
        text += integerText(c, v);
      }
      if (text.size() >= 4096) {
        if (ViStatus s = put(text); s != VI_SUCCESS) return s;
        text.clear();
      }
    }
    return put(text);
  }

  // The C flags of a conversion, for snprintf.
  static std::string cSpec(const Conversion& c, const char* length, char conversion,
                           bool withWidth) {
    // Builds a spec such as "%+08.3Lf" from the flags. A width of 0 is left out, and a precision
    // appears only when it is not -1.
    std::string spec = "%";
    if (c.leftJustify) spec += '-';
    if (c.plus) spec += '+';
    if (c.space) spec += ' ';
    if (c.alternate) spec += '#';
    if (c.zero) spec += '0';
    if (withWidth && c.widthDigits > 0) spec += std::to_string(c.widthDigits);
    if (c.precisionDigits >= 0) spec += '.' + std::to_string(c.precisionDigits);
    spec += length;
    spec += conversion;
    return spec;
  }

  // Tries a 128-byte buffer first. A longer result, such as a wide field or a huge %f, is printed
  // again into a string of the exact size snprintf reported. A formatting failure gives empty
  // text.
  template <typename T>
  static std::string printed(const std::string& spec, T value) {
    char small[128];
    const int n = std::snprintf(small, sizeof small, spec.c_str(), value);
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    std::string text(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(text.data(), text.size(), spec.c_str(), value);
    text.resize(static_cast<size_t>(n));
    return text;
  }

  // "#H", "#Q" or "#B" and the digits of `bits`.
  std::string nonDecimal(const Conversion& c, uint64_t bits) const {
    // Takes shift bits at a time from the low end. With 255, @H gives "#HFF", @Q gives "#Q377" and
    // @B gives "#B11111111". Zero still gets one digit, "#H0". The result is padded with spaces,
    // never with zeros.
    const unsigned shift = c.format488 == 'H' ? 4 : c.format488 == 'Q' ? 3 : 1;
    std::string digits;
    do {
      digits += "0123456789ABCDEF"[bits & ((1u << shift) - 1)];
      bits >>= shift;
    } while (bits);
    std::reverse(digits.begin(), digits.end());
    return pad(c, std::string("#") + c.format488 + digits);
  }

  // Pads with spaces up to the width, on the side that the - flag picks. Text longer than the
  // width is never cut.
  std::string pad(const Conversion& c, std::string text) const {
    const auto width = static_cast<size_t>(std::max<int64_t>(c.widthDigits, 0));
    if (text.size() >= width) return text;
    if (c.leftJustify) return text + std::string(width - text.size(), ' ');
    return std::string(width - text.size(), ' ') + text;
  }

  // @2 and @3 print the integer as a float. @H, @Q and @B mask it to 16 or 32 bits first, so -1
  // gives "#HFFFFFFFF" with %@Hd and "#HFFFF" with %@Hhd. @1 and no "@" go through snprintf with
  // the "ll" length, @1 as %d.
  std::string integerText(const Conversion& c, int64_t value) const {
    switch (c.format488) {
      case '2':
      case '3':
        return floatText(c, static_cast<long double>(value));
      case 'H':
      case 'Q':
      case 'B': {
        const uint64_t mask = c.modifier == 'h' ? 0xFFFF : 0xFFFFFFFF;
        return nonDecimal(c, static_cast<uint64_t>(value) & mask);
      }
      default:
        break;
    }
    const char v = c.format488 ? 'd' : c.conversion;
    return printed(cSpec(c, "ll", v, true), static_cast<long long>(value));
  }

  // @1 and the non-decimal forms round to the nearest integer, halves away from zero, so 2.5 with
  // %@1f writes 3. A value that is not finite, or lies beyond about 9.2e18, becomes 0. @2 prints
  // as %f and @3 as %E; otherwise the conversion is used as written, always with the L length.
  std::string floatText(const Conversion& c, long double value) const {
    if (c.format488 == '1' || c.format488 == 'H' || c.format488 == 'Q' || c.format488 == 'B') {
      long long whole = 0;
      if (std::isfinite(value) && std::fabs(value) < 9.2e18L) whole = std::llround(value);
      if (c.format488 == '1') return printed(cSpec(c, "ll", 'd', true), whole);
      // A negative value is written as its 64-bit two's complement, so -1.0 with %@Hf gives "#H"
      // followed by sixteen F digits.
      return nonDecimal(c, static_cast<uint64_t>(whole));
    }
    const char v = c.format488 == '2' ? 'f' : c.format488 == '3' ? 'E' : c.conversion;
    return printed(cSpec(c, "L", v, true), value);
  }

  ViStatus padded(const Conversion& c, const std::string& text) { return put(pad(c, text)); }

  // The header comes first. %b writes "#", the number of length digits, and the length in bytes,
  // so 10 one-byte elements give "#210". %B writes "#0" and ends with a newline. %y writes the raw
  // bytes with no header.
  ViStatus block(const Conversion& c, int64_t count) {
    const void* data = va_arg(*args_, const void*);
    // Both checks come before any byte of the header is written.
    if (count < 0) return VI_ERROR_INV_FMT;
    if (count && !data) return VI_ERROR_INV_FMT;
    const size_t element = binaryElementSize(c.modifier);
    // The count is at most INT32_MAX and an element at most 8 bytes, so the product fits in 64
    // bits.
    const uint64_t bytes = static_cast<uint64_t>(count) * element;
    if (c.conversion == 'b') {
      const std::string length = std::to_string(bytes);
      if (ViStatus s = put("#" + std::to_string(length.size()) + length); s != VI_SUCCESS) {
        return s;
      }
    } else if (c.conversion == 'B') {
      if (ViStatus s = put("#0", 2); s != VI_SUCCESS) return s;
    }
    const auto* source = static_cast<const uint8_t*>(data);
    const bool hostLittle = std::endian::native == std::endian::little;
    // Single bytes, and elements already in host order, go out straight from the caller's buffer.
    // Any others are reordered into a 4096-byte chunk, which is flushed whenever it might not hold
    // another 8-byte element.
    if (element == 1 || c.littleEndian == hostLittle) {
      if (ViStatus s = put(source, bytes); s != VI_SUCCESS) return s;
    } else {
      uint8_t chunk[4096];
      size_t fill = 0;
      for (int64_t i = 0; i < count; ++i) {
        fromTransferOrder(source + i * element, element, c.littleEndian, chunk + fill);
        fill += element;
        if (fill + 8 > sizeof chunk) {
          if (ViStatus s = put(chunk, fill); s != VI_SUCCESS) return s;
          fill = 0;
        }
      }
      if (ViStatus s = put(chunk, fill); s != VI_SUCCESS) return s;
    }
    if (c.conversion == 'B') return put("\n", 1);
    return VI_SUCCESS;
  }

  FormatSink& sink_;
  const char* format_;
  Parser parser_;
  va_list* args_;
  uint64_t written_ = 0;
};

// ---------------------------------------------------------------- reading

// A stop that is not an error: the input did not match, or the message ended.
constexpr ViStatus kNoMatch = 1;

// Walks the format against the input. White space in the format skips any run of input white
// space, including none at all. Any other literal byte must match exactly. consumed_ counts the
// bytes taken, for %n.
class Reader {
 public:
  Reader(FormatSource& source, const char* format, va_list* args)
      : source_(source), format_(format), parser_(format), args_(args) {}

  ViStatus run() {
    size_t p = 0;
    while (format_[p]) {
      const char f = format_[p];
      if (isSpace(static_cast<unsigned char>(f))) {
        ++p;
        if (ViStatus s = skipSpace(); s < 0) return s;
        continue;
      }
      if (f != '%') {
        ++p;
        uint8_t b;
        const ViStatus s = next(&b);
        // At the message's end a literal is a quiet stop. A failure of the source is returned as
        // it is.
        if (s != VI_SUCCESS) return s < 0 ? s : VI_SUCCESS;
        // A byte that does not match stays in the source, unconsumed.
        if (b != static_cast<uint8_t>(f)) return VI_SUCCESS;
        take();
        continue;
      }
      ++p;
      Conversion c;
      if (ViStatus s = parser_.read(&p, &c); s != VI_SUCCESS) return s;
      const ViStatus s = convert(c);
      // kNoMatch ends the scan as a success. The arguments of any later conversions are never read
      // or written.
      if (s < 0) return s;
      if (s == kNoMatch) return VI_SUCCESS;
    }
    return VI_SUCCESS;
  }

 private:
  // VI_SUCCESS and the next byte; kNoMatch at the message's end; or the
  // source's failure.
  ViStatus next(uint8_t* b) {
    // atMessageEnd is asked before every peek, so a read never goes past the current message.
    if (source_.atMessageEnd()) return kNoMatch;
    return source_.peek(b);
  }
  void take() {
    source_.take();
    ++consumed_;
  }

  // Returns kNoMatch when the message ends during or before the space. run ignores that result, so
  // trailing space in the format matches a message that has ended.
  ViStatus skipSpace() {
    for (;;) {
      uint8_t b;
      const ViStatus s = next(&b);
      if (s != VI_SUCCESS) return s;
      if (!isSpace(b)) return VI_SUCCESS;
      take();
    }
  }

  // Arguments are taken in this order: width pointer, array-size pointer, target. A suppressed
  // conversion takes none, even when it has "#" counts.
  ViStatus convert(Conversion& c) {
    const char v = c.conversion;
    int32_t* widthPointer = nullptr;
    int32_t* arrayPointer = nullptr;
    void* target = nullptr;
    if (!c.suppressed) {
      if (c.width == Count::kArgument) widthPointer = va_arg(*args_, int32_t*);
      if (c.array == Count::kArgument) arrayPointer = va_arg(*args_, int32_t*);
      if (v != '%') target = va_arg(*args_, void*);
    }
    // The most this conversion may store, in characters or elements; -1 for
    // no bound.
    int64_t limit = -1;
    // A caller's buffer of no size at all gets not even a NUL.
    bool nulRoom = true;
    if (c.width == Count::kDigits) {
      limit = c.widthDigits;
    } else if (widthPointer) {
      const int32_t w = *widthPointer;
      const bool binary = v == 'b' || v == 'y';
      // A "#" width gives the buffer's size. Text conversions keep one byte of it for the NUL, so
      // a size of 10 stores at most 9 characters. %c and the binary conversions may use the full
      // size. A size of 0 or less stores nothing and writes no NUL either.
      limit = std::max<int32_t>(binary || v == 'c' ? w : w - 1, 0);
      nulRoom = w >= 1;
    } else if (c.width == Count::kArgument && !c.suppressed) {
      // This case means the width pointer was null, so nothing may be stored.
      limit = 0;
    }
    // A null target turns the conversion into a suppressed one: the input is still read and
    // matched, but nothing is stored.
    if (!target && v != '%') c.suppressed = true;

    switch (v) {
      case '%': {
        // %% skips leading space before it looks for the "%".
        if (ViStatus s = skipSpace(); s != VI_SUCCESS) return s;
        uint8_t b;
        if (ViStatus s = next(&b); s != VI_SUCCESS) return s;
        if (b != '%') return kNoMatch;
        take();
        return VI_SUCCESS;
      }
      case 'n':
        if (!c.suppressed) {
          if (c.modifier == 'h') {
            *static_cast<int16_t*>(target) = static_cast<int16_t>(consumed_);
          } else {
            *static_cast<int32_t*>(target) = static_cast<int32_t>(consumed_);
          }
        }
        return VI_SUCCESS;
      case 'c':
      case 's':
      case '[':
      case 't':
      case 'T':
        return text(c, static_cast<char*>(target), limit, nulRoom, widthPointer);
      case 'b':
      case 'y':
        return block(c, static_cast<uint8_t*>(target), limit, widthPointer);
      default:
        break;
    }
    // Numbers. A width bounds the characters of each number.
    int64_t capacity = 1;
    // A plain number has one element and an array has its size. A capacity of -1, from a "#" array
    // with no count pointer, means no bound.
    if (c.array == Count::kDigits) capacity = c.arrayDigits;
    if (c.array == Count::kArgument) {
      capacity = arrayPointer ? std::max<int32_t>(*arrayPointer, 0) : -1;
    }
    int64_t stored = 0;
    ViStatus status = VI_SUCCESS;
    // Each element after the first must be preceded by a comma. A missing comma, a number that
    // fails to parse, or the message's end closes the array without error. For example, "1,2,x"
    // read by %,5d stores 1 and 2 and consumes "1,2,".
    for (; capacity < 0 || stored < capacity; ++stored) {
      if (stored) {
        uint8_t b;
        status = next(&b);
        if (status != VI_SUCCESS) break;
        if (b != ',') break;
        take();
      }
      status = number(c, limit, target, stored);
      if (status != VI_SUCCESS) break;
    }
    // The count pointer receives the number of elements read, even when the scan stops right
    // after.
    if (arrayPointer) *arrayPointer = static_cast<int32_t>(stored);
    if (status < 0) return status;
    // Reading no element at all is a no-match, which ends the scan.
    return stored ? VI_SUCCESS : kNoMatch;
  }

  // Reads one number into element `index` of `target`.
  ViStatus number(const Conversion& c, int64_t width, void* target, int64_t index) {
    // Within `width` characters, reads either an IEEE 488.2 non-decimal form (#H, #Q or #B, with
    // the letter in either case) or a signed number in the base the conversion picks. A decimal
    // number may carry a fraction and an exponent, which makes it non-whole.
    if (ViStatus s = skipSpace(); s != VI_SUCCESS) return s;
    int64_t left = width < 0 ? INT64_MAX : width;
    // A width of 0 has no room for any digit.
    if (!left) return kNoMatch;
    std::string text;
    uint8_t b;
    // more stops at the width as well as at the message's end. keep appends the byte, takes it
    // from the source and uses up one character of the width.
    auto more = [&](ViStatus* s) {
      if (!left) return false;
      *s = next(&b);
      return *s == VI_SUCCESS;
    };
    auto keep = [&] {
      text += static_cast<char>(b);
      take();
      --left;
    };
    ViStatus s = VI_SUCCESS;
    bool negative = false;
    long double real = 0;
    uint64_t whole = 0;
    bool isWhole = true;
    if (more(&s) && b == '#') {
      keep();
      if (!more(&s)) return s < 0 ? s : kNoMatch;
      const char kind = static_cast<char>(std::toupper(b));
      const unsigned base = kind == 'H' ? 16 : kind == 'Q' ? 8 : kind == 'B' ? 2 : 0;
      // When "#" is followed by any other letter, the read is a no-match and the "#" stays
      // consumed.
      if (!base) return kNoMatch;
      keep();
      size_t digits = 0;
      while (more(&s)) {
        // A non-digit maps to 99. The letters A to F map to 10 to 15, so an 'F' ends a #Q number.
        const int d = std::isdigit(b)    ? b - '0'
                      : std::isxdigit(b) ? std::toupper(b) - 'A' + 10
                                         : 99;
        if (d >= static_cast<int>(base)) break;
        whole = whole * base + static_cast<unsigned>(d);
        keep();
        ++digits;
      }
      if (s < 0) return s;
      if (!digits) return kNoMatch;
    } else {
      if (s < 0) return s;
      if (s != VI_SUCCESS) return kNoMatch;
      const char v = c.conversion;
      // x and X read hex, o reads octal, and every other conversion, %i included, reads decimal.
      const unsigned base = v == 'x' || v == 'X' ? 16 : v == 'o' ? 8 : 10;
      if (b == '+' || b == '-') {
        negative = b == '-';
        keep();
      }
      size_t digits = 0;
      auto digitRun = [&](unsigned runBase) {
        while (more(&s)) {
          const int d = std::isdigit(b)    ? b - '0'
                        : std::isxdigit(b) ? std::toupper(b) - 'A' + 10
                                           : 99;
          if (d >= static_cast<int>(runBase)) break;
          keep();
          ++digits;
        }
      };
      digitRun(base);
      // A "0x" or "0X" prefix on a hex read is dropped. After a lone "0", the x is taken and the
      // digits are read afresh, so "0x1F" gives 31 and "0x" alone is a no-match.
      if (base == 16 && digits == 1 && text.back() == '0' && s == VI_SUCCESS && left &&
          (b == 'x' || b == 'X')) {
        keep();
        text.clear();
        digits = 0;
        digitRun(16);
      }
      if (base == 10) {
        // A fraction or an exponent makes the value non-whole, and it is parsed later with
        // strtold. The point may have no digits before it, as in ".5".
        if (s == VI_SUCCESS && left && b == '.') {
          isWhole = false;
          keep();
          digitRun(10);
        }
        if (digits && s == VI_SUCCESS && left && (b == 'e' || b == 'E')) {
          isWhole = false;
          keep();
          if (more(&s) && (b == '+' || b == '-')) keep();
          size_t before = digits;
          digitRun(10);
          // The 'e' and any exponent sign stay consumed from the input.
          if (digits == before) {
            // "1e" without an exponent: the mantissa alone counts.
            while (!text.empty() && !isDigit(text.back()) && text.back() != '.') text.pop_back();
          }
        }
      }
      if (s < 0) return s;
      if (!digits) return kNoMatch;
      if (base != 10) {
        // The sign was kept in text but is skipped here, and negative is applied below. So "-12"
        // parses as 12 and is stored as -12.
        whole = std::strtoull(text.c_str() + (text[0] == '+' || text[0] == '-'), nullptr,
                              static_cast<int>(base));
      } else if (isWhole) {
        whole = std::strtoull(text.c_str() + (text[0] == '+' || text[0] == '-'), nullptr, 10);
      } else {
        real = std::strtold(text.c_str(), nullptr);
      }
    }
    // A suppressed read still consumes the number and reports success.
    if (c.suppressed) return VI_SUCCESS;
    if (isFloatConversion(c.conversion)) {
      if (isWhole) real = static_cast<long double>(whole);
      // A whole value gets its sign here. A non-whole value already has its sign from strtold.
      if (negative && isWhole) real = -real;
      if (c.modifier == 'L') {
        static_cast<long double*>(target)[index] = real;
      } else if (c.modifier == 'l') {
        // l stores a double, while no modifier and h both store a float. Values past the target's
        // range become infinite.
        static_cast<double*>(target)[index] = narrowed<double>(real);
      } else {
        static_cast<float*>(target)[index] = narrowed<float>(real);
      }
      return VI_SUCCESS;
    }
    int64_t value;
    if (isWhole) {
      // 0 - whole wraps in uint64 and casts back to the negative value. The result is then cut to
      // 16 or 32 bits, so 70000 read by %hd stores 4464.
      value = static_cast<int64_t>(negative ? 0 - whole : whole);
    } else {
      // NRf values are rounded to the nearest integer, halves away from zero: "2.5" gives 3 and
      // "-2.5" gives -3. Values out of range saturate at the int64 limits before being cut to the
      // target's size.
      value = std::isfinite(real) && std::fabs(real) < 9.2e18L ? std::llround(real)
              : real < 0                                       ? INT64_MIN
                                                               : INT64_MAX;
    }
    if (c.modifier == 'h') {
      static_cast<int16_t*>(target)[index] = static_cast<int16_t>(value);
    } else {
      static_cast<int32_t*>(target)[index] = static_cast<int32_t>(value);
    }
    return VI_SUCCESS;
  }

  // %c, %s, %[, %t and %T: at most `limit` characters are stored, and a NUL
  // after them except for %c.
  ViStatus text(const Conversion& c, char* target, int64_t limit, bool nulRoom,
                int32_t* widthPointer) {
    // %c reads exactly `limit` bytes (1 by default), skips no space and writes no NUL. %s skips
    // leading space and then stops at the next space. %[ stops at the first byte that is not a
    // member. %t reads to the message's end, and %T to the end or to a newline, which is stored.
    const char v = c.conversion;
    if (v == 'c' && limit < 0) limit = 1;
    bool member[256];
    if (v == '[') parser_.set(c, member);
    if (v == 's') {
      if (ViStatus s = skipSpace(); s != VI_SUCCESS) return s;
    }
    // %t and %T read on to their end whatever fits; the others stop there.
    const bool toEnd = v == 't' || v == 'T';
    int64_t stored = 0, matched = 0;
    ViStatus status = VI_SUCCESS;
    for (;;) {
      if (!toEnd && limit >= 0 && matched >= limit) break;
      uint8_t b;
      status = next(&b);
      if (status != VI_SUCCESS) break;
      if (v == 's' && isSpace(b)) break;
      if (v == '[' && !member[b]) break;
      take();
      ++matched;
      // With %t or %T, bytes past the limit are still taken from the source but are dropped.
      if (!c.suppressed && (limit < 0 || stored < limit)) target[stored++] = static_cast<char>(b);
      if (v == 'T' && b == '\n') break;
    }
    if (status == kNoMatch) status = VI_SUCCESS;
    if (!c.suppressed) {
      // The NUL goes at index `stored`, which is at most `limit`. With a digit width the buffer
      // therefore needs width+1 bytes, as in scanf.
      if (v != 'c' && nulRoom) target[stored] = '\0';
      if (widthPointer) *widthPointer = static_cast<int32_t>(stored);
    }
    if (status < 0) return status;
    // Matching nothing is a no-match, even when the message simply ended.
    return matched ? VI_SUCCESS : kNoMatch;
  }

  // %b and %y into at most `capacity` elements; the rest of the block is read
  // and dropped.
  ViStatus block(const Conversion& c, uint8_t* target, int64_t capacity, int32_t* countPointer) {
    // %b first reads a header: "#", one digit n, then n digits giving the length in bytes. "#0" is
    // indefinite and runs to the message's end. %y has no header and reads exactly `capacity`
    // elements. For "#213" read by %5hb, all 13 bytes are taken and 5 two-byte elements are
    // stored; the sixth pair and the odd last byte are dropped.
    const size_t element = binaryElementSize(c.modifier);
    // With no bound, -1 becomes 0: the block is still read, but nothing is stored.
    if (capacity < 0) capacity = 0;
    uint64_t length = UINT64_MAX;  // bytes to read; UINT64_MAX: up to the message's end
    bool indefinite = false;
    uint8_t b;
    if (c.conversion == 'b') {
      if (ViStatus s = skipSpace(); s != VI_SUCCESS) return s;
      if (ViStatus s = next(&b); s != VI_SUCCESS) return s;
      if (b != '#') return kNoMatch;
      take();
      if (ViStatus s = next(&b); s != VI_SUCCESS) return s;
      if (!isDigit(static_cast<char>(b))) return kNoMatch;
      take();
      const int digits = b - '0';
      indefinite = digits == 0;
      if (!indefinite) {
        length = 0;
        for (int i = 0; i < digits; ++i) {
          if (ViStatus s = next(&b); s != VI_SUCCESS) return s;
          if (!isDigit(static_cast<char>(b))) return kNoMatch;
          take();
          length = length * 10 + static_cast<uint64_t>(b - '0');
        }
      }
    } else {
      length = static_cast<uint64_t>(capacity) * element;
    }
    uint8_t bytes[8];
    size_t fill = 0;
    int64_t stored = 0;
    ViStatus status = VI_SUCCESS;
    for (uint64_t i = 0; i < length; ++i) {
      status = next(&b);
      if (status != VI_SUCCESS) break;
      take();
      // A newline that ends the message closes an indefinite block.
      if (indefinite && b == '\n' && source_.atMessageEnd()) break;
      bytes[fill++] = b;
      // Bytes gather into one element before it is reordered from transfer order. An element cut
      // short by the message's end is dropped.
      if (fill == element) {
        if (!c.suppressed && stored < capacity) {
          fromTransferOrder(bytes, element, c.littleEndian, target + stored * element);
          ++stored;
        }
        fill = 0;
      }
    }
    // The count pointer receives the number of elements stored, not the number of bytes read.
    if (countPointer && !c.suppressed) *countPointer = static_cast<int32_t>(stored);
    if (status < 0) return status;
    // A block cut short by the message's end still counts as success.
    return VI_SUCCESS;
  }

  FormatSource& source_;
  const char* format_;
  Parser parser_;
  va_list* args_;
  uint64_t consumed_ = 0;
};

// Instruments write and read numbers with a decimal point whatever the
// application's locale says: the C library's conversions run in the "C"
// locale for the call's thread.
class CNumbers {
 public:
  // The "C" locale object is created once per process and kept. If its creation fails, the
  // thread's locale stays as it is. uselocale affects only the calling thread, and the destructor
  // puts back whatever was in force before, which may be LC_GLOBAL_LOCALE.
  CNumbers() {
    static const locale_t c = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
    if (c) previous_ = uselocale(c);
  }
  ~CNumbers() {
    if (previous_) uselocale(previous_);
  }
  CNumbers(const CNumbers&) = delete;
  CNumbers& operator=(const CNumbers&) = delete;

 private:
  locale_t previous_ = static_cast<locale_t>(0);
};

}  // namespace

ViStatus formatWrite(FormatSink& sink, const char* format, va_list* args) {
  if (!format || !args) return VI_ERROR_INV_FMT;
  if (ViStatus s = checkFormat(format, false); s != VI_SUCCESS) return s;
  // The locale guard is declared after the check, so a refused format never touches the thread's
  // locale. The locale is restored when the function returns.
  CNumbers numbers;
  return Writer(sink, format, args).run();
}

ViStatus formatRead(FormatSource& source, const char* format, va_list* args) {
  if (!format || !args) return VI_ERROR_INV_FMT;
  if (ViStatus s = checkFormat(format, true); s != VI_SUCCESS) return s;
  // These are the same steps as formatWrite, using the read grammar and a Reader.
  CNumbers numbers;
  return Reader(source, format, args).run();
}

}  // namespace cvmsg
