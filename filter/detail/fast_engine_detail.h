// The fast engine's choices that tests hold to the reference one by one.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>

#include "filter/detail/fast_kernel.h"
#include "filter/fast_engine.h"

namespace kaven::detail {

struct KernelChoice {
  SimdPath simd = SimdPath::portable;
  bool wideOffsets = false;  // the layout of huge images, on any image
};

// The best path this machine runs.
KernelChoice defaultKernelChoice();

std::optional<GlobalStatistics> runFastSprayFilter(const BytePlane& input, bool linearize,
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

// The global statistics of the prepared input, from its bytes.
GlobalStatistics globalStatisticsOfBytes(const BytePlane& input,
                                         const std::array<double, 256>& valueOfByte);

}  // namespace kaven::detail
