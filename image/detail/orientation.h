// Pixels turned the way an orientation tag says to show them, for the
// outputs that cannot hold the tag.
#pragma once

#include <cstdint>
#include <optional>

#include "image/planes.h"

namespace kaven::detail {

// Whether pictures of this EXIF/TIFF orientation are shown other than as
// stored: 2 to 8 (mirrored, turned, or both).
bool turnsPixels(std::uint16_t orientation);

// Whether the picture's sides swap when shown: 5 to 8.
bool swapsSides(std::uint16_t orientation);

// The plane as a viewer shows a picture stored as `stored` with this
// orientation (rows counted from the bottom in both, as in every plane);
// orientations 5 to 8 swap width and height. Nothing when memory runs out.
template <typename T, std::size_t Channels>
std::optional<Plane<T, Channels>> shownAs(const Plane<T, Channels>& stored,
                                          std::uint16_t orientation);

extern template std::optional<BytePlane> shownAs(const BytePlane&, std::uint16_t);

}  // namespace kaven::detail
