// GUIDs for keys that must not repeat across processes and machines.
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "win32.h"

namespace {
constexpr long kInvalidArg = static_cast<long>(0x80070057);  // E_INVALIDARG
constexpr long kFail = static_cast<long>(0x80004005);        // E_FAIL
}  // namespace

// Random version-4 UUID from the kernel's generator; blocks only until the
// generator is seeded after boot.
long CoCreateGuid(GUID* guid) {
  if (!guid) return kInvalidArg;
  unsigned char bytes[16];
  size_t have = 0;
  while (have < sizeof bytes) {
    ssize_t n = getrandom(bytes + have, sizeof bytes - have, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return kFail;
    }
    have += static_cast<size_t>(n);
  }
  memcpy(guid, bytes, sizeof bytes);
  guid->Data3 = static_cast<uint16_t>((guid->Data3 & 0x0FFF) | 0x4000);
  guid->Data4[0] = static_cast<uint8_t>((guid->Data4[0] & 0x3F) | 0x80);
  return S_OK;
}

namespace cvplat {

std::string guidToString(const GUID& g) {
  char text[39];
  snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
           static_cast<unsigned>(g.Data1), static_cast<unsigned>(g.Data2),
           static_cast<unsigned>(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
           g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

}  // namespace cvplat
