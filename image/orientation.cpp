#include "image/detail/orientation.h"

namespace kaven::detail {

bool turnsPixels(std::uint16_t orientation) {
  return orientation >= 2 && orientation <= 8;
}

bool swapsSides(std::uint16_t orientation) {
  return orientation >= 5 && orientation <= 8;
}

template <typename T, std::size_t Channels>
std::optional<Plane<T, Channels>> shownAs(const Plane<T, Channels>& stored,
                                          std::uint16_t orientation) {
  const std::uint32_t w = stored.width();
  const std::uint32_t h = stored.height();
  const bool swap = swapsSides(orientation);
  std::optional<Plane<T, Channels>> shown = Plane<T, Channels>::create(swap ? h : w, swap ? w : h);
  if (!shown) {
    return std::nullopt;
  }
  const std::uint32_t sw = shown->width();
  const std::uint32_t sh = shown->height();
  // In top-down coordinates (row 0 at the top, as the tag counts them), the
  // stored pixel (sx, sy) that the shown pixel (x, y) is. Orientation 6, say,
  // puts the stored top row on the right: x = h - 1 - sy, y = sx.
  for (std::uint32_t y = 0; y < sh; ++y) {
    for (std::uint32_t x = 0; x < sw; ++x) {
      std::uint32_t sx = x;
      std::uint32_t sy = y;
      switch (orientation) {
        case 2:
          sx = w - 1 - x;
          break;
        case 3:
          sx = w - 1 - x;
          sy = h - 1 - y;
          break;
        case 4:
          sy = h - 1 - y;
          break;
        case 5:
          sx = y;
          sy = x;
          break;
        case 6:
          sx = y;
          sy = h - 1 - x;
          break;
        case 7:
          sx = w - 1 - y;
          sy = h - 1 - x;
          break;
        case 8:
          sx = w - 1 - y;
          sy = x;
          break;
        default:
          break;
      }
      // Planes count rows from the bottom.
      for (std::size_t c = 0; c < Channels; ++c) {
        (*shown)(x, sh - 1 - y, c) = stored(sx, h - 1 - sy, c);
      }
    }
  }
  return shown;
}

template std::optional<BytePlane> shownAs(const BytePlane&, std::uint16_t);

}  // namespace kaven::detail
