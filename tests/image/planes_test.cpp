/*
 * Checks the planes that hold three values per pixel: how they are created, how their accessor
 * maps to the flat array of values, and what a move leaves behind. Creation gives a result that
 * must be tested before use, since sizes whose value count overflows are refused, while a zero
 * side gives a valid empty plane.
 */
#include "image/planes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <utility>

namespace {

using kaven::BytePlane;
using kaven::RealPlane;

TEST(PlanesTest, NewPlanesHoldZeros) {
  const auto bytes = kaven::newBytePlane(5, 3);
  const auto reals = kaven::newRealPlane(5, 3);
  ASSERT_TRUE(bytes && reals);
  EXPECT_EQ(bytes->values().size(), 5u * 3 * 3);
  EXPECT_EQ(reals->values().size(), 5u * 3 * 3);
  EXPECT_TRUE(std::all_of(bytes->values().begin(), bytes->values().end(),
                          [](std::uint8_t v) { return v == 0; }));
  // Bit pattern, not ==: -0.0 would pass a comparison with 0.0.
  EXPECT_TRUE(std::all_of(reals->values().begin(), reals->values().end(),
                          [](double v) { return std::bit_cast<std::uint64_t>(v) == 0; }));
}

// The accessor and the row-major layout agree: (x, y, c) sits at
// (y x width + x) x 3 + c, and a write there changes nothing else.
TEST(PlanesTest, OneWriteChangesOneValueAtItsRowMajorPlace) {
  auto plane = kaven::newRealPlane(4, 3);
  ASSERT_TRUE(plane);
  (*plane)(1, 2, 2) = 0.5;
  const auto values = plane->values();
  // This is 29 of the 36 values: row 2 begins at 2 * 4 * 3 = 24, and pixel 1, channel 2 lies 5
  // further on, the same place that row(2) is read at below.
  const std::size_t expectedIndex = (2 * 4 + 1) * 3 + 2;
  for (std::size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(values[i], i == expectedIndex ? 0.5 : 0.0);
  }
  EXPECT_EQ(plane->row(2)[1 * 3 + 2], 0.5);
  EXPECT_EQ(plane->row(2).size(), 4u * 3);
  EXPECT_EQ((*plane)(2, 1, 2), 0.0);  // x and y swapped: a different value
}

TEST(PlanesTest, ZeroWidthOrHeightGivesAnEmptyPlane) {
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{0, 0}, {0, 7}, {7, 0}};
  for (const auto& [width, height] : sizes) {
    SCOPED_TRACE(testing::Message() << width << " x " << height);
    const auto plane = kaven::newBytePlane(width, height);
    ASSERT_TRUE(plane);
    EXPECT_TRUE(plane->empty());
    EXPECT_EQ(plane->values().size(), 0u);
    // An empty plane still keeps the sides it was asked for, so 0 x 7 and 7 x 0 stay
    // distinguishable.
    EXPECT_EQ(plane->width(), width);
    EXPECT_EQ(plane->height(), height);
  }
}

TEST(PlanesTest, SizesThatOverflowAreRefused) {
  constexpr std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
  // (2^32 - 1)^2 pixels fit a 64-bit size, their values do not.
  EXPECT_FALSE(kaven::newBytePlane(max, max));
  // Three values per pixel make about 5.5e19, past the 1.8e19 that 64 bits hold.
  EXPECT_FALSE(kaven::newRealPlane(max, max));
}

TEST(PlanesTest, MoveLeavesTheSourceEmpty) {
  auto source = kaven::newBytePlane(3, 2);
  ASSERT_TRUE(source);
  (*source)(2, 1, 0) = 42;
  BytePlane target = std::move(*source);
  EXPECT_EQ(target.width(), 3u);
  EXPECT_EQ(target.height(), 2u);
  EXPECT_EQ(target(2, 1, 0), 42);
  // Reading a moved-from plane is deliberate: its sides must drop to zero together with its
  // values, or a later access by width and height would reach storage that it no longer owns.
  EXPECT_TRUE(source->empty());
  EXPECT_EQ(source->width(), 0u);
  EXPECT_EQ(source->height(), 0u);
  EXPECT_EQ(source->values().size(), 0u);

  BytePlane assigned;
  // Move assignment is separate from the move construction above, so it is checked on its own.
  assigned = std::move(target);
  EXPECT_EQ(assigned(2, 1, 0), 42);
  EXPECT_TRUE(target.empty());
  EXPECT_EQ(target.values().size(), 0u);
}

}  // namespace
