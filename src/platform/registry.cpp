// Registry functions over the hive file (see registry.h for the storage rules).
//
// A key handle names a hive file and a path in it, never a node: each call
// takes the current parsed snapshot (immutable, shared) and looks the path
// up, so concurrent readers and writers in this and other processes never
// see a tree being changed. A handle whose key was deleted answers
// ERROR_KEY_DELETED.

#include "registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "reg_file.h"

#ifndef CVVISA_DEFAULT_REGISTRY
#define CVVISA_DEFAULT_REGISTRY "/etc/cvvisa/registry.reg"
#endif

namespace cvplat {
namespace {

constexpr REGSAM kDelete = 0x00010000;
constexpr REGSAM kWriteDac = 0x00040000;
constexpr REGSAM kWriteOwner = 0x00080000;
constexpr REGSAM kCreateLink = 0x0020;
constexpr REGSAM kGenericAll = 0x10000000;
constexpr REGSAM kGenericWrite = 0x40000000;
constexpr REGSAM kGenericRead = 0x80000000;

REGSAM normaliseAccess(REGSAM access) {
  if (access & kGenericAll) access |= KEY_ALL_ACCESS;
  if (access & kGenericWrite) access |= KEY_WRITE;
  if (access & kGenericRead) access |= KEY_READ;
  return access;
}

bool asksWrite(REGSAM access) {
  return (access & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY | kCreateLink | kDelete | kWriteDac |
                    kWriteOwner)) != 0;
}

LSTATUS fromErrno(int err) { return static_cast<LSTATUS>(winErrorFromErrno(err)); }

// ---- Snapshots and the per-process cache ----------------------------------

struct FileIdentity {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtimeNs = 0;

  static FileIdentity of(const struct stat& st) {
    FileIdentity id;
    id.exists = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return id;
  }
  bool operator==(const FileIdentity& o) const {
    return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
           mtimeNs == o.mtimeNs;
  }
};

// One parsed version of a hive file. Never changed once built.
struct Snapshot {
  FileIdentity id;
  LSTATUS status = ERROR_SUCCESS;  // ERROR_BADDB for a damaged file, or an I/O error
  std::string problem;
  std::shared_ptr<const RegKeyNode> root;
};

std::shared_ptr<const Snapshot> failedSnapshot(const FileIdentity& id, LSTATUS status,
                                               std::string problem) {
  auto snap = std::make_shared<Snapshot>();
  snap->id = id;
  snap->status = status;
  snap->problem = std::move(problem);
  return snap;
}

bool readAll(int fd, std::string* out) {
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out->append(buf, static_cast<size_t>(n));
  }
}

std::shared_ptr<const Snapshot> parseSnapshot(const FileIdentity& id, const std::string& text) {
  auto root = std::make_unique<RegKeyNode>();
  if (text.find_first_not_of(" \t\r\n") != std::string::npos) {
    RegDocument doc;
    std::string error;
    if (!regParse(text, &doc, &error)) return failedSnapshot(id, ERROR_BADDB, error);
    regApply(doc, root.get());
  }
  auto snap = std::make_shared<Snapshot>();
  snap->id = id;
  snap->root = std::move(root);
  return snap;
}

class HiveCache {
 public:
  // The hive as it is on disk now. Any thread.
  std::shared_ptr<const Snapshot> current(const std::string& path) {
    std::lock_guard<std::mutex> guard(mutex_);
    Entry& entry = entries_[path];
    struct stat st;
    FileIdentity now;
    if (stat(path.c_str(), &st) == 0) {
      now = FileIdentity::of(st);
    } else if (errno != ENOENT) {
      return failedSnapshot(now, fromErrno(errno), std::string("stat: ") + strerror(errno));
    }
    if (entry.snapshot && entry.snapshot->id == now) return entry.snapshot;
    if (!now.exists) {
      auto snap = std::make_shared<Snapshot>();
      snap->root = std::make_shared<RegKeyNode>();
      replace(&entry, snap, -1);
      return snap;
    }
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return emptyAfterRace(&entry);
      return failedSnapshot(now, fromErrno(errno), std::string("open: ") + strerror(errno));
    }
    std::string text;
    if (fstat(fd, &st) != 0 || !readAll(fd, &text)) {
      int err = errno;
      close(fd);
      return failedSnapshot(now, fromErrno(err), std::string("read: ") + strerror(err));
    }
    auto snap = parseSnapshot(FileIdentity::of(st), text);
    replace(&entry, snap, fd);
    return snap;
  }

  // A version this process just wrote; `fd` (owned by the cache from now on)
  // is open on that file.
  void install(const std::string& path, std::shared_ptr<const Snapshot> snap, int fd) {
    std::lock_guard<std::mutex> guard(mutex_);
    replace(&entries_[path], std::move(snap), fd);
  }

 private:
  struct Entry {
    std::shared_ptr<const Snapshot> snapshot;
    int fd = -1;  // keeps the parsed inode allocated, so its number is not reused
  };

  static void replace(Entry* entry, std::shared_ptr<const Snapshot> snap, int fd) {
    if (entry->fd >= 0) close(entry->fd);
    entry->snapshot = std::move(snap);
    entry->fd = fd;
  }

  static std::shared_ptr<const Snapshot> emptyAfterRace(Entry* entry) {
    auto snap = std::make_shared<Snapshot>();
    snap->root = std::make_shared<RegKeyNode>();
    replace(entry, snap, -1);
    return snap;
  }

  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

// Never destroyed: registry calls may come from other objects' destructors at exit.
HiveCache& cache() {
  static HiveCache* instance = new HiveCache;
  return *instance;
}

// ---- Writing ---------------------------------------------------------------
//
// The hive's directory may be writable by others than the writer (a group of
// administrators), and a privileged writer (root's visaconf) must not be
// steered by what they put there: a link is followed only where the kernel's
// protected links would follow it for the writer; every file written here is
// made new (O_CREAT | O_EXCL | O_NOFOLLOW, relative to an open directory,
// mode set with fchmod) and renamed into place, never opened through a name;
// and the hive's lock is a file only the hive's writers may open.

std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

LSTATUS makeDirs(const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) == 0)
    return S_ISDIR(st.st_mode) ? ERROR_SUCCESS : ERROR_PATH_NOT_FOUND;
  if (dir != "/" && dir != ".") {
    LSTATUS parent = makeDirs(dirOf(dir));
    if (parent != ERROR_SUCCESS) return parent;
  }
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return fromErrno(errno);
  return ERROR_SUCCESS;
}

LSTATUS probeDirectory(const std::string& dir) {
  int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    close(fd);
    return ERROR_SUCCESS;
  }
  if (errno == ENOENT && dir != "/" && dir != ".") return probeDirectory(dirOf(dir));
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return fromErrno(errno);
  // File systems without O_TMPFILE: a named probe file, removed at once.
  std::string probe = dir + "/.cvvisa-probe.XXXXXX";
  fd = mkostemp(probe.data(), O_CLOEXEC);
  if (fd < 0) return fromErrno(errno);
  unlink(probe.c_str());
  close(fd);
  return ERROR_SUCCESS;
}

LSTATUS writeFully(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fromErrno(errno);
    }
    done += static_cast<size_t>(n);
  }
  return ERROR_SUCCESS;
}

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// A directory in which nobody but its owner, the caller or root, may add,
// remove or rename entries.
bool nobodyElseWrites(const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return false;
  return (st.st_uid == geteuid() || st.st_uid == 0) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The file a hive path finally names: a hive reached through a symbolic link
// is replaced where it lives, so the link keeps pointing at it. A link is
// followed only when it belongs to the caller or sits in a directory nobody
// else may write; any other could have been planted to send the caller's
// writes (root's, say) to a file of the planter's choice.
LSTATUS resolveHive(const std::string& hive, std::string* file, std::string* problem) {
  std::string path = hive;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      *file = path;
      return ERROR_SUCCESS;
    }
    if (st.st_uid != geteuid() && !nobodyElseWrites(dirOf(path))) {
      if (problem) {
        *problem = path + " is a symbolic link of user " + std::to_string(st.st_uid) +
                   " in a directory that others may write; not followed";
      }
      return ERROR_ACCESS_DENIED;
    }
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    ssize_t n = readlink(path.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<size_t>(n) >= target.size()) continue;  // changed: look again
    target.resize(static_cast<size_t>(n));
    path = target.front() == '/' ? target : dirOf(path) + "/" + target;
  }
  if (problem) *problem = hive + ": too many levels of symbolic links";
  return ERROR_ACCESS_DENIED;
}

// A new file "<name>.XXXXXX" in `dirFd`, mode 0600 until the caller sets it:
// O_EXCL and O_NOFOLLOW make sure nobody else made it or links it elsewhere.
LSTATUS createTemp(int dirFd, const std::string& name, UniqueFd* fd, std::string* tmpName) {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::atomic<uint64_t> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint64_t bits = 0;
    if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != sizeof bits) {
      bits = (static_cast<uint64_t>(getpid()) << 32) ^ counter.fetch_add(1) ^
             static_cast<uint64_t>(time(nullptr));
    }
    std::string candidate = name + ".";
    for (int k = 0; k < 6; ++k, bits /= 62) candidate.push_back(kChars[bits % 62]);
    int f =
        openat(dirFd, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (f >= 0) {
      fd->reset(f);
      *tmpName = std::move(candidate);
      return ERROR_SUCCESS;
    }
    if (errno != EEXIST) return fromErrno(errno);
  }
  return ERROR_ALREADY_EXISTS;
}

// Writes `text` to a new file in `dirFd`, syncs it and renames it over `name`.
// The new file gets `mode`, and `owner`'s owner and group as far as this
// process may set them (so a group-writable hive stays writable for the
// group). On success *fdOut holds the new file, open.
LSTATUS replaceIn(int dirFd, const std::string& name, const std::string& text, mode_t mode,
                  const struct stat* owner, UniqueFd* fdOut) {
  UniqueFd fd;
  std::string tmp;
  LSTATUS status = createTemp(dirFd, name, &fd, &tmp);
  if (status != ERROR_SUCCESS) return status;
  if (owner && fchown(fd.get(), owner->st_uid, owner->st_gid) != 0) {
    [[maybe_unused]] int ignored = fchown(fd.get(), static_cast<uid_t>(-1), owner->st_gid);
  }
  if (fchmod(fd.get(), mode) != 0) status = fromErrno(errno);
  if (status == ERROR_SUCCESS) status = writeFully(fd.get(), text);
  if (status == ERROR_SUCCESS && fsync(fd.get()) != 0) status = fromErrno(errno);
  if (status == ERROR_SUCCESS && renameat(dirFd, tmp.c_str(), dirFd, name.c_str()) != 0) {
    status = fromErrno(errno);
  }
  if (status != ERROR_SUCCESS) {
    unlinkat(dirFd, tmp.c_str(), 0);
    return status;
  }
  fsync(dirFd);
  *fdOut = std::move(fd);
  return ERROR_SUCCESS;
}

// The hive's write lock: an exclusive flock on "<hive>.writelock". Only the
// hive's writers may open that file: it is read-write for the hive's owner,
// group and others as each may write the hive (0600 when only the owner may),
// and belongs to the hive's owner and group. A user who may only read the
// hive therefore cannot hold up its writers; readers never lock, since every
// write is an atomic rename. (The name changed from "<hive>.lock", which was
// world-readable: a descriptor of the old file, however old, holds nothing.)
// A lock file whose mode or owner no longer follows the hive's is set right by
// the next writer that may (its owner or root); until then writers it shuts
// out are told so. The kernel drops the lock when its holder dies.
class HiveLock {
 public:
  // `hivePath` names the hive's file in `dirFd` for messages.
  LSTATUS take(int dirFd, const std::string& hivePath, std::string* problem) {
    const std::string hiveName = baseOf(hivePath), name = hiveName + ".writelock";
    auto fail = [&](LSTATUS status, const std::string& why) {
      if (problem) *problem = "the hive's lock " + hivePath + ".writelock: " + why;
      return status;
    };
    Writers writers = writersOf(dirFd, hiveName);
    for (int attempt = 0; attempt < 100; ++attempt) {
      UniqueFd fd(openat(dirFd, name.c_str(), O_RDWR | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
      if (fd.get() < 0 && errno == ENOENT) {
        LSTATUS status = create(dirFd, name, writers, &fd);
        if (status == ERROR_ALREADY_EXISTS) continue;  // another writer made it first
        if (status != ERROR_SUCCESS) return fail(status, "cannot create it");
      }
      if (fd.get() < 0) {
        int err = errno;
        if (err == ELOOP) return fail(ERROR_ACCESS_DENIED, "a symbolic link");
        if (err == EACCES) {
          return fail(ERROR_ACCESS_DENIED,
                      "not open to this user; it follows who may write the hive as of the last "
                      "write by the hive's owner or root");
        }
        return fail(fromErrno(err), strerror(err));
      }
      struct stat st;
      if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return fail(ERROR_ACCESS_DENIED, "not a regular file");
      }
      if (!fits(st, writers)) setRight(fd.get(), writers);
      while (flock(fd.get(), LOCK_EX) != 0) {
        int err = errno;
        if (err != EINTR) return fail(fromErrno(err), strerror(err));
      }
      // A lock file removed or replaced while this process waited is no longer the lock.
      struct stat now;
      if (fstatat(dirFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
          now.st_ino == st.st_ino) {
        fd_ = std::move(fd);
        return ERROR_SUCCESS;
      }
    }
    return fail(ERROR_LOCK_VIOLATION, "keeps being replaced");
  }

 private:
  struct Writers {
    mode_t mode;
    uid_t uid;
    gid_t gid;
  };

  static Writers writersOf(int dirFd, const std::string& hiveName) {
    struct stat hive;
    if (fstatat(dirFd, hiveName.c_str(), &hive, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(hive.st_mode)) {
      return {0600, geteuid(), getegid()};  // a new hive is the caller's, mode 0644
    }
    mode_t mode = ((hive.st_mode & S_IWUSR) ? 0600 : 0) | ((hive.st_mode & S_IWGRP) ? 0060 : 0) |
                  ((hive.st_mode & S_IWOTH) ? 0006 : 0);
    return {mode ? mode : 0600, hive.st_uid, hive.st_gid};  // 0600: a read-only hive root writes
  }

  // Open to the hive's writers only: their mode, the hive's group when the
  // group writes, and the hive's owner (or a writer of that group who made
  // the file and could not give it away).
  static bool fits(const struct stat& st, const Writers& w) {
    bool groupWrites = (w.mode & 0060) != 0;
    return (st.st_mode & 07777) == w.mode && (!groupWrites || st.st_gid == w.gid) &&
           (st.st_uid == w.uid || (groupWrites && st.st_gid == w.gid));
  }

  // As far as this process may: the owner only by root, the mode by the owner.
  static void setRight(int fd, const Writers& w) {
    if (fchown(fd, w.uid, w.gid) != 0) {
      [[maybe_unused]] int ignored = fchown(fd, static_cast<uid_t>(-1), w.gid);
    }
    [[maybe_unused]] int ignored = fchmod(fd, w.mode);
  }

  // Made whole under a temporary name and linked into place, so no writer
  // ever opens it before its mode and owner are set.
  static LSTATUS create(int dirFd, const std::string& name, const Writers& w, UniqueFd* fd) {
    UniqueFd made;
    std::string tmp;
    LSTATUS status = createTemp(dirFd, name, &made, &tmp);
    if (status != ERROR_SUCCESS) return status;
    setRight(made.get(), w);
    int linked = linkat(dirFd, tmp.c_str(), dirFd, name.c_str(), 0);
    int err = errno;
    unlinkat(dirFd, tmp.c_str(), 0);
    if (linked != 0) return err == EEXIST ? ERROR_ALREADY_EXISTS : fromErrno(err);
    *fd = std::move(made);
    return ERROR_SUCCESS;
  }

  UniqueFd fd_;  // closing it drops the flock
};

// The right to replace one hive file, from begin() until destruction: where
// the hive path leads, that file's directory, and the hive's lock.
class HiveWriter {
 public:
  LSTATUS begin(const std::string& hive, std::string* problem) {
    hive_ = hive;
    std::string file;
    LSTATUS status = resolveHive(hive, &file, problem);
    if (status == ERROR_SUCCESS) status = regCheckWritable(hive);
    if (status == ERROR_SUCCESS) status = makeDirs(dirOf(file));
    if (status != ERROR_SUCCESS) return status;
    dir_.reset(open(dirOf(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_.get() < 0) return fromErrno(errno);
    name_ = baseOf(file);
    return lock_.take(dir_.get(), file, problem);
  }

  // Replaces the hive with `root`, keeping the old file's mode, owner and
  // group, and makes it this process's current version.
  LSTATUS write(std::shared_ptr<const RegKeyNode> root) {
    std::string text = regWrite(*root, {});
    struct stat old;
    bool hadFile = fstatat(dir_.get(), name_.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    // Only someone who may change the directory put something else there meanwhile.
    if (hadFile && !S_ISREG(old.st_mode)) return ERROR_ACCESS_DENIED;
    UniqueFd fd;
    LSTATUS status = replaceIn(dir_.get(), name_, text, hadFile ? (old.st_mode & 07777) : 0644,
                               hadFile ? &old : nullptr, &fd);
    if (status != ERROR_SUCCESS) return status;
    auto fresh = std::make_shared<Snapshot>();
    struct stat st;
    if (fstat(fd.get(), &st) == 0) fresh->id = FileIdentity::of(st);
    fresh->root = std::move(root);
    cache().install(hive_, std::move(fresh), fd.release());
    return ERROR_SUCCESS;
  }

 private:
  std::string hive_;  // as the caller named it
  std::string name_;  // of the file in dir_
  UniqueFd dir_;
  HiveLock lock_;
};

}  // namespace

// This thread's transaction, if any (see RegTransaction).
struct RegTransaction::State {
  std::string hive;
  bool open = false;  // the lock is held and this thread's calls see `pending`
  HiveWriter writer;
  LSTATUS status = ERROR_SUCCESS;
  std::string problem;
  std::shared_ptr<const Snapshot> pending;  // what this thread wrote so far, or null
};

namespace {

thread_local RegTransaction::State* activeTransaction = nullptr;

RegTransaction::State* transactionOn(const std::string& hive) {
  RegTransaction::State* tx = activeTransaction;
  return tx && tx->open && tx->hive == hive ? tx : nullptr;
}

// The hive as this thread sees it: its transaction's copy, or the file.
std::shared_ptr<const Snapshot> currentSnapshot(const std::string& hive) {
  RegTransaction::State* tx = transactionOn(hive);
  if (tx && tx->pending) return tx->pending;
  return cache().current(hive);
}

// Applies `change` to the current hive and replaces the file, all under the
// hive lock; within this thread's transaction, changes its copy instead.
// `change` sets *changed when there is something to write.
using Change = std::function<LSTATUS(RegKeyNode* root, bool* changed)>;

LSTATUS mutateHive(const std::string& hive, const Change& change, std::string* problem = nullptr) {
  RegTransaction::State* tx = transactionOn(hive);
  HiveWriter writer;
  if (!tx) {
    LSTATUS status = writer.begin(hive, problem);
    if (status != ERROR_SUCCESS) return status;
  }
  std::shared_ptr<const Snapshot> snap = currentSnapshot(hive);
  if (snap->status != ERROR_SUCCESS) {
    if (problem) *problem = "hive " + hive + ": " + snap->problem;
    return snap->status;
  }
  std::shared_ptr<RegKeyNode> root = snap->root->clone();
  bool changed = false;
  LSTATUS status = change(root.get(), &changed);
  if (status != ERROR_SUCCESS || !changed) return status;
  if (!tx) return writer.write(std::move(root));
  auto next = std::make_shared<Snapshot>();
  next->id = snap->id;
  next->root = std::move(root);
  tx->pending = std::move(next);
  return ERROR_SUCCESS;
}

// ---- Key handles -------------------------------------------------------------

struct KeyHandle {
  std::string hive;
  std::vector<std::string> path;  // below HKEY_LOCAL_MACHINE
  REGSAM access = 0;
};

class KeyTable {
 public:
  HKEY add(std::shared_ptr<const KeyHandle> key) {
    std::lock_guard<std::mutex> guard(mutex_);
    uintptr_t id = next_;
    next_ += 4;
    keys_.emplace(id, std::move(key));
    return reinterpret_cast<HKEY>(id);
  }
  std::shared_ptr<const KeyHandle> find(HKEY key) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = keys_.find(reinterpret_cast<uintptr_t>(key));
    return it == keys_.end() ? nullptr : it->second;
  }
  bool remove(HKEY key) {
    std::lock_guard<std::mutex> guard(mutex_);
    return keys_.erase(reinterpret_cast<uintptr_t>(key)) != 0;
  }

 private:
  std::mutex mutex_;
  // Handle values count up and are not reused, so a stale handle stays invalid.
  uintptr_t next_ = 0x10000;
  std::unordered_map<uintptr_t, std::shared_ptr<const KeyHandle>> keys_;
};

KeyTable& keyTable() {
  static KeyTable* instance = new KeyTable;
  return *instance;
}

LSTATUS resolveHandle(HKEY key, std::shared_ptr<const KeyHandle>* out) {
  if (key == HKEY_LOCAL_MACHINE) {
    auto root = std::make_shared<KeyHandle>();
    root->hive = registryPath();
    root->access = KEY_ALL_ACCESS;
    *out = std::move(root);
    return ERROR_SUCCESS;
  }
  *out = keyTable().find(key);
  return *out ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

// Names below the handle's key. A leading backslash, an empty name between
// backslashes, a name longer than 255 characters or one holding a line break
// (which the hive file cannot carry) is refused.
LSTATUS splitKeyPath(LPCSTR subKey, std::vector<std::string>* parts) {
  if (!subKey || !*subKey) return ERROR_SUCCESS;
  std::string_view s(subKey);
  if (s.front() == '\\') return ERROR_BAD_PATHNAME;
  size_t start = 0;
  for (;;) {
    size_t end = s.find('\\', start);
    std::string_view part = s.substr(start, end == std::string_view::npos ? end : end - start);
    if (part.empty()) return ERROR_BAD_PATHNAME;
    if (part.size() > kRegMaxKeyNameLength) return ERROR_INVALID_PARAMETER;
    if (part.find_first_of("\r\n") != std::string_view::npos) return ERROR_INVALID_PARAMETER;
    parts->emplace_back(part);
    if (end == std::string_view::npos) return ERROR_SUCCESS;
    start = end + 1;
  }
}

LSTATUS checkValueName(std::string_view name) {
  if (name.size() > kRegMaxValueNameLength) return ERROR_INVALID_PARAMETER;
  if (name.find_first_of("\r\n") != std::string_view::npos) return ERROR_INVALID_PARAMETER;
  return ERROR_SUCCESS;
}

// A handle's key in the current snapshot.
struct KeyView {
  std::shared_ptr<const KeyHandle> handle;
  std::shared_ptr<const Snapshot> snapshot;
  const RegKeyNode* node = nullptr;
};

LSTATUS viewKey(HKEY key, REGSAM needed, KeyView* view) {
  LSTATUS status = resolveHandle(key, &view->handle);
  if (status != ERROR_SUCCESS) return status;
  if ((view->handle->access & needed) != needed) return ERROR_ACCESS_DENIED;
  view->snapshot = currentSnapshot(view->handle->hive);
  if (view->snapshot->status != ERROR_SUCCESS) return view->snapshot->status;
  view->node = regFindKey(*view->snapshot->root, view->handle->path);
  return view->node ? ERROR_SUCCESS : ERROR_KEY_DELETED;
}

LSTATUS checkDepth(const KeyView& view, const std::vector<std::string>& parts) {
  return view.handle->path.size() + parts.size() > kRegMaxDepth ? ERROR_INVALID_PARAMETER
                                                                : ERROR_SUCCESS;
}

std::vector<std::string> joined(const std::vector<std::string>& a,
                                const std::vector<std::string>& b) {
  std::vector<std::string> out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

HKEY newHandle(const std::string& hive, std::vector<std::string> path, REGSAM access) {
  auto h = std::make_shared<KeyHandle>();
  h->hive = hive;
  h->path = std::move(path);
  h->access = access;
  return keyTable().add(std::move(h));
}

FILETIME fileTimeOf(const Snapshot& snap) {
  // 100 ns units since 1601-01-01.
  uint64_t t = 0;
  if (snap.id.exists) {
    t = static_cast<uint64_t>(snap.id.mtimeNs / 100) + 116444736000000000ULL;
  }
  return FILETIME{static_cast<DWORD>(t & 0xFFFFFFFF), static_cast<DWORD>(t >> 32)};
}

// Copies a name with its NUL into a caller buffer of *len characters; on
// success *len is the length without NUL, on ERROR_MORE_DATA the size needed.
LSTATUS copyName(const std::string& name, LPSTR buffer, LPDWORD len) {
  if (name.size() + 1 > *len) {
    *len = static_cast<DWORD>(name.size() + 1);
    return ERROR_MORE_DATA;
  }
  memcpy(buffer, name.c_str(), name.size() + 1);
  *len = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

// Data out, as RegQueryValueExA does: no buffer asks for the size only.
LSTATUS copyData(const RegValue& v, LPDWORD type, BYTE* data, LPDWORD dataLen) {
  if (type) *type = v.type;
  if (!dataLen) return ERROR_SUCCESS;
  DWORD size = static_cast<DWORD>(v.data.size());
  if (data && size > *dataLen) {
    *dataLen = size;
    return ERROR_MORE_DATA;
  }
  if (data) memcpy(data, v.data.data(), size);
  *dataLen = size;
  return ERROR_SUCCESS;
}

}  // namespace

// ---- Internals shared with tests and tools ------------------------------------

std::string regHiveProblem(const std::string& path) { return cache().current(path)->problem; }

LSTATUS regCheckWritable(const std::string& hiveLink) {
  std::string hivePath;
  LSTATUS resolved = resolveHive(hiveLink, &hivePath, nullptr);
  if (resolved != ERROR_SUCCESS) return resolved;
  // A successful probe is remembered for as long as nothing that decides it
  // changes: chmod, chown, ACL edits and replacing the file all change the
  // stamp, and so does running under another identity.
  std::string stamp;
  struct stat dirSt, fileSt;
  if (stat(dirOf(hivePath).c_str(), &dirSt) == 0) {
    bool hasFile = stat(hivePath.c_str(), &fileSt) == 0;
    auto add = [&stamp](const struct stat& st) {
      for (long long x :
           {(long long)st.st_dev, (long long)st.st_ino, (long long)st.st_mode, (long long)st.st_uid,
            (long long)st.st_gid, (long long)st.st_ctim.tv_sec, (long long)st.st_ctim.tv_nsec}) {
        stamp += std::to_string(x) + ",";
      }
    };
    add(dirSt);
    if (hasFile) add(fileSt);
    stamp += std::to_string(geteuid()) + "," + std::to_string(getegid());
  }
  static std::mutex mutex;
  static auto* known = new std::map<std::string, std::string>;  // hive path -> stamp
  if (!stamp.empty()) {
    std::lock_guard<std::mutex> guard(mutex);
    auto it = known->find(hivePath);
    if (it != known->end() && it->second == stamp) return ERROR_SUCCESS;
  }
  LSTATUS status = probeDirectory(dirOf(hivePath));
  if (status != ERROR_SUCCESS) return status;
  int fd = open(hivePath.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    close(fd);
  } else if (errno != ENOENT) {
    return fromErrno(errno);
  }
  if (!stamp.empty()) {
    std::lock_guard<std::mutex> guard(mutex);
    (*known)[hivePath] = stamp;
  }
  return ERROR_SUCCESS;
}

std::string registryPath() {
  const char* env = getenv("CVVISA_REGISTRY");
  return (env && *env) ? std::string(env) : std::string(CVVISA_DEFAULT_REGISTRY);
}

LSTATUS regImportFile(const std::string& path, std::string* error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::string text;
  if (fd < 0 || !readAll(fd, &text)) {
    int err = errno;
    if (fd >= 0) close(fd);
    if (error) *error = path + ": " + strerror(err);
    return fromErrno(err);
  }
  close(fd);
  RegDocument doc;
  std::string parseError;
  if (!regParse(text, &doc, &parseError)) {
    if (error) *error = path + ": " + parseError;
    return ERROR_INVALID_DATA;
  }
  std::string hive = registryPath();
  std::string problem;
  LSTATUS status = mutateHive(
      hive,
      [&](RegKeyNode* root, bool* changed) {
        regApply(doc, root);
        *changed = true;
        return ERROR_SUCCESS;
      },
      &problem);
  if (status != ERROR_SUCCESS && error) {
    *error =
        !problem.empty() ? problem : hive + ": cannot write (error " + std::to_string(status) + ")";
  }
  return status;
}

LSTATUS regExportFile(HKEY key, LPCSTR subKey, const std::string& path, std::string* error) {
  KeyView view;
  std::vector<std::string> parts;
  LSTATUS status = splitKeyPath(subKey, &parts);
  if (status == ERROR_SUCCESS) status = viewKey(key, 0, &view);
  const RegKeyNode* node = view.node;
  if (status == ERROR_SUCCESS) {
    node = regFindKey(*view.node, parts);
    if (!node) status = ERROR_FILE_NOT_FOUND;
  }
  if (status != ERROR_SUCCESS) {
    if (error) {
      *error = (view.snapshot && !view.snapshot->problem.empty())
                   ? "hive " + view.handle->hive + ": " + view.snapshot->problem
                   : "cannot read the key (error " + std::to_string(status) + ")";
    }
    return status;
  }
  // Sections carry the names as stored, whatever case the caller used.
  std::vector<std::string> stored;
  const RegKeyNode* walk = view.snapshot->root.get();
  for (const std::string& part : joined(view.handle->path, parts)) {
    walk = walk->findSubkey(part);
    stored.push_back(walk->name);
  }
  std::string text = regWrite(*node, stored);
  // Written as a new file renamed over the name, never through what is there:
  // a link at the name may be another user's, made to send this process's
  // file (root's, say) where they choose; a file there may be another user's,
  // who would then own the export. A file of the caller's keeps its mode.
  UniqueFd dir(open(dirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    int err = errno;
    if (error) *error = path + ": " + strerror(err);
    return fromErrno(err);
  }
  std::string name = baseOf(path);
  mode_t mode = 0644;
  struct stat old;
  if (fstatat(dir.get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(old.st_mode)) {
      if (error) {
        *error = path +
                 " is a symbolic link; an export is not written through one (give the "
                 "path of the file it points to)";
      }
      return ERROR_ACCESS_DENIED;
    }
    if (!S_ISREG(old.st_mode)) {
      if (error) *error = path + " is not a regular file";
      return ERROR_ACCESS_DENIED;
    }
    if (old.st_uid == geteuid()) mode = old.st_mode & 0777;
  }
  UniqueFd fd;
  status = replaceIn(dir.get(), name, text, mode, nullptr, &fd);
  if (status != ERROR_SUCCESS && error) {
    *error = path + ": cannot write (error " + std::to_string(status) + ")";
  }
  return status;
}

RegTransaction::RegTransaction(const std::string& hivePath) : state_(std::make_unique<State>()) {
  state_->hive = hivePath;
  if (activeTransaction) {
    state_->status = ERROR_LOCK_VIOLATION;
    state_->problem = "this thread already has a transaction open";
    return;
  }
  state_->status = state_->writer.begin(hivePath, &state_->problem);
  if (state_->status != ERROR_SUCCESS) return;
  state_->open = true;
  activeTransaction = state_.get();
}

RegTransaction::~RegTransaction() { end(); }

void RegTransaction::end() {
  if (!state_->open) return;
  state_->open = false;
  activeTransaction = nullptr;
  state_->writer = HiveWriter();  // drops the lock
  state_->pending.reset();
}

LSTATUS RegTransaction::status() const { return state_->status; }

const std::string& RegTransaction::problem() const { return state_->problem; }

LSTATUS RegTransaction::commit() {
  if (state_->status != ERROR_SUCCESS) return state_->status;
  if (!state_->open) return ERROR_INVALID_FUNCTION;
  LSTATUS status = ERROR_SUCCESS;
  if (state_->pending) status = state_->writer.write(state_->pending->root);
  end();
  return status;
}

}  // namespace cvplat

using namespace cvplat;

LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD, REGSAM access, PHKEY result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  std::vector<std::string> parts;
  LSTATUS status = splitKeyPath(subKey, &parts);
  if (status != ERROR_SUCCESS) return status;
  KeyView view;
  status = viewKey(key, 0, &view);
  if (status != ERROR_SUCCESS) return status;
  if (!regFindKey(*view.node, parts)) return ERROR_FILE_NOT_FOUND;
  access = normaliseAccess(access);
  if (asksWrite(access)) {
    status = regCheckWritable(view.handle->hive);
    if (status != ERROR_SUCCESS) return status;
  }
  *result = newHandle(view.handle->hive, joined(view.handle->path, parts), access);
  return ERROR_SUCCESS;
}

LSTATUS RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD, LPSTR, DWORD, REGSAM access,
                        LPSECURITY_ATTRIBUTES, PHKEY result, LPDWORD disposition) {
  if (!result || !subKey) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  std::vector<std::string> parts;
  LSTATUS status = splitKeyPath(subKey, &parts);
  if (status != ERROR_SUCCESS) return status;
  KeyView view;
  status = viewKey(key, 0, &view);
  if (status == ERROR_SUCCESS) status = checkDepth(view, parts);
  if (status != ERROR_SUCCESS) return status;
  access = normaliseAccess(access);
  const std::string& hive = view.handle->hive;
  std::vector<std::string> path = joined(view.handle->path, parts);
  bool created = false;
  if (regFindKey(*view.node, parts)) {
    if (asksWrite(access)) status = regCheckWritable(hive);
  } else if (!(view.handle->access & KEY_CREATE_SUB_KEY)) {
    status = ERROR_ACCESS_DENIED;
  } else {
    const std::vector<std::string>& parentPath = view.handle->path;
    status = mutateHive(hive, [&](RegKeyNode* root, bool* changed) {
      RegKeyNode* node = regFindKey(*root, parentPath);
      if (!node) return static_cast<LSTATUS>(ERROR_KEY_DELETED);
      for (const std::string& part : parts) {
        RegKeyNode* next = node->findSubkey(part);
        if (!next) {
          next = node->createSubkey(part);
          created = true;
        }
        node = next;
      }
      *changed = created;
      return static_cast<LSTATUS>(ERROR_SUCCESS);
    });
  }
  if (status != ERROR_SUCCESS) return status;
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *result = newHandle(hive, std::move(path), access);
  return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY key) {
  if (key == HKEY_LOCAL_MACHINE) return ERROR_SUCCESS;
  return keyTable().remove(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LSTATUS RegQueryInfoKeyA(HKEY key, LPSTR keyClass, LPDWORD classLen, LPDWORD, LPDWORD subKeys,
                         LPDWORD maxSubKeyLen, LPDWORD maxClassLen, LPDWORD values,
                         LPDWORD maxValueNameLen, LPDWORD maxValueLen, LPDWORD securityDescriptor,
                         FILETIME* lastWriteTime) {
  if (keyClass && !classLen) return ERROR_INVALID_PARAMETER;
  KeyView view;
  LSTATUS status = viewKey(key, KEY_QUERY_VALUE, &view);
  if (status != ERROR_SUCCESS) return status;
  const RegKeyNode& node = *view.node;
  if (keyClass) {
    // Keys carry no class: an empty one.
    if (*classLen < 1) {
      *classLen = 1;
      return ERROR_MORE_DATA;
    }
    keyClass[0] = '\0';
  }
  if (classLen) *classLen = 0;
  if (subKeys) *subKeys = static_cast<DWORD>(node.subkeys.size());
  if (maxSubKeyLen) {
    size_t m = 0;
    for (const auto& [name, child] : node.subkeys) m = std::max(m, child->name.size());
    *maxSubKeyLen = static_cast<DWORD>(m);
  }
  if (maxClassLen) *maxClassLen = 0;
  if (values) *values = static_cast<DWORD>(node.values.size());
  size_t maxName = 0, maxData = 0;
  for (const RegValue& v : node.values) {
    maxName = std::max(maxName, v.name.size());
    maxData = std::max(maxData, v.data.size());
  }
  if (maxValueNameLen) *maxValueNameLen = static_cast<DWORD>(maxName);
  if (maxValueLen) *maxValueLen = static_cast<DWORD>(maxData);
  if (securityDescriptor) *securityDescriptor = 0;
  if (lastWriteTime) *lastWriteTime = fileTimeOf(*view.snapshot);
  return ERROR_SUCCESS;
}

LSTATUS RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameLen, LPDWORD, LPSTR keyClass,
                      LPDWORD classLen, FILETIME* lastWriteTime) {
  if (!name || !nameLen || (keyClass && !classLen)) return ERROR_INVALID_PARAMETER;
  KeyView view;
  LSTATUS status = viewKey(key, KEY_ENUMERATE_SUB_KEYS, &view);
  if (status != ERROR_SUCCESS) return status;
  if (index >= view.node->subkeys.size()) return ERROR_NO_MORE_ITEMS;
  auto it = view.node->subkeys.begin();
  std::advance(it, index);
  status = copyName(it->second->name, name, nameLen);
  if (status != ERROR_SUCCESS) return status;
  if (keyClass) {
    if (*classLen < 1) {
      *classLen = 1;
      return ERROR_MORE_DATA;
    }
    keyClass[0] = '\0';
    *classLen = 0;
  }
  if (lastWriteTime) *lastWriteTime = fileTimeOf(*view.snapshot);
  return ERROR_SUCCESS;
}

LSTATUS RegEnumValueA(HKEY key, DWORD index, LPSTR valueName, LPDWORD valueNameLen, LPDWORD,
                      LPDWORD type, BYTE* data, LPDWORD dataLen) {
  if (!valueName || !valueNameLen || (data && !dataLen)) return ERROR_INVALID_PARAMETER;
  KeyView view;
  LSTATUS status = viewKey(key, KEY_QUERY_VALUE, &view);
  if (status != ERROR_SUCCESS) return status;
  if (index >= view.node->values.size()) return ERROR_NO_MORE_ITEMS;
  const RegValue& v = view.node->values[index];
  // Both sizes are reported even when only one buffer is too small.
  LSTATUS nameStatus = copyName(v.name, valueName, valueNameLen);
  LSTATUS dataStatus = copyData(v, type, nameStatus == ERROR_SUCCESS ? data : nullptr, dataLen);
  if (nameStatus != ERROR_SUCCESS) return nameStatus;
  return dataStatus;
}

LSTATUS RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD, LPDWORD type, BYTE* data,
                         LPDWORD dataLen) {
  if (data && !dataLen) return ERROR_INVALID_PARAMETER;
  KeyView view;
  LSTATUS status = viewKey(key, KEY_QUERY_VALUE, &view);
  if (status != ERROR_SUCCESS) return status;
  const RegValue* v = view.node->findValue(valueName ? valueName : "");
  if (!v) return ERROR_FILE_NOT_FOUND;
  return copyData(*v, type, data, dataLen);
}

LSTATUS RegSetValueExA(HKEY key, LPCSTR valueName, DWORD, DWORD type, const BYTE* data,
                       DWORD dataLen) {
  if (!data && dataLen) return ERROR_INVALID_PARAMETER;
  std::string name = valueName ? valueName : "";
  LSTATUS status = checkValueName(name);
  if (status != ERROR_SUCCESS) return status;
  KeyView view;
  status = viewKey(key, KEY_SET_VALUE, &view);
  if (status != ERROR_SUCCESS) return status;
  std::string bytes(reinterpret_cast<const char*>(data), dataLen);
  // Rewriting the same data leaves the file alone (the configuration store
  // rewrites derived values each time it builds its tree).
  const RegValue* same = view.node->findValue(name);
  if (same && same->type == type && same->data == bytes) {
    return regCheckWritable(view.handle->hive);
  }
  const std::vector<std::string>& path = view.handle->path;
  return mutateHive(view.handle->hive, [&](RegKeyNode* root, bool* changed) {
    RegKeyNode* node = regFindKey(*root, path);
    if (!node) return static_cast<LSTATUS>(ERROR_KEY_DELETED);
    const RegValue* old = node->findValue(name);
    *changed = !old || old->type != type || old->data != bytes;
    if (*changed) node->setValue(name, type, bytes);
    return static_cast<LSTATUS>(ERROR_SUCCESS);
  });
}

LSTATUS RegDeleteValueA(HKEY key, LPCSTR valueName) {
  std::string name = valueName ? valueName : "";
  KeyView view;
  LSTATUS status = viewKey(key, KEY_SET_VALUE, &view);
  if (status != ERROR_SUCCESS) return status;
  if (!view.node->findValue(name)) return ERROR_FILE_NOT_FOUND;
  const std::vector<std::string>& path = view.handle->path;
  return mutateHive(view.handle->hive, [&](RegKeyNode* root, bool* changed) {
    RegKeyNode* node = regFindKey(*root, path);
    if (!node) return static_cast<LSTATUS>(ERROR_KEY_DELETED);
    *changed = node->deleteValue(name);
    return static_cast<LSTATUS>(*changed ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
  });
}

namespace {

// Deletes the key `parts` below the handle's key; with `tree` everything below
// it too, else only a key without subkeys. Empty `parts` with `tree` empties
// the handle's own key.
LSTATUS deleteKey(HKEY key, LPCSTR subKey, bool tree) {
  std::vector<std::string> parts;
  LSTATUS status = splitKeyPath(subKey, &parts);
  if (status != ERROR_SUCCESS) return status;
  KeyView view;
  status = viewKey(key, 0, &view);
  if (status != ERROR_SUCCESS) return status;
  std::vector<std::string> path = joined(view.handle->path, parts);
  if (!tree && path.empty()) return ERROR_ACCESS_DENIED;  // the root stays
  if (!regFindKey(*view.node, parts)) return ERROR_FILE_NOT_FOUND;
  return mutateHive(view.handle->hive, [&](RegKeyNode* root, bool* changed) {
    RegKeyNode* node = regFindKey(*root, path);
    if (!node) return static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND);
    if (tree && parts.empty()) {
      *changed = !node->values.empty() || !node->subkeys.empty();
      node->values.clear();
      node->subkeys.clear();
      return static_cast<LSTATUS>(ERROR_SUCCESS);
    }
    if (!tree && !node->subkeys.empty()) return static_cast<LSTATUS>(ERROR_ACCESS_DENIED);
    RegKeyNode* parent = regFindKey(*root, std::vector<std::string>(path.begin(), path.end() - 1));
    parent->subkeys.erase(parent->subkeys.find(path.back()));
    *changed = true;
    return static_cast<LSTATUS>(ERROR_SUCCESS);
  });
}

}  // namespace

LSTATUS RegDeleteTreeA(HKEY key, LPCSTR subKey) { return deleteKey(key, subKey, true); }

LSTATUS RegDeleteKeyA(HKEY key, LPCSTR subKey) {
  if (!subKey) return ERROR_INVALID_PARAMETER;
  return deleteKey(key, subKey, false);
}
