#include "filter/reference_engine.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>

#include "filter/detail/sample_position.h"
#include "filter/progress.h"

namespace kaven {

namespace {

constexpr std::size_t channelCount = 3;

// The generator's largest draw; windows are scaled by it, so it is behaviour.
constexpr double randomMaximum = 32767.0;

// The largest sample of each depth stands for 1.0.
template <typename Samples>
void prepareSamples(const Samples& input, RealPlane& output, bool linearize, double largest) {
  for (std::uint32_t x = 0; x < input.width(); ++x) {
    for (std::uint32_t y = 0; y < input.height(); ++y) {
      for (std::size_t c = 0; c < channelCount; ++c) {
        double v = static_cast<double>(input(x, y, c)) / largest;
        if (linearize) {
          v = std::pow(v, 2.2);
        }
        output(x, y, c) = v;
      }
    }
  }
}

}  // namespace

void prepareInput(const BytePlane& input, RealPlane& output, bool linearize) {
  prepareSamples(input, output, linearize, 255.0);
}

void prepareInput(const WordPlane& input, RealPlane& output, bool linearize) {
  prepareSamples(input, output, linearize, 65535.0);
}

ChannelTriple globalChannelDeviation(const RealPlane& input) {
  ChannelTriple mean{};
  ChannelTriple deviation{};
  const std::uint32_t width = input.width();
  const std::uint32_t height = input.height();

  for (std::uint32_t x = 0; x < width; ++x) {
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::size_t c = 0; c < channelCount; ++c) {
        mean[c] = mean[c] + input(x, y, c);
      }
    }
  }
  // Population deviation: divided by N, not N - 1. An empty image gives 0/0.
  const double count = static_cast<double>(width) * static_cast<double>(height);
  for (std::size_t c = 0; c < channelCount; ++c) {
    mean[c] = mean[c] / count;
  }

  // A second pass about the mean rather than a sum of squares, which would
  // cancel badly for the nearly constant channels of ordinary photographs.
  for (std::uint32_t x = 0; x < width; ++x) {
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::size_t c = 0; c < channelCount; ++c) {
        const double d = input(x, y, c) - mean[c];
        deviation[c] = deviation[c] + d * d;
      }
    }
  }
  for (std::size_t c = 0; c < channelCount; ++c) {
    deviation[c] = deviation[c] / count;
    deviation[c] = std::sqrt(deviation[c]);
  }
  return deviation;
}

GlobalStatistics computeGlobalStatistics(const RealPlane& input) {
  GlobalStatistics statistics;
  statistics.globalSd = globalChannelDeviation(input);
  const ChannelTriple& sd = statistics.globalSd;

  // Strict, ordered comparisons: on equality or NaN the second operand wins.
  double m = sd[0] > sd[1] ? sd[0] : sd[1];
  statistics.maxGlobalSd = m > sd[2] ? m : sd[2];
  m = sd[0] < sd[1] ? sd[0] : sd[1];
  statistics.minGlobalSd = m < sd[2] ? m : sd[2];

  // A uniform image has no deviation to compare. A ratio of 1 makes every
  // regulator weight pow(0, 1) = 0, so such an image comes out as it went in.
  if (statistics.maxGlobalSd == 0.0) {
    statistics.deviationRatio = 1.0;
  } else {
    statistics.deviationRatio = statistics.minGlobalSd / statistics.maxGlobalSd;
  }
  return statistics;
}

double aceSaturation(double difference, std::int32_t slope, double threshold) {
  if (difference <= -threshold) {
    return 0.0;
  }
  if (difference >= threshold) {
    return 1.0;
  }
  return static_cast<double>(slope) * difference + 0.5;
}

ChannelTriple localSprayDeviation(const RealPlane& input, const SprayTable& table,
                                  std::uint32_t pps, std::uint32_t spray, std::int32_t x,
                                  std::int32_t y) {
  const auto width = static_cast<std::int32_t>(input.width());
  const auto height = static_cast<std::int32_t>(input.height());
  ChannelTriple result{};
  ChannelTriple localMean{};
  std::uint32_t hitCount = 0;

  for (std::uint32_t i = 0; i < pps; ++i) {
    const SprayPoint point = table.point(spray, i);
    const std::optional<detail::SamplePosition> hit = detail::sprayHit(point, x, y, width, height);
    if (!hit) {
      continue;
    }
    ++hitCount;
    for (std::size_t c = 0; c < channelCount; ++c) {
      localMean[c] = localMean[c] + input(hit->x, hit->y, c);
    }
  }
  // No hit leaves 0/0: NaN in every channel.
  for (std::size_t c = 0; c < channelCount; ++c) {
    localMean[c] = localMean[c] / static_cast<double>(hitCount);
  }

  for (std::uint32_t i = 0; i < pps; ++i) {
    const SprayPoint point = table.point(spray, i);
    const std::optional<detail::SamplePosition> hit = detail::sprayHit(point, x, y, width, height);
    if (!hit) {
      continue;
    }
    for (std::size_t c = 0; c < channelCount; ++c) {
      const double d = input(hit->x, hit->y, c) - localMean[c];
      result[c] = result[c] + d * d;
    }
  }
  for (std::size_t c = 0; c < channelCount; ++c) {
    result[c] = std::sqrt(result[c] / static_cast<double>(hitCount));
  }
  return result;
}

double windowRange(std::int32_t sprayCount, std::uint32_t spp) {
  const std::int64_t lastStart = static_cast<std::int64_t>(sprayCount) - spp - 1;
  if (lastStart < 0) {
    return 0.0;
  }
  return static_cast<double>(lastStart) / randomMaximum;
}

GlobalStatistics runSprayFilter(const RealPlane& input, const SprayTable& table,
                                const FilterSettings& settings, std::uint32_t seed, RealPlane& rsr,
                                RealPlane& ace, RealPlane& kaven, std::ostream& progress) {
  ProgressPrinter printer(progress);
  return runSprayFilter(input, table, settings, seed, rsr, ace, kaven, printer);
}

GlobalStatistics runSprayFilter(const RealPlane& input, const SprayTable& table,
                                const FilterSettings& settings, std::uint32_t seed, RealPlane& rsr,
                                RealPlane& ace, RealPlane& kaven, FilterObserver& observer) {
  observer.started(input.height());
  RandomGenerator random(seed);
  const double range = windowRange(table.sprayCount(), settings.spp);
  const auto width = static_cast<std::int32_t>(input.width());
  const auto height = static_cast<std::int32_t>(input.height());
  const GlobalStatistics statistics = computeGlobalStatistics(input);
  const double deviationRatio = statistics.deviationRatio;

  for (std::int32_t y = 0; y < height; ++y) {
    if (!observer.rowReached(static_cast<std::uint32_t>(y))) {
      return statistics;
    }
    for (std::int32_t x = 0; x < width; ++x) {
      const std::int32_t r = random.next();
      const auto windowStart =
          static_cast<std::uint32_t>(std::floor(static_cast<double>(r) * range));

      // ACE and KAVEN are means over the sprays that hit something: a spray
      // with no hit has no ACE value (0/0), and counting it would turn the
      // pixel into NaN, written as black. RSR keeps every spray.
      std::uint32_t spraysWithHits = 0;
      for (std::uint32_t k = 0; k < settings.spp; ++k) {
        const std::uint32_t s = windowStart + k;
        ChannelTriple sprayMax{};
        ChannelTriple slopeAccumulator{};
        std::uint32_t hitCount = 0;
        for (std::size_t c = 0; c < channelCount; ++c) {
          sprayMax[c] = input(x, y, c);
        }

        ChannelTriple regulatorWeight = localSprayDeviation(input, table, settings.pps, s, x, y);
        for (std::size_t c = 0; c < channelCount; ++c) {
          regulatorWeight[c] = std::pow(2.0 * regulatorWeight[c], deviationRatio);
        }

        for (std::uint32_t i = 0; i < settings.pps; ++i) {
          const SprayPoint point = table.point(s, i);
          const std::optional<detail::SamplePosition> hit =
              detail::sprayHit(point, x, y, width, height);
          if (!hit) {
            continue;
          }
          ++hitCount;
          for (std::size_t c = 0; c < channelCount; ++c) {
            const double p = input(x, y, c);
            const double q = input(hit->x, hit->y, c);
            if (q > sprayMax[c]) {
              sprayMax[c] = q;
            }
            slopeAccumulator[c] =
                slopeAccumulator[c] + aceSaturation(p - q, settings.slope, settings.threshold);
          }
        }

        if (hitCount != 0) {
          ++spraysWithHits;
        }
        for (std::size_t c = 0; c < channelCount; ++c) {
          const double p = input(x, y, c);
          // A channel black over the whole spray (P and every hit 0) stays black.
          const double rsrComputedPixel = sprayMax[c] == 0.0 ? 0.0 : p / sprayMax[c];
          rsr(x, y, c) = rsr(x, y, c) + rsrComputedPixel;
          if (hitCount == 0) {
            continue;
          }
          const double aceComputedPixel = slopeAccumulator[c] / static_cast<double>(hitCount);
          const double kavenComputedPixel = (aceComputedPixel + rsrComputedPixel) * 0.5;
          ace(x, y, c) = ace(x, y, c) + aceComputedPixel;
          if (settings.regulator) {
            kaven(x, y, c) = kaven(x, y, c) + (regulatorWeight[c] * kavenComputedPixel +
                                               (1.0 - regulatorWeight[c]) * p);
          } else {
            kaven(x, y, c) = kaven(x, y, c) + kavenComputedPixel;
          }
        }
      }

      // An empty window (spp 0) leaves 0/0 in all three, as for any other NaN
      // source. A window none of whose sprays hit anything has no neighbour to
      // correct the pixel by: ACE and KAVEN keep its input value.
      const double sprays = static_cast<double>(settings.spp);
      const double spraysUsed = static_cast<double>(spraysWithHits);
      const bool unchanged = settings.spp != 0 && spraysWithHits == 0;
      for (std::size_t c = 0; c < channelCount; ++c) {
        if (unchanged) {
          kaven(x, y, c) = input(x, y, c);
          ace(x, y, c) = input(x, y, c);
        } else {
          kaven(x, y, c) = kaven(x, y, c) / spraysUsed;
          ace(x, y, c) = ace(x, y, c) / spraysUsed;
        }
        rsr(x, y, c) = rsr(x, y, c) / sprays;
      }
    }
  }
  return statistics;
}

void extendRange(RealPlane& kaven) {
  ChannelTriple minima{};
  ChannelTriple maxima{};
  // Each channel starts from its first value that is a number: a NaN start (a
  // black corner) would turn the channel's range, and so the channel, into NaN.
  std::array<bool, channelCount> started{};
  const std::uint32_t width = kaven.width();
  const std::uint32_t height = kaven.height();

  for (std::uint32_t x = 0; x < width; ++x) {
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::size_t c = 0; c < channelCount; ++c) {
        const double v = kaven(x, y, c);
        if (!started[c]) {
          if (std::isnan(v)) {
            continue;
          }
          minima[c] = v;
          maxima[c] = v;
          started[c] = true;
        }
        if (v < minima[c]) {
          minima[c] = v;
        } else if (v > maxima[c]) {
          maxima[c] = v;
        }
      }
    }
  }

  // Channels of only NaN, and constant channels (range 0, whose factor would
  // be infinite and turn every value into NaN), are left as they are.
  std::array<bool, channelCount> stretch{};
  for (std::size_t c = 0; c < channelCount; ++c) {
    if (!started[c]) {
      continue;
    }
    maxima[c] = maxima[c] - minima[c];
    if (maxima[c] == 0.0) {
      continue;
    }
    maxima[c] = 1.0 / maxima[c];
    stretch[c] = true;
  }

  for (std::uint32_t x = 0; x < width; ++x) {
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::size_t c = 0; c < channelCount; ++c) {
        if (!stretch[c]) {
          continue;
        }
        double v = kaven(x, y, c) - minima[c];
        v = v * maxima[c];
        if (v > 1.0) {
          v = 1.0;
        } else if (v < 0.0) {
          v = 0.0;
        }
        kaven(x, y, c) = v;
      }
    }
  }
}

}  // namespace kaven
