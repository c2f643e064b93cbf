// Message-based I/O: read and write, formatted I/O, GPIB, VXI, USB and PXI
// control, and the implementation's macro call.
#include "api/Frame.h"
#include "api/VTrace.h"

using namespace cvapi;

namespace {

// The failure texts are shared by several exports below, so each probe of the same kind reports
// the same words.
constexpr char kRetCountMessage[] = "%s: return count is not writable";
constexpr char kReadBufMessage[] = "%s:  read buffer not writable";
constexpr char kWriteBufMessage[] = "%s:  write buffer not readable";
constexpr char kWriteFmtMessage[] = "%s:  writeFmt string not readable";
constexpr char kReadFmtMessage[] = "%s:  readFmt string not readable";
constexpr char kVaListMessage[] = "%s:  ViVAList not readable";

// The counted transfers: the operation writes its count into a local that
// starts at 0, copied out after the call (also after a failure), so an
// operation that writes no count reports 0.
template <typename Trace, typename Check, typename Op>
ViStatus countedCall(const char* function, const Trace& trace, ViSession vi, ViPUInt32 retCnt,
                     Check&& checkBuffer, Op&& op) {
  // The steps run in a fixed order: session lookup, count-pointer probe, buffer probe, operation,
  // finish, and last the store of the count.
  return run(function, trace, [&](Frame& f) {
    // The operation only ever gets the address of this local, never the caller's retCnt, so the
    // driver writes its count into the library's own memory.
    ViUInt32 count = 0;
    f.find(vi, ObjTypeSession);
    // The count pointer is optional; its probe covers 8 bytes, and its result is kept so the store
    // at the end writes through retCnt only as that probe allows.
    Probe probe = f.optWritable(retCnt, 8, VI_ERROR_USER_BUF, kRetCountMessage);
    // Each export supplies its own buffer rule: reads need cnt writable bytes, writes and GPIB
    // commands cnt readable bytes.
    checkBuffer(f);
    f.call([&](Session* s) { return op(s, &count); });
    f.finish();
    f.store(retCnt, count, probe);
  });
}

// Which formats a formatted-I/O export takes; each is checked readable (a
// null one fails).
enum Formats { kWrite = 1, kRead = 2, kBoth = 3 };

void checkFormats(Frame& f, Formats formats, ViConstString writeFmt, ViConstString readFmt) {
  // The enum is a bit mask, so kBoth runs both probes; viPrintf passes kWrite and a null readFmt,
  // which is then never touched. Each format needs at least one readable byte, and a failure gives
  // VI_ERROR_INV_FMT.
  if (formats & kWrite) f.readable(writeFmt, 1, VI_ERROR_INV_FMT, kWriteFmtMessage);
  if (formats & kRead) f.readable(readFmt, 1, VI_ERROR_INV_FMT, kReadFmtMessage);
}

// The forms with a variable argument list.
template <typename Trace, typename Op>
ViStatus formattedCall(const char* function, const Trace& trace, ViSession vi, Formats formats,
                       ViConstString writeFmt, ViConstString readFmt, Op&& op) {
  // No list check here: these forms build their argument list with va_start in the export itself.
  return run(function, trace, [&](Frame& f) {
    f.find(vi, ObjTypeSession);
    checkFormats(f, formats, writeFmt, readFmt);
    f.call(op);
    f.finish();
  });
}

// The forms that take the caller's argument list, which is checked too.
template <typename Trace, typename VaList, typename Op>
ViStatus vFormattedCall(const char* function, const Trace& trace, ViSession vi, Formats formats,
                        ViConstString writeFmt, ViConstString readFmt, VaList params,
                        ViStatus listCode, Op&& op) {
  return run(function, trace, [&](Frame& f) {
    f.find(vi, ObjTypeSession);
    checkFormats(f, formats, writeFmt, readFmt);
    // The probe runs inside a lambda so it is evaluated within the frame; listCode is
    // VI_ERROR_INV_FMT for every caller except viVSPrintf, which passes VI_ERROR_INV_PARAMETER.
    f.verify([&] { return vaListReadable(params); }, listCode, kVaListMessage);
    f.call(op);
    f.finish();
  });
}

// A copy of a caller's argument list for the trace: the driver consumes the
// list itself, and the trace reads it again on return. A list that cannot be
// read (the frame refuses it) is not copied, and the trace records none of
// its arguments.
class TracedArgs {
 public:
  // Readability is tested once, on construction; valid_ then decides both whether a copy exists
  // and whether the destructor must end it, so each va_copy has exactly one va_end.
  explicit TracedArgs(va_list source) : valid_(vaListReadable(source)) {
    if (valid_) va_copy(list_, source);
  }
  ~TracedArgs() {
    if (valid_) va_end(list_);
  }
  // Copying is disabled because a plain copy of list_ would bypass va_copy and give two objects
  // that both call va_end on one list.
  TracedArgs(const TracedArgs&) = delete;
  TracedArgs& operator=(const TracedArgs&) = delete;

  // A null result tells the trace writer that there is no list to record arguments from.
  va_list* get() { return valid_ ? &list_ : nullptr; }

 private:
  // When false, list_ was never initialised and must not be read or ended.
  bool valid_;
  va_list list_;
};

}  // namespace

extern "C" {

// ---- Basic I/O -----------------------------------------------------------------

ViStatus _VI_FUNC viRead(ViSession vi, ViPBuf buf, ViUInt32 cnt, ViPUInt32 retCnt) {
  // The driver fills at most cnt bytes of buf and reports its count through the local, which
  // countedCall copies into retCnt afterwards.
  return countedCall(
      "viRead", traceWith(traceViRead, vi, buf, cnt, retCnt), vi, retCnt,
      [&](Frame& f) { f.writable(buf, cnt, VI_ERROR_USER_BUF, kReadBufMessage); },
      [&](Session* s, ViPUInt32 count) { return s->read(buf, cnt, count); });
}

ViStatus _VI_FUNC viBufRead(ViSession vi, ViPBuf buf, ViUInt32 cnt, ViPUInt32 retCnt) {
  // The same checks and count handling as viRead; only the session operation differs.
  return countedCall(
      "viBufRead", traceWith(traceViRead, vi, buf, cnt, retCnt), vi, retCnt,
      [&](Frame& f) { f.writable(buf, cnt, VI_ERROR_USER_BUF, kReadBufMessage); },
      [&](Session* s, ViPUInt32 count) { return s->bufRead(buf, cnt, count); });
}

ViStatus _VI_FUNC viWrite(ViSession vi, ViConstBuf buf, ViUInt32 cnt, ViPUInt32 retCnt) {
  // The buffer is only read, so it is probed readable rather than writable.
  return countedCall(
      "viWrite", traceWith(traceViWrite, vi, buf, cnt, retCnt), vi, retCnt,
      [&](Frame& f) { f.readable(buf, cnt, VI_ERROR_USER_BUF, kWriteBufMessage); },
      [&](Session* s, ViPUInt32 count) { return s->write(buf, cnt, count); });
}

ViStatus _VI_FUNC viBufWrite(ViSession vi, ViConstBuf buf, ViUInt32 cnt, ViPUInt32 retCnt) {
  return countedCall(
      "viBufWrite", traceWith(traceViWrite, vi, buf, cnt, retCnt), vi, retCnt,
      [&](Frame& f) { f.readable(buf, cnt, VI_ERROR_USER_BUF, kWriteBufMessage); },
      [&](Session* s, ViPUInt32 count) { return s->bufWrite(buf, cnt, count); });
}

ViStatus _VI_FUNC viGpibCommand(ViSession vi, ViConstBuf cmd, ViUInt32 cnt, ViPUInt32 retCnt) {
  // The command bytes are probed like a write buffer, for cnt readable bytes.
  return countedCall(
      "viGpibCommand", traceWith(traceViGpibCommand, vi, cmd, cnt, retCnt), vi, retCnt,
      [&](Frame& f) { f.readable(cmd, cnt, VI_ERROR_USER_BUF, "%s:  cmd buffer not readable"); },
      [&](Session* s, ViPUInt32 count) { return s->gpibCommand(cmd, cnt, count); });
}

ViStatus _VI_FUNC viReadAsync(ViSession vi, ViPBuf buf, ViUInt32 cnt, ViPJobId jobId) {
  // No count comes back here: the optional job id is probed for 4 bytes, then the whole buffer for
  // writing, before the operation starts.
  return run("viReadAsync", traceWith(traceViReadAsync, vi, buf, cnt, jobId), [&](Frame& f) {
    f.find(vi, ObjTypeSession);
    f.optWritable(jobId, 4, VI_ERROR_USER_BUF, "%s:  jobId parameter not writeable");
    f.writable(buf, cnt, VI_ERROR_USER_BUF, kReadBufMessage);
    f.call([&](Session* s) { return s->readAsync(buf, cnt, jobId); });
    f.finish();
  });
}

ViStatus _VI_FUNC viWriteAsync(ViSession vi, ViConstBuf buf, ViUInt32 cnt, ViPJobId jobId) {
  // As in viReadAsync, except that the buffer is probed for reading.
  return run("viWriteAsync", traceWith(traceViWriteAsync, vi, buf, cnt, jobId), [&](Frame& f) {
    f.find(vi, ObjTypeSession);
    f.optWritable(jobId, 4, VI_ERROR_USER_BUF, "%s:  jobId parameter not writable");
    f.readable(buf, cnt, VI_ERROR_USER_BUF, kWriteBufMessage);
    f.call([&](Session* s) { return s->writeAsync(buf, cnt, jobId); });
    f.finish();
  });
}

ViStatus _VI_FUNC viReadToFile(ViSession vi, ViConstString filename, ViUInt32 cnt,
                               ViPUInt32 retCnt) {
  // Neither the file name nor retCnt is probed in this frame; both go to the session unchanged.
  return sessionCall("viReadToFile", traceWith(traceViFileTransfer, vi, filename, cnt, retCnt), vi,
                     [&](Session* s) { return s->readToFile(filename, cnt, retCnt); });
}

ViStatus _VI_FUNC viWriteFromFile(ViSession vi, ViConstString filename, ViUInt32 cnt,
                                  ViPUInt32 retCnt) {
  return sessionCall("viWriteFromFile", traceWith(traceViFileTransfer, vi, filename, cnt, retCnt),
                     vi, [&](Session* s) { return s->writeFromFile(filename, cnt, retCnt); });
}

ViStatus _VI_FUNC viReadSTB(ViSession vi, ViPUInt16 status) {
  return run("viReadSTB", traceWith(traceViReadSTB, vi, status), [&](Frame& f) {
    f.find(vi, ObjTypeSession);
    // The status pointer is required, not optional, and 2 bytes cover its ViUInt16.
    f.writable(status, 2, VI_ERROR_USER_BUF, "%s: status is not writable");
    f.call([&](Session* s) { return s->readSTB(status); });
    f.finish();
  });
}

ViStatus _VI_FUNC viClear(ViSession vi) {
  return sessionCall("viClear", traceWith(traceViSession, vi), vi,
                     [&](Session* s) { return s->clear(); });
}

ViStatus _VI_FUNC viAssertTrigger(ViSession vi, ViUInt16 protocol) {
  return sessionCall("viAssertTrigger", traceWith(traceViAssertTrigger, vi, protocol), vi,
                     [&](Session* s) { return s->assertTrigger(protocol); });
}

ViStatus _VI_FUNC viTerminate(ViObject vi, ViUInt16 degree, ViJobId jobId) {
  // The job id is a plain value, so nothing is probed before the session call.
  return sessionCall("viTerminate", traceWith(traceViTerminate, vi, degree, jobId), vi,
                     [&](Session* s) { return s->terminate(degree, jobId); });
}

ViStatus _VI_FUNC viSetBuf(ViSession vi, ViUInt16 mask, ViUInt32 size) {
  return sessionCall("viSetBuf", traceWith(traceViSetBuf, vi, mask, size), vi,
                     [&](Session* s) { return s->setBuf(mask, size); });
}

ViStatus _VI_FUNC viFlush(ViSession vi, ViUInt16 mask) {
  return sessionCall("viFlush", traceWith(traceViFlush, vi, mask), vi,
                     [&](Session* s) { return s->flush(mask); });
}

// ---- Formatted I/O ---------------------------------------------------------------
// The variable arguments become one platform argument list, handed unchanged
// to the driver's slot (and to the trace writer).

ViStatus _VI_FUNCC viPrintf(ViSession vi, ViConstString writeFmt, ...) {
  va_list params;
  va_start(params, writeFmt);
  // The copy must be taken before the call below, because the driver consumes params; the trace
  // then reads its own copy on return.
  TracedArgs traced(params);
  ViStatus status =
      formattedCall("viPrintf", traceWith(traceViPrintf, vi, writeFmt, traced.get()), vi, kWrite,
                    writeFmt, nullptr, [&](Session* s) { return s->vPrintf(writeFmt, params); });
  // params is ended here, while the copy is ended by traced's destructor when the function
  // returns.
  va_end(params);
  return status;
}

ViStatus _VI_FUNCC viScanf(ViSession vi, ViConstString readFmt, ...) {
  va_list params;
  va_start(params, readFmt);
  TracedArgs traced(params);
  ViStatus status =
      formattedCall("viScanf", traceWith(traceViScanf, vi, readFmt, traced.get()), vi, kRead,
                    nullptr, readFmt, [&](Session* s) { return s->vScanf(readFmt, params); });
  va_end(params);
  return status;
}

ViStatus _VI_FUNCC viQueryf(ViSession vi, ViConstString writeFmt, ViConstString readFmt, ...) {
  va_list params;
  // The list starts after readFmt, the last named parameter, so the conversions of both formats
  // draw on this one list.
  va_start(params, readFmt);
  TracedArgs traced(params);
  ViStatus status = formattedCall(
      "viQueryf", traceWith(traceViQueryf, vi, writeFmt, readFmt, traced.get()), vi, kBoth,
      writeFmt, readFmt, [&](Session* s) { return s->vQueryf(writeFmt, readFmt, params); });
  va_end(params);
  return status;
}

ViStatus _VI_FUNCC viSPrintf(ViSession vi, ViPBuf buf, ViConstString writeFmt, ...) {
  va_list params;
  va_start(params, writeFmt);
  TracedArgs traced(params);
  // Only the format is probed; buf goes to the driver unchecked in this frame.
  ViStatus status = formattedCall(
      "viSPrintf", traceWith(traceViSPrintf, vi, buf, writeFmt, traced.get()), vi, kWrite, writeFmt,
      nullptr, [&](Session* s) { return s->vSPrintf(buf, writeFmt, params); });
  va_end(params);
  return status;
}

ViStatus _VI_FUNCC viSScanf(ViSession vi, ViConstBuf buf, ViConstString readFmt, ...) {
  va_list params;
  va_start(params, readFmt);
  TracedArgs traced(params);
  // As for viSPrintf, the source buffer is not probed here, only readFmt.
  ViStatus status =
      formattedCall("viSScanf", traceWith(traceViSScanf, vi, buf, readFmt, traced.get()), vi, kRead,
                    nullptr, readFmt, [&](Session* s) { return s->vSScanf(buf, readFmt, params); });
  va_end(params);
  return status;
}

ViStatus _VI_FUNC viVPrintf(ViSession vi, ViConstString writeFmt, ViVAList params) {
  // The caller's list is copied before the frame checks it; TracedArgs makes its own readability
  // test, so an unreadable list gets neither a copy nor any argument records, while the frame
  // rejects it with listCode.
  TracedArgs traced(params);
  return vFormattedCall("viVPrintf", traceWith(traceViPrintf, vi, writeFmt, traced.get()), vi,
                        kWrite, writeFmt, nullptr, params, VI_ERROR_INV_FMT,
                        [&](Session* s) { return s->vPrintf(writeFmt, params); });
}

ViStatus _VI_FUNC viVScanf(ViSession vi, ViConstString readFmt, ViVAList params) {
  TracedArgs traced(params);
  // The same list goes both to the trace copy and, unchanged, to the driver's scanf slot.
  return vFormattedCall("viVScanf", traceWith(traceViScanf, vi, readFmt, traced.get()), vi, kRead,
                        nullptr, readFmt, params, VI_ERROR_INV_FMT,
                        [&](Session* s) { return s->vScanf(readFmt, params); });
}

ViStatus _VI_FUNC viVQueryf(ViSession vi, ViConstString writeFmt, ViConstString readFmt,
                            ViVAList params) {
  TracedArgs traced(params);
  // A single list serves both formats, as in viQueryf.
  return vFormattedCall("viVQueryf", traceWith(traceViQueryf, vi, writeFmt, readFmt, traced.get()),
                        vi, kBoth, writeFmt, readFmt, params, VI_ERROR_INV_FMT,
                        [&](Session* s) { return s->vQueryf(writeFmt, readFmt, params); });
}

ViStatus _VI_FUNC viVSPrintf(ViSession vi, ViPBuf buf, ViConstString writeFmt, ViVAList parms) {
  TracedArgs traced(parms);
  // The only v-form that reports an unreadable list as VI_ERROR_INV_PARAMETER rather than
  // VI_ERROR_INV_FMT.
  return vFormattedCall("viVSPrintf", traceWith(traceViSPrintf, vi, buf, writeFmt, traced.get()),
                        vi, kWrite, writeFmt, nullptr, parms, VI_ERROR_INV_PARAMETER,
                        [&](Session* s) { return s->vSPrintf(buf, writeFmt, parms); });
}

ViStatus _VI_FUNC viVSScanf(ViSession vi, ViConstBuf buf, ViConstString readFmt, ViVAList parms) {
  TracedArgs traced(parms);
  // The source buffer is not probed here; the list check uses VI_ERROR_INV_FMT.
  return vFormattedCall("viVSScanf", traceWith(traceViSScanf, vi, buf, readFmt, traced.get()), vi,
                        kRead, nullptr, readFmt, parms, VI_ERROR_INV_FMT,
                        [&](Session* s) { return s->vSScanf(buf, readFmt, parms); });
}

// ---- Interface control -------------------------------------------------------------

ViStatus _VI_FUNC viGpibControlREN(ViSession vi, ViUInt16 mode) {
  // Every interface-control call from here to viUnmapTrigger passes only integers, so each goes
  // straight to its session operation.
  return sessionCall("viGpibControlREN", traceWith(traceViGpibControlREN, vi, mode), vi,
                     [&](Session* s) { return s->gpibControlREN(mode); });
}

ViStatus _VI_FUNC viGpibControlATN(ViSession vi, ViUInt16 mode) {
  return sessionCall("viGpibControlATN", traceWith(traceViGpibControlATN, vi, mode), vi,
                     [&](Session* s) { return s->gpibControlATN(mode); });
}

ViStatus _VI_FUNC viGpibSendIFC(ViSession vi) {
  return sessionCall("viGpibSendIFC", traceWith(traceViSession, vi), vi,
                     [&](Session* s) { return s->gpibSendIFC(); });
}

ViStatus _VI_FUNC viGpibPassControl(ViSession vi, ViUInt16 primAddr, ViUInt16 secAddr) {
  return sessionCall("viGpibPassControl", traceWith(traceViGpibPassControl, vi, primAddr, secAddr),
                     vi, [&](Session* s) { return s->gpibPassControl(primAddr, secAddr); });
}

ViStatus _VI_FUNC viVxiCommandQuery(ViSession vi, ViUInt16 mode, ViUInt32 cmd, ViPUInt32 response) {
  // The response pointer is not probed in this frame; the session writes through it directly.
  return sessionCall("viVxiCommandQuery",
                     traceWith(traceViVxiCommandQuery, vi, mode, cmd, response), vi,
                     [&](Session* s) { return s->vxiCommandQuery(mode, cmd, response); });
}

ViStatus _VI_FUNC viAssertUtilSignal(ViSession vi, ViUInt16 line) {
  return sessionCall("viAssertUtilSignal", traceWith(traceViAssertUtilSignal, vi, line), vi,
                     [&](Session* s) { return s->assertUtilSignal(line); });
}

ViStatus _VI_FUNC viAssertIntrSignal(ViSession vi, ViInt16 mode, ViUInt32 statusID) {
  return sessionCall("viAssertIntrSignal", traceWith(traceViAssertIntrSignal, vi, mode, statusID),
                     vi, [&](Session* s) { return s->assertIntrSignal(mode, statusID); });
}

ViStatus _VI_FUNC viMapTrigger(ViSession vi, ViInt16 trigSrc, ViInt16 trigDest, ViUInt16 mode) {
  return sessionCall("viMapTrigger", traceWith(traceViMapTrigger, vi, trigSrc, trigDest, mode), vi,
                     [&](Session* s) { return s->mapTrigger(trigSrc, trigDest, mode); });
}

ViStatus _VI_FUNC viUnmapTrigger(ViSession vi, ViInt16 trigSrc, ViInt16 trigDest) {
  return sessionCall("viUnmapTrigger", traceWith(traceViUnmapTrigger, vi, trigSrc, trigDest), vi,
                     [&](Session* s) { return s->unmapTrigger(trigSrc, trigDest); });
}

ViStatus _VI_FUNC viUsbControlOut(ViSession vi, ViInt16 bmRequestType, ViInt16 bRequest,
                                  ViUInt16 wValue, ViUInt16 wIndex, ViUInt16 wLength,
                                  ViConstBuf buf) {
  return run(
      "viUsbControlOut",
      traceWith(traceViUsbControlOut, vi, bmRequestType, bRequest, wValue, wIndex, wLength, buf),
      [&](Frame& f) {
        f.find(vi, ObjTypeSession);
        // wLength bytes of buf must be readable before the request goes out; the probe bound is
        // the same length the operation is given.
        f.readable(buf, wLength, VI_ERROR_USER_BUF, kWriteBufMessage);
        f.call([&](Session* s) {
          return s->usbControlOut(bmRequestType, bRequest, wValue, wIndex, wLength, buf);
        });
        f.finish();
      });
}

ViStatus _VI_FUNC viUsbControlIn(ViSession vi, ViInt16 bmRequestType, ViInt16 bRequest,
                                 ViUInt16 wValue, ViUInt16 wIndex, ViUInt16 wLength, ViPBuf buf,
                                 ViPUInt16 retCnt) {
  return run("viUsbControlIn",
             traceWith(traceViUsbControlIn, vi, bmRequestType, bRequest, wValue, wIndex, wLength,
                       buf, retCnt),
             [&](Frame& f) {
               f.find(vi, ObjTypeSession);
               // Unlike the counted transfers, retCnt is probed (8 bytes, optional) but then
               // passed straight to the operation, with no local count and no store afterwards.
               f.optWritable(retCnt, 8, VI_ERROR_USER_BUF, "%s: retCount not writable");
               f.writable(buf, wLength, VI_ERROR_USER_BUF, "%s:  buffer not writable");
               f.call([&](Session* s) {
                 return s->usbControlIn(bmRequestType, bRequest, wValue, wIndex, wLength, buf,
                                        retCnt);
               });
               f.finish();
             });
}

ViStatus _VI_FUNC viPxiReserveTriggers(ViSession vi, ViInt16 cnt, ViAInt16 trigBuses,
                                       ViAInt16 trigLines, ViPInt16 failureIndex) {
  return run("viPxiReserveTriggers",
             traceWith(traceViPxiReserveTriggers, vi, cnt, trigBuses, trigLines, failureIndex),
             [&](Frame& f) {
               f.find(vi, ObjTypeSession);
               // Only failureIndex is probed; the trigBuses and trigLines arrays go to the
               // operation as passed, with cnt as their length.
               f.optWritable(failureIndex, 8, VI_ERROR_USER_BUF, "%s: retCount not writable");
               f.call([&](Session* s) {
                 return s->pxiReserveTriggers(cnt, trigBuses, trigLines, failureIndex);
               });
               f.finish();
             });
}

ViStatus _VI_FUNC viCVMacro(ViSession vi, ViPCVMacroElem macroArray, ViUInt32 macroSize) {
  // Neither the macro array nor its size is checked in this frame; both go to the session's macro
  // operation unchanged.
  return sessionCall("viCVMacro", traceWith(traceViCVMacro, vi, macroArray, macroSize), vi,
                     [&](Session* s) { return s->macro(macroArray, macroSize); });
}

}  // extern "C"
