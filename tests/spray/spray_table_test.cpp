/*
 * Checks what a SprayTable reads from a text file, what it reports when it refuses one, and how
 * fitToImage() rescales the points it holds. load() writes a case's content to a new file in the
 * test's folder and hands the path to loadPath(), which returns the finished table together with
 * everything its constructor wrote to the message stream. Tests that go on to read points first
 * assert isLoaded(), and they call fitToImage() only after that, because it changes the points in
 * place. Coordinates are compared with exact equality, so a result that is off by the last bit of
 * a double fails.
 */
#include "spray/spray_table.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/spray/spray_test_files.h"

namespace {

using kaven::SprayPoint;
using kaven::SprayTable;

// The tests compare these texts with the whole stream, so spelling, punctuation and the closing
// newline must match the loader's output byte for byte.
const std::string kOpenError = "Error in opening the Spray File!\n";
const std::string kSprayCountError =
    "Error parsing Spray File: couldn't read the numebr of sprays!\n";
const std::string kPointCountError =
    "Error parsing Spray File: couldn't read the numebr of points per spray!\n";
// Expected when both counts can be read as integers but one is negative or above 2147483647; a
// count that is no integer gives one of the two messages above.
const std::string kInvalidCountError =
    "Error parsing Spray File: invalid number of sprays or points per spray!\n";

// Both numbers are zero-based and the point comes first, the reverse of table.point(spray, point):
// xError(1, 0) is the second point of the first spray.
std::string xError(int point, int spray) {
  return "Error parsing Spray File: couldn't read the " + std::to_string(point) +
         "-ith x coordinate of spray " + std::to_string(spray) + "!\n";
}

std::string yError(int point, int spray) {
  return "Error parsing Spray File: couldn't read the " + std::to_string(point) +
         "-ith y coordinate of spray " + std::to_string(spray) + "!\n";
}

// Shortest text that reads back as exactly this double.
std::string exactText(double value) {
  // The shortest form of a double takes at most 24 characters, as in -1.7976931348623157e+308, so
  // 64 always suffice. to_chars writes no terminating NUL; result.ptr marks the end of the text.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

// What one load produced: the table, loaded or not, and all the text its constructor sent to the
// stream.
struct Loaded {
  SprayTable table;
  std::string messages;
};

class SprayTableTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test goes on to write files
  // without a folder.
  void SetUp() override { ASSERT_TRUE(folder_.ok()); }

  // Each call writes a file of its own, sprays0.txt, sprays1.txt and so on, so no case can read
  // what an earlier one left. The string_view carries its length, so content may hold NUL bytes.
  Loaded load(std::string_view content) {
    const std::string path = folder_.write("sprays" + std::to_string(files_++) + ".txt", content);
    return loadPath(path);
  }

  // Takes a path as it stands, for names that load() would never produce. The stream is local and
  // gone on return, so the table must not use it after its constructor has finished.
  static Loaded loadPath(const std::string& path) {
    std::ostringstream messages;
    SprayTable table(path, messages);
    return Loaded{std::move(table), messages.str()};
  }

  // Every point of the table, spray-major.
  static std::vector<std::pair<double, double>> allPoints(const SprayTable& table) {
    std::vector<std::pair<double, double>> points;
    // The counts are signed and the indices unsigned. A negative count would become a huge bound
    // here, so this is meant for tables that have loaded.
    for (std::uint32_t s = 0; s < static_cast<std::uint32_t>(table.sprayCount()); ++s) {
      for (std::uint32_t j = 0; j < static_cast<std::uint32_t>(table.pointsPerSpray()); ++j) {
        const SprayPoint p = table.point(s, j);
        points.emplace_back(p.x, p.y);
      }
    }
    return points;
  }

  // GoogleTest builds a new fixture for each test, so every test starts with an empty folder and
  // with files_ at 0.
  kaven::testing::TempFolder folder_;
  int files_ = 0;
};

// content is a std::string and not a char pointer because some cases hold a NUL byte in the
// middle.
struct MalformedCase {
  const char* name;
  std::string content;
  std::string message;  // the loader's traditional message
  std::string reason;   // the line that says why
};

TEST_F(SprayTableTest, MalformedFilesPrintTheirMessageAndDoNotLoad) {
  // For 2 sprays of 3 points, eleven numbers fill five points and the x of the sixth. The missing
  // twelfth is the y of point 2 in spray 1, hence yError(2, 1) below.
  const std::string eleven = "0.1 0.2 0.3 0.4 0.5 0.6 0.7 0.8 0.9 1.0 1.1";
  // The number at zero-based position k after the counts belongs to spray k / (2 * points) and to
  // point k / 2 % points, and is an x when k is even. With counts 2 1 and the words 0.1 0.2 x 0.4,
  // the bad word is at k = 2, which is spray 1, point 0: xError(0, 1). In "2.5 3" the first count
  // reads as 2, so the second one fails, at ".5". Strings with a NUL inside need their explicit
  // length, since a literal converted without one would stop at the NUL.
  const MalformedCase cases[] = {
      {"empty file", "", kSprayCountError, "the file is empty"},
      {"only white space", " \t\r\n\v\f ", kSprayCountError,
       "the file holds nothing but white space"},
      {"text first", "sprays 2 3", kSprayCountError, "line 1: 'sprays' is not a whole number"},
      {"sign without digits", "- 2 3", kSprayCountError, "line 1: '-' is not a whole number"},
      {"real count", ".5 3", kSprayCountError, "line 1: '.5' is not a whole number"},
      {"NUL first", std::string("\0 1 1 0 0", 9), kSprayCountError,
       "line 1: '\\x00' is not a whole number"},
      {"only one integer", "2\n", kPointCountError, "the file ends after the number of sprays"},
      {"fractional spray count", "2.5 3 0.1 0.2 0.3 0.4 0.5 0.6", kPointCountError,
       "line 1: '.5' is not a whole number"},
      {"second count is text", "2 three", kPointCountError,
       "line 1: 'three' is not a whole number"},
      {"eleven numbers for 2 x 3", "2 3\n" + eleven, yError(2, 1),
       "the file ends after 11 of the 12 numbers its counts ask for"},
      {"end after one point", "2 3\n0.1 0.2\n", xError(1, 0),
       "the file ends after 2 of the 12 numbers its counts ask for"},
      {"x without y", "1 1 0.5", yError(0, 0),
       "the file ends after 1 of the 2 numbers its counts ask for"},
      {"comma between coordinates", "1 2\n0.1,0.2 0.3 0.4", yError(0, 0),
       "line 2: ',0.2' is not a number"},
      {"comma decimal mark", "1 1\n0,5 0,5", yError(0, 0), "line 2: ',5' is not a number"},
      {"text among numbers", "2 1\n0.1 0.2 x 0.4", xError(0, 1), "line 2: 'x' is not a number"},
      {"count glued to text", "1 1x 0 0", xError(0, 0), "line 1: 'x' is not a number"},
      {"inf", "1 1\ninf 0", xError(0, 0), "line 2: 'inf' is not a number"},
      {"-inf", "1 1\n-inf 0", xError(0, 0), "line 2: '-inf' is not a number"},
      {"INFINITY", "1 1\n0 INFINITY", yError(0, 0), "line 2: 'INFINITY' is not a number"},
      {"nan", "1 1\n0 nan", yError(0, 0), "line 2: 'nan' is not a number"},
      {"nan with payload", "1 2\n0 0 nan(1) 0", xError(1, 0), "line 2: 'nan(1)' is not a number"},
      {"overflow to infinity", "1 1\n1e309 0", xError(0, 0),
       "line 2: '1e309' is beyond the range of a double"},
      {"negative overflow", "1 1\n0 -1.8e308", yError(0, 0),
       "line 2: '-1.8e308' is beyond the range of a double"},
      {"overflow by a huge exponent", "1 1\n1e99999999999999999999999 0", xError(0, 0),
       "line 2: '1e9999999999999999999999...' is beyond the range of a double"},
      {"overflow by many digits", "1 1\n0 " + std::string(400, '9'), yError(0, 0),
       "line 2: '999999999999999999999999...' is beyond the range of a double"},
      // A prefix of a number that cannot be completed is a failed read.
      {"exponent without digits", "1 1\n1e 0", xError(0, 0), "line 2: '1e' is not a number"},
      {"exponent without digits at the end", "1 1\n0 1e", yError(0, 0),
       "line 2: '1e' is not a number"},
      {"exponent sign without digits", "1 1\n0 1e+ 2", yError(0, 0),
       "line 2: '1e+' is not a number"},
      {"exponent sign then text", "1 1\n1e-x 0", xError(0, 0), "line 2: '1e-x' is not a number"},
      {"two exponent signs", "1 1\n1e-+2 0", xError(0, 0), "line 2: '1e-+2' is not a number"},
      {"double e", "1 1\n1ee5 0", xError(0, 0), "line 2: '1ee5' is not a number"},
      {"exponent without mantissa", "1 1\ne5 0", xError(0, 0), "line 2: 'e5' is not a number"},
      {"point and exponent only", "1 1\n.e5 0", xError(0, 0), "line 2: '.e5' is not a number"},
      {"lone sign", "1 1\n- 1 2", xError(0, 0), "line 2: '-' is not a number"},
      {"lone point", "1 1\n. 5 0", xError(0, 0), "line 2: '.' is not a number"},
      {"sign and point", "1 1\n+. 1 0", xError(0, 0), "line 2: '+.' is not a number"},
      {"sign at the end", "1 1\n0 -", yError(0, 0), "line 2: '-' is not a number"},
      // Hexadecimal is not read: "0x1p3" is the number 0, then text at "x".
      {"hexadecimal", "1 1\n0x1p3 0", yError(0, 0), "line 2: 'x1p3' is not a number"},
      {"NUL after a number", std::string("1 1\n0.5\0 0.5", 12), yError(0, 0),
       "line 2: '\\x00' is not a number"},
      {"negative spray count", "-1 3\n0 0 0 0 0 0", kInvalidCountError,
       "line 1: the number of sprays, -1, is negative"},
      {"negative point count", "3 -1\n0 0 0 0 0 0", kInvalidCountError,
       "line 1: the number of points per spray, -1, is negative"},
      {"spray count beyond 32 bits", "99999999999 1\n0 0", kInvalidCountError,
       "line 1: the number of sprays, 99999999999, is more than 2147483647"},
      {"point count just beyond int", "1 2147483648\n0 0", kInvalidCountError,
       "line 1: the number of points per spray, 2147483648, is more than 2147483647"},
      {"spray count just beyond int", "2147483648 1\n0 0", kInvalidCountError,
       "line 1: the number of sprays, 2147483648, is more than 2147483647"},
      {"count far below int", "-99999999999999999999999999 1 0 0", kInvalidCountError,
       "line 1: the number of sprays, -99999999999999999999999..., is negative"},
      // 32-bit arithmetic would make this product 1 and load one point.
      {"largest counts", "2147483647 2147483647\n0.1 0.2", xError(1, 0),
       "the file ends after 2 of the 9223372028264841218 numbers its counts ask for"},
      // Filling the table by the counts alone would need 16 TB.
      {"counts promise far more", "1000000 1000000\n0.1 0.2 0.3 0.4 0.5 0.6", xError(3, 0),
       "the file ends after 6 of the 2000000000000 numbers its counts ask for"},
      {"second spray missing", "2000000 3\n0 0 0 0 0 0\n", xError(0, 1),
       "the file ends after 6 of the 12000000 numbers its counts ask for"},
      // Lines end at LF, CR LF or a lone CR, as editors count them.
      {"line ends LF", "2 1\n0 0\n\n0 x\n", yError(0, 1), "line 4: 'x' is not a number"},
      {"line ends CR LF", "2 1\r\n0 0\r\n\r\n0 x\r\n", yError(0, 1), "line 4: 'x' is not a number"},
      {"line ends CR", "2 1\r0 0\r\r0 x\r", yError(0, 1), "line 4: 'x' is not a number"},
      {"LF CR is two line ends", "2 1\n\r0 0 0 x", yError(0, 1), "line 3: 'x' is not a number"},
      {"a count on a later line", "\n\n2\n\n-3\n", kInvalidCountError,
       "line 5: the number of points per spray, -3, is negative"},
      {"long words are cut", "1 1\n0 " + std::string(30, 'z'), yError(0, 0),
       "line 2: 'zzzzzzzzzzzzzzzzzzzzzzzz...' is not a number"},
      {"bytes that are not text", "1 1\n0 \x01\x7f\xc3\xa9", yError(0, 0),
       "line 2: '\\x01\\x7f\\xc3\\xa9' is not a number"},
  };
  for (const MalformedCase& c : cases) {
    // Names the case in any failure below, which would otherwise show only the shared source line.
    SCOPED_TRACE(c.name);
    const Loaded loaded = load(c.content);
    EXPECT_FALSE(loaded.table.isLoaded());
    // The stream must hold the message and nothing else; the explanation is reachable only through
    // reason().
    EXPECT_EQ(loaded.messages, c.message);
    EXPECT_EQ(loaded.table.reason(), c.reason);
  }
}

TEST_F(SprayTableTest, FileThatCannotBeOpened) {
  const std::string missing = (folder_.path() / "no such file.txt").string();
  // The length 15 counts the ten characters before the NUL, the NUL itself and the four after it,
  // so the whole name reaches the table.
  const std::pair<std::string, std::string> cases[] = {
      {missing, "cannot open the file: No such file or directory"},
      {folder_.path().string(), "cannot open the file: Is a directory"},
      {std::string("sprays.txt\0.bak", 15), "cannot open the file: its name holds a NUL byte"}};
  folder_.write("sprays.txt", "1 1 0 0");
  for (const auto& [name, reason] : cases) {
    SCOPED_TRACE(name);
    const Loaded loaded = loadPath(name);
    EXPECT_FALSE(loaded.table.isLoaded());
    // All the causes share one message on the stream; only reason() tells them apart.
    EXPECT_EQ(loaded.messages, kOpenError);
    EXPECT_EQ(loaded.table.reason(), reason);
  }
}

struct LayoutCase {
  const char* name;
  std::string content;
};

TEST_F(SprayTableTest, LineStructureAndWhiteSpaceCarryNoMeaning) {
  // Twelve numbers in reading order: the first three pairs are spray 0, the last three spray 1.
  const std::vector<std::pair<double, double>> expected = {
      {0.1, -0.2}, {0.3, 0.4}, {-0.5, 0.6}, {0.7, 0.8}, {0.9, -1.0}, {1.5e-3, 25.0}};
  // Each content spells the same 2 x 3 table. Reading stops after the 2 * 3 * 2 = 12 coordinates,
  // so what follows the last one, even glued to it as in "25x", does not spoil the load. Spellings
  // such as 0.07e+1 must give the very double that 0.7 gives, which holds only if the decimal
  // value is rounded once, as a whole.
  const LayoutCase cases[] = {
      {"one spray per line", "2 3\n0.1 -0.2 0.3 0.4 -0.5 0.6\n0.7 0.8 0.9 -1.0 1.5e-3 25\n"},
      {"one number per line",
       "2\n3\n0.1\n-0.2\n0.3\n0.4\n-0.5\n0.6\n0.7\n0.8\n0.9\n-1.0\n1.5e-3\n25\n"},
      {"all on one line", "2 3 0.1 -0.2 0.3 0.4 -0.5 0.6 0.7 0.8 0.9 -1.0 1.5e-3 25"},
      {"tabs", "2\t3\t0.1\t-0.2\t0.3\t0.4\t-0.5\t0.6\t0.7\t0.8\t0.9\t-1.0\t1.5e-3\t25"},
      {"CRLF line ends", "2 3\r\n0.1 -0.2 0.3 0.4 -0.5 0.6\r\n0.7 0.8 0.9 -1.0 1.5e-3 25\r\n"},
      {"every kind of white space",
       " \n\t2\v3\f\r0.1  -0.2\n\n0.3\t\t0.4 \r\n-0.5\v0.6\f0.7 0.8 0.9 -1.0 1.5e-3 25"},
      {"other spellings of the same numbers",
       "+2 +3 .1 -.2 3e-1 0.4e0 -5E-1 +6.0e-1 0.07e+1 8.e-1 0000.9 -1. 0.0015 2.5e1"},
      {"trailing numbers and text ignored",
       "2 3 0.1 -0.2 0.3 0.4 -0.5 0.6 0.7 0.8 0.9 -1.0 1.5e-3 25 99 junk, 1e"},
      {"text glued after the last number",
       "2 3 0.1 -0.2 0.3 0.4 -0.5 0.6 0.7 0.8 0.9 -1.0 1.5e-3 25x"},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Loaded loaded = load(c.content);
    // ASSERT leaves the test function, so a case that does not load also ends the loop; the
    // streamed messages then say why.
    ASSERT_TRUE(loaded.table.isLoaded()) << loaded.messages;
    EXPECT_EQ(loaded.messages, "");
    EXPECT_EQ(loaded.table.reason(), "");
    EXPECT_EQ(loaded.table.sprayCount(), 2);
    EXPECT_EQ(loaded.table.pointsPerSpray(), 3);
    EXPECT_EQ(allPoints(loaded.table), expected);
  }
}

// text must carry no sign of its own: the test writes it twice, the second time with a minus in
// front.
struct ValueCase {
  const char* name;
  std::string text;
  double expected;
};

TEST_F(SprayTableTest, CoordinatesReadAsCorrectlyRoundedDoubles) {
  // The next double above 1, which is 1 + 2^-52.
  const double onePlusUlp = std::nextafter(1.0, 2.0);
  // 1 + 2^-53 lies exactly halfway between 1 and the next double.
  const std::string halfway = "1.00000000000000011102230246251565404236316680908203125";
  // Values too small for a double load as zero, whereas values too large are refused, as the
  // malformed cases show. The long texts keep the value simple while the digits or exponent grow:
  // a 5 behind 1000 zeros after the point is 5e-1001, and the exponent 1001 brings it back to 5.
  // The halfway cases differ only in a last digit some 950 places behind the point, so a reader
  // that cuts off long digit strings would return 1 for both.
  const ValueCase cases[] = {
      {"one tenth", "0.1", 0.1},
      {"2^53 + 1 ties to even", "9007199254740993", 9007199254740992.0},
      {"smallest normal", "2.2250738585072014e-308", std::numeric_limits<double>::min()},
      {"subnormal", "4.9e-324", std::numeric_limits<double>::denorm_min()},
      {"underflow reads as zero", "1e-400", 0.0},
      {"huge negative exponent", "1e-99999999999999999999", 0.0},
      {"zero with a huge exponent", "0e99999999999999999999", 0.0},
      {"largest double", "1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"exact halfway ties to even", halfway, 1.0},
      {"halfway with zeros far behind", halfway + std::string(900, '0'), 1.0},
      // Only a digit far beyond any double's precision decides this one.
      {"halfway with a non-zero digit far behind", halfway + std::string(900, '0') + "1",
       onePlusUlp},
      {"many leading zeros", "0." + std::string(1000, '0') + "5e1001", 5.0},
      {"many integer digits", "1" + std::string(900, '0') + "e-900", 1.0},
      {"leading zeros before the point", std::string(1000, '0') + "12.5", 12.5},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.name);
    // For "0.1" the file holds the counts 1 1 and then 0.1 -0.1, so one load checks both signs.
    const Loaded loaded = load("1 1\n" + c.text + " -" + c.text + "\n");
    ASSERT_TRUE(loaded.table.isLoaded()) << loaded.messages;
    const SprayPoint p = loaded.table.point(0, 0);
    EXPECT_EQ(p.x, c.expected);
    EXPECT_EQ(p.y, -c.expected);
    // Needed beside the equality above, because 0.0 == -0.0 holds and a lost sign on the underflow
    // cases would go unnoticed.
    EXPECT_EQ(std::signbit(p.y), true) << "the sign of a zero is kept";
  }
}

TEST_F(SprayTableTest, NumberEndsWhereItCannotGoOn) {
  // Each number stops at the first character that cannot continue it; the
  // next number starts right there.
  // "0x7" is 0 and then text: the y read fails there.
  const Loaded hex = load("1 2\n1 2 0x7 1");
  EXPECT_FALSE(hex.table.isLoaded());
  // The 0 of "0x7" was taken as the x of point 1, so the failure is reported for that point's y.
  EXPECT_EQ(hex.messages, yError(1, 0));
  const Loaded glued = load("1 3\n1.5-2 3e2.5 1e+1+1");
  ASSERT_TRUE(glued.table.isLoaded()) << glued.messages;
  // The text splits into 1.5, -2, 3e2, .5, 1e+1 and +1: a sign after a complete number, or a
  // second decimal point after an exponent, begins the next one.
  EXPECT_EQ(allPoints(glued.table),
            (std::vector<std::pair<double, double>>{{1.5, -2.0}, {300.0, 0.5}, {10.0, 1.0}}));
  // A zero followed by other text reads as zero; the text is never read.
  const Loaded zero = load("1 1\n0 0x5");
  ASSERT_TRUE(zero.table.isLoaded()) << zero.messages;
  EXPECT_EQ(allPoints(zero.table), (std::vector<std::pair<double, double>>{{0.0, 0.0}}));
}

TEST_F(SprayTableTest, EmptyTables) {
  // A zero for either count is valid, and -0 is zero, not a negative count. No coordinates are
  // asked for, so "junk" is never read.
  for (const auto& [content, sprays, points] :
       {std::tuple{"0 7", 0, 7}, std::tuple{"4 0\n", 4, 0}, std::tuple{"-0 +0 junk", 0, 0}}) {
    SCOPED_TRACE(content);
    Loaded loaded = load(content);
    ASSERT_TRUE(loaded.table.isLoaded()) << loaded.messages;
    EXPECT_EQ(loaded.messages, "");
    EXPECT_EQ(loaded.table.sprayCount(), sprays);
    EXPECT_EQ(loaded.table.pointsPerSpray(), points);
    // There is nothing to scale, but the call must still be harmless on a table without points.
    loaded.table.fitToImage(640, 480);
    for (int s = 0; s < sprays; ++s) {
      // Runs only for the "4 0" case, where each of the four sprays exists and has no points; with
      // zero sprays there is no valid index to ask for.
      EXPECT_TRUE(loaded.table.spray(static_cast<std::uint32_t>(s)).empty());
    }
  }
}

TEST_F(SprayTableTest, PointsAreStoredSprayBySpray) {
  Loaded loaded = load("3 2\n1 2 3 4\n5 6 7 8\n9 10 11 12\n");
  ASSERT_TRUE(loaded.table.isLoaded()) << loaded.messages;
  SprayTable& table = loaded.table;
  // Spray 1 begins after the two points of spray 0, so it covers the numbers 5 to 8 of the file.
  const std::span<const SprayPoint> middle = table.spray(1);
  ASSERT_EQ(middle.size(), 2u);
  EXPECT_EQ(middle[0].x, 5.0);
  EXPECT_EQ(middle[0].y, 6.0);
  EXPECT_EQ(middle[1].x, 7.0);
  EXPECT_EQ(middle[1].y, 8.0);
  EXPECT_EQ(table.point(2, 1).x, 11.0);
  EXPECT_EQ(table.point(2, 1).y, 12.0);

  // Single precision widens exactly: the stored double is the float's value,
  // not the decimal the float was written from.
  table.setPoint(2, 0, 0.1f, -0.1f);
  EXPECT_EQ(table.point(2, 0).x, static_cast<double>(0.1f));
  // As a double, 0.1f is about 0.10000000149, so this fails if the value is ever taken back
  // through its decimal text.
  EXPECT_NE(table.point(2, 0).x, 0.1);
  EXPECT_EQ(table.point(2, 0).y, -static_cast<double>(0.1f));
  // In spray-major order with two points per spray, (2, 0) is element 4; (1, 1) and (2, 1) are
  // elements 3 and 5, directly on either side of it.
  EXPECT_EQ(table.point(1, 1).x, 7.0) << "neighbours untouched";
  EXPECT_EQ(table.point(2, 1).x, 11.0) << "neighbours untouched";
}

// x and y are the coordinates as loaded; fittedX and fittedY are the exact values expected after
// fitToImage(width, height).
struct FitCase {
  const char* name;
  std::int32_t width;
  std::int32_t height;
  double x, y;
  double fittedX, fittedY;
};

// The expected result is floor(coordinate * sqrt(width^2 + height^2)), then rounded to single
// precision. The sizes give whole diagonals, 800 for 640 x 480 and 5 for 3 x 4, so the products
// are easy to check by hand.
TEST_F(SprayTableTest, FittingScalesByTheDiagonalAndRoundsDown) {
  // Halves show that rounding goes down and not toward zero: 0.5 * 5 = 2.5 gives 2, but -2.5 gives
  // -3. For y in the first 2^24 case, -3355443.3 * 5 is about -16777216.5; its floor, -16777217,
  // lies halfway between two floats and goes to the even one, -16777216.
  const FitCase cases[] = {
      // 0.123 x 800 = 98.4; -0.123 x 800 = -98.4, rounded down to -99.
      {"640 x 480", 640, 480, 0.123, -0.123, 98.0, -99.0},
      {"3 x 4, positive", 3, 4, 0.5, 0.5, 2.0, 2.0},
      {"3 x 4, negative", 3, 4, -0.5, -0.5, -3.0, -3.0},
      {"signs of the size do not matter", -3, -4, -0.5, 0.5, -3.0, 2.0},
      {"zero stays zero", 640, 480, 0.0, 0.0, 0.0, 0.0},
      // 3355443.5 x 5 = 2^24 + 1.5; floor 2^24 + 1, halfway between two floats: ties to even.
      {"2^24 + 1 to single precision", 3, 4, 3355443.5, -3355443.3, 16777216.0, -16777216.0},
      // 3355443.9 x 5 = 2^24 + 3.5 (nearly); floor 2^24 + 3 ties up to 2^24 + 4.
      {"2^24 + 3 to single precision", 3, 4, 3355443.9, 1.0, 16777220.0, 5.0},
  };
  for (const FitCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Shortest round-trip text makes the table load exactly the double in the case, so the
    // products near 2^24 start from the intended value.
    Loaded loaded = load("1 1\n" + exactText(c.x) + " " + exactText(c.y));
    ASSERT_TRUE(loaded.table.isLoaded()) << loaded.messages;
    loaded.table.fitToImage(c.width, c.height);
    EXPECT_EQ(loaded.table.point(0, 0).x, c.fittedX);
    EXPECT_EQ(loaded.table.point(0, 0).y, c.fittedY);
  }
}

TEST_F(SprayTableTest, FittingReachesEveryPointOfEverySpray) {
  // Enough points for the fitting loop to be vectorised, with a remainder;
  // each must still go through single precision.
  constexpr int kSprays = 3;
  // Odd on purpose for the pattern below: the alternation runs on across sprays, so spray 1 starts
  // with the opposite kind of point to spray 0.
  constexpr int kPoints = 37;
  std::string content = std::to_string(kSprays) + " " + std::to_string(kPoints) + "\n";
  for (int k = 0; k < kSprays * kPoints; ++k) {
    // The large value shows whether the step to single precision was taken (16777217 against
    // 16777216), and -0.5 whether rounding went down (-3 against -2). Swapping them puts both
    // checks on x and on y.
    content += k % 2 == 0 ? "3355443.5 -0.5\n" : "-0.5 3355443.5\n";
  }
  Loaded loaded = load(content);
  ASSERT_TRUE(loaded.table.isLoaded()) << loaded.messages;
  loaded.table.fitToImage(3, 4);
  for (std::uint32_t s = 0; s < kSprays; ++s) {
    for (std::uint32_t j = 0; j < kPoints; ++j) {
      SCOPED_TRACE(testing::Message() << "spray " << s << " point " << j);
      // Rebuilds the k under which the point was written: spray 1, point 0 is k = 37, which is
      // odd, so its x was -0.5 and must now be -3.
      const bool even = (s * kPoints + j) % 2 == 0;
      const SprayPoint p = loaded.table.point(s, j);
      EXPECT_EQ(p.x, even ? 16777216.0 : -3.0);
      EXPECT_EQ(p.y, even ? -3.0 : 16777216.0);
    }
  }
}

TEST_F(SprayTableTest, FittingBeyondSinglePrecisionRangeFollowsIeeeRounding) {
  // Kept as a double, so that adding 2^102 or 2^103 below is exact and does not already round as a
  // float sum would.
  const double floatMax = std::numeric_limits<float>::max();  // (2^24 - 1) x 2^104
  const double infinity = std::numeric_limits<double>::infinity();
  // Width 1, height 0: the scale is exactly 1, so floor leaves these whole numbers alone.
  const std::pair<double, double> cases[] = {
      {floatMax + 0x1p102, floatMax},  // below half of float's last place: rounds down
      {floatMax + 0x1p103, infinity},  // exactly halfway, FLT_MAX is odd: ties to infinity
      {1e300, infinity},
      {-1e300, -infinity},
      {1.7976931348623157e308, infinity},
  };
  for (const auto& [value, fitted] : cases) {
    SCOPED_TRACE(exactText(value));
    Loaded loaded = load("1 1\n" + exactText(value) + " " + exactText(-value));
    ASSERT_TRUE(loaded.table.isLoaded()) << loaded.messages;
    loaded.table.fitToImage(1, 0);
    EXPECT_EQ(loaded.table.point(0, 0).x, fitted);
    // Rounding to nearest treats both signs alike and the values are whole, so floor adds no
    // difference between x and y.
    EXPECT_EQ(loaded.table.point(0, 0).y, -fitted);
  }
}

TEST_F(SprayTableTest, FittingKeepsNanAndTheSignOfZero) {
  // Point 0 supplies a negative zero and a positive value; point 1 only reserves a place that
  // setPoint() fills next.
  Loaded loaded = load("1 2\n-0 0.25 1 -1");
  ASSERT_TRUE(loaded.table.isLoaded()) << loaded.messages;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A file holding "nan" is refused, so setPoint() is how the test gets a NaN into the table.
  loaded.table.setPoint(0, 1, nan, -nan);
  loaded.table.fitToImage(0, 0);  // scale 0
  const SprayPoint zero = loaded.table.point(0, 0);
  EXPECT_EQ(zero.x, 0.0);
  // With scale 0, -0 * 0 is -0 while 0.25 * 0 is +0. The two compare equal, so only signbit tells
  // whether the sign survived the product, the floor and the conversion.
  EXPECT_TRUE(std::signbit(zero.x));
  EXPECT_EQ(zero.y, 0.0);
  EXPECT_FALSE(std::signbit(zero.y));
  const SprayPoint notANumber = loaded.table.point(0, 1);
  EXPECT_TRUE(std::isnan(notANumber.x));
  // A NaN equals nothing, itself included, so the test looks at its kind and its sign bit
  // separately.
  EXPECT_FALSE(std::signbit(notANumber.x));
  EXPECT_TRUE(std::isnan(notANumber.y));
  EXPECT_TRUE(std::signbit(notANumber.y));
}

}  // namespace
