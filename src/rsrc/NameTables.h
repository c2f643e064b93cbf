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
