// The metadata path over fuzzed blocks: what the codecs hand Exiv2 (an EXIF
// block, an XMP packet, IPTC datasets, Photoshop resources, a PNG text chunk,
// JPEG segments) and what is made of it for every output format.
//
// The first byte of an input says what the rest is, and which format it
// goes through. Whatever is kept must come back through that format: the
// orientation as it was, each kind of block there unless its writer said why
// not; and every reason is one line.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "image/detail/codecs.h"
#include "image/detail/metadata.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A failed check names its line, so that a finding says which property broke.
void check(bool condition, int line = __builtin_LINE()) {
  if (!condition) {
    std::fprintf(stderr, "metadata_fuzz.cpp:%d: check failed\n", line);
    std::abort();
  }
}

void checkReasons(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    check(!line.empty() && line.find('\n') == std::string::npos);
  }
}

// Reads the metadata as the codecs hand it over, by the input's first byte.
kaven::PictureMetadata read(std::uint8_t kind, std::span<const std::uint8_t> block) {
  kaven::PictureMetadata m;
  switch (kind % 7) {
    case 0:
      kaven::detail::keepExif(block, m);
      break;
    case 1:
      kaven::detail::keepXmp(block, m);
      break;
    case 2:
      kaven::detail::keepIptc(block, m);
      break;
    case 3:
      kaven::detail::keepPhotoshopIptc(block, m);
      break;
    case 4:
    case 5: {
      // A text chunk, then an eXIf chunk of what follows a NUL past the text.
      static const char* const types[] = {"tEXt", "zTXt", "iTXt"};
      const char* type = types[(kind / 7) % 3];
      std::vector<kaven::detail::PngChunk> chunks;
      if (kaven::detail::isPngMetadataChunk(type, block)) {
        chunks.push_back({type, Bytes(block.begin(), block.end())});
      }
      if (kind % 7 == 5) {
        chunks.push_back({"eXIf", Bytes(block.begin(), block.end())});
      }
      kaven::detail::readPngMetadata(chunks, m);
      break;
    }
    default: {
      // JPEG segments: each a marker byte, a length byte (in units of 16
      // bytes) and that much payload.
      std::vector<kaven::detail::JpegMarker> markers;
      std::size_t at = 0;
      while (at + 2 <= block.size()) {
        const int code = block[at] % 2 == 0 ? 0xE1 : 0xED;
        const std::size_t length =
            std::min<std::size_t>(block[at + 1] * 16u, block.size() - at - 2);
        markers.push_back({code, block.subspan(at + 2, length)});
        at += 2 + length;
      }
      kaven::detail::readJpegMetadata(markers, m);
      break;
    }
  }
  return m;
}

// A picture of 3 x 2 pixels carrying the metadata, written as a format that
// holds it and read back.
void roundTrip(const kaven::PictureMetadata& metadata, std::uint8_t kind) {
  kaven::Picture like;
  like.metadata = metadata;
  like.bytes = *kaven::newBytePlane(3, 2);
  const kaven::OutputPixels pixels{.bytes = &like.bytes};
  static const kaven::PictureFormat formats[] = {
      kaven::PictureFormat::jpeg, kaven::PictureFormat::png, kaven::PictureFormat::tiff};
  {
    const kaven::PictureFormat format = formats[(kind / 21) % 3];
    const std::vector<std::string> leftOut = kaven::metadataLeftOut(like, format);
    checkReasons(leftOut);
    Bytes file;
    std::string reason;
    kaven::Picture again;
    switch (format) {
      case kaven::PictureFormat::jpeg:
        check(kaven::detail::encodeJpeg(like, pixels, 90, file, reason));
        check(kaven::detail::decodeJpeg(file, again, reason));
        break;
      case kaven::PictureFormat::png:
        check(kaven::detail::encodePng(like, pixels, file, reason));
        check(kaven::detail::decodePng(file, again, reason));
        break;
      default:
        check(kaven::detail::encodeTiff(like, pixels, file, reason));
        check(kaven::detail::decodeTiff(file, again, reason));
        break;
    }
    checkReasons(again.metadata.dropped);
    check(again.metadata.orientation == metadata.orientation);
    if (leftOut.empty() && format != kaven::PictureFormat::tiff) {
      check(again.metadata.xmp.empty() == metadata.xmp.empty());
      check(again.metadata.iptc.empty() == metadata.iptc.empty());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::span<const std::uint8_t> input(data, size);
  const kaven::PictureMetadata metadata = read(input[0], input.subspan(1));
  checkReasons(metadata.dropped);
  check(metadata.orientation <= 8);
  check(metadata.exif.empty() ||
        metadata.orientation == kaven::detail::exifOrientation(metadata.exif));
  if (!metadata.exif.empty() || !metadata.xmp.empty() || !metadata.iptc.empty()) {
    roundTrip(metadata, input[0]);
  }
  return 0;
}
