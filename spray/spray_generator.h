// kaven-sprays: writes random spray files that SprayTable reads.
//
// The file holds the spray count and the points per spray on its first line,
// then one spray per line: x and y of every point, in units of the image
// diagonal, each written with 17 significant digits so that it reads back as
// exactly the double that was drawn.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

namespace kaven {

struct SprayGeneratorSettings {
  std::int32_t sprayCount = 100;
  std::int32_t pointsPerSpray = 400;
  double radius = 1.0;  // fraction of the image diagonal
  std::uint64_t seed = 1;
  // Spread the points evenly over the disc; otherwise the distance from the
  // centre is uniform and the points crowd towards it.
  bool uniform = false;
  std::string outputFileName;  // empty: standard output
};

enum class SprayGeneratorParse { run, stopSuccess, stopFailure };

// Applies the arguments (without the program name) to settings. The usage
// text goes to out, option errors to err.
SprayGeneratorParse parseSprayGeneratorOptions(std::span<const char* const> args,
                                               SprayGeneratorSettings& settings, std::ostream& out,
                                               std::ostream& err);

void printSprayGeneratorUsage(std::ostream& out);

// Draws every point of the sprays the settings describe, spray by spray, in
// the order the file lists them, handing each to point; stops, and returns
// false, as soon as point does.
bool drawSprayPoints(const SprayGeneratorSettings& settings,
                     const std::function<bool(double x, double y)>& point);

// Produces the whole file text, handed to sink in pieces of a few tens of
// kilobytes so that no count makes it hold the file in memory. Stops, and
// returns false, as soon as sink does.
bool generateSprays(const SprayGeneratorSettings& settings,
                    const std::function<bool(std::string_view)>& sink);

// The whole program: returns its exit status. Without -o the file goes to out.
int runSprayGenerator(std::span<const char* const> args, std::ostream& out, std::ostream& err);

}  // namespace kaven
