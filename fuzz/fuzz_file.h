// The loaders read named files, so each input is written to a file first;
// /dev/shm keeps that off the disk where it exists.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace kaven::fuzz {

inline const std::string& scratchFile() {
  static const std::string name = [] {
    const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return std::string(dir) + "/kaven-fuzz-" + std::to_string(getpid());
  }();
  return name;
}

inline bool writeScratch(const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(scratchFile().c_str(), "wb");
  if (f == nullptr)
    return false;
  const bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

}  // namespace kaven::fuzz
