// End-to-end runs of the kaven binary in a folder of their own.
//
// Most cases use a spray file whose every point is (0, 0): each spray then hits
// the pixel itself and nothing else, so every result follows by hand:
//   RSR   = P / P = 1                      -> byte 255 (0 where P = 0)
//   ACE   = aceSaturation(0) = 0.5         -> byte 127
//   KAVEN = (0.5 + 1) / 2 = 0.75 without the regulator -> byte 191; with it the
//           one-hit deviation is 0, the weight pow(0, ratio) = 0 and KAVEN = P.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/bitmap_bytes.h"
#include "support/process.h"

namespace kaven {
namespace {

using test::Rgb;

constexpr int W = 3;
constexpr int H = 2;

// Every channel varies across the image, so the deviation ratio is above 0.
Rgb samplePixel(int x, int y) {
  // With x up to 2 and y up to 1, red runs from 10 to 97, green from 139 to 200 and blue from 90
  // to 103, so no cast wraps.
  return {static_cast<std::uint8_t>(10 + 40 * x + 7 * y),
          static_cast<std::uint8_t>(200 - 30 * x - y), static_cast<std::uint8_t>(90 + 11 * y + x)};
}

// Two sprays of one point each; these counts appear as spp 2 and pps 1 in the reports and output
// names when no option sets them.
const std::string centreSprays = "2 1\n0 0\n0 0\n";

// The expected output: the input's headers, with the bytes of each pixel's
// channels mapped by f(red/green/blue index, input byte).
template <typename F>
std::string mapped(const std::string& input, int w, int h, F f) {
  // Starting from a copy keeps the headers and the padding bytes after each row, which the loops
  // below never touch.
  std::string out = input;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // A bitmap stores a pixel as blue, green, red, so channel c sits at offset 2 - c: red (0) is
      // the third byte and blue (2) the first.
      const std::size_t at = test::pixelOffset(w, x, y);
      for (int c = 0; c < 3; ++c) {
        const auto byte = static_cast<std::uint8_t>(input[at + 2 - c]);
        out[at + 2 - c] = static_cast<char>(f(c, byte));
      }
    }
  }
  return out;
}

// The threshold is passed as the text expected, since its printed form may be rounded, and the
// counts as they stand after capping to the spray file. Callers append what a run prints next, or
// test the result as a prefix.
std::string reportFor(const std::string& sprayFile, int slope, const std::string& threshold,
                      unsigned spp, unsigned pps) {
  return "\n\nLoaded Spray File: " + sprayFile + "\n\nSlope: " + std::to_string(slope) +
         "\n\nThreshold: " + threshold + "\n\nspp (Sprays Per Pixel): " + std::to_string(spp) +
         "\n\nPPS (Pixels Per Spray): " + std::to_string(pps);
}

// GoogleTest builds a new fixture for each test, so each begins with a fresh in.bmp and s.txt.
// Expected images derive from input_, so a test that replaces in.bmp and compares against input_
// has to change both.
class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    input_ = test::bitmapBytes(W, H, samplePixel);
    test::writeFile(dir_ / "in.bmp", input_);
    test::writeFile(dir_ / "s.txt", centreSprays);
  }

  test::ProcessResult run(const std::vector<std::string>& args) {
    return test::runProcess(KAVEN_BINARY, args, dir_.path());
  }

  std::string output(const std::string& name) { return test::readFile(dir_ / name); }

  // Directory iteration has no fixed order, so the names are sorted; a list compared with them
  // must be in byte order too: "s.txt" comes before "sets" because '.' is below 'e'. Subfolders
  // are listed by name and not entered.
  std::vector<std::string> filesInDir() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  test::TempDir dir_;
  std::string input_;
};

// Both sprays are the same point, so the seed cannot alter the bytes. Standard output is compared
// as one string, which fixes the order of the exports: KAVEN, ACE, RSR. The image has two rows,
// hence "00%.": a label for the first and a dot for the second.
TEST_F(RunTest, DefaultRunPrintsEverythingAndWritesThreeResults) {
  const auto r = run({"-if", "in.bmp", "-sf", "s.txt", "-seed", "1"});
  const std::string kaven = "in.bmp_s.txt_KAVEN__s_64_spp_2_pps_1_reg_ON.bmp";
  const std::string ace = "in.bmp_s.txt_ACE__s_64_spp_2_pps_1.bmp";
  const std::string rsr = "in.bmp_s.txt_RSR__spp_2_pps_1.bmp";
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, reportFor("s.txt", 64, "0.0078125", 2, 1) +
                       "\n\nLoading the image file\n"
                       "\nLoaded Bitmap: in.bmp"
                       "\n\nProcessing (percentage is approximated):\n"
                       "00%."
                       "\nWriting output file: " +
                       kaven +
                       "\n"
                       "\nWriting output file: " +
                       ace +
                       "\n"
                       "\nWriting output file: " +
                       rsr +
                       "\n"
                       "\nExiting successfully\n\n");
  EXPECT_EQ(output(kaven), input_);
  EXPECT_EQ(output(ace), mapped(input_, W, H, [](int, int) { return 127; }));
  EXPECT_EQ(output(rsr), mapped(input_, W, H, [](int, int) { return 255; }));
}

TEST_F(RunTest, OptionsChangeTheResultsAsDerived) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string kavenFile;
    std::function<int(int, int)> kaven;
    std::string aceFile;
    int aceByte;
  };
  // Extremes of each channel of the sample image, for the stretch.
  auto channelRange = [](int c) {
    int lo = 255, hi = 0;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        lo = std::min<int>(lo, samplePixel(x, y)[c]);
        hi = std::max<int>(hi, samplePixel(x, y)[c]);
      }
    return std::pair{lo / 255.0, hi / 255.0};
  };
  const Case cases[] = {
      {"no regulator",
       {"-noRegulator"},
       "in.bmp_s.txt_KAVEN__s_64_spp_2_pps_1_reg_OFF.bmp",
       [](int, int) { return 191; },
       "in.bmp_s.txt_ACE__s_64_spp_2_pps_1.bmp",
       127},
      {"linearize",
       {"-linearize"},
       "in.bmp_s.txt_KAVEN__s_64_spp_2_pps_1_reg_ON_lin.bmp",
       [](int, int b) {
         // The regulator leaves KAVEN at the linear input, which is encoded again on output. The
         // two powers may not cancel exactly and floor could then drop a byte by one, so the
         // expectation repeats the arithmetic instead of returning b. ACE's 0.5 is encoded as
         // well: 0.5^(1/2.2) = 0.7297, times 255 is 186.08, hence 186.
         return static_cast<int>(
             std::floor(std::pow(std::pow(b / 255.0, 2.2), 0.45454545454545453) * 255.0));
       },
       "in.bmp_s.txt_ACE__s_64_spp_2_pps_1_lin.bmp",
       186},
      {"extend",
       {"-extend"},
       "in.bmp_s.txt_KAVEN__s_64_spp_2_pps_1_reg_ON_ext.bmp",
       [&](int c, int b) {
         // For red, lo and hi stand for bytes 10 and 97, so byte 50 becomes 40 / 87 = 0.4598 and
         // then floor(117.24) = 117. The factor is the reciprocal of the range, because a direct
         // division could differ in the last bit and floor might turn that into another byte. The
         // stretch leaves ACE at 127.
         const auto [lo, hi] = channelRange(c);
         const double v = std::clamp((b / 255.0 - lo) * (1.0 / (hi - lo)), 0.0, 1.0);
         return static_cast<int>(std::floor(v * 255.0));
       },
       "in.bmp_s.txt_ACE__s_64_spp_2_pps_1.bmp",
       127},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No seed is given: the sprays are alike, so whichever are drawn the bytes are the same.
    std::vector<std::string> args = {"-if", "in.bmp", "-sf", "s.txt"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const auto r = run(args);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(output(c.kavenFile), mapped(input_, W, H, c.kaven));
    EXPECT_EQ(output(c.aceFile), mapped(input_, W, H, [&](int, int) { return c.aceByte; }));
  }
}

TEST_F(RunTest, BlackChannelStaysBlackInRsr) {
  // Red is 0 everywhere but varies nowhere else: every spray sees only black
  // there, so RSR is 0 and KAVEN (0.5 + 0) / 2 = 0.25 -> byte 63.
  input_ = test::bitmapBytes(W, H, [](int x, int y) {
    return Rgb{0, static_cast<std::uint8_t>(30 + x), static_cast<std::uint8_t>(60 + y)};
  });
  test::writeFile(dir_ / "in.bmp", input_);
  // With the regulator on, KAVEN would equal the input, 0 in red, and the 63 that comes from
  // averaging ACE with RSR could not be seen.
  const auto r = run({"-if", "in.bmp", "-sf", "s.txt", "-noRegulator"});
  ASSERT_EQ(r.exitStatus, 0);
  EXPECT_EQ(output("in.bmp_s.txt_RSR__spp_2_pps_1.bmp"),
            mapped(input_, W, H, [](int c, int) { return c == 0 ? 0 : 255; }));
  EXPECT_EQ(output("in.bmp_s.txt_KAVEN__s_64_spp_2_pps_1_reg_OFF.bmp"),
            mapped(input_, W, H, [](int c, int) { return c == 0 ? 63 : 191; }));
}

TEST_F(RunTest, CountsAreCappedToTheSprayFile) {
  test::writeFile(dir_ / "five.txt",
                  "5 3\n"
                  "0 0 0 0 0 0\n0 0 0 0 0 0\n0 0 0 0 0 0\n0 0 0 0 0 0\n0 0 0 0 0 0\n");
  struct Case {
    std::vector<std::string> options;
    unsigned spp, pps;
  };
  // A count that is not given takes the file's own, as pps does in the first case. Asking for 20
  // sprays gives 5, and -1 also ends at the cap instead of failing; counts equal to the file's or
  // below it are kept.
  const Case cases[] = {
      {{"-spp", "20"}, 5, 3},
      {{"-spp", "-1", "-pps", "-1"}, 5, 3},
      {{"-spp", "5", "-pps", "3"}, 5, 3},
      {{"-spp", "2", "-pps", "2"}, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spp);
    std::vector<std::string> args = {"-if", "in.bmp", "-sf", "five.txt"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const auto r = run(args);
    EXPECT_EQ(r.exitStatus, 0);
    // rfind with position 0 can match only at the start, so this tests that the output begins with
    // the report.
    EXPECT_EQ(r.out.rfind(reportFor("five.txt", 64, "0.0078125", c.spp, c.pps), 0), 0u) << r.out;
    const std::string counts = "_spp_" + std::to_string(c.spp) + "_pps_" + std::to_string(c.pps);
    EXPECT_TRUE(std::filesystem::exists(dir_ / ("in.bmp_five.txt_RSR_" + counts + ".bmp")));
  }
}

// 1 / (2 x 3) = 0.1666... is printed with six significant digits as 0.166667; the 0.0078125 of
// slope 64 has only five, so it appears in full.
TEST_F(RunTest, ThresholdIsReportedAsPrintfG) {
  const auto r = run({"-if", "in.bmp", "-sf", "s.txt", "-s", "3"});
  EXPECT_EQ(r.out.rfind(reportFor("s.txt", 3, "0.166667", 2, 1), 0), 0u) << r.out;
}

TEST_F(RunTest, ProgressLineFollowsTheHeight) {
  auto dots = [](int n) { return std::string(static_cast<std::size_t>(n), '.'); };
  std::string hundred;
  for (int t = 0; t < 10; ++t)
    hundred += std::to_string(t) + "0%" + dots(9);
  // Labels come every height / 10 rows, in whole division, and the rows between print a dot.
  // Height 25 gives a step of 2, so rows 0 to 24 hold 13 labels and the line runs on to 120%.
  // Height 105 gives a step of 10, with an eleventh label at row 100 and four dots after it. Below
  // 10 the division gives 0: only the first row has a label, and the other six of height 7 are
  // dots.
  const std::pair<int, std::string> cases[] = {
      {10, "00%10%20%30%40%50%60%70%80%90%"},
      {25, "00%.10%.20%.30%.40%.50%.60%.70%.80%.90%.100%.110%.120%"},
      {100, hundred},
      {105, hundred + "100%" + dots(4)},
      {1, "00%"},
      {7, "00%......"},
  };
  for (const auto& [height, line] : cases) {
    SCOPED_TRACE(height);
    test::writeFile(dir_ / "tall.bmp", test::bitmapBytes(1, height, [](int, int y) {
                      return Rgb{static_cast<std::uint8_t>(y), 100, 200};
                    }));
    const auto r = run({"-if", "tall.bmp", "-sf", "s.txt", "-seed", "3"});
    ASSERT_EQ(r.exitStatus, 0);
    const std::string banner = "\n\nProcessing (percentage is approximated):\n";
    // The progress line has no line break of its own; the break that opens the first export
    // message ends it, so the text between the two markers is exactly the line.
    const std::size_t start = r.out.find(banner) + banner.size();
    const std::size_t end = r.out.find("\nWriting output file: ");
    EXPECT_EQ(r.out.substr(start, end - start), line);
  }
}

// The cases follow the order of the checks: the spray file's name, the image's name, reading the
// spray file, reading the image. Standard output shows how far a run came: it is empty while a
// name is wanting, and holds the report once the spray file has loaded.
TEST_F(RunTest, FatalErrorsStopTheRunBeforeAnyOutput) {
  const std::string e1 = "\nERROR: missing the spray file name parameter. Set with \"-sf\".\n\n";
  const std::string e2 = "\nERROR: missing the image file name parameter. Set with \"-if\".\n\n";
  const std::string e3 =
      "\nERROR: could not load the spray file. Check both the filename and the file itself.\n";
  const std::string e4 =
      "\nERROR: could not load the image file. Check both the filename and the file itself.\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    std::string err;
  };
  // The last case allows one pixel less than the image has, 5 against 3 x 2 = 6, so it fails right
  // at the limit.
  const Case cases[] = {
      {"no names", {"-spp", "3"}, "", e1},
      {"no image name; spray file never opened", {"-sf", "missing.txt"}, "", e2},
      {"empty image name", {"-sf", "s.txt", "-if", ""}, "", e2},
      {"unreadable spray file",
       {"-sf", "missing.txt", "-if", "in.bmp"},
       "Error in opening the Spray File!\n",
       e3 + "cannot open the file: No such file or directory\n\n"},
      {"a word among the spray file's numbers",
       {"-sf", "bad.txt", "-if", "in.bmp"},
       "Error parsing Spray File: couldn't read the 0-ith y coordinate of spray 1!\n",
       e3 + "line 3: 'abc' is not a number\n\n"},
      {"missing image",
       {"-sf", "s.txt", "-if", "missing.bmp"},
       reportFor("s.txt", 64, "0.0078125", 2, 1) + "\n\nLoading the image file\n",
       e4 + "cannot open the file: No such file or directory\n\n"},
      {"not a bitmap",
       {"-sf", "s.txt", "-if", "s.txt"},
       reportFor("s.txt", 64, "0.0078125", 2, 1) + "\n\nLoading the image file\n",
       e4 + "not a picture kaven reads: not a BMP, PNG, JPEG or TIFF file\n\n"},
      {"a picture of more pixels than -maxpixels",
       {"-sf", "s.txt", "-if", "in.bmp", "-maxpixels", std::to_string(W * H - 1)},
       reportFor("s.txt", 64, "0.0078125", 2, 1) + "\n\nLoading the image file\n",
       e4 + std::to_string(W) + " x " + std::to_string(H) + " pixels; at most " +
           std::to_string(W * H - 1) + " pixels are read\n\n"},
  };
  test::writeFile(dir_ / "bad.txt", "2 1\n0 0\n0 abc\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run(c.args);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(filesInDir(), (std::vector<std::string>{"bad.txt", "in.bmp", "s.txt"}));
  }
}

TEST_F(RunTest, UsageAndUnknownOptions) {
  auto r = run({});
  EXPECT_EQ(r.exitStatus, 0);
  // Counting line breaks pins the length of the help without repeating its text; adding a line to
  // the help means changing this number.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 38);
  EXPECT_EQ(r.out.substr(0, 15), "\nKAVEN Syntax:\n");
  EXPECT_EQ(r.err, "");
  r = run({"-if", "in.bmp", "-lll", "4"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, "\nUnknown parameter: -lll");
  EXPECT_EQ(filesInDir(), (std::vector<std::string>{"in.bmp", "s.txt"}));
}

// The spray file may live in any folder: the outputs go beside the image, or
// into the output folder under the image's own name.
TEST_F(RunTest, OutputsGoBesideTheImageOrIntoTheOutputFolder) {
  std::filesystem::create_directories(dir_ / "sets");
  std::filesystem::create_directories(dir_ / "photos");
  std::filesystem::create_directories(dir_ / "out");
  test::writeFile(dir_ / "sets" / "s.txt", centreSprays);
  test::writeFile(dir_ / "photos" / "a.bmp", input_);
  const std::string absoluteSprays = (dir_ / "sets" / "s.txt").string();
  const std::string tags[] = {"_KAVEN__s_64_spp_2_pps_1_reg_ON.bmp", "_ACE__s_64_spp_2_pps_1.bmp",
                              "_RSR__spp_2_pps_1.bmp"};
  const struct {
    const char* why;
    std::vector<std::string> args;
    std::string stem;  // every output is stem + tag, relative to the run's folder
  } cases[] = {
      {"spray file in a subfolder", {"-if", "in.bmp", "-sf", "sets/s.txt"}, "in.bmp_s.txt"},
      {"spray file by absolute path", {"-if", "in.bmp", "-sf", absoluteSprays}, "in.bmp_s.txt"},
      {"image in a subfolder", {"-if", "photos/a.bmp", "-sf", "./s.txt"}, "photos/a.bmp_s.txt"},
      {"output folder",
       {"-if", "photos/a.bmp", "-sf", "s.txt", "-outdir", "out"},
       "out/a.bmp_s.txt"},
      {"output folder with a final slash",
       {"-if", "photos/a.bmp", "-sf", "s.txt", "-outdir", "out/"},
       "out/a.bmp_s.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto r = run(c.args);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const std::string& tag : tags) {
      EXPECT_TRUE(std::filesystem::is_regular_file(dir_ / (c.stem + tag))) << c.stem + tag;
      EXPECT_NE(r.out.find("\nWriting output file: " + c.stem + tag + "\n"), std::string::npos);
      // The first two cases share a stem, so a leftover output would let the second pass without
      // writing anything. Removing it also leaves the final listing with nothing but the inputs
      // and folders.
      std::filesystem::remove(dir_ / (c.stem + tag));
    }
  }
  EXPECT_EQ(filesInDir(), (std::vector<std::string>{"in.bmp", "out", "photos", "s.txt", "sets"}));
}

// An output that cannot be created fails the run before the filter starts,
// naming the first such output in the order of the exports and why; nothing
// is written and no temporary is left.
TEST_F(RunTest, AnOutputThatCannotBeWrittenFailsBeforeFiltering) {
  const std::string kaven = "in.bmp_s.txt_KAVEN__s_64_spp_2_pps_1_reg_ON.bmp";
  const std::string ace = "in.bmp_s.txt_ACE__s_64_spp_2_pps_1.bmp";
  // The text stops at the loaded image, with no progress banner, which shows that the filter has
  // not started.
  const std::string before = reportFor("s.txt", 64, "0.0078125", 2, 1) +
                             "\n\nLoading the image file\n\nLoaded Bitmap: in.bmp";
  const struct {
    const char* why;
    std::vector<std::string> extra;
    std::string folderToMake;  // a folder where an output would go
    std::string err;
  } cases[] = {
      {"missing output folder",
       {"-outdir", "missing"},
       "",
       "\nERROR: cannot write the output file missing/" + kaven +
           ": No such file or directory\n\n"},
      {"the KAVEN output is a folder",
       {},
       kaven,
       "\nERROR: cannot write the output file " + kaven + ": is a directory\n\n"},
      {"the ACE output is a folder",
       {},
       ace,
       "\nERROR: cannot write the output file " + ace + ": is a directory\n\n"},
      {"the output folder is a file",
       {"-outdir", "s.txt"},
       "",
       "\nERROR: cannot write the output file s.txt/" + kaven + ": Not a directory\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<std::string> args = {"-if", "in.bmp", "-sf", "s.txt", "-seed", "1"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    if (!c.folderToMake.empty())
      std::filesystem::create_directory(dir_ / c.folderToMake);
    const auto r = run(args);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.out, before);
    EXPECT_EQ(r.err, c.err);
    // In the ACE case nothing blocks the KAVEN output, so this listing also shows that no KAVEN
    // file stays behind. The folder's name belongs between in.bmp and s.txt, hence the sort after
    // push_back.
    std::vector<std::string> expected = {"in.bmp", "s.txt"};
    if (!c.folderToMake.empty())
      expected.push_back(c.folderToMake);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(filesInDir(), expected);
    // Left in place, the KAVEN folder would make the ACE case fail on the KAVEN name first.
    if (!c.folderToMake.empty())
      std::filesystem::remove(dir_ / c.folderToMake);
  }
}

// A spray that reaches the row above shows the order of the rows: with the
// rows of a bottom-up file read and written in the wrong order, every pixel
// would be compared with its neighbour below instead. A 1 x 3 image has a
// diagonal of sqrt(10), so the point (0, 0.5) lands floor(1.58) = 1 row up;
// the other point is the pixel itself. Without the regulator, per channel:
//   RSR = P / max(P, Q), ACE = (0.5 + sat(P - Q)) / 2, KAVEN = (ACE + RSR) / 2,
// and the top row, whose second point falls outside, gives 1, 0.5 and 0.75.
TEST_F(RunTest, OffsetsThatReachOtherRowsSampleTheRowAbove) {
  // File rows bottom first: red 100, 200, 50; green 200, 100, 50; blue 80 throughout.
  const std::uint8_t red[] = {100, 200, 50};
  const std::uint8_t green[] = {200, 100, 50};
  test::writeFile(dir_ / "column.bmp", test::bitmapBytes(1, 3, [&](int, int y) {
                    return Rgb{red[y], green[y], 80};
                  }));
  test::writeFile(dir_ / "up.txt", "1 2\n0 0 0 0.5\n");
  // The smallest non-zero difference is 50 / 255 = 0.196, and 64 times that is far past the 0.5 at
  // which the saturation clamps, so sat is exactly 0 or 1. With one spray in the table nothing is
  // left to chance and no seed is needed.
  const auto r =
      run({"-if", "column.bmp", "-sf", "up.txt", "-noRegulator", "-spp", "1", "-pps", "2"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  // Per row: (RSR, ACE, KAVEN) bytes of red, green and blue, worked out above:
  //   P < Q: RSR 0.5 -> 127, ACE 0.25 -> 63, KAVEN 0.375 -> 95
  //   P > Q: RSR 1 -> 255, ACE 0.75 -> 191, KAVEN 0.875 -> 223
  //   P = Q, or no sample above: 255, 127, 191
  struct Bytes3 {
    Rgb rsr, ace, kaven;
  };
  // The first pixel tells the row orders apart: red 100 with 200 above it gives RSR 127, whereas
  // looking below it would fall outside the image and give 255.
  const Bytes3 rows[] = {
      {{127, 255, 255}, {63, 191, 127}, {95, 223, 191}},    // 100 < 200, 200 > 100, 80 = 80
      {{255, 255, 255}, {191, 191, 127}, {223, 223, 191}},  // 200 > 50, 100 > 50, 80 = 80
      {{255, 255, 255}, {127, 127, 127}, {191, 191, 191}},  // the top row
  };
  const auto expected = [&](Rgb Bytes3::*which) {
    return test::bitmapBytes(1, 3, [&](int, int y) { return rows[y].*which; });
  };
  EXPECT_EQ(output("column.bmp_up.txt_RSR__spp_1_pps_2.bmp"), expected(&Bytes3::rsr));
  EXPECT_EQ(output("column.bmp_up.txt_ACE__s_64_spp_1_pps_2.bmp"), expected(&Bytes3::ace));
  EXPECT_EQ(output("column.bmp_up.txt_KAVEN__s_64_spp_1_pps_2_reg_OFF.bmp"),
            expected(&Bytes3::kaven));
}

TEST_F(RunTest, TheSameSeedGivesTheSameBytes) {
  // Random offsets and a window that varies from pixel to pixel.
  std::string sprays = "12 9\n";
  std::uint32_t state = 12345;
  for (int i = 0; i < 12 * 9 * 2; ++i) {
    state = state * 1103515245u + 12345u;
    // The remainder, 0 to 199, becomes -0.1 to 0.099. Scaled by the diagonal of a 16 x 11 image,
    // 19.4, that reaches about two pixels either way.
    sprays += std::to_string(static_cast<int>((state >> 16) % 200) / 1000.0 - 0.1) + " ";
  }
  test::writeFile(dir_ / "r.txt", sprays);
  test::writeFile(dir_ / "big.bmp", test::bitmapBytes(16, 11, [](int x, int y) {
                    return Rgb{static_cast<std::uint8_t>(x * 13 + y),
                               static_cast<std::uint8_t>(y * 17),
                               static_cast<std::uint8_t>(x * y + 5)};
                  }));
  std::vector<std::string> seen;
  // Three of the 12 sprays are used per pixel, so the draw matters. The output names carry no
  // seed, so each run writes to the same files and their bytes have to be read before the next.
  for (const char* seed : {"7", "7", "8"}) {
    const auto r = run({"-if", "big.bmp", "-sf", "r.txt", "-spp", "3", "-seed", seed});
    ASSERT_EQ(r.exitStatus, 0);
    seen.push_back(output("big.bmp_r.txt_KAVEN__s_64_spp_3_pps_9_reg_ON.bmp") +
                   output("big.bmp_r.txt_ACE__s_64_spp_3_pps_9.bmp") +
                   output("big.bmp_r.txt_RSR__spp_3_pps_9.bmp"));
  }
  // Each entry joins the three outputs: equality needs all of them alike, while one differing byte
  // in one of them is enough for the second check.
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_NE(seen[0], seen[2]);
}

}  // namespace
}  // namespace kaven
