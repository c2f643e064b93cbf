/*
 * Speaks the IEEE 488.2 strings protocol through any Transport. strsSend writes a whole command
 * with END. strsReadStb sends "*STB?" and parses the line that receiveLine collects.
 * strsAssertTrigger sends "*TRG". All requests of one call share the caller's Deadline.
 */
#include "msg/Strings488.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "os/Log.h"

namespace cvmsg {

namespace {

// A status byte's answer line is a few digits; a device that sends more is
// not answering the query.
constexpr size_t kLongestStbAnswer = 64;

// The answer line, without its newline. A transport that marks END (a
// serial line at its end character) may end the line that way too.
ViStatus receiveLine(Transport& transport, std::string* line, const Deadline& deadline,
                     const char* who) {
  ViByte buffer[kLongestStbAnswer];
  size_t fill = 0;
  // Pieces add up until one ends at the newline or with END; e.g. "1" and then "2\n" give the line
  // "12". Every piece shares one deadline, so a device that trickles bytes still times out in
  // total.
  while (fill < sizeof buffer) {
    Received piece;
    ViStatus status =
        transport.receive({buffer + fill, sizeof buffer - fill, true, '\n', deadline}, &piece);
    if (status < 0) return status;
    fill += piece.count;
    if (piece.termChar || piece.end) {
      size_t length = fill;
      if (length > 0 && buffer[length - 1] == '\n') --length;
      line->assign(reinterpret_cast<const char*>(buffer), length);
      return VI_SUCCESS;
    }
  }
  // Reached only when all 64 bytes came with neither a newline nor END.
  return errLog(VI_ERROR_IO, "%s::readStb: no answer line in %zu bytes", who, fill);
}

}  // namespace

ViStatus strsSend(Transport& transport, const char* text, const Deadline& deadline) {
  // The count is not needed: a partial send already comes back as the transport's failure status.
  size_t sent = 0;
  return transport.send(reinterpret_cast<const ViByte*>(text), std::strlen(text), true, deadline,
                        &sent);
}

ViStatus strsReadStb(Transport& transport, ViUInt16 protocol, ViUInt16* status,
                     const Deadline& deadline, const char* who) {
  if (protocol != VI_PROT_4882_STRS) {
    return errLog(VI_ERROR_NSUP_OPER, "%s::readStb: needs VI_PROT_4882_STRS", who);
  }
  if (ViStatus s = strsSend(transport, "*STB?\n", deadline); s < 0) return s;
  std::string line;
  if (ViStatus s = receiveLine(transport, &line, deadline, who); s < 0) return s;
  const char* text = line.c_str();
  char* stop = nullptr;
  // Cleared so that an out-of-range number is told by ERANGE and not by an errno left from before.
  errno = 0;
  long value = std::strtol(text, &stop, 10);
  while (stop != text && (*stop == ' ' || *stop == '\t' || *stop == '\r')) ++stop;
  // strtol skips leading whitespace and accepts a sign, so " 12\r" gives 12, while "12x", "", "-3"
  // and "70000" are refused.
  if (stop == text || *stop != '\0' || errno != 0 || value < 0 || value > 0xFFFF) {
    return errLog(VI_ERROR_IO, "%s::readStb: \"%s\" is no status byte", who, text);
  }
  *status = static_cast<ViUInt16>(value);
  return VI_SUCCESS;
}

ViStatus strsAssertTrigger(Transport& transport, ViUInt16 protocol, ViUInt16 triggerProtocol,
                           const Deadline& deadline, const char* who) {
  if (protocol != VI_PROT_4882_STRS) {
    return errLog(VI_ERROR_NSUP_OPER, "%s::assertTrigger: needs VI_PROT_4882_STRS", who);
  }
  if (triggerProtocol != VI_TRIG_PROT_DEFAULT) {
    return errLog(VI_ERROR_INV_PROT, "%s::assertTrigger: protocol %u", who, triggerProtocol);
  }
  return strsSend(transport, "*TRG\n", deadline);
}

}  // namespace cvmsg
