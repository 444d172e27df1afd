#include "image/export.h"

#include <cmath>
#include <ostream>
#include <span>
#include <type_traits>

namespace kaven {

namespace {

// The one definition of the per-value step, at either depth; v keeps the
// encoded value, which exportResult stores back into the plane.
template <typename Sample>
Sample encodeAndQuantiseInPlace(double& v, bool linearize) {
  if (linearize) {
    v = std::pow(v, outputGamma);
  }
  if constexpr (std::is_same_v<Sample, std::uint8_t>) {
    return quantise(v);
  } else {
    return quantiseWord(v);
  }
}

// Every value is converted on its own, so walking the planes in memory order
// gives the same samples (and the same encoded plane) as any other order.
// A plane of const doubles is read only; otherwise it keeps the encoded values.
template <typename Value, typename Sample>
void quantiseValues(std::span<Value> values, bool linearize, std::span<Sample> out) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    double v = values[i];
    out[i] = encodeAndQuantiseInPlace<Sample>(v, linearize);
    if constexpr (!std::is_const_v<Value>) {
      values[i] = v;
    }
  }
}

template <typename Samples>
std::optional<Samples> quantisedPlane(const RealPlane& plane, bool linearize) {
  std::optional<Samples> out = Samples::create(plane.width(), plane.height());
  if (out) {
    quantiseValues(plane.values(), linearize, out->values());
  }
  return out;
}

// floor(v x scale) in 0..scale; NaN gives 0.
template <typename Sample>
Sample floorClamped(double v, double scale) {
  if (std::isnan(v)) {
    return 0;
  }
  const double scaled = std::floor(v * scale);
  // Compared as doubles: converting an infinity or anything beyond the
  // sample's range to an integer would be undefined.
  if (scaled <= 0.0) {
    return 0;
  }
  if (scaled >= scale) {
    return static_cast<Sample>(scale);
  }
  return static_cast<Sample>(scaled);
}

}  // namespace

std::uint8_t quantise(double v) {
  return floorClamped<std::uint8_t>(v, 255.0);
}

std::uint8_t encodeAndQuantise(double v, bool linearize) {
  return encodeAndQuantiseInPlace<std::uint8_t>(v, linearize);
}

std::uint16_t quantiseWord(double v) {
  return floorClamped<std::uint16_t>(v, 65535.0);
}

std::uint16_t encodeAndQuantiseWord(double v, bool linearize) {
  return encodeAndQuantiseInPlace<std::uint16_t>(v, linearize);
}

std::optional<BytePlane> quantiseToBytes(const RealPlane& plane, bool linearize) {
  return quantisedPlane<BytePlane>(plane, linearize);
}

std::optional<WordPlane> quantiseToWords(const RealPlane& plane, bool linearize) {
  return quantisedPlane<WordPlane>(plane, linearize);
}

ExportStatus exportResult(RealPlane& plane, std::string_view fileName,
                          const BitmapInfoHeader& infoHeader, const BitmapFileHeader& fileHeader,
                          bool linearize, std::ostream& out, std::ostream& err) {
  std::optional<BytePlane> bytes = newBytePlane(plane.width(), plane.height());
  if (!bytes) {
    return ExportStatus::outOfMemory;
  }
  quantiseValues(plane.values(), linearize, bytes->values());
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
