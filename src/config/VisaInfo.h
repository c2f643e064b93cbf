#pragma once

#include <cstdint>

#include "config/OrsaRecord.h"

enum LogDestination : int32_t { LogUnread = 0, LogOff = 1, LogEventViewer = 2, LogDebugger = 3 };

// The destination a "Logging" text selects (never LogUnread); words compare without case.
LogDestination logDestinationFor(const char* setting);

namespace cvconfig {

class VisaInfo : public OrsaRecord {
 public:
  explicit VisaInfo(int dataSource = RegistryDataSource);
  void open(int dataSource) override;
  ~VisaInfo() override;

  // Where log messages go, from the "Logging" value; never LogUnread.
  LogDestination getLogDestination();
  // "MaxSessNbr" (default 256), never below 10.
  int getMaxSessNbr();
};

}  // namespace cvconfig
