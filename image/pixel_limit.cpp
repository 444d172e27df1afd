#include "image/detail/pixel_limit.h"

#include <algorithm>
#include <cmath>

namespace kaven::detail {

std::string withThousands(std::uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string grouped;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) {
      grouped += ',';
    }
    grouped += digits[i];
  }
  return grouped;
}

std::string pixelLimit(std::uint64_t maxPixels) {
  // The square root in doubles may be off by one either way; the side is then
  // found exactly. Sides stay within 32 bits, so that no square wraps.
  constexpr std::uint64_t largestSide = 0xFFFF'FFFF;
  auto side = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(maxPixels)));
  side = std::min(side, largestSide);
  while (side * side > maxPixels) {
    --side;
  }
  while (side < largestSide && (side + 1) * (side + 1) <= maxPixels) {
    ++side;
  }
  std::string text = "at most " + withThousands(maxPixels) + " pixels";
  if (side * side == maxPixels) {
    text += " (" + withThousands(side) + " x " + withThousands(side) + ")";
  }
  return text;
}

std::string tooManyPixels(std::uint64_t width, std::uint64_t height, std::uint64_t maxPixels) {
  return std::to_string(width) + " x " + std::to_string(height) + " pixels; " +
         pixelLimit(maxPixels) + " are read";
}

}  // namespace kaven::detail
