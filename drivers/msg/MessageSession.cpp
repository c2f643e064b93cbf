/*
 * Implements a message-based VISA session on top of a Transport: unbuffered read and write,
 * formatted I/O through read and write buffers, file transfers, attributes, and asynchronous jobs
 * that report through I/O-completion events. Each I/O call opens an IoScope, which passes the
 * session lock check and then takes gate_, so only one call reaches the transport at a time. Calls
 * run inside the OS critical section and leave it through SectionReleased around transport and
 * file calls. The formatter reaches the buffers through WriteBufferSink and ReadBufferSource;
 * asynchronous jobs run on their own threads and are joined by reapJobs or the destructor.
 */
#include "msg/MessageSession.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <utility>

#include "msg/Formatter.h"
#include "msg/SectionReleased.h"
#include "os/Log.h"
#include "os/osPrimitives.h"

namespace cvmsg {

namespace {

// File transfers move through a bounded buffer, whatever count the caller gives.
constexpr size_t kFileChunk = 64 * 1024;

// Every bit flush accepts; any other bit makes the mask invalid.
constexpr ViUInt16 kFlushMaskBits = VI_READ_BUF | VI_WRITE_BUF | VI_READ_BUF_DISCARD |
                                    VI_WRITE_BUF_DISCARD | VI_IO_IN_BUF | VI_IO_OUT_BUF |
                                    VI_IO_IN_BUF_DISCARD | VI_IO_OUT_BUF_DISCARD;
// The bits that flush hands to the transport's own I/O buffers.
constexpr ViUInt16 kIoFlushBits =
    VI_IO_IN_BUF | VI_IO_OUT_BUF | VI_IO_IN_BUF_DISCARD | VI_IO_OUT_BUF_DISCARD;
// setBuf takes only size bits, no discard bits.
constexpr ViUInt16 kSetBufMaskBits = VI_READ_BUF | VI_WRITE_BUF | VI_IO_IN_BUF | VI_IO_OUT_BUF;

// Used by flush to refuse flushing and discarding the same buffer at once.
bool both(ViUInt16 mask, ViUInt16 a, ViUInt16 b) { return (mask & a) && (mask & b); }

// The first failure wins; else the first warning; else success.
ViStatus fold(ViStatus sofar, ViStatus next) {
  if (sofar < 0) return sofar;
  if (next < 0) return next;
  // Example: fold(VI_SUCCESS_MAX_CNT, VI_ERROR_TMO) gives VI_ERROR_TMO, and fold(VI_SUCCESS,
  // VI_SUCCESS_TERM_CHAR) gives VI_SUCCESS_TERM_CHAR.
  return sofar != VI_SUCCESS ? sofar : next;
}

ViStatus badState(ViAttr attribute, ViAttrState value) {
  return errLog(VI_ERROR_NSUP_ATTR_STATE, "MessageSession::setAttribute: 0x%llx for (0x%lx)",
                static_cast<unsigned long long>(value), static_cast<unsigned long>(attribute));
}

// Only these two values; any other nonzero value is refused.
bool isBoolean(ViAttrState value) { return value == VI_TRUE || value == VI_FALSE; }

// viSPrintf's output: the caller's buffer, which the VISA interface gives no size.
class StringSink final : public FormatSink {
 public:
  explicit StringSink(ViByte* out) : out_(out) {}
  ViStatus put(const void* data, size_t length) override {
    // Appends after everything put so far.
    std::memcpy(out_ + used_, data, length);
    used_ += length;
    return VI_SUCCESS;
  }
  ViStatus end() override {
    // The terminating zero goes after the last byte, so the output reads as a C string.
    out_[used_] = 0;
    return VI_SUCCESS;
  }

 private:
  ViByte* out_;
  size_t used_ = 0;
};

// viSScanf's input: the caller's string, one message that ends with it.
class StringSource final : public FormatSource {
 public:
  explicit StringSource(const ViByte* text)
      : text_(text), length_(std::strlen(reinterpret_cast<const char*>(text))) {}
  ViStatus peek(uint8_t* byte) override {
    // The scan was told the message ended; a scan that reads on anyway gets
    // what a device that sends nothing more gives.
    if (pos_ >= length_) return VI_ERROR_TMO;
    *byte = text_[pos_];
    return VI_SUCCESS;
  }
  void take() override {
    // A take past the end does nothing, so peek keeps returning VI_ERROR_TMO.
    if (pos_ < length_) ++pos_;
  }
  bool atMessageEnd() const override { return pos_ >= length_; }

 private:
  const ViByte* text_;
  size_t length_;
  size_t pos_ = 0;
};

// The event of one finished asynchronous transfer.
class IoCompletionContext final : public Context {
 public:
  IoCompletionContext(ViStatus status, ViJobId jobId, ViBuf buffer, ViUInt64 count,
                      const char* operName)
      : status_(status), jobId_(jobId), buffer_(buffer), count_(count), operName_(operName) {}

  // Event attributes are answered from the values captured at construction; the rest go to
  // Context.
  ViStatus getAttribute(ViAttr attribute, void* value) override {
    switch (attribute) {
      case VI_ATTR_EVENT_TYPE:
        *static_cast<ViEventType*>(value) = VI_EVENT_IO_COMPLETION;
        return VI_SUCCESS;
      case VI_ATTR_STATUS:
        *static_cast<ViStatus*>(value) = status_;
        return VI_SUCCESS;
      case VI_ATTR_JOB_ID:
        *static_cast<ViJobId*>(value) = jobId_;
        return VI_SUCCESS;
      case VI_ATTR_BUFFER:
        *static_cast<ViBuf*>(value) = buffer_;
        return VI_SUCCESS;
      case VI_ATTR_RET_COUNT_32:
        *static_cast<ViUInt32*>(value) = static_cast<ViUInt32>(count_);
        return VI_SUCCESS;
      case VI_ATTR_RET_COUNT_64:
        *static_cast<ViUInt64*>(value) = count_;
        return VI_SUCCESS;
      case VI_ATTR_OPER_NAME:
        std::strcpy(static_cast<char*>(value), operName_);
        return VI_SUCCESS;
      default:
        return Context::getAttribute(attribute, value);
    }
  }
  // Every event attribute is read-only; others go to Context.
  ViStatus setAttribute(ViAttr attribute, ViAttrState value) override {
    switch (attribute) {
      case VI_ATTR_EVENT_TYPE:
      case VI_ATTR_STATUS:
      case VI_ATTR_JOB_ID:
      case VI_ATTR_BUFFER:
      case VI_ATTR_RET_COUNT_32:
      case VI_ATTR_RET_COUNT_64:
      case VI_ATTR_OPER_NAME:
        return errLog(VI_ERROR_ATTR_READONLY, "IoCompletionContext::setAttribute");
      default:
        return Context::setAttribute(attribute, value);
    }
  }
  Context* duplicate() override {
    // Returns null when allocation fails instead of throwing; the copy shares the same operName_
    // pointer.
    return new (std::nothrow) IoCompletionContext(status_, jobId_, buffer_, count_, operName_);
  }

 private:
  ViStatus status_;
  ViJobId jobId_;
  ViBuf buffer_;
  ViUInt64 count_;
  const char* operName_;  // a literal
};

// One request applied to several event types: the first error, else
// VI_SUCCESS when any type gave it, else the first completion code.
ViStatus foldEvents(const ViStatus* results, int count) {
  bool anySuccess = false;
  for (int i = 0; i < count; ++i) {
    if (results[i] < 0) return results[i];
    if (results[i] == VI_SUCCESS) anySuccess = true;
  }
  // With no results, count 0, the fold is VI_SUCCESS.
  return count > 0 && !anySuccess ? results[0] : VI_SUCCESS;
}

}  // namespace

// ---- The I/O gate and the lock bracket --------------------------------------

void MessageSession::Gate::acquire() {
  // The caller holds the OS critical section. While another call holds the gate, it leaves the
  // section, waits on freed_ and re-enters. mutex_ is dropped before each section change, so no
  // thread waits in osCritEnter holding mutex_. busy_ is rechecked after re-entry because another
  // waiter may have taken the gate.
  std::unique_lock<std::mutex> lock(mutex_);
  while (busy_) {
    // The holder needs the critical section to finish: never wait holding it.
    lock.unlock();
    osCritLeave();
    lock.lock();
    freed_.wait(lock, [this] { return !busy_; });
    lock.unlock();
    osCritEnter();
    lock.lock();
  }
  busy_ = true;
}

void MessageSession::Gate::release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    busy_ = false;
  }
  // Wakes every waiter; each rechecks busy_ under the mutex, so only one takes the gate.
  freed_.notify_all();
}

// Brackets one I/O call: the lock check, then the gate, released in reverse order at scope end.
class MessageSession::IoScope {
 public:
  IoScope(MessageSession& session, const char* operName) : session_(session), operName_(operName) {
    // The gate is taken only when the lock check passes; a refused scope takes nothing and
    // releases nothing.
    entered_ = session_.enterLockOper(operName_) == VI_SUCCESS;
    if (entered_) session_.gate_.acquire();
  }
  ~IoScope() {
    if (!entered_) return;
    session_.gate_.release();
    session_.exitLockOper(operName_);
  }
  IoScope(const IoScope&) = delete;
  IoScope& operator=(const IoScope&) = delete;

  bool entered() const { return entered_; }

 private:
  MessageSession& session_;
  const char* operName_;
  bool entered_ = false;
};

// ---- Formatted-I/O buffers as the formatter sees them -----------------------

class MessageSession::WriteBufferSink final : public FormatSink {
 public:
  WriteBufferSink(MessageSession& session, const CallParams& params)
      : session_(session), params_(params) {}
  ViStatus put(const void* data, size_t length) override {
    // The taken count is dropped; a short append shows as the failing status.
    size_t taken = 0;
    return session_.appendToWriteBuffer(static_cast<const ViByte*>(data), length, params_.deadline,
                                        &taken);
  }
  // Ends a formatted write with newlineEnds true, so a trailing newline flushes with END.
  ViStatus end() override { return session_.afterWriteCall(params_, true); }

 private:
  MessageSession& session_;
  const CallParams& params_;
};

class MessageSession::ReadBufferSource final : public FormatSource {
 public:
  ReadBufferSource(MessageSession& session, const CallParams& params)
      : session_(session), params_(params) {}
  ViStatus peek(uint8_t* byte) override {
    if (session_.readPos_ == session_.readFill_) {
      // Refills only once every buffered byte is taken. A refill that got no bytes and reported no
      // error still gives VI_ERROR_TMO, so the scan stops.
      ViStatus status = session_.refillReadBuffer(params_);
      // Bytes that came before a failure are still read; the failure shows
      // on the next refill, which the spent deadline makes immediate.
      if (session_.readFill_ == 0) return status < 0 ? status : VI_ERROR_TMO;
    }
    *byte = session_.readBuf_[session_.readPos_];
    return VI_SUCCESS;
  }
  void take() override {
    // Advances only within filled data.
    if (session_.readPos_ < session_.readFill_) ++session_.readPos_;
  }
  bool atMessageEnd() const override {
    // The message ends when the buffer is drained and the last refill saw END or the term char.
    return session_.readPos_ == session_.readFill_ && session_.readEnd_ != MessageEnd::None;
  }

 private:
  MessageSession& session_;
  const CallParams& params_;
};

// ---- Construction and closing ----------------------------------------------

MessageSession::MessageSession(Resource* resource, std::unique_ptr<Transport> transport,
                               Identity identity)
    : Session(resource),
      transport_(std::move(transport)),
      identity_(std::move(identity)),
      readBuf_(kDefaultBufferSize),
      writeBuf_(kDefaultBufferSize) {
  // The transport gets the default term char at once, and again on each VI_ATTR_TERMCHAR change.
  transport_->setTermChar(termChar_);
}

// One asynchronous transfer, owned through a unique_ptr in jobs_, so its address stays fixed for
// the thread that runs it.
struct MessageSession::Job {
  ViJobId id;
  bool write;
  ViBuf buf;
  ViUInt32 count;
  // Set by terminate and read by the job thread through its deadline, hence atomic.
  std::atomic<bool> cancel{false};
  bool done = false;  // under the critical section
  std::thread thread;
};

MessageSession::~MessageSession() {
  // Set before the jobs end so a running job skips its completion event.
  destroying_ = true;
  bool running = false;
  for (const auto& job : jobs_) running = running || !job->done;
  if (running) {
    // Only a close that did not wait for calls in progress (performance
    // level 1 and above) gets here. The jobs need the critical section,
    // which the closer holds, to end; they send no event any more.
    transport_->abort();
    osCritLeave();
    // Every job is joined with the section released; a job found done was already joined or is
    // joined below.
    for (const auto& job : jobs_) job->thread.join();
    osCritEnter();
  }
  for (const auto& job : jobs_) {
    if (job->thread.joinable()) job->thread.join();
  }
}

ViStatus MessageSession::enterClose() {
  // A call waiting on the device would hold the close up for its whole
  // timeout (for ever with VI_TMO_INFINITE): make it give up now.
  if (!closing && inUseCount != 0) transport_->abort();
  return Session::enterClose();
}

MessageSession::CallParams MessageSession::callParams() const {
  // Attributes are read once at call start: the deadline is timeoutMs_ from now, so every
  // transport call within one session call shares it.
  return {Deadline::afterMs(timeoutMs_), termCharEnabled_ == VI_TRUE, termChar_,
          suppressEndEnabled_ == VI_TRUE, sendEndEnabled_ == VI_TRUE};
}

// ---- Attributes --------------------------------------------------------------

ViStatus MessageSession::getAttribute(ViAttr attribute, void* value) {
  switch (attribute) {
    case VI_ATTR_TMO_VALUE:
      *static_cast<ViUInt32*>(value) = timeoutMs_;
      return VI_SUCCESS;
    case VI_ATTR_TERMCHAR:
      *static_cast<ViUInt8*>(value) = termChar_;
      return VI_SUCCESS;
    case VI_ATTR_TERMCHAR_EN:
      *static_cast<ViBoolean*>(value) = termCharEnabled_;
      return VI_SUCCESS;
    case VI_ATTR_SEND_END_EN:
      *static_cast<ViBoolean*>(value) = sendEndEnabled_;
      return VI_SUCCESS;
    case VI_ATTR_SUPPRESS_END_EN:
      *static_cast<ViBoolean*>(value) = suppressEndEnabled_;
      return VI_SUCCESS;
    case VI_ATTR_FILE_APPEND_EN:
      *static_cast<ViBoolean*>(value) = fileAppendEnabled_;
      return VI_SUCCESS;
    case VI_ATTR_DMA_ALLOW_EN:
      *static_cast<ViBoolean*>(value) = dmaAllowEnabled_;
      return VI_SUCCESS;
    case VI_ATTR_IO_PROT:
      *static_cast<ViUInt16*>(value) = ioProtocol_;
      return VI_SUCCESS;
    case VI_ATTR_RD_BUF_OPER_MODE:
      *static_cast<ViUInt16*>(value) = readBufMode_;
      return VI_SUCCESS;
    case VI_ATTR_WR_BUF_OPER_MODE:
      *static_cast<ViUInt16*>(value) = writeBufMode_;
      return VI_SUCCESS;
    case VI_ATTR_RD_BUF_SIZE:
      *static_cast<ViUInt32*>(value) = static_cast<ViUInt32>(readBuf_.size());
      return VI_SUCCESS;
    case VI_ATTR_WR_BUF_SIZE:
      *static_cast<ViUInt32*>(value) = static_cast<ViUInt32>(writeBuf_.size());
      return VI_SUCCESS;
    case VI_ATTR_INTF_TYPE:
      *static_cast<ViUInt16*>(value) = identity_.intfType;
      return VI_SUCCESS;
    case VI_ATTR_INTF_NUM:
      *static_cast<ViUInt16*>(value) = identity_.intfNum;
      return VI_SUCCESS;
    case VI_ATTR_RSRC_CLASS:
      std::strcpy(static_cast<char*>(value), identity_.rsrcClass.c_str());
      return VI_SUCCESS;
    case VI_ATTR_INTF_INST_NAME:
      std::strcpy(static_cast<char*>(value), identity_.intfInstName.c_str());
      return VI_SUCCESS;
    default: {
      // Attributes not kept here go first to the transport; only when it answers
      // VI_ERROR_NSUP_ATTR does Session answer.
      ViStatus status = transport_->getAttribute(attribute, value);
      return status == VI_ERROR_NSUP_ATTR ? Session::getAttribute(attribute, value) : status;
    }
  }
}

ViStatus MessageSession::setAttribute(ViAttr attribute, ViAttrState value) {
  // Two passes: this switch validates without touching state or locks, the second applies the
  // value under the lock operation.
  switch (attribute) {
    case VI_ATTR_RD_BUF_SIZE:
    case VI_ATTR_WR_BUF_SIZE:
    case VI_ATTR_INTF_TYPE:
    case VI_ATTR_INTF_NUM:
    case VI_ATTR_RSRC_CLASS:
    case VI_ATTR_INTF_INST_NAME:
      return errLog(VI_ERROR_ATTR_READONLY, "MessageSession::setAttribute (0x%lx)",
                    static_cast<unsigned long>(attribute));
    case VI_ATTR_TMO_VALUE:
      // VI_TMO_INFINITE is the largest accepted value.
      if (value > VI_TMO_INFINITE) return badState(attribute, value);
      break;
    case VI_ATTR_TERMCHAR:
      // One byte: 0x100 and above are refused.
      if (value > 0xFF) return badState(attribute, value);
      break;
    case VI_ATTR_TERMCHAR_EN:
    case VI_ATTR_SEND_END_EN:
    case VI_ATTR_SUPPRESS_END_EN:
    case VI_ATTR_FILE_APPEND_EN:
    case VI_ATTR_DMA_ALLOW_EN:
      if (!isBoolean(value)) return badState(attribute, value);
      break;
    case VI_ATTR_IO_PROT:
      if (value > 0xFFFF) return badState(attribute, value);
      break;
    case VI_ATTR_RD_BUF_OPER_MODE:
      if (value != VI_FLUSH_ON_ACCESS && value != VI_FLUSH_DISABLE) {
        return badState(attribute, value);
      }
      break;
    case VI_ATTR_WR_BUF_OPER_MODE:
      if (value != VI_FLUSH_ON_ACCESS && value != VI_FLUSH_WHEN_FULL) {
        return badState(attribute, value);
      }
      break;
    default: {
      // Whether the interface has the attribute: any value fits this.
      ViChar probe[VI_FIND_BUFLEN];
      // Attributes the transport lacks go to Session; known ones fall through and are set through
      // the transport below.
      if (transport_->getAttribute(attribute, probe) == VI_ERROR_NSUP_ATTR) {
        return Session::setAttribute(attribute, value);
      }
      break;
    }
  }

  static const char kOper[] = "MessageSession::setAttribute";
  // A session lock held elsewhere refuses the change before any field changes.
  if (enterLockOper(kOper) != VI_SUCCESS) return VI_ERROR_RSRC_LOCKED;
  ViStatus status = VI_SUCCESS;
  switch (attribute) {
    case VI_ATTR_TMO_VALUE:
      timeoutMs_ = static_cast<ViUInt32>(value);
      break;
    case VI_ATTR_TERMCHAR:
      termChar_ = static_cast<ViUInt8>(value);
      transport_->setTermChar(termChar_);
      break;
    case VI_ATTR_TERMCHAR_EN:
      termCharEnabled_ = static_cast<ViBoolean>(value);
      break;
    case VI_ATTR_SEND_END_EN:
      sendEndEnabled_ = static_cast<ViBoolean>(value);
      break;
    case VI_ATTR_SUPPRESS_END_EN:
      suppressEndEnabled_ = static_cast<ViBoolean>(value);
      break;
    case VI_ATTR_FILE_APPEND_EN:
      fileAppendEnabled_ = static_cast<ViBoolean>(value);
      break;
    case VI_ATTR_DMA_ALLOW_EN:
      dmaAllowEnabled_ = static_cast<ViBoolean>(value);
      break;
    case VI_ATTR_IO_PROT: {
      // The transport changes how it talks: not under a call in progress.
      gate_.acquire();
      status = transport_->setIoProtocol(static_cast<ViUInt16>(value));
      gate_.release();
      // On refusal ioProtocol_ keeps its old value.
      if (status < 0) {
        status = badState(attribute, value);
      } else {
        ioProtocol_ = static_cast<ViUInt16>(value);
      }
      break;
    }
    case VI_ATTR_RD_BUF_OPER_MODE:
      readBufMode_ = static_cast<ViUInt16>(value);
      break;
    case VI_ATTR_WR_BUF_OPER_MODE:
      writeBufMode_ = static_cast<ViUInt16>(value);
      break;
    default:
      // Attributes owned by the transport are set there.
      status = transport_->setAttribute(attribute, value);
      break;
  }
  exitLockOper(kOper);
  return status;
}

// ---- Events and asynchronous I/O -----------------------------------------------

ViStatus MessageSession::getIntrData(ViEventType eventType, TypeIntrData** intrData) {
  // Only I/O completion is handled here; its data lives in ioCompletion_.
  if (eventType != VI_EVENT_IO_COMPLETION) return Session::getIntrData(eventType, intrData);
  *intrData = &ioCompletion_;
  return VI_SUCCESS;
}

ViStatus MessageSession::enableEvent(ViEventType eventType, ViUInt16 mechanism,
                                     ViEventFilter context) {
  if (eventType == VI_EVENT_IO_COMPLETION) {
    ViUInt16 wasDisabled = 0;
    return mechEnableEvent(eventType, mechanism, context, &wasDisabled);
  }
  // Any other specific event type goes to Session.
  if (eventType != VI_ALL_ENABLED_EVENTS)
    return Session::enableEvent(eventType, mechanism, context);
  if (context != VI_NULL) return errLog(VI_ERROR_INV_CONTEXT, "MessageSession::enableEvent");
  ViStatus results[2];
  int count = 0;
  // Each part is asked only when it is enabled at all; with neither, the fold of no results is
  // VI_SUCCESS.
  if (exceptionEnabled) results[count++] = Session::enableEvent(eventType, mechanism, context);
  if (ioCompletion_.mechanisms != 0) {
    // Recursing with the concrete event type takes the first branch above.
    results[count++] = enableEvent(VI_EVENT_IO_COMPLETION, mechanism, context);
  }
  return foldEvents(results, count);
}

ViStatus MessageSession::disableEvent(ViEventType eventType, ViUInt16 mechanism) {
  if (eventType == VI_EVENT_IO_COMPLETION) {
    ViUInt16 nowDisabled = 0;
    return mechDisableEvent(eventType, mechanism, &nowDisabled);
  }
  if (eventType != VI_ALL_ENABLED_EVENTS) return Session::disableEvent(eventType, mechanism);
  ViStatus results[2];
  int count = 0;
  if (exceptionEnabled) results[count++] = Session::disableEvent(eventType, mechanism);
  if (ioCompletion_.mechanisms != 0) {
    results[count++] = disableEvent(VI_EVENT_IO_COMPLETION, mechanism);
  }
  return foldEvents(results, count);
}

ViStatus MessageSession::discardEvents(ViEventType eventType, ViUInt16 mechanism) {
  if (eventType == VI_EVENT_IO_COMPLETION) return mechDiscardEvents(eventType, mechanism);
  if (eventType != VI_ALL_ENABLED_EVENTS) return Session::discardEvents(eventType, mechanism);
  // Discarding applies to both queues whatever is enabled, unlike enable and disable.
  ViStatus results[2] = {Session::discardEvents(eventType, mechanism),
                         mechDiscardEvents(VI_EVENT_IO_COMPLETION, mechanism)};
  return foldEvents(results, 2);
}

ViStatus MessageSession::readAsync(ViPBuf buf, ViUInt32 count, ViPJobId jobId) {
  return startJob(false, buf, count, jobId);
}

ViStatus MessageSession::writeAsync(ViConstBuf buf, ViUInt32 count, ViPJobId jobId) {
  // The job only reads the caller's bytes; the event hands the pointer back.
  return startJob(true, const_cast<ViBuf>(buf), count, jobId);
}

ViStatus MessageSession::terminate(ViUInt16 degree, ViJobId jobId) {
  // Only VI_NULL is accepted as a degree.
  if (degree != VI_NULL) {
    return errLog(VI_ERROR_INV_DEGREE, "MessageSession::terminate: degree %u", degree);
  }
  for (const auto& job : jobs_) {
    // Only a running job can be terminated; a finished one not yet reaped gives
    // VI_ERROR_INV_JOB_ID.
    if (job->id == jobId && !job->done) {
      // The release store pairs with the job thread reading the flag through its deadline.
      job->cancel.store(true, std::memory_order_release);
      // Wakes transport waits so the cancelled deadline is seen before the timeout runs out.
      transport_->wake();
      return VI_SUCCESS;
    }
  }
  return errLog(VI_ERROR_INV_JOB_ID, "MessageSession::terminate: no job %lu in progress",
                static_cast<unsigned long>(jobId));
}

void MessageSession::reapJobs() {
  // A job marked done has also left the critical section, which we hold.
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    // Finished jobs are joined and dropped at the start of each new job, so jobs_ does not grow
    // with every transfer.
    if ((*it)->done) {
      (*it)->thread.join();
      it = jobs_.erase(it);
    } else {
      ++it;
    }
  }
}

ViStatus MessageSession::startJob(bool write, ViBuf buf, ViUInt32 count, ViPJobId jobId) {
  reapJobs();
  Job* job = nullptr;
  try {
    // Listed before its thread starts, so terminate and the destructor can find it.
    jobs_.push_back(std::make_unique<Job>());
    job = jobs_.back().get();
  } catch (const std::bad_alloc&) {
    return errLog(VI_ERROR_ALLOC, "MessageSession::startJob: no memory");
  }
  job->id = nextJobId_++;
  // Ids wrap to 1, skipping VI_NULL.
  if (nextJobId_ == VI_NULL) nextJobId_ = 1;
  job->write = write;
  job->buf = buf;
  job->count = count;
  // A call in progress until its event is out: a close waits for it.
  enterFunc();
  try {
    job->thread = std::thread(&MessageSession::runJob, this, job);
  } catch (const std::exception&) {
    // A thread that cannot start undoes the call count and the list entry.
    exitFunc();
    jobs_.pop_back();
    return errLog(VI_ERROR_ALLOC, "MessageSession::startJob: no thread");
  }
  if (jobId) *jobId = job->id;
  return VI_SUCCESS;
}

void MessageSession::runJob(Job* job) {
  // The job runs in the critical section like a caller's call and leaves it only around transport
  // waits.
  osCritEnter();
  ViStatus status;
  size_t moved = 0;
  {
    IoScope io(*this, job->write ? "MessageSession::writeAsync" : "MessageSession::readAsync");
    if (!io.entered()) {
      status = VI_ERROR_RSRC_LOCKED;
    } else {
      CallParams params = callParams();
      // terminate's flag makes this deadline count as cancelled, so a waiting transfer gives up.
      params.deadline.cancelledBy(&job->cancel);
      if (job->write) {
        {
          SectionReleased released;
          status = transport_->send(job->buf, job->count, params.sendEnd, params.deadline, &moved);
        }
        // The transport's count is capped at the request.
        moved = std::min<size_t>(moved, job->count);
        // Warnings from send are reported as VI_SUCCESS, as in write.
        if (status >= 0) status = VI_SUCCESS;
      } else {
        status = receiveMessage(job->buf, job->count, params, &moved);
      }
    }
  }
  // A session being destroyed sends no event.
  if (!destroying_) {
    const char* operName = job->write ? "viWriteAsync" : "viReadAsync";
    auto* context =
        new (std::nothrow) IoCompletionContext(status, job->id, job->buf, moved, operName);
    if (context) {
      interruptOccurred(VI_EVENT_IO_COMPLETION, context);
    } else {
      errLog(VI_ERROR_ALLOC, "MessageSession::runJob: no context for job %lu",
             static_cast<unsigned long>(job->id));
    }
  }
  // Set inside the critical section, so reapJobs, which also holds it, joins only jobs past this
  // point.
  job->done = true;
  // From here the session may go at any time: touch nothing of it.
  exitFunc();
  osCritLeave();
}

// ---- Unbuffered I/O ------------------------------------------------------------

ViStatus MessageSession::receiveMessage(ViByte* buf, size_t count, const CallParams& params,
                                        size_t* got) {
  *got = 0;
  // Gathers transport pieces until the count is filled, END or the term char arrives, or an error.
  while (*got < count) {
    // Checked before each piece; when the call's parameters forbid a receive it ends as a timeout.
    if (!params.receiveAllowed()) return VI_ERROR_TMO;
    Received piece;
    ViStatus status;
    {
      SectionReleased released;
      status = transport_->receive(
          {buf + *got, count - *got, params.termCharEnabled, params.termChar, params.deadline},
          &piece);
    }
    *got += std::min(piece.count, count - *got);
    if (status < 0) return status;
    // With suppressEnd, END is ignored and the read goes on to the count, a term char or a
    // timeout.
    if (piece.end && !params.suppressEnd) return VI_SUCCESS;
    if (piece.termChar) return VI_SUCCESS_TERM_CHAR;
    // A transport that returns nothing without saying why must not spin us.
    if (piece.count == 0 && params.deadline.expired()) return VI_ERROR_TMO;
  }
  // A count of 0 skips the loop and gives VI_SUCCESS_MAX_CNT.
  return VI_SUCCESS_MAX_CNT;
}

ViStatus MessageSession::read(ViPBuf buf, ViUInt32 count, ViPUInt32 retCount) {
  IoScope io(*this, "MessageSession::read");
  if (!io.entered()) return VI_ERROR_RSRC_LOCKED;
  size_t got = 0;
  ViStatus status = receiveMessage(buf, count, callParams(), &got);
  if (retCount) *retCount = static_cast<ViUInt32>(got);
  return status;
}

ViStatus MessageSession::write(ViConstBuf buf, ViUInt32 count, ViPUInt32 retCount) {
  IoScope io(*this, "MessageSession::write");
  if (!io.entered()) return VI_ERROR_RSRC_LOCKED;
  const CallParams params = callParams();
  size_t sent = 0;
  ViStatus status;
  {
    SectionReleased released;
    status = transport_->send(buf, count, params.sendEnd, params.deadline, &sent);
  }
  if (retCount) *retCount = static_cast<ViUInt32>(std::min<size_t>(sent, count));
  // Warnings are reported as VI_SUCCESS.
  return status < 0 ? status : VI_SUCCESS;
}

ViStatus MessageSession::assertTrigger(ViUInt16 protocol) {
  IoScope io(*this, "MessageSession::assertTrigger");
  if (!io.entered()) return VI_ERROR_RSRC_LOCKED;
  // The deadline is taken before leaving the section; the gate keeps other calls out meanwhile.
  const Deadline deadline = callParams().deadline;
  SectionReleased released;
  return transport_->assertTrigger(protocol, deadline);
}

ViStatus MessageSession::readSTB(ViPUInt16 status) {
  IoScope io(*this, "MessageSession::readSTB");
  if (!io.entered()) return VI_ERROR_RSRC_LOCKED;
  const Deadline deadline = callParams().deadline;
  SectionReleased released;
  return transport_->readStb(status, deadline);
}

ViStatus MessageSession::clear() {
  IoScope io(*this, "MessageSession::clear");
  if (!io.entered()) return VI_ERROR_RSRC_LOCKED;
  const Deadline deadline = callParams().deadline;
  // What the buffers hold belongs to the exchange the clear abandons.
  discardReadBuffer();
  writeFill_ = 0;
  SectionReleased released;
  return transport_->clear(deadline);
}

// ---- Formatted-I/O buffers -----------------------------------------------------

ViStatus MessageSession::flushWriteBuffer(bool end, const Deadline& deadline) {
  // An empty buffer sends nothing, not even END.
  if (writeFill_ == 0) return VI_SUCCESS;
  size_t sent = 0;
  ViStatus status;
  {
    SectionReleased released;
    status = transport_->send(writeBuf_.data(), writeFill_, end, deadline, &sent);
  }
  // Success empties the whole buffer even when send gave a warning.
  if (status >= 0) {
    writeFill_ = 0;
    return VI_SUCCESS;
  }
  // What the device did not take stays for the next flush (or a discard).
  sent = std::min(sent, writeFill_);
  // Example: writeFill_ 10 and sent 4 move bytes 4 to 9 to the start, leaving writeFill_ 6.
  std::memmove(writeBuf_.data(), writeBuf_.data() + sent, writeFill_ - sent);
  writeFill_ -= sent;
  return status;
}

ViStatus MessageSession::appendToWriteBuffer(const ViByte* data, size_t length,
                                             const Deadline& deadline, size_t* taken) {
  *taken = 0;
  while (*taken < length) {
    // Full and more to come: the buffer goes out as part of a longer message.
    if (writeFill_ == writeBuf_.size()) {
      ViStatus status = flushWriteBuffer(false, deadline);
      if (status < 0) return status;
    }
    // Example: buffer 8, fill 6, length 5 copies 2, flushes the 8 without END, then copies 3.
    size_t n = std::min(writeBuf_.size() - writeFill_, length - *taken);
    std::memcpy(writeBuf_.data() + writeFill_, data + *taken, n);
    writeFill_ += n;
    *taken += n;
  }
  // The last part stays buffered; afterWriteCall decides whether it goes out.
  return VI_SUCCESS;
}

ViStatus MessageSession::afterWriteCall(const CallParams& params, bool newlineEnds) {
  // A format that ends in "\n" has written an END indicator into the buffer.
  bool endIndicator = newlineEnds && writeFill_ > 0 && writeBuf_[writeFill_ - 1] == '\n';
  // In flush-on-access mode or after a trailing newline, flush with END as sendEnd says; bufWrite
  // passes newlineEnds false, so only the mode decides there.
  if (writeBufMode_ == VI_FLUSH_ON_ACCESS || endIndicator) {
    return flushWriteBuffer(params.sendEnd, params.deadline);
  }
  // Otherwise a full buffer goes out without END, leaving room for the next call.
  if (writeFill_ == writeBuf_.size()) return flushWriteBuffer(false, params.deadline);
  return VI_SUCCESS;
}

void MessageSession::discardReadBuffer() {
  readPos_ = readFill_ = 0;
  readEnd_ = MessageEnd::None;
}

ViStatus MessageSession::refillReadBuffer(const CallParams& params) {
  // Whatever was left unread is dropped; callers refill only when drained or when skipping.
  readPos_ = readFill_ = 0;
  readEnd_ = MessageEnd::None;
  if (!params.receiveAllowed()) return VI_ERROR_TMO;
  Received piece;
  ViStatus status;
  {
    SectionReleased released;
    status = transport_->receive({readBuf_.data(), readBuf_.size(), params.termCharEnabled,
                                  params.termChar, params.deadline},
                                 &piece);
  }
  readFill_ = std::min(piece.count, readBuf_.size());
  // With suppressEnd, END does not end the message.
  if (piece.end && !params.suppressEnd) {
    readEnd_ = MessageEnd::End;
  } else if (piece.termChar) {
    readEnd_ = MessageEnd::TermChar;
  }
  // The status is returned even when bytes came, so callers check readFill_ as well.
  return status;
}

ViStatus MessageSession::flushReadBuffer(const CallParams& params) {
  // Only an unfinished message with unread bytes is read on to its end; a drained buffer or an
  // ended message is just dropped.
  bool partial = readPos_ < readFill_ && readEnd_ == MessageEnd::None;
  discardReadBuffer();
  while (partial) {
    ViStatus status = refillReadBuffer(params);
    // Each refill's bytes are dropped at once; the loop stops at END, a term char or an error.
    partial = readEnd_ == MessageEnd::None;
    discardReadBuffer();
    if (status < 0) return status;
  }
  return VI_SUCCESS;
}

ViStatus MessageSession::setBuf(ViUInt16 mask, ViUInt32 size) {
  if (mask == 0 || (mask & ~kSetBufMaskBits)) {
    return errLog(VI_ERROR_INV_MASK, "MessageSession::setBuf: mask 0x%x", mask);
  }
  if (size == 0) return errLog(VI_ERROR_INV_SIZE, "MessageSession::setBuf: size 0");
  IoScope io(*this, "MessageSession::setBuf");
  if (!io.entered()) return VI_ERROR_RSRC_LOCKED;
  ViStatus status = VI_SUCCESS;
  try {
    if (mask & VI_READ_BUF) {
      // Unread bytes move to the start of the new buffer; a size below them is refused before
      // anything changes.
      size_t unread = readFill_ - readPos_;
      if (unread > size) {
        return errLog(VI_ERROR_INV_SIZE, "MessageSession::setBuf: %lu unread bytes exceed %lu",
                      static_cast<unsigned long>(unread), static_cast<unsigned long>(size));
      }
      std::vector<ViByte> resized(size);
      std::memcpy(resized.data(), readBuf_.data() + readPos_, unread);
      readBuf_.swap(resized);
      readPos_ = 0;
      readFill_ = unread;
    }
    if (mask & VI_WRITE_BUF) {
      // Allocated before the flush, so a failed allocation leaves the buffered bytes unsent.
      std::vector<ViByte> resized(size);
      // The message goes on after the resize: no END here.
      status = flushWriteBuffer(false, callParams().deadline);
      if (status < 0) return status;
      // A flush that succeeds leaves writeFill_ 0, so the new buffer starts empty.
      writeBuf_.swap(resized);
    }
  } catch (const std::bad_alloc&) {
    return errLog(VI_ERROR_ALLOC, "MessageSession::setBuf: no memory for %lu bytes",
                  static_cast<unsigned long>(size));
  }
  if (mask & (VI_IO_IN_BUF | VI_IO_OUT_BUF)) {
    // The transport resizes its own buffers; folding keeps an earlier error.
    status = fold(status, transport_->setIoBuffer(mask & (VI_IO_IN_BUF | VI_IO_OUT_BUF), size));
  }
  return status;
}

ViStatus MessageSession::flush(ViUInt16 mask) {
  // Flushing and discarding the same buffer together is refused.
  if (mask == 0 || (mask & ~kFlushMaskBits) || both(mask, VI_READ_BUF, VI_READ_BUF_DISCARD) ||
      both(mask, VI_WRITE_BUF, VI_WRITE_BUF_DISCARD) ||
      both(mask, VI_IO_IN_BUF, VI_IO_IN_BUF_DISCARD) ||
      both(mask, VI_IO_OUT_BUF, VI_IO_OUT_BUF_DISCARD)) {
    return errLog(VI_ERROR_INV_MASK, "MessageSession::flush: mask 0x%x", mask);
  }
  IoScope io(*this, "MessageSession::flush");
  if (!io.entered()) return VI_ERROR_RSRC_LOCKED;
  const CallParams params = callParams();
  ViStatus status = VI_SUCCESS;
  // The write side goes out before the read side; every step runs and the first error wins through
  // fold.
  if (mask & VI_WRITE_BUF) status = fold(status, flushWriteBuffer(params.sendEnd, params.deadline));
  if (mask & VI_WRITE_BUF_DISCARD) writeFill_ = 0;
  if (mask & VI_READ_BUF) status = fold(status, flushReadBuffer(params));
  if (mask & VI_READ_BUF_DISCARD) discardReadBuffer();
  if (mask & kIoFlushBits) {
    ViStatus ioStatus;
    {
      SectionReleased released;
      ioStatus = transport_->flushIoBuffers(mask & kIoFlushBits, params.deadline);
    }
    status = fold(status, ioStatus);
  }
  return status;
}

ViStatus MessageSession::bufWrite(ViConstBuf buf, ViUInt32 count, ViPUInt32 retCount) {
  IoScope io(*this, "MessageSession::bufWrite");
  if (!io.entered()) return VI_ERROR_RSRC_LOCKED;
  const CallParams params = callParams();
  size_t taken = 0;
  ViStatus status = appendToWriteBuffer(buf, count, params.deadline, &taken);
  // newlineEnds is false: raw bytes get END only by the buffer's mode.
  if (status >= 0) status = afterWriteCall(params, false);
  // Reported even on failure: the bytes already buffered.
  if (retCount) *retCount = static_cast<ViUInt32>(taken);
  return status;
}

ViStatus MessageSession::bufRead(ViPBuf buf, ViUInt32 count, ViPUInt32 retCount) {
  IoScope io(*this, "MessageSession::bufRead");
  if (!io.entered()) return VI_ERROR_RSRC_LOCKED;
  const CallParams params = callParams();
  // An empty buffer whose message ended: what comes next is a new message.
  if (readPos_ == readFill_) readEnd_ = MessageEnd::None;
  size_t got = 0;
  ViStatus status;
  for (;;) {
    // Example: count 10 with 4 buffered and END seen copies 4 and returns VI_SUCCESS; without END
    // it refills for the other 6.
    size_t n = std::min<size_t>(count - got, readFill_ - readPos_);
    std::memcpy(buf + got, readBuf_.data() + readPos_, n);
    got += n;
    readPos_ += n;
    if (readPos_ == readFill_ && readEnd_ != MessageEnd::None) {
      status = readEnd_ == MessageEnd::End ? VI_SUCCESS : VI_SUCCESS_TERM_CHAR;
      break;
    }
    if (got == count) {
      status = VI_SUCCESS_MAX_CNT;
      break;
    }
    status = refillReadBuffer(params);
    // A failure that still brought bytes does not stop the loop: they are copied first.
    if (status < 0 && readFill_ == 0) break;
  }
  if (retCount) *retCount = static_cast<ViUInt32>(got);
  return status;
}

// ---- Formatted I/O -------------------------------------------------------------

ViStatus MessageSession::vPrintf(ViConstString writeFmt, ViVAList params) {
  IoScope io(*this, "MessageSession::vPrintf");
  if (!io.entered()) return VI_ERROR_RSRC_LOCKED;
  const CallParams call = callParams();
  // The sink buffers the bytes; its end() flushes as the mode or a trailing newline says.
  WriteBufferSink sink(*this, call);
  va_list args;
  // Copied so the caller's list stays usable after formatting.
  va_copy(args, params);
  ViStatus status = formatWrite(sink, writeFmt, &args);
  va_end(args);
  return status;
}

ViStatus MessageSession::vScanf(ViConstString readFmt, ViVAList params) {
  IoScope io(*this, "MessageSession::vScanf");
  if (!io.entered()) return VI_ERROR_RSRC_LOCKED;
  const CallParams call = callParams();
  if (readPos_ == readFill_) readEnd_ = MessageEnd::None;
  ReadBufferSource source(*this, call);
  va_list args;
  va_copy(args, params);
  ViStatus status = formatRead(source, readFmt, &args);
  va_end(args);
  // In flush-on-access mode the rest of the message is skipped so the next read starts a new one.
  if (readBufMode_ == VI_FLUSH_ON_ACCESS) status = fold(status, flushReadBuffer(call));
  return status;
}

ViStatus MessageSession::vQueryf(ViConstString writeFmt, ViConstString readFmt, ViVAList params) {
  IoScope io(*this, "MessageSession::vQueryf");
  if (!io.entered()) return VI_ERROR_RSRC_LOCKED;
  const CallParams call = callParams();
  WriteBufferSink sink(*this, call);
  va_list args;
  va_copy(args, params);
  ViStatus status = formatWrite(sink, writeFmt, &args);
  // The query goes out whatever the write buffer's mode: the answer depends on it.
  if (status >= 0) status = flushWriteBuffer(call.sendEnd, call.deadline);
  if (status >= 0) {
    if (readPos_ == readFill_) readEnd_ = MessageEnd::None;
    ReadBufferSource source(*this, call);
    // The same list goes on: the read format's arguments follow the write format's.
    status = formatRead(source, readFmt, &args);
    if (readBufMode_ == VI_FLUSH_ON_ACCESS) status = fold(status, flushReadBuffer(call));
  }
  va_end(args);
  return status;
}

ViStatus MessageSession::vSPrintf(ViPBuf buf, ViConstString writeFmt, ViVAList params) {
  // No lock check or gate: only the caller's buffer is touched.
  StringSink sink(buf);
  va_list args;
  va_copy(args, params);
  ViStatus status = formatWrite(sink, writeFmt, &args);
  va_end(args);
  return status;
}

ViStatus MessageSession::vSScanf(ViConstBuf buf, ViConstString readFmt, ViVAList params) {
  StringSource source(buf);
  va_list args;
  va_copy(args, params);
  ViStatus status = formatRead(source, readFmt, &args);
  va_end(args);
  return status;
}

// ---- Files -------------------------------------------------------------------------

ViStatus MessageSession::readToFile(ViConstString fileName, ViUInt32 count, ViPUInt32 retCount) {
  IoScope io(*this, "MessageSession::readToFile");
  if (!io.entered()) return VI_ERROR_RSRC_LOCKED;
  const CallParams params = callParams();
  // VI_ATTR_FILE_APPEND_EN decides between appending and truncating.
  const char* mode = fileAppendEnabled_ == VI_TRUE ? "ab" : "wb";
  std::vector<ViByte> chunk;
  try {
    // The chunk is at most 64 KiB. A count of 0 gives an empty chunk and no loop, but the file is
    // still opened, so "wb" truncates it, and VI_SUCCESS_MAX_CNT is returned.
    chunk.resize(std::min<size_t>(count, kFileChunk));
  } catch (const std::bad_alloc&) {
    return errLog(VI_ERROR_ALLOC, "MessageSession::readToFile: no memory");
  }
  FILE* file;
  {
    SectionReleased released;
    file = std::fopen(fileName, mode);
  }
  if (!file) return errLog(VI_ERROR_FILE_ACCESS, "MessageSession::readToFile: %s", fileName);
  size_t total = 0;
  ViStatus status = VI_SUCCESS_MAX_CNT;
  while (total < count) {
    size_t got = 0;
    // Each chunk is one receiveMessage; anything but VI_SUCCESS_MAX_CNT means the message ended or
    // failed.
    status = receiveMessage(chunk.data(), std::min(chunk.size(), count - total), params, &got);
    bool written;
    {
      SectionReleased released;
      // Bytes received before a failure are still written.
      written = std::fwrite(chunk.data(), 1, got, file) == got;
    }
    if (!written) {
      status = errLog(VI_ERROR_FILE_IO, "MessageSession::readToFile: write to %s", fileName);
      break;
    }
    total += got;
    if (status != VI_SUCCESS_MAX_CNT) break;
  }
  bool closed;
  {
    SectionReleased released;
    closed = std::fclose(file) == 0;
  }
  // A close failure replaces only a status that is not already an error.
  if (!closed && status >= 0) {
    status = errLog(VI_ERROR_FILE_IO, "MessageSession::readToFile: close of %s", fileName);
  }
  if (retCount) *retCount = static_cast<ViUInt32>(total);
  return status;
}

ViStatus MessageSession::writeFromFile(ViConstString fileName, ViUInt32 count, ViPUInt32 retCount) {
  IoScope io(*this, "MessageSession::writeFromFile");
  if (!io.entered()) return VI_ERROR_RSRC_LOCKED;
  const CallParams params = callParams();
  std::vector<ViByte> chunk;
  try {
    chunk.resize(std::min<size_t>(count, kFileChunk));
  } catch (const std::bad_alloc&) {
    return errLog(VI_ERROR_ALLOC, "MessageSession::writeFromFile: no memory");
  }
  FILE* file;
  {
    SectionReleased released;
    file = std::fopen(fileName, "rb");
  }
  if (!file) return errLog(VI_ERROR_FILE_ACCESS, "MessageSession::writeFromFile: %s", fileName);
  size_t total = 0;
  ViStatus status = VI_SUCCESS;
  while (total < count) {
    size_t want = std::min(chunk.size(), count - total);
    size_t n;
    bool last, failed;
    {
      SectionReleased released;
      n = std::fread(chunk.data(), 1, want, file);
      failed = std::ferror(file) != 0;
      // END belongs on the last byte: look one byte ahead for the file's end.
      last = total + n == count || n < want;
      // Example: a 64 KiB file with a larger count fills the first chunk exactly; fgetc finds EOF,
      // so END goes on that chunk.
      if (!last) {
        int next = std::fgetc(file);
        last = next == EOF;
        if (!last) std::ungetc(next, file);
      }
    }
    if (failed) {
      status = errLog(VI_ERROR_FILE_IO, "MessageSession::writeFromFile: read of %s", fileName);
      break;
    }
    size_t sent = 0;
    {
      SectionReleased released;
      // END only on the last chunk, and only when sendEnd is set.
      status = transport_->send(chunk.data(), n, last && params.sendEnd, params.deadline, &sent);
    }
    total += std::min(sent, n);
    // Stops on an error or after the last chunk; warnings go on.
    if (status < 0 || last) break;
  }
  {
    SectionReleased released;
    std::fclose(file);
  }
  if (retCount) *retCount = static_cast<ViUInt32>(total);
  // Warnings are reported as VI_SUCCESS.
  return status < 0 ? status : VI_SUCCESS;
}

}  // namespace cvmsg
