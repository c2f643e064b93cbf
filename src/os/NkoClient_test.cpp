// The named-object client against a fake server: a thread that serves the
// pipe with canned replies and records what it was asked.
#include "os/NkoClient.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "os/Log.h"
#include "platform/object_client.h"
#include "platform/object_store.h"
#include "platform/win32.h"
#include "support/child_process.h"
#include "support/daemon_fixture.h"

namespace {

// The pipe the client opens. Each fake server creates it here as its single instance.
constexpr const char* kPipe = "\\\\.\\pipe\\CorvaneOrsaNkoPipe_20070208";

// No cvvisad here, only fake pipe servers: the objects they "create" are
// made and opened in this process (children included).
const bool objectsInProcess = [] {
  cvplat::useInProcessObjectStore(new cvplat::ObjectStore);
  return true;
}();

// Serves one request per connection on its own thread and records each request text in order. The
// destructor wakes the thread and joins it.
class FakeServer {
 public:
  // `replyFor(n, text)`: the reply to the n-th request (from 0).
  explicit FakeServer(std::function<std::string(int, const std::string&)> replyFor)
      : replyFor_(std::move(replyFor)) {
    // Allows at most one instance, so only one FakeServer can listen at a time, and its pipe stays
    // in message mode.
    pipe_ = CreateNamedPipeA(kPipe, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE,
                             1, 4096, 4096, 0, nullptr);
    // Without a pipe no thread runs, and listening() reports false.
    if (pipe_ != INVALID_HANDLE_VALUE) thread_ = std::thread([this] { serve(); });
  }
  explicit FakeServer(std::string reply)
      : FakeServer([reply](int, const std::string&) { return reply; }) {}
  ~FakeServer() {
    stop_ = true;
    if (thread_.joinable()) {
      // serve() may be blocked in ConnectNamedPipe. A dummy client connection wakes it, and
      // serve() then sees stop_ and leaves the loop.
      HANDLE wake =
          CreateFileA(kPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      if (wake != INVALID_HANDLE_VALUE) CloseHandle(wake);
      thread_.join();
    }
    if (pipe_ != INVALID_HANDLE_VALUE) CloseHandle(pipe_);
  }
  bool listening() const { return pipe_ != INVALID_HANDLE_VALUE; }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    // ERROR_PIPE_CONNECTED means a client connected before ConnectNamedPipe was called, which
    // still counts as a connection.
    while (ConnectNamedPipe(pipe_, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) {
      if (stop_) break;
      unsigned char word[4];
      char text[4096] = {};
      DWORD n = 0, m = 0;
      // Each request arrives as two messages: a 4-byte length word, then the text with its NUL.
      if (ReadFile(pipe_, word, 4, &n, nullptr) &&
          ReadFile(pipe_, text, sizeof text, &m, nullptr)) {
        // The word is little-endian. For example, bytes {38, 0, 0, 0} decode to 38 for a
        // 37-character request plus its NUL.
        uint32_t length = word[0] | word[1] << 8 | word[2] << 16 | uint32_t(word[3]) << 24;
        // The recorded text leaves out the trailing NUL.
        std::string request(text, m > 0 ? m - 1 : 0);
        int index;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          // The length word counts the text and its NUL, and the NUL is there.
          if (length != m || m == 0 || text[m - 1] != 0) request = "<bad framing>";
          requests_.push_back(request);
          index = static_cast<int>(requests_.size()) - 1;
        }
        // Called outside the lock, so a reply function that calls requests() cannot deadlock.
        std::string reply = replyFor_(index, request);
        uint32_t r = static_cast<uint32_t>(reply.size());
        // The reply is framed the same way but sent without a NUL, so its length word is exactly
        // reply.size().
        unsigned char replyWord[4] = {
            static_cast<unsigned char>(r), static_cast<unsigned char>(r >> 8),
            static_cast<unsigned char>(r >> 16), static_cast<unsigned char>(r >> 24)};
        WriteFile(pipe_, replyWord, 4, &n, nullptr);
        WriteFile(pipe_, reply.data(), r, &n, nullptr);
      }
      // Ends the connection so the next request can connect. This matches the client's one
      // connection per request.
      DisconnectNamedPipe(pipe_);
    }
  }

  std::function<std::string(int, const std::string&)> replyFor_;
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

std::string pid() { return std::to_string(GetCurrentProcessId()); }

// The counter keeps names apart within one process, and the pid keeps them apart across child
// processes that share the object store.
std::string uniqueName(const char* base) {
  static std::atomic<int> n{0};
  return std::string(base) + "_" + pid() + "_" + std::to_string(++n);
}

// The first request of this process (no server yet) uses up the start-up
// retries here, so that the tests below see later requests: one attempt each.
class ClientEnvironment : public testing::Environment {
 public:
  // The runtime directory ends up owned by this user and not writable by group or others, which
  // the client requires. The pipe directory is world-writable with the sticky bit.
  void SetUp() override {
    // The fake servers stand in for cvvisad, whose directories these are.
    std::string runtime = getenv("CVVISA_RUNTIME_DIR");
    ASSERT_TRUE(mkdir(runtime.c_str(), 0700) == 0 || errno == EEXIST);
    ASSERT_EQ(0, chmod(runtime.c_str(), 0755));
    ASSERT_TRUE(mkdir((runtime + "/pipe").c_str(), 0700) == 0 || errno == EEXIST);
    ASSERT_EQ(0, chmod((runtime + "/pipe").c_str(), 01777));
    // Makes the pauses of the warm-up's ten failed attempts nearly instant.
    NkoSetRetryDelayForTesting(1);
    // No server exists yet, so this first request spends the start-up retries, and every later
    // request in the process makes a single attempt.
    NkoCloseHandle(NkoCreateEvent(nullptr, 0, 0, "Global\\warm-up"));
  }
};
testing::Environment* const environment = testing::AddGlobalTestEnvironment(new ClientEnvironment);

TEST(NkoEscapeName, EntitiesAndTheLengthLimit) {
  struct Case {
    std::string name;
    std::string escaped;
  } cases[] = {
      {"plain\\Name", "plain\\Name"},
      {"a\"b", "a&quot;b"},
      {"a&b", "a&amp;b"},
      {"a'b", "a&apos;b"},
      {"<a>", "&lt;a&gt;"},
      {std::string(1023, 'x'), std::string(1023, 'x')},
      {std::string(1100, 'x'), std::string(1023, 'x')},
      // An entity that does not fit whole is dropped with the rest.
      {std::string(1020, 'x') + "\"tail", std::string(1020, 'x')},
      {std::string(1017, 'x') + "\"tail", std::string(1017, 'x') + "&quot;"},
  };
  for (const auto& c : cases) {
    char out[1024];
    NkoEscapeName(c.name.c_str(), out);
    EXPECT_EQ(c.escaped, out) << c.name.substr(0, 20);
    // The uncut length tells whether the name went whole.
    size_t whole = NkoEscapedLength(c.name.c_str());
    // When the uncut length is at most 1023 it equals the escaped output; when it is longer, the
    // output was cut.
    EXPECT_EQ(whole <= 1023, whole == c.escaped.size()) << c.name.substr(0, 20);
  }
  // The six plain letters count 6; the five entities count 6, 5, 6, 4 and 4, for 31 in all.
  EXPECT_EQ(NkoEscapedLength("a\"b&c'd<e>f"), 6u + 6 + 5 + 6 + 4 + 4);
}

TEST(NkoIsValid, RejectsNullAllOnesAndEmptyHandles) {
  NkoHandleContainer zero;
  NkoHandleContainer minusOne;
  minusOne.handle = INVALID_HANDLE_VALUE;
  NkoHandleContainer good;
  // Value 4 is never opened or closed; it only has to look valid.
  good.handle = reinterpret_cast<void*>(4);
  EXPECT_FALSE(NkoIsValid(nullptr));
  EXPECT_FALSE(NkoIsValid(reinterpret_cast<NkoHandleContainer*>(~uintptr_t{0})));
  EXPECT_FALSE(NkoIsValid(NkoInvalidContainer()));
  EXPECT_FALSE(NkoIsValid(&zero));
  EXPECT_FALSE(NkoIsValid(&minusOne));
  EXPECT_TRUE(NkoIsValid(&good));
  EXPECT_EQ(0, NkoCloseHandle(nullptr));
  EXPECT_EQ(0, NkoCloseHandle(NkoInvalidContainer()));
}

// Each create request carries exactly the caller's arguments.
TEST(NkoRequests, EveryKindIsFormattedAsTheServerExpects) {
  // A leading 0 refuses the creation, and error 2 is what the test expects as
  // ERROR_FILE_NOT_FOUND.
  FakeServer server("0,2");
  ASSERT_TRUE(server.listening());
  // A non-null sa is sent as SecurityAttributes="1" and a null one as "0".
  SECURITY_ATTRIBUTES sa{};
  struct Case {
    std::function<NkoHandleContainer*()> create;
    std::string request;
  } cases[] = {
      {[&] { return NkoCreateEvent(&sa, 1, 0, "Global\\e"); },
       "<CreateEvent ProcId=\"" + pid() +
           "\" SecurityAttributes=\"1\" bManualReset=\"1\" bInitialState=\"0\" "
           "lpName=\"Global\\e\"/>"},
      {[&] { return NkoCreateMutex(nullptr, 1, "Global\\m"); },
       "<CreateMutex ProcId=\"" + pid() +
           "\" SecurityAttributes=\"0\" bInitialOwner=\"1\" lpName=\"Global\\m\"/>"},
      {[&] { return NkoCreateSemaphore(&sa, 2, 5, "Global\\s"); },
       "<CreateSemaphore ProcId=\"" + pid() +
           "\" SecurityAttributes=\"1\" lInitialCount=\"2\" lMaximumCount=\"5\" "
           "lpName=\"Global\\s\"/>"},
      {[&] {
         // As the expected text shows, INVALID_HANDLE_VALUE is sent as hFile="-1" and
         // PAGE_READWRITE as flProtect="4".
         return NkoCreateFileMapping(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, 65536,
                                     "Global\\f");
       },
       "<CreateFileMapping ProcId=\"" + pid() +
           "\" hFile=\"-1\" SecurityAttributes=\"1\" flProtect=\"4\" dwMaximumSizeHigh=\"0\" "
           "dwMaximumSizeLow=\"65536\" lpName=\"Global\\f\"/>"},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    SetLastError(0);
    EXPECT_EQ(NkoInvalidContainer(), c.create());
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError()) << "the server's error reaches the caller";
    auto requests = server.requests();
    // A refused creation has no server handle to release, so no CloseHandle follows it.
    ASSERT_EQ(seen + 1, requests.size()) << "a refused creation sends nothing more";
    EXPECT_EQ(c.request, requests.back());
    seen = requests.size();
  }
}

TEST(NkoRequests, ServerHandleAndExistingObject) {
  // The quote and ampersand check that lpName is escaped.
  std::string name = "Global\\q\"uote&" + uniqueName("ev");
  // The object the server "created": the client opens it by name.
  HANDLE existing = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
  ASSERT_NE(nullptr, existing);
  // Server handle 1234 with error 183, ERROR_ALREADY_EXISTS, which the caller must see.
  FakeServer server("1234,183");
  ASSERT_TRUE(server.listening());
  SetLastError(0);
  NkoHandleContainer* c = NkoCreateEvent(nullptr, 1, 0, name.c_str());
  ASSERT_TRUE(NkoIsValid(c));
  EXPECT_EQ(ERROR_ALREADY_EXISTS, GetLastError());
  // Once the server's handle has been released, the container no longer carries it.
  EXPECT_EQ(0, c->serverHandle);
  auto requests = server.requests();
  ASSERT_EQ(2u, requests.size());
  EXPECT_NE(std::string::npos, requests[0].find("lpName=\"Global\\q&quot;uote&amp;ev_"));
  EXPECT_EQ("<CloseHandle ProcId=\"" + pid() + "\" Handle=\"1234\"/>", requests[1]);
  // The client's handle is its own: the object is shared with `existing`.
  EXPECT_TRUE(SetEvent(c->handle));
  // Setting the event through the client's own handle signals the event behind existing.
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(existing, 0));
  EXPECT_NE(0, NkoCloseHandle(c));
  CloseHandle(existing);
}

TEST(NkoRequests, RefusalCarriesTheServersError) {
  FakeServer server("0,5");
  SetLastError(0);
  EXPECT_EQ(NkoInvalidContainer(), NkoCreateMutex(nullptr, 0, "Global\\refused"));
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
  // A single request: the warm-up already used up the retries, so a refusal is not repeated.
  EXPECT_EQ(1u, server.requests().size());
}

TEST(NkoRequests, FailedOpenStillReleasesTheServerHandle) {
  // The reply claims handle 77, but no object by that name exists, so the client's open fails and
  // only then is handle 77 released.
  FakeServer server("77,0");
  EXPECT_EQ(NkoInvalidContainer(), NkoCreateEvent(nullptr, 0, 0, "Global\\never-created"));
  auto requests = server.requests();
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ("<CloseHandle ProcId=\"" + pid() + "\" Handle=\"77\"/>", requests[1]);
}

TEST(NkoRequests, OnlyGlobalNamesGoToTheServer) {
  FakeServer server("0,5");
  // The prefix match ignores case.
  for (const char* name : {"gLoBaL\\mixed", "GLOBAL\\upper"}) {
    size_t before = server.requests().size();
    EXPECT_EQ(NkoInvalidContainer(), NkoCreateEvent(nullptr, 0, 0, name));
    EXPECT_EQ(before + 1, server.requests().size()) << name;
  }
  std::string local = "Local\\" + uniqueName("l");
  std::string bare = uniqueName("bare");
  // Without the backslash, "Globalx" does not count as the global prefix.
  std::string almost = "Globalx" + uniqueName("g");
  for (const char* name : {local.c_str(), bare.c_str(), almost.c_str(), (const char*)nullptr}) {
    NkoHandleContainer* c = NkoCreateEvent(nullptr, 0, 0, name);
    EXPECT_TRUE(NkoIsValid(c)) << (name ? name : "(unnamed)");
    EXPECT_NE(0, NkoCloseHandle(c));
  }
  // Only the two mixed-case global names from the first loop reached the pipe.
  EXPECT_EQ(2u, server.requests().size()) << "local and unnamed objects never touch the pipe";
}

TEST(NkoServerCommunicate, LongReplyIsCutAndStillParsed) {
  // Longer than the 4096-byte reply buffer.
  FakeServer server("12,5" + std::string(6000, ' '));
  SetLastError(0);
  EXPECT_EQ(12, NkoServerCommunicate("<CloseHandle ProcId=\"1\" Handle=\"1\"/>"));
  EXPECT_EQ(5u, GetLastError());
}

// Anyone may serve a pipe name; the client asks only the runtime directory's
// owner, in a directory nobody else may write, and tells another server nothing.
TEST(NkoServerCommunicate, OnlyTheRuntimeDirectorysOwnerIsAsked) {
  // Only root can hand the directory to another user.
  if (geteuid() != 0) GTEST_SKIP() << "changes the owner of the runtime directory";
  std::string runtime = getenv("CVVISA_RUNTIME_DIR");
  struct stat saved;
  ASSERT_EQ(0, stat(runtime.c_str(), &saved));
  FakeServer server("7,0");
  ASSERT_TRUE(server.listening());
  struct Case {
    const char* label;
    uid_t owner;
    mode_t mode;
    bool asked;
  } cases[] = {
      {"the server's user owns it", geteuid(), 0755, true},
      {"another user owns it", 61001, 0755, false},
      {"others may write it", geteuid(), 0777, false},
      {"its group may write it", geteuid(), 0775, false},
  };
  const char* refused = "NkoServerCommunicate: refused the pipe server";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A gid of -1 leaves the group unchanged.
    ASSERT_EQ(0, chown(runtime.c_str(), c.owner, static_cast<gid_t>(-1)));
    ASSERT_EQ(0, chmod(runtime.c_str(), c.mode));
    size_t asked = server.requests().size();
    int logged = cvtest::eventLogCount(refused);
    SetLastError(0);
    int result = NkoServerCommunicate("<CloseHandle ProcId=\"1\" Handle=\"1\"/>");
    DWORD error = GetLastError();
    // The owner and mode are restored before any check, so a failed expectation does not leave
    // later tests with a foreign directory.
    ASSERT_EQ(0, chown(runtime.c_str(), saved.st_uid, saved.st_gid));
    ASSERT_EQ(0, chmod(runtime.c_str(), saved.st_mode & 07777));
    if (c.asked) {
      EXPECT_EQ(7, result);
      EXPECT_EQ(asked + 1, server.requests().size());
    } else {
      EXPECT_EQ(0, result);
      EXPECT_EQ(ERROR_ACCESS_DENIED, error);
      EXPECT_EQ(asked, server.requests().size()) << "the server was told nothing";
      EXPECT_EQ(logged + 1, cvtest::eventLogCount(refused));
    }
  }
}

TEST(NkoCloseHandle, ReleasesAPendingServerHandle) {
  FakeServer server("1,0");
  // Heap-allocated because NkoCloseHandle frees the container.
  auto* c = new NkoHandleContainer;
  c->handle = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  c->serverHandle = 55;
  EXPECT_NE(0, NkoCloseHandle(c));
  auto requests = server.requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("<CloseHandle ProcId=\"" + pid() + "\" Handle=\"55\"/>", requests[0]);
}

constexpr const char* kQuit =
    "Failed to establish communications with NkoServer.  Quitting after 10 tries.";
constexpr const char* kOpenFailed = "could not open pipe";

// First request with no server: ten attempts, one message; the next: one
// attempt, no message.
CVTEST_CHILD(startupWithoutServer) {
  NkoSetRetryDelayForTesting(1);
  int quit = cvtest::eventLogCount(kQuit);
  int open = cvtest::eventLogCount(kOpenFailed);
  // The first request of this child finds no server: ten attempts and one quit message.
  CHILD_CHECK(NkoCreateEvent(nullptr, 0, 0, "Global\\nobody") == NkoInvalidContainer());
  CHILD_CHECK(cvtest::eventLogCount(kQuit) == quit + 1);
  // The second request makes one attempt and adds no message. Neither request logs kOpenFailed.
  CHILD_CHECK(NkoCreateEvent(nullptr, 0, 0, "Global\\nobody") == NkoInvalidContainer());
  CHILD_CHECK(cvtest::eventLogCount(kQuit) == quit + 1);
  CHILD_CHECK(cvtest::eventLogCount(kOpenFailed) == open);
  return 0;
}

// A server that refuses everything: the first request tries ten times.
CVTEST_CHILD(startupAttemptCount) {
  NkoSetRetryDelayForTesting(1);
  FakeServer server("0,2");
  CHILD_CHECK(server.listening());
  // Every refused attempt reaches the server, so the first request leaves ten recorded requests
  // and the second adds one.
  CHILD_CHECK(NkoCreateEvent(nullptr, 0, 0, "Global\\refused") == NkoInvalidContainer());
  CHILD_CHECK(server.requests().size() == 10);
  CHILD_CHECK(NkoCreateEvent(nullptr, 0, 0, "Global\\refused") == NkoInvalidContainer());
  CHILD_CHECK(server.requests().size() == 11);
  return 0;
}

// A server that answers on the third attempt: success, and one message saying so.
CVTEST_CHILD(startupEstablishedLate) {
  NkoSetRetryDelayForTesting(1);
  std::string name = "Global\\late_" + pid();
  // The pre-created event gives the client something to open by name once the server accepts.
  HANDLE existing = CreateEventA(nullptr, FALSE, FALSE, name.c_str());
  CHILD_CHECK(existing != nullptr);
  // Refuses requests 0 and 1 and answers handle 9 on request 2. Request 3 is the CloseHandle for
  // 9.
  FakeServer server([](int n, const std::string&) { return n < 2 ? "0,2" : "9,0"; });
  const char* established = "NkoServer communications established in 3 tries.";
  int before = cvtest::eventLogCount(established);
  NkoHandleContainer* c = NkoCreateEvent(nullptr, 0, 0, name.c_str());
  CHILD_CHECK(NkoIsValid(c));
  CHILD_CHECK(cvtest::eventLogCount(established) == before + 1);
  CHILD_CHECK(server.requests().size() == 4);  // three creates, one close
  NkoCloseHandle(c);
  CloseHandle(existing);
  return 0;
}

// A server that never answers: args[0] "backlog" leaves the connection
// unaccepted, as a stopped cvvisad does; "word" accepts, reads the request and
// sends only the reply's length word. Either way the exchange ends at the
// bound: 0, and a timed-out read of the length word is logged.
CVTEST_CHILD(silentServer) {
  NkoSetReplyTimeoutForTesting(200);
  bool sendWord = args.at(0) == "word";
  // In backlog mode nobody ever calls ConnectNamedPipe on this pipe, so the client's exchange gets
  // no reply.
  HANDLE pipe =
      CreateNamedPipeA(kPipe, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1,
                       4096, 4096, 0, nullptr);
  CHILD_CHECK(pipe != INVALID_HANDLE_VALUE);
  std::thread server;
  if (sendWord) {
    // Reads the length word and the text, sends a word promising 10 bytes that never come, and
    // then blocks until the client leaves.
    server = std::thread([pipe] {
      char request[4096];
      DWORD n = 0;
      if (!ConnectNamedPipe(pipe, nullptr)) return;
      ReadFile(pipe, request, sizeof request, &n, nullptr);
      ReadFile(pipe, request, sizeof request, &n, nullptr);
      unsigned char word[4] = {10, 0, 0, 0};
      WriteFile(pipe, word, sizeof word, &n, nullptr);
      // Holds the connection open without the text until the client leaves.
      ReadFile(pipe, request, sizeof request, &n, nullptr);
    });
  }
  const char* timedOut = "NkoServerCommunicate: ReadFile failed.  lastError=1460";
  int before = cvtest::eventLogCount(timedOut);
  CHILD_CHECK(NkoServerCommunicate("<CloseHandle ProcId=\"1\" Handle=\"1\"/>") == 0);
  // In word mode the length word does arrive, so its timed-out read is not logged.
  CHILD_CHECK(cvtest::eventLogCount(timedOut) == before + (sendWord ? 0 : 1));
  // Joined only after the client has given up and closed its end, which ends the thread's last
  // read.
  if (server.joinable()) server.join();
  CloseHandle(pipe);
  return 0;
}

// The first request of a process to a server that takes it and never
// answers: one bounded attempt, not ten, and the failure is logged once.
CVTEST_CHILD(startupSilentServer) {
  NkoSetReplyTimeoutForTesting(200);
  NkoSetRetryDelayForTesting(1);
  HANDLE pipe =
      CreateNamedPipeA(kPipe, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1,
                       4096, 4096, 0, nullptr);
  CHILD_CHECK(pipe != INVALID_HANDLE_VALUE);
  const char* timedOut = "NkoServerCommunicate: ReadFile failed.  lastError=1460";
  int before = cvtest::eventLogCount(timedOut);
  const char* quitAtOnce = "Failed to establish communications with NkoServer.  Quitting after 1 tries.";
  int quit = cvtest::eventLogCount(quitAtOnce);
  // A timed-out exchange is not retried, even on the first request of a process: one attempt and a
  // quit message counting 1.
  CHILD_CHECK(NkoCreateEvent(nullptr, 0, 0, "Global\\silent") == NkoInvalidContainer());
  CHILD_CHECK(cvtest::eventLogCount(timedOut) == before + 1);
  CHILD_CHECK(cvtest::eventLogCount(quitAtOnce) == quit + 1);
  CloseHandle(pipe);
  return 0;
}

TEST(NkoServerCommunicate, AServerThatNeverAnswersFailsTheRequestAtTheBound) {
  for (const char* mode : {"backlog", "word"}) {
    SCOPED_TRACE(mode);
    // Each mode runs in a fresh child process, so every child's first request follows the start-up
    // rules again.
    EXPECT_EQ(0, cvtest::waitChild(cvtest::spawnChild("silentServer", {mode}), 30000));
  }
}

TEST(NkoStartup, RetryRulesForTheFirstRequestOfAProcess) {
  for (const char* role :
       {"startupWithoutServer", "startupAttemptCount", "startupEstablishedLate",
        "startupSilentServer"}) {
    SCOPED_TRACE(role);
    // A separate child for each role, because only the first request of a process gets the retry
    // rule.
    EXPECT_EQ(0, cvtest::waitChild(cvtest::spawnChild(role), 60000));
  }
}

}  // namespace
