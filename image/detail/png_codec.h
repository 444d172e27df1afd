// The PNG writer's compression settings, so that tests and measurements can
// write with others than the ones kaven uses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image/picture.h"

namespace kaven::detail {

// The filter every row is written with; adaptive lets libpng choose one per
// row, by trying all five.
enum class PngFilter { none, sub, up, average, paeth, adaptive };

// zlib's strategies: standard is its default; filtered suits filtered rows;
// rle only finds runs, as in flat areas.
enum class ZlibStrategy { standard, filtered, rle };

struct PngCompression {
  int level = 6;  // zlib's 0 (stored) to 9 (smallest)
  PngFilter filter = PngFilter::adaptive;
  ZlibStrategy strategy = ZlibStrategy::standard;
};

// What encodePng writes with. Measured on a 12-megapixel photograph (see the
// codec): zlib's level 2 over the Sub filter writes 8-bit pictures about
// three times and 16-bit ones about twice as fast as libpng's defaults
// (level 6, adaptive filters), for files a few per cent larger.
inline constexpr PngCompression pngWriteCompression{2, PngFilter::sub, ZlibStrategy::standard};

// encodePng with the given settings.
[[nodiscard]] bool encodePngWith(const Picture& like, OutputPixels pixels,
                                 const PngCompression& compression, std::vector<std::uint8_t>& file,
                                 std::string& reason);

}  // namespace kaven::detail
