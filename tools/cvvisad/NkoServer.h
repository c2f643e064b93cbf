// The named-kernel-object server: request handling (NkoServer) and the pipe
// it is served on (NkoPipeService).
//
// The server creates each requested object with the open security descriptor
// and holds its handle until the client that created it (same pid and uid,
// taken from the socket, never from the request text) sends the close request,
// or until that client's process is gone. A user other than root has at most
// a set number of such handles waiting; a create beyond that is refused with
// ERROR_NOT_ENOUGH_QUOTA, so one user cannot make the daemon hold objects
// without end.
//
// Threads: handleRequest, releaseOrphans and closeAll may be called from any
// thread at the same time. If the daemon dies, the kernel drops its handles
// with it; objects that no client opened yet disappear.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

struct SECURITY_ATTRIBUTES;

namespace cvvisad {

// "\\.\pipe\..." name the library's client connects to.
inline constexpr const char* kNkoPipeName = "\\\\.\\pipe\\CorvaneOrsaNkoPipe_20070208";
// Longest lpName attribute text (escaped) the protocol allows.
inline constexpr size_t kMaxEscapedName = 1023;
// Longest request the server accepts (length word excluded).
inline constexpr size_t kMaxRequest = 2048;

// Defaults of the limits; cvvisad's command line can change them.
inline constexpr size_t kDefaultMaxHeldPerUser = 256;
inline constexpr size_t kDefaultMaxConnectionsPerUser = 32;
inline constexpr uint32_t kDefaultIdleTimeoutMs = 2000;

// The error of a create beyond the user's share (ERROR_NOT_ENOUGH_QUOTA).
inline constexpr uint32_t kQuotaExceeded = 1816;

struct PeerIdentity {
  uint32_t pid = 0;
  uint32_t uid = 0;
};

struct NkoRequestText {
  enum class Kind { CreateEvent, CreateMutex, CreateSemaphore, CreateFileMapping, CloseHandle };
  Kind kind = Kind::CloseHandle;
  // The numeric attributes in the order the request carries them.
  int32_t numbers[6] = {};
  int count = 0;
  std::string name;  // unescaped lpName (create requests)
};

// The open security descriptor (null DACL: every user may open the object,
// files get mode 0666), built once; any thread.
SECURITY_ATTRIBUTES* openSecurityAttributes();

// Parses one request text (no length word, no NUL). On failure returns false
// and sets *error to the Windows error the reply carries.
bool parseNkoRequest(std::string_view text, NkoRequestText* out, uint32_t* error);

class NkoServer {
 public:
  // `maxHeldPerUser`: handles kept for one user's clients awaiting their
  // close requests (root has no limit).
  explicit NkoServer(size_t maxHeldPerUser = kDefaultMaxHeldPerUser)
      : maxHeldPerUser_(maxHeldPerUser) {}
  ~NkoServer();
  NkoServer(const NkoServer&) = delete;
  NkoServer& operator=(const NkoServer&) = delete;

  // `request` is what the client sent: the 32-bit little-endian length word,
  // then that many bytes (the text and its one NUL). Returns the reply text,
  // "<handle>,<error>" ("0,<error>" on failure).
  std::string handleRequest(const void* request, size_t size, const PeerIdentity& peer);

  // Releases the handles of creators whose process has ended; returns how many.
  int releaseOrphans();

  // Releases every handle.
  void closeAll();

  size_t heldCount() const;
  size_t heldBy(uint32_t uid) const;

 private:
  struct Held {
    void* handle;
    PeerIdentity creator;
  };

  std::string create(const NkoRequestText& request, const PeerIdentity& peer);
  std::string close(const NkoRequestText& request, const PeerIdentity& peer);
  // With mutex_ held.
  void forget(uint32_t uid);

  const size_t maxHeldPerUser_;
  mutable std::mutex mutex_;
  std::map<int64_t, Held> held_;
  // Handles in held_ per creator's user, and creations under way.
  std::unordered_map<uint32_t, size_t> heldByUser_;
};

struct NkoPipeLimits {
  // Open connections of one user other than root; more are closed at once.
  size_t maxConnectionsPerUser = kDefaultMaxConnectionsPerUser;
  // A request is one short connection: one that has not been answered this
  // long after it was accepted is closed.
  uint32_t idleTimeoutMs = kDefaultIdleTimeoutMs;
};

// Serves the pipe from one thread: an epoll loop over non-blocking
// connections, each a small state machine (length word, text, reply, close).
// Nothing waits on one client, so a slow or silent client holds up nobody.
//
// Owned by cvvisad's main thread, which starts and stops it; the loop is the
// only thread that touches the connections. The listening socket is the
// service's from start() on; the socket file stays the caller's.
class NkoPipeService {
 public:
  NkoPipeService(NkoServer& server, NkoPipeLimits limits);
  ~NkoPipeService();
  NkoPipeService(const NkoPipeService&) = delete;
  NkoPipeService& operator=(const NkoPipeService&) = delete;

  // `listenFd`: a listening SOCK_SEQPACKET socket. False with errno when the
  // loop could not be set up (the socket is closed then too).
  bool start(int listenFd);
  // Ends the loop, closes every connection and the listening socket.
  void stop();

 private:
  struct Connection {
    int fd = -1;
    PeerIdentity peer;
    bool haveWord = false;
    unsigned char word[4] = {};
  };

  void run();
  void acceptConnections(int64_t nowNs);
  void serve(uint64_t id, Connection& connection);
  void answer(uint64_t id, Connection& connection, const std::string& reply);
  void drop(uint64_t id);
  void expire(int64_t nowNs);
  int waitMs(int64_t nowNs) const;

  NkoServer& server_;
  const NkoPipeLimits limits_;
  int epollFd_ = -1;
  int wakeFd_ = -1;
  int listenFd_ = -1;
  std::thread thread_;

  // Loop thread only.
  std::unordered_map<uint64_t, Connection> connections_;
  // (deadline, connection) in accept order, which is deadline order.
  std::deque<std::pair<int64_t, uint64_t>> deadlines_;
  std::unordered_map<uint32_t, size_t> connectionsByUser_;
  uint64_t nextId_;
  // Accepting pauses until then after running out of descriptors.
  int64_t acceptPausedUntilNs_ = 0;
  std::vector<unsigned char> buffer_;
};

}  // namespace cvvisad
