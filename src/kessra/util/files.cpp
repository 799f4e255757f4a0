#include "kessra/util/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kessra {

bool EndsWith(const string& text, const string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool IsEmptyRegularFile(const string& filename) {
  struct stat file_stat;
  return stat(filename.c_str(), &file_stat) == 0 &&
         S_ISREG(file_stat.st_mode) && file_stat.st_size == 0;
}

namespace {

// The longest file name most file systems take.
constexpr std::size_t kMaxNameBytes = 255;
// Symbolic links followed before the name counts as a loop, as the kernel
// counts them.
constexpr int kMaxLinks = 40;
// Names tried before the folder counts as full of temporaries.
constexpr int kMaxNameAttempts = 100;

// The folder part of a path ("." for a bare name) and the rest.
void SplitPath(const string& path, string* folder, string* base) {
  const std::size_t slash = path.rfind('/');
  if (slash == string::npos) {
    *folder = ".";
    *base = path;
  } else {
    *folder = slash == 0 ? string("/") : path.substr(0, slash);
    *base = path.substr(slash + 1);
  }
}

// The path with its symbolic links followed, as far as they lead; the file
// the last one names need not exist yet. A loop stops at kMaxLinks, and the
// later stat reports it.
string FollowLinks(const string& path) {
  string current = path;
  for (int hop = 0; hop < kMaxLinks; ++hop) {
    struct stat link_stat;
    if (lstat(current.c_str(), &link_stat) != 0 ||
        !S_ISLNK(link_stat.st_mode)) {
      return current;
    }
    std::vector<char> buffer(PATH_MAX + 1);
    const ssize_t length =
        readlink(current.c_str(), buffer.data(), buffer.size() - 1);
    if (length <= 0) return current;
    const string link(buffer.data(), static_cast<std::size_t>(length));
    if (link[0] == '/') {
      current = link;
    } else {
      string folder;
      string base;
      SplitPath(current, &folder, &base);
      current = folder + "/" + link;
    }
  }
  return current;
}

// Six characters for a temporary name. The exclusive create, not the
// randomness, makes a name unique: this only keeps retries rare when several
// writers, or processes forked from one, share a folder.
string RandomSuffix() {
  static const char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static std::atomic<std::uint64_t> counter(0);
  // A mix of the clock, the process and a count (splitmix64's finaliser).
  std::uint64_t bits =
      static_cast<std::uint64_t>(
          std::chrono::steady_clock::now().time_since_epoch().count()) ^
      (static_cast<std::uint64_t>(getpid()) << 40) ^
      (counter.fetch_add(1) * 0x9e3779b97f4a7c15ULL);
  bits = (bits ^ (bits >> 30)) * 0xbf58476d1ce4e5b9ULL;
  bits = (bits ^ (bits >> 27)) * 0x94d049bb133111ebULL;
  bits ^= bits >> 31;
  string suffix(6, 'x');
  for (char& c : suffix) {
    c = kAlphabet[bits % (sizeof(kAlphabet) - 1)];
    bits /= sizeof(kAlphabet) - 1;
  }
  return suffix;
}

// Whether an fsync failure only says that the file system does not sync
// (some network and user-space file systems): nothing was lost then.
bool SyncUnsupported(int error) {
  return error == EINVAL || error == ENOSYS || error == ENOTSUP ||
         error == EOPNOTSUPP;
}

}  // namespace

PendingFile::PendingFile(const string& target) : target_(target) {
  if (target.empty()) {
    Fail(ENOENT);
    return;
  }
  const string resolved = FollowLinks(target);
  struct stat target_stat;
  const bool exists = stat(resolved.c_str(), &target_stat) == 0;
  if (!exists && errno != ENOENT) {
    Fail(errno);
    return;
  }
  if (exists && S_ISDIR(target_stat.st_mode)) {
    Fail(EISDIR);
    return;
  }
  if (exists && !S_ISREG(target_stat.st_mode)) {
    Fail("not a regular file");
    return;
  }
  // A rename needs no right to the old file itself, but a file its owner
  // made read-only is not to be replaced, as it could not be rewritten.
  if (exists && access(resolved.c_str(), W_OK) != 0) {
    Fail(errno);
    return;
  }
  string folder;
  string base;
  SplitPath(resolved, &folder, &base);
  const string suffix_start = ".tmp.";
  if (base.size() + suffix_start.size() + 6 > kMaxNameBytes) {
    base.resize(kMaxNameBytes - suffix_start.size() - 6);
  }
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    const string name = folder + "/" + base + suffix_start + RandomSuffix();
    fd_ = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ != -1) {
      name_ = name;
      break;
    }
    if (errno != EEXIST) break;
  }
  if (fd_ == -1) {
    Fail(errno);
    return;
  }
  path_ = resolved;
  if (exists) {
    // Best effort: the new file is whole either way, and only a privileged
    // writer can give it to another owner. The owner goes first, for a
    // change of owner clears the set-user-ID bits.
    if (target_stat.st_uid != geteuid() || target_stat.st_gid != getegid()) {
      if (fchown(fd_, target_stat.st_uid, target_stat.st_gid) != 0) {
        LOG(INFO) << "The new " << target << " keeps its writer as owner";
      }
    }
    if (fchmod(fd_, target_stat.st_mode & 07777) != 0) {
      LOG(INFO) << "The new " << target << " keeps the default permissions";
    }
  }
}

PendingFile::~PendingFile() {
  if (!committed_) Discard();
}

void PendingFile::Discard() {
  if (fd_ != -1) {
    close(fd_);
    fd_ = -1;
  }
  if (!name_.empty()) {
    unlink(name_.c_str());
    name_.clear();
  }
}

const string& PendingFile::Fail(int error) {
  return Fail(string(std::strerror(error)));
}

const string& PendingFile::Fail(const string& reason) {
  if (reason_.empty()) reason_ = reason.empty() ? "unknown failure" : reason;
  if (!committed_) Discard();
  return reason_;
}

bool PendingFile::Write(const char* data, std::size_t size) {
  while (ok() && size > 0) {
    const ssize_t written = write(fd_, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      Fail(errno);
      break;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return ok();
}

bool PendingFile::TryCommit() {
  if (!ok() || committed_) return ok();
  if (fsync(fd_) != 0 && !SyncUnsupported(errno)) {
    Fail(errno);
    return false;
  }
  const int fd = fd_;
  fd_ = -1;
  // Some file systems report a failed write only when the file closes.
  if (close(fd) != 0 && errno != EINTR) {
    Fail(errno);
    return false;
  }
  if (rename(name_.c_str(), path_.c_str()) != 0) {
    Fail(errno);
    return false;
  }
  committed_ = true;
  name_.clear();
  // The rename is durable only once the folder is on disk. A folder that
  // cannot be opened for that (no read permission) is left to the system.
  string folder;
  string base;
  SplitPath(path_, &folder, &base);
  const int folder_fd =
      open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd != -1) {
    if (fsync(folder_fd) != 0 && !SyncUnsupported(errno)) Fail(errno);
    close(folder_fd);
  }
  return ok();
}

void PendingFile::Commit() {
  CHECK(TryCommit()) << "Failed to write file: " << target_ << ": " << reason_;
}

}  // namespace kessra
