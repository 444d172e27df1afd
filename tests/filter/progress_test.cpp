#include "filter/progress.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>

#include "filter/reference_engine.h"
#include "filter_test_support.h"

namespace kaven {
namespace {

std::string progressLine(std::int32_t height) {
  std::ostringstream out;
  ProgressLine progress(out, height);
  for (std::int32_t y = 0; y < height; ++y) {
    progress.markRow(y);
  }
  return out.str();
}

// "00%" and nine dots, "10%" and nine dots, ... for each tenth up to `tenths`.
std::string tenthsWithNineDots(int tenths) {
  std::string line;
  for (int tenth = 0; tenth < tenths; ++tenth) {
    line += std::to_string(tenth) + "0%" + std::string(9, '.');
  }
  return line;
}

TEST(ProgressLine, MarksEveryTenthOfTheHeight) {
  EXPECT_EQ(progressLine(10), "00%10%20%30%40%50%60%70%80%90%");
  EXPECT_EQ(progressLine(25), "00%.10%.20%.30%.40%.50%.60%.70%.80%.90%.100%.110%.120%");
  EXPECT_EQ(progressLine(100), tenthsWithNineDots(10));
  EXPECT_EQ(progressLine(105), tenthsWithNineDots(10) + "100%....");
  EXPECT_EQ(progressLine(0), "");
}

TEST(ProgressLine, FewerThanTenRowsMarkTheStartThenDots) {
  for (std::int32_t height = 1; height <= 9; ++height) {
    SCOPED_TRACE(height);
    EXPECT_EQ(progressLine(height), "00%" + std::string(height - 1, '.'));
  }
}

// Counts flushes reaching the stream's buffer.
class FlushCounter : public std::stringbuf {
 public:
  int flushes = 0;

 protected:
  int sync() override {
    ++flushes;
    return std::stringbuf::sync();
  }
};

TEST(ProgressLine, FlushesEachMark) {
  FlushCounter buffer;
  std::ostream out(&buffer);
  ProgressLine progress(out, 20);
  progress.markRow(0);
  EXPECT_EQ(buffer.flushes, 1);
  progress.markRow(1);
  EXPECT_EQ(buffer.flushes, 2);
  EXPECT_EQ(buffer.str(), "00%.");
}

TEST(ProgressLine, BannerIsLeftForTheFirstMarkToFlush) {
  const SprayTable table = testing::tableOf({{{0.0, 0.0}}});
  FilterSettings settings;
  settings.spp = 1;
  settings.pps = 1;
  for (const std::uint32_t height : {0u, 3u}) {
    SCOPED_TRACE(height);
    const RealPlane input = RealPlane::create(2, height).value();
    RealPlane rsr = RealPlane::create(2, height).value();
    RealPlane ace = RealPlane::create(2, height).value();
    RealPlane kaven = RealPlane::create(2, height).value();
    FlushCounter buffer;
    std::ostream out(&buffer);
    runSprayFilter(input, table, settings, 1, rsr, ace, kaven, out);
    EXPECT_EQ(buffer.flushes, static_cast<int>(height));
  }
}

}  // namespace
}  // namespace kaven
