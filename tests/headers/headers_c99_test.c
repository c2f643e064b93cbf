/* An application's view of the public headers: this file has to compile, as
 * C99 and as C++, with warnings as errors, and link against libvisa.so. It is
 * never run. */
#include <stddef.h>

#include "visa.h"

static ViStatus _VI_FUNCH onEvent(ViSession vi, ViEventType eventType, ViEvent event,
                                  ViAddr userHandle) {
  ViUInt32 *count = (ViUInt32 *)userHandle;
  (void)vi;
  (void)event;
  if (eventType == VI_EVENT_SERVICE_REQ) ++*count;
  return VI_SUCCESS;
}

ViStatus cvHeaderUsage(void);

/* Every call is here so that the build checks each declaration and its C name; most return values
   are ignored. Only a failed viOpenDefaultRM or viOpen returns early, and the result is otherwise
   the status of viStatusDesc. */
ViStatus cvHeaderUsage(void) {
  ViSession rm = VI_NULL;
  ViSession instr = VI_NULL;
  ViFindList list = VI_NULL;
  ViUInt32 found = 0;
  ViChar desc[VI_FIND_BUFLEN];
  ViChar text[256];
  ViByte buf[64];
  ViUInt32 got = 0;
  ViUInt32 tmo = 0;
  ViAttrState boost = 0;
  ViUInt32 srqCount = 0;
  ViUInt16 intfType = 0;
  ViUInt16 intfNum = 0;
  ViUInt16 stb = 0;
  ViBusAddress64 where = 0;
  ViCVMacroElem steps[2];
  /* Storing onEvent in a ViHndlr checks it against the header's handler type, calling convention
     included. */
  ViHndlr handler = onEvent;
  ViStatus status;

  status = viOpenDefaultRM(&rm);
  if (status < VI_SUCCESS) return status;
  viFindRsrc(rm, "?*INSTR", &list, &found, desc);
  viFindNext(list, desc);
  viParseRsrc(rm, "GPIB0::7::INSTR", &intfType, &intfNum);
  status = viOpen(rm, "GPIB0::7::INSTR", VI_NO_LOCK, VI_TMO_IMMEDIATE, &instr);
  if (status < VI_SUCCESS) {
    viStatusDesc(rm, status, text);
    viClose(rm);
    return status;
  }
  viSetAttribute(instr, VI_ATTR_TMO_VALUE, 2000);
  viGetAttribute(instr, VI_ATTR_TMO_VALUE, &tmo);
  viGetAttribute(VI_NULL, VI_CVATTR_PERFORMANCE_BOOST, &boost);
  viInstallHandler(instr, VI_EVENT_SERVICE_REQ, handler, &srqCount);
  viEnableEvent(instr, VI_EVENT_SERVICE_REQ, VI_HNDLR, VI_NULL);
  viPrintf(instr, "*IDN?\n");
  viRead(instr, buf, (ViUInt32)sizeof buf, &got);
  /* The casts give each variadic argument a definite type, so the call compiles the same way as C
     and as C++. */
  viQueryf(instr, "MEAS:VOLT? %d\n", "%lf", 1, (ViReal64 *)NULL);
  viReadSTB(instr, &stb);
  viLock(instr, VI_EXCLUSIVE_LOCK, VI_TMO_INFINITE, VI_NULL, VI_NULL);
  viUnlock(instr);
  viIn32Ex(instr, VI_A32_SPACE, where, &got);
  /* Each field is assigned by name, so a renamed or missing member of ViCVMacroElem breaks the
     build; steps[1] is a copy of steps[0]. */
  steps[0].operation = 0;
  steps[0].space = VI_A16_SPACE;
  steps[0].width = VI_WIDTH_16;
  steps[0].flags = 0;
  steps[0].offset = 0x10;
  steps[0].value = 0;
  steps[1] = steps[0];
  viCVMacro(instr, steps, 2);
  viDisableEvent(instr, VI_ALL_ENABLED_EVENTS, VI_ALL_MECH);
  viUninstallHandler(instr, VI_EVENT_SERVICE_REQ, VI_ANY_HNDLR, &srqCount);
  status = viStatusDesc(instr, VI_ERROR_TMO, text);
  /* Sessions close before the find list, and the manager closes last. */
  viClose(instr);
  viClose(list);
  viClose(rm);
  return status;
}
