// Pixel planes: whole images in memory, three channel values per pixel (one
// for an alpha plane).
//
// A plane is addressed plane(x, y, c): x the column (0 = left), y the row
// counted from the picture's bottom (y = 0 is the first row of pixel data of
// an ordinary bottom-up bitmap; every other format is brought to this order),
// c the channel (0 red, 1 green, 2 blue). Values are stored row by row, pixel
// by pixel, channel by channel in one zero-initialised block, so walking a row
// with x inner reads memory in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

namespace kaven {

template <typename T, std::size_t Channels = 3>
class Plane {
  static_assert(std::is_trivially_copyable_v<T>, "planes hold plain numbers");

 public:
  static constexpr std::size_t channels = Channels;

  // An empty 0 x 0 plane.
  Plane() = default;

  // A zero-filled plane, or nothing when the size overflows or memory runs out.
  // calloc rather than a vector: all-zero bits are 0 and 0.0 for the value types
  // used here, and untouched pages of a large plane cost no memory until written.
  static std::optional<Plane> create(std::uint32_t width, std::uint32_t height) {
    const std::size_t pixels = static_cast<std::size_t>(width) * height;
    if (height != 0 && pixels / height != width) {
      return std::nullopt;
    }
    if (pixels > std::numeric_limits<std::size_t>::max() / (channels * sizeof(T))) {
      return std::nullopt;
    }
    Plane plane;
    plane.width_ = width;
    plane.height_ = height;
    if (pixels != 0) {
      plane.data_.reset(static_cast<T*>(std::calloc(pixels * channels, sizeof(T))));
      if (!plane.data_) {
        return std::nullopt;
      }
    }
    return plane;
  }

  // Move-only: a copy of a full-size plane is expensive and never needed by accident.
  // A moved-from plane is empty, never a size without storage.
  Plane(Plane&& other) noexcept
      : data_(std::move(other.data_)),
        width_(std::exchange(other.width_, 0)),
        height_(std::exchange(other.height_, 0)) {}
  Plane& operator=(Plane&& other) noexcept {
    data_ = std::move(other.data_);
    width_ = std::exchange(other.width_, 0);
    height_ = std::exchange(other.height_, 0);
    return *this;
  }
  Plane(const Plane&) = delete;
  Plane& operator=(const Plane&) = delete;

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  bool empty() const { return width_ == 0 || height_ == 0; }

  T& operator()(std::uint32_t x, std::uint32_t y, std::size_t c) { return data_[index(x, y, c)]; }
  const T& operator()(std::uint32_t x, std::uint32_t y, std::size_t c) const {
    return data_[index(x, y, c)];
  }

  // The channels x width values of row y, pixel 0 first.
  std::span<T> row(std::uint32_t y) { return {data_.get() + index(0, y, 0), rowLength()}; }
  std::span<const T> row(std::uint32_t y) const {
    return {data_.get() + index(0, y, 0), rowLength()};
  }

  // Every value of the plane, row 0 first.
  std::span<T> values() { return {data_.get(), valueCount()}; }
  std::span<const T> values() const { return {data_.get(), valueCount()}; }

 private:
  struct FreeDeleter {
    void operator()(T* p) const { std::free(p); }
  };

  std::size_t rowLength() const { return static_cast<std::size_t>(width_) * channels; }
  std::size_t valueCount() const { return rowLength() * height_; }
  std::size_t index(std::uint32_t x, std::uint32_t y, std::size_t c) const {
    return (static_cast<std::size_t>(y) * width_ + x) * channels + c;
  }

  std::unique_ptr<T[], FreeDeleter> data_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
};

using BytePlane = Plane<std::uint8_t>;   // 8-bit samples
using WordPlane = Plane<std::uint16_t>;  // 16-bit samples
using RealPlane = Plane<double>;
// One value per pixel, at the depth of the picture it belongs to (0..255 or 0..65535).
using AlphaPlane = Plane<std::uint16_t, 1>;

inline std::optional<BytePlane> newBytePlane(std::uint32_t width, std::uint32_t height) {
  return BytePlane::create(width, height);
}
inline std::optional<WordPlane> newWordPlane(std::uint32_t width, std::uint32_t height) {
  return WordPlane::create(width, height);
}
inline std::optional<RealPlane> newRealPlane(std::uint32_t width, std::uint32_t height) {
  return RealPlane::create(width, height);
}

}  // namespace kaven
