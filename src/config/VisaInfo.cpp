#include "config/VisaInfo.h"

#include <string>

namespace cvconfig {

VisaInfo::VisaInfo(int source) : OrsaRecord(source) { VisaInfo::open(source); }

void VisaInfo::open(int source) { openStore(source, 2); }

VisaInfo::~VisaInfo() = default;

int VisaInfo::getLogDestination() {
  char text[1024];
  getString("Logging", text, sizeof text, "OFF");
  std::string value = text;
  for (const char* word : {"EVENTVIEWER", "BRISK", "standard", "default"})
    if (equalsNoCase(value, word)) return LogEventViewer;
  for (const char* word : {"DEBUGGER", "ODS", "OUTPUTDEBUGSTRING"})
    if (equalsNoCase(value, word)) return LogDebugger;
  return LogOff;
}

int VisaInfo::getMaxSessNbr() {
  int count = getInt("MaxSessNbr", 256);
  return count < 10 ? 10 : count;
}

}  // namespace cvconfig
