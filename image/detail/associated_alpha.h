// Colours stored scaled by their alpha (a TIFF's associated alpha) and the
// straight colours the filter works on, in whole samples.
//
// A stored colour is the straight one times alpha / max, rounded, so the
// straight colour it stands for is best guessed as stored * max / alpha,
// rounded (halves up). That pair of roundings gives the stored samples back
// exactly: a picture read and written again unchanged is the same file's
// samples, and every straight colour, scaled again, is at most its alpha.
// A stored colour above its alpha (which no valid file holds) becomes max;
// at alpha 0 nothing of the colour is left, and it becomes 0.
#pragma once

#include <cstdint>

namespace kaven::detail {

// max is 255 or 65535, the largest sample of the picture's depth; alpha is
// at most max.
constexpr std::uint16_t straightColour(std::uint32_t stored, std::uint32_t alpha,
                                       std::uint32_t max) {
  if (alpha == 0) {
    return 0;
  }
  if (stored >= alpha) {
    return static_cast<std::uint16_t>(max);
  }
  const std::uint64_t scaled = std::uint64_t{stored} * max + alpha / 2;
  return static_cast<std::uint16_t>(scaled / alpha);
}

// Never a tie: max is odd, so colour * alpha / max is never a whole number
// and a half.
constexpr std::uint16_t associatedColour(std::uint32_t colour, std::uint32_t alpha,
                                         std::uint32_t max) {
  const std::uint64_t scaled = std::uint64_t{colour} * alpha + max / 2;
  return static_cast<std::uint16_t>(scaled / max);
}

}  // namespace kaven::detail
