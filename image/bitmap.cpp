/*
 * Reads uncompressed 24-bit bitmaps into a byte plane and writes planes back as bottom-up files
 * with a 40-byte information header. A read takes the headers field by field, has validate() check
 * them against the file's length, then copies the rows; the caller's headers and plane are
 * assigned only when all has succeeded. What it learns on the way is kept for the one-line reason
 * of a refusal. A write sends headers and rows in file order to a sink, for saveBitmap() an
 * AtomicFile that is committed only if every piece was taken.
 */
#include "image/bitmap.h"

#include <cerrno>

#include <array>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "image/atomic_file.h"
#include "image/detail/bitmap_io.h"
#include "image/detail/checked.h"
#include "image/detail/regular_file.h"

namespace kaven {

namespace {

using detail::BitmapError;
using detail::checkedAdd;
using detail::checkedMul;
using detail::FileError;
using detail::fileErrorReason;
using detail::openRegularFile;
using detail::RegularFile;

constexpr std::uint16_t bitmapType = 0x4D42;  // "BM" read as a little-endian number
// These are sizes in the file, not of the structs. Fields are read and written one by one at fixed
// offsets, so padding inside the structs and the machine's byte order do not matter.
constexpr std::size_t fileHeaderSize = 14;
constexpr std::size_t infoHeaderSize = 40;
constexpr std::size_t coreHeaderSize = 12;
constexpr std::size_t headersSize = fileHeaderSize + infoHeaderSize;
constexpr std::size_t bytesPerPixel = 3;

struct FileCloser {
  // The result of fclose can be dropped because the stream is opened for reading only and has
  // nothing left to flush.
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// Neither this nor read32() checks its range: the caller must have bytes at + 0 to at + 1 (here)
// or at + 3 (there). The lowest byte comes first, so 0x42 0x4D gives 0x4D42.
std::uint16_t read16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

std::uint32_t read32(std::span<const std::uint8_t> bytes, std::size_t at) {
  // The casts come before the shifts so that a top byte of 0x80 or more is moved in unsigned
  // arithmetic, not into the sign bit of an int.
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
         static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

std::int32_t readSigned32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::int32_t>(read32(bytes, at));  // two's complement, defined since C++20
}

void write16(std::span<std::byte> bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<std::byte>(value & 0xFF);
  bytes[at + 1] = static_cast<std::byte>(value >> 8);
}

void write32(std::span<std::byte> bytes, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) {
    bytes[at + i] = static_cast<std::byte>((value >> (8 * i)) & 0xFF);
  }
}

// With an element size of 1, fread counts bytes, so a short read shows as a smaller number. End of
// file and a read error both give false; a caller that must tell them apart asks ferror.
bool readExactly(std::FILE* file, std::span<std::uint8_t> into) {
  return std::fread(into.data(), 1, into.size(), file) == into.size();
}

// The number of rows, whichever way the file stores them.
std::uint32_t rowCount(const BitmapInfoHeader& info) {
  // Subtracting from 0u takes the magnitude without signed overflow: -2 gives 2, and INT32_MIN,
  // which cannot be negated as an int32, gives 2^31. That value does get here, since
  // readBitmapFile() also counts the rows of a header that validate() has refused.
  return info.height < 0 ? 0u - static_cast<std::uint32_t>(info.height)
                         : static_cast<std::uint32_t>(info.height);
}

// What a refusal's message tells besides its cause.
struct BitmapDetails {
  // An errno from opening the file or from a failed row read; 0 when the system gave none.
  int systemError = 0;
  std::uint64_t fileLength = 0;
  std::uint64_t bytesNeeded = 0;  // by the headers read so far, or by the whole file
  // Kept apart from info, which is filled in only after the header's size has been accepted: a
  // refusal for that size still has to name it.
  std::uint32_t headerSize = 0;
  std::uint32_t pixelDataOffset = 0;
  BitmapInfoHeader info;
};

// Used for messages only, since validate() refuses every compression but 0. A value without a name
// is shown as its number.
std::string compressionName(std::uint32_t compression) {
  switch (compression) {
    case 1:
      return "RLE8 compression";
    case 2:
      return "RLE4 compression";
    case 3:
      return "bit-field colour masks";
    case 4:
      return "JPEG (or OS/2 RLE24) compression";
    case 5:
      return "PNG-compressed pixel data";
    case 6:
      return "bit-field colour and alpha masks";
    default:
      return "compression method " + std::to_string(compression);
  }
}

// The one line that tells a user why the file was refused.
std::string explain(BitmapError error, const BitmapDetails& d) {
  const auto count = [](std::uint64_t n) { return std::to_string(n); };
  switch (error) {
    case BitmapError::none:
      return "";
    case BitmapError::cannotOpen:
      return fileErrorReason(FileError::cannotOpen, d.systemError);
    case BitmapError::notRegularFile:
      return fileErrorReason(FileError::notRegularFile, d.systemError);
    case BitmapError::readFailed:
      return fileErrorReason(FileError::readFailed, d.systemError);
    case BitmapError::notBitmap:
      return "not a bitmap: the file does not begin with \"BM\"";
    case BitmapError::truncatedHeaders:
      return "truncated: the file holds " + count(d.fileLength) + " of the " +
             count(d.bytesNeeded) + " bytes its headers need";
    case BitmapError::headerTooSmall:
      return "an information header of " + count(d.headerSize) +
             " bytes; only 12-byte (OS/2) and 40-byte or larger headers are read";
    case BitmapError::unsupportedBitCount:
      return count(d.info.bitCount) + (d.info.bitCount == 1 ? " bit" : " bits") +
             " per pixel; only 24-bit bitmaps are read";
    case BitmapError::unsupportedCompression:
      return compressionName(d.info.compression) + "; only uncompressed bitmaps are read";
    case BitmapError::invalidWidth:
      return "a width of " + std::to_string(d.info.width) + " pixels; the width must be positive";
    case BitmapError::invalidHeight:
      return "a height of " + std::to_string(d.info.height) + " rows, which no picture has";
    case BitmapError::pixelOffsetInsideHeaders:
      return "the pixel data offset, " + count(d.pixelDataOffset) + ", lies inside the headers";
    case BitmapError::pixelOffsetBeyondFile:
      return "the pixel data offset, " + count(d.pixelDataOffset) +
             ", is at or beyond the end of the file (" + count(d.fileLength) + " bytes)";
    // The rows are given without their sign, so a top-down height of -600 reads as 600.
    case BitmapError::tooLarge:
      return std::to_string(d.info.width) + " x " + count(rowCount(d.info)) +
             " pixels are more than this machine can address";
    case BitmapError::truncatedPixels:
      return "truncated: the file holds " + count(d.fileLength) + " of its " +
             count(d.bytesNeeded) + " bytes";
    case BitmapError::outOfMemory:
      return "not enough memory for " + std::to_string(d.info.width) + " x " +
             count(rowCount(d.info)) + " pixels";
  }
  // Reached only by a value that no case above handles. The switch has no default, so a compiler
  // that warns about unhandled enumerators can point out a newly added one.
  return std::string(describe(error));
}

// Every size the headers imply, checked against the file before anything is
// allocated: the plane, and the row buffer, are only made for rows the file holds.
BitmapError validate(const BitmapInfoHeader& info, const BitmapFileHeader& fileHeader,
                     std::uint64_t fileLength, std::size_t& rowBytes) {
  // A bitmap wrapped around a JPEG or PNG stream declares no bit count of its own.
  const bool embedded = info.compression == 4 || info.compression == 5;
  // The exemption only picks the better message: an embedded stream goes on to fail the next test
  // and is refused for its compression, not for a bit count of 0.
  if (info.bitCount != 24 && !embedded) {
    return BitmapError::unsupportedBitCount;
  }
  if (info.compression != 0) {
    return BitmapError::unsupportedCompression;
  }
  // A width or height of 0 needs no pixel bytes at all, so only this test keeps
  // a 54-byte file from declaring a two-billion-row image.
  if (info.width <= 0) {
    return BitmapError::invalidWidth;
  }
  // A negative height is a top-down file; INT32_MIN has no positive twin.
  if (info.height == 0 || info.height == std::numeric_limits<std::int32_t>::min()) {
    return BitmapError::invalidHeight;
  }
  // The pixels may start right behind the headers but no earlier: at 54 or later for a 40-byte
  // header, at 26 or later for the 12-byte one. The sum is made in 64 bits, so a huge declared
  // header size cannot wrap around to a small one.
  if (fileHeader.pixelDataOffset < fileHeaderSize + std::uint64_t{info.headerSize}) {
    return BitmapError::pixelOffsetInsideHeaders;
  }
  // An offset equal to the length is refused too, as width and height are at least 1 by now and
  // some pixel bytes must follow.
  if (fileHeader.pixelDataOffset >= fileLength) {
    return BitmapError::pixelOffsetBeyondFile;
  }
  const auto width = static_cast<std::size_t>(info.width);
  const auto height = static_cast<std::size_t>(rowCount(info));
  const auto pixelBytes = checkedMul(width, bytesPerPixel);
  // Rows are padded to a multiple of 4 bytes. As 3 x width + width is 4 x width, the padding is
  // width % 4: a width of 5 has 15 pixel bytes and 1 pad byte, 16 in all, and a width of 4 has 12
  // and none.
  const auto paddedRow = pixelBytes ? checkedAdd(*pixelBytes, width % 4) : std::nullopt;
  const auto allRows = paddedRow ? checkedMul(*paddedRow, height) : std::nullopt;
  const auto end = allRows ? checkedAdd(fileHeader.pixelDataOffset, *allRows) : std::nullopt;
  // A step that overflows yields no value and each later step passes that on, so this one test
  // covers the whole chain.
  if (!end) {
    return BitmapError::tooLarge;
  }
  // Set before the length test because the caller needs it to tell how long a truncated file
  // should have been. On the refusals above it stays 0, and their messages do not use that length.
  rowBytes = *paddedRow;
  // A 2 x 2 picture has rows of 6 + 2 bytes, so with its pixels at 54 it ends at 54 + 16 = 70: a
  // file of 69 bytes is refused, one of 70 or more is accepted, and whatever follows the last row
  // is ignored.
  if (std::uint64_t{*end} > fileLength) {
    return BitmapError::truncatedPixels;
  }
  return BitmapError::none;
}

// Negative sizes are ruled out before the casts, which would turn -1 into 4294967295. A top-down
// height therefore never matches; readBitmapFile() hands out positive heights, so headers it has
// filled in pass.
bool sameSize(const BitmapInfoHeader& info, const BytePlane& plane) {
  return info.width >= 0 && info.height >= 0 &&
         static_cast<std::uint32_t>(info.width) == plane.width() &&
         static_cast<std::uint32_t>(info.height) == plane.height();
}

// The records as every output carries them: a 40-byte information header and
// the pixels right behind it, and the file's true length. The colour-table
// fields are only kept when the input's layout was already this one.
std::array<std::byte, headersSize> encodeHeaders(const BitmapInfoHeader& infoHeader,
                                                 const BitmapFileHeader& fileHeader,
                                                 std::uint64_t trueFileSize) {
  BitmapInfoHeader info = infoHeader;
  BitmapFileHeader file = fileHeader;
  // Decided before the two fields are overwritten below, since it depends on what the input
  // declared.
  const bool standardLayout =
      info.headerSize == infoHeaderSize && file.pixelDataOffset == headersSize;
  info.headerSize = infoHeaderSize;
  file.pixelDataOffset = headersSize;
  // Set rather than copied, because the reader takes any number of planes without checking it.
  info.planes = 1;
  info.bitCount = 24;
  info.compression = 0;
  // For uncompressed pixels the format allows 0 here, so there is no size to keep in step with the
  // rows.
  info.imageSize = 0;
  // The size is always the written file's own: inputs often carry bytes after
  // their last row (a colour profile, say), and a field larger than the file
  // makes common readers refuse it. A file beyond 4 GiB has no true size in
  // this field; 0 is what readers treat as unknown.
  file.fileSize = trueFileSize <= std::numeric_limits<std::uint32_t>::max()
                      ? static_cast<std::uint32_t>(trueFileSize)
                      : 0;
  // Only the headers and the pixels are written, so a colour table the input had in between is
  // gone, and counts that refer to it must go too.
  if (!standardLayout) {
    info.coloursUsed = 0;
    info.importantColours = 0;
  }

  std::array<std::byte, headersSize> bytes{};
  write16(bytes, 0, file.type);
  write32(bytes, 2, file.fileSize);
  write16(bytes, 6, file.reserved1);
  write16(bytes, 8, file.reserved2);
  write32(bytes, 10, file.pixelDataOffset);
  write32(bytes, 14, info.headerSize);
  // The cast keeps the bit pattern, so readSigned32() gets the same signed value back.
  write32(bytes, 18, static_cast<std::uint32_t>(info.width));
  write32(bytes, 22, static_cast<std::uint32_t>(info.height));
  write16(bytes, 26, info.planes);
  write16(bytes, 28, info.bitCount);
  write32(bytes, 30, info.compression);
  write32(bytes, 34, info.imageSize);
  write32(bytes, 38, static_cast<std::uint32_t>(info.xPixelsPerMetre));
  write32(bytes, 42, static_cast<std::uint32_t>(info.yPixelsPerMetre));
  write32(bytes, 46, info.coloursUsed);
  write32(bytes, 50, info.importantColours);
  return bytes;
}

}  // namespace

namespace detail {

// Fixed texts without the file's own numbers, which explain() adds. They are string literals, so
// the returned view stays valid for the whole run.
std::string_view describe(BitmapError error) {
  switch (error) {
    case BitmapError::none:
      return "no error";
    case BitmapError::cannotOpen:
      return "cannot open the file";
    case BitmapError::notRegularFile:
      return "not a regular file";
    case BitmapError::readFailed:
      return "read error";
    case BitmapError::notBitmap:
      return "not a bitmap (no \"BM\" signature)";
    case BitmapError::truncatedHeaders:
      return "file ends inside its headers";
    case BitmapError::headerTooSmall:
      return "information header shorter than 40 bytes and not the 12-byte OS/2 one";
    case BitmapError::unsupportedBitCount:
      return "not 24 bits per pixel";
    case BitmapError::unsupportedCompression:
      return "compressed pixel data";
    case BitmapError::invalidWidth:
      return "width not positive";
    case BitmapError::invalidHeight:
      return "height 0 or -2^31";
    case BitmapError::pixelOffsetInsideHeaders:
      return "pixel data offset inside the headers";
    case BitmapError::pixelOffsetBeyondFile:
      return "pixel data offset at or beyond the end of the file";
    case BitmapError::tooLarge:
      return "image too large";
    case BitmapError::truncatedPixels:
      return "file ends inside the pixel data";
    case BitmapError::outOfMemory:
      return "not enough memory for the image";
  }
  return "unknown error";
}

namespace {

// With headerOnly, stops once the headers have been read and checked against
// the file's length; the plane is left alone.
BitmapError readBitmapFile(std::string_view fileName, BitmapInfoHeader& infoHeader,
                           BitmapFileHeader& fileHeader, BytePlane& plane, BitmapDetails& details,
                           bool headerOnly = false) {
  // Only a regular file has a length to check the headers against before
  // anything is allocated for them.
  RegularFile opened = openRegularFile(fileName);
  // Copied before the branches so that a refusal to open can name the system's reason.
  details.systemError = opened.systemError;
  switch (opened.error) {
    case FileError::none:
      break;
    case FileError::cannotOpen:
      return BitmapError::cannotOpen;
    case FileError::notRegularFile:
      return BitmapError::notRegularFile;
    case FileError::readFailed:
      return BitmapError::readFailed;
  }
  // fdopen takes over the descriptor only when it succeeds. Until then opened.fd stays the owner,
  // so the early return below does not leak it, and the release after it prevents a second close.
  const FileHandle file(::fdopen(opened.fd.get(), "rb"));
  if (!file) {
    details.systemError = errno;
    return BitmapError::cannotOpen;
  }
  opened.fd.release();  // the stream closes it
  const std::uint64_t fileLength = opened.length;
  details.fileLength = fileLength;

  std::array<std::uint8_t, headersSize> headers{};
  const std::span<std::uint8_t> bytes(headers);
  // Raised before each header read to what is known to be needed by then: 14 bytes, then 18, then
  // 14 plus the declared header size. A truncated file is thus reported against the right number.
  details.bytesNeeded = fileHeaderSize;
  if (fileLength < fileHeaderSize || !readExactly(file.get(), bytes.first(fileHeaderSize))) {
    return BitmapError::truncatedHeaders;
  }
  BitmapFileHeader newFileHeader;
  newFileHeader.type = read16(bytes, 0);
  newFileHeader.fileSize = read32(bytes, 2);
  newFileHeader.reserved1 = read16(bytes, 6);
  newFileHeader.reserved2 = read16(bytes, 8);
  newFileHeader.pixelDataOffset = read32(bytes, 10);
  if (newFileHeader.type != bitmapType) {
    return BitmapError::notBitmap;
  }

  details.bytesNeeded = fileHeaderSize + 4;
  // The header's size is read on its own because it decides how the fields behind it are laid out.
  if (fileLength < fileHeaderSize + 4 || !readExactly(file.get(), bytes.subspan(14, 4))) {
    return BitmapError::truncatedHeaders;
  }
  BitmapInfoHeader newInfo;
  newInfo.headerSize = read32(bytes, 14);
  details.headerSize = newInfo.headerSize;
  const bool coreHeader = newInfo.headerSize == coreHeaderSize;
  // Sizes below 12 and from 13 to 39 end here.
  if (newInfo.headerSize < infoHeaderSize && !coreHeader) {
    return BitmapError::headerTooSmall;
  }
  // Of a longer header only the first 40 bytes are read, which fills the 54-byte buffer exactly:
  // 36 bytes from position 18. The length test below still asks for the whole declared header, so
  // a 124-byte one needs a file of at least 138 bytes.
  const std::size_t fieldBytes = coreHeader ? coreHeaderSize : infoHeaderSize;
  details.bytesNeeded = fileHeaderSize + std::uint64_t{newInfo.headerSize};
  if (fileLength < details.bytesNeeded ||
      !readExactly(file.get(), bytes.subspan(18, fieldBytes - 4))) {
    return BitmapError::truncatedHeaders;
  }
  if (coreHeader) {
    // The OS/2 core header: unsigned 16-bit width and height, planes and bit
    // count, rows bottom-up; everything it lacks is what a plain file holds.
    newInfo.width = read16(bytes, 18);
    // Unsigned 16-bit values widen into the signed fields without turning negative, so a core
    // header always describes a bottom-up picture.
    newInfo.height = read16(bytes, 20);
    newInfo.planes = read16(bytes, 22);
    newInfo.bitCount = read16(bytes, 24);
  } else {
    newInfo.width = readSigned32(bytes, 18);
    // The sign matters here: a negative height says that the file stores its top row first.
    newInfo.height = readSigned32(bytes, 22);
    newInfo.planes = read16(bytes, 26);
    newInfo.bitCount = read16(bytes, 28);
    newInfo.compression = read32(bytes, 30);
    newInfo.imageSize = read32(bytes, 34);
    newInfo.xPixelsPerMetre = readSigned32(bytes, 38);
    newInfo.yPixelsPerMetre = readSigned32(bytes, 42);
    newInfo.coloursUsed = read32(bytes, 46);
    newInfo.importantColours = read32(bytes, 50);
  }
  // Filled in before validate() runs, because its refusals quote the width, height, bit count,
  // compression and offset.
  details.info = newInfo;
  details.pixelDataOffset = newFileHeader.pixelDataOffset;

  std::size_t rowBytes = 0;
  if (const BitmapError error = validate(newInfo, newFileHeader, fileLength, rowBytes);
      error != BitmapError::none) {
    // What the rows would need, for the message of a file cut short.
    details.bytesNeeded =
        std::uint64_t{newFileHeader.pixelDataOffset} + std::uint64_t{rowBytes} * rowCount(newInfo);
    return error;
  }

  const auto width = static_cast<std::uint32_t>(newInfo.width);
  const std::uint32_t height = rowCount(newInfo);
  const bool topDown = newInfo.height < 0;
  // The height is made positive just as after a full read, so both ways give the same headers for
  // the same file.
  if (headerOnly) {
    newInfo.height = static_cast<std::int32_t>(height);
    infoHeader = newInfo;
    fileHeader = newFileHeader;
    return BitmapError::none;
  }
  // This comes after validate(), so the pixel bytes asked for are known to be in the file; a small
  // file cannot cause a huge allocation.
  std::optional<BytePlane> newPlane = newBytePlane(width, height);
  if (!newPlane) {
    return BitmapError::outOfMemory;
  }
  // An absolute seek, since the stream stands behind the fields read so far, while the rest of a
  // long header, a colour table or a gap may still lie before the pixels.
  if (::fseeko(file.get(), static_cast<off_t>(newFileHeader.pixelDataOffset), SEEK_SET) != 0) {
    return BitmapError::readFailed;
  }
  details.bytesNeeded =
      std::uint64_t{newFileHeader.pixelDataOffset} + std::uint64_t{rowBytes} * height;
  // The padding is read along with the pixels, so that each read starts at the beginning of a row.
  std::vector<std::uint8_t> row(rowBytes);
  for (std::uint32_t y = 0; y < height; ++y) {
    // A short read here means the file shrank since its length was taken.
    if (!readExactly(file.get(), row)) {
      // ferror tells a failed read from a file that simply ended; only the first has an errno
      // worth reporting.
      details.systemError = std::ferror(file.get()) ? errno : 0;
      return std::ferror(file.get()) ? BitmapError::readFailed : BitmapError::truncatedPixels;
    }
    // The plane's row 0 is the picture's bottom row, whichever row the file stores first.
    const std::span<std::uint8_t> pixels = newPlane->row(topDown ? height - 1 - y : y);
    // The file stores blue, green, red and the plane red, green, blue, so the outer bytes change
    // places: 10 20 30 becomes 30 20 10. The plane's row sets the bound, which leaves the file's
    // pad bytes behind.
    for (std::size_t i = 0; i < pixels.size(); i += bytesPerPixel) {
      pixels[i] = row[i + 2];
      pixels[i + 1] = row[i + 1];
      pixels[i + 2] = row[i];
    }
  }

  // Outputs are ordinary bottom-up files of the same picture.
  newInfo.height = static_cast<std::int32_t>(height);
  infoHeader = newInfo;
  // The offset and file size stay as the input had them; encodeHeaders() later needs that offset
  // to recognise the standard layout, and replaces both.
  fileHeader = newFileHeader;
  plane = std::move(*newPlane);
  return BitmapError::none;
}

}  // namespace

// On failure the headers and the plane are left untouched. The reason is written only on failure,
// so a caller that reuses its string must not take old text in it for a new refusal.
BitmapError readBitmap(std::string_view fileName, BitmapInfoHeader& infoHeader,
                       BitmapFileHeader& fileHeader, BytePlane& plane, std::string* reason) {
  BitmapDetails details;
  const BitmapError error = readBitmapFile(fileName, infoHeader, fileHeader, plane, details);
  if (error != BitmapError::none && reason != nullptr) {
    *reason = explain(error, details);
  }
  return error;
}

// Success means that the file is long enough for its rows, not that they have been read: no plane
// is allocated here, so a full read can still fail for lack of memory or on a read error.
BitmapError readBitmapHeaders(std::string_view fileName, BitmapInfoHeader& infoHeader,
                              BitmapFileHeader& fileHeader, std::string* reason) {
  BitmapDetails details;
  BytePlane unused;
  const BitmapError error = readBitmapFile(fileName, infoHeader, fileHeader, unused, details, true);
  if (error != BitmapError::none && reason != nullptr) {
    *reason = explain(error, details);
  }
  return error;
}

// Stops at the first piece the sink refuses, and what the sink took before stays with it, so the
// caller must throw away the output on false. The headers go out before the first call of
// awaitRow, and row y of the plane is not touched until awaitRow(y) has returned true; a caller
// can thus finish later rows while earlier ones are written. An empty awaitRow means that all rows
// are ready.
bool writeBitmap(const ByteSink& sink, const BitmapInfoHeader& infoHeader,
                 const BitmapFileHeader& fileHeader, const BytePlane& plane, std::ostream& errors,
                 const std::function<bool(std::uint32_t row)>& awaitRow) {
  if (!sameSize(infoHeader, plane)) {
    return false;
  }
  const std::uint32_t width = plane.width();
  const std::uint32_t height = plane.height();
  const std::uint32_t padding = width % 4;
  // Cannot wrap: at most 54 + (2^31 - 1) x (3 x (2^31 - 1) + 3), below 2^64.
  const std::uint64_t fileSize =
      headersSize + std::uint64_t{height} * (bytesPerPixel * std::uint64_t{width} + padding);
  if (!sink(encodeHeaders(infoHeader, fileHeader, fileSize))) {
    return false;
  }

  // One buffer serves every row, so the sink has to be done with the bytes when it returns.
  std::vector<std::byte> row(bytesPerPixel * std::size_t{width});
  // Enough for any row, as width % 4 is at most 3.
  const std::array<std::byte, 3> zeros{};
  for (std::uint32_t y = 0; y < height; ++y) {
    if (awaitRow && !awaitRow(y)) {
      return false;
    }
    const std::span<const std::uint8_t> pixels = plane.row(y);
    for (std::size_t i = 0; i < pixels.size(); i += bytesPerPixel) {
      row[i] = static_cast<std::byte>(pixels[i + 2]);
      row[i + 1] = static_cast<std::byte>(pixels[i + 1]);
      row[i + 2] = static_cast<std::byte>(pixels[i]);
    }
    if (!sink(row)) {
      return false;
    }
    // The sink is not called with an empty span when there is no padding. This failure alone is
    // also put on errors; a refused header or pixel row shows only in the result.
    if (padding != 0 && !sink(std::span(zeros).first(padding))) {
      errors << "\nERROR: Could not write the number of pad bytes for row " << y << "!" << std::endl
             << std::endl;
      return false;
    }
  }
  return true;
}

}  // namespace detail

bool loadBitmap(std::string_view fileName, BitmapInfoHeader& infoHeader,
                BitmapFileHeader& fileHeader, BytePlane& plane) {
  return detail::readBitmap(fileName, infoHeader, fileHeader, plane) == detail::BitmapError::none;
}

bool saveBitmap(std::string_view fileName, const BitmapInfoHeader& infoHeader,
                const BitmapFileHeader& fileHeader, const BytePlane& plane, std::ostream& errors) {
  // Tested before create(), which would already empty or open a target that is written in place;
  // writeBitmap() repeats the test too late for that.
  if (!sameSize(infoHeader, plane)) {
    return false;
  }
  std::optional<AtomicFile> file = AtomicFile::create(fileName);
  if (!file) {
    return false;
  }
  const bool written =
      detail::writeBitmap([&file](std::span<const std::byte> bytes) { return file->write(bytes); },
                          infoHeader, fileHeader, plane, errors);
  // When writing failed, commit() is not called and the destructor of file removes the temporary,
  // so a regular file already under that name keeps its contents.
  return written && file->commit();
}

}  // namespace kaven
