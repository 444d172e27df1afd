#include "app/options.h"
#include <algorithm>
#include <cctype>
#include <optional>

#include <limits>
#include <ostream>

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

// --help goes on after the usage text with what that text never had.
constexpr std::string_view methodsHelp =
    "-methods [list]\n"
    "    Writes only these of KAVEN, ACE and RSR, separated by commas, e.g.\n"
    "    -methods KAVEN or -methods ACE,RSR (any case; default all three, always\n"
    "    written in the order KAVEN, ACE, RSR)\n";

// A list such as "KAVEN,ACE", any case, into the results it chooses; none for
// an unknown name or an empty list or item, with the offending text in bad.
std::optional<ResultChoice> methodsNamed(std::string_view list, std::string_view& bad) {
  ResultChoice chosen{false, false, false};
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = list.find(',', start);
    const std::string_view item = list.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    const auto is = [&](std::string_view name) {
      return item.size() == name.size() &&
             std::equal(item.begin(), item.end(), name.begin(), [](char a, char b) {
               return std::toupper(static_cast<unsigned char>(a)) == b;
             });
    };
    if (is("KAVEN")) {
      chosen.kaven = true;
    } else if (is("ACE")) {
      chosen.ace = true;
    } else if (is("RSR")) {
      chosen.rsr = true;
    } else {
      bad = item;
      return std::nullopt;
    }
    if (comma == std::string_view::npos) {
      return chosen;
    }
    start = comma + 1;
  }
}

bool isAtoiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Value options store the bit pattern of the signed value in an unsigned field,
// so that -1 becomes the largest count and is capped down by the run.
std::uint32_t asUnsigned(std::int32_t v) {
  return static_cast<std::uint32_t>(v);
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

ParseOutcome parseOptions(int argc, const char* const* argv, Settings& settings,
                          std::ostream& out) {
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
    } else if (arg == "-h") {
      printUsage(out);
      return ParseOutcome::stopSuccess;
    } else if (arg == "--help") {
      printUsage(out);
      out << '\n' << methodsHelp << std::flush;
      return ParseOutcome::stopSuccess;
    } else if (arg == "--version") {
      out << "kaven " << KAVEN_VERSION << '\n' << std::flush;
      return ParseOutcome::stopSuccess;
    } else if (arg == "-noRegulator") {
      settings.regulator = false;
      ++i;
    } else if (arg == "-seed") {
      if (!value(arg, text))
        return ParseOutcome::stopFailure;
      settings.seed = asUnsigned(parseInteger(text));
      settings.seedGiven = true;
    } else if (arg == "-threads") {
      if (!value(arg, text))
        return ParseOutcome::stopFailure;
      settings.threads = asUnsigned(parseInteger(text));
    } else if (arg == "-outdir") {
      if (!value(arg, text))
        return ParseOutcome::stopFailure;
      settings.outputDirectory = std::string(text);
    } else if (arg == "-of") {
      if (!value(arg, text))
        return ParseOutcome::stopFailure;
      settings.outputFormat = formatNamed(text);
      if (!settings.outputFormat) {
        out << '\n'
            << std::flush << "Unknown output format: " << text << " (bmp, png, jpg or tif)"
            << std::flush;
        return ParseOutcome::stopFailure;
      }
    } else if (arg == "-methods") {
      if (!value(arg, text))
        return ParseOutcome::stopFailure;
      std::string_view bad;
      const std::optional<ResultChoice> methods = methodsNamed(text, bad);
      if (!methods) {
        out << '\n' << std::flush;
        if (bad.empty()) {
          out << "Empty name in -methods: \"" << text << '"';
        } else {
          out << "Unknown method in -methods: " << bad;
        }
        out << " (KAVEN, ACE or RSR, separated by commas)" << std::flush;
        return ParseOutcome::stopFailure;
      }
      settings.methods = *methods;
    } else if (arg == "-quality") {
      if (!value(arg, text))
        return ParseOutcome::stopFailure;
      settings.quality = std::clamp(parseInteger(text), 1, 100);
    } else {
      out << '\n' << std::flush << "Unknown parameter: " << arg << std::flush;
      return ParseOutcome::stopFailure;
    }
  }
  return ParseOutcome::run;
}

}  // namespace kaven
