/*
 * Reads the argument vector in one pass from left to right and writes what it finds into the
 * caller's Settings. Each option is matched by its exact spelling, and its branch either moves the
 * shared index on or ends the parse. Numbers take one of two paths: a lenient one that turns
 * whatever it is given into some integer, and a strict one that refuses anything but digits within
 * a range. A refused value or an unknown argument prints its message here, so the caller only has
 * to map the outcome to an exit status. Settings are changed as the pass goes, so a parse that
 * stops leaves the earlier options applied.
 */
#include "app/options.h"

#include <algorithm>
#include <cctype>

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

// The whole help of --help: every option with its default, the formats,
// where the outputs go, an example and the exit statuses. Lines stay within
// 80 columns.
constexpr std::string_view helpText =
    "Usage: kaven -if PICTURE -sf SPRAYS [options]\n"
    "       kaven -h | --help | --version\n"
    "\n"
    "Corrects the colours of a picture through random sprays of sample points\n"
    "around each pixel and writes three results: RSR (each channel brought up to\n"
    "its local maximum), ACE (local contrast) and KAVEN (their average, blended\n"
    "with the picture where it is flat).\n"
    "\n"
    "Options:\n"
    "  -if PICTURE   the picture to correct (required); see Formats\n"
    "  -sf SPRAYS    the spray file, as kaven-sprays writes it (required)\n"
    "  -spp N        sprays per pixel (default 20); capped to the file's sprays, as\n"
    "                is a negative value; 0 gives copies of the picture\n"
    "  -pps N        points used from each spray (default 400); capped to the\n"
    "                file's points per spray, as is a negative value; 0 gives\n"
    "                copies of the picture\n"
    "  -s N          ACE slope, clamped to 1..128 (default 64); the threshold is\n"
    "                1/(2 x slope)\n"
    "  -noRegulator  KAVEN is the plain average of ACE and RSR (default: the\n"
    "                regulator blends it with the picture)\n"
    "  -linearize    decode the picture with gamma 2.2 and encode the outputs\n"
    "                back, for sRGB pictures (default: off)\n"
    "  -extend       stretch each channel of the KAVEN result onto the full range\n"
    "                (default: off)\n"
    "  -seed N       seed of the random spray windows, 0 to 4294967295 (default:\n"
    "                the clock in whole seconds, so the run cannot be repeated)\n"
    "  -threads N    threads that read a TIFF, filter and write, 0 to 256 (default\n"
    "                0: one per CPU this process may use); the results do not\n"
    "                depend on it\n"
    "  -outdir DIR   write the outputs into DIR, a folder that exists (default:\n"
    "                beside the picture)\n"
    "  -of FORMAT    write the outputs as bmp, png, jpg (or jpeg) or tif (or tiff),\n"
    "                in any case (default: the picture's own format)\n"
    "  -quality N    quality of JPEG outputs, 1 to 100 (default 95)\n"
    "  -maxpixels N  refuse a picture of more than N pixels, 1 to 4294967295\n"
    "                (default 268402689, 16383 x 16383), before it is read\n"
    "  -methods LIST write only these of KAVEN, ACE and RSR, separated by commas,\n"
    "                in any case, e.g. KAVEN or ace,rsr (default: all three)\n"
    "  -h            print the traditional usage text, as kaven alone does\n"
    "  --help        print this text\n"
    "  --version     print kaven and its version\n"
    "\n"
    "-spp, -pps and -s read their values as C's atoi does (12abc is 12, abc is 0);\n"
    "-seed, -threads, -quality and -maxpixels take only whole numbers in their\n"
    "ranges.\n"
    "\n"
    "Formats: a picture is recognised by its content: PNG (8 or 16 bits; grey,\n"
    "RGB, alpha, palettes), JPEG (baseline, progressive or arithmetic; grey or\n"
    "colour), TIFF (the first page; 8 or 16 bits per sample; grey or RGB, with or\n"
    "without alpha) or uncompressed 24-bit BMP. The outputs have the picture's\n"
    "format, or -of's, and its depth where the format holds it (PNG and TIFF keep\n"
    "16 bits, BMP and JPEG have 8); grey stays grey, alpha goes to PNG and TIFF,\n"
    "and the colour profile and metadata go where the format holds them.\n"
    "\n"
    "Outputs: three files beside the picture (or in -outdir, under the picture's\n"
    "own name), named after the picture, the spray file's own name, the method\n"
    "and the parameters; for -if photo.jpg -sf sprays.txt:\n"
    "  photo.jpg_sprays.txt_KAVEN__s_64_spp_20_pps_400_reg_ON.jpg\n"
    "  photo.jpg_sprays.txt_ACE__s_64_spp_20_pps_400.jpg\n"
    "  photo.jpg_sprays.txt_RSR__spp_20_pps_400.jpg\n"
    "with _lin after -linearize, _ext after -extend (KAVEN only) and the capped\n"
    "spp and pps. Each file appears only when it is complete.\n"
    "\n"
    "Example:\n"
    "  kaven-sprays -n 100 -pps 400 -o sprays.txt\n"
    "  kaven -if photo.jpg -sf sprays.txt -seed 1 -of png\n"
    "\n"
    "Exit status: 0 when the three outputs were written (or a text printed); 1\n"
    "after a bad option or value, a missing file name, a spray file or picture\n"
    "that cannot be read (the reason is printed under the error), too little\n"
    "memory or an output that could not be written.\n";

// A list such as "KAVEN,ACE", any case, into the results it chooses; none for
// an unknown name or an empty list or item.
std::optional<ResultChoice> methodsNamed(std::string_view list) {
  // Starts with nothing chosen, so only the named results stay: "ace,rsr" leaves kaven false.
  // Naming one twice just sets the same flag again.
  ResultChoice chosen{false, false, false};
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = list.find(',', start);
    // After a trailing comma, as in "KAVEN,", start equals the list's size. substr accepts that
    // position and gives an empty item, which matches no name and so refuses the whole list.
    const std::string_view item = list.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // The sizes are compared first because std::equal takes its length from item alone and would
    // otherwise read past a shorter name. Only the item's letters are raised, so the names passed
    // in must be upper case.
    const auto is = [&](std::string_view name) {
      return item.size() == name.size() &&
             std::equal(item.begin(), item.end(), name.begin(), [](char a, char b) {
               // toupper is undefined for negative values other than EOF, which a plain char above
               // 127 can be; the cast keeps such bytes in range.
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
      return std::nullopt;
    }
    // No comma after this item means it was the last one, and it has already been recorded.
    if (comma == std::string_view::npos) {
      return chosen;
    }
    start = comma + 1;
  }
}

// A fixed set rather than std::isspace, so the locale cannot change what is skipped.
bool isAtoiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Value options store the bit pattern of the signed value in an unsigned field,
// so that -1 becomes the largest count and is capped down by the run.
std::uint32_t asUnsigned(std::int32_t v) {
  // The conversion is modulo 2^32: -1 gives 4294967295 and -5 gives 4294967291, both above any
  // count a spray file is likely to reach. Zero stays 0 and is not capped.
  return static_cast<std::uint32_t>(v);
}

// The whole text as a decimal number from min to max: digits only, no sign,
// no white space.
std::optional<std::uint32_t> strictNumber(std::string_view text, std::uint32_t min,
                                          std::uint32_t max) {
  std::uint32_t value = 0;
  // Three things are checked after this call. An empty text or one beyond 32 bits sets error;
  // "12abc" parses as 12 but leaves end short of the text's end; and "300" parses whole yet fails
  // a max of 256.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value < min || value > max) {
    return std::nullopt;
  }
  return value;
}

// The value is quoted so that an empty one still shows, as "". The caller must return stopFailure
// itself, since this only prints.
void reportBadValue(std::ostream& err, std::string_view option, std::string_view expected,
                    std::string_view value) {
  err << "\nERROR: " << option << " needs " << expected << ", not \"" << value << "\"."
      << "\n\n"
      << std::flush;
}

}  // namespace

// Works in three steps: skip white space, take a sign, gather digits. For "  -12abc" the index
// stops at the minus, the digits give 12, the "a" ends the loop and the result is -12. A second
// sign, as in "--5", is no digit, so the result is 0.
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
    // limit is 2147483648, so a magnitude that passes this test grows to at most 21474836489, well
    // within 64 bits. Without the test a long run of digits would overflow a signed type, which is
    // undefined.
    if (magnitude <= limit) {
      magnitude = magnitude * 10 + (text[i] - '0');
    }
  }
  // The sign goes on before the range tests because the two ends differ by one: "-2147483648" is
  // kept as it is, while "2147483648" becomes 2147483647.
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

void printHelp(std::ostream& out) {
  out << helpText << std::flush;
}

// An option given twice keeps its last value, and the first argument that stops the parse decides
// the outcome: "-bad -h" fails, while "-h -bad" prints the usage text and succeeds.
ParseOutcome parseOptions(int argc, const char* const* argv, Settings& settings, std::ostream& out,
                          std::ostream& err) {
  // Only a bare command prints the usage text here. With any argument at all, missing file names
  // are left for the run to report.
  if (argc == 1) {
    printUsage(out);
    return ParseOutcome::stopSuccess;
  }
  int i = 1;
  // The value of an option is the next argument whatever it holds, even the
  // name of another option; none exists after the last argument.
  auto value = [&](std::string_view option, std::string_view& result) {
    // i still points at the option itself here, so i + 1 is its value. On failure i does not move,
    // and the caller has to return, or the loop would meet the same option again.
    if (i + 1 >= argc) {
      out << '\n' << std::flush << "Missing value for parameter: " << option << std::flush;
      return false;
    }
    // The view points into argv and copies nothing; branches that keep the text make a std::string
    // of it.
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
    // By now value has moved i past both arguments, so the branches that use number must not
    // advance it again.
    const std::optional<std::uint32_t> n = strictNumber(text, min, max);
    if (!n) {
      reportBadValue(err, option,
                     "a whole number from " + std::to_string(min) + " to " + std::to_string(max),
                     text);
      return false;
    }
    // Written only once the value is accepted, so a refused one leaves the caller's variable as it
    // was.
    result = *n;
    return true;
  };
  while (i < argc) {
    // The comparison is exact and case matters: "-IF" or "-spp=20" ends up as an unknown
    // parameter.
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
      // The clamp also covers text without digits, which parses as 0: "abc" gives slope 1 and
      // "300" gives 128. A slope of at least 1 keeps the division below from dividing by zero.
      if (slope < 1)
        slope = 1;
      if (slope > 128)
        slope = 128;
      settings.slope = slope;
      // Derived from the clamped slope and set along with it, so the two agree: slope 64 gives
      // 1/128 = 0.0078125, slope 1 gives 0.5. The casts make this a floating-point division; in
      // integers it would be 0.
      settings.threshold = 1.0 / (static_cast<double>(slope) + static_cast<double>(slope));
    } else if (arg == "-spp") {
      if (!value(arg, text))
        return ParseOutcome::stopFailure;
      // No upper limit is applied here because the spray file, which sets it, has not been read
      // yet.
      settings.spp = asUnsigned(parseInteger(text));
    } else if (arg == "-pps") {
      if (!value(arg, text))
        return ParseOutcome::stopFailure;
      settings.pps = asUnsigned(parseInteger(text));
    } else if (arg == "-h") {
      printUsage(out);
      return ParseOutcome::stopSuccess;
    } else if (arg == "--help") {
      printHelp(out);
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
      // Kept apart from the seed's value because 0 is a valid seed: without this flag "-seed 0"
      // would look like no seed, and the clock would be used instead.
      settings.seedGiven = true;
    } else if (arg == "-threads") {
      if (!number(arg, 0, maxThreads, settings.threads))
        return ParseOutcome::stopFailure;
    } else if (arg == "-maxpixels") {
      // Parsed into a local because number writes through a std::uint32_t reference; the field is
      // set only after the value has passed. The minimum of 1 refuses 0.
      std::uint32_t maxPixels = 0;
      if (!number(arg, 1, std::numeric_limits<std::uint32_t>::max(), maxPixels))
        return ParseOutcome::stopFailure;
      settings.maxPixels = maxPixels;
    } else if (arg == "-outdir") {
      if (!value(arg, text))
        return ParseOutcome::stopFailure;
      // An empty outputDirectory means "beside the picture" to outputNames, so accepting "" would
      // silently ignore the option. Whether the folder exists is not tested here.
      if (text.empty()) {
        reportBadValue(err, arg, "the name of a folder", text);
        return ParseOutcome::stopFailure;
      }
      settings.outputDirectory = std::string(text);
    } else if (arg == "-of") {
      if (!value(arg, text))
        return ParseOutcome::stopFailure;
      settings.outputFormat = formatNamed(text);
      // The field is assigned before it is tested; an unknown name leaves it empty, and the parse
      // stops at once.
      if (!settings.outputFormat) {
        reportBadValue(err, arg, "bmp, png, jpg (or jpeg) or tif (or tiff), in any case", text);
        return ParseOutcome::stopFailure;
      }
    } else if (arg == "-methods") {
      if (!value(arg, text))
        return ParseOutcome::stopFailure;
      const std::optional<ResultChoice> methods = methodsNamed(text);
      if (!methods) {
        reportBadValue(err, arg, "KAVEN, ACE or RSR, or several separated by commas", text);
        return ParseOutcome::stopFailure;
      }
      // Replaces the whole choice rather than adding to it: "-methods ACE -methods RSR" leaves RSR
      // alone.
      settings.methods = *methods;
    } else if (arg == "-quality") {
      std::uint32_t quality = 0;
      if (!number(arg, 1, 100, quality))
        return ParseOutcome::stopFailure;
      // The range check has already held quality to 1..100, so the conversion to int cannot change
      // it.
      settings.quality = static_cast<int>(quality);
    } else {
      // Stray words land here too: "-extend yes" takes -extend as a flag and then stops at "yes".
      out << '\n' << std::flush << "Unknown parameter: " << arg << std::flush;
      return ParseOutcome::stopFailure;
    }
  }
  // Says only that each argument was understood. The two file names may still be empty, which the
  // run tests before it opens a file.
  return ParseOutcome::run;
}

}  // namespace kaven
