// Ordinary mistakes on the command line, through the binary: each is said,
// with its status, instead of being turned into pictures.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "image/export.h"
#include "image/picture.h"
#include "support/bitmap_bytes.h"
#include "support/files.h"
#include "support/process.h"

namespace kaven {
namespace {

namespace fs = std::filesystem;

// Every channel differs from pixel to pixel and none is 0 or 255, so a copy
// cannot pass for any correction.
test::Rgb pixelOf(int x, int y) {
  return {static_cast<std::uint8_t>(20 + 40 * x + 7 * y),
          static_cast<std::uint8_t>(200 - 30 * x - y), static_cast<std::uint8_t>(90 + 11 * y + x)};
}

const std::string kCentreSprays = "2 1\n0 0\n0 0\n";

std::string warning(const std::string& what) {
  return "\nWARNING: " + what + ": the three outputs are copies of the picture.\n";
}

Picture loaded(const fs::path& path) {
  Picture picture;
  std::string reason;
  EXPECT_TRUE(loadPicture(path.string(), picture, reason)) << path << ": " << reason;
  return picture;
}

template <typename T, std::size_t Channels>
std::vector<T> valuesOf(const Plane<T, Channels>& plane) {
  return {plane.values().begin(), plane.values().end()};
}

class MistakesTest : public testing::Test {
 protected:
  void SetUp() override {
    input_ = test::bitmapBytes(3, 2, pixelOf);
    test::writeFile(dir_ / "in.bmp", input_);
    test::writeFile(dir_ / "s.txt", kCentreSprays);
  }

  test::ProcessResult run(const std::vector<std::string>& args) {
    return test::runProcess(KAVEN_BINARY, args, dir_.path());
  }

  test::TempDir dir_;
  std::string input_;
};

// A window of no sprays, or of sprays of no points, sees nothing of any
// pixel: the run goes on as ever (report, names, progress, exit 0), one line
// on standard error says so, and every output is the picture, byte for byte.
TEST_F(MistakesTest, AWindowThatSeesNothingGivesCopiesAndSaysSo) {
  test::writeFile(dir_ / "none.txt", "0 7\n");
  test::writeFile(dir_ / "empty.txt", "4 0\n");
  const std::string noSprays = "-spp reads as 0, so no spray looks at any pixel";
  const std::string noPoints = "-pps reads as 0, so the sprays look at no point";
  const struct {
    std::string sprays;
    std::vector<std::string> options;
    unsigned spp, pps;
    std::string kaven, ace, rsr;  // the names after the picture's and the spray file's
    std::string warning;
  } cases[] = {
      {"s.txt",
       {"-spp", "0"},
       0,
       1,
       "_s.txt_KAVEN__s_64_spp_0_pps_1_reg_ON.bmp",
       "_s.txt_ACE__s_64_spp_0_pps_1.bmp",
       "_s.txt_RSR__spp_0_pps_1.bmp",
       noSprays},
      // The traditional number conversion reads text as 0.
      {"s.txt",
       {"-spp", "abc"},
       0,
       1,
       "_s.txt_KAVEN__s_64_spp_0_pps_1_reg_ON.bmp",
       "_s.txt_ACE__s_64_spp_0_pps_1.bmp",
       "_s.txt_RSR__spp_0_pps_1.bmp",
       noSprays},
      {"s.txt",
       {"-pps", "0"},
       2,
       0,
       "_s.txt_KAVEN__s_64_spp_2_pps_0_reg_ON.bmp",
       "_s.txt_ACE__s_64_spp_2_pps_0.bmp",
       "_s.txt_RSR__spp_2_pps_0.bmp",
       noPoints},
      {"s.txt",
       {"-pps", "x", "-spp", ""},
       0,
       0,
       "_s.txt_KAVEN__s_64_spp_0_pps_0_reg_ON.bmp",
       "_s.txt_ACE__s_64_spp_0_pps_0.bmp",
       "_s.txt_RSR__spp_0_pps_0.bmp",
       noSprays},
      // Neither gamma nor the stretch touches a copy; the names say what was asked.
      {"s.txt",
       {"-spp", "0", "-linearize", "-extend", "-noRegulator"},
       0,
       1,
       "_s.txt_KAVEN__s_64_spp_0_pps_1_reg_OFF_lin_ext.bmp",
       "_s.txt_ACE__s_64_spp_0_pps_1_lin.bmp",
       "_s.txt_RSR__spp_0_pps_1_lin.bmp",
       noSprays},
      // A spray file of no sprays caps spp to 0, whatever was asked.
      {"none.txt",
       {"-spp", "-1"},
       0,
       7,
       "_none.txt_KAVEN__s_64_spp_0_pps_7_reg_ON.bmp",
       "_none.txt_ACE__s_64_spp_0_pps_7.bmp",
       "_none.txt_RSR__spp_0_pps_7.bmp",
       "the spray file none.txt holds no sprays, so spp is 0"},
      {"empty.txt",
       {},
       4,
       0,
       "_empty.txt_KAVEN__s_64_spp_4_pps_0_reg_ON.bmp",
       "_empty.txt_ACE__s_64_spp_4_pps_0.bmp",
       "_empty.txt_RSR__spp_4_pps_0.bmp",
       "the sprays of empty.txt hold no points, so pps is 0"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-if", "in.bmp", "-sf", c.sprays};
    args.insert(args.end(), c.options.begin(), c.options.end());
    std::string line;
    for (const std::string& a : args) {
      line += a + " ";
    }
    SCOPED_TRACE(line);
    const auto r = run(args);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.err, warning(c.warning));
    EXPECT_EQ(r.out,
              "\n\nLoaded Spray File: " + c.sprays +
                  "\n\nSlope: 64\n\nThreshold: 0.0078125"
                  "\n\nspp (Sprays Per Pixel): " +
                  std::to_string(c.spp) + "\n\nPPS (Pixels Per Spray): " + std::to_string(c.pps) +
                  "\n\nLoading the image file\n"
                  "\nLoaded Bitmap: in.bmp"
                  "\n\nProcessing (percentage is approximated):\n"
                  "00%."
                  "\nWriting output file: in.bmp" +
                  c.kaven + "\n\nWriting output file: in.bmp" + c.ace +
                  "\n\nWriting output file: in.bmp" + c.rsr + "\n\nExiting successfully\n\n");
    for (const std::string* name : {&c.kaven, &c.ace, &c.rsr}) {
      EXPECT_EQ(test::readFile(dir_ / ("in.bmp" + *name)), input_) << *name;
      fs::remove(dir_ / ("in.bmp" + *name));
    }
  }
  EXPECT_EQ(dir_.list(), (std::vector<std::string>{"empty.txt", "in.bmp", "none.txt", "s.txt"}));
}

// A value the newer options cannot take stops the run before any file is
// opened, with exit status 1; the traditional options keep their atoi reading.
TEST_F(MistakesTest, ValuesTheNewerOptionsCannotTakeStopTheRunAtOnce) {
  const std::string number = "needs a whole number from ";
  const struct {
    std::vector<std::string> options;
    std::string err;
  } cases[] = {
      {{"-quality", "abc"}, "-quality " + number + "1 to 100, not \"abc\""},
      {{"-quality", "0"}, "-quality " + number + "1 to 100, not \"0\""},
      {{"-quality", "101"}, "-quality " + number + "1 to 100, not \"101\""},
      {{"-threads", "3x"}, "-threads " + number + "0 to 256, not \"3x\""},
      {{"-threads", "-1"}, "-threads " + number + "0 to 256, not \"-1\""},
      {{"-seed", "-1x"}, "-seed " + number + "0 to 4294967295, not \"-1x\""},
      {{"-seed", "4294967296"}, "-seed " + number + "0 to 4294967295, not \"4294967296\""},
      {{"-outdir", ""}, "-outdir needs the name of a folder, not \"\""},
      {{"-of", "gif"},
       "-of needs bmp, png, jpg (or jpeg) or tif (or tiff), in any case, not \"gif\""},
      // The first mistake is the one told.
      {{"-of", "png", "-quality", "high", "-threads", "many"},
       "-quality " + number + "1 to 100, not \"high\""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-if", "in.bmp", "-sf", "s.txt", "-seed", "1"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    SCOPED_TRACE(c.err);
    const auto r = run(args);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "\nERROR: " + c.err + ".\n\n");
    EXPECT_EQ(dir_.list(), (std::vector<std::string>{"in.bmp", "s.txt"}));
  }
  // The largest value of each is taken, and -of takes a format's other names.
  const auto r = run({"-if", "in.bmp", "-sf", "s.txt", "-seed", "4294967295", "-threads", "256",
                      "-quality", "100", "-of", "JPEG"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(dir_.list().size(), 5u);
}

// Copies keep what the picture is in every format: its samples at its own
// depth where the format holds it (quantised as a 16-bit result would be
// where it does not), grey and alpha.
TEST_F(MistakesTest, CopiesKeepTheSamplesDepthGreyAndAlpha) {
  const struct {
    const char* fixture;
    const char* format;
    unsigned bits;
  } cases[] = {
      {"image/tiff/rgb16-deflate-predictor-mm.tif", "tif", 16},
      {"image/tiff/rgb16-deflate-predictor-mm.tif", "png", 16},
      {"image/tiff/rgb16-deflate-predictor-mm.tif", "bmp", 8},
      {"image/tiff/grey16-tiles-none.tif", "png", 16},
      {"image/tiff/rgba8-unassociated-tiles.tif", "png", 8},
      {"image/png/chelsea-7x5.png", "tif", 8},
      // Colours stored scaled by alpha: read straight, and stored scaled
      // again where the output is a TIFF, which gives them back exactly.
      {"image/tiff/rgba8-associated-pillow.tif", "tif", 8},
      {"image/tiff/rgba8-associated-pillow.tif", "png", 8},
      {"image/tiff/rgba16-associated-planes-mm.tif", "tif", 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " -of " + c.format);
    const Picture input = loaded(test::dataPath(c.fixture));
    const fs::path out = dir_ / "out";
    fs::create_directories(out);
    const auto r = run({"-if", test::dataPath(c.fixture), "-sf", "s.txt", "-pps", "0", "-of",
                        c.format, "-outdir", out.string(), "-linearize"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.err, warning("-pps reads as 0, so the sprays look at no point"));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(out)) {
      names.push_back(entry.path().filename().string());
    }
    ASSERT_EQ(names.size(), 3u);
    for (const std::string& name : names) {
      SCOPED_TRACE(name);
      const Picture copy = loaded(out / name);
      EXPECT_EQ(copy.bitsPerSample, c.bits);
      EXPECT_EQ(copy.grey, input.grey);
      EXPECT_EQ(valuesOf(copy.alpha), valuesOf(input.alpha));
      EXPECT_EQ(copy.alphaPremultiplied,
                input.alphaPremultiplied && std::string(c.format) == "tif");
      if (c.bits == 16) {
        EXPECT_EQ(valuesOf(copy.words), valuesOf(input.words));
      } else if (input.bitsPerSample == 16) {
        std::vector<std::uint8_t> expected;
        for (const std::uint16_t w : input.words.values()) {
          expected.push_back(quantise(w / 65535.0));
        }
        EXPECT_EQ(valuesOf(copy.bytes), expected);
      } else {
        EXPECT_EQ(valuesOf(copy.bytes), valuesOf(input.bytes));
      }
    }
    fs::remove_all(out);
  }
}

}  // namespace
}  // namespace kaven
