/* Corvane VISA for Linux: the VISA library interface (64-bit platforms). */
#ifndef CVVISA_VISA_H
#define CVVISA_VISA_H

#include "visatype.h"

#if defined(__cplusplus)
extern "C" {
#endif

typedef ViUInt64 ViAttrState;
typedef ViAttrState _VI_PTR ViPAttrState;
typedef ViUInt64 ViBusAddress;
typedef ViBusAddress _VI_PTR ViPBusAddress;
typedef ViUInt64 ViBusAddress64;
typedef ViBusAddress64 _VI_PTR ViPBusAddress64;
typedef ViUInt64 ViBusSize;
typedef ViUInt32 ViEventType;
typedef ViEventType _VI_PTR ViPEventType;
typedef ViEventType _VI_PTR ViAEventType;
typedef void _VI_PTR ViPAttr;
typedef ViAttr _VI_PTR ViAAttr;
typedef ViUInt32 ViEventFilter;
typedef ViObject ViEvent;
typedef ViEvent _VI_PTR ViPEvent;
typedef ViObject ViFindList;
typedef ViFindList _VI_PTR ViPFindList;
typedef ViString ViKeyId;
typedef ViPChar ViPKeyId;
typedef ViUInt32 ViAccessMode;

#define VI_SPEC_VERSION (0x00700000UL)

/* Completion and error codes used so far; the full set lands with the API. */
#define VI_ERROR_SYSTEM_ERROR (_VI_ERROR + 0x3FFF0000L)
#define VI_ERROR_TMO (_VI_ERROR + 0x3FFF0015L)
#define VI_ERROR_ATTR_READONLY (_VI_ERROR + 0x3FFF001FL)

#if defined(__cplusplus)
}
#endif

#endif /* CVVISA_VISA_H */
