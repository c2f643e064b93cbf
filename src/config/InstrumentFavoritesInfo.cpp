/*
 * Reads the "InstrumentFavorites" key (store kind 6) and maps a value's text to a three-way state.
 */
#include "config/InstrumentFavoritesInfo.h"

#include <string>

namespace cvconfig {

// The base constructor leaves the store null; this open then creates it, and does so only for the
// registry source.
InstrumentFavoritesInfo::InstrumentFavoritesInfo(int source) : OrsaRecord(source) { InstrumentFavoritesInfo::open(source); }

void InstrumentFavoritesInfo::open(int source) { openStore(source, 6); }

InstrumentFavoritesInfo::~InstrumentFavoritesInfo() = default;

int InstrumentFavoritesInfo::favoriteState(const char* valueName) {
  static char state[1024];
  getString(valueName, state, sizeof state, "");
  std::string text = state;
  if (equalsNoCase(text, "On")) return 0;
  if (equalsNoCase(text, "Off")) return 1;
  return 2;
}

}  // namespace cvconfig
