#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "exif_tags.h"
#include "image/detail/codecs.h"
#include "image/detail/pixel_limit.h"
#include "image/picture.h"
#include "image_test_support.h"
#include "netpbm.h"
#include "support/console.h"
#include "support/process.h"
#include "support/programs.h"

namespace {

using kaven::OutputPixels;
using kaven::Picture;
using kaven::PictureFormat;
using kaven::Resolution;
using namespace kaven::test;

std::string fixture(const std::string& name) {
  return dataPath("image/tiff/" + name);
}

// Every sample of the picture against the reference, whose top row is the
// picture's plane row height - 1; a grey reference has one colour sample.
// JPEG data too is decoded exactly alike: ImageMagick reads it through
// libtiff and libjpeg as well.
void expectPixels(const Picture& picture, const Pam& reference) {
  // A fatal assertion in a helper ends the helper but not the test that called it. Here it keeps
  // the loops below from indexing a plane or a reference of another size.
  ASSERT_EQ(picture.width(), reference.width);
  ASSERT_EQ(picture.height(), reference.height);
  const std::uint32_t colours = picture.grey ? 1 : 3;
  // The reference carries alpha as one more sample after the colours: depth 1 or 2 for grey, 3 or
  // 4 for colour.
  ASSERT_EQ(reference.depth, colours + (picture.alpha.empty() ? 0 : 1));
  ASSERT_EQ(reference.maxValue, picture.bitsPerSample == 16 ? 65535u : 255u);
  std::size_t differing = 0;
  for (std::uint32_t row = 0; row < reference.height; ++row) {
    // With a height of 5, reference row 0 is plane row 4 and reference row 4 is plane row 0.
    const std::uint32_t y = picture.height() - 1 - row;
    for (std::uint32_t x = 0; x < reference.width; ++x) {
      // The picture has three colour samples even when it is grey. Each of them is held against
      // the one grey sample of the reference, so a grey picture whose channels differ is caught as
      // well.
      for (std::size_t c = 0; c < 3; ++c) {
        const int want = reference.at(x, row, picture.grey ? 0 : static_cast<std::uint32_t>(c));
        // Differences are counted and reported once at the end, since a wrong decoding would
        // otherwise print a failure for nearly each sample.
        differing += sampleOf(picture, x, y, c) != want ? 1 : 0;
      }
      if (!picture.alpha.empty()) {
        // The sample after the colours is the alpha: index 1 in a grey reference, 3 in a colour
        // one.
        ASSERT_EQ(picture.alpha(x, y, 0), reference.at(x, row, colours)) << x << ", " << row;
      }
    }
  }
  EXPECT_EQ(differing, 0u);
}

// A colour stored scaled by its alpha, made straight the way the reader
// documents it: stored * max / alpha rounded, halves up; max for a colour
// above its alpha, 0 at alpha 0. Worked out in doubles, apart from the
// reader's integers: no quotient comes within 1 / 131070 of a half but the
// halves themselves, which a double holds exactly.
int straightened(int stored, int alpha, int max) {
  if (alpha == 0) {
    return 0;
  }
  return std::min(max, static_cast<int>(std::floor(double(stored) * max / alpha + 0.5)));
}

// A reference decoded as the file stores its associated colours, made straight.
Pam straightened(Pam stored) {
  const std::uint32_t colours = stored.depth - 1;
  for (std::uint32_t y = 0; y < stored.height; ++y) {
    for (std::uint32_t x = 0; x < stored.width; ++x) {
      const int alpha = stored.at(x, y, colours);
      for (std::uint32_t c = 0; c < colours; ++c) {
        std::uint16_t& sample =
            stored.samples[(std::size_t{y} * stored.width + x) * stored.depth + c];
        sample = static_cast<std::uint16_t>(straightened(sample, alpha, int(stored.maxValue)));
      }
    }
  }
  return stored;
}

// A failed load is recorded without ending the test, because a fatal assertion cannot be used in a
// function that returns a value. The picture is returned in either case, so the caller's own
// checks then run on whatever it holds.
Picture loadFixture(const std::string& name) {
  Picture picture;
  std::string reason;
  EXPECT_TRUE(kaven::loadPicture(fixture(name), picture, reason)) << reason;
  return picture;
}

// The files written by ImageMagick, libvips, Pillow and tiffcp that are read,
// each against ImageMagick's decoding of it.
TEST(TiffTest, FixturesLoadWithTheIndependentDecodersPixels) {
  const struct {
    const char* file;
    unsigned bits;
    bool grey;
    bool alpha;
    bool premultiplied;
  } cases[] = {
      {"chelsea-7x5", 8, false, false, false},
      {"rgb8-lzw-strips-ii", 8, false, false, false},
      {"rgb16-deflate-predictor-mm", 16, false, false, false},
      {"rgb16-planes-tiles", 16, false, false, false},
      {"grey8-packbits", 8, true, false, false},
      {"grey16-tiles-none", 16, true, false, false},
      {"grey8-alpha-pillow", 8, true, true, false},
      {"rgba8-unassociated-tiles", 8, false, true, false},
      {"rgba16-associated-planes-mm", 16, false, true, true},
      {"rgba8-associated-pillow", 8, false, true, true},
      {"rgba8-extra-sample-vips", 8, false, true, false},
      {"rgb8-jpeg-tiles-vips", 8, false, false, false},
      {"rgb8-jpeg-ycbcr-tiffcp", 8, false, false, false},
      {"grey8-jpeg", 8, true, false, false},
      {"metadata", 8, false, false, false},
      {"two-pages", 8, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // A file named for its byte order is in it: both orders are read.
    const std::string name = c.file;
    const Bytes head = readBytes(fixture(name + ".tif"));
    if (name.ends_with("-mm")) {
      EXPECT_EQ(Bytes(head.begin(), head.begin() + 4), (Bytes{'M', 'M', 0, 42}));
    } else if (name.ends_with("-ii")) {
      EXPECT_EQ(Bytes(head.begin(), head.begin() + 4), (Bytes{'I', 'I', 42, 0}));
    }
    const Picture picture = loadFixture(std::string(c.file) + ".tif");
    EXPECT_EQ(picture.format, PictureFormat::tiff);
    EXPECT_EQ(picture.bitsPerSample, c.bits);
    EXPECT_EQ(picture.grey, c.grey);
    EXPECT_EQ(!picture.alpha.empty(), c.alpha);
    EXPECT_EQ(picture.alphaPremultiplied, c.premultiplied);
    EXPECT_EQ(c.bits == 16 ? picture.bytes.empty() : picture.words.empty(), true);
    const std::optional<Pam> reference = readPam(readBytes(fixture(std::string(c.file) + ".pam")));
    ASSERT_TRUE(reference);
    // The reference of an associated file holds the colours as stored.
    expectPixels(picture, c.premultiplied ? straightened(*reference) : *reference);
  }
}

// Both decoders must arrive at the same plane, including the order of rows and channels. A TIFF
// decoder that left the top row first would load without an error and differ here.
TEST(TiffTest, TheSevenByFivePictureIsTheBitmapsPlane) {
  const Picture tiff = loadFixture("chelsea-7x5.tif");
  Picture bitmap;
  std::string reason;
  ASSERT_TRUE(kaven::loadPicture(dataPath("image/chelsea-7x5-bmp3.bmp"), bitmap, reason));
  ASSERT_EQ(tiff.width(), 7u);
  ASSERT_EQ(tiff.height(), 5u);
  // The form of std::equal with both end iterators also compares the lengths, so a plane that is
  // merely a prefix of the other does not pass.
  EXPECT_TRUE(std::equal(tiff.bytes.values().begin(), tiff.bytes.values().end(),
                         bitmap.bytes.values().begin(), bitmap.bytes.values().end()));
}

TEST(TiffTest, MetadataIsRead) {
  const Picture picture = loadFixture("metadata.tif");
  const kaven::PictureMetadata& m = picture.metadata;
  // Pillow's sRGB profile from littlecms, which begins with its own size.
  ASSERT_EQ(m.iccProfile.size(), 588u);
  EXPECT_EQ(m.iccProfile[0] << 24 | m.iccProfile[1] << 16 | m.iccProfile[2] << 8 | m.iccProfile[3],
            588);
  EXPECT_EQ(std::string(m.iccProfile.begin() + 36, m.iccProfile.begin() + 40), "acsp");
  ASSERT_TRUE(m.resolution);
  EXPECT_EQ(m.resolution->unit, Resolution::Unit::inch);
  EXPECT_EQ(m.resolution->x, 300.0);
  EXPECT_EQ(m.resolution->y, 300.0);
  EXPECT_EQ(m.orientation, 6);
  // ImageMagick's chromaticities are all of the file's EXIF: the layout,
  // orientation, resolution and profile are read apart.
  const Tags tags = exifTags(m.exif);
  EXPECT_EQ(tags.size(), 2u);
  EXPECT_TRUE(tags.contains("Exif.Image.WhitePoint"));
  EXPECT_TRUE(tags.contains("Exif.Image.PrimaryChromaticities"));

  // ImageMagick's 2835 pixels per metre, stored per centimetre; Pillow writes
  // neither a resolution nor an orientation.
  const Picture imageMagick = loadFixture("rgb8-lzw-strips-ii.tif");
  ASSERT_TRUE(imageMagick.metadata.resolution);
  EXPECT_EQ(imageMagick.metadata.resolution->unit, Resolution::Unit::centimetre);
  EXPECT_NEAR(imageMagick.metadata.resolution->x, 28.35, 1e-5);
  EXPECT_EQ(imageMagick.metadata.orientation, 1);
  EXPECT_TRUE(imageMagick.metadata.iccProfile.empty());
  const Picture pillow = loadFixture("grey8-alpha-pillow.tif");
  EXPECT_FALSE(pillow.metadata.resolution);
  EXPECT_EQ(pillow.metadata.orientation, 0);
}

// A TIFF assembled field by field: one strip (or tile) of uncompressed
// samples, little-endian, the directory right after the header.
struct TiffRecipe {
  std::uint32_t width = 3;
  std::uint32_t height = 2;
  std::uint16_t bits = 8;
  std::uint16_t samples = 3;
  std::uint16_t photometric = 2;
  std::uint16_t compression = 1;
  std::uint32_t tileWidth = 0;  // 0: one strip
  std::uint32_t tileLength = 0;
  std::optional<std::uint32_t> byteCount =
      std::nullopt;  // the claimed size of the pixel data; its true one if not given
  std::size_t storedBytes = SIZE_MAX;  // how many of the pixel bytes the file holds
  std::uint16_t sampleFormat = 0;      // 0: no such field
  std::optional<std::uint16_t> extraSample =
      std::nullopt;                  // the type of one extra sample; none: no such field
  bool unknownField = false;         // a private tag that libtiff warns about
  std::uint32_t resolution = 0;      // X and YResolution, in pixels per unit; 0: none
  std::uint16_t resolutionUnit = 0;  // 0: no such field
  std::span<const std::uint8_t> pixels =
      std::span<const std::uint8_t>();  // the pixel data; empty: a pattern of the true size
};

Bytes buildTiff(const TiffRecipe& r) {
  const std::uint64_t tileWidth = r.tileWidth != 0 ? r.tileWidth : r.width;
  const std::uint64_t tileLength = r.tileWidth != 0 ? r.tileLength : r.height;
  const std::uint64_t trueBytes =
      std::min<std::uint64_t>(tileWidth * tileLength * r.samples * (r.bits / 8), 1 << 18);
  struct Field {
    std::uint16_t tag;
    std::uint16_t type;
    std::uint32_t count;
    std::uint32_t value;
  };
  std::vector<Field> fields = {
      {256, 4, 1, r.width},        {257, 4, 1, r.height},
      {258, 3, r.samples, r.bits},  // value patched below when out of line
      {259, 3, 1, r.compression},  {262, 3, 1, r.photometric},
      {277, 3, 1, r.samples},      {284, 3, 1, 1},
  };
  const bool tiled = r.tileWidth != 0;
  if (tiled) {
    fields.push_back({322, 4, 1, r.tileWidth});
    fields.push_back({323, 4, 1, r.tileLength});
  } else {
    fields.push_back({278, 4, 1, r.height});
  }
  fields.push_back({static_cast<std::uint16_t>(tiled ? 324 : 273), 4, 1, 0});  // offset below
  fields.push_back({static_cast<std::uint16_t>(tiled ? 325 : 279), 4, 1,
                    r.byteCount.value_or(static_cast<std::uint32_t>(trueBytes))});
  if (r.sampleFormat != 0) {
    fields.push_back({339, 3, 1, r.sampleFormat});
  }
  if (r.extraSample) {
    fields.push_back({338, 3, 1, *r.extraSample});
  }
  if (r.unknownField) {
    fields.push_back({65000, 3, 1, 1});
  }
  if (r.resolution != 0) {
    fields.push_back({282, 5, 1, 0});  // the rationals' offsets below
    fields.push_back({283, 5, 1, 0});
  }
  if (r.resolutionUnit != 0) {
    fields.push_back({296, 3, 1, r.resolutionUnit});
  }
  std::sort(fields.begin(), fields.end(),
            [](const Field& a, const Field& b) { return a.tag < b.tag; });
  const std::uint32_t directoryEnd = 8 + 2 + 12 * static_cast<std::uint32_t>(fields.size()) + 4;
  const std::uint32_t bitsAt = directoryEnd;
  const std::uint32_t resolutionAt = bitsAt + 2 * r.samples;  // resolution / 1, twice
  const std::uint32_t pixelsAt = resolutionAt + (r.resolution != 0 ? 16 : 0);
  Bytes bytes(pixelsAt, 0);
  bytes[0] = 'I';
  bytes[1] = 'I';
  put16(bytes, 2, 42);
  put32(bytes, 4, 8);
  put16(bytes, 8, static_cast<std::uint32_t>(fields.size()));
  for (std::size_t i = 0; i < fields.size(); ++i) {
    Field f = fields[i];
    if (f.tag == 273 || f.tag == 324) {
      f.value = pixelsAt;
    }
    if (f.tag == 282 || f.tag == 283) {
      f.value = resolutionAt + (f.tag == 283 ? 8 : 0);
      put32(bytes, f.value, r.resolution);
      put32(bytes, f.value + 4, 1);
    }
    const std::size_t at = 10 + 12 * i;
    put16(bytes, at, f.tag);
    put16(bytes, at + 2, f.type);
    put32(bytes, at + 4, f.count);
    if (f.tag == 258 && f.count > 2) {
      put32(bytes, at + 8, bitsAt);
      for (std::uint16_t s = 0; s < r.samples; ++s) {
        put16(bytes, bitsAt + 2 * s, r.bits);
      }
    } else if (f.tag == 258) {
      put16(bytes, at + 8, r.bits);
      put16(bytes, at + 10, r.bits);
    } else if (f.type == 3) {
      put16(bytes, at + 8, f.value);
    } else {
      put32(bytes, at + 8, f.value);
    }
  }
  if (!r.pixels.empty()) {
    bytes.insert(bytes.end(), r.pixels.begin(), r.pixels.end());
    return bytes;
  }
  for (std::uint64_t i = 0; i < std::min<std::uint64_t>(trueBytes, r.storedBytes); ++i) {
    bytes.push_back(static_cast<std::uint8_t>(i * 7 + 1));
  }
  return bytes;
}

// Decodes from memory, without a file on disk. The limit can be lowered so that the bounds are
// tested with pictures of a few pixels.
bool decode(const Bytes& file, Picture& picture, std::string& reason,
            std::uint64_t maxPixels = kaven::maxCodedPixels) {
  return kaven::detail::decodeTiff(file, picture, reason, maxPixels);
}

TEST(TiffTest, TheRecipeBuildsAFileThatIsRead) {
  Picture picture;
  std::string reason;
  ASSERT_TRUE(decode(buildTiff({}), picture, reason)) << reason;
  EXPECT_EQ(picture.width(), 3u);
  // The first stored pixel is the top left one.
  EXPECT_EQ(picture.bytes(0, 1, 0), 1);
  EXPECT_EQ(picture.bytes(0, 1, 1), 8);
  EXPECT_EQ(picture.bytes(0, 0, 0), 64);
}

// A resolution without a unit is per inch, the unit's default; a unit of
// none leaves the aspect ratio alone.
TEST(TiffTest, AResolutionWithoutAUnitIsPerInch) {
  using Unit = Resolution::Unit;
  const struct {
    std::uint16_t unit;  // 0: no ResolutionUnit field
    Unit read;
  } cases[] = {{0, Unit::inch}, {1, Unit::none}, {2, Unit::inch}, {3, Unit::centimetre}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unit);
    Picture picture;
    std::string reason;
    ASSERT_TRUE(decode(buildTiff({.resolution = 240, .resolutionUnit = c.unit}), picture, reason))
        << reason;
    ASSERT_TRUE(picture.metadata.resolution);
    EXPECT_EQ(picture.metadata.resolution->unit, c.read);
    EXPECT_EQ(picture.metadata.resolution->x, 240.0);
    EXPECT_EQ(picture.metadata.resolution->y, 240.0);
  }
}

// Refused with the reason, and the picture is left as it was.
TEST(TiffTest, UnsupportedFilesAreRefusedWithTheReason) {
  const struct {
    const char* file;
    std::string reason;
  } cases[] = {
      {"float32.tif", "floating-point samples; only 8- and 16-bit integer samples are read"},
      {"uint32.tif", "32 bits per sample; only 8- and 16-bit samples are read"},
      {"cmyk.tif", "a CMYK (separated) TIFF; only grey and RGB TIFFs are read"},
      {"lab.tif", "a CIE L*a*b* TIFF; only grey and RGB TIFFs are read"},
      {"bilevel.tif", "1 bit per sample (bilevel); only 8- and 16-bit samples are read"},
      {"palette.tif", "a palette (indexed colour) TIFF; only grey and RGB TIFFs are read"},
      {"min-is-white.tif", "an inverted grey (MinIsWhite) TIFF; only grey and RGB TIFFs are read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Picture picture;
    // A mark that a fresh picture is given before the load. If a refused file had already changed
    // the depth or the format, the checks after the load would show it.
    picture.bitsPerSample = 16;
    std::string reason;
    EXPECT_FALSE(kaven::loadPicture(fixture(c.file), picture, reason));
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(picture.bitsPerSample, 16u);
    EXPECT_EQ(picture.format, PictureFormat::bmp);
  }
}

TEST(TiffTest, LayoutsThatAreNotReadAreRefusedWithTheReason) {
  const struct {
    const char* why;
    TiffRecipe recipe;
    std::string reason;
  } cases[] = {
      {"4 bits", {.bits = 4}, "4 bits per sample; only 8- and 16-bit samples are read"},
      {"signed samples",
       {.sampleFormat = 2},
       "signed integer samples; only unsigned 8- and 16-bit samples are read"},
      {"16-bit YCbCr",
       {.bits = 16, .photometric = 6},
       "a YCbCr TIFF of 3 samples of 16 bits; YCbCr TIFFs are read with three 8-bit samples"},
      {"a transparency mask",
       {.samples = 1, .photometric = 4},
       "a transparency mask TIFF; only grey and RGB TIFFs are read"},
      {"RGB of two samples",
       {.samples = 2},
       "an RGB TIFF of 2 samples per pixel, fewer than its colours"},
      {"no pixels",
       {.width = 0},
       "corrupt TIFF file: TIFFScanlineSize64: Computed scanline size is zero"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Picture picture;
    std::string reason;
    EXPECT_FALSE(decode(buildTiff(c.recipe), picture, reason));
    EXPECT_EQ(reason, c.reason);
  }
}

// A small file may claim a huge picture: it is refused before anything of its
// size is allocated, at the default limit and at any other.
TEST(TiffTest, PicturesOverThePixelLimitAreRefused) {
  Picture picture;
  std::string reason;
  EXPECT_FALSE(decode(buildTiff({.width = 20000, .height = 20000, .bits = 16, .samples = 4}),
                      picture, reason));
  EXPECT_EQ(reason, "20000 x 20000 pixels; at most 268,402,689 pixels (16,383 x 16,383) are read");
  // One column more than the largest square: 16384 x 16383 is 268,419,072 pixels, 16,383 over the
  // limit. What is bounded is the product of the sides.
  EXPECT_FALSE(decode(buildTiff({.width = 16384, .height = 16383}), picture, reason));
  EXPECT_EQ(reason, "16384 x 16383 pixels; at most 268,402,689 pixels (16,383 x 16,383) are read");

  // Exactly the limit is still read. The 11 x 10 = 110 pixels of the next cases are over both 100
  // and 105, and the reason names a square only for 100, since 105 is not the square of a whole
  // number.
  EXPECT_TRUE(decode(buildTiff({.width = 10, .height = 10}), picture, reason, 100)) << reason;
  EXPECT_FALSE(decode(buildTiff({.width = 11, .height = 10}), picture, reason, 100));
  EXPECT_EQ(reason, "11 x 10 pixels; at most 100 pixels (10 x 10) are read");
  EXPECT_FALSE(decode(buildTiff({.width = 11, .height = 10}), picture, reason, 105));
  EXPECT_EQ(reason, "11 x 10 pixels; at most 105 pixels are read");

  // Samples past the alpha count too: 4 x 4 pixels of 16 bytes are the data
  // of 32 pixels of four 16-bit samples.
  EXPECT_TRUE(
      decode(buildTiff({.width = 4, .height = 4, .bits = 16, .samples = 8, .extraSample = 2}),
             picture, reason, 32))
      << reason;
  // With a ninth sample a pixel takes 18 bytes, and 16 pixels take 288, over the 32 * 8 = 256
  // bytes that the limit allows. The 16 pixels alone would have passed.
  EXPECT_FALSE(
      decode(buildTiff({.width = 4, .height = 4, .bits = 16, .samples = 9, .extraSample = 2}),
             picture, reason, 32));
  EXPECT_EQ(reason,
            "4 x 4 pixels of 9 samples each; at most 32 pixels of four 16-bit samples are read");

  // Tiles may be larger than their picture, but not without bound: here
  // 16 x 65536 = 2^20 pixels make up each tile, of which 65536 are decoded
  // for a picture that is 1 pixel wide.
  EXPECT_FALSE(
      decode(buildTiff({.width = 1, .height = 1 << 20, .tileWidth = 1 << 16, .tileLength = 16}),
             picture, reason, 1 << 20));
  // The bound on tiles is twice the pixel limit: 2 * 2^20 = 2,097,152 here, and 2 * 268,402,689 =
  // 536,805,378 at the default limit in the next case. A single tile of 65536 x 65536 is 2^32
  // pixels, past it even for a picture of 16 x 16.
  EXPECT_EQ(reason,
            "1 x 1048576 pixels in tiles of 65536 x 16; tiles of at most 2,097,152 "
            "pixels in all are read");
  EXPECT_FALSE(
      decode(buildTiff({.width = 16, .height = 16, .tileWidth = 65536, .tileLength = 65536}),
             picture, reason));
  EXPECT_EQ(reason,
            "16 x 16 pixels in tiles of 65536 x 65536; tiles of at most "
            "536,805,378 pixels in all are read");
  // The smallest pictures may have tiles of 256 x 256 pixels.
  EXPECT_TRUE(decode(buildTiff({.width = 7, .height = 5, .tileWidth = 256, .tileLength = 256}),
                     picture, reason, 35))
      << reason;
}

// A strip or tile table takes at least four bytes an entry: one that claims
// more than its file can hold is refused before libtiff loads or walks it.
TEST(TiffTest, StripAndTileTablesLongerThanTheFileAreRefused) {
  Picture picture;
  std::string reason;
  const Bytes tiles = buildTiff({.width = 16383, .height = 16383, .tileWidth = 1, .tileLength = 1});
  EXPECT_FALSE(decode(tiles, picture, reason));
  EXPECT_EQ(reason, "corrupt TIFF file: 268,402,689 tiles, more than its " +
                        kaven::detail::withThousands(tiles.size()) + " bytes can hold");
  TiffRecipe strips{.width = 1, .height = 1 << 20};
  Bytes file = buildTiff(strips);
  for (std::size_t at = 10; at + 12 <= file.size(); at += 12) {
    if (get16(file, at) == 278) {  // RowsPerStrip: 1
      put32(file, at + 8, 1);
    }
  }
  EXPECT_FALSE(decode(file, picture, reason));
  EXPECT_EQ(reason, "corrupt TIFF file: 1,048,576 strips, more than its " +
                        kaven::detail::withThousands(file.size()) + " bytes can hold");

  // A file long enough for its tables may still not have more tiles than
  // one for every 64 pixels, or 2^20 in all: each costs far more than a pixel.
  Bytes padded = buildTiff({.width = 2048, .height = 1024, .tileWidth = 1, .tileLength = 1});
  padded.resize(std::size_t{16} << 20);
  EXPECT_FALSE(decode(padded, picture, reason));
  EXPECT_EQ(reason,
            "2048 x 1024 pixels in 2,097,152 tiles; at most one strip or tile for every 64 "
            "pixels (or 1,048,576 in all) is read");
}

bool startsWith(const std::string& text, const std::string& prefix) {
  // A text shorter than the prefix compares as different, and an empty text is allowed, so a
  // missing reason gives false and no exception.
  return text.compare(0, prefix.size(), prefix) == 0;
}

TEST(TiffTest, TruncatedFilesAreRefusedWithTheLibrarysReason) {
  const Bytes whole = buildTiff({.width = 5, .height = 4});
  const std::size_t pixelsAt = whole.size() - 5 * 4 * 3;
  const struct {
    const char* why;
    Bytes file;
  } cases[] = {
      {"in the header", Bytes(whole.begin(), whole.begin() + 6)},
      {"in the directory", Bytes(whole.begin(), whole.begin() + 40)},
      {"before the pixels", Bytes(whole.begin(), whole.begin() + pixelsAt)},
      {"in the pixels", Bytes(whole.begin(), whole.end() - 1)},
      {"an ImageMagick file cut short",
       [] {
         Bytes file = readBytes(fixture("rgb8-lzw-strips-ii.tif"));
         file.resize(file.size() / 2);
         return file;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Picture picture;
    std::string reason;
    EXPECT_FALSE(decode(c.file, picture, reason));
    EXPECT_TRUE(startsWith(reason, "truncated TIFF file: ")) << reason;
    EXPECT_GT(reason.size(), std::string("truncated TIFF file: ").size());
  }
  Picture picture;
  std::string reason;
  EXPECT_FALSE(decode(buildTiff({.storedBytes = 5}), picture, reason));
  EXPECT_EQ(reason,
            "truncated TIFF file: cannot read row 0: its data ends after 5 of its 18 bytes");
}

// Pixel data that the decompressor rejects; the directory and the sizes are sound.
TEST(TiffTest, CorruptFilesAreRefusedWithTheLibrarysReason) {
  // XOR with a mask that is not zero changes each byte it touches, so the range is certain to be
  // damaged. The length stays the same, which keeps this apart from the truncated files, and a
  // range past the end is cut off there.
  const auto damaged = [](const std::string& name, std::size_t from, std::size_t count) {
    Bytes file = readBytes(fixture(name));
    for (std::size_t i = from; i < from + count && i < file.size(); ++i) {
      file[i] = static_cast<std::uint8_t>(file[i] ^ 0xA5);
    }
    return file;
  };
  // Both at and at + 1 must lie inside the file, as the two bytes are replaced in place.
  const auto ended = [](const std::string& name, std::size_t at) {
    Bytes file = readBytes(fixture(name));
    file[at] = 0xFF;  // an end-of-image marker inside the strip
    file[at + 1] = 0xD9;
    return file;
  };
  // ImageMagick and libvips write the pixels right after the 8-byte header.
  const struct {
    const char* why;
    Bytes file;
    std::string reason;
  } cases[] = {
      {"LZW", damaged("rgb8-lzw-strips-ii.tif", 8, 40),
       "corrupt TIFF file: Using code not yet in table"},
      {"Deflate", damaged("rgb16-deflate-predictor-mm.tif", 8, 40),
       "corrupt TIFF file: ZIPDecode: "},
      {"JPEG", damaged("rgb8-jpeg-tiles-vips.tif", 40, 200), "corrupt TIFF file: JPEGLib: "},
      // libjpeg only warns, and would fill the rest with grey.
      {"JPEG data ended early", ended("grey8-jpeg.tif", 60),
       "corrupt TIFF file: JPEGLib: Corrupt JPEG data: premature end of data segment"},
      {"an empty directory", Bytes{'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       "corrupt TIFF file: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Picture picture;
    std::string reason;
    EXPECT_FALSE(decode(c.file, picture, reason));
    EXPECT_TRUE(startsWith(reason, c.reason)) << reason;
    // For the empty directory the expected reason is just the prefix, so this is the check that a
    // cause follows it.
    EXPECT_GT(reason.size(), std::string("corrupt TIFF file: ").size()) << reason;
  }
}

// libtiff prints through its global handlers unless a handle has its own:
// every load here, good or bad, must leave them unused and print nothing.
std::atomic<int> globalMessages{0};
// libtiff keeps two sets of global handlers, plain ones and extended ones that also receive a
// client handle. Both kinds count into the same number, so a message through either is noticed.
void countMessage(const char*, const char*, va_list) {
  ++globalMessages;
}
void countMessageExt(thandle_t, const char*, const char*, va_list) {
  ++globalMessages;
}

TEST(TiffTest, NoMessageReachesLibtiffsGlobalHandlers) {
  // Setting a handler returns the one it replaces. The four are kept so that the process has its
  // own handlers again after the test.
  const TIFFErrorHandler error = TIFFSetErrorHandler(countMessage);
  const TIFFErrorHandler warning = TIFFSetWarningHandler(countMessage);
  const TIFFErrorHandlerExt errorExt = TIFFSetErrorHandlerExt(countMessageExt);
  const TIFFErrorHandlerExt warningExt = TIFFSetWarningHandlerExt(countMessageExt);
  globalMessages = 0;
  std::vector<Bytes> files;
  for (const auto& entry : std::filesystem::directory_iterator(dataPath("image/tiff"))) {
    if (entry.path().extension() == ".tif") {
      Bytes file = readBytes(entry.path());
      // Each fixture goes in three times: whole, cut to two thirds, and cut with each fifth byte
      // from offset 8 inverted. The 8-byte header is left alone so that libtiff gets past it and
      // has more to complain about.
      files.push_back(file);
      file.resize(file.size() * 2 / 3);
      files.push_back(file);
      for (std::size_t i = 8; i < file.size(); i += 5) {
        file[i] = static_cast<std::uint8_t>(~file[i]);
      }
      files.push_back(file);
    }
  }
  // An unknown tag and a byte count that disagrees are warned about.
  files.push_back(buildTiff({.unknownField = true}));
  files.push_back(buildTiff({.byteCount = 100}));
  std::size_t loaded = 0;
  std::size_t written = 0;
  // The capture covers just the decoding and encoding. The loop only counts, and the checks wait
  // until the capture is finished.
  ConsoleCapture capture;
  ASSERT_TRUE(capture.ok());
  for (const Bytes& file : files) {
    Picture picture;
    std::string reason;
    // Whether a damaged file loads does not matter here. One that does is also encoded, so the
    // messages of the writing side are covered by the same counts.
    if (decode(file, picture, reason)) {
      ++loaded;
      Bytes output;
      written += kaven::detail::encodeTiff(picture, pixelsOf(picture), output, reason) ? 1 : 0;
    }
  }
  EXPECT_EQ(capture.finish(), "");
  EXPECT_EQ(written, loaded);
  TIFFSetErrorHandler(error);
  TIFFSetWarningHandler(warning);
  TIFFSetErrorHandlerExt(errorExt);
  TIFFSetWarningHandlerExt(warningExt);
  // The fixtures that load number 15 in the table of the first test. Without this bound the test
  // would pass on an empty directory, having decoded nothing of note.
  EXPECT_GE(loaded, 15u);
  EXPECT_EQ(globalMessages, 0);
}

// Pixels that differ everywhere and use every bit of their depth.
std::uint16_t patternValue(std::uint32_t x, std::uint32_t y, std::uint32_t c, unsigned bits) {
  // Unsigned arithmetic wraps by definition, so the products may overflow. For x = 1, y = 0, c = 0
  // the value is 0x9E3779B1, which gives 0x6EF3 at 16 bits and 0xEF at 8. Taking bits from the
  // middle lets both bytes of a 16-bit sample vary, so swapped bytes would show.
  const std::uint32_t v = (x * 2654435761u) ^ (y * 40503u) ^ (c * 9973u) ^ (x * y);
  return static_cast<std::uint16_t>(bits == 16 ? (v >> 7) & 0xFFFF : (v >> 11) & 0xFF);
}

// A picture to write: its planes are the pixels written, as for a picture
// written back unfiltered.
struct Source {
  Picture like;
  // OutputPixels refers to planes by pointer, so the result is of use only while this Source lives
  // and keeps its planes.
  OutputPixels pixels() const { return pixelsOf(like); }
};

// Allocates the plane of the asked depth and leaves the other one empty, as a decoded picture has
// it. That is what lets expectSamePicture compare both planes without asking for the depth.
Source makeSource(std::uint32_t width, std::uint32_t height, unsigned bits, bool grey, bool alpha) {
  Source s;
  s.like.format = PictureFormat::tiff;
  s.like.bitsPerSample = bits;
  s.like.grey = grey;
  if (bits == 16) {
    s.like.words = *kaven::newWordPlane(width, height);
  } else {
    s.like.bytes = *kaven::newBytePlane(width, height);
  }
  if (alpha) {
    s.like.alpha = *kaven::AlphaPlane::create(width, height);
  }
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      for (std::uint32_t c = 0; c < 3; ++c) {
        // A grey picture takes channel 0 for all three samples, so they are equal, as they are in
        // a grey picture that was read.
        const std::uint16_t v = patternValue(x, y, grey ? 0 : c, bits);
        if (bits == 16) {
          s.like.words(x, y, c) = v;
        } else {
          s.like.bytes(x, y, c) = static_cast<std::uint8_t>(v);
        }
      }
      if (alpha) {
        // With x and y exchanged and a channel number of its own, the alpha follows another
        // pattern than the colours. An encoder that mixed up the samples would not read back
        // equal.
        s.like.alpha(x, y, 0) = patternValue(y, x, 5, bits);
      }
    }
  }
  return s;
}

void expectSamePicture(const Source& s, const Picture& read) {
  ASSERT_EQ(read.width(), s.like.width());
  ASSERT_EQ(read.height(), s.like.height());
  EXPECT_EQ(read.format, PictureFormat::tiff);
  EXPECT_EQ(read.bitsPerSample, s.like.bitsPerSample);
  EXPECT_EQ(read.grey, s.like.grey);
  EXPECT_EQ(read.alphaPremultiplied, s.like.alphaPremultiplied);
  const auto same = [](auto a, auto b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  };
  // Both depths are compared without a case for each. The unused plane must be empty on both
  // sides, since std::equal with both ends also compares the lengths.
  EXPECT_TRUE(same(read.words.values(), s.like.words.values()));
  EXPECT_TRUE(same(read.bytes.values(), s.like.bytes.values()));
  EXPECT_TRUE(same(read.alpha.values(), s.like.alpha.values()));
}

// Widths around byte and row boundaries, both depths, grey and colour, with
// and without alpha: what is written is read back exactly.
TEST(TiffTest, WrittenPicturesReadBackExactly) {
  for (const unsigned bits : {8u, 16u}) {
    for (const bool grey : {false, true}) {
      for (const bool alpha : {false, true}) {
        for (const std::uint32_t width : {1u, 7u, 8u, 9u, 17u}) {
          for (const std::uint32_t height : {1u, 3u, 40u}) {
            SCOPED_TRACE(std::to_string(bits) + " bits, " + (grey ? "grey" : "colour") +
                         (alpha ? " and alpha, " : ", ") + std::to_string(width) + " x " +
                         std::to_string(height));
            Source s = makeSource(width, height, bits, grey, alpha);
            s.like.alphaPremultiplied = alpha && width % 2 == 1;
            Bytes file;
            std::string reason;
            ASSERT_TRUE(kaven::detail::encodeTiff(s.like, s.pixels(), file, reason)) << reason;
            Picture read;
            ASSERT_TRUE(decode(file, read, reason)) << reason;
            if (s.like.alphaPremultiplied) {
              // Scaling by alpha loses what a faint pixel's colour held, so
              // it is a picture read from such a file that comes back exactly.
              EXPECT_TRUE(read.alphaPremultiplied);
              s.like = std::move(read);
              ASSERT_TRUE(kaven::detail::encodeTiff(s.like, s.pixels(), file, reason)) << reason;
              ASSERT_TRUE(decode(file, read, reason)) << reason;
            }
            expectSamePicture(s, read);
          }
        }
      }
    }
  }
}

// Straight colours and the colours an associated file stores, in pixels of
// one row: stored colour, alpha, and the colour read for an associated alpha.
TEST(TiffTest, AssociatedColoursAreReadStraightAndOtherAlphaAsStored) {
  const struct {
    unsigned bits;
    std::vector<std::uint32_t> pixels;  // stored, alpha, straight; ...
  } depths[] = {
      {8,
       {
           200, 255, 200,  // opaque: as stored
           64,  128, 128,  // 127.5: halves go up
           1,   2,   128,  // 127.5
           127, 254, 128,  // 127.5
           100, 128, 199,  // 199.2
           50,  128, 100,  // 99.6, which a truncating reader takes as 99
           0,   0,   0,    // clear
           9,   0,   0,    // clear, with a colour no valid file holds
           40,  20,  255,  // above its alpha: as much as a colour can be
           20,  20,  255,
       }},
      {16,
       {
           40000, 65535, 40000,  // opaque
           1, 2, 32768,          // 32767.5, up
           30000, 40000, 49151,  // 49151.25
           7, 0, 0,              // clear
           5, 4, 65535,          // above its alpha
       }},
  };
  for (const auto& d : depths) {
    const std::size_t count = d.pixels.size() / 3;
    Bytes data;
    for (std::size_t i = 0; i < count; ++i) {
      for (std::size_t sample = 0; sample < 4; ++sample) {
        // The three colours alike but for blue, one level lower where it can be.
        std::uint32_t value = sample == 3 ? d.pixels[3 * i + 1] : d.pixels[3 * i];
        if (sample == 2 && value > 0) {
          value -= 1;
        }
        data.push_back(static_cast<std::uint8_t>(value));
        if (d.bits == 16) {
          data.back() = static_cast<std::uint8_t>(value & 0xFF);
          data.push_back(static_cast<std::uint8_t>(value >> 8));
        }
      }
    }
    // ExtraSamples: none, 0 (unspecified), 1 (associated), 2 (unassociated).
    for (const std::optional<std::uint16_t> type :
         {std::optional<std::uint16_t>{}, std::optional<std::uint16_t>{0},
          std::optional<std::uint16_t>{1}, std::optional<std::uint16_t>{2}}) {
      SCOPED_TRACE(std::to_string(d.bits) + " bits, ExtraSamples " +
                   (type ? std::to_string(*type) : "absent"));
      Picture picture;
      std::string reason;
      ASSERT_TRUE(decode(buildTiff({.width = static_cast<std::uint32_t>(count),
                                    .height = 1,
                                    .bits = static_cast<std::uint16_t>(d.bits),
                                    .samples = 4,
                                    .extraSample = type,
                                    .pixels = data}),
                         picture, reason))
          << reason;
      const bool associated = type == 1;
      EXPECT_EQ(picture.alphaPremultiplied, associated);
      const std::uint32_t max = d.bits == 16 ? 65535 : 255;
      for (std::uint32_t x = 0; x < count; ++x) {
        SCOPED_TRACE("pixel " + std::to_string(x));
        const std::uint32_t stored = d.pixels[3 * x];
        const std::uint32_t alpha = d.pixels[3 * x + 1];
        ASSERT_EQ(picture.alpha(x, 0, 0), alpha);
        EXPECT_EQ(sampleOf(picture, x, 0, 0), associated ? d.pixels[3 * x + 2] : stored);
        const std::uint32_t blue = stored > 0 ? stored - 1 : 0;
        EXPECT_EQ(sampleOf(picture, x, 0, 2), associated ? static_cast<std::uint32_t>(straightened(
                                                               int(blue), int(alpha), int(max)))
                                                         : blue);
      }
    }
  }
}

// Every straight 8-bit colour at every alpha, written as an associated TIFF:
// stored scaled by alpha and rounded, never above the alpha; read back within
// the half level that scaling leaves of it; and a picture read from the file
// written again gives the file itself.
TEST(TiffTest, AssociatedColoursAreWrittenScaledByAlpha) {
  for (const unsigned bits : {8u, 16u}) {
    SCOPED_TRACE(std::to_string(bits) + " bits");
    const std::uint32_t max = bits == 16 ? 65535 : 255;
    // Every value at 8 bits; at 16, every 257th and its neighbours.
    std::vector<std::uint32_t> values;
    for (std::uint32_t v = 0; v <= 255; ++v) {
      if (bits == 8) {
        values.push_back(v);
      } else {
        for (const int step : {-1, 0, 1}) {
          const std::int64_t w = std::int64_t{v} * 257 + step;
          if (w >= 0 && w <= 65535) {
            values.push_back(static_cast<std::uint32_t>(w));
          }
        }
      }
    }
    const auto side = static_cast<std::uint32_t>(values.size());
    Source s = makeSource(side, side, bits, false, true);
    for (std::uint32_t y = 0; y < side; ++y) {
      for (std::uint32_t x = 0; x < side; ++x) {
        for (std::size_t c = 0; c < 3; ++c) {
          // Blue a level lower, to mix the channels.
          const std::uint32_t v = c == 2 && values[x] > 0 ? values[x] - 1 : values[x];
          if (bits == 16) {
            s.like.words(x, y, c) = static_cast<std::uint16_t>(v);
          } else {
            s.like.bytes(x, y, c) = static_cast<std::uint8_t>(v);
          }
        }
        s.like.alpha(x, y, 0) = static_cast<std::uint16_t>(values[y]);
      }
    }
    s.like.alphaPremultiplied = true;
    Bytes file;
    std::string reason;
    ASSERT_TRUE(kaven::detail::encodeTiff(s.like, s.pixels(), file, reason)) << reason;
    Picture stored;
    ASSERT_TRUE(decode(withExtraSample(file, 2), stored, reason)) << reason;
    Picture read;
    ASSERT_TRUE(decode(file, read, reason)) << reason;
    EXPECT_TRUE(read.alphaPremultiplied);
    std::size_t wrong = 0;
    for (std::uint32_t y = 0; y < side; ++y) {
      for (std::uint32_t x = 0; x < side; ++x) {
        const std::uint32_t alpha = values[y];
        ASSERT_EQ(stored.alpha(x, y, 0), alpha);
        for (std::size_t c = 0; c < 3; ++c) {
          const std::uint32_t colour = sampleOf(s.like, x, y, c);
          const std::uint32_t scaled = sampleOf(stored, x, y, c);
          const auto expected =
              static_cast<std::uint32_t>(std::floor(double(colour) * alpha / max + 0.5));
          // |read - colour| <= max / (2 alpha) + 1/2, in whole numbers.
          const std::uint32_t back = sampleOf(read, x, y, c);
          const std::uint32_t off = back > colour ? back - colour : colour - back;
          const bool near = alpha == 0 ? back == 0 : 2 * std::uint64_t{alpha} * off <= max + alpha;
          wrong += scaled != expected || scaled > alpha || !near ? 1 : 0;
        }
      }
    }
    EXPECT_EQ(wrong, 0u);
    Bytes again;
    ASSERT_TRUE(kaven::detail::encodeTiff(read, pixelsOf(read), again, reason)) << reason;
    EXPECT_TRUE(again == file);
  }
}

// A large picture spans many strips.
TEST(TiffTest, ALargePictureReadsBackExactly) {
  // Four 16-bit samples make 8 bytes per pixel, 12000 per row and 8,400,000 in all.
  Source s = makeSource(1500, 700, 16, false, true);
  Bytes file;
  std::string reason;
  ASSERT_TRUE(kaven::detail::encodeTiff(s.like, s.pixels(), file, reason)) << reason;
  Picture read;
  ASSERT_TRUE(decode(file, read, reason)) << reason;
  expectSamePicture(s, read);
}

// The rows the encoder says it has read (strip by strip, many strips here)
// are never read again: wiping each as soon as it is told leaves the file as
// it was, at both depths, with or without metadata that makes it whole in
// memory first. The last call covers every row.
TEST(TiffTest, RowsToldAsReadAreNotReadAgain) {
  for (const unsigned bits : {8u, 16u}) {
    for (const bool tagged : {false, true}) {
      SCOPED_TRACE(std::to_string(bits) + " bits" + (tagged ? ", with XMP" : ""));
      Source s = makeSource(900, 400, bits, false, false);
      if (tagged) {
        s.like.metadata.xmp =
            "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/"
            "22-rdf-syntax-ns#\"/></x:xmpmeta>";
      }
      Bytes expected;
      std::string reason;
      ASSERT_TRUE(kaven::detail::encodeTiff(s.like, s.pixels(), expected, reason)) << reason;
      Bytes file;
      kaven::detail::VectorSink sink(file);
      std::vector<std::uint32_t> told;
      ASSERT_TRUE(kaven::detail::encodeTiff(s.like, s.pixels(), sink, reason,
                                            [&](std::uint32_t row) {
                                              told.push_back(row);
                                              const auto wipe = [row](auto values) {
                                                std::fill(values.begin() + row * 900 * 3,
                                                          values.end(), 0);
                                              };
                                              if (bits == 16) {
                                                wipe(s.like.words.values());
                                              } else {
                                                wipe(s.like.bytes.values());
                                              }
                                            }))
          << reason;
      EXPECT_TRUE(file == expected);
      ASSERT_GT(told.size(), 1u);
      EXPECT_EQ(told.back(), 0u);
      EXPECT_TRUE(std::is_sorted(told.rbegin(), told.rend()));
    }
  }
}

kaven::PictureMetadata metadataWith(std::vector<std::uint8_t> icc,
                                    std::optional<Resolution> resolution, std::uint16_t orientation,
                                    std::vector<std::uint8_t> exif = {}) {
  kaven::PictureMetadata m;
  m.iccProfile = std::move(icc);
  m.resolution = resolution;
  m.orientation = orientation;
  m.exif = std::move(exif);
  return m;
}

// A TIFF's EXIF directory as libtiff writes one: its tags are read, all but
// the camera maker's notes, whose offsets mean nothing outside the file,
// which is said.
TEST(TiffTest, AnExifDirectoryIsReadWithoutTheMakersNotes) {
  TempDir dir;
  const std::string name = dir.file("exif.tif");
  {
    TIFF* tiff = TIFFOpen(name.c_str(), "w");
    ASSERT_NE(tiff, nullptr);
    const std::uint8_t pixels[6] = {1, 2, 3, 4, 5, 6};
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, 2);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, 1);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_MAKE, "Nikon");
    ASSERT_EQ(TIFFWriteEncodedStrip(tiff, 0, const_cast<std::uint8_t*>(pixels), 6), 6);
    TIFFSetField(tiff, TIFFTAG_EXIFIFD, std::uint64_t{0});  // set once the directory is written
    ASSERT_EQ(TIFFWriteDirectory(tiff), 1);
    ASSERT_EQ(TIFFCreateEXIFDirectory(tiff), 0);
    TIFFSetField(tiff, EXIFTAG_DATETIMEORIGINAL, "2021:06:01 10:20:30");
    TIFFSetField(tiff, EXIFTAG_EXPOSURETIME, 0.004);
    const std::uint8_t notes[8] = {'N', 'i', 'k', 'o', 'n', 0, 2, 0};
    TIFFSetField(tiff, EXIFTAG_MAKERNOTE, 8, notes);
    std::uint64_t exifDirectory = 0;
    ASSERT_EQ(TIFFWriteCustomDirectory(tiff, &exifDirectory), 1);
    ASSERT_EQ(TIFFSetDirectory(tiff, 0), 1);
    TIFFSetField(tiff, TIFFTAG_EXIFIFD, exifDirectory);
    ASSERT_EQ(TIFFRewriteDirectory(tiff), 1);
    TIFFClose(tiff);
  }
  Picture picture;
  std::string reason;
  ASSERT_TRUE(kaven::loadPicture(name, picture, reason)) << reason;
  const Tags tags = exifTags(picture.metadata.exif);
  EXPECT_EQ(tags.at("Exif.Image.Make"), "Nikon");
  EXPECT_EQ(tags.at("Exif.Photo.DateTimeOriginal"), "2021:06:01 10:20:30");
  EXPECT_EQ(tags.at("Exif.Photo.ExposureTime"), "1/250");
  EXPECT_FALSE(tags.contains("Exif.Photo.MakerNote"));
  ASSERT_EQ(picture.metadata.dropped.size(), 1u);
  EXPECT_TRUE(picture.metadata.dropped[0].starts_with("the camera maker's notes (EXIF MakerNote)"))
      << picture.metadata.dropped[0];
  const std::vector<std::uint8_t> pixels(picture.bytes.values().begin(),
                                         picture.bytes.values().end());
  EXPECT_EQ(pixels, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
}

// BigTIFF, in either byte order, as libtiff writes it ("w8"): read and probed
// as a TIFF, pixels, orientation and camera tags alike.
TEST(TiffTest, BigTiffIsRead) {
  TempDir dir;
  for (const char* mode : {"w8l", "w8b"}) {
    SCOPED_TRACE(mode);
    const std::string name = dir.file(std::string(mode) + ".tif");
    const std::uint16_t pixels[12] = {1, 2, 3, 400, 500, 600, 7000, 8000, 9000, 65535, 0, 77};
    {
      TIFF* tiff = TIFFOpen(name.c_str(), mode);
      ASSERT_NE(tiff, nullptr);
      TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, 2);
      TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, 2);
      TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 16);
      TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
      TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
      TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
      TIFFSetField(tiff, TIFFTAG_ORIENTATION, 6);
      TIFFSetField(tiff, TIFFTAG_MAKE, "Nikon");
      ASSERT_EQ(TIFFWriteEncodedStrip(tiff, 0, const_cast<std::uint16_t*>(pixels), sizeof pixels),
                static_cast<tmsize_t>(sizeof pixels));
      TIFFClose(tiff);
    }
    const Bytes file = readBytes(name);
    ASSERT_GE(file.size(), 4u);
    EXPECT_EQ(file[2] + file[3], 43);  // the BigTIFF version, in the file's byte order
    kaven::PictureHeader header;
    std::string reason;
    ASSERT_TRUE(kaven::probePicture(name, header, reason)) << reason;
    EXPECT_EQ(header.format, PictureFormat::tiff);
    EXPECT_EQ(header.width, 2u);
    EXPECT_EQ(header.bitsPerSample, 16u);
    EXPECT_EQ(header.orientation, 6);
    Picture picture;
    ASSERT_TRUE(kaven::loadPicture(name, picture, reason)) << reason;
    EXPECT_EQ(picture.metadata.orientation, 6);
    EXPECT_EQ(exifTags(picture.metadata.exif).at("Exif.Image.Make"), "Nikon");
    // Row 0 of the planes is the picture's bottom row.
    const std::vector<std::uint16_t> words(picture.words.values().begin(),
                                           picture.words.values().end());
    EXPECT_EQ(words,
              (std::vector<std::uint16_t>{7000, 8000, 9000, 65535, 0, 77, 1, 2, 3, 400, 500, 600}));
  }
}

// YCbCr that is not held as JPEG (uncompressed or LZW, its chroma whole or
// at half resolution each way) is read through libtiff's conversion to RGB,
// rows as stored whatever the orientation, which is carried: the colours
// are the JPEG/JFIF equations' of the file's samples, within libtiff's
// rounding.
TEST(TiffTest, YCbCrIsReadAsRgb) {
  TempDir dir;
  constexpr std::uint32_t width = 4;
  constexpr std::uint32_t height = 2;
  // Y of each pixel, top row first, and one Cb, Cr per 2 x 2 block.
  const std::uint8_t luma[height][width] = {{16, 80, 150, 235}, {60, 120, 200, 30}};
  const std::uint8_t cb[2] = {90, 170};
  const std::uint8_t cr[2] = {200, 100};
  for (const std::uint16_t compression : {COMPRESSION_NONE, COMPRESSION_LZW}) {
    for (const std::uint16_t sub : {1, 2}) {
      SCOPED_TRACE(testing::Message() << "compression " << compression << ", subsampling " << sub);
      const std::string name = dir.file("ycbcr.tif");
      std::vector<std::uint8_t> data;
      if (sub == 1) {
        for (std::uint32_t y = 0; y < height; ++y) {
          for (std::uint32_t x = 0; x < width; ++x) {
            data.insert(data.end(), {luma[y][x], cb[x / 2], cr[x / 2]});
          }
        }
      } else {
        for (std::uint32_t block = 0; block < 2; ++block) {
          const std::uint32_t x = 2 * block;
          data.insert(data.end(), {luma[0][x], luma[0][x + 1], luma[1][x], luma[1][x + 1],
                                   cb[block], cr[block]});
        }
      }
      {
        TIFF* tiff = TIFFOpen(name.c_str(), "w");
        ASSERT_NE(tiff, nullptr);
        float coefficients[3] = {0.299F, 0.587F, 0.114F};
        float reference[6] = {0, 255, 128, 255, 128, 255};
        TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
        TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
        TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
        TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tiff, TIFFTAG_COMPRESSION, compression);
        TIFFSetField(tiff, TIFFTAG_YCBCRSUBSAMPLING, sub, sub);
        TIFFSetField(tiff, TIFFTAG_YCBCRCOEFFICIENTS, coefficients);
        TIFFSetField(tiff, TIFFTAG_REFERENCEBLACKWHITE, reference);
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, height);
        TIFFSetField(tiff, TIFFTAG_ORIENTATION, 3);
        // The samples as the file lays them out: libtiff only compresses them.
        ASSERT_EQ(TIFFWriteEncodedStrip(tiff, 0, data.data(), static_cast<tmsize_t>(data.size())),
                  static_cast<tmsize_t>(data.size()));
        TIFFClose(tiff);
      }
      kaven::PictureHeader header;
      std::string reason;
      ASSERT_TRUE(kaven::probePicture(name, header, reason)) << reason;
      EXPECT_FALSE(header.grey);
      EXPECT_EQ(header.bitsPerSample, 8u);
      Picture picture;
      ASSERT_TRUE(kaven::loadPicture(name, picture, reason)) << reason;
      EXPECT_EQ(picture.metadata.orientation, 3);
      ASSERT_EQ(picture.width(), width);
      ASSERT_EQ(picture.height(), height);
      for (std::uint32_t y = 0; y < height; ++y) {
        // Row 0 of the planes is the file's last row.
        const auto row = picture.bytes.row(height - 1 - y);
        for (std::uint32_t x = 0; x < width; ++x) {
          const double l = luma[y][x];
          const double b = cb[x / 2] - 128.0;
          const double r = cr[x / 2] - 128.0;
          const double expected[3] = {l + 1.402 * r, l - 0.344136 * b - 0.714136 * r,
                                      l + 1.772 * b};
          for (int c = 0; c < 3; ++c) {
            const double clamped = std::clamp(expected[c], 0.0, 255.0);
            EXPECT_NEAR(row[3 * x + static_cast<std::size_t>(c)], clamped, 2.0)
                << "pixel " << x << ", " << y << ", channel " << c;
          }
        }
      }
    }
  }
}

TEST(TiffTest, MetadataIsWrittenAndReadBack) {
  using Unit = Resolution::Unit;
  const struct {
    const char* why;
    kaven::PictureMetadata metadata;
    std::optional<Resolution> read;  // what a TIFF holds of the resolution
  } cases[] = {
      {"nothing", {}, std::nullopt},
      {"a profile, dots per inch and a turn",
       metadataWith({1, 2, 3, 4, 5}, Resolution{Unit::inch, 300, 150}, 8),
       Resolution{Unit::inch, 300, 150}},
      {"per centimetre", metadataWith({}, Resolution{Unit::centimetre, 118.5, 40}, 0),
       Resolution{Unit::centimetre, 118.5, 40}},
      {"per metre, held per centimetre", metadataWith({}, Resolution{Unit::metre, 2835, 5000}, 0),
       Resolution{Unit::centimetre, 28.35, 50}},
      {"only an aspect ratio", metadataWith({}, Resolution{Unit::none, 2, 1}, 1),
       Resolution{Unit::none, 2, 1}},
      // An EXIF block of the orientation alone: the TIFF holds it as its own tag.
      {"an EXIF orientation",
       metadataWith({}, std::nullopt, 3, exifBlock({{"Exif.Image.Orientation", "3"}})),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Source s = makeSource(5, 3, 8, false, false);
    s.like.format = PictureFormat::jpeg;
    s.like.metadata = c.metadata;
    Bytes file;
    std::string reason;
    ASSERT_TRUE(kaven::detail::encodeTiff(s.like, s.pixels(), file, reason)) << reason;
    Picture read;
    ASSERT_TRUE(decode(file, read, reason)) << reason;
    EXPECT_EQ(read.metadata.iccProfile, c.metadata.iccProfile);
    EXPECT_EQ(read.metadata.orientation, c.metadata.orientation);
    EXPECT_TRUE(read.metadata.exif.empty());
    ASSERT_EQ(read.metadata.resolution.has_value(), c.read.has_value());
    if (c.read) {
      EXPECT_EQ(read.metadata.resolution->unit, c.read->unit);
      // Held as single-precision rationals.
      EXPECT_NEAR(read.metadata.resolution->x, c.read->x, c.read->x * 1e-6);
      EXPECT_NEAR(read.metadata.resolution->y, c.read->y, c.read->y * 1e-6);
    }
  }
}

TEST(TiffTest, EncodingRefusesPixelsThatDoNotFitThePicture) {
  Source s = makeSource(4, 4, 16, false, true);
  Bytes file;
  std::string reason;
  const kaven::BytePlane bytes = *kaven::newBytePlane(4, 4);
  // The picture says 16 bits while the pixels offered are an 8-bit plane of the right size, so the
  // depth alone is the reason to refuse.
  EXPECT_FALSE(kaven::detail::encodeTiff(s.like, OutputPixels{&bytes, nullptr}, file, reason));
  EXPECT_EQ(reason, "pixels not at the picture's depth");
  // Now the pixels fit and the alpha plane is one row too high, which isolates the second reason.
  // The output is still empty after both refusals, so nothing half written reaches a caller.
  s.like.alpha = *kaven::AlphaPlane::create(4, 5);
  EXPECT_FALSE(kaven::detail::encodeTiff(s.like, s.pixels(), file, reason));
  EXPECT_EQ(reason, "an alpha plane of another size than the picture");
  EXPECT_TRUE(file.empty());
}

// savePicture writes through the encoder, and loadPicture reads it back.
TEST(TiffTest, SavedFilesLoadBack) {
  TempDir dir;
  const Source s = makeSource(9, 6, 16, true, true);
  std::ostringstream errors;
  ASSERT_TRUE(kaven::savePicture(dir.file("out.tif"), s.like, s.pixels(),
                                 {.format = PictureFormat::tiff}, errors));
  Picture read;
  std::string reason;
  ASSERT_TRUE(kaven::loadPicture(dir.file("out.tif"), read, reason)) << reason;
  expectSamePicture(s, read);
  // The stream is for what goes wrong while saving, so a good save leaves nothing in it.
  EXPECT_TRUE(errors.str().empty());
}

// Several threads decode and encode at once, each with its own handlers.
TEST(TiffTest, ThreadsDecodeAndEncodeAtOnce) {
  const Bytes good = readBytes(fixture("rgba16-associated-planes-mm.tif"));
  Bytes bad = readBytes(fixture("rgb8-lzw-strips-ii.tif"));
  // Inverting bytes 8 to 47 spoils the start of the LZW data and leaves the header whole, so each
  // decoding of it fails in the same place with the same text.
  for (std::size_t i = 8; i < 48; ++i) {
    bad[i] = static_cast<std::uint8_t>(~bad[i]);
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The threads share the two input files, which they only read, and the counter, which is
    // atomic. Pictures, reasons and outputs are local to a round. The captured variables outlive
    // the threads because all are joined before the test ends.
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        Picture picture;
        std::string reason;
        if (!decode(good, picture, reason)) {
          ++failures;
          continue;
        }
        Bytes file;
        // The fixture has 16-bit samples, so its pixels are in the word plane and the byte plane
        // is passed as null.
        if (!kaven::detail::encodeTiff(picture, {nullptr, &picture.words}, file, reason)) {
          ++failures;
        }
        Picture broken;
        // The exact text matters here: a message that crossed over from another thread's file
        // would give another reason, or a reason where none belongs.
        if (decode(bad, broken, reason) ||
            reason != "corrupt TIFF file: Using code not yet in table") {
          ++failures;
        }
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  // Threads count failures rather than assert, and the total over their 80 rounds is checked once
  // they have finished.
  EXPECT_EQ(failures, 0);
}

// ImageMagick's convert, when it is on the PATH.
std::optional<std::string> imageMagick() {
  for (const std::string& candidate : programsOnPath("convert")) {
    TempDir dir;
    const ProcessResult version = runProcess(candidate, {"-version"}, dir.path());
    if (version.exitStatus == 0 && version.out.find("ImageMagick") != std::string::npos) {
      return candidate;
    }
  }
  return std::nullopt;
}

// What this encoder writes, ImageMagick reads as the same pixels and metadata.
TEST(TiffTest, AnIndependentReaderReadsTheOutputs) {
  const std::optional<std::string> convert = imageMagick();
  if (!convert) {
    // Without the program the test is skipped and not failed, so the suite also runs on machines
    // that lack it.
    GTEST_SKIP() << "ImageMagick's convert is not on the PATH";
  }
  TempDir dir;
  for (const unsigned bits : {8u, 16u}) {
    for (const bool grey : {false, true}) {
      for (const bool alpha : {false, true}) {
        SCOPED_TRACE(std::to_string(bits) + " bits, " + (grey ? "grey" : "colour") +
                     (alpha ? " and alpha" : ""));
        // The sides differ, so a reader that turned the picture by its orientation would give 9 x
        // 17 and fail the size check in expectPixels. The orientation is thus shown to be stored
        // as a mark, with the pixels left as they were.
        Source s = makeSource(17, 9, bits, grey, alpha);
        s.like.metadata.orientation = 6;
        s.like.metadata.resolution = Resolution{Resolution::Unit::inch, 240, 240};
        Bytes file;
        std::string reason;
        ASSERT_TRUE(kaven::detail::encodeTiff(s.like, s.pixels(), file, reason)) << reason;
        writeFile(dir.file("out.tif"), file);
        // File names are relative because the program runs in the temporary directory. The depth
        // is given so that the PAM has a largest value of 255 or 65535, which expectPixels
        // requires.
        const ProcessResult decoded = runProcess(
            *convert, {"out.tif", "-depth", std::to_string(bits), "pam:out.pam"}, dir.path());
        ASSERT_EQ(decoded.exitStatus, 0) << decoded.err;
        const std::optional<Pam> pam = readPam(readBytes(dir.file("out.pam")));
        ASSERT_TRUE(pam);
        expectPixels(s.like, *pam);
        // A second run asks for the metadata, which the PAM does not carry. Orientation 6 is
        // ImageMagick's RightTop.
        const ProcessResult described = runProcess(
            *convert, {"out.tif", "-format", "%[orientation] %x %y %U", "info:"}, dir.path());
        ASSERT_EQ(described.exitStatus, 0) << described.err;
        EXPECT_EQ(described.out, "RightTop 240 240 PixelsPerInch");
      }
    }
  }
}

}  // namespace
