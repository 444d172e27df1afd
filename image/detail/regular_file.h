// Opening a file that a reader takes in whole, the same way for the bitmap
// reader and for loadPicture: without waiting on a FIFO, and only when it is a
// regular file, whose length is then known before anything is allocated for it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kaven::detail {

// An open descriptor, closed on every path unless it is released.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  int get() const { return fd_; }
  // Hands the descriptor over to a new owner; this one then closes nothing.
  int release();

 private:
  int fd_ = -1;
};

enum class FileError { none, cannotOpen, notRegularFile, readFailed };

// The words a reason gives for a file error, with the system's message for
// systemError (an errno value) where there is one: "cannot open the file: ...",
// "not a regular file", "read error: ...". A refusal to open with no system
// error is a name that holds a NUL character, which no file can have.
std::string fileErrorReason(FileError error, int systemError);

struct RegularFile {
  FileError error = FileError::none;
  int systemError = 0;  // what the failing call left in errno; 0 for a name with a NUL
  FileDescriptor fd;    // open for reading when error is none
  std::uint64_t length = 0;
};

// Opens fileName for reading if it names a regular file. A FIFO, a device or a
// directory is refused with notRegularFile; a failed fstat with readFailed.
RegularFile openRegularFile(std::string_view fileName);

}  // namespace kaven::detail
