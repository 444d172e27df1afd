// The whole run over every file of the BMP Suite. Each run gets a spray file
// whose points are all (0, 0): every spray hits the pixel itself alone, so
// with the regulator off the results follow from the input bytes by hand:
//   RSR   255 where the channel is non-zero, else 0 (a channel black over the
//         whole spray stays black)
//   ACE   127 everywhere
//   KAVEN (0.5 + 1) / 2 = 0.75 -> 191 where the channel is non-zero, else
//         (0.5 + 0) / 2 = 0.25 -> 63
// The input pixels come from an independent decoder (see tests/data/image/README.md).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/bitmap_bytes.h"
#include "support/files.h"
#include "support/process.h"

namespace kaven {
namespace {

// Names as TempDir::list gives them.
std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

constexpr int kWidth = 127;
constexpr int kHeight = 64;

const std::string kE4 =
    "\nERROR: could not load the image file. Check both the filename and the file itself.\n";

// The load error and, on the line after it, why: one line of its own.
void expectLoadError(const std::string& err) {
  ASSERT_TRUE(err.starts_with(kE4)) << err;
  ASSERT_TRUE(err.ends_with("\n\n")) << err;
  const std::string reason = err.substr(kE4.size(), err.size() - kE4.size() - 2);
  EXPECT_FALSE(reason.empty());
  EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
}

// The suite's 24-bit image as the decoder gives it, indexed in file row order.
class Reference {
 public:
  Reference() {
    const std::string ppm = test::readFile(test::dataPath("image/bmpsuite-rgb24-reference.ppm"));
    const std::string header = "P6\n127 64\n255\n";
    ok_ = ppm.size() == header.size() + kWidth * kHeight * 3 && ppm.rfind(header, 0) == 0;
    if (ok_)
      pixels_ = ppm.substr(header.size());
  }
  bool ok() const { return ok_; }
  // The decoder lists the top row first; a bottom-up file stores it last.
  test::Rgb at(int x, int y) const {
    const std::size_t i = (static_cast<std::size_t>(kHeight - 1 - y) * kWidth + x) * 3;
    return {static_cast<std::uint8_t>(pixels_[i]), static_cast<std::uint8_t>(pixels_[i + 1]),
            static_cast<std::uint8_t>(pixels_[i + 2])};
  }

 private:
  bool ok_ = false;
  std::string pixels_;
};

// Every output has the standard layout and the input's dimensions and
// resolution (2835 pixels per metre in all five files), with no colour table.
std::string expectedOutput(const Reference& ref, std::uint8_t (*perChannel)(std::uint8_t)) {
  return test::bitmapBytes(kWidth, kHeight, [&](int x, int y) {
    const test::Rgb p = ref.at(x, y);
    return test::Rgb{perChannel(p[0]), perChannel(p[1]), perChannel(p[2])};
  });
}

TEST(BmpSuiteRunTest, TwentyFourBitFilesGiveTheDerivedResultsAndAllOthersEndWithE4) {
  const Reference ref;
  ASSERT_TRUE(ref.ok());
  const std::string kaven =
      expectedOutput(ref, [](std::uint8_t b) -> std::uint8_t { return b ? 191 : 63; });
  const std::string ace = expectedOutput(ref, [](std::uint8_t) -> std::uint8_t { return 127; });
  const std::string rsr =
      expectedOutput(ref, [](std::uint8_t b) -> std::uint8_t { return b ? 255 : 0; });
  // The image must exercise both branches of the derivation.
  ASSERT_NE(kaven.find('\x3F', 54), std::string::npos);
  ASSERT_NE(rsr.find('\xFF', 54), std::string::npos);

  const std::set<std::string> loadable = {"g/rgb24.bmp", "g/rgb24pal.bmp", "q/rgb24largepal.bmp",
                                          "q/rgb24lprof.bmp", "q/rgb24prof.bmp"};
  const std::string sprays = "s.txt";
  const std::string report =
      "\n\nLoaded Spray File: s.txt\n\nSlope: 64\n\nThreshold: 0.0078125"
      "\n\nspp (Sprays Per Pixel): 2\n\nPPS (Pixels Per Spray): 1\n\nLoading the image file\n";
  int files = 0;
  int completed = 0;
  for (const char* folder : {"g", "q", "b", "x"}) {
    for (const auto& entry :
         std::filesystem::directory_iterator(test::dataPath("bmpsuite/") + folder)) {
      const std::string image = entry.path().filename().string();
      const std::string name = std::string(folder) + "/" + image;
      SCOPED_TRACE(name);
      ++files;
      test::TempDir dir;
      std::filesystem::copy_file(entry.path(), dir / image);
      test::writeFile(dir / sprays, "2 1\n0 0\n0 0\n");
      const auto r = test::runProcess(
          KAVEN_BINARY, {"-if", image, "-sf", sprays, "-noRegulator", "-seed", "5"}, dir.path());
      const std::string stem = image + "_" + sprays;
      const std::string kavenName = stem + "_KAVEN__s_64_spp_2_pps_1_reg_OFF.bmp";
      const std::string aceName = stem + "_ACE__s_64_spp_2_pps_1.bmp";
      const std::string rsrName = stem + "_RSR__spp_2_pps_1.bmp";
      if (loadable.count(name) != 0) {
        ++completed;
        EXPECT_EQ(r.exitStatus, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out.find("\nLoaded Bitmap: " + image), std::string::npos);
        EXPECT_TRUE(r.out.ends_with("\nExiting successfully\n\n")) << r.out;
        EXPECT_EQ(dir.list(), sorted({image, aceName, kavenName, rsrName, sprays}));
        // Whatever the input's layout, the outputs are the same bytes.
        EXPECT_TRUE(test::readFile(dir / kavenName) == kaven);
        EXPECT_TRUE(test::readFile(dir / aceName) == ace);
        EXPECT_TRUE(test::readFile(dir / rsrName) == rsr);
      } else {
        EXPECT_EQ(r.exitStatus, 1);
        EXPECT_EQ(r.out, report);
        expectLoadError(r.err);
        EXPECT_EQ(dir.list(), sorted({image, sprays}));
      }
    }
  }
  EXPECT_EQ(completed, 5);
  // A few causes the suite is made to show, as the user reads them.
  const std::pair<const char*, const char*> reasons[] = {
      {"g/pal8.bmp", "8 bits per pixel; only 24-bit bitmaps are read"},
      {"g/rgb32.bmp", "32 bits per pixel; only 24-bit bitmaps are read"},
      {"q/rgb24rle24.bmp", "JPEG (or OS/2 RLE24) compression; only uncompressed bitmaps are read"},
      {"b/shortfile.bmp", "1 bit per pixel; only 24-bit bitmaps are read"},
      {"q/rgb24png.bmp", "PNG-compressed pixel data; only uncompressed bitmaps are read"},
      {"g/pal8os2.bmp", "8 bits per pixel; only 24-bit bitmaps are read"},
  };
  for (const auto& [file, reason] : reasons) {
    SCOPED_TRACE(file);
    test::TempDir dir;
    test::writeFile(dir / "s.txt", "2 1\n0 0\n0 0\n");
    const auto r = test::runProcess(
        KAVEN_BINARY, {"-if", test::dataPath("bmpsuite/") + file, "-sf", "s.txt"}, dir.path());
    EXPECT_EQ(r.err, kE4 + reason + "\n\n");
  }
  EXPECT_EQ(files, 27 + 42 + 20 + 1);
}

}  // namespace
}  // namespace kaven
