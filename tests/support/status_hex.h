// A status as tests compare and print it: "0xBFFF0015", so that a failure
// shows the code as the headers and the log write it.
#pragma once

#include <cstdio>
#include <string>

#include "visa.h"

namespace cvtest {

inline std::string hex(ViStatus status) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
  return text;
}

}  // namespace cvtest
