// The loaders read named files, so each input is written to a file first. The
// file is unlinked as soon as it is made and reached through /proc/self/fd:
// libFuzzer ends a timed session without exit handlers, and nothing is left
// behind however the process ends.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace kaven::fuzz {

inline int scratchDescriptor() {
  static const int fd = [] {
    // /dev/shm keeps the file off the disk where it exists.
    std::string name =
        access("/dev/shm", W_OK) == 0 ? "/dev/shm/kaven-fuzz-XXXXXX" : "/tmp/kaven-fuzz-XXXXXX";
    const int made = mkstemp(name.data());
    if (made >= 0)
      unlink(name.c_str());
    return made;
  }();
  return fd;
}

inline const std::string& scratchFile() {
  static const std::string name = "/proc/self/fd/" + std::to_string(scratchDescriptor());
  return name;
}

inline bool writeScratch(const std::uint8_t* data, std::size_t size) {
  const int fd = scratchDescriptor();
  if (fd < 0 || ftruncate(fd, 0) != 0)
    return false;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0)
      return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace kaven::fuzz
