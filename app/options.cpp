#include "app/options.h"

#include <charconv>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>

namespace kaven {

namespace {

// The usage text, kept word for word as users and their scripts have always
// seen it, misspellings included; "-h" is deliberately not listed.
constexpr std::string_view usageText =
    "\n"
    "KAVEN Syntax:\n"
    "kaven -if [image] -sf [sprayFile] -spp [spp] -pps [pps] -s [slope]\n"
    "           -lll [subsamples]\n"
    "\n"
    "Descrption:\n"
    "\n"
    "This program applies the KAVEN color correction method to a give input image. For\n"
    "completeness reasons, and since it does not affect performance, the program also\n"
    "produces the output of RSR and ACE.\n"
    "\n"
    "\n"
    "Options Synopsis:\n"
    "\n"
    "-if [imageFile]\n"
    "    [imageFile] should be a 24 bpp Windows Bitmap Image (aka DIB).\n"
    "-sf [sprayFile]\n"
    "    [sprayFile] should be a plain text file generated with the opportune MATLAB\n"
    "    program.\n"
    "-spp [spp]\n"
    "    [spp] is an integer indicating the number of sprays to use for each pixel.\n"
    "    If the spp specified is too high it is capped automatically.\n"
    "    The spp parameter affects the noise quantity present in the output image.\n"
    "-pps [pps]\n"
    "    [pps] is an integer indicating the number of points (samples) to be picked\n"
    "    for each spray used. If the pps specified is too high it is auto-capped\n"
    "    The pps parameter directly affects the quality of the filtering.\n"
    "-s [slope]\n"
    "    [slope] is an integer between 1 and 128 directly affecting the\n"
    "    sharpness of action of the filtering algorithm\n"
    "    - or set to negative - it is dinamically calculated.\n"
    "-noRegulator\n"
    "    Disables the global regulator mechanism\n"
    "-linearize\n"
    "    Useful for sRGB encoded input images\n"
    "-extend\n"
    "    Performs a late dynamic range extension, scaling each channel linearly\n"
    "    so that values cover the whole [0,1] range\n";

bool isAtoiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Value options store the bit pattern of the signed value in an unsigned field,
// so that -1 becomes the largest count and is capped down by the run.
std::uint32_t asUnsigned(std::int32_t v) {
  return static_cast<std::uint32_t>(v);
}

// The whole text as a decimal number from min to max: digits only, no sign,
// no white space.
std::optional<std::uint32_t> strictNumber(std::string_view text, std::uint32_t min,
                                          std::uint32_t max) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value < min || value > max) {
    return std::nullopt;
  }
  return value;
}

void reportBadValue(std::ostream& err, std::string_view option, std::string_view expected,
                    std::string_view value) {
  err << "\nERROR: " << option << " needs " << expected << ", not \"" << value << "\"."
      << "\n\n"
      << std::flush;
}

}  // namespace

std::int32_t parseInteger(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && isAtoiSpace(text[i])) {
    ++i;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Accumulate the magnitude in 64 bits and stop growing it once it is past the
  // 32-bit range: the digits that follow can only push it further out.
  constexpr std::int64_t limit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
  std::int64_t magnitude = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (magnitude <= limit) {
      magnitude = magnitude * 10 + (text[i] - '0');
    }
  }
  const std::int64_t value = negative ? -magnitude : magnitude;
  if (value > std::numeric_limits<std::int32_t>::max()) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (value < std::numeric_limits<std::int32_t>::min()) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(value);
}

void printUsage(std::ostream& out) {
  out << usageText << std::flush;
}

ParseOutcome parseOptions(int argc, const char* const* argv, Settings& settings, std::ostream& out,
                          std::ostream& err) {
  if (argc == 1) {
    printUsage(out);
    return ParseOutcome::stopSuccess;
  }
  int i = 1;
  // The value of an option is the next argument whatever it holds, even the
  // name of another option; none exists after the last argument.
  auto value = [&](std::string_view option, std::string_view& result) {
    if (i + 1 >= argc) {
      out << '\n' << std::flush << "Missing value for parameter: " << option << std::flush;
      return false;
    }
    result = argv[i + 1];
    i += 2;
    return true;
  };
  // The options the traditional tool never had take only values that mean
  // what they say: anything else stops the run before any work.
  auto number = [&](std::string_view option, std::uint32_t min, std::uint32_t max,
                    std::uint32_t& result) {
    std::string_view text;
    if (!value(option, text)) {
      return false;
    }
    const std::optional<std::uint32_t> n = strictNumber(text, min, max);
    if (!n) {
      reportBadValue(err, option,
                     "a whole number from " + std::to_string(min) + " to " + std::to_string(max),
                     text);
      return false;
    }
    result = *n;
    return true;
  };
  while (i < argc) {
    const std::string_view arg = argv[i];
    std::string_view text;
    if (arg == "-linearize") {
      settings.linearize = true;
      ++i;
    } else if (arg == "-extend") {
      settings.extend = true;
      ++i;
    } else if (arg == "-if") {
      if (!value(arg, text))
        return ParseOutcome::stopFailure;
      settings.imageFileName = std::string(text);
    } else if (arg == "-sf") {
      if (!value(arg, text))
        return ParseOutcome::stopFailure;
      settings.sprayFileName = std::string(text);
    } else if (arg == "-s") {
      if (!value(arg, text))
        return ParseOutcome::stopFailure;
      std::int32_t slope = parseInteger(text);
      if (slope < 1)
        slope = 1;
      if (slope > 128)
        slope = 128;
      settings.slope = slope;
      settings.threshold = 1.0 / (static_cast<double>(slope) + static_cast<double>(slope));
    } else if (arg == "-spp") {
      if (!value(arg, text))
        return ParseOutcome::stopFailure;
      settings.spp = asUnsigned(parseInteger(text));
    } else if (arg == "-pps") {
      if (!value(arg, text))
        return ParseOutcome::stopFailure;
      settings.pps = asUnsigned(parseInteger(text));
    } else if (arg == "-h" || arg == "--help") {
      printUsage(out);
      return ParseOutcome::stopSuccess;
    } else if (arg == "--version") {
      out << "kaven " << KAVEN_VERSION << '\n' << std::flush;
      return ParseOutcome::stopSuccess;
    } else if (arg == "-noRegulator") {
      settings.regulator = false;
      ++i;
    } else if (arg == "-seed") {
      if (!number(arg, 0, std::numeric_limits<std::uint32_t>::max(), settings.seed))
        return ParseOutcome::stopFailure;
      settings.seedGiven = true;
    } else if (arg == "-threads") {
      if (!number(arg, 0, maxThreads, settings.threads))
        return ParseOutcome::stopFailure;
    } else if (arg == "-outdir") {
      if (!value(arg, text))
        return ParseOutcome::stopFailure;
      if (text.empty()) {
        reportBadValue(err, arg, "the name of a folder", text);
        return ParseOutcome::stopFailure;
      }
      settings.outputDirectory = std::string(text);
    } else if (arg == "-of") {
      if (!value(arg, text))
        return ParseOutcome::stopFailure;
      settings.outputFormat = formatNamed(text);
      if (!settings.outputFormat) {
        reportBadValue(err, arg, "bmp, png, jpg (or jpeg) or tif (or tiff), in any case", text);
        return ParseOutcome::stopFailure;
      }
    } else if (arg == "-quality") {
      std::uint32_t quality = 0;
      if (!number(arg, 1, 100, quality))
        return ParseOutcome::stopFailure;
      settings.quality = static_cast<int>(quality);
    } else {
      out << '\n' << std::flush << "Unknown parameter: " << arg << std::flush;
      return ParseOutcome::stopFailure;
    }
  }
  return ParseOutcome::run;
}

}  // namespace kaven
