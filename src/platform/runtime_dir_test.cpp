// The daemon's own directories: what it accepts, the modes it sets, and that
// what it makes lands in the checked directory whatever its path now names.
#include "runtime_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "support/child_process.h"
#include "win32.h"

namespace {

// Each test gets its own directory under the scratch area, named after the test and removed in
// TearDown.
class RuntimeDirTest : public testing::Test {
 protected:
  void SetUp() override {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    dir_ = cvtest::scratchDir() + "/" + info->name();
    ASSERT_EQ(0, mkdir(dir_.c_str(), 0700));
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing during teardown.
    std::filesystem::remove_all(dir_, ec);
  }
  std::string path(const std::string& leaf) const { return dir_ + "/" + leaf; }
  // lstat reports a link itself rather than its target. The result 0 stands for a missing entry.
  mode_t modeOf(const std::string& p) const {
    struct stat st;
    return lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  std::string dir_;
};

TEST_F(RuntimeDirTest, OwnDirectoryIsMadeOrAcceptedOnlyWhenNobodyElseCanChangeIt) {
  // Only root can chown a directory to another user, so that case is skipped for other users.
  const bool root = geteuid() == 0;
  struct Case {
    const char* label;
    std::function<void(const std::string&)> prepare;
    mode_t mode;
    const char* problem;  // null: accepted
    // A value of 0 skips the mode check, as for the link case.
    mode_t modeAfter;
  } cases[] = {
      {"made", [](const std::string&) {}, 0755, nullptr, 0755},
      {"own, private", [](const std::string& p) { mkdir(p.c_str(), 0700); }, 0755, nullptr, 0700},
      {"own, open to all",
       [](const std::string& p) {
         mkdir(p.c_str(), 0700);
         chmod(p.c_str(), 0777);
       },
       0755, "others may write it", 0777},
      {"own, open to its group",
       [](const std::string& p) {
         mkdir(p.c_str(), 0700);
         chmod(p.c_str(), 0770);
       },
       0755, "group or others may write it", 0770},
      {"a link to an own directory",
       [this](const std::string& p) {
         mkdir(path("target").c_str(), 0755);
         symlink(path("target").c_str(), p.c_str());
       },
       0755, "symbolic link", 0},
      {"a file", [](const std::string& p) { close(open(p.c_str(), O_CREAT | O_WRONLY, 0600)); },
       0755, "not a directory", 0600},
      {"shared by design: its mode is set", [](const std::string& p) { mkdir(p.c_str(), 0755); },
       01777, nullptr, 01777},
      {"another user's (needs root)",
       [](const std::string& p) {
         mkdir(p.c_str(), 0755);
         // A gid of -1 leaves the group unchanged. The uid set here is the one the expected
         // message names.
         chown(p.c_str(), 61001, static_cast<gid_t>(-1));
       },
       0755, "belongs to uid 61001", 0755},
  };
  // n numbers each case's directory d1, d2 and so on, so no case sees another case's leftovers.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (!root && strstr(c.label, "needs root")) continue;
    std::string p = path("d" + std::to_string(++n));
    c.prepare(p);
    // Under umask 077 a mkdir with 0700 stays 0700. An expected 0755 or 01777 therefore shows that
    // fchmod set the mode.
    mode_t old = umask(077);
    std::string problem;
    int fd = cvplat::openOwnDirectory(AT_FDCWD, p.c_str(), c.mode, &problem);
    umask(old);
    if (c.problem) {
      EXPECT_EQ(-1, fd);
      // The problem text is matched as a substring, so "others may write it" also matches "group
      // or others may write it".
      EXPECT_NE(std::string::npos, problem.find(c.problem)) << problem;
    } else {
      EXPECT_GE(fd, 0) << problem;
      if (fd >= 0) close(fd);
    }
    if (c.modeAfter) {
      EXPECT_EQ(c.modeAfter, modeOf(p));
    }
  }
  // The link case pointed at "target". It must still be empty, showing nothing was created through
  // the link.
  EXPECT_TRUE(std::filesystem::is_empty(path("target"))) << "nothing made through the link";
}

TEST_F(RuntimeDirTest, OwnFileIsNeverALink) {
  int dirFd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirFd, 0);
  // "lock" is a dangling link, so creating through it would make "elsewhere".
  ASSERT_EQ(0, symlink(path("elsewhere").c_str(), path("lock").c_str()));
  EXPECT_EQ(-1, cvplat::openOwnFile(dirFd, "lock"));
  // O_NOFOLLOW on a link yields ELOOP, which openOwnFile passes on unchanged.
  EXPECT_EQ(ELOOP, errno);
  EXPECT_FALSE(std::filesystem::exists(path("elsewhere"))) << "the link was followed";
  int fd = cvplat::openOwnFile(dirFd, "fresh");
  EXPECT_GE(fd, 0);
  // The 0600 here comes from the mode openOwnFile creates with.
  EXPECT_EQ(0600u, modeOf(path("fresh")));
  if (fd >= 0) close(fd);
  close(dirFd);
}

// The socket goes into the directory the descriptor was opened on, even once
// its path leads somewhere else; a name already taken is not replaced.
TEST_F(RuntimeDirTest, SocketIsBoundInTheCheckedDirectoryWithItsMode) {
  ASSERT_EQ(0, mkdir(path("checked").c_str(), 0755));
  ASSERT_EQ(0, mkdir(path("elsewhere").c_str(), 0755));
  int dirFd = open(path("checked").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirFd, 0);
  // After the rename, dirFd still refers to the renamed directory, while "checked" becomes a link
  // to "elsewhere".
  ASSERT_EQ(0, rename(path("checked").c_str(), path("moved").c_str()));
  ASSERT_EQ(0, symlink(path("elsewhere").c_str(), path("checked").c_str()));

  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  // umask 077 would leave the socket file at most 0700, so 0666 shows the mode was set explicitly.
  mode_t old = umask(077);
  bool bound = cvplat::bindSocketInDirectory(fd, dirFd, "sock", 0666);
  umask(old);
  EXPECT_TRUE(bound) << strerror(errno);
  struct stat st;
  ASSERT_EQ(0, lstat(path("moved/sock").c_str(), &st));
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(0666u, st.st_mode & 07777);
  EXPECT_TRUE(std::filesystem::is_empty(path("elsewhere")));
  // Uses the device and inode just read to confirm that isSameEntry accepts the bound socket.
  EXPECT_TRUE(cvplat::isSameEntry(dirFd, "sock", st.st_dev, st.st_ino));
  close(fd);

  // "taken" is a dangling link inside the checked directory. bind must fail on it rather than
  // create "elsewhere/target".
  ASSERT_EQ(0, symlink(path("elsewhere/target").c_str(), path("moved/taken").c_str()));
  fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  EXPECT_FALSE(cvplat::bindSocketInDirectory(fd, dirFd, "taken", 0666));
  EXPECT_EQ(EADDRINUSE, errno);
  EXPECT_TRUE(std::filesystem::is_empty(path("elsewhere")));
  // The name is a link, so it does not match the socket's device and inode.
  EXPECT_FALSE(cvplat::isSameEntry(dirFd, "taken", st.st_dev, st.st_ino));
  close(fd);
  close(dirFd);
}

// A client trusts the owner of the runtime directory only while nobody else
// may write it.
TEST(RuntimeDirOwner, OnlyADirectoryOthersCannotWrite) {
  const std::string& runtime = cvplat::runtimeDirectory();
  // runtimeDirectory caches the environment on its first call. This test needs CVVISA_RUNTIME_DIR
  // set and checks the cached value against it.
  EXPECT_EQ(std::string(getenv("CVVISA_RUNTIME_DIR")), runtime);
  // aside is a sibling path used as the target of the link case.
  std::string aside = runtime + ".aside";
  struct Case {
    const char* label;
    std::function<void()> prepare;
    DWORD error;  // 0: trusted
  } cases[] = {
      {"missing", [] {}, ERROR_PATH_NOT_FOUND},
      {"private", [&] { mkdir(runtime.c_str(), 0755); }, 0},
      {"writable by others",
       [&] {
         mkdir(runtime.c_str(), 0755);
         // Mode 0757 lets others write, which the owner check refuses.
         chmod(runtime.c_str(), 0757);
       },
       ERROR_ACCESS_DENIED},
      {"a link to a private directory",
       [&] {
         mkdir(aside.c_str(), 0755);
         // lstat sees the link itself, so even a private target is refused with
         // ERROR_ACCESS_DENIED.
         symlink(aside.c_str(), runtime.c_str());
       },
       ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::error_code ec;
    // Each case starts with neither path present.
    std::filesystem::remove_all(runtime, ec);
    std::filesystem::remove_all(aside, ec);
    c.prepare();
    // The ~0u sentinel and SetLastError(0) ensure that the uid and the error checked both come
    // from this call.
    uint32_t owner = ~0u;
    SetLastError(0);
    bool trusted = cvplat::runtimeDirectoryOwner(&owner);
    EXPECT_EQ(c.error == 0, trusted);
    if (trusted) {
      EXPECT_EQ(geteuid(), owner);
    } else {
      EXPECT_EQ(c.error, GetLastError());
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(runtime, ec);
  std::filesystem::remove_all(aside, ec);
}

}  // namespace
