// Placeholder until the TIFF codec lands on this branch; never merged to main.
#include "image/detail/codecs.h"

namespace kaven::detail {

bool decodeTiff(std::span<const std::uint8_t>, Picture&, std::string& reason, std::uint64_t) {
  reason = "TIFF files are not read yet";
  return false;
}

bool encodeTiff(const Picture&, OutputPixels, std::vector<std::uint8_t>&, std::string& reason) {
  reason = "TIFF files are not written yet";
  return false;
}

}  // namespace kaven::detail
