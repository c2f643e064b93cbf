// The trace of one exported call, or of one call of a user's event handler:
// a VTrace carries the traced function's name, and each export has a writer
// that knows its parameters and turns the call into an enter packet and a
// return packet.
//
// A writer takes the VTrace, the phase (1 on entry, 0 on return), the status
// (0 on entry) and the export's own arguments unchanged. On entry it records
// every parameter, in ones by value and out ones by address; on return the
// status and the out and in/out parameters with what the call gave back.
// What a caller's pointer points to is read through probes, so a bad pointer
// shows as 0xFF bytes in the trace instead of faulting.
//
// Ownership: the frame makes one VTrace per traced call, on the heap, runs the
// writer in both phases on it and deletes it; both packets go through the same
// object, so the return packet finds the kept enter record. Threads: the
// caller's, inside the library-wide critical section (the handle table is
// read without a lock of its own).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

#include "trace/TraceFmt.h"
#include "visa.h"

namespace cvapi {

class VTrace final : public TraceFmt {
 public:
  // `function` is cut to 63 characters.
  explicit VTrace(const char* function);

  // As Trace's dump; standard output when `out` is null.
  void dump(FILE* out) override;
  // Starts a packet at the start of the buffer, named "VISA".
  virtual void startVisaPacket();
  // The value recorded for a session handle.
  virtual uint32_t sessionValue(ViSession vi);

  const char* functionName() const { return functionName_; }

  // The enter record of this call: the function, its parameter count, the
  // device name (null: the resource name of `handle` when it is a handle of
  // this process), and the status slot.
  void enterCall(uint8_t paramCount, ViObject handle, const char* devName = nullptr);
  // The return record: warn level, the status and its name, and the status
  // parameter. `devName` null keeps the enter record's.
  void leaveCall(ViStatus status, const char* devName = nullptr);
  // The first parameter of most writers.
  void sessionParam(uint32_t enter, uint8_t number, const char* name, ViSession vi);
  // A caller's string, by address on entry for an out string and with its
  // length otherwise; an out string of a failed call has length 0.
  void stringParam(uint32_t enter, uint32_t direction, uint8_t number, const char* name,
                   const char* text, ViStatus status = VI_SUCCESS);
  // The attribute value of viGetAttribute (out, through `state`) and
  // viSetAttribute (in, `value`), typed by the attribute.
  void attrStateParam(uint32_t enter, ViStatus status, ViAttr attribute, const void* state,
                      ViAttrState value, bool isGet);

  // "VI_ERROR_TMO" for VI_ERROR_TMO; empty for a code the status table does
  // not know.
  static std::string statusName(ViStatus status);
  // The resource name the handle table holds for a handle of this process,
  // or null.
  static const char* handleName(ViObject handle);
  // Names of events, lock types and trigger protocols; "" when unknown.
  static const char* eventName(ViUInt32 eventType);
  static const char* lockTypeName(ViUInt32 lockType);
  static const char* attributeName(ViAttr attribute);

 private:
  char functionName_[64];
};

// ---- Writers, one per export (and one for a handler's call) -----------------
// Each is (trace, enter flag, status, the export's arguments).

#define CVAPI_WRITER(name, ...) void name(VTrace* t, uint32_t enter, ViStatus status, __VA_ARGS__)

CVAPI_WRITER(traceViOpenDefaultRM, ViPSession vi);
CVAPI_WRITER(traceViOpen, ViSession sesn, ViConstRsrc rsrcName, ViAccessMode accessMode,
             ViUInt32 timeout, ViPSession vi);
CVAPI_WRITER(traceViSession, ViSession vi);  // viClose, viClear, viGpibSendIFC, viUnlock, ...
CVAPI_WRITER(traceViFindRsrc, ViSession sesn, ViConstString expr, ViPFindList findList,
             ViPUInt32 retCnt, ViChar* instrDesc);
CVAPI_WRITER(traceViFindNext, ViFindList findList, ViChar* instrDesc);
CVAPI_WRITER(traceViParseRsrc, ViSession sesn, ViConstRsrc rsrcName, ViPUInt16 intfType,
             ViPUInt16 intfNum);
CVAPI_WRITER(traceViParseRsrcEx, ViSession sesn, ViConstRsrc rsrcName, ViPUInt16 intfType,
             ViPUInt16 intfNum, ViChar* rsrcClass, ViChar* rsrcString, ViChar* aliasName);
CVAPI_WRITER(traceViGetAttribute, ViObject vi, ViAttr attribute, void* pAttrState);
CVAPI_WRITER(traceViSetAttribute, ViObject vi, ViAttr attribute, ViAttrState attrState);
CVAPI_WRITER(traceViStatusDesc, ViObject vi, ViStatus statusCode, ViChar* desc);
CVAPI_WRITER(traceViTerminate, ViObject vi, ViUInt16 degree, ViJobId jobId);
CVAPI_WRITER(traceViLock, ViSession vi, ViAccessMode lockType, ViUInt32 timeout,
             ViConstKeyId requestedKey, ViChar* accessKey);
CVAPI_WRITER(traceViEnableEvent, ViSession vi, ViEventType eventType, ViUInt16 mechanism,
             ViEventFilter context);
CVAPI_WRITER(traceViDisableEvent, ViSession vi, ViEventType eventType, ViUInt16 mechanism);
CVAPI_WRITER(traceViWaitOnEvent, ViSession vi, ViEventType inEventType, ViUInt32 timeout,
             ViPEventType outEventType, ViPEvent outContext);
CVAPI_WRITER(traceViInstallHandler, ViSession vi, ViEventType eventType, ViHndlr handler,
             ViAddr userHandle);
CVAPI_WRITER(traceViEventHandler, ViSession vi, ViEventType eventType, ViEvent context,
             ViAddr userHandle);
CVAPI_WRITER(traceViRead, ViSession vi, ViPBuf buf, ViUInt32 cnt, ViPUInt32 retCnt);
CVAPI_WRITER(traceViReadAsync, ViSession vi, ViPBuf buf, ViUInt32 cnt, ViPJobId jobId);
CVAPI_WRITER(traceViFileTransfer, ViSession vi, ViConstString fileName, ViUInt32 cnt,
             ViPUInt32 retCnt);
CVAPI_WRITER(traceViWrite, ViSession vi, ViConstBuf buf, ViUInt32 cnt, ViPUInt32 retCnt);
CVAPI_WRITER(traceViWriteAsync, ViSession vi, ViConstBuf buf, ViUInt32 cnt, ViPJobId jobId);
CVAPI_WRITER(traceViReadSTB, ViSession vi, ViPUInt16 stb);
CVAPI_WRITER(traceViFlush, ViSession vi, ViUInt16 mask);
CVAPI_WRITER(traceViSetBuf, ViSession vi, ViUInt16 mask, ViUInt32 size);
CVAPI_WRITER(traceViAssertTrigger, ViSession vi, ViUInt16 protocol);
CVAPI_WRITER(traceViAssertUtilSignal, ViSession vi, ViUInt16 line);
CVAPI_WRITER(traceViAssertIntrSignal, ViSession vi, ViInt16 line, ViUInt32 statusID);
CVAPI_WRITER(traceViMapTrigger, ViSession vi, ViInt16 trigSrc, ViInt16 trigDest, ViUInt16 mode);
CVAPI_WRITER(traceViUnmapTrigger, ViSession vi, ViInt16 trigSrc, ViInt16 trigDest);
CVAPI_WRITER(traceViIn8, ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViPUInt8 value);
CVAPI_WRITER(traceViIn16, ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViPUInt16 value);
CVAPI_WRITER(traceViIn32, ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViPUInt32 value);
CVAPI_WRITER(traceViIn64, ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViPUInt64 value);
CVAPI_WRITER(traceViOut8, ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViUInt8 value);
CVAPI_WRITER(traceViOut16, ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViUInt16 value);
CVAPI_WRITER(traceViOut32, ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViUInt32 value);
CVAPI_WRITER(traceViOut64, ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViUInt64 value);
CVAPI_WRITER(traceViMoveIn8, ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViBusSize length,
             ViAUInt8 buf);
CVAPI_WRITER(traceViMoveIn16, ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViBusSize length,
             ViAUInt16 buf);
CVAPI_WRITER(traceViMoveIn32, ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViBusSize length,
             ViAUInt32 buf);
CVAPI_WRITER(traceViMoveIn64, ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViBusSize length,
             ViAUInt64 buf);
CVAPI_WRITER(traceViMoveOut8, ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViBusSize length,
             const ViUInt8* buf);
CVAPI_WRITER(traceViMoveOut16, ViSession vi, ViUInt16 space, ViBusAddress64 offset,
             ViBusSize length, const ViUInt16* buf);
CVAPI_WRITER(traceViMoveOut32, ViSession vi, ViUInt16 space, ViBusAddress64 offset,
             ViBusSize length, const ViUInt32* buf);
CVAPI_WRITER(traceViMoveOut64, ViSession vi, ViUInt16 space, ViBusAddress64 offset,
             ViBusSize length, const ViUInt64* buf);
CVAPI_WRITER(traceViMove, ViSession vi, ViUInt16 srcSpace, ViBusAddress64 srcOffset,
             ViUInt16 srcWidth, ViUInt16 destSpace, ViBusAddress64 destOffset, ViUInt16 destWidth,
             ViBusSize length);
CVAPI_WRITER(traceViMoveAsync, ViSession vi, ViUInt16 srcSpace, ViBusAddress64 srcOffset,
             ViUInt16 srcWidth, ViUInt16 destSpace, ViBusAddress64 destOffset, ViUInt16 destWidth,
             ViBusSize length, ViPJobId jobId);
CVAPI_WRITER(traceViMapAddress, ViSession vi, ViUInt16 mapSpace, ViBusAddress64 mapOffset,
             ViBusSize mapSize, ViBoolean access, ViAddr suggested, ViPAddr address);
CVAPI_WRITER(traceViMemAlloc, ViSession vi, ViBusSize size, ViBusAddress64* offset);
CVAPI_WRITER(traceViMemFree, ViSession vi, ViBusAddress64 offset);
CVAPI_WRITER(traceViPeek8, ViSession vi, ViAddr address, ViPUInt8 value);
CVAPI_WRITER(traceViPeek16, ViSession vi, ViAddr address, ViPUInt16 value);
CVAPI_WRITER(traceViPeek32, ViSession vi, ViAddr address, ViPUInt32 value);
CVAPI_WRITER(traceViPeek64, ViSession vi, ViAddr address, ViPUInt64 value);
CVAPI_WRITER(traceViPoke8, ViSession vi, ViAddr address, ViUInt8 value);
CVAPI_WRITER(traceViPoke16, ViSession vi, ViAddr address, ViUInt16 value);
CVAPI_WRITER(traceViPoke32, ViSession vi, ViAddr address, ViUInt32 value);
CVAPI_WRITER(traceViPoke64, ViSession vi, ViAddr address, ViUInt64 value);
CVAPI_WRITER(traceViGpibControlATN, ViSession vi, ViUInt16 mode);
CVAPI_WRITER(traceViGpibControlREN, ViSession vi, ViUInt16 mode);
CVAPI_WRITER(traceViGpibPassControl, ViSession vi, ViUInt16 primAddr, ViUInt16 secAddr);
CVAPI_WRITER(traceViGpibCommand, ViSession vi, ViConstBuf cmd, ViUInt32 cnt, ViPUInt32 retCnt);
CVAPI_WRITER(traceViVxiCommandQuery, ViSession vi, ViUInt16 mode, ViUInt32 cmd, ViPUInt32 response);
CVAPI_WRITER(traceViUsbControlIn, ViSession vi, ViInt16 bmRequestType, ViInt16 bRequest,
             ViUInt16 wValue, ViUInt16 wIndex, ViUInt16 wLength, ViPBuf buf, ViPUInt16 retCount);
CVAPI_WRITER(traceViUsbControlOut, ViSession vi, ViInt16 bmRequestType, ViInt16 bRequest,
             ViUInt16 wValue, ViUInt16 wIndex, ViUInt16 wLength, ViConstBuf buf);
CVAPI_WRITER(traceViPxiReserveTriggers, ViSession vi, ViInt16 cnt, ViAInt16 trigBuses,
             ViAInt16 trigLines, ViPInt16 failureIndex);
CVAPI_WRITER(traceViCVMacro, ViSession vi, ViPCVMacroElem macroArray, ViUInt32 macroSize);
// The formatted family: a copy of the caller's argument list as it was before
// the call (null when it cannot be read); each phase scans its own copy.
CVAPI_WRITER(traceViPrintf, ViSession vi, ViConstString writeFmt, va_list* params);
CVAPI_WRITER(traceViSPrintf, ViSession vi, ViPBuf buf, ViConstString writeFmt, va_list* params);
CVAPI_WRITER(traceViScanf, ViSession vi, ViConstString readFmt, va_list* params);
CVAPI_WRITER(traceViSScanf, ViSession vi, ViConstBuf buf, ViConstString readFmt, va_list* params);
CVAPI_WRITER(traceViQueryf, ViSession vi, ViConstString writeFmt, ViConstString readFmt,
             va_list* params);

#undef CVAPI_WRITER

}  // namespace cvapi
