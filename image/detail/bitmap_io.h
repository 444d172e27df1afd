// The bitmap reader's causes of refusal and the writer's byte stream, for
// tests and diagnostics. The public entry points are in image/bitmap.h.
#pragma once

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "image/bitmap.h"
#include "image/planes.h"

namespace kaven::detail {

enum class BitmapError {
  none,
  cannotOpen,
  notRegularFile,
  readFailed,
  notBitmap,                 // the first two bytes are not "BM"
  truncatedHeaders,          // shorter than the file header and the header it announces
  headerTooSmall,            // information header below 40 bytes, other than the 12-byte OS/2 one
  unsupportedBitCount,       // anything but 24 bits per pixel
  unsupportedCompression,    // anything but uncompressed rows
  invalidWidth,              // width 0 or negative
  invalidHeight,             // height 0, or -2^31 (negative heights are top-down files)
  pixelOffsetInsideHeaders,  // pixel data would overlap the headers
  pixelOffsetBeyondFile,     // pixel data would start at or past the end of the file
  tooLarge,                  // the pixel data's size does not fit this machine's sizes
  truncatedPixels,           // the rows the header claims are not all in the file
  outOfMemory,               // the plane could not be allocated (keep last: tests walk the causes)
};

// A short English description of the cause, for messages and test output.
std::string_view describe(BitmapError error);

// loadBitmap, telling why a file is refused: the cause, and in reason (when
// given) one line for the user with the figures that show it. The records and
// the plane are changed only on success.
[[nodiscard]] BitmapError readBitmap(std::string_view fileName, BitmapInfoHeader& infoHeader,
                                     BitmapFileHeader& fileHeader, BytePlane& plane,
                                     std::string* reason = nullptr);

// readBitmap up to the pixels: the headers, read and checked against the
// file's length (a file too short for its rows is refused), and nothing of
// the picture's size allocated.
[[nodiscard]] BitmapError readBitmapHeaders(std::string_view fileName, BitmapInfoHeader& infoHeader,
                                            BitmapFileHeader& fileHeader,
                                            std::string* reason = nullptr);

// Receives the bytes of a bitmap in order; false when they could not all be stored.
using ByteSink = std::function<bool(std::span<const std::byte>)>;

// saveBitmap's byte stream (normalised headers, rows, padding) into any sink,
// so that a failing write can be placed exactly. Prints the padding message
// on errors when a padding write fails. awaitRow, when given, is asked
// before each row of the plane is read, and false stops the writing.
[[nodiscard]] bool writeBitmap(const ByteSink& sink, const BitmapInfoHeader& infoHeader,
                               const BitmapFileHeader& fileHeader, const BytePlane& plane,
                               std::ostream& errors,
                               const std::function<bool(std::uint32_t row)>& awaitRow = {});

}  // namespace kaven::detail
