// How every codec's refusals name a count and the pixel limit, so that a
// picture over the limit is refused in the same words whatever its format.
#pragma once

#include <cstdint>
#include <string>

namespace kaven::detail {

// The digits in groups of three: "268,402,689".
std::string withThousands(std::uint64_t n);

// "at most 268,402,689 pixels (16,383 x 16,383)": the side of the square is
// named when the limit is one.
std::string pixelLimit(std::uint64_t maxPixels);

// "20000 x 20000 pixels; at most 268,402,689 pixels (16,383 x 16,383) are read".
std::string tooManyPixels(std::uint64_t width, std::uint64_t height, std::uint64_t maxPixels);

}  // namespace kaven::detail
