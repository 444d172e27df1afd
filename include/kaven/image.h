// Pixels in and out of the library: a view of the caller's pixels, and the
// images the library returns, which own theirs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <kaven/export.h>

namespace kaven {

// Pixels the caller owns, read only while a call runs. Samples of one pixel
// are adjacent (grey; grey, alpha; red, green, blue; or red, green, blue,
// alpha), native unsigned integers of bitsPerSample bits; rows are
// rowStride bytes apart.
struct ImageView {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  unsigned channels = 3;         // 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA (alpha is only carried)
  unsigned bitsPerSample = 8;    // 8 or 16
  std::ptrdiff_t rowStride = 0;  // bytes from one row to the next, at least width x pixel size
  const void* pixels = nullptr;  // the first row in memory
  bool topRowFirst = true;  // whether that row is the picture's top (false: a bottom-up layout)
};

// An image the library made: top row first, rows packed, samples native.
class KAVEN_API Image {
 public:
  Image() = default;
  Image(std::uint32_t width, std::uint32_t height, unsigned channels, unsigned bitsPerSample);

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  unsigned channels() const { return channels_; }
  // 8 or 16 for integer samples; 64 for doubles in [0, 1].
  unsigned bitsPerSample() const { return bitsPerSample_; }
  std::size_t rowStride() const {
    return static_cast<std::size_t>(width_) * channels_ * (bitsPerSample_ / 8);
  }

  std::span<std::byte> bytes() { return {data_.data(), data_.size()}; }
  std::span<const std::byte> bytes() const { return {data_.data(), data_.size()}; }
  // The same pixels as a view, for passing an image back in.
  ImageView view() const;

 private:
  std::vector<std::byte> data_;  // operator new's alignment suits every sample type
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  unsigned channels_ = 0;
  unsigned bitsPerSample_ = 0;
};

}  // namespace kaven
