// Result export: a plane of reals in [0, 1] quantised to 8 or 16 bits, and
// written as an 8-bit bitmap.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string_view>

#include "image/bitmap.h"
#include "image/planes.h"

namespace kaven {

// The double nearest 1 / 2.2: the encoding that undoes the input's 2.2 decoding.
inline constexpr double outputGamma = 0.45454545454545453;

// floor(v x 255) as a byte: NaN gives 0, anything else is clamped to 0..255.
std::uint8_t quantise(double v);

// The byte that the export writes for the value v: gamma-encoded first when
// linearize is set, then quantised.
std::uint8_t encodeAndQuantise(double v, bool linearize);

// The same two rules with 65535 for 255: floor(v x 65535) clamped to
// 0..65535, NaN giving 0; gamma-encoded first when linearize is set.
std::uint16_t quantiseWord(double v);
std::uint16_t encodeAndQuantiseWord(double v, bool linearize);

// A new plane of plane's size holding encodeAndQuantise (or ...Word) of each
// value, for a result to be written at 8 or 16 bits; nothing when memory runs
// out. plane is left as it is.
std::optional<BytePlane> quantiseToBytes(const RealPlane& plane, bool linearize);
std::optional<WordPlane> quantiseToWords(const RealPlane& plane, bool linearize);

enum class ExportStatus : int { written = 0, notWritten = 1, outOfMemory = 2 };

// Gamma-encodes plane in place when linearize is set, quantises it, announces
// "Writing output file: <name>" on out and writes the file. outOfMemory, with
// nothing printed and nothing changed, when the byte plane cannot be allocated.
[[nodiscard]] ExportStatus exportResult(RealPlane& plane, std::string_view fileName,
                                        const BitmapInfoHeader& infoHeader,
                                        const BitmapFileHeader& fileHeader, bool linearize,
                                        std::ostream& out, std::ostream& err);

// The second half of exportResult, for callers that quantise as they go:
// announces the file on out, writes it, and reports a failure on err.
[[nodiscard]] ExportStatus writeResult(const BytePlane& bytes, std::string_view fileName,
                                       const BitmapInfoHeader& infoHeader,
                                       const BitmapFileHeader& fileHeader, std::ostream& out,
                                       std::ostream& err);

}  // namespace kaven
