// The command line: options into the run's Settings, and the usage text.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "image/picture.h"

namespace kaven {

struct Settings {
  std::int32_t slope = 64;      // always 1..128
  double threshold = 0.5 / 64;  // always 1 / (2 x slope)
  std::uint32_t spp = 20;       // sprays per pixel
  std::uint32_t pps = 400;      // points per spray
  bool regulator = true;
  bool linearize = false;
  bool extend = false;
  std::string imageFileName;
  std::string sprayFileName;
  bool seedGiven = false;  // without -seed the clock seeds the run
  std::uint32_t seed = 0;
  std::uint32_t threads = 0;                  // 0: every hardware thread
  std::string outputDirectory;                // empty: each output goes beside the image
  std::optional<PictureFormat> outputFormat;  // none: the input's own format
  int quality = 95;                           // of JPEG outputs, 1..100
};

enum class ParseOutcome { run, stopSuccess, stopFailure };

// Applies argv[1 .. argc - 1] to settings. Usage and option errors go to out.
ParseOutcome parseOptions(int argc, const char* const* argv, Settings& settings, std::ostream& out);

void printUsage(std::ostream& out);

// atoi-style: leading white space, one optional sign, decimal digits up to the
// first other character; no digits give 0, values beyond 32 bits saturate.
std::int32_t parseInteger(std::string_view text);

}  // namespace kaven
