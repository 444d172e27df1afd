#include "filter/detail/sample_position.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace kaven::detail {
namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();
constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
constexpr std::int32_t int32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t int32Min = std::numeric_limits<std::int32_t>::min();

struct CoordinateCase {
  double offset;
  std::int32_t coordinate;
  std::optional<std::int32_t> expected;
};

TEST(OffsetCoordinate, TruncatesTowardZeroAndRefusesWhatInt32CannotHold) {
  const CoordinateCase cases[] = {
      {0.0, 5, 5},
      {1.9, 5, 6},   // toward zero, not rounded
      {-1.9, 5, 4},  // toward zero, not floor (which would give 3)
      {-0.5, 0, 0},  // -0.5 truncates to 0: the pixel itself
      {-0.0, 2, 2},
      {2147483647.0, 0, int32Max},
      {2147483647.9, 0, int32Max},  // truncates to 2^31 - 1, still fits
      {-2147483648.0, 0, int32Min},
      {-2147483648.9, 0, int32Min},  // truncates to -2^31, still fits
      {2147483647.0, -1, 2147483646},
      // The offset fits but its sum with the coordinate does not.
      {2147483647.0, 1, std::nullopt},
      {-2147483648.0, -1, std::nullopt},
      // The offset itself does not fit.
      {2147483648.0, 0, std::nullopt},
      {-2147483649.0, 0, std::nullopt},
      {1e300, 0, std::nullopt},
      {-1e300, 0, std::nullopt},
      {infinity, 0, std::nullopt},
      {-infinity, 0, std::nullopt},
      {notANumber, 0, std::nullopt},
  };
  for (const CoordinateCase& test : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "offset " << test.offset << ", coordinate " << test.coordinate);
    EXPECT_EQ(offsetCoordinate(test.offset, test.coordinate), test.expected);
  }
}

struct HitCase {
  SprayPoint point;
  std::int32_t x;
  std::int32_t y;
  bool hit;
  std::int32_t sampleX;
  std::int32_t sampleY;
};

TEST(SprayHit, HitsOnlyInsideTheImage) {
  // A 3 x 2 image: columns 0..2, rows 0..1.
  const HitCase cases[] = {
      {{0.0, 0.0}, 1, 1, true, 1, 1},
      {{1.0, -1.0}, 1, 1, true, 2, 0},
      {{-1.0, 0.0}, 0, 0, false, 0, 0},  // left of column 0
      {{2.0, 0.0}, 1, 0, false, 0, 0},   // column 3 = width
      {{0.0, 1.0}, 0, 1, false, 0, 0},   // row 2 = height
      {{0.0, -1.0}, 2, 0, false, 0, 0},  // above row 0
      {{-2.0, -1.0}, 2, 1, true, 0, 0},  // opposite corner
      {{-0.9, -0.9}, 0, 0, true, 0, 0},  // truncation keeps it on the pixel
      {{2.9, 1.9}, 0, 0, true, 2, 1},    // rounding would leave the image
      {{notANumber, 0.0}, 1, 1, false, 0, 0},
      {{0.0, infinity}, 1, 1, false, 0, 0},
      {{-infinity, 0.0}, 1, 1, false, 0, 0},
      {{0.0, 2147483647.0}, 1, 1, false, 0, 0},
      // Wrapping the overflowing sum would land on column 0.
      {{4294967296.0, 0.0}, 0, 0, false, 0, 0},
  };
  for (const HitCase& test : cases) {
    SCOPED_TRACE(::testing::Message() << "point (" << test.point.x << ", " << test.point.y
                                      << ") at (" << test.x << ", " << test.y << ")");
    const std::optional<SamplePosition> hit = sprayHit(test.point, test.x, test.y, 3, 2);
    ASSERT_EQ(hit.has_value(), test.hit);
    if (hit) {
      EXPECT_EQ(hit->x, test.sampleX);
      EXPECT_EQ(hit->y, test.sampleY);
    }
  }
}

}  // namespace
}  // namespace kaven::detail
