// Register-based access: single reads and writes, block moves, address
// mapping, peek and poke, shared memory.
#include "api/Frame.h"
#include "api/VTrace.h"

using namespace cvapi;

namespace {

constexpr char kValueMessage[] = "%s: value is not writable";
constexpr char kReadableMessage[] = "%s: buf is not readable";

// Elements times width; a product beyond 64 bits can name no real buffer.
uint64_t blockBytes(ViBusSize length, uint64_t width) {
  // Zero length gives zero bytes and 100 elements at width 4 give 400. At 2^62 elements of width 8
  // the true product is 2^65, which would wrap to 0. Saturating to UINT64_MAX instead keeps the
  // later buffer check from being asked about a zero-byte range.
  uint64_t bytes = 0;
  // __builtin_mul_overflow computes the exact product, stores the low 64 bits in bytes and returns
  // true only when the product did not fit. It works whatever integer width ViBusSize has.
  return __builtin_mul_overflow(length, width, &bytes) ? UINT64_MAX : bytes;
}

// viMoveIn*: the destination must be writable for the whole block.
template <typename Trace, typename Op>
ViStatus moveIn(const char* function, const Trace& trace, ViSession vi, void* buf, ViBusSize length,
                uint64_t width, const char* message, Op&& op) {
  // Steps run in a fixed order inside the frame: session lookup, buffer check, the session
  // operation, then finish. The lambda captures every argument by reference, including op and
  // message.
  return run(function, trace, [&](Frame& f) {
    f.find(vi, ObjTypeSession);
    // The check spans the whole block, not one element. For example, viMoveIn32 with length 10
    // asks for 40 writable bytes starting at buf. The error code is always VI_ERROR_USER_BUF; only
    // the message text comes from the caller.
    f.writable(buf, blockBytes(length, width), VI_ERROR_USER_BUF, message);
    // op is the caller's lambda, which forwards space, offset, length and the typed buffer to the
    // width-specific Session method.
    f.call(op);
    // finish closes the frame after the operation. peekCall and pokeCall leave this step out.
    f.finish();
  });
}

// viMoveOut*: the source must be readable for the whole block.
template <typename Trace, typename Op>
ViStatus moveOut(const char* function, const Trace& trace, ViSession vi, const void* buf,
                 ViBusSize length, uint64_t width, const char* message, Op&& op) {
  // buf is const here because the block is only read from it. That is why the check asks for
  // readable rather than writable memory. viMoveOut64 with length 3 checks 24 bytes.
  return run(function, trace, [&](Frame& f) {
    f.find(vi, ObjTypeSession);
    f.readable(buf, blockBytes(length, width), VI_ERROR_USER_BUF, message);
    f.call(op);
    f.finish();
  });
}

// Peek and poke run the frame but return nothing, so they raise no exception
// event either.
template <typename Trace, typename Op>
void peekCall(const char* function, const Trace& trace, ViSession vi, void* value, Op&& op) {
  // run's status is not returned because the exported peek functions return void. The lookup, the
  // output check and the read still run in order, but callers receive no status.
  run(function, trace, [&](Frame& f) {
    f.find(vi, ObjTypeSession);
    f.writable(value, 8, VI_ERROR_USER_BUF, kValueMessage);
    // op forwards the mapped address and the output pointer to the Session peek of the caller's
    // width.
    f.call(op);
  });
}

// Poke values arrive by value, so there is no caller buffer to check. The frame only looks up the
// session and runs op. As in peekCall, finish is skipped and run's status is dropped.
template <typename Trace, typename Op>
void pokeCall(const char* function, const Trace& trace, ViSession vi, Op&& op) {
  run(function, trace, [&](Frame& f) {
    f.find(vi, ObjTypeSession);
    f.call(op);
  });
}

}  // namespace

extern "C" {

// ---- Single reads and writes ----------------------------------------------------

ViStatus _VI_FUNC viIn8(ViSession vi, ViUInt16 space, ViBusAddress offset, ViPUInt8 val8) {
  // Each viIn function hands valueCall its output pointer and kValueMessage along with the session
  // handle. The lambda then forwards space, offset and that pointer to the Session read of the
  // matching width.
  return valueCall("viIn8", traceWith(traceViIn8, vi, space, offset, val8), vi, val8, kValueMessage,
                   [&](Session* s) { return s->in8(space, offset, val8); });
}

// Same shape as viIn8, but with a 16-bit output pointer. Only the trace function, the Session
// method and the pointer type change.
ViStatus _VI_FUNC viIn16(ViSession vi, ViUInt16 space, ViBusAddress offset, ViPUInt16 val16) {
  return valueCall("viIn16", traceWith(traceViIn16, vi, space, offset, val16), vi, val16,
                   kValueMessage, [&](Session* s) { return s->in16(space, offset, val16); });
}

ViStatus _VI_FUNC viIn32(ViSession vi, ViUInt16 space, ViBusAddress offset, ViPUInt32 val32) {
  return valueCall("viIn32", traceWith(traceViIn32, vi, space, offset, val32), vi, val32,
                   kValueMessage, [&](Session* s) { return s->in32(space, offset, val32); });
}

// The 64-bit read uses the same valueCall path and message as the narrower reads, with a ViPUInt64
// output.
ViStatus _VI_FUNC viIn64(ViSession vi, ViUInt16 space, ViBusAddress offset, ViPUInt64 val64) {
  return valueCall("viIn64", traceWith(traceViIn64, vi, space, offset, val64), vi, val64,
                   kValueMessage, [&](Session* s) { return s->in64(space, offset, val64); });
}

// The Ex reads take a ViBusAddress64 offset but reuse the trace function of their base form.
// traceWith must therefore accept either offset type. Only the Session method called differs.
ViStatus _VI_FUNC viIn8Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViPUInt8 val8) {
  return valueCall("viIn8Ex", traceWith(traceViIn8, vi, space, offset, val8), vi, val8,
                   kValueMessage, [&](Session* s) { return s->in8Ex(space, offset, val8); });
}

ViStatus _VI_FUNC viIn16Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViPUInt16 val16) {
  return valueCall("viIn16Ex", traceWith(traceViIn16, vi, space, offset, val16), vi, val16,
                   kValueMessage, [&](Session* s) { return s->in16Ex(space, offset, val16); });
}

ViStatus _VI_FUNC viIn32Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViPUInt32 val32) {
  return valueCall("viIn32Ex", traceWith(traceViIn32, vi, space, offset, val32), vi, val32,
                   kValueMessage, [&](Session* s) { return s->in32Ex(space, offset, val32); });
}

ViStatus _VI_FUNC viIn64Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViPUInt64 val64) {
  return valueCall("viIn64Ex", traceWith(traceViIn64, vi, space, offset, val64), vi, val64,
                   kValueMessage, [&](Session* s) { return s->in64Ex(space, offset, val64); });
}

// Writes take the value by copy, so there is no output pointer to check. sessionCall receives only
// the handle and the lambda.
ViStatus _VI_FUNC viOut8(ViSession vi, ViUInt16 space, ViBusAddress offset, ViUInt8 val8) {
  return sessionCall("viOut8", traceWith(traceViOut8, vi, space, offset, val8), vi,
                     [&](Session* s) { return s->out8(space, offset, val8); });
}

ViStatus _VI_FUNC viOut16(ViSession vi, ViUInt16 space, ViBusAddress offset, ViUInt16 val16) {
  return sessionCall("viOut16", traceWith(traceViOut16, vi, space, offset, val16), vi,
                     [&](Session* s) { return s->out16(space, offset, val16); });
}

ViStatus _VI_FUNC viOut32(ViSession vi, ViUInt16 space, ViBusAddress offset, ViUInt32 val32) {
  return sessionCall("viOut32", traceWith(traceViOut32, vi, space, offset, val32), vi,
                     [&](Session* s) { return s->out32(space, offset, val32); });
}

ViStatus _VI_FUNC viOut64(ViSession vi, ViUInt16 space, ViBusAddress offset, ViUInt64 val64) {
  return sessionCall("viOut64", traceWith(traceViOut64, vi, space, offset, val64), vi,
                     [&](Session* s) { return s->out64(space, offset, val64); });
}

// The Ex writes share traceViOut8 and its siblings with the base writes. They differ only in the
// offset type and the Session method.
ViStatus _VI_FUNC viOut8Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViUInt8 val8) {
  return sessionCall("viOut8Ex", traceWith(traceViOut8, vi, space, offset, val8), vi,
                     [&](Session* s) { return s->out8Ex(space, offset, val8); });
}

ViStatus _VI_FUNC viOut16Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViUInt16 val16) {
  return sessionCall("viOut16Ex", traceWith(traceViOut16, vi, space, offset, val16), vi,
                     [&](Session* s) { return s->out16Ex(space, offset, val16); });
}

ViStatus _VI_FUNC viOut32Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViUInt32 val32) {
  return sessionCall("viOut32Ex", traceWith(traceViOut32, vi, space, offset, val32), vi,
                     [&](Session* s) { return s->out32Ex(space, offset, val32); });
}

ViStatus _VI_FUNC viOut64Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViUInt64 val64) {
  return sessionCall("viOut64Ex", traceWith(traceViOut64, vi, space, offset, val64), vi,
                     [&](Session* s) { return s->out64Ex(space, offset, val64); });
}

// ---- Block moves ------------------------------------------------------------------

ViStatus _VI_FUNC viMoveIn8(ViSession vi, ViUInt16 space, ViBusAddress offset, ViBusSize length,
                            ViAUInt8 buf8) {
  // The width argument is the byte size of one element, which blockBytes multiplies by length.
  // Here width is 1, so length 64 checks 64 bytes of buf8.
  return moveIn("viMoveIn8", traceWith(traceViMoveIn8, vi, space, offset, length, buf8), vi, buf8,
                length, 1, "%s: buf is not writable",
                [&](Session* s) { return s->moveIn8(space, offset, length, buf8); });
}

ViStatus _VI_FUNC viMoveIn16(ViSession vi, ViUInt16 space, ViBusAddress offset, ViBusSize length,
                             ViAUInt16 buf16) {
  // Width 2 doubles the checked range, so length 64 checks 128 bytes of buf16.
  return moveIn("viMoveIn16", traceWith(traceViMoveIn16, vi, space, offset, length, buf16), vi,
                buf16, length, 2, "%s: buf is not writable",
                [&](Session* s) { return s->moveIn16(space, offset, length, buf16); });
}

ViStatus _VI_FUNC viMoveIn32(ViSession vi, ViUInt16 space, ViBusAddress offset, ViBusSize length,
                             ViAUInt32 buf32) {
  // Width 4 sizes the writability check as four bytes per element of buf32.
  return moveIn("viMoveIn32", traceWith(traceViMoveIn32, vi, space, offset, length, buf32), vi,
                buf32, length, 4, "%s buf is not writable",
                [&](Session* s) { return s->moveIn32(space, offset, length, buf32); });
}

ViStatus _VI_FUNC viMoveIn64(ViSession vi, ViUInt16 space, ViBusAddress offset, ViBusSize length,
                             ViAUInt64 buf64) {
  // Width 8 makes length 64 check 512 bytes of buf64. A very large length saturates in blockBytes
  // instead of wrapping.
  return moveIn("viMoveIn64", traceWith(traceViMoveIn64, vi, space, offset, length, buf64), vi,
                buf64, length, 8, "%s buf is not writable",
                [&](Session* s) { return s->moveIn64(space, offset, length, buf64); });
}

ViStatus _VI_FUNC viMoveIn8Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViBusSize length,
                              ViAUInt8 buf8) {
  // The Ex block reads keep the same widths as the base forms and reuse their trace functions.
  // Only the offset type and the Session method change.
  return moveIn("viMoveIn8Ex", traceWith(traceViMoveIn8, vi, space, offset, length, buf8), vi, buf8,
                length, 1, "%s: buf is not writable",
                [&](Session* s) { return s->moveIn8Ex(space, offset, length, buf8); });
}

ViStatus _VI_FUNC viMoveIn16Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset,
                               ViBusSize length, ViAUInt16 buf16) {
  return moveIn("viMoveIn16Ex", traceWith(traceViMoveIn16, vi, space, offset, length, buf16), vi,
                buf16, length, 2, "%s: buf is not writable",
                [&](Session* s) { return s->moveIn16Ex(space, offset, length, buf16); });
}

ViStatus _VI_FUNC viMoveIn32Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset,
                               ViBusSize length, ViAUInt32 buf32) {
  return moveIn("viMoveIn32Ex", traceWith(traceViMoveIn32, vi, space, offset, length, buf32), vi,
                buf32, length, 4, "%s buf is not writable",
                [&](Session* s) { return s->moveIn32Ex(space, offset, length, buf32); });
}

ViStatus _VI_FUNC viMoveIn64Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset,
                               ViBusSize length, ViAUInt64 buf64) {
  return moveIn("viMoveIn64Ex", traceWith(traceViMoveIn64, vi, space, offset, length, buf64), vi,
                buf64, length, 8, "%s buf is not writable",
                [&](Session* s) { return s->moveIn64Ex(space, offset, length, buf64); });
}

// viMoveOut8 passes its own literal message rather than kReadableMessage. With width 1, the
// readable range equals length bytes.
ViStatus _VI_FUNC viMoveOut8(ViSession vi, ViUInt16 space, ViBusAddress offset, ViBusSize length,
                             ViAUInt8 buf8) {
  return moveOut("viMoveOut8", traceWith(traceViMoveOut8, vi, space, offset, length, buf8), vi,
                 buf8, length, 1, "viMoveOut8, buf is not readable",
                 [&](Session* s) { return s->moveOut8(space, offset, length, buf8); });
}

ViStatus _VI_FUNC viMoveOut16(ViSession vi, ViUInt16 space, ViBusAddress offset, ViBusSize length,
                              ViAUInt16 buf16) {
  // Width 2 means the readable range is twice length. The shared kReadableMessage is used from
  // here on.
  return moveOut("viMoveOut16", traceWith(traceViMoveOut16, vi, space, offset, length, buf16), vi,
                 buf16, length, 2, kReadableMessage,
                 [&](Session* s) { return s->moveOut16(space, offset, length, buf16); });
}

ViStatus _VI_FUNC viMoveOut32(ViSession vi, ViUInt16 space, ViBusAddress offset, ViBusSize length,
                              ViAUInt32 buf32) {
  // Width 4: length 16 requires 64 readable bytes at buf32.
  return moveOut("viMoveOut32", traceWith(traceViMoveOut32, vi, space, offset, length, buf32), vi,
                 buf32, length, 4, kReadableMessage,
                 [&](Session* s) { return s->moveOut32(space, offset, length, buf32); });
}

ViStatus _VI_FUNC viMoveOut64(ViSession vi, ViUInt16 space, ViBusAddress offset, ViBusSize length,
                              ViAUInt64 buf64) {
  // Width 8: length 16 requires 128 readable bytes at buf64.
  return moveOut("viMoveOut64", traceWith(traceViMoveOut64, vi, space, offset, length, buf64), vi,
                 buf64, length, 8, kReadableMessage,
                 [&](Session* s) { return s->moveOut64(space, offset, length, buf64); });
}

ViStatus _VI_FUNC viMoveOut8Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset,
                               ViBusSize length, ViAUInt8 buf8) {
  // The Ex block writes keep the widths of the base forms and reuse their trace functions. They
  // pass kReadableMessage, including the 8-bit form.
  return moveOut("viMoveOut8Ex", traceWith(traceViMoveOut8, vi, space, offset, length, buf8), vi,
                 buf8, length, 1, kReadableMessage,
                 [&](Session* s) { return s->moveOut8Ex(space, offset, length, buf8); });
}

ViStatus _VI_FUNC viMoveOut16Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset,
                                ViBusSize length, ViAUInt16 buf16) {
  return moveOut("viMoveOut16Ex", traceWith(traceViMoveOut16, vi, space, offset, length, buf16), vi,
                 buf16, length, 2, kReadableMessage,
                 [&](Session* s) { return s->moveOut16Ex(space, offset, length, buf16); });
}

ViStatus _VI_FUNC viMoveOut32Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset,
                                ViBusSize length, ViAUInt32 buf32) {
  return moveOut("viMoveOut32Ex", traceWith(traceViMoveOut32, vi, space, offset, length, buf32), vi,
                 buf32, length, 4, kReadableMessage,
                 [&](Session* s) { return s->moveOut32Ex(space, offset, length, buf32); });
}

ViStatus _VI_FUNC viMoveOut64Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset,
                                ViBusSize length, ViAUInt64 buf64) {
  return moveOut("viMoveOut64Ex", traceWith(traceViMoveOut64, vi, space, offset, length, buf64), vi,
                 buf64, length, 8, kReadableMessage,
                 [&](Session* s) { return s->moveOut64Ex(space, offset, length, buf64); });
}

// Source and destination are both (space, offset) pairs on the session, so no user buffer is
// checked here. srcWidth, destWidth and srcLength reach the Session method unchanged.
ViStatus _VI_FUNC viMove(ViSession vi, ViUInt16 srcSpace, ViBusAddress srcOffset, ViUInt16 srcWidth,
                         ViUInt16 destSpace, ViBusAddress destOffset, ViUInt16 destWidth,
                         ViBusSize srcLength) {
  return sessionCall("viMove",
                     traceWith(traceViMove, vi, srcSpace, srcOffset, srcWidth, destSpace,
                               destOffset, destWidth, srcLength),
                     vi, [&](Session* s) {
                       return s->move(srcSpace, srcOffset, srcWidth, destSpace, destOffset,
                                      destWidth, srcLength);
                     });
}

// viMoveEx shares traceViMove with viMove. Only the offset type and the Session method differ.
ViStatus _VI_FUNC viMoveEx(ViSession vi, ViUInt16 srcSpace, ViBusAddress64 srcOffset,
                           ViUInt16 srcWidth, ViUInt16 destSpace, ViBusAddress64 destOffset,
                           ViUInt16 destWidth, ViBusSize srcLength) {
  return sessionCall("viMoveEx",
                     traceWith(traceViMove, vi, srcSpace, srcOffset, srcWidth, destSpace,
                               destOffset, destWidth, srcLength),
                     vi, [&](Session* s) {
                       return s->moveEx(srcSpace, srcOffset, srcWidth, destSpace, destOffset,
                                        destWidth, srcLength);
                     });
}

// This follows the same path as viMove, with the added jobId pointer passed unchanged to both the
// trace and the Session method.
ViStatus _VI_FUNC viMoveAsync(ViSession vi, ViUInt16 srcSpace, ViBusAddress srcOffset,
                              ViUInt16 srcWidth, ViUInt16 destSpace, ViBusAddress destOffset,
                              ViUInt16 destWidth, ViBusSize srcLength, ViPJobId jobId) {
  return sessionCall("viMoveAsync",
                     traceWith(traceViMoveAsync, vi, srcSpace, srcOffset, srcWidth, destSpace,
                               destOffset, destWidth, srcLength, jobId),
                     vi, [&](Session* s) {
                       return s->moveAsync(srcSpace, srcOffset, srcWidth, destSpace, destOffset,
                                           destWidth, srcLength, jobId);
                     });
}

// The 64-bit-offset form of viMoveAsync shares traceViMoveAsync with it and calls moveAsyncEx.
ViStatus _VI_FUNC viMoveAsyncEx(ViSession vi, ViUInt16 srcSpace, ViBusAddress64 srcOffset,
                                ViUInt16 srcWidth, ViUInt16 destSpace, ViBusAddress64 destOffset,
                                ViUInt16 destWidth, ViBusSize srcLength, ViPJobId jobId) {
  return sessionCall("viMoveAsyncEx",
                     traceWith(traceViMoveAsync, vi, srcSpace, srcOffset, srcWidth, destSpace,
                               destOffset, destWidth, srcLength, jobId),
                     vi, [&](Session* s) {
                       return s->moveAsyncEx(srcSpace, srcOffset, srcWidth, destSpace, destOffset,
                                             destWidth, srcLength, jobId);
                     });
}

// ---- Mapping, peek and poke ------------------------------------------------------------

ViStatus _VI_FUNC viMapAddress(ViSession vi, ViUInt16 mapSpace, ViBusAddress mapOffset,
                               ViBusSize mapSize, ViBoolean access, ViAddr suggested,
                               ViPAddr address) {
  // Unlike the block moves, mapping goes through valueCall. That call checks the address output
  // pointer with kValueMessage. mapSize, access and suggested are passed through to the session
  // unchanged.
  return valueCall(
      "viMapAddress",
      traceWith(traceViMapAddress, vi, mapSpace, mapOffset, mapSize, access, suggested, address),
      vi, address, kValueMessage, [&](Session* s) {
        return s->mapAddress(mapSpace, mapOffset, mapSize, access, suggested, address);
      });
}

// The Ex form differs only in its ViBusAddress64 offset and the Session method. It keeps the same
// trace function and output check.
ViStatus _VI_FUNC viMapAddressEx(ViSession vi, ViUInt16 mapSpace, ViBusAddress64 mapOffset,
                                 ViBusSize mapSize, ViBoolean access, ViAddr suggested,
                                 ViPAddr address) {
  return valueCall(
      "viMapAddressEx",
      traceWith(traceViMapAddress, vi, mapSpace, mapOffset, mapSize, access, suggested, address),
      vi, address, kValueMessage, [&](Session* s) {
        return s->mapAddressEx(mapSpace, mapOffset, mapSize, access, suggested, address);
      });
}

// Only the handle is needed, so the generic traceViSession trace is used and no pointer is
// checked.
ViStatus _VI_FUNC viUnmapAddress(ViSession vi) {
  return sessionCall("viUnmapAddress", traceWith(traceViSession, vi), vi,
                     [&](Session* s) { return s->unmapAddress(); });
}

// Each peek passes its typed output pointer to peekCall for the writability check. The lambda
// hands the address straight to the Session peek of that width.
void _VI_FUNC viPeek8(ViSession vi, ViAddr address, ViPUInt8 val8) {
  peekCall("viPeek8", traceWith(traceViPeek8, vi, address, val8), vi, val8,
           [&](Session* s) { return s->peek8(address, val8); });
}

void _VI_FUNC viPeek16(ViSession vi, ViAddr address, ViPUInt16 val16) {
  peekCall("viPeek16", traceWith(traceViPeek16, vi, address, val16), vi, val16,
           [&](Session* s) { return s->peek16(address, val16); });
}

// The 32-bit peek follows viPeek8 with a ViPUInt32 output. As with every peek, the caller gets no
// status back.
void _VI_FUNC viPeek32(ViSession vi, ViAddr address, ViPUInt32 val32) {
  peekCall("viPeek32", traceWith(traceViPeek32, vi, address, val32), vi, val32,
           [&](Session* s) { return s->peek32(address, val32); });
}

void _VI_FUNC viPeek64(ViSession vi, ViAddr address, ViPUInt64 val64) {
  peekCall("viPeek64", traceWith(traceViPeek64, vi, address, val64), vi, val64,
           [&](Session* s) { return s->peek64(address, val64); });
}

// Each poke passes the value by copy through pokeCall. The only check on this path is the session
// lookup.
void _VI_FUNC viPoke8(ViSession vi, ViAddr address, ViUInt8 val8) {
  pokeCall("viPoke8", traceWith(traceViPoke8, vi, address, val8), vi,
           [&](Session* s) { return s->poke8(address, val8); });
}

void _VI_FUNC viPoke16(ViSession vi, ViAddr address, ViUInt16 val16) {
  pokeCall("viPoke16", traceWith(traceViPoke16, vi, address, val16), vi,
           [&](Session* s) { return s->poke16(address, val16); });
}

void _VI_FUNC viPoke32(ViSession vi, ViAddr address, ViUInt32 val32) {
  pokeCall("viPoke32", traceWith(traceViPoke32, vi, address, val32), vi,
           [&](Session* s) { return s->poke32(address, val32); });
}

// The 64-bit poke follows the same path as viPoke8 and likewise returns no status to the caller.
void _VI_FUNC viPoke64(ViSession vi, ViAddr address, ViUInt64 val64) {
  pokeCall("viPoke64", traceWith(traceViPoke64, vi, address, val64), vi,
           [&](Session* s) { return s->poke64(address, val64); });
}

// ---- Shared memory ------------------------------------------------------------------

ViStatus _VI_FUNC viMemAlloc(ViSession vi, ViBusSize size, ViPBusAddress offset) {
  // size and the offset pointer go to the session's memAlloc through sessionCall. This file does
  // not check the pointer with a buffer check.
  return sessionCall("viMemAlloc", traceWith(traceViMemAlloc, vi, size, offset), vi,
                     [&](Session* s) { return s->memAlloc(size, offset); });
}

// The Ex form differs only in taking a ViPBusAddress64 offset pointer and calling memAllocEx. It
// shares traceViMemAlloc.
ViStatus _VI_FUNC viMemAllocEx(ViSession vi, ViBusSize size, ViPBusAddress64 offset) {
  return sessionCall("viMemAllocEx", traceWith(traceViMemAlloc, vi, size, offset), vi,
                     [&](Session* s) { return s->memAllocEx(size, offset); });
}

// The offset to free arrives by value, so sessionCall needs only the handle and the lambda.
ViStatus _VI_FUNC viMemFree(ViSession vi, ViBusAddress offset) {
  return sessionCall("viMemFree", traceWith(traceViMemFree, vi, offset), vi,
                     [&](Session* s) { return s->memFree(offset); });
}

// The 64-bit-offset form of viMemFree reuses traceViMemFree and calls memFreeEx.
ViStatus _VI_FUNC viMemFreeEx(ViSession vi, ViBusAddress64 offset) {
  return sessionCall("viMemFreeEx", traceWith(traceViMemFree, vi, offset), vi,
                     [&](Session* s) { return s->memFreeEx(offset); });
}

}  // extern "C"
