// The fast kernel's source, included by exactly one translation unit per
// instruction set (fast_kernel_portable.cpp, fast_kernel_avx2.cpp) with
// KAVEN_KERNEL_ENTRY naming the entry point. Everything here has internal
// linkage and uses no library templates, so code built for one instruction set
// can never be linked in place of the other's.
//
// Per pixel and spray the reference walks the points three times: the mean of
// the hits, their squared deviations from it, and the maximum with the ACE
// sum. Here a hit list is built once (a column test per point, or none where
// every point hits), the mean and the maximum/ACE walks are fused into one walk
// over the hits that also keeps each sample, and the deviation walk of one
// pixel-spray pair runs in the same loop as the first walk of the next, so
// three independent chains of additions are in flight. Every chain still adds
// in point order, and each pixel still adds its sprays in window order.
#pragma once

#include <math.h>

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "filter/detail/fast_kernel.h"

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#ifndef KAVEN_KERNEL_ENTRY
#error "define KAVEN_KERNEL_ENTRY before including this file"
#endif

namespace kaven::detail {
namespace {

// R, G, B and a spare lane whose value is never used.
using D4 = double __attribute__((vector_size(32)));

inline D4 broadcast(double v) {
  return D4{v, v, v, v};
}

#if defined(__AVX2__)
// For each 8-bit hit mask, the lanes to move to the front, in order.
struct CompressOrder {
  alignas(32) std::int32_t lanes[256][8];
};
constexpr CompressOrder makeCompressOrder() {
  CompressOrder order{};
  for (int mask = 0; mask < 256; ++mask) {
    int next = 0;
    for (int lane = 0; lane < 8; ++lane) {
      if ((mask & (1 << lane)) != 0) {
        order.lanes[mask][next++] = lane;
      }
    }
  }
  return order;
}
constexpr CompressOrder compressOrder = makeCompressOrder();
#endif

// The pixel's three input doubles. Bytes are looked up: on these processors
// three scalar loads beat converting the bytes in a vector register. Words not
// linearised are converted in a vector register and divided in the exact
// two-product form, which keeps their 512 KB table out of the caches.
template <typename Sample, bool Quotient>
inline D4 pixelValue(const Sample* p, const double* valueOfSample) {
  if constexpr (std::is_same_v<Sample, double>) {
    // The fourth double is the next pixel's red (or the padding): a spare lane.
    D4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
  } else if constexpr (Quotient) {
#if defined(__AVX2__)
    std::uint32_t redGreen;
    std::memcpy(&redGreen, p, sizeof redGreen);
    const __m128i words = _mm_insert_epi16(_mm_cvtsi32_si128(static_cast<int>(redGreen)), p[2], 2);
    const D4 w = reinterpret_cast<D4>(_mm256_cvtepi32_pd(_mm_cvtepu16_epi32(words)));
#else
    const D4 w{static_cast<double>(p[0]), static_cast<double>(p[1]), static_cast<double>(p[2]),
               0.0};
#endif
    return w * broadcast(wordQuotientHigh) + w * broadcast(wordQuotientLow);
  } else {
    return D4{valueOfSample[p[0]], valueOfSample[p[1]], valueOfSample[p[2]], 0.0};
  }
}

// a > b ? a : b and a < b ? a : b, lane by lane: exactly the rule of the
// processor's max and min instructions, whatever the operands (on ties and NaN
// they return b), so they may be used for them.
inline D4 greaterOf(D4 a, D4 b) {
#if defined(__AVX2__)
  return reinterpret_cast<D4>(
      _mm256_max_pd(reinterpret_cast<__m256d>(a), reinterpret_cast<__m256d>(b)));
#else
  return a > b ? a : b;
#endif
}

inline D4 lesserOf(D4 a, D4 b) {
#if defined(__AVX2__)
  return reinterpret_cast<D4>(
      _mm256_min_pd(reinterpret_cast<__m256d>(a), reinterpret_cast<__m256d>(b)));
#else
  return a < b ? a : b;
#endif
}

// Sample by sample; the forms and their order of operations match
// aceSaturation and saturationMinMax exactly.
template <bool MinMax>
inline D4 saturate(D4 d, D4 slope, D4 half, D4 zero, D4 one, D4 threshold, D4 negThreshold) {
  const D4 line = slope * d + half;
  if constexpr (MinMax) {
    return lesserOf(greaterOf(line, zero), one);
  } else {
    return d <= negThreshold ? zero : (d >= threshold ? one : line);
  }
}

// Hit lists. Narrow: sample offsets from the pixel's own first sample. Wide:
// absolute sample indices into the image.
//
// Narrow lists come in two steps. Once per row and spray, the points whose
// row lands inside the image are picked out (in point order, with their
// column offsets and sample offsets), along with the columns for which all of
// them land inside too. Per pixel, only the column test is left, or none.
struct RowPoints {
  std::uint32_t count = 0;
  std::uint32_t padded = 0;  // count rounded up to 8; the extra entries never hit
  std::int64_t allHitFrom = 0;
  std::int64_t allHitTo = 0;  // columns [allHitFrom, allHitTo) hit with every point
};

inline RowPoints selectRowPoints(const KernelJob& job, std::uint32_t spray, std::uint32_t y,
                                 std::int32_t* dxOut, std::int32_t* offsetOut) {
  const std::size_t first = static_cast<std::size_t>(spray - job.firstSpray) * job.ppsPadded;
  const std::int32_t* dx = job.dx + first;
  const std::int32_t* dy = job.dy + first;
  RowPoints points;
  std::uint32_t m = 0;
  for (std::uint32_t i = 0; i < job.pps; ++i) {
    // Wrapping arithmetic: a row above the image wraps to a value above the
    // bound, and the sample offset of a point that is not kept may overflow; for
    // a kept point it is exact, as narrow offsets fit 32 bits.
    const auto column = static_cast<std::uint32_t>(dx[i]);
    const auto row = static_cast<std::uint32_t>(dy[i]);
    dxOut[m] = dx[i];
    offsetOut[m] = static_cast<std::int32_t>(3u * (row * job.width + column));
    m += static_cast<std::uint32_t>(y + row < job.height);
  }
  points.count = m;
  points.padded = (m + 7) / 8 * 8;
  std::int32_t low = 0;
  std::int32_t high = 0;
  for (std::uint32_t j = 0; j < m; ++j) {
    low = dxOut[j] < low ? dxOut[j] : low;
    high = dxOut[j] > high ? dxOut[j] : high;
  }
  for (std::uint32_t j = m; j < points.padded; ++j) {
    dxOut[j] = neverHit;
    offsetOut[j] = 0;
  }
  if (job.confinedSamples > 0) {
    for (std::uint32_t j = 0; j < m; ++j) {
      const std::int32_t o = offsetOut[j] % job.confinedSamples;
      offsetOut[j] = o < 0 ? o + job.confinedSamples : o;
    }
  }
  points.allHitFrom = -static_cast<std::int64_t>(low);
  points.allHitTo = static_cast<std::int64_t>(job.width) - high;
  return points;
}

inline std::uint32_t collectHitsInRow(const RowPoints& row, const std::int32_t* dx,
                                      const std::int32_t* offset, std::uint32_t x,
                                      std::uint32_t width, std::int32_t* out) {
#if defined(__AVX2__)
  const __m256i bias = _mm256_set1_epi32(INT32_MIN);
  const __m256i column = _mm256_set1_epi32(static_cast<std::int32_t>(x));
  // An unsigned comparison done as a signed one on values with the top bit flipped.
  const __m256i widthBiased = _mm256_set1_epi32(static_cast<std::int32_t>(width ^ 0x80000000u));
  std::uint32_t n = 0;
  for (std::uint32_t i = 0; i < row.padded; i += 8) {
    const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dx + i));
    const __m256i o = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(offset + i));
    const __m256i xs = _mm256_xor_si256(_mm256_add_epi32(column, d), bias);
    const __m256i hit = _mm256_cmpgt_epi32(widthBiased, xs);
    const unsigned mask = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(hit)));
    const __m256i order =
        _mm256_load_si256(reinterpret_cast<const __m256i*>(compressOrder.lanes[mask]));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + n), _mm256_permutevar8x32_epi32(o, order));
    n += static_cast<std::uint32_t>(__builtin_popcount(mask));
  }
  return n;
#else
  std::uint32_t n = 0;
  for (std::uint32_t i = 0; i < row.count; ++i) {
    // A wrapping sum: a column left of the image wraps to a value above the bound.
    out[n] = offset[i];
    n += static_cast<std::uint32_t>(x + static_cast<std::uint32_t>(dx[i]) < width);
  }
  return n;
#endif
}

inline std::uint32_t collectHitsWide(const KernelJob& job, std::uint32_t spray, std::uint32_t x,
                                     std::uint32_t y, std::int64_t* out) {
  const std::size_t first = static_cast<std::size_t>(spray - job.firstSpray) * job.ppsPadded;
  const std::int32_t* dx = job.dx + first;
  const std::int32_t* dy = job.dy + first;
  std::uint32_t n = 0;
  for (std::uint32_t i = 0; i < job.pps; ++i) {
    const std::uint32_t column = x + static_cast<std::uint32_t>(dx[i]);
    const std::uint32_t row = y + static_cast<std::uint32_t>(dy[i]);
    // Computed for misses too, so in unsigned arithmetic: a miss may overflow.
    out[n] = static_cast<std::int64_t>((std::uint64_t{row} * job.width + column) * 3u);
    n += static_cast<std::uint32_t>((column < job.width) & (row < job.height));
  }
  return n;
}

// One spray of one pixel: its hit count, its samples and its sums.
struct SprayWalk {
  std::uint32_t x = 0;
  std::uint32_t n = 0;
  D4 P{};
  D4* samples = nullptr;
  D4 max{};
  D4 ace{};
  D4 mean{};
  D4 squares{};
};

// A row is filtered spray by spray in increasing index: for each spray, every
// pixel of the row whose window holds it, left to right. Each pixel still adds
// its sprays in window order, but neighbouring pixels that share a spray read
// neighbouring samples one after the other, which keeps those in the nearest
// cache, and the spray's offsets are read once per row rather than per pixel.
template <bool MinMax, bool Wide, typename Sample, bool Quotient>
void filterRow(const KernelJob& job, const KernelScratch& scratch, std::uint32_t y,
               const RowResults& out) {
  using Hit = std::conditional_t<Wide, std::int64_t, std::int32_t>;
  Hit* const hitBuffer = static_cast<Hit*>(scratch.hits);
  D4* const sampleBuffers[2] = {reinterpret_cast<D4*>(scratch.samples),
                                reinterpret_cast<D4*>(scratch.samples) + job.ppsPadded};
  D4* const sums = reinterpret_cast<D4*>(scratch.pixelSums);  // RSR, ACE, KAVEN per pixel
  const double* const valueOfSample = job.valueOfSample;
  const std::uint32_t width = job.width;
  const Sample* const image = static_cast<const Sample*>(job.image);
  const Sample* const rowSamples = image + 3 * static_cast<std::size_t>(y) * width;
  const D4 zero = broadcast(0.0);
  const D4 one = broadcast(1.0);
  const D4 half = broadcast(0.5);
  const D4 slope = broadcast(job.slope);
  const D4 threshold = broadcast(job.threshold);
  const D4 negThreshold = broadcast(-job.threshold);

  std::uint32_t* const spraysWithHits = scratch.spraysWithHits;
  for (std::uint32_t i = 0; i < 3 * width; ++i) {
    sums[i] = zero;
  }
  for (std::uint32_t x = 0; x < width; ++x) {
    spraysWithHits[x] = 0;
  }

  // RSR takes every spray; ACE and KAVEN only those with a hit, which are
  // counted per pixel for their mean.
  auto finish = [&](const SprayWalk& w) {
    // 0 where the channel is black over the whole spray: P / max would be 0/0.
    const D4 rsr = w.max == zero ? zero : w.P / w.max;
    D4* const pixel = sums + 3 * static_cast<std::size_t>(w.x);
    pixel[0] += rsr;
    if (w.n == 0) {
      return;
    }
    ++spraysWithHits[w.x];
    const D4 hits = broadcast(static_cast<double>(w.n));
    const D4 ace = w.ace / hits;
    const D4 kaven = (ace + rsr) * 0.5;
    pixel[1] += ace;
    if (job.regulator) {
      const D4 variance = w.squares / hits;
      D4 weight = zero;
      for (int c = 0; c < 3; ++c) {
        weight[c] = pow(2.0 * sqrt(variance[c]), job.deviationRatio);
      }
      pixel[2] += weight * kaven + (one - weight) * w.P;
    } else {
      pixel[2] += kaven;
    }
  };

  // The first walk over the hits of `cur`, and optionally the deviation walk
  // of `prev` in the same loop: three independent chains of additions.
  auto walk = [&](SprayWalk& cur, const Sample* base, const Hit* hits, SprayWalk* prev) {
    const D4 P = cur.P;
    D4 sum = zero;
    D4 max = P;
    D4 ace = zero;
    D4* const keep = cur.samples;
    std::uint32_t i = 0;
    if (prev != nullptr) {
      const D4 mean = prev->mean;
      const D4* const seen = prev->samples;
      D4 squares = zero;
      const std::uint32_t both = cur.n < prev->n ? cur.n : prev->n;
      for (; i < both; ++i) {
        const D4 e = seen[i] - mean;
        squares += e * e;
        const D4 q = pixelValue<Sample, Quotient>(base + hits[i], valueOfSample);
        keep[i] = q;
        sum += q;
        max = greaterOf(q, max);
        ace += saturate<MinMax>(P - q, slope, half, zero, one, threshold, negThreshold);
      }
      for (std::uint32_t j = i; j < prev->n; ++j) {
        const D4 e = seen[j] - mean;
        squares += e * e;
      }
      prev->squares = squares;
    }
    for (; i < cur.n; ++i) {
      const D4 q = pixelValue<Sample, Quotient>(base + hits[i], valueOfSample);
      keep[i] = q;
      sum += q;
      max = greaterOf(q, max);
      ace += saturate<MinMax>(P - q, slope, half, zero, one, threshold, negThreshold);
    }
    cur.max = max;
    cur.ace = ace;
    cur.mean = sum / broadcast(static_cast<double>(cur.n));
  };

  std::int32_t* const rowDx = scratch.rowPoints;
  std::int32_t* const rowOffset = scratch.rowPoints + job.ppsPadded + 8;
  std::uint64_t rowSpray = UINT64_MAX;
  RowPoints row;

  SprayWalk walks[2];
  std::uint64_t pairs = 0;
  auto visit = [&](std::uint32_t x, std::uint32_t spray) {
    SprayWalk& cur = walks[pairs & 1];
    cur.x = x;
    cur.samples = sampleBuffers[pairs & 1];
    const Sample* const own = rowSamples + 3 * static_cast<std::size_t>(x);
    cur.P = pixelValue<Sample, Quotient>(own, valueOfSample);
    const Sample* base = job.confinedSamples > 0 && !Wide ? image : own;
    const Hit* hits = hitBuffer;
    if constexpr (Wide) {
      base = image;
      cur.n = collectHitsWide(job, spray, x, y, hitBuffer);
    } else {
      if (spray != rowSpray) {
        rowSpray = spray;
        row = selectRowPoints(job, spray, y, rowDx, rowOffset);
      }
      if (x >= row.allHitFrom && x < row.allHitTo) {
        hits = rowOffset;
        cur.n = row.count;
      } else {
        cur.n = collectHitsInRow(row, rowDx, rowOffset, x, width, hitBuffer);
      }
    }
    if (!job.regulator) {
      walk(cur, base, hits, nullptr);
      finish(cur);
    } else if (pairs == 0) {
      walk(cur, base, hits, nullptr);
    } else {
      SprayWalk& prev = walks[(pairs - 1) & 1];
      walk(cur, base, hits, &prev);
      finish(prev);
    }
    ++pairs;
  };

  // The pixels whose window holds spray s, as a bit set over the row: pixels
  // join when s reaches their window start and leave spp sprays later. Sprays
  // that no window of the row holds are skipped, and while few pixels are in,
  // they are visited from the list ordered by window start rather than by
  // scanning the bit set: either way the row costs what its windows use, not
  // the size of the spray table.
  const std::uint32_t* const starts = scratch.windowStarts;
  const std::uint32_t* const order = scratch.byWindowStart;
  std::uint64_t* const active = scratch.active;
  const std::uint32_t words = (width + 63) / 64;
  if (job.spp > 0 && width > 0) {
    for (std::uint32_t w = 0; w < words; ++w) {
      active[w] = 0;
    }
    std::uint32_t joining = 0;
    std::uint32_t leaving = 0;
    std::uint64_t s = starts[order[0]];
    for (;;) {
      while (joining < width && starts[order[joining]] == s) {
        const std::uint32_t x = order[joining++];
        active[x / 64] |= std::uint64_t{1} << (x % 64);
      }
      while (leaving < width && starts[order[leaving]] + std::uint64_t{job.spp} == s) {
        const std::uint32_t x = order[leaving++];
        active[x / 64] &= ~(std::uint64_t{1} << (x % 64));
      }
      if (leaving == joining) {
        if (joining == width) {
          break;
        }
        s = starts[order[joining]];
        continue;
      }
      // One call of visit for both ways: a second one costs the inlined
      // walks their registers.
      const std::uint32_t* columns = order + leaving;
      std::uint32_t count = joining - leaving;
      if (count >= words) {
        count = 0;
        for (std::uint32_t w = 0; w < words; ++w) {
          for (std::uint64_t bits = active[w]; bits != 0; bits &= bits - 1) {
            scratch.visitList[count++] = w * 64 + static_cast<std::uint32_t>(__builtin_ctzll(bits));
          }
        }
        columns = scratch.visitList;
      }
      for (std::uint32_t i = 0; i < count; ++i) {
        visit(columns[i], static_cast<std::uint32_t>(s));
      }
      ++s;
    }
    if (job.regulator) {
      SprayWalk& lastWalk = walks[(pairs - 1) & 1];
      D4 squares = zero;
      for (std::uint32_t i = 0; i < lastWalk.n; ++i) {
        const D4 e = lastWalk.samples[i] - lastWalk.mean;
        squares += e * e;
      }
      lastWalk.squares = squares;
      finish(lastWalk);
    }
  }

  // An empty window (spp 0) leaves 0/0 in all three; a window none of whose
  // sprays hit anything leaves ACE and KAVEN at the pixel's input value.
  const D4 sprays = broadcast(static_cast<double>(job.spp));
  for (std::uint32_t x = 0; x < width; ++x) {
    const D4 rsr = sums[3 * x] / sprays;
    D4 ace;
    D4 kaven;
    if (job.spp != 0 && spraysWithHits[x] == 0) {
      ace =
          pixelValue<Sample, Quotient>(rowSamples + 3 * static_cast<std::size_t>(x), valueOfSample);
      kaven = ace;
    } else {
      const D4 used = broadcast(static_cast<double>(spraysWithHits[x]));
      ace = sums[3 * x + 1] / used;
      kaven = sums[3 * x + 2] / used;
    }
    for (int c = 0; c < 3; ++c) {
      out.rsr[3 * x + c] = rsr[c];
      out.ace[3 * x + c] = ace[c];
      out.kaven[3 * x + c] = kaven[c];
    }
  }
}

template <bool MinMax, typename Sample, bool Quotient>
void filterRowWidth(const KernelJob& job, const KernelScratch& scratch, std::uint32_t y,
                    const RowResults& out) {
  if (job.wide) {
    filterRow<MinMax, true, Sample, Quotient>(job, scratch, y, out);
  } else {
    filterRow<MinMax, false, Sample, Quotient>(job, scratch, y, out);
  }
}

template <typename Sample, bool Quotient>
void filterRowDepth(const KernelJob& job, const KernelScratch& scratch, std::uint32_t y,
                    const RowResults& out) {
  if (job.minMaxSaturation) {
    filterRowWidth<true, Sample, Quotient>(job, scratch, y, out);
  } else {
    filterRowWidth<false, Sample, Quotient>(job, scratch, y, out);
  }
}

}  // namespace

void KAVEN_KERNEL_ENTRY(const KernelJob& job, const KernelScratch& scratch, std::uint32_t y,
                        const RowResults& out) {
  switch (job.form) {
    case SampleForm::byteTable:
      filterRowDepth<std::uint8_t, false>(job, scratch, y, out);
      break;
    case SampleForm::wordTable:
      filterRowDepth<std::uint16_t, false>(job, scratch, y, out);
      break;
    case SampleForm::wordQuotient:
      filterRowDepth<std::uint16_t, true>(job, scratch, y, out);
      break;
    case SampleForm::preparedDoubles:
      filterRowDepth<double, false>(job, scratch, y, out);
      break;
  }
}

}  // namespace kaven::detail
