// What one run is asked to do: the picture, the sprays, the filter's options
// and where and how the outputs are written. The command line fills it from
// its options; the library and the Python module from their arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "filter/correct.h"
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
  std::uint32_t threads = 0;                  // 0: one per CPU this process may use
  std::string outputDirectory;                // empty: each output goes beside the image
  std::optional<PictureFormat> outputFormat;  // none: the input's own format
  int quality = 95;                           // of JPEG outputs, 1..100
  std::uint64_t maxPixels = maxCodedPixels;   // a picture of more is refused before it is read
  // A window of no sprays (spp 0) or of sprays of no points (pps 0), after
  // the caps, sees nothing of any pixel. true: the outputs are copies of the
  // picture and the run warns; false: the run stops before reading the
  // picture (RunFailure::Kind::emptyWindow).
  bool emptyWindowGivesCopies = true;
  ResultChoice methods;  // the outputs written, always KAVEN, ACE, RSR
};

}  // namespace kaven
