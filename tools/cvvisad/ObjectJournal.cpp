/*
 * Keeps an append-only record file of the objects the daemon keeps and the client connections that
 * hold some, so that a later daemon can read it back. `created`, `destroyed`, `clientHolds` and
 * `clientGone` update the in-memory maps `objects_` and `clients_` and append one framed,
 * checksummed record each. `load` replays such a file, where later records override or erase
 * earlier ones by id. `begin` must come before any append: it keeps a directory descriptor and
 * writes a first snapshot through `rewrite`. `rewrite` also compacts the file once appends have
 * grown it well past the live data.
 */
#include "ObjectJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace cvvisad {
namespace {

namespace proto = cvplat::objproto;

constexpr uint32_t kMagic = 0x314a5643;  // "CVJ1"
constexpr size_t kHeaderBytes = 16;
// A journal this long is not one this daemon wrote.
constexpr size_t kMaxFileBytes = size_t(256) << 20;
constexpr const char* kTempName = "objects.journal.new";

enum Type : uint16_t { kObject = 1, kObjectGone = 2, kClient = 3, kClientGone = 4 };

// Byte-wise xor-then-multiply hash over the record type (low byte first) and then the payload, so
// a record whose type or payload changed no longer matches its stored sum.
uint32_t checksum(uint16_t type, const unsigned char* data, size_t size) {
  uint32_t h = 2166136261u;
  auto mix = [&](unsigned char b) { h = (h ^ b) * 16777619u; };
  mix(static_cast<unsigned char>(type));
  mix(static_cast<unsigned char>(type >> 8));
  for (size_t i = 0; i < size; ++i) mix(data[i]);
  return h;
}

// Appends integers little-endian, lowest byte first, so the file reads the same on any host.
struct Writer {
  std::vector<unsigned char> bytes;
  void u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<unsigned char>(v >> (8 * i)));
  }
  void u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<unsigned char>(v >> (8 * i)));
  }
};

struct Reader {
  const unsigned char* at;
  size_t left;
  bool ok = true;
  // A read past the end yields 0 and clears `ok` without moving; callers check `ok` once after a
  // run of reads instead of after each one.
  uint64_t take(int width) {
    if (left < size_t(width)) {
      ok = false;
      return 0;
    }
    uint64_t v = 0;
    for (int i = 0; i < width; ++i) v |= uint64_t(at[i]) << (8 * i);
    at += width;
    left -= size_t(width);
    return v;
  }
  uint32_t u32() { return static_cast<uint32_t>(take(4)); }
  uint64_t u64() { return take(8); }
};

// Fixed part of 5 u64 and 6 u32 fields, 64 bytes, then the name bytes with no terminator. A 5-byte
// name thus gives a 69-byte payload and an 85-byte frame.
std::vector<unsigned char> encode(const cvplat::ObjectRecord& r) {
  Writer w;
  for (uint64_t v : {r.id, r.dev, r.ino, r.memSize, r.dataSize}) w.u64(v);
  for (uint32_t v : {static_cast<uint32_t>(r.kind), r.manualReset,
                     static_cast<uint32_t>(r.maximumCount), static_cast<uint32_t>(r.creator),
                     r.worldOpenable ? 1u : 0u, static_cast<uint32_t>(r.name.size())}) {
    w.u32(v);
  }
  w.bytes.insert(w.bytes.end(), r.name.begin(), r.name.end());
  return w.bytes;
}

bool decode(Reader& in, cvplat::ObjectRecord* r) {
  r->id = in.u64();
  r->dev = in.u64();
  r->ino = in.u64();
  r->memSize = in.u64();
  r->dataSize = in.u64();
  uint32_t kind = in.u32();
  r->manualReset = in.u32();
  r->maximumCount = static_cast<int32_t>(in.u32());
  r->creator = static_cast<uid_t>(in.u32());
  r->worldOpenable = in.u32() != 0;
  uint32_t nameLength = in.u32();
  // The name must fill exactly the rest of the payload, so trailing or missing bytes reject the
  // whole record. Kinds above FileMapping's value and empty or over-long names are rejected too.
  if (!in.ok || kind > static_cast<uint32_t>(proto::Kind::FileMapping) || nameLength == 0 ||
      nameLength > proto::kMaxName || nameLength != in.left) {
    return false;
  }
  r->kind = static_cast<proto::Kind>(kind);
  r->name.assign(reinterpret_cast<const char*>(in.at), nameLength);
  return true;
}

// 24 bytes: connection, pid, a zero u32 pad, then start ticks. `clientGone` counts on this size.
std::vector<unsigned char> encode(const ClientRecord& c) {
  Writer w;
  w.u64(c.connection);
  w.u32(static_cast<uint32_t>(c.pid));
  w.u32(0);
  w.u64(c.startTicks);
  return w.bytes;
}

std::vector<unsigned char> idPayload(uint64_t id) {
  Writer w;
  w.u64(id);
  return w.bytes;
}

// 16-byte header (magic, type with a zero upper half, payload length, checksum) followed by the
// payload. This layout matches `kHeaderBytes` and the parsing in `load`.
std::vector<unsigned char> frame(uint16_t type, const std::vector<unsigned char>& payload) {
  Writer w;
  w.u32(kMagic);
  w.u32(type);  // type, then a reserved zero half
  w.u32(static_cast<uint32_t>(payload.size()));
  w.u32(checksum(type, payload.data(), payload.size()));
  w.bytes.insert(w.bytes.end(), payload.begin(), payload.end());
  return w.bytes;
}

// Loops over partial writes and retries on EINTR. A zero-byte write counts as failure, so the loop
// cannot spin.
bool writeAll(int fd, const std::vector<unsigned char>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

}  // namespace

// Keeps the file (`remove` false): holders may outlive this object and a later daemon needs the
// record.
ObjectJournal::~ObjectJournal() { end(false); }

void ObjectJournal::load(int dirFd, std::vector<cvplat::ObjectRecord>* objects,
                         std::vector<ClientRecord>* clients) {
  objects->clear();
  clients->clear();
  // O_NOFOLLOW refuses a symlink in place of the journal, and O_NONBLOCK keeps a FIFO planted
  // there from blocking the open. A missing file simply yields empty lists.
  int fd = openat(dirFd, kFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1 ||
      uint64_t(st.st_size) > kMaxFileBytes) {
    close(fd);
    return;
  }
  std::vector<unsigned char> bytes(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // A short read keeps what arrived; `got`, not the file size, bounds the parse below.
    if (n <= 0) break;
    got += size_t(n);
  }
  close(fd);
  std::map<uint64_t, cvplat::ObjectRecord> liveObjects;
  std::map<uint64_t, ClientRecord> liveClients;
  Reader in{bytes.data(), got};
  // Parsing stops at the first bad magic, non-zero reserved half, length past the end or checksum
  // mismatch. Everything after a torn or corrupt record is ignored and the records before it still
  // count.
  while (in.left >= kHeaderBytes) {
    Reader head{in.at, kHeaderBytes};
    uint32_t magic = head.u32();
    uint32_t type = head.u32();
    uint32_t length = head.u32();
    uint32_t sum = head.u32();
    if (magic != kMagic || (type >> 16) != 0 || length > in.left - kHeaderBytes) break;
    const unsigned char* payload = in.at + kHeaderBytes;
    if (checksum(static_cast<uint16_t>(type), payload, length) != sum) break;
    in.at += kHeaderBytes + length;
    in.left -= kHeaderBytes + length;
    Reader body{payload, length};
    // Unknown types are skipped whole, since their length was already consumed above.
    switch (type) {
      case kObject: {
        cvplat::ObjectRecord r;
        if (decode(body, &r)) liveObjects[r.id] = std::move(r);
        break;
      }
      case kObjectGone:
        liveObjects.erase(body.u64());
        break;
      case kClient: {
        ClientRecord c;
        c.connection = body.u64();
        c.pid = static_cast<pid_t>(body.u32());
        body.u32();
        c.startTicks = body.u64();
        // Records with a non-positive pid are dropped; a later record for the same connection
        // replaces the earlier one.
        if (body.ok && c.pid > 0) liveClients[c.connection] = c;
        break;
      }
      case kClientGone:
        liveClients.erase(body.u64());
        break;
      default:
        break;
    }
  }
  for (auto& [id, r] : liveObjects) objects->push_back(std::move(r));
  for (auto& [id, c] : liveClients) clients->push_back(c);
}

bool ObjectJournal::begin(int dirFd, const std::vector<cvplat::ObjectRecord>& objects,
                          const std::vector<ClientRecord>& clients) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Its own duplicate, so the caller may close `dirFd` and later rewrites still find the
  // directory.
  dirFd_ = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (dirFd_ < 0) return false;
  objects_.clear();
  clients_.clear();
  // Keyed by id and connection, so duplicate entries in the input collapse to the last one.
  for (const auto& r : objects) objects_[r.id] = r;
  for (const auto& c : clients) clients_[c.connection] = c;
  return rewrite();
}

// Writes the full snapshot to a fresh temporary file, then renames it over the journal. The
// renamed descriptor stays open as the append target, so later appends land in the new file. On
// failure the previous `fd_` and counters are left as they were.
bool ObjectJournal::rewrite() {
  if (dirFd_ < 0) return false;
  std::vector<unsigned char> all;
  for (const auto& [id, r] : objects_) {
    auto f = frame(kObject, encode(r));
    all.insert(all.end(), f.begin(), f.end());
  }
  for (const auto& [id, c] : clients_) {
    auto f = frame(kClient, encode(c));
    all.insert(all.end(), f.begin(), f.end());
  }
  // A temporary file left by an earlier failed attempt would make the O_EXCL open fail.
  unlinkat(dirFd_, kTempName, 0);
  int fd = openat(dirFd_, kTempName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  if (!writeAll(fd, all) || renameat(dirFd_, kTempName, dirFd_, kFileName) != 0) {
    close(fd);
    unlinkat(dirFd_, kTempName, 0);
    return false;
  }
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
  written_ = all.size();
  liveBytes_ = all.size();
  return true;
}

void ObjectJournal::append(uint16_t type, const std::vector<unsigned char>& payload) {
  if (fd_ < 0) return;
  auto f = frame(type, payload);
  if (!writeAll(fd_, f)) {
    // A journal with a hole would mislead the next daemon: write it whole.
    rewrite();
    return;
  }
  written_ += f.size();
  // Compacts once the file exceeds four times the live bytes plus 1 MiB. With 1000 live bytes that
  // is after 1,052,576 bytes written.
  if (written_ > 4 * liveBytes_ + (uint64_t(1) << 20)) rewrite();
}

void ObjectJournal::created(const cvplat::ObjectRecord& record) {
  std::lock_guard<std::mutex> lock(mutex_);
  objects_[record.id] = record;
  auto payload = encode(record);
  liveBytes_ += kHeaderBytes + payload.size();
  append(kObject, payload);
}

void ObjectJournal::destroyed(uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = objects_.find(id);
  if (it == objects_.end()) return;
  uint64_t bytes = kHeaderBytes + encode(it->second).size();
  // Clamped at zero so the unsigned counter cannot wrap if the estimates drift.
  liveBytes_ -= bytes < liveBytes_ ? bytes : liveBytes_;
  objects_.erase(it);
  append(kObjectGone, idPayload(id));
}

void ObjectJournal::clientHolds(const ClientRecord& client) {
  std::lock_guard<std::mutex> lock(mutex_);
  clients_[client.connection] = client;
  auto payload = encode(client);
  liveBytes_ += kHeaderBytes + payload.size();
  append(kClient, payload);
}

void ObjectJournal::clientGone(uint64_t connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!clients_.erase(connection)) return;
  // 24 is the encoded `ClientRecord` payload size (8+4+4+8).
  uint64_t bytes = kHeaderBytes + 24;
  liveBytes_ -= bytes < liveBytes_ ? bytes : liveBytes_;
  append(kClientGone, idPayload(connection));
}

// After this, `append` writes nothing because `fd_` is -1, though the maps still change.
void ObjectJournal::end(bool remove) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (dirFd_ >= 0) {
    if (remove) unlinkat(dirFd_, kFileName, 0);
    close(dirFd_);
  }
  dirFd_ = -1;
}

}  // namespace cvvisad
