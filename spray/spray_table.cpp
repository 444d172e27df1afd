#include "spray/spray_table.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>

namespace kaven {

namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// The C locale's white space, whatever locale the process runs in.
bool isSpace(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(int c) {
  return c >= '0' && c <= '9';
}

// The file as the loader reads it, one character at a time. It counts the
// lines of the white space it skips (a line ends at LF, CR LF or a lone CR,
// as editors number them) and keeps the characters of the number being read,
// so that a read that fails can say where it stands and what it found.
class Reader {
 public:
  explicit Reader(std::FILE* file) : file_(file) {}

  // Consumes white space and returns the first other character (or EOF),
  // consumed too: the first character of the next number.
  int skipSpace() {
    int c = std::getc(file_);
    while (isSpace(c)) {
      anything_ = true;
      if (c == '\r' || (c == '\n' && !afterCarriageReturn_)) {
        ++line_;
      }
      afterCarriageReturn_ = c == '\r';
      c = std::getc(file_);
    }
    afterCarriageReturn_ = false;
    token_.clear();
    length_ = 0;
    keep(c);
    return c;
  }

  // The next character of the number being read.
  int next() {
    const int c = std::getc(file_);
    keep(c);
    return c;
  }

  // The character that ended a number belongs to whatever is read next.
  void putBack(int c) {
    if (c != EOF) {
      std::ungetc(c, file_);
      --length_;
      if (token_.size() > length_) {
        token_.pop_back();
      }
    }
  }

  std::uint64_t line() const { return line_; }
  // Whether the file held anything at all before the reading stopped.
  bool anythingRead() const { return anything_; }
  // The last number read, as the file writes it.
  std::string token() const { return shown(); }

  // What a failed read found: the characters it read and the rest of their
  // word, up to the next white space. Ends the reading.
  std::string found() {
    for (int c = std::getc(file_); c != EOF && !isSpace(c); c = std::getc(file_)) {
      keep(c);
    }
    // Appended rather than concatenated: g++ 12 warns (-Wrestrict, wrongly)
    // about "'" + shown() + "'" once this is inlined.
    std::string quoted = "'";
    quoted += shown();
    quoted += '\'';
    return quoted;
  }

  // Why the file could not be read further, when that is the cause.
  std::optional<std::string> readError() const {
    if (!std::ferror(file_)) {
      return std::nullopt;
    }
    return std::string("cannot read the file: ") + std::strerror(errno);
  }

 private:
  // At most this much of a word is shown; a longer one ends in "...".
  static constexpr std::size_t kShownLength = 24;

  void keep(int c) {
    if (c == EOF) {
      return;
    }
    anything_ = true;
    ++length_;
    if (token_.size() < kShownLength) {
      token_.push_back(static_cast<char>(c));
    }
  }

  // Printable ASCII as it is, other bytes as \xNN: whatever the file holds,
  // the message stays one line of text.
  std::string shown() const {
    std::string result;
    for (const char ch : token_) {
      const auto byte = static_cast<unsigned char>(ch);
      if (byte >= 0x20 && byte < 0x7f) {
        result.push_back(ch);
      } else {
        static constexpr char kHex[] = "0123456789abcdef";
        result += "\\x";
        result.push_back(kHex[byte >> 4]);
        result.push_back(kHex[byte & 0xf]);
      }
    }
    if (length_ > token_.size()) {
      result += "...";
    }
    return result;
  }

  std::FILE* file_;
  std::uint64_t line_ = 1;
  bool afterCarriageReturn_ = false;
  bool anything_ = false;
  std::string token_;       // the first kShownLength characters of the number
  std::size_t length_ = 0;  // its whole length
};

// What one read gave: a value, or why there is none.
enum class ReadStatus { ok, endOfFile, notANumber, outOfRange };

template <typename T>
struct Read {
  ReadStatus status = ReadStatus::ok;
  T value{};
};

// Any magnitude beyond this is refused anyway; stopping the accumulation here
// keeps a thousand-digit count from overflowing.
constexpr std::int64_t kCountSaturation = std::int64_t{1} << 40;

// An integer as "%d" reads it: white space, an optional sign, at least one
// digit. Out-of-range values saturate instead of wrapping, so the caller can
// refuse them.
Read<std::int64_t> readInteger(Reader& in) {
  int c = in.skipSpace();
  if (c == EOF) {
    return {ReadStatus::endOfFile};
  }
  bool negative = false;
  if (c == '+' || c == '-') {
    negative = c == '-';
    c = in.next();
  }
  if (!isDigit(c)) {
    in.putBack(c);
    return {ReadStatus::notANumber};
  }
  std::int64_t magnitude = 0;
  while (isDigit(c)) {
    magnitude = std::min(magnitude * 10 + (c - '0'), kCountSaturation);
    c = in.next();
  }
  in.putBack(c);
  return {ReadStatus::ok, negative ? -magnitude : magnitude};
}

// Correct rounding of a decimal to double never needs more than 767
// significant digits; beyond that only whether some later digit is non-zero
// matters, so a hostile million-digit number costs no more than this.
constexpr std::size_t kMaxSignificantDigits = 800;
// Far beyond the range of any double, and small enough that adding the
// position of the decimal point cannot overflow 64 bits.
constexpr std::int64_t kExponentSaturation = std::int64_t{1} << 56;
// Decimal exponents this far out are overflow or underflow for any digits.
constexpr std::int64_t kExponentCutoff = 100000;

// A decimal number kept as 0.digits x 10^(pointShift +/- exponent).
struct DecimalText {
  bool negative = false;
  std::string digits;  // first digit non-zero; empty for zero
  bool truncatedNonZero = false;
  std::int64_t pointShift = 0;
  std::int64_t exponent = 0;
  bool exponentNegative = false;

  void addMantissaDigit(int digit, bool afterPoint) {
    if (digits.empty() && digit == 0) {
      if (afterPoint) {
        --pointShift;
      }
      return;
    }
    if (!afterPoint) {
      ++pointShift;
    }
    if (digits.size() < kMaxSignificantDigits) {
      digits.push_back(static_cast<char>('0' + digit));
    } else if (digit != 0) {
      truncatedNonZero = true;
    }
  }

  void addExponentDigit(int digit) {
    exponent = std::min(exponent * 10 + digit, kExponentSaturation);
  }

  // The correctly rounded double; nullopt when the magnitude overflows.
  std::optional<double> value() const {
    const double zero = negative ? -0.0 : 0.0;
    if (digits.empty()) {
      return zero;
    }
    const std::int64_t scale = exponentNegative ? pointShift - exponent : pointShift + exponent;
    if (scale > kExponentCutoff) {
      return std::nullopt;
    }
    if (scale < -kExponentCutoff) {
      return zero;
    }
    std::string text;
    text.reserve(digits.size() + 32);
    if (negative) {
      text.push_back('-');
    }
    text += "0.";
    text += digits;
    if (truncatedNonZero) {
      // Stands for the non-zero tail: it lies strictly between the same two
      // neighbours of the kept digits, so it rounds the same way.
      text.push_back('1');
    }
    text.push_back('e');
    text += std::to_string(scale);
    double result = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), result);
    if (error == std::errc::result_out_of_range) {
      // 0.d x 10^scale with scale <= 0 is below 1: this can only be an
      // underflow, which formatted input delivers as a zero of that sign.
      if (scale <= 0) {
        return zero;
      }
      return std::nullopt;
    }
    if (error != std::errc{} || end != text.data() + text.size() || !std::isfinite(result)) {
      return std::nullopt;
    }
    return result;
  }
};

// A real as "%le" reads it: white space, an optional sign, digits with one
// optional decimal point, then an optional exponent (e or E, an optional
// sign, digits). The number is the longest run of characters that could
// still begin such a form, ended by one character of look-ahead that is put
// back. When that run is not a complete form ("-", ".", "1e", "1e+"), the
// read fails, as the C standard requires of formatted input. Infinities, NaN
// and hexadecimal forms are not numbers here: "inf" fails at its "i", and
// "0x1p3" reads as 0 with the next read starting at the "x". A value too large
// for a double fails; one too small reads as zero.
Read<double> readReal(Reader& in) {
  int c = in.skipSpace();
  if (c == EOF) {
    return {ReadStatus::endOfFile};
  }
  DecimalText number;
  if (c == '+' || c == '-') {
    number.negative = c == '-';
    c = in.next();
  }
  bool mantissaDigit = false;
  bool afterPoint = false;
  bool inExponent = false;
  bool exponentDigit = false;
  bool justAfterE = false;
  while (c != EOF) {
    if (isDigit(c)) {
      if (inExponent) {
        exponentDigit = true;
        number.addExponentDigit(c - '0');
      } else {
        mantissaDigit = true;
        number.addMantissaDigit(c - '0', afterPoint);
      }
      justAfterE = false;
    } else if (justAfterE && (c == '+' || c == '-')) {
      number.exponentNegative = c == '-';
      justAfterE = false;
    } else if (mantissaDigit && !inExponent && (c == 'e' || c == 'E')) {
      inExponent = true;
      justAfterE = true;
    } else if (!afterPoint && !inExponent && c == '.') {
      afterPoint = true;
    } else {
      in.putBack(c);
      break;
    }
    c = in.next();
  }
  if (!mantissaDigit || (inExponent && !exponentDigit)) {
    return {ReadStatus::notANumber};
  }
  const std::optional<double> value = number.value();
  if (!value) {
    return {ReadStatus::outOfRange};
  }
  return {ReadStatus::ok, *value};
}

bool isDirectory(std::FILE* file) {
  struct stat info {};
  return fstat(fileno(file), &info) == 0 && S_ISDIR(info.st_mode);
}

bool isValidCount(std::int64_t count) {
  return count >= 0 && count <= std::numeric_limits<std::int32_t>::max();
}

// Enough for a few ordinary files without regrowth; a file that promises more
// pays for its points only as it delivers them.
constexpr std::uint64_t kInitialReserve = std::uint64_t{1} << 16;

void printMessage(std::ostream& messages, std::string_view text) {
  messages << text << '\n' << std::flush;
}

void printCoordinateMessage(std::ostream& messages, char axis, std::uint64_t point,
                            std::uint64_t spray) {
  messages << "Error parsing Spray File: couldn't read the " << point << "-ith " << axis
           << " coordinate of spray " << spray << "!\n"
           << std::flush;
}

// Narrowing a double that is out of float's range (or NaN) is undefined
// behaviour in C++, although IEEE 754 defines it. This gives the IEEE result
// without performing such a conversion: round to nearest, ties to even, so
// magnitudes from FLT_MAX + half its last place (2^103) overflow to infinity
// and anything below rounds to FLT_MAX; NaN stays NaN with its sign.
//
// The volatile store keeps the rounding to single precision: g++ 12 at -O2 was
// seen to fold a double-to-float-to-double round trip away in a vectorised
// loop, and that round trip is part of the fitted result.
float toSingle(double value) {
  constexpr double kFloatMax = std::numeric_limits<float>::max();
  constexpr double kOverflowThreshold = kFloatMax + 0x1p103;
  if (std::isnan(value)) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    return std::signbit(value) ? -nan : nan;
  }
  const double magnitude = std::fabs(value);
  if (magnitude > kFloatMax) {
    const float rounded = magnitude >= kOverflowThreshold ? std::numeric_limits<float>::infinity()
                                                          : std::numeric_limits<float>::max();
    return std::signbit(value) ? -rounded : rounded;
  }
  volatile float narrowed = static_cast<float>(value);
  return narrowed;
}

}  // namespace

SprayTable::SprayTable(std::string fileName, std::ostream& messages) {
  loaded_ = false;
  // A name with a NUL in it would silently open a shorter name.
  if (fileName.find('\0') != std::string::npos) {
    printMessage(messages, "Error in opening the Spray File!");
    reason_ = "cannot open the file: its name holds a NUL byte";
    return;
  }
  FilePtr file{std::fopen(fileName.c_str(), "r")};
  // Opening a directory for reading succeeds on POSIX systems, but it is no
  // file to read: say so instead of blaming its first number.
  const int openError = !file ? errno : isDirectory(file.get()) ? EISDIR : 0;
  if (openError != 0) {
    printMessage(messages, "Error in opening the Spray File!");
    reason_ = std::string("cannot open the file: ") + std::strerror(openError);
    return;
  }
  Reader in(file.get());
  // Why a read failed, for the line under the run's error: the file could
  // not be read, it ended (atEnd says what that means), or what stands where
  // a number must.
  auto why = [&](ReadStatus status, std::string_view needed, const std::string& atEnd) {
    if (std::optional<std::string> error = in.readError()) {
      return *error;
    }
    if (status == ReadStatus::endOfFile) {
      return atEnd;
    }
    const std::string where = "line " + std::to_string(in.line()) + ": " + in.found();
    return status == ReadStatus::outOfRange ? where + " is beyond the range of a double"
                                            : where + " is not " + std::string(needed);
  };

  const Read<std::int64_t> sprays = readInteger(in);
  if (sprays.status != ReadStatus::ok) {
    printMessage(messages, "Error parsing Spray File: couldn't read the numebr of sprays!");
    reason_ =
        why(sprays.status, "a whole number",
            in.anythingRead() ? "the file holds nothing but white space" : "the file is empty");
    return;
  }
  const std::string sprayText = in.token();
  const std::uint64_t sprayLine = in.line();
  if (isValidCount(sprays.value)) {
    sprayCount_ = static_cast<std::int32_t>(sprays.value);
  }
  const Read<std::int64_t> pointsPerSpray = readInteger(in);
  if (pointsPerSpray.status != ReadStatus::ok) {
    printMessage(messages,
                 "Error parsing Spray File: couldn't read the numebr of points per spray!");
    reason_ =
        why(pointsPerSpray.status, "a whole number", "the file ends after the number of sprays");
    return;
  }
  if (!isValidCount(sprays.value) || !isValidCount(pointsPerSpray.value)) {
    printMessage(messages,
                 "Error parsing Spray File: invalid number of sprays or points per spray!");
    const bool spraysWrong = !isValidCount(sprays.value);
    const std::int64_t wrong = spraysWrong ? sprays.value : pointsPerSpray.value;
    reason_ = "line " + std::to_string(spraysWrong ? sprayLine : in.line()) + ": the number of " +
              (spraysWrong ? "sprays, " : "points per spray, ") +
              (spraysWrong ? sprayText : in.token()) +
              (wrong < 0 ? ", is negative" : ", is more than 2147483647");
    return;
  }
  pointsPerSpray_ = static_cast<std::int32_t>(pointsPerSpray.value);

  // Both counts fit in 31 bits, so their product fits in 62.
  const std::uint64_t perSpray = static_cast<std::uint64_t>(pointsPerSpray_);
  const std::uint64_t total = static_cast<std::uint64_t>(sprayCount_) * perSpray;
  auto coordinateFailure = [&](ReadStatus status, std::uint64_t numbersRead) {
    return why(status, "a number",
               "the file ends after " + std::to_string(numbersRead) + " of the " +
                   std::to_string(2 * total) + " numbers its counts ask for");
  };
  points_.reserve(static_cast<std::size_t>(std::min(total, kInitialReserve)));
  for (std::uint64_t k = 0; k < total; ++k) {
    const Read<double> x = readReal(in);
    if (x.status != ReadStatus::ok) {
      printCoordinateMessage(messages, 'x', k % perSpray, k / perSpray);
      reason_ = coordinateFailure(x.status, 2 * k);
      return;
    }
    points_.push_back(SprayPoint{x.value, 0.0});
    const Read<double> y = readReal(in);
    if (y.status != ReadStatus::ok) {
      printCoordinateMessage(messages, 'y', k % perSpray, k / perSpray);
      reason_ = coordinateFailure(y.status, 2 * k + 1);
      return;
    }
    points_.back().y = y.value;
  }
  loaded_ = true;
}

SprayPoint SprayTable::point(std::uint32_t spray, std::uint32_t index) const {
  return points_[static_cast<std::size_t>(spray) * static_cast<std::uint32_t>(pointsPerSpray_) +
                 index];
}

void SprayTable::setPoint(std::uint32_t spray, std::uint32_t index, float x, float y) {
  SprayPoint& target =
      points_[static_cast<std::size_t>(spray) * static_cast<std::uint32_t>(pointsPerSpray_) +
              index];
  target.x = static_cast<double>(x);
  target.y = static_cast<double>(y);
}

std::span<const SprayPoint> SprayTable::spray(std::uint32_t spray) const {
  const std::size_t count = static_cast<std::uint32_t>(pointsPerSpray_);
  return std::span<const SprayPoint>(points_).subspan(static_cast<std::size_t>(spray) * count,
                                                      count);
}

void SprayTable::fitToImage(std::int32_t width, std::int32_t height) {
  const double scale = std::hypot(static_cast<double>(height), static_cast<double>(width));
  const auto sprays = static_cast<std::uint32_t>(sprayCount_);
  const auto points = static_cast<std::uint32_t>(pointsPerSpray_);
  if (points == 0) {
    return;
  }
  for (std::uint32_t i = 0; i < sprays; ++i) {
    for (std::uint32_t j = 0; j < points; ++j) {
      const SprayPoint p = point(i, j);
      const double newY = std::floor(p.y * scale);
      const double newX = std::floor(p.x * scale);
      setPoint(i, j, toSingle(newX), toSingle(newY));
    }
  }
}

}  // namespace kaven
