// visa-sim: a message-based instrument on a TCP port, and optionally on a
// pseudo-terminal, for users and tests that have no hardware.
//
// Threads: the main thread accepts; each connection (and the terminal) is
// served by a thread of its own with its own Instrument. A signal makes a
// pipe readable that every wait watches, so SIGINT and SIGTERM end all of
// them, even in the middle of a DELAY or of a block nobody reads.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Instrument.h"

namespace {

// The signal handler writes one byte to this pipe and nothing ever reads it back, so once a signal
// arrives the read end stays readable. Every poll in the accept loop, in serve, in FdPort::send
// and in FdPort::pause watches that read end, so they all see the stop together.
int stopPipe[2] = {-1, -1};

// errno is saved and restored because the handler can interrupt code that sits between a failing
// call and its errno check. The write's result is ignored: the pipe is non-blocking, so a full
// pipe fails at once instead of blocking the handler, and a full pipe is already readable anyway.
void onSignal(int) {
  int saved = errno;
  char byte = 0;
  [[maybe_unused]] ssize_t n = write(stopPipe[1], &byte, 1);
  errno = saved;
}

// Port 0 lets the kernel choose a free port; listenOn reports the port actually bound.
struct Options {
  int port = 5025;
  std::string bind = "127.0.0.1";
  std::string identity = "Corvane,visa-sim,0,1.0";
  bool pty = false;
  bool help = false;
};

std::string usage() {
  return "usage: visa-sim [--port N] [--bind ADDR] [--idn TEXT] [--pty] [--help]\n"
         "A message-based instrument for tests and examples without hardware.\n"
         "  --port N     TCP port to listen on (default 5025; 0 picks a free one)\n"
         "  --bind ADDR  address to listen on: IPv4, IPv6 (::1 or [::1]) or a host name\n"
         "               (default 127.0.0.1)\n"
         "  --idn TEXT   the answer to *IDN? (default Corvane,visa-sim,0,1.0)\n"
         "  --pty        also serve a pseudo-terminal, as a serial instrument\n"
         "  --help       this text\n"
         "On start it prints \"listening on port N\" and, with --pty, \"pty /dev/pts/N\".\n"
         "SIGINT and SIGTERM stop it. Every connection has its own state; the terminal\n"
         "keeps its state, and any answer left unread, across the programs that open it.\n"
         "\n"
         "Commands end with \"\\n\" (an \"\\r\" before it is ignored), one per line. Headers\n"
         "are case-insensitive and take the short or long form: WAV:DATA? or\n"
         "WAVEFORM:DATA?. Answers end with \"\\n\".\n"
         "  *IDN?            the identity\n"
         "  *RST             trigger count to 0; disarms DELAY, MUTE, LIE and NOEND\n"
         "  *CLS             clears the event status register and the error queue\n"
         "  *STB?            status byte, decimal: 4 error queue not empty, 32 event\n"
         "                   summary (*ESR & *ESE), 64 request service (STB & *SRE)\n"
         "  *ESR?            event status register, decimal, then clears it: 1 operation\n"
         "                   complete, 4 query, 8 device, 16 execution, 32 command error\n"
         "  *ESE N, *ESE?    event status enable (0-255)\n"
         "  *SRE N, *SRE?    service request enable (0-255)\n"
         "  *OPC             sets operation complete in *ESR;  *OPC?  answers 1\n"
         "  *WAI             does nothing: every command completes at once\n"
         "  *TRG             counts a trigger;  TRIG:COUN?  the count\n"
         "  ECHO TEXT, ECHO? TEXT\n"
         "                   TEXT back (what follows the header and its blanks)\n"
         "  WAV:DATA? N      a definite-length block of N bytes: #<d><N><bytes>\"\\n\"\n"
         "  WAV:ASCII? N     N decimal values separated by commas\n"
         "                   Value i of both is (i * 131 + (i >> 12)) mod 256; N is at\n"
         "                   most 999999999 and the block is streamed, not built.\n"
         "  SYST:ERR?        oldest error, as -113,\"Undefined header\"; 0,\"No error\"\n"
         "                   when none. The queue holds 16 (the last becomes -350).\n"
         "Commands for tests of the other side:\n"
         "  DELAY MS         the next answer comes MS milliseconds late (up to 3600000)\n"
         "  MUTE             the next query gets no answer at all\n"
         "  NOEND            the next answer has no \"\\n\" (a block: after its data)\n"
         "  LIE N            the next WAV:DATA? announces N bytes more than it sends\n"
         "  CLOSE            closes the connection (on the terminal: forgets its state)\n"
         "DELAY, MUTE and NOEND are spent by the next query that answers, LIE by the\n"
         "next WAV:DATA?. A query in error answers nothing.\n"
         "Errors: -104 Data type error, -108 Parameter not allowed, -109 Missing\n"
         "parameter, -113 Undefined header, -222 Data out of range, -223 Too much data\n"
         "(a line over 64 MiB), -350 Queue overflow.\n";
}

// Accepts "--name value" and "--name=value". Later options override earlier ones, and the first
// error stops parsing; main then prints that error with the usage text and exits with 2.
bool parseOptions(const std::vector<std::string>& args, Options* options, std::string* error) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    bool inlineValue = false;
    // Splits at the first '=' and only in arguments that start with "--", so "--idn=A=B" gives the
    // identity "A=B", while "-h=1" stays whole and is rejected as unknown.
    if (size_t eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      inlineValue = true;
    }
    bool takesValue = name == "--port" || name == "--bind" || name == "--idn";
    if (takesValue && !inlineValue) {
      if (i + 1 == args.size()) {
        *error = name + " needs a value";
        return false;
      }
      // The next argument is taken as it is, even when it starts with "--": "--idn --pty" sets the
      // identity to "--pty".
      value = args[++i];
    } else if (!takesValue && inlineValue) {
      *error = name + " takes no value";
      return false;
    }
    if (name == "--port") {
      char* end = nullptr;
      errno = 0;
      // The checks reject an empty value, trailing characters ("x" leaves end on 'x'), overflow
      // through errno, and anything outside 0 to 65535, such as "65536" or "-1".
      long port = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || errno != 0 || port < 0 || port > 65535) {
        *error = "bad port '" + value + "'";
        return false;
      }
      options->port = static_cast<int>(port);
    } else if (name == "--bind") {
      // Only one pair of brackets is removed, so "[::1]" reaches getaddrinfo as "::1", and "[]"
      // becomes empty and is rejected on the next check.
      if (value.size() >= 2 && value.front() == '[' && value.back() == ']') {
        value = value.substr(1, value.size() - 2);
      }
      if (value.empty()) {
        *error = "empty address";
        return false;
      }
      options->bind = value;
    } else if (name == "--idn") {
      // Answers end at "\n", so a newline in the identity would split the *IDN? answer into two
      // lines.
      if (value.find('\n') != std::string::npos) {
        *error = "the identity cannot hold a newline";
        return false;
      }
      options->identity = value;
    } else if (name == "--pty") {
      options->pty = true;
    } else if (name == "--help" || name == "-h") {
      options->help = true;
    } else {
      *error = "unknown option '" + args[i] + "'";
      return false;
    }
  }
  return true;
}

// Writes and waits on one connection's descriptor (non-blocking).
class FdPort final : public visasim::Port {
 public:
  // socket selects send() or write(), because the terminal's master end is not a socket and cannot
  // take send() flags.
  FdPort(int fd, bool socket) : fd_(fd), socket_(socket) {}

  // Loops until every byte is written. The descriptor is non-blocking, so a full buffer gives
  // EAGAIN, and the loop then polls for room or for the stop pipe. A client that never reads
  // therefore holds this thread only until a signal arrives. A return of zero or any other error
  // gives false.
  bool send(const char* data, size_t size) override {
    while (size > 0) {
      ssize_t n = socket_ ? ::send(fd_, data, size, MSG_NOSIGNAL) : ::write(fd_, data, size);
      if (n > 0) {
        data += n;
        size -= static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd fds[2] = {{fd_, POLLOUT, 0}, {stopPipe[0], POLLIN, 0}};
        // The revents fields start at zero, so after an EINTR the stop check fails and the write
        // is simply retried.
        if (poll(fds, 2, -1) < 0 && errno != EINTR) return false;
        // A stop wins even when the descriptor is also writable.
        if (fds[1].revents) return false;
        continue;
      }
      return false;
    }
    return true;
  }

  // Ends early when the simulator stops or the connection breaks; a peer
  // that only shut its sending side still gets the answer.
  bool pause(uint32_t ms) override {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return true;
      // No events are requested on fd_, so only the conditions that poll always reports, namely
      // error, hang-up and invalid descriptor, end the wait on it. New input arriving during a
      // DELAY does not end the pause.
      pollfd fds[2] = {{fd_, 0, 0}, {stopPipe[0], POLLIN, 0}};
      // duration_cast truncates to whole milliseconds. The extra millisecond makes the wait reach
      // past the deadline, so the loop does not wake just short of it.
      int r = poll(fds, 2, static_cast<int>(left.count()) + 1);
      if (r < 0 && errno != EINTR) return false;
      // A positive result means the connection broke or the stop pipe became readable; both give
      // false. A timeout or an EINTR goes round the loop again and recomputes the time left.
      if (r > 0) return false;
    }
  }

 private:
  int fd_;
  bool socket_;
};

// Each call builds its own Instrument, so every connection and the terminal start with fresh
// state. closable follows the socket flag, so CLOSE on the terminal only forgets state. Partial
// lines carry over between reads inside the Instrument. This function does not close fd; the
// worker thread that calls it does.
void serve(int fd, bool socket, const std::string& identity) {
  visasim::Instrument instrument(identity, socket);
  FdPort port(fd, socket);
  std::vector<char> buffer(64 * 1024);
  while (true) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The stop is checked before reading, so a signal also ends a connection that still has input
    // waiting.
    if (fds[1].revents) break;
    ssize_t n = read(fd, buffer.data(), buffer.size());
    // The descriptor is non-blocking, so a read that finds nothing gives EAGAIN, and the loop just
    // polls again.
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    // End of file (n == 0) and any other read error end the connection.
    if (n <= 0) break;
    if (!instrument.receive(buffer.data(), static_cast<size_t>(n), port)) break;
  }
}

// std::list keeps each element at the same address while others are added and erased, and the
// thread relies on that because it holds a reference to its own Worker. done is the thread's last
// write, so a worker with done set can be joined without waiting long.
struct Worker {
  std::thread thread;
  std::atomic<bool> done{false};
};

// Starts `fd`'s thread; the thread closes it.
void startWorker(std::list<Worker>& workers, int fd, bool socket, const std::string& identity) {
  // The entry is added before the thread starts, so the lambda can capture a reference to it.
  Worker& worker = workers.emplace_back();
  try {
    // identity refers to options.identity in main. main joins every thread before it returns, so
    // that reference outlives all of them.
    worker.thread = std::thread([&worker, fd, socket, &identity] {
      serve(fd, socket, identity);
      close(fd);
      worker.done = true;
    });
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "visa-sim: no thread for a connection: %s\n", e.what());
    close(fd);
    // Nothing else has been added since emplace_back, so this removes exactly the entry made for
    // this connection. Its thread was never started, so it is not joinable and can be destroyed.
    workers.pop_back();
  }
}

// Runs only when the accept loop wakes up, so finished workers wait until the next connection or
// the stop before they are joined.
void reapFinished(std::list<Worker>& workers) {
  for (auto it = workers.begin(); it != workers.end();) {
    if (it->done) {
      it->thread.join();
      it = workers.erase(it);
    } else {
      ++it;
    }
  }
}

// The listening socket, or -1 with a message.
int listenOn(const Options& options, int* port) {
  // AF_UNSPEC lets --bind name an IPv4 address, an IPv6 address or a host. AI_NUMERICSERV fits the
  // service, which is always the decimal text made from the port.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(options.port);
  if (int rc = getaddrinfo(options.bind.c_str(), service.c_str(), &hints, &found)) {
    std::fprintf(stderr, "visa-sim: cannot resolve '%s': %s\n", options.bind.c_str(),
                 gai_strerror(rc));
    return -1;
  }
  int fd = -1;
  int lastError = 0;
  // Tries each result until one both binds and listens. lastError keeps the errno of the last
  // failure for the message.
  for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    // The listener is non-blocking, so an accept4 whose connection vanished after poll returns
    // EAGAIN instead of blocking the loop.
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      lastError = errno;
      continue;
    }
    int on = 1;
    // SO_REUSEADDR lets a restarted simulator bind the port while connections from a previous run
    // are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, 64) != 0) {
      lastError = errno;
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) {
    std::fprintf(stderr, "visa-sim: cannot listen on %s port %d: %s\n", options.bind.c_str(),
                 options.port, std::strerror(lastError));
    return -1;
  }
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  // With --port 0 this reads back the port the kernel chose; main prints it in the "listening on
  // port N" line.
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  *port = ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  return fd;
}

// Opens a pseudo-terminal in raw mode: its master end, and in *slave an open
// slave end that we keep, so that the master reads no hang-up between the
// programs that open and close the terminal.
int openTerminal(std::string* name, int* slave) {
  // grantpt, unlockpt and ptsname_r must all succeed before the slave path can be opened. Any
  // failure closes the master and returns -1.
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char path[128];
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
      ptsname_r(master, path, sizeof path) != 0) {
    std::fprintf(stderr, "visa-sim: no pseudo-terminal: %s\n", std::strerror(errno));
    if (master >= 0) close(master);
    return -1;
  }
  *slave = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios settings{};
  if (*slave < 0 || tcgetattr(*slave, &settings) != 0) {
    std::fprintf(stderr, "visa-sim: cannot open %s: %s\n", path, std::strerror(errno));
    if (*slave >= 0) close(*slave);
    close(master);
    return -1;
  }
  // No echo and no newline translation: the bytes are the messages.
  cfmakeraw(&settings);
  tcsetattr(*slave, TCSANOW, &settings);
  // The master is made non-blocking because FdPort::send and serve depend on getting EAGAIN from
  // it.
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  *name = path;
  return master;
}

}  // namespace

// Order matters here. Options come first, then --help, then the stop pipe before the handlers that
// write to it, then the listener and the terminal. The port lines are printed only after both are
// ready. Exit status is 2 for bad options, 1 for setup failures and 0 after a signal.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  Options options;
  std::string error;
  if (!parseOptions(args, &options, &error)) {
    std::fprintf(stderr, "visa-sim: %s\n%s", error.c_str(), usage().c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(usage().c_str(), stdout);
    return 0;
  }
  if (pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::perror("visa-sim: pipe");
    return 1;
  }
  // sa_flags stays zero, so there is no SA_RESTART, and blocked calls can return EINTR; every loop
  // treats EINTR as a retry.
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // The terminal is written with write(), which has no MSG_NOSIGNAL, so SIGPIPE is ignored for the
  // whole process.
  signal(SIGPIPE, SIG_IGN);

  int port = 0;
  int listener = listenOn(options, &port);
  if (listener < 0) return 1;
  std::string terminalName;
  int terminalSlave = -1;
  int terminal = -1;
  if (options.pty) {
    terminal = openTerminal(&terminalName, &terminalSlave);
    if (terminal < 0) {
      close(listener);
      return 1;
    }
  }
  std::printf("listening on port %d\n", port);
  if (terminal >= 0) std::printf("pty %s\n", terminalName.c_str());
  // When stdout is a pipe it is fully buffered. Flushing lets a reader get the port before any
  // connection is made.
  std::fflush(stdout);

  std::list<Worker> workers;
  if (terminal >= 0) startWorker(workers, terminal, false, options.identity);
  while (true) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
    // After an EINTR both revents are still zero, so the loop reaps finished workers and goes back
    // to poll.
    if (poll(fds, 2, -1) < 0 && errno != EINTR) {
      std::perror("visa-sim: poll");
      break;
    }
    if (fds[1].revents) break;
    reapFinished(workers);
    // Revents other than POLLIN, such as an error on the listener, skip accept.
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // For these resource errors the pending connection stays in the backlog. The 100 ms wait
      // keeps the loop from spinning and still ends at once on the stop pipe.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: give the open connections a moment to end.
        std::fprintf(stderr, "visa-sim: accept: %s\n", std::strerror(errno));
        pollfd stop = {stopPipe[0], POLLIN, 0};
        poll(&stop, 1, 100);
      }
      continue;
    }
    // Answers are small and awaited one at a time.
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    startWorker(workers, fd, true, options.identity);
  }
  close(listener);
  // Each thread's poll sees the stop pipe readable and returns, so these joins end. Every thread
  // closes its own descriptor, including the terminal's master.
  for (Worker& worker : workers) worker.thread.join();
  // The slave is closed only after the terminal's thread has ended.
  if (terminalSlave >= 0) close(terminalSlave);
  return 0;
}
