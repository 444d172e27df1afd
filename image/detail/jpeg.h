// The JPEG codec's own limits, for tests and fuzzers. The codec itself is
// reached through image/detail/codecs.h.
#pragma once

#include <cstdint>

namespace kaven::detail {

// The most scans a JPEG may have. A progressive file may repeat a scan that
// sends no new bits as often as it likes, and every scan is a pass over the
// whole picture, so a small file could otherwise cost hours. Encoders write
// about ten.
inline constexpr int maxJpegScans = 500;

// The most memory, in bytes, that the JPEG library may hold for one picture
// while decoding a file whose pictures may have up to maxPixels pixels: the
// whole-picture buffer of DCT coefficients that progressive and multi-scan
// files need (three components at two bytes a sample, each padded to whole
// blocks and MCUs), and room for the library's strip buffers and saved markers.
std::int64_t jpegMemoryLimit(std::uint64_t maxPixels);

}  // namespace kaven::detail
