/*
 * Takes over points already in memory, or leaves the table empty with both counts zero and a
 * reason.
 */
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "spray/spray_table.h"

namespace kaven {

SprayTable::SprayTable(std::int32_t sprayCount, std::int32_t pointsPerSpray,
                       std::vector<SprayPoint> points) {
  // Signs are tested before the casts: as size_t, -2 and -3 would wrap and multiply to 6,
  // accepting six points.
  if (sprayCount < 0 || pointsPerSpray < 0 ||
      points.size() !=
          static_cast<std::size_t>(sprayCount) * static_cast<std::size_t>(pointsPerSpray)) {
    reason_ = "the points do not match the counts";
    return;
  }
  points_ = std::move(points);
  sprayCount_ = sprayCount;
  pointsPerSpray_ = pointsPerSpray;
  loaded_ = true;
}

}  // namespace kaven
