/*
 * Turns command-line options into the text of a spray file and delivers it to a stream or to a
 * named file. runSprayGenerator has the options parsed into one settings object, then passes
 * generateSprays a sink for the chosen destination. generateSprays formats the points that
 * drawSprayPoints hands it one at a time and passes the text on in chunks. A failed write travels
 * back the same way as false: the sink's result stops the drawing, and the run ends with status 1.
 */
#include "spray/spray_generator.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <ostream>
#include <random>
#include <system_error>

#include "image/atomic_file.h"

namespace kaven {

namespace {

constexpr std::string_view kProgram = "kaven-sprays: ";
// A threshold, not a limit: a chunk is sent once it has reached this size, so it can run over by
// part of one point.
constexpr std::size_t kChunkSize = std::size_t{1} << 16;
constexpr double kTwoPi = 2.0 * std::numbers::pi;

// The whole text must be the number: from_chars skips no white space and takes no leading '+', and
// "12x" is refused because end stops at the x. A negative number parses, then fails the range
// test.
std::optional<std::int32_t> parseCount(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value < 1 ||
      value > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

// For an unsigned type from_chars accepts no minus sign, so "-1" is refused instead of wrapping
// round to the largest seed.
std::optional<std::uint64_t> parseSeed(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// from_chars also reads "inf" and "nan", hence the isfinite test. A value too small for a double,
// such as 1e-400, comes back as an error.
std::optional<double> parseRadius(std::string_view text) {
  double value = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || !std::isfinite(value) ||
      !(value > 0.0)) {
    return std::nullopt;
  }
  return value;
}

void reportBadValue(std::ostream& err, std::string_view option, std::string_view expected,
                    std::string_view value) {
  err << kProgram << option << " needs " << expected << ", not \"" << value << "\"\n" << std::flush;
}

// Uniform in [0, 1) from the top 53 bits of one engine output. The engine's
// sequence is fixed by the standard, but std::uniform_real_distribution is
// not: each standard library may turn the same bits into other numbers. This
// keeps a seed's file the same wherever the program is built (cos and sin
// come from the platform's maths library).
double unitInterval(std::mt19937_64& engine) {
  // The shift leaves an integer below 2^53, which a double holds exactly, so nothing rounds up to
  // 1. An engine output of 2^63 becomes 2^52 and then 0.5.
  return static_cast<double>(engine() >> 11) * 0x1.0p-53;
}

void appendNumber(std::string& text, double value) {
  // The longest result has 24 characters: two signs, 17 digits, the point, the e and three
  // exponent digits. The conversion therefore cannot run out of room.
  char buffer[32];
  // The same digits as printf's "%.17g", without its dependence on the locale.
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 17);
  // to_chars writes no terminating NUL; result.ptr marks the end.
  text.append(buffer, result.ptr);
}

bool writeToStream(std::ostream& out, std::string_view chunk) {
  out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  return out.good();
}

}  // namespace

// The defaults and ranges in this text are written by hand. They must change together with
// SprayGeneratorSettings and the parse functions above.
void printSprayGeneratorUsage(std::ostream& out) {
  out << "Usage: kaven-sprays [options]\n"
         "\n"
         "Writes a spray file for kaven: random sample offsets within a disc around\n"
         "the centre, in units of the image diagonal. The first line holds the number\n"
         "of sprays and the number of points per spray; then each line is one spray,\n"
         "the x and y of every point in turn.\n"
         "\n"
         "Options:\n"
         "  -n <count>      number of sprays, 1 to 2147483647 (default 100)\n"
         "  -pps <count>    points per spray, 1 to 2147483647 (default 400)\n"
         "  -r <radius>     radius of the disc as a fraction of the image diagonal,\n"
         "                  a positive finite number (default 1.0)\n"
         "  -seed <number>  seed of the random generator, 0 to 18446744073709551615\n"
         "                  (default 1); the same options always write the same file\n"
         "  -uniform        spread the points evenly over the disc; by default the\n"
         "                  distance from the centre is uniform, so the points are\n"
         "                  denser near the centre\n"
         "  -o <file>       write to this file instead of standard output; the file\n"
         "                  appears only once it is complete\n"
         "  -h              print this text and exit\n"
         "  --version       print kaven-sprays and its version, and exit\n"
         "\n"
         "Exit status: 0 when the file was written (or this text printed), 1 after a\n"
         "bad option or a failed write.\n"
      << std::flush;
}

// Options take effect in order, so a repeated one overrides the earlier value, and those before a
// bad one have already changed settings. "-h -n 0" prints the usage and succeeds, while "-n 0 -h"
// fails at the count.
SprayGeneratorParse parseSprayGeneratorOptions(std::span<const char* const> args,
                                               SprayGeneratorSettings& settings, std::ostream& out,
                                               std::ostream& err) {
  static constexpr std::string_view kCountExpected = "a whole number from 1 to 2147483647";
  for (std::size_t k = 0; k < args.size(); ++k) {
    const std::string_view option = args[k];
    if (option == "-h") {
      printSprayGeneratorUsage(out);
      return SprayGeneratorParse::stopSuccess;
    }
    if (option == "--version") {
      out << "kaven-sprays " << KAVEN_VERSION << '\n' << std::flush;
      return SprayGeneratorParse::stopSuccess;
    }
    if (option == "-uniform") {
      settings.uniform = true;
      continue;
    }
    // Every option that takes a value must be listed here and have its own branch below, because
    // the final else treats whatever is left as -o.
    if (option != "-n" && option != "-pps" && option != "-r" && option != "-seed" &&
        option != "-o") {
      err << kProgram << "unknown option \"" << option << "\" (-h lists the options)\n"
          << std::flush;
      return SprayGeneratorParse::stopFailure;
    }
    if (k + 1 == args.size()) {
      err << kProgram << option << " needs a value\n" << std::flush;
      return SprayGeneratorParse::stopFailure;
    }
    // The next argument is taken as the value even if it looks like an option: "-o -h" names a
    // file "-h". Advancing k keeps it from being parsed again.
    const std::string_view value = args[++k];
    if (option == "-n" || option == "-pps") {
      const std::optional<std::int32_t> count = parseCount(value);
      if (!count) {
        reportBadValue(err, option, kCountExpected, value);
        return SprayGeneratorParse::stopFailure;
      }
      (option == "-n" ? settings.sprayCount : settings.pointsPerSpray) = *count;
    } else if (option == "-r") {
      const std::optional<double> radius = parseRadius(value);
      if (!radius) {
        reportBadValue(err, option, "a positive finite number", value);
        return SprayGeneratorParse::stopFailure;
      }
      settings.radius = *radius;
    } else if (option == "-seed") {
      const std::optional<std::uint64_t> seed = parseSeed(value);
      if (!seed) {
        reportBadValue(err, option, "a whole number from 0 to 18446744073709551615", value);
        return SprayGeneratorParse::stopFailure;
      }
      settings.seed = *seed;
    } else {
      // An empty outputFileName means standard output, so an empty value let through here would
      // silently change the destination.
      if (value.empty()) {
        err << kProgram << "-o needs a file name\n" << std::flush;
        return SprayGeneratorParse::stopFailure;
      }
      settings.outputFileName = std::string(value);
    }
  }
  return SprayGeneratorParse::run;
}

// One engine runs through all the sprays, and each point takes two outputs. With the same seed, a
// larger sprayCount only adds sprays after the same first ones, while another pointsPerSpray
// regroups the same sequence of points.
bool drawSprayPoints(const SprayGeneratorSettings& settings,
                     const std::function<bool(double x, double y)>& point) {
  std::mt19937_64 engine(settings.seed);
  for (std::int32_t s = 0; s < settings.sprayCount; ++s) {
    for (std::int32_t j = 0; j < settings.pointsPerSpray; ++j) {
      // Two statements fix which output becomes the distance and which the angle; as arguments of
      // one call their order would be unspecified. With radius 1, u1 = 0.25 gives a distance of
      // 0.25 by default and 0.5 with uniform.
      const double u1 = unitInterval(engine);
      const double u2 = unitInterval(engine);
      // r = R x u1 makes the distance uniform, so the density per area falls
      // as 1 / r; R x sqrt(u1) makes the area below r grow as r^2, i.e. even.
      const double r = settings.uniform ? settings.radius * std::sqrt(u1) : settings.radius * u1;
      const double theta = kTwoPi * u2;
      if (!point(r * std::cos(theta), r * std::sin(theta))) {
        return false;
      }
    }
  }
  return true;
}

bool generateSprays(const SprayGeneratorSettings& settings,
                    const std::function<bool(std::string_view)>& sink) {
  std::string text;
  // The extra 64 bytes hold the last point's overshoot, at most two numbers of 24 characters and
  // two separators, so the buffer need not grow.
  text.reserve(kChunkSize + 64);
  text += std::to_string(settings.sprayCount);
  text += ' ';
  text += std::to_string(settings.pointsPerSpray);
  text += '\n';
  // Counts points over the whole file, not per spray: with 400 points per spray, points 400, 800
  // and so on end a line. Two 31-bit counts multiply to less than 2^62, so it cannot overflow.
  std::int64_t written = 0;
  const bool drawn = drawSprayPoints(settings, [&](double x, double y) {
    appendNumber(text, x);
    text += ' ';
    appendNumber(text, y);
    ++written;
    text += written % settings.pointsPerSpray != 0 ? ' ' : '\n';
    // Tested only after a whole point, so no chunk splits one. The sink must be done with the text
    // when it returns, since the buffer is then cleared and reused.
    if (text.size() >= kChunkSize) {
      if (!sink(text)) {
        return false;
      }
      text.clear();
    }
    return true;
  });
  // Sends what is left, which is empty if the last point has just filled a chunk, so a sink must
  // accept an empty piece. After a failure the sink is not called again.
  return drawn && sink(text);
}

int runSprayGenerator(std::span<const char* const> args, std::ostream& out, std::ostream& err) {
  SprayGeneratorSettings settings;
  switch (parseSprayGeneratorOptions(args, settings, out, err)) {
    case SprayGeneratorParse::stopSuccess:
      return 0;
    case SprayGeneratorParse::stopFailure:
      return 1;
    case SprayGeneratorParse::run:
      break;
  }
  if (settings.outputFileName.empty()) {
    const bool written = generateSprays(
        settings, [&out](std::string_view chunk) { return writeToStream(out, chunk); });
    // The stream may still be buffering text it has accepted; flushing before the test lets a late
    // write error reach the exit status.
    out.flush();
    if (!written || !out.good()) {
      err << kProgram << "cannot write to standard output\n" << std::flush;
      return 1;
    }
    return 0;
  }
  std::optional<AtomicFile> file = AtomicFile::create(settings.outputFileName);
  if (!file) {
    err << kProgram << "cannot create \"" << settings.outputFileName << "\"\n" << std::flush;
    return 1;
  }
  // The text goes out as the same bytes as on standard output. generateSprays returns true only
  // after its final piece was accepted, so commit is reached only with the complete text written.
  const bool written = generateSprays(settings, [&file](std::string_view chunk) {
    return file->write(std::as_bytes(std::span(chunk)));
  });
  // Without a commit the temporary is removed and nothing appears.
  if (!written || !file->commit()) {
    err << kProgram << "cannot write \"" << settings.outputFileName << "\"\n" << std::flush;
    return 1;
  }
  return 0;
}

}  // namespace kaven
