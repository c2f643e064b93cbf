#include "api/ProcessAttributes.h"

#include "core/PerformanceBoost.h"

namespace cvapi {

namespace {

const TraceAttributeLink* traceLink = nullptr;

// A new trace control block records at most this many bytes of an array.
constexpr ViUInt32 kDefaultMaxArraySize = 32;

}  // namespace

void setTraceAttributeLink(const TraceAttributeLink* link) { traceLink = link; }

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
  if (traceLink) {
    traceLink->get(attribute, value);
    return VI_SUCCESS;
  }
  switch (attribute) {
    case VI_CVATTR_TRACE:
      *static_cast<ViUInt32*>(value) = 0;
      break;
    case VI_CVATTR_TRACE_MAX_ARRAY_SIZE:
      *static_cast<ViUInt32*>(value) = kDefaultMaxArraySize;
      break;
    case VI_CVATTR_TRACE_LOG_FILE_NAME:
      *static_cast<char*>(value) = 0;
      break;
  }
  return VI_SUCCESS;
}

ViStatus setProcessAttribute(ViAttr attribute, ViAttrState value) {
  if (attribute == VI_CVATTR_PERFORMANCE_BOOST) {
    setPerformanceBoost(static_cast<ViUInt16>(value));
  } else if (traceLink) {
    traceLink->set(attribute, value);
  }
  return VI_SUCCESS;
}

}  // namespace cvapi
