/*
 * Declares the record for the "Params" section, using the registry source by default.
 */
#pragma once

#include "config/OrsaRecord.h"

namespace cvconfig {

class MarrowParams : public OrsaRecord {
 public:
  explicit MarrowParams(int dataSource = RegistryDataSource);
  void open(int dataSource) override;
  ~MarrowParams() override;
};

}  // namespace cvconfig
