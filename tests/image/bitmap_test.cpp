#include "image/bitmap.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "image/detail/bitmap_io.h"
#include "image_test_support.h"

namespace kaven::detail {

// Names in failure messages instead of raw bytes.
void PrintTo(BitmapError error, std::ostream* os) {
  *os << describe(error);
}

}  // namespace kaven::detail

namespace {

using kaven::BitmapFileHeader;
using kaven::BitmapInfoHeader;
using kaven::BytePlane;
using kaven::detail::BitmapError;
using kaven::detail::readBitmap;
using namespace kaven::test;

struct Loaded {
  BitmapError error = BitmapError::none;
  BitmapInfoHeader info;
  BitmapFileHeader file;
  BytePlane plane;
};

Loaded load(const std::string& path) {
  Loaded loaded;
  loaded.error = readBitmap(path, loaded.info, loaded.file, loaded.plane);
  return loaded;
}

// Red, green, blue of every pixel, row 0 first: what a plane should hold
// for a file whose rows carry patternByte values in blue, green, red order.
std::vector<std::uint8_t> patternPlane(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> values;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      values.push_back(patternByte(x, y, 2));
      values.push_back(patternByte(x, y, 1));
      values.push_back(patternByte(x, y, 0));
    }
  }
  return values;
}

std::vector<std::uint8_t> planeValues(const BytePlane& plane) {
  return {plane.values().begin(), plane.values().end()};
}

class BitmapTest : public testing::Test {
 protected:
  TempDir dir;
};

// Widths 1 to 5 straddle every padding length. Height 3 shows the rows stay in
// file order. The input has non-zero padding and an image-size field, both of
// which the output replaces with zeros; everything else comes back byte for byte.
TEST_F(BitmapTest, RoundTripsWidthsOneToFive) {
  const struct {
    std::int32_t width;
    std::uint32_t rowBytes;  // pixels + padding, by hand
  } cases[] = {{1, 3 + 1}, {2, 6 + 2}, {3, 9 + 3}, {4, 12 + 0}, {5, 15 + 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "width " << c.width);
    BitmapRecipe input;
    input.width = c.width;
    input.height = 3;
    input.imageSize = 3 * c.rowBytes;
    input.paddingByte = 0xEE;
    const Bytes inputBytes = buildBitmap(input);
    ASSERT_EQ(inputBytes.size(), 54 + 3 * c.rowBytes);
    writeFile(dir.file("in.bmp"), inputBytes);

    Loaded loaded = load(dir.file("in.bmp"));
    ASSERT_EQ(loaded.error, BitmapError::none) << describe(loaded.error);
    ASSERT_EQ(loaded.plane.width(), static_cast<std::uint32_t>(c.width));
    ASSERT_EQ(loaded.plane.height(), 3u);
    EXPECT_EQ(planeValues(loaded.plane), patternPlane(c.width, 3));

    std::ostringstream errors;
    ASSERT_TRUE(
        kaven::saveBitmap(dir.file("out.bmp"), loaded.info, loaded.file, loaded.plane, errors));
    BitmapRecipe expected = input;
    expected.imageSize = 0;
    expected.paddingByte = 0;
    EXPECT_EQ(readBytes(dir.file("out.bmp")), buildBitmap(expected));
    EXPECT_EQ(errors.str(), "");
  }
}

TEST_F(BitmapTest, PixelBytesAreSwappedToRedGreenBlueAndBack) {
  Bytes bytes = buildBitmap({.width = 1, .height = 1});
  bytes[54] = 10;  // blue
  bytes[55] = 20;  // green
  bytes[56] = 30;  // red
  writeFile(dir.file("in.bmp"), bytes);
  Loaded loaded = load(dir.file("in.bmp"));
  ASSERT_EQ(loaded.error, BitmapError::none);
  EXPECT_EQ(loaded.plane(0, 0, 0), 30);
  EXPECT_EQ(loaded.plane(0, 0, 1), 20);
  EXPECT_EQ(loaded.plane(0, 0, 2), 10);
  std::ostringstream errors;
  ASSERT_TRUE(
      kaven::saveBitmap(dir.file("out.bmp"), loaded.info, loaded.file, loaded.plane, errors));
  EXPECT_EQ(readBytes(dir.file("out.bmp")), bytes);
}

// Every field of both records, including those nothing else reads.
TEST_F(BitmapTest, LoadKeepsEveryHeaderField) {
  BitmapRecipe recipe{.width = 3,
                      .height = 2,
                      .fileSize = 777777,
                      .planes = 9,
                      .imageSize = 31,
                      .xPixelsPerMetre = -5,
                      .yPixelsPerMetre = 123456,
                      .coloursUsed = 17,
                      .importantColours = 4};
  Bytes bytes = buildBitmap(recipe);
  put16(bytes, 6, 0xA1B2);
  put16(bytes, 8, 0xC3D4);
  writeFile(dir.file("in.bmp"), bytes);
  const Loaded loaded = load(dir.file("in.bmp"));
  ASSERT_EQ(loaded.error, BitmapError::none);
  EXPECT_EQ(loaded.file.type, 0x4D42);
  EXPECT_EQ(loaded.file.fileSize, 777777u);
  EXPECT_EQ(loaded.file.reserved1, 0xA1B2);
  EXPECT_EQ(loaded.file.reserved2, 0xC3D4);
  EXPECT_EQ(loaded.file.pixelDataOffset, 54u);
  EXPECT_EQ(loaded.info.headerSize, 40u);
  EXPECT_EQ(loaded.info.width, 3);
  EXPECT_EQ(loaded.info.height, 2);
  EXPECT_EQ(loaded.info.planes, 9);
  EXPECT_EQ(loaded.info.bitCount, 24);
  EXPECT_EQ(loaded.info.compression, 0u);
  EXPECT_EQ(loaded.info.imageSize, 31u);
  EXPECT_EQ(loaded.info.xPixelsPerMetre, -5);
  EXPECT_EQ(loaded.info.yPixelsPerMetre, 123456);
  EXPECT_EQ(loaded.info.coloursUsed, 17u);
  EXPECT_EQ(loaded.info.importantColours, 4u);
}

// Pixels come from the header's offset, wherever it points, and whatever
// follows the last row is ignored.
TEST_F(BitmapTest, PixelsAreReadFromTheHeadersOffset) {
  const struct {
    const char* why;
    BitmapRecipe recipe;
    std::size_t trailingBytes;
  } cases[] = {
      {"124-byte header, pixels at 138", {.width = 3, .height = 2, .headerSize = 124}, 0},
      {"108-byte header, pixels at 122", {.width = 3, .height = 2, .headerSize = 108}, 0},
      {"a 1024-byte colour table before the pixels",
       {.width = 3, .height = 2, .pixelOffset = 1078, .paddingByte = 0x55},
       0},
      {"a 3-byte gap", {.width = 5, .height = 2, .pixelOffset = 57, .paddingByte = 0x77}, 0},
      {"bytes after the last row", {.width = 2, .height = 2}, 29},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Bytes bytes = buildBitmap(c.recipe);
    bytes.insert(bytes.end(), c.trailingBytes, 0xAB);
    writeFile(dir.file("in.bmp"), bytes);
    const Loaded loaded = load(dir.file("in.bmp"));
    ASSERT_EQ(loaded.error, BitmapError::none) << describe(loaded.error);
    EXPECT_EQ(planeValues(loaded.plane), patternPlane(c.recipe.width, c.recipe.height));
  }
}

// Outputs always have the standard layout and their true file size. The
// colour-table fields survive only when the input already had that layout;
// planes, bit count, compression and image size are forced; the caller's
// records stay as given.
TEST_F(BitmapTest, WrittenHeadersAreNormalised) {
  const struct {
    const char* why;
    std::uint32_t headerSize;
    std::uint32_t pixelOffset;
    bool layoutKept;
  } cases[] = {
      {"standard layout: colours as held", 40, 54, true},
      {"124-byte header", 124, 138, false},
      {"40-byte header with a colour table", 40, 1078, false},
      {"larger header, pixels at 54", 124, 54, false},
  };
  auto plane = kaven::newBytePlane(5, 2);  // rows of 15 + 1 bytes
  ASSERT_TRUE(plane);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    BitmapFileHeader file{.type = 0x4D42,
                          .fileSize = 99999,
                          .reserved1 = 7,
                          .reserved2 = 8,
                          .pixelDataOffset = c.pixelOffset};
    BitmapInfoHeader info{.headerSize = c.headerSize,
                          .width = 5,
                          .height = 2,
                          .planes = 4,
                          .bitCount = 32,
                          .compression = 3,
                          .imageSize = 555,
                          .xPixelsPerMetre = -1,
                          .yPixelsPerMetre = 2835,
                          .coloursUsed = 256,
                          .importantColours = 16};
    const BitmapFileHeader fileBefore = file;
    const BitmapInfoHeader infoBefore = info;
    std::ostringstream errors;
    ASSERT_TRUE(kaven::saveBitmap(dir.file("out.bmp"), info, file, *plane, errors));
    const Bytes out = readBytes(dir.file("out.bmp"));
    ASSERT_EQ(out.size(), 54u + 2 * 16);
    EXPECT_EQ(get16(out, 0), 0x4D42u);
    EXPECT_EQ(get32(out, 2), 86u);  // the true size, never the input's claim
    EXPECT_EQ(get16(out, 6), 7u);
    EXPECT_EQ(get16(out, 8), 8u);
    EXPECT_EQ(get32(out, 10), 54u);
    EXPECT_EQ(get32(out, 14), 40u);
    EXPECT_EQ(get32(out, 18), 5u);
    EXPECT_EQ(get32(out, 22), 2u);
    EXPECT_EQ(get16(out, 26), 1u);
    EXPECT_EQ(get16(out, 28), 24u);
    EXPECT_EQ(get32(out, 30), 0u);
    EXPECT_EQ(get32(out, 34), 0u);
    EXPECT_EQ(get32(out, 38), 0xFFFFFFFFu);
    EXPECT_EQ(get32(out, 42), 2835u);
    EXPECT_EQ(get32(out, 46), c.layoutKept ? 256u : 0u);
    EXPECT_EQ(get32(out, 50), c.layoutKept ? 16u : 0u);

    EXPECT_EQ(file.fileSize, fileBefore.fileSize);
    EXPECT_EQ(file.pixelDataOffset, fileBefore.pixelDataOffset);
    EXPECT_EQ(info.headerSize, infoBefore.headerSize);
    EXPECT_EQ(info.planes, infoBefore.planes);
    EXPECT_EQ(info.bitCount, infoBefore.bitCount);
    EXPECT_EQ(info.compression, infoBefore.compression);
    EXPECT_EQ(info.imageSize, infoBefore.imageSize);
    EXPECT_EQ(info.coloursUsed, infoBefore.coloursUsed);
    EXPECT_EQ(info.importantColours, infoBefore.importantColours);
  }
}

TEST_F(BitmapTest, RecordsThatDoNotMatchThePlaneAreNotWritten) {
  auto plane = kaven::newBytePlane(2, 2);
  ASSERT_TRUE(plane);
  const BitmapFileHeader file{.type = 0x4D42, .pixelDataOffset = 54};
  const std::pair<std::int32_t, std::int32_t> sizes[] = {{3, 2}, {2, 1}, {-2, 2}, {2, -2}};
  for (const auto& [width, height] : sizes) {
    SCOPED_TRACE(testing::Message() << width << " x " << height);
    const BitmapInfoHeader info{.headerSize = 40, .width = width, .height = height};
    std::ostringstream errors;
    EXPECT_FALSE(kaven::saveBitmap(dir.file("out.bmp"), info, file, *plane, errors));
    EXPECT_EQ(dir.list(), std::vector<std::string>{});
  }
}

// Each recipe is a small file that a careless reader would accept, read out
// of bounds, or allocate for.
TEST_F(BitmapTest, MalformedFilesAreRefused) {
  const auto truncate = [](Bytes bytes, std::size_t length) {
    bytes.resize(length);
    return bytes;
  };
  const auto withOffset = [](Bytes bytes, std::uint32_t offset) {
    put32(bytes, 10, offset);
    return bytes;
  };
  // Some bytes of pixel data, far fewer than the header claims.
  const auto withPixels = [](Bytes bytes) {
    bytes.insert(bytes.end(), 96, 0x11);
    return bytes;
  };
  const auto standard = buildBitmap({.width = 3, .height = 2});
  // The claimed size needs (3 x 2^30) x 4 = 3 x 2^32 bytes: 0 in 32-bit arithmetic.
  const auto wrapsTo32BitZero = withPixels(buildBitmap({.width = 1 << 30, .height = 4}));
  // Rows of 3 x 2^31 bytes, times 2^31 - 1 rows: beyond the signed 64-bit range.
  const auto largestClaim = withPixels(buildBitmap({.width = INT32_MAX, .height = INT32_MAX}));
  const struct {
    const char* why;
    Bytes bytes;
    BitmapError expected;
  } cases[] = {
      {"empty file", {}, BitmapError::truncatedHeaders},
      {"OS/2 bitmap array signature \"BA\"", buildBitmap({.type = 0x4142}), BitmapError::notBitmap},
      {"signature in the wrong byte order (\"MB\")", buildBitmap({.type = 0x424D}),
       BitmapError::notBitmap},
      {"ends inside the file header", truncate(standard, 13), BitmapError::truncatedHeaders},
      {"file header only", truncate(standard, 14), BitmapError::truncatedHeaders},
      {"ends inside the header-size field", truncate(standard, 17), BitmapError::truncatedHeaders},
      {"ends inside the information header", truncate(standard, 53), BitmapError::truncatedHeaders},
      {"announces a 124-byte header in a 100-byte file",
       truncate(buildBitmap({.width = 1, .height = 1, .headerSize = 124, .pixelOffset = 54}), 100),
       BitmapError::truncatedHeaders},
      {"header size 39", buildBitmap({.headerSize = 39}), BitmapError::headerTooSmall},
      {"header size 16 (an OS/2 2.x header, not read)", buildBitmap({.headerSize = 16}),
       BitmapError::headerTooSmall},
      {"OS/2 core header in a file that ends inside it",
       truncate(buildBitmap({.headerSize = 12}), 20), BitmapError::truncatedHeaders},
      {"32 bits per pixel", buildBitmap({.bitCount = 32}), BitmapError::unsupportedBitCount},
      {"8 bits per pixel", buildBitmap({.bitCount = 8}), BitmapError::unsupportedBitCount},
      {"run-length compression", buildBitmap({.compression = 1}),
       BitmapError::unsupportedCompression},
      {"bit-field compression", buildBitmap({.compression = 3}),
       BitmapError::unsupportedCompression},
      {"negative width", buildBitmap({.width = -2}), BitmapError::invalidWidth},
      {"height -2^31, which has no positive twin", withPixels(buildBitmap({.height = INT32_MIN})),
       BitmapError::invalidHeight},
      {"width 0", buildBitmap({.width = 0}), BitmapError::invalidWidth},
      {"height 0", buildBitmap({.height = 0}), BitmapError::invalidHeight},
      {"width 0 and 2^31 - 1 rows: needs no pixel bytes at all",
       buildBitmap({.width = 0, .height = INT32_MAX}), BitmapError::invalidWidth},
      {"pixel offset 0", withOffset(standard, 0), BitmapError::pixelOffsetInsideHeaders},
      {"pixel offset one byte inside the information header", buildBitmap({.pixelOffset = 53}),
       BitmapError::pixelOffsetInsideHeaders},
      {"pixel offset 54 behind a 124-byte header",
       withPixels(buildBitmap({.headerSize = 124, .pixelOffset = 54})),
       BitmapError::pixelOffsetInsideHeaders},
      {"pixel offset at the end of the file", withOffset(standard, standard.size()),
       BitmapError::pixelOffsetBeyondFile},
      {"pixel offset beyond the end of the file", withOffset(standard, standard.size() + 1),
       BitmapError::pixelOffsetBeyondFile},
      {"pixel offset 2^32 - 1", withOffset(standard, 0xFFFFFFFF),
       BitmapError::pixelOffsetBeyondFile},
      {"last row one padding byte short", truncate(standard, standard.size() - 1),
       BitmapError::truncatedPixels},
      {"last row missing", buildBitmap({.width = 3, .height = 2, .rowsStored = 1}),
       BitmapError::truncatedPixels},
      {"pixel rows of 3 x 2^32 bytes, 0 when wrapped to 32 bits", wrapsTo32BitZero,
       BitmapError::truncatedPixels},
      {"2^31 - 1 x 2^31 - 1 pixels, beyond signed 64-bit sizes", largestClaim,
       sizeof(std::size_t) >= 8 ? BitmapError::truncatedPixels : BitmapError::tooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    writeFile(dir.file("in.bmp"), c.bytes);
    Loaded loaded = load(dir.file("in.bmp"));
    EXPECT_EQ(loaded.error, c.expected) << "got: " << describe(loaded.error);
    EXPECT_TRUE(loaded.plane.empty());

    BitmapInfoHeader info;
    BitmapFileHeader file;
    BytePlane plane;
    EXPECT_FALSE(kaven::loadBitmap(dir.file("in.bmp"), info, file, plane));
  }
}

TEST_F(BitmapTest, FilesThatCannotBeReadAsBitmapsAreRefused) {
  EXPECT_EQ(load(dir.file("missing.bmp")).error, BitmapError::cannotOpen);
  EXPECT_EQ(load(dir.path().string()).error, BitmapError::notRegularFile);
  if (std::filesystem::exists("/dev/zero")) {
    EXPECT_EQ(load("/dev/zero").error, BitmapError::notRegularFile);
  }
  // A FIFO that no one writes to: opening it must not wait for a writer.
  ASSERT_EQ(::mkfifo(dir.file("fifo.bmp").c_str(), 0600), 0);
  ::alarm(30);  // a hang ends the test binary instead of the whole test run
  EXPECT_EQ(load(dir.file("fifo.bmp")).error, BitmapError::notRegularFile);
  ::alarm(0);
  writeFile(dir.file("in.bmp"), buildBitmap({}));
  const std::string withNul = dir.file("in.bmp") + std::string(1, '\0') + "x";
  EXPECT_EQ(load(withNul).error, BitmapError::cannotOpen);
}

TEST_F(BitmapTest, ARefusedFileChangesNoArgument) {
  writeFile(dir.file("good.bmp"), buildBitmap({.width = 2, .height = 1}));
  writeFile(dir.file("bad.bmp"), buildBitmap({.width = 5, .height = 2, .rowsStored = 1}));
  Loaded loaded = load(dir.file("good.bmp"));
  ASSERT_EQ(loaded.error, BitmapError::none);
  EXPECT_EQ(readBitmap(dir.file("bad.bmp"), loaded.info, loaded.file, loaded.plane),
            BitmapError::truncatedPixels);
  EXPECT_EQ(loaded.info.width, 2);
  EXPECT_EQ(loaded.info.height, 1);
  EXPECT_EQ(loaded.file.fileSize, 54u + 8);
  EXPECT_EQ(planeValues(loaded.plane), patternPlane(2, 1));
}

// The line a user reads under the load error: the cause with its figures.
TEST_F(BitmapTest, EveryRefusalSaysWhyWithItsFigures) {
  Bytes cut = buildBitmap({.width = 5, .height = 4});  // 54 + 4 x 16 = 118 bytes
  cut.resize(100);
  Bytes offsetBeyond = buildBitmap({.width = 1, .height = 1});
  put32(offsetBeyond, 10, 5000);
  const struct {
    const char* why;
    Bytes bytes;
    std::string reason;
  } cases[] = {
      {"not a bitmap", Bytes(20, 'P'), "not a bitmap: the file does not begin with \"BM\""},
      {"headers cut", Bytes{'B', 'M', 0, 0},
       "truncated: the file holds 4 of the 14 bytes its headers need"},
      {"pixels cut", cut, "truncated: the file holds 100 of its 118 bytes"},
      {"32 bits", buildBitmap({.bitCount = 32}), "32 bits per pixel; only 24-bit bitmaps are read"},
      {"RLE8", buildBitmap({.bitCount = 8, .compression = 1}),
       "8 bits per pixel; only 24-bit bitmaps are read"},
      {"bit fields", buildBitmap({.compression = 3}),
       "bit-field colour masks; only uncompressed bitmaps are read"},
      {"embedded PNG", buildBitmap({.compression = 5}),
       "PNG-compressed pixel data; only uncompressed bitmaps are read"},
      {"unknown compression", buildBitmap({.compression = 77}),
       "compression method 77; only uncompressed bitmaps are read"},
      {"16-byte header", buildBitmap({.headerSize = 16}),
       "an information header of 16 bytes; only 12-byte (OS/2) and 40-byte or larger headers are "
       "read"},
      {"negative width", buildBitmap({.width = -3}),
       "a width of -3 pixels; the width must be positive"},
      {"height 0", buildBitmap({.height = 0}), "a height of 0 rows, which no picture has"},
      {"offset inside", buildBitmap({.pixelOffset = 20}),
       "the pixel data offset, 20, lies inside the headers"},
      {"offset beyond", offsetBeyond,
       "the pixel data offset, 5000, is at or beyond the end of the file (58 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    writeFile(dir.file("in.bmp"), c.bytes);
    Loaded loaded;
    std::string reason;
    EXPECT_NE(readBitmap(dir.file("in.bmp"), loaded.info, loaded.file, loaded.plane, &reason),
              BitmapError::none);
    EXPECT_EQ(reason, c.reason);
  }
  Loaded loaded;
  std::string reason;
  EXPECT_EQ(readBitmap(dir.file("missing.bmp"), loaded.info, loaded.file, loaded.plane, &reason),
            BitmapError::cannotOpen);
  EXPECT_EQ(reason, "cannot open the file: No such file or directory");
  EXPECT_EQ(readBitmap(dir.path().string(), loaded.info, loaded.file, loaded.plane, &reason),
            BitmapError::notRegularFile);
  EXPECT_EQ(reason, "not a regular file");
}

// A top-down file (negative height) stores the picture's top row first. It
// is the same picture as its bottom-up twin, so it loads the same plane, and
// it is written back as an ordinary bottom-up file.
TEST_F(BitmapTest, TopDownFilesLoadAsTheirBottomUpTwin) {
  for (const std::int32_t width : {1, 3, 4, 5}) {
    SCOPED_TRACE(testing::Message() << "width " << width);
    const Bytes bottomUp = buildBitmap({.width = width, .height = 3});
    // The same rows in the other order, under a negative height.
    Bytes topDown = bottomUp;
    put32(topDown, 22, static_cast<std::uint32_t>(-3));
    const std::size_t row = paddedRowLength(static_cast<std::uint32_t>(width));
    for (std::size_t y = 0; y < 3; ++y) {
      std::copy_n(bottomUp.begin() + static_cast<std::ptrdiff_t>(54 + y * row), row,
                  topDown.begin() + static_cast<std::ptrdiff_t>(54 + (2 - y) * row));
    }
    writeFile(dir.file("up.bmp"), bottomUp);
    writeFile(dir.file("down.bmp"), topDown);
    Loaded up = load(dir.file("up.bmp"));
    Loaded down = load(dir.file("down.bmp"));
    ASSERT_EQ(down.error, BitmapError::none) << describe(down.error);
    EXPECT_EQ(down.info.height, 3);
    EXPECT_EQ(planeValues(down.plane), planeValues(up.plane));
    std::ostringstream errors;
    ASSERT_TRUE(kaven::saveBitmap(dir.file("out.bmp"), down.info, down.file, down.plane, errors));
    EXPECT_EQ(readBytes(dir.file("out.bmp")), bottomUp);
  }
}

TEST(BitmapErrorTest, EveryCauseHasItsOwnDescription) {
  std::set<std::string_view> seen;
  for (int i = 0; i <= static_cast<int>(BitmapError::outOfMemory); ++i) {
    const std::string_view text = describe(static_cast<BitmapError>(i));
    EXPECT_FALSE(text.empty());
    EXPECT_NE(text, "unknown error");
    EXPECT_TRUE(seen.insert(text).second) << text;
  }
}

// A photograph cut by ImageMagick into a 40-byte-header file and into its
// default form, a 124-byte header with the pixels at byte 138.
TEST(BitmapFixtureTest, HeaderLayoutsOfARealToolLoadTheSamePixels) {
  const Loaded plain = load(dataPath("image/chelsea-7x5-bmp3.bmp"));
  const Loaded v5 = load(dataPath("image/chelsea-7x5-v5.bmp"));
  ASSERT_EQ(plain.error, BitmapError::none) << describe(plain.error);
  ASSERT_EQ(v5.error, BitmapError::none) << describe(v5.error);
  EXPECT_EQ(plain.info.headerSize, 40u);
  EXPECT_EQ(plain.file.pixelDataOffset, 54u);
  EXPECT_EQ(v5.info.headerSize, 124u);
  EXPECT_EQ(v5.file.pixelDataOffset, 138u);
  ASSERT_EQ(v5.plane.width(), 7u);
  ASSERT_EQ(v5.plane.height(), 5u);
  EXPECT_EQ(planeValues(v5.plane), planeValues(plain.plane));
  // From the file bytes: the first pixel is stored 11 30 4F, the last of
  // row 0 0C 13 27 (ImageMagick reports it as 39,19,12 at the bottom right),
  // the first of row 1 11 37 57.
  EXPECT_EQ(v5.plane(0, 0, 0), 0x4F);
  EXPECT_EQ(v5.plane(0, 0, 1), 0x30);
  EXPECT_EQ(v5.plane(0, 0, 2), 0x11);
  EXPECT_EQ(v5.plane(6, 0, 0), 0x27);
  EXPECT_EQ(v5.plane(6, 0, 1), 0x13);
  EXPECT_EQ(v5.plane(6, 0, 2), 0x0C);
  EXPECT_EQ(v5.plane(0, 1, 0), 0x57);
  EXPECT_EQ(v5.plane(0, 1, 1), 0x37);
  EXPECT_EQ(v5.plane(0, 1, 2), 0x11);
}

// The same pixels as written by ImageMagick's BMP2: and netpbm's ppmtobmp
// -os2 (byte-identical files): the 12-byte OS/2 core header. They load as
// the 40-byte file does and are written back as it, with no resolution,
// which the core header does not hold.
TEST(BitmapFixtureTest, AnOs2CoreFileLoadsAndIsWrittenInTheStandardLayout) {
  TempDir dir;
  const Loaded plain = load(dataPath("image/chelsea-7x5-bmp3.bmp"));
  const Loaded os2 = load(dataPath("image/chelsea-7x5-os2.bmp"));
  ASSERT_EQ(os2.error, BitmapError::none) << describe(os2.error);
  EXPECT_EQ(os2.info.headerSize, 12u);
  EXPECT_EQ(os2.file.pixelDataOffset, 26u);
  EXPECT_EQ(planeValues(os2.plane), planeValues(plain.plane));
  std::ostringstream errors;
  ASSERT_TRUE(kaven::saveBitmap(dir.file("out.bmp"), os2.info, os2.file, os2.plane, errors));
  Bytes expected = readBytes(dataPath("image/chelsea-7x5-bmp3.bmp"));
  put32(expected, 34, 0);  // the image size, which ImageMagick fills in
  put32(expected, 38, 0);
  put32(expected, 42, 0);
  EXPECT_EQ(readBytes(dir.file("out.bmp")), expected);
}

// The 124-byte file written back is its 40-byte twin: the same pixels at 54
// and its true size, except that the image-size field, which ImageMagick
// fills in, is written as 0.
TEST(BitmapFixtureTest, AV5FileIsWrittenInTheStandardLayout) {
  TempDir dir;
  const Loaded v5 = load(dataPath("image/chelsea-7x5-v5.bmp"));
  ASSERT_EQ(v5.error, BitmapError::none);
  std::ostringstream errors;
  ASSERT_TRUE(kaven::saveBitmap(dir.file("out.bmp"), v5.info, v5.file, v5.plane, errors));
  Bytes expected = readBytes(dataPath("image/chelsea-7x5-bmp3.bmp"));
  ASSERT_EQ(expected.size(), 174u);
  put32(expected, 34, 0);
  EXPECT_EQ(readBytes(dir.file("out.bmp")), expected);
}

// The five 24-bit uncompressed files of the BMP Suite must give the pixels
// that an independent decoder gives; everything else in the suite is a
// format this reader does not take, or a broken file, and must be refused.
TEST(BmpSuiteTest, TwentyFourBitFilesLoadAndAllOthersAreRefused) {
  const std::set<std::string> loadable = {"g/rgb24.bmp", "g/rgb24pal.bmp", "q/rgb24largepal.bmp",
                                          "q/rgb24lprof.bmp", "q/rgb24prof.bmp"};
  const Bytes reference = readBytes(dataPath("image/bmpsuite-rgb24-reference.ppm"));
  const std::string ppmHeader = "P6\n127 64\n255\n";
  ASSERT_EQ(reference.size(), ppmHeader.size() + 127 * 64 * 3);
  ASSERT_TRUE(std::equal(ppmHeader.begin(), ppmHeader.end(), reference.begin()));
  // The decoder lists the top row first; the plane keeps the file's bottom-up order.
  std::vector<std::uint8_t> expected;
  for (std::size_t y = 0; y < 64; ++y) {
    const auto row =
        reference.begin() + static_cast<std::ptrdiff_t>(ppmHeader.size() + (63 - y) * 127 * 3);
    expected.insert(expected.end(), row, row + 127 * 3);
  }

  int files = 0;
  int loaded = 0;
  for (const char* folder : {"g", "q", "b", "x"}) {
    for (const auto& entry : std::filesystem::directory_iterator(dataPath("bmpsuite/") + folder)) {
      const std::string name = std::string(folder) + "/" + entry.path().filename().string();
      SCOPED_TRACE(name);
      ++files;
      const Loaded result = load(entry.path().string());
      if (loadable.count(name) != 0) {
        ASSERT_EQ(result.error, BitmapError::none) << describe(result.error);
        EXPECT_EQ(result.plane.width(), 127u);
        EXPECT_EQ(result.plane.height(), 64u);
        EXPECT_EQ(planeValues(result.plane), expected);
        ++loaded;
      } else {
        EXPECT_NE(result.error, BitmapError::none);
        EXPECT_TRUE(result.plane.empty());
      }
    }
  }
  EXPECT_EQ(loaded, 5);
  EXPECT_EQ(files, 27 + 42 + 20 + 1);
}

}  // namespace
