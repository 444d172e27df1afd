/*
 * Opens a file by name for reading and accepts it only if it is a regular file, handing back its
 * descriptor and length. Failures come back as a FileError plus an errno value, which
 * fileErrorReason turns into text. FileDescriptor owns the descriptor throughout, so early returns
 * close it.
 */
#include "image/detail/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace kaven::detail {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  // Without this check, self-assignment would close the descriptor and then keep its stale number.
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = other.release();
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

int FileDescriptor::release() {
  // Leaving -1 behind keeps the destructor from closing a descriptor that now belongs to the
  // caller.
  return std::exchange(fd_, -1);
}

std::string fileErrorReason(FileError error, int systemError) {
  const auto system = [systemError] { return std::generic_category().message(systemError); };
  switch (error) {
    case FileError::none:
      return "";
    case FileError::cannotOpen:
      return systemError == 0 ? "cannot open the file: its name holds a NUL character"
                              : "cannot open the file: " + system();
    case FileError::notRegularFile:
      return "not a regular file";
    case FileError::readFailed:
      return systemError == 0 ? "read error" : "read error: " + system();
  }
  return "";
}

RegularFile openRegularFile(std::string_view fileName) {
  RegularFile file;
  // c_str() would end at the NUL, so "a.tif\0.png" would open "a.tif".
  if (fileName.find('\0') != std::string_view::npos) {
    file.error = FileError::cannotOpen;
    return file;
  }
  // Without O_NONBLOCK, opening a FIFO waits for a writer that may never
  // come; it is refused below anyway. A regular file ignores the flag.
  int fd = -1;
  do {
    fd = ::open(std::string(fileName).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    file.error = FileError::cannotOpen;
    file.systemError = errno;
    return file;
  }
  FileDescriptor opened(fd);
  struct stat status {};
  // Querying the descriptor, not the name, describes the very file opened, even if the name is
  // replaced meanwhile.
  if (::fstat(opened.get(), &status) != 0) {
    file.error = FileError::readFailed;
    file.systemError = errno;
    return file;
  }
  if (!S_ISREG(status.st_mode)) {
    file.error = FileError::notRegularFile;
    return file;
  }
  file.fd = std::move(opened);
  file.length = static_cast<std::uint64_t>(status.st_size);
  return file;
}

}  // namespace kaven::detail
