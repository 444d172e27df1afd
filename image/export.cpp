#include "image/export.h"

#include <cmath>
#include <ostream>

namespace kaven {

namespace {

// The one definition of the per-value step; v keeps the encoded value, which
// exportResult stores back into the plane.
std::uint8_t encodeAndQuantiseInPlace(double& v, bool linearize) {
  if (linearize) {
    v = std::pow(v, outputGamma);
  }
  return quantise(v);
}

}  // namespace

std::uint8_t quantise(double v) {
  if (std::isnan(v)) {
    return 0;
  }
  const double scaled = std::floor(v * 255.0);
  // Compared as doubles: converting an infinity or anything beyond the byte's
  // range to an integer would be undefined.
  if (scaled <= 0.0) {
    return 0;
  }
  if (scaled >= 255.0) {
    return 255;
  }
  return static_cast<std::uint8_t>(scaled);
}

std::uint8_t encodeAndQuantise(double v, bool linearize) {
  return encodeAndQuantiseInPlace(v, linearize);
}

ExportStatus exportResult(RealPlane& plane, std::string_view fileName,
                          const BitmapInfoHeader& infoHeader, const BitmapFileHeader& fileHeader,
                          bool linearize, std::ostream& out, std::ostream& err) {
  std::optional<BytePlane> bytes = newBytePlane(plane.width(), plane.height());
  if (!bytes) {
    return ExportStatus::outOfMemory;
  }
  // Every value is converted on its own, so walking the planes in memory order
  // gives the same bytes and the same encoded plane as any other order.
  const std::span<double> values = plane.values();
  const std::span<std::uint8_t> quantised = bytes->values();
  for (std::size_t i = 0; i < values.size(); ++i) {
    quantised[i] = encodeAndQuantiseInPlace(values[i], linearize);
  }
  return writeResult(*bytes, fileName, infoHeader, fileHeader, out, err);
}

ExportStatus writeResult(const BytePlane& bytes, std::string_view fileName,
                         const BitmapInfoHeader& infoHeader, const BitmapFileHeader& fileHeader,
                         std::ostream& out, std::ostream& err) {
  out << "\nWriting output file: " << fileName << std::endl;
  if (!saveBitmap(fileName, infoHeader, fileHeader, bytes, err)) {
    err << "\nERROR: Could not write correctly the output file." << std::endl << std::endl;
    return ExportStatus::notWritten;
  }
  return ExportStatus::written;
}

}  // namespace kaven
