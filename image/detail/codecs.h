// The codecs behind loadPicture and savePicture, one pair per format. The
// decoders read through a ByteSource, only as far as the picture needs; the
// overloads over bytes in memory let fuzzers and tests reach them without a
// file system. The encoders write whole files into memory.
#pragma once

#include <cstdint>
#include <functional>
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

// How many threads a TIFF's strips or tiles may be decoded on, and the
// smallest picture worth starting more than one for. The result is the same
// whatever the count, and so is the reason of a failure: that of the first
// strip or tile in the file that fails.
struct TiffThreads {
  unsigned count = 1;
  std::uint64_t fromPixels = std::uint64_t{1} << 20;
};
[[nodiscard]] bool decodeTiff(ByteSource& file, Picture& picture, std::string& reason,
                              std::uint64_t maxPixels, PictureHeader* headerOnly,
                              const TiffThreads& threads);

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

// Where an encoder puts the file it makes, as it makes it: bytes at an
// offset, in order but for a TIFF's header, which is rewritten once its
// directory's place is known. False when they could not be put: the encoder
// then stops.
class FileSink {
 public:
  [[nodiscard]] virtual bool put(std::uint64_t offset, std::span<const std::uint8_t> bytes) = 0;

 protected:
  FileSink() = default;
  FileSink(const FileSink&) = default;
  FileSink& operator=(const FileSink&) = default;
  ~FileSink() = default;
};

// A whole file in memory.
class VectorSink final : public FileSink {
 public:
  explicit VectorSink(std::vector<std::uint8_t>& file) : file_(file) { file_.clear(); }
  [[nodiscard]] bool put(std::uint64_t offset, std::span<const std::uint8_t> bytes) override;

 private:
  std::vector<std::uint8_t>& file_;
};

// Each encoder writes pixels (at outputBitsPerSample(like, its format)) as a
// whole file into `file` (or `sink`), like the picture `like`: grey when it
// is grey, its alpha where the format holds it, its metadata. False with a
// reason on failure; after a failure the sink holds a part of a file.
// Whether encodeTiff makes a file of this size with this metadata whole in
// memory before it reaches the sink (Exiv2 adds the metadata to it there).
bool tiffEncodedWhole(const PictureMetadata& metadata, std::uint32_t width, std::uint32_t height);

[[nodiscard]] bool encodePng(const Picture& like, OutputPixels pixels, FileSink& sink,
                             std::string& reason);
// rowsRead, when given (JPEG, TIFF), is told every few rows the lowest plane
// row read so far: the rows from it up are not read again.
[[nodiscard]] bool encodeJpeg(const Picture& like, OutputPixels pixels, int quality, FileSink& sink,
                              std::string& reason,
                              const std::function<void(std::uint32_t)>& rowsRead = {});
[[nodiscard]] bool encodeTiff(const Picture& like, OutputPixels pixels, FileSink& sink,
                              std::string& reason,
                              const std::function<void(std::uint32_t)>& rowsRead = {});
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
