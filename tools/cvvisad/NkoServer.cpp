/*
 * Creates, closes and reaps named event, mutex, semaphore and file-mapping objects for client
 * processes, which ask for them over a message-oriented local socket. NkoPipeService runs one
 * epoll thread that accepts connections and reads two messages from each: a 4-byte little-endian
 * length word, then the request text. It hands both to NkoServer::handleRequest, sends back a
 * length-prefixed "result,error" reply and closes the connection. NkoServer parses the text with
 * parseNkoRequest and charges a per-user quota under mutex_ before creating anything. It records
 * each handle with the creator's pid and uid, so only that creator may close it; releaseOrphans
 * and closeAll close the remaining handles outside the lock.
 */
#include "NkoServer.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "os/osPrimitives.h"
#include "platform/win32.h"

namespace cvvisad {
namespace {

// One row per request element: the name after '<', the attribute names read in this order as
// signed 32-bit values into NkoRequestText::numbers, and whether an lpName attribute must follow
// them.
struct Format {
  NkoRequestText::Kind kind;
  const char* element;
  std::vector<const char*> numbers;
  bool named;
};

const std::vector<Format>& formats() {
  using Kind = NkoRequestText::Kind;
  // Attributes are accepted only in exactly this order, and create() indexes numbers by it: for
  // CreateFileMapping, n[1] is hFile and n[3] is flProtect.
  static const std::vector<Format> table = {
      {Kind::CreateEvent,
       "CreateEvent",
       {"ProcId", "SecurityAttributes", "bManualReset", "bInitialState"},
       true},
      {Kind::CreateMutex, "CreateMutex", {"ProcId", "SecurityAttributes", "bInitialOwner"}, true},
      {Kind::CreateSemaphore,
       "CreateSemaphore",
       {"ProcId", "SecurityAttributes", "lInitialCount", "lMaximumCount"},
       true},
      {Kind::CreateFileMapping,
       "CreateFileMapping",
       {"ProcId", "hFile", "SecurityAttributes", "flProtect", "dwMaximumSizeHigh",
        "dwMaximumSizeLow"},
       true},
      {Kind::CloseHandle, "CloseHandle", {"ProcId", "Handle"}, false},
  };
  return table;
}

// Strips literal from the front only on an exact, case-sensitive match; on failure *text is left
// unchanged.
bool consume(std::string_view* text, std::string_view literal) {
  if (text->substr(0, literal.size()) != literal) return false;
  text->remove_prefix(literal.size());
  return true;
}

// ` name="` then the raw value up to the closing quote.
bool attribute(std::string_view* text, const char* name, std::string_view* value) {
  // Exactly one space must precede the name, and the value ends at the first quote: `
  // ProcId="12"/>` yields "12" and leaves "/>".
  if (!consume(text, " ") || !consume(text, name) || !consume(text, "=\"")) return false;
  size_t end = text->find('"');
  if (end == std::string_view::npos) return false;
  *value = text->substr(0, end);
  text->remove_prefix(end + 1);
  return true;
}

// Accepts an optional '-' then 1 to 10 ASCII digits, with no '+' or spaces. Ten digits cannot
// overflow int64_t, so the range check decides: "2147483648" fails and "-2147483648" passes.
bool signedDecimal(std::string_view value, int32_t* out) {
  bool negative = !value.empty() && value.front() == '-';
  if (negative) value.remove_prefix(1);
  if (value.empty() || value.size() > 10) return false;
  int64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (negative) n = -n;
  if (n < INT32_MIN || n > INT32_MAX) return false;
  *out = static_cast<int32_t>(n);
  return true;
}

// Decodes only the five listed entities: "a&amp;b" becomes "a&b", while a bare "a&b" or "&#38;"
// fails. out is cleared first and may hold a partial result after a failure.
bool unescape(std::string_view value, std::string* out) {
  static const struct {
    std::string_view entity;
    char c;
  } entities[] = {{"&quot;", '"'}, {"&amp;", '&'}, {"&apos;", '\''}, {"&lt;", '<'}, {"&gt;", '>'}};
  out->clear();
  while (!value.empty()) {
    char c = value.front();
    if (c == '&') {
      bool known = false;
      for (const auto& e : entities) {
        if (value.substr(0, e.entity.size()) == e.entity) {
          out->push_back(e.c);
          value.remove_prefix(e.entity.size());
          known = true;
          break;
        }
      }
      if (!known) return false;
      continue;
    }
    // The client escapes these; seeing them raw means the text is not ours.
    if (c == '<' || c == '>' || c == '\'' || c == '\0') return false;
    out->push_back(c);
    value.remove_prefix(1);
  }
  return true;
}

// Decimal result, a comma, then the decimal error code: reply(7, 0) gives "7,0".
std::string reply(int64_t result, uint32_t error) {
  return std::to_string(result) + "," + std::to_string(error);
}

}  // namespace

// Builds one descriptor with a present but null DACL and non-inheritable handles, once across all
// threads, and shares it with every create call.
SECURITY_ATTRIBUTES* openSecurityAttributes() {
  static SECURITY_DESCRIPTOR descriptor;
  static SECURITY_ATTRIBUTES attributes;
  static std::once_flag once;
  std::call_once(once, [] {
    InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE);
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor = &descriptor;
    attributes.bInheritHandle = FALSE;
  });
  return &attributes;
}

// Accepts exactly `<Element a="n" ... lpName="..."/>`, with no surrounding whitespace. Every
// failure reports ERROR_INVALID_DATA except an empty or over-long escaped name, which reports
// ERROR_INVALID_NAME. The required space after the element name means "CreateEventX" matches no
// row.
bool parseNkoRequest(std::string_view text, NkoRequestText* out, uint32_t* error) {
  *error = ERROR_INVALID_DATA;
  if (!consume(&text, "<")) return false;
  for (const Format& format : formats()) {
    std::string_view rest = text;
    if (!consume(&rest, format.element) || rest.empty() || rest.front() != ' ') continue;
    out->kind = format.kind;
    out->count = 0;
    for (const char* name : format.numbers) {
      std::string_view value;
      if (!attribute(&rest, name, &value) || !signedDecimal(value, &out->numbers[out->count])) {
        return false;
      }
      ++out->count;
    }
    out->name.clear();
    if (format.named) {
      std::string_view value;
      if (!attribute(&rest, "lpName", &value)) return false;
      // The limit is checked on the escaped text; each entity decodes to one character, so the
      // decoded name is never longer.
      if (value.empty() || value.size() > kMaxEscapedName) {
        *error = ERROR_INVALID_NAME;
        return false;
      }
      if (!unescape(value, &out->name)) return false;
    }
    // Nothing but "/>" may follow, so extra attributes or trailing spaces fail.
    if (rest != "/>") return false;
    *error = ERROR_SUCCESS;
    return true;
  }
  return false;
}

NkoServer::~NkoServer() { closeAll(); }

// request is the length word followed by the text. A 40-character request arrives with length 41,
// counting its NUL, and size 45. A bare word of length 0, as serve passes it, fails the length < 2
// check.
std::string NkoServer::handleRequest(const void* request, size_t size, const PeerIdentity& peer) {
  const auto* bytes = static_cast<const unsigned char*>(request);
  if (!bytes || size < 4) return reply(0, ERROR_INVALID_DATA);
  // Built byte by byte, so the value is little-endian whatever the host order. The top byte is
  // widened first so that shifting it by 24 cannot overflow int.
  uint32_t length =
      bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
  const char* text = reinterpret_cast<const char*>(bytes + 4);
  // The length counts the text and its single terminating NUL, nothing more.
  if (length != size - 4 || length < 2 || length > kMaxRequest || text[length - 1] != 0 ||
      memchr(text, 0, length - 1) != nullptr) {
    return reply(0, ERROR_INVALID_DATA);
  }
  NkoRequestText parsed;
  uint32_t error = 0;
  if (!parseNkoRequest(std::string_view(text, length - 1), &parsed, &error)) {
    return reply(0, error);
  }
  if (parsed.kind == NkoRequestText::Kind::CloseHandle) return close(parsed, peer);
  return create(parsed, peer);
}

std::string NkoServer::create(const NkoRequestText& request, const PeerIdentity& peer) {
  using Kind = NkoRequestText::Kind;
  const int32_t* n = request.numbers;
  const char* name = request.name.c_str();
  // Only page-file-backed mappings are allowed: hFile must be -1, and the call below always passes
  // INVALID_HANDLE_VALUE itself.
  if (request.kind == Kind::CreateFileMapping && n[1] != -1) return reply(0, ERROR_INVALID_HANDLE);
  {
    // Counted before the creation, so that concurrent creates of one user
    // cannot all pass the check.
    std::lock_guard<std::mutex> lock(mutex_);
    size_t& held = heldByUser_[peer.uid];
    if (peer.uid != 0 && held >= maxHeldPerUser_) {
      // operator[] just inserted a zero entry (possible when maxHeldPerUser_ is 0); it is removed
      // so the rejected user leaves no entry behind.
      if (held == 0) heldByUser_.erase(peer.uid);
      return reply(0, kQuotaExceeded);
    }
    // uid 0 is exempt from the limit but still counted. A failed creation gives the slot back
    // through forget.
    ++held;
  }
  // Cleared so the code read after the switch comes only from the create call. It is returned to
  // the client even when the call succeeds.
  SetLastError(ERROR_SUCCESS);
  HANDLE handle = nullptr;
  switch (request.kind) {
    case Kind::CreateEvent:
      handle = CreateEventA(openSecurityAttributes(), n[2] != 0, n[3] != 0, name);
      break;
    case Kind::CreateMutex:
      // Never owned here: an owner thread of the daemon would hold it for ever.
      // The client takes ownership itself after opening it (bInitialOwner).
      handle = CreateMutexA(openSecurityAttributes(), FALSE, name);
      break;
    case Kind::CreateSemaphore:
      handle = CreateSemaphoreA(openSecurityAttributes(), n[2], n[3], name);
      break;
    case Kind::CreateFileMapping:
      // Values are cast bit for bit, so -1 becomes 0xFFFFFFFF. The SecurityAttributes and ProcId
      // numbers are ignored in every case.
      handle = CreateFileMappingA(INVALID_HANDLE_VALUE, openSecurityAttributes(),
                                  static_cast<DWORD>(n[3]), static_cast<DWORD>(n[4]),
                                  static_cast<DWORD>(n[5]), name);
      break;
    case Kind::CloseHandle:
      break;
  }
  DWORD error = GetLastError();
  // The handle's pointer value is both the id returned to the client and the key in held_. A
  // CloseHandle request sends it back as its Handle number.
  int64_t id = static_cast<int64_t>(reinterpret_cast<uintptr_t>(handle));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (handle) {
      held_[id] = Held{handle, peer};
    } else {
      forget(peer.uid);
    }
  }
  // A null handle with no error set (the CloseHandle case above) is reported as
  // ERROR_INVALID_FUNCTION, so a failure never reads as success.
  if (!handle) return reply(0, error == ERROR_SUCCESS ? ERROR_INVALID_FUNCTION : error);
  return reply(id, error);
}

// Callers hold mutex_. The entry is erased at zero, so heldByUser_ keeps only positive counts; an
// unknown uid is ignored.
void NkoServer::forget(uint32_t uid) {
  auto it = heldByUser_.find(uid);
  if (it != heldByUser_.end() && --it->second == 0) heldByUser_.erase(it);
}

// An unknown id and one owned by another pid or uid give the same ERROR_ACCESS_DENIED. The record
// is erased under the lock before CloseHandle, so two concurrent closes of one id cannot both
// reach CloseHandle.
std::string NkoServer::close(const NkoRequestText& request, const PeerIdentity& peer) {
  HANDLE handle = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = held_.find(request.numbers[1]);
    if (it == held_.end() || it->second.creator.pid != peer.pid ||
        it->second.creator.uid != peer.uid) {
      return reply(0, ERROR_ACCESS_DENIED);
    }
    handle = it->second.handle;
    forget(it->second.creator.uid);
    held_.erase(it);
  }
  if (!CloseHandle(handle)) return reply(0, GetLastError());
  return reply(1, ERROR_SUCCESS);
}

// Removes every record whose creator pid cvplat::processAlive reports dead and closes those
// handles after the lock is released. Returns how many it closed.
int NkoServer::releaseOrphans() {
  std::vector<HANDLE> orphans;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = held_.begin(); it != held_.end();) {
      if (!cvplat::processAlive(it->second.creator.pid)) {
        orphans.push_back(it->second.handle);
        forget(it->second.creator.uid);
        it = held_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (HANDLE h : orphans) CloseHandle(h);
  return static_cast<int>(orphans.size());
}

// The swap leaves held_ empty under the lock; quotas are released there too, and the handles are
// closed afterwards. The destructor calls this.
void NkoServer::closeAll() {
  std::map<int64_t, Held> all;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    all.swap(held_);
    for (auto& [id, held] : all) forget(held.creator.uid);
  }
  for (auto& [id, held] : all) CloseHandle(held.handle);
}

size_t NkoServer::heldCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_.size();
}

// Includes creations still in progress, since create counts a slot before creating.
size_t NkoServer::heldBy(uint32_t uid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = heldByUser_.find(uid);
  return it == heldByUser_.end() ? 0 : it->second;
}

// ---- NkoPipeService -------------------------------------------------------------

namespace {

// epoll tags: 0 for the listener, 1 for the eventfd, and 2 upward (nextId_) for connections, which
// are never reused.
constexpr uint64_t kListenerId = 0;
constexpr uint64_t kWakeId = 1;
// Accepts per turn of the loop, so that a flood of connects does not starve
// the requests already accepted.
constexpr int kAcceptsPerTurn = 64;
// 100 ms pause for the listener after it runs out of descriptors or memory.
constexpr int64_t kAcceptPauseNs = 100 * 1000000LL;

int64_t monotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Same little-endian decoding as in handleRequest.
uint32_t lengthOf(const unsigned char* word) {
  return word[0] | (word[1] << 8) | (word[2] << 16) | (static_cast<uint32_t>(word[3]) << 24);
}

// An events value of 0 keeps fd in the set but silences it.
bool watch(int epollFd, int op, int fd, uint32_t events, uint64_t id) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = id;
  return epoll_ctl(epollFd, op, fd, &event) == 0;
}

}  // namespace

// buffer_ holds one length word plus the largest accepted text and is shared by every connection
// served on the loop thread.
NkoPipeService::NkoPipeService(NkoServer& server, NkoPipeLimits limits)
    : server_(server), limits_(limits), nextId_(kWakeId + 1), buffer_(4 + kMaxRequest) {}

NkoPipeService::~NkoPipeService() { stop(); }

// Takes ownership of listenFd: stop closes it, even when start fails. errno from the failing call
// is preserved across that cleanup.
bool NkoPipeService::start(int listenFd) {
  listenFd_ = listenFd;
  epollFd_ = epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epollFd_ < 0 || wakeFd_ < 0 ||
      !watch(epollFd_, EPOLL_CTL_ADD, listenFd_, EPOLLIN, kListenerId) ||
      !watch(epollFd_, EPOLL_CTL_ADD, wakeFd_, EPOLLIN, kWakeId)) {
    int err = errno;
    stop();
    errno = err;
    return false;
  }
  thread_ = std::thread([this] { run(); });
  return true;
}

// Wakes the loop through the eventfd and joins it before touching connections_. The EINTR retry
// keeps an interrupted write from leaving join waiting. A second call finds the descriptors at -1
// and closes nothing.
void NkoPipeService::stop() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    while (write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  while (!connections_.empty()) drop(connections_.begin()->first);
  deadlines_.clear();
  for (int* fd : {&listenFd_, &wakeFd_, &epollFd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

// Each turn waits for an event or the next deadline, handles the batch, expires idle connections,
// then re-arms the listener once its pause is over. A wake event ends the loop immediately,
// leaving the rest of that batch unhandled.
void NkoPipeService::run() {
  epoll_event events[64];
  for (;;) {
    int n = epoll_wait(epollFd_, events, 64, waitMs(monotonicNs()));
    if (n < 0 && errno != EINTR) return;
    int64_t now = monotonicNs();
    for (int i = 0; i < n; ++i) {
      uint64_t id = events[i].data.u64;
      if (id == kWakeId) return;
      if (id == kListenerId) {
        acceptConnections(now);
        continue;
      }
      auto it = connections_.find(id);
      if (it == connections_.end()) continue;
      if (events[i].events & EPOLLIN) {
        // EPOLLIN is checked first, so a request sent just before the peer hung up is still
        // served.
        serve(id, it->second);
      } else {
        drop(id);  // hung up or failed with nothing left to read
      }
    }
    expire(now);
    if (acceptPausedUntilNs_ != 0 && now >= acceptPausedUntilNs_) {
      acceptPausedUntilNs_ = 0;
      watch(epollFd_, EPOLL_CTL_MOD, listenFd_, EPOLLIN, kListenerId);
    }
  }
}

// deadlines_ is in deadline order, because each entry is the accept time plus the same
// idleTimeoutMs. The result rounds up, so 1.2 ms left gives 2. It returns -1 (wait without limit)
// only when there is no deadline and no pause.
int NkoPipeService::waitMs(int64_t nowNs) const {
  int64_t next = INT64_MAX;
  if (!deadlines_.empty()) next = deadlines_.front().first;
  if (acceptPausedUntilNs_ != 0) next = std::min(next, acceptPausedUntilNs_);
  if (next == INT64_MAX) return -1;
  if (next <= nowNs) return 0;
  return static_cast<int>(std::min<int64_t>((next - nowNs + 999999) / 1000000, INT_MAX));
}

void NkoPipeService::acceptConnections(int64_t nowNs) {
  for (int i = 0; i < kAcceptsPerTurn; ++i) {
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // These errors still use up one of the turn's kAcceptsPerTurn attempts; EAGAIN ends the
      // call.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // The queued connect stays readable; idle connections closing frees
        // descriptors, so look again shortly instead of spinning.
        acceptPausedUntilNs_ = nowNs + kAcceptPauseNs;
        watch(epollFd_, EPOLL_CTL_MOD, listenFd_, 0, kListenerId);
      }
      return;
    }
    ucred cred{};
    socklen_t length = sizeof cred;
    // Credentials are read once at accept; a connection without them is closed unserved.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) {
      ::close(fd);
      continue;
    }
    uint32_t uid = static_cast<uint32_t>(cred.uid);
    auto counted = connectionsByUser_.find(uid);
    if (uid != 0 && counted != connectionsByUser_.end() &&
        counted->second >= limits_.maxConnectionsPerUser) {
      ::close(fd);
      continue;
    }
    uint64_t id = nextId_++;
    if (!watch(epollFd_, EPOLL_CTL_ADD, fd, EPOLLIN | EPOLLRDHUP, id)) {
      ::close(fd);
      continue;
    }
    Connection& connection = connections_[id];
    connection.fd = fd;
    connection.peer = PeerIdentity{static_cast<uint32_t>(cred.pid), uid};
    ++connectionsByUser_[uid];
    // The deadline is set only here and never extended, so it bounds the whole life of the
    // connection. It is not removed on an early close; drop later ignores the stale id.
    deadlines_.emplace_back(nowNs + int64_t(limits_.idleTimeoutMs) * 1000000, id);
  }
}

// The length word is kept in the Connection between reads, so the text message may arrive in a
// later EPOLLIN event.
void NkoPipeService::serve(uint64_t id, Connection& connection) {
  if (!connection.haveWord) {
    unsigned char word[4];
    // MSG_TRUNC: the length of the whole message, which must be the word.
    ssize_t n = recv(connection.fd, word, sizeof word, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
      drop(id);  // gone, or an empty message, which reads like an end
      return;
    }
    // A first message of any other size gets the fixed error reply and the connection is closed.
    if (n != 4) {
      answer(id, connection, "0,13");
      return;
    }
    memcpy(connection.word, word, 4);
    connection.haveWord = true;
    // A zero length means no text message follows; handleRequest rejects it through its size
    // checks.
    if (lengthOf(word) == 0) {
      answer(id, connection, server_.handleRequest(connection.word, 4, connection.peer));
      return;
    }
  }
  // Whatever the word says, the text message that follows is taken off the
  // socket: a reply closed over unread data would reach the client as a reset.
  ssize_t n = recv(connection.fd, buffer_.data() + 4, kMaxRequest, MSG_DONTWAIT | MSG_TRUNC);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    drop(id);
    return;
  }
  // MSG_TRUNC makes n the full message size, so an over-long text is detected though only
  // kMaxRequest bytes were copied.
  if (static_cast<size_t>(n) > kMaxRequest) {
    answer(id, connection, "0,13");
    return;
  }
  memcpy(buffer_.data(), connection.word, 4);
  // The stored word may still disagree with n; handleRequest checks the length against size - 4.
  answer(id, connection, server_.handleRequest(buffer_.data(), 4 + n, connection.peer));
}

// Each connection carries one request. The reply goes out as a length-word message, then the text
// message, and the connection is dropped whatever send returns.
void NkoPipeService::answer(uint64_t id, Connection& connection, const std::string& reply) {
  uint32_t n = static_cast<uint32_t>(reply.size());
  unsigned char word[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                           static_cast<unsigned char>(n >> 16),
                           static_cast<unsigned char>(n >> 24)};
  // Replies are small and the connection new: a client whose socket cannot
  // take them at once is not reading, and loses its reply.
  if (send(connection.fd, word, sizeof word, MSG_DONTWAIT | MSG_NOSIGNAL) == 4) {
    // The body is sent only if the whole word went out.
    send(connection.fd, reply.data(), n, MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  drop(id);
}

// An unknown id returns at once, which expire relies on for connections already closed.
void NkoPipeService::drop(uint64_t id) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  ::close(it->second.fd);  // leaves the epoll set with it
  auto counted = connectionsByUser_.find(it->second.peer.uid);
  if (counted != connectionsByUser_.end() && --counted->second == 0) {
    connectionsByUser_.erase(counted);
  }
  connections_.erase(it);
}

// Runs while the earliest deadline has passed, dropping each connection in deadline order.
void NkoPipeService::expire(int64_t nowNs) {
  while (!deadlines_.empty() && deadlines_.front().first <= nowNs) {
    drop(deadlines_.front().second);
    deadlines_.pop_front();
  }
}

}  // namespace cvvisad
