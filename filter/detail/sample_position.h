// Where a spray point lands around a pixel. Shared by every pass that walks a
// spray, so that all of them agree on which points are hits.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

#include "spray/spray_table.h"

namespace kaven::detail {

struct SamplePosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// The coordinate plus the offset truncated toward zero, or nothing when the
// offset is not finite or the truncation or the sum leaves the 32-bit range:
// such a point can never land in an image, and converting it would be undefined.
inline std::optional<std::int32_t> offsetCoordinate(double offset, std::int32_t coordinate) {
  // Exclusive bounds one beyond the range: truncation maps (-2^31 - 1, 2^31) into
  // int32, and NaN fails both comparisons.
  if (!(offset > -2147483649.0 && offset < 2147483648.0)) {
    return std::nullopt;
  }
  const std::int64_t sum =
      static_cast<std::int64_t>(static_cast<std::int32_t>(offset)) + coordinate;
  if (sum < std::numeric_limits<std::int32_t>::min() ||
      sum > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(sum);
}

// The sample of point around pixel (x, y) when it lies inside a width x height
// image; points outside are skipped, never clamped, wrapped or mirrored.
inline std::optional<SamplePosition> sprayHit(SprayPoint point, std::int32_t x, std::int32_t y,
                                              std::int32_t width, std::int32_t height) {
  const std::optional<std::int32_t> sampleX = offsetCoordinate(point.x, x);
  const std::optional<std::int32_t> sampleY = offsetCoordinate(point.y, y);
  if (!sampleX || !sampleY) {
    return std::nullopt;
  }
  if (!(0 <= *sampleX && *sampleX < width && 0 <= *sampleY && *sampleY < height)) {
    return std::nullopt;
  }
  return SamplePosition{*sampleX, *sampleY};
}

}  // namespace kaven::detail
