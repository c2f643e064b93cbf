// Named pipes in message mode over SOCK_SEQPACKET Unix sockets.
//
// "\\.\pipe\NAME" is the socket <runtime dir>/pipe/NAME. A server instance is
// one CreateNamedPipeA handle; the instances of one name in one process share
// a listening socket, and each accepts at most one client at a time. A client
// handle is one connected socket. Pipe handles are not waitable.
//
// If the serving process dies, the kernel closes its sockets: clients read
// ERROR_BROKEN_PIPE and the socket file stays behind unlistened; the next
// server of that name removes it, and clients meanwhile get ERROR_FILE_NOT_FOUND.
//
// The pipe directory is cvvisad's (runtime_dir.h); without it CreateNamedPipeA
// fails with ERROR_PATH_NOT_FOUND. Any user may serve a name there, so a
// client that needs a particular server checks who serves
// (getNamedPipeServerCredentials) before it sends anything.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "handle_table.h"

namespace cvplat {

// What a connect to a socket path would meet right now.
enum class PipeListenerState {
  Missing,    // no socket file, or nobody listens on it (stale)
  Available,  // a connect would be accepted into the backlog
  Busy,       // the backlog is full
  Unknown,    // the kernel would not tell (sock_diag unavailable)
};
PipeListenerState queryPipeListener(const std::string& socketPath);

struct PipeListener;

// One end of a connection. Reads are serialised per handle so that a message
// peeked for its length is the one received; writes need no lock (one send).
// Any thread may read, write or disconnect; closing the handle while another
// thread uses it is the caller's error.
class PipeEnd : public HandleObject {
 public:
  using HandleObject::HandleObject;
  ~PipeEnd() override;

  BOOL read(void* buffer, DWORD toRead, DWORD* read);
  BOOL write(const void* buffer, DWORD toWrite, DWORD* written);
  BOOL setReadMode(DWORD mode);
  BOOL setReadTimeout(DWORD milliseconds);
  BOOL setDeadline(DWORD milliseconds);
  // The peer's process and user from SO_PEERCRED: for a client, the server's
  // as of when it started to listen.
  BOOL peerCredentials(uint32_t* pid, uint32_t* uid);

 protected:
  // The error for I/O on an end with no connection.
  virtual DWORD notConnectedError() const { return ERROR_PIPE_NOT_CONNECTED; }
  void applyReadTimeout();
  void dropConnection();
  bool bounded() const { return deadlineNs_.load(std::memory_order_relaxed) >= 0; }
  // Waits until the socket is ready for `events` or the deadline has passed
  // (false, with ERROR_TIMEOUT). Returns at once when there is no deadline.
  bool waitReady(int fd, short events);

  std::mutex readMutex_;
  std::atomic<int> fd_{-1};
  bool messageMode_ = false;
  DWORD readTimeoutMs_ = 0;
  // CLOCK_MONOTONIC ns after which I/O that would wait fails; -1 for none.
  std::atomic<int64_t> deadlineNs_{-1};
  // The unread tail of a message longer than the last read's buffer.
  std::vector<char> rest_;
  size_t restOffset_ = 0;
};

class PipeServer final : public PipeEnd {
 public:
  PipeServer(std::shared_ptr<PipeListener> listener, bool messageMode);
  ~PipeServer() override;

  BOOL connect();
  BOOL disconnect();

 private:
  DWORD notConnectedError() const override {
    return everConnected_ ? ERROR_PIPE_NOT_CONNECTED : ERROR_PIPE_LISTENING;
  }
  std::shared_ptr<PipeListener> listener_;
  bool everConnected_ = false;
};

class PipeClient final : public PipeEnd {
 public:
  explicit PipeClient(int fd);
};

}  // namespace cvplat
