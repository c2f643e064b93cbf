/*
 * Reads the "VISAInfo" key (store kind 2) and maps its logging and session settings.
 */
#include "config/VisaInfo.h"

#include <string>

LogDestination logDestinationFor(const char* setting) {
  std::string value = setting ? setting : "";
  // The match ignores case; the default "OFF", a null setting and any unknown word give LogOff.
  for (const char* word : {"EVENTVIEWER", "BRISK", "standard", "default"})
    if (cvconfig::equalsNoCase(value, word)) return LogEventViewer;
  for (const char* word : {"DEBUGGER", "ODS", "OUTPUTDEBUGSTRING"})
    if (cvconfig::equalsNoCase(value, word)) return LogDebugger;
  return LogOff;
}

namespace cvconfig {

VisaInfo::VisaInfo(int source) : OrsaRecord(source) { VisaInfo::open(source); }

void VisaInfo::open(int source) { openStore(source, 2); }

VisaInfo::~VisaInfo() = default;

LogDestination VisaInfo::getLogDestination() {
  char text[1024];
  getString("Logging", text, sizeof text, "OFF");
  return logDestinationFor(text);
}

int VisaInfo::getMaxSessNbr() {
  int count = getInt("MaxSessNbr", 256);
  // The count has a floor of 10: a stored 4 gives 10, and a missing value gives 256.
  return count < 10 ? 10 : count;
}

}  // namespace cvconfig
