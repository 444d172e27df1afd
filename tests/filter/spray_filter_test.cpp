#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "filter/reference_engine.h"
#include "filter_test_support.h"

namespace kaven {
namespace {

using testing::greyPlaneOf;
using testing::planeOf;
using testing::sameBits;
using testing::tableOf;

constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

const char banner[] = "\n\nProcessing (percentage is approximated):\n";

struct Results {
  RealPlane rsr;
  RealPlane ace;
  RealPlane kaven;
  GlobalStatistics statistics;
  std::string console;
};

Results filter(const RealPlane& input, const SprayTable& table, const FilterSettings& settings,
               std::uint32_t seed = 1) {
  Results results{RealPlane::create(input.width(), input.height()).value(),
                  RealPlane::create(input.width(), input.height()).value(),
                  RealPlane::create(input.width(), input.height()).value(),
                  {},
                  {}};
  std::ostringstream console;
  results.statistics = runSprayFilter(input, table, settings, seed, results.rsr, results.ace,
                                      results.kaven, console);
  results.console = console.str();
  return results;
}

FilterSettings settingsWith(std::uint32_t spp, std::uint32_t pps, bool regulator = true) {
  FilterSettings settings;
  settings.slope = 64;
  settings.threshold = 1.0 / 128.0;
  settings.spp = spp;
  settings.pps = pps;
  settings.regulator = regulator;
  return settings;
}

// The same value expected in all three channels of a grey result.
void expectGrey(const RealPlane& plane, std::uint32_t x, std::uint32_t y, double expected) {
  for (std::size_t c = 0; c < 3; ++c) {
    SCOPED_TRACE(::testing::Message() << "pixel (" << x << ", " << y << "), channel " << c);
    if (std::isnan(expected)) {
      EXPECT_TRUE(std::isnan(plane(x, y, c))) << plane(x, y, c);
    } else {
      EXPECT_DOUBLE_EQ(plane(x, y, c), expected);
    }
  }
}

// A deterministic but irregular image and table, for properties that hold
// whatever the values. Values are k/255 as after prepareInput; offsets are
// whole pixels in -3..3, so that many points leave the image near its border.
class Scramble {
 public:
  explicit Scramble(std::uint32_t seed) : state_(seed) {}
  std::uint32_t next(std::uint32_t bound) {
    state_ = state_ * 1103515245u + 12345u;
    return (state_ >> 8) % bound;
  }

 private:
  std::uint32_t state_;
};

RealPlane scrambledImage(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
  RealPlane plane = RealPlane::create(width, height).value();
  Scramble scramble(seed);
  for (double& value : plane.values()) {
    value = static_cast<double>(1 + scramble.next(255)) / 255.0;
  }
  return plane;
}

SprayTable scrambledTable(std::int32_t sprayCount, std::int32_t pointsPerSpray,
                          std::uint32_t seed) {
  Scramble scramble(seed);
  std::vector<SprayPoint> points;
  for (std::int32_t i = 0; i < sprayCount * pointsPerSpray; ++i) {
    points.push_back(
        {static_cast<double>(scramble.next(7)) - 3.0, static_cast<double>(scramble.next(7)) - 3.0});
  }
  return SprayTable(sprayCount, pointsPerSpray, std::move(points));
}

// The same sprays with the point (0, 0) put first, so that every spray hits.
SprayTable withCentrePoint(const SprayTable& table) {
  std::vector<SprayPoint> points;
  for (std::uint32_t s = 0; s < static_cast<std::uint32_t>(table.sprayCount()); ++s) {
    points.push_back({0.0, 0.0});
    for (const SprayPoint& p : table.spray(s)) {
      points.push_back(p);
    }
  }
  return SprayTable(table.sprayCount(), table.pointsPerSpray() + 1, std::move(points));
}

// ---------------------------------------------------------------------------
// Window and generator

TEST(WindowRange, LastPossibleStartOver32767) {
  struct Case {
    std::int32_t sprayCount;
    std::uint32_t spp;
    double expected;
  };
  const Case cases[] = {
      {5, 5, 0.0},  // the whole table
      {5, 4, 0.0},  // 5 - 4 - 1 = 0: the last spray is never used
      {5, 3, 1.0 / 32767.0}, {5, 0, 4.0 / 32767.0}, {100, 20, 79.0 / 32767.0}, {32769, 1, 1.0},
      {5, 6, 0.0},           {5, 4294967295u, 0.0},  // negative, not wrapped around as unsigned
      {0, 0, 0.0},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(::testing::Message() << test.sprayCount << " sprays, spp " << test.spp);
    EXPECT_EQ(windowRange(test.sprayCount, test.spp), test.expected);
  }
}

TEST(RandomGenerator, FirstDrawsForKnownSeeds) {
  // Seed 1: state 1 x 214013 + 2531011 = 2745024; 2745024 >> 16 = 41.
  // Then 2745024 x 214013 + 2531011 = 587473352323 = 136 x 2^32 + 3357800067;
  // 3357800067 >> 16 = 51235, bits 16 to 30: 51235 - 32768 = 18467.
  // Next states 415139642 (>> 16 = 6334) and 3884216597 (>> 16 = 59268,
  // less 32768 = 26500).
  RandomGenerator one(1);
  EXPECT_EQ(one.next(), 41);
  EXPECT_EQ(one.next(), 18467);
  EXPECT_EQ(one.next(), 6334);
  EXPECT_EQ(one.next(), 26500);
  // Seed 0: state 2531011; 2531011 >> 16 = 38.
  RandomGenerator zero(0);
  EXPECT_EQ(zero.next(), 38);
}

TEST(SprayFilter, EachPixelDrawsItsWindowRowByRow) {
  // 32769 sprays and spp 1 make windowRange exactly 1, so each pixel's window
  // starts at its own draw. With seed 1 the draws are 41, 18467, 6334, 26500,
  // which go to (0, 0), (1, 0), (0, 1), (1, 1) when rows are the outer loop.
  // Each of those sprays reaches back to (0, 0) only from its own pixel; every
  // other spray points far outside, and a window of one spray with no hit
  // leaves ACE at the input value.
  std::vector<std::vector<SprayPoint>> sprays(32769, {{50.0, 50.0}});
  sprays[41] = {{0.0, 0.0}};
  sprays[18467] = {{-1.0, 0.0}};
  sprays[6334] = {{0.0, -1.0}};
  sprays[26500] = {{-1.0, -1.0}};
  const RealPlane input = greyPlaneOf(2, 2, {0.25, 0.5, 0.75, 0.875});
  const Results results = filter(input, tableOf(sprays), settingsWith(1, 1), 1);
  // ACE at (0, 0) is its own 0.5; elsewhere P - 0.25 is beyond the threshold.
  expectGrey(results.ace, 0, 0, 0.5);
  expectGrey(results.ace, 1, 0, 1.0);
  expectGrey(results.ace, 0, 1, 1.0);
  expectGrey(results.ace, 1, 1, 1.0);
}

TEST(SprayFilter, WindowOfAllButOneNeverUsesTheLastSpray) {
  // spp = sprayCount - 1: every window is sprays 0 and 1 (each pixel itself
  // twice, ACE 1/2), whatever the draw. Spray 2 hits exactly one other pixel
  // from each pixel, right or two to the left, beyond the threshold either way
  // (ACE 0 or 1), so a window holding it would give ACE 1/4 or 3/4.
  const SprayTable table =
      tableOf({{{0.0, 0.0}, {0.0, 0.0}}, {{0.0, 0.0}, {0.0, 0.0}}, {{1.0, 0.0}, {-2.0, 0.0}}});
  const RealPlane input = greyPlaneOf(3, 2, {0.25, 0.5, 0.75, 1.0, 0.5, 0.25});
  for (const std::uint32_t seed : {1u, 2u, 12345u, 4294967295u}) {
    SCOPED_TRACE(seed);
    const Results results = filter(input, table, settingsWith(2, 2), seed);
    for (std::uint32_t y = 0; y < 2; ++y) {
      for (std::uint32_t x = 0; x < 3; ++x) {
        expectGrey(results.ace, x, y, 0.5);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Values worked out by hand

// A grey row 1/4, 1/2, 1. Grey makes the three deviations equal, so
// deviationRatio is exactly 1 and each regulator weight is 2 x deviation.
class GreyRowTest : public ::testing::Test {
 protected:
  const RealPlane input = greyPlaneOf(3, 1, {0.25, 0.5, 1.0});
};

TEST_F(GreyRowTest, PixelAndRightNeighbour) {
  // One spray {(0, 0), (1, 0)}: each pixel and the one to its right.
  // (0, 0): samples 1/4 and 1/2. sprayMax 1/2, RSR 1/2. ACE (1/2 + 0) / 2 = 1/4
  //   (1/4 - 1/2 is below -threshold). KAVEN before blending 3/8. Deviation of
  //   1/4, 1/2 is 1/8; weight 1/4: 1/4 x 3/8 + 3/4 x 1/4 = 9/32.
  // (1, 0): samples 1/2 and 1. RSR 1/2, ACE 1/4, KAVEN 3/8; deviation 1/4,
  //   weight 1/2: 1/2 x 3/8 + 1/2 x 1/2 = 7/16.
  // (2, 0): (3, 0) lies outside; only itself. RSR 1, ACE 1/2, KAVEN 3/4;
  //   deviation 0, weight 0: the input, 1.
  const SprayTable table = tableOf({{{0.0, 0.0}, {1.0, 0.0}}});
  const Results on = filter(input, table, settingsWith(1, 2, true));
  EXPECT_EQ(on.statistics.deviationRatio, 1.0);
  expectGrey(on.rsr, 0, 0, 0.5);
  expectGrey(on.rsr, 1, 0, 0.5);
  expectGrey(on.rsr, 2, 0, 1.0);
  expectGrey(on.ace, 0, 0, 0.25);
  expectGrey(on.ace, 1, 0, 0.25);
  expectGrey(on.ace, 2, 0, 0.5);
  expectGrey(on.kaven, 0, 0, 9.0 / 32.0);
  expectGrey(on.kaven, 1, 0, 7.0 / 16.0);
  expectGrey(on.kaven, 2, 0, 1.0);

  const Results off = filter(input, table, settingsWith(1, 2, false));
  expectGrey(off.kaven, 0, 0, 0.375);
  expectGrey(off.kaven, 1, 0, 0.375);
  expectGrey(off.kaven, 2, 0, 0.75);
  expectGrey(off.ace, 0, 0, 0.25);
  expectGrey(off.rsr, 0, 0, 0.5);
}

TEST_F(GreyRowTest, MeanOverTheWholeTable) {
  // spp = sprayCount = 2: both sprays, the last one included.
  // Spray 0 {(0, 0)}: RSR 1, ACE 1/2, weight 0 (one hit), so KAVEN adds P.
  // Spray 1 {(1, 0)}: the right neighbour, larger than P: RSR P / Q, ACE 0,
  //   weight 0, KAVEN adds P; at (2, 0) it has no hit: RSR 1, and it is left
  //   out of ACE and KAVEN, which are then those of spray 0 alone.
  // (0, 0): RSR (1 + 1/2) / 2 = 3/4, ACE 1/4, KAVEN 1/4; regulator off (3/4 + 1/4) / 2 = 1/2.
  // (1, 0): RSR 3/4, ACE 1/4, KAVEN 1/2; regulator off 1/2.
  // (2, 0): RSR 1, ACE 1/2, KAVEN P = 1; regulator off (1/2 + 1) / 2 = 3/4.
  const SprayTable table = tableOf({{{0.0, 0.0}}, {{1.0, 0.0}}});
  const Results on = filter(input, table, settingsWith(2, 1, true));
  expectGrey(on.rsr, 0, 0, 0.75);
  expectGrey(on.rsr, 1, 0, 0.75);
  expectGrey(on.rsr, 2, 0, 1.0);
  expectGrey(on.ace, 0, 0, 0.25);
  expectGrey(on.ace, 1, 0, 0.25);
  expectGrey(on.ace, 2, 0, 0.5);
  expectGrey(on.kaven, 0, 0, 0.25);
  expectGrey(on.kaven, 1, 0, 0.5);
  expectGrey(on.kaven, 2, 0, 1.0);

  const Results off = filter(input, table, settingsWith(2, 1, false));
  expectGrey(off.kaven, 0, 0, 0.5);
  expectGrey(off.kaven, 1, 0, 0.5);
  expectGrey(off.kaven, 2, 0, 0.75);
}

TEST_F(GreyRowTest, RepeatedPointCountsEachTime) {
  // {(1, 0), (1, 0), (0, 0)} at (0, 0): the right neighbour twice, then itself.
  // ACE (0 + 0 + 1/2) / 3 = 1/6; counted once it would be 1/4.
  const SprayTable table = tableOf({{{1.0, 0.0}, {1.0, 0.0}, {0.0, 0.0}}});
  const Results results = filter(input, table, settingsWith(1, 3, false));
  expectGrey(results.ace, 0, 0, 1.0 / 6.0);
  expectGrey(results.rsr, 0, 0, 0.5);
  // At (2, 0) only the point (0, 0) is inside.
  expectGrey(results.ace, 2, 0, 0.5);
}

TEST_F(GreyRowTest, UnrepresentableOffsetsNeverHit) {
  // Only (0, 0) hits at each pixel: RSR 1, ACE 1/2, one hit so weight 0 and
  // KAVEN the input.
  const SprayTable table = tableOf({{{notANumber, 0.0},
                                     {infinity, 0.0},
                                     {0.0, -infinity},
                                     {2147483647.0, 0.0},
                                     {-2147483648.0, 0.0},
                                     {4294967296.0, 0.0},
                                     {0.0, 0.0}}});
  const Results results = filter(input, table, settingsWith(1, 7, true));
  for (std::uint32_t x = 0; x < 3; ++x) {
    expectGrey(results.rsr, x, 0, 1.0);
    expectGrey(results.ace, x, 0, 0.5);
  }
  expectGrey(results.kaven, 0, 0, 0.25);
  expectGrey(results.kaven, 1, 0, 0.5);
  expectGrey(results.kaven, 2, 0, 1.0);
}

TEST(SprayFilter, BordersAndCornersCountOnlyPointsInside) {
  // 3 x 2 grey image:   row 0: 1/4  1/2  1/2
  //                     row 1: 1/2  1/4  1
  // One spray {(1, 0), (0, 1), (1, 1)}: right, below, diagonal. Regulator off.
  // (0, 0) P 1/4: hits 1/2, 1/2, 1/4: ACE (0 + 0 + 1/2) / 3 = 1/6, RSR 1/2.
  // (1, 0) P 1/2: hits 1/2, 1/4, 1:   ACE (1/2 + 1 + 0) / 3 = 1/2, RSR 1/2.
  // (2, 0) P 1/2: only (2, 1) = 1:     ACE 0, RSR 1/2.
  // (0, 1) P 1/2: only (1, 1) = 1/4:   ACE 1, RSR 1.
  // (1, 1) P 1/4: only (2, 1) = 1:     ACE 0, RSR 1/4.
  // (2, 1) P 1: the corner, no hit:    ACE and KAVEN P = 1, RSR 1.
  // KAVEN is (ACE + RSR) / 2 where there are hits.
  const RealPlane input = greyPlaneOf(3, 2, {0.25, 0.5, 0.5, 0.5, 0.25, 1.0});
  const SprayTable table = tableOf({{{1.0, 0.0}, {0.0, 1.0}, {1.0, 1.0}}});
  const Results results = filter(input, table, settingsWith(1, 3, false));
  const double ace[2][3] = {{1.0 / 6.0, 0.5, 0.0}, {1.0, 0.0, 1.0}};
  const double rsr[2][3] = {{0.5, 0.5, 0.5}, {1.0, 0.25, 1.0}};
  const double kaven[2][3] = {{1.0 / 3.0, 0.5, 0.25}, {1.0, 0.125, 1.0}};
  for (std::uint32_t y = 0; y < 2; ++y) {
    for (std::uint32_t x = 0; x < 3; ++x) {
      expectGrey(results.ace, x, y, ace[y][x]);
      expectGrey(results.rsr, x, y, rsr[y][x]);
      expectGrey(results.kaven, x, y, kaven[y][x]);
    }
  }
}

TEST(SprayFilter, ChannelsAreFilteredApart) {
  // 2 x 1, one spray {(0, 0), (1, 0)}, regulator off.
  // Red 1/4, 1/2; green 1/2, 1/4; blue 1/2, 1/2.
  // (0, 0): red RSR 1/2, ACE 1/4; green RSR 1, ACE (1/2 + 1) / 2 = 3/4;
  //         blue RSR 1, ACE 1/2.
  // (1, 0): only itself: RSR 1, ACE 1/2 in every channel.
  const RealPlane input = planeOf(2, 1, {{0.25, 0.5, 0.5}, {0.5, 0.25, 0.5}});
  const SprayTable table = tableOf({{{0.0, 0.0}, {1.0, 0.0}}});
  const Results results = filter(input, table, settingsWith(1, 2, false));
  EXPECT_EQ(results.rsr(0, 0, 0), 0.5);
  EXPECT_EQ(results.ace(0, 0, 0), 0.25);
  EXPECT_EQ(results.rsr(0, 0, 1), 1.0);
  EXPECT_EQ(results.ace(0, 0, 1), 0.75);
  EXPECT_EQ(results.rsr(0, 0, 2), 1.0);
  EXPECT_EQ(results.ace(0, 0, 2), 0.5);
  expectGrey(results.rsr, 1, 0, 1.0);
  expectGrey(results.ace, 1, 0, 0.5);
}

// ---------------------------------------------------------------------------
// The regulator

TEST(SprayFilter, RegulatorOffGivesMeanOfAceAndRsr) {
  // Every spray has a hit (its first point is the pixel itself), so ACE, RSR
  // and KAVEN are all means over the same sprays.
  const RealPlane input = scrambledImage(6, 5, 7);
  const SprayTable table = withCentrePoint(scrambledTable(9, 6, 11));
  const Results results = filter(input, table, settingsWith(4, 7, false), 3);
  for (std::uint32_t y = 0; y < 5; ++y) {
    for (std::uint32_t x = 0; x < 6; ++x) {
      for (std::size_t c = 0; c < 3; ++c) {
        SCOPED_TRACE(::testing::Message() << x << ", " << y << ", " << c);
        const double mean = (results.ace(x, y, c) + results.rsr(x, y, c)) / 2.0;
        EXPECT_NEAR(results.kaven(x, y, c), mean, 1e-15);
      }
    }
  }
}

TEST(SprayFilter, ConstantChannelMakesRegulatorAWeightOfOne) {
  // Blue constant at 1/2 (exact, so its deviation is exactly 0): ratio 0, every
  // weight pow(d, 0) = 1, and KAVEN is that of the regulator off, bit for bit.
  RealPlane input = scrambledImage(6, 5, 5);
  for (std::uint32_t y = 0; y < 5; ++y) {
    for (std::uint32_t x = 0; x < 6; ++x) {
      input(x, y, 2) = 0.5;
    }
  }
  const SprayTable table = scrambledTable(9, 6, 13);
  const Results on = filter(input, table, settingsWith(4, 6, true), 8);
  const Results off = filter(input, table, settingsWith(4, 6, false), 8);
  EXPECT_EQ(on.statistics.minGlobalSd, 0.0);
  EXPECT_EQ(on.statistics.deviationRatio, 0.0);
  for (std::size_t i = 0; i < on.kaven.values().size(); ++i) {
    EXPECT_TRUE(sameBits(on.kaven.values()[i], off.kaven.values()[i])) << "value " << i;
  }
}

TEST(SprayFilter, UniformImageComesOutAsItWentIn) {
  // No channel varies: ratio 1, and the hits of every spray are all equal, so
  // each weight is pow(0, 1) = 0 and KAVEN is the input. Every spray has the
  // point (0, 0) first, so none is without hits.
  RealPlane input = RealPlane::create(5, 4).value();
  for (std::uint32_t y = 0; y < 4; ++y) {
    for (std::uint32_t x = 0; x < 5; ++x) {
      input(x, y, 0) = 0.25;
      input(x, y, 1) = 0.5;
      input(x, y, 2) = 1.0;
    }
  }
  const SprayTable table = withCentrePoint(scrambledTable(6, 4, 17));
  const Results results = filter(input, table, settingsWith(3, 5, true), 2);
  EXPECT_EQ(results.statistics.maxGlobalSd, 0.0);
  EXPECT_EQ(results.statistics.deviationRatio, 1.0);
  for (std::size_t i = 0; i < input.values().size(); ++i) {
    EXPECT_EQ(results.kaven.values()[i], input.values()[i]) << "value " << i;
  }
}

// ---------------------------------------------------------------------------
// Sprays that see nothing, and black areas

TEST(SprayFilter, NoSpraysGivesNaNEverywhere) {
  const RealPlane input = scrambledImage(3, 2, 1);
  const Results results = filter(input, scrambledTable(4, 3, 1), settingsWith(0, 3));
  for (const RealPlane* plane : {&results.rsr, &results.ace, &results.kaven}) {
    for (const double value : plane->values()) {
      EXPECT_TRUE(std::isnan(value)) << value;
    }
  }
}

TEST(SprayFilter, SprayWithoutHitsIsLeftOutOfAceAndKaven) {
  // Grey 2 x 1: 1/4, 1/2. The window is the whole table: spray 0 {(1, 0)} the
  // right neighbour, spray 1 {(5, 0)} outside from everywhere, spray 2 {(0, 0)}
  // the pixel itself. One hit per spray: deviation 0, weight 0, so with the
  // regulator each spray with a hit adds P to KAVEN.
  // (0, 0) P 1/4: spray 0 sees 1/2: RSR 1/2, ACE 0 (below -threshold), KAVEN
  //   off 1/4. Spray 1: RSR 1 only. Spray 2: RSR 1, ACE 1/2, KAVEN off 3/4.
  //   RSR (1/2 + 1 + 1) / 3; ACE (0 + 1/2) / 2 = 1/4; KAVEN off (1/4 + 3/4) / 2
  //   = 1/2, on 1/4. Counting spray 1 would give ACE 0/0.
  // (1, 0) P 1/2: spray 0 lands at (2, 0), outside; only spray 2 hits:
  //   RSR 1, ACE 1/2, KAVEN off 3/4, on 1/2.
  const RealPlane input = greyPlaneOf(2, 1, {0.25, 0.5});
  const SprayTable table = tableOf({{{1.0, 0.0}}, {{5.0, 0.0}}, {{0.0, 0.0}}});
  const Results off = filter(input, table, settingsWith(3, 1, false));
  expectGrey(off.rsr, 0, 0, 2.5 / 3.0);
  expectGrey(off.ace, 0, 0, 0.25);
  expectGrey(off.kaven, 0, 0, 0.5);
  expectGrey(off.rsr, 1, 0, 1.0);
  expectGrey(off.ace, 1, 0, 0.5);
  expectGrey(off.kaven, 1, 0, 0.75);
  const Results on = filter(input, table, settingsWith(3, 1, true));
  expectGrey(on.ace, 0, 0, 0.25);
  expectGrey(on.kaven, 0, 0, 0.25);
  expectGrey(on.kaven, 1, 0, 0.5);
}

TEST(SprayFilter, WindowWithoutHitsLeavesAceAndKavenAtTheInput) {
  // No spray of the window hits anything, because pps is 0 or every point
  // lands outside: ACE and KAVEN are P exactly; sprayMax stays P, so RSR is
  // P / P = 1, or 0 where P is 0.
  const RealPlane input = planeOf(2, 1, {{0.0, 0.5, 1.0}, {0.25, 0.0, 0.75}});
  struct Case {
    const char* name;
    std::uint32_t pps;
  };
  const Case cases[] = {{"no points", 0}, {"points outside", 2}};
  const SprayTable table =
      tableOf({{{2.0, 0.0}, {0.0, -1.0}}, {{-2.0, 0.0}, {-9.0, 9.0}}, {{infinity, 0.0}, {0, 3}}});
  for (const Case& test : cases) {
    for (const bool regulator : {true, false}) {
      SCOPED_TRACE(::testing::Message() << test.name << ", regulator " << regulator);
      const Results results = filter(input, table, settingsWith(2, test.pps, regulator));
      for (std::uint32_t x = 0; x < 2; ++x) {
        for (std::size_t c = 0; c < 3; ++c) {
          const double p = input(x, 0, c);
          EXPECT_TRUE(sameBits(results.ace(x, 0, c), p)) << results.ace(x, 0, c);
          EXPECT_TRUE(sameBits(results.kaven(x, 0, c), p)) << results.kaven(x, 0, c);
          EXPECT_TRUE(sameBits(results.rsr(x, 0, c), p == 0.0 ? 0.0 : 1.0)) << results.rsr(x, 0, c);
        }
      }
    }
  }
}

TEST(SprayFilter, ChannelBlackOverTheWholeSprayGivesRsrZero) {
  // Red is 0 at both pixels, which both sprays cover: sprayMax 0, RSR 0 rather
  // than 0/0. ACE is unaffected: sat(0) = 1/2 for both hits. Red and blue do
  // not vary, so deviationRatio is 0 and every weight pow(d, 0) = 1: red KAVEN
  // is (1/2 + 0) / 2 = 1/4.
  // Green at (0, 0), P 1/4: spray 0 sees 1/4 and 1/2: RSR 1/2, ACE (1/2 + 0) / 2
  // = 1/4, KAVEN 3/8; spray 1 sees only itself: RSR 1, ACE 1/2, KAVEN 3/4.
  // Means: RSR 3/4, ACE 3/8, KAVEN 9/16.
  const RealPlane input = planeOf(2, 1, {{0.0, 0.25, 0.5}, {0.0, 0.5, 0.5}});
  const SprayTable table = tableOf({{{0.0, 0.0}, {1.0, 0.0}}, {{0.0, 0.0}, {-1.0, 0.0}}});
  const Results results = filter(input, table, settingsWith(2, 2, true));
  EXPECT_EQ(results.statistics.deviationRatio, 0.0);
  for (std::uint32_t x = 0; x < 2; ++x) {
    SCOPED_TRACE(x);
    EXPECT_TRUE(sameBits(results.rsr(x, 0, 0), 0.0));
    EXPECT_EQ(results.ace(x, 0, 0), 0.5);
    EXPECT_EQ(results.kaven(x, 0, 0), 0.25);
  }
  EXPECT_EQ(results.rsr(0, 0, 1), 0.75);
  EXPECT_EQ(results.ace(0, 0, 1), 0.375);
  EXPECT_EQ(results.kaven(0, 0, 1), 0.5625);
}

// ---------------------------------------------------------------------------
// Console

TEST(SprayFilter, WritesBannerThenOneMarkPerRow) {
  const SprayTable table = tableOf({{{0.0, 0.0}}});
  // Two rows: fewer than ten, so the start and then a dot.
  EXPECT_EQ(
      filter(greyPlaneOf(3, 2, {0.5, 0.5, 0.5, 0.5, 0.5, 0.5}), table, settingsWith(1, 1)).console,
      std::string(banner) + "00%.");
  // No rows: the banner alone.
  EXPECT_EQ(filter(RealPlane::create(3, 0).value(), table, settingsWith(1, 1)).console, banner);
  // No columns: every row is marked, no pixel filtered.
  EXPECT_EQ(filter(RealPlane::create(0, 12).value(), table, settingsWith(1, 1)).console,
            std::string(banner) + "00%10%20%30%40%50%60%70%80%90%100%110%");
}

}  // namespace
}  // namespace kaven
