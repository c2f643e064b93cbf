// Request parsing and handling of the daemon, without the pipe, creating real
// objects in this run's private runtime directory.
#include "NkoServer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/object_client.h"
#include "platform/object_store.h"
#include "platform/win32.h"
#include "support/child_process.h"

namespace {

using cvvisad::NkoRequestText;
using cvvisad::NkoServer;
using cvvisad::PeerIdentity;

// Drives parseNkoRequest and NkoServer::handleRequest directly, with no pipe, so each test hands
// the server exactly the bytes a client would send. A global test environment installs an
// in-process object store before any test runs, so the objects the server creates can be opened
// here with OpenEventA and OpenMutexA. framed builds the little-endian length word and body, ask
// sends a correctly framed text, and handleOf reads the handle back out of the "<handle>,<error>"
// reply. The tests cover accepted and rejected texts, framing checks, creation with ownership by
// pid and uid, release of a dead creator's handles, and the per-user share.
std::string framed(const std::string& text, long long length = -1, bool nul = true) {
  std::string body = text;
  if (nul) body.push_back('\0');
  // A negative length means the true body size; any other value forges the length word. For "ab"
  // with its NUL, the body is 3 bytes and the word is 03 00 00 00.
  uint32_t n = static_cast<uint32_t>(length < 0 ? body.size() : length);
  std::string out(4, '\0');
  // Byte i holds bits 8i to 8i+7, so the low byte comes first: a length of 4096 becomes 00 10 00
  // 00.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(n >> (8 * i));
  return out + body;
}

std::string ask(NkoServer& server, const std::string& text, PeerIdentity peer) {
  std::string bytes = framed(text);
  return server.handleRequest(bytes.data(), bytes.size(), peer);
}

// Attributes follow the fixed order the parser demands. The name is inserted unescaped, so callers
// pass entities such as &amp; themselves.
std::string createEvent(const std::string& name, int manual = 1, int initial = 0) {
  return "<CreateEvent ProcId=\"1\" SecurityAttributes=\"1\" bManualReset=\"" +
         std::to_string(manual) + "\" bInitialState=\"" + std::to_string(initial) + "\" lpName=\"" +
         name + "\"/>";
}

std::string closeRequest(const std::string& handle) {
  return "<CloseHandle ProcId=\"1\" Handle=\"" + handle + "\"/>";
}

// Reads the digits before the first comma; std::stoll throws if the reply does not start with a
// number.
int64_t handleOf(const std::string& reply) { return std::stoll(reply.substr(0, reply.find(','))); }

// Uses the real pid and uid, so releaseOrphans sees this creator as alive.
PeerIdentity self() { return {static_cast<uint32_t>(getpid()), static_cast<uint32_t>(getuid())}; }

// The server's objects live in this process's store, as they do in cvvisad.
class InProcessObjects : public testing::Environment {
 public:
  void SetUp() override { cvplat::useInProcessObjectStore(&store_); }
  void TearDown() override { cvplat::useInProcessObjectStore(nullptr); }

 private:
  cvplat::ObjectStore store_;
};
// Registered during static initialisation, so the store is in place before the first test and
// removed after the last.
testing::Environment* const inProcessObjects =
    testing::AddGlobalTestEnvironment(new InProcessObjects);

// The parsed numbers start with ProcId and SecurityAttributes, so a CreateFileMapping fills all
// six slots and a CloseHandle fills two; entities in lpName come back unescaped.
TEST(NkoParse, AcceptsTheFiveFormats) {
  struct Case {
    std::string text;
    NkoRequestText::Kind kind;
    std::vector<int32_t> numbers;
    std::string name;
  } cases[] = {
      {createEvent("Global\\a&quot;b&amp;c&apos;d&lt;e&gt;"),
       NkoRequestText::Kind::CreateEvent,
       {1, 1, 1, 0},
       "Global\\a\"b&c'd<e>"},
      {"<CreateMutex ProcId=\"-5\" SecurityAttributes=\"0\" bInitialOwner=\"1\" lpName=\"m\"/>",
       NkoRequestText::Kind::CreateMutex,
       {-5, 0, 1},
       "m"},
      {"<CreateSemaphore ProcId=\"2\" SecurityAttributes=\"1\" lInitialCount=\"-2147483648\" "
       "lMaximumCount=\"2147483647\" lpName=\"s\"/>",
       NkoRequestText::Kind::CreateSemaphore,
       {2, 1, INT32_MIN, INT32_MAX},
       "s"},
      {"<CreateFileMapping ProcId=\"3\" hFile=\"-1\" SecurityAttributes=\"1\" flProtect=\"4\" "
       "dwMaximumSizeHigh=\"0\" dwMaximumSizeLow=\"4096\" lpName=\"f\"/>",
       NkoRequestText::Kind::CreateFileMapping,
       {3, -1, 1, 4, 0, 4096},
       "f"},
      {closeRequest("1234"), NkoRequestText::Kind::CloseHandle, {1, 1234}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    NkoRequestText parsed;
    // Preset to a nonzero value so the test proves that a successful parse writes 0.
    uint32_t error = 99;
    ASSERT_TRUE(cvvisad::parseNkoRequest(c.text, &parsed, &error));
    EXPECT_EQ(0u, error);
    EXPECT_EQ(c.kind, parsed.kind);
    EXPECT_EQ(c.numbers, std::vector<int32_t>(parsed.numbers, parsed.numbers + parsed.count));
    EXPECT_EQ(c.name, parsed.name);
  }
}

TEST(NkoParse, RejectsAnythingElse) {
  // A name of exactly kMaxEscapedName characters is accepted. In the cases below, 1024 is refused,
  // and 1019 characters plus "&amp;" is refused too: that is 1024 escaped characters but only 1020
  // unescaped, so the limit counts the escaped text.
  std::string longest(1023, 'n');
  ASSERT_TRUE([&] {
    NkoRequestText p;
    uint32_t e;
    return cvvisad::parseNkoRequest(createEvent(longest), &p, &e);
  }());
  struct Case {
    std::string text;
    uint32_t error;
  } cases[] = {
      {"", ERROR_INVALID_DATA},
      {"garbage", ERROR_INVALID_DATA},
      {"<CreateEvent/>", ERROR_INVALID_DATA},
      {"<CreateThread ProcId=\"1\"/>", ERROR_INVALID_DATA},
      {"<CreateEventX ProcId=\"1\" SecurityAttributes=\"1\" bManualReset=\"1\" bInitialState=\"0\" "
       "lpName=\"a\"/>",
       ERROR_INVALID_DATA},
      // attributes out of order, missing, extra, renamed
      {"<CreateMutex SecurityAttributes=\"0\" ProcId=\"1\" bInitialOwner=\"1\" lpName=\"m\"/>",
       ERROR_INVALID_DATA},
      {"<CreateMutex ProcId=\"1\" bInitialOwner=\"1\" lpName=\"m\"/>", ERROR_INVALID_DATA},
      {"<CreateMutex ProcId=\"1\" SecurityAttributes=\"0\" bInitialOwner=\"1\" lpName=\"m\" "
       "x=\"1\"/>",
       ERROR_INVALID_DATA},
      {"<CloseHandle ProcId=\"1\" handle=\"2\"/>", ERROR_INVALID_DATA},
      // numbers: empty, plus sign, spaces, hex, out of range
      {"<CloseHandle ProcId=\"\" Handle=\"2\"/>", ERROR_INVALID_DATA},
      {"<CloseHandle ProcId=\"+1\" Handle=\"2\"/>", ERROR_INVALID_DATA},
      {"<CloseHandle ProcId=\" 1\" Handle=\"2\"/>", ERROR_INVALID_DATA},
      {"<CloseHandle ProcId=\"0x1\" Handle=\"2\"/>", ERROR_INVALID_DATA},
      {"<CloseHandle ProcId=\"1\" Handle=\"2147483648\"/>", ERROR_INVALID_DATA},
      {"<CloseHandle ProcId=\"1\" Handle=\"-2147483649\"/>", ERROR_INVALID_DATA},
      {"<CloseHandle ProcId=\"1\" Handle=\"-\"/>", ERROR_INVALID_DATA},
      // framing of the element
      {"<CloseHandle ProcId=\"1\" Handle=\"2\">", ERROR_INVALID_DATA},
      {"<CloseHandle ProcId=\"1\" Handle=\"2\"/> ", ERROR_INVALID_DATA},
      {"<CloseHandle  ProcId=\"1\" Handle=\"2\"/>", ERROR_INVALID_DATA},
      {"<CloseHandle ProcId=\"1\" Handle=\"2", ERROR_INVALID_DATA},
      // names: empty, too long escaped, raw or unknown entities
      {createEvent(""), ERROR_INVALID_NAME},
      {createEvent(longest + "n"), ERROR_INVALID_NAME},
      {createEvent(std::string(1019, 'n') + "&amp;"), ERROR_INVALID_NAME},
      {createEvent("a&b"), ERROR_INVALID_DATA},
      {createEvent("a&#34;b"), ERROR_INVALID_DATA},
      {createEvent("a<b"), ERROR_INVALID_DATA},
      {createEvent("a'b"), ERROR_INVALID_DATA},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    NkoRequestText parsed;
    uint32_t error = 0;
    EXPECT_FALSE(cvvisad::parseNkoRequest(c.text, &parsed, &error));
    EXPECT_EQ(c.error, error);
  }
}

// Each malformed frame gets the same reply and leaves nothing held. The oversized body is 3001
// bytes, which is past kMaxRequest.
TEST(NkoServerRequests, FramingMustMatchTheLengthWord) {
  NkoServer server;
  std::string good = createEvent("Global\\framing");
  struct Case {
    std::string bytes;
    const char* what;
  } cases[] = {
      {"", "nothing"},
      {std::string("\x05\x00\x00", 3), "short length word"},
      {framed(good, good.size()), "length misses the NUL"},
      {framed(good, good.size() + 2), "length beyond the bytes"},
      {framed(good, -1, false), "no NUL"},
      {framed(good + std::string(1, '\0') + "x"), "text after the NUL"},
      {framed(std::string(3000, 'x')), "oversized"},
      {framed("", 0, false), "zero length"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ("0,13", server.handleRequest(c.bytes.data(), c.bytes.size(), self())) << c.what;
  }
  EXPECT_EQ(0u, server.heldCount());
  std::string bytes = framed(good);
  std::string reply = server.handleRequest(bytes.data(), bytes.size(), self());
  // The same text framed correctly succeeds, so the refusals above came from the framing alone.
  EXPECT_GT(handleOf(reply), 0) << reply;
}

TEST(NkoServerRequests, CreateReportsExistingAndHoldsUntilClose) {
  NkoServer server;
  // The pid in the name keeps concurrent test runs from sharing an object.
  std::string name = "Global\\srv_" + std::to_string(getpid());
  std::string first = ask(server, createEvent(name), self());
  ASSERT_GT(handleOf(first), 0) << first;
  EXPECT_EQ(",0", first.substr(first.find(',')));
  // A create of a name that already exists still gets its own fresh handle, but its reply carries
  // a nonzero error instead of 0.
  std::string second = ask(server, createEvent(name), self());
  ASSERT_GT(handleOf(second), 0) << second;
  EXPECT_EQ(",183", second.substr(second.find(',')));
  EXPECT_NE(handleOf(first), handleOf(second));
  EXPECT_EQ(2u, server.heldCount());

  // The server's handle keeps the object, open to everyone.
  HANDLE mine = OpenEventA(EVENT_ALL_ACCESS, FALSE, name.c_str());
  // Opening from outside the server shows that the held handle keeps the object alive and that the
  // open security descriptor lets another opener in.
  ASSERT_NE(nullptr, mine);
  CloseHandle(mine);

  PeerIdentity otherPid = self();
  otherPid.pid += 1;
  PeerIdentity otherUid = self();
  otherUid.uid += 1;
  std::string h = std::to_string(handleOf(first));
  // A close is refused when the pid or the uid differs from the creator's, or when the handle is
  // unknown; all three get the same reply.
  EXPECT_EQ("0,5", ask(server, closeRequest(h), otherPid));
  EXPECT_EQ("0,5", ask(server, closeRequest(h), otherUid));
  EXPECT_EQ("0,5", ask(server, closeRequest("999996"), self()));
  EXPECT_EQ("1,0", ask(server, closeRequest(h), self()));
  // The first close removes the entry, so repeating it is refused like an unknown handle.
  EXPECT_EQ("0,5", ask(server, closeRequest(h), self())) << "closed once only";
  EXPECT_EQ("1,0", ask(server, closeRequest(std::to_string(handleOf(second))), self()));
  EXPECT_EQ(0u, server.heldCount());
  // Once both server handles and the test's own handle are closed, the name no longer resolves.
  EXPECT_EQ(nullptr, OpenEventA(EVENT_ALL_ACCESS, FALSE, name.c_str()));
}

// The two false cases are refusals: an initial count of 4 above a maximum of 3, and a mapping
// whose hFile is not -1.
TEST(NkoServerRequests, EveryKindIsCreated) {
  NkoServer server;
  std::string tag = std::to_string(getpid());
  struct Case {
    std::string request;
    bool created;
  } cases[] = {
      {"<CreateMutex ProcId=\"1\" SecurityAttributes=\"1\" bInitialOwner=\"1\" lpName=\"Global\\m" +
           tag + "\"/>",
       true},
      {"<CreateSemaphore ProcId=\"1\" SecurityAttributes=\"1\" lInitialCount=\"1\" "
       "lMaximumCount=\"3\" lpName=\"Global\\s" +
           tag + "\"/>",
       true},
      {"<CreateSemaphore ProcId=\"1\" SecurityAttributes=\"1\" lInitialCount=\"4\" "
       "lMaximumCount=\"3\" lpName=\"Global\\bad" +
           tag + "\"/>",
       false},
      {"<CreateFileMapping ProcId=\"1\" hFile=\"-1\" SecurityAttributes=\"1\" flProtect=\"4\" "
       "dwMaximumSizeHigh=\"0\" dwMaximumSizeLow=\"8192\" lpName=\"Global\\f" +
           tag + "\"/>",
       true},
      {"<CreateFileMapping ProcId=\"1\" hFile=\"3\" SecurityAttributes=\"1\" flProtect=\"4\" "
       "dwMaximumSizeHigh=\"0\" dwMaximumSizeLow=\"8192\" lpName=\"Global\\g" +
           tag + "\"/>",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    std::string reply = ask(server, c.request, self());
    if (c.created) {
      EXPECT_GT(handleOf(reply), 0) << reply;
    } else {
      EXPECT_EQ(0, handleOf(reply));
      EXPECT_NE("0", reply.substr(reply.find(',') + 1)) << "a refusal carries an error";
    }
  }
  // The mutex is free: the daemon's thread never owns what a client will take.
  HANDLE m = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, ("Global\\m" + tag).c_str());
  ASSERT_NE(nullptr, m);
  // A zero-timeout wait from a new thread succeeds only if no thread owns the mutex, even though
  // the request asked for bInitialOwner=1.
  std::thread([&] {
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(m, 0));
    ReleaseMutex(m);
  }).join();
  CloseHandle(m);
}

// The child exits at once, so its pid names a finished process.
CVTEST_CHILD(quit) { return 0; }

TEST(NkoServerRequests, HandlesOfDeadCreatorsAreReleased) {
  NkoServer server;
  pid_t child = cvtest::spawnChild("quit");
  // Waiting for the child means its process is gone before it is used as a creator.
  ASSERT_EQ(0, cvtest::waitChild(child));
  PeerIdentity dead{static_cast<uint32_t>(child), static_cast<uint32_t>(getuid())};
  std::string name = "Global\\orphan_" + std::to_string(getpid());
  ASSERT_GT(handleOf(ask(server, createEvent(name), dead)), 0);
  ASSERT_GT(handleOf(ask(server, createEvent(name + "_live"), self())), 0);
  // Only the dead pid's handle is released; the live creator's object is kept.
  EXPECT_EQ(1, server.releaseOrphans());
  EXPECT_EQ(1u, server.heldCount());
  EXPECT_EQ(nullptr, OpenEventA(EVENT_ALL_ACCESS, FALSE, name.c_str()));
  HANDLE live = OpenEventA(EVENT_ALL_ACCESS, FALSE, (name + "_live").c_str());
  EXPECT_NE(nullptr, live);
  if (live) CloseHandle(live);
}

// Each user other than root has a share of handles awaiting close requests;
// whatever releases a handle (close, dead creator) gives it back.
TEST(NkoServerRequests, CreatesBeyondAUsersShareAreRefused) {
  // A share of 2 handles per user other than root.
  NkoServer server(2);
  pid_t child = cvtest::spawnChild("quit");
  ASSERT_EQ(0, cvtest::waitChild(child));
  // Both identities belong to uid 61001, one with a live pid and one with a dead pid.
  PeerIdentity mallory{static_cast<uint32_t>(getpid()), 61001};
  PeerIdentity malloryDead{static_cast<uint32_t>(child), 61001};
  PeerIdentity alice{static_cast<uint32_t>(getpid()), 61002};
  PeerIdentity root{static_cast<uint32_t>(getpid()), 0};
  std::string base = "Global\\share_" + std::to_string(getpid()) + "_";
  int n = 0;
  auto create = [&](const PeerIdentity& peer) {
    return ask(server, createEvent(base + std::to_string(++n)), peer);
  };
  std::string kept = create(mallory);
  ASSERT_GT(handleOf(kept), 0) << kept;
  ASSERT_GT(handleOf(create(malloryDead)), 0);
  // The user already holds 2 handles across two processes, so a third create is refused whichever
  // pid asks.
  EXPECT_EQ("0,1816", create(mallory));
  EXPECT_EQ("0,1816", create(malloryDead)) << "the share is the user's, not the process's";
  EXPECT_EQ(2u, server.heldBy(61001));
  // Another uid has its own full share.
  for (int i = 0; i < 2; ++i) EXPECT_GT(handleOf(create(alice)), 0);
  // uid 0 creates three times, past the share of 2, and is never refused.
  for (int i = 0; i < 3; ++i) EXPECT_GT(handleOf(create(root)), 0) << "root has no share";

  // Trace for uid 61001: the close brings its count from 2 to 1, and the create that follows
  // brings it back to 2.
  EXPECT_EQ("1,0", ask(server, closeRequest(std::to_string(handleOf(kept))), mallory));
  EXPECT_EQ(1u, server.heldBy(61001));
  EXPECT_GT(handleOf(create(mallory)), 0);
  // Releasing the dead pid's handle brings the count from 2 to 1, which leaves room for exactly
  // one more create before the next refusal.
  EXPECT_EQ(1, server.releaseOrphans());
  EXPECT_EQ(1u, server.heldBy(61001));
  EXPECT_GT(handleOf(create(mallory)), 0);
  EXPECT_EQ("0,1816", create(mallory));
  // closeAll drops every user's count, root's included.
  server.closeAll();
  EXPECT_EQ(0u, server.heldBy(61001));
  EXPECT_EQ(0u, server.heldBy(0));
}

}  // namespace
