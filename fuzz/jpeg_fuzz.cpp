// The JPEG decoder over fuzzed files. The pixel limit is small, so that no
// input costs much; a picture that loads must be whole and consistent, and
// must come back the same size, kind and metadata through the encoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "image/detail/codecs.h"
#include "image/detail/metadata.h"

namespace {

constexpr std::uint64_t maxPixels = 1 << 20;

void require(bool condition) {
  if (!condition)
    std::abort();
}

bool sameResolution(const kaven::PictureMetadata& a, const kaven::PictureMetadata& b) {
  if (a.resolution.has_value() != b.resolution.has_value())
    return false;
  return !a.resolution ||
         (a.resolution->unit == b.resolution->unit && a.resolution->x == b.resolution->x &&
          a.resolution->y == b.resolution->y);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kaven::Picture picture;
  std::string reason;
  if (!kaven::detail::decodeJpeg(std::span(data, size), picture, reason, maxPixels)) {
    // One line for the user, and the picture untouched.
    require(!reason.empty() && reason.find('\n') == std::string::npos);
    require(picture.bytes.empty() && picture.metadata.exif.empty());
    return 0;
  }
  require(picture.format == kaven::PictureFormat::jpeg && picture.bitsPerSample == 8);
  require(!picture.bytes.empty() && picture.words.empty() && picture.alpha.empty());
  require(std::uint64_t{picture.width()} * picture.height() <= maxPixels);
  if (picture.grey) {
    const auto values = picture.bytes.values();
    for (std::size_t i = 0; i < values.size(); i += 3)
      require(values[i] == values[i + 1] && values[i] == values[i + 2]);
  }
  require(picture.metadata.orientation == kaven::detail::exifOrientation(picture.metadata.exif));

  std::vector<std::uint8_t> file;
  require(kaven::detail::encodeJpeg(picture, {.bytes = &picture.bytes}, 90, file, reason));
  kaven::Picture again;
  require(kaven::detail::decodeJpeg(file, again, reason, maxPixels));
  require(again.width() == picture.width() && again.height() == picture.height());
  require(again.grey == picture.grey);
  require(again.metadata.iccProfile == picture.metadata.iccProfile);
  require(again.metadata.orientation == picture.metadata.orientation);
  require(again.metadata.xmp.empty() == picture.metadata.xmp.empty());
  require(sameResolution(again.metadata, picture.metadata));
  return 0;
}
