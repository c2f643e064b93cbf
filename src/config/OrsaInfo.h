/*
 * Declares the record for the product root, using the registry source by default.
 */
#pragma once

#include "config/OrsaRecord.h"

namespace cvconfig {

class OrsaInfo : public OrsaRecord {
 public:
  explicit OrsaInfo(int dataSource = RegistryDataSource);
  void open(int dataSource) override;
  ~OrsaInfo() override;
};

}  // namespace cvconfig
