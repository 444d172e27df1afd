// The PNG writer's compression settings, so that tests and measurements can
// write with others than the ones kaven uses.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "image/detail/codecs.h"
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

// What encodePng writes with: every row Paeth-filtered, deflated with zlib's
// run-length strategy (which takes no level beyond "not stored"). Measured
// on samples/chelsea.bmp scaled to 4000 x 3000 (12 megapixels, best of five
// runs), against libpng's defaults (level 6, a filter chosen per row):
// 8-bit 0.40 s against 2.77 s for a file 0.8 % larger, 16-bit 1.11 s against
// 5.75 s for one 1.2 % smaller, and with noise added 0.57 s against 1.43 s
// for one 3 % larger. Filters chosen per row give files up to 5 % smaller
// still, for 18 to 40 % more time; the Up filter saves a quarter to two
// fifths of the time, for files up to 11 % larger (Sub: up to 21 %).
inline constexpr PngCompression pngWriteCompression{1, PngFilter::paeth, ZlibStrategy::rle};

// encodePng with the given settings.
[[nodiscard]] bool encodePngWith(const Picture& like, OutputPixels pixels,
                                 const PngCompression& compression, FileSink& sink,
                                 std::string& reason);
[[nodiscard]] bool encodePngWith(const Picture& like, OutputPixels pixels,
                                 const PngCompression& compression, std::vector<std::uint8_t>& file,
                                 std::string& reason);

// Why libpng would leave this ICC profile out of a PNG of grey or colour
// pixels (a CMYK profile for RGB pixels, a damaged one), in libpng's words;
// empty when it writes the profile.
std::string pngProfileRefusal(std::span<const std::uint8_t> profile, bool grey);

}  // namespace kaven::detail
