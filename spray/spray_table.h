// The spray table: every spray of a spray file, and its fitting to an image.
//
// A spray file is plain text: the number of sprays and the number of points
// per spray (integers), then x and y of every point, spray by spray, as reals
// in units of the image diagonal, all separated by any white space. Whatever
// follows the last coordinate is never read.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <vector>

namespace kaven {

struct SprayPoint {
  double x = 0.0;
  double y = 0.0;
};

class SprayTable {
 public:
  // Loads the named file. A bad file does not throw: isLoaded() tells, the
  // loader's traditional message has been printed on messages, and reason()
  // says why. Of a table that failed to load only those have meaning: it
  // holds just the points read before the failure, so a file that promises
  // more than it holds costs no more than it holds.
  explicit SprayTable(std::string fileName, std::ostream& messages);
  // A table of the given points, spray-major, for tests and engines that build
  // their sprays in memory. Loaded only when the point count matches the shape.
  SprayTable(std::int32_t sprayCount, std::int32_t pointsPerSpray, std::vector<SprayPoint> points);

  bool isLoaded() const { return loaded_; }
  // Why the table did not load, one line for the user: which line of the
  // file and what was found there ("line 3: 'abc' is not a number"), where
  // the file ended ("the file ends after 11 of the 12 numbers its counts ask
  // for"), or why it could not be opened or read. Empty once loaded.
  const std::string& reason() const { return reason_; }
  std::int32_t sprayCount() const { return sprayCount_; }
  std::int32_t pointsPerSpray() const { return pointsPerSpray_; }

  // Callers keep spray < sprayCount() and index < pointsPerSpray().
  SprayPoint point(std::uint32_t spray, std::uint32_t index) const;
  // Stores single-precision coordinates, widened exactly to double.
  void setPoint(std::uint32_t spray, std::uint32_t index, float x, float y);
  // All points of one spray, point 0 first.
  std::span<const SprayPoint> spray(std::uint32_t spray) const;

  // Turns every offset from a fraction of the image diagonal into whole pixels:
  // floor(offset x hypot(height, width)), then through single precision.
  void fitToImage(std::int32_t width, std::int32_t height);

 private:
  bool loaded_ = false;
  std::string reason_;
  std::vector<SprayPoint> points_;  // spray-major: spray s starts at s * pointsPerSpray_
  std::int32_t sprayCount_ = 0;
  std::int32_t pointsPerSpray_ = 0;
};

}  // namespace kaven
