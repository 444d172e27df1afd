/*
 * Checks the spray generator by running it on argument lists and examining its status, its two
 * output streams and the files it leaves. Most tests call it in-process through runGenerator; the
 * last one starts the built binary through a shell. Successful files are usually read back through
 * SprayTable, so the writer and the loader are tested against each other. Tests that touch files
 * work in the fixture's temporary folder, and listing that folder shows whether a run left
 * anything behind.
 */
#include "spray/spray_generator.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "spray/spray_table.h"
#include "tests/spray/spray_test_files.h"

namespace {

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// The pointers in argv borrow from args, so args must outlive the call. No program name is put in
// front: the first element is already an option.
Outcome runGenerator(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  for (const std::string& arg : args) {
    argv.push_back(arg.c_str());
  }
  std::ostringstream out;
  std::ostringstream err;
  const int status = kaven::runSprayGenerator(argv, out, err);
  return Outcome{status, out.str(), err.str()};
}

// Binary mode keeps line endings untouched, so results can be compared byte for byte. A file that
// can't be opened reads as an empty string, so callers comparing two files must first know that
// both were written.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Directory order is unspecified, so comparing the result with a fixed list only works for zero or
// one entry, as the callers here do.
std::vector<std::string> folderEntries(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

class SprayGeneratorTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without its
  // folder.
  void SetUp() override { ASSERT_TRUE(folder_.ok()); }

  std::string pathOf(std::string_view name) const { return (folder_.path() / name).string(); }

  // Runs with -o into the folder and loads the result.
  kaven::SprayTable generateAndLoad(std::vector<std::string> args, std::string_view name) {
    // args is taken by value so that the output option can be appended without changing the
    // caller's list.
    const std::string path = pathOf(name);
    args.push_back("-o");
    args.push_back(path);
    const Outcome run = runGenerator(args);
    // The EXPECT forms are needed because ASSERT macros can't be used in a function that returns a
    // value. A failed run therefore still reaches the loader, and callers assert isLoaded() before
    // they read points.
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    std::ostringstream messages;
    kaven::SprayTable table(path, messages);
    EXPECT_EQ(messages.str(), "");
    return table;
  }

  // GoogleTest builds a new fixture object for each test, so file names can't clash between tests.
  kaven::testing::TempFolder folder_;
};

TEST_F(SprayGeneratorTest, WritesOneSprayPerLineThatLoadsWithTheRequestedCounts) {
  const kaven::SprayTable small = generateAndLoad({"-n", "3", "-pps", "5"}, "small.txt");
  ASSERT_TRUE(small.isLoaded());
  EXPECT_EQ(small.sprayCount(), 3);
  EXPECT_EQ(small.pointsPerSpray(), 5);

  std::istringstream lines(readFile(pathOf("small.txt")));
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line, "3 5");
  for (int s = 0; s < 3; ++s) {
    ASSERT_TRUE(std::getline(lines, line)) << "spray " << s;
    std::istringstream fields(line);
    // The empty braces become the end-of-stream iterator. A line holds x and y for 5 points, hence
    // 10 fields.
    std::vector<std::string> numbers{std::istream_iterator<std::string>(fields), {}};
    EXPECT_EQ(numbers.size(), 10u) << line;
  }
  // Even a blank line at the end would fail here, because getline would still succeed on it.
  EXPECT_FALSE(std::getline(lines, line)) << "nothing after the last spray";

  // With no options but -o, the header must show the default counts.
  const kaven::SprayTable defaults = generateAndLoad({}, "defaults.txt");
  ASSERT_TRUE(defaults.isLoaded());
  EXPECT_EQ(defaults.sprayCount(), 100);
  EXPECT_EQ(defaults.pointsPerSpray(), 400);
}

TEST_F(SprayGeneratorTest, SeedDecidesTheBytes) {
  const std::vector<std::string> options = {"-n", "4", "-pps", "50"};
  // No -o is given, so the generated text comes back through the captured standard output.
  auto bytesFor = [&options](std::vector<std::string> extra) {
    std::vector<std::string> args = options;
    args.insert(args.end(), extra.begin(), extra.end());
    const Outcome run = runGenerator(args);
    EXPECT_EQ(run.status, 0) << run.err;
    return run.out;
  };
  const std::string seed7 = bytesFor({"-seed", "7"});
  EXPECT_EQ(bytesFor({"-seed", "7"}), seed7);
  EXPECT_NE(bytesFor({"-seed", "8"}), seed7);
  EXPECT_NE(bytesFor({"-seed", "7", "-uniform"}), seed7);
  EXPECT_EQ(bytesFor({}), bytesFor({"-seed", "1"})) << "the documented default seed";

  // Standard output and -o write the same bytes.
  const std::string path = pathOf("seed7.txt");
  std::vector<std::string> toFile = options;
  toFile.insert(toFile.end(), {"-seed", "7", "-o", path});
  ASSERT_EQ(runGenerator(toFile).status, 0);
  EXPECT_EQ(readFile(path), seed7);
}

TEST_F(SprayGeneratorTest, PointsFollowTheDocumentedRecipe) {
  // A seed's file must not depend on the standard library's distributions:
  // u is the engine's top 53 bits over 2^53, and each point takes u1 then u2.
  const kaven::SprayTable table =
      generateAndLoad({"-n", "2", "-pps", "3", "-seed", "42", "-r", "0.5"}, "recipe.txt");
  ASSERT_TRUE(table.isLoaded());
  // One engine serves both sprays without reseeding: 2 sprays of 3 points take 12 draws, and spray
  // 1 starts at the seventh. The loops must keep spray-then-point order to stay in step with the
  // file.
  std::mt19937_64 engine(42);
  for (std::uint32_t s = 0; s < 2; ++s) {
    for (std::uint32_t j = 0; j < 3; ++j) {
      // The shift leaves 53 bits, which a double holds exactly, so u1 lies in [0, 1). Separate
      // statements fix which draw is u1; calling the engine twice inside one expression could
      // leave that order open.
      const double u1 = static_cast<double>(engine() >> 11) / 9007199254740992.0;
      const double u2 = static_cast<double>(engine() >> 11) / 9007199254740992.0;
      const double r = 0.5 * u1;
      const double theta = 2.0 * std::numbers::pi * u2;
      // Equality is exact, so the text in the file must carry enough digits to read back as the
      // same double.
      EXPECT_EQ(table.point(s, j).x, r * std::cos(theta));
      EXPECT_EQ(table.point(s, j).y, r * std::sin(theta));
    }
  }
}

struct Distances {
  double max = 0.0;
  double mean = 0.0;
};

// The table must be loaded and hold at least one point, since the mean divides by the point count.
Distances distances(const kaven::SprayTable& table) {
  Distances d;
  double sum = 0.0;
  for (std::uint32_t s = 0; s < static_cast<std::uint32_t>(table.sprayCount()); ++s) {
    for (const kaven::SprayPoint& p : table.spray(s)) {
      const double r = std::hypot(p.x, p.y);
      d.max = std::max(d.max, r);
      sum += r;
    }
  }
  // Casting the first factor makes the product a double, so large counts can't overflow an
  // integer.
  d.mean = sum / (static_cast<double>(table.sprayCount()) * table.pointsPerSpray());
  return d;
}

TEST_F(SprayGeneratorTest, DistributionsStayInTheDiscAndDifferInMeanDistance) {
  constexpr double kRadius = 0.25;
  // 40,000 points each. With r = R u, r has mean R/2 and standard deviation
  // R/sqrt(12) = 0.289 R, so the mean's standard error is 0.289 R / 200 =
  // 0.0014 R. With r = R sqrt(u), E[r] = 2R/3 and E[r^2] = R^2/2, so the
  // deviation is R/sqrt(18) = 0.236 R and the error 0.0012 R. A tolerance of
  // 0.02 R is over 13 standard errors, while the two means lie 0.167 R apart.
  const kaven::SprayTable centred =
      generateAndLoad({"-n", "100", "-pps", "400", "-r", "0.25", "-seed", "3"}, "centred.txt");
  const kaven::SprayTable even = generateAndLoad(
      {"-n", "100", "-pps", "400", "-r", "0.25", "-seed", "3", "-uniform"}, "even.txt");
  ASSERT_TRUE(centred.isLoaded());
  ASSERT_TRUE(even.isLoaded());
  const Distances centredDistances = distances(centred);
  const Distances evenDistances = distances(even);
  // The tiny relative slack allows for rounding in the sine, cosine and hypot steps, which can
  // push a point at the rim just past the radius.
  EXPECT_LE(centredDistances.max, kRadius * (1 + 1e-12));
  EXPECT_LE(evenDistances.max, kRadius * (1 + 1e-12));
  // With radius 0.25 the expected means are 0.125 and about 0.1667, each within 0.005, so neither
  // distribution could pass the other's check.
  EXPECT_NEAR(centredDistances.mean, kRadius / 2, 0.02 * kRadius);
  EXPECT_NEAR(evenDistances.mean, 2 * kRadius / 3, 0.02 * kRadius);
}

struct BadOptions {
  const char* name;
  std::vector<std::string> args;
  const char* mentions;  // the message names what was wrong
};

TEST_F(SprayGeneratorTest, BadOptionsFailWithAMessageAndWriteNothing) {
  // The large values sit just past a limit: 2147483648 is 2^31, one more than a signed 32-bit
  // integer holds, and 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer
  // holds. The missing-folder case is a relative path, so it relies on the working directory
  // having no such folder.
  const BadOptions cases[] = {
      {"zero sprays", {"-n", "0"}, "-n"},
      {"negative sprays", {"-n", "-5"}, "-n"},
      {"sprays not a number", {"-n", "many"}, "many"},
      {"sprays with trailing junk", {"-n", "12x"}, "12x"},
      {"sprays with a fraction", {"-n", "1.5"}, "1.5"},
      {"sprays with leading space", {"-n", " 5"}, "-n"},
      {"sprays beyond the file format", {"-n", "2147483648"}, "2147483648"},
      {"sprays far beyond 64 bits", {"-n", "99999999999999999999999"}, "-n"},
      {"empty sprays", {"-n", ""}, "-n"},
      {"zero points", {"-pps", "0"}, "-pps"},
      {"points not a number", {"-pps", "abc"}, "-pps"},
      {"zero radius", {"-r", "0"}, "-r"},
      {"negative radius", {"-r", "-0.5"}, "-r"},
      {"infinite radius", {"-r", "inf"}, "-r"},
      {"radius not a number", {"-r", "nan"}, "-r"},
      {"radius overflowing", {"-r", "1e999"}, "-r"},
      {"radius with junk", {"-r", "0.5cm"}, "0.5cm"},
      {"negative seed", {"-seed", "-1"}, "-seed"},
      {"seed beyond 64 bits", {"-seed", "18446744073709551616"}, "-seed"},
      {"seed not a number", {"-seed", "abc"}, "-seed"},
      {"unknown option", {"-x"}, "-x"},
      {"option of the other program", {"-spp", "5"}, "-spp"},
      {"stray argument", {"sprays.txt"}, "sprays.txt"},
      {"value missing", {"-n"}, "-n"},
      {"empty output name", {"-o", ""}, "-o"},
      {"output folder missing", {"-o", "no/such/folder/sprays.txt"}, "sprays.txt"},
  };
  const std::string target = pathOf("out.txt");
  for (const BadOptions& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-o", target};
    // The case's arguments go last, so a bare -n really has no value after it, and a case with its
    // own -o follows the valid one and must still fail.
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome run = runGenerator(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.mentions), std::string::npos) << run.err;
    EXPECT_TRUE(!run.err.empty() && run.err.back() == '\n');
    // The folder is shared by the cases, so a file left by one would also show up in those after
    // it.
    EXPECT_EQ(folderEntries(folder_.path()), std::vector<std::string>{}) << "no file, no temporary";
  }
}

TEST_F(SprayGeneratorTest, FailedWriteLeavesAnExistingFileAsItWas) {
  const std::string target = folder_.write("kept.txt", "2 1\n0.5 0.5\n0.25 0.25\n");
  const Outcome bad = runGenerator({"-o", target, "-r", "-1"});
  EXPECT_EQ(bad.status, 1);
  // The refused radius must leave the old bytes alone, even though the target path itself is
  // valid.
  EXPECT_EQ(readFile(target), "2 1\n0.5 0.5\n0.25 0.25\n");
  EXPECT_EQ(folderEntries(folder_.path()), std::vector<std::string>{"kept.txt"});

  const Outcome good = runGenerator({"-o", target, "-n", "1", "-pps", "1"});
  EXPECT_EQ(good.status, 0) << good.err;
  // The old file began with "2 1", so this header proves the contents were replaced and not
  // appended to. The single entry below shows that a successful run leaves no extra file either.
  EXPECT_EQ(readFile(target).substr(0, 4), "1 1\n");
  EXPECT_EQ(folderEntries(folder_.path()), std::vector<std::string>{"kept.txt"});
}

TEST_F(SprayGeneratorTest, FullDeviceIsAFailedWrite) {
  if (!std::filesystem::exists("/dev/full")) {
    GTEST_SKIP() << "no /dev/full here";
  }
  // On Linux this device opens normally but fails writes with a no-space error, so checking only
  // that the file opened would not be enough to return 1.
  const Outcome run = runGenerator({"-o", "/dev/full"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("/dev/full"), std::string::npos) << run.err;
}

TEST(SprayGeneratorOutputTest, FailedStandardOutputIsReported) {
  std::ostream broken(nullptr);  // every write fails
  std::ostringstream err;
  const char* const args[] = {"-n", "1", "-pps", "1"};
  // Called directly because runGenerator supplies its own working output stream. No -o is given,
  // so the points go to the broken stream.
  EXPECT_EQ(kaven::runSprayGenerator(args, broken, err), 1);
  EXPECT_NE(err.str().find("standard output"), std::string::npos) << err.str();
}

TEST_F(SprayGeneratorTest, UsageListsEveryOptionAndStops) {
  // -h stands between valid options: the run must succeed, print usage and never create the file
  // named after it.
  const Outcome run = runGenerator({"-n", "5", "-h", "-o", pathOf("never.txt")});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  // The closing parenthesis in "default 1)" matters, since a plain "default 1" would also be found
  // inside "default 100" and "default 1.0".
  for (const char* option :
       {"-n <count>", "-pps <count>", "-r <radius>", "-seed <number>", "-uniform", "-o <file>",
        "-h", "default 100", "default 400", "default 1.0", "default 1)"}) {
    EXPECT_NE(run.out.find(option), std::string::npos) << option;
  }
  EXPECT_EQ(folderEntries(folder_.path()), std::vector<std::string>{});
  // The unknown option comes after --version, so status 0 shows that parsing stops there.
  const Outcome version = runGenerator({"-n", "5", "--version", "-bogus"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "kaven-sprays " KAVEN_VERSION "\n");
  EXPECT_EQ(version.err, "");
}

// std::system returns a wait status, not an exit code, so it has to be decoded. An abnormal end
// gives -1, which matches no status expected here.
int shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(SprayGeneratorTest, BuiltProgramEndToEnd) {
  const std::string binary = KAVEN_SPRAYS_BINARY;
  const std::string file = pathOf("sprays.txt");
  const std::string piped = pathOf("piped.txt");
  const std::string errors = pathOf("errors.txt");
  // Single quotes keep a path with spaces as one shell word. Both runs are asserted, because two
  // missing files would read as equal empty strings below.
  ASSERT_EQ(shell("'" + binary + "' -n 2 -pps 3 -uniform -o '" + file + "'"), 0);
  // The options are in a different order and the bytes go through the process's real standard
  // output, yet the result must match the -o file.
  ASSERT_EQ(shell("'" + binary + "' -pps 3 -n 2 -uniform > '" + piped + "'"), 0);
  EXPECT_EQ(readFile(piped), readFile(file));

  std::ostringstream messages;
  const kaven::SprayTable table(file, messages);
  EXPECT_TRUE(table.isLoaded()) << messages.str();
  EXPECT_EQ(table.sprayCount(), 2);
  EXPECT_EQ(table.pointsPerSpray(), 3);

  const std::string refused = pathOf("refused.txt");
  // The shell creates the errors file through the redirection, while the refused output must not
  // exist at all.
  EXPECT_EQ(shell("'" + binary + "' -n 0 -o '" + refused + "' 2> '" + errors + "'"), 1);
  EXPECT_NE(readFile(errors).find("-n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(refused));
}

}  // namespace
