// The connection of an ASRL resource: a MessageSession's bytes over one
// serial device node (a UART, a USB serial adapter, a pseudo-terminal), with
// the serial attributes (VI_ATTR_ASRL_*) and the VI_PROT_4882_STRS protocol.
//
// Choices where the VISA rules leave room:
// - open: a node that does not exist, is not a terminal or may not be opened
//   (permissions, the reason is logged) is VI_ERROR_RSRC_NFOUND. The node is
//   opened without waiting for carrier and without becoming a controlling
//   terminal, in raw mode, and the modem lines are ignored for receiving
//   (CLOCAL). The port starts at 9600 baud, 8 data bits, no parity, one stop
//   bit, no flow control, whatever it was set to before.
// - Every setting reaches the device at once. A setting the device cannot
//   take (a baud rate without a termios constant, 1.5 stop bits with more
//   than 5 data bits, DTR/DSR flow control, which Linux lacks, or one the
//   driver refuses) is
//   VI_ERROR_NSUP_ATTR_STATE and changes nothing; so is a change of the data
//   bits away from 5 while the stop bits are 1.5.
// - The attributes answer what was set, not what the device kept: a
//   pseudo-terminal, for one, always keeps 8 data bits and no parity.
// - VI_ATTR_ASRL_END_IN TERMCHAR: a receive ends after the session's
//   termination character and reports END (so a read completes with
//   VI_SUCCESS), whether or not VI_ATTR_TERMCHAR_EN is set; it also reports
//   the termination character when that is enabled, so that a session that
//   suppresses END still ends there. LAST_BIT: a byte with its highest data
//   bit set is END, and arrives without that bit. Otherwise a receive ends
//   at the termination character only when it is enabled.
// - VI_ATTR_ASRL_END_OUT on a send with END: TERMCHAR appends the
//   termination character unless the data already ends with it; LAST_BIT
//   sends every byte with its highest data bit clear but the last one's set
//   (without END, all clear); BREAK drains the output and then holds a break
//   for VI_ATTR_ASRL_BREAK_LEN ms. `*sent` never counts what END_OUT added.
// - A byte received with a parity or framing error arrives as
//   VI_ATTR_ASRL_REPLACE_CHAR (the line discipline marks such bytes); a
//   received break is ignored. VI_ATTR_ASRL_DISCARD_NULL drops NUL bytes
//   before the END and termination character checks.
// - viClear discards what the device and this transport hold in both
//   directions (no break is sent); with VI_PROT_4882_STRS it then sends
//   "*CLS\n". viReadSTB sends "*STB?\n" and reads a decimal answer line,
//   viAssertTrigger sends "*TRG\n"; both need VI_PROT_4882_STRS, else
//   VI_ERROR_NSUP_OPER.
// - viFlush: VI_IO_IN_BUF and VI_IO_IN_BUF_DISCARD discard the input;
//   VI_IO_OUT_BUF waits until the output is on the wire (within the
//   timeout), VI_IO_OUT_BUF_DISCARD drops it. viSetBuf cannot size a
//   terminal's buffers (VI_WARN_NSUP_BUF).
// - Line states: VI_ATTR_ASRL_CTS/DCD/DSR/RI_STATE are read from the device,
//   VI_STATE_UNKNOWN where it cannot tell (a pseudo-terminal);
//   VI_ATTR_ASRL_DTR/RTS_STATE likewise, and setting them where the device
//   has no modem lines is VI_ERROR_NSUP_ATTR_STATE. VI_ATTR_ASRL_BREAK_STATE
//   answers what was last set. VI_ATTR_ASRL_WIRE_MODE is RS-232 DTE only.
//   VI_ATTR_ASRL_CONNECTED is not answered: Linux cannot tell.
// - A hang-up (the other side of a pseudo-terminal closed, a USB adapter
//   unplugged) is VI_ERROR_CONN_LOST, with the bytes that came before still
//   counted; every later transfer says the same.
//
// Ownership: owns the device descriptor and the wake-up descriptor, closed
// with the object. Threads: as every Transport: one call at a time from the
// session, plus wake() and abort() from any thread, plus the attribute
// calls, which may come while a call waits; the settings they share with
// the transfers are under a mutex, and each transfer works with a copy
// taken at its start.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "msg/Transport.h"
#include "msg/Waker.h"

namespace cvasrl {

class SerialTransport final : public cvmsg::Transport {
 public:
  static ViStatus open(const std::string& devicePath, std::unique_ptr<SerialTransport>* out);
  ~SerialTransport() override;
  SerialTransport(const SerialTransport&) = delete;
  SerialTransport& operator=(const SerialTransport&) = delete;

  ViStatus send(const ViByte* data, size_t length, bool end, const cvmsg::Deadline& deadline,
                size_t* sent) override;
  ViStatus receive(const cvmsg::ReceiveRequest& request, cvmsg::Received* out) override;
  ViStatus clear(const cvmsg::Deadline& deadline) override;
  ViStatus readStb(ViUInt16* status, const cvmsg::Deadline& deadline) override;
  ViStatus assertTrigger(ViUInt16 protocol, const cvmsg::Deadline& deadline) override;
  void wake() override;
  void abort() override;
  ViStatus setIoProtocol(ViUInt16 protocol) override;
  ViStatus flushIoBuffers(ViUInt16 mask, const cvmsg::Deadline& deadline) override;
  void setTermChar(ViUInt8 termChar) override;
  ViStatus getAttribute(ViAttr attribute, void* value) override;
  ViStatus setAttribute(ViAttr attribute, ViAttrState value) override;

 private:
  // What the attributes set; the line settings are also in the termios.
  struct Settings {
    ViUInt32 baud = 9600;
    ViUInt16 dataBits = 8;
    ViUInt16 parity = VI_ASRL_PAR_NONE;
    ViUInt16 stopBits = VI_ASRL_STOP_ONE;
    ViUInt16 flow = VI_ASRL_FLOW_NONE;
    ViUInt16 endIn = VI_ASRL_END_TERMCHAR;
    ViUInt16 endOut = VI_ASRL_END_NONE;
    ViUInt8 replaceChar = 0;
    ViUInt8 xonChar = 0x11;
    ViUInt8 xoffChar = 0x13;
    ViBoolean discardNull = VI_FALSE;
    ViBoolean allowTransmit = VI_TRUE;
    ViInt16 breakState = VI_STATE_UNASSERTED;
    ViInt16 breakLenMs = 250;
    ViUInt8 termChar = '\n';
  };

  SerialTransport(int fd, std::string path);

  Settings settings() const;
  // Puts the setting `changed` of `next` (every one for 0) into the
  // termios; VI_ERROR_NSUP_ATTR_STATE when the device has no form of it.
  // Under settingsMutex_.
  ViStatus applyLine(const Settings& next, ViAttr changed);
  // Waits until the device is ready for `events` (or has something to
  // tell), the deadline passes (VI_ERROR_TMO) or a wake-up cancels the call
  // or an abort ends it (VI_ERROR_ABORT).
  ViStatus waitFor(short events, const cvmsg::Deadline& deadline);
  // Sleeps `ms` unless an abort or a cancel comes first (VI_ERROR_ABORT).
  ViStatus pause(int ms, const cvmsg::Deadline& deadline);
  // Writes all of `data`; `*sent` counts what went.
  ViStatus writeAll(const ViByte* data, size_t length, const cvmsg::Deadline& deadline,
                    size_t* sent);
  // Reads what the device has into the decoded input, waiting for at least
  // one byte.
  ViStatus fill(const cvmsg::Deadline& deadline);
  // Waits until the device has sent its output queue.
  ViStatus drain(const cvmsg::Deadline& deadline);
  ViStatus sendBreak(int ms, const cvmsg::Deadline& deadline);
  void discardInput();
  ViStatus lineState(int bit, ViInt16* state) const;
  ViStatus connectionLost(const char* where, int error);

  const int fd_;
  const std::string path_;
  cvmsg::Waker waker_;
  mutable std::mutex settingsMutex_;
  Settings settings_;
  // Decoded input not yet handed out, for VI_ATTR_ASRL_AVAIL_NUM.
  std::atomic<size_t> pendingCount_{0};
  // The rest belongs to the one call in progress.
  bool lost_ = false;
  ViUInt16 protocol_ = VI_PROT_NORMAL;
  std::vector<ViByte> pending_;
  size_t pendingPos_ = 0;
  // The start of an error mark (0xFF 0x00 <byte>, or 0xFF 0xFF for a 0xFF)
  // that the last read cut off.
  std::vector<ViByte> partialMark_;
};

}  // namespace cvasrl
