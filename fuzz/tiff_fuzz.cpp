/*
 * Decodes fuzzed bytes as TIFF, aborts on a picture that breaks the rules a decoded picture must
 * keep, then encodes it, decodes the result and compares the two. A refusal ends the run early but
 * must carry a reason. The sample depth decides which plane, bytes or words, is examined and
 * handed to the encoder.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "image/detail/codecs.h"

namespace {

// Compares both sample planes and the alpha without asking for the depth: the plane a picture does
// not use is empty, so it must be empty in the other one too. The four-iterator std::equal also
// fails when the lengths differ.
bool samePlanes(const kaven::Picture& a, const kaven::Picture& b) {
  const auto same = [](auto x, auto y) {
    return std::equal(x.begin(), x.end(), y.begin(), y.end());
  };
  return a.width() == b.width() && a.height() == b.height() &&
         same(a.bytes.values(), b.bytes.values()) && same(a.words.values(), b.words.values()) &&
         same(a.alpha.values(), b.alpha.values());
}

}  // namespace

// Decodes with a small pixel limit, so that no input costs more than a few
// megabytes; whatever decodes must be a whole picture, and must come back
// unchanged through the encoder.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::uint64_t maxPixels = std::uint64_t{1} << 20;
  kaven::Picture picture;
  std::string reason;
  if (!kaven::detail::decodeTiff(std::span(data, size), picture, reason, maxPixels)) {
    if (reason.empty())
      std::abort();  // every refusal says why
    return 0;
  }
  const bool sixteen = picture.bitsPerSample == 16;
  if (picture.format != kaven::PictureFormat::tiff || (picture.bitsPerSample != 8 && !sixteen))
    std::abort();
  // Widened before multiplying, as 65536 x 65536 would wrap to 0 in 32 bits and slip under the
  // limit.
  const std::uint64_t pixels = std::uint64_t{picture.width()} * picture.height();
  if (pixels == 0 || pixels > maxPixels)
    std::abort();
  if (!(sixteen ? picture.bytes.empty() : picture.words.empty()))
    std::abort();
  if (!picture.alpha.empty() &&
      (picture.alpha.width() != picture.width() || picture.alpha.height() != picture.height()))
    std::abort();
  if (picture.alphaPremultiplied && picture.alpha.empty())
    std::abort();
  if (picture.metadata.orientation > 8)
    std::abort();
  // Alpha is held in 16-bit values at either depth, so an 8-bit picture has to keep it within 255.
  for (const std::uint16_t a : picture.alpha.values()) {
    if (!sixteen && a > 255)
      std::abort();
  }
  if (picture.grey) {
    for (std::uint32_t y = 0; y < picture.height(); ++y) {
      for (std::uint32_t x = 0; x < picture.width(); ++x) {
        const bool equal = sixteen ? picture.words(x, y, 0) == picture.words(x, y, 1) &&
                                         picture.words(x, y, 1) == picture.words(x, y, 2)
                                   : picture.bytes(x, y, 0) == picture.bytes(x, y, 1) &&
                                         picture.bytes(x, y, 1) == picture.bytes(x, y, 2);
        if (!equal)
          std::abort();
      }
    }
  }
  kaven::OutputPixels pixelsOut;
  // One pointer is set and the other keeps its default, matching the plane that holds the samples.
  if (sixteen)
    pixelsOut.words = &picture.words;
  else
    pixelsOut.bytes = &picture.bytes;
  std::vector<std::uint8_t> file;
  if (!kaven::detail::encodeTiff(picture, pixelsOut, file, reason))
    std::abort();
  kaven::Picture again;
  if (!kaven::detail::decodeTiff(file, again, reason, maxPixels) || !samePlanes(picture, again) ||
      again.grey != picture.grey || again.alphaPremultiplied != picture.alphaPremultiplied ||
      again.metadata.iccProfile != picture.metadata.iccProfile ||
      again.metadata.orientation != picture.metadata.orientation)
    std::abort();
  return 0;
}
