// The fixed tables between the symbolic names of the VISA interface and
// their numbers: attribute names to identifier and comparison width, and
// value names to numbers, for find expressions; attribute identifiers and
// enumerated values back to names, for the dump and the trace.
//
// Constant data, searched linearly; safe from any thread.
#pragma once

#include "visatype.h"

// An attribute a find expression may compare. `size` is the width in bits of
// a numeric comparison (8, 16, 32), or 0 for a comparison as a string.
struct FindAttrRow {
  const char* name;
  ViAttr id;
  ViUInt32 size;
};

// A symbolic value a find expression may name; negative values are stored
// as 64-bit two's complement.
struct FindValueRow {
  const char* name;
  ViUInt64 value;
};

// Each display table ends with a row whose name is empty, followed by the
// row of its fallback text.
struct DisplayRow {
  ViUInt64 value;
  const char* name;
};

// Both end with a row whose name is null.
extern const FindAttrRow kFindAttrTable[];
extern const FindValueRow kFindValueTable[];

// Exact, case-sensitive; the first row of the name wins. An unknown name is
// VI_ERROR_INV_EXPR, logged.
ViStatus lookupAttribute(const char* name, ViAttr* id, ViUInt32* size);
ViStatus lookupAttributeValue(const char* name, ViUInt64* value);

// Attribute identifiers to names, for the dump and the trace. The four
// pointer-sized attributes appear under the plain name and again under the
// "_64" name with the same identifier; a lookup finds the plain one.
extern const DisplayRow kDisplayAttribute[];

// Enumerated values to names, one table per kind of value. Values are stored
// as their 32-bit pattern, so a negative constant (VI_TRIG_ALL) is found from
// its 32-bit two's complement.
// Some kinds list names that have no defined numbers yet (VI_PICO_SEC, VI_PCI_BUS,
// VI_DMA, ...); those rows are left out, so such tables show only their fallback.
extern const DisplayRow kDisplaySevenEightBitCmp[];  // 7/8-bit compare
extern const DisplayRow kDisplayTransferMech[];      // transfer mechanism
extern const DisplayRow kDisplayCmdrServ[];          // commander/servant
extern const DisplayRow kDisplayAsrlParity[];        // serial parity
extern const DisplayRow kDisplayAsrlStopBits[];      // serial stop bits
extern const DisplayRow kDisplayAsrlFlowCntrl[];     // serial flow control
extern const DisplayRow kDisplayAsrlEnd[];           // serial end mode
extern const DisplayRow kDisplayIntfType[];          // interface type
extern const DisplayRow kDisplayIoProt[];            // I/O protocol
extern const DisplayRow kDisplayFdcMode[];           // fast data channel mode
extern const DisplayRow kDisplayMemSpace[];          // memory space
extern const DisplayRow kDisplayEventMech[];         // event mechanism
extern const DisplayRow kDisplayHandler[];           // handler
extern const DisplayRow kDisplayTrigId[];            // trigger identifier
extern const DisplayRow kDisplayTrigProt[];          // trigger protocol
extern const DisplayRow kDisplayBufMask[];           // buffer mask
extern const DisplayRow kDisplayBufMode[];           // buffer mode
extern const DisplayRow kDisplayMapAccess[];         // map access mode
extern const DisplayRow kDisplayTimeout[];           // timeout
extern const DisplayRow kDisplayTimeoutUnit[];       // timeout unit
extern const DisplayRow kDisplayBoolean[];           // Boolean
extern const DisplayRow kDisplayBusType[];           // bus type
extern const DisplayRow kDisplayReturnMode[];        // return mode
extern const DisplayRow kDisplayByteOrder[];         // byte order
extern const DisplayRow kDisplayAccessPriv[];        // access privilege
extern const DisplayRow kDisplayLineState[];         // line state
extern const DisplayRow kDisplayVxiDevClass[];       // VXI device class
extern const DisplayRow kDisplayLockState[];         // lock state
extern const DisplayRow kDisplayLanProt[];           // LAN protocol
extern const DisplayRow kDisplayGpibRenMode[];       // GPIB REN mode
extern const DisplayRow kDisplayVxiCmdQueryMode[];   // VXI command query mode
extern const DisplayRow kDisplayGpibAtnMode[];       // GPIB ATN mode
extern const DisplayRow kDisplayVxiIntrSignal[];     // VXI interrupt signal
extern const DisplayRow kDisplayVxiUtilSignal[];     // VXI utility signal
extern const DisplayRow kDisplayHs488CableLen[];     // HS488 cable length
extern const DisplayRow kDisplaySecAddr[];           // secondary address
extern const DisplayRow kDisplayLevel[];             // level

// The name of the first row of `table` whose value equals `value` as 32 bits,
// searching up to the empty-name row. Not found: the table's fallback text
// when `useFallback` is set, else "". The result is static; never null.
const char* lookupDisplayName(ViUInt32 value, const DisplayRow* table, bool useFallback);
