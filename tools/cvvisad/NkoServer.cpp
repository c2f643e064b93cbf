#include "NkoServer.h"

#include <cstring>
#include <vector>

#include "os/osPrimitives.h"
#include "platform/win32.h"

namespace cvvisad {
namespace {

struct Format {
  NkoRequestText::Kind kind;
  const char* element;
  std::vector<const char*> numbers;
  bool named;
};

const std::vector<Format>& formats() {
  using Kind = NkoRequestText::Kind;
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

bool consume(std::string_view* text, std::string_view literal) {
  if (text->substr(0, literal.size()) != literal) return false;
  text->remove_prefix(literal.size());
  return true;
}

// ` name="` then the raw value up to the closing quote.
bool attribute(std::string_view* text, const char* name, std::string_view* value) {
  if (!consume(text, " ") || !consume(text, name) || !consume(text, "=\"")) return false;
  size_t end = text->find('"');
  if (end == std::string_view::npos) return false;
  *value = text->substr(0, end);
  text->remove_prefix(end + 1);
  return true;
}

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

std::string reply(int64_t result, uint32_t error) {
  return std::to_string(result) + "," + std::to_string(error);
}

}  // namespace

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
      if (value.empty() || value.size() > kMaxEscapedName) {
        *error = ERROR_INVALID_NAME;
        return false;
      }
      if (!unescape(value, &out->name)) return false;
    }
    if (rest != "/>") return false;
    *error = ERROR_SUCCESS;
    return true;
  }
  return false;
}

NkoServer::~NkoServer() { closeAll(); }

std::string NkoServer::handleRequest(const void* request, size_t size, const PeerIdentity& peer) {
  const auto* bytes = static_cast<const unsigned char*>(request);
  if (!bytes || size < 4) return reply(0, ERROR_INVALID_DATA);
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
      if (n[1] != -1) return reply(0, ERROR_INVALID_HANDLE);
      handle = CreateFileMappingA(INVALID_HANDLE_VALUE, openSecurityAttributes(),
                                  static_cast<DWORD>(n[3]), static_cast<DWORD>(n[4]),
                                  static_cast<DWORD>(n[5]), name);
      break;
    case Kind::CloseHandle:
      break;
  }
  DWORD error = GetLastError();
  if (!handle) return reply(0, error == ERROR_SUCCESS ? ERROR_INVALID_FUNCTION : error);
  int64_t id = static_cast<int64_t>(reinterpret_cast<uintptr_t>(handle));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    held_[id] = Held{handle, peer};
  }
  return reply(id, error);
}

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
    held_.erase(it);
  }
  if (!CloseHandle(handle)) return reply(0, GetLastError());
  return reply(1, ERROR_SUCCESS);
}

int NkoServer::releaseOrphans() {
  std::vector<HANDLE> orphans;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = held_.begin(); it != held_.end();) {
      if (!cvplat::processAlive(it->second.creator.pid)) {
        orphans.push_back(it->second.handle);
        it = held_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (HANDLE h : orphans) CloseHandle(h);
  return static_cast<int>(orphans.size());
}

void NkoServer::closeAll() {
  std::map<int64_t, Held> all;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    all.swap(held_);
  }
  for (auto& [id, held] : all) CloseHandle(held.handle);
}

size_t NkoServer::heldCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_.size();
}

}  // namespace cvvisad
