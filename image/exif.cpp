#include <cstddef>

#include "image/detail/exif.h"

namespace kaven::detail {

namespace {

constexpr std::uint16_t orientationTag = 0x0112;
constexpr std::uint16_t shortType = 3;
constexpr std::size_t entrySize = 12;

}  // namespace

std::uint16_t exifOrientation(std::span<const std::uint8_t> exif) {
  if (exif.size() < 8) {
    return 0;
  }
  bool bigEndian = false;
  if (exif[0] == 'I' && exif[1] == 'I' && exif[2] == 42 && exif[3] == 0) {
    bigEndian = false;
  } else if (exif[0] == 'M' && exif[1] == 'M' && exif[2] == 0 && exif[3] == 42) {
    bigEndian = true;
  } else {
    return 0;
  }
  const auto read16 = [&](std::size_t at) -> std::uint16_t {
    return bigEndian ? static_cast<std::uint16_t>(exif[at] << 8 | exif[at + 1])
                     : static_cast<std::uint16_t>(exif[at] | exif[at + 1] << 8);
  };
  const auto read32 = [&](std::size_t at) -> std::uint32_t {
    return bigEndian ? std::uint32_t{read16(at)} << 16 | read16(at + 2)
                     : std::uint32_t{read16(at + 2)} << 16 | read16(at);
  };
  // Every offset is checked against the block's size before it is read, in
  // 64-bit arithmetic so that no sum can wrap.
  const std::uint64_t directory = read32(4);
  if (directory + 2 > exif.size()) {
    return 0;
  }
  const std::uint64_t entries = read16(static_cast<std::size_t>(directory));
  for (std::uint64_t i = 0; i < entries; ++i) {
    const std::uint64_t at = directory + 2 + i * entrySize;
    if (at + entrySize > exif.size()) {
      return 0;
    }
    const auto entry = static_cast<std::size_t>(at);
    if (read16(entry) != orientationTag) {
      continue;
    }
    // A SHORT of count 1 sits in the first two bytes of the value field.
    if (read16(entry + 2) != shortType || read32(entry + 4) != 1) {
      return 0;
    }
    const std::uint16_t value = read16(entry + 8);
    return value >= 1 && value <= 8 ? value : 0;
  }
  return 0;
}

std::vector<std::uint8_t> exifWithOrientation(std::uint16_t orientation) {
  const auto high = static_cast<std::uint8_t>(orientation >> 8);
  const auto low = static_cast<std::uint8_t>(orientation & 0xFF);
  // Big-endian: the header, a directory of one entry at byte 8, no next directory.
  return {'M',  'M',  0, 42, 0, 0, 0, 8,  // header, first directory at 8
          0,    1,                        // one entry
          0x01, 0x12, 0, 3,  0, 0, 0, 1,  // orientation, SHORT, count 1
          high, low,  0, 0,               // its value, padded to four bytes
          0,    0,    0, 0};              // no next directory
}

}  // namespace kaven::detail
