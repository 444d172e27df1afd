// Decodes any bytes as a PNG file under a small pixel limit. A picture that
// loads must be well formed, and must survive being written and read back
// unchanged: the encoder takes every picture the decoder gives.
//
// A mutated chunk almost always fails its CRC, which stops libpng at once;
// so each input is also decoded with every chunk's CRC made true, to reach
// what lies behind the check.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include <zlib.h>

#include "image/detail/codecs.h"
#include "image/detail/metadata.h"

namespace {

constexpr std::uint64_t maxPixels = std::uint64_t{1} << 20;

template <typename Plane>
bool samePlane(const Plane& a, const Plane& b) {
  return a.width() == b.width() && a.height() == b.height() &&
         std::equal(a.values().begin(), a.values().end(), b.values().begin(), b.values().end());
}

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

// The file with the CRC of every whole chunk after the signature recomputed.
std::vector<std::uint8_t> withTrueCrcs(std::span<const std::uint8_t> file) {
  std::vector<std::uint8_t> fixed(file.begin(), file.end());
  for (std::size_t at = 8; at + 12 <= fixed.size();) {
    const std::uint64_t length = std::uint64_t{fixed[at]} << 24 |
                                 std::uint64_t{fixed[at + 1]} << 16 |
                                 std::uint64_t{fixed[at + 2]} << 8 | fixed[at + 3];
    if (length > fixed.size() - at - 12) {
      break;
    }
    const auto end = static_cast<std::size_t>(at + 8 + length);
    const uLong crc = crc32(0, fixed.data() + at + 4, static_cast<uInt>(length + 4));
    for (int i = 0; i < 4; ++i) {
      fixed[end + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    }
    at = end + 4;
  }
  return fixed;
}

void decodeAndCheck(std::span<const std::uint8_t> input) {
  kaven::Picture picture;
  std::string reason;
  if (!kaven::detail::decodePng(input, picture, reason, maxPixels)) {
    check(!reason.empty() && reason.find('\n') == std::string::npos);
    return;
  }
  const bool sixteen = picture.bitsPerSample == 16;
  check(picture.format == kaven::PictureFormat::png);
  check(picture.bitsPerSample == 8 || sixteen);
  check(sixteen ? picture.bytes.empty() && !picture.words.empty()
                : picture.words.empty() && !picture.bytes.empty());
  const std::uint64_t pixels = std::uint64_t{picture.width()} * picture.height();
  check(pixels > 0 && pixels <= maxPixels);
  if (!picture.alpha.empty()) {
    check(picture.alpha.width() == picture.width() && picture.alpha.height() == picture.height());
    const auto alpha = picture.alpha.values();
    check(sixteen || std::all_of(alpha.begin(), alpha.end(), [](auto a) { return a <= 255; }));
  }
  if (picture.grey) {
    const auto check3 = [](auto values) {
      for (std::size_t i = 0; i < values.size(); i += 3) {
        check(values[i] == values[i + 1] && values[i] == values[i + 2]);
      }
    };
    sixteen ? check3(picture.words.values()) : check3(picture.bytes.values());
  }
  check(picture.metadata.orientation == kaven::detail::exifOrientation(picture.metadata.exif));

  std::vector<std::uint8_t> file;
  const kaven::OutputPixels out = sixteen ? kaven::OutputPixels{.words = &picture.words}
                                          : kaven::OutputPixels{.bytes = &picture.bytes};
  check(kaven::detail::encodePng(picture, out, file, reason));
  kaven::Picture again;
  check(kaven::detail::decodePng(file, again, reason, maxPixels));
  check(again.bitsPerSample == picture.bitsPerSample && again.grey == picture.grey);
  check(sixteen ? samePlane(again.words, picture.words) : samePlane(again.bytes, picture.bytes));
  check(samePlane(again.alpha, picture.alpha));
  check(again.metadata.iccProfile == picture.metadata.iccProfile);
  // The metadata comes back as written: the orientation as it was, the
  // blocks of each kind there, and written once more, unchanged.
  check(again.metadata.orientation == picture.metadata.orientation);
  check(again.metadata.xmp.empty() == picture.metadata.xmp.empty());
  check(again.metadata.iptc.empty() == picture.metadata.iptc.empty());
  std::vector<std::uint8_t> twice;
  check(kaven::detail::encodePng(again, out, twice, reason));
  kaven::Picture third;
  check(kaven::detail::decodePng(twice, third, reason, maxPixels));
  check(third.metadata.exif == again.metadata.exif && third.metadata.xmp == again.metadata.xmp &&
        third.metadata.iptc == again.metadata.iptc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  decodeAndCheck(input);
  const std::vector<std::uint8_t> fixed = withTrueCrcs(input);
  if (!std::equal(fixed.begin(), fixed.end(), input.begin(), input.end())) {
    decodeAndCheck(fixed);
  }
  return 0;
}
