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

// The scans' work is bounded too: the samples of the components of all
// scans together at most this many passes over the picture's pixels (or
// minJpegScanWork samples for a small picture). Encoders need about 15
// passes for colour (10 scans, some of one component, some of three).
inline constexpr unsigned jpegScanPasses = 64;
inline constexpr std::uint64_t minJpegScanWork = std::uint64_t{1} << 26;
std::uint64_t jpegScanWorkBound(std::uint64_t width, std::uint64_t height);

// The most memory, in bytes, that the JPEG library may hold for one picture
// while decoding a file whose pictures may have up to maxPixels pixels: the
// whole-picture buffer of DCT coefficients that progressive and multi-scan
// files need (three components at two bytes a sample, each padded to whole
// blocks and MCUs), and room for the library's strip buffers and saved markers.
std::int64_t jpegMemoryLimit(std::uint64_t maxPixels);

}  // namespace kaven::detail
