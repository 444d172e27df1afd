#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "filter/reference_engine.h"
#include "filter_test_support.h"

namespace kaven {
namespace {

using testing::planeOf;

// ---------------------------------------------------------------------------
// prepareInput

class PrepareInputTest : public ::testing::Test {
 protected:
  // 3 x 2 bytes; each byte value sits at a different pixel and channel, so a
  // mixed-up index shows. Bytes: 0 at (0, 0, R), (1, 0, G), (2, 1, B)...
  void SetUp() override {
    const std::uint8_t bytes[2][3][3] = {
        {{0, 128, 255}, {255, 0, 128}, {128, 255, 0}},
        {{255, 255, 0}, {128, 0, 0}, {0, 128, 255}},
    };
    for (std::uint32_t y = 0; y < 2; ++y) {
      for (std::uint32_t x = 0; x < 3; ++x) {
        for (std::size_t c = 0; c < 3; ++c) {
          input(x, y, c) = bytes[y][x][c];
        }
      }
    }
  }

  BytePlane input = BytePlane::create(3, 2).value();
  RealPlane output = RealPlane::create(3, 2).value();
};

TEST_F(PrepareInputTest, DividesBytesBy255) {
  prepareInput(input, output, false);
  for (std::uint32_t y = 0; y < 2; ++y) {
    for (std::uint32_t x = 0; x < 3; ++x) {
      for (std::size_t c = 0; c < 3; ++c) {
        SCOPED_TRACE(::testing::Message() << x << ", " << y << ", " << c);
        switch (input(x, y, c)) {
          case 0:
            EXPECT_EQ(output(x, y, c), 0.0);
            break;
          case 255:
            EXPECT_EQ(output(x, y, c), 1.0);
            break;
          default:
            // 128 / 255 = 0.50196...
            EXPECT_NEAR(output(x, y, c), 0.50196078, 1e-8);
            EXPECT_GT(output(x, y, c), 0.5);
        }
      }
    }
  }
}

TEST_F(PrepareInputTest, LinearizeRaisesTo2Point2) {
  prepareInput(input, output, true);
  for (std::uint32_t y = 0; y < 2; ++y) {
    for (std::uint32_t x = 0; x < 3; ++x) {
      for (std::size_t c = 0; c < 3; ++c) {
        SCOPED_TRACE(::testing::Message() << x << ", " << y << ", " << c);
        switch (input(x, y, c)) {
          case 0:
            EXPECT_EQ(output(x, y, c), 0.0);
            break;
          case 255:
            EXPECT_EQ(output(x, y, c), 1.0);
            break;
          default:
            // exp(2.2 ln 0.50196) = exp(2.2 x -0.689233) = exp(-1.516313) = 0.219520
            EXPECT_NEAR(output(x, y, c), 0.219520, 1e-6);
        }
      }
    }
  }
}

// 16-bit words: 0 and 65535 are 0 and 1 with or without linearisation; 32768
// is just above one half; 257 is exactly what the byte 1 is (257 / 65535 = 1 / 255).
TEST(PrepareInputWords, DividesWordsBy65535AndLinearisesOnRequest) {
  const struct {
    std::uint16_t word;
    double plain;
    double linear;
  } cases[] = {
      {0, 0.0, 0.0},
      {65535, 1.0, 1.0},
      // 32768 / 65535 = 0.5000076295; 2.2 x ln of it = -1.52494, exp = 0.21764495
      {32768, 32768.0 / 65535.0, 0.2176449470},
      {257, 1.0 / 255.0, 5.07705190e-6},
  };
  WordPlane words = WordPlane::create(4, 1).value();
  for (std::uint32_t x = 0; x < 4; ++x) {
    words(x, 0, 0) = cases[x].word;
    words(x, 0, 1) = cases[(x + 1) % 4].word;
    words(x, 0, 2) = cases[(x + 2) % 4].word;
  }
  RealPlane plain = RealPlane::create(4, 1).value();
  RealPlane linear = RealPlane::create(4, 1).value();
  prepareInput(words, plain, false);
  prepareInput(words, linear, true);
  for (std::uint32_t x = 0; x < 4; ++x) {
    for (std::size_t c = 0; c < 3; ++c) {
      const auto& expected = cases[(x + c) % 4];
      SCOPED_TRACE(::testing::Message() << "word " << expected.word << " at " << x << ", " << c);
      EXPECT_EQ(plain(x, 0, c), expected.plain);
      EXPECT_NEAR(linear(x, 0, c), expected.linear, 1e-8 * std::max(expected.linear, 1e-3));
    }
  }
  EXPECT_GT(plain(2, 0, 0), 0.5);
  EXPECT_EQ(linear(0, 0, 0), 0.0);
  EXPECT_EQ(linear(1, 0, 0), 1.0);
}

// ---------------------------------------------------------------------------
// extendRange

TEST(ExtendRange, StretchesEachChannelOnItsOwn) {
  // Red runs from 1/4 to 3/4: range 1/2, factor 2, all exact.
  // Green runs from 0 to 0.013: 0.013 x (1 / 0.013) is one unit in the last
  // place short of 1, and the clamp leaves it there.
  // Blue runs from -1/2 to 3/2, beyond [0, 1]: range 2, factor 1/2.
  RealPlane kaven = planeOf(3, 1,
                            {{0.25, 0.0, 1.5},  //
                             {0.5, 0.013, -0.5},
                             {0.75, 0.0065, 0.5}});
  extendRange(kaven);
  const double belowOne = std::nextafter(1.0, 0.0);
  EXPECT_EQ(kaven(0, 0, 0), 0.0);
  EXPECT_EQ(kaven(1, 0, 0), 0.5);
  EXPECT_EQ(kaven(2, 0, 0), 1.0);
  EXPECT_EQ(kaven(0, 0, 1), 0.0);
  EXPECT_EQ(kaven(1, 0, 1), belowOne);
  EXPECT_NEAR(kaven(2, 0, 1), 0.5, 1e-15);
  EXPECT_EQ(kaven(0, 0, 2), 1.0);
  EXPECT_EQ(kaven(1, 0, 2), 0.0);
  EXPECT_EQ(kaven(2, 0, 2), 0.5);
}

TEST(ExtendRange, WalksEveryRowAndColumn) {
  // The extremes sit in the second row, so a walk that misses it maps wrongly.
  RealPlane kaven = planeOf(2, 2,
                            {{0.5, 0.5, 0.5},
                             {0.5, 0.5, 0.5},  //
                             {0.25, 0.75, 0.5},
                             {0.75, 0.25, 0.625}});
  extendRange(kaven);
  EXPECT_EQ(kaven(0, 0, 0), 0.5);
  EXPECT_EQ(kaven(0, 1, 0), 0.0);
  EXPECT_EQ(kaven(1, 1, 0), 1.0);
  EXPECT_EQ(kaven(0, 1, 1), 1.0);
  EXPECT_EQ(kaven(1, 1, 1), 0.0);
  // Blue 1/2 to 5/8: range 1/8, factor 8.
  EXPECT_EQ(kaven(0, 0, 2), 0.0);
  EXPECT_EQ(kaven(1, 1, 2), 1.0);
}

TEST(ExtendRange, NaNNeitherStartsNorMovesTheRange) {
  const double notANumber = std::numeric_limits<double>::quiet_NaN();
  // Red: NaN at the first pixel, then 1/4 .. 3/4.
  // Green: nothing but NaN, left as it is.
  // Blue: NaN in the middle, 0 .. 1/2.
  RealPlane kaven = planeOf(4, 1,
                            {{notANumber, notANumber, 0.5},
                             {0.25, notANumber, notANumber},
                             {0.75, notANumber, 0.0},
                             {0.5, notANumber, 0.25}});
  extendRange(kaven);
  EXPECT_TRUE(std::isnan(kaven(0, 0, 0)));
  EXPECT_EQ(kaven(1, 0, 0), 0.0);
  EXPECT_EQ(kaven(2, 0, 0), 1.0);
  EXPECT_EQ(kaven(3, 0, 0), 0.5);
  for (std::uint32_t x = 0; x < 4; ++x) {
    EXPECT_TRUE(std::isnan(kaven(x, 0, 1)));
  }
  EXPECT_EQ(kaven(0, 0, 2), 1.0);
  EXPECT_TRUE(std::isnan(kaven(1, 0, 2)));
  EXPECT_EQ(kaven(2, 0, 2), 0.0);
  EXPECT_EQ(kaven(3, 0, 2), 0.5);
}

TEST(ExtendRange, ConstantChannelIsLeftUnchanged) {
  // Green is 0.3 everywhere: its factor would be 1/0, turning it into NaN.
  RealPlane kaven = planeOf(2, 1, {{0.25, 0.3, 0.125}, {0.75, 0.3, 0.125}});
  extendRange(kaven);
  EXPECT_EQ(kaven(0, 0, 0), 0.0);
  EXPECT_EQ(kaven(1, 0, 0), 1.0);
  EXPECT_EQ(kaven(0, 0, 1), 0.3);
  EXPECT_EQ(kaven(1, 0, 1), 0.3);
  EXPECT_EQ(kaven(0, 0, 2), 0.125);
  EXPECT_EQ(kaven(1, 0, 2), 0.125);

  // A single pixel is constant in every channel.
  RealPlane single = planeOf(1, 1, {{0.2, 0.4, 0.6}});
  extendRange(single);
  EXPECT_EQ(single(0, 0, 0), 0.2);
  EXPECT_EQ(single(0, 0, 1), 0.4);
  EXPECT_EQ(single(0, 0, 2), 0.6);
}

}  // namespace
}  // namespace kaven
