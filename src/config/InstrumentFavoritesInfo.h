#pragma once

#include "config/OrsaRecord.h"

namespace cvconfig {

class InstrumentFavoritesInfo : public OrsaRecord {
 public:
  explicit InstrumentFavoritesInfo(int dataSource = RegistryDataSource);
  void open(int dataSource) override;
  ~InstrumentFavoritesInfo() override;

  // 0 for "On", 1 for "Off", 2 for anything else. Reads into a
  // process-wide buffer: callers serialise concurrent calls.
  int favoriteState(const char* valueName);
};

}  // namespace cvconfig
