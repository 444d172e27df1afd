// The reference filter engine: a direct, unhurried reading of the algorithm,
// kept so that faster engines can be held to it bit for bit.
//
// Every value is IEEE double with each intermediate rounded, in the order given
// here; loops over the image run x outer, y inner, channel innermost wherever a
// sum depends on the order.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>

#include "filter/progress.h"
#include "image/planes.h"
#include "spray/spray_table.h"

namespace kaven {

using ChannelTriple = std::array<double, 3>;

struct FilterSettings {
  std::int32_t slope = 64;
  double threshold = 0.0078125;  // always 1 / (2 x slope)
  std::uint32_t spp = 20;        // already capped to the table's spray count
  std::uint32_t pps = 400;       // already capped to the table's points per spray
  bool regulator = true;
};

struct GlobalStatistics {
  ChannelTriple globalSd{};
  double maxGlobalSd = 0.0;
  double minGlobalSd = 0.0;
  double deviationRatio = 0.0;
};

// The run's pseudo-random generator: state = state x 214013 + 2531011 mod 2^32,
// each draw bits 16 to 30 of the new state (0..32767).
class RandomGenerator {
 public:
  explicit RandomGenerator(std::uint32_t seed) : state_(seed) {}
  std::int32_t next() {
    state_ = state_ * 214013u + 2531011u;
    return static_cast<std::int32_t>((state_ >> 16) & 0x7fffu);
  }

 private:
  std::uint32_t state_;
};

// bytes / 255 (16-bit words / 65535), raised to 2.2 when linearize is set.
// output has input's size.
void prepareInput(const BytePlane& input, RealPlane& output, bool linearize);
void prepareInput(const WordPlane& input, RealPlane& output, bool linearize);

ChannelTriple globalChannelDeviation(const RealPlane& input);
GlobalStatistics computeGlobalStatistics(const RealPlane& input);

double aceSaturation(double difference, std::int32_t slope, double threshold);

// Population deviation of the input at the hits of the first pps points of
// spray around pixel (x, y).
ChannelTriple localSprayDeviation(const RealPlane& input, const SprayTable& table,
                                  std::uint32_t pps, std::uint32_t spray, std::int32_t x,
                                  std::int32_t y);

// (sprayCount - spp - 1) / 32767, or 0 when that is negative.
double windowRange(std::int32_t sprayCount, std::uint32_t spp);

// Filters every pixel into rsr, ace and kaven (zero-filled, input's size) and
// returns the global statistics it used. Writes the banner and the progress line
// to progress.
//
// RSR is the mean over the pixel's window of sprays, a spray that sees only
// black in a channel giving 0 there. ACE and KAVEN are means over the sprays of
// the window that hit at least one point; when none does, they are the pixel's
// input value. An empty window (spp 0) gives NaN in all three.
GlobalStatistics runSprayFilter(const RealPlane& input, const SprayTable& table,
                                const FilterSettings& settings, std::uint32_t seed, RealPlane& rsr,
                                RealPlane& ace, RealPlane& kaven, std::ostream& progress);

// The same, telling observer of its start and of every row instead.
GlobalStatistics runSprayFilter(const RealPlane& input, const SprayTable& table,
                                const FilterSettings& settings, std::uint32_t seed, RealPlane& rsr,
                                RealPlane& ace, RealPlane& kaven, FilterObserver& observer);

// Stretches each channel of kaven linearly onto [0, 1].
void extendRange(RealPlane& kaven);

}  // namespace kaven
