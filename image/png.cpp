// Placeholder until the PNG codec lands on this branch; never merged to main.
#include "image/detail/codecs.h"

namespace kaven::detail {

bool decodePng(std::span<const std::uint8_t>, Picture&, std::string& reason, std::uint64_t) {
  reason = "PNG files are not read yet";
  return false;
}

bool encodePng(const Picture&, OutputPixels, std::vector<std::uint8_t>&, std::string& reason) {
  reason = "PNG files are not written yet";
  return false;
}

}  // namespace kaven::detail
