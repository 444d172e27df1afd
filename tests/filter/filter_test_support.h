// Small planes and spray tables written out in full, so that every expected
// value of a filter test can be worked out by hand from what the test shows.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "filter/reference_engine.h"
#include "image/planes.h"
#include "spray/spray_table.h"

namespace kaven::testing {

// Pixels listed row by row: row 0 left to right, then row 1, ...
inline RealPlane planeOf(std::uint32_t width, std::uint32_t height,
                         std::initializer_list<ChannelTriple> pixels) {
  RealPlane plane = RealPlane::create(width, height).value();
  EXPECT_EQ(pixels.size(), static_cast<std::size_t>(width) * height);
  auto pixel = pixels.begin();
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width && pixel != pixels.end(); ++x, ++pixel) {
      for (std::size_t c = 0; c < 3; ++c) {
        plane(x, y, c) = (*pixel)[c];
      }
    }
  }
  return plane;
}

// R = G = B at every pixel, values listed row by row.
inline RealPlane greyPlaneOf(std::uint32_t width, std::uint32_t height,
                             std::initializer_list<double> values) {
  RealPlane plane = RealPlane::create(width, height).value();
  EXPECT_EQ(values.size(), static_cast<std::size_t>(width) * height);
  auto value = values.begin();
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width && value != values.end(); ++x, ++value) {
      for (std::size_t c = 0; c < 3; ++c) {
        plane(x, y, c) = *value;
      }
    }
  }
  return plane;
}

// Every spray must have the same number of points.
inline SprayTable tableOf(const std::vector<std::vector<SprayPoint>>& sprays) {
  std::vector<SprayPoint> points;
  for (const auto& spray : sprays) {
    EXPECT_EQ(spray.size(), sprays.front().size());
    points.insert(points.end(), spray.begin(), spray.end());
  }
  const auto pointsPerSpray = sprays.empty() ? 0 : static_cast<std::int32_t>(sprays.front().size());
  SprayTable table(static_cast<std::int32_t>(sprays.size()), pointsPerSpray, std::move(points));
  EXPECT_TRUE(table.isLoaded());
  return table;
}

// Bit-for-bit equality, under which a NaN equals the same NaN.
inline bool sameBits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

}  // namespace kaven::testing
