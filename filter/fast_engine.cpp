#include "filter/fast_engine.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <ostream>
#include <system_error>
#include <thread>

#if defined(__linux__)
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>
#endif
#include <new>
#include <type_traits>
#include <vector>

#include "filter/cpus.h"
#include "filter/detail/fast_engine_detail.h"
#include "filter/progress.h"
#include "image/export.h"

namespace kaven {
namespace {

// Working memory owned in one block; nothing is zeroed: every user fills its part.
class Buffer {
 public:
  Buffer() = default;
  static std::optional<Buffer> create(std::size_t bytes) {
    Buffer buffer;
    // Whole cache lines: the sample buffers are read as 32-byte vectors, and no
    // two workers' buffers share a line.
    const std::size_t rounded = (std::max<std::size_t>(bytes, 1) + 63) / 64 * 64;
    buffer.data_.reset(static_cast<std::byte*>(std::aligned_alloc(64, rounded)));
    if (!buffer.data_) {
      return std::nullopt;
    }
    return buffer;
  }
  template <typename T>
  T* as() const {
    return reinterpret_cast<T*>(data_.get());
  }

 private:
  struct FreeDeleter {
    void operator()(std::byte* p) const { std::free(p); }
  };
  std::unique_ptr<std::byte[], FreeDeleter> data_;
};

constexpr std::uint32_t maxThreads = 256;

// The filter's helper threads carry a name of their own, so that a process
// listing (top -H, ps -L) tells them apart from the caller's threads.
void nameThisThread() {
#if defined(__linux__)
  ::pthread_setname_np(::pthread_self(), "kaven-filter");
#endif
}

// Spray points land all over the picture, so nearly every sample read of a
// large picture needs a page-table walk with 4 KB pages: the picture's whole
// 2 MB pages are asked to be made huge, in place and at once (the contents are
// kept; where the system cannot or will not, nothing changes).
void askForHugePages(const void* data, std::size_t bytes) {
#if defined(__linux__)
  // MADV_COLLAPSE, from Linux 6.1 on; older kernels refuse it as unknown.
  constexpr int collapse = 25;
  constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + huge - 1) / huge * huge;
  const std::uintptr_t end = (begin + bytes) / huge * huge;
  if (bytes < 4 * huge || end <= first) {
    return;  // a picture this small is reached through the TLB already
  }
  // The advice changes how the memory is mapped, never what it holds.
  static_cast<void>(::madvise(reinterpret_cast<void*>(first), end - first, collapse));
#else
  static_cast<void>(data);
  static_cast<void>(bytes);
#endif
}

// Offsets that cannot land in an image of this size are never hits, whatever
// the pixel; so are those that are not finite or do not fit 32 bits.
std::optional<std::int32_t> usableOffset(double offset, std::uint32_t size) {
  if (!(offset > -2147483649.0 && offset < 2147483648.0)) {
    return std::nullopt;
  }
  const auto whole = static_cast<std::int32_t>(offset);
  if (whole <= -static_cast<std::int64_t>(size) || whole >= static_cast<std::int64_t>(size)) {
    return std::nullopt;
  }
  return whole;
}

struct Worker {
  Buffer hits;
  Buffer samples;
  Buffer results;
  Buffer pixelSums;
  Buffer rowPlan;
  detail::KernelScratch scratch;
  detail::RowResults row;
};

// Tells the observer of rows in the order they are taken as they complete,
// whichever worker completes them, and raises stop when the observer asks for
// it. Rows are counted by their place in that order.
class ProgressOrder {
 public:
  ProgressOrder(FilterObserver& observer, std::uint32_t height, std::uint8_t* done,
                std::atomic<bool>& stop)
      : observer_(observer), height_(height), done_(done), stop_(stop) {
    std::memset(done_, 0, height);
  }
  void complete(std::uint32_t y) {
    const std::lock_guard<std::mutex> lock(mutex_);
    done_[y] = 1;
    while (next_ < height_ && done_[next_] != 0 && !stop_.load(std::memory_order_relaxed)) {
      if (!observer_.rowReached(next_)) {
        stop_.store(true, std::memory_order_relaxed);
      }
      ++next_;
    }
  }

 private:
  std::mutex mutex_;
  FilterObserver& observer_;
  std::uint32_t height_;
  std::uint8_t* done_;
  std::atomic<bool>& stop_;
  std::uint32_t next_ = 0;
};

void deliverRow(const FastOutputs& outputs, bool linearize, std::uint32_t y,
                const detail::RowResults& row, std::size_t count) {
  if (count == 0) {
    return;  // a row of no pixels has no storage to copy into
  }
  const auto copy = [&](RealPlane* plane, const double* values) {
    if (plane != nullptr) {
      std::memcpy(plane->row(y).data(), values, count * sizeof(double));
    }
  };
  const auto quantiseInto = [&](BytePlane* plane, const double* values) {
    if (plane != nullptr) {
      std::uint8_t* bytes = plane->row(y).data();
      for (std::size_t i = 0; i < count; ++i) {
        bytes[i] = encodeAndQuantise(values[i], linearize);
      }
    }
  };
  const auto quantiseWordsInto = [&](WordPlane* plane, const double* values) {
    if (plane != nullptr) {
      std::uint16_t* words = plane->row(y).data();
      for (std::size_t i = 0; i < count; ++i) {
        words[i] = encodeAndQuantiseWord(values[i], linearize);
      }
    }
  };
  copy(outputs.rsr, row.rsr);
  copy(outputs.ace, row.ace);
  copy(outputs.kaven, row.kaven);
  quantiseInto(outputs.rsrBytes, row.rsr);
  quantiseInto(outputs.aceBytes, row.ace);
  quantiseInto(outputs.kavenBytes, row.kaven);
  quantiseWordsInto(outputs.rsrWords, row.rsr);
  quantiseWordsInto(outputs.aceWords, row.ace);
  quantiseWordsInto(outputs.kavenWords, row.kaven);
}

// The reference's order: x outer, y inner, channel innermost, two passes.
template <typename Samples>
GlobalStatistics statisticsOfSamples(const Samples& input, const double* valueOfSample) {
  const std::uint32_t width = input.width();
  const std::uint32_t height = input.height();
  ChannelTriple mean{};
  for (std::uint32_t x = 0; x < width; ++x) {
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::size_t c = 0; c < 3; ++c) {
        mean[c] += valueOfSample[input(x, y, c)];
      }
    }
  }
  const double count = static_cast<double>(width) * static_cast<double>(height);
  for (double& m : mean) {
    m /= count;
  }
  GlobalStatistics stats;
  for (std::uint32_t x = 0; x < width; ++x) {
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::size_t c = 0; c < 3; ++c) {
        const double d = valueOfSample[input(x, y, c)] - mean[c];
        stats.globalSd[c] += d * d;
      }
    }
  }
  for (double& sd : stats.globalSd) {
    sd = std::sqrt(sd / count);
  }
  const ChannelTriple& sd = stats.globalSd;
  const double high = sd[0] > sd[1] ? sd[0] : sd[1];
  stats.maxGlobalSd = high > sd[2] ? high : sd[2];
  const double low = sd[0] < sd[1] ? sd[0] : sd[1];
  stats.minGlobalSd = low < sd[2] ? low : sd[2];
  // A uniform image has no largest deviation to divide by; its ratio is 1.
  stats.deviationRatio = stats.maxGlobalSd == 0.0 ? 1.0 : stats.minGlobalSd / stats.maxGlobalSd;
  return stats;
}

// Doubles in their order as integers: the key grows with the value (both
// zeros are key 0), so a run of doubles is a run of keys.
std::int64_t orderKey(double d) {
  const auto bits = std::bit_cast<std::int64_t>(d);
  return bits < 0 ? std::numeric_limits<std::int64_t>::min() - bits : bits;
}

double fromOrderKey(std::int64_t key) {
  return std::bit_cast<double>(key < 0 ? std::numeric_limits<std::int64_t>::min() - key : key);
}

// The first double in [low, high] for which holds(d), where holds is false
// and then true as d grows; high's successor when it never holds.
template <typename Holds>
std::int64_t firstHolding(std::int64_t low, std::int64_t high, const Holds& holds) {
  std::int64_t end = high + 1;
  while (low < end) {
    // Halved as unsigned: the distance between two keys may not fit.
    const auto middle = static_cast<std::int64_t>(
        static_cast<std::uint64_t>(low) +
        (static_cast<std::uint64_t>(end) - static_cast<std::uint64_t>(low)) / 2);
    if (holds(fromOrderKey(middle))) {
      end = middle;
    } else {
      low = middle + 1;
    }
  }
  return low;
}

struct DifferingRun {
  double low = 0.0;
  double high = 0.0;
};

}  // namespace

namespace detail {

bool avx2Available() {
#if defined(KAVEN_HAVE_AVX2_KERNEL)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
#else
  return false;
#endif
}

#if !defined(KAVEN_HAVE_AVX2_KERNEL)
void filterRowAvx2(const KernelJob& job, const KernelScratch& scratch, std::uint32_t y,
                   const RowResults& out) {
  filterRowPortable(job, scratch, y, out);
}
#endif

SampleForm wordSampleForm(SimdPath path, bool linearize, bool doublesAsked) {
  if (!linearize) {
    return path == SimdPath::avx2 ? SampleForm::wordQuotient : SampleForm::wordTable;
  }
  return doublesAsked ? SampleForm::wordTable : SampleForm::preparedDoubles;
}

KernelChoice defaultKernelChoice() {
  KernelChoice choice;
  choice.simd = avx2Available() ? SimdPath::avx2 : SimdPath::portable;
  return choice;
}

std::array<double, 256> inputValueTable(bool linearize) {
  std::array<double, 256> values{};
  for (int b = 0; b < 256; ++b) {
    double v = static_cast<double>(b) / 255.0;
    if (linearize) {
      v = std::pow(v, 2.2);
    }
    values[static_cast<std::size_t>(b)] = v;
  }
  return values;
}

double saturationMinMax(double difference, double slope) {
  const double line = slope * difference + 0.5;
  const double low = line > 0.0 ? line : 0.0;
  return low < 1.0 ? low : 1.0;
}

bool saturationFormsAgree(const std::array<double, 256>& values, std::int32_t slope,
                          double threshold) {
  const double slopeValue = static_cast<double>(slope);
  for (const double p : values) {
    for (const double q : values) {
      const double d = p - q;
      if (std::bit_cast<std::uint64_t>(saturationMinMax(d, slopeValue)) !=
          std::bit_cast<std::uint64_t>(aceSaturation(d, slope, threshold))) {
        return false;
      }
    }
  }
  return true;
}

std::vector<double> wordValueTable(bool linearize) {
  std::vector<double> values(65536);
  for (std::size_t w = 0; w < values.size(); ++w) {
    double v = static_cast<double>(w) / 65535.0;
    if (linearize) {
      v = std::pow(v, 2.2);
    }
    values[w] = v;
  }
  return values;
}

// The forms differ exactly where the line l(d) = (slope x d) + 0.5, rounded as
// computed, leaves [0, 1] inside the middle piece, or stays above 0 (below 1)
// in the lower (upper) piece. l never decreases as d grows (each rounding
// keeps the order), so each case is one run of doubles next to -threshold or
// +threshold, found by bisection: for d <= -t where l(d) > 0, a run ending at
// -t; for -t < d < t where l(d) < 0, one starting just above -t, and where
// l(d) > 1, one ending just below t; for d >= t where l(d) < 1, one starting
// at t. A difference p - q of two values lands in a run [low, high] for some
// p, q exactly when, with the values sorted, the first q for which
// p - q <= high gives p - q >= low (p - q only falls as q grows); and that
// first q only moves on as p grows, so one pass over the values finds it.
bool saturationFormsAgreeOnValues(std::span<const double> values, std::int32_t slope,
                                  double threshold) {
  if (slope < 1 || !(threshold > 0.0) || !std::isfinite(threshold)) {
    return false;  // the runs above need -t < t
  }
  const double slopeValue = static_cast<double>(slope);
  const auto line = [slopeValue](double d) { return slopeValue * d + 0.5; };
  const std::int64_t lowest = orderKey(-std::numeric_limits<double>::max());
  const std::int64_t highest = orderKey(std::numeric_limits<double>::max());
  const std::int64_t below = orderKey(-threshold);
  const std::int64_t above = orderKey(threshold);
  std::vector<DifferingRun> runs;
  const auto addRun = [&](std::int64_t first, std::int64_t last) {
    if (first <= last) {
      runs.push_back({fromOrderKey(first), fromOrderKey(last)});
    }
  };
  addRun(firstHolding(lowest, below, [&](double d) { return line(d) > 0.0; }), below);
  addRun(below + 1,
         firstHolding(below + 1, above - 1, [&](double d) { return !(line(d) < 0.0); }) - 1);
  addRun(firstHolding(below + 1, above - 1, [&](double d) { return line(d) > 1.0; }), above - 1);
  addRun(above, firstHolding(above, highest, [&](double d) { return !(line(d) < 1.0); }) - 1);

  std::vector<double> copy;
  std::span<const double> sorted = values;
  if (!std::is_sorted(values.begin(), values.end())) {
    copy.assign(values.begin(), values.end());
    std::sort(copy.begin(), copy.end());
    sorted = copy;
  }
  for (const DifferingRun& run : runs) {
    std::size_t j = 0;
    for (const double p : sorted) {
      while (j < sorted.size() && p - sorted[j] > run.high) {
        ++j;
      }
      if (j == sorted.size()) {
        break;
      }
      if (p - sorted[j] >= run.low) {
        return false;
      }
    }
  }
  return true;
}

GlobalStatistics globalStatisticsOfBytes(const BytePlane& input,
                                         const std::array<double, 256>& valueOfByte) {
  return statisticsOfSamples(input, valueOfByte.data());
}

GlobalStatistics globalStatisticsOfWords(const WordPlane& input,
                                         std::span<const double> valueOfWord) {
  return statisticsOfSamples(input, valueOfWord.data());
}

}  // namespace detail

namespace {

// Both depths: the kernel reads image (input's samples, or doubles prepared
// from them) in the given form; valueOfSample holds the exact input double of
// every sample value, and minMaxSaturation says whether the clamped line may
// stand for the three-piece saturation on those values.
template <typename Samples>
std::optional<GlobalStatistics> filterSamples(
    const Samples& input, const void* image, detail::SampleForm form, const double* valueOfSample,
    bool minMaxSaturation, bool linearize, const SprayTable& table, const FilterSettings& settings,
    std::uint32_t seed, std::uint32_t threads, const FastOutputs& outputs, FilterObserver& observer,
    detail::KernelChoice choice) {
  const auto setupStart = std::chrono::steady_clock::now();
  // The statistics are one chain of additions per channel, in the reference's
  // order, and the window draws are another of the generator's steps: neither
  // can be split, but they need nothing of each other, so they run side by
  // side when the run may use more than one thread. The statistics print
  // nothing, so the observer cannot tell.
  GlobalStatistics stats;
  std::jthread statistics;
  if (fastEngineThreads(threads, input.height()) > 1) {
    try {
      statistics = std::jthread([&stats, &input, valueOfSample] {
        nameThisThread();
        stats = statisticsOfSamples(input, valueOfSample);
      });
    } catch (const std::system_error&) {
      // computed below, on this thread
    }
  }
  const std::uint32_t width = input.width();
  const std::uint32_t height = input.height();
  const std::size_t pixels = static_cast<std::size_t>(width) * height;
  const std::uint32_t spp = settings.spp;
  const std::uint32_t pps = settings.pps;
  assert(static_cast<std::int64_t>(spp) <= std::max(table.sprayCount(), 0) &&
         static_cast<std::int64_t>(pps) <= table.pointsPerSpray());

  // 32-bit sample offsets from the pixel reach every sample of images below 2^31 samples.
  const std::size_t sampleBytes = form == detail::SampleForm::byteTable         ? 1
                                  : form == detail::SampleForm::preparedDoubles ? 8
                                                                                : 2;
  const std::size_t imageBytes = 3 * pixels * sampleBytes;
  const bool wide = choice.wideOffsets || 3 * pixels + 64 > static_cast<std::size_t>(INT32_MAX);
  const std::uint32_t ppsPadded = (pps + 7u) / 8u * 8u;
  const std::uint32_t workers = fastEngineThreads(threads, height);

  // The windows first: only the sprays that some window holds get offset
  // tables, so a table of a billion sprays costs what the windows use.
  // The draws are one chain of the generator's steps in row order. Only the
  // generator as each row begins is kept (4 bytes a row, not 2 a pixel): a
  // row's draws are made again from it when the row is filtered.
  std::vector<RandomGenerator> rowGenerators;
  try {
    rowGenerators.reserve(height);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  RandomGenerator generator(seed);
  std::uint16_t lowestDraw = UINT16_MAX;
  std::uint16_t highestDraw = 0;
  for (std::uint32_t y = 0; y < height; ++y) {
    rowGenerators.push_back(generator);
    for (std::uint32_t x = 0; x < width; ++x) {
      const auto draw = static_cast<std::uint16_t>(generator.next());
      lowestDraw = std::min(lowestDraw, draw);
      highestDraw = std::max(highestDraw, draw);
    }
  }
  const double range = windowRange(table.sprayCount(), spp);
  // A window's start grows with its draw.
  const auto windowStart = [range](std::uint16_t draw) {
    return static_cast<std::uint32_t>(std::floor(static_cast<double>(draw) * range));
  };
  const std::uint32_t firstSpray = pixels == 0 ? 0 : windowStart(lowestDraw);
  const std::uint32_t usedSprays =
      pixels == 0 || spp == 0 ? 0 : windowStart(highestDraw) + spp - firstSpray;
  const std::size_t tableEntries = static_cast<std::size_t>(usedSprays) * ppsPadded;

  auto dx = Buffer::create(tableEntries * sizeof(std::int32_t));
  auto dy = Buffer::create(tableEntries * sizeof(std::int32_t));
  auto done = Buffer::create(height);
  if (!dx || !dy || !done) {
    return std::nullopt;
  }
  std::vector<Worker> pool(workers);
  for (Worker& w : pool) {
    auto hits = Buffer::create((static_cast<std::size_t>(ppsPadded) + 8) * sizeof(std::int64_t));
    auto samples = Buffer::create(2 * static_cast<std::size_t>(ppsPadded) * 4 * sizeof(double));
    auto results = Buffer::create(3 * 3 * static_cast<std::size_t>(width) * sizeof(double));
    auto pixelSums = Buffer::create(3 * 4 * static_cast<std::size_t>(width) * sizeof(double));
    const std::size_t activeWords = (static_cast<std::size_t>(width) + 63) / 64;
    auto rowPlan = Buffer::create(activeWords * sizeof(std::uint64_t) +
                                  4 * static_cast<std::size_t>(width) * sizeof(std::uint32_t) +
                                  2 * (ppsPadded + std::size_t{8}) * sizeof(std::int32_t));
    if (!hits || !samples || !results || !pixelSums || !rowPlan) {
      return std::nullopt;
    }
    w.hits = std::move(*hits);
    w.samples = std::move(*samples);
    w.results = std::move(*results);
    w.pixelSums = std::move(*pixelSums);
    w.rowPlan = std::move(*rowPlan);
    auto* const active = w.rowPlan.as<std::uint64_t>();
    auto* const starts = reinterpret_cast<std::uint32_t*>(active + activeWords);
    w.scratch = {.hits = w.hits.as<void>(),
                 .samples = w.samples.as<double>(),
                 .pixelSums = w.pixelSums.as<double>(),
                 .spraysWithHits = starts + 2 * width,
                 .active = active,
                 .rowPoints = reinterpret_cast<std::int32_t*>(starts + 4 * width),
                 .windowStarts = starts,
                 .byWindowStart = starts + width,
                 .visitList = starts + 3 * width};
    double* r = w.results.as<double>();
    w.row = {r, r + 3 * static_cast<std::size_t>(width), r + 6 * static_cast<std::size_t>(width)};
  }

  auto* const dxs = dx->as<std::int32_t>();
  auto* const dys = dy->as<std::int32_t>();
  for (std::uint32_t u = 0; u < (ppsPadded == 0 ? 0 : usedSprays); ++u) {
    const std::span<const SprayPoint> points = table.spray(firstSpray + u);
    const std::size_t first = static_cast<std::size_t>(u) * ppsPadded;
    for (std::uint32_t i = 0; i < ppsPadded; ++i) {
      std::optional<std::int32_t> ox, oy;
      if (i < pps) {
        ox = usableOffset(points[i].x, width);
        oy = usableOffset(points[i].y, height);
      }
      const bool usable = ox && oy;
      dxs[first + i] = usable ? *ox : detail::neverHit;
      dys[first + i] = usable ? *oy : detail::neverHit;
    }
  }

  if (choice.hugePages) {
    askForHugePages(image, imageBytes);
  }
  observer.started(height);

  const auto statisticsStart = std::chrono::steady_clock::now();
  if (statistics.joinable()) {
    statistics.join();
  } else {
    stats = statisticsOfSamples(input, valueOfSample);
  }
  const auto filterStart = std::chrono::steady_clock::now();

  detail::KernelJob job;
  job.image = image;
  job.form = form;
  job.width = width;
  job.height = height;
  job.valueOfSample = valueOfSample;
  job.pps = pps;
  job.ppsPadded = ppsPadded;
  job.firstSpray = firstSpray;
  job.dx = dxs;
  job.dy = dys;
  job.wide = wide;
  if (choice.confinedReads) {
    // Whole pixels, far enough from the block's end that a read of four
    // samples stays inside it.
    const std::size_t inBlock = (16384 / sampleBytes - 4) / 3 * 3;
    job.confinedSamples = static_cast<std::int32_t>(std::min(inBlock, 3 * pixels));
  }
  job.spp = spp;
  job.slope = static_cast<double>(settings.slope);
  job.threshold = settings.threshold;
  job.minMaxSaturation = minMaxSaturation;
  job.regulator = settings.regulator;
  job.deviationRatio = stats.deviationRatio;

  const auto kernel = choice.simd == detail::SimdPath::avx2 && detail::avx2Available()
                          ? detail::filterRowAvx2
                          : detail::filterRowPortable;
  // A row of even one pixel is thousands of visits, against one atomic
  // addition to take it: rows are handed out one at a time.
  const std::uint32_t rowsPerChunk = 1;
  const std::uint32_t firstRow = std::min(choice.firstRow, height);
  const std::uint32_t endRow = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::uint64_t{firstRow} + choice.rowCount.value_or(height), height));
  std::atomic<std::uint64_t> nextChunk{0};
  std::atomic<bool> stop{false};
  ProgressOrder order(observer, height, done->as<std::uint8_t>(), stop);
  const std::size_t rowValues = 3 * static_cast<std::size_t>(width);

  const auto planRow = [&](const detail::KernelScratch& scratch, std::uint32_t y) {
    RandomGenerator draws = rowGenerators[y];
    for (std::uint32_t x = 0; x < width; ++x) {
      scratch.windowStarts[x] = windowStart(static_cast<std::uint16_t>(draws.next()));
      scratch.byWindowStart[x] = x;
    }
    std::sort(scratch.byWindowStart, scratch.byWindowStart + width,
              [&](std::uint32_t a, std::uint32_t b) {
                return scratch.windowStarts[a] < scratch.windowStarts[b];
              });
  };

  const auto work = [&](Worker& w) {
    for (;;) {
      const std::uint64_t first =
          firstRow + nextChunk.fetch_add(1, std::memory_order_relaxed) * rowsPerChunk;
      if (first >= endRow || stop.load(std::memory_order_relaxed)) {
        return;
      }
      const auto end =
          static_cast<std::uint32_t>(std::min<std::uint64_t>(first + rowsPerChunk, endRow));
      for (auto taken = static_cast<std::uint32_t>(first); taken < end; ++taken) {
        const std::uint32_t y = outputs.topFirst ? firstRow + (endRow - 1 - taken) : taken;
        planRow(w.scratch, y);
        kernel(job, w.scratch, y, w.row);
        deliverRow(outputs, linearize, y, w.row, rowValues);
        order.complete(outputs.topFirst ? height - 1 - y : y);
      }
    }
  };

  std::vector<std::thread> helpers;
  helpers.reserve(workers - 1);
  for (std::uint32_t t = 1; t < workers; ++t) {
    try {
      helpers.emplace_back([&work, &worker = pool[t]] {
        nameThisThread();
        work(worker);
      });
    } catch (const std::system_error&) {
      break;  // fewer threads give the same results
    }
  }
  work(pool[0]);
  for (std::thread& helper : helpers) {
    helper.join();
  }
  if (choice.timings != nullptr) {
    const auto seconds = [](auto from, auto to) {
      return std::chrono::duration<double>(to - from).count();
    };
    choice.timings->setupSeconds = seconds(setupStart, statisticsStart);
    choice.timings->statisticsSeconds = seconds(statisticsStart, filterStart);
    choice.timings->filterSeconds = seconds(filterStart, std::chrono::steady_clock::now());
  }
  return stats;
}

}  // namespace

namespace detail {

std::optional<GlobalStatistics> runFastSprayFilter(const BytePlane& input, bool linearize,
                                                   const SprayTable& table,
                                                   const FilterSettings& settings,
                                                   std::uint32_t seed, std::uint32_t threads,
                                                   const FastOutputs& outputs,
                                                   FilterObserver& observer, KernelChoice choice) {
  const std::array<double, 256> valueOfByte = inputValueTable(linearize);
  return filterSamples(input, input.values().data(), SampleForm::byteTable, valueOfByte.data(),
                       saturationFormsAgree(valueOfByte, settings.slope, settings.threshold),
                       linearize, table, settings, seed, threads, outputs, observer, choice);
}

std::optional<GlobalStatistics> runFastSprayFilter(const WordPlane& input, bool linearize,
                                                   const SprayTable& table,
                                                   const FilterSettings& settings,
                                                   std::uint32_t seed, std::uint32_t threads,
                                                   const FastOutputs& outputs,
                                                   FilterObserver& observer, KernelChoice choice) {
  const std::vector<double> valueOfWord = wordValueTable(linearize);
  const bool minMax = saturationFormsAgreeOnValues(valueOfWord, settings.slope, settings.threshold);
  const bool doublesAsked =
      outputs.rsr != nullptr || outputs.ace != nullptr || outputs.kaven != nullptr;
  const SimdPath path =
      choice.simd == SimdPath::avx2 && avx2Available() ? SimdPath::avx2 : SimdPath::portable;
  SampleForm form = choice.wordForm.value_or(wordSampleForm(path, linearize, doublesAsked));
  if (form == SampleForm::byteTable || (form == SampleForm::wordQuotient && linearize)) {
    form = SampleForm::wordTable;
  }
  if (form != SampleForm::preparedDoubles) {
    return filterSamples(input, input.values().data(), form, valueOfWord.data(), minMax, linearize,
                         table, settings, seed, threads, outputs, observer, choice);
  }
  const std::span<const std::uint16_t> words = input.values();
  auto prepared = Buffer::create((words.size() + 1) * sizeof(double));
  if (!prepared) {
    return std::nullopt;
  }
  auto* const doubles = prepared->as<double>();
  for (std::size_t i = 0; i < words.size(); ++i) {
    doubles[i] = valueOfWord[words[i]];
  }
  doubles[words.size()] = 0.0;
  return filterSamples(input, doubles, SampleForm::preparedDoubles, valueOfWord.data(), minMax,
                       linearize, table, settings, seed, threads, outputs, observer, choice);
}

std::optional<GlobalStatistics> runFastSprayFilter(const BytePlane& input, bool linearize,
                                                   const SprayTable& table,
                                                   const FilterSettings& settings,
                                                   std::uint32_t seed, std::uint32_t threads,
                                                   const FastOutputs& outputs,
                                                   std::ostream& progress, KernelChoice choice) {
  ProgressPrinter printer(progress);
  return runFastSprayFilter(input, linearize, table, settings, seed, threads, outputs, printer,
                            choice);
}

std::optional<GlobalStatistics> runFastSprayFilter(const WordPlane& input, bool linearize,
                                                   const SprayTable& table,
                                                   const FilterSettings& settings,
                                                   std::uint32_t seed, std::uint32_t threads,
                                                   const FastOutputs& outputs,
                                                   std::ostream& progress, KernelChoice choice) {
  ProgressPrinter printer(progress);
  return runFastSprayFilter(input, linearize, table, settings, seed, threads, outputs, printer,
                            choice);
}

}  // namespace detail

std::uint32_t fastEngineThreads(std::uint32_t requested, std::uint32_t rows) {
  std::uint32_t count = requested;
  if (count == 0) {
    count = availableCpus();
  }
  return std::max(1u, std::min({count, maxThreads, rows}));
}

std::optional<GlobalStatistics> runFastSprayFilter(
    const BytePlane& input, bool linearize, const SprayTable& table, const FilterSettings& settings,
    std::uint32_t seed, std::uint32_t threads, const FastOutputs& outputs, std::ostream& progress) {
  return detail::runFastSprayFilter(input, linearize, table, settings, seed, threads, outputs,
                                    progress, detail::defaultKernelChoice());
}

std::optional<GlobalStatistics> runFastSprayFilter(
    const WordPlane& input, bool linearize, const SprayTable& table, const FilterSettings& settings,
    std::uint32_t seed, std::uint32_t threads, const FastOutputs& outputs, std::ostream& progress) {
  return detail::runFastSprayFilter(input, linearize, table, settings, seed, threads, outputs,
                                    progress, detail::defaultKernelChoice());
}

std::optional<GlobalStatistics> runFastSprayFilter(const BytePlane& input, bool linearize,
                                                   const SprayTable& table,
                                                   const FilterSettings& settings,
                                                   std::uint32_t seed, std::uint32_t threads,
                                                   const FastOutputs& outputs,
                                                   FilterObserver& observer) {
  return detail::runFastSprayFilter(input, linearize, table, settings, seed, threads, outputs,
                                    observer, detail::defaultKernelChoice());
}

std::optional<GlobalStatistics> runFastSprayFilter(const WordPlane& input, bool linearize,
                                                   const SprayTable& table,
                                                   const FilterSettings& settings,
                                                   std::uint32_t seed, std::uint32_t threads,
                                                   const FastOutputs& outputs,
                                                   FilterObserver& observer) {
  return detail::runFastSprayFilter(input, linearize, table, settings, seed, threads, outputs,
                                    observer, detail::defaultKernelChoice());
}

}  // namespace kaven
