#include "image/picture.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "image/detail/bitmap_io.h"
#include "image/detail/exif.h"
#include "image_test_support.h"

namespace {

using kaven::Picture;
using kaven::PictureFormat;
using namespace kaven::test;

TEST(PictureTest, ABitmapLoadsAsTheBitmapReaderReadsIt) {
  Picture picture;
  std::string reason;
  ASSERT_TRUE(kaven::loadPicture(dataPath("image/chelsea-7x5-v5.bmp"), picture, reason)) << reason;
  kaven::BitmapInfoHeader info;
  kaven::BitmapFileHeader file;
  kaven::BytePlane plane;
  ASSERT_EQ(kaven::detail::readBitmap(dataPath("image/chelsea-7x5-v5.bmp"), info, file, plane),
            kaven::detail::BitmapError::none);
  EXPECT_EQ(picture.format, PictureFormat::bmp);
  EXPECT_EQ(picture.bitsPerSample, 8u);
  EXPECT_FALSE(picture.grey);
  EXPECT_TRUE(picture.alpha.empty());
  EXPECT_EQ(picture.bitmapInfoHeader.headerSize, 124u);
  EXPECT_EQ(picture.bitmapFileHeader.pixelDataOffset, 138u);
  ASSERT_EQ(picture.width(), 7u);
  ASSERT_EQ(picture.height(), 5u);
  EXPECT_TRUE(std::equal(plane.values().begin(), plane.values().end(),
                         picture.bytes.values().begin(), picture.bytes.values().end()));
  // 2835 pixels per metre in the file.
  ASSERT_TRUE(picture.metadata.resolution);
  EXPECT_EQ(picture.metadata.resolution->unit, kaven::Resolution::Unit::metre);
  EXPECT_EQ(picture.metadata.resolution->x, 2835.0);
}

// The first bytes decide, never the name; what none of them begin with is
// refused with a line that says so, and the picture is left as it was.
TEST(PictureTest, FilesAreRecognisedByTheirFirstBytes) {
  TempDir dir;
  const struct {
    const char* why;
    Bytes bytes;
    std::string reason;
  } cases[] = {
      {"empty", {}, "the file is empty"},
      {"text", Bytes{'h', 'e', 'l', 'l', 'o'},
       "not a picture kaven reads: not a BMP, PNG, JPEG or TIFF file"},
      {"\"B\" alone", Bytes{'B'}, "not a picture kaven reads: not a BMP, PNG, JPEG or TIFF file"},
      {"a bitmap signature on a cut file", Bytes{'B', 'M', 0},
       "truncated: the file holds 3 of the 14 bytes its headers need"},
      {"a TIFF signature in the wrong byte order", Bytes{'I', 'I', 0, 42, 0, 0, 0, 0},
       "not a picture kaven reads: not a BMP, PNG, JPEG or TIFF file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    writeFile(dir.file("picture.png"), c.bytes);
    Picture picture;
    picture.bitsPerSample = 16;
    std::string reason;
    EXPECT_FALSE(kaven::loadPicture(dir.file("picture.png"), picture, reason));
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(picture.bitsPerSample, 16u);
  }
  std::string reason;
  Picture picture;
  EXPECT_FALSE(kaven::loadPicture(dir.file("missing.jpg"), picture, reason));
  EXPECT_EQ(reason, "cannot open the file: No such file or directory");
  EXPECT_FALSE(kaven::loadPicture(dir.path().string(), picture, reason));
  EXPECT_EQ(reason, "not a regular file");
}

TEST(PictureTest, FormatsByNameAndTheirExtensions) {
  const struct {
    const char* name;
    PictureFormat format;
    const char* extension;
    bool sixteenBits;
  } cases[] = {{"bmp", PictureFormat::bmp, ".bmp", false},
               {"png", PictureFormat::png, ".png", true},
               {"jpg", PictureFormat::jpeg, ".jpg", false},
               {"tif", PictureFormat::tiff, ".tif", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kaven::formatNamed(c.name), c.format);
    EXPECT_EQ(kaven::extensionOf(c.format), c.extension);
    EXPECT_EQ(kaven::holdsSixteenBits(c.format), c.sixteenBits);
    EXPECT_EQ(kaven::holdsAlpha(c.format), c.sixteenBits);
  }
  // The other names files of a format end in, in any case.
  const std::pair<const char*, PictureFormat> others[] = {
      {"BMP", PictureFormat::bmp},  {"Png", PictureFormat::png},   {"jpeg", PictureFormat::jpeg},
      {"JPG", PictureFormat::jpeg}, {"tiff", PictureFormat::tiff}, {"TIF", PictureFormat::tiff}};
  for (const auto& [name, format] : others) {
    EXPECT_EQ(kaven::formatNamed(name), format) << name;
  }
  for (const char* name : {"", ".png", "gif", "png ", "jpe", "tiff2"}) {
    EXPECT_FALSE(kaven::formatNamed(name)) << name;
  }
}

// A bitmap written like a picture that was not a bitmap gets the standard
// records, with the picture's resolution in pixels per metre.
TEST(PictureTest, ABitmapWrittenLikeAnotherFormatHasStandardRecords) {
  TempDir dir;
  auto plane = kaven::newBytePlane(2, 1);
  ASSERT_TRUE(plane);
  (*plane)(0, 0, 0) = 200;
  (*plane)(1, 0, 2) = 9;
  Picture like;
  like.format = PictureFormat::png;
  like.bytes = std::move(*kaven::newBytePlane(2, 1));
  like.metadata.resolution = kaven::Resolution{kaven::Resolution::Unit::inch, 72.0, 300.0};
  std::ostringstream errors;
  ASSERT_TRUE(kaven::savePicture(dir.file("out.bmp"), like, {.bytes = &*plane},
                                 {.format = PictureFormat::bmp}, errors));
  const Bytes out = readBytes(dir.file("out.bmp"));
  ASSERT_EQ(out.size(), 54u + 8);
  EXPECT_EQ(get32(out, 2), 62u);
  EXPECT_EQ(get32(out, 10), 54u);
  EXPECT_EQ(get32(out, 14), 40u);
  EXPECT_EQ(get32(out, 18), 2u);
  EXPECT_EQ(get32(out, 22), 1u);
  EXPECT_EQ(get32(out, 38), 2835u);   // 72 / 0.0254 = 2834.6
  EXPECT_EQ(get32(out, 42), 11811u);  // 300 / 0.0254 = 11811.02
  EXPECT_EQ(out[54], 0);              // blue, green, red
  EXPECT_EQ(out[56], 200);
  EXPECT_EQ(out[57], 9);

  // Pixels of the wrong depth or size are not written.
  auto words = kaven::newWordPlane(2, 1);
  auto small = kaven::newBytePlane(1, 1);
  ASSERT_TRUE(words && small);
  EXPECT_FALSE(kaven::savePicture(dir.file("a.bmp"), like, {.words = &*words},
                                  {.format = PictureFormat::bmp}, errors));
  EXPECT_FALSE(kaven::savePicture(dir.file("b.bmp"), like, {.bytes = &*small},
                                  {.format = PictureFormat::bmp}, errors));
  EXPECT_FALSE(
      kaven::savePicture(dir.file("c.bmp"), like, {}, {.format = PictureFormat::bmp}, errors));
  EXPECT_EQ(dir.list(), std::vector<std::string>{"out.bmp"});
}

TEST(ExifTest, TheOrientationIsReadFromEitherByteOrderAndNothingOutsideTheBlock) {
  // Little-endian, two entries, the orientation second.
  const Bytes little = {'I',  'I',  42, 0, 8, 0, 0, 0,              // header
                        2,    0,                                    // two entries
                        0x0F, 0x01, 2,  0, 4, 0, 0, 0, 0, 0, 0, 0,  // make, ASCII (not read)
                        0x12, 0x01, 3,  0, 1, 0, 0, 0, 6, 0, 0, 0,  // orientation 6
                        0,    0,    0,  0};
  const Bytes big = kaven::detail::exifWithOrientation(8);
  EXPECT_EQ(kaven::detail::exifOrientation(little), 6);
  EXPECT_EQ(kaven::detail::exifOrientation(big), 8);
  for (std::uint16_t o = 1; o <= 8; ++o) {
    EXPECT_EQ(kaven::detail::exifOrientation(kaven::detail::exifWithOrientation(o)), o);
  }

  const auto with = [](Bytes bytes, std::size_t at, std::uint8_t value) {
    bytes[at] = value;
    return bytes;
  };
  const struct {
    const char* why;
    Bytes bytes;
  } malformed[] = {
      {"empty", {}},
      {"header only", Bytes(little.begin(), little.begin() + 8)},
      {"directory beyond the block", with(little, 4, 200)},
      {"65,535 entries claimed, none of them the orientation",
       with(with(with(little, 8, 0xFF), 9, 0xFF), 22, 0x13)},
      {"cut inside the orientation entry", Bytes(little.begin(), little.begin() + 30)},
      {"orientation of type LONG", with(little, 24, 4)},
      {"orientation of count 2", with(little, 26, 2)},
      {"orientation 0", with(little, 30, 0)},
      {"orientation 9", with(little, 30, 9)},
      {"not a TIFF structure", with(little, 2, 43)},
      {"directory offset near 2^32",
       with(with(with(with(little, 4, 0xFF), 5, 0xFF), 6, 0xFF), 7, 0xFF)},
  };
  for (const auto& c : malformed) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(kaven::detail::exifOrientation(c.bytes), 0);
  }
}

}  // namespace
