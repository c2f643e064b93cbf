// Request handling of the named-kernel-object server, without the pipe.
//
// The server creates each requested object with the open security descriptor
// and holds its handle until the client that created it (same pid and uid,
// taken from the socket, never from the request text) sends the close request,
// or until that client's process is gone.
//
// Threads: handleRequest, releaseOrphans and closeAll may be called from any
// thread at the same time. If the daemon dies, the kernel drops its handles
// with it; objects that no client opened yet disappear.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

struct SECURITY_ATTRIBUTES;

namespace cvvisad {

// "\\.\pipe\..." name the library's client connects to.
inline constexpr const char* kNkoPipeName = "\\\\.\\pipe\\CorvaneOrsaNkoPipe_20070208";
// Longest lpName attribute text (escaped) the protocol allows.
inline constexpr size_t kMaxEscapedName = 1023;
// Longest request the server accepts (length word excluded).
inline constexpr size_t kMaxRequest = 2048;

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
  NkoServer() = default;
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

 private:
  struct Held {
    void* handle;
    PeerIdentity creator;
  };

  std::string create(const NkoRequestText& request, const PeerIdentity& peer);
  std::string close(const NkoRequestText& request, const PeerIdentity& peer);

  mutable std::mutex mutex_;
  std::map<int64_t, Held> held_;
};

}  // namespace cvvisad
