// The fast engine's choices that tests hold to the reference one by one.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>

#include "filter/detail/fast_kernel.h"
#include "filter/fast_engine.h"

namespace kaven::detail {

struct KernelChoice {
  SimdPath simd = SimdPath::portable;
  bool wideOffsets = false;  // the layout of huge images, on any image
  // How words are read; unset, as wordSampleForm chooses. The quotient form
  // cannot give linearised values: the table is used instead.
  std::optional<SampleForm> wordForm;

  // For measuring only. Rows [firstRow, firstRow + rowCount) alone are
  // filtered (the rest of the results are left as they were, and the observer
  // hears of no row); with confinedReads every sample a spray point reads is
  // taken from the first 16 KB of the image instead of where the point lands:
  // wrong results, the same instructions, a bound on what memory costs.
  std::uint32_t firstRow = 0;
  std::optional<std::uint32_t> rowCount{};
  bool confinedReads = false;
  // Asks for the picture's samples on huge pages where the system allows.
  // Off by default: it costs about 0.1 s per 36 MB on one thread and gained
  // nothing measurable here.
  bool hugePages = false;
  // When set, filled with where the run's time went: working memory, windows
  // and offset tables; the wait for the global statistics (computed beside
  // them); and the rows themselves.
  struct Timings* timings = nullptr;
};

struct Timings {
  double setupSeconds = 0.0;
  double statisticsSeconds = 0.0;
  double filterSeconds = 0.0;
};

// The best path this machine runs.
KernelChoice defaultKernelChoice();

// The fastest way measured for each kernel build to read words, within the
// run's memory: not linearised, the quotient form with AVX2 (the portable
// build converts integers slowly) and the table otherwise; linearised, a plane
// of prepared doubles (24 bytes per pixel) unless a result is asked for in
// doubles, so that a run never holds two planes of doubles, and the table then.
SampleForm wordSampleForm(SimdPath path, bool linearize, bool doublesAsked);

std::optional<GlobalStatistics> runFastSprayFilter(const BytePlane& input, bool linearize,
                                                   const SprayTable& table,
                                                   const FilterSettings& settings,
                                                   std::uint32_t seed, std::uint32_t threads,
                                                   const FastOutputs& outputs,
                                                   std::ostream& progress, KernelChoice choice);
std::optional<GlobalStatistics> runFastSprayFilter(const WordPlane& input, bool linearize,
                                                   const SprayTable& table,
                                                   const FilterSettings& settings,
                                                   std::uint32_t seed, std::uint32_t threads,
                                                   const FastOutputs& outputs,
                                                   std::ostream& progress, KernelChoice choice);
std::optional<GlobalStatistics> runFastSprayFilter(const BytePlane& input, bool linearize,
                                                   const SprayTable& table,
                                                   const FilterSettings& settings,
                                                   std::uint32_t seed, std::uint32_t threads,
                                                   const FastOutputs& outputs,
                                                   FilterObserver& observer, KernelChoice choice);
std::optional<GlobalStatistics> runFastSprayFilter(const WordPlane& input, bool linearize,
                                                   const SprayTable& table,
                                                   const FilterSettings& settings,
                                                   std::uint32_t seed, std::uint32_t threads,
                                                   const FastOutputs& outputs,
                                                   FilterObserver& observer, KernelChoice choice);

// The global statistics of the prepared input, from its samples.
GlobalStatistics globalStatisticsOfBytes(const BytePlane& input,
                                         const std::array<double, 256>& valueOfByte);
GlobalStatistics globalStatisticsOfWords(const WordPlane& input,
                                         std::span<const double> valueOfWord);

}  // namespace kaven::detail
