/*
 * Pins down how colour values held as doubles become 8-bit and 16-bit integers, and how a plane of
 * them ends up in a 24-bit bitmap file. The tests climb from single values with hand-worked
 * results, through whole planes compared against the single-value functions, to exports into a
 * temporary directory, and end at the bitmap writer with a fake sink. The file tests share a
 * fixture with one small plane, set up again for each test because a linearised export overwrites
 * it.
 */
#include "image/export.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "image/detail/bitmap_io.h"
#include "image_test_support.h"

namespace {

using kaven::BitmapFileHeader;
using kaven::BitmapInfoHeader;
using kaven::ExportStatus;
using namespace kaven::test;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

TEST(QuantiseTest, ValuesGiveTheirFlooredByteClampedToTheByteRange) {
  const struct {
    const char* why;
    double v;
    int expected;
  } cases[] = {
      {"0", 0.0, 0},
      {"0.5: 127.5", 0.5, 127},
      {"0.999: 254.745", 0.999, 254},
      {"1", 1.0, 255},
      {"largest double below 1: 255 - 2^-45 floors to 254", std::nextafter(1.0, 0.0), 254},
      {"just above 1", std::nextafter(1.0, 2.0), 255},
      {"256/255: floors to 256, clamped", 256.0 / 255.0, 255},
      {"2: 510, clamped", 2.0, 255},
      {"1e300", 1e300, 255},
      {"largest double", std::numeric_limits<double>::max(), 255},
      {"infinity", inf, 255},
      {"NaN", nan, 0},
      {"negative NaN", -nan, 0},
      {"-0", -0.0, 0},
      {"smallest negative double: floors to -1, clamped",
       -std::numeric_limits<double>::denorm_min(), 0},
      {"-0.5", -0.5, 0},
      {"-1e300", -1e300, 0},
      {"minus infinity", -inf, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(kaven::quantise(c.v), c.expected);
    // With linearize false no gamma is applied, so the same table must hold for the combined
    // function.
    EXPECT_EQ(kaven::encodeAndQuantise(c.v, false), c.expected);
  }
}

// k / 255.0 is what the input preparation makes of the byte k; the export must
// give k back, although the round trip through double is not exact.
TEST(QuantiseTest, EveryByteOverTwoFiftyFiveComesBack) {
  for (int k = 0; k <= 255; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(kaven::quantise(k / 255.0), k);
  }
}

// The exponent 1/2.2 brightens mid-tones: 0.25 goes to byte 135 instead of 63. 0 and 1 are fixed
// points of the power. A negative base with a fractional exponent yields NaN, which must then come
// out as 0.
TEST(QuantiseTest, LinearisedValuesAreGammaEncodedFirst) {
  const struct {
    const char* why;
    double v;
    int expected;
  } cases[] = {
      {"0.25^(1/2.2) = 0.5325, x 255 = 135.8", 0.25, 135},
      {"0.5^(1/2.2) = 0.7297, x 255 = 186.1", 0.5, 186},
      {"0 stays 0", 0.0, 0},
      {"1 stays 1", 1.0, 255},
      {"NaN", nan, 0},
      {"a negative base gives NaN", -0.25, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(kaven::encodeAndQuantise(c.v, true), c.expected);
  }
}

TEST(QuantiseWordTest, ValuesGiveTheirFlooredWordClampedToSixteenBits) {
  const struct {
    const char* why;
    double v;
    int expected;
  } cases[] = {
      {"0", 0.0, 0},
      {"0.5: 32767.5", 0.5, 32767},
      {"0.999: 65469.5", 0.999, 65469},
      {"1", 1.0, 65535},
      {"largest double below 1 floors to 65534", std::nextafter(1.0, 0.0), 65534},
      {"just above 1", std::nextafter(1.0, 2.0), 65535},
      {"65536/65535: clamped", 65536.0 / 65535.0, 65535},
      {"1/255: 257 exactly", 1.0 / 255.0, 257},
      {"1e300", 1e300, 65535},
      {"infinity", inf, 65535},
      {"NaN", nan, 0},
      {"negative NaN", -nan, 0},
      {"-0", -0.0, 0},
      {"smallest negative double: floors to -1, clamped",
       -std::numeric_limits<double>::denorm_min(), 0},
      {"minus infinity", -inf, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(kaven::quantiseWord(c.v), c.expected);
    EXPECT_EQ(kaven::encodeAndQuantiseWord(c.v, false), c.expected);
  }
}

// k / 65535.0 is what the input preparation makes of the word k.
TEST(QuantiseWordTest, EveryWordOverSixtyFiveThousandFiveHundredThirtyFiveComesBack) {
  for (int k = 0; k <= 65535; ++k) {
    // A plain comparison with ADD_FAILURE builds a message only for a word that fails, not for the
    // 65536 that are tried.
    if (kaven::quantiseWord(k / 65535.0) != k) {
      ADD_FAILURE() << k << " gives " << kaven::quantiseWord(k / 65535.0);
    }
  }
}

TEST(QuantiseWordTest, LinearisedValuesAreGammaEncodedFirst) {
  const struct {
    const char* why;
    double v;
    int expected;
  } cases[] = {
      {"0.25^(1/2.2) = 0.5325, x 65535 = 34898.7", 0.25, 34898},
      {"0.5^(1/2.2) = 0.7297, x 65535 = 47823.5", 0.5, 47823},
      {"0 stays 0", 0.0, 0},
      {"1 stays 1", 1.0, 65535},
      {"NaN", nan, 0},
      {"a negative base gives NaN", -0.25, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(kaven::encodeAndQuantiseWord(c.v, true), c.expected);
  }
}

// The plane helpers give what the per-value rules give, value by value, and
// leave the plane as it was (the export of a plane, below, encodes it in place).
TEST(QuantisePlaneTest, EachValueAsThePerValueRuleGivesItAtEitherDepth) {
  // Six pixels with three channels make 18 doubles, exactly as many as the array below holds; the
  // copy does no bounds check, so the two must change together.
  auto created = kaven::newRealPlane(3, 2);
  ASSERT_TRUE(created);
  kaven::RealPlane plane = std::move(*created);
  const double values[] = {0.25, 0.5,  0.0,  1.0,         nan,  -0.5, 2.0,   0.999, 0.5,
                           1e-6, 0.75, 0.33, 1.0 / 255.0, 0.01, 0.99, 0.125, 1e300, -inf};
  std::copy(std::begin(values), std::end(values), plane.values().begin());
  // Both passes read the same plane, so a first pass that altered it would also spoil the second.
  for (const bool linearize : {false, true}) {
    SCOPED_TRACE(linearize);
    const auto bytes = kaven::quantiseToBytes(plane, linearize);
    const auto words = kaven::quantiseToWords(plane, linearize);
    ASSERT_TRUE(bytes && words);
    ASSERT_EQ(bytes->width(), 3u);
    ASSERT_EQ(bytes->height(), 2u);
    ASSERT_EQ(words->width(), 3u);
    ASSERT_EQ(words->height(), 2u);
    for (std::size_t i = 0; i < std::size(values); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(bytes->values()[i], kaven::encodeAndQuantise(values[i], linearize));
      EXPECT_EQ(words->values()[i], kaven::encodeAndQuantiseWord(values[i], linearize));
      // Comparing the bit patterns lets NaN match itself, which == never does, and would also tell
      // -0 from 0.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(plane.values()[i]),
                std::bit_cast<std::uint64_t>(values[i]));
    }
  }
  // The loop only compares two functions with each other. These fixed numbers for 0.25 make sure
  // that linearize true really applies the gamma on both paths: 0.5325 x 65535 and 0.5325 x 255,
  // floored.
  EXPECT_EQ(kaven::quantiseToWords(plane, true)->values()[0], 34898);
  EXPECT_EQ(kaven::quantiseToBytes(plane, true)->values()[0], 135);
}

// Holds a one-row plane, matching headers and a directory for the output. GoogleTest constructs a
// new fixture object for each test, so a plane encoded in place by one test is not seen by the
// next.
class ExportTest : public testing::Test {
 protected:
  // A 3 x 1 plane: rows of 9 bytes and 3 padding bytes.
  void SetUp() override {
    auto created = kaven::newRealPlane(3, 1);
    ASSERT_TRUE(created);
    plane = std::move(*created);
    const double values[] = {0.25, 0.5, 0.0, 1.0, nan, -0.5, 2.0, 0.999, 0.5};
    std::copy(std::begin(values), std::end(values), plane.values().begin());
  }

  // The file for pixels given as red, green, blue per pixel.
  static Bytes expectedFile(const std::vector<std::uint8_t>& rgb) {
    // Only the 54 header bytes of the built bitmap are kept; the pixels are replaced by those
    // passed in.
    Bytes bytes = buildBitmap({.width = 3, .height = 1});
    bytes.resize(54);
    for (std::size_t i = 0; i < rgb.size(); i += 3) {
      // Bitmap pixels are stored blue first, so {63, 127, 0} is expected in the file as 0, 127,
      // 63. The loop reads three bytes at a time, so the length of rgb must be a multiple of
      // three.
      bytes.insert(bytes.end(), {rgb[i + 2], rgb[i + 1], rgb[i]});
    }
    // Bitmap rows are padded to a multiple of four bytes: 9 becomes 12. The padding is added once,
    // so this helper fits a single row only.
    bytes.insert(bytes.end(), 3, 0);
    // Offset 2 is the file size field of the bitmap header. It is set last, once the length is
    // known: 54 + 9 + 3 = 66 for three pixels.
    put32(bytes, 2, static_cast<std::uint32_t>(bytes.size()));
    return bytes;
  }

  TempDir dir;
  kaven::RealPlane plane;
  // The type is "BM" when stored low byte first, and the 12 bytes after the headers are one padded
  // row.
  const BitmapFileHeader fileHeader{.type = 0x4D42, .fileSize = 54 + 12, .pixelDataOffset = 54};
  const BitmapInfoHeader infoHeader{.headerSize = 40,
                                    .width = 3,
                                    .height = 1,
                                    .planes = 1,
                                    .bitCount = 24,
                                    .xPixelsPerMetre = 2835,
                                    .yPixelsPerMetre = 2835};
};

TEST_F(ExportTest, WritesTheQuantisedPlaneAndAnnouncesIt) {
  std::ostringstream out;
  std::ostringstream err;
  const std::string name = dir.file("result.bmp");
  // The copy has to be taken before the call, as the export works on the plane itself and could
  // change it.
  const std::vector<double> before(plane.values().begin(), plane.values().end());
  EXPECT_EQ(kaven::exportResult(plane, name, infoHeader, fileHeader, false, out, err),
            ExportStatus::written);
  EXPECT_EQ(out.str(), "\nWriting output file: " + name + "\n");
  EXPECT_EQ(err.str(), "");
  // Without gamma the values are just scaled and floored: 0.25 x 255 = 63.75 gives 63, NaN and
  // -0.5 give 0, 2.0 is clamped to 255 and 0.999 gives 254.
  EXPECT_EQ(readBytes(name), expectedFile({63, 127, 0, 255, 0, 0, 255, 254, 127}));
  for (std::size_t i = 0; i < before.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(plane.values()[i]),
              std::bit_cast<std::uint64_t>(before[i]));
  }
}

TEST_F(ExportTest, LinearizeEncodesThePlaneInPlace) {
  std::ostringstream out;
  std::ostringstream err;
  const std::string name = dir.file("result.bmp");
  EXPECT_EQ(kaven::exportResult(plane, name, infoHeader, fileHeader, true, out, err),
            ExportStatus::written);
  // 0.999^(1/2.2) = 0.99955, x 255 = 254.88.
  EXPECT_EQ(readBytes(name), expectedFile({135, 186, 0, 255, 0, 0, 255, 254, 186}));
  // The plane now holds the encoded doubles, not the bytes that went to the file. The approximate
  // checks fix the result independently of outputGamma; the exact one then ties it to that
  // constant.
  const auto values = plane.values();
  EXPECT_NEAR(values[0], 0.53252, 1e-5);
  EXPECT_NEAR(values[1], 0.72974, 1e-5);
  EXPECT_EQ(values[0], std::pow(0.25, kaven::outputGamma));
  EXPECT_EQ(values[2], 0.0);
  EXPECT_EQ(values[3], 1.0);
  EXPECT_TRUE(std::isnan(values[4]));
  // This value was -0.5 before the export and became NaN through the power, while its neighbour at
  // index 4 was NaN from the start.
  EXPECT_TRUE(std::isnan(values[5]));
  EXPECT_EQ(values[8], values[1]);
}

TEST_F(ExportTest, AnOutputThatCannotBeCreatedIsReported) {
  std::ostringstream out;
  std::ostringstream err;
  // The directory "missing" does not exist, so the file cannot be opened. The announcement is
  // still expected, since it is printed before the outcome is known.
  const std::string name = dir.file("missing/result.bmp");
  EXPECT_EQ(kaven::exportResult(plane, name, infoHeader, fileHeader, false, out, err),
            ExportStatus::notWritten);
  EXPECT_EQ(out.str(), "\nWriting output file: " + name + "\n");
  EXPECT_EQ(err.str(), "\nERROR: Could not write correctly the output file.\n\n");
  // The failed export must neither create the directory nor leave a file behind.
  EXPECT_EQ(dir.list(), std::vector<std::string>{});
}

TEST_F(ExportTest, AFullDiskIsReported) {
  // On Linux this device accepts being opened but fails writes as if the disk were full. Systems
  // without it skip the test.
  if (!std::filesystem::is_character_file("/dev/full")) {
    GTEST_SKIP() << "needs /dev/full";
  }
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(kaven::exportResult(plane, "/dev/full", infoHeader, fileHeader, false, out, err),
            ExportStatus::notWritten);
  EXPECT_EQ(out.str(), "\nWriting output file: /dev/full\n");
  // The headers are the first write to fail: no padding message.
  EXPECT_EQ(err.str(), "\nERROR: Could not write correctly the output file.\n\n");
  // The device must still be there afterwards: neither removed nor replaced by a regular file of
  // that name.
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/full"));
}

// The disk fills up at the first padding write: the row message, then the
// export's message; the earlier file of that name survives byte for byte and
// no temporary is left.
TEST_F(ExportTest, AWriteThatFailsMidwayLeavesTheEarlierOutputIntact) {
  const std::string name = dir.file("result.bmp");
  const Bytes earlier = buildBitmap({.width = 3, .height = 1});
  // The earlier file is written before the limit is set up, so that the limit can only affect the
  // export.
  writeFile(name, earlier);
  std::ostringstream out;
  std::ostringstream err;
  ExportStatus status;
  {
    // 63 bytes let the headers and the nine pixel bytes through, so the three padding bytes are
    // the first that do not fit. The enclosing block destroys the limit before the checks below
    // run.
    const FileSizeLimit limit(54 + 9);  // the headers and row 0's pixels
    ASSERT_TRUE(limit.active());
    status = kaven::exportResult(plane, name, infoHeader, fileHeader, false, out, err);
  }
  EXPECT_EQ(status, ExportStatus::notWritten);
  EXPECT_EQ(out.str(), "\nWriting output file: " + name + "\n");
  EXPECT_EQ(err.str(),
            "\nERROR: Could not write the number of pad bytes for row 0!\n\n"
            "\nERROR: Could not write correctly the output file.\n\n");
  EXPECT_EQ(readBytes(name), earlier);
  EXPECT_EQ(dir.list(), std::vector<std::string>{"result.bmp"});
}

// Here the bytes are already quantised, so they must reach the file with no scaling or gamma; only
// the channel order changes, giving 3, 2, 1, 6, 5, 4, 9, 8, 7 and then the padding.
TEST_F(ExportTest, WriteResultWritesAQuantisedPlaneAsIs) {
  auto bytes = kaven::newBytePlane(3, 1);
  ASSERT_TRUE(bytes);
  const std::uint8_t rgb[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  std::copy(std::begin(rgb), std::end(rgb), bytes->values().begin());
  std::ostringstream out;
  std::ostringstream err;
  const std::string name = dir.file("fast.bmp");
  EXPECT_EQ(kaven::writeResult(*bytes, name, infoHeader, fileHeader, out, err),
            ExportStatus::written);
  EXPECT_EQ(out.str(), "\nWriting output file: " + name + "\n");
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(readBytes(name), expectedFile({1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST_F(ExportTest, AnEmptyPlaneGivesTheHeadersAlone) {
  kaven::RealPlane empty;
  // The fixture's header is const and describes a 3 x 1 image, so a copy gets the zero dimensions
  // that match the empty plane.
  BitmapInfoHeader info = infoHeader;
  info.width = 0;
  info.height = 0;
  std::ostringstream out;
  std::ostringstream err;
  const std::string name = dir.file("empty.bmp");
  EXPECT_EQ(kaven::exportResult(empty, name, info, fileHeader, false, out, err),
            ExportStatus::written);
  // With no rows there is neither pixel data nor padding; only the length is checked here.
  EXPECT_EQ(readBytes(name).size(), 54u);
}

// Where a write fails decides the message: only a padding write has one.
// Writes of a 5 x 3 image: 0 headers, then per row its pixels and its padding.
TEST(BitmapWriterTest, OnlyAFailedPaddingWriteIsReportedWithItsRow) {
  auto plane = kaven::newBytePlane(5, 3);
  ASSERT_TRUE(plane);
  const BitmapFileHeader file{.type = 0x4D42, .pixelDataOffset = 54};
  const BitmapInfoHeader info{.headerSize = 40, .width = 5, .height = 3};
  const struct {
    int failingWrite;
    std::string errors;
  } cases[] = {
      {0, ""},
      {1, ""},
      {2, "\nERROR: Could not write the number of pad bytes for row 0!\n\n"},
      {3, ""},
      {4, "\nERROR: Could not write the number of pad bytes for row 1!\n\n"},
      {6, "\nERROR: Could not write the number of pad bytes for row 2!\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failingWrite);
    int writes = 0;
    std::vector<std::size_t> sizes;
    // Stands in for the file. It records the size of a write before deciding its outcome, so the
    // refused write is counted too. The postfix increment compares the number of the current
    // write: with failingWrite 2, the calls 0 and 1 succeed and the third returns false.
    const kaven::detail::ByteSink sink = [&](std::span<const std::byte> bytes) {
      sizes.push_back(bytes.size());
      return writes++ != c.failingWrite;
    };
    std::ostringstream errors;
    EXPECT_FALSE(kaven::detail::writeBitmap(sink, info, file, *plane, errors));
    EXPECT_EQ(errors.str(), c.errors);
    EXPECT_EQ(writes, c.failingWrite + 1) << "nothing is written after a failure";
    // The sizes of a complete run, with both headers sent as one block of 54 bytes. A run that
    // fails at write 2 must have produced the first three: 54, 15, 1.
    const std::vector<std::size_t> expectedSizes = {54, 15, 1, 15, 1, 15, 1};
    EXPECT_EQ(sizes, std::vector<std::size_t>(expectedSizes.begin(),
                                              expectedSizes.begin() + c.failingWrite + 1));
  }
}

}  // namespace
