/*
 * Loads and saves pictures through loadPicture and savePicture and checks what a caller gets back:
 * the fields of the Picture, the exact reason of a refusal, and chosen bytes of the bitmaps
 * written. Input files come from the test data or are written into a temporary directory, whose
 * listing also shows that a failed save leaves nothing behind. A save takes one Picture to write
 * like, which gives depth, size and metadata, and the pixels apart from it, so a test can make the
 * two disagree. The last test saves the same pixels with and without a row gate and compares the
 * files.
 */
#include "image/picture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "image/detail/bitmap_io.h"
#include "image_test_support.h"

namespace {

using kaven::Picture;
using kaven::PictureFormat;
using namespace kaven::test;

// The file is read twice, by the loader and by readBitmap itself, so the expected pixels come from
// the reader and need no list here. The sizes and offsets are checked against fixed numbers.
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
  // The 14 bytes of the file header and these 124 make 138, so the pixels begin right after the
  // headers.
  EXPECT_EQ(picture.bitmapInfoHeader.headerSize, 124u);
  EXPECT_EQ(picture.bitmapFileHeader.pixelDataOffset, 138u);
  ASSERT_EQ(picture.width(), 7u);
  ASSERT_EQ(picture.height(), 5u);
  // With both ends given for both ranges, std::equal also fails on planes of different lengths.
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
  // The last case announces little-endian order with "II" but stores 42 as 0, 42, which is
  // big-endian; a little-endian TIFF has 42, 0 there.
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
    // Each case goes to the same name ending in .png, so a loader that went by the extension would
    // give other reasons than those listed.
    writeFile(dir.file("picture.png"), c.bytes);
    Picture picture;
    // A mark to find again after the refusal; none of the cases holds a 16-bit picture.
    picture.bitsPerSample = 16;
    std::string reason;
    EXPECT_FALSE(kaven::loadPicture(dir.file("picture.png"), picture, reason));
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(picture.bitsPerSample, 16u);
  }
  std::string reason;
  Picture picture;
  EXPECT_FALSE(kaven::loadPicture(dir.file("missing.jpg"), picture, reason));
  // The words after the colon are the system's own text for a missing file, so they follow the
  // platform and its language.
  EXPECT_EQ(reason, "cannot open the file: No such file or directory");
  // On POSIX systems a directory can be opened for reading, so it needs a refusal of its own
  // rather than the one for a file that does not open.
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
    // One column serves both questions, because the formats here that hold 16 bits are those that
    // hold alpha. A format with one and not the other would need a column more.
    EXPECT_EQ(kaven::holdsAlpha(c.format), c.sixteenBits);
  }
  // The other names files of a format end in, in any case.
  const std::pair<const char*, PictureFormat> others[] = {
      {"BMP", PictureFormat::bmp},  {"Png", PictureFormat::png},   {"jpeg", PictureFormat::jpeg},
      {"JPG", PictureFormat::jpeg}, {"tiff", PictureFormat::tiff}, {"TIF", PictureFormat::tiff}};
  for (const auto& [name, format] : others) {
    EXPECT_EQ(kaven::formatNamed(name), format) << name;
  }
  // A name has to match as a whole: a leading dot, a trailing space, a letter missing or one too
  // many gives no format.
  for (const char* name : {"", ".png", "gif", "png ", "jpe", "tiff2"}) {
    EXPECT_FALSE(kaven::formatNamed(name)) << name;
  }
}

// A bitmap holds pixels per metre: every unit a picture's resolution may be
// given in becomes that, and an aspect ratio without a unit none.
TEST(PictureTest, ABitmapHoldsEveryResolutionInPixelsPerMetre) {
  using Unit = kaven::Resolution::Unit;
  // The last two columns are what the file must hold, rounded to the nearest whole number: 28.35
  // per centimetre is 2835 per metre, and 2834.6 per metre becomes 2835 too.
  const struct {
    const char* why;
    kaven::Resolution resolution;
    std::uint32_t x;
    std::uint32_t y;
  } cases[] = {
      {"per inch", {Unit::inch, 72.0, 300.0}, 2835, 11811},
      {"per centimetre", {Unit::centimetre, 40.0, 28.35}, 4000, 2835},
      {"per metre", {Unit::metre, 3780.0, 2834.6}, 3780, 2835},
      {"an aspect ratio", {Unit::none, 2.0, 1.0}, 0, 0},
  };
  TempDir dir;
  const kaven::BytePlane pixels = *kaven::newBytePlane(2, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Picture like;
    like.format = PictureFormat::tiff;
    like.bytes = *kaven::newBytePlane(2, 1);
    like.metadata.resolution = c.resolution;
    std::ostringstream errors;
    ASSERT_TRUE(kaven::savePicture(dir.file("out.bmp"), like, {.bytes = &pixels},
                                   {.format = PictureFormat::bmp}, errors));
    const Bytes out = readBytes(dir.file("out.bmp"));
    // 14 bytes of file header and 40 of info header; the check keeps the two reads below inside
    // the file.
    ASSERT_GE(out.size(), 54u);
    // The densities stand 24 and 28 bytes into the info header, which begins at byte 14, hence 38
    // and 42.
    EXPECT_EQ(get32(out, 38), c.x);
    EXPECT_EQ(get32(out, 42), c.y);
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
  // Two pixels take 6 bytes, and a bitmap pads its rows to a multiple of four, so the one row
  // takes 8.
  ASSERT_EQ(out.size(), 54u + 8);
  EXPECT_EQ(get32(out, 2), 62u);
  EXPECT_EQ(get32(out, 10), 54u);
  EXPECT_EQ(get32(out, 14), 40u);
  EXPECT_EQ(get32(out, 18), 2u);
  EXPECT_EQ(get32(out, 22), 1u);
  EXPECT_EQ(get32(out, 38), 2835u);   // 72 / 0.0254 = 2834.6
  EXPECT_EQ(get32(out, 42), 11811u);  // 300 / 0.0254 = 11811.02
  // Channel 0 of the plane is red and comes third in the file: the 200 of pixel 0 lands at 54 + 2.
  // The 9 in channel 2 of pixel 1 is blue and comes first, at 54 + 3.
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
  // The three refused names are absent, so a refused save leaves not even an empty file.
  EXPECT_EQ(dir.list(), std::vector<std::string>{"out.bmp"});
}

// Rows still being computed are each asked for once before they are read, in
// the order the file holds them (a bitmap's from the bottom, the others' from
// the top), and give the bytes of pixels that were all there; pixels that
// never come fail the write and leave no file.
TEST(PictureTest, PixelsBehindAGateAreWrittenAsTheirRowsCome) {
  // Lets the first `opened` requests through and refuses those after, noting each row asked for.
  class Gate : public kaven::RowGate {
   public:
    explicit Gate(std::size_t opened) : opened_(opened) {}
    bool awaitRow(std::uint32_t row) const override {
      // The row is noted before the answer, so a refused request counts too: with two opened, the
      // third call makes the size 3 and returns false.
      asked.push_back(row);
      return asked.size() <= opened_;
    }
    // Mutable because awaitRow is const and has to record its calls all the same.
    mutable std::vector<std::uint32_t> asked;

   private:
    std::size_t opened_;
  };
  constexpr std::uint32_t width = 7;
  constexpr std::uint32_t height = 5;
  const struct {
    PictureFormat format;
    unsigned bits;
  } cases[] = {{PictureFormat::bmp, 8},  {PictureFormat::png, 8},  {PictureFormat::png, 16},
               {PictureFormat::jpeg, 8}, {PictureFormat::tiff, 8}, {PictureFormat::tiff, 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(kaven::extensionOf(c.format)) + " " + std::to_string(c.bits));
    TempDir dir;
    Picture like;  // a PNG's, so that a bitmap gets standard records
    like.format = PictureFormat::png;
    like.bitsPerSample = c.bits;
    kaven::OutputPixels pixels;
    auto bytes = kaven::newBytePlane(width, height);
    auto words = kaven::newWordPlane(width, height);
    ASSERT_TRUE(bytes && words);
    // Multiplying a byte by 257 puts it in both halves of the word, and adding x makes the halves
    // differ, so swapped or dropped bytes would show. Sums over 65535 wrap in the cast.
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        for (std::uint32_t ch = 0; ch < 3; ++ch) {
          (*bytes)(x, y, ch) = patternByte(x, y, ch);
          (*words)(x, y, ch) = static_cast<std::uint16_t>(patternByte(x, y, ch) * 257 + x);
        }
      }
    }
    // `like` gets a blank plane, which settles depth and size, while the pattern goes in through
    // `pixels`; a file made from the wrong one would be blank.
    if (c.bits == 16) {
      like.words = std::move(*kaven::newWordPlane(width, height));
      pixels.words = &*words;
    } else {
      like.bytes = std::move(*kaven::newBytePlane(width, height));
      pixels.bytes = &*bytes;
    }
    std::ostringstream errors;
    const kaven::SaveOptions options{.format = c.format};
    // The names have no extension, so the format comes from the options.
    ASSERT_TRUE(kaven::savePicture(dir.file("whole"), like, pixels, options, errors));

    const Gate open(height);
    pixels.gate = &open;
    ASSERT_TRUE(kaven::savePicture(dir.file("gated"), like, pixels, options, errors));
    EXPECT_EQ(readBytes(dir.file("gated")), readBytes(dir.file("whole")));
    std::vector<std::uint32_t> order(height);
    for (std::uint32_t i = 0; i < height; ++i) {
      // Plane row 0 is the bottom one: a bitmap asks for 0, 1, 2, 3, 4 and the others for 4, 3, 2,
      // 1, 0.
      order[i] = c.format == PictureFormat::bmp ? i : height - 1 - i;
    }
    // Equal lists also show that no row was asked for twice or left out.
    EXPECT_EQ(open.asked, order);

    const Gate closing(2);
    pixels.gate = &closing;
    kaven::SaveFailure failure;
    EXPECT_FALSE(kaven::savePicture(dir.file("stopped"), like, pixels, options, errors, &failure));
    EXPECT_EQ(failure.reason, "the pixels were not finished");
    // Two rows granted and one refused: the writer stops at the first refusal and asks no further.
    EXPECT_EQ(closing.asked.size(), 3u);
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"gated", "whole"}));
  }
}

}  // namespace
