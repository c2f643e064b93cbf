#include "named_pipe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "win32.h"

namespace {

std::string pipeName(const std::string& leaf) { return "\\\\.\\pipe\\" + leaf; }

// cvvisad makes the runtime and pipe directories; here the test stands in for it.
class PipeDirectoryEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    std::string runtime = getenv("CVVISA_RUNTIME_DIR");
    ASSERT_TRUE(mkdir(runtime.c_str(), 0700) == 0 || errno == EEXIST);
    ASSERT_EQ(chmod(runtime.c_str(), 0755), 0);
    ASSERT_TRUE(mkdir((runtime + "/pipe").c_str(), 0700) == 0 || errno == EEXIST);
    ASSERT_EQ(chmod((runtime + "/pipe").c_str(), 01777), 0);
  }
};
testing::Environment* const environment =
    testing::AddGlobalTestEnvironment(new PipeDirectoryEnvironment);

// A unique pipe per test, so a failure in one never leaks into the next.
std::string testPipe() {
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  std::string leaf = std::string(info->test_suite_name()) + "." + info->name();
  for (char& c : leaf) {
    if (c == '/') c = '_';
  }
  return pipeName(leaf);
}

HANDLE makeServer(const std::string& name, DWORD maxInstances = 1,
                  LPSECURITY_ATTRIBUTES sa = nullptr) {
  return CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX,
                          PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, maxInstances, 4096,
                          4096, 0, sa);
}

HANDLE openClient(const std::string& name) {
  HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (!SetNamedPipeHandleState(h, &mode, nullptr, nullptr)) {
      CloseHandle(h);
      return INVALID_HANDLE_VALUE;
    }
  }
  return h;
}

bool writeMessage(HANDLE h, const std::string& text) {
  DWORD written = 0;
  return WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
         written == text.size();
}

// Reads one whole message, following ERROR_MORE_DATA with `chunk`-byte reads.
bool readMessage(HANDLE h, std::string* out, DWORD chunk = 4096) {
  out->clear();
  std::vector<char> buffer(chunk);
  for (;;) {
    DWORD got = 0;
    BOOL ok = ReadFile(h, buffer.data(), chunk, &got, nullptr);
    out->append(buffer.data(), got);
    if (ok) return true;
    if (GetLastError() != ERROR_MORE_DATA) return false;
  }
}

// Set by a test: the next peek reports the peer's end although the peer's
// last message is queued. The kernel answers so when it finds the queue
// empty and then the hang-up, the message arriving in between; under load
// that was about one exchange in a hundred thousand with cvvisad.
std::atomic<bool> nextPeekSeesOnlyTheHangUp{false};

// A pair connected in this process: server instance and client.
struct Connection {
  HANDLE server = INVALID_HANDLE_VALUE;
  HANDLE client = INVALID_HANDLE_VALUE;
  ~Connection() {
    if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
    if (server != INVALID_HANDLE_VALUE) CloseHandle(server);
  }
};

void connectPair(const std::string& name, Connection* c) {
  c->server = makeServer(name);
  ASSERT_NE(c->server, INVALID_HANDLE_VALUE) << GetLastError();
  // The backlog takes the client before the server accepts it.
  c->client = openClient(name);
  ASSERT_NE(c->client, INVALID_HANDLE_VALUE) << GetLastError();
  ASSERT_TRUE(ConnectNamedPipe(c->server, nullptr)) << GetLastError();
}

// Client in another process: checks that args[1] serves args[0], sends each
// further argument as one message, reads each reply with 3-byte reads, and
// exits 0 only when every reply is the reversed request.
CVTEST_CHILD(pipe_client) {
  HANDLE h = openClient(args.at(0));
  if (h == INVALID_HANDLE_VALUE) return 10;
  uint32_t serverPid = 0, serverUid = ~0u;
  if (!cvplat::getNamedPipeServerCredentials(h, &serverPid, &serverUid)) return 14;
  if (std::to_string(serverPid) != args.at(1) || serverUid != getuid()) return 15;
  for (size_t i = 2; i < args.size(); ++i) {
    if (!writeMessage(h, args[i])) return 11;
    std::string reply;
    if (!readMessage(h, &reply, 3)) return 12;
    if (reply != std::string(args[i].rbegin(), args[i].rend())) return 13;
  }
  CloseHandle(h);
  return 0;
}

TEST(NamedPipe, RoundTripWithClientProcessAndPeerCredentials) {
  std::string name = testPipe();
  HANDLE server = makeServer(name);
  ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
  std::vector<std::string> requests = {"hello", std::string(5000, 'x') + "end", "a"};
  std::vector<std::string> args = {name, std::to_string(getpid())};
  args.insert(args.end(), requests.begin(), requests.end());
  pid_t child = cvtest::spawnChild("pipe_client", args);

  std::atomic<uint32_t> peerPid{0}, peerUid{~0u}, clientPid{0};
  std::vector<std::string> received;
  std::thread serverThread([&] {
    if (!ConnectNamedPipe(server, nullptr)) return;
    uint32_t pid = 0, uid = 0;
    if (cvplat::getNamedPipeClientCredentials(server, &pid, &uid)) {
      peerPid = pid;
      peerUid = uid;
    }
    ULONG viaWin32 = 0;
    if (GetNamedPipeClientProcessId(server, &viaWin32)) clientPid = viaWin32;
    std::string message;
    while (readMessage(server, &message, 1024)) {
      received.push_back(message);
      if (!writeMessage(server, std::string(message.rbegin(), message.rend()))) break;
    }
  });
  EXPECT_EQ(cvtest::waitChild(child), 0);
  serverThread.join();
  EXPECT_EQ(received, requests);
  EXPECT_EQ(peerPid.load(), static_cast<uint32_t>(child));
  EXPECT_EQ(peerUid.load(), getuid());
  EXPECT_EQ(clientPid.load(), static_cast<uint32_t>(child));
  EXPECT_TRUE(CloseHandle(server));
}

// Each write is one message; a short buffer gets ERROR_MORE_DATA and the rest
// on the following reads, never a piece of the next message.
TEST(NamedPipe, MessageBoundariesAndMoreData) {
  struct Case {
    std::vector<size_t> sizes;  // message lengths written back to back
    DWORD buffer;               // read size
  } cases[] = {
      {{10, 10, 10}, 10}, {{11, 3}, 10}, {{25, 1, 25}, 10}, {{1}, 1}, {{9000, 7}, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "buffer " << c.buffer << ", first size " << c.sizes[0]);
    Connection conn;
    connectPair(testPipe(), &conn);
    std::vector<std::string> sent;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      std::string m(c.sizes[i], '\0');
      for (size_t k = 0; k < m.size(); ++k) m[k] = static_cast<char>('a' + (i * 7 + k) % 26);
      sent.push_back(m);
      ASSERT_TRUE(writeMessage(conn.client, m));
    }
    for (const std::string& m : sent) {
      std::string got;
      std::vector<char> buffer(c.buffer);
      size_t reads = 0;
      for (;;) {
        DWORD n = 0;
        BOOL ok = ReadFile(conn.server, buffer.data(), c.buffer, &n, nullptr);
        got.append(buffer.data(), n);
        ++reads;
        size_t remaining = m.size() - std::min(m.size(), got.size());
        if (remaining > 0) {
          ASSERT_FALSE(ok);
          ASSERT_EQ(GetLastError(), ERROR_MORE_DATA);
          ASSERT_EQ(n, c.buffer);
        } else {
          ASSERT_TRUE(ok) << GetLastError();
          break;
        }
      }
      EXPECT_EQ(got, m);
      EXPECT_EQ(reads, (m.size() + c.buffer - 1) / c.buffer);
    }
  }
}

TEST(NamedPipe, ByteReadModeReturnsTheRestWithoutMoreData) {
  Connection conn;
  connectPair(testPipe(), &conn);
  DWORD mode = PIPE_READMODE_BYTE;
  ASSERT_TRUE(SetNamedPipeHandleState(conn.server, &mode, nullptr, nullptr));
  ASSERT_TRUE(writeMessage(conn.client, "abcdef"));
  char buffer[4];
  DWORD n = 0;
  ASSERT_TRUE(ReadFile(conn.server, buffer, 4, &n, nullptr));
  EXPECT_EQ(std::string(buffer, n), "abcd");
  ASSERT_TRUE(ReadFile(conn.server, buffer, 4, &n, nullptr));
  EXPECT_EQ(std::string(buffer, n), "ef");
}

TEST(NamedPipe, InstancesShareTheNameUpToTheirLimit) {
  std::string name = testPipe();
  HANDLE a = makeServer(name, 2);
  HANDLE b = makeServer(name, 2);
  ASSERT_NE(a, INVALID_HANDLE_VALUE) << GetLastError();
  ASSERT_NE(b, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_EQ(makeServer(name, 2), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);

  // Both instances serve a client each, at the same time.
  std::vector<std::thread> servers;
  std::atomic<int> served{0};
  for (HANDLE h : {a, b}) {
    servers.emplace_back([h, &served] {
      std::string m;
      if (ConnectNamedPipe(h, nullptr) && readMessage(h, &m) && writeMessage(h, m + "!")) ++served;
    });
  }
  HANDLE c1 = openClient(name);
  HANDLE c2 = openClient(name);
  ASSERT_NE(c1, INVALID_HANDLE_VALUE);
  ASSERT_NE(c2, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(writeMessage(c1, "one"));
  ASSERT_TRUE(writeMessage(c2, "two"));
  std::string r1, r2;
  EXPECT_TRUE(readMessage(c1, &r1));
  EXPECT_TRUE(readMessage(c2, &r2));
  EXPECT_EQ(r1, "one!");
  EXPECT_EQ(r2, "two!");
  for (auto& t : servers) t.join();
  EXPECT_EQ(served.load(), 2);
  CloseHandle(c1);
  CloseHandle(c2);

  // The name lives while one instance does, and goes with the last.
  std::string path = cvplat::pipeSocketPath(name.c_str());
  CloseHandle(a);
  EXPECT_EQ(access(path.c_str(), F_OK), 0);
  HANDLE again = makeServer(name, 2);
  EXPECT_NE(again, INVALID_HANDLE_VALUE) << "a closed instance frees its slot";
  CloseHandle(again);
  CloseHandle(b);
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  HANDLE client = openClient(name);
  EXPECT_EQ(client, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(NamedPipe, DisconnectLetsTheInstanceServeTheNextClient) {
  std::string name = testPipe();
  Connection conn;
  connectPair(name, &conn);
  ASSERT_TRUE(writeMessage(conn.client, "first"));
  EXPECT_FALSE(ConnectNamedPipe(conn.server, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PIPE_CONNECTED);
  ASSERT_TRUE(DisconnectNamedPipe(conn.server));
  // The dropped client sees the end; unread data went with the connection.
  char buffer[16];
  DWORD n = 0;
  EXPECT_FALSE(ReadFile(conn.client, buffer, sizeof buffer, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  EXPECT_FALSE(ReadFile(conn.server, buffer, sizeof buffer, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PIPE_NOT_CONNECTED);

  // A read blocked on the instance ends when another thread disconnects it.
  HANDLE blocked = openClient(name);
  ASSERT_NE(blocked, INVALID_HANDLE_VALUE) << GetLastError();
  ASSERT_TRUE(ConnectNamedPipe(conn.server, nullptr));
  std::atomic<DWORD> readError{0};
  std::thread reader([&] {
    char b[8];
    DWORD got = 0;
    if (!ReadFile(conn.server, b, sizeof b, &got, nullptr)) readError = GetLastError();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(DisconnectNamedPipe(conn.server));
  reader.join();
  // Had the reader not reached its read yet, it finds no connection instead.
  EXPECT_TRUE(readError == ERROR_BROKEN_PIPE || readError == ERROR_PIPE_NOT_CONNECTED) << readError;
  CloseHandle(blocked);

  HANDLE second = openClient(name);
  ASSERT_NE(second, INVALID_HANDLE_VALUE) << GetLastError();
  ASSERT_TRUE(ConnectNamedPipe(conn.server, nullptr));
  ASSERT_TRUE(writeMessage(second, "second"));
  std::string m;
  ASSERT_TRUE(readMessage(conn.server, &m));
  EXPECT_EQ(m, "second");
  CloseHandle(second);
}

TEST(NamedPipe, PeerGoneIsBrokenPipeForReadAndWrite) {
  struct Case {
    bool closeClient;  // else the server goes away
  } cases[] = {{true}, {false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.closeClient ? "client closed" : "server closed");
    Connection conn;
    connectPair(testPipe(), &conn);
    HANDLE& gone = c.closeClient ? conn.client : conn.server;
    HANDLE survivor = c.closeClient ? conn.server : conn.client;
    ASSERT_TRUE(CloseHandle(gone));
    gone = INVALID_HANDLE_VALUE;
    char buffer[8];
    DWORD n = 99;
    EXPECT_FALSE(ReadFile(survivor, buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    EXPECT_EQ(n, 0u);
    // Writes are sent with MSG_NOSIGNAL; a SIGPIPE here would end the test process.
    EXPECT_FALSE(writeMessage(survivor, "anyone?"));
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  }
}

TEST(NamedPipe, ReadTimeout) {
  Connection conn;
  connectPair(testPipe(), &conn);
  for (HANDLE h : {conn.server, conn.client}) {
    ASSERT_TRUE(cvplat::setPipeReadTimeout(h, 20));
    char buffer[8];
    DWORD n = 0;
    EXPECT_FALSE(ReadFile(h, buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
  }
  // A message that arrives is still read whole after a timeout.
  ASSERT_TRUE(writeMessage(conn.client, "late"));
  std::string m;
  ASSERT_TRUE(readMessage(conn.server, &m));
  EXPECT_EQ(m, "late");
}

// A client whose server never accepts it (as a stopped server does) and so
// never reads nor answers: past the deadline, reads and writes that would wait
// fail; what is ready is still read. Without the bound the first read would
// block for ever, hence the child process.
CVTEST_CHILD(pipe_deadline) {
  HANDLE server = makeServer(args.at(0));
  HANDLE client = openClient(args.at(0));
  if (server == INVALID_HANDLE_VALUE || client == INVALID_HANDLE_VALUE) return 10;
  if (!cvplat::setPipeDeadline(client, 100)) return 11;
  char buffer[8];
  DWORD n = 0;
  if (ReadFile(client, buffer, sizeof buffer, &n, nullptr) || GetLastError() != ERROR_TIMEOUT) {
    return 12;
  }
  // The unread messages fill the send buffer, then the next write times out.
  std::string message(1024, 'w');
  int sent = 0;
  while (writeMessage(client, message)) {
    if (++sent > 100000) return 13;
  }
  if (GetLastError() != ERROR_TIMEOUT || sent == 0) return 14;
  if (!ConnectNamedPipe(server, nullptr) || !writeMessage(server, "late")) return 15;
  std::string reply;
  if (!readMessage(client, &reply) || reply != "late") return 16;
  CloseHandle(client);
  CloseHandle(server);
  return 0;
}

TEST(NamedPipe, AMessageJustAheadOfThePeersHangUpIsRead) {
  struct Case {
    const char* what;
    bool deadline;
  } cases[] = {{"with a deadline", true}, {"without one", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Connection conn;
    connectPair(testPipe(), &conn);
    if (c.deadline) {
      ASSERT_TRUE(cvplat::setPipeDeadline(conn.client, 10000));
    }
    // As cvvisad answers: the reply, then the connection closed.
    ASSERT_TRUE(writeMessage(conn.server, "1,0"));
    ASSERT_TRUE(DisconnectNamedPipe(conn.server));
    nextPeekSeesOnlyTheHangUp = true;
    std::string reply;
    EXPECT_TRUE(readMessage(conn.client, &reply)) << GetLastError();
    EXPECT_EQ(reply, "1,0");
    EXPECT_FALSE(nextPeekSeesOnlyTheHangUp) << "the read never looked";
    char buffer[8];
    DWORD n = 99;
    EXPECT_FALSE(ReadFile(conn.client, buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    EXPECT_EQ(n, 0u);
  }
}

TEST(NamedPipe, DeadlineBoundsTheIoOfAStalledPeer) {
  EXPECT_EQ(cvtest::waitChild(cvtest::spawnChild("pipe_deadline", {testPipe()}), 30000), 0);
}

// Two instances wait for clients in threads; args[1] "removed" takes the
// socket file away first. Cancelling wakes both, and a later connect fails
// too. Should the cancel not wake them, the child hangs and is killed.
CVTEST_CHILD(pipe_cancel) {
  const std::string& name = args.at(0);
  bool removed = args.at(1) == "removed";
  HANDLE servers[2] = {makeServer(name, 2), makeServer(name, 2)};
  if (servers[0] == INVALID_HANDLE_VALUE || servers[1] == INVALID_HANDLE_VALUE) return 10;
  DWORD errors[2] = {};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&, i] {
      if (!ConnectNamedPipe(servers[i], nullptr)) errors[i] = GetLastError();
    });
  }
  if (removed && unlink(cvplat::pipeSocketPath(name.c_str()).c_str()) != 0) return 11;
  // Let the waiters get into their accept; the cancel must reach them there.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!cvplat::cancelPipeConnects(name.c_str())) return 12;
  for (auto& t : waiters) t.join();
  if (errors[0] != ERROR_OPERATION_ABORTED || errors[1] != ERROR_OPERATION_ABORTED) return 13;
  if (ConnectNamedPipe(servers[0], nullptr) || GetLastError() != ERROR_OPERATION_ABORTED) return 14;
  if (!removed) {
    if (openClient(name) != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_NOT_FOUND) {
      return 15;
    }
  }
  CloseHandle(servers[0]);
  CloseHandle(servers[1]);
  return 0;
}

TEST(NamedPipe, CancelledConnectsFailWithOrWithoutTheSocketFile) {
  for (const char* file : {"kept", "removed"}) {
    SCOPED_TRACE(file);
    std::string name = testPipe() + "." + file;
    EXPECT_EQ(cvtest::waitChild(cvtest::spawnChild("pipe_cancel", {name, file}), 30000), 0);
  }
  EXPECT_FALSE(cvplat::cancelPipeConnects(testPipe().c_str()));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(NamedPipe, ServerTimeoutAppliesToConnectionsAcceptedLater) {
  std::string name = testPipe();
  HANDLE server = makeServer(name);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(cvplat::setPipeReadTimeout(server, 20));
  HANDLE client = openClient(name);
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(ConnectNamedPipe(server, nullptr));
  char buffer[8];
  DWORD n = 0;
  EXPECT_FALSE(ReadFile(server, buffer, sizeof buffer, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
  CloseHandle(client);
  CloseHandle(server);
}

TEST(NamedPipe, NotFoundAndStaleSocket) {
  std::string name = testPipe();
  EXPECT_EQ(openClient(name), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(WaitNamedPipeA(name.c_str(), 10));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  // A socket file left by a server that died: nobody listens on it.
  HANDLE first = makeServer(name);
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  CloseHandle(first);
  std::string path = cvplat::pipeSocketPath(name.c_str());
  int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
  EXPECT_EQ(openClient(name), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(WaitNamedPipeA(name.c_str(), 10));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  // A new server replaces the stale file.
  HANDLE server = makeServer(name);
  ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_TRUE(WaitNamedPipeA(name.c_str(), 10));
  HANDLE client = openClient(name);
  EXPECT_NE(client, INVALID_HANDLE_VALUE);
  CloseHandle(client);
  CloseHandle(server);
}

CVTEST_CHILD(pipe_holder) {
  HANDLE h = makeServer(args.at(0));
  if (h == INVALID_HANDLE_VALUE) return 10;
  cvtest::signalFlag(args.at(1));
  pause();
  return 0;
}

TEST(NamedPipe, NameServedByAnotherProcessIsNotTaken) {
  std::string name = testPipe();
  // Flags stay in the scratch directory; a repeated run needs a new one.
  static int run = 0;
  std::string ready = "holder_ready." + std::to_string(++run);
  pid_t child = cvtest::spawnChild("pipe_holder", {name, ready});
  ASSERT_TRUE(cvtest::waitFlag(ready));
  EXPECT_EQ(makeServer(name), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  cvtest::killChild(child);
  // The dead server's socket is stale now and may be replaced.
  HANDLE server = makeServer(name);
  EXPECT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
  CloseHandle(server);
}

// args: flag. Holds an flock on the pipe directory, as any user may (it is
// everyone's), and never lets go.
CVTEST_CHILD(pipe_dir_locker) {
  std::string dir = std::string(getenv("CVVISA_RUNTIME_DIR")) + "/pipe";
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || flock(fd, LOCK_EX) != 0) return 10;
  cvtest::signalFlag(args.at(0));
  pause();
  return 0;
}

// A stranger's lock on the shared directory holds no server up for long:
// serving and closing a pipe both go on without it.
TEST(NamedPipe, ALockOnThePipeDirectoryStallsNobody) {
  std::string name = testPipe();
  static int run = 0;
  std::string ready = "dir_locked." + std::to_string(++run);
  pid_t locker = cvtest::spawnChild("pipe_dir_locker", {ready});
  ASSERT_TRUE(cvtest::waitFlag(ready));
  HANDLE server = makeServer(name);
  EXPECT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
  HANDLE client = openClient(name);
  EXPECT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
  CloseHandle(client);
  CloseHandle(server);
  cvtest::killChild(locker);
}

TEST(NamedPipe, FullBacklogIsBusyAndWaitTimesOut) {
  std::string name = testPipe();
  HANDLE server = makeServer(name, 1);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  std::vector<HANDLE> clients;
  DWORD lastError = 0;
  // Nobody accepts: the backlog fills within a few connects.
  for (int i = 0; i < 64; ++i) {
    HANDLE c = openClient(name);
    if (c == INVALID_HANDLE_VALUE) {
      lastError = GetLastError();
      break;
    }
    clients.push_back(c);
  }
  ASSERT_EQ(lastError, ERROR_PIPE_BUSY);
  ASSERT_FALSE(clients.empty());
  EXPECT_FALSE(WaitNamedPipeA(name.c_str(), 20));
  EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);

  // Accepting one makes room; a waiter sees it.
  std::thread accepter([server] { ConnectNamedPipe(server, nullptr); });
  EXPECT_TRUE(WaitNamedPipeA(name.c_str(), NMPWAIT_WAIT_FOREVER)) << GetLastError();
  accepter.join();
  HANDLE more = openClient(name);
  EXPECT_NE(more, INVALID_HANDLE_VALUE) << GetLastError();
  if (more != INVALID_HANDLE_VALUE) CloseHandle(more);
  for (HANDLE c : clients) CloseHandle(c);
  CloseHandle(server);
}

TEST(NamedPipe, NamesThatCouldEscapeThePipeDirectoryAreRefused) {
  const char* names[] = {
      "\\\\.\\pipe\\",
      "\\\\.\\pipe\\.",
      "\\\\.\\pipe\\..",
      "\\\\.\\pipe\\../x",
      "\\\\.\\pipe\\..\\x",
      "\\\\.\\pipe\\a/b",
      "\\\\.\\pipe\\/tmp/x",
      "\\\\.\\pipe\\x/../../y",
      "\\\\.\\pipe\\a..b",
      "C:\\temp\\file",
      "pipe\\x",
      "\\\\server\\pipe\\x",
  };
  for (const char* name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(cvplat::pipeSocketPath(name), "");
    EXPECT_EQ(makeServer(name), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    EXPECT_EQ(openClient(name), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    EXPECT_FALSE(WaitNamedPipeA(name, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  }
  EXPECT_EQ(CreateNamedPipeA(nullptr, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE, 1, 0, 0, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  // The prefix is matched without regard to case, as on Windows.
  std::string runtime = getenv("CVVISA_RUNTIME_DIR");
  EXPECT_EQ(cvplat::pipeSocketPath("\\\\.\\PIPE\\Abc"), runtime + "/pipe/Abc");
}

TEST(NamedPipe, SocketModeFollowsTheSecurityDescriptorNotTheUmask) {
  SECURITY_DESCRIPTOR openSd{1, TRUE, nullptr, FALSE};
  SECURITY_ATTRIBUTES openSa{sizeof(SECURITY_ATTRIBUTES), &openSd, TRUE};
  int someAcl = 0;
  SECURITY_DESCRIPTOR closedSd{1, TRUE, &someAcl, FALSE};
  SECURITY_ATTRIBUTES closedSa{sizeof(SECURITY_ATTRIBUTES), &closedSd, TRUE};
  SECURITY_ATTRIBUTES noSd{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  struct Case {
    const char* label;
    LPSECURITY_ATTRIBUTES sa;
    mode_t umaskValue;
    mode_t expected;
  } cases[] = {
      {"open", &openSa, 077, 0666}, {"open", &openSa, 0, 0666},   {"acl", &closedSa, 0, 0600},
      {"none", nullptr, 0, 0600},   {"none", nullptr, 077, 0600}, {"no sd", &noSd, 0, 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.label << " umask " << std::oct << c.umaskValue);
    mode_t old = umask(c.umaskValue);
    std::string name = testPipe() + c.label;
    HANDLE server = makeServer(name, 1, c.sa);
    umask(old);
    ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
    struct stat st;
    ASSERT_EQ(stat(cvplat::pipeSocketPath(name.c_str()).c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, c.expected);
    CloseHandle(server);
  }
}

// Serves and opens a pipe in a runtime directory that does not exist.
CVTEST_CHILD(pipe_without_directory) {
  const std::string& runtime = args.at(0);
  std::string name = pipeName("nowhere");
  if (makeServer(name) != INVALID_HANDLE_VALUE || GetLastError() != ERROR_PATH_NOT_FOUND) {
    return 10;
  }
  if (openClient(name) != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_NOT_FOUND) {
    return 11;
  }
  struct stat st;
  return stat(runtime.c_str(), &st) != 0 && errno == ENOENT ? 0 : 12;
}

// Only cvvisad makes the directories: a program could otherwise make them
// where cvvisad would then find them, its own.
TEST(NamedPipe, ServingNeverMakesTheRuntimeOrPipeDirectory) {
  std::string saved = getenv("CVVISA_RUNTIME_DIR");
  std::string absent = cvtest::scratchDir() + "/no-daemon-here";
  setenv("CVVISA_RUNTIME_DIR", absent.c_str(), 1);
  pid_t child = cvtest::spawnChild("pipe_without_directory", {absent});
  setenv("CVVISA_RUNTIME_DIR", saved.c_str(), 1);
  EXPECT_EQ(cvtest::waitChild(child), 0);
}

TEST(NamedPipe, HandleKindsAreChecked) {
  Connection conn;
  connectPair(testPipe(), &conn);
  HANDLE source = RegisterEventSourceA(nullptr, "kinds");
  ASSERT_NE(source, nullptr);
  char buffer[4];
  DWORD n;
  EXPECT_FALSE(ReadFile(source, buffer, sizeof buffer, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(ConnectNamedPipe(conn.client, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(cvplat::getNamedPipeClientCredentials(conn.client, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(cvplat::getNamedPipeServerCredentials(conn.server, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  DeregisterEventSource(source);
}

}  // namespace

// Every recv of this test binary, the pipe code's included, comes through here.
extern "C" ssize_t recv(int fd, void* buffer, size_t size, int flags) {
  if ((flags & MSG_PEEK) && nextPeekSeesOnlyTheHangUp.exchange(false)) return 0;
  return recvfrom(fd, buffer, size, flags, nullptr, nullptr);
}
