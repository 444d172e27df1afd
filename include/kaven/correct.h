// The correction itself.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <kaven/export.h>
#include <kaven/image.h>
#include <kaven/sprays.h>

namespace kaven {

// spp and pps are at least 1 (Error: invalidArgument otherwise), and so are
// the sprays' count and points per spray: a window of no sprays, or of sprays
// of no points, sees nothing of any pixel, and its results could only be
// copies of the picture.
struct Options {
  std::uint32_t spp =
      20;  // sprays per pixel; capped to the sprays' count, as the command line does
  std::uint32_t pps = 400;  // points per spray; capped to the sprays' points per spray
  std::int32_t slope = 64;  // ACE slope, 1 to 128 (Error: invalidArgument otherwise)
  bool regulator = true;
  bool linearize = false;  // gamma 2.2 decoding of the input and encoding of the results
  bool extend = false;     // stretch each channel of the KAVEN result onto the full range
  std::optional<std::uint32_t> seed{};  // none: the clock in whole seconds, as the command line
  std::uint32_t threads = 0;            // 0: one per CPU this process may use; the results do not depend on it
  // Results as doubles in [0, 1] (gamma-encoded with linearize, exactly the
  // values the integer results are quantised from) instead of the input's depth.
  bool doubles = false;
};

struct Corrected {
  Image kaven;
  Image ace;
  Image rsr;
};

// Told of every finished row, in row order (rows counted as the filter
// visits them, from the picture's bottom); returning false stops the
// correction, which then throws Error (cancelled). Called on the filter's
// threads, one call at a time.
using Progress = std::function<bool(std::uint32_t rowsDone, std::uint32_t rows)>;

// Corrects the picture. The results have its size and channels (alpha
// passed through unchanged; grey stays grey) and its depth, or doubles. For
// the same pixels, sprays and seed they are exactly what the command line
// writes.
KAVEN_API Corrected correct(const ImageView& image, const Sprays& sprays,
                            const Options& options = {}, const Progress& progress = {});

}  // namespace kaven
