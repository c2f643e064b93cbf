// VISA constants to their display names, for the debug dump, the trace and
// the interface drivers. Each looks the value up in one display table and
// returns the table's fallback text for a value it does not know. Results are
// static text or the caller's buffer; safe from any thread.
#pragma once

#include "core/Export.h"
#include "visatype.h"

CVVISA_CLASS_EXPORT const char* accessPrivToString(ViUInt32 value);
CVVISA_CLASS_EXPORT const char* bufModeToString(ViUInt32 value);
CVVISA_CLASS_EXPORT const char* byteOrderToString(ViUInt32 value);
CVVISA_CLASS_EXPORT const char* ioProtToString(ViUInt32 value);
CVVISA_CLASS_EXPORT const char* memSpaceToString(ViUInt32 value);
CVVISA_CLASS_EXPORT const char* tmoUnitToString(ViUInt32 value);
CVVISA_CLASS_EXPORT const char* trigIdToString(ViInt16 value);
CVVISA_CLASS_EXPORT const char* viBoolToString(ViUInt32 value);
CVVISA_CLASS_EXPORT const char* winAccessToString(ViUInt32 value);

// The timeout's name (VI_TMO_INFINITE, VI_TMO_IMMEDIATE). Without a buffer
// (null, or size below 1) the name or null; with one, the name or the value
// in decimal, copied into it (cut to fit) and the buffer returned.
CVVISA_CLASS_EXPORT const char* tmoToString(ViUInt32 timeout, char* buffer, ViInt32 size);
// A termination character as text: 'A', '\n', '\r', or '.' (0x%x) for any
// other. Null without a buffer; else the buffer.
CVVISA_CLASS_EXPORT const char* termCharToString(char character, char* buffer, ViInt32 size);

// VI_WIDTH_8 ... VI_WIDTH_64 in bits and in bytes; 0 for anything else.
CVVISA_CLASS_EXPORT ViInt32 bitWidth(ViUInt32 width);
CVVISA_CLASS_EXPORT ViInt32 byteWidth(ViUInt32 width);
