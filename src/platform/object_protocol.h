// Wire format of cvvisad's object socket (<runtime dir>/objects).
//
// SOCK_SEQPACKET: one message is one request or one reply. A request is a
// RequestHeader followed by payloadLength bytes (the object name for Create
// and Open, HoldEntry records for Hold); its length must be exactly that.
// Create, Open and Hold get one Reply each, in order; Release gets none. A
// Create or Open that succeeds carries the object's memfd (SCM_RIGHTS), and
// the reply, not the memory, tells the object's kind, sizes and creation
// parameters. A connection the daemon refuses (too many of the user's) gets
// one Reply with op Refused and is closed.
//
// A connection is the standing of one client process: every successful
// Create, Open, Hold and Restore is a hold of that connection, dropped by
// Release or when the connection closes (the process died, or exec'd).
//
// After a restart of the daemon, a client that held objects connects again
// and hands each back with Restore (the object's id, name and kind, its
// memfd attached, the process's number of holds in initialCount), then
// sends Restored. Until every process that held objects has done so (or
// ended), Create and Open of an earlier daemon's names answer ERROR_RETRY.
// Hello (one-way, nothing in it) tells the daemon which process now uses a
// connection: a forked child sends it on the connection made for it.
//
// All fields are little-endian; the structs are laid out without padding.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace cvplat::objproto {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the wire format is the host's layout");

constexpr uint32_t kMagic = 0x4a424f43;  // "COBJ"
constexpr uint16_t kVersion = 1;

// Longest object name, as on Windows.
constexpr size_t kMaxName = 32767;
constexpr size_t kMaxHoldEntries = 2048;
// The socket file inside the runtime directory.
constexpr const char* kSocketName = "objects";

enum class Op : uint16_t {
  Create = 1,
  Open = 2,
  Hold = 3,
  Release = 4,
  Refused = 5,
  Restore = 6,
  Restored = 7,
  Hello = 8,
};

// The kinds, numbered as HandleObject::Kind numbers them.
enum class Kind : uint32_t { Event = 0, Mutex = 1, Semaphore = 2, FileMapping = 3 };

constexpr uint32_t kFlagWorldOpenable = 1;  // the open security descriptor (null DACL)

struct RequestHeader {
  uint32_t magic;
  uint16_t version;
  uint16_t op;
  uint64_t seq;  // echoed in the reply
  uint32_t kind;
  uint32_t flags;
  // Creation parameters (Create only; an existing object keeps its own).
  uint32_t manualReset;   // event
  uint32_t initialState;  // event
  int32_t initialCount;   // semaphore; Restore: the holds handed back
  int32_t maximumCount;   // semaphore
  uint32_t unused;        // zero
  uint32_t payloadLength;
  uint64_t dataSize;  // file mapping
  uint64_t objectId;  // Release, Restore
};
static_assert(sizeof(RequestHeader) == 64);

struct HoldEntry {
  uint64_t objectId;
  uint32_t count;
  uint32_t reserved;
};
static_assert(sizeof(HoldEntry) == 16);

struct Reply {
  uint32_t magic;
  uint16_t version;
  uint16_t op;
  uint64_t seq;
  uint32_t error;    // Windows error code, 0 on success
  uint32_t existed;  // Create: a live object of the name was opened
  uint64_t objectId;
  uint32_t kind;
  uint32_t manualReset;
  int32_t maximumCount;
  uint32_t reserved;
  uint64_t memSize;   // size of the memfd
  uint64_t dataSize;  // file mapping: its size; 0 otherwise
};
static_assert(sizeof(Reply) == 64);

// Largest request: a header and a full name or a full hold list.
constexpr size_t kMaxRequest =
    sizeof(RequestHeader) + (kMaxName > kMaxHoldEntries * sizeof(HoldEntry)
                                 ? kMaxName
                                 : kMaxHoldEntries * sizeof(HoldEntry));

// Room for the one descriptor a message carries, and putting it there.
struct DescriptorRoom {
  alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(int))];
};
inline void attachDescriptor(msghdr* msg, DescriptorRoom* room, int fd) {
  memset(room->bytes, 0, sizeof room->bytes);
  msg->msg_control = room->bytes;
  msg->msg_controllen = sizeof room->bytes;
  cmsghdr* c = CMSG_FIRSTHDR(msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(c), &fd, sizeof fd);
}

}  // namespace cvplat::objproto
