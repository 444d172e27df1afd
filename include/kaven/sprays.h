// Sprays: the sample offsets the correction looks through, in units of the
// picture's diagonal.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <kaven/export.h>

namespace kaven {

class SprayTable;

class KAVEN_API Sprays {
 public:
  // A spray file, as the command line reads it. Throws Error (file) with the
  // loader's message when the file cannot be read as one.
  static Sprays load(const std::string& path);

  // The sprays kaven-sprays writes for the same settings: the same seed gives
  // the same offsets, bit for bit, as its file holds. count and pointsPerSpray
  // 1 to 2^31 - 1, radius positive and finite (Error: invalidArgument).
  static Sprays generate(std::int32_t count = 100, std::int32_t pointsPerSpray = 400,
                         double radius = 1.0, std::uint64_t seed = 1, bool uniform = false);

  // count sprays of pointsPerSpray points from x, y pairs, spray by spray
  // (2 x count x pointsPerSpray values). Every value must be finite.
  static Sprays fromOffsets(std::span<const double> xy, std::int32_t count,
                            std::int32_t pointsPerSpray);

  std::int32_t count() const;
  std::int32_t pointsPerSpray() const;
  // x, y of every point, spray by spray.
  std::span<const double> offsets() const;

  // The table the filter reads; for the library's own use.
  const SprayTable& table() const;

  struct State;

 private:
  explicit Sprays(std::shared_ptr<const State> state);
  // Shared and never changed: copies are cheap and threads may share one.
  std::shared_ptr<const State> state_;
};

}  // namespace kaven
