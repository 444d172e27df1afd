/*
 * Serves reads at explicit offsets from memory or a descriptor, each clipped to the source's
 * length, so callers must expect short counts.
 */
#include "image/detail/byte_source.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace kaven::detail {

std::size_t MemorySource::read(std::uint64_t offset, std::span<std::uint8_t> into) {
  // Checked first, so that the subtraction below cannot wrap.
  if (offset >= bytes_.size()) {
    return 0;
  }
  const std::size_t count =
      std::min<std::uint64_t>(into.size(), bytes_.size() - static_cast<std::size_t>(offset));
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (count != 0) {
    std::memcpy(into.data(), bytes_.data() + offset, count);
  }
  return count;
}

std::size_t FileSource::read(std::uint64_t offset, std::span<std::uint8_t> into) {
  if (offset >= length_) {
    return 0;
  }
  // Never past the length the file had when opened: a file that grows while
  // it is read is read as it was.
  std::size_t wanted = std::min<std::uint64_t>(into.size(), length_ - offset);
  std::size_t done = 0;
  while (done < wanted) {
    // pread's offset is signed: a larger one would not survive the cast.
    if (offset + done > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
      break;
    }
    // A 2.5 GiB read takes at least three calls.
    const std::size_t chunk = std::min<std::size_t>(wanted - done, std::size_t{1} << 30);
    const ssize_t got = ::pread(fd_, into.data() + done, chunk, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    // Bytes from earlier turns are still returned; failed() tells the error.
    if (got < 0) {
      fail(errno);
      break;
    }
    // The file now ends before length_: a short count, no error recorded.
    if (got == 0) {
      break;
    }
    done += static_cast<std::size_t>(got);
  }
  return done;
}

}  // namespace kaven::detail
