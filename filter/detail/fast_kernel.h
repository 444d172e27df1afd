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
#include <span>
#include <vector>

namespace kaven::detail {

enum class SimdPath { portable, avx2 };

// How the kernel gets the exact input double of a sample. Bytes, and linearised
// words, look it up in a table of every value; words that are not linearised
// are divided by 65535 in an exact two-product form (wordQuotient); prepared
// doubles are the input's doubles themselves, 3 per pixel, made once per run
// from linearised words, whose 512 KB table is slower to look up in.
enum class SampleForm { byteTable, wordTable, wordQuotient, preparedDoubles };

// True when this processor and operating system can run the AVX2 build.
bool avx2Available();

// Everything a kernel needs to filter rows; set up once per run, read-only
// while the workers run.
struct KernelJob {
  // The input samples, 3 per pixel, row-major, in the given form (prepared
  // doubles are followed by one more double, so that a pixel's three can be
  // read as four).
  const void* image = nullptr;
  SampleForm form = SampleForm::byteTable;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // The exact input double of each sample value (256 or 65,536 of them), for
  // the table forms.
  const double* valueOfSample = nullptr;

  // Offset tables of the first pps points of the sprays that some window
  // holds, from firstSpray on, ppsPadded entries per spray; the padding
  // entries and every point that cannot land in this image hold
  // dx = dy = neverHit.
  std::uint32_t pps = 0;
  std::uint32_t ppsPadded = 0;
  std::uint32_t firstSpray = 0;
  const std::int32_t* dx = nullptr;
  const std::int32_t* dy = nullptr;
  // Narrow: every sample offset within the image fits 32 bits, and hits are
  // offsets from the pixel; wide (images of 2^31 samples and more): hits are
  // absolute indices.
  bool wide = false;
  // Above 0: every spray point's sample is read from the image's first
  // confinedSamples samples instead (a bound for measurements; narrow offsets
  // only), a whole number of pixels.
  std::int32_t confinedSamples = 0;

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

// w / 65535 = w (2^-16 + 2^-32 + 2^-48) (1 + 2^-48 + 2^-96 + ...): the first
// product is exact (a 16-bit w times 33 bits), and the rest, w 2^-48 / 65535,
// is below 2^-48, so its rounding error (under 2^-100) is far below the
// distance from w / 65535 to the nearest halfway point between doubles (at
// least 2^-70 of it, as w / 65535 repeats w's 16 bits): one rounding of their
// sum gives the quotient. A test holds it to the division for every w.
inline constexpr double wordQuotientHigh = 0x1.00010001p-16;
inline constexpr double wordQuotientLow = 0x1p-48 / 65535.0;
inline double wordQuotient(std::uint16_t w) {
  const auto v = static_cast<double>(w);
  return v * wordQuotientHigh + v * wordQuotientLow;
}

// The exact input doubles of the 256 byte values: b / 255.0, and with linearize
// pow(b / 255.0, 2.2), as the input preparation makes them; and of the 65,536
// word values, w / 65535.0 and pow(w / 65535.0, 2.2).
std::array<double, 256> inputValueTable(bool linearize);
std::vector<double> wordValueTable(bool linearize);

// min(max(slope x d + 0.5, 0), 1) for d the difference of two input values.
// Equal to the three-piece saturation only for some slopes, thresholds and value
// sets: saturationFormsAgree tests every pair of the 256 values.
double saturationMinMax(double difference, double slope);
bool saturationFormsAgree(const std::array<double, 256>& values, std::int32_t slope,
                          double threshold);
// The same answer for any set of values, without trying every pair (65,536
// values are 2^32 pairs): the two forms differ only for differences in a few
// short runs of doubles next to -threshold and +threshold, found first; then
// each run is looked for among the differences, in one pass over the sorted
// values per run.
bool saturationFormsAgreeOnValues(std::span<const double> values, std::int32_t slope,
                                  double threshold);

}  // namespace kaven::detail
