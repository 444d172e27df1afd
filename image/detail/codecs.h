// The codecs behind loadPicture and savePicture, one pair per format. The
// decoders read through a ByteSource, only as far as the picture needs; the
// overloads over bytes in memory let fuzzers and tests reach them without a
// file system. The encoders write whole files into memory.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "image/detail/byte_source.h"
#include "image/picture.h"

namespace kaven::detail {

// Each decoder reads the file in `file`. It fills picture (format, depth,
// grey, planes with the bottom row as row 0, alpha, metadata) and returns
// true; or returns false with one line for the user in reason, naming what is
// unsupported or what the library found wrong, and leaves picture unchanged.
// Pictures of more than maxPixels pixels are refused, with a reason that
// names the limit, before their pixels are allocated; fuzzers pass a small
// limit to keep every input cheap. Given headerOnly, a decoder stops once the
// header has been read and checked, fills *headerOnly and leaves picture
// alone: no pixel is decoded, nothing of their size allocated. Bytes after
// the picture's own data are never read.
[[nodiscard]] bool decodePng(ByteSource& file, Picture& picture, std::string& reason,
                             std::uint64_t maxPixels = maxCodedPixels,
                             PictureHeader* headerOnly = nullptr);
[[nodiscard]] bool decodeJpeg(ByteSource& file, Picture& picture, std::string& reason,
                              std::uint64_t maxPixels = maxCodedPixels,
                              PictureHeader* headerOnly = nullptr);
[[nodiscard]] bool decodeTiff(ByteSource& file, Picture& picture, std::string& reason,
                              std::uint64_t maxPixels = maxCodedPixels,
                              PictureHeader* headerOnly = nullptr);

[[nodiscard]] inline bool decodePng(std::span<const std::uint8_t> file, Picture& picture,
                                    std::string& reason, std::uint64_t maxPixels = maxCodedPixels,
                                    PictureHeader* headerOnly = nullptr) {
  MemorySource source(file);
  return decodePng(source, picture, reason, maxPixels, headerOnly);
}
[[nodiscard]] inline bool decodeJpeg(std::span<const std::uint8_t> file, Picture& picture,
                                     std::string& reason, std::uint64_t maxPixels = maxCodedPixels,
                                     PictureHeader* headerOnly = nullptr) {
  MemorySource source(file);
  return decodeJpeg(source, picture, reason, maxPixels, headerOnly);
}
[[nodiscard]] inline bool decodeTiff(std::span<const std::uint8_t> file, Picture& picture,
                                     std::string& reason, std::uint64_t maxPixels = maxCodedPixels,
                                     PictureHeader* headerOnly = nullptr) {
  MemorySource source(file);
  return decodeTiff(source, picture, reason, maxPixels, headerOnly);
}

// Each encoder writes pixels (at outputBitsPerSample(like, its format)) as a
// whole file into `file`, like the picture `like`: grey when it is grey, its
// alpha where the format holds it, its metadata. False with a reason on
// failure.
[[nodiscard]] bool encodePng(const Picture& like, OutputPixels pixels,
                             std::vector<std::uint8_t>& file, std::string& reason);
[[nodiscard]] bool encodeJpeg(const Picture& like, OutputPixels pixels, int quality,
                              std::vector<std::uint8_t>& file, std::string& reason);
[[nodiscard]] bool encodeTiff(const Picture& like, OutputPixels pixels,
                              std::vector<std::uint8_t>& file, std::string& reason);

// Why an encoder refuses every picture of this size and metadata, whatever
// its pixels: one line, empty when it takes them. The encoders refuse for
// exactly these reasons, so that a run can tell before it filters
// (outputRefusal). TIFF has no such refusal.
std::string pngRefusal(std::uint32_t width, std::uint32_t height);
std::string jpegRefusal(std::uint32_t width, std::uint32_t height, const PictureMetadata& metadata);

}  // namespace kaven::detail
