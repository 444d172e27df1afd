/*
 * Gives an image its storage, rows packed without padding, and refuses sizes whose byte count does
 * not fit std::size_t before anything is allocated.
 */
#include <kaven/image.h>

#include <kaven/error.h>

#include "image/detail/checked.h"

namespace kaven {

Image::Image(std::uint32_t width, std::uint32_t height, unsigned channels, unsigned bitsPerSample)
    : width_(width), height_(height), channels_(channels), bitsPerSample_(bitsPerSample) {
  // A 3 x 2 image of three 16-bit channels has rows of 3 x 6 = 18 bytes, 36 in all.
  const auto row =
      detail::checkedMul(std::size_t{width}, std::size_t{channels} * (bitsPerSample / 8));
  const auto all = row ? detail::checkedMul(*row, height) : std::nullopt;
  if (!all) {
    throw Error(Error::Code::outOfMemory, "an image of " + std::to_string(width) + " x " +
                                              std::to_string(height) + " pixels is too large");
  }
  data_.resize(*all);
}

// The view borrows the image's memory and must not outlive it.
ImageView Image::view() const {
  return ImageView{
      width_,       height_, channels_, bitsPerSample_, static_cast<std::ptrdiff_t>(rowStride()),
      data_.data(), true};
}

}  // namespace kaven
