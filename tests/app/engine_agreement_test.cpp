// Whole runs with the reference and the fast engine on the same arguments:
// the console bytes, the exit status and every file written must be the same.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "support/bitmap_bytes.h"
#include "support/files.h"
#include "support/process.h"

namespace kaven {
namespace {

struct RunRecord {
  int status = 0;
  std::string out;
  std::string err;
  std::map<std::string, std::string> files;  // every file in the folder afterwards
};

// A picture with texture, a black corner (RSR 0 where a spray sees only black) and rows
// of padding (width 23 is not a multiple of 4).
std::string testImage() {
  return test::bitmapBytes(23, 17, [](int x, int y) {
    if (x < 4 && y < 3) {
      return test::Rgb{0, 0, 0};
    }
    const auto v = [&](int a, int b, int c) {
      return static_cast<std::uint8_t>((a * x + b * y + c * x * y) % 256);
    };
    return test::Rgb{v(37, 11, 3), v(5, 29, 7), v(13, 3, 1)};
  });
}

// 9 sprays of 30 points within 0.8 of the diagonal: many land outside.
// far: 40 sprays of 4 points within 3 diagonals, so that at small pps many
// sprays, and whole windows, hit nothing.
std::string testSprays(bool far = false) {
  std::mt19937 rng(far ? 12 : 11);
  std::uniform_real_distribution<double> offset(far ? -3.0 : -0.8, far ? 3.0 : 0.8);
  const int sprays = far ? 40 : 9;
  const int points = far ? 4 : 30;
  std::string text = std::to_string(sprays) + " " + std::to_string(points) + "\n";
  char number[40];
  for (int i = 0; i < sprays * points * 2; ++i) {
    std::snprintf(number, sizeof number, "%.17g ", offset(rng));
    text += number;
  }
  return text + "\n";
}

RunRecord runIn(const test::TempDir& dir, const std::vector<std::string>& args, Engine engine) {
  const std::filesystem::path before = std::filesystem::current_path();
  // Output names are built from the input names, so the run works in its folder.
  std::filesystem::current_path(dir.path());
  std::vector<const char*> argv{"kaven"};
  for (const std::string& a : args) {
    argv.push_back(a.c_str());
  }
  std::ostringstream out;
  std::ostringstream err;
  RunRecord record;
  record.status = runKaven(static_cast<int>(argv.size()), argv.data(), out, err, engine);
  std::filesystem::current_path(before);
  record.out = out.str();
  record.err = err.str();
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (entry.is_regular_file()) {
      record.files[std::filesystem::relative(entry.path(), dir.path()).string()] =
          test::readFile(entry.path());
    }
  }
  return record;
}

// Pictures of the other formats and depths, from the codecs' fixtures.
const char* const otherPictures[][2] = {
    {"image/tiff/rgb16-deflate-predictor-mm.tif", "in16.tif"},
    {"image/tiff/grey16-tiles-none.tif", "grey16.tif"},
    {"image/tiff/rgba8-unassociated-tiles.tif", "rgba.tif"},
    {"image/jpeg/metadata.jpg", "in.jpg"},
};

void prepareFolder(const test::TempDir& dir) {
  for (const auto& [from, to] : otherPictures) {
    std::filesystem::copy_file(test::dataPath(from), dir / to);
  }
  test::writeFile(dir / "in.bmp", testImage());
  test::writeFile(dir / "s.txt", testSprays());
  test::writeFile(dir / "far.txt", testSprays(true));
  std::filesystem::create_directory(dir / "sub");
  test::writeFile(dir / "sub" / "s.txt", testSprays());
}

TEST(EngineAgreement, BothEnginesGiveTheSameRunByteForByte) {
  const std::vector<std::vector<std::string>> cases = {
      {"-if", "in.bmp", "-sf", "s.txt", "-seed", "5"},
      {"-if", "in.bmp", "-sf", "s.txt", "-seed", "6", "-noRegulator"},
      {"-if", "in.bmp", "-sf", "s.txt", "-seed", "7", "-linearize"},
      {"-if", "in.bmp", "-sf", "s.txt", "-seed", "8", "-extend"},
      {"-if", "in.bmp", "-sf", "s.txt", "-seed", "9", "-linearize", "-extend", "-s", "3"},
      {"-if", "in.bmp", "-sf", "s.txt", "-seed", "10", "-spp", "100", "-pps", "1000", "-s", "128"},
      {"-if", "in.bmp", "-sf", "s.txt", "-seed", "11", "-spp", "8", "-pps", "0"},
      {"-if", "in.bmp", "-sf", "s.txt", "-seed", "12", "-spp", "0", "-extend"},
      {"-if", "in.bmp", "-sf", "s.txt", "-seed", "13", "-threads", "3", "-s", "1"},
      {"-if", "in.bmp", "-sf", "s.txt", "-seed", "14", "-threads", "256", "-noRegulator",
       "-linearize"},
      // A spray file in a folder: the outputs go beside the image all the same.
      {"-if", "in.bmp", "-sf", "sub/s.txt", "-seed", "15"},
      {"-if", "missing.bmp", "-sf", "s.txt"},
      // Small pps and far sprays over the black corner.
      {"-if", "in.bmp", "-sf", "far.txt", "-seed", "16", "-pps", "1"},
      {"-if", "in.bmp", "-sf", "far.txt", "-seed", "17", "-pps", "2", "-spp", "39", "-noRegulator"},
      {"-if", "in.bmp", "-sf", "far.txt", "-seed", "18", "-pps", "3", "-linearize", "-extend"},
      {"-if", "in.bmp", "-sf", "s.txt", "-seed", "19", "-pps", "2", "-spp", "9", "-threads", "4"},
      // Other formats and depths in, other formats out.
      {"-if", "in16.tif", "-sf", "s.txt", "-seed", "20"},
      {"-if", "in16.tif", "-sf", "s.txt", "-seed", "21", "-linearize"},
      {"-if", "in16.tif", "-sf", "s.txt", "-seed", "22", "-linearize", "-extend", "-of", "bmp"},
      {"-if", "in16.tif", "-sf", "far.txt", "-seed", "23", "-pps", "2", "-of", "jpg"},
      {"-if", "grey16.tif", "-sf", "s.txt", "-seed", "24", "-extend"},
      {"-if", "rgba.tif", "-sf", "s.txt", "-seed", "25", "-noRegulator", "-of", "tif"},
      {"-if", "in.jpg", "-sf", "s.txt", "-seed", "26", "-linearize", "-quality", "80"},
      {"-if", "in.bmp", "-sf", "s.txt", "-seed", "27", "-of", "tif", "-extend"},
  };
  for (const std::vector<std::string>& args : cases) {
    std::string line;
    for (const std::string& a : args) {
      line += a + " ";
    }
    SCOPED_TRACE(line);
    test::TempDir referenceDir;
    test::TempDir fastDir;
    prepareFolder(referenceDir);
    prepareFolder(fastDir);
    const RunRecord reference = runIn(referenceDir, args, Engine::reference);
    const RunRecord fast = runIn(fastDir, args, Engine::fast);
    EXPECT_EQ(fast.status, reference.status);
    EXPECT_EQ(fast.out, reference.out);
    EXPECT_EQ(fast.err, reference.err);
    // The inputs, and the three results after a complete run.
    const std::size_t inputs = 4 + std::size(otherPictures);
    EXPECT_EQ(reference.files.size(), reference.status == 0 ? inputs + 3 : inputs);
    EXPECT_EQ(fast.files.size(), reference.files.size());
    for (const auto& [name, bytes] : reference.files) {
      const auto it = fast.files.find(name);
      ASSERT_NE(it, fast.files.end()) << name;
      EXPECT_TRUE(it->second == bytes) << name << " differs";
    }
  }
}

}  // namespace
}  // namespace kaven
