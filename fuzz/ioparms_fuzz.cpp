// Resource strings as a user may type them. Beyond not crashing, every name
// that parses must be stable: its canonical name parses to itself, and its
// alternate name leads back to the same canonical name.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rsrc/IoParms.h"
#include "visa.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& input, const char* name) {
  fprintf(stderr, "%s\n  input: '%s'\n  name:  '%s'\n", what, input.c_str(), name);
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the legacy PXI setting; the rest is the string, up to
  // its first NUL as a C caller would pass it.
  setPxiLegacySettingForTesting(data[0] & 1);
  std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  input.resize(std::strlen(input.c_str()));

  IoParms parms;
  ViStatus status = parms.parse(input.c_str());
  if (status != VI_SUCCESS && status != VI_ERROR_INV_RSRC_NAME) fail("bad status", input, "");
  std::string canonical = parms.getCanonicalName();
  std::string alternate = parms.getAlternateName();
  if (status != VI_SUCCESS) {
    if (!canonical.empty() || !alternate.empty() || parms.getIntfTypeStr() || parms.getString(0))
      fail("a failed parse left a name behind", input, canonical.c_str());
    return 0;
  }
  if (canonical.empty() || canonical.size() > 1023) fail("bad canonical", input, canonical.c_str());
  for (int i = 0; i < parms.getpCount() + 2; ++i) {
    if (!parms.getString(i)) fail("missing token", input, canonical.c_str());
  }
  char legacy[IoParms::kNameSize], busDevFunc[IoParms::kNameSize];
  parms.makePxiLegacyName(legacy, sizeof legacy);
  parms.makePxiBusDevFuncName(busDevFunc, sizeof busDevFunc);

  IoParms again;
  if (again.parse(canonical.c_str()) != VI_SUCCESS)
    fail("canonical name does not parse", input, canonical.c_str());
  if (canonical != again.getCanonicalName())
    fail("canonical name is not a fixed point", input, again.getCanonicalName());
  if (alternate != again.getAlternateName())
    fail("alternate name changed on reparse", input, again.getAlternateName());
  // With the legacy setting off, a bus-device-function name keeps its own
  // interface number, which its legacy spelling cannot carry back.
  if (!alternate.empty() && IoParms::usePxiLegacyInstrName()) {
    IoParms viaAlternate;
    if (viaAlternate.parse(alternate.c_str()) != VI_SUCCESS)
      fail("alternate name does not parse", input, alternate.c_str());
    if (canonical != viaAlternate.getCanonicalName())
      fail("alternate name leads elsewhere", input, viaAlternate.getCanonicalName());
  }
  return 0;
}
