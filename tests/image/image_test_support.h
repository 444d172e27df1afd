// Files for the image tests: scratch directories, whole-file reads and
// writes, bitmaps assembled byte by byte from short recipes, independent of
// the code under test, and the samples of a picture at either depth.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "image/picture.h"
#include "support/files.h"

namespace kaven::test {

inline void put16(Bytes& bytes, std::size_t at, std::uint32_t value) {
  bytes[at] = static_cast<std::uint8_t>(value);
  bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

inline void put32(Bytes& bytes, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) {
    bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

inline std::uint32_t get16(const Bytes& bytes, std::size_t at) {
  return bytes[at] | std::uint32_t{bytes[at + 1]} << 8;
}

inline std::uint32_t get32(const Bytes& bytes, std::size_t at) {
  return bytes[at] | std::uint32_t{bytes[at + 1]} << 8 | std::uint32_t{bytes[at + 2]} << 16 |
         std::uint32_t{bytes[at + 3]} << 24;
}

// The blue, green and red bytes that a recipe stores for pixel (x, y): all
// different within a small image, none zero.
inline std::uint8_t patternByte(std::uint32_t x, std::uint32_t y, std::uint32_t byteInPixel) {
  return static_cast<std::uint8_t>(1 + (y * 61 + x * 7 + byteInPixel * 3) % 251);
}

// A 24-bit bitmap described field by field. pixelOffset 0 means "right
// behind the information header"; rows hold patternByte values and start at
// the pixel offset (or at byte 54 when the offset points inside the headers);
// every byte between byte 54 and the pixels, and every padding byte, is
// paddingByte.
struct BitmapRecipe {
  std::int32_t width = 2;
  std::int32_t height = 2;
  std::uint16_t type = 0x4D42;
  std::uint32_t fileSize = 0;  // 0: the true length
  std::uint32_t headerSize = 40;
  std::uint32_t pixelOffset = 0;
  std::uint16_t planes = 1;
  std::uint16_t bitCount = 24;
  std::uint32_t compression = 0;
  std::uint32_t imageSize = 0;
  std::int32_t xPixelsPerMetre = 2835;
  std::int32_t yPixelsPerMetre = 2835;
  std::uint32_t coloursUsed = 0;
  std::uint32_t importantColours = 0;
  std::uint32_t rowsStored = UINT32_MAX;  // fewer rows than height: a file that stops early
  std::uint8_t paddingByte = 0;
};

inline std::uint32_t paddedRowLength(std::uint32_t width) {
  return 3 * width + width % 4;
}

inline Bytes buildBitmap(const BitmapRecipe& r) {
  const std::uint32_t offset = r.pixelOffset != 0 ? r.pixelOffset : 14 + r.headerSize;
  Bytes bytes(std::max<std::size_t>(offset, 54), r.paddingByte);
  put16(bytes, 0, r.type);
  put16(bytes, 6, 0);
  put16(bytes, 8, 0);
  put32(bytes, 10, offset);
  put32(bytes, 14, r.headerSize);
  put32(bytes, 18, static_cast<std::uint32_t>(r.width));
  put32(bytes, 22, static_cast<std::uint32_t>(r.height));
  put16(bytes, 26, r.planes);
  put16(bytes, 28, r.bitCount);
  put32(bytes, 30, r.compression);
  put32(bytes, 34, r.imageSize);
  put32(bytes, 38, static_cast<std::uint32_t>(r.xPixelsPerMetre));
  put32(bytes, 42, static_cast<std::uint32_t>(r.yPixelsPerMetre));
  put32(bytes, 46, r.coloursUsed);
  put32(bytes, 50, r.importantColours);
  if (r.width > 0 && r.height > 0 && r.width < 4096 && r.height < 4096) {
    const auto width = static_cast<std::uint32_t>(r.width);
    const std::uint32_t rows =
        std::min<std::uint32_t>(static_cast<std::uint32_t>(r.height), r.rowsStored);
    for (std::uint32_t y = 0; y < rows; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        for (std::uint32_t b = 0; b < 3; ++b) {
          bytes.push_back(patternByte(x, y, b));
        }
      }
      bytes.insert(bytes.end(), width % 4, r.paddingByte);
    }
  }
  put32(bytes, 2, r.fileSize != 0 ? r.fileSize : static_cast<std::uint32_t>(bytes.size()));
  return bytes;
}

// The file with the type of its one extra sample changed in place, so that
// what an associated file stores can be read as it is. The file is one that
// libtiff wrote on this little-endian machine: its first directory follows
// the offset at byte 4.
inline Bytes withExtraSample(Bytes file, std::uint16_t type) {
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 4), (Bytes{'I', 'I', 42, 0}));
  const std::uint32_t directory = get32(file, 4);
  for (std::uint32_t i = 0; i < get16(file, directory); ++i) {
    const std::size_t entry = directory + 2 + 12 * std::size_t{i};
    if (get16(file, entry) == 338) {
      put16(file, entry + 8, type);
      return file;
    }
  }
  ADD_FAILURE() << "no ExtraSamples field";
  return file;
}

// Colour sample c of pixel (x, y), from the plane of the picture's depth.
inline std::uint16_t sampleOf(const Picture& picture, std::uint32_t x, std::uint32_t y,
                              std::size_t c) {
  return picture.bitsPerSample == 16 ? picture.words(x, y, c) : picture.bytes(x, y, c);
}

// The picture's own planes as the pixels to write, at its depth.
inline OutputPixels pixelsOf(const Picture& picture) {
  return picture.bitsPerSample == 16 ? OutputPixels{.words = &picture.words}
                                     : OutputPixels{.bytes = &picture.bytes};
}

}  // namespace kaven::test

#include <sys/resource.h>

#include <csignal>

namespace kaven::test {

// Caps the size of any file this process writes, so that a write fails at a
// chosen byte on any file system and for any user, root included. Writes past
// the cap fail with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    ok_ = ::getrlimit(RLIMIT_FSIZE, &previous_) == 0;
    rlimit limited = previous_;
    limited.rlim_cur = bytes;
    ok_ = ok_ && ::setrlimit(RLIMIT_FSIZE, &limited) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previousHandler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  bool active() const { return ok_; }

 private:
  rlimit previous_{};
  void (*previousHandler_)(int) = SIG_DFL;
  bool ok_ = false;
};

}  // namespace kaven::test
