// SocketTransport behind a MessageSession, through the exports, against a
// bare TCP server thread on the loopback: connecting by every form of host
// and failing to, the SOCKET attributes, termination by the termination
// character with what follows kept, whole multi-MiB transfers, a peer that
// closes, resets or lies, endless data, a close or viTerminate while a read
// waits, and the 488.2 strings protocol.
#include "tcpip/SocketTransport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/ViTable.h"
#include "core/core_test_util.h"
#include "msg/MessageSession.h"
#include "os/osPrimitives.h"
#include "support/daemon_fixture.h"
#include "msg/msg_test_util.h"
#include "support/status_hex.h"
#include "visa.h"

namespace {

using cvtest::hex;
using cvmsg::Identity;
using cvmsg::MessageSession;
using cvtcpip::SocketTransport;

// gtest takes ownership of the environment and sets it up before any test runs; the pointer is
// kept only so the registration happens during static initialisation.
testing::Environment* const socketEnv =
    testing::AddGlobalTestEnvironment(new cvmsgtest::MessageEnvironment);

// Every wait of the server side gives up after this: a bound against a hang
// of the code under test, never a timing check.
constexpr int kBoundMs = 30000;

// The server's end of one connection.
class Peer {
 public:
  // Peer owns `fd`; the destructor closes it unless close() or reset() already did and set it to
  // -1.
  explicit Peer(int fd) : fd_(fd) {}
  ~Peer() {
    if (fd_ >= 0) ::close(fd_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // The next line without its newline; false at the connection's end.
  bool readLine(std::string* line) {
    line->clear();
    for (;;) {
      // pending_ holds bytes received but not yet handed out, so several lines that arrive in one
      // recv are returned one by one without touching the socket again.
      size_t at = pending_.find('\n');
      if (at != std::string::npos) {
        *line = pending_.substr(0, at);
        pending_.erase(0, at + 1);
        return true;
      }
      // fill() fails when no data comes within kBoundMs, at an orderly end, or on an error; a
      // partial line left in pending_ is then never returned.
      if (!fill()) return false;
    }
  }
  // Exactly `n` bytes; false if the connection ended first.
  bool readExactly(size_t n, std::string* out) {
    // Any bytes beyond `n` that the last fill brought stay in pending_ for the next readLine or
    // readExactly.
    while (pending_.size() < n) {
      if (!fill()) return false;
    }
    *out = pending_.substr(0, n);
    pending_.erase(0, n);
    return true;
  }
  // Sends all of `bytes`; false once the client is gone.
  bool write(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      // Waiting for writability with the bound means a client that stops reading makes write
      // return false instead of blocking the server thread for ever.
      if (!ready(POLLOUT)) return false;
      // MSG_NOSIGNAL turns a send to a connection the client has closed into an error instead of a
      // SIGPIPE that would end the test process; a short send just loops for the rest.
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // Returns once the client has closed its end.
  void waitForClose() {
    while (fill()) pending_.clear();
  }
  // Setting fd_ to -1 keeps the destructor from closing the descriptor a second time.
  void close() {
    ::close(fd_);
    fd_ = -1;
  }
  // Closes with a reset rather than an orderly end.
  void reset() {
    // SO_LINGER on with a zero linger time makes close() send a reset and drop unsent data, so the
    // client sees a reset rather than an orderly end of stream.
    linger hard{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close();
  }

 private:
  bool ready(short events) {
    // poll counts POLLHUP and POLLERR as ready too, so at the connection's end this returns true
    // and the following recv or send reports the end.
    pollfd p{fd_, events, 0};
    return poll(&p, 1, kBoundMs) == 1;
  }
  bool fill() {
    char chunk[65536];
    if (!ready(POLLIN)) return false;
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // Zero is an orderly end and a negative result an error such as a reset; to the scripts both
    // mean the connection is over.
    if (n <= 0) return false;
    pending_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  std::string pending_;
};

// A listening socket on the loopback that serves one connection with the
// test's script on a thread of its own.
class Server {
 public:
  using Script = std::function<void(Peer&)>;

  // The zeroed address leaves port 0, so the kernel picks a free loopback port, which getsockname
  // reads back. ConnectFailuresHaveClearStatuses passes a backlog of 0 so that the accept queue
  // fills quickly.
  explicit Server(int family = AF_INET, int backlog = 8) {
    fd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    socklen_t length;
    if (family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&address);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      length = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&address);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *a;
    }
    // The && chain stops at the first failing step, leaving listening_ false and port_ 0; tests
    // check listening() before they use the port.
    listening_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                 listen(fd_, backlog) == 0 &&
                 getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (listening_) {
      port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                       : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    }
  }
  // Joining first means the destructor blocks until the script returns, and the listening socket
  // stays open while the thread may still poll or accept on it.
  ~Server() {
    join();
    if (fd_ >= 0) ::close(fd_);
  }

  bool listening() const { return listening_; }
  ViUInt16 port() const { return port_; }
  int fd() const { return fd_; }

  // Call at most once per Server: assigning to a std::thread that is still joinable calls
  // std::terminate.
  void serve(Script script) {
    // The thread uses `this`, which is safe because the destructor joins before the members go
    // away.
    thread_ = std::thread([this, script = std::move(script)] {
      pollfd p{fd_, POLLIN, 0};
      // When no client connects within the bound, the thread ends without running the script.
      if (poll(&p, 1, kBoundMs) != 1) return;
      int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      // The accepted socket closes when the script returns, and the client sees that close as the
      // server's end.
      Peer peer(client);
      script(peer);
    });
  }
  // Joining is idempotent; tests join before they inspect what a script recorded, so the vectors
  // it fills need no lock.
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  int fd_ = -1;
  bool listening_ = false;
  ViUInt16 port_ = 0;
  std::thread thread_;
};

// A session as the SOCKET driver makes one, whose lock bracket a test can
// make refuse, as a lock of another session would.
class SocketSession : public MessageSession {
 public:
  using MessageSession::MessageSession;
  // With `refuse` set, every operation that goes through the lock bracket fails as if another
  // session held a lock, before it reaches the transport.
  ViStatus enterLockOper(const char* operName) override {
    return refuse ? VI_ERROR_RSRC_LOCKED : MessageSession::enterLockOper(operName);
  }
  // The refused exit returns success without calling the base, so the base never sees an exit
  // without a matching enter.
  ViStatus exitLockOper(const char* operName) override {
    return refuse ? VI_SUCCESS : MessageSession::exitLockOper(operName);
  }
  // Atomic because the test thread flips it while the session may read it.
  std::atomic<bool> refuse{false};
};

// Connects and registers the session in the handle table.
ViStatus openSocket(const std::string& host, ViUInt16 port, ViSession* vi,
                    SocketSession** out = nullptr) {
  std::unique_ptr<SocketTransport> transport;
  // Every connect in these tests gets a 5000 ms open timeout, unrelated to the session's I/O
  // timeout.
  ViStatus status = SocketTransport::connect(host, port, 5000, &transport);
  if (status < 0) return status;
  // The transport moves into the session; `out` is filled only after the session is in the handle
  // table.
  auto* session = new SocketSession(nullptr, std::move(transport),
                                    Identity{VI_INTF_TCPIP, 0, "SOCKET", "TCPIP0"});
  status = session->initObject();
  if (status < 0) return status;
  // The resource name uses the host exactly as given, brackets included, e.g.
  // "TCPIP0::[::1]::5025::SOCKET".
  const std::string name = "TCPIP0::" + host + "::" + std::to_string(port) + "::SOCKET";
  status = session->addToViTable(vi, name.c_str(), 0);
  if (status >= 0 && out) *out = session;
  return status;
}

// Reads into `buf` and returns what came.
std::string readText(ViSession vi, ViUInt32 count, ViStatus* status) {
  // The buffer is resized to the count actually read, so the result holds what came even when the
  // status is a timeout or a lost connection.
  std::string buf(count, '\0');
  ViUInt32 got = 0;
  *status = viRead(vi, reinterpret_cast<ViByte*>(buf.data()), count, &got);
  buf.resize(got);
  return buf;
}

// `sent` is optional; `ignored` takes the count when the caller does not want it.
ViStatus writeText(ViSession vi, const std::string& text, ViUInt32* sent = nullptr) {
  ViUInt32 ignored = 0;
  return viWrite(vi, reinterpret_cast<ViConstBuf>(text.data()), static_cast<ViUInt32>(text.size()),
                 sent ? sent : &ignored);
}

// A peer that answers each line "*IDN?" with an identity line until the
// client goes, keeping every line it was sent.
Server::Script identityServer(std::vector<std::string>* lines) {
  // The script runs on the server thread and writes through `lines`; the test reads the vector
  // only after join().
  return [lines](Peer& peer) {
    std::string line;
    while (peer.readLine(&line)) {
      lines->push_back(line);
      if (line == "*IDN?" && !peer.write("Corvane,SIM,0,1.0\n")) return;
    }
  };
}

// ---- Connecting ------------------------------------------------------------------------

TEST(SocketTransport, ConnectsByEveryFormOfHostAndQueries) {
  // `address` is the expected VI_ATTR_TCPIP_ADDR and `hostName` the expected
  // VI_ATTR_TCPIP_HOSTNAME, which is empty for a numeric host.
  struct Case {
    const char* host;
    int family;
    const char* address;
    const char* hostName;
  };
  const Case cases[] = {
      {"127.0.0.1", AF_INET, "127.0.0.1", ""},
      {"localhost", AF_INET, "127.0.0.1", "localhost"},
      {"::1", AF_INET6, "::1", ""},
      {"[::1]", AF_INET6, "::1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    // A fresh server per case gives each case its own port and thread; it is joined and destroyed
    // at the end of the iteration.
    Server server(c.family);
    // ADD_FAILURE with continue, not ASSERT, so the remaining forms of host are still tested on a
    // machine without that loopback family.
    if (!server.listening()) {
      ADD_FAILURE() << "no loopback listener for family " << c.family;
      continue;
    }
    std::vector<std::string> lines;
    server.serve(identityServer(&lines));
    ViSession vi = 0;
    ASSERT_EQ(hex(openSocket(c.host, server.port(), &vi)), hex(VI_SUCCESS));
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE), VI_SUCCESS);
    char answer[64] = {};
    // "%63t" reads up to the termination character, at most 63 characters, leaving room for the
    // terminating NUL in the 64-byte answer; without the termination character enabled above, the
    // read would end only by its timeout.
    EXPECT_EQ(viQueryf(vi, const_cast<ViString>("*IDN?\n"), const_cast<ViString>("%63t"), answer),
              VI_SUCCESS);
    // The newline that ended the read is kept in the answer.
    EXPECT_STREQ(answer, "Corvane,SIM,0,1.0\n");

    ViChar text[VI_FIND_BUFLEN] = {};
    EXPECT_EQ(viGetAttribute(vi, VI_ATTR_TCPIP_ADDR, text), VI_SUCCESS);
    EXPECT_STREQ(text, c.address);
    EXPECT_EQ(viGetAttribute(vi, VI_ATTR_TCPIP_HOSTNAME, text), VI_SUCCESS);
    EXPECT_STREQ(text, c.hostName);
    ViUInt16 port = 0;
    EXPECT_EQ(viGetAttribute(vi, VI_ATTR_TCPIP_PORT, &port), VI_SUCCESS);
    EXPECT_EQ(port, server.port());
    // Closing ends the peer's readLine loop, so join() returns and the script's record shows only
    // the one query.
    EXPECT_EQ(viClose(vi), VI_SUCCESS);
    server.join();
    EXPECT_EQ(lines, (std::vector<std::string>{"*IDN?"}));
  }
}

TEST(SocketTransport, ConnectFailuresHaveClearStatuses) {
  // A port that nothing listens on any more.
  ViUInt16 closedPort;
  {
    // The inner scope destroys this server, closing its listener, so a connection to its port is
    // refused.
    Server gone;
    ASSERT_TRUE(gone.listening());
    closedPort = gone.port();
  }
  // A listener that never accepts and whose queue is full: a further
  // connection gets no answer at all.
  Server full(AF_INET, 0);
  ASSERT_TRUE(full.listening());
  std::vector<int> fillers;
  // Non-blocking connects fill the accept queue. At most 16 are tried, and the first one not
  // writable within 300 ms shows that the queue is full and the loop stops.
  for (int i = 0; i < 16; ++i) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(full.port());
    // The result is ignored because a non-blocking connect normally returns at once with
    // EINPROGRESS; poll below tells whether it completed.
    connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(s);
    pollfd p{s, POLLOUT, 0};
    if (poll(&p, 1, 300) == 0) break;  // this one was not taken: the queue is full
  }

  struct Case {
    const char* name;
    std::string host;
    ViUInt16 port;
    ViUInt32 timeoutMs;
    ViStatus status;
  };
  const Case cases[] = {
      {"refused", "127.0.0.1", closedPort, 5000, VI_ERROR_RSRC_NFOUND},
      {"refused over IPv6", "[::1]", closedPort, 5000, VI_ERROR_RSRC_NFOUND},
      // Malformed, so the resolver refuses it without asking a name server.
      {"a name that does not resolve", "bad..name", 5025, 5000, VI_ERROR_RSRC_NFOUND},
      {"brackets around what is no IPv6 address", "[127.0.0.1]", full.port(), 5000,
       VI_ERROR_RSRC_NFOUND},
      {"no host", "", 5025, 5000, VI_ERROR_RSRC_NFOUND},
      {"no answer within the open timeout", "127.0.0.1", full.port(), 300, VI_ERROR_TMO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<SocketTransport> transport;
    EXPECT_EQ(hex(SocketTransport::connect(c.host, c.port, c.timeoutMs, &transport)),
              hex(c.status));
    // A failed connect leaves the output pointer empty.
    EXPECT_EQ(transport, nullptr);
  }
  // The fillers close only after all cases, so the queue stays full for the timeout case.
  for (int s : fillers) close(s);
}

// ---- Attributes ---------------------------------------------------------------------------

TEST(SocketTransport, TcpOptionsAreSetAndTheAddressIsReadOnly) {
  Server server;
  ASSERT_TRUE(server.listening());
  // The peer only waits for the client to close, so the connection stays up while the attributes
  // are read and set.
  server.serve([](Peer& peer) { peer.waitForClose(); });
  ViSession vi = 0;
  SocketSession* session = nullptr;
  ASSERT_EQ(openSocket("127.0.0.1", server.port(), &vi, &session), VI_SUCCESS);

  auto flag = [vi](ViAttr attribute) {
    // Pre-filling with 0xEE makes a get that writes nothing fail the comparison instead of passing
    // by chance.
    ViBoolean value = 0xEE;
    EXPECT_EQ(viGetAttribute(vi, attribute, &value), VI_SUCCESS);
    return value;
  };
  // The defaults: TCP_NODELAY starts on and SO_KEEPALIVE off.
  EXPECT_EQ(flag(VI_ATTR_TCPIP_NODELAY), VI_TRUE);
  EXPECT_EQ(flag(VI_ATTR_TCPIP_KEEPALIVE), VI_FALSE);

  struct Case {
    ViAttr attribute;
    ViAttrState value;
    ViStatus status;
  };
  // The first two cases flip both options, which is checked further down. Only VI_TRUE and
  // VI_FALSE are accepted for the flags, so 2 and 7 are refused. The address, host name and port
  // are read-only whatever value is passed.
  const Case cases[] = {
      {VI_ATTR_TCPIP_NODELAY, VI_FALSE, VI_SUCCESS},
      {VI_ATTR_TCPIP_KEEPALIVE, VI_TRUE, VI_SUCCESS},
      {VI_ATTR_TCPIP_NODELAY, 2, VI_ERROR_NSUP_ATTR_STATE},
      {VI_ATTR_TCPIP_KEEPALIVE, 7, VI_ERROR_NSUP_ATTR_STATE},
      {VI_ATTR_TCPIP_ADDR, 0, VI_ERROR_ATTR_READONLY},
      {VI_ATTR_TCPIP_HOSTNAME, 0, VI_ERROR_ATTR_READONLY},
      {VI_ATTR_TCPIP_PORT, 80, VI_ERROR_ATTR_READONLY},
  };
  for (const Case& c : cases) {
    // The attribute is printed in hex so that a failing case can be identified.
    EXPECT_EQ(hex(viSetAttribute(vi, c.attribute, c.value)), hex(c.status))
        << std::hex << c.attribute;
  }
  // A session locked by another may read the options but not set them.
  session->refuse = true;
  // A set of a socket option passes through the lock bracket and is refused before it touches the
  // socket.
  EXPECT_EQ(hex(viSetAttribute(vi, VI_ATTR_TCPIP_NODELAY, VI_TRUE)), hex(VI_ERROR_RSRC_LOCKED));
  EXPECT_EQ(hex(viSetAttribute(vi, VI_ATTR_TCPIP_KEEPALIVE, VI_FALSE)), hex(VI_ERROR_RSRC_LOCKED));
  // The refused values changed nothing.
  EXPECT_EQ(flag(VI_ATTR_TCPIP_NODELAY), VI_FALSE);
  // The gets still succeed while `refuse` is set, and both flags show the values from the first
  // two cases, so the refused sets changed nothing.
  EXPECT_EQ(flag(VI_ATTR_TCPIP_KEEPALIVE), VI_TRUE);
  // Cleared so that viClose goes through the base bracket again.
  session->refuse = false;
  ViUInt16 port = 0;
  EXPECT_EQ(viGetAttribute(vi, VI_ATTR_TCPIP_PORT, &port), VI_SUCCESS);
  EXPECT_EQ(port, server.port());
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

// ---- Reads and writes -----------------------------------------------------------------

struct ReadStep {
  // `count` goes to viRead; `status` and `data` are what that read must return.
  ViUInt32 count;
  ViStatus status;
  std::string data;
};

TEST(SocketTransport, ReadsEndAtTheTerminationCharacterAndKeepWhatFollows) {
  struct Case {
    const char* name;
    std::string sent;  // in one piece, then the server waits
    bool termCharEnabled;
    ViUInt8 termChar;
    std::vector<ReadStep> reads;
  };
  // Traces: "one\ntwo\nthree" gives "one\n", then "two\n" from the read-ahead, then a count of 3
  // gives "thr", and the last read waits 300 ms and returns "ee" with VI_ERROR_TMO. With ';' as
  // the termination character the newline is ordinary data ("b\n;"). With the termination
  // character off, 5 bytes end at the count and the rest comes back only with the timeout.
  const std::vector<Case> cases = {
      {"lines sent together are read one by one",
       "one\ntwo\nthree",
       true,
       '\n',
       {{100, VI_SUCCESS_TERM_CHAR, "one\n"},
        {100, VI_SUCCESS_TERM_CHAR, "two\n"},
        {3, VI_SUCCESS_MAX_CNT, "thr"},
        {100, VI_ERROR_TMO, "ee"}}},
      {"the count comes first and the line goes on after it",
       "abcdef\nxyz\n",
       true,
       '\n',
       {{4, VI_SUCCESS_MAX_CNT, "abcd"},
        {100, VI_SUCCESS_TERM_CHAR, "ef\n"},
        {100, VI_SUCCESS_TERM_CHAR, "xyz\n"}}},
      {"another termination character",
       "a;b\n;c",
       true,
       ';',
       {{100, VI_SUCCESS_TERM_CHAR, "a;"}, {100, VI_SUCCESS_TERM_CHAR, "b\n;"}}},
      {"without the termination character a stream has no end",
       "one\ntwo\n",
       false,
       '\n',
       {{5, VI_SUCCESS_MAX_CNT, "one\nt"}, {100, VI_ERROR_TMO, "wo\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server server;
    ASSERT_TRUE(server.listening());
    // Capturing `c` by reference is safe because the server is joined at the end of the iteration,
    // before `c` goes away.
    server.serve([&c](Peer& peer) {
      // The server writes everything at once and then only waits, so a read that finds nothing
      // more ends by timeout and never by a lost connection.
      if (peer.write(c.sent)) peer.waitForClose();
    });
    ViSession vi = 0;
    ASSERT_EQ(openSocket("127.0.0.1", server.port(), &vi), VI_SUCCESS);
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, c.termCharEnabled), VI_SUCCESS);
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TERMCHAR, c.termChar), VI_SUCCESS);
    // The 300 ms timeout keeps the steps that must time out short.
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 300), VI_SUCCESS);
    for (const ReadStep& step : c.reads) {
      ViStatus status;
      EXPECT_EQ(readText(vi, step.count, &status), step.data);
      EXPECT_EQ(hex(status), hex(step.status));
    }
    EXPECT_EQ(viClose(vi), VI_SUCCESS);
  }
}

// Deterministic bytes from a linear congruential step on a 32-bit state, taking the top byte of
// each state; unsigned overflow wraps, which is well defined.
std::string pattern(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  uint32_t x = seed;
  for (char& b : bytes) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<char>(x >> 24);
  }
  return bytes;
}

TEST(SocketTransport, LargeWritesAndReadsAreWhole) {
  // 8u << 20 is 8,388,608 bytes each way, far more than the socket buffers hold, so both
  // directions must carry on across partial transfers.
  const size_t size = 8u << 20;
  const std::string toDevice = pattern(size, 1);
  const std::string fromDevice = pattern(size, 2);
  Server server;
  ASSERT_TRUE(server.listening());
  // The promise lets the test wait until the server has checked every byte; only after that does
  // the server write back, so the read has a whole answer to take.
  std::promise<bool> receivedWhole;
  server.serve([&](Peer& peer) {
    std::string got;
    bool whole = peer.readExactly(size, &got) && got == toDevice;
    // Set exactly once, before any write back, so the get() below cannot wait for ever.
    receivedWhole.set_value(whole);
    if (whole && peer.write(fromDevice)) peer.waitForClose();
  });
  ViSession vi = 0;
  ASSERT_EQ(openSocket("127.0.0.1", server.port(), &vi), VI_SUCCESS);
  // The timeout is raised to the bound so that a slow transfer is not cut short by the session's
  // default timeout.
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, kBoundMs), VI_SUCCESS);
  ViUInt32 sent = 0;
  EXPECT_EQ(writeText(vi, toDevice, &sent), VI_SUCCESS);
  EXPECT_EQ(sent, size);
  EXPECT_TRUE(receivedWhole.get_future().get());
  // Binary data: the termination character stays off and the count ends the read.
  ViStatus status;
  // The termination character is off by default, so only the count can end this read.
  std::string got = readText(vi, static_cast<ViUInt32>(size), &status);
  EXPECT_EQ(hex(status), hex(VI_SUCCESS_MAX_CNT));
  EXPECT_EQ(got.size(), size);
  // EXPECT_TRUE on the comparison rather than EXPECT_EQ, so that a mismatch does not print two 8
  // MiB strings.
  EXPECT_TRUE(got == fromDevice);
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

// ---- A peer that goes or misbehaves ----------------------------------------------------

TEST(SocketTransport, APeerThatGoesMidReadIsALostConnectionWithThePartialCount) {
  struct Case {
    const char* name;
    std::string sentFirst;
    bool reset;
  };
  const Case cases[] = {
      {"closes after part of the answer", "partial", false},
      {"resets before answering", "", true},
      {"closes before answering", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server server;
    ASSERT_TRUE(server.listening());
    // The script first reads the request line, so the client's write has completed before the peer
    // goes. It may then send a partial answer, and it closes or resets.
    server.serve([&c](Peer& peer) {
      std::string line;
      if (!peer.readLine(&line)) return;
      if (!c.sentFirst.empty() && !peer.write(c.sentFirst)) return;
      if (c.reset) {
        peer.reset();
      } else {
        peer.close();
      }
    });
    ViSession vi = 0;
    ASSERT_EQ(openSocket("127.0.0.1", server.port(), &vi), VI_SUCCESS);
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE), VI_SUCCESS);
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, kBoundMs), VI_SUCCESS);
    ASSERT_EQ(writeText(vi, "MEAS?\n"), VI_SUCCESS);
    ViStatus status;
    // "partial" has no newline, so the read cannot end at the termination character; its 7 bytes
    // come back together with VI_ERROR_CONN_LOST.
    EXPECT_EQ(readText(vi, 100, &status), c.sentFirst);
    EXPECT_EQ(hex(status), hex(VI_ERROR_CONN_LOST));
    // After join the peer is certainly gone, and the calls below must report the lost state that
    // was already recorded.
    server.join();
    // The connection stays lost.
    EXPECT_EQ(readText(vi, 100, &status), "");
    EXPECT_EQ(hex(status), hex(VI_ERROR_CONN_LOST));
    EXPECT_EQ(hex(writeText(vi, "MEAS?\n")), hex(VI_ERROR_CONN_LOST));
    EXPECT_EQ(viClose(vi), VI_SUCCESS);
  }
}

TEST(SocketTransport, AWriteToAPeerThatGoesIsALostConnectionWithTheCountSent) {
  // The peer takes 64 KiB and closes with unread data still queued, which the kernel answers with
  // a reset. The 32 MiB write is far beyond what the buffers take, so it is still in progress when
  // the reset arrives.
  const size_t taken = 64 * 1024;
  const std::string data = pattern(32u << 20, 3);
  Server server;
  ASSERT_TRUE(server.listening());
  server.serve([&](Peer& peer) {
    std::string got;
    // Closing with unread data resets the connection.
    peer.readExactly(taken, &got);
    peer.close();
  });
  ViSession vi = 0;
  ASSERT_EQ(openSocket("127.0.0.1", server.port(), &vi), VI_SUCCESS);
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, kBoundMs), VI_SUCCESS);
  ViUInt32 sent = 0;
  EXPECT_EQ(hex(writeText(vi, data, &sent)), hex(VI_ERROR_CONN_LOST));
  // The count sent includes at least what the peer took but not all of the data.
  EXPECT_GE(sent, taken);
  EXPECT_LT(sent, data.size());
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

TEST(SocketTransport, BinaryBlocksThatLieNeitherHangNorOverrun) {
  struct Case {
    const char* name;
    std::string sent;  // then the server waits
    ViStatus status;
    ViInt32 count;  // elements stored
  };
  const std::string hundred = pattern(100, 4);
  // Definite-length blocks: "#18abcd" announces 8 bytes, 4 arrive, and the read times out with 4
  // stored. "#9" then nine 9s announces 999,999,999 bytes; 100 arrive, 16 fit, and it times out.
  // "#3100" announces 100 bytes, 16 are stored, the rest is dropped, and it succeeds.
  const std::vector<Case> cases = {
      {"announces more than it sends", "#18abcd", VI_ERROR_TMO, 4},
      {"announces more than there is memory for", "#9999999999" + hundred, VI_ERROR_TMO, 16},
      {"sends more than the buffer holds", "#3100" + hundred + "\n", VI_SUCCESS, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server server;
    ASSERT_TRUE(server.listening());
    server.serve([&c](Peer& peer) {
      if (peer.write(c.sent)) peer.waitForClose();
    });
    ViSession vi = 0;
    ASSERT_EQ(openSocket("127.0.0.1", server.port(), &vi), VI_SUCCESS);
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 300), VI_SUCCESS);
    const ViInt32 capacity = 16;
    // 64 guard bytes past the capacity are pre-filled with 0xEE, and the loop below checks that
    // none of them changed.
    ViByte block[capacity + 64];
    std::memset(block, 0xEE, sizeof block);
    // On input `count` is the capacity in elements; on output it is the number stored.
    ViInt32 count = capacity;
    EXPECT_EQ(hex(viScanf(vi, const_cast<ViString>("%#b"), &count, block)), hex(c.status));
    EXPECT_EQ(count, c.count);
    for (size_t i = capacity; i < sizeof block; ++i) {
      ASSERT_EQ(block[i], 0xEE) << "overrun at " << i;
    }
    EXPECT_EQ(viClose(vi), VI_SUCCESS);
  }
}

TEST(SocketTransport, DataWithoutATerminationCharacterEndsByTheCountOrTheTimeout) {
  constexpr size_t kEndless = SIZE_MAX;
  struct Case {
    const char* name;
    size_t streamed;  // then the server waits
    std::function<ViStatus(ViSession, char*, ViUInt32*)> read;
    ViStatus status;
    size_t stored;
  };
  auto readCount = [](ViUInt32 count) {
    return [count](ViSession vi, char* buf, ViUInt32* got) {
      return viRead(vi, reinterpret_cast<ViByte*>(buf), count, got);
    };
  };
  const std::vector<Case> cases = {
      {"an endless stream: viRead stops at its count", kEndless, readCount(100000),
       VI_SUCCESS_MAX_CNT, 100000},
      {"a stream that pauses: viRead times out with what came", 1u << 20, readCount(4u << 20),
       VI_ERROR_TMO, 1u << 20},
      {"a stream that pauses: viScanf stores its width and times out", 1u << 20,
       [](ViSession vi, char* buf, ViUInt32* got) {
         ViStatus status = viScanf(vi, const_cast<ViString>("%255t"), buf);
         *got = static_cast<ViUInt32>(std::strlen(buf));
         return status;
       },
       VI_ERROR_TMO, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server server;
    ASSERT_TRUE(server.listening());
    // Streams its bytes (at most 256 MiB) unless the client goes first.
    server.serve([&c](Peer& peer) {
      const std::string chunk(65536, 'x');
      // Capped at 256 MiB, so the "endless" stream also ends if the client never stops it; a
      // failed write means the client went and ends the script.
      size_t left = std::min<size_t>(c.streamed, 256u << 20);
      // Each pass sends up to one 64 KiB chunk; the last chunk is shorter when `left` is not a
      // multiple of it.
      for (; left > 0; left -= std::min(left, chunk.size())) {
        if (!peer.write(chunk.substr(0, std::min(left, chunk.size())))) return;
      }
      peer.waitForClose();
    });
    ViSession vi = 0;
    ASSERT_EQ(openSocket("127.0.0.1", server.port(), &vi), VI_SUCCESS);
    // The stream is all 'x', so even with the termination character on, the reads end only by
    // count or timeout.
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE), VI_SUCCESS);
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 500), VI_SUCCESS);
    // The 8 MiB zeroed buffer is larger than any count here. Index stored+1 skips the NUL that
    // viScanf writes at index stored, and it must still be zero.
    std::vector<char> buf(8u << 20, '\0');
    ViUInt32 got = 0;
    EXPECT_EQ(hex(c.read(vi, buf.data(), &got)), hex(c.status));
    EXPECT_EQ(got, c.stored);
    EXPECT_EQ(buf[c.stored + 1], '\0');
    EXPECT_EQ(viClose(vi), VI_SUCCESS);
  }
}

// A read that ends only at its count lets the kernel gather data before it
// wakes; a trickle that stays under that mark must still be in the count
// when the read times out.
TEST(SocketTransport, AReadByCountAloneKeepsATrickleThatCameBeforeItsTimeout) {
  // The server writes "ab" at about 300 ms and "c" about 100 ms later, three bytes in all, well
  // under any low-water mark the transport sets; the data must still come back when the read times
  // out.
  Server server;
  ASSERT_TRUE(server.listening());
  server.serve([](Peer& peer) {
    // Late enough that the read is already waiting; nothing depends on how late.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (!peer.write("ab")) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!peer.write("c")) return;
    peer.waitForClose();
  });
  ViSession vi = 0;
  ASSERT_EQ(openSocket("127.0.0.1", server.port(), &vi), VI_SUCCESS);
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 1500), VI_SUCCESS);
  ViStatus status = VI_SUCCESS;
  // A 1 MiB count cannot be reached, so only the 1500 ms timeout ends the read, and it must still
  // return all three bytes.
  EXPECT_EQ(readText(vi, 1u << 20, &status), "abc");
  EXPECT_EQ(hex(status), hex(VI_ERROR_TMO));
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

// ---- Other threads ---------------------------------------------------------------------

int callsInProgress(SocketSession* session) {
  // The test polls this count to know that the read has entered the session before it acts from
  // another thread.
  osCritEnter();
  int count = session->inUseCount;
  osCritLeave();
  return count;
}

TEST(SocketTransport, CloseFromAnotherThreadEndsAReadThatWaitsForEver) {
  Server server;
  ASSERT_TRUE(server.listening());
  server.serve([](Peer& peer) { peer.waitForClose(); });
  ViSession vi = 0;
  SocketSession* session = nullptr;
  ASSERT_EQ(openSocket("127.0.0.1", server.port(), &vi, &session), VI_SUCCESS);
  // With an infinite timeout, only the close from the other thread can end the read.
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, VI_TMO_INFINITE), VI_SUCCESS);
  auto read = std::async(std::launch::async, [vi] {
    ViStatus status;
    readText(vi, 100, &status);
    return status;
  });
  // Up to three million yields are spent waiting for the read to be in progress; the ASSERT then
  // fails cleanly if it never got there.
  for (int i = 0; i < 3000000 && callsInProgress(session) < 1; ++i) std::this_thread::yield();
  ASSERT_EQ(callsInProgress(session), 1);
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
  // The wait is bounded so that a read that never ends fails the test instead of hanging it.
  ASSERT_EQ(read.wait_for(std::chrono::milliseconds(kBoundMs)), std::future_status::ready);
  EXPECT_EQ(hex(read.get()), hex(VI_ERROR_ABORT));
  // The close ended the connection, so the peer's waitForClose returns and the thread can be
  // joined.
  server.join();
}

TEST(SocketTransport, TerminateEndsAWaitingReadAndTheNextReadWaitsAgain) {
  Server server;
  ASSERT_TRUE(server.listening());
  std::promise<void> answer;
  server.serve([&answer](Peer& peer) {
    std::string line;
    // The peer answers only after a line arrives, and none does before the terminate, so the async
    // read has nothing to receive and waits.
    if (peer.readLine(&line) && peer.write("late\n")) peer.waitForClose();
    answer.set_value();
  });
  ViSession vi = 0;
  SocketSession* session = nullptr;
  ASSERT_EQ(openSocket("127.0.0.1", server.port(), &vi, &session), VI_SUCCESS);
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE), VI_SUCCESS);
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, VI_TMO_INFINITE), VI_SUCCESS);
  // Queued I/O completion events let the test fetch the aborted job's status.
  ASSERT_EQ(viEnableEvent(vi, VI_EVENT_IO_COMPLETION, VI_QUEUE, VI_NULL), VI_SUCCESS);
  char buf[16];
  ViJobId job = 0;
  ASSERT_EQ(viReadAsync(vi, reinterpret_cast<ViByte*>(buf), sizeof buf, &job), VI_SUCCESS);
  for (int i = 0; i < 3000000 && callsInProgress(session) < 1; ++i) std::this_thread::yield();
  // Terminating the job wakes the transport's wait, which cancels only that call.
  EXPECT_EQ(viTerminate(vi, VI_NULL, job), VI_SUCCESS);
  ViEventType type = 0;
  ViEvent event = 0;
  ASSERT_EQ(viWaitOnEvent(vi, VI_EVENT_IO_COMPLETION, kBoundMs, &type, &event), VI_SUCCESS);
  ViStatus jobStatus = 0;
  EXPECT_EQ(viGetAttribute(event, VI_ATTR_STATUS, &jobStatus), VI_SUCCESS);
  // The terminated job completes with VI_ERROR_ABORT.
  EXPECT_EQ(hex(jobStatus), hex(VI_ERROR_ABORT));
  EXPECT_EQ(viClose(event), VI_SUCCESS);

  // The wake-up was for that job only: the next read waits for its answer.
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, kBoundMs), VI_SUCCESS);
  // The request that releases the peer's answer. The read below must wait for that answer and must
  // not be ended by the earlier wake-up.
  ASSERT_EQ(writeText(vi, "SLOW?\n"), VI_SUCCESS);
  ViStatus status;
  EXPECT_EQ(readText(vi, 100, &status), "late\n");
  EXPECT_EQ(hex(status), hex(VI_SUCCESS_TERM_CHAR));
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
  server.join();
}

// ---- Clearing and the 488.2 strings protocol --------------------------------------------

TEST(SocketTransport, ClearAndAnInputFlushDropStaleInput) {
  struct Case {
    const char* name;
    std::string stale;      // sent before the first read
    ViUInt32 firstCount;    // what the first read takes of it
    std::string firstRead;  // leaving the rest in the socket or read ahead
    std::function<ViStatus(ViSession)> drop;
  };
  auto clear = [](ViSession vi) { return viClear(vi); };
  auto flush = [](ViSession vi) { return viFlush(vi, VI_IO_IN_BUF_DISCARD); };
  // A first count of 2 leaves "ale\n" still in the socket. A count of 100 stops at "a\n" and
  // leaves "stale\n" in the read-ahead. Both viClear and the input flush must drop both kinds.
  const std::vector<Case> cases = {
      {"viClear, the rest still in the socket", "stale\n", 2, "st", clear},
      {"viClear, the rest read ahead", "a\nstale\n", 100, "a\n", clear},
      {"viFlush, the rest still in the socket", "stale\n", 2, "st", flush},
      {"viFlush, the rest read ahead", "a\nstale\n", 100, "a\n", flush},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server server;
    ASSERT_TRUE(server.listening());
    server.serve([&c](Peer& peer) {
      std::string line;
      // The peer writes the stale bytes first, and only the line "NEXT?" gets "fresh\n", so any
      // stale byte left behind shows up in the last read.
      if (!peer.write(c.stale) || !peer.readLine(&line)) return;
      if (line == "NEXT?" && peer.write("fresh\n")) peer.waitForClose();
    });
    ViSession vi = 0;
    ASSERT_EQ(openSocket("127.0.0.1", server.port(), &vi), VI_SUCCESS);
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE), VI_SUCCESS);
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, kBoundMs), VI_SUCCESS);
    ViStatus status;
    ASSERT_EQ(readText(vi, c.firstCount, &status), c.firstRead);
    EXPECT_EQ(hex(c.drop(vi)), hex(VI_SUCCESS));
    ASSERT_EQ(writeText(vi, "NEXT?\n"), VI_SUCCESS);
    // Had the drop missed anything, this read would return "ale\n" or "stale\n" instead.
    EXPECT_EQ(readText(vi, 100, &status), "fresh\n");
    EXPECT_EQ(hex(status), hex(VI_SUCCESS_TERM_CHAR));
    EXPECT_EQ(viClose(vi), VI_SUCCESS);
  }
}

TEST(SocketTransport, StatusByteTriggerAndClearFollowTheIoProtocol) {
  struct Case {
    const char* name;
    ViUInt16 protocol;
    std::string stbAnswer;
    ViStatus stbStatus;
    ViUInt16 stb;
    ViStatus triggerStatus;
    std::vector<std::string> deviceSaw;
  };
  // Under VI_PROT_NORMAL the peer sees only "DONE". Under 488.2 strings, "+16\r\n" parses to 16
  // and "ERR\n" gives VI_ERROR_IO with the status byte left at 0, yet the trigger and clear
  // strings are still sent.
  const std::vector<Case> cases = {
      {"normal protocol: nothing to send",
       VI_PROT_NORMAL,
       "72\n",
       VI_ERROR_NSUP_OPER,
       0,
       VI_ERROR_NSUP_OPER,
       {"DONE"}},
      {"488.2 strings",
       VI_PROT_4882_STRS,
       "72\n",
       VI_SUCCESS,
       72,
       VI_SUCCESS,
       {"*STB?", "*TRG", "*CLS", "DONE"}},
      {"488.2 strings, a signed answer with CR LF",
       VI_PROT_4882_STRS,
       "+16\r\n",
       VI_SUCCESS,
       16,
       VI_SUCCESS,
       {"*STB?", "*TRG", "*CLS", "DONE"}},
      {"488.2 strings, an answer that is no number",
       VI_PROT_4882_STRS,
       "ERR\n",
       VI_ERROR_IO,
       0,
       VI_SUCCESS,
       {"*STB?", "*TRG", "*CLS", "DONE"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server server;
    ASSERT_TRUE(server.listening());
    std::vector<std::string> lines;
    server.serve([&](Peer& peer) {
      std::string line;
      while (peer.readLine(&line)) {
        lines.push_back(line);
        // Only "*STB?" gets an answer; "*TRG" and "*CLS" expect none.
        if (line == "*STB?" && !peer.write(c.stbAnswer)) return;
      }
    });
    ViSession vi = 0;
    ASSERT_EQ(openSocket("127.0.0.1", server.port(), &vi), VI_SUCCESS);
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, kBoundMs), VI_SUCCESS);
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_IO_PROT, c.protocol), VI_SUCCESS);
    ViUInt16 stb = 0;
    EXPECT_EQ(hex(viReadSTB(vi, &stb)), hex(c.stbStatus));
    EXPECT_EQ(stb, c.stb);
    EXPECT_EQ(hex(viAssertTrigger(vi, VI_TRIG_PROT_DEFAULT)), hex(c.triggerStatus));
    // VI_TRIG_PROT_SYNC is VI_ERROR_INV_PROT under 488.2 strings, which support only the default
    // trigger, and VI_ERROR_NSUP_OPER under the normal protocol.
    EXPECT_EQ(hex(viAssertTrigger(vi, VI_TRIG_PROT_SYNC)),
              hex(c.protocol == VI_PROT_4882_STRS ? VI_ERROR_INV_PROT : VI_ERROR_NSUP_OPER));
    // viClear succeeds under both protocols; under the normal one it sends nothing.
    EXPECT_EQ(viClear(vi), VI_SUCCESS);
    // "DONE" marks the end, so the record shows exactly what went out before it.
    ASSERT_EQ(writeText(vi, "DONE\n"), VI_SUCCESS);
    EXPECT_EQ(viClose(vi), VI_SUCCESS);
    server.join();
    EXPECT_EQ(lines, c.deviceSaw);
  }
  // A protocol a socket does not speak is refused.
  Server server;
  ASSERT_TRUE(server.listening());
  server.serve([](Peer& peer) { peer.waitForClose(); });
  ViSession vi = 0;
  ASSERT_EQ(openSocket("127.0.0.1", server.port(), &vi), VI_SUCCESS);
  // VI_PROT_HS488 is not accepted by a socket, so setting it is refused.
  EXPECT_EQ(hex(viSetAttribute(vi, VI_ATTR_IO_PROT, VI_PROT_HS488)), hex(VI_ERROR_NSUP_ATTR_STATE));
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

}  // namespace
