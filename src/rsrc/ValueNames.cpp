/*
 * Maps VISA constants to display text through lookupDisplayName, one display table per kind. The
 * plain converters pass true and get the table's fallback text for unknown values, as the tests
 * show. tmoToString passes false, treats an empty result as having no name and then prints the
 * number itself. termCharToString and the width functions need no table.
 */
#include "rsrc/ValueNames.h"

#include <cstdio>

#include "rsrc/NameTables.h"
#include "visa.h"

const char* accessPrivToString(ViUInt32 value) {
  return lookupDisplayName(value, kDisplayAccessPriv, true);
}

const char* bufModeToString(ViUInt32 value) {
  return lookupDisplayName(value, kDisplayBufMode, true);
}

const char* byteOrderToString(ViUInt32 value) {
  return lookupDisplayName(value, kDisplayByteOrder, true);
}

const char* ioProtToString(ViUInt32 value) {
  return lookupDisplayName(value, kDisplayIoProt, true);
}

const char* memSpaceToString(ViUInt32 value) {
  return lookupDisplayName(value, kDisplayMemSpace, true);
}

const char* tmoUnitToString(ViUInt32 value) {
  return lookupDisplayName(value, kDisplayTimeoutUnit, true);
}

// Widened with its sign: the table keeps VI_TRIG_ALL (-2) as its 32-bit pattern.
const char* trigIdToString(ViInt16 value) {
  // For example, 0x7fff widens to 0x00007fff and is not in the table.
  return lookupDisplayName(static_cast<ViUInt32>(static_cast<ViInt32>(value)), kDisplayTrigId,
                           true);
}

const char* viBoolToString(ViUInt32 value) {
  return lookupDisplayName(value, kDisplayBoolean, true);
}

const char* winAccessToString(ViUInt32 value) {
  return lookupDisplayName(value, kDisplayMapAccess, true);
}

const char* tmoToString(ViUInt32 timeout, char* buffer, ViInt32 size) {
  const char* name = lookupDisplayName(timeout, kDisplayTimeout, false);
  // Without a buffer the number cannot be printed, so an unnamed timeout gives null.
  if (!buffer || size < 1) return name[0] ? name : nullptr;
  if (name[0]) {
    // snprintf cuts to fit and always terminates: 2000 in a buffer of size 3 gives "20".
    std::snprintf(buffer, static_cast<size_t>(size), "%s", name);
  } else {
    std::snprintf(buffer, static_cast<size_t>(size), "%ld", static_cast<long>(timeout));
  }
  return buffer;
}

const char* termCharToString(char character, char* buffer, ViInt32 size) {
  if (!buffer || size < 1) return nullptr;
  const size_t room = static_cast<size_t>(size);
  const auto byte = static_cast<unsigned char>(character);
  if (character == '\n') {
    std::snprintf(buffer, room, "'\\n'");
  } else if (character == '\r') {
    std::snprintf(buffer, room, "'\\r'");
  } else if (byte >= 0x20 && byte < 0x7F) {  // printable ASCII, whatever the locale
    std::snprintf(buffer, room, "'%c'", character);
  } else {
    // A char is signed here, so 0x80 shows as 0xffffff80.
    std::snprintf(buffer, room, "'.' (0x%x)",
                  static_cast<unsigned>(static_cast<ViInt32>(static_cast<signed char>(character))));
  }
  return buffer;
}

// Built on byteWidth, so an unknown width is 0 in both units.
ViInt32 bitWidth(ViUInt32 width) { return 8 * byteWidth(width); }

ViInt32 byteWidth(ViUInt32 width) {
  switch (width) {
    case VI_WIDTH_8:
    case VI_WIDTH_16:
    case VI_WIDTH_32:
    case VI_WIDTH_64:
      // The VI_WIDTH values are themselves byte counts (VI_WIDTH_16 gives 2), so the constant is
      // returned as it is.
      return static_cast<ViInt32>(width);
    default:
      return 0;
  }
}
