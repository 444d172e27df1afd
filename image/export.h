// Result export: a plane of reals in [0, 1] written as an 8-bit bitmap.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string_view>

#include "image/bitmap.h"
#include "image/planes.h"

namespace kaven {

// The double nearest 1 / 2.2: the encoding that undoes the input's 2.2 decoding.
inline constexpr double outputGamma = 0.45454545454545453;

// floor(v x 255) as a byte: NaN gives 0, anything else is clamped to 0..255.
std::uint8_t quantise(double v);

enum class ExportStatus : int { written = 0, notWritten = 1, outOfMemory = 2 };

// Gamma-encodes plane in place when linearize is set, quantises it, announces
// "Writing output file: <name>" on out and writes the file.
[[nodiscard]] ExportStatus exportResult(RealPlane& plane, std::string_view fileName,
                                        const BitmapInfoHeader& infoHeader,
                                        const BitmapFileHeader& fileHeader, bool linearize,
                                        std::ostream& out, std::ostream& err);

}  // namespace kaven
