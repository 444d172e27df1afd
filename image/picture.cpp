#include "image/picture.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <ostream>
#include <span>
#include <system_error>
#include <utility>

#include "image/atomic_file.h"
#include "image/detail/bitmap_io.h"
#include "image/detail/codecs.h"
#include "image/detail/metadata.h"
#include "image/detail/orientation.h"
#include "image/detail/regular_file.h"

namespace kaven {

namespace {

using detail::FileError;
using detail::fileErrorReason;

enum class Signature { unknown, bmp, png, jpeg, tiff };

Signature signatureOf(std::span<const std::uint8_t> head) {
  const auto begins = [&](std::initializer_list<std::uint8_t> bytes) {
    return head.size() >= bytes.size() && std::equal(bytes.begin(), bytes.end(), head.begin());
  };
  if (begins({'B', 'M'})) {
    return Signature::bmp;
  }
  if (begins({0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'})) {
    return Signature::png;
  }
  if (begins({0xFF, 0xD8, 0xFF})) {
    return Signature::jpeg;
  }
  if (begins({'I', 'I', 42, 0}) || begins({'M', 'M', 0, 42})) {
    return Signature::tiff;
  }
  return Signature::unknown;
}

// Reads what is left of an open file into bytes; false with a reason on failure.
bool readRest(int fd, std::vector<std::uint8_t>& bytes, std::string& reason) {
  std::array<std::uint8_t, 1 << 16> chunk{};
  for (;;) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      reason = fileErrorReason(FileError::readFailed, errno);
      return false;
    }
    if (got == 0) {
      return true;
    }
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + got);
  }
}

bool loadBitmapPicture(std::string_view fileName, Picture& picture, std::string& reason) {
  Picture loaded;
  if (detail::readBitmap(fileName, loaded.bitmapInfoHeader, loaded.bitmapFileHeader, loaded.bytes,
                         &reason) != detail::BitmapError::none) {
    return false;
  }
  const std::int32_t x = loaded.bitmapInfoHeader.xPixelsPerMetre;
  const std::int32_t y = loaded.bitmapInfoHeader.yPixelsPerMetre;
  if (x > 0 && y > 0) {
    loaded.metadata.resolution =
        Resolution{Resolution::Unit::metre, static_cast<double>(x), static_cast<double>(y)};
  }
  picture = std::move(loaded);
  return true;
}

std::int32_t pixelsPerMetre(double perUnit, Resolution::Unit unit) {
  double perMetre = 0.0;
  switch (unit) {
    case Resolution::Unit::none:
      return 0;
    case Resolution::Unit::inch:
      perMetre = perUnit / 0.0254;
      break;
    case Resolution::Unit::centimetre:
      perMetre = perUnit * 100.0;
      break;
    case Resolution::Unit::metre:
      perMetre = perUnit;
      break;
  }
  const double rounded = std::round(perMetre);
  if (!(rounded > 0.0 && rounded <= std::numeric_limits<std::int32_t>::max())) {
    return 0;
  }
  return static_cast<std::int32_t>(rounded);
}

// The records of a bitmap written from a picture that was not one: the
// standard layout, with the picture's resolution where it has one.
void bitmapRecordsFor(const Picture& like, std::uint32_t width, std::uint32_t height,
                      BitmapInfoHeader& info, BitmapFileHeader& file) {
  file = BitmapFileHeader{};
  file.type = 0x4D42;
  file.pixelDataOffset = 54;
  info = BitmapInfoHeader{};
  info.headerSize = 40;
  info.width = static_cast<std::int32_t>(width);
  info.height = static_cast<std::int32_t>(height);
  info.planes = 1;
  info.bitCount = 24;
  if (const std::optional<Resolution>& r = like.metadata.resolution) {
    // A turned picture's rows are its columns, and so are its densities.
    const bool swap = detail::swapsSides(like.metadata.orientation);
    info.xPixelsPerMetre = pixelsPerMetre(swap ? r->y : r->x, r->unit);
    info.yPixelsPerMetre = pixelsPerMetre(swap ? r->x : r->y, r->unit);
  }
}

// An encoder's bytes straight into the temporary of an output.
class TemporarySink final : public detail::FileSink {
 public:
  explicit TemporarySink(AtomicFile& file) : file_(file) {}
  bool put(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    return file_.writeAt(offset, std::as_bytes(bytes));
  }

 private:
  AtomicFile& file_;
};

}  // namespace

std::string_view extensionOf(PictureFormat format) {
  switch (format) {
    case PictureFormat::bmp:
      return ".bmp";
    case PictureFormat::png:
      return ".png";
    case PictureFormat::jpeg:
      return ".jpg";
    case PictureFormat::tiff:
      return ".tif";
  }
  return ".bmp";
}

std::optional<PictureFormat> formatNamed(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  if (lower == "bmp") {
    return PictureFormat::bmp;
  }
  if (lower == "png") {
    return PictureFormat::png;
  }
  if (lower == "jpg" || lower == "jpeg") {
    return PictureFormat::jpeg;
  }
  if (lower == "tif" || lower == "tiff") {
    return PictureFormat::tiff;
  }
  return std::nullopt;
}

bool holdsSixteenBits(PictureFormat format) {
  return format == PictureFormat::png || format == PictureFormat::tiff;
}

bool holdsAlpha(PictureFormat format) {
  return format == PictureFormat::png || format == PictureFormat::tiff;
}

unsigned outputBitsPerSample(const Picture& like, PictureFormat format) {
  return holdsSixteenBits(format) ? like.bitsPerSample : 8;
}

bool loadPicture(std::string_view fileName, Picture& picture, std::string& reason) {
  const detail::RegularFile file = detail::openRegularFile(fileName);
  if (file.error != FileError::none) {
    reason = fileErrorReason(file.error, file.systemError);
    return false;
  }
  std::vector<std::uint8_t> bytes;
  // The signature decides; a bitmap is then read by its own streaming reader.
  std::array<std::uint8_t, 8> head{};
  ssize_t got = 0;
  do {
    got = ::pread(file.fd.get(), head.data(), head.size(), 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    reason = fileErrorReason(FileError::readFailed, errno);
    return false;
  }
  const Signature signature = signatureOf(std::span(head).first(static_cast<std::size_t>(got)));
  switch (signature) {
    case Signature::unknown:
      reason = got == 0 ? "the file is empty"
                        : "not a picture kaven reads: not a BMP, PNG, JPEG or TIFF file";
      return false;
    case Signature::bmp:
      return loadBitmapPicture(fileName, picture, reason);
    case Signature::png:
    case Signature::jpeg:
    case Signature::tiff:
      break;
  }
  bytes.reserve(static_cast<std::size_t>(file.length));
  if (!readRest(file.fd.get(), bytes, reason)) {
    return false;
  }
  switch (signature) {
    case Signature::png:
      return detail::decodePng(bytes, picture, reason);
    case Signature::jpeg:
      return detail::decodeJpeg(bytes, picture, reason);
    case Signature::tiff:
      return detail::decodeTiff(bytes, picture, reason);
    default:
      return false;
  }
}

std::vector<std::string> metadataLeftOut(const Picture& like, PictureFormat format) {
  return detail::metadataLeftOut(like.metadata, format, like.width(), like.height());
}

bool probePicture(std::string_view fileName, PictureHeader& header, std::string& reason) {
  const detail::RegularFile file = detail::openRegularFile(fileName);
  if (file.error != FileError::none) {
    reason = fileErrorReason(file.error, file.systemError);
    return false;
  }
  std::array<std::uint8_t, 8> head{};
  ssize_t got = 0;
  do {
    got = ::pread(file.fd.get(), head.data(), head.size(), 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    reason = fileErrorReason(FileError::readFailed, errno);
    return false;
  }
  const Signature signature = signatureOf(std::span(head).first(static_cast<std::size_t>(got)));
  if (signature == Signature::unknown) {
    reason = got == 0 ? "the file is empty"
                      : "not a picture kaven reads: not a BMP, PNG, JPEG or TIFF file";
    return false;
  }
  if (signature == Signature::bmp) {
    BitmapInfoHeader info;
    BitmapFileHeader fileHeader;
    if (detail::readBitmapHeaders(fileName, info, fileHeader, &reason) !=
        detail::BitmapError::none) {
      return false;
    }
    header = PictureHeader{PictureFormat::bmp,
                           static_cast<std::uint32_t>(info.width),
                           static_cast<std::uint32_t>(info.height),
                           8,
                           false,
                           false,
                           0};
    return true;
  }
  // The decoders read a whole file in memory, but their headers lie in a
  // small part of it (a TIFF's anywhere): mapped, only the pages they touch
  // are read. A file cut shorter while it is mapped would fault on its lost
  // pages; the probe is a moment's look, so it takes that chance.
  struct Mapping {
    void* at;
    std::size_t length;
    ~Mapping() {
      if (at != MAP_FAILED) {
        ::munmap(at, length);
      }
    }
  };
  const auto length = static_cast<std::size_t>(file.length);
  const Mapping mapping{::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, file.fd.get(), 0), length};
  std::vector<std::uint8_t> read;
  std::span<const std::uint8_t> bytes;
  if (mapping.at != MAP_FAILED) {
    bytes = std::span(static_cast<const std::uint8_t*>(mapping.at), length);
  } else {
    // A file system that cannot map: the file is read whole, as loadPicture does.
    read.reserve(length);
    if (!readRest(file.fd.get(), read, reason)) {
      return false;
    }
    bytes = read;
  }
  Picture unused;
  switch (signature) {
    case Signature::png:
      return detail::decodePng(bytes, unused, reason, maxCodedPixels, &header);
    case Signature::jpeg:
      return detail::decodeJpeg(bytes, unused, reason, maxCodedPixels, &header);
    case Signature::tiff:
      return detail::decodeTiff(bytes, unused, reason, maxCodedPixels, &header);
    default:
      return false;
  }
}

bool encodingHoldsPicture(const Picture& like, PictureFormat format) {
  switch (format) {
    case PictureFormat::jpeg:
      return true;
    case PictureFormat::tiff:
      return detail::tiffEncodedWhole(like.metadata, like.width(), like.height());
    case PictureFormat::bmp:
    case PictureFormat::png:
      return false;
  }
  return false;
}

namespace detail {

bool VectorSink::put(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  if (offset > std::numeric_limits<std::size_t>::max() - bytes.size()) {
    return false;
  }
  const std::size_t end = static_cast<std::size_t>(offset) + bytes.size();
  try {
    if (end > file_.size()) {
      if (end > file_.capacity()) {
        file_.reserve(std::max(end, file_.capacity() * 2));
      }
      file_.resize(end);
    }
  } catch (...) {
    return false;
  }
  if (!bytes.empty()) {
    std::memcpy(file_.data() + offset, bytes.data(), bytes.size());
  }
  return true;
}

}  // namespace detail

bool savePicture(std::string_view fileName, const Picture& like, OutputPixels pixels,
                 const SaveOptions& options, std::ostream& errors, SaveFailure* failure,
                 const SaveHooks& hooks) {
  const std::function<void()>& awaitTurn = hooks.awaitTurn;
  SaveFailure ignored;
  SaveFailure& why = failure != nullptr ? *failure : ignored;
  why = SaveFailure{};
  const auto fail = [&why](int error, std::string reason) {
    why.error = error;
    why.reason = error != 0 ? std::generic_category().message(error) : std::move(reason);
    return false;
  };
  const unsigned depth = outputBitsPerSample(like, options.format);
  const bool bytesGiven = pixels.bytes != nullptr && pixels.words == nullptr;
  const bool wordsGiven = pixels.words != nullptr && pixels.bytes == nullptr;
  if (!(depth == 8 ? bytesGiven : wordsGiven)) {
    return fail(0, "the pixels are not at the output's depth");
  }
  const std::uint32_t width = bytesGiven ? pixels.bytes->width() : pixels.words->width();
  const std::uint32_t height = bytesGiven ? pixels.bytes->height() : pixels.words->height();
  const bool released = like.width() == 0 && like.height() == 0;
  const bool sized = released ? like.alpha.empty() ||
                                    (like.alpha.width() == width && like.alpha.height() == height)
                              : width == like.width() && height == like.height();
  if (!sized) {
    return fail(0, "the pixels are not the picture's size");
  }

  // A device or a pipe takes its bytes in place, in the outputs' order; a
  // temporary may be filled while other outputs are.
  const bool inPlace = AtomicFile::writesInPlace(fileName);
  if (inPlace && awaitTurn) {
    awaitTurn();
  }
  const auto open = [&](std::optional<AtomicFile>& file) {
    int error = 0;
    file = AtomicFile::create(fileName, &error);
    return file.has_value() || fail(error, "the file cannot be created");
  };
  const auto commit = [&](AtomicFile& file) {
    if (!inPlace && awaitTurn) {
      awaitTurn();
    }
    return file.commit() || fail(file.error(), "the file could not be completed");
  };

  if (options.format == PictureFormat::bmp) {
    // A bitmap holds no orientation: it gets the pixels as they are shown.
    std::optional<BytePlane> shown;
    if (detail::turnsPixels(like.metadata.orientation)) {
      shown = detail::shownAs(*pixels.bytes, like.metadata.orientation);
      if (!shown) {
        return fail(ENOMEM, "");
      }
    }
    const BytePlane& plane = shown ? *shown : *pixels.bytes;
    BitmapInfoHeader info = like.bitmapInfoHeader;
    BitmapFileHeader header = like.bitmapFileHeader;
    if (shown || like.format != PictureFormat::bmp) {
      bitmapRecordsFor(like, plane.width(), plane.height(), info, header);
    }
    std::optional<AtomicFile> file;
    if (!open(file)) {
      return false;
    }
    if (!detail::writeBitmap(
            [&file](std::span<const std::byte> bytes) { return file->write(bytes); }, info, header,
            plane, errors)) {
      return fail(file->error(), "the bitmap's records do not fit its pixels");
    }
    return commit(*file);
  }

  const auto encode = [&](detail::FileSink& sink, std::string& reason) {
    switch (options.format) {
      case PictureFormat::png:
        return detail::encodePng(like, pixels, sink, reason);
      case PictureFormat::jpeg:
        return detail::encodeJpeg(like, pixels, options.quality, sink, reason, hooks.rowsRead);
      case PictureFormat::tiff:
        return detail::encodeTiff(like, pixels, sink, reason, hooks.rowsRead);
      case PictureFormat::bmp:
        break;
    }
    return false;
  };
  std::string reason;
  std::optional<AtomicFile> file;
  if (inPlace) {
    // Written in place, a failed encoding must not leave half a file in it.
    std::vector<std::uint8_t> bytes;
    detail::VectorSink memory(bytes);
    if (!encode(memory, reason)) {
      return fail(0, reason);
    }
    if (!open(file)) {
      return false;
    }
    if (!file->write(std::as_bytes(std::span(bytes)))) {
      return fail(file->error(), "the file could not be written");
    }
    return commit(*file);
  }
  if (!open(file)) {
    return false;
  }
  TemporarySink sink(*file);
  if (!encode(sink, reason)) {
    return fail(file->error(), reason);
  }
  return commit(*file);
}

}  // namespace kaven
