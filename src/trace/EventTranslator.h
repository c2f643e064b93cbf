// Turns one trace packet into the XML message the trace pipe carries to the
// viewer: a Message element holding the method entry or exit and its
// parameters, without white space, as UTF-16.
//
// The walk over the records never reads past the end it is given: a record
// whose length or counts would pass it ends the parameters there.
//
// Ownership: the message belongs to the caller, who frees it with
// freeMessage. Threads: no state; any thread may translate.
#pragma once

#include <cstdint>

class EventTranslator {
 public:
  virtual ~EventTranslator();

  // The message for the records in [records, end) (the packet without its
  // length word), NUL-terminated; null when the packet is shorter than a
  // TraceName, when its second record is neither a TraceFunctionEnter nor a
  // TraceFunctionLeave or is cut short, or when building fails.
  char16_t* translate(const uint8_t* records, const uint8_t* end) const;

  static void freeMessage(char16_t* message);
};
