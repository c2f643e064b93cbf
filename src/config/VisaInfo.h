#pragma once

#include "config/OrsaRecord.h"

namespace cvconfig {

enum LogDestination { LogUnread = 0, LogOff = 1, LogEventViewer = 2, LogDebugger = 3 };

class VisaInfo : public OrsaRecord {
 public:
  explicit VisaInfo(int dataSource = RegistryDataSource);
  void open(int dataSource) override;
  ~VisaInfo() override;

  // Where log messages go, from the "Logging" value; never LogUnread.
  int getLogDestination();
  // "MaxSessNbr" (default 256), never below 10.
  int getMaxSessNbr();
};

}  // namespace cvconfig
