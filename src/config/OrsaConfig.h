#pragma once

#include "config/OrsaRecord.h"

namespace cvconfig {

// The product root with the interface tree. Constructed with 0, it takes the
// process-wide data source choice (made once, from "UseRegistryForOrsaConfig"
// or, for the system account, "UseRegistryForOrsaConfigSystemUser").
class OrsaConfig : public OrsaRecord {
 public:
  explicit OrsaConfig(int dataSource = UnknownDataSource);
  void open(int dataSource) override;
  ~OrsaConfig() override;
};

// The process-wide choice, making it if needed.
int orsaConfigDataSource();
// Forgets the choice, so that a test can make it again.
void resetOrsaConfigDataSourceForTesting();

}  // namespace cvconfig
