// The inner loops of the fast filter engine.
//
// The kernel is one source (fast_kernel_impl.h) compiled twice: once for the
// x86-64 baseline and once with AVX2. Both builds must give the same doubles
// as the reference engine to the last bit, so neither may reorder any sum of a
// pixel: the speed comes from integer offset tables, hit lists, the three
// channels in one vector, and keeping two pixel-spray pairs' chains in flight.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kaven::detail {

enum class SimdPath { portable, avx2 };

// True when this processor and operating system can run the AVX2 build.
bool avx2Available();

// Everything a kernel needs to filter rows; set up once per run, read-only
// while the workers run.
struct KernelJob {
  // The input bytes, 3 per pixel, row-major.
  const std::uint8_t* image = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // The exact input double of each byte value, linearised or not.
  const double* valueOfByte = nullptr;

  // Offset tables of the first pps points of the sprays that some window
  // holds, from firstSpray on, ppsPadded entries per spray; the padding
  // entries and every point that cannot land in this image hold
  // dx = dy = neverHit.
  std::uint32_t pps = 0;
  std::uint32_t ppsPadded = 0;
  std::uint32_t firstSpray = 0;
  const std::int32_t* dx = nullptr;
  const std::int32_t* dy = nullptr;
  // Narrow: every byte offset within the image fits 32 bits, and hits are
  // offsets from the pixel; wide (images of 2^31 bytes and more): hits are
  // absolute indices.
  bool wide = false;

  std::uint32_t spp = 0;

  double slope = 0.0;
  double threshold = 0.0;
  bool minMaxSaturation = false;  // proven equal to the three-piece form for this run
  bool regulator = true;
  double deviationRatio = 0.0;
};

inline constexpr std::int32_t neverHit = INT32_MIN;

// Per-worker buffers, sized for one job, and the plan of the row to filter.
struct KernelScratch {
  void* hits = nullptr;                     // ppsPadded + 8 entries of 8 bytes
  double* samples = nullptr;                // 2 x ppsPadded x 4 doubles, 32-byte aligned
  double* pixelSums = nullptr;              // 3 x width x 4 doubles, 32-byte aligned
  std::uint32_t* spraysWithHits = nullptr;  // width entries
  std::uint64_t* active = nullptr;          // (width + 63) / 64 words
  std::int32_t* rowPoints = nullptr;        // 2 x (ppsPadded + 8) entries
  // Filled by the caller for each row: every pixel's window start, and the
  // row's columns ordered by it.
  std::uint32_t* windowStarts = nullptr;
  std::uint32_t* byWindowStart = nullptr;
  std::uint32_t* visitList = nullptr;  // width entries: the columns of one spray
};

// The results of one row, 3 values per pixel each.
struct RowResults {
  double* rsr = nullptr;
  double* ace = nullptr;
  double* kaven = nullptr;
};

void filterRowPortable(const KernelJob& job, const KernelScratch& scratch, std::uint32_t y,
                       const RowResults& out);
void filterRowAvx2(const KernelJob& job, const KernelScratch& scratch, std::uint32_t y,
                   const RowResults& out);

// The exact input doubles of the 256 byte values: b / 255.0, and with linearize
// pow(b / 255.0, 2.2), as the input preparation makes them.
std::array<double, 256> inputValueTable(bool linearize);

// min(max(slope x d + 0.5, 0), 1) for d the difference of two input values.
// Equal to the three-piece saturation only for some slopes, thresholds and value
// sets: saturationFormsAgree tests every pair of the 256 values.
double saturationMinMax(double difference, double slope);
bool saturationFormsAgree(const std::array<double, 256>& values, std::int32_t slope,
                          double threshold);

}  // namespace kaven::detail
