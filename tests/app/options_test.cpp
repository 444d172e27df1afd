/*
 * Feeds argument lists to the option parser and checks what comes back: the outcome, the recorded
 * settings and the text sent to each of the two streams. The parser's tests go through one helper
 * that builds an argv, runs the parser on fresh settings and returns the results together, so no
 * state passes from one case to the next. The usage text and the integer reader are called
 * directly. Two ways of reading numbers are pinned down: the traditional options accept anything
 * and clamp or saturate it, while the newer ones refuse a value that is not entirely a number in
 * range.
 */
#include "app/options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace kaven {
namespace {

// What one parser call left behind. The two streams are kept apart because the tests check which
// one a message went to: unknown parameters and missing values are told on out, refused values on
// err.
struct Parsed {
  ParseOutcome outcome;
  Settings settings;
  std::string out;
  std::string err;
};

// Takes the arguments without the program name and puts "kaven" in front, as argv[0]. The list is
// taken by value, so this insertion leaves the caller's list alone.
Parsed parse(std::vector<std::string> args) {
  args.insert(args.begin(), "kaven");
  std::vector<const char*> argv;
  // The pointers refer to the strings inside args, so args must not change from here until the
  // parser has returned.
  for (const std::string& a : args)
    argv.push_back(a.c_str());
  // The closing null follows the convention for argv and is not counted: the count passed below is
  // args.size(), so {"-if", "a.bmp"} gives 3 while argv holds 4 pointers.
  argv.push_back(nullptr);
  // The outcome here is only a placeholder that the parser's return value replaces; the settings
  // start at their defaults, which is what lets tests read defaults from a call with few or no
  // arguments.
  Parsed p{ParseOutcome::run, Settings{}, {}, {}};
  std::ostringstream out;
  std::ostringstream err;
  p.outcome = parseOptions(static_cast<int>(args.size()), argv.data(), p.settings, out, err);
  p.out = out.str();
  p.err = err.str();
  return p;
}

// Written out line by line from the published usage, independently of the code's string.
std::string expectedUsage() {
  // The text is compared whole, so blank lines, indentation and spelling all count. A change to
  // the printed usage has to be repeated here.
  const char* lines[] = {
      "",
      "KAVEN Syntax:",
      "kaven -if [image] -sf [sprayFile] -spp [spp] -pps [pps] -s [slope]",
      "           -lll [subsamples]",
      "",
      "Descrption:",
      "",
      "This program applies the KAVEN color correction method to a give input image. For",
      "completeness reasons, and since it does not affect performance, the program also",
      "produces the output of RSR and ACE.",
      "",
      "",
      "Options Synopsis:",
      "",
      "-if [imageFile]",
      "    [imageFile] should be a 24 bpp Windows Bitmap Image (aka DIB).",
      "-sf [sprayFile]",
      "    [sprayFile] should be a plain text file generated with the opportune MATLAB",
      "    program.",
      "-spp [spp]",
      "    [spp] is an integer indicating the number of sprays to use for each pixel.",
      "    If the spp specified is too high it is capped automatically.",
      "    The spp parameter affects the noise quantity present in the output image.",
      "-pps [pps]",
      "    [pps] is an integer indicating the number of points (samples) to be picked",
      "    for each spray used. If the pps specified is too high it is auto-capped",
      "    The pps parameter directly affects the quality of the filtering.",
      "-s [slope]",
      "    [slope] is an integer between 1 and 128 directly affecting the",
      "    sharpness of action of the filtering algorithm",
      "    - or set to negative - it is dinamically calculated.",
      "-noRegulator",
      "    Disables the global regulator mechanism",
      "-linearize",
      "    Useful for sRGB encoded input images",
      "-extend",
      "    Performs a late dynamic range extension, scaling each channel linearly",
      "    so that values cover the whole [0,1] range",
  };
  // Each entry gains its own newline, the last one included, so the 38 entries give 38 newlines
  // and an empty entry becomes a blank line.
  std::string text;
  for (const char* line : lines)
    text += std::string(line) + "\n";
  return text;
}

// The count is checked besides the text so that the length stays fixed even if both copies of the
// text are edited together.
TEST(OptionsTest, UsageTextHasItsThirtyEightLines) {
  std::ostringstream out;
  printUsage(out);
  const std::string text = out.str();
  EXPECT_EQ(text, expectedUsage());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 38);
}

// Arguments are read from left to right and the first one that stops the parse decides the result.
// {"--help", "-h"} therefore prints the long help and {"-h", "--help"} the usage, while
// {"-extend", "-x", "-h"} fails at -x before -h is reached. An empty command line acts like -h.
TEST(OptionsTest, OutcomesAndMessages) {
  struct Case {
    std::vector<std::string> args;
    ParseOutcome outcome;
    std::string out;
  };
  const std::string usage = expectedUsage();
  std::ostringstream helpOut;
  // This expectation comes from printHelp itself, so the cases prove that --help prints that text
  // and nothing more, not that its wording is right.
  printHelp(helpOut);
  const std::string help = helpOut.str();
  const Case cases[] = {
      {{}, ParseOutcome::stopSuccess, usage},
      {{"-h"}, ParseOutcome::stopSuccess, usage},
      {{"-linearize", "-h"}, ParseOutcome::stopSuccess, usage},
      // Arguments after -h are never looked at.
      {{"-h", "-bogus"}, ParseOutcome::stopSuccess, usage},
      // -h consumed as the value of -if: no help.
      {{"-if", "-h"}, ParseOutcome::run, ""},
      {{"-lll", "4"}, ParseOutcome::stopFailure, "\nUnknown parameter: -lll"},
      {{"-H"}, ParseOutcome::stopFailure, "\nUnknown parameter: -H"},
      {{"--h"}, ParseOutcome::stopFailure, "\nUnknown parameter: --h"},
      {{"-Linearize"}, ParseOutcome::stopFailure, "\nUnknown parameter: -Linearize"},
      {{"-noregulator"}, ParseOutcome::stopFailure, "\nUnknown parameter: -noregulator"},
      {{"image.bmp"}, ParseOutcome::stopFailure, "\nUnknown parameter: image.bmp"},
      {{""}, ParseOutcome::stopFailure, "\nUnknown parameter: "},
      {{"-extend", "-x", "-h"}, ParseOutcome::stopFailure, "\nUnknown parameter: -x"},
      {{"-if"}, ParseOutcome::stopFailure, "\nMissing value for parameter: -if"},
      {{"-sf", "s.txt", "-spp"}, ParseOutcome::stopFailure, "\nMissing value for parameter: -spp"},
      {{"-seed"}, ParseOutcome::stopFailure, "\nMissing value for parameter: -seed"},
      {{"-noRegulator", "-linearize", "-extend"}, ParseOutcome::run, ""},
      // The whole help is --help's; -h keeps the traditional text.
      {{"--help"}, ParseOutcome::stopSuccess, help},
      {{"-spp", "3", "--help", "-bogus"}, ParseOutcome::stopSuccess, help},
      {{"--help", "-h"}, ParseOutcome::stopSuccess, help},
      {{"-h", "--help"}, ParseOutcome::stopSuccess, usage},
      {{"--version"}, ParseOutcome::stopSuccess, "kaven " KAVEN_VERSION "\n"},
      {{"-if", "a.bmp", "--version", "-bogus"},
       ParseOutcome::stopSuccess,
       "kaven " KAVEN_VERSION "\n"},
      {{"--Help"}, ParseOutcome::stopFailure, "\nUnknown parameter: --Help"},
      {{"-version"}, ParseOutcome::stopFailure, "\nUnknown parameter: -version"},
      {{"-outdir"}, ParseOutcome::stopFailure, "\nMissing value for parameter: -outdir"},
      {{"-threads"}, ParseOutcome::stopFailure, "\nMissing value for parameter: -threads"},
      {{"-of"}, ParseOutcome::stopFailure, "\nMissing value for parameter: -of"},
      {{"-quality"}, ParseOutcome::stopFailure, "\nMissing value for parameter: -quality"},
  };
  for (const Case& c : cases) {
    // The brackets keep an empty argument visible in a failure trace: {""} shows as [] and {"-if",
    // "-h"} as [-if][-h].
    std::string joined;
    for (const std::string& a : c.args)
      joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    const Parsed p = parse(c.args);
    EXPECT_EQ(p.outcome, c.outcome);
    EXPECT_EQ(p.out, c.out);
    // Holds for the failures too: in these cases the complaint is on out, without a closing
    // newline.
    EXPECT_EQ(p.err, "");
  }
}

TEST(OptionsTest, DefaultsWithoutOptions) {
  const Parsed p = parse({"-if", "a.bmp"});
  ASSERT_EQ(p.outcome, ParseOutcome::run);
  EXPECT_EQ(p.settings.slope, 64);
  // The threshold is 1 / (2 * slope), here 1 / 128. It must agree with the default slope even
  // though no -s was parsed to derive it.
  EXPECT_EQ(p.settings.threshold, 0.0078125);
  EXPECT_EQ(p.settings.spp, 20u);
  EXPECT_EQ(p.settings.pps, 400u);
  EXPECT_TRUE(p.settings.regulator);
  EXPECT_FALSE(p.settings.linearize);
  EXPECT_FALSE(p.settings.extend);
  EXPECT_FALSE(p.settings.seedGiven);
  EXPECT_EQ(p.settings.imageFileName, "a.bmp");
  EXPECT_EQ(p.settings.sprayFileName, "");
}

// The slope is clamped to 1..128 first and the threshold is then derived from the clamped value:
// 500 becomes 128 and gives 1 / 256 = 0.00390625, while "abc" reads as 0, becomes 1 and gives 0.5.
// Deriving before clamping would divide by zero for "0".
TEST(OptionsTest, SlopeIsClampedAndDerivesTheThreshold) {
  struct Case {
    std::string value;
    std::int32_t slope;
    double threshold;
  };
  const Case cases[] = {
      {"0", 1, 0.5},
      {"-5", 1, 0.5},
      {"abc", 1, 0.5},
      {"500", 128, 0.00390625},
      {"12abc", 12, 1.0 / 24},
      {"  +7", 7, 1.0 / 14},
      {"64", 64, 0.0078125},
      {"3", 3, 1.0 / 6},
      {"99999999999", 128, 0.00390625},
      {"-99999999999", 1, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const Parsed p = parse({"-s", c.value});
    EXPECT_EQ(p.settings.slope, c.slope);
    // An exact comparison of doubles, so a formula that rounds differently for a slope such as 3
    // or 7 would fail here.
    EXPECT_EQ(p.settings.threshold, c.threshold);
  }
  // The second -s must replace both values: 1 / 40 is 0.025, whereas a threshold left over from
  // slope 10 would be 0.05.
  const Parsed twice = parse({"-s", "10", "-s", "20"});
  EXPECT_EQ(twice.settings.slope, 20);
  EXPECT_EQ(twice.settings.threshold, 0.025);
}

// The text is read as a signed 32-bit number and then stored unsigned, modulo 2^32: -2 becomes
// 4294967294. Large input saturates before that conversion, so no positive text can store more
// than 2147483647.
TEST(OptionsTest, CountsKeepTheBitPatternOfTheSignedValue) {
  struct Case {
    std::string value;
    std::uint32_t stored;
  };
  const Case cases[] = {
      {"0", 0u},
      {"-1", 0xFFFFFFFFu},
      {"-2", 0xFFFFFFFEu},
      {"17", 17u},
      {"", 0u},
      {"x5", 0u},
      {"2147483647", 2147483647u},
      {"2147483648", 2147483647u},  // saturates at the signed bound
      {"-2147483648", 0x80000000u},
      {"-99999999999999999999", 0x80000000u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse({"-spp", c.value}).settings.spp, c.stored);
    EXPECT_EQ(parse({"-pps", c.value}).settings.pps, c.stored);
  }
}

TEST(OptionsTest, ValuesAreTakenWhateverTheyHold) {
  // Read in pairs: -if takes "-sf", the next -sf takes the empty string, and -spp takes
  // "-noRegulator". The regulator staying on below shows that the last word was consumed as a
  // value and not also acted on as a flag.
  const Parsed p = parse({"-if", "-sf", "-sf", "", "-spp", "-noRegulator"});
  ASSERT_EQ(p.outcome, ParseOutcome::run);
  EXPECT_EQ(p.settings.imageFileName, "-sf");
  EXPECT_EQ(p.settings.sprayFileName, "");
  EXPECT_EQ(p.settings.spp, 0u);  // "-noRegulator" converted as a number
  EXPECT_TRUE(p.settings.regulator);
}

// The flags assign a fixed value; if they toggled, the second -noRegulator would switch the
// regulator back on.
TEST(OptionsTest, FlagsGivenTwiceActOnce) {
  const Parsed p = parse({"-noRegulator", "-noRegulator", "-extend", "-extend"});
  ASSERT_EQ(p.outcome, ParseOutcome::run);
  EXPECT_FALSE(p.settings.regulator);
  EXPECT_TRUE(p.settings.extend);
}

// The values the run reads besides the traditional ones, with the last one winning.
TEST(OptionsTest, ThreadsAndOutputFolderAreRecorded) {
  // With no arguments the outcome is a stop, but the settings still hold their defaults and can be
  // read.
  EXPECT_EQ(parse({}).settings.threads, 0u);
  EXPECT_EQ(parse({"-if", "a"}).settings.outputDirectory, "");
  const Parsed p = parse({"-threads", "3", "-outdir", "first", "-outdir", "out/", "-threads", "7"});
  ASSERT_EQ(p.outcome, ParseOutcome::run);
  EXPECT_EQ(p.settings.threads, 7u);
  EXPECT_EQ(p.settings.outputDirectory, "out/");
  EXPECT_EQ(parse({"-outdir", "-h"}).settings.outputDirectory, "-h");
}

TEST(OptionsTest, OutputFormatAndQuality) {
  // The format converts to false until -of is given, which keeps "not asked for" distinct from
  // each real format.
  EXPECT_FALSE(parse({}).settings.outputFormat);
  EXPECT_EQ(parse({}).settings.quality, 95);
  // Every name a file of the format may end in, in any case.
  const struct {
    const char* name;
    PictureFormat format;
  } formats[] = {{"bmp", PictureFormat::bmp},   {"png", PictureFormat::png},
                 {"jpg", PictureFormat::jpeg},  {"jpeg", PictureFormat::jpeg},
                 {"tif", PictureFormat::tiff},  {"tiff", PictureFormat::tiff},
                 {"BMP", PictureFormat::bmp},   {"Png", PictureFormat::png},
                 {"JPEG", PictureFormat::jpeg}, {"TiFf", PictureFormat::tiff}};
  for (const auto& f : formats) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(parse({"-of", f.name}).settings.outputFormat, f.format);
  }
  EXPECT_EQ(parse({"-of", "png", "-of", "tif"}).settings.outputFormat, PictureFormat::tiff);
  // Leading zeros are accepted and the number stays decimal.
  EXPECT_EQ(parse({"-quality", "80", "-quality", "007"}).settings.quality, 7);
}

// The options the traditional tool never had take only values that mean
// what they say: the whole value a number in its range (a name for -outdir
// and -of), or the run stops there with a message on standard error.
TEST(OptionsTest, NewerOptionsAreReadStrictly) {
  // One row per option: values that must parse, values that must stop the run, and the wording
  // shared by all its refusals. The accepted lists include the ends of each numeric range and the
  // refused lists the values just outside them.
  const struct {
    const char* option;
    std::vector<std::string> accepted;
    std::vector<std::string> refused;
    std::string expected;  // what a refusal says the option needs
  } cases[] = {
      {"-quality",
       {"1", "95", "100"},
       {"abc", "0", "101", "75x", "-5", "+5", " 5", "5 ", "", "1e2", "99999999999"},
       "a whole number from 1 to 100"},
      {"-threads",
       {"0", "3", "256"},
       {"3x", "257", "-1", "-2", "x"},
       "a whole number from 0 to 256"},
      {"-seed",
       {"0", "12345", "4294967295"},
       {"-1x", "-1", "4294967296", "99999999999999999999", "1.5", "0x10", ""},
       "a whole number from 0 to 4294967295"},
      {"-maxpixels",
       {"1", "268402689", "4294967295"},
       {"0", "-1", "4294967296", "1e6", "268,402,689", ""},
       "a whole number from 1 to 4294967295"},
      {"-outdir", {"out", "-h", "/"}, {""}, "the name of a folder"},
      {"-of",
       {"bmp", "TIFF"},
       {"gif", "", ".png", "png ", "jp", "tiff2"},
       "bmp, png, jpg (or jpeg) or tif (or tiff), in any case"},
  };
  for (const auto& c : cases) {
    for (const std::string& value : c.accepted) {
      SCOPED_TRACE(std::string(c.option) + " " + value);
      // The -if after the value shows that parsing carries on with the next option.
      const Parsed p = parse({c.option, value, "-if", "a.bmp"});
      EXPECT_EQ(p.outcome, ParseOutcome::run);
      EXPECT_EQ(p.err, "");
    }
    for (const std::string& value : c.refused) {
      SCOPED_TRACE(std::string(c.option) + " [" + value + "]");
      // Parsing stops at the refusal: the -h after it is never reached.
      const Parsed p = parse({"-spp", "3", c.option, value, "-h"});
      EXPECT_EQ(p.outcome, ParseOutcome::stopFailure);
      EXPECT_EQ(p.out, "");
      // For -quality with "75x" this is: ERROR: -quality needs a whole number from 1 to 100, not
      // "75x". The value is quoted as typed, so an empty one shows as a pair of quotes.
      EXPECT_EQ(p.err, "\nERROR: " + std::string(c.option) + " needs " + c.expected + ", not \"" +
                           value + "\".\n\n");
    }
  }
  // Checks that upper bounds are stored intact. 4294967295 does not fit a signed 32-bit integer,
  // so the seed cannot be read the way -spp is, which would saturate at 2147483647.
  const Parsed threads = parse({"-threads", "256", "-seed", "4294967295", "-quality", "1"});
  EXPECT_EQ(threads.settings.threads, 256u);
  EXPECT_EQ(threads.settings.seed, 4294967295u);
  EXPECT_TRUE(threads.settings.seedGiven);
  EXPECT_EQ(threads.settings.quality, 1);
  EXPECT_EQ(parse({}).settings.maxPixels, kaven::maxCodedPixels);
  EXPECT_EQ(parse({"-maxpixels", "35"}).settings.maxPixels, 35u);
}

TEST(OptionsTest, SeedIsRecordedAsGiven) {
  const Parsed p = parse({"-seed", "12345"});
  // The flag is needed because 0 is itself an accepted seed, so the number alone could not tell
  // whether one was given.
  EXPECT_TRUE(p.settings.seedGiven);
  EXPECT_EQ(p.settings.seed, 12345u);
}

// Leading white space is skipped, one sign may follow, and digits are read up to the first other
// character; with no digits the result is 0. So "1e3" gives 1, "0x10" stops at the x with 0, and
// "--4" or "- 4" gives 0 because no digit follows the sign.
TEST(ParseIntegerTest, ReadsAsAtoiDoes) {
  struct Case {
    const char* text;
    std::int32_t value;
  };
  const Case cases[] = {
      {"42", 42},
      {" \t\n42", 42},
      {"-42", -42},
      {"+42", 42},
      {"4 2", 4},
      {"--4", 0},
      {"+-4", 0},
      {"", 0},
      {" ", 0},
      {"0x10", 0},
      {"007", 7},
      {"1e3", 1},
      {"- 4", 0},
      {"2147483647", 2147483647},
      {"-2147483648", std::numeric_limits<std::int32_t>::min()},
      {"00000000000000000000000000012", 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseInteger(c.text), c.value);
  }
}

}  // namespace
}  // namespace kaven
