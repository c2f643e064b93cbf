// What the object service must remember across its own death: the objects
// it kept and the client processes that held some. A daemon that starts on a
// runtime directory where an earlier one left a journal reserves those
// objects' names until every client process of that journal has handed back
// what it holds (or has ended), so that a restart never makes a second
// object of a name some process still uses.
//
// One append-only file, "objects.journal" in the runtime directory (the
// daemon's own, mode 0600), of checksummed records; a record cut short by a
// crash ends the reading. Rewritten whole, through a temporary file and a
// rename, when it has grown well past what it describes.
//
// Threads: any (one mutex inside); the store calls it under its own lock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "platform/object_store.h"

namespace cvvisad {

struct ClientRecord {
  uint64_t connection = 0;
  pid_t pid = 0;
  uint64_t startTicks = 0;  // tells the process from a later one with its pid
};

class ObjectJournal final : public cvplat::ObjectJournalSink {
 public:
  static constexpr const char* kFileName = "objects.journal";

  ObjectJournal() = default;
  ~ObjectJournal() override;
  ObjectJournal(const ObjectJournal&) = delete;
  ObjectJournal& operator=(const ObjectJournal&) = delete;

  // Reads what an earlier daemon left in `dirFd` (nothing when there is no
  // journal, or when the file is not a plain file of ours) and starts a new
  // journal holding exactly `keep*` of it, as the caller decides after
  // reading. Two steps: load, then begin.
  void load(int dirFd, std::vector<cvplat::ObjectRecord>* objects,
            std::vector<ClientRecord>* clients);
  bool begin(int dirFd, const std::vector<cvplat::ObjectRecord>& objects,
             const std::vector<ClientRecord>& clients);

  void created(const cvplat::ObjectRecord& record) override;
  void destroyed(uint64_t id) override;
  void clientHolds(const ClientRecord& client);
  void clientGone(uint64_t connection);

  // Stops writing. `remove`: the file goes too (nothing left to hand back).
  void end(bool remove);

 private:
  void append(uint16_t type, const std::vector<unsigned char>& payload);
  bool rewrite();

  std::mutex mutex_;
  int dirFd_ = -1;
  int fd_ = -1;
  uint64_t written_ = 0;  // bytes in the file
  uint64_t liveBytes_ = 0;
  std::map<uint64_t, cvplat::ObjectRecord> objects_;
  std::map<uint64_t, ClientRecord> clients_;
};

}  // namespace cvvisad
