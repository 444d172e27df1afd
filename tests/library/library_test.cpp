// The library against the command line: for the same picture, sprays and
// seed, every result must be the bytes the command line writes.
#include <kaven/kaven.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <numeric>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "image/picture.h"
#include "support/bitmap_bytes.h"
#include "support/files.h"
#include "support/process.h"
#include "support/threads.h"

namespace {

namespace fs = std::filesystem;
using kaven::Error;
using kaven::Image;
using kaven::ImageView;

// A picture with texture in every channel and a black corner.
std::string testBitmap(int width, int height) {
  return kaven::test::bitmapBytes(width, height, [](int x, int y) {
    // The black corner is 2 x 2 pixels; the other pixels come from the formulas, so the picture is
    // the same in every run. At x = 3, y = 2 they give 133, 59 and 51.
    if (x < 2 && y < 2) {
      return kaven::test::Rgb{0, 0, 0};
    }
    return kaven::test::Rgb{static_cast<std::uint8_t>((37 * x + 11 * y) % 256),
                            static_cast<std::uint8_t>((5 * x * y + 29) % 256),
                            static_cast<std::uint8_t>((13 * x + 3 * y * y) % 256)};
  });
}

// 9 sprays of 30 points, many of them reaching outside the picture.
std::string testSprays() {
  // The header gives the count of sprays and the points in each; 540 numbers follow, an x and a y
  // for each of the 270 points.
  std::string text = "9 30\n";
  std::uint32_t state = 7;
  for (int i = 0; i < 9 * 30 * 2; ++i) {
    // A linear congruential generator that relies on unsigned arithmetic wrapping, so the text
    // does not depend on the platform's random numbers.
    state = state * 1103515245u + 12345u;
    // Drops the low 8 bits, the least random of such a generator, and maps the rest to -0.8 to 0.8
    // in steps of 0.0001. The first state is 3,429,651,764: shifted and reduced it is 4240, which
    // gives 0.424 - 0.8 = -0.376.
    text += std::to_string(static_cast<double>((state >> 8) % 16001) / 10000.0 - 0.8) + " ";
  }
  return text;
}

// Sizes and formats are compared first, and && stops at the first difference, so memcmp runs only
// over two buffers of the same length.
bool sameBytes(const Image& a, const Image& b) {
  return a.width() == b.width() && a.height() == b.height() && a.channels() == b.channels() &&
         a.bitsPerSample() == b.bitsPerSample() && a.bytes().size() == b.bytes().size() &&
         std::memcmp(a.bytes().data(), b.bytes().data(), a.bytes().size()) == 0;
}

// Gives each test a new folder with a 23 x 17 bitmap and 9 sprays of 30 points. Several tests
// compare the folder's whole listing to prove that nothing was written, so a file added in SetUp
// has to be added to those lists as well.
class LibraryTest : public testing::Test {
 protected:
  void SetUp() override {
    kaven::test::writeFile(dir_ / "in.bmp", testBitmap(23, 17));
    kaven::test::writeFile(dir_ / "s.txt", testSprays());
  }
  std::string path(const std::string& name) const { return dir_.file(name); }

  kaven::test::TempDir dir_;
};

TEST_F(LibraryTest, ResultsAreTheCommandLinesBytes) {
  const kaven::Sprays sprays = kaven::Sprays::load(path("s.txt"));
  const kaven::PictureFile input = kaven::readPicture(path("in.bmp"));
  ASSERT_EQ(input.image().channels(), 3u);
  // The arguments and the options of a case must say the same thing, once for the program and once
  // for the library. The last case asks for more than the 9 sprays and 30 points in the file.
  const struct {
    const char* why;
    std::vector<std::string> args;
    kaven::Options options;
  } cases[] = {
      {"defaults", {}, {}},
      {"no regulator, linearised",
       {"-noRegulator", "-linearize"},
       {.regulator = false, .linearize = true}},
      {"extended, slope 10", {"-extend", "-s", "10"}, {.slope = 10, .extend = true}},
      {"spp 3, pps 7, 2 threads",
       {"-spp", "3", "-pps", "7", "-threads", "2"},
       {.spp = 3, .pps = 7, .threads = 2}},
      {"counts above the file's, capped", {"-spp", "50", "-pps", "500"}, {.spp = 50, .pps = 500}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A new folder for each case, so the listing holds this run's files and no others.
    kaven::test::TempDir out;
    std::vector<std::string> args = {
        "-if", path("in.bmp"), "-sf", path("s.txt"), "-seed", "5", "-outdir", out.path().string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = kaven::test::runProcess(KAVEN_BINARY, args, out.path());
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    std::vector<std::string> files = out.list();
    // The names share everything up to the method, so the sorted order is that of the methods. The
    // indices 0, 1 and 2 below depend on it.
    ASSERT_EQ(files.size(), 3u);  // sorted: ACE, KAVEN, RSR

    kaven::Options options = c.options;
    // Matches the "-seed 5" of the shared arguments; with different seeds the two runs could not
    // be compared byte for byte.
    options.seed = 5;
    const kaven::Corrected results = kaven::correct(input.image().view(), sprays, options);
    // The program's files are read back through the library, so pixels and formats are compared
    // here and not the files' headers.
    EXPECT_TRUE(sameBytes(results.ace, kaven::readPicture(out.file(files[0])).image()));
    EXPECT_TRUE(sameBytes(results.kaven, kaven::readPicture(out.file(files[1])).image()));
    EXPECT_TRUE(sameBytes(results.rsr, kaven::readPicture(out.file(files[2])).image()));
  }
}

// The doubles are what the integer results are quantised from.
TEST_F(LibraryTest, DoublesAreTheValuesTheBytesAreQuantisedFrom) {
  const kaven::Sprays sprays = kaven::Sprays::load(path("s.txt"));
  const kaven::PictureFile input = kaven::readPicture(path("in.bmp"));
  for (const bool linearize : {false, true}) {
    SCOPED_TRACE(linearize);
    // Both corrections use this seed, so the doubles and the bytes come from the same choice of
    // sprays.
    const kaven::Options bytes{.linearize = linearize, .seed = 3};
    kaven::Options doubles = bytes;
    doubles.doubles = true;
    const kaven::Corrected b = kaven::correct(input.image().view(), sprays, bytes);
    const kaven::Corrected d = kaven::correct(input.image().view(), sprays, doubles);
    ASSERT_EQ(d.kaven.bitsPerSample(), 64u);
    for (const auto& [quantised, values] :
         {std::pair{&b.kaven, &d.kaven}, std::pair{&b.ace, &d.ace}, std::pair{&b.rsr, &d.rsr}}) {
      // The arrays are walked with one index: an 8-bit result has one byte per sample, so its byte
      // count is also the number of doubles to look at.
      const auto* v = reinterpret_cast<const double*>(values->bytes().data());
      const auto* q = reinterpret_cast<const std::uint8_t*>(quantised->bytes().data());
      for (std::size_t i = 0; i < quantised->bytes().size(); ++i) {
        // Rounds down: 0.5 becomes 127, not 128, and 1.0 becomes 255. NaN is set to 0 first, since
        // clamp would pass it on.
        const double scaled = std::isnan(v[i]) ? 0.0 : std::floor(v[i] * 255.0);
        // The clamp comes before the cast, because converting a double outside the byte's range is
        // undefined in C++.
        EXPECT_EQ(q[i], static_cast<std::uint8_t>(std::clamp(scaled, 0.0, 255.0))) << i;
      }
    }
  }
}

// The same picture in other memory layouts gives the same results: rows
// bottom-up, rows with padding, grey as one channel, alpha carried.
TEST_F(LibraryTest, LayoutsOfThePixelsDoNotChangeTheResults) {
  const kaven::Sprays sprays = kaven::Sprays::generate(12, 40, 0.5, 9);
  constexpr std::uint32_t w = 9;
  constexpr std::uint32_t h = 6;
  std::vector<std::uint8_t> rgb(w * h * 3);
  for (std::size_t i = 0; i < rgb.size(); ++i) {
    // The i / 7 term shifts the pattern as it goes, so rows and channels differ and a wrong stride
    // shows in the results.
    rgb[i] = static_cast<std::uint8_t>((i * 37 + i / 7) % 256);
  }
  const kaven::Options options{.seed = 11};
  // The view gives width, height, channels, bits per sample, bytes from one row to the next, the
  // pixels, and whether the first row in memory is the top one. This tightly packed top-down
  // picture is what the others are held against.
  const kaven::Corrected plain =
      kaven::correct(ImageView{w, h, 3, 8, 3 * w, rgb.data(), true}, sprays, options);

  std::vector<std::uint8_t> bottomUp(rgb.size());
  // Five bytes of 0xEE end each row, making it 32 bytes for 27 of pixels. If they were taken for
  // pixels, the results would differ.
  std::vector<std::uint8_t> padded(h * (3 * w + 5), 0xEE);
  std::vector<std::uint8_t> rgba(w * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    // Row 0 goes to the last place, byte 5 * 27 = 135, and row 5 to the first.
    std::memcpy(&bottomUp[(h - 1 - y) * 3 * w], &rgb[y * 3 * w], 3 * w);
    std::memcpy(&padded[y * (3 * w + 5)], &rgb[y * 3 * w], 3 * w);
    for (std::uint32_t x = 0; x < w; ++x) {
      std::memcpy(&rgba[(y * w + x) * 4], &rgb[(y * w + x) * 3], 3);
      // Alpha differs from pixel to pixel, from 0 up to 8 * 20 + 5 = 165, so a value carried to
      // the wrong pixel shows.
      rgba[(y * w + x) * 4 + 3] = static_cast<std::uint8_t>(x * 20 + y);
    }
  }
  const kaven::Corrected fromBottomUp =
      kaven::correct(ImageView{w, h, 3, 8, 3 * w, bottomUp.data(), false}, sprays, options);
  const kaven::Corrected fromPadded =
      kaven::correct(ImageView{w, h, 3, 8, 3 * w + 5, padded.data(), true}, sprays, options);
  // The comparisons are spread over the three methods instead of repeating all three for both
  // layouts.
  EXPECT_TRUE(sameBytes(fromBottomUp.kaven, plain.kaven));
  EXPECT_TRUE(sameBytes(fromPadded.ace, plain.ace));
  EXPECT_TRUE(sameBytes(fromPadded.rsr, plain.rsr));

  const kaven::Corrected withAlpha =
      kaven::correct(ImageView{w, h, 4, 8, 4 * w, rgba.data(), true}, sprays, options);
  ASSERT_EQ(withAlpha.kaven.channels(), 4u);
  const auto* a = reinterpret_cast<const std::uint8_t*>(withAlpha.kaven.bytes().data());
  const auto* p = reinterpret_cast<const std::uint8_t*>(plain.kaven.bytes().data());
  for (std::size_t i = 0; i < w * h; ++i) {
    // The colours must match those of the picture without alpha, even where alpha is 0: it neither
    // weights nor masks the correction.
    EXPECT_EQ(std::memcmp(a + 4 * i, p + 3 * i, 3), 0) << i;
    EXPECT_EQ(a[4 * i + 3], rgba[4 * i + 3]) << i;
  }

  // Grey: one channel in, one out, the same as three equal channels.
  std::vector<std::uint8_t> grey(w * h);
  std::vector<std::uint8_t> greyRgb(w * h * 3);
  for (std::size_t i = 0; i < grey.size(); ++i) {
    // Takes the second channel as the grey; the three-channel copy beside it repeats that value,
    // so both views describe the same picture.
    grey[i] = rgb[3 * i + 1];
    std::memset(&greyRgb[3 * i], grey[i], 3);
  }
  const kaven::Corrected g =
      kaven::correct(ImageView{w, h, 1, 8, w, grey.data(), true}, sprays, options);
  const kaven::Corrected g3 =
      kaven::correct(ImageView{w, h, 3, 8, 3 * w, greyRgb.data(), true}, sprays, options);
  ASSERT_EQ(g.ace.channels(), 1u);
  const auto* one = reinterpret_cast<const std::uint8_t*>(g.ace.bytes().data());
  const auto* three = reinterpret_cast<const std::uint8_t*>(g3.ace.bytes().data());
  for (std::size_t i = 0; i < w * h; ++i) {
    EXPECT_EQ(one[i], three[3 * i]) << i;
    // Equal channels going in must come out equal, or the comparison with the first channel alone
    // would prove little.
    EXPECT_EQ(three[3 * i], three[3 * i + 2]) << i;
  }

  // Grey and alpha: the grey's results, the alpha carried.
  std::vector<std::uint8_t> greyAlpha(w * h * 2);
  for (std::size_t i = 0; i < grey.size(); ++i) {
    greyAlpha[2 * i] = grey[i];
    // The alpha of the four-channel picture again, now in the second of two bytes per pixel.
    greyAlpha[2 * i + 1] = rgba[4 * i + 3];
  }
  const kaven::Corrected ga =
      kaven::correct(ImageView{w, h, 2, 8, 2 * w, greyAlpha.data(), true}, sprays, options);
  ASSERT_EQ(ga.rsr.channels(), 2u);
  const auto* two = reinterpret_cast<const std::uint8_t*>(ga.ace.bytes().data());
  for (std::size_t i = 0; i < w * h; ++i) {
    EXPECT_EQ(two[2 * i], one[i]) << i;
    EXPECT_EQ(two[2 * i + 1], greyAlpha[2 * i + 1]) << i;
  }
}

// kaven-sprays' file and Sprays::generate are the same offsets, bit for bit.
TEST_F(LibraryTest, GeneratedSpraysAreTheSpraysFilesOffsets) {
  for (const bool uniform : {false, true}) {
    SCOPED_TRACE(uniform);
    // The arguments and the call to generate below state the same count, points, radius and seed;
    // change them together.
    std::vector<std::string> args = {"-n",  "7",     "-pps", "33", "-r",
                                     "0.4", "-seed", "99",   "-o", path("g.txt")};
    if (uniform) {
      args.push_back("-uniform");
    }
    ASSERT_EQ(kaven::test::runProcess(KAVEN_SPRAYS_BINARY, args, dir_.path()).exitStatus, 0);
    const kaven::Sprays fromFile = kaven::Sprays::load(path("g.txt"));
    const kaven::Sprays generated = kaven::Sprays::generate(7, 33, 0.4, 99, uniform);
    ASSERT_EQ(generated.count(), 7);
    ASSERT_EQ(generated.pointsPerSpray(), 33);
    ASSERT_EQ(generated.offsets().size(), fromFile.offsets().size());
    // Compares bits, so even 0.0 and -0.0 would count as different. It passes only if the numbers
    // in the file are read back to exactly the doubles that were generated.
    EXPECT_EQ(std::memcmp(generated.offsets().data(), fromFile.offsets().data(),
                          generated.offsets().size() * sizeof(double)),
              0);
  }
  const std::vector<double> xy = {0.1, -0.2, 0.3, 0.0};
  // Two sprays of one point take 2 * 1 * 2 = 4 numbers, which must come back in the order given.
  const kaven::Sprays two = kaven::Sprays::fromOffsets(xy, 2, 1);
  EXPECT_EQ(std::vector<double>(two.offsets().begin(), two.offsets().end()), xy);
}

// What the command line writes, under its names, without a word printed.
TEST_F(LibraryTest, CorrectFileIsTheCommandLineRun) {
  // One folder for the program and one for the library, so the two listings can be compared whole
  // and neither run overwrites the other's files.
  kaven::test::TempDir cli;
  kaven::test::TempDir library;
  const auto r = kaven::test::runProcess(KAVEN_BINARY,
                                         {"-if", path("in.bmp"), "-sf", path("s.txt"), "-seed", "2",
                                          "-spp", "4", "-outdir", cli.path().string()},
                                         dir_.path());
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  kaven::FileOptions options;
  options.options.seed = 2;
  options.options.spp = 4;
  options.outputDirectory = library.path().string();
  const std::array<std::string, 3> written =
      kaven::correctFile(path("in.bmp"), path("s.txt"), options);
  // The array's order is KAVEN, ACE, RSR, unlike the sorted listing. The names show the counts
  // used, so spp is the 4 asked for and pps the file's 30. The slope is left out for RSR, and the
  // regulator is named for KAVEN alone.
  EXPECT_EQ(written[0], library.file("in.bmp_s.txt_KAVEN__s_64_spp_4_pps_30_reg_ON.bmp"));
  EXPECT_EQ(written[1], library.file("in.bmp_s.txt_ACE__s_64_spp_4_pps_30.bmp"));
  EXPECT_EQ(written[2], library.file("in.bmp_s.txt_RSR__spp_4_pps_30.bmp"));
  ASSERT_EQ(library.list(), cli.list());
  for (const std::string& name : cli.list()) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(kaven::test::readFile(cli / name) == kaven::test::readFile(library / name));
  }
  // Some of the methods: their files alone, the same bytes; no name for the others.
  kaven::test::TempDir some;
  // The seed and spp set above still hold; without them the ACE file could not match the one from
  // the full run.
  options.outputDirectory = some.path().string();
  options.methods = {.kaven = false, .ace = true, .rsr = false};
  const std::array<std::string, 3> ace = kaven::correctFile(path("in.bmp"), path("s.txt"), options);
  // A method not asked for keeps its place in the array as an empty string, so an index means the
  // same method whichever are chosen.
  EXPECT_EQ(ace, (std::array<std::string, 3>{"", some.file(fs::path(written[1]).filename()), ""}));
  ASSERT_EQ(some.list(), std::vector<std::string>{fs::path(written[1]).filename()});
  EXPECT_TRUE(kaven::test::readFile(ace[1]) == kaven::test::readFile(written[1]));
}

// The pixel limit holds wherever a picture is read, with the reason the
// command line gives, and nothing is written for a picture over it.
TEST_F(LibraryTest, ThePixelLimitHoldsWhereverAPictureIsRead) {
  // The picture has 23 * 17 = 391 pixels, and the refusing limit is one below that.
  const std::string refusal =
      "could not read " + path("in.bmp") + ": 23 x 17 pixels; at most 390 pixels are read";
  // True only for an Error with this code and exactly this message. A call that does not throw
  // gives false; an exception of another type passes through and fails the test.
  const auto refused = [&](const std::function<void()>& call, Error::Code code,
                           const std::string& message) {
    try {
      call();
    } catch (const Error& e) {
      return e.code() == code && e.what() == message;
    }
    return false;
  };
  // The limit is inclusive: 391 pixels are read under a limit of 391.
  EXPECT_EQ(kaven::readPicture(path("in.bmp"), 391).image().width(), 23u);
  EXPECT_EQ(kaven::probePicture(path("in.bmp"), 391).width, 23u);
  kaven::FileOptions options;
  options.options.seed = 1;
  options.maxPixels = 390;
  EXPECT_TRUE(
      refused([&] { kaven::readPicture(path("in.bmp"), 390); }, Error::Code::file, refusal));
  EXPECT_TRUE(
      refused([&] { kaven::probePicture(path("in.bmp"), 390); }, Error::Code::file, refusal));
  EXPECT_TRUE(refused([&] { kaven::outputNames(path("in.bmp"), path("s.txt"), options); },
                      Error::Code::file, refusal));
  const std::vector<std::string> before = dir_.list();
  // The reason is the same as above, but correctFile opens its message with "could not load the
  // image file".
  EXPECT_TRUE(refused([&] { kaven::correctFile(path("in.bmp"), path("s.txt"), options); },
                      Error::Code::file,
                      "could not load the image file " + path("in.bmp") +
                          ": 23 x 17 pixels; at most 390 pixels are read"));
  EXPECT_EQ(dir_.list(), before);
  // Zero does not mean "no limit": it is refused as a bad argument, before the picture is blamed
  // for anything.
  options.maxPixels = 0;
  EXPECT_TRUE(refused([&] { kaven::correctFile(path("in.bmp"), path("s.txt"), options); },
                      Error::Code::invalidArgument, "the pixel limit must be at least 1 pixel"));
  EXPECT_TRUE(refused([&] { kaven::readPicture(path("in.bmp"), 0); }, Error::Code::invalidArgument,
                      "the pixel limit must be at least 1 pixel"));
  EXPECT_EQ(kaven::defaultMaxPixels, 268'402'689u);
}

// A picture's header without its pixels, and the names correctFile writes
// without writing them: built by the run itself, so they are its names.
TEST_F(LibraryTest, ProbeAndOutputNamesTellWithoutCorrecting) {
  const kaven::PictureInfo bitmap = kaven::probePicture(path("in.bmp"));
  EXPECT_EQ(bitmap.format, "bmp");
  EXPECT_EQ(bitmap.width, 23u);
  EXPECT_EQ(bitmap.height, 17u);
  EXPECT_EQ(bitmap.channels, 3u);
  EXPECT_EQ(bitmap.bitsPerSample, 8u);
  // A bitmap carries no orientation, which is reported as 0; the TIFF below reports the value from
  // its own tag.
  EXPECT_EQ(bitmap.orientation, 0u);
  const kaven::PictureInfo greyAlpha =
      kaven::probePicture(kaven::test::dataPath("image/png/greyalpha16-9x5-im.png"));
  EXPECT_EQ(greyAlpha.format, "png");
  EXPECT_EQ(greyAlpha.channels, 2u);
  EXPECT_EQ(greyAlpha.bitsPerSample, 16u);
  EXPECT_EQ(kaven::readPicture(kaven::test::dataPath("image/png/greyalpha16-9x5-im.png"))
                .image()
                .channels(),
            2u);
  // Copied into the test's folder so that the cases below can name it through path(), as they do
  // the bitmap.
  fs::copy_file(kaven::test::dataPath("image/tiff/metadata.tif"), dir_ / "in.tif");
  const kaven::PictureInfo tiff = kaven::probePicture(path("in.tif"));
  EXPECT_EQ(tiff.orientation, 6u);  // as tiffset wrote it
  EXPECT_EQ(tiff.orientation, kaven::readPicture(path("in.tif")).orientation());

  const kaven::Sprays sprays = kaven::Sprays::load(path("s.txt"));
  // Each case is a picture and a change to the default options. Between them they cover a count
  // above the file's, names with other settings in them, a method left out and a change of format.
  const struct {
    const char* image;
    std::function<void(kaven::FileOptions&)> set;
  } cases[] = {
      {"in.bmp", [](kaven::FileOptions&) {}},
      {"in.bmp", [](kaven::FileOptions& o) { o.options.spp = 1000; }},
      {"in.bmp",
       [](kaven::FileOptions& o) {
         o.options.slope = 9;
         o.options.regulator = false;
         o.options.linearize = true;
         o.options.extend = true;
         o.format = "png";
       }},
      {"in.tif",
       [](kaven::FileOptions& o) {
         o.methods = {true, false, true};
       }},
      {"in.tif",
       [](kaven::FileOptions& o) {
         o.options.pps = 7;
         o.format = "jpg";
       }},
  };
  for (const auto& c : cases) {
    kaven::test::TempDir out;
    kaven::FileOptions options;
    options.options.seed = 1;
    options.outputDirectory = out.path().string();
    c.set(options);
    const std::array<std::string, 3> named =
        kaven::outputNames(path(c.image), path("s.txt"), options);
    SCOPED_TRACE(named[0] + " " + named[1] + " " + named[2]);
    EXPECT_EQ(kaven::outputNames(path(c.image), path("s.txt"), sprays, options), named);
    // The folder must still be empty after two calls for the names and before the run that really
    // writes there.
    EXPECT_TRUE(out.list().empty());
    // correctFile returns the names it used, so this holds them to the prediction, empty strings
    // for methods left out included.
    EXPECT_EQ(kaven::correctFile(path(c.image), path("s.txt"), options), named);
  }
  const auto fails = [](const std::function<void()>& call, Error::Code code) {
    try {
      call();
    } catch (const Error& e) {
      return e.code() == code;
    }
    return false;
  };
  // The spray file serves as something that is not a picture; two lines down the bitmap serves as
  // something that is not a spray file.
  EXPECT_TRUE(fails([&] { kaven::probePicture(path("s.txt")); }, Error::Code::file));
  EXPECT_TRUE(
      fails([&] { kaven::outputNames(path("s.txt"), path("s.txt"), sprays); }, Error::Code::file));
  EXPECT_TRUE(
      fails([&] { kaven::outputNames(path("in.bmp"), path("in.bmp")); }, Error::Code::file));
  kaven::FileOptions bad;
  // A bad option is refused even though no correction is run, so outputNames does not give names
  // for a run that would fail.
  bad.options.slope = 0;
  EXPECT_TRUE(fails([&] { kaven::outputNames(path("in.bmp"), path("s.txt"), sprays, bad); },
                    Error::Code::invalidArgument));
}

// Every error is an Error with its code; files are named.
TEST_F(LibraryTest, ErrorsSayWhatIsWrong) {
  const kaven::Sprays sprays = kaven::Sprays::generate(3, 5);
  // Two sprays of one point ask for four numbers and the text has three, which is what the
  // expected message counts.
  kaven::test::writeFile(dir_ / "bad.txt", "2 1\n0 0\n0");
  kaven::test::writeFile(dir_ / "nosprays.txt", "0 7\n");
  const auto withCounts = [](std::uint32_t spp, std::uint32_t pps) {
    kaven::FileOptions options;
    options.options.spp = spp;
    options.options.pps = pps;
    return options;
  };
  // Four bytes in all, though some of the views below describe more, such as one pixel of five
  // channels. Those cases count on the view being refused before its pixels are looked at.
  const std::uint8_t pixel[4] = {1, 2, 3, 4};
  // Hands back a copy of the error, or nothing when the call returns normally, so a case that
  // fails to throw is reported by the ASSERT in the loop. Exceptions of other types are not
  // caught.
  const auto codeOf = [](const auto& call) -> std::optional<Error> {
    try {
      call();
    } catch (const Error& e) {
      return e;
    }
    return std::nullopt;
  };
  // The messages are matched as parts of the whole, so a case can check the words that matter
  // without fixing the rest.
  const struct {
    const char* why;
    std::function<void()> call;
    Error::Code code;
    std::string message;  // a part of the message
  } cases[] = {
      {"five channels",
       [&] {
         kaven::correct(ImageView{1, 1, 5, 8, 5, pixel}, sprays);
       },
       Error::Code::invalidArgument, "1 to 4 channels"},
      {"12 bits",
       [&] {
         kaven::correct(ImageView{1, 1, 3, 12, 6, pixel}, sprays);
       },
       Error::Code::invalidArgument, "8 or 16 bits"},
      {"no pixels",
       [&] {
         kaven::correct(ImageView{0, 1, 3, 8, 0, pixel}, sprays);
       },
       Error::Code::invalidArgument, "no pixels"},
      {"short rows",
       [&] {
         // Two pixels of three bytes need 6 bytes a row, and the stride says 5.
         kaven::correct(ImageView{2, 1, 3, 8, 5, pixel}, sprays);
       },
       Error::Code::invalidArgument, "row stride"},
      {"null pixels",
       [&] {
         kaven::correct(ImageView{1, 1, 3, 8, 3, nullptr}, sprays);
       },
       Error::Code::invalidArgument, "no pixel data"},
      {"slope 0",
       [&] {
         kaven::correct(ImageView{1, 1, 3, 8, 3, pixel}, sprays, {.slope = 0});
       },
       Error::Code::invalidArgument, "slope"},
      {"no spray points", [&] { kaven::Sprays::generate(0); }, Error::Code::invalidArgument,
       "spray count"},
      // A window that sees nothing could only give copies of the picture.
      {"spp 0",
       [&] {
         kaven::correct(ImageView{1, 1, 3, 8, 3, pixel}, sprays, {.spp = 0});
       },
       Error::Code::invalidArgument,
       "spp must be 1 to 4294967295, not 0: a pixel seen through no sprays cannot be corrected"},
      {"pps 0",
       [&] {
         kaven::correct(ImageView{1, 1, 3, 8, 3, pixel}, sprays, {.pps = 0});
       },
       Error::Code::invalidArgument,
       "pps must be 1 to 4294967295, not 0: sprays of no points see nothing of the picture"},
      {"no sprays",
       [&] {
         kaven::correct(ImageView{1, 1, 3, 8, 3, pixel}, kaven::Sprays::fromOffsets({}, 0, 5));
       },
       Error::Code::invalidArgument,
       "the sprays must hold at least one spray of at least one point, not 0 sprays of 5 points"},
      {"sprays of no points",
       [&] {
         kaven::correct(ImageView{1, 1, 3, 8, 3, pixel}, kaven::Sprays::fromOffsets({}, 3, 0));
       },
       Error::Code::invalidArgument, "not 3 sprays of 0 points"},
      {"correctFile, spp 0",
       [&] { kaven::correctFile(path("in.bmp"), path("s.txt"), withCounts(0, 400)); },
       Error::Code::invalidArgument, "spp must be 1 to 4294967295, not 0"},
      {"correctFile, pps 0",
       [&] { kaven::correctFile(path("in.bmp"), path("s.txt"), withCounts(20, 0)); },
       Error::Code::invalidArgument, "pps must be 1 to 4294967295, not 0"},
      {"correctFile, a spray file of no sprays",
       [&] { kaven::correctFile(path("in.bmp"), path("nosprays.txt")); }, Error::Code::file,
       "cannot correct " + path("in.bmp") + " through " + path("nosprays.txt") +
           ": the spray file holds no sprays, so no pixel can be corrected"},
      {"infinite radius",
       [&] { kaven::Sprays::generate(1, 1, std::numeric_limits<double>::infinity()); },
       Error::Code::invalidArgument, "radius"},
      {"offsets of the wrong length",
       [&] { kaven::Sprays::fromOffsets(std::vector<double>{1.0}, 1, 1); },
       Error::Code::invalidArgument, "need 2 offsets"},
      {"offset NaN",
       [&] {
         kaven::Sprays::fromOffsets(std::vector<double>{0.0, NAN}, 1, 1);
       },
       Error::Code::invalidArgument, "finite"},
      {"missing spray file", [&] { kaven::Sprays::load(path("none.txt")); }, Error::Code::file,
       "could not load the spray file " + path("none.txt") +
           ": cannot open the file: No such file or directory"},
      {"missing picture", [&] { kaven::readPicture(path("none.bmp")); }, Error::Code::file,
       "No such file or directory"},
      {"unknown extension",
       [&] {
         // The format follows from the file's extension, and an unsupported one is the caller's
         // mistake, not a file error: the code is invalidArgument. In the next case the name is
         // fine and the folder is missing, so it is a file error.
         kaven::writePicture(path("out.gif"), ImageView{1, 1, 3, 8, 3, pixel});
       },
       Error::Code::invalidArgument, ".gif"},
      {"output folder missing",
       [&] {
         kaven::writePicture(path("no/out.bmp"), ImageView{1, 1, 3, 8, 3, pixel});
       },
       Error::Code::file, "No such file or directory"},
      {"correctFile, missing picture", [&] { kaven::correctFile(path("none.bmp"), path("s.txt")); },
       Error::Code::file, "could not load the image file"},
      {"correctFile, bad spray file", [&] { kaven::correctFile(path("in.bmp"), path("bad.txt")); },
       Error::Code::file,
       "could not load the spray file " + path("bad.txt") +
           ": the file ends after 3 of the 4 numbers its counts ask for"},
      {"correctFile, no method",
       [&] {
         kaven::FileOptions none;
         none.methods = {false, false, false};
         kaven::correctFile(path("in.bmp"), path("s.txt"), none);
       },
       Error::Code::invalidArgument, "at least one of the methods KAVEN, ACE and RSR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::optional<Error> error = codeOf(c.call);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), c.code);
    EXPECT_NE(std::string(error->what()).find(c.message), std::string::npos) << error->what();
  }
  const std::optional<Error> missing = codeOf([&] { kaven::readPicture(path("none.bmp")); });
  ASSERT_TRUE(missing);
  // Besides the message, the error carries the file's name by itself, so a caller need not pick it
  // out of the text.
  EXPECT_EQ(missing->path(), path("none.bmp"));
  // After all the failing calls the folder holds the two files from SetUp and the two written at
  // the top of this test: no refused write left a file behind.
  EXPECT_EQ(dir_.list(), (std::vector<std::string>{"bad.txt", "in.bmp", "nosprays.txt", "s.txt"}));
}

// A progress callback sees every row in order and may stop the correction;
// what it throws reaches the caller.
// Options::threads reaches the engine: the correction runs on as many
// threads as asked for (the caller's and helpers), and never more.
TEST_F(LibraryTest, TheCorrectionRunsOnTheThreadsAskedFor) {
  if (!fs::is_directory("/proc/self/task")) {
    GTEST_SKIP() << "needs /proc/self/task";
  }
  // About 40 million visits: long enough for every helper to be seen alive.
  const kaven::Sprays sprays = kaven::Sprays::generate(16, 128, 0.3, 4);
  constexpr std::uint32_t w = 240;
  constexpr std::uint32_t h = 160;
  std::vector<std::uint8_t> rgb(w * h * 3);
  for (std::size_t i = 0; i < rgb.size(); ++i) {
    rgb[i] = static_cast<std::uint8_t>((i * 37 + i / 701) % 256);
  }
  const ImageView view{w, h, 3, 8, w * 3, rgb.data()};
  for (const std::uint32_t threads : {1u, 3u}) {
    SCOPED_TRACE(threads);
    // Helpers of an earlier correction may still be ending, and the sampler would count them with
    // this one's. The wait therefore comes before the sampler is made.
    kaven::test::awaitNoFilterHelpers();
    kaven::test::HelperSampler sampler;
    kaven::correct(view, sprays, {.spp = 4, .seed = 1, .threads = threads});
    // The calling thread does part of the work, so one thread means no helpers and three mean two.
    EXPECT_EQ(sampler.stop(), threads - 1);
  }
}

TEST_F(LibraryTest, ProgressFollowsTheRowsAndMayCancel) {
  const kaven::Sprays sprays = kaven::Sprays::generate(5, 20);
  std::vector<std::uint8_t> rgb(8 * 30 * 3, 100);
  const ImageView view{8, 30, 3, 8, 24, rgb.data()};
  std::vector<std::uint32_t> seen;
  // The vector is filled without a lock, which relies on the callback never running on two threads
  // at once.
  kaven::correct(view, sprays, {.seed = 1}, [&](std::uint32_t done, std::uint32_t rows) {
    EXPECT_EQ(rows, 30u);
    seen.push_back(done);
    return true;
  });
  std::vector<std::uint32_t> all(30);
  std::iota(all.begin(), all.end(), 1u);
  // The numbers 1 to 30, in order and without gaps: rows finished so far, not the index of a row.
  // The last call therefore says 30 of 30.
  EXPECT_EQ(seen, all);

  seen.clear();
  try {
    // Returning false at the fourth row must stop the work there: a fifth entry would mean the
    // callback was called again after it had refused.
    kaven::correct(view, sprays, {.seed = 1, .threads = 1}, [&](std::uint32_t done, std::uint32_t) {
      seen.push_back(done);
      return done < 4;
    });
    ADD_FAILURE() << "not cancelled";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), Error::Code::cancelled);
  }
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{1, 2, 3, 4}));
  EXPECT_THROW(kaven::correct(view, sprays, {.seed = 1},
                              [](std::uint32_t, std::uint32_t) -> bool {
                                // The return type is spelled out because a lambda that only throws
                                // would be taken to return void, which does not fit the callback.
                                throw std::runtime_error("from the callback");
                              }),
               std::runtime_error);
  // Stopping at the first row gives an Error here too, and the listing below shows that no output
  // was started.
  EXPECT_THROW(kaven::correctFile(path("in.bmp"), path("s.txt"), {},
                                  [](std::uint32_t, std::uint32_t) { return false; }),
               Error);
  EXPECT_EQ(dir_.list(), (std::vector<std::string>{"in.bmp", "s.txt"}));
}

// A TIFF's associated alpha: the image holds the straight colours, which the
// correction works on as it would on the same colours with straight alpha; a
// TIFF written like the file scales them again, giving the file's own
// samples back, and any other file holds them straight.
TEST_F(LibraryTest, AssociatedAlphaIsReadStraightAndWrittenBackAsTheFileHadIt) {
  // Asks the decoder itself, because the straight colours in the image do not tell how the file
  // stores them.
  const auto associated = [](const std::string& name) {
    kaven::Picture picture;
    std::string reason;
    EXPECT_TRUE(kaven::loadPicture(name, picture, reason)) << reason;
    return picture.alphaPremultiplied;
  };
  for (const char* fixture :
       {"image/tiff/rgba8-associated-pillow.tif", "image/tiff/rgba16-associated-planes-mm.tif"}) {
    SCOPED_TRACE(fixture);
    const std::string source = kaven::test::dataPath(fixture);
    const kaven::PictureFile file = kaven::readPicture(source);
    ASSERT_EQ(file.image().channels(), 4u);
    // The third argument is the picture to write like. With it the TIFF gets associated alpha
    // again; the call below leaves it out and the alpha is stored straight.
    kaven::writePicture(path("like.tif"), file.image().view(), &file);
    kaven::writePicture(path("plain.tif"), file.image().view());
    kaven::writePicture(path("like.png"), file.image().view(), &file);
    EXPECT_TRUE(associated(path("like.tif")));
    EXPECT_FALSE(associated(path("plain.tif")));
    for (const char* written : {"like.tif", "plain.tif", "like.png"}) {
      SCOPED_TRACE(written);
      // All three files give back exactly the colours that were read, so scaling by alpha when
      // writing and undoing it when reading loses nothing for these fixtures.
      EXPECT_TRUE(sameBytes(kaven::readPicture(path(written)).image(), file.image()));
    }

    kaven::FileOptions options;
    // Fixed so that both runs use the same sprays; the only difference left is how the input
    // stores its alpha.
    options.options.seed = 4;
    options.format = "png";
    // Separate folders keep the two sets of outputs apart, since both are read again after the
    // second run.
    kaven::test::TempDir fromAssociated;
    kaven::test::TempDir fromStraight;
    options.outputDirectory = fromAssociated.path().string();
    const auto a = kaven::correctFile(source, path("s.txt"), options);
    options.outputDirectory = fromStraight.path().string();
    const auto b = kaven::correctFile(path("plain.tif"), path("s.txt"), options);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_TRUE(sameBytes(kaven::readPicture(a[i]).image(), kaven::readPicture(b[i]).image()))
          << a[i];
    }
    // The outputs now have the format of the source, so they must store their alpha as it does,
    // which the loop below asks of all three.
    options.format = "tif";
    const auto tiffs = kaven::correctFile(source, path("s.txt"), options);
    for (const std::string& tiff : tiffs) {
      EXPECT_TRUE(associated(tiff)) << tiff;
    }
  }
}

// What an output format cannot hold is refused before anything is filtered
// or written, with the reason: a JPEG holds an ICC profile of 16,707,345
// bytes at most.
TEST_F(LibraryTest, AProfileAJpegCannotHoldIsRefusedBeforeTheWork) {
  kaven::Picture tagged;
  std::string reason;
  ASSERT_TRUE(kaven::loadPicture(path("in.bmp"), tagged, reason)) << reason;
  // One byte more than a JPEG can hold. The content does not matter, as the length alone decides.
  tagged.metadata.iccProfile.assign(16'707'346, 0x5A);
  std::ostringstream errors;
  // A TIFF can hold a profile of this length, so it serves as the way to hand the picture to the
  // library from a file.
  ASSERT_TRUE(kaven::savePicture(path("tagged.tif"), tagged, {.bytes = &tagged.bytes},
                                 {kaven::PictureFormat::tiff}, errors));
  const std::string why = "an ICC profile of 16,707,346 bytes; a JPEG holds at most 16,707,345";
  bool called = false;
  kaven::FileOptions options;
  options.format = "jpg";
  try {
    // The callback notes that it was called and, as the value of the assignment is true, lets the
    // work go on. It must still be false afterwards.
    kaven::correctFile(path("tagged.tif"), path("s.txt"), options,
                       [&](std::uint32_t, std::uint32_t) { return called = true; });
    ADD_FAILURE() << "not refused";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), Error::Code::file);
    // The message names the first output, KAVEN's, in full, with the 9 sprays and 30 points of the
    // file, although that file is never created.
    EXPECT_EQ(std::string(e.what()),
              "cannot write the output file " +
                  path("tagged.tif_s.txt_KAVEN__s_64_spp_9_pps_30_reg_ON.jpg") + ": " + why);
  }
  EXPECT_FALSE(called) << "nothing filtered";

  const kaven::PictureFile like = kaven::readPicture(path("tagged.tif"));
  try {
    // Writing one picture is refused for the same reason, but the message begins "cannot write" in
    // place of "cannot write the output file".
    kaven::writePicture(path("out.jpg"), like.image().view(), &like);
    ADD_FAILURE() << "not refused";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), Error::Code::file);
    EXPECT_EQ(e.path(), path("out.jpg"));
    EXPECT_EQ(std::string(e.what()), "cannot write " + path("out.jpg") + ": " + why);
  }
  EXPECT_EQ(dir_.list(), (std::vector<std::string>{"in.bmp", "s.txt", "tagged.tif"}));
}

// An output folder removed while the picture is filtered: correctFile throws
// once, for the first output, with the file's name, the system's reason and
// its errno.
TEST_F(LibraryTest, AWriteThatFailsAfterFilteringSaysWhichAndWhy) {
  const std::filesystem::path folder = dir_ / "out";
  std::filesystem::create_directory(folder);
  kaven::FileOptions options;
  options.options.seed = 1;
  options.outputDirectory = folder.string();
  // Asked for while the folder still exists; the first of these names is the one the error must
  // carry.
  const std::array<std::string, 3> names =
      kaven::outputNames(path("in.bmp"), path("s.txt"), options);
  try {
    kaven::correctFile(path("in.bmp"), path("s.txt"), options,
                       [&folder](std::uint32_t done, std::uint32_t rows) {
                         // The last row reports done equal to rows. Removing the folder then is
                         // late enough for the filtering to be complete and early enough for the
                         // writing to fail.
                         if (done == rows) {
                           std::filesystem::remove_all(folder);
                         }
                         return true;
                       });
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), Error::Code::file);
    // One exception stands for the whole run, and it is about the first output, although the other
    // two could not be written either.
    EXPECT_EQ(e.path(), names[0]);
    EXPECT_EQ(e.systemError(), ENOENT);
    EXPECT_STREQ(e.what(), ("could not write " + names[0] + ": No such file or directory").c_str());
  }
  // The folder must stay gone: correctFile does not create it again to save its results.
  EXPECT_EQ(dir_.list(), (std::vector<std::string>{"in.bmp", "s.txt"}));
}

// A bitmap written like the bitmap it came from keeps its records.
// Metadata left out is told to the caller as the command line tells it,
// naming the file: on reading, by writePicture for the file it writes and
// by correctFile for the run; a file that loses nothing tells nothing.
TEST_F(LibraryTest, MetadataLeftOutIsToldToTheCaller) {
  using kaven::test::Bytes;
  const Bytes photo = kaven::test::readBytes(kaven::test::dataPath("image/jpeg/metadata.jpg"));
  // The length is given because the signature ends in a zero byte, which a plain string literal
  // would drop. The search finds the start of the JPEG's profile segment by it.
  const std::string signature("ICC_PROFILE\0", 12);
  const auto icc = std::search(photo.begin(), photo.end(), signature.begin(), signature.end());
  ASSERT_NE(icc, photo.end());
  const auto at = static_cast<std::size_t>(icc - photo.begin());
  Bytes numberedZero = photo;
  // The byte after the 12 of the signature is the segment's number. Numbering starts at 1, so 0
  // cannot be put in sequence.
  numberedZero[at + 12] = 0;
  Bytes cmyk = photo;
  // Past the signature and the two bytes for number and count, the profile itself begins at at +
  // 14; its colour space field is 16 bytes further on. Four letters replace four, so no length in
  // the file changes.
  std::copy_n("CMYK", 4, cmyk.begin() + static_cast<std::ptrdiff_t>(at + 14 + 16));
  kaven::test::writeFile(dir_ / "zero.jpg", numberedZero);
  kaven::test::writeFile(dir_ / "cmyk.jpg", cmyk);
  const std::string notRead =
      ": ICC profile left out: its segments are numbered wrongly (a part missing, repeated or "
      "out of sequence), so it cannot be put together";
  const std::string refused =
      ": ICC profile left out: libpng refuses it for colour pixels (profile 'ICC profile': "
      "'CMYK': invalid ICC profile color space)";

  const kaven::PictureFile zero = kaven::readPicture(path("zero.jpg"));
  EXPECT_EQ(zero.warnings(), std::vector<std::string>{path("zero.jpg") + notRead});
  EXPECT_FALSE(zero.hasIccProfile());
  // Reading does not judge the profile: it is kept without a warning, and only a format that
  // cannot take it, PNG here, leaves it out.
  const kaven::PictureFile withCmyk = kaven::readPicture(path("cmyk.jpg"));
  EXPECT_TRUE(withCmyk.warnings().empty());
  EXPECT_TRUE(withCmyk.hasIccProfile());

  std::vector<std::string> warnings;
  kaven::writePicture(path("out.png"), withCmyk.image().view(), &withCmyk, 95, warnings);
  EXPECT_EQ(warnings, std::vector<std::string>{path("out.png") + refused});
  // Cleared between calls so that what is checked next was told by that call alone.
  warnings.clear();
  kaven::writePicture(path("out.tif"), withCmyk.image().view(), &withCmyk, 95, warnings);
  EXPECT_TRUE(warnings.empty());
  EXPECT_TRUE(kaven::readPicture(path("out.tif")).hasIccProfile());

  kaven::FileOptions options;
  options.options.seed = 1;
  options.methods = {true, false, false};
  options.format = "png";
  kaven::correctFile(path("cmyk.jpg"), path("s.txt"), options, {}, warnings);
  // The warning is given once and speaks of the run's outputs, not of a file, while the reason is
  // the same as writePicture's.
  EXPECT_EQ(warnings, std::vector<std::string>{"the outputs of " + path("cmyk.jpg") + refused});
  warnings.clear();
  // The profile was lost on reading, so the warning names the input. There is nothing left for the
  // PNG to refuse, and no second warning follows.
  kaven::correctFile(path("zero.jpg"), path("s.txt"), options, {}, warnings);
  EXPECT_EQ(warnings, std::vector<std::string>{path("zero.jpg") + notRead});
}

TEST_F(LibraryTest, PicturesWrittenLikeTheirSourceKeepItsRecords) {
  // The source is a bitmap whose header gives a resolution, a record that is not part of the
  // pixels and so shows whether it was carried over.
  const kaven::PictureFile v5 =
      kaven::readPicture(kaven::test::dataPath("image/chelsea-7x5-v5.bmp"));
  EXPECT_EQ(v5.format(), "bmp");
  kaven::writePicture(path("copy.bmp"), v5.image().view(), &v5);
  kaven::writePicture(path("fresh.bmp"), v5.image().view());
  const auto copy = kaven::test::readBytes(path("copy.bmp"));
  const auto fresh = kaven::test::readBytes(path("fresh.bmp"));
  // Equal sizes show that the two files differ in what their headers say and not in how long they
  // are; the comparisons at byte 38 rely on both reaching that far.
  ASSERT_EQ(copy.size(), fresh.size());
  // The four bytes are least significant first: 0x0B13 is 2835. Without a picture to write like,
  // the same field is zero, as the next line checks.
  EXPECT_EQ(std::memcmp(copy.data() + 38, "\x13\x0b\x00\x00", 4), 0);  // 2835 pixels per metre
  EXPECT_EQ(std::memcmp(fresh.data() + 38, "\x00\x00\x00\x00", 4), 0);
  EXPECT_TRUE(sameBytes(kaven::readPicture(path("copy.bmp")).image(), v5.image()));
  EXPECT_STREQ(kaven::version(), KAVEN_VERSION);
}

}  // namespace
