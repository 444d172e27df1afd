/*
 * Builds the fixed spray data behind a Sprays value from a file, from a seeded generator or from
 * the caller's own numbers. All three ways end in stateOf, which keeps the filter's table and a
 * flat list of the same points side by side; generate gets there through fromOffsets. Bad input is
 * refused before a State exists, and nothing changes the State afterwards, so copies of a Sprays
 * can share it.
 */
#include <kaven/error.h>
#include <kaven/sprays.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <utility>
#include <vector>

#include "spray/spray_generator.h"
#include "spray/spray_table.h"

namespace kaven {

struct Sprays::State {
  SprayTable table;
  // The table's points again as x, y, x, y, so that offsets() can return a span without building
  // anything.
  std::vector<double> xy;
};

namespace {

std::shared_ptr<const Sprays::State> stateOf(SprayTable table) {
  std::vector<double> xy;
  // Sprays of no points hold nothing to walk, however many they are.
  const auto count =
      table.pointsPerSpray() > 0 ? static_cast<std::uint32_t>(table.sprayCount()) : 0u;
  for (std::uint32_t s = 0; s < count; ++s) {
    for (const SprayPoint& p : table.spray(s)) {
      xy.push_back(p.x);
      xy.push_back(p.y);
    }
  }
  // The points must be copied out before this line, because the move gives the table's contents
  // away.
  return std::make_shared<const Sprays::State>(Sprays::State{std::move(table), std::move(xy)});
}

void requireCount(std::int32_t value, const char* what) {
  if (value < 1) {
    throw Error(Error::Code::invalidArgument,
                std::string(what) + " must be 1 to 2147483647, not " + std::to_string(value));
  }
}

}  // namespace

Sprays::Sprays(std::shared_ptr<const State> state) : state_(std::move(state)) {}

Sprays Sprays::load(const std::string& path) {
  std::ostringstream messages;
  SprayTable table(path, messages);
  // A failed load is not thrown by the constructor but shows here, so this must be asked before
  // the table is used.
  if (!table.isLoaded()) {
    throw Error(Error::Code::file, "could not load the spray file " + path + ": " + table.reason(),
                path);
  }
  return Sprays(stateOf(std::move(table)));
}

Sprays Sprays::generate(std::int32_t count, std::int32_t pointsPerSpray, double radius,
                        std::uint64_t seed, bool uniform) {
  requireCount(count, "the spray count");
  requireCount(pointsPerSpray, "the points per spray");
  // Written as a negated range so that NaN, which fails every comparison, is refused too; infinity
  // fails the upper bound.
  if (!(radius > 0.0 && radius <= std::numeric_limits<double>::max())) {
    throw Error(Error::Code::invalidArgument,
                "the radius must be a positive finite number, not " + std::to_string(radius));
  }
  SprayGeneratorSettings settings;
  settings.sprayCount = count;
  settings.pointsPerSpray = pointsPerSpray;
  settings.radius = radius;
  settings.seed = seed;
  settings.uniform = uniform;
  std::vector<double> xy;
  // The casts come before the product, which could overflow 32 bits. 100 sprays of 400 points
  // reserve 80000 values.
  xy.reserve(2 * static_cast<std::size_t>(count) * static_cast<std::size_t>(pointsPerSpray));
  drawSprayPoints(settings, [&](double x, double y) {
    xy.push_back(x);
    xy.push_back(y);
    return true;
  });
  return fromOffsets(xy, count, pointsPerSpray);
}

Sprays Sprays::fromOffsets(std::span<const double> xy, std::int32_t count,
                           std::int32_t pointsPerSpray) {
  // Negative counts must go first, as the casts below would make them huge. Zero passes here,
  // though generate and correct() refuse it.
  if (count < 0 || pointsPerSpray < 0) {
    throw Error(Error::Code::invalidArgument,
                "the spray count and the points per spray must not "
                "be negative");
  }
  const std::size_t points =
      static_cast<std::size_t>(count) * static_cast<std::size_t>(pointsPerSpray);
  if (xy.size() != 2 * points) {
    throw Error(Error::Code::invalidArgument, std::to_string(count) + " sprays of " +
                                                  std::to_string(pointsPerSpray) + " points need " +
                                                  std::to_string(2 * points) + " offsets, not " +
                                                  std::to_string(xy.size()));
  }
  std::vector<SprayPoint> table;
  table.reserve(points);
  for (std::size_t i = 0; i < points; ++i) {
    const double x = xy[2 * i];
    const double y = xy[2 * i + 1];
    if (!std::isfinite(x) || !std::isfinite(y)) {
      // The number counts points, not values: a NaN at xy[7] is reported as offset 3.
      throw Error(Error::Code::invalidArgument,
                  "offset " + std::to_string(i) + " is not a finite number");
    }
    table.push_back({x, y});
  }
  return Sprays(stateOf(SprayTable(count, pointsPerSpray, std::move(table))));
}

std::int32_t Sprays::count() const {
  return state_->table.sprayCount();
}

std::int32_t Sprays::pointsPerSpray() const {
  return state_->table.pointsPerSpray();
}

std::span<const double> Sprays::offsets() const {
  // The span stays valid only while some Sprays still shares this state.
  return state_->xy;
}

const SprayTable& Sprays::table() const {
  return state_->table;
}

}  // namespace kaven
