#include "os/StatusDesc.h"

namespace {

struct StatusDescPair {
  ViUInt32 code;
  const char* text;
};

// Searched in order, first match wins. The row with the empty text ends the
// search; the row after it is the answer for every code not found.
constexpr StatusDescPair kStatusDescTable[] = {
#define CV_STATUS_DESC(name, desc) {static_cast<ViUInt32>(name), #name ": " desc},
#include "StatusDesc.def"
#undef CV_STATUS_DESC
    {0, ""},
    {0, "<No description was found for this error.>"},
};

}  // namespace

const char* statusDescription(ViStatus status, int* found) {
  const ViUInt32 code = static_cast<ViUInt32>(status);
  const StatusDescPair* pair = kStatusDescTable;
  while (pair->code != code && pair->text[0] != '\0') ++pair;
  const bool hit = pair->text[0] != '\0';
  if (found) *found = hit ? 1 : 0;
  return hit ? pair->text : pair[1].text;
}
