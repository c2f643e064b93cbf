/*
 * Answers the attributes isProcessAttribute accepts. The performance-boost level is read and set
 * here, and any other attribute goes to TraceStatus, so callers must filter first. Both calls
 * return VI_SUCCESS.
 */
#include "api/ProcessAttributes.h"

#include "core/PerformanceBoost.h"
#include "trace/TraceStatus.h"

namespace cvapi {

bool isProcessAttribute(ViAttr attribute) {
  switch (attribute) {
    case VI_CVATTR_PERFORMANCE_BOOST:
    case VI_CVATTR_TRACE:
    case VI_CVATTR_TRACE_MAX_ARRAY_SIZE:
    case VI_CVATTR_TRACE_LOG_FILE_NAME:
      return true;
    default:
      return false;
  }
}

ViStatus getProcessAttribute(ViAttr attribute, void* value) {
  if (attribute == VI_CVATTR_PERFORMANCE_BOOST) {
    *static_cast<ViUInt16*>(value) = performanceBoost();
    return VI_SUCCESS;
  }
  TraceStatus::getAttribute(attribute, value);
  return VI_SUCCESS;
}

ViStatus setProcessAttribute(ViAttr attribute, ViAttrState value) {
  if (attribute == VI_CVATTR_PERFORMANCE_BOOST) {
    // The value is cut to 16 bits, so 0x10002 sets 2.
    setPerformanceBoost(static_cast<ViUInt16>(value));
  } else {
    TraceStatus::setAttribute(attribute, value);
  }
  return VI_SUCCESS;
}

}  // namespace cvapi
