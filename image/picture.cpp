/*
 * Loads, probes and saves pictures as BMP, PNG, JPEG or TIFF. Reading goes by the first bytes of
 * the file, not by its name: they pick a decoder, which fills a whole picture or, when probing,
 * just a header. Saving checks the given pixels against the output's depth and the picture's size,
 * then sends a bitmap through its own writer and the other formats through an encoder into a sink.
 * Output goes through an AtomicFile whose commit comes last, with awaitTurn called on the way when
 * outputs must finish in order.
 */
#include "image/picture.h"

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
#include "image/detail/pixel_limit.h"
#include "image/detail/png_codec.h"
#include "image/detail/regular_file.h"

namespace kaven {

namespace {

using detail::FileError;
using detail::fileErrorReason;

// The kinds of file told apart by their first bytes; unknown also covers an empty file and one too
// short for its signature.
enum class Signature { unknown, bmp, png, jpeg, tiff };

// Only prefixes are compared, so a file of just "BM" counts as a bitmap here and is left to the
// header reader to judge. The longest signature, PNG's, has eight bytes, which is why callers read
// eight.
Signature signatureOf(std::span<const std::uint8_t> head) {
  const auto begins = [&](std::initializer_list<std::uint8_t> bytes) {
    // The size test must come first: std::equal would otherwise read past the end of a short head.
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
  // Classic TIFF, then BigTIFF (64-bit offsets), which libtiff reads alike.
  if (begins({'I', 'I', 42, 0}) || begins({'M', 'M', 0, 42}) || begins({'I', 'I', 43, 0}) ||
      begins({'M', 'M', 0, 43})) {
    return Signature::tiff;
  }
  return Signature::unknown;
}

// A bitmap holds its pixels uncompressed, so its file is as large as they
// are; it is still held to the same limit as the other formats.
bool bitmapWithinLimit(std::string_view fileName, std::uint64_t maxPixels, std::string& reason,
                       BitmapInfoHeader* headers = nullptr) {
  BitmapInfoHeader info;
  BitmapFileHeader fileHeader;
  if (detail::readBitmapHeaders(fileName, info, fileHeader, &reason) != detail::BitmapError::none) {
    return false;
  }
  // Both are positive and within 32 bits once the headers pass.
  const auto width = static_cast<std::uint64_t>(info.width);
  // Widened to 64 bits before negating, as -2147483648 has no positive counterpart in 32. A height
  // of -600 wraps to 2^64 - 600 when made unsigned, and 0 minus that is 600.
  const std::uint64_t height =
      info.height < 0 ? 0 - static_cast<std::uint64_t>(static_cast<std::int64_t>(info.height))
                      : static_cast<std::uint64_t>(info.height);
  // With sides of at most 2^31 the product stays within 2^62, so it cannot wrap and slip under the
  // limit.
  if (width * height > maxPixels) {
    reason = detail::tooManyPixels(width, height, maxPixels);
    return false;
  }
  // The caller's headers are written only on success.
  if (headers != nullptr) {
    *headers = info;
  }
  return true;
}

// Why a decoder stopped: a read error of the file, when there was one, is
// the cause of whatever the decoder saw.
bool decoded(bool ok, const detail::ByteSource& source, std::string& reason) {
  // The source is passed by reference, so this sees errors met during the decode call in the first
  // argument. It is tested before ok, so a read error replaces the decoder's own reason and turns
  // even a reported success into a failure.
  if (source.failed() != 0) {
    reason = fileErrorReason(FileError::readFailed, source.failed());
    return false;
  }
  return ok;
}

// Reads into a local picture and moves it out at the end, so a failed read leaves the caller's
// picture as it was.
bool loadBitmapPicture(std::string_view fileName, Picture& picture, std::string& reason) {
  Picture loaded;
  if (detail::readBitmap(fileName, loaded.bitmapInfoHeader, loaded.bitmapFileHeader, loaded.bytes,
                         &reason) != detail::BitmapError::none) {
    return false;
  }
  const std::int32_t x = loaded.bitmapInfoHeader.xPixelsPerMetre;
  const std::int32_t y = loaded.bitmapInfoHeader.yPixelsPerMetre;
  // Zero or a negative density on either axis leaves the picture without a resolution, rather than
  // with half of one.
  if (x > 0 && y > 0) {
    loaded.metadata.resolution =
        Resolution{Resolution::Unit::metre, static_cast<double>(x), static_cast<double>(y)};
  }
  picture = std::move(loaded);
  return true;
}

// Converts a density to the whole number a bitmap's records hold, with 0 for none. 300 per inch is
// 300 / 0.0254 = 11811.02, so 11811; 72 per inch is 2834.6, so 2835.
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
  // Written as a negated range so that NaN, which fails both comparisons, also gives 0. The upper
  // bound keeps the cast below defined; a density under 0.5 per metre rounds to 0 and is dropped.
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
  // The letters "BM" as a little-endian number: 0x42 is 'B' and is stored first.
  file.type = 0x4D42;
  // 14 bytes of file header and 40 of info header, with no palette between them and the pixels.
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
    // With orientation 6, 300 across and 150 down per inch become 150 across and 300 down: 5906
    // and 11811 per metre.
    info.xPixelsPerMetre = pixelsPerMetre(swap ? r->y : r->x, r->unit);
    info.yPixelsPerMetre = pixelsPerMetre(swap ? r->x : r->y, r->unit);
  }
}

// An encoder's bytes straight into the temporary of an output.
class TemporarySink final : public detail::FileSink {
 public:
  explicit TemporarySink(AtomicFile& file) : file_(file) {}
  bool put(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    // A false ends the encoding; savePicture then takes the cause from the file's error().
    return file_.writeAt(offset, std::as_bytes(bytes));
  }

 private:
  // Not owned: the file must outlive the sink.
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
  // Reached only by a value outside the enumerators, as each of them returns above.
  return ".bmp";
}

// Takes the name without a dot, in either case: "JPEG" is found, ".jpg" is not. Only A to Z are
// folded, so the result does not depend on the locale.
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

// A 16-bit picture goes out at 16 bits as PNG or TIFF and at 8 as BMP or JPEG; an 8-bit one is not
// widened. savePicture refuses pixels at another depth, so callers should ask here first.
unsigned outputBitsPerSample(const Picture& like, PictureFormat format) {
  return holdsSixteenBits(format) ? like.bitsPerSample : 8;
}

bool loadPicture(std::string_view fileName, Picture& picture, std::string& reason,
                 std::uint64_t maxPixels, unsigned threads) {
  const detail::RegularFile file = detail::openRegularFile(fileName);
  if (file.error != FileError::none) {
    reason = fileErrorReason(file.error, file.systemError);
    return false;
  }
  // The source reads through the descriptor held in file, so file must stay in scope until
  // decoding is done.
  detail::FileSource source(file.fd.get(), file.length);
  std::array<std::uint8_t, 8> head{};
  // May be fewer than eight bytes; only the first got of them are shown to signatureOf, not the
  // zeros after them.
  const std::size_t got = source.read(0, head);
  if (source.failed() != 0) {
    reason = fileErrorReason(FileError::readFailed, source.failed());
    return false;
  }
  // The signature decides; a bitmap is then read by its own streaming reader.
  switch (signatureOf(std::span(head).first(got))) {
    case Signature::unknown:
      reason = got == 0 ? "the file is empty"
                        : "not a picture kaven reads: not a BMP, PNG, JPEG or TIFF file";
      return false;
    case Signature::bmp:
      // The limit is checked from the headers first, so an oversized bitmap is turned down before
      // its pixels are read. Both steps go by the file's name and not through the source.
      return bitmapWithinLimit(fileName, maxPixels, reason) &&
             loadBitmapPicture(fileName, picture, reason);
    case Signature::png:
      return decoded(detail::decodePng(source, picture, reason, maxPixels), source, reason);
    case Signature::jpeg:
      return decoded(detail::decodeJpeg(source, picture, reason, maxPixels), source, reason);
    case Signature::tiff:
      // The null header asks for the pixels and not just the header; probePicture passes one
      // instead. The thread count matters to this decoder alone.
      return decoded(detail::decodeTiff(source, picture, reason, maxPixels, nullptr,
                                        detail::TiffThreads{.count = threads}),
                     source, reason);
  }
  return false;
}

// An empty string means the format can hold the picture; otherwise it is the text to show the
// user.
std::string outputRefusal(const Picture& like, PictureFormat format) {
  const std::uint32_t width = like.width();
  const std::uint32_t height = like.height();
  switch (format) {
    case PictureFormat::bmp: {
      // The records hold each side as a signed 32-bit number.
      constexpr std::uint32_t most = std::numeric_limits<std::int32_t>::max();
      // 2147483647 pixels on a side still pass, 2147483648 do not.
      if (width > most || height > most) {
        return std::to_string(width) + " x " + std::to_string(height) +
               " pixels; a BMP has at most " + detail::withThousands(most) + " pixels each way";
      }
      return {};
    }
    case PictureFormat::png:
      return detail::pngRefusal(width, height);
    case PictureFormat::jpeg:
      return detail::jpegRefusal(width, height, like.metadata);
    case PictureFormat::tiff:
      return {};
  }
  return {};
}

// Gives one line for each thing the format will not carry. These are notices, not refusals:
// savePicture does not consult them.
std::vector<std::string> metadataLeftOut(const Picture& like, PictureFormat format) {
  std::vector<std::string> leftOut;
  if (format == PictureFormat::png) {
    // libpng leaves out a profile unfit for the pixels rather than fail.
    if (std::string why = detail::pngProfileRefusal(like.metadata.iccProfile, like.grey);
        !why.empty()) {
      leftOut.push_back("ICC profile left out: " + why);
    }
  }
  for (std::string& line :
       detail::metadataLeftOut(like.metadata, format, like.width(), like.height())) {
    leftOut.push_back(std::move(line));
  }
  return leftOut;
}

// Opens and identifies the file just as loadPicture does, but fills only the header. The pixel
// limit applies here too, so a picture too large to load also fails to probe.
bool probePicture(std::string_view fileName, PictureHeader& header, std::string& reason,
                  std::uint64_t maxPixels) {
  const detail::RegularFile file = detail::openRegularFile(fileName);
  if (file.error != FileError::none) {
    reason = fileErrorReason(file.error, file.systemError);
    return false;
  }
  detail::FileSource source(file.fd.get(), file.length);
  std::array<std::uint8_t, 8> head{};
  const std::size_t got = source.read(0, head);
  if (source.failed() != 0) {
    reason = fileErrorReason(FileError::readFailed, source.failed());
    return false;
  }
  const Signature signature = signatureOf(std::span(head).first(got));
  if (signature == Signature::unknown) {
    reason = got == 0 ? "the file is empty"
                      : "not a picture kaven reads: not a BMP, PNG, JPEG or TIFF file";
    return false;
  }
  if (signature == Signature::bmp) {
    BitmapInfoHeader info;
    if (!bitmapWithinLimit(fileName, maxPixels, reason, &info)) {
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
  // The decoders stop after the header: only the bytes it spans are read.
  Picture unused;
  switch (signature) {
    case Signature::png:
      return decoded(detail::decodePng(source, unused, reason, maxPixels, &header), source, reason);
    case Signature::jpeg:
      return decoded(detail::decodeJpeg(source, unused, reason, maxPixels, &header), source,
                     reason);
    case Signature::tiff:
      return decoded(detail::decodeTiff(source, unused, reason, maxPixels, &header), source,
                     reason);
    // unknown and bmp have already returned above.
    default:
      return false;
  }
}

// For TIFF the answer depends on the picture's metadata and size, so two pictures saved in the
// same format can differ.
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

// Writes may come in any order and overlap. Putting 4 bytes at offset 10 into a 6-byte vector
// makes it 14 long with bytes 6 to 9 zero; writing inside the present length overwrites without
// shortening.
bool VectorSink::put(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  // Compared by subtraction because offset plus size could wrap. Passing it also means the offset
  // fits in size_t for the cast below.
  if (offset > std::numeric_limits<std::size_t>::max() - bytes.size()) {
    return false;
  }
  const std::size_t end = static_cast<std::size_t>(offset) + bytes.size();
  try {
    if (end > file_.size()) {
      // Growing at least twofold keeps many small writes from copying the whole vector each time:
      // from a capacity of 1000, an end of 1001 reserves 2000, while an end of 5000 reserves 5000.
      if (end > file_.capacity()) {
        file_.reserve(std::max(end, file_.capacity() * 2));
      }
      file_.resize(end);
    }
  } catch (...) {
    // Running out of memory becomes an ordinary failed write, with the earlier bytes still in
    // place.
    return false;
  }
  // Either pointer may be null when there is nothing to copy, and memcpy does not allow that even
  // for zero bytes.
  if (!bytes.empty()) {
    std::memcpy(file_.data() + offset, bytes.data(), bytes.size());
  }
  return true;
}

}  // namespace detail

// The order is to check the pixels, open, write and then commit; a failure at any step returns
// before the commit.
bool savePicture(std::string_view fileName, const Picture& like, OutputPixels pixels,
                 const SaveOptions& options, std::ostream& errors, SaveFailure* failure,
                 const SaveHooks& hooks) {
  const std::function<void()>& awaitTurn = hooks.awaitTurn;
  SaveFailure ignored;
  SaveFailure& why = failure != nullptr ? *failure : ignored;
  // Cleared first, so that after a success the caller does not see an earlier failure.
  why = SaveFailure{};
  // Returns false, so callers can write "return fail(...)" or "ok || fail(...)". A nonzero error
  // wins over the given reason and is put in the system's words.
  const auto fail = [&why](int error, std::string reason) {
    why.error = error;
    why.reason = error != 0 ? std::generic_category().message(error) : std::move(reason);
    return false;
  };
  const unsigned depth = outputBitsPerSample(like, options.format);
  // Exactly one plane must be given: with both or neither, the two flags are false and the depth
  // test below fails.
  const bool bytesGiven = pixels.bytes != nullptr && pixels.words == nullptr;
  const bool wordsGiven = pixels.words != nullptr && pixels.bytes == nullptr;
  if (!(depth == 8 ? bytesGiven : wordsGiven)) {
    return fail(0, "the pixels are not at the output's depth");
  }
  const std::uint32_t width = bytesGiven ? pixels.bytes->width() : pixels.words->width();
  const std::uint32_t height = bytesGiven ? pixels.bytes->height() : pixels.words->height();
  // A 0 x 0 picture is taken as one whose own pixels have been let go. Its size can then be
  // checked only against its alpha plane, if it still has one.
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
    // The wait comes before the file is opened, so nothing reaches it ahead of its turn. commit
    // then does not wait again.
    awaitTurn();
  }
  const auto open = [&](std::optional<AtomicFile>& file) {
    int error = 0;
    file = AtomicFile::create(fileName, &error);
    return file.has_value() || fail(error, "the file cannot be created");
  };
  // A temporary is synced before waiting, so the slow part is done and its errors are known before
  // the turn comes; only the final commit is held back.
  const auto commit = [&](AtomicFile& file) {
    if (!inPlace && awaitTurn) {
      if (!file.sync()) {
        return fail(file.error(), "the file could not be completed");
      }
      awaitTurn();
    }
    return file.commit() || fail(file.error(), "the file could not be completed");
  };

  if (options.format == PictureFormat::bmp) {
    // This string hides the SaveFailure of the same name, but fail still fills the outer one.
    if (std::string why = outputRefusal(like, options.format); !why.empty()) {
      return fail(0, why);
    }
    // A bitmap holds no orientation: it gets the pixels as they are shown,
    // once they are all final.
    std::optional<BytePlane> shown;
    // Remembers that the writer stopped because a row was not ready, which its false result alone
    // would not tell apart from a failed write.
    bool unfinished = false;
    const auto awaitRow = [&pixels, &unfinished](std::uint32_t row) {
      unfinished = !pixels.rowReady(row);
      return !unfinished;
    };
    if (detail::turnsPixels(like.metadata.orientation)) {
      // A turn may need any stored row first: orientation 3 starts with the last one. So each row
      // is awaited before the plane is turned.
      for (std::uint32_t row = 0; row < height; ++row) {
        if (!awaitRow(row)) {
          return fail(0, "the pixels were not finished");
        }
      }
      shown = detail::shownAs(*pixels.bytes, like.metadata.orientation);
      if (!shown) {
        return fail(ENOMEM, "");
      }
    }
    const BytePlane& plane = shown ? *shown : *pixels.bytes;
    BitmapInfoHeader info = like.bitmapInfoHeader;
    BitmapFileHeader header = like.bitmapFileHeader;
    // A bitmap saved unturned keeps its own records. After a turn they no longer fit: 400 x 300
    // with orientation 6 is now 300 x 400.
    if (shown || like.format != PictureFormat::bmp) {
      bitmapRecordsFor(like, plane.width(), plane.height(), info, header);
    }
    std::optional<AtomicFile> file;
    if (!open(file)) {
      return false;
    }
    // A turned plane needs no waiting, as its rows were awaited above, so the writer gets an empty
    // function.
    if (!detail::writeBitmap(
            [&file](std::span<const std::byte> bytes) { return file->write(bytes); }, info, header,
            plane, errors, shown ? std::function<bool(std::uint32_t)>() : awaitRow)) {
      // The records are blamed only when neither a missing row nor a file error explains the
      // failure.
      return unfinished ? fail(0, "the pixels were not finished")
                        : fail(file->error(), "the bitmap's records do not fit its pixels");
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
      // Bitmaps have returned before this is called; the case is here to cover the enumerators.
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
      // No file is open yet, so there is no system error to report, only the encoder's reason.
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
    // If a write failed, its system error replaces the encoder's reason; with an error of 0 the
    // encoder's own words are kept.
    return fail(file->error(), reason);
  }
  return commit(*file);
}

}  // namespace kaven
