// The one error type of the kaven library.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

#include <kaven/export.h>

namespace kaven {

class KAVEN_API Error : public std::runtime_error {
 public:
  enum class Code {
    invalidArgument,  // a value outside its documented range, or an image view that is not one
    outOfMemory,      // the memory for the pictures or the filter's working buffers
    file,             // a file that cannot be read, written or made sense of; see path()
    cancelled,        // the progress callback asked the correction to stop
  };

  Error(Code code, const std::string& message, std::string path = {}, int systemError = 0)
      : std::runtime_error(message),
        code_(code),
        path_(std::move(path)),
        systemError_(systemError) {}

  Code code() const noexcept { return code_; }
  // The file the error is about; empty unless code() is file.
  const std::string& path() const noexcept { return path_; }
  // The errno of the system call that failed on that file (ENOSPC for a full
  // disk, say); 0 when the failure was not the system's.
  int systemError() const noexcept { return systemError_; }

 private:
  Code code_;
  std::string path_;
  int systemError_;
};

}  // namespace kaven
