// The .reg parser on arbitrary bytes: it must reject or accept without
// crashing, name a line in every rejection, and whatever it accepts must
// write back to text that parses to the same keys and values.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/reg_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  cvplat::RegDocument doc;
  std::string error;
  if (!cvplat::regParse(input, &doc, &error)) {
    if (error.rfind("line ", 0) != 0) {
      fprintf(stderr, "rejection without a line: %s\n", error.c_str());
      abort();
    }
    return 0;
  }
  cvplat::RegKeyNode root;
  cvplat::regApply(doc, &root);
  std::string text = cvplat::regWrite(root, {});
  cvplat::RegDocument again;
  if (!cvplat::regParse(text, &again, &error)) {
    fprintf(stderr, "own output rejected: %s\n", error.c_str());
    abort();
  }
  cvplat::RegKeyNode root2;
  cvplat::regApply(again, &root2);
  if (cvplat::regWrite(root2, {}) != text) {
    fprintf(stderr, "write is not stable\n");
    abort();
  }
  return 0;
}
