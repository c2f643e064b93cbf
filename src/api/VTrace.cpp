/*
 * Records VISA calls as trace packets. Each traceVi* function is called with `enter` nonzero
 * before the call and zero after it. It builds a Packet, which opens the packet and writes the
 * enter or leave record, and then declares the parameters in order. Packet records in parameters
 * only on entry and out parameters in both phases, and it sends the packet from its destructor.
 * Attribute values take their width from kAttrTypes and their symbolic names from display tables
 * or the boolean, timeout and protocol helpers. Events are named through kEventNames, statuses
 * through statusName, and devices through the current handle table.
 */
#include "api/VTrace.h"

#include <cstdio>
#include <cstring>

#include "core/ViTable.h"
#include "os/StatusDesc.h"
#include "os/osPrimitives.h"
#include "rsrc/NameTables.h"
#include "rsrc/ValueNames.h"

namespace cvapi {

namespace {

// What a caller's pointer points to, or 0 when it cannot be read.
template <typename T>
T readValue(const T* pointer) {
  // Value-initialized, so a null pointer, or one osIsBadReadPtr rejects, yields 0 and the caller
  // still gets a value to record.
  T value{};
  // memcpy copies bytes, so the caller's pointer need not be aligned for T.
  if (pointer && !osIsBadReadPtr(pointer, sizeof(T))) std::memcpy(&value, pointer, sizeof(T));
  return value;
}

// The low 32 bits of a pointer or of a function's address.
template <typename T>
uint32_t low32(T* pointer) {
  // On a 64-bit build the upper half is dropped: address 0x00007F0012345678 records as 0x12345678.
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}

// How an attribute's value is recorded, and which names its values have.
enum class Kind : uint8_t { U8, U16, I16, I32, U32, U64, Bool, String, Pointer };

// One row of kAttrTypes: which attribute it is, how its value is read and recorded (width,
// signedness, string or address), and which display table names its values.
struct AttrType {
  ViAttr id;
  Kind kind;
  const DisplayRow* names;  // null: no names (booleans, timeouts and protocols have their own)
};

// Attributes recorded other than as u32, by their type in the VISA interface.
constexpr AttrType kAttrTypes[] = {
    {VI_ATTR_RSRC_CLASS, Kind::String, nullptr},
    {VI_ATTR_RSRC_NAME, Kind::String, nullptr},
    {VI_ATTR_RSRC_LOCK_STATE, Kind::U32, kDisplayLockState},
    {VI_ATTR_USER_DATA_64, Kind::U64, nullptr},
    {VI_ATTR_FDC_CHNL, Kind::U16, nullptr},
    {VI_ATTR_FDC_MODE, Kind::U16, kDisplayFdcMode},
    {VI_ATTR_FDC_GEN_SIGNAL_EN, Kind::Bool, nullptr},
    {VI_ATTR_FDC_USE_PAIR, Kind::Bool, nullptr},
    {VI_ATTR_SEND_END_EN, Kind::Bool, nullptr},
    {VI_ATTR_TERMCHAR, Kind::U8, nullptr},
    {VI_ATTR_GPIB_READDR_EN, Kind::Bool, nullptr},
    {VI_ATTR_IO_PROT, Kind::U16, nullptr},
    {VI_ATTR_DMA_ALLOW_EN, Kind::Bool, nullptr},
    {VI_ATTR_ASRL_DATA_BITS, Kind::U16, nullptr},
    {VI_ATTR_ASRL_PARITY, Kind::U16, kDisplayAsrlParity},
    {VI_ATTR_ASRL_STOP_BITS, Kind::U16, kDisplayAsrlStopBits},
    {VI_ATTR_ASRL_FLOW_CNTRL, Kind::U16, kDisplayAsrlFlowCntrl},
    {VI_ATTR_RD_BUF_OPER_MODE, Kind::U16, kDisplayBufMode},
    {VI_ATTR_WR_BUF_OPER_MODE, Kind::U16, kDisplayBufMode},
    {VI_ATTR_SUPPRESS_END_EN, Kind::Bool, nullptr},
    {VI_ATTR_TERMCHAR_EN, Kind::Bool, nullptr},
    {VI_ATTR_DEST_ACCESS_PRIV, Kind::U16, kDisplayAccessPriv},
    {VI_ATTR_DEST_BYTE_ORDER, Kind::U16, kDisplayByteOrder},
    {VI_ATTR_SRC_ACCESS_PRIV, Kind::U16, kDisplayAccessPriv},
    {VI_ATTR_SRC_BYTE_ORDER, Kind::U16, kDisplayByteOrder},
    {VI_ATTR_SRC_INCREMENT, Kind::I32, nullptr},
    {VI_ATTR_DEST_INCREMENT, Kind::I32, nullptr},
    {VI_ATTR_WIN_ACCESS_PRIV, Kind::U16, kDisplayAccessPriv},
    {VI_ATTR_WIN_BYTE_ORDER, Kind::U16, kDisplayByteOrder},
    {VI_ATTR_GPIB_ATN_STATE, Kind::I16, kDisplayLineState},
    {VI_ATTR_GPIB_ADDR_STATE, Kind::I16, nullptr},
    {VI_ATTR_GPIB_CIC_STATE, Kind::Bool, nullptr},
    {VI_ATTR_GPIB_NDAC_STATE, Kind::I16, kDisplayLineState},
    {VI_ATTR_GPIB_SRQ_STATE, Kind::I16, kDisplayLineState},
    {VI_ATTR_GPIB_SYS_CNTRL_STATE, Kind::Bool, nullptr},
    {VI_ATTR_GPIB_HS488_CBL_LEN, Kind::I16, kDisplayHs488CableLen},
    {VI_ATTR_CMDR_LA, Kind::I16, nullptr},
    {VI_ATTR_VXI_DEV_CLASS, Kind::U16, kDisplayVxiDevClass},
    {VI_ATTR_MAINFRAME_LA, Kind::I16, nullptr},
    {VI_ATTR_MANF_NAME, Kind::String, nullptr},
    {VI_ATTR_MODEL_NAME, Kind::String, nullptr},
    {VI_ATTR_VXI_VME_INTR_STATUS, Kind::U16, nullptr},
    {VI_ATTR_VXI_VME_SYSFAIL_STATE, Kind::I16, kDisplayLineState},
    {VI_ATTR_WIN_BASE_ADDR_64, Kind::U64, nullptr},
    {VI_ATTR_WIN_SIZE_64, Kind::U64, nullptr},
    {VI_ATTR_MEM_BASE_64, Kind::U64, nullptr},
    {VI_ATTR_MEM_SIZE_64, Kind::U64, nullptr},
    {VI_ATTR_ASRL_CTS_STATE, Kind::I16, kDisplayLineState},
    {VI_ATTR_ASRL_DCD_STATE, Kind::I16, kDisplayLineState},
    {VI_ATTR_ASRL_DSR_STATE, Kind::I16, kDisplayLineState},
    {VI_ATTR_ASRL_DTR_STATE, Kind::I16, kDisplayLineState},
    {VI_ATTR_ASRL_RI_STATE, Kind::I16, kDisplayLineState},
    {VI_ATTR_ASRL_RTS_STATE, Kind::I16, kDisplayLineState},
    {VI_ATTR_ASRL_END_IN, Kind::U16, kDisplayAsrlEnd},
    {VI_ATTR_ASRL_END_OUT, Kind::U16, kDisplayAsrlEnd},
    {VI_ATTR_ASRL_REPLACE_CHAR, Kind::U8, nullptr},
    {VI_ATTR_ASRL_XON_CHAR, Kind::U8, nullptr},
    {VI_ATTR_ASRL_XOFF_CHAR, Kind::U8, nullptr},
    {VI_ATTR_WIN_ACCESS, Kind::U16, kDisplayMapAccess},
    {VI_ATTR_VXI_LA, Kind::I16, nullptr},
    {VI_ATTR_MANF_ID, Kind::U16, nullptr},
    {VI_ATTR_MEM_SPACE, Kind::U16, kDisplayMemSpace},
    {VI_ATTR_MODEL_CODE, Kind::U16, nullptr},
    {VI_ATTR_SLOT, Kind::I16, nullptr},
    {VI_ATTR_INTF_INST_NAME, Kind::String, nullptr},
    {VI_ATTR_IMMEDIATE_SERV, Kind::Bool, nullptr},
    {VI_ATTR_INTF_PARENT_NUM, Kind::U16, nullptr},
    {VI_ATTR_INTF_TYPE, Kind::U16, kDisplayIntfType},
    {VI_ATTR_GPIB_PRIMARY_ADDR, Kind::U16, nullptr},
    {VI_ATTR_GPIB_SECONDARY_ADDR, Kind::U16, kDisplaySecAddr},
    {VI_ATTR_RSRC_MANF_NAME, Kind::String, nullptr},
    {VI_ATTR_RSRC_MANF_ID, Kind::U16, nullptr},
    {VI_ATTR_INTF_NUM, Kind::U16, nullptr},
    {VI_ATTR_TRIG_ID, Kind::I16, kDisplayTrigId},
    {VI_ATTR_GPIB_REN_STATE, Kind::I16, kDisplayLineState},
    {VI_ATTR_GPIB_UNADDR_EN, Kind::Bool, nullptr},
    {VI_ATTR_DEV_STATUS_BYTE, Kind::U8, nullptr},
    {VI_ATTR_FILE_APPEND_EN, Kind::Bool, nullptr},
    {VI_ATTR_TCPIP_ADDR, Kind::String, nullptr},
    {VI_ATTR_TCPIP_HOSTNAME, Kind::String, nullptr},
    {VI_ATTR_TCPIP_PORT, Kind::U16, nullptr},
    {VI_ATTR_TCPIP_DEVICE_NAME, Kind::String, nullptr},
    {VI_ATTR_TCPIP_NODELAY, Kind::Bool, nullptr},
    {VI_ATTR_TCPIP_KEEPALIVE, Kind::Bool, nullptr},
    {VI_ATTR_4882_COMPLIANT, Kind::Bool, nullptr},
    {VI_ATTR_USB_SERIAL_NUM, Kind::String, nullptr},
    {VI_ATTR_USB_INTFC_NUM, Kind::I16, nullptr},
    {VI_ATTR_USB_PROTOCOL, Kind::I16, nullptr},
    {VI_ATTR_USB_MAX_INTR_SIZE, Kind::U16, nullptr},
    {VI_ATTR_PXI_DEV_NUM, Kind::U16, nullptr},
    {VI_ATTR_PXI_FUNC_NUM, Kind::U16, nullptr},
    {VI_ATTR_PXI_BUS_NUM, Kind::U16, nullptr},
    {VI_ATTR_PXI_CHASSIS, Kind::I16, nullptr},
    {VI_ATTR_PXI_SLOTPATH, Kind::String, nullptr},
    {VI_ATTR_PXI_SLOT_LBUS_LEFT, Kind::I16, nullptr},
    {VI_ATTR_PXI_SLOT_LBUS_RIGHT, Kind::I16, nullptr},
    {VI_ATTR_PXI_TRIG_BUS, Kind::I16, nullptr},
    {VI_ATTR_PXI_STAR_TRIG_BUS, Kind::I16, nullptr},
    {VI_ATTR_PXI_STAR_TRIG_LINE, Kind::I16, nullptr},
    {VI_ATTR_PXI_SRC_TRIG_BUS, Kind::I16, nullptr},
    {VI_ATTR_PXI_DEST_TRIG_BUS, Kind::I16, nullptr},
    {VI_ATTR_PXI_MEM_TYPE_BAR0, Kind::U16, kDisplayMemSpace},
    {VI_ATTR_PXI_MEM_TYPE_BAR1, Kind::U16, kDisplayMemSpace},
    {VI_ATTR_PXI_MEM_TYPE_BAR2, Kind::U16, kDisplayMemSpace},
    {VI_ATTR_PXI_MEM_TYPE_BAR3, Kind::U16, kDisplayMemSpace},
    {VI_ATTR_PXI_MEM_TYPE_BAR4, Kind::U16, kDisplayMemSpace},
    {VI_ATTR_PXI_MEM_TYPE_BAR5, Kind::U16, kDisplayMemSpace},
    {VI_ATTR_PXI_MEM_BASE_BAR0_64, Kind::U64, nullptr},
    {VI_ATTR_PXI_MEM_BASE_BAR1_64, Kind::U64, nullptr},
    {VI_ATTR_PXI_MEM_BASE_BAR2_64, Kind::U64, nullptr},
    {VI_ATTR_PXI_MEM_BASE_BAR3_64, Kind::U64, nullptr},
    {VI_ATTR_PXI_MEM_BASE_BAR4_64, Kind::U64, nullptr},
    {VI_ATTR_PXI_MEM_BASE_BAR5_64, Kind::U64, nullptr},
    {VI_ATTR_PXI_MEM_SIZE_BAR0_64, Kind::U64, nullptr},
    {VI_ATTR_PXI_MEM_SIZE_BAR1_64, Kind::U64, nullptr},
    {VI_ATTR_PXI_MEM_SIZE_BAR2_64, Kind::U64, nullptr},
    {VI_ATTR_PXI_MEM_SIZE_BAR3_64, Kind::U64, nullptr},
    {VI_ATTR_PXI_MEM_SIZE_BAR4_64, Kind::U64, nullptr},
    {VI_ATTR_PXI_MEM_SIZE_BAR5_64, Kind::U64, nullptr},
    {VI_ATTR_PXI_IS_EXPRESS, Kind::Bool, nullptr},
    {VI_ATTR_PXI_SLOT_LWIDTH, Kind::I16, nullptr},
    {VI_ATTR_PXI_MAX_LWIDTH, Kind::I16, nullptr},
    {VI_ATTR_PXI_ACTUAL_LWIDTH, Kind::I16, nullptr},
    {VI_ATTR_PXI_DSTAR_BUS, Kind::I16, nullptr},
    {VI_ATTR_PXI_DSTAR_SET, Kind::I16, nullptr},
    {VI_ATTR_PXI_ALLOW_WRITE_COMBINE, Kind::Bool, nullptr},
    {VI_ATTR_TCPIP_HISLIP_OVERLAP_EN, Kind::Bool, nullptr},
    {VI_ATTR_TCPIP_IS_HISLIP, Kind::Bool, nullptr},
    {VI_ATTR_SIGP_STATUS_ID, Kind::U16, nullptr},
    {VI_ATTR_RECV_TRIG_ID, Kind::I16, kDisplayTrigId},
    {VI_ATTR_STATUS, Kind::I32, nullptr},
    {VI_ATTR_RET_COUNT_64, Kind::U64, nullptr},
    {VI_ATTR_BUFFER, Kind::Pointer, nullptr},
    {VI_ATTR_RECV_INTR_LEVEL, Kind::I16, nullptr},
    {VI_ATTR_OPER_NAME, Kind::String, nullptr},
    {VI_ATTR_GPIB_RECV_CIC_STATE, Kind::Bool, nullptr},
    {VI_ATTR_RECV_TCPIP_ADDR, Kind::String, nullptr},
    {VI_ATTR_USB_RECV_INTR_SIZE, Kind::U16, nullptr},
    {VI_ATTR_USB_RECV_INTR_DATA, Kind::Pointer, nullptr},
    {VI_CVATTR_PERFORMANCE_BOOST, Kind::U16, nullptr},
    {VI_CVATTR_TRACE_LOG_FILE_NAME, Kind::String, nullptr},
    {VI_CVATTR_VISA_FRAMEWORK_DIR, Kind::String, nullptr},
    {VI_CVATTR_ORSA_DIR, Kind::String, nullptr},
    {VI_CVATTR_ORSA_REG_PATH, Kind::String, nullptr},
    {VI_CVATTR_FRIENDLY_NAME, Kind::String, nullptr},
    {VI_CVATTR_IDN_IDENTIFICATION_TYPE, Kind::String, nullptr},
    {VI_CVATTR_EXPORT_ENABLED, Kind::Bool, nullptr},
    {VI_CVATTR_DISCOVERABLE_RSRC, Kind::Bool, nullptr},
    {VI_CVATTR_DEFINED_RSRC, Kind::Bool, nullptr},
    {VI_CVATTR_AUTOIDENTIFY_RSRC, Kind::Bool, nullptr},
};

// Linear search, and the first matching row wins. An attribute not listed comes back as a plain
// U32 with no names, so on a get its value is read as 4 bytes; an attribute of another width must
// be listed or it is recorded at the wrong size.
AttrType attrType(ViAttr attribute) {
  for (const AttrType& row : kAttrTypes) {
    if (row.id == attribute) return row;
  }
  return {attribute, Kind::U32, nullptr};
}

// The symbolic name of an attribute's value, or null.
const char* valueName(const AttrType& type, uint64_t value) {
  // Booleans are named by kind, ahead of any table in their row.
  if (type.kind == Kind::Bool) return viBoolToString(static_cast<ViUInt32>(value));
  // VI_ATTR_TMO_VALUE has no row in kAttrTypes, so it arrives here as a U32 with no table and is
  // caught by id.
  if (type.id == VI_ATTR_TMO_VALUE) return tmoToString(static_cast<ViUInt32>(value), nullptr, 0);
  if (type.id == VI_ATTR_IO_PROT) return ioProtToString(static_cast<ViUInt32>(value));
  // VI_ATTR_IO_PROT is handled above, so its row needs no table. Other rows with a table are
  // looked up by the low 32 bits of the value.
  if (type.names) return lookupDisplayName(static_cast<ViUInt32>(value), type.names, true);
  return nullptr;
}

// A negative status gives -1, a positive completion or warning code gives 1, and VI_SUCCESS gives
// 0.
int8_t warnLevel(ViStatus status) { return status < 0 ? -1 : status > 0 ? 1 : 0; }

// Pairs an event type with the spelling of its constant, for eventName.
struct EventRow {
  ViUInt32 value;
  const char* name;
};

// #name stringifies the macro argument, so each row's text is the constant's own spelling, e.g.
// "VI_EVENT_TRIG".
#define EVENT_ROW(name) \
  { name, #name }
// Searched linearly by eventName; a value missing from here records an empty name.
constexpr EventRow kEventNames[] = {
    EVENT_ROW(VI_EVENT_IO_COMPLETION),   EVENT_ROW(VI_EVENT_TRIG),
    EVENT_ROW(VI_EVENT_SERVICE_REQ),     EVENT_ROW(VI_EVENT_CLEAR),
    EVENT_ROW(VI_EVENT_EXCEPTION),       EVENT_ROW(VI_EVENT_GPIB_CIC),
    EVENT_ROW(VI_EVENT_GPIB_TALK),       EVENT_ROW(VI_EVENT_GPIB_LISTEN),
    EVENT_ROW(VI_EVENT_VXI_VME_SYSFAIL), EVENT_ROW(VI_EVENT_VXI_VME_SYSRESET),
    EVENT_ROW(VI_EVENT_VXI_SIGP),        EVENT_ROW(VI_EVENT_VXI_VME_INTR),
    EVENT_ROW(VI_EVENT_PXI_INTR),        EVENT_ROW(VI_EVENT_TCPIP_CONNECT),
    EVENT_ROW(VI_EVENT_USB_INTR),        EVENT_ROW(VI_ALL_ENABLED_EVENTS),
};
#undef EVENT_ROW

// One call's packet: the writers say what each parameter is, and this
// records it in the phases where it belongs. In parameters go on entry
// only; out parameters in both phases (by address on entry).
class Packet {
 public:
  // `handle` names the device on entry unless `devName` is given.
  Packet(VTrace* trace, uint32_t enter, ViStatus status, uint8_t count, ViObject handle,
         const char* devName = nullptr, const char* leaveDevName = nullptr)
      : t(trace), enter(enter), status(status) {
    // Opens the packet before its first record. The enter or leave record then goes in ahead of
    // every parameter the writers add after construction.
    t->startVisaPacket();
    // On entry the record carries the parameter count and the device name; on return it carries
    // the status.
    if (enter) {
      t->enterCall(count, handle, devName);
    } else {
      t->leaveCall(status, leaveDevName);
    }
  }
  // A call that returns no status (peek, poke): the return packet has a
  // leave record of status 0 and no status parameter.
  struct NoStatus {};
  // For calls with no status, `status` is set to VI_SUCCESS so that any writer checking it treats
  // the return as a success.
  Packet(VTrace* trace, uint32_t enter, uint8_t count, ViSession vi, NoStatus)
      : t(trace), enter(enter), status(VI_SUCCESS) {
    t->startVisaPacket();
    if (enter) {
      t->enterCall(count, vi);
    } else {
      // Level 0, value 0, no status name and no device name; leaveCall is not used, so no status
      // parameter follows.
      t->functionLeave(0, 0, nullptr, nullptr);
    }
  }
  // Sending from the destructor means a writer that returns early, such as traceViPrintf with a
  // null list, still sends what it declared so far.
  ~Packet() { t->send(); }
  // A copy would send the same packet twice.
  Packet(const Packet&) = delete;
  Packet& operator=(const Packet&) = delete;

  // A session is an in parameter, recorded as its u32 value through sessionParam.
  void session(uint8_t n, const char* name, ViObject vi) {
    if (enter) t->sessionParam(1, n, name, vi);
  }
  // Each in writer records only on entry and passes 1 as the phase; on return it does nothing, so
  // the return packet holds only the status and the out parameters.
  void u8(uint8_t n, const char* name, uint8_t v) {
    if (enter) t->uint8Param(1, kDirIn, n, name, v, nullptr);
  }
  void u16(uint8_t n, const char* name, uint16_t v, const char* sym = nullptr) {
    if (enter) t->uint16Param(1, kDirIn, n, name, v, sym);
  }
  void i16(uint8_t n, const char* name, int16_t v, const char* sym = nullptr) {
    if (enter) t->int16Param(1, kDirIn, n, name, v, sym);
  }
  void u32(uint8_t n, const char* name, uint32_t v, const char* sym = nullptr) {
    if (enter) t->ulongParam(1, kDirIn, n, name, v, sym);
  }
  void i32(uint8_t n, const char* name, int32_t v, const char* sym = nullptr) {
    if (enter) t->longParam(1, kDirIn, n, name, v, sym);
  }
  void u64(uint8_t n, const char* name, uint64_t v) {
    if (enter) t->uint64Param(1, kDirIn, n, name, v, nullptr);
  }
  void string(uint8_t n, const char* name, const char* text) {
    if (enter) t->stringParam(1, kDirIn, n, name, text);
  }
  // In bytes of a known count.
  void bytes(uint8_t n, const char* name, const void* data, uint32_t count) {
    if (enter) t->uint8ArrayParam(1, kDirIn, n, name, static_cast<const uint8_t*>(data), count);
  }

  // Out writers run in both phases and pass the real `enter`, so the Trace writer can tell the
  // address-only entry record from the return record.
  void outU8(uint8_t n, const char* name, const uint8_t* p) {
    t->uint8PtrParam(enter, kDirOut, n, name, p, nullptr);
  }
  void outU16(uint8_t n, const char* name, const uint16_t* p) {
    t->uint16PtrParam(enter, kDirOut, n, name, p, nullptr);
  }
  void outI16(uint8_t n, const char* name, const int16_t* p) {
    t->int16PtrParam(enter, kDirOut, n, name, p, nullptr);
  }
  void outU32(uint8_t n, const char* name, const uint32_t* p, const char* sym = nullptr) {
    t->ulongPtrParam(enter, kDirOut, n, name, p, sym);
  }
  // ViUInt64 and uint64_t are both 64-bit unsigned, so the pointer is handed on as the writer's
  // type.
  void outU64(uint8_t n, const char* name, const ViUInt64* p) {
    t->uint64PtrParam2(enter, kDirOut, n, name, reinterpret_cast<const uint64_t*>(p), nullptr);
  }
  // A register value of the width its type says, in or out.
  void in(uint8_t n, const char* name, ViUInt8 v) { u8(n, name, v); }
  // Overload resolution on the exact ViUInt type picks the width, so registerIn, registerOut, peek
  // and poke get the right writer from T alone.
  void in(uint8_t n, const char* name, ViUInt16 v) { u16(n, name, v); }
  void in(uint8_t n, const char* name, ViUInt32 v) { u32(n, name, v); }
  void in(uint8_t n, const char* name, ViUInt64 v) { u64(n, name, v); }
  void out(uint8_t n, const char* name, const ViUInt8* p) { outU8(n, name, p); }
  void out(uint8_t n, const char* name, const ViUInt16* p) { outU16(n, name, p); }
  void out(uint8_t n, const char* name, const ViUInt32* p) { outU32(n, name, p); }
  void out(uint8_t n, const char* name, const ViUInt64* p) { outU64(n, name, p); }

  void outString(uint8_t n, const char* name, const char* text) {
    // Passing the call's status lets stringParam fill the text only on a successful return.
    t->stringParam(enter, kDirOut, n, name, text, status);
  }
  // An out buffer: its address on entry, `count` bytes of it on return.
  void outBytes(uint8_t n, const char* name, const void* data, uint32_t count) {
    // On return, `count` bytes are read from `data`, so the caller must clamp it to what the call
    // wrote.
    t->uint8ArrayParam(enter, kDirOut, n, name, static_cast<const uint8_t*>(data),
                       enter ? 0 : count);
  }

  // The trace that every record of this packet goes to. The block helpers below also write through
  // it directly.
  VTrace* const t;
  // Nonzero on entry, zero on return. It selects which writers record and is passed to the out
  // writers.
  const uint32_t enter;
  // Read by outString and moveInBlock, so data is recorded only after a non-negative status.
  const ViStatus status;
};

// Bytes of a block of `length` elements, clamped to what a record can say.
uint32_t blockBytes(ViBusSize length, uint32_t width) {
  // Example: 3 elements of width 4 give 12 bytes. Length 0x100000000 with width 2 gives
  // 0x200000000, which is past UINT32_MAX, so the result is UINT32_MAX.
  uint64_t bytes = 0;
  // The builtin catches a 64-bit product that wraps, which the later UINT32_MAX test alone would
  // miss.
  if (__builtin_mul_overflow(length, static_cast<uint64_t>(width), &bytes) || bytes > UINT32_MAX) {
    return UINT32_MAX;
  }
  return static_cast<uint32_t>(bytes);
}

// The formatted family names its argument-list forms "viV...": one more
// parameter than the variadic form.
uint8_t formattedCount(const VTrace* t, uint8_t fixed) {
  // Takes the name given to the VTrace constructor. viPrintf with fixed 2 gives 2, while viVPrintf
  // gives 3, counting its va_list.
  return static_cast<uint8_t>(std::strncmp(t->functionName(), "viV", 3) == 0 ? fixed + 1 : fixed);
}

}  // namespace

// ---- VTrace ------------------------------------------------------------------

VTrace::VTrace(const char* function) {
  // Zeroed first, and at most size-1 bytes are copied, so a name too long for the buffer is cut
  // and still ends in NUL. A null function leaves the name empty.
  std::memset(functionName_, 0, sizeof functionName_);
  if (function) std::strncpy(functionName_, function, sizeof functionName_ - 1);
}

void VTrace::dump(FILE* out) {
  // A null stream writes to stdout.
  FILE* to = out ? out : stdout;
  std::fprintf(to, "VTrace: %s\n", functionName_);
  Trace::dump(to);
}

// Each packet built here is opened with this same pair of arguments.
void VTrace::startVisaPacket() { startPacket(0, "VISA"); }

// A session is recorded as its own number.
uint32_t VTrace::sessionValue(ViSession vi) { return vi; }

void VTrace::enterCall(uint8_t paramCount, ViObject handle, const char* devName) {
  // The handle table is consulted only when no device name is given. Passing "" skips the lookup
  // and records an empty name, which is also what a handle with no name gives.
  if (!devName) devName = handleName(handle);
  functionEnter(functionName_, paramCount, devName ? devName : "");
  // Parameter 0 is the return status. It is written as 0 on entry, and leaveCall writes the real
  // value on return.
  longParam(1, kDirReturn, 0, "status", 0, nullptr);
}

void VTrace::leaveCall(ViStatus status, const char* devName) {
  // Kept as a std::string so the c_str pointers passed below stay valid until the function ends.
  std::string name = statusName(status);
  functionLeave(warnLevel(status), static_cast<uint32_t>(status), name.c_str(), devName);
  // An empty name, from a status statusDescription does not know, is passed as null, so no symbol
  // is recorded.
  longParam(0, kDirReturn, 0, "status", status, name.empty() ? nullptr : name.c_str());
}

void VTrace::sessionParam(uint32_t enter, uint8_t number, const char* name, ViSession vi) {
  // Recorded as an in u32. The caller passes the phase, so Packet::session limits it to entry.
  ulongParam(enter, kDirIn, number, name, sessionValue(vi), nullptr);
}

void VTrace::stringParam(uint32_t enter, uint32_t direction, uint8_t number, const char* name,
                         const char* text, ViStatus status) {
  // An in string is filled only on entry. An out string is filled only on a return with status >=
  // 0, so a failing viFindNext records instrDesc with length 0.
  bool filled = direction == kDirIn ? enter != 0 : !enter && status >= 0;
  uint32_t length = filled ? stringLength(text) : 0;
  int8ArrayParam(enter, direction, number, name, reinterpret_cast<const int8_t*>(text), length);
}

void VTrace::attrStateParam(uint32_t enter, ViStatus status, ViAttr attribute, const void* state,
                            ViAttrState value, bool isGet) {
  // Looked up once per phase, so the entry and return records of one call use the same kind.
  AttrType type = attrType(attribute);
  if (!isGet) {
    // A set's value is an in parameter, so nothing is written on return.
    if (!enter) return;
    // Computed for every kind, but unused for strings and pointers.
    const char* sym = valueName(type, value);
    switch (type.kind) {
      case Kind::U8:
        uint8Param(1, kDirIn, 3, "attrState", static_cast<uint8_t>(value), sym);
        return;
      case Kind::U16:
      case Kind::Bool:
        // Booleans are recorded as 16-bit values, e.g. VI_TRUE as 1 with its boolean name.
        uint16Param(1, kDirIn, 3, "attrState", static_cast<uint16_t>(value), sym);
        return;
      case Kind::I16:
        int16Param(1, kDirIn, 3, "attrState", static_cast<int16_t>(value), sym);
        return;
      case Kind::I32:
        // Truncated to 32 bits and recorded signed, so a value of -5 shows as -5, not 4294967291.
        longParam(1, kDirIn, 3, "attrState", static_cast<int32_t>(value), sym);
        return;
      case Kind::U64:
        uint64Param(1, kDirIn, 3, "attrState", value, sym);
        return;
      case Kind::String:
        // A string attribute's ViAttrState carries the text's address, which is read as a C string
        // on entry.
        stringParam(1, kDirIn, 3, "attrState", reinterpret_cast<const char*>(value));
        return;
      case Kind::Pointer:
        // A byte count of 0 with element size 1 records the address only, never the bytes behind
        // it.
        arrayParam(1, kDirIn, 3, "attrState", reinterpret_cast<const void*>(value), 0, 1);
        return;
      case Kind::U32:
        // Listed U32 rows and attributes missing from kAttrTypes both land here, with any name
        // from valueName.
        ulongParam(1, kDirIn, 3, "attrState", static_cast<uint32_t>(value), sym);
        return;
    }
    return;
  }
  // What the call gave back names itself only after a success.
  bool named = !enter && status >= 0;
  // The argument is evaluated before the lambda runs, so readValue reads the buffer in both
  // phases. On entry its result is dropped.
  auto sym = [&](uint64_t v) { return named ? valueName(type, v) : nullptr; };
  switch (type.kind) {
    case Kind::U8: {
      auto p = static_cast<const uint8_t*>(state);
      uint8PtrParam(enter, kDirOut, 3, "pAttrState", p, sym(readValue(p)));
      return;
    }
    case Kind::U16:
    case Kind::Bool: {
      auto p = static_cast<const uint16_t*>(state);
      uint16PtrParam(enter, kDirOut, 3, "pAttrState", p, sym(readValue(p)));
      return;
    }
    case Kind::I16: {
      auto p = static_cast<const int16_t*>(state);
      // Sign-extended through int64, so -1 becomes 0xFFFFFFFFFFFFFFFF, whose low 32 bits
      // 0xFFFFFFFF are what valueName looks up.
      int16PtrParam(enter, kDirOut, 3, "pAttrState", p,
                    sym(static_cast<uint64_t>(static_cast<int64_t>(readValue(p)))));
      return;
    }
    case Kind::I32: {
      auto p = static_cast<const int32_t*>(state);
      longPtrParam(enter, kDirOut, 3, "pAttrState", p,
                   sym(static_cast<uint64_t>(static_cast<int64_t>(readValue(p)))));
      return;
    }
    case Kind::U64: {
      auto p = static_cast<const uint64_t*>(state);
      uint64PtrParam2(enter, kDirOut, 3, "pAttrState", p, sym(readValue(p)));
      return;
    }
    case Kind::String:
      // Uses the caller's buffer as the string, so text is read only after a non-negative status
      // and the buffer is never scanned on entry.
      stringParam(enter, kDirOut, 3, "pAttrState", static_cast<const char*>(state), status);
      return;
    case Kind::Pointer:
      // Records only the buffer's address, as the set path does.
      arrayParam(enter, kDirOut, 3, "pAttrState", state, 0, 1);
      return;
    case Kind::U32: {
      auto p = static_cast<const uint32_t*>(state);
      ulongPtrParam(enter, kDirOut, 3, "pAttrState", p, sym(readValue(p)));
      return;
    }
  }
}

// Returns an empty string when statusDescription reports no match or gives null text.
std::string VTrace::statusName(ViStatus status) {
  int found = 0;
  const char* text = statusDescription(status, &found);
  if (!found || !text) return {};
  const char* colon = std::strchr(text, ':');
  // Keeps the text before the first colon: a text of the form "NAME: detail" gives "NAME". Text
  // without a colon is kept whole.
  return colon ? std::string(text, colon) : std::string(text);
}

const char* VTrace::handleName(ViObject handle) {
  // Null when there is no current table, so calls traced before a table exists record no device
  // name.
  ViTable* table = currentViTable();
  Object* object = nullptr;
  // Handle 0, and handles whose top bit makes the ViInt32 negative (e.g. 0x80000001), give null
  // without touching the table.
  auto index = static_cast<ViInt32>(handle);
  if (!table || index <= 0 || !table->entryAt(index, &object)) return nullptr;
  return table->names[index];
}

const char* VTrace::eventName(ViUInt32 eventType) {
  // Gives an empty string, not null, for an unknown type, so callers can pass the result on as a
  // symbol unchecked.
  for (const EventRow& row : kEventNames) {
    if (row.value == eventType) return row.name;
  }
  return "";
}

const char* VTrace::lockTypeName(ViUInt32 lockType) {
  // Lock types use the same display table as VI_ATTR_RSRC_LOCK_STATE values.
  return lookupDisplayName(lockType, kDisplayLockState, true);
}

const char* VTrace::attributeName(ViAttr attribute) {
  return lookupDisplayName(attribute, kDisplayAttribute, true);
}

// ---- Resource manager, sessions, attributes ---------------------------------------

void traceViOpenDefaultRM(VTrace* t, uint32_t enter, ViStatus status, ViPSession vi) {
  // The new session exists only after a successful return, so its name is read through the out
  // pointer then. An unreadable pointer yields 0 and handleName gives null.
  const char* leaveName = nullptr;
  if (!enter && status >= 0) leaveName = VTrace::handleName(readValue(vi));
  // On entry "" stops enterCall from looking up the VI_NULL handle. On return the leave record
  // carries the new session's name.
  Packet p(t, enter, status, 1, VI_NULL, enter ? "" : nullptr, leaveName);
  p.outU32(1, "vi", vi);
}

void traceViOpen(VTrace* t, uint32_t enter, ViStatus status, ViSession sesn, ViConstRsrc rsrcName,
                 ViAccessMode accessMode, ViUInt32 timeout, ViPSession vi) {
  // The device is the resource being opened; its name is copied only when
  // readable.
  const char* name = Trace::stringLength(rsrcName) ? rsrcName : "";
  // On entry the device is the resource being opened. On return the leave record names the
  // resource manager session, not the new vi.
  Packet p(t, enter, status, 5, sesn, enter ? name : nullptr,
           enter ? nullptr : VTrace::handleName(sesn));
  p.session(1, "sesn", sesn);
  p.string(2, "rsrcName", rsrcName);
  p.u32(3, "accessMode", accessMode);
  p.u32(4, "timeout", timeout);
  p.outU32(5, "vi", vi);
}

void traceViSession(VTrace* t, uint32_t enter, ViStatus status, ViSession vi) {
  // Serves every call whose only parameter is the session.
  Packet p(t, enter, status, 1, vi);
  p.session(1, "vi", vi);
}

void traceViFindRsrc(VTrace* t, uint32_t enter, ViStatus status, ViSession sesn, ViConstString expr,
                     ViPFindList findList, ViPUInt32 retCnt, ViChar* instrDesc) {
  Packet p(t, enter, status, 5, sesn);
  p.session(1, "sesn", sesn);
  p.string(2, "expr", expr);
  p.outU32(3, "findList", findList);
  p.outU32(4, "retCnt", retCnt);
  p.outString(5, "instrDesc", instrDesc);
}

void traceViFindNext(VTrace* t, uint32_t enter, ViStatus status, ViFindList findList,
                     ViChar* instrDesc) {
  // The find list is both the device handle and parameter 1, recorded as a session value.
  Packet p(t, enter, status, 2, findList);
  p.session(1, "findList", findList);
  p.outString(2, "instrDesc", instrDesc);
}

void traceViParseRsrc(VTrace* t, uint32_t enter, ViStatus status, ViSession sesn,
                      ViConstRsrc rsrcName, ViPUInt16 intfType, ViPUInt16 intfNum) {
  Packet p(t, enter, status, 4, sesn);
  p.session(1, "sesn", sesn);
  p.string(2, "rsrcName", rsrcName);
  p.outU16(3, "intfType", intfType);
  p.outU16(4, "intfNum", intfNum);
}

void traceViParseRsrcEx(VTrace* t, uint32_t enter, ViStatus status, ViSession sesn,
                        ViConstRsrc rsrcName, ViPUInt16 intfType, ViPUInt16 intfNum,
                        ViChar* rsrcClass, ViChar* rsrcString, ViChar* aliasName) {
  Packet p(t, enter, status, 7, sesn);
  p.session(1, "sesn", sesn);
  p.string(2, "rsrcName", rsrcName);
  p.outU16(3, "intfType", intfType);
  p.outU16(4, "intfNum", intfNum);
  p.outString(5, "rsrcClass", rsrcClass);
  p.outString(6, "rsrcString", rsrcString);
  p.outString(7, "aliasName", aliasName);
}

void traceViGetAttribute(VTrace* t, uint32_t enter, ViStatus status, ViObject vi, ViAttr attribute,
                         void* pAttrState) {
  Packet p(t, enter, status, 3, vi);
  p.session(1, "vi", vi);
  // The attribute id is recorded with its display name, which is null for ids the table lacks.
  p.u32(2, "attribute", attribute, VTrace::attributeName(attribute));
  // The value pointer is used only on the get path; the 0 passed as a value is ignored there.
  t->attrStateParam(enter, status, attribute, pAttrState, 0, true);
}

void traceViSetAttribute(VTrace* t, uint32_t enter, ViStatus status, ViObject vi, ViAttr attribute,
                         ViAttrState attrState) {
  Packet p(t, enter, status, 3, vi);
  p.session(1, "vi", vi);
  p.u32(2, "attribute", attribute, VTrace::attributeName(attribute));
  // A set passes no buffer; its value is recorded only on entry.
  t->attrStateParam(enter, status, attribute, nullptr, attrState, false);
}

void traceViStatusDesc(VTrace* t, uint32_t enter, ViStatus status, ViObject vi, ViStatus statusCode,
                       ViChar* desc) {
  Packet p(t, enter, status, 3, vi);
  p.session(1, "vi", vi);
  p.i32(2, "statusCode", statusCode);
  p.outString(3, "desc", desc);
}

void traceViTerminate(VTrace* t, uint32_t enter, ViStatus status, ViObject vi, ViUInt16 degree,
                      ViJobId jobId) {
  Packet p(t, enter, status, 3, vi);
  p.session(1, "vi", vi);
  p.u16(2, "degree", degree);
  p.u32(3, "jobId", jobId);
}

void traceViLock(VTrace* t, uint32_t enter, ViStatus status, ViSession vi, ViAccessMode lockType,
                 ViUInt32 timeout, ViConstKeyId requestedKey, ViChar* accessKey) {
  Packet p(t, enter, status, 5, vi);
  p.session(1, "vi", vi);
  // Lock types are named through the lock-state table.
  p.u32(2, "lockType", lockType, VTrace::lockTypeName(lockType));
  p.u32(3, "timeout", timeout);
  p.string(4, "requestedKey", requestedKey);
  p.outString(5, "accessKey", accessKey);
}

// ---- Events --------------------------------------------------------------------

void traceViEnableEvent(VTrace* t, uint32_t enter, ViStatus status, ViSession vi,
                        ViEventType eventType, ViUInt16 mechanism, ViEventFilter context) {
  Packet p(t, enter, status, 4, vi);
  p.session(1, "vi", vi);
  // Unknown event types record an empty name.
  p.u32(2, "eventType", eventType, VTrace::eventName(eventType));
  p.u16(3, "mechanism", mechanism, lookupDisplayName(mechanism, kDisplayEventMech, true));
  p.u32(4, "context", context);
}

void traceViDisableEvent(VTrace* t, uint32_t enter, ViStatus status, ViSession vi,
                         ViEventType eventType, ViUInt16 mechanism) {
  Packet p(t, enter, status, 3, vi);
  p.session(1, "vi", vi);
  p.u32(2, "eventType", eventType, VTrace::eventName(eventType));
  p.u16(3, "mechanism", mechanism, lookupDisplayName(mechanism, kDisplayEventMech, true));
}

void traceViWaitOnEvent(VTrace* t, uint32_t enter, ViStatus status, ViSession vi,
                        ViEventType inEventType, ViUInt32 timeout, ViPEventType outEventType,
                        ViPEvent outContext) {
  Packet p(t, enter, status, 5, vi);
  p.session(1, "vi", vi);
  p.u32(2, "inEventType", inEventType, VTrace::eventName(inEventType));
  p.u32(3, "timeout", timeout);
  // The event type is named only after a successful return, from the value behind the out pointer.
  p.outU32(4, "outEventType", outEventType,
           enter || status < 0 ? nullptr : VTrace::eventName(readValue(outEventType)));
  p.outU32(5, "outContext", outContext);
}

void traceViInstallHandler(VTrace* t, uint32_t enter, ViStatus status, ViSession vi,
                           ViEventType eventType, ViHndlr handler, ViAddr userHandle) {
  Packet p(t, enter, status, 4, vi);
  p.session(1, "vi", vi);
  p.u32(2, "eventType", eventType, VTrace::eventName(eventType));
  // Function and user-data addresses are recorded by their low 32 bits.
  p.u32(3, "handler", low32(handler));
  p.u32(4, "userHandle", low32(userHandle));
}

void traceViEventHandler(VTrace* t, uint32_t enter, ViStatus status, ViSession vi,
                         ViEventType eventType, ViEvent context, ViAddr userHandle) {
  Packet p(t, enter, status, 4, vi);
  p.session(1, "vi", vi);
  p.u32(2, "eventType", eventType, VTrace::eventName(eventType));
  p.u32(3, "context", context);
  p.u32(4, "userHandle", low32(userHandle));
}

// ---- Basic I/O -------------------------------------------------------------------

void traceViRead(VTrace* t, uint32_t enter, ViStatus status, ViSession vi, ViPBuf buf, ViUInt32 cnt,
                 ViPUInt32 retCnt) {
  Packet p(t, enter, status, 4, vi);
  p.session(1, "vi", vi);
  // The byte count is the smaller of *retCnt and cnt, all of cnt when retCnt is null, and 0 after
  // an error. With cnt 100, *retCnt 40 gives 40 and *retCnt 500 gives 100.
  uint32_t got = status < 0 ? 0 : retCnt ? readValue(retCnt) : cnt;
  // On entry outBytes records no bytes, whatever this count is.
  p.outBytes(2, "buf", buf, got < cnt ? got : cnt);
  p.u32(3, "cnt", cnt);
  p.outU32(4, "retCnt", retCnt);
}

void traceViReadAsync(VTrace* t, uint32_t enter, ViStatus status, ViSession vi, ViPBuf buf,
                      ViUInt32 cnt, ViPJobId jobId) {
  Packet p(t, enter, status, 4, vi);
  p.session(1, "vi", vi);
  // The data comes with the completion event, not by the return.
  p.outBytes(2, "buf", buf, 0);
  p.u32(3, "cnt", cnt);
  p.outU32(4, "jobId", jobId);
}

void traceViFileTransfer(VTrace* t, uint32_t enter, ViStatus status, ViSession vi,
                         ViConstString fileName, ViUInt32 cnt, ViPUInt32 retCnt) {
  Packet p(t, enter, status, 4, vi);
  p.session(1, "vi", vi);
  // The name is recorded as bytes of its string length, on entry only.
  p.bytes(2, "fileName", fileName, Trace::stringLength(fileName));
  p.u32(3, "cnt", cnt);
  p.outU32(4, "retCnt", retCnt);
}

void traceViWrite(VTrace* t, uint32_t enter, ViStatus status, ViSession vi, ViConstBuf buf,
                  ViUInt32 cnt, ViPUInt32 retCnt) {
  Packet p(t, enter, status, 4, vi);
  p.session(1, "vi", vi);
  // The whole cnt bytes are recorded on entry, whatever *retCnt later reports.
  p.bytes(2, "buf", buf, cnt);
  p.u32(3, "cnt", cnt);
  p.outU32(4, "retCnt", retCnt);
}

void traceViWriteAsync(VTrace* t, uint32_t enter, ViStatus status, ViSession vi, ViConstBuf buf,
                       ViUInt32 cnt, ViPJobId jobId) {
  Packet p(t, enter, status, 4, vi);
  p.session(1, "vi", vi);
  p.bytes(2, "buf", buf, cnt);
  p.u32(3, "cnt", cnt);
  p.outU32(4, "jobId", jobId);
}

void traceViReadSTB(VTrace* t, uint32_t enter, ViStatus status, ViSession vi, ViPUInt16 stb) {
  Packet p(t, enter, status, 2, vi);
  p.session(1, "vi", vi);
  p.outU16(2, "stb", stb);
}

void traceViFlush(VTrace* t, uint32_t enter, ViStatus status, ViSession vi, ViUInt16 mask) {
  Packet p(t, enter, status, 2, vi);
  p.session(1, "vi", vi);
  p.u16(2, "mask", mask);
}

void traceViSetBuf(VTrace* t, uint32_t enter, ViStatus status, ViSession vi, ViUInt16 mask,
                   ViUInt32 size) {
  Packet p(t, enter, status, 3, vi);
  p.session(1, "vi", vi);
  p.u16(2, "mask", mask);
  p.u32(3, "size", size);
}

// ---- Triggers and signals --------------------------------------------------------------

void traceViAssertTrigger(VTrace* t, uint32_t enter, ViStatus status, ViSession vi,
                          ViUInt16 protocol) {
  Packet p(t, enter, status, 2, vi);
  p.session(1, "vi", vi);
  p.u16(2, "protocol", protocol, lookupDisplayName(protocol, kDisplayTrigProt, true));
}

void traceViAssertUtilSignal(VTrace* t, uint32_t enter, ViStatus status, ViSession vi,
                             ViUInt16 line) {
  Packet p(t, enter, status, 2, vi);
  p.session(1, "vi", vi);
  p.u16(2, "line", line, lookupDisplayName(line, kDisplayVxiUtilSignal, true));
}

void traceViAssertIntrSignal(VTrace* t, uint32_t enter, ViStatus status, ViSession vi, ViInt16 line,
                             ViUInt32 statusID) {
  Packet p(t, enter, status, 3, vi);
  p.session(1, "vi", vi);
  // The line is sign-extended to 32 bits before lookup, so -1 looks up 0xFFFFFFFF.
  p.i16(2, "line", line,
        lookupDisplayName(static_cast<ViUInt32>(static_cast<ViInt32>(line)), kDisplayVxiIntrSignal,
                          true));
  p.u32(3, "statusID", statusID);
}

void traceViMapTrigger(VTrace* t, uint32_t enter, ViStatus status, ViSession vi, ViInt16 trigSrc,
                       ViInt16 trigDest, ViUInt16 mode) {
  Packet p(t, enter, status, 4, vi);
  p.session(1, "vi", vi);
  // Both trigger ids are named through trigIdToString.
  p.i16(2, "trigSrc", trigSrc, trigIdToString(trigSrc));
  p.i16(3, "trigDest", trigDest, trigIdToString(trigDest));
  p.u16(4, "mode", mode, trigIdToString(static_cast<ViInt16>(mode)));
}

void traceViUnmapTrigger(VTrace* t, uint32_t enter, ViStatus status, ViSession vi, ViInt16 trigSrc,
                         ViInt16 trigDest) {
  Packet p(t, enter, status, 3, vi);
  p.session(1, "vi", vi);
  p.i16(2, "trigSrc", trigSrc, trigIdToString(trigSrc));
  p.i16(3, "trigDest", trigDest, trigIdToString(trigDest));
}

// ---- Register access ----------------------------------------------------------------

namespace {

// viIn* and viOut* share their first three parameters.
void registerHead(Packet& p, ViSession vi, ViUInt16 space, ViBusAddress64 offset) {
  // Parameters 1 to 3 of every register and block access; the space is named through
  // memSpaceToString.
  p.session(1, "vi", vi);
  p.u16(2, "space", space, memSpaceToString(space));
  p.u64(3, "offset", offset);
}

template <typename T>
void registerIn(VTrace* t, uint32_t enter, ViStatus status, ViSession vi, ViUInt16 space,
                ViBusAddress64 offset, const T* value) {
  Packet p(t, enter, status, 4, vi);
  registerHead(p, vi, space, offset);
  // The value is an out parameter, so it is recorded in both phases.
  p.out(4, "value", value);
}

template <typename T>
void registerOut(VTrace* t, uint32_t enter, ViStatus status, ViSession vi, ViUInt16 space,
                 ViBusAddress64 offset, T value) {
  Packet p(t, enter, status, 4, vi);
  registerHead(p, vi, space, offset);
  // The value is an in parameter, so it is recorded on entry only.
  p.in(4, "value", value);
}

}  // namespace

void traceViIn8(VTrace* t, uint32_t enter, ViStatus status, ViSession vi, ViUInt16 space,
                ViBusAddress64 offset, ViPUInt8 value) {
  // T is deduced from the pointer type, so each width reaches the out overload of the same width.
  registerIn(t, enter, status, vi, space, offset, value);
}
void traceViIn16(VTrace* t, uint32_t enter, ViStatus status, ViSession vi, ViUInt16 space,
                 ViBusAddress64 offset, ViPUInt16 value) {
  registerIn(t, enter, status, vi, space, offset, value);
}
void traceViIn32(VTrace* t, uint32_t enter, ViStatus status, ViSession vi, ViUInt16 space,
                 ViBusAddress64 offset, ViPUInt32 value) {
  registerIn(t, enter, status, vi, space, offset, value);
}
void traceViIn64(VTrace* t, uint32_t enter, ViStatus status, ViSession vi, ViUInt16 space,
                 ViBusAddress64 offset, ViPUInt64 value) {
  registerIn(t, enter, status, vi, space, offset, value);
}
void traceViOut8(VTrace* t, uint32_t enter, ViStatus status, ViSession vi, ViUInt16 space,
                 ViBusAddress64 offset, ViUInt8 value) {
  registerOut(t, enter, status, vi, space, offset, value);
}
void traceViOut16(VTrace* t, uint32_t enter, ViStatus status, ViSession vi, ViUInt16 space,
                  ViBusAddress64 offset, ViUInt16 value) {
  registerOut(t, enter, status, vi, space, offset, value);
}
void traceViOut32(VTrace* t, uint32_t enter, ViStatus status, ViSession vi, ViUInt16 space,
                  ViBusAddress64 offset, ViUInt32 value) {
  registerOut(t, enter, status, vi, space, offset, value);
}
void traceViOut64(VTrace* t, uint32_t enter, ViStatus status, ViSession vi, ViUInt16 space,
                  ViBusAddress64 offset, ViUInt64 value) {
  registerOut(t, enter, status, vi, space, offset, value);
}

namespace {

// viMoveIn*: the block is out, `length` elements of it on return after a
// success. viMoveOut*: in, recorded on entry.
void moveInBlock(Packet& p, ViBusSize length, ViBusSize elementSize, const void* buf) {
  // After a success the byte count is length times element size, clamped: 10 elements of 2 bytes
  // give 20. After an error it is 0.
  uint32_t bytes = p.status < 0 ? 0 : blockBytes(length, static_cast<uint32_t>(elementSize));
  // On entry only the address is recorded, since the block is not yet filled.
  uint32_t count = p.enter ? 0 : bytes;
  switch (elementSize) {
    case 1:
      p.t->uint8ArrayParam(p.enter, kDirOut, 5, "buf", static_cast<const uint8_t*>(buf), count);
      break;
    case 2:
      p.t->uint16ArrayParam(p.enter, kDirOut, 5, "buf", static_cast<const uint16_t*>(buf), count);
      break;
    case 4:
      p.t->ulongArrayParam(p.enter, kDirOut, 5, "buf", static_cast<const uint32_t*>(buf), count);
      break;
    // Catches every width other than 1, 2 and 4. The moveIn instantiations only reach it with 8.
    default:
      p.t->uint64ArrayParam(p.enter, kDirOut, 5, "buf", static_cast<const uint64_t*>(buf), count);
  }
}

void moveOutBlock(Packet& p, ViBusSize length, ViBusSize elementSize, const void* buf) {
  // The block is an in parameter, so the return packet holds nothing for it.
  if (!p.enter) return;
  uint32_t bytes = blockBytes(length, static_cast<uint32_t>(elementSize));
  switch (elementSize) {
    case 1:
      p.t->uint8ArrayParam(1, kDirIn, 5, "buf", static_cast<const uint8_t*>(buf), bytes);
      break;
    case 2:
      p.t->uint16ArrayParam(1, kDirIn, 5, "buf", static_cast<const uint16_t*>(buf), bytes);
      break;
    case 4:
      p.t->ulongArrayParam(1, kDirIn, 5, "buf", static_cast<const uint32_t*>(buf), bytes);
      break;
    default:
      p.t->uint64ArrayParam(1, kDirIn, 5, "buf", static_cast<const uint64_t*>(buf), bytes);
  }
}

template <typename T>
void moveIn(VTrace* t, uint32_t enter, ViStatus status, ViSession vi, ViUInt16 space,
            ViBusAddress64 offset, ViBusSize length, const T* buf) {
  Packet p(t, enter, status, 5, vi);
  registerHead(p, vi, space, offset);
  p.u64(4, "length", length);
  // The element size comes from T, e.g. 4 for ViAUInt32.
  moveInBlock(p, length, sizeof(T), buf);
}

template <typename T>
void moveOut(VTrace* t, uint32_t enter, ViStatus status, ViSession vi, ViUInt16 space,
             ViBusAddress64 offset, ViBusSize length, const T* buf) {
  Packet p(t, enter, status, 5, vi);
  registerHead(p, vi, space, offset);
  p.u64(4, "length", length);
  moveOutBlock(p, length, sizeof(T), buf);
}

}  // namespace

void traceViMoveIn8(VTrace* t, uint32_t enter, ViStatus status, ViSession vi, ViUInt16 space,
                    ViBusAddress64 offset, ViBusSize length, ViAUInt8 buf) {
  moveIn(t, enter, status, vi, space, offset, length, buf);
}
void traceViMoveIn16(VTrace* t, uint32_t enter, ViStatus status, ViSession vi, ViUInt16 space,
                     ViBusAddress64 offset, ViBusSize length, ViAUInt16 buf) {
  moveIn(t, enter, status, vi, space, offset, length, buf);
}
void traceViMoveIn32(VTrace* t, uint32_t enter, ViStatus status, ViSession vi, ViUInt16 space,
                     ViBusAddress64 offset, ViBusSize length, ViAUInt32 buf) {
  moveIn(t, enter, status, vi, space, offset, length, buf);
}
void traceViMoveIn64(VTrace* t, uint32_t enter, ViStatus status, ViSession vi, ViUInt16 space,
                     ViBusAddress64 offset, ViBusSize length, ViAUInt64 buf) {
  moveIn(t, enter, status, vi, space, offset, length, buf);
}
void traceViMoveOut8(VTrace* t, uint32_t enter, ViStatus status, ViSession vi, ViUInt16 space,
                     ViBusAddress64 offset, ViBusSize length, const ViUInt8* buf) {
  moveOut(t, enter, status, vi, space, offset, length, buf);
}
void traceViMoveOut16(VTrace* t, uint32_t enter, ViStatus status, ViSession vi, ViUInt16 space,
                      ViBusAddress64 offset, ViBusSize length, const ViUInt16* buf) {
  moveOut(t, enter, status, vi, space, offset, length, buf);
}
void traceViMoveOut32(VTrace* t, uint32_t enter, ViStatus status, ViSession vi, ViUInt16 space,
                      ViBusAddress64 offset, ViBusSize length, const ViUInt32* buf) {
  moveOut(t, enter, status, vi, space, offset, length, buf);
}
void traceViMoveOut64(VTrace* t, uint32_t enter, ViStatus status, ViSession vi, ViUInt16 space,
                      ViBusAddress64 offset, ViBusSize length, const ViUInt64* buf) {
  moveOut(t, enter, status, vi, space, offset, length, buf);
}

namespace {

// Parameters 1 to 8 of viMove and viMoveAsync. The async form adds jobId as parameter 9, so the
// two callers pass counts 8 and 9.
void moveParams(Packet& p, ViSession vi, ViUInt16 srcSpace, ViBusAddress64 srcOffset,
                ViUInt16 srcWidth, ViUInt16 destSpace, ViBusAddress64 destOffset,
                ViUInt16 destWidth, ViBusSize length) {
  p.session(1, "vi", vi);
  p.u16(2, "srcSpace", srcSpace, memSpaceToString(srcSpace));
  p.u64(3, "srcOffset", srcOffset);
  p.u16(4, "srcWidth", srcWidth);
  p.u16(5, "destSpace", destSpace, memSpaceToString(destSpace));
  p.u64(6, "destOffset", destOffset);
  p.u16(7, "destWidth", destWidth);
  p.u64(8, "length", length);
}

}  // namespace

void traceViMove(VTrace* t, uint32_t enter, ViStatus status, ViSession vi, ViUInt16 srcSpace,
                 ViBusAddress64 srcOffset, ViUInt16 srcWidth, ViUInt16 destSpace,
                 ViBusAddress64 destOffset, ViUInt16 destWidth, ViBusSize length) {
  Packet p(t, enter, status, 8, vi);
  moveParams(p, vi, srcSpace, srcOffset, srcWidth, destSpace, destOffset, destWidth, length);
}

void traceViMoveAsync(VTrace* t, uint32_t enter, ViStatus status, ViSession vi, ViUInt16 srcSpace,
                      ViBusAddress64 srcOffset, ViUInt16 srcWidth, ViUInt16 destSpace,
                      ViBusAddress64 destOffset, ViUInt16 destWidth, ViBusSize length,
                      ViPJobId jobId) {
  Packet p(t, enter, status, 9, vi);
  moveParams(p, vi, srcSpace, srcOffset, srcWidth, destSpace, destOffset, destWidth, length);
  p.outU32(9, "jobId", jobId);
}

void traceViMapAddress(VTrace* t, uint32_t enter, ViStatus status, ViSession vi, ViUInt16 mapSpace,
                       ViBusAddress64 mapOffset, ViBusSize mapSize, ViBoolean access,
                       ViAddr suggested, ViPAddr address) {
  Packet p(t, enter, status, 7, vi);
  p.session(1, "vi", vi);
  p.u16(2, "mapSpace", mapSpace, memSpaceToString(mapSpace));
  p.u64(3, "mapOffset", mapOffset);
  p.u64(4, "mapSize", mapSize);
  p.u16(5, "access", access);
  p.u32(6, "suggested", low32(suggested));
  p.outU8(7, "address", reinterpret_cast<const uint8_t*>(address));
}

void traceViMemAlloc(VTrace* t, uint32_t enter, ViStatus status, ViSession vi, ViBusSize size,
                     ViBusAddress64* offset) {
  Packet p(t, enter, status, 3, vi);
  p.session(1, "vi", vi);
  p.u64(2, "size", size);
  p.outU8(3, "offset", reinterpret_cast<const uint8_t*>(offset));
}

void traceViMemFree(VTrace* t, uint32_t enter, ViStatus status, ViSession vi,
                    ViBusAddress64 offset) {
  Packet p(t, enter, status, 2, vi);
  p.session(1, "vi", vi);
  p.u64(2, "offset", offset);
}

// ---- Peek and poke: no status to report -------------------------------------------

namespace {

template <typename T>
void peek(VTrace* t, uint32_t enter, ViSession vi, ViAddr address, const T* value) {
  // Entry records the count and the session's name; return has only the leave record, with no
  // status.
  Packet p(t, enter, 3, vi, Packet::NoStatus{});
  p.session(1, "vi", vi);
  p.u32(2, "address", low32(address));
  p.out(3, "value", value);
}

template <typename T>
void poke(VTrace* t, uint32_t enter, ViSession vi, ViAddr address, T value) {
  Packet p(t, enter, 3, vi, Packet::NoStatus{});
  p.session(1, "vi", vi);
  p.u32(2, "address", low32(address));
  p.in(3, "value", value);
}

}  // namespace

// The status argument is ignored, since peek and poke packets carry none.
void traceViPeek8(VTrace* t, uint32_t enter, ViStatus, ViSession vi, ViAddr address,
                  ViPUInt8 value) {
  peek(t, enter, vi, address, value);
}
void traceViPeek16(VTrace* t, uint32_t enter, ViStatus, ViSession vi, ViAddr address,
                   ViPUInt16 value) {
  peek(t, enter, vi, address, value);
}
void traceViPeek32(VTrace* t, uint32_t enter, ViStatus, ViSession vi, ViAddr address,
                   ViPUInt32 value) {
  peek(t, enter, vi, address, value);
}
void traceViPeek64(VTrace* t, uint32_t enter, ViStatus, ViSession vi, ViAddr address,
                   ViPUInt64 value) {
  peek(t, enter, vi, address, value);
}
void traceViPoke8(VTrace* t, uint32_t enter, ViStatus, ViSession vi, ViAddr address,
                  ViUInt8 value) {
  poke(t, enter, vi, address, value);
}
void traceViPoke16(VTrace* t, uint32_t enter, ViStatus, ViSession vi, ViAddr address,
                   ViUInt16 value) {
  poke(t, enter, vi, address, value);
}
void traceViPoke32(VTrace* t, uint32_t enter, ViStatus, ViSession vi, ViAddr address,
                   ViUInt32 value) {
  poke(t, enter, vi, address, value);
}
void traceViPoke64(VTrace* t, uint32_t enter, ViStatus, ViSession vi, ViAddr address,
                   ViUInt64 value) {
  poke(t, enter, vi, address, value);
}

// ---- GPIB, VXI, USB, PXI ------------------------------------------------------------

void traceViGpibControlATN(VTrace* t, uint32_t enter, ViStatus status, ViSession vi,
                           ViUInt16 mode) {
  Packet p(t, enter, status, 2, vi);
  p.session(1, "vi", vi);
  p.u16(2, "mode", mode, lookupDisplayName(mode, kDisplayGpibAtnMode, true));
}

void traceViGpibControlREN(VTrace* t, uint32_t enter, ViStatus status, ViSession vi,
                           ViUInt16 mode) {
  Packet p(t, enter, status, 2, vi);
  p.session(1, "vi", vi);
  p.u16(2, "mode", mode, lookupDisplayName(mode, kDisplayGpibRenMode, true));
}

void traceViGpibPassControl(VTrace* t, uint32_t enter, ViStatus status, ViSession vi,
                            ViUInt16 primAddr, ViUInt16 secAddr) {
  Packet p(t, enter, status, 3, vi);
  p.session(1, "vi", vi);
  p.u16(2, "primAddr", primAddr);
  p.u16(3, "secAddr", secAddr);
}

void traceViGpibCommand(VTrace* t, uint32_t enter, ViStatus status, ViSession vi, ViConstBuf cmd,
                        ViUInt32 cnt, ViPUInt32 retCnt) {
  Packet p(t, enter, status, 4, vi);
  p.session(1, "vi", vi);
  // The command is recorded as cnt bytes on entry.
  p.bytes(2, "cmd", cmd, cnt);
  p.u32(3, "cnt", cnt);
  p.outU32(4, "retCnt", retCnt);
}

void traceViVxiCommandQuery(VTrace* t, uint32_t enter, ViStatus status, ViSession vi, ViUInt16 mode,
                            ViUInt32 cmd, ViPUInt32 response) {
  Packet p(t, enter, status, 4, vi);
  p.session(1, "vi", vi);
  p.u16(2, "mode", mode);
  p.u32(3, "cmd", cmd);
  p.outU32(4, "response", response);
}

namespace {

void usbHead(Packet& p, ViSession vi, ViInt16 bmRequestType, ViInt16 bRequest, ViUInt16 wValue,
             ViUInt16 wIndex, ViUInt16 wLength) {
  p.session(1, "vi", vi);
  p.i16(2, "bmRequestType", bmRequestType);
  p.i16(3, "bRequest", bRequest);
  p.u16(4, "wValue", wValue);
  p.u16(5, "wIndex", wIndex);
  p.u16(6, "wLength", wLength);
}

}  // namespace

void traceViUsbControlIn(VTrace* t, uint32_t enter, ViStatus status, ViSession vi,
                         ViInt16 bmRequestType, ViInt16 bRequest, ViUInt16 wValue, ViUInt16 wIndex,
                         ViUInt16 wLength, ViPBuf buf, ViPUInt16 retCount) {
  Packet p(t, enter, status, 8, vi);
  usbHead(p, vi, bmRequestType, bRequest, wValue, wIndex, wLength);
  // Same clamping as traceViRead, with wLength as the limit: wLength 64 and *retCount 18 give 18
  // bytes, and a null retCount gives all 64.
  uint32_t got = status < 0 ? 0 : retCount ? readValue(retCount) : wLength;
  p.outBytes(7, "buf", buf, got < wLength ? got : wLength);
  p.outU16(8, "retCount", retCount);
}

void traceViUsbControlOut(VTrace* t, uint32_t enter, ViStatus status, ViSession vi,
                          ViInt16 bmRequestType, ViInt16 bRequest, ViUInt16 wValue, ViUInt16 wIndex,
                          ViUInt16 wLength, ViConstBuf buf) {
  Packet p(t, enter, status, 7, vi);
  usbHead(p, vi, bmRequestType, bRequest, wValue, wIndex, wLength);
  // The whole wLength bytes are recorded on entry.
  p.bytes(7, "buf", buf, wLength);
}

void traceViPxiReserveTriggers(VTrace* t, uint32_t enter, ViStatus status, ViSession vi,
                               ViInt16 cnt, ViAInt16 trigBuses, ViAInt16 trigLines,
                               ViPInt16 failureIndex) {
  Packet p(t, enter, status, 7, vi);
  p.session(1, "vi", vi);
  p.i16(2, "cnt", cnt);
  // A count of 0 or less gives 0 bytes; cnt 3 gives 6 bytes for each array.
  uint32_t bytes = cnt > 0 ? static_cast<uint32_t>(cnt) * sizeof(ViInt16) : 0;
  // Both arrays are in parameters written directly through the trace, only on entry, between cnt
  // and failureIndex so the numbers stay in order.
  if (enter) {
    t->int16ArrayParam(1, kDirIn, 3, "trigBuses", trigBuses, bytes);
    t->int16ArrayParam(1, kDirIn, 4, "trigLines", trigLines, bytes);
  }
  p.outI16(5, "failureIndex", failureIndex);
}

void traceViCVMacro(VTrace* t, uint32_t enter, ViStatus status, ViSession vi,
                    ViPCVMacroElem macroArray, ViUInt32 macroSize) {
  constexpr uint32_t kElementSize = 24;
  // Breaks the build if the element size changes, since the byte count below depends on it.
  static_assert(sizeof(ViCVMacroElem) == kElementSize);
  Packet p(t, enter, status, 3, vi);
  p.session(1, "vi", vi);
  if (enter) {
    // Clamped before multiplying: macroSize 10 gives 240 bytes, while 200000000, above
    // UINT32_MAX/24 = 178956970, gives UINT32_MAX.
    uint32_t bytes = macroSize > UINT32_MAX / kElementSize ? UINT32_MAX : macroSize * kElementSize;
    t->arrayParam(1, kDirIn, 2, "macroArray", macroArray, bytes, kElementSize);
  }
  p.u32(3, "macroSize", macroSize);
}

// ---- Formatted I/O -------------------------------------------------------------------

void traceViPrintf(VTrace* t, uint32_t enter, ViStatus status, ViSession vi, ViConstString writeFmt,
                   va_list* params) {
  // The argument-list form counts one more parameter. Parameters from 3 on come from the format.
  Packet p(t, enter, status, formattedCount(t, 2), vi);
  p.session(1, "vi", vi);
  p.string(2, "writeFmt", writeFmt);
  // With no list, only vi and the format are recorded, and the packet is still sent when p goes
  // out of scope.
  if (!params) return;
  va_list args;
  // Works on a copy, so the caller's list is not advanced and can still be used after the record.
  va_copy(args, *params);
  t->writeFormatArgs(enter, 3, writeFmt, &args);
  va_end(args);
}

void traceViSPrintf(VTrace* t, uint32_t enter, ViStatus status, ViSession vi, ViPBuf buf,
                    ViConstString writeFmt, va_list* params) {
  Packet p(t, enter, status, formattedCount(t, 3), vi);
  p.session(1, "vi", vi);
  // What was printed is a string.
  uint32_t length = enter || status < 0 ? 0 : Trace::stringLength(reinterpret_cast<char*>(buf));
  p.outBytes(2, "buf", buf, length);
  p.string(3, "writeFmt", writeFmt);
  if (!params) return;
  va_list args;
  va_copy(args, *params);
  t->writeFormatArgs(enter, 4, writeFmt, &args);
  va_end(args);
}

void traceViScanf(VTrace* t, uint32_t enter, ViStatus status, ViSession vi, ViConstString readFmt,
                  va_list* params) {
  Packet p(t, enter, status, formattedCount(t, 2), vi);
  p.session(1, "vi", vi);
  p.string(2, "readFmt", readFmt);
  if (!params) return;
  va_list args;
  va_copy(args, *params);
  t->readFormatArgs(enter, 3, readFmt, &args);
  va_end(args);
}

void traceViSScanf(VTrace* t, uint32_t enter, ViStatus status, ViSession vi, ViConstBuf buf,
                   ViConstString readFmt, va_list* params) {
  // The input buffer is recorded on entry by its string length.
  Packet p(t, enter, status, formattedCount(t, 3), vi);
  p.session(1, "vi", vi);
  p.bytes(2, "buf", buf, Trace::stringLength(reinterpret_cast<const char*>(buf)));
  p.string(3, "readFmt", readFmt);
  if (!params) return;
  va_list args;
  va_copy(args, *params);
  t->readFormatArgs(enter, 4, readFmt, &args);
  va_end(args);
}

void traceViQueryf(VTrace* t, uint32_t enter, ViStatus status, ViSession vi, ViConstString writeFmt,
                   ViConstString readFmt, va_list* params) {
  Packet p(t, enter, status, formattedCount(t, 3), vi);
  p.session(1, "vi", vi);
  p.string(2, "writeFmt", writeFmt);
  p.string(3, "readFmt", readFmt);
  // One list for both formats: the read side goes on where the write side
  // stopped.
  if (!params) return;
  va_list args;
  va_copy(args, *params);
  // writeFormatArgs returns the next parameter number, so the read arguments are numbered after
  // the write ones on the same list.
  uint8_t next = t->writeFormatArgs(enter, 4, writeFmt, &args);
  t->readFormatArgs(enter, next, readFmt, &args);
  va_end(args);
}

}  // namespace cvapi
