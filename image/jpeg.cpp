// Placeholder until the JPEG codec lands on this branch; never merged to main.
#include "image/detail/codecs.h"

namespace kaven::detail {

bool decodeJpeg(std::span<const std::uint8_t>, Picture&, std::string& reason, std::uint64_t) {
  reason = "JPEG files are not read yet";
  return false;
}

bool encodeJpeg(const Picture&, OutputPixels, int, std::vector<std::uint8_t>&,
                std::string& reason) {
  reason = "JPEG files are not written yet";
  return false;
}

}  // namespace kaven::detail
