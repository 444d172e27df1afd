// Bitmap files built byte by byte in tests, independently of the code under test.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace kaven::test {

using Rgb = std::array<std::uint8_t, 3>;

// A standard 24-bit file: 40-byte header, pixels at 54, rows in file order,
// blue-green-red, padded with zero bytes. pixel(x, y) gives red, green, blue.
inline std::string bitmapBytes(std::int32_t width, std::int32_t height,
                               const std::function<Rgb(int, int)>& pixel) {
  std::string b;
  auto put = [&b](std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
      b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  const int pad = width % 4;
  const std::uint32_t size = 54 + static_cast<std::uint32_t>(height) * (3 * width + pad);
  put(0x4D42, 2);
  put(size, 4);
  put(0, 2);
  put(0, 2);
  put(54, 4);
  put(40, 4);
  put(static_cast<std::uint32_t>(width), 4);
  put(static_cast<std::uint32_t>(height), 4);
  put(1, 2);
  put(24, 2);
  put(0, 4);
  put(0, 4);
  put(2835, 4);
  put(2835, 4);
  put(0, 4);
  put(0, 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const Rgb p = pixel(x, y);
      b.push_back(static_cast<char>(p[2]));
      b.push_back(static_cast<char>(p[1]));
      b.push_back(static_cast<char>(p[0]));
    }
    b.append(static_cast<std::size_t>(pad), '\0');
  }
  return b;
}

// The byte offset of pixel (x, y)'s blue byte in such a file.
inline std::size_t pixelOffset(std::int32_t width, int x, int y) {
  return 54 + static_cast<std::size_t>(y) * (3 * width + width % 4) +
         3 * static_cast<std::size_t>(x);
}

}  // namespace kaven::test
