#include <kaven/correct.h>
#include <kaven/error.h>

#include <cmath>
#include <ctime>
#include <new>
#include <string>

#include "filter/correct.h"
#include "library/check_options.h"
#include "library/convert.h"
#include "library/progress_relay.h"
#include "spray/spray_table.h"

namespace kaven {

namespace {

void check(bool ok, const std::string& message) {
  if (!ok) {
    throw Error(Error::Code::invalidArgument, message);
  }
}

}  // namespace

namespace detail {

// A window of no sprays, or of sprays of no points, sees nothing of any
// pixel: the results could only be copies of the picture, so such counts are
// refused as a slope outside its range is.
void checkOptions(const Options& options) {
  check(options.slope >= 1 && options.slope <= 128,
        "the slope must be 1 to 128, not " + std::to_string(options.slope));
  check(options.spp != 0,
        "spp must be 1 to 4294967295, not 0: a pixel seen through no sprays cannot be corrected");
  check(options.pps != 0,
        "pps must be 1 to 4294967295, not 0: sprays of no points see nothing of the picture");
}

}  // namespace detail

Corrected correct(const ImageView& image, const Sprays& sprays, const Options& options,
                  const Progress& progress) {
  detail::checkOptions(options);
  check(sprays.count() > 0 && sprays.pointsPerSpray() > 0,
        "the sprays must hold at least one spray of at least one point, not " +
            std::to_string(sprays.count()) + " sprays of " +
            std::to_string(sprays.pointsPerSpray()) + " points");
  try {
    const Picture picture = detail::pictureOf(image);
    // The table is fitted to this picture: a copy, so that the caller's
    // sprays serve any picture, on any thread.
    SprayTable table = sprays.table();
    table.fitToImage(static_cast<std::int32_t>(picture.width()),
                     static_cast<std::int32_t>(picture.height()));

    CorrectionOptions run;
    run.filter.slope = options.slope;
    run.filter.threshold = 1.0 / (static_cast<double>(options.slope) + options.slope);
    // Capped as the command line caps them.
    const auto sprayCount = static_cast<std::uint32_t>(table.sprayCount());
    const auto pointsPerSpray = static_cast<std::uint32_t>(table.pointsPerSpray());
    run.filter.spp = options.spp > sprayCount ? sprayCount : options.spp;
    run.filter.pps = options.pps > pointsPerSpray ? pointsPerSpray : options.pps;
    run.filter.regulator = options.regulator;
    run.linearize = options.linearize;
    run.extend = options.extend;
    run.seed = options.seed ? *options.seed : static_cast<std::uint32_t>(std::time(nullptr));
    run.threads = options.threads;
    run.resultBits = options.doubles ? 64 : picture.bitsPerSample;

    detail::ProgressRelay relay(progress, picture.height());
    const CorrectionOutcome outcome = correctPicture(picture, table, run, relay);
    if (relay.cancelled() || outcome.status == CorrectionStatus::stopped) {
      throw Error(Error::Code::cancelled, "the correction was cancelled");
    }
    if (outcome.status == CorrectionStatus::outOfMemory) {
      throw Error(Error::Code::outOfMemory, "not enough memory to correct the picture");
    }
    const Corrections& results = outcome.corrections;
    return Corrected{detail::imageOf(results.kaven, picture), detail::imageOf(results.ace, picture),
                     detail::imageOf(results.rsr, picture)};
  } catch (const std::bad_alloc&) {
    throw Error(Error::Code::outOfMemory, "not enough memory to correct the picture");
  }
}

}  // namespace kaven
