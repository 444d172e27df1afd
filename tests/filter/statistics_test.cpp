#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include "filter/reference_engine.h"
#include "filter_test_support.h"

namespace kaven {
namespace {

using testing::greyPlaneOf;
using testing::planeOf;
using testing::tableOf;

// ---------------------------------------------------------------------------
// aceSaturation

struct SaturationCase {
  double difference;
  std::int32_t slope;
  double threshold;
  double expected;
};

TEST(AceSaturation, ThreePiecesJoinAtTheThreshold) {
  // Slope 64, threshold 1/128 = 0.0078125; middle line 64 d + 0.5.
  const SaturationCase cases[] = {
      {-1.0, 64, 0.0078125, 0.0},
      {-0.0078125, 64, 0.0078125, 0.0},        // at -threshold: the lower piece
      {-7.0 / 1024.0, 64, 0.0078125, 0.0625},  // 64 x -7/1024 = -7/16; + 1/2
      {-1.0 / 256.0, 64, 0.0078125, 0.25},     // -1/4 + 1/2
      {0.0, 64, 0.0078125, 0.5},
      {1.0 / 256.0, 64, 0.0078125, 0.75},
      {7.0 / 1024.0, 64, 0.0078125, 0.9375},
      {0.0078125, 64, 0.0078125, 1.0},  // at +threshold: the upper piece
      {1.0, 64, 0.0078125, 1.0},
      // Slope 1, threshold 1/2: the line is d + 0.5.
      {-0.5, 1, 0.5, 0.0},
      {-0.25, 1, 0.5, 0.25},
      {0.125, 1, 0.5, 0.625},
      {0.5, 1, 0.5, 1.0},
      // The threshold, not the line, decides the ends: with slope 1 and a
      // threshold of 1/4 the line would give 0.875 and 0.125 here.
      {0.375, 1, 0.25, 1.0},
      {-0.375, 1, 0.25, 0.0},
      {-0.25, 1, 0.25, 0.0},
      {0.25, 1, 0.25, 1.0},
      {0.125, 1, 0.25, 0.625},
      // Slope 128, threshold 1/256.
      {1.0 / 1024.0, 128, 1.0 / 256.0, 0.625},  // 128/1024 = 1/8; + 1/2
      {-1.0 / 512.0, 128, 1.0 / 256.0, 0.25},
  };
  for (const SaturationCase& test : cases) {
    SCOPED_TRACE(::testing::Message() << "difference " << test.difference << ", slope "
                                      << test.slope << ", threshold " << test.threshold);
    EXPECT_EQ(aceSaturation(test.difference, test.slope, test.threshold), test.expected);
  }
}

// ---------------------------------------------------------------------------
// Global channel statistics

TEST(GlobalStatistics, GreyImageHasEqualDeviationsAndRatioExactlyOne) {
  // Mean 0.5; squared differences 0.09, 0.01, 0.01, 0.09 sum to 0.2; / 4 = 0.05.
  const RealPlane input = greyPlaneOf(2, 2, {0.2, 0.4, 0.6, 0.8});
  const GlobalStatistics statistics = computeGlobalStatistics(input);
  EXPECT_NEAR(statistics.globalSd[0], std::sqrt(0.05), 1e-15);
  EXPECT_EQ(statistics.globalSd[1], statistics.globalSd[0]);
  EXPECT_EQ(statistics.globalSd[2], statistics.globalSd[0]);
  EXPECT_EQ(statistics.maxGlobalSd, statistics.globalSd[0]);
  EXPECT_EQ(statistics.minGlobalSd, statistics.globalSd[0]);
  EXPECT_EQ(statistics.deviationRatio, 1.0);
}

TEST(GlobalStatistics, BlackAndWhitePairDividesByPixelCount) {
  // Mean 0.5, both squared differences 0.25: 0.5 / 2 = 0.25, root 0.5
  // (dividing by N - 1 would give 1/sqrt(2)).
  const RealPlane input = greyPlaneOf(2, 1, {0.0, 1.0});
  const ChannelTriple sd = globalChannelDeviation(input);
  EXPECT_EQ(sd, (ChannelTriple{0.5, 0.5, 0.5}));
  EXPECT_EQ(computeGlobalStatistics(input).deviationRatio, 1.0);
}

TEST(GlobalStatistics, RatioIsSmallestOverLargestWhicheverChannelsHoldThem) {
  // Over a 2 x 1 image with mean 0.5, values 0.5 -+ h give the deviation h:
  // h = 0.5, 0.25, 0.125 and 0 below, all exact.
  struct Case {
    std::array<double, 3> halfSpread;
    double maxSd;
    double minSd;
    double ratio;
  };
  const Case cases[] = {
      {{0.5, 0.25, 0.125}, 0.5, 0.125, 0.25},
      {{0.125, 0.5, 0.25}, 0.5, 0.125, 0.25},
      {{0.25, 0.125, 0.5}, 0.5, 0.125, 0.25},
      {{0.125, 0.25, 0.5}, 0.5, 0.125, 0.25},
      {{0.25, 0.25, 0.125}, 0.25, 0.125, 0.5},
      {{0.5, 0.5, 0.5}, 0.5, 0.5, 1.0},
      // One constant channel: the ratio is 0.
      {{0.5, 0.0, 0.25}, 0.5, 0.0, 0.0},
      {{0.0, 0.25, 0.25}, 0.25, 0.0, 0.0},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(::testing::Message() << "spreads " << test.halfSpread[0] << ", "
                                      << test.halfSpread[1] << ", " << test.halfSpread[2]);
    const auto& h = test.halfSpread;
    const RealPlane input =
        planeOf(2, 1, {{0.5 - h[0], 0.5 - h[1], 0.5 - h[2]}, {0.5 + h[0], 0.5 + h[1], 0.5 + h[2]}});
    const GlobalStatistics statistics = computeGlobalStatistics(input);
    EXPECT_EQ(statistics.globalSd, (ChannelTriple{h[0], h[1], h[2]}));
    EXPECT_EQ(statistics.maxGlobalSd, test.maxSd);
    EXPECT_EQ(statistics.minGlobalSd, test.minSd);
    EXPECT_EQ(statistics.deviationRatio, test.ratio);
  }
}

TEST(GlobalStatistics, UniformImageGivesRatioOne) {
  // 0, 1/2 and 1 are exact, so every deviation is exactly 0.
  for (const double value : {0.0, 0.5, 1.0}) {
    SCOPED_TRACE(value);
    const RealPlane input = greyPlaneOf(3, 2, {value, value, value, value, value, value});
    const GlobalStatistics statistics = computeGlobalStatistics(input);
    EXPECT_EQ(statistics.maxGlobalSd, 0.0);
    EXPECT_EQ(statistics.deviationRatio, 1.0);
  }
  // Channels constant at different values: still no deviation anywhere.
  const RealPlane input = planeOf(2, 1, {{0.0, 0.5, 1.0}, {0.0, 0.5, 1.0}});
  EXPECT_EQ(computeGlobalStatistics(input).deviationRatio, 1.0);
}

TEST(GlobalStatistics, EmptyImageGivesNaN) {
  const RealPlane input = RealPlane::create(0, 0).value();
  const GlobalStatistics statistics = computeGlobalStatistics(input);
  for (const double sd : statistics.globalSd) {
    EXPECT_TRUE(std::isnan(sd));
  }
  EXPECT_TRUE(std::isnan(statistics.maxGlobalSd));
  EXPECT_TRUE(std::isnan(statistics.minGlobalSd));
  EXPECT_TRUE(std::isnan(statistics.deviationRatio));
}

// ---------------------------------------------------------------------------
// Local spray statistics

// A 3 x 2 image. Red varies, green is constant, blue alternates 0 and 1.
//   row 0: (0, 1/2, 0)      (1/4, 1/2, 1)   (1/2, 1/2, 0)
//   row 1: (3/4, 1/2, 1)    (1, 1/2, 0)     (1/8, 1/2, 1)
class LocalSprayDeviationTest : public ::testing::Test {
 protected:
  const RealPlane input = planeOf(3, 2,
                                  {{0.0, 0.5, 0.0},
                                   {0.25, 0.5, 1.0},
                                   {0.5, 0.5, 0.0},
                                   {0.75, 0.5, 1.0},
                                   {1.0, 0.5, 0.0},
                                   {0.125, 0.5, 1.0}});

  ChannelTriple deviation(const std::vector<SprayPoint>& spray, std::uint32_t pps, std::int32_t x,
                          std::int32_t y) const {
    return localSprayDeviation(input, tableOf({spray}), pps, 0, x, y);
  }
};

TEST_F(LocalSprayDeviationTest, OneHitGivesZero) {
  EXPECT_EQ(deviation({{1.0, 1.0}}, 1, 0, 0), (ChannelTriple{0.0, 0.0, 0.0}));
  // The offset (0, 0) samples the centre pixel itself.
  EXPECT_EQ(deviation({{0.0, 0.0}}, 1, 2, 1), (ChannelTriple{0.0, 0.0, 0.0}));
}

TEST_F(LocalSprayDeviationTest, TwoHitsArePopulationDeviation) {
  // At (0, 0): itself and (1, 0). Red 0 and 1/4: mean 1/8, deviation 1/8.
  // Blue 0 and 1: deviation 1/2, the largest there is.
  EXPECT_EQ(deviation({{0.0, 0.0}, {1.0, 0.0}}, 2, 0, 0), (ChannelTriple{0.125, 0.0, 0.5}));
}

TEST_F(LocalSprayDeviationTest, RepeatedPointCountsEachTime) {
  // At (0, 0): itself once and (1, 0) three times.
  // Red 0, 1/4, 1/4, 1/4: mean 3/16; squares 9/256 + 3 x 1/256 = 12/256; / 4 = 3/256.
  // Blue 0, 1, 1, 1: mean 3/4; squares 9/16 + 3 x 1/16 = 12/16; / 4 = 3/16.
  const ChannelTriple sd = deviation({{0.0, 0.0}, {1.0, 0.0}, {1.0, 0.0}, {1.0, 0.0}}, 4, 0, 0);
  EXPECT_DOUBLE_EQ(sd[0], std::sqrt(3.0) / 16.0);
  EXPECT_EQ(sd[1], 0.0);
  EXPECT_DOUBLE_EQ(sd[2], std::sqrt(3.0) / 4.0);
}

TEST_F(LocalSprayDeviationTest, CornerCountsOnlyPointsInside) {
  // At the corner (2, 1): (1, 0) leaves at column 3, (0, 1) at row 2, (5, -7)
  // far away; (0, 0) hits red 1/8 and (-1, -1) hits (1, 0), red 1/4.
  // Red: mean 3/16, deviation 1/16. Blue 1 and 1: 0.
  const ChannelTriple sd =
      deviation({{1.0, 0.0}, {0.0, 0.0}, {0.0, 1.0}, {-1.0, -1.0}, {5.0, -7.0}}, 5, 2, 1);
  EXPECT_EQ(sd, (ChannelTriple{0.0625, 0.0, 0.0}));
}

TEST_F(LocalSprayDeviationTest, UsesOnlyTheFirstPpsPointsOfTheNamedSpray) {
  const SprayTable table = tableOf({{{0.0, 0.0}, {5.0, 5.0}, {1.0, 0.0}},  // spray 0
                                    {{0.0, 0.0}, {1.0, 0.0}, {5.0, 5.0}}});
  // Spray 0, two points: only (0, 0) hits.
  EXPECT_EQ(localSprayDeviation(input, table, 2, 0, 0, 0), (ChannelTriple{0.0, 0.0, 0.0}));
  // Spray 0, all three points: (0, 0) and (1, 0), as in the two-hit case.
  EXPECT_EQ(localSprayDeviation(input, table, 3, 0, 0, 0), (ChannelTriple{0.125, 0.0, 0.5}));
  // Spray 1, two points: (0, 0) and (1, 0).
  EXPECT_EQ(localSprayDeviation(input, table, 2, 1, 0, 0), (ChannelTriple{0.125, 0.0, 0.5}));
}

TEST_F(LocalSprayDeviationTest, NoHitGivesNaN) {
  for (const std::uint32_t pps : {0u, 2u}) {
    SCOPED_TRACE(pps);
    const ChannelTriple sd = deviation({{-1.0, 0.0}, {0.0, 2.0}}, pps, 0, 0);
    for (const double value : sd) {
      EXPECT_TRUE(std::isnan(value));
    }
  }
}

TEST_F(LocalSprayDeviationTest, UnrepresentableOffsetsNeverHit) {
  const double infinity = std::numeric_limits<double>::infinity();
  const double notANumber = std::numeric_limits<double>::quiet_NaN();
  // Only (0, 0) hits, so the deviation is that of one value: 0, not NaN and
  // not the deviation of two samples.
  const ChannelTriple sd = deviation({{notANumber, 0.0},
                                      {0.0, infinity},
                                      {-infinity, 0.0},
                                      {2147483647.0, 0.0},
                                      {0.0, -2147483648.0},
                                      {4294967296.0, 0.0},
                                      {1e300, -1e300},
                                      {0.0, 0.0}},
                                     8, 1, 1);
  EXPECT_EQ(sd, (ChannelTriple{0.0, 0.0, 0.0}));
}

}  // namespace
}  // namespace kaven
