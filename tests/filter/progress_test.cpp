#include "filter/progress.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "filter/fast_engine.h"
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

// Asks the filter to stop when it reaches row `stopAt`; records what it was told.
class StoppingObserver : public FilterObserver {
 public:
  explicit StoppingObserver(std::uint32_t stopAt) : stopAt_(stopAt) {}
  void started(std::uint32_t rows) override { startedWith = rows; }
  bool rowReached(std::uint32_t row) override {
    rows.push_back(row);
    return row != stopAt_;
  }
  std::uint32_t startedWith = 0;
  std::vector<std::uint32_t> rows;

 private:
  std::uint32_t stopAt_;
};

// An observer that asks to stop ends the filter: no row after it is begun
// (with one thread nothing else is in flight), so those rows stay as they
// were; both engines tell the rows in order up to the stop.
TEST(FilterObserverTest, BothEnginesStopWhenAsked) {
  const SprayTable table = testing::tableOf({{{0.0, 0.0}}});
  FilterSettings settings;
  settings.spp = 1;
  settings.pps = 1;
  constexpr std::uint32_t width = 3;
  constexpr std::uint32_t height = 12;
  RealPlane input = RealPlane::create(width, height).value();
  BytePlane bytes = BytePlane::create(width, height).value();
  for (double& v : input.values()) {
    v = 0.5;
  }
  for (std::uint8_t& b : bytes.values()) {
    b = 128;
  }
  const std::vector<std::uint32_t> told = {0, 1, 2, 3, 4};

  RealPlane rsr = RealPlane::create(width, height).value();
  RealPlane ace = RealPlane::create(width, height).value();
  RealPlane kaven = RealPlane::create(width, height).value();
  StoppingObserver reference(4);
  runSprayFilter(input, table, settings, 1, rsr, ace, kaven, reference);
  EXPECT_EQ(reference.startedWith, height);
  EXPECT_EQ(reference.rows, told);
  // The reference is told of a row before it filters it: rows 0 to 3 are done.
  EXPECT_EQ(ace(0, 3, 0), 0.5);
  EXPECT_EQ(ace(0, 4, 0), 0.0);

  BytePlane aceBytes = BytePlane::create(width, height).value();
  FastOutputs outputs;
  outputs.aceBytes = &aceBytes;
  StoppingObserver fast(4);
  ASSERT_TRUE(runFastSprayFilter(bytes, false, table, settings, 1, 1, outputs, fast));
  EXPECT_EQ(fast.startedWith, height);
  EXPECT_EQ(fast.rows, told);
  // The fast engine tells a row once it is done: rows 0 to 4.
  EXPECT_EQ(aceBytes(0, 4, 0), 127);
  EXPECT_EQ(aceBytes(0, 5, 0), 0);
  EXPECT_EQ(aceBytes(2, height - 1, 0), 0);
}

}  // namespace
}  // namespace kaven
