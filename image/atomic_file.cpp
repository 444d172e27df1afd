#include "image/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <system_error>
#include <utility>

namespace kaven {

namespace {

constexpr int maxNameAttempts = 100;

// Where the bytes finally go: through a symbolic link to its file, so that the
// link survives the rename and its file is replaced, as writing through the
// link would have done.
std::string resolveTarget(const std::string& target) {
  struct stat linkInfo {};
  if (::lstat(target.c_str(), &linkInfo) != 0 || !S_ISLNK(linkInfo.st_mode)) {
    return target;
  }
  std::array<char, PATH_MAX> resolved{};
  if (::realpath(target.c_str(), resolved.data()) == nullptr) {
    return target;
  }
  return resolved.data();
}

// Six random letters or digits, like mkstemp's. The file is created with
// O_EXCL and mode 0666 rather than by mkstemp, so that the kernel applies the
// umask (or the directory's default ACL) exactly as for any new file; mkstemp
// would give 0600, and reading the umask means changing it.
std::string randomSuffix(std::mt19937_64& generator) {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string suffix(6, ' ');
  for (char& ch : suffix) {
    ch = alphabet[pick(generator)];
  }
  return suffix;
}

int openWithRetry(const char* name, int flags, mode_t mode) {
  int fd = -1;
  do {
    fd = ::open(name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

namespace {

// Creates a new empty temporary beside finalName and returns its descriptor,
// or -1 with errno set.
int createTemporary(const std::string& finalName, std::string& workingName) {
  // A name already close to the file system's limit has no room for the
  // suffix; the temporary then gets a short name in the same directory, which
  // the rename needs.
  std::string prefix = finalName + ".tmp";
  const std::size_t slash = finalName.rfind('/');
  const std::string shortPrefix =
      (slash == std::string::npos ? std::string() : finalName.substr(0, slash + 1)) + ".tmp";

  std::random_device seed;
  std::mt19937_64 generator((static_cast<std::uint64_t>(seed()) << 32) ^ seed());
  for (int attempt = 0; attempt < maxNameAttempts; ++attempt) {
    workingName = prefix + randomSuffix(generator);
    const int fd =
        openWithRetry(workingName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      return fd;
    }
    if (errno == ENAMETOOLONG && prefix != shortPrefix) {
      prefix = shortPrefix;
      continue;
    }
    if (errno != EEXIST) {
      return -1;
    }
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

std::optional<AtomicFile> AtomicFile::create(std::string_view target, int* error) {
  const auto failed = [error](int why) -> std::optional<AtomicFile> {
    if (error != nullptr) {
      *error = why;
    }
    return std::nullopt;
  };
  if (target.empty()) {
    return failed(ENOENT);
  }
  if (target.find('\0') != std::string_view::npos) {
    return failed(EINVAL);
  }
  std::string finalName = resolveTarget(std::string(target));

  struct stat existing {};
  const bool exists = ::stat(finalName.c_str(), &existing) == 0;
  if (exists && !S_ISREG(existing.st_mode)) {
    const int fd = openWithRetry(finalName.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC, 0);
    if (fd < 0) {
      return failed(errno);
    }
    std::string workingName = finalName;
    return AtomicFile(fd, std::move(finalName), std::move(workingName), true);
  }
  // Opening an existing file for writing would fail here; the rename would not
  // ask, and would silently replace a file its owner protected.
  if (exists && ::access(finalName.c_str(), W_OK) != 0) {
    return failed(errno);
  }
  std::string workingName;
  const int fd = createTemporary(finalName, workingName);
  if (fd < 0) {
    return failed(errno);
  }
  AtomicFile file(fd, std::move(finalName), std::move(workingName), false);
  // A replaced file keeps its permissions, as it would when overwritten in place.
  if (exists && ::fchmod(fd, existing.st_mode & 0777) != 0) {
    return failed(errno);
  }
  return file;
}

bool AtomicFile::writesInPlace(std::string_view target) {
  if (target.empty() || target.find('\0') != std::string_view::npos) {
    return false;
  }
  struct stat existing {};
  return ::stat(resolveTarget(std::string(target)).c_str(), &existing) == 0 &&
         !S_ISREG(existing.st_mode);
}

std::string AtomicFile::probe(std::string_view target) {
  const auto systemReason = [] { return std::generic_category().message(errno); };
  if (target.empty()) {
    return std::generic_category().message(ENOENT);
  }
  if (target.find('\0') != std::string_view::npos) {
    return "the name holds a NUL character";
  }
  const std::string finalName = resolveTarget(std::string(target));
  struct stat existing {};
  const bool exists = ::stat(finalName.c_str(), &existing) == 0;
  if (exists && S_ISDIR(existing.st_mode)) {
    return "is a directory";
  }
  if (exists && ::access(finalName.c_str(), W_OK) != 0) {
    return systemReason();
  }
  // A device or pipe is written in place; opening it here could wait for a
  // reader, so its permission is all that is asked.
  if (exists && !S_ISREG(existing.st_mode)) {
    return {};
  }
  std::string workingName;
  const int fd = createTemporary(finalName, workingName);
  if (fd < 0) {
    return systemReason();
  }
  ::close(fd);
  ::unlink(workingName.c_str());
  // The temporary may have fallen back to a short name; the rename into the
  // final one would still fail on a name the file system cannot hold.
  const std::size_t slash = finalName.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : finalName.substr(0, slash + 1);
  const long longest = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  const std::size_t nameLength =
      slash == std::string::npos ? finalName.size() : finalName.size() - slash - 1;
  if (longest > 0 && nameLength > static_cast<std::size_t>(longest)) {
    return std::generic_category().message(ENAMETOOLONG);
  }
  return {};
}

AtomicFile::AtomicFile(int fd, std::string target, std::string workingName, bool direct)
    : fd_(fd), target_(std::move(target)), workingName_(std::move(workingName)), direct_(direct) {}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      target_(std::move(other.target_)),
      workingName_(std::move(other.workingName_)),
      direct_(other.direct_),
      failed_(other.failed_),
      error_(other.error_) {
  other.target_.clear();
  other.workingName_.clear();
}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    discard();
    fd_ = std::exchange(other.fd_, -1);
    target_ = std::move(other.target_);
    workingName_ = std::move(other.workingName_);
    direct_ = other.direct_;
    failed_ = other.failed_;
    error_ = other.error_;
    other.target_.clear();
    other.workingName_.clear();
  }
  return *this;
}

AtomicFile::~AtomicFile() {
  discard();
}

void AtomicFile::discard() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!direct_ && !workingName_.empty()) {
    ::unlink(workingName_.c_str());
  }
  workingName_.clear();
}

bool AtomicFile::fail(int error) noexcept {
  failed_ = true;
  if (error_ == 0) {
    error_ = error;
  }
  return false;
}

// A file written while a picture is filtered is sent on to the disk as it
// grows, so that the sync that completes it finds little left to write.
void AtomicFile::wrote(std::size_t bytes) noexcept {
  constexpr std::uint64_t everySoOften = std::uint64_t{8} << 20;
  unsent_ += bytes;
  if (!direct_ && unsent_ >= everySoOften) {
    unsent_ = 0;
    // Only starts the writing back; a failure shows in the sync.
    static_cast<void>(::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE));
  }
}

bool AtomicFile::write(std::span<const std::byte> bytes) {
  if (fd_ < 0 || failed_) {
    return false;
  }
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      // A write that takes nothing and says no more is a disk that took nothing.
      return fail(written < 0 ? errno : ENOSPC);
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
    wrote(static_cast<std::size_t>(written));
  }
  return true;
}

bool AtomicFile::writeAt(std::uint64_t offset, std::span<const std::byte> bytes) {
  if (fd_ < 0 || failed_) {
    return false;
  }
  while (!bytes.empty()) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
      return fail(EFBIG);
    }
    const ssize_t written = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return fail(written < 0 ? errno : ENOSPC);
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
    offset += static_cast<std::uint64_t>(written);
    wrote(static_cast<std::size_t>(written));
  }
  return true;
}

bool AtomicFile::sync() {
  if (fd_ < 0 || failed_) {
    return false;
  }
  // Devices and pipes have nothing to sync.
  if (!direct_) {
    int synced = 0;
    do {
      synced = ::fsync(fd_);
    } while (synced != 0 && errno == EINTR);
    if (synced != 0) {
      return fail(errno);
    }
  }
  return true;
}

bool AtomicFile::commit() {
  if (fd_ < 0 || failed_) {
    discard();
    return false;
  }
  // Without the sync a crash after the rename could leave an empty file under
  // the target's name.
  if (!sync()) {
    discard();
    return false;
  }
  // close is never retried: on Linux the descriptor is gone even after EINTR,
  // and a retry could close a descriptor another thread has just been given.
  if (::close(std::exchange(fd_, -1)) != 0) {
    fail(errno);
    discard();
    return false;
  }
  if (!direct_ && std::rename(workingName_.c_str(), target_.c_str()) != 0) {
    fail(errno);
    discard();
    return false;
  }
  workingName_.clear();
  return true;
}

}  // namespace kaven
