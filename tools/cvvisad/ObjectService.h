// The daemon's object socket: machine-wide named objects for every client
// process (wire format: platform/object_protocol.h).
//
// One thread serves every connection through epoll, never blocking on a
// client: requests are read when they are there, and a reply that cannot be
// sent at once (a client that does not read) drops that client. Each
// connection is one client process's standing; when it closes (the process
// exited, crashed or exec'd) its holds are dropped and objects nobody holds
// any more go. Connections that hold nothing and say nothing for a while
// are closed. Users other than root have quotas of held objects, bytes and
// connections. The caller's user comes from SO_PEERCRED, never from a
// request.
//
// A restart keeps every object whole: the service journals its objects and
// the client processes holding them (ObjectJournal), and a service that
// starts after an earlier one reserves the earlier names until those
// processes have handed back what they hold (clients do so as soon as they
// see the old connection close) or have ended. Past restoreGraceMs the
// names of processes that never came back are given up, with a warning.
//
// The daemon's own machine-wide objects (the ready event, those it makes for
// the named-object pipe) live in the same store, reached in-process through
// the ordinary Win32 calls once start() has run.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ObjectJournal.h"
#include "platform/object_store.h"

namespace cvvisad {

struct ObjectServiceLimits {
  uint64_t maxHoldsPerUser = 4096;
  uint64_t maxBytesPerUser = uint64_t(256) << 20;
  uint32_t maxConnectionsPerUser = 64;
  uint32_t idleMs = 30000;  // a connection holding nothing and silent this long is closed
  uint32_t restoreGraceMs = 30000;

  // The defaults, each overridden by its environment variable when that holds
  // a positive decimal number: CVVISAD_MAX_HOLDS, CVVISAD_MAX_BYTES,
  // CVVISAD_MAX_CONNECTIONS, CVVISAD_IDLE_MS, CVVISAD_RESTORE_GRACE_MS.
  static ObjectServiceLimits fromEnvironment();
};

class ObjectService {
 public:
  explicit ObjectService(
      const ObjectServiceLimits& limits = ObjectServiceLimits::fromEnvironment());
  ~ObjectService();  // stop()
  ObjectService(const ObjectService&) = delete;
  ObjectService& operator=(const ObjectService&) = delete;

  // Listens on "objects" in the runtime directory `runtimeDirFd` (a checked
  // directory of the daemon's; the service keeps its own duplicate), after
  // removing a socket file left there (the caller holds the directory's
  // instance lock). Makes this process's own machine-wide objects come from
  // the store and starts the service thread. False with errno set when it
  // could not listen.
  bool start(int runtimeDirFd);

  // Stops the thread, closes every connection and the socket (its file is
  // removed), and drops every object. The daemon's handles should be closed
  // first. The journal stays while client processes hold objects, for the
  // next daemon. Idempotent.
  void stop();

  // Client processes of an earlier daemon not yet back (the service thread's
  // view; for tests and logs).
  size_t awaitedClients() const { return awaitedCount_.load(); }

  cvplat::ObjectStore& store() { return store_; }

 private:
  struct Connection {
    int fd = -1;
    uid_t uid = 0;
    int64_t lastActiveNs = 0;
    pid_t pid = 0;           // the process that last spoke on it
    pid_t journaledPid = 0;  // as the journal knows it; 0: not journaled
  };

  void run();
  void acceptSome();
  void serve(uint64_t id);
  // False when the request breaks the protocol (the caller drops the client).
  bool handle(uint64_t id, Connection& c, const unsigned char* data, size_t size, int passedFd);
  // Keeps the journal's record of the connection's process in step with
  // whether it holds anything.
  void journalClient(uint64_t id, Connection& c);
  // Drops awaited processes that ended or came back (`back`, 0: none);
  // gives up the reserved names once none is awaited or the grace is over.
  void settleAwaited(pid_t back, int64_t now);
  void closeConnection(uint64_t id);
  // Closes the connections of the holders of `name` whose processes are
  // gone, before anyone is told whether that name is alive.
  void dropDeadHolders(uint64_t asking, std::string_view name);
  void closeIdle(int64_t nowNs);

  const ObjectServiceLimits limits_;
  cvplat::ObjectStore store_;
  int dirFd_ = -1;
  int listenFd_ = -1;
  dev_t socketDev_ = 0;
  ino_t socketIno_ = 0;
  int epollFd_ = -1;
  int stopFd_ = -1;
  bool listenerPaused_ = false;
  int64_t resumeListenerNs_ = 0;
  std::thread thread_;
  uint64_t nextConnection_ = 1;  // 0 is the daemon's own holder id
  std::unordered_map<uint64_t, Connection> connections_;
  std::unordered_map<uid_t, uint32_t> connectionsPerUser_;
  ObjectJournal journal_;
  std::vector<ClientRecord> awaited_;
  std::atomic<size_t> awaitedCount_{0};
  int64_t restoreDeadlineNs_ = 0;
};

}  // namespace cvvisad
