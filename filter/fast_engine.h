// The fast filter engine: the same results as prepareInput followed by
// runSprayFilter, bit for bit, from the input samples (8-bit bytes or 16-bit
// words), on several threads.
//
// It prints the same banner and progress line, computes the same global
// statistics and, for every pixel, the same RSR, ACE and KAVEN doubles. It
// reads the samples in place, through the exact double of each sample value;
// only linearised 16-bit input whose results are all quantised is first turned
// into a plane of its doubles (24 bytes per pixel), faster to read than the
// 65,536 values' table. Results go only where FastOutputs asks:
//   - full double planes, for whatever needs the values themselves (the KAVEN
//     plane when its range is to be extended; tests comparing with the reference);
//   - byte planes holding what an 8-bit export would write for each value,
//     encodeAndQuantise(v, linearize), and word planes holding what a 16-bit
//     one would, encodeAndQuantiseWord(v, linearize), filled as soon as a pixel
//     is final, so a run that exports a result straight away needs no plane of
//     doubles for it. Either depth may be asked of either input.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>

#include "filter/progress.h"
#include "filter/reference_engine.h"
#include "image/planes.h"
#include "spray/spray_table.h"

namespace kaven {

// Each plane given must have the input's size; null ones are not produced.
struct FastOutputs {
  RealPlane* rsr = nullptr;
  RealPlane* ace = nullptr;
  RealPlane* kaven = nullptr;
  BytePlane* rsrBytes = nullptr;
  BytePlane* aceBytes = nullptr;
  BytePlane* kavenBytes = nullptr;
  WordPlane* rsrWords = nullptr;
  WordPlane* aceWords = nullptr;
  WordPlane* kavenWords = nullptr;
  // The rows are finished from the picture's top (the planes' last row) down,
  // the order PNG, JPEG and TIFF files hold them in, rather than from the
  // planes' first row up (a BMP's order), so that an encoder can take each row
  // as soon as it and those before it are final. Which rows each pixel's
  // window comes from does not change with the order.
  bool topFirst = false;
};

// Filters input (with the fitted table, settings.spp and settings.pps already
// capped to it) into outputs and returns the global statistics it used.
// threads: 0 for the CPUs this process may use (availableCpus); more than there is work for are not
// started. Returns nothing, and prints nothing, when its working memory cannot
// be had.
std::optional<GlobalStatistics> runFastSprayFilter(
    const BytePlane& input, bool linearize, const SprayTable& table, const FilterSettings& settings,
    std::uint32_t seed, std::uint32_t threads, const FastOutputs& outputs, std::ostream& progress);
std::optional<GlobalStatistics> runFastSprayFilter(
    const WordPlane& input, bool linearize, const SprayTable& table, const FilterSettings& settings,
    std::uint32_t seed, std::uint32_t threads, const FastOutputs& outputs, std::ostream& progress);

// The same, telling observer of its start and of the rows as they complete:
// rowReached(k) once k + 1 rows, in the order outputs.topFirst gives, are
// final in the outputs; when the observer asks to stop, no new row is begun
// and the results are left unfinished.
std::optional<GlobalStatistics> runFastSprayFilter(const BytePlane& input, bool linearize,
                                                   const SprayTable& table,
                                                   const FilterSettings& settings,
                                                   std::uint32_t seed, std::uint32_t threads,
                                                   const FastOutputs& outputs,
                                                   FilterObserver& observer);
std::optional<GlobalStatistics> runFastSprayFilter(const WordPlane& input, bool linearize,
                                                   const SprayTable& table,
                                                   const FilterSettings& settings,
                                                   std::uint32_t seed, std::uint32_t threads,
                                                   const FastOutputs& outputs,
                                                   FilterObserver& observer);

// The number of worker threads a request for `requested` gives on this machine
// for an image of `rows` rows.
std::uint32_t fastEngineThreads(std::uint32_t requested, std::uint32_t rows);

}  // namespace kaven
