// The one EXIF field kaven reads itself: the orientation, which TIFF files
// keep as a tag of their own and PNG and JPEG files inside their EXIF block.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kaven::detail {

// The orientation (1 to 8) in the first directory of an EXIF block, as PNG's
// eXIf chunk holds it (from "II*\0" or "MM\0*"); 0 when the block gives none
// or is malformed. Reads nothing outside the block.
std::uint16_t exifOrientation(std::span<const std::uint8_t> exif);

// The smallest EXIF block that holds an orientation and nothing else, for a
// picture whose orientation came from a TIFF tag and goes to a PNG or JPEG.
std::vector<std::uint8_t> exifWithOrientation(std::uint16_t orientation);

}  // namespace kaven::detail
