/*
 * Parses a resource name into its "::"-separated tokens, interface type text, board number,
 * interface name and class. It then checks that the number of parameters fits the interface and
 * class, and produces canonical and alternate spellings of the name. parse must come first: it
 * clears the object, fills the tokens, builds the canonical name to decide validity, and on any
 * failure clears again so that queries answer as they did before a parse. The canonical and
 * alternate names are built on first request and cached until the next clear. Configuration
 * queries look up the interface name in a given store or in one created on demand, and the PXI
 * naming style is read once per process and shared by all objects.
 */
#include "rsrc/IoParms.h"

#include <strings.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "config/OrsaInfo.h"
#include "os/Log.h"
#include "rsrc/PlaybackRecord.h"
#include "visa.h"

namespace {

// This is the code used for the RSIB interface type in kIntfTypes and in the class checks below.
constexpr ViUInt16 kIntfRsib = 0x800E;
// split refuses a name with more than this many tokens before the last one, so at most nine tokens
// come from the text.
constexpr int kMaxTokensBeforeLast = 8;

struct IntfTypeName {
  const char* name;
  ViUInt16 code;
};
// getIntfType compares exactly with the text before the interface token's first digit, so
// "GPIB-VXI0" gives "GPIB-VXI", not "GPIB".
constexpr IntfTypeName kIntfTypes[] = {
    {"GPIB", VI_INTF_GPIB}, {"VXI", VI_INTF_VXI}, {"GPIB-VXI", VI_INTF_GPIB_VXI},
    {"ASRL", VI_INTF_ASRL}, {"PXI", VI_INTF_PXI}, {"TCPIP", VI_INTF_TCPIP},
    {"USB", VI_INTF_USB},   {"RSIB", kIntfRsib},
};

// Recognised in this order.
constexpr const char* kClasses[] = {"INSTR", "MEMACC", "INTFC", "BACKPLANE", "SOCKET", "SERVANT"};

// -1 until read; then 0 or 1 for the rest of the process.
std::atomic<int> legacyPxiSetting{-1};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
// Handles ASCII letters only and does not depend on the locale.
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// A null pointer gives an empty string.
std::string upperCopy(const char* text) {
  std::string out(text ? text : "");
  for (char& c : out) c = upper(c);
  return out;
}

// Hex letters count in either case; callers limit the digit to their own base.
int hexDigit(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads digits of `base` from `*text`, advancing it. No digit, or a value past
// 32 bits, gives kNotANumber.
uint32_t readNumber(const char** text, int base) {
  uint64_t value = 0;
  const char* p = *text;
  bool any = false;
  // Stops at the first character that is not a digit of base and leaves *text there: "12ab" in
  // base 10 reads 12 and stops at "ab".
  for (int d; (d = hexDigit(*p)) >= 0 && d < base; ++p) {
    any = true;
    value = value * base + d;
    if (value > 0xFFFFFFFFu) value = 0x100000000u;  // stays too big, no wrap
  }
  *text = p;
  // Exactly 0xFFFFFFFF is refused as well, not only values past 32 bits.
  return any && value < 0xFFFFFFFFu ? static_cast<uint32_t>(value) : IoParms::kNotANumber;
}

// "<bus>-<device>" or "<bus>-<device>.<function>" and nothing else.
bool readBusDevFunc(const char* text, uint32_t* bus, uint32_t* device, uint32_t* function) {
  *bus = readNumber(&text, 10);
  // Each number is decimal and may have leading zeros, so "3-04.0" gives 3, 4 and 0.
  if (*bus == IoParms::kNotANumber || *text++ != '-') return false;
  *device = readNumber(&text, 10);
  if (*device == IoParms::kNotANumber) return false;
  *function = 0;
  if (*text == '.') {
    ++text;
    *function = readNumber(&text, 10);
    if (*function == IoParms::kNotANumber) return false;
  }
  // Any text after the numbers fails, so "3-4x" and "3-4.1.2" are refused; a missing function is
  // 0.
  return *text == 0;
}

// Copies length bytes plus a NUL into a new array and sets *size to length + 1. On allocation
// failure it returns null and leaves *size alone.
char* newString(const char* text, size_t length, uint32_t* size) {
  char* copy = new (std::nothrow) char[length + 1];
  if (!copy) return nullptr;
  std::memcpy(copy, text, length);
  copy[length] = 0;
  *size = static_cast<uint32_t>(length + 1);
  return copy;
}

// With no usable buffer, returns name itself. Otherwise it copies at most size - 1 characters and
// terminates them, so a 15-character name copied into a size of 8 keeps its first 7.
const char* copyOut(const char* name, char* buffer, int size) {
  if (!buffer || size < 1) return name;
  size_t n = std::strlen(name);
  if (n > static_cast<size_t>(size - 1)) n = size - 1;
  std::memcpy(buffer, name, n);
  buffer[n] = 0;
  return buffer;
}

}  // namespace

// Before any parse, the object reports an invalid name.
IoParms::IoParms() : lastError(VI_ERROR_INV_RSRC_NAME) {}

IoParms::~IoParms() { clear(); }

// Frees every owned array and resets counts and names. givenStore and config are kept, so a later
// parse without a store uses the one given earlier.
void IoParms::clear() {
  for (int i = 0; i < kMaxTokens; ++i) {
    delete[] tokens[i];
    tokens[i] = nullptr;
    tokenSizes[i] = 0;
  }
  count = 0;
  delete[] rsrcString;
  rsrcString = nullptr;
  rsrcStringSize = 0;
  delete[] canonicalName;
  canonicalName = nullptr;
  canonicalNameSize = 0;
  delete[] alternateName;
  alternateName = nullptr;
  alternateNameSize = 0;
  delete[] intfTypeStr;
  intfTypeStr = nullptr;
  intfTypeStrSize = 0;
  // rsrcClassStr is a fixed array, so it is emptied rather than freed.
  rsrcClassStr[0] = 0;
  rsrcClassStrSize = 0;
  boardNumber = 0;
  intfName[0] = 0;
}

// count advances only when a token was stored, so every entry below count holds a string.
bool IoParms::appendToken(const char* text, size_t length) {
  if (count >= kMaxTokens) return false;
  tokens[count] = newString(text, length, &tokenSizes[count]);
  if (!tokens[count]) return false;
  ++count;
  return true;
}

// Cuts text into tokens at each "::" outside brackets: "TCPIP0::[x::y]::INSTR" gives TCPIP0,
// [x::y] and INSTR. An empty token, as from a leading, doubled or trailing "::", makes the name
// invalid.
ViStatus IoParms::split(const char* text, size_t length, const char* given, bool* allocLogged) {
  const char* end = text + length;
  const char* tokenStart = text;
  const char* p = text;
  while (p < end) {
    if (*p == '[') {
      // A bracketed part (an IPv6 host) is one piece: "::" inside does not
      // split. One left open would swallow the rest of the name.
      const void* close = std::memchr(p + 1, ']', end - (p + 1));
      if (!close) return VI_ERROR_INV_RSRC_NAME;
      p = static_cast<const char*>(close) + 1;
      continue;
    }
    if (p + 1 < end && p[0] == ':' && p[1] == ':') {
      if (p == tokenStart) return VI_ERROR_INV_RSRC_NAME;
      if (!appendToken(tokenStart, p - tokenStart)) {
        *allocLogged = true;
        return errLog(VI_ERROR_ALLOC, "IoParms::parse: parsing '%s': unable to 'new' char[]",
                      given);
      }
      // The token is checked after it is stored, and parse's clear frees it on the failure path.
      // allocLogged stops parse from logging this failure a second time.
      if (count > kMaxTokensBeforeLast) {
        *allocLogged = true;
        errLog(VI_ERROR_ALLOC, "IoParms::parse: parsing '%s': more that %d parameters", given,
               kMaxTokens);
        return VI_ERROR_INV_RSRC_NAME;
      }
      p += 2;
      tokenStart = p;
      continue;
    }
    ++p;
  }
  // An empty name, or one ending in "::", leaves no last token.
  if (tokenStart == end) return VI_ERROR_INV_RSRC_NAME;
  // A lone ':' at the end would join the "::" that the canonical name puts
  // after this token, and that name would split differently.
  if (end[-1] == ':') return VI_ERROR_INV_RSRC_NAME;
  if (!appendToken(tokenStart, end - tokenStart)) {
    *allocLogged = true;
    return errLog(VI_ERROR_ALLOC, "IoParms::parse: parsing '%s': unable to 'new' char[]", given);
  }
  return VI_SUCCESS;
}

// A null given parses as the empty name. A non-null store replaces the store used for later
// configuration queries.
ViStatus IoParms::parse(const char* given, bool logErrors, cvconfig::IOrsaBase* store) {
  clear();
  if (store) givenStore = store;
  if (!given) given = "";
  bool allocLogged = false;
  ViStatus status = VI_SUCCESS;

  const char* text = given;
  while (*text == ' ') ++text;
  // Only spaces are trimmed at either end, so "  GPIB0::7  " leaves "GPIB0::7" while tabs would
  // stay.
  size_t length = std::strlen(text);
  while (length > 0 && text[length - 1] == ' ') --length;
  // rsrcString keeps the trimmed text as written; only the tokens are upper-cased later.
  rsrcString = newString(text, length, &rsrcStringSize);
  if (!rsrcString) {
    allocLogged = true;
    status =
        errLog(VI_ERROR_ALLOC, "IoParms::parse: parsing '%s': unable to 'new' rsrcString", given);
  }
  if (status == VI_SUCCESS) status = split(text, length, given, &allocLogged);

  if (status == VI_SUCCESS) {
    char* intf = tokens[0];
    // The interface token is upper-cased in place, so "gpib0" and "GPIB0" give one interface name.
    for (char* c = intf; *c; ++c) *c = upper(*c);
    const char* digit = intf;
    while (*digit && !isDigit(*digit)) ++digit;
    // The type is everything before the first digit: "GPIB-VXI0" gives "GPIB-VXI", and a token
    // with no digit gives the whole token.
    size_t typeLength = digit - intf;
    intfTypeStr = newString(intf, typeLength, &intfTypeStrSize);
    if (!intfTypeStr) {
      allocLogged = true;
      status =
          errLog(VI_ERROR_ALLOC,
                 "IoParms::parse: parsing '%s': unable to 'new' char[] for intfTypeStr", given);
    } else if (!*digit) {
      // "GPIB" means "GPIB0".
      std::string withBoard = std::string(intf) + "0";
      // newString updates tokenSizes[0] for the longer token, and the old token is freed only
      // after the copy succeeds.
      char* replaced = newString(withBoard.data(), withBoard.size(), &tokenSizes[0]);
      if (!replaced) {
        allocLogged = true;
        status = errLog(VI_ERROR_ALLOC,
                        "IoParms::parse: parsing '%s': unable to 'new' char[] for intfName", given);
      } else {
        delete[] tokens[0];
        tokens[0] = replaced;
      }
    }
  }

  if (status == VI_SUCCESS) {
    // intfTypeStrSize counts the NUL, so this points just past the type text: for "ASRL10", at
    // "10". Text after the digits is not checked, so "GPIB1X" gives board 1 and keeps "GPIB1X" as
    // the interface name.
    const char* digits = tokens[0] + intfTypeStrSize - 1;
    boardNumber = readNumber(&digits, 10);
    // An interface name that cannot be kept whole, or a board number past 32
    // bits, would name some other interface.
    if (boardNumber == kNotANumber || std::strlen(tokens[0]) >= sizeof intfName) {
      status = VI_ERROR_INV_RSRC_NAME;
    } else if (usePxiLegacyInstrName() && std::strncmp(tokens[0], "PXI", 3) == 0) {
      // In the legacy form the digits after "PXI" are a bus number.
      std::strcpy(intfName, "PXI0");
      boardNumber = 0;
    } else {
      std::strcpy(intfName, tokens[0]);
    }
  }

  if (status == VI_SUCCESS) {
    bool classFound = false;
    // A single token has no class of its own; INSTR is appended below, so "ASRL1" becomes
    // ASRL1::INSTR.
    if (count >= 2) {
      std::string last = upperCopy(tokens[count - 1]);
      // A last token too long for rsrcClassStr cannot be a class and stays a parameter.
      if (last.size() < sizeof rsrcClassStr) {
        for (const char* cls : kClasses) classFound = classFound || last == cls;
      }
      // The four-token USB form ends in a serial number, whatever it reads.
      if (classFound && !(getIntfType() == VI_INTF_USB && count == 4)) {
        // The class token is rewritten upper-case in place, and at the same length it fits. For
        // USB, "USB0::0x1234::0x5678::INSTR" keeps INSTR as the serial number and gets a fifth
        // token, INSTR, as its class.
        std::memcpy(tokens[count - 1], last.c_str(), last.size() + 1);
        std::strcpy(rsrcClassStr, last.c_str());
      } else {
        classFound = false;
      }
    }
    if (!classFound) {
      std::strcpy(rsrcClassStr, "INSTR");
      // A missing class means INSTR, and it is added as a token so that getRsrcClass and the
      // parameter count see it: "GPIB0::7" becomes three tokens with p equal to 1.
      if (!appendToken("INSTR", 5)) {
        allocLogged = true;
        status = errLog(VI_ERROR_ALLOC,
                        "IoParms::parse: parsing '%s': unable to 'new' char[] for 'INSTR' element",
                        given);
      }
    }
    // This is the size of the array, not of the class text.
    rsrcClassStrSize = sizeof rsrcClassStr;
  }

  // A name may split cleanly and still have the wrong number of parameters for its class, as
  // "ASRL1::5::INSTR" does.
  if (status == VI_SUCCESS && !paramCountValid()) status = VI_ERROR_INV_RSRC_NAME;
  // Whatever went wrong, the caller is told the name is invalid; an
  // allocation failure has been logged as such already.
  if (status != VI_SUCCESS || !*getCanonicalName()) status = VI_ERROR_INV_RSRC_NAME;

  // By here, status also reflects the canonical name: a name whose canonical form could not be
  // built, for example because formatName ran out of room, fails the parse.
  lastError = status;
  if (status < VI_SUCCESS) {
    // Queries on a failed parse answer as on an unparsed object.
    clear();
    // allocLogged prevents a second message for a failure that was already logged, and a name
    // spelt badRsrcName, in any case, is not logged here.
    if (logErrors && !allocLogged && strcasecmp(given, "badRsrcName") != 0) {
      errLog(status, "IoParms::parse('%s') returned an error.", given);
    }
  }
  return status;
}

// p is the number of tokens between the interface token and the class:
// "TCPIP0::host::inst0::INSTR" has four tokens, so p is 2, which TCPIP INSTR accepts. Any type not
// listed, including 0 for an unknown interface text, is refused.
bool IoParms::paramCountValid() const {
  int p = count - 2;
  ViUInt16 type = getIntfType();
  auto cls = [this](const char* name) { return std::strcmp(rsrcClassStr, name) == 0; };
  bool vxi = type == VI_INTF_VXI || type == VI_INTF_GPIB_VXI;
  if (cls("INSTR")) {
    switch (type) {
      case VI_INTF_GPIB:
      case VI_INTF_TCPIP:
      case kIntfRsib:
        return p == 1 || p == 2;
      case VI_INTF_VXI:
      case VI_INTF_GPIB_VXI:
        return p == 1;
      case VI_INTF_ASRL:
        return p == 0;
      case VI_INTF_PXI:
        return p >= 1 && p <= 3;
      case VI_INTF_USB:
        return p == 3 || p == 4;
      default:
        return false;
    }
  }
  if (cls("MEMACC")) return (vxi || type == VI_INTF_PXI) && p == 0;
  if (cls("INTFC")) {
    if (type == VI_INTF_GPIB) return p == 0;
    return (type == VI_INTF_TCPIP || type == kIntfRsib) && (p == 0 || p == 2);
  }
  if (cls("BACKPLANE")) return (vxi && (p == 0 || p == 1)) || (type == VI_INTF_PXI && p == 1);
  if (cls("SOCKET")) return type == VI_INTF_TCPIP && p == 2;
  if (cls("SERVANT")) {
    if (type == VI_INTF_GPIB || type == VI_INTF_VXI) return p == 0;
    return type == VI_INTF_TCPIP && (p == 0 || p == 1);
  }
  return false;
}

// out must hold kNameSize bytes. Output that would be cut short, or a formatting error, leaves out
// empty and returns false, so a truncated name is not kept.
bool IoParms::formatName(char* out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(out, kNameSize, format, args);
  va_end(args);
  if (n < 0 || n >= kNameSize) {
    out[0] = 0;
    return false;
  }
  return true;
}

// Numbers are printed unsigned: a parameter is a 32-bit unsigned value, and a
// name printed with a sign would not parse again.
void IoParms::makeCanonical(char* out) {
  // out stays empty unless one of the cases below matches, and an empty result makes parse fail.
  out[0] = 0;
  const ViUInt16 type = getIntfType();
  const int p = getpCount();
  const char* I = intfName;
  const char* C = rsrcClassStr;
  auto cls = [C](const char* name) { return std::strcmp(C, name) == 0; };
  auto T = [this](int i) { return tokens[i]; };
  auto v = [this](int i) { return getValue(i); };
  switch (type) {
    case VI_INTF_GPIB:
      // v(1) is getValue's number, so an address written "07" or "0x7" prints as 7.
      if (cls("INSTR") && p == 1 && isNumeric(1)) {
        formatName(out, "%s::%u::%s", I, v(1), C);
      } else if (cls("INSTR") && p == 2 && isNumeric(1) && isNumeric(2)) {
        formatName(out, "%s::%u::%u::%s", I, v(1), v(2), C);
      } else if ((cls("INTFC") || cls("SERVANT")) && p == 0) {
        formatName(out, "%s::%s", I, C);
      }
      break;
    case VI_INTF_VXI:
    case VI_INTF_GPIB_VXI:
      if ((cls("INSTR") || cls("BACKPLANE")) && p == 1 && isNumeric(1)) {
        formatName(out, "%s::%u::%s", I, v(1), C);
      } else if ((cls("BACKPLANE") || cls("MEMACC")) && p == 0) {
        formatName(out, "%s::%s", I, C);
      } else if (type == VI_INTF_VXI && cls("SERVANT") && p == 0) {
        formatName(out, "%s::%s", I, C);
      }
      break;
    case VI_INTF_ASRL:
      if (cls("INSTR") && p == 0) formatName(out, "%s::%s", I, C);
      break;
    case VI_INTF_PXI:
      if (cls("INSTR")) {
        if (usePxiLegacyInstrName())
          makePxiLegacy(out);
        else
          makePxiBusDevFunc(out);
      } else if (cls("MEMACC") && p == 0) {
        formatName(out, "%s::%s", I, C);
      } else if (cls("BACKPLANE") && p == 1 && isNumeric(1)) {
        formatName(out, "%s::%u::%s", I, v(1), C);
      }
      break;
    case VI_INTF_TCPIP:
      if (cls("INSTR") && p == 1) {
        // A TCPIP instrument given only a host gets the device name inst0: "TCPIP0::host::INSTR"
        // becomes "TCPIP0::host::inst0::INSTR". Host and device text keep their case.
        formatName(out, "%s::%s::%s::%s", I, T(1), "inst0", C);
      } else if ((cls("INSTR") || cls("INTFC")) && p == 2) {
        formatName(out, "%s::%s::%s::%s", I, T(1), T(2), C);
      } else if (cls("SERVANT") && p == 0) {
        formatName(out, "%s::%s::%s", I, "inst0", C);
      } else if (cls("SERVANT") && p == 1) {
        formatName(out, "%s::%s::%s", I, T(1), C);
      } else if (cls("SOCKET") && p == 2 && isNumeric(2)) {
        formatName(out, "%s::%s::%u::%s", I, T(1), v(2), C);
      } else if (cls("INTFC") && p == 0) {
        formatName(out, "%s::%s", I, C);
      }
      break;
    case VI_INTF_USB:
      if (cls("INSTR") && isNumeric(1) && isNumeric(2)) {
        if (p == 3) {
          // VID and PID print as four upper-case hex digits, and a missing interface number as 0:
          // "USB0::4660::22136::SN1::INSTR" becomes "USB0::0x1234::0x5678::SN1::0::INSTR".
          formatName(out, "%s::0x%04X::0x%04X::%s::%u::%s", I, v(1), v(2), T(3), 0u, C);
        } else if (p == 4 && isNumeric(4)) {
          formatName(out, "%s::0x%04X::0x%04X::%s::%u::%s", I, v(1), v(2), T(3), v(4), C);
        }
      }
      break;
    case kIntfRsib:
      if (cls("INSTR") && p == 1) {
        // Unlike TCPIP, RSIB adds no device name.
        formatName(out, "%s::%s::%s", I, T(1), C);
      } else if (cls("INSTR") && p == 2 && isNumeric(2)) {
        formatName(out, "%s::%s::%u::%s", I, T(1), v(2), C);
      }
      break;
    default:
      break;
  }
}

// Only INSTR names have an alternate. PXI gets whichever form the canonical name does not use, USB
// gets VID and PID in decimal, and every other name gets an empty string.
void IoParms::makeAlternate(char* out) {
  out[0] = 0;
  const ViUInt16 type = getIntfType();
  const int p = getpCount();
  if (std::strcmp(rsrcClassStr, "INSTR") != 0) return;
  if (type == VI_INTF_PXI) {
    if (usePxiLegacyInstrName())
      makePxiBusDevFunc(out);
    else
      makePxiLegacy(out);
  } else if (type == VI_INTF_USB && isNumeric(1) && isNumeric(2)) {
    if (p == 3) {
      // The USB example above becomes "USB0::4660::22136::SN1::0::INSTR" here.
      formatName(out, "%s::%u::%u::%s::%u::%s", intfName, getValue(1), getValue(2), tokens[3], 0u,
                 rsrcClassStr);
    } else if (p == 4 && isNumeric(4)) {
      formatName(out, "%s::%u::%u::%s::%u::%s", intfName, getValue(1), getValue(2), tokens[3],
                 getValue(4), rsrcClassStr);
    }
  }
}

// The chassis form (PXI0::CHASSIS1::SLOT3::INSTR) is spelt the same both ways.
bool IoParms::makePxiChassis(char* out) {
  // With two parameters the function part defaults to FUNC0, so "PXI0::chassis1::slot3::INSTR"
  // gives "PXI0::CHASSIS1::SLOT3::FUNC0::INSTR". A result too long for kNameSize leaves out empty.
  const int p = getpCount();
  std::string t1 = upperCopy(tokens[1]);
  std::string t2 = upperCopy(tokens[2]);
  std::string t3 = p == 3 ? upperCopy(tokens[3]) : std::string("FUNC0");
  return formatName(out, "%s::%s::%s::%s::%s", intfName, t1.c_str(), t2.c_str(), t3.c_str(),
                    rsrcClassStr);
}

// Builds the PXI<bus>::<device>::<function>::INSTR form from numeric parameters or from a
// bus-device.function text. "PXI3::5::INSTR" gives "PXI3::5::0::INSTR", and "PXI0::3-5.1::INSTR"
// gives "PXI3::5::1::INSTR". Non-numeric names with more parameters go to makePxiChassis, and
// other shapes leave out empty.
void IoParms::makePxiLegacy(char* out) {
  out[0] = 0;
  const int p = getpCount();
  if (count == 0 || getIntfType() != VI_INTF_PXI || std::strcmp(rsrcClassStr, "INSTR") != 0 ||
      p < 1) {
    return;
  }
  const char* digits = tokens[0] + intfTypeStrSize - 1;
  const uint32_t bus = readNumber(&digits, 10);  // the interface token's number, not boardNumber
  if (isNumeric(1)) {
    if (p == 1) {
      formatName(out, "%s%u::%u::%u::%s", intfTypeStr, bus, getValue(1), 0u, rsrcClassStr);
    } else if (p == 2 && isNumeric(2)) {
      formatName(out, "%s%u::%u::%u::%s", intfTypeStr, bus, getValue(1), getValue(2), rsrcClassStr);
    }
  } else if (p == 1) {
    uint32_t b, device, function;
    if (readBusDevFunc(tokens[1], &b, &device, &function)) {
      formatName(out, "%s%u::%u::%u::%s", intfTypeStr, b, device, function, rsrcClassStr);
    }
  } else {
    makePxiChassis(out);
  }
}

// Builds the bus-device.function form: "PXI3::5::INSTR" gives "PXI0::3-5.0::INSTR". The numeric
// form always writes interface number 0, while a bus-device text keeps intfName, which parse sets
// to PXI0 only in legacy mode.
void IoParms::makePxiBusDevFunc(char* out) {
  out[0] = 0;
  const int p = getpCount();
  if (count == 0 || getIntfType() != VI_INTF_PXI || std::strcmp(rsrcClassStr, "INSTR") != 0 ||
      p < 1) {
    return;
  }
  const char* digits = tokens[0] + intfTypeStrSize - 1;
  const uint32_t bus = readNumber(&digits, 10);
  if (isNumeric(1)) {
    if (p == 1) {
      formatName(out, "%s%u::%u-%u.%u::%s", intfTypeStr, 0u, bus, getValue(1), 0u, rsrcClassStr);
    } else if (p == 2 && isNumeric(2)) {
      formatName(out, "%s%u::%u-%u.%u::%s", intfTypeStr, 0u, bus, getValue(1), getValue(2),
                 rsrcClassStr);
    }
  } else if (p == 1) {
    // Only a real bus-device[.function] text, and its numbers written plainly:
    // "3-04" and "3-4.0" are one instrument, so they must be one name (one
    // resource, one lock block).
    uint32_t b, device, function;
    if (readBusDevFunc(tokens[1], &b, &device, &function)) {
      formatName(out, "%s::%u-%u.%u::%s", intfName, b, device, function, rsrcClassStr);
    }
  } else {
    makePxiChassis(out);
  }
}

// Either spelling can be requested whatever the configured style. It is built fresh on each call,
// not cached, and copied into buffer, truncated to size - 1.
char* IoParms::makePxiLegacyName(char* buffer, int size) {
  if (!buffer || size < 1) return buffer;
  char name[kNameSize];
  makePxiLegacy(name);
  copyOut(name, buffer, size);
  return buffer;
}

char* IoParms::makePxiBusDevFuncName(char* buffer, int size) {
  if (!buffer || size < 1) return buffer;
  char name[kNameSize];
  makePxiBusDevFunc(name);
  copyOut(name, buffer, size);
  return buffer;
}

// Builds the name with make on first use after a parse and keeps it until clear; an unparsed
// object gives "". If the cache cannot be allocated the result is "", and the next call tries
// again. With no buffer, the cache pointer itself is returned, valid until the next parse or
// clear.
const char* IoParms::cachedName(char*& cache, uint32_t& cacheSize, void (IoParms::*make)(char*),
                                char* buffer, int size) {
  const char* name = "";
  if (count > 0) {
    if (!cache) {
      cache = new (std::nothrow) char[kNameSize];
      if (cache) {
        cacheSize = kNameSize;
        (this->*make)(cache);
      }
    }
    if (cache) name = cache;
  }
  return copyOut(name, buffer, size);
}

const char* IoParms::getCanonicalName(char* buffer, int size) {
  return cachedName(canonicalName, canonicalNameSize, &IoParms::makeCanonical, buffer, size);
}

const char* IoParms::getAlternateName(char* buffer, int size) {
  return cachedName(alternateName, alternateNameSize, &IoParms::makeAlternate, buffer, size);
}

// Returns 0 before a parse or when the type text is not in kIntfTypes, as for "FOO0".
ViUInt16 IoParms::getIntfType() const {
  if (!intfTypeStr) return 0;
  for (const IntfTypeName& t : kIntfTypes) {
    if (std::strcmp(intfTypeStr, t.name) == 0) return t.code;
  }
  return 0;
}

// Returns the last token, which parse made the class; for a four-token USB name that is the
// appended INSTR, not the serial number.
const char* IoParms::getRsrcClass() const { return count > 0 ? tokens[count - 1] : nullptr; }

const char* IoParms::getString(int i) const { return i >= 0 && i < count ? tokens[i] : nullptr; }

// The class token is never a number. For the interface token, the value is the digits after the
// type text, so "ASRL10" gives 10 and a token with no digits gives 0. Other tokens are decimal, or
// hex after 0x, and must be all digits: "0x1A" gives 26, "011" gives 11, and "12ab" gives
// kNotANumber.
uint32_t IoParms::getValue(int i) const {
  if (i < 0 || i >= count - 1) return kNotANumber;
  const char* text = tokens[i];
  if (i == 0) {
    while (*text && !isDigit(*text)) ++text;
    if (!*text) return 0;
    return readNumber(&text, 10);  // trailing text is ignored
  }
  int base = 10;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text += 2;
  }
  uint32_t value = readNumber(&text, base);
  return *text ? kNotANumber : value;
}

// Looks intfName up among the store's children and returns the child only if its record type is
// Interface, compared without case. A store given to parse takes precedence; otherwise an
// OrsaConfig is created once and kept across parses. An unparsed object, an absent store or a
// missing child gives null.
cvconfig::IOrsaBase* IoParms::configuredInterface() {
  if (!intfName[0]) return nullptr;
  if (!givenStore && !config) config = std::make_unique<cvconfig::OrsaConfig>();
  cvconfig::IOrsaBase* store = givenStore ? givenStore : config->getStore();
  if (!store) return nullptr;
  cvconfig::IOrsaBase::ChildMap::iterator position;
  int found = 0;
  store->findChild(&position, intfName, &found);
  if (!found || !position->second) return nullptr;
  if (!cvconfig::equalsNoCase(position->second->recordType, "Interface")) return nullptr;
  return position->second;
}

// During playback the name is "<playback>" and configuration is not consulted. Otherwise it is
// LANName, falling back to Name, and empty when neither is set or the interface is not configured.
char* IoParms::getBriskIntfName(char* buffer, int size) {
  if (!buffer || size < 1) return buffer;
  buffer[0] = 0;
  if (playbackActiveForThisProcess()) {
    copyOut("<playback>", buffer, size);
    return buffer;
  }
  cvconfig::IOrsaBase* intf = configuredInterface();
  if (!intf) return buffer;
  intf->getString("LANName", buffer, size, "");
  if (!buffer[0]) intf->getString("Name", buffer, size, "");
  return buffer;
}

char* IoParms::getIntfValue(const char* valueName, char* buffer, int size) {
  if (!buffer || size < 1) return buffer;
  buffer[0] = 0;
  // A null valueName gives an empty string without looking anything up.
  cvconfig::IOrsaBase* intf = valueName ? configuredInterface() : nullptr;
  if (intf) intf->getString(valueName, buffer, static_cast<size_t>(size), "");
  return buffer;
}

int IoParms::isExportEnabled() {
  cvconfig::IOrsaBase* intf = configuredInterface();
  // Export is off unless the configured interface sets EnableExport.
  return intf ? intf->getBool("EnableExport", 0) : 0;
}

// The setting is read once from the registry data source and defaults to the legacy form when the
// value is absent. Threads that both find -1 each read it before either one stores.
bool IoParms::usePxiLegacyInstrName() {
  int setting = legacyPxiSetting.load(std::memory_order_relaxed);
  if (setting < 0) {
    cvconfig::OrsaInfo info(cvconfig::RegistryDataSource);
    setting = info.getBool("UseLegacyPxiInstrFormat", 1) != 0 ? 1 : 0;
    legacyPxiSetting.store(setting, std::memory_order_relaxed);
  }
  return setting != 0;
}

// A negative setting returns to the unread state, so the next call reads configuration again; any
// other value is stored as 0 or 1. Names already cached are not rebuilt.
void setPxiLegacySettingForTesting(int setting) {
  legacyPxiSetting.store(setting < 0 ? -1 : setting != 0);
}
