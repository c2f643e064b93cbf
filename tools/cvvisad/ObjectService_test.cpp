// cvvisad's object socket with real clients: quotas of other users, clients
// that say nothing, send garbage or never read, and idle connections. Each
// test starts a private daemon with the limits it needs.
#include "ObjectService.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/object_client.h"
#include "platform/win32.h"
#include "support/child_process.h"
#include "support/daemon_fixture.h"
#include "support/object_socket.h"

namespace {

using cvtest::ObjectSocket;
using Op = ObjectSocket::Op;
using Kind = ObjectSocket::Kind;

constexpr uint32_t kNoReply = 0xFFFFFFFF;

std::string uniqueName(const std::string& tag) {
  static int serial = 0;
  return "Global\\ost." + tag + "." + std::to_string(getpid()) + "." + std::to_string(++serial);
}

// A daemon started with the given environment and options (the limits),
// stopped at the end.
class Daemon {
 public:
  using Setting = std::pair<const char*, std::string>;
  explicit Daemon(std::vector<Setting> environment = {}, std::vector<std::string> options = {}) {
    for (const auto& [name, value] : environment) setenv(name, value.c_str(), 1);
    started_ = process_.start(20000, options);
    for (const auto& [name, value] : environment) unsetenv(name);
  }
  ~Daemon() { process_.stop(); }
  bool started() const { return started_; }
  pid_t pid() const { return process_.pid(); }

 private:
  cvtest::DaemonProcess process_;
  bool started_ = false;
};

int openDescriptors(pid_t pid) {
  int n = 0;
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}

bool canCreate(const std::string& name) {
  HANDLE h = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
  if (h) CloseHandle(h);
  return h != nullptr;
}

struct ScratchOpenToOthers {
  ScratchOpenToOthers() { chmod(cvtest::scratchDir().c_str(), 0711); }
  ~ScratchOpenToOthers() { chmod(cvtest::scratchDir().c_str(), 0700); }
};

// args: uid, which limit. Runs into one limit of a daemon started with 3
// holds, 64 KiB and 2 connections per user, and out again.
CVTEST_CHILD(hit_quota) {
  uid_t uid = static_cast<uid_t>(std::stoul(args.at(0)));
  if (!cvtest::becomeUser(uid)) return 99;
  const std::string& which = args.at(1);
  bool limited = uid != 0;
  std::string base = "Global\\quota." + std::to_string(getpid());
  if (which == "holds") {
    std::vector<HANDLE> held;
    for (int i = 0; i < 3; ++i) {
      held.push_back(CreateEventA(nullptr, TRUE, FALSE, (base + std::to_string(i)).c_str()));
      CHILD_CHECK(held.back() != nullptr);
    }
    // Another handle of one it holds counts as much as a new object.
    HANDLE again = OpenEventA(EVENT_ALL_ACCESS, FALSE, (base + "0").c_str());
    HANDLE fourth = CreateEventA(nullptr, TRUE, FALSE, (base + "3").c_str());
    if (limited) {
      CHILD_CHECK(again == nullptr && fourth == nullptr);
      CHILD_CHECK(GetLastError() == ERROR_NOT_ENOUGH_QUOTA);
      CloseHandle(held.back());
      held.pop_back();
      fourth = CreateEventA(nullptr, TRUE, FALSE, (base + "3").c_str());
      CHILD_CHECK(fourth != nullptr);  // a hold given back makes room
    } else {
      CHILD_CHECK(again != nullptr && fourth != nullptr);
    }
    return 0;
  }
  if (which == "bytes") {
    HANDLE big = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 128 * 1024,
                                    (base + "big").c_str());
    if (limited) {
      CHILD_CHECK(big == nullptr);
      CHILD_CHECK(GetLastError() == ERROR_NOT_ENOUGH_QUOTA);
    } else {
      CHILD_CHECK(big != nullptr);
    }
    HANDLE small = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 16 * 1024,
                                      (base + "small").c_str());
    CHILD_CHECK(small != nullptr);
    return 0;
  }
  if (which == "connections") {
    std::vector<std::unique_ptr<ObjectSocket>> open;
    for (int i = 0; i < 2; ++i) {
      open.push_back(std::make_unique<ObjectSocket>());
      CHILD_CHECK(open.back()->connected());
    }
    // The library's own connection is one more.
    HANDLE h = CreateEventA(nullptr, TRUE, FALSE, (base + "conn").c_str());
    if (!limited) {
      CHILD_CHECK(h != nullptr);
      return 0;
    }
    CHILD_CHECK(h == nullptr);
    CHILD_CHECK(GetLastError() == ERROR_NOT_ENOUGH_QUOTA);
    ObjectSocket refused;
    ObjectSocket::Reply reply{};
    CHILD_CHECK(refused.receive(&reply));
    CHILD_CHECK(reply.op == static_cast<uint16_t>(Op::Refused));
    CHILD_CHECK(reply.error == ERROR_NOT_ENOUGH_QUOTA);
    CHILD_CHECK(refused.closedByPeer());
    open.pop_back();  // one given back: room again
    for (int i = 0; i < 1000 && !h; ++i) {
      h = CreateEventA(nullptr, TRUE, FALSE, (base + "conn").c_str());
      if (!h) usleep(1000);
    }
    CHILD_CHECK(h != nullptr);
    return 0;
  }
  return 98;
}

TEST(ObjectServiceQuota, OtherUsersAreHeldToTheirLimitsRootIsNot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run clients as other users";
  ScratchOpenToOthers reach;
  // The limits come from the environment, or from options, which win over it.
  const struct {
    const char* how;
    std::vector<Daemon::Setting> environment;
    std::vector<std::string> options;
  } setups[] = {
      {"environment",
       {{"CVVISAD_MAX_HOLDS", "3"},
        {"CVVISAD_MAX_BYTES", std::to_string(64 * 1024)},
        {"CVVISAD_MAX_CONNECTIONS", "2"}},
       {}},
      {"options",
       {{"CVVISAD_MAX_HOLDS", "50"}, {"CVVISAD_MAX_CONNECTIONS", "50"}},
       {"--max-objects-per-user=3", "--max-object-bytes-per-user", std::to_string(64 * 1024),
        "--max-object-connections-per-user=2"}},
  };
  for (const auto& setup : setups) {
    SCOPED_TRACE(setup.how);
    Daemon daemon(setup.environment, setup.options);
    ASSERT_TRUE(daemon.started());
    for (const char* which : {"holds", "bytes", "connections"}) {
      for (const char* uid : {"40001", "0"}) {
        SCOPED_TRACE(std::string(which) + " as uid " + uid);
        EXPECT_EQ(cvtest::waitChild(cvtest::spawnChild("hit_quota", {uid, which})), 0);
      }
    }
    // Two users at their limits at once: each is charged only for its own.
    pid_t a = cvtest::spawnChild("hit_quota", {"40001", "holds"});
    pid_t b = cvtest::spawnChild("hit_quota", {"40002", "holds"});
    EXPECT_EQ(cvtest::waitChild(a), 0);
    EXPECT_EQ(cvtest::waitChild(b), 0);
  }
}

// One thread serves every connection, so none may hold it up: hundreds that
// say nothing, one that floods requests and never reads, and one that sent
// garbage leave another client's creation to be served.
TEST(ObjectServiceFairness, SilentAndFloodingClientsDoNotStopAnotherClient) {
  Daemon daemon;
  ASSERT_TRUE(daemon.started());
  std::vector<std::unique_ptr<ObjectSocket>> silent;
  for (int i = 0; i < 300; ++i) {
    silent.push_back(std::make_unique<ObjectSocket>());
    ASSERT_TRUE(silent.back()->connected()) << i;
  }
  ObjectSocket flooding;
  ASSERT_TRUE(flooding.connected());
  std::string flooded = uniqueName("flooded");
  ASSERT_EQ(flooding.request(Op::Create, Kind::Event, flooded).error, 0u);
  auto h = ObjectSocket::header(Op::Open);
  for (int i = 0; i < 50; ++i) flooding.sendRequest(h, flooded);
  ObjectSocket garbage;
  ASSERT_TRUE(garbage.sendBytes("\x01\x02", 2));

  cvplat::setObjectServiceTimeoutForTesting(20000);  // the default; a stall fails the create
  EXPECT_TRUE(canCreate(uniqueName("served")));
  EXPECT_TRUE(garbage.closedByPeer());
  for (auto& s : silent) {
    pollfd p{s->fd(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "a silent client is left alone (until it idles out)";
  }
}

// A client that sends requests and never reads the replies is dropped once a
// reply cannot be sent at once; what it held goes with it.
TEST(ObjectServiceFairness, ClientThatNeverReadsIsDropped) {
  Daemon daemon;
  ASSERT_TRUE(daemon.started());
  ObjectSocket deaf;
  std::string name = uniqueName("deaf");
  ASSERT_EQ(deaf.request(Op::Create, Kind::Event, name).error, 0u);
  auto h = ObjectSocket::header(Op::Open);
  int sent = 0;
  for (int i = 0; i < 100000; ++i) {
    if (deaf.sendRequest(h, name)) {
      ++sent;
      continue;
    }
    if (errno != EAGAIN) break;  // dropped
    usleep(100);                 // the daemon has not read ours yet
  }
  EXPECT_GT(sent, 0);
  EXPECT_TRUE(deaf.closedByPeer());
  HANDLE gone = OpenEventA(EVENT_ALL_ACCESS, FALSE, name.c_str());
  EXPECT_EQ(gone, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(canCreate(uniqueName("after")));
}

TEST(ObjectServiceIdle, ConnectionsHoldingNothingAreClosedOthersKept) {
  Daemon daemon({Daemon::Setting{"CVVISAD_IDLE_MS", "200"}});
  ASSERT_TRUE(daemon.started());
  ObjectSocket idle, holding, released;
  std::string held = uniqueName("held");
  std::string given = uniqueName("given");
  ASSERT_EQ(holding.request(Op::Create, Kind::Event, held).error, 0u);
  auto reply = released.request(Op::Create, Kind::Event, given);
  ASSERT_EQ(reply.error, 0u);
  auto release = ObjectSocket::header(Op::Release);
  release.objectId = reply.objectId;
  ASSERT_TRUE(released.sendRequest(release, ""));

  EXPECT_TRUE(idle.closedByPeer());
  EXPECT_TRUE(released.closedByPeer()) << "holding nothing once it gave its object back";
  // Several idle periods on, the one that holds an object still has it.
  usleep(1000 * 1000);
  pollfd p{holding.fd(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);
  HANDLE still = OpenEventA(EVENT_ALL_ACCESS, FALSE, held.c_str());
  EXPECT_NE(still, nullptr);
  if (still) CloseHandle(still);
  // The library's own connection, closed while it held nothing, is made again.
  usleep(1000 * 1000);
  EXPECT_TRUE(canCreate(uniqueName("again")));
}

// Requests that break the format drop that client; requests that are well
// formed but wrong get an error reply. Either way the daemon keeps no
// descriptor of it, and serves on.
TEST(ObjectServiceProtocol, BadRequestsAreRefusedOrDropped) {
  Daemon daemon;
  ASSERT_TRUE(daemon.started());
  using Header = ObjectSocket::Header;
  auto bytesOf = [](const Header& h, const std::string& payload) {
    return std::string(reinterpret_cast<const char*>(&h), sizeof h) + payload;
  };
  auto make = [](Op op, auto change) {
    Header h = ObjectSocket::header(op);
    change(h);
    return h;
  };
  auto named = [&](Header h, const std::string& name) {
    h.payloadLength = static_cast<uint32_t>(name.size());
    return bytesOf(h, name);
  };
  auto same = [](Header&) {};
  struct Case {
    const char* what;
    std::string bytes;
    bool passDescriptor;
    uint32_t error;  // kNoReply: the client is dropped
  } cases[] = {
      {"too short", "\x43\x4f", false, kNoReply},
      {"bad magic", named(make(Op::Open, [](Header& h) { h.magic = 1; }), "Global\\x"), false,
       kNoReply},
      {"bad version", named(make(Op::Open, [](Header& h) { h.version = 9; }), "Global\\x"), false,
       kNoReply},
      {"length says more",
       bytesOf(make(Op::Open, [](Header& h) { h.payloadLength = 20; }), "Global\\x"), false,
       kNoReply},
      {"length says less",
       bytesOf(make(Op::Open, [](Header& h) { h.payloadLength = 2; }), "Global\\x"), false,
       kNoReply},
      {"longer than any request", named(make(Op::Open, same), std::string(70000, 'n')), false,
       kNoReply},
      {"unknown operation", named(make(Op::Open, [](Header& h) { h.op = 77; }), "Global\\x"), false,
       kNoReply},
      {"a refusal sent to the daemon", named(make(Op::Refused, same), "Global\\x"), false,
       kNoReply},
      {"release with a payload", named(make(Op::Release, same), "x"), false, kNoReply},
      {"a descriptor passed along", named(make(Op::Open, same), "Global\\x"), true, kNoReply},
      {"unknown kind", named(make(Op::Create, [](Header& h) { h.kind = 4; }), uniqueName("kind")),
       false, ERROR_INVALID_PARAMETER},
      {"unknown flag", named(make(Op::Create, [](Header& h) { h.flags = 2; }), uniqueName("flag")),
       false, ERROR_INVALID_PARAMETER},
      {"no name", named(make(Op::Create, same), ""), false, ERROR_INVALID_NAME},
      {"name too long", named(make(Op::Create, same), std::string(32768, 'n')), false,
       ERROR_FILENAME_EXCED_RANGE},
      {"semaphore count above its maximum",
       named(make(Op::Create,
                  [](Header& h) {
                    h.kind = 2;
                    h.initialCount = 5;
                    h.maximumCount = 1;
                  }),
             uniqueName("sem")),
       false, ERROR_INVALID_PARAMETER},
      {"mapping of 0 bytes",
       named(make(Op::Create, [](Header& h) { h.kind = 3; }), uniqueName("m")), false,
       ERROR_INVALID_PARAMETER},
      {"hold list of a broken length", named(make(Op::Hold, same), std::string(15, '\0')), false,
       ERROR_INVALID_PARAMETER},
      {"restore without the memory",
       named(make(Op::Restore, [](Header& h) { h.initialCount = 1; }), uniqueName("r")), false,
       ERROR_INVALID_PARAMETER},
      {"restore of no holds", named(make(Op::Restore, same), uniqueName("r")), true,
       ERROR_INVALID_PARAMETER},
      {"restore of an object nobody kept",
       named(make(Op::Restore, [](Header& h) { h.initialCount = 1; }), uniqueName("r")), true,
       ERROR_FILE_NOT_FOUND},
      {"hold of nothing there",
       named(make(Op::Hold, same),
             std::string("\xff\xff\xff\xff\xff\xff\xff\x7f\x01\0\0\0\0\0\0\0", 16)),
       false, ERROR_FILE_NOT_FOUND},
  };
  ASSERT_TRUE(canCreate(uniqueName("before")));  // our own connection is in the baseline
  int baseline = openDescriptors(daemon.pid());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ObjectSocket client;
    ASSERT_TRUE(client.connected());
    if (c.passDescriptor) {
      int spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
      ASSERT_TRUE(cvtest::sendWithDescriptor(client.fd(), c.bytes.data(), c.bytes.size(), spare));
      close(spare);
    } else {
      ASSERT_TRUE(client.sendBytes(c.bytes.data(), c.bytes.size()));
    }
    if (c.error == kNoReply) {
      EXPECT_TRUE(client.closedByPeer());
    } else {
      ObjectSocket::Reply reply{};
      int passed = -1;
      ASSERT_TRUE(client.receive(&reply, &passed));
      EXPECT_EQ(reply.error, c.error);
      EXPECT_EQ(passed, -1);
    }
  }
  EXPECT_TRUE(canCreate(uniqueName("served on")));
  // Every connection above is closed; the daemon keeps none of them, nor a
  // descriptor a client passed it.
  for (int i = 0; i < 10000 && openDescriptors(daemon.pid()) > baseline; ++i) usleep(1000);
  EXPECT_LE(openDescriptors(daemon.pid()), baseline);
}

}  // namespace
