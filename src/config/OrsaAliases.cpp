/*
 * Looks up device aliases in the Alias store, whose two sections are the "Devices" and
 * "VisaDevices" keys under the product root.
 */
#include "config/OrsaAliases.h"

#include <cstring>
#include <iterator>

namespace cvconfig {

OrsaAliases::OrsaAliases(int source) : OrsaRecord(source) { OrsaAliases::open(source); }

void OrsaAliases::open(int source) { openStore(source, 5); }

OrsaAliases::~OrsaAliases() = default;

namespace {
// Unlike getString, this truncates: size 4 with "abcdef" gives "abc".
void copyText(char* buffer, size_t size, const std::string& text) {
  if (!buffer || size == 0) return;
  size_t n = std::min(text.size(), size - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = 0;
}
}  // namespace

int OrsaAliases::aliasAt(const char* section, int index, char* alias, size_t aliasSize,
                         char* address, size_t addressSize) {
  // Both outputs start empty, so every failing return leaves empty strings.
  copyText(alias, aliasSize, "");
  copyText(address, addressSize, "");
  if (!store) return 0;
  IOrsaBase::ChildMap::iterator position;
  int found = 0;
  store->findChild(&position, section, &found);
  if (!found) return 0;
  IOrsaBase* sectionStore = position->second;
  sectionStore->loadValues();
  if (index < 0 || static_cast<size_t>(index) >= sectionStore->values.size()) return 0;
  // Index 0 is the first name in case-insensitive order; std::next walks the map one step at a
  // time.
  auto entry = std::next(sectionStore->values.begin(), index);
  copyText(alias, aliasSize, entry->first);
  copyText(address, addressSize, entry->second);
  return 1;
}

int OrsaAliases::resolveAlias(const char* section, const char* name, char* out, size_t outSize) {
  if (store && out && outSize) {
    IOrsaBase::ChildMap::iterator position;
    int found = 0;
    store->findChild(&position, section, &found);
    if (found) {
      position->second->getString(name, out, outSize, "");
      // An address too long for out leaves it empty, so the name is returned instead.
      if (*out) return 1;
    }
  }
  copyText(out, outSize, name ? name : "");
  return 0;
}

}  // namespace cvconfig
