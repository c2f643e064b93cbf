/*
 * Runs a Linux serial terminal device as a message transport. open() opens the device
 * non-blocking, writes the whole line setting into termios and discards whatever an earlier user
 * left queued. The settings live in settings_ under settingsMutex_: setAttribute checks a change
 * on a copy, has applyLine write only that change into termios, and keeps the copy only if that
 * succeeds, while send and receive each work from one snapshot. send writes through writeAll, then
 * marks END with the top data bit, a termination character or a break after a drain. receive hands
 * out bytes from pending_, which fill refills by decoding the line discipline's error marks, and
 * all blocking waits go through waker_ so that wake() or abort() can end them.
 */
#include "asrl/SerialTransport.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "msg/Strings488.h"
#include "msg/Waker.h"
#include "os/Log.h"

namespace cvasrl {

using cvmsg::Deadline;
using cvmsg::Received;
using cvmsg::ReceiveRequest;

namespace {

// An answer to "*STB?" longer than this is no status byte.
// How often a drain looks at the output queue: the kernel has no wait for
// it that a wake-up could end.
constexpr int kDrainPollMs = 5;
// Upper end of the range 1 to 500 ms that setAttribute accepts for VI_ATTR_ASRL_BREAK_LEN.
constexpr ViInt16 kMaxBreakLenMs = 500;

// Pairs a baud rate in bits per second with the termios speed constant that selects it.
struct Speed {
  ViUInt32 baud;
  speed_t code;
};
// The only rates accepted: a rate not listed, such as 14400, fails speedCode, so setAttribute
// rejects it before termios is touched.
constexpr Speed kSpeeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

// Linear search of kSpeeds; on a miss it returns false and leaves *code unchanged.
bool speedCode(ViUInt32 baud, speed_t* code) {
  for (const Speed& s : kSpeeds) {
    if (s.baud == baud) {
      *code = s.code;
      return true;
    }
  }
  return false;
}

// Only the two exact values count, so a nonzero value such as 2 is rejected rather than taken as
// true.
bool isBoolean(ViAttrState value) { return value == VI_TRUE || value == VI_FALSE; }

// Logs the attribute and the refused value, then returns VI_ERROR_NSUP_ATTR_STATE for the caller
// to pass on.
ViStatus badState(ViAttr attribute, ViAttrState value) {
  return errLog(VI_ERROR_NSUP_ATTR_STATE, "SerialTransport::setAttribute: 0x%llx for (0x%lx)",
                static_cast<unsigned long long>(value), static_cast<unsigned long>(attribute));
}

// The highest data bit for the frame size: 7 data bits give 1 << 6 = 0x40, 8 give 0x80; dataBits
// must be 5 to 8, as setAttribute keeps it.
ViByte topBit(ViUInt16 dataBits) { return static_cast<ViByte>(1u << (dataBits - 1)); }

}  // namespace

ViStatus SerialTransport::open(const std::string& devicePath,
                               std::unique_ptr<SerialTransport>* out) {
  // Cleared first so that every failure path leaves the caller with no transport.
  out->reset();
  // Non-blocking so reads and writes return EAGAIN and every wait goes through poll in waker_;
  // O_NOCTTY keeps the port from becoming the process's controlling terminal.
  int fd = ::open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int error = errno;
    // A permission failure only gets an extra hint in the log; it still ends as
    // VI_ERROR_RSRC_NFOUND below.
    if (error == EACCES || error == EPERM) {
      warnLog("SerialTransport::open: %s: %s (is the user in the device's group?)",
              devicePath.c_str(), std::strerror(error));
    }
    // A port held by another process is reported as busy; any other open failure as not found.
    if (error == EBUSY) {
      return errLog(VI_ERROR_RSRC_BUSY, "SerialTransport::open: %s: %s", devicePath.c_str(),
                    std::strerror(error));
    }
    return errLog(VI_ERROR_RSRC_NFOUND, "SerialTransport::open: %s: %s", devicePath.c_str(),
                  std::strerror(error));
  }
  // A path that opens but is no terminal, such as a regular file, is refused before any termios
  // call.
  if (!isatty(fd)) {
    close(fd);
    return errLog(VI_ERROR_RSRC_NFOUND, "SerialTransport::open: %s is not a terminal",
                  devicePath.c_str());
  }
  // From here the transport owns fd, so each early return closes it through the destructor.
  std::unique_ptr<SerialTransport> transport(new SerialTransport(fd, devicePath));
  if (!transport->waker_.ready()) {
    return errLog(VI_ERROR_SYSTEM_ERROR, "SerialTransport::open: eventfd: %s",
                  std::strerror(errno));
  }
  ViStatus status;
  {
    // changed 0 writes every field; the lock is the same one setAttribute holds around applyLine.
    std::lock_guard<std::mutex> hold(transport->settingsMutex_);
    status = transport->applyLine(transport->settings_, 0);
  }
  if (status < 0) return status;
  // What an earlier user of the port left behind is no part of this session.
  tcflush(fd, TCIOFLUSH);
  // Restarts output in case it was left suspended, so the session begins able to send.
  tcflow(fd, TCOON);
  *out = std::move(transport);
  return VI_SUCCESS;
}

// Stores the descriptor and path only; settings_ starts from its default member values, which open
// then applies.
SerialTransport::SerialTransport(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

// The transport owns fd and closes it exactly once here.
SerialTransport::~SerialTransport() { close(fd_); }

// Returns a copy taken under the lock, so a caller sees one consistent setting even while
// setAttribute runs on another thread.
SerialTransport::Settings SerialTransport::settings() const {
  std::lock_guard<std::mutex> hold(settingsMutex_);
  return settings_;
}

// Reads the device's current termios, changes only the fields named by changed (0 meaning all) and
// writes it back. An unlisted baud rate or a kernel EINVAL both come back as
// VI_ERROR_NSUP_ATTR_STATE.
ViStatus SerialTransport::applyLine(const Settings& next, ViAttr changed) {
  speed_t speed;
  if (!speedCode(next.baud, &speed)) return VI_ERROR_NSUP_ATTR_STATE;
  termios t{};
  if (tcgetattr(fd_, &t) != 0) {
    return errLog(VI_ERROR_SYSTEM_ERROR, "SerialTransport: tcgetattr %s: %s", path_.c_str(),
                  std::strerror(errno));
  }
  // Only the bits of the setting that changed: a device that quietly keeps
  // its own form of another one (a pseudo-terminal drops parity) may refuse
  // to be asked for it again.
  const bool all = changed == 0;
  if (all) {
    // Raw bytes both ways; bytes in error are marked so they can be replaced.
    t.c_iflag = IGNBRK | INPCK | PARMRK;
    t.c_oflag = 0;
    t.c_lflag = 0;
    // CREAD turns the receiver on and CLOCAL ignores the modem lines; HUPCL keeps the device's own
    // value, and size, parity and stop bits are set below.
    t.c_cflag = CREAD | CLOCAL | (t.c_cflag & HUPCL);
    t.c_cc[VMIN] = 1;  // with O_NONBLOCK: EAGAIN for no data, 0 only for a hang-up
    t.c_cc[VTIME] = 0;
  }
  if (all || changed == VI_ATTR_ASRL_BAUD) {
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
  }
  if (all || changed == VI_ATTR_ASRL_DATA_BITS) {
    // Indexed by dataBits - 5: 5 selects CS5 and 8 selects CS8, so dataBits must stay in 5 to 8.
    static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    t.c_cflag = (t.c_cflag & ~CSIZE) | kSizes[next.dataBits - 5];
  }
  if (all || changed == VI_ATTR_ASRL_STOP_BITS) {
    t.c_cflag &= ~CSTOPB;
    if (next.stopBits != VI_ASRL_STOP_ONE) t.c_cflag |= CSTOPB;  // 1.5 with CS5
  }
  if (all || changed == VI_ATTR_ASRL_PARITY) {
    // All three parity bits are cleared first, so VI_ASRL_PAR_NONE and any unmatched value leave
    // parity off; with CMSPAR, PARODD chooses mark over space.
    t.c_cflag &= ~(PARENB | PARODD | CMSPAR);
    switch (next.parity) {
      case VI_ASRL_PAR_ODD:
        t.c_cflag |= PARENB | PARODD;
        break;
      case VI_ASRL_PAR_EVEN:
        t.c_cflag |= PARENB;
        break;
      case VI_ASRL_PAR_MARK:
        t.c_cflag |= PARENB | PARODD | CMSPAR;
        break;
      case VI_ASRL_PAR_SPACE:
        t.c_cflag |= PARENB | CMSPAR;
        break;
      default:
        break;
    }
  }
  // flow is a mask, so XON/XOFF and RTS/CTS can both be on at once.
  if (all || changed == VI_ATTR_ASRL_FLOW_CNTRL) {
    t.c_iflag &= ~(IXON | IXOFF);
    t.c_cflag &= ~CRTSCTS;
    if (next.flow & VI_ASRL_FLOW_XON_XOFF) t.c_iflag |= IXON | IXOFF;
    if (next.flow & VI_ASRL_FLOW_RTS_CTS) t.c_cflag |= CRTSCTS;
  }
  // The start and stop characters take effect only while IXON or IXOFF is set.
  if (all || changed == VI_ATTR_ASRL_XON_CHAR) t.c_cc[VSTART] = next.xonChar;
  if (all || changed == VI_ATTR_ASRL_XOFF_CHAR) t.c_cc[VSTOP] = next.xoffChar;
  // TCSANOW changes the line at once rather than after the queued output has gone out.
  if (tcsetattr(fd_, TCSANOW, &t) != 0) {
    int error = errno;
    // EINVAL means the device refused the value, which setAttribute turns into a refusal naming
    // the attribute and value.
    return errLog(error == EINVAL ? VI_ERROR_NSUP_ATTR_STATE : VI_ERROR_SYSTEM_ERROR,
                  "SerialTransport: tcsetattr %s: %s", path_.c_str(), std::strerror(error));
  }
  return VI_SUCCESS;
}

// Latches lost_: send fails at once from then on, while receive still hands out already decoded
// bytes first. An error of 0 means read returned 0, a hang-up.
ViStatus SerialTransport::connectionLost(const char* where, int error) {
  lost_ = true;
  return errLog(VI_ERROR_CONN_LOST, "SerialTransport::%s: %s: %s", where, path_.c_str(),
                error ? std::strerror(error) : "the device hung up");
}

// Waits for fd to become ready, the deadline to pass, or a wake or abort through waker_.
ViStatus SerialTransport::waitFor(short events, const Deadline& deadline) {
  return waker_.waitFor(fd_, events, deadline, "SerialTransport");
}

ViStatus SerialTransport::pause(int ms, const Deadline& deadline) {
  return waker_.pause(ms, deadline);
}

void SerialTransport::wake() { waker_.wake(); }

void SerialTransport::abort() { waker_.abort(); }

// Loops until every byte is accepted by the kernel; *sent counts the accepted bytes even when it
// fails. EINTR retries, a full queue waits for POLLOUT until the deadline, and any other error
// latches the lost connection.
ViStatus SerialTransport::writeAll(const ViByte* data, size_t length, const Deadline& deadline,
                                   size_t* sent) {
  *sent = 0;
  while (*sent < length) {
    ssize_t n = ::write(fd_, data + *sent, length - *sent);
    if (n > 0) {
      *sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write is handled like a full queue; errno is read only when n is negative.
    if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
      if (ViStatus status = waitFor(POLLOUT, deadline); status != VI_SUCCESS) return status;
      continue;
    }
    return connectionLost("send", errno);
  }
  return VI_SUCCESS;
}

ViStatus SerialTransport::send(const ViByte* data, size_t length, bool end,
                               const Deadline& deadline, size_t* sent) {
  *sent = 0;
  // An abort is reported before a lost connection, and nothing is written in either case.
  if (waker_.aborted()) return VI_ERROR_ABORT;
  if (lost_) return VI_ERROR_CONN_LOST;
  const Settings s = settings();
  ViStatus status;
  // The bytes go out of a copy, so the caller's buffer is left as it was. With 8 data bits the top
  // bit is 0x80: 0x31 0x32 sent with END goes out as 0x31 0xB2, without END as 0x31 0x32.
  if (s.endOut == VI_ASRL_END_LAST_BIT) {
    // The top data bit is the END indicator: only the last byte of a
    // message with END may carry it.
    const ViByte top = topBit(s.dataBits);
    std::vector<ViByte> marked(data, data + length);
    for (ViByte& b : marked) b = static_cast<ViByte>(b & ~top);
    if (end && length > 0) marked.back() = static_cast<ViByte>(marked.back() | top);
    status = writeAll(marked.data(), length, deadline, sent);
  } else {
    status = writeAll(data, length, deadline, sent);
  }
  // A failed write or a message without END needs nothing more.
  if (status != VI_SUCCESS || !end) return status;
  switch (s.endOut) {
    case VI_ASRL_END_TERMCHAR:
      // Adds the termination character only if the data does not already end with it, and *sent
      // leaves it out: with termChar '\n', "*IDN?" gets a '\n' appended and "*IDN?\n" gets none.
      if (length == 0 || data[length - 1] != s.termChar) {
        size_t extra = 0;
        return writeAll(&s.termChar, 1, deadline, &extra);
      }
      return VI_SUCCESS;
    case VI_ASRL_END_BREAK:
      // Drained first so the break follows the last byte rather than cutting into output still
      // queued.
      if ((status = drain(deadline)) != VI_SUCCESS) return status;
      return sendBreak(s.breakLenMs, deadline);
    // VI_ASRL_END_NONE and VI_ASRL_END_LAST_BIT need nothing after the data.
    default:
      return VI_SUCCESS;
  }
}

// Polls the output queue, taking an ioctl failure as an empty queue. Each pause is at most
// kDrainPollMs, shorter when the deadline is nearer; a negative timeout from pollTimeoutMs is
// given the full 5 ms slice.
ViStatus SerialTransport::drain(const Deadline& deadline) {
  for (;;) {
    int queued = 0;
    if (ioctl(fd_, TIOCOUTQ, &queued) != 0 || queued <= 0) return VI_SUCCESS;
    if (deadline.expired()) {
      return errLog(VI_ERROR_TMO, "SerialTransport: %d bytes still to send on %s", queued,
                    path_.c_str());
    }
    int ms = cvmsg::pollTimeoutMs(deadline);
    if (ViStatus status = pause(ms < 0 ? kDrainPollMs : std::min(ms, kDrainPollMs), deadline);
        status != VI_SUCCESS) {
      return status;
    }
  }
}

// Returns VI_ERROR_IO when the break cannot be started.
ViStatus SerialTransport::sendBreak(int ms, const Deadline& deadline) {
  if (ioctl(fd_, TIOCSBRK) != 0) {
    return errLog(VI_ERROR_IO, "SerialTransport: break on %s: %s", path_.c_str(),
                  std::strerror(errno));
  }
  // A break is as long as asked even past the deadline; only a cancel cuts it.
  ViStatus status = pause(ms, deadline);
  // Cleared whatever pause returned, so a timeout or abort never leaves the line in a break.
  ioctl(fd_, TIOCCBRK);
  return status;
}

// Reads until at least one new decoded byte is in pending_. replaceChar is taken once per call,
// and a mark split across reads is carried over in partialMark_ and placed before the next read's
// bytes.
ViStatus SerialTransport::fill(const Deadline& deadline) {
  const ViUInt8 replaceChar = settings().replaceChar;
  for (;;) {
    ViByte raw[4096];
    const size_t carried = partialMark_.size();
    if (carried) std::memcpy(raw, partialMark_.data(), carried);
    ssize_t got = ::read(fd_, raw + carried, sizeof raw - carried);
    // With VMIN 1 and a non-blocking descriptor, 0 bytes means the device hung up.
    if (got == 0) return connectionLost("receive", 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return connectionLost("receive", errno);
      if (ViStatus status = waitFor(POLLIN, deadline); status != VI_SUCCESS) return status;
      continue;
    }
    // Undo the line discipline's error marks: 0xFF 0xFF is a 0xFF,
    // 0xFF 0x00 <byte> a byte in error.
    const size_t total = carried + static_cast<size_t>(got);
    const size_t before = pending_.size();
    partialMark_.clear();
    for (size_t i = 0; i < total;) {
      // Example: FF FF 41 FF 00 7A decodes to 0xFF, 'A', replaceChar; 41 FF decodes to 'A' and
      // carries FF over.
      if (raw[i] != 0xFF) {
        pending_.push_back(raw[i++]);
      } else if (i + 1 == total || (raw[i + 1] == 0x00 && i + 2 == total)) {
        // A lone 0xFF or 0xFF 0x00 at the end cannot be decoded yet, so it waits for the next
        // read.
        partialMark_.assign(raw + i, raw + total);
        break;
      } else if (raw[i + 1] == 0xFF) {
        pending_.push_back(0xFF);
        i += 2;
      } else if (raw[i + 1] == 0x00) {
        // A byte in error is skipped and replaceChar stored in its place.
        pending_.push_back(replaceChar);
        i += 3;
      } else {
        // 0xFF followed by any other byte is kept as is and the next byte handled on its own.
        pending_.push_back(raw[i++]);
      }
    }
    // Published for getAttribute's VI_ATTR_ASRL_AVAIL_NUM, which reads it without the other
    // receive state.
    pendingCount_.store(pending_.size() - pendingPos_, std::memory_order_relaxed);
    // A read that only completed part of a mark gave no byte, so the loop reads again.
    if (pending_.size() > before) return VI_SUCCESS;
  }
}

// Fills pending_ only when it is empty and loops while nothing was copied, so dropped NUL bytes
// never yield a zero-byte success. A capacity of 0 returns count 0 and VI_SUCCESS without reading.
ViStatus SerialTransport::receive(const ReceiveRequest& request, Received* out) {
  *out = Received{};
  if (waker_.aborted()) return VI_ERROR_ABORT;
  const Settings s = settings();
  const ViByte top = topBit(s.dataBits);
  // With END_IN set to the termination character, that character ends the message with END even
  // when the request's own termination is off.
  const bool endAtTermChar = s.endIn == VI_ASRL_END_TERMCHAR;
  size_t n = 0;
  ViStatus status = VI_SUCCESS;
  while (n == 0 && request.capacity > 0) {
    if (pendingPos_ == pending_.size()) {
      // A lost connection shows only once every byte decoded before it has been handed out.
      if (lost_) return VI_ERROR_CONN_LOST;
      if ((status = fill(request.deadline)) != VI_SUCCESS) break;
    }
    bool ended = false;
    while (n < request.capacity && pendingPos_ < pending_.size() && !ended) {
      ViByte b = pending_[pendingPos_++];
      // NUL bytes are dropped and not counted when discardNull is set.
      if (b == 0 && s.discardNull) continue;
      // With 8 data bits, 0xB2 is stored as 0x32 and ends the message with END.
      if (s.endIn == VI_ASRL_END_LAST_BIT && (b & top)) {
        request.buffer[n++] = static_cast<ViByte>(b & ~top);
        out->end = ended = true;
      } else {
        request.buffer[n++] = b;
        // Compared with the request's termChar, not the one in settings; termChar reports whether
        // the request's termination did the ending.
        if (b == request.termChar && (request.termCharEnabled || endAtTermChar)) {
          out->end = endAtTermChar;
          out->termChar = request.termCharEnabled;
          ended = true;
        }
      }
    }
    // Stops at a message end even with room left, so the next message stays in pending_.
    if (ended) break;
  }
  // Resets once all bytes are consumed so pending_ does not keep growing.
  if (pendingPos_ == pending_.size()) {
    pending_.clear();
    pendingPos_ = 0;
  }
  pendingCount_.store(pending_.size() - pendingPos_, std::memory_order_relaxed);
  out->count = n;
  // Bytes that came before a failure are handed out; the failure shows on
  // the next receive.
  return n > 0 ? VI_SUCCESS : status;
}

// Both 488.2 helpers act through this transport's own send and receive and follow protocol_.
ViStatus SerialTransport::readStb(ViUInt16* status, const Deadline& deadline) {
  return cvmsg::strsReadStb(*this, protocol_, status, deadline, "SerialTransport");
}

ViStatus SerialTransport::assertTrigger(ViUInt16 protocol, const Deadline& deadline) {
  return cvmsg::strsAssertTrigger(*this, protocol_, protocol, deadline, "SerialTransport");
}

// Kernel queue, decoded bytes and carried mark go together: a stale partial mark would otherwise
// be put in front of later data.
void SerialTransport::discardInput() {
  tcflush(fd_, TCIFLUSH);
  pending_.clear();
  pendingPos_ = 0;
  partialMark_.clear();
  pendingCount_.store(0, std::memory_order_relaxed);
}

// Input is discarded even on a lost connection; with the 488.2 strings protocol a "*CLS\n" follows
// the flushes.
ViStatus SerialTransport::clear(const Deadline& deadline) {
  if (waker_.aborted()) return VI_ERROR_ABORT;
  discardInput();
  if (lost_) return VI_ERROR_CONN_LOST;
  tcflush(fd_, TCOFLUSH);
  return protocol_ == VI_PROT_4882_STRS ? cvmsg::strsSend(*this, "*CLS\n", deadline) : VI_SUCCESS;
}

// Both input flags discard input. When both output flags are set, discarding wins and queued
// output is dropped rather than drained.
ViStatus SerialTransport::flushIoBuffers(ViUInt16 mask, const Deadline& deadline) {
  if (waker_.aborted()) return VI_ERROR_ABORT;
  if (mask & (VI_IO_IN_BUF | VI_IO_IN_BUF_DISCARD)) discardInput();
  if (mask & VI_IO_OUT_BUF_DISCARD) {
    tcflush(fd_, TCOFLUSH);
  } else if (mask & VI_IO_OUT_BUF) {
    if (lost_) return VI_ERROR_CONN_LOST;
    return drain(deadline);
  }
  return VI_SUCCESS;
}

// Only VI_PROT_NORMAL and VI_PROT_4882_STRS are accepted; readStb, assertTrigger and clear read
// protocol_.
ViStatus SerialTransport::setIoProtocol(ViUInt16 protocol) {
  if (protocol != VI_PROT_NORMAL && protocol != VI_PROT_4882_STRS) {
    return VI_ERROR_NSUP_ATTR_STATE;
  }
  protocol_ = protocol;
  return VI_SUCCESS;
}

// Changes settings_ only: termChar is used by send, not written to termios.
void SerialTransport::setTermChar(ViUInt8 termChar) {
  std::lock_guard<std::mutex> hold(settingsMutex_);
  settings_.termChar = termChar;
}

// A failed ioctl gives VI_STATE_UNKNOWN with VI_SUCCESS, not an error status.
ViStatus SerialTransport::lineState(int bit, ViInt16* state) const {
  int lines = 0;
  if (ioctl(fd_, TIOCMGET, &lines) != 0) {
    *state = VI_STATE_UNKNOWN;
  } else {
    *state = (lines & bit) ? VI_STATE_ASSERTED : VI_STATE_UNASSERTED;
  }
  return VI_SUCCESS;
}

// Answers from one settings snapshot; each case writes the width of that attribute's type, so
// value must point to that type.
ViStatus SerialTransport::getAttribute(ViAttr attribute, void* value) {
  const Settings s = settings();
  auto u16 = [value](ViUInt16 v) {
    *static_cast<ViUInt16*>(value) = v;
    return VI_SUCCESS;
  };
  auto u8 = [value](ViUInt8 v) {
    *static_cast<ViUInt8*>(value) = v;
    return VI_SUCCESS;
  };
  auto i16 = [value](ViInt16 v) {
    *static_cast<ViInt16*>(value) = v;
    return VI_SUCCESS;
  };
  auto boolean = [value](ViBoolean v) {
    *static_cast<ViBoolean*>(value) = v;
    return VI_SUCCESS;
  };
  switch (attribute) {
    case VI_ATTR_ASRL_BAUD:
      *static_cast<ViUInt32*>(value) = s.baud;
      return VI_SUCCESS;
    case VI_ATTR_ASRL_DATA_BITS:
      return u16(s.dataBits);
    case VI_ATTR_ASRL_PARITY:
      return u16(s.parity);
    case VI_ATTR_ASRL_STOP_BITS:
      return u16(s.stopBits);
    case VI_ATTR_ASRL_FLOW_CNTRL:
      return u16(s.flow);
    case VI_ATTR_ASRL_END_IN:
      return u16(s.endIn);
    case VI_ATTR_ASRL_END_OUT:
      return u16(s.endOut);
    case VI_ATTR_ASRL_REPLACE_CHAR:
      return u8(s.replaceChar);
    case VI_ATTR_ASRL_XON_CHAR:
      return u8(s.xonChar);
    case VI_ATTR_ASRL_XOFF_CHAR:
      return u8(s.xoffChar);
    case VI_ATTR_ASRL_DISCARD_NULL:
      return boolean(s.discardNull);
    case VI_ATTR_ASRL_ALLOW_TRANSMIT:
      return boolean(s.allowTransmit);
    case VI_ATTR_ASRL_WIRE_MODE:
      // Fixed; setAttribute accepts only this same value.
      return i16(VI_ASRL_WIRE_232_DTE);
    case VI_ATTR_ASRL_BREAK_STATE:
      return i16(s.breakState);
    case VI_ATTR_ASRL_BREAK_LEN:
      return i16(s.breakLenMs);
    case VI_ATTR_ASRL_AVAIL_NUM: {
      int queued = 0;
      // Kernel queue plus decoded bytes not yet handed out: 10 queued and 3 pending report 13; a
      // failed ioctl counts the kernel part as 0.
      if (ioctl(fd_, FIONREAD, &queued) != 0 || queued < 0) queued = 0;
      // The device's count may include error marks: an upper bound.
      *static_cast<ViUInt32*>(value) = static_cast<ViUInt32>(
          static_cast<size_t>(queued) + pendingCount_.load(std::memory_order_relaxed));
      return VI_SUCCESS;
    }
    case VI_ATTR_ASRL_CTS_STATE:
      return lineState(TIOCM_CTS, static_cast<ViInt16*>(value));
    case VI_ATTR_ASRL_DCD_STATE:
      return lineState(TIOCM_CD, static_cast<ViInt16*>(value));
    case VI_ATTR_ASRL_DSR_STATE:
      return lineState(TIOCM_DSR, static_cast<ViInt16*>(value));
    case VI_ATTR_ASRL_RI_STATE:
      return lineState(TIOCM_RI, static_cast<ViInt16*>(value));
    case VI_ATTR_ASRL_DTR_STATE:
      return lineState(TIOCM_DTR, static_cast<ViInt16*>(value));
    case VI_ATTR_ASRL_RTS_STATE:
      return lineState(TIOCM_RTS, static_cast<ViInt16*>(value));
    default:
      return VI_ERROR_NSUP_ATTR;
  }
}

// The lock is held throughout and the change is made on a copy, so settings() never sees half a
// change and settings_ changes only after applyLine succeeds. DTR and RTS act on the device and
// return without touching settings_.
ViStatus SerialTransport::setAttribute(ViAttr attribute, ViAttrState value) {
  std::lock_guard<std::mutex> hold(settingsMutex_);
  Settings next = settings_;
  bool line = false;  // the change goes into the termios
  switch (attribute) {
    case VI_ATTR_ASRL_AVAIL_NUM:
    case VI_ATTR_ASRL_CTS_STATE:
    case VI_ATTR_ASRL_DCD_STATE:
    case VI_ATTR_ASRL_DSR_STATE:
    case VI_ATTR_ASRL_RI_STATE:
      return errLog(VI_ERROR_ATTR_READONLY, "SerialTransport::setAttribute (0x%lx)",
                    static_cast<unsigned long>(attribute));
    case VI_ATTR_ASRL_WIRE_MODE:
      return value == VI_ASRL_WIRE_232_DTE ? VI_SUCCESS : badState(attribute, value);
    case VI_ATTR_ASRL_BAUD: {
      speed_t ignored;
      // Values above 32 bits are refused before the cast, so truncation cannot turn them into a
      // listed rate.
      if (value > 0xFFFFFFFFull || !speedCode(static_cast<ViUInt32>(value), &ignored)) {
        return badState(attribute, value);
      }
      next.baud = static_cast<ViUInt32>(value);
      line = true;
      break;
    }
    case VI_ATTR_ASRL_DATA_BITS:
      // 5 to 8 bits, and only 5 while stop bits are 1.5, the pairing the STOP_BITS case keeps too.
      if (value < 5 || value > 8 || (value != 5 && next.stopBits == VI_ASRL_STOP_ONE5)) {
        return badState(attribute, value);
      }
      next.dataBits = static_cast<ViUInt16>(value);
      line = true;
      break;
    case VI_ATTR_ASRL_PARITY:
      if (value > VI_ASRL_PAR_SPACE) return badState(attribute, value);
      next.parity = static_cast<ViUInt16>(value);
      line = true;
      break;
    case VI_ATTR_ASRL_STOP_BITS:
      // One or two stop bits at any size; 1.5 only with 5 data bits.
      if (value != VI_ASRL_STOP_ONE && value != VI_ASRL_STOP_TWO &&
          (value != VI_ASRL_STOP_ONE5 || next.dataBits != 5)) {
        return badState(attribute, value);
      }
      next.stopBits = static_cast<ViUInt16>(value);
      line = true;
      break;
    case VI_ATTR_ASRL_FLOW_CNTRL:
      // Linux has no DTR/DSR handshake.
      if (value & ~static_cast<ViAttrState>(VI_ASRL_FLOW_XON_XOFF | VI_ASRL_FLOW_RTS_CTS)) {
        return badState(attribute, value);
      }
      next.flow = static_cast<ViUInt16>(value);
      line = true;
      break;
    // END_IN and END_OUT change only how send and receive frame messages, so line stays false.
    case VI_ATTR_ASRL_END_IN:
      if (value > VI_ASRL_END_TERMCHAR) return badState(attribute, value);
      next.endIn = static_cast<ViUInt16>(value);
      break;
    case VI_ATTR_ASRL_END_OUT:
      if (value > VI_ASRL_END_BREAK) return badState(attribute, value);
      next.endOut = static_cast<ViUInt16>(value);
      break;
    // The replacement character is used only by fill; the XON and XOFF characters go into termios.
    case VI_ATTR_ASRL_REPLACE_CHAR:
    case VI_ATTR_ASRL_XON_CHAR:
    case VI_ATTR_ASRL_XOFF_CHAR:
      if (value > 0xFF) return badState(attribute, value);
      if (attribute == VI_ATTR_ASRL_REPLACE_CHAR) {
        next.replaceChar = static_cast<ViUInt8>(value);
      } else {
        (attribute == VI_ATTR_ASRL_XON_CHAR ? next.xonChar : next.xoffChar) =
            static_cast<ViUInt8>(value);
        line = true;
      }
      break;
    case VI_ATTR_ASRL_DISCARD_NULL:
      if (!isBoolean(value)) return badState(attribute, value);
      next.discardNull = static_cast<ViBoolean>(value);
      break;
    case VI_ATTR_ASRL_ALLOW_TRANSMIT:
      if (!isBoolean(value)) return badState(attribute, value);
      // Output is started or stopped at once, and the value stored only if tcflow succeeds.
      if (tcflow(fd_, value == VI_TRUE ? TCOON : TCOOFF) != 0) {
        return errLog(VI_ERROR_NSUP_ATTR_STATE, "SerialTransport: tcflow on %s: %s", path_.c_str(),
                      std::strerror(errno));
      }
      next.allowTransmit = static_cast<ViBoolean>(value);
      break;
    case VI_ATTR_ASRL_DTR_STATE:
    case VI_ATTR_ASRL_RTS_STATE: {
      if (value != VI_STATE_ASSERTED && value != VI_STATE_UNASSERTED) {
        return badState(attribute, value);
      }
      int bit = attribute == VI_ATTR_ASRL_DTR_STATE ? TIOCM_DTR : TIOCM_RTS;
      // Sets or clears one modem line directly; getAttribute reads it back from the device rather
      // than from settings.
      if (ioctl(fd_, value == VI_STATE_ASSERTED ? TIOCMBIS : TIOCMBIC, &bit) != 0) {
        return errLog(VI_ERROR_NSUP_ATTR_STATE, "SerialTransport: modem lines of %s: %s",
                      path_.c_str(), std::strerror(errno));
      }
      return VI_SUCCESS;
    }
    case VI_ATTR_ASRL_BREAK_STATE:
      if (value != VI_STATE_ASSERTED && value != VI_STATE_UNASSERTED) {
        return badState(attribute, value);
      }
      // An asserted break stays until it is set to unasserted, apart from the timed break
      // sendBreak sends.
      if (ioctl(fd_, value == VI_STATE_ASSERTED ? TIOCSBRK : TIOCCBRK) != 0) {
        return errLog(VI_ERROR_NSUP_ATTR_STATE, "SerialTransport: break on %s: %s", path_.c_str(),
                      std::strerror(errno));
      }
      next.breakState = static_cast<ViInt16>(value);
      break;
    case VI_ATTR_ASRL_BREAK_LEN:
      if (value < 1 || value > static_cast<ViAttrState>(kMaxBreakLenMs)) {
        return badState(attribute, value);
      }
      next.breakLenMs = static_cast<ViInt16>(value);
      break;
    default:
      return VI_ERROR_NSUP_ATTR;
  }
  // Passes the attribute so applyLine changes only its bits; a refusal is logged naming the
  // attribute and value.
  if (line) {
    if (ViStatus status = applyLine(next, attribute); status < 0) {
      return status == VI_ERROR_NSUP_ATTR_STATE ? badState(attribute, value) : status;
    }
  }
  // Committed only after every check and device call has succeeded.
  settings_ = next;
  return VI_SUCCESS;
}

}  // namespace cvasrl
