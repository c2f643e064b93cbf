// The session of a message-based instrument (GPIB, serial, LAN, USB INSTR and
// SOCKET resources): a driver derives from it, or uses it as it is, and hands
// it a Transport. It supplies viRead, viWrite, viReadToFile, viWriteFromFile,
// viClear, viReadSTB, viAssertTrigger, the formatted-I/O buffers (viSetBuf,
// viFlush, viBufRead, viBufWrite), formatted I/O (viPrintf, viScanf,
// viQueryf, viSPrintf, viSScanf over msg/Formatter.h), the message-based
// attributes, and viReadAsync / viWriteAsync / viTerminate with the
// VI_EVENT_IO_COMPLETION event.
//
// Every I/O operation runs inside enterLockOper/exitLockOper and holds the
// session's I/O gate, so that two threads never drive one transport or touch
// the buffers together. Around every wait on the transport (and on the file
// of viReadToFile / viWriteFromFile) the library-wide critical section is
// released, so other threads may meanwhile call anything, on this session
// too: their I/O waits at the gate; a close makes the transport abort and
// then waits for the calls in progress, which the frame's in-use count keeps
// the session alive for.
//
// Choices where the VISA rules leave room:
// - A read whose last byte carries END and is also the termination character
//   (or also the count's last) completes with VI_SUCCESS: END is the stronger
//   message boundary.
// - VI_ATTR_TMO_VALUE bounds a whole call, however many transport requests it
//   makes.
// - The write buffer goes out with END (when VI_ATTR_SEND_END_EN) on viFlush,
//   at the end of every viPrintf/viBufWrite in VI_FLUSH_ON_ACCESS mode, and
//   when a format's output ends in "\n"; a flush because the buffer is full
//   never carries END, nor does one forced by viSetBuf. viQueryf always sends
//   its query before reading.
// - viFlush(VI_READ_BUF) reads the rest of the message from the device only
//   when the buffer held unread bytes of a message whose end had not come.
// - viSetBuf keeps both buffers' data: the write buffer is sent first, and
//   unread data that would not fit a smaller read buffer refuses the call
//   (VI_ERROR_INV_SIZE), as does a size of 0.
// - viSPrintf and viSScanf touch no device and run outside the lock bracket.
// - A close aborts the transport's waits: calls in progress end with
//   VI_ERROR_ABORT, asynchronous ones too, and a close waits for them (each
//   job counts as a call in progress from its start to its event).
// - An asynchronous job runs on a thread of its own and queues behind the
//   session's other I/O like any call; it always completes through the
//   event, never synchronously (no VI_SUCCESS_SYNC). Its timeout is
//   VI_ATTR_TMO_VALUE as of the job's start.
// - VI_ATTR_DMA_ALLOW_EN is kept and answered (default VI_FALSE); no
//   transport is told of it, so it changes nothing.
//
// Ownership: owns the transport and both buffers; borrows `rsrc` like every
// Session. Threads: as every Session, under the critical section; session
// fields are touched only with it held, buffer memory also by the gate holder
// while the section is released.
#pragma once

#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/Session.h"
#include "msg/Transport.h"

namespace cvmsg {

// The read-only attributes that name the session's interface.
struct Identity {
  ViUInt16 intfType = 0;
  ViUInt16 intfNum = 0;
  std::string rsrcClass = "INSTR";
  std::string intfInstName;
};

class MessageSession : public Session {
 public:
  // Formatted-I/O buffers start at this size; viSetBuf changes them.
  static constexpr ViUInt32 kDefaultBufferSize = 4096;

  MessageSession(Resource* resource, std::unique_ptr<Transport> transport, Identity identity);
  ~MessageSession() override;

  ViStatus enterClose() override;
  ViStatus setAttribute(ViAttr attribute, ViAttrState value) override;
  ViStatus getAttribute(ViAttr attribute, void* value) override;
  ViStatus afterHandlerReplay() override { return VI_SUCCESS; }
  ViStatus beforeHandlerReplay(TypeIntrData*) override { return VI_SUCCESS; }

  ViStatus getIntrData(ViEventType eventType, TypeIntrData** intrData) override;
  ViStatus enableEvent(ViEventType eventType, ViUInt16 mechanism, ViEventFilter context) override;
  ViStatus disableEvent(ViEventType eventType, ViUInt16 mechanism) override;
  ViStatus discardEvents(ViEventType eventType, ViUInt16 mechanism) override;

  ViStatus read(ViPBuf buf, ViUInt32 count, ViPUInt32 retCount) override;
  ViStatus readAsync(ViPBuf buf, ViUInt32 count, ViPJobId jobId) override;
  ViStatus write(ViConstBuf buf, ViUInt32 count, ViPUInt32 retCount) override;
  ViStatus writeAsync(ViConstBuf buf, ViUInt32 count, ViPJobId jobId) override;
  ViStatus terminate(ViUInt16 degree, ViJobId jobId) override;
  ViStatus assertTrigger(ViUInt16 protocol) override;
  ViStatus readSTB(ViPUInt16 status) override;
  ViStatus clear() override;
  ViStatus setBuf(ViUInt16 mask, ViUInt32 size) override;
  ViStatus vPrintf(ViConstString writeFmt, ViVAList params) override;
  ViStatus vScanf(ViConstString readFmt, ViVAList params) override;
  ViStatus vQueryf(ViConstString writeFmt, ViConstString readFmt, ViVAList params) override;
  ViStatus flush(ViUInt16 mask) override;
  ViStatus bufWrite(ViConstBuf buf, ViUInt32 count, ViPUInt32 retCount) override;
  ViStatus bufRead(ViPBuf buf, ViUInt32 count, ViPUInt32 retCount) override;
  ViStatus vSScanf(ViConstBuf buf, ViConstString readFmt, ViVAList params) override;
  ViStatus vSPrintf(ViPBuf buf, ViConstString writeFmt, ViVAList params) override;
  ViStatus readToFile(ViConstString fileName, ViUInt32 count, ViPUInt32 retCount) override;
  ViStatus writeFromFile(ViConstString fileName, ViUInt32 count, ViPUInt32 retCount) override;

  Transport& transport() { return *transport_; }

 private:
  class IoScope;
  class WriteBufferSink;
  struct Job;
  class ReadBufferSource;

  // Serialises the I/O operations of the session. Taken with the critical
  // section held; a waiter releases the section while it waits, so the
  // holder can re-enter it to finish.
  class Gate {
   public:
    void acquire();
    void release();

   private:
    std::mutex mutex_;
    std::condition_variable freed_;
    bool busy_ = false;
  };

  // The attributes one call works with, read once at its start.
  struct CallParams {
    Deadline deadline;
    bool termCharEnabled;
    ViUInt8 termChar;
    bool suppressEnd;
    bool sendEnd;
    // Receives this call has made. A transport checks the deadline only when
    // it has to wait, so a device that never pauses would keep a call going
    // for ever: after the first receive, a spent deadline ends the call.
    mutable unsigned receives = 0;
    bool receiveAllowed() const { return receives++ == 0 || !deadline.expired(); }
  };
  CallParams callParams() const;

  // How the message that the read buffer holds the tail of has ended.
  enum class MessageEnd { None, End, TermChar };

  // Unbuffered reads into `buf` until END, the termination character or
  // `count`; the completion code of viRead.
  ViStatus receiveMessage(ViByte* buf, size_t count, const CallParams& params, size_t* got);
  // Sends the write buffer (with END when asked); keeps what was not sent.
  ViStatus flushWriteBuffer(bool end, const Deadline& deadline);
  // Appends to the write buffer, sending it whenever it fills.
  ViStatus appendToWriteBuffer(const ViByte* data, size_t length, const Deadline& deadline,
                               size_t* taken);
  // Reads the next piece of the message into the empty read buffer.
  ViStatus refillReadBuffer(const CallParams& params);
  // VI_READ_BUF: discards the read buffer and, when it held part of a
  // message, the rest of that message from the device.
  ViStatus flushReadBuffer(const CallParams& params);
  void discardReadBuffer();
  // The write buffer's mode at the end of a call that filled it; for a
  // format, a final "\n" is an END indicator.
  ViStatus afterWriteCall(const CallParams& params, bool newlineEnds);

  // Starts a job on its own thread; under the critical section.
  ViStatus startJob(bool write, ViBuf buf, ViUInt32 count, ViPJobId jobId);
  // The job's thread: the transfer, then the event.
  void runJob(Job* job);
  // Joins the threads of finished jobs and forgets them.
  void reapJobs();

  std::unique_ptr<Transport> transport_;
  Identity identity_;
  Gate gate_;
  TypeIntrData ioCompletion_;
  std::list<std::unique_ptr<Job>> jobs_;
  ViJobId nextJobId_ = 1;
  bool destroying_ = false;

  ViUInt32 timeoutMs_ = 2000;
  ViUInt8 termChar_ = '\n';
  ViBoolean termCharEnabled_ = VI_FALSE;
  ViBoolean sendEndEnabled_ = VI_TRUE;
  ViBoolean suppressEndEnabled_ = VI_FALSE;
  ViUInt16 ioProtocol_ = VI_PROT_NORMAL;
  ViUInt16 readBufMode_ = VI_FLUSH_DISABLE;
  ViUInt16 writeBufMode_ = VI_FLUSH_WHEN_FULL;
  ViBoolean fileAppendEnabled_ = VI_FALSE;
  ViBoolean dmaAllowEnabled_ = VI_FALSE;

  std::vector<ViByte> readBuf_;
  size_t readPos_ = 0;
  size_t readFill_ = 0;
  MessageEnd readEnd_ = MessageEnd::None;
  std::vector<ViByte> writeBuf_;
  size_t writeFill_ = 0;
};

}  // namespace cvmsg
