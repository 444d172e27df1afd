// Outputs that cannot hold an orientation (BMP) get the pixels as a viewer
// shows them: every EXIF orientation, the sides and densities swapped where
// it turns the picture a quarter, and a rotated JPEG that shows upright.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "image/detail/orientation.h"
#include "image/picture.h"
#include "image_test_support.h"
#include "netpbm.h"

namespace {

using kaven::BytePlane;
using kaven::Picture;
using kaven::PictureFormat;
using kaven::Resolution;
using namespace kaven::test;

// A plane from rows of letters, top row first ("abc/def"): one channel holds
// each letter, the others its row and column.
BytePlane planeOf(const std::vector<std::string>& rows) {
  const auto height = static_cast<std::uint32_t>(rows.size());
  const auto width = static_cast<std::uint32_t>(rows[0].size());
  BytePlane plane = *kaven::newBytePlane(width, height);
  for (std::uint32_t r = 0; r < height; ++r) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint32_t y = height - 1 - r;  // planes count rows from the bottom
      plane(x, y, 0) = static_cast<std::uint8_t>(rows[r][x]);
      plane(x, y, 1) = static_cast<std::uint8_t>(rows[r][x] + 1);
      plane(x, y, 2) = static_cast<std::uint8_t>(rows[r][x] + 2);
    }
  }
  return plane;
}

std::vector<std::string> rowsOf(const BytePlane& plane) {
  std::vector<std::string> rows;
  for (std::uint32_t r = 0; r < plane.height(); ++r) {
    std::string row;
    for (std::uint32_t x = 0; x < plane.width(); ++x) {
      const std::uint32_t y = plane.height() - 1 - r;
      const auto c = plane(x, y, 0);
      // The three channels of a pixel stay together.
      row += plane(x, y, 1) == c + 1 && plane(x, y, 2) == c + 2 ? static_cast<char>(c) : '?';
    }
    rows.push_back(row);
  }
  return rows;
}

// The picture stored as "abc/def" shows, for each orientation, as the EXIF
// standard defines it: where the stored top row and left column end up.
TEST(OrientationTest, EveryOrientationShowsAsTheStandardSays) {
  const BytePlane stored = planeOf({"abc", "def"});
  const struct {
    std::uint16_t orientation;
    std::vector<std::string> shown;
  } cases[] = {
      {0, {"abc", "def"}},      // none given
      {1, {"abc", "def"}},      // top row at the top, left column at the left
      {2, {"cba", "fed"}},      // mirrored left to right
      {3, {"fed", "cba"}},      // turned half a turn
      {4, {"def", "abc"}},      // mirrored top to bottom
      {5, {"ad", "be", "cf"}},  // top row at the left, left column at the top
      {6, {"da", "eb", "fc"}},  // top row at the right: turned a quarter clockwise
      {7, {"fc", "eb", "da"}},  // top row at the right, left column at the bottom
      {8, {"cf", "be", "ad"}},  // top row at the left: a quarter anticlockwise
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.orientation);
    const std::optional<BytePlane> shown = kaven::detail::shownAs(stored, c.orientation);
    ASSERT_TRUE(shown);
    EXPECT_EQ(rowsOf(*shown), c.shown);
    EXPECT_EQ(kaven::detail::turnsPixels(c.orientation), c.orientation >= 2);
  }
}

// A bitmap written like a picture with an orientation holds the pixels as
// shown, its sides and densities those of the picture shown; the other
// formats keep the pixels as stored, and the orientation.
TEST(OrientationTest, ABitmapHoldsThePictureAsShown) {
  TempDir dir;
  const BytePlane stored = planeOf({"abc", "def"});
  for (const std::uint16_t orientation : {1, 3, 6, 8}) {
    SCOPED_TRACE(orientation);
    Picture like;
    like.format = PictureFormat::jpeg;
    like.bytes = planeOf({"abc", "def"});
    like.metadata.orientation = orientation;
    like.metadata.resolution = Resolution{Resolution::Unit::inch, 72.0, 300.0};
    std::ostringstream errors;
    const std::string bmp = dir.file("out" + std::to_string(orientation) + ".bmp");
    ASSERT_TRUE(
        kaven::savePicture(bmp, like, {.bytes = &stored}, {.format = PictureFormat::bmp}, errors));
    Picture read;
    std::string reason;
    ASSERT_TRUE(kaven::loadPicture(bmp, read, reason)) << reason;
    EXPECT_EQ(rowsOf(read.bytes), rowsOf(*kaven::detail::shownAs(stored, orientation)));
    ASSERT_TRUE(read.metadata.resolution);
    const bool quarter = orientation >= 5;
    EXPECT_EQ(read.metadata.resolution->x, quarter ? 11811 : 2835);
    EXPECT_EQ(read.metadata.resolution->y, quarter ? 2835 : 11811);

    const std::string png = dir.file("out" + std::to_string(orientation) + ".png");
    ASSERT_TRUE(
        kaven::savePicture(png, like, {.bytes = &stored}, {.format = PictureFormat::png}, errors));
    ASSERT_TRUE(kaven::loadPicture(png, read, reason)) << reason;
    EXPECT_EQ(rowsOf(read.bytes), rowsOf(stored));
    EXPECT_EQ(read.metadata.orientation, orientation);
  }
}

// A JPEG stored turned, with orientation 6, written as a bitmap shows as
// ImageMagick shows the JPEG.
TEST(OrientationTest, ARotatedJpegWrittenAsABitmapShowsUpright) {
  Picture jpeg;
  std::string reason;
  ASSERT_TRUE(kaven::loadPicture(dataPath("image/metadata/rotated.jpg"), jpeg, reason)) << reason;
  ASSERT_EQ(jpeg.metadata.orientation, 6);
  ASSERT_EQ(jpeg.width(), 24u);
  ASSERT_EQ(jpeg.height(), 32u);
  TempDir dir;
  std::ostringstream errors;
  ASSERT_TRUE(kaven::savePicture(dir.file("shown.bmp"), jpeg, {.bytes = &jpeg.bytes},
                                 {.format = PictureFormat::bmp}, errors));
  Picture bmp;
  ASSERT_TRUE(kaven::loadPicture(dir.file("shown.bmp"), bmp, reason)) << reason;
  const std::optional<Pam> shown = readPpm(readBytes(dataPath("image/metadata/rotated-shown.ppm")));
  ASSERT_TRUE(shown);
  ASSERT_EQ(bmp.width(), shown->width);
  ASSERT_EQ(bmp.height(), shown->height);
  int largest = 0;
  for (std::uint32_t r = 0; r < shown->height; ++r) {
    for (std::uint32_t x = 0; x < shown->width; ++x) {
      for (std::uint32_t c = 0; c < 3; ++c) {
        largest = std::max(largest, std::abs(bmp.bytes(x, shown->height - 1 - r, c) -
                                             static_cast<int>(shown->at(x, r, c))));
      }
    }
  }
  // The same library decodes both; its rounding may differ by a step.
  EXPECT_LE(largest, 1);
  // 300 x 100 dpi stored is 100 x 300 dpi shown.
  ASSERT_TRUE(bmp.metadata.resolution);
  EXPECT_EQ(bmp.metadata.resolution->x, 3937);
  EXPECT_EQ(bmp.metadata.resolution->y, 11811);
}

}  // namespace
