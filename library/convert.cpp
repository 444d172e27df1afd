/*
 * Turns a caller's interleaved rows of samples into the planar Picture the filter reads, and turns
 * pictures and filter results back into interleaved images. pictureOf checks the view before it
 * touches a pixel, then copies it into newly created planes, so the Picture keeps no pointer into
 * the caller's buffer. Both imageOf overloads go through copyOut, which turns the rows back to top
 * first and appends the alpha. They differ in the planes the colours come from and in how the
 * sample size is chosen.
 */
#include "library/convert.h"

#include <kaven/error.h>

#include <cstring>
#include <string>

#include "image/detail/checked.h"

namespace kaven::detail {

namespace {

void refuse(const std::string& message) {
  throw Error(Error::Code::invalidArgument, message);
}

// Widens either sample size to 16 bits without rescaling: an 8-bit 255 comes back as 255, not
// 65535. 16-bit samples are taken in the machine's own byte order.
std::uint16_t sampleAt(const std::byte* at, unsigned bits) {
  if (bits == 8) {
    return static_cast<std::uint16_t>(*at);
  }
  std::uint16_t value = 0;
  std::memcpy(&value, at, sizeof value);  // the caller's rows need not be aligned
  return value;
}

// The size of T decides how many bytes are written, so callers must pass exactly the image's
// sample type: a 16-bit integer for 16 bits, a double for 64.
template <typename T>
void storeSample(std::byte* at, T value) {
  std::memcpy(at, &value, sizeof value);
}

// Copies the colours (three channels, or the first for grey) and the alpha of
// each pixel from a picture's planes into the image's rows.
template <typename Colour>
void copyOut(const Colour& colour, const Picture& picture, Image& image) {
  const std::uint32_t width = picture.width();
  const std::uint32_t height = picture.height();
  const unsigned colours = picture.grey ? 1 : 3;
  const bool alpha = !picture.alpha.empty();
  const unsigned bytes = image.bitsPerSample() / 8;
  // The full scale follows the picture's depth, not the image's: in a 64-bit image an 8-bit alpha
  // of 51 becomes 51 / 255 = 0.2.
  const double alphaScale = picture.bitsPerSample == 16 ? 65535.0 : 255.0;
  std::byte* const data = image.bytes().data();
  for (std::uint32_t r = 0; r < height; ++r) {
    std::byte* out = data + static_cast<std::size_t>(r) * image.rowStride();
    const std::uint32_t y = height - 1 - r;  // images list the top row first
    for (std::uint32_t x = 0; x < width; ++x) {
      // The loop header moves out on after each colour, so it already points at the alpha's place
      // when the loop ends.
      for (unsigned c = 0; c < colours; ++c, out += bytes) {
        colour(out, x, y, c);
      }
      if (alpha) {
        const std::uint16_t a = picture.alpha(x, y, 0);
        // The 8 and 16-bit cases store the alpha unscaled, which relies on the image having the
        // picture's own depth.
        switch (image.bitsPerSample()) {
          case 8:
            *out = static_cast<std::byte>(a);
            break;
          case 16:
            storeSample(out, a);
            break;
          default:
            storeSample(out, static_cast<double>(a) / alphaScale);
            break;
        }
        out += bytes;
      }
    }
  }
}

}  // namespace

Picture pictureOf(const ImageView& view) {
  if (view.width == 0 || view.height == 0) {
    refuse("the image has no pixels (" + std::to_string(view.width) + " x " +
           std::to_string(view.height) + ")");
  }
  if (view.channels < 1 || view.channels > 4) {
    refuse("an image has 1 to 4 channels (grey, grey and alpha, RGB, RGBA), not " +
           std::to_string(view.channels));
  }
  if (view.bitsPerSample != 8 && view.bitsPerSample != 16) {
    refuse("samples have 8 or 16 bits, not " + std::to_string(view.bitsPerSample));
  }
  if (view.pixels == nullptr) {
    refuse("the image has no pixel data");
  }
  const unsigned sampleBytes = view.bitsPerSample / 8;
  // Five RGBA pixels of 16 bits need 5 x 4 x 2 = 40 bytes; a longer stride is padding. The sign of
  // the stride is tested before the cast, which would turn -1 into a huge number that passes.
  const auto rowBytes =
      checkedMul(std::size_t{view.width}, std::size_t{view.channels} * sampleBytes);
  if (!rowBytes || view.rowStride < 0 || static_cast<std::size_t>(view.rowStride) < *rowBytes) {
    refuse("a row stride of " + std::to_string(view.rowStride) + " bytes is shorter than a row");
  }

  Picture picture;
  picture.bitsPerSample = view.bitsPerSample;
  picture.grey = view.channels <= 2;
  const bool alpha = view.channels == 2 || view.channels == 4;
  const unsigned colours = picture.grey ? 1 : 3;
  const std::uint32_t width = view.width;
  const std::uint32_t height = view.height;
  const auto outOfMemory = [] {
    throw Error(Error::Code::outOfMemory, "not enough memory for the picture");
  };
  // Only the plane set that matches the depth is created; the other stays empty, so later code
  // must choose by bitsPerSample.
  if (picture.bitsPerSample == 8) {
    auto plane = newBytePlane(width, height);
    if (!plane)
      outOfMemory();
    picture.bytes = std::move(*plane);
  } else {
    auto plane = newWordPlane(width, height);
    if (!plane)
      outOfMemory();
    picture.words = std::move(*plane);
  }
  if (alpha) {
    auto plane = AlphaPlane::create(width, height);
    if (!plane)
      outOfMemory();
    picture.alpha = std::move(*plane);
  }
  const auto* const first = static_cast<const std::byte*>(view.pixels);
  for (std::uint32_t y = 0; y < height; ++y) {
    // Plane row 0 is the picture's bottom row.
    const std::uint32_t row = view.topRowFirst ? height - 1 - y : y;
    const std::byte* in =
        first + static_cast<std::size_t>(row) * static_cast<std::size_t>(view.rowStride);
    for (std::uint32_t x = 0; x < width; ++x) {
      for (unsigned c = 0; c < 3; ++c) {
        // For grey the channel offset is held at 0, or the loop would read on into the alpha or
        // the next pixel.
        const std::uint16_t v =
            sampleAt(in + (picture.grey ? 0 : c) * sampleBytes, view.bitsPerSample);
        if (picture.bitsPerSample == 8) {
          picture.bytes(x, y, c) = static_cast<std::uint8_t>(v);
        } else {
          picture.words(x, y, c) = v;
        }
      }
      if (alpha) {
        // The alpha follows the colours: sample 1 of a grey pixel, sample 3 of an RGB one.
        picture.alpha(x, y, 0) = sampleAt(in + colours * sampleBytes, view.bitsPerSample);
      }
      in += view.channels * sampleBytes;
    }
  }
  return picture;
}

// Whichever plane set is filled decides the sample size: 8 bits for bytes, 16 for words, otherwise
// 64 for reals. Size, greyness and alpha come from the picture, so it must be the one the result
// was computed from.
Image imageOf(const Result& result, const Picture& picture) {
  const unsigned channels = (picture.grey ? 1 : 3) + (picture.alpha.empty() ? 0 : 1);
  if (!result.bytes.empty()) {
    Image image(picture.width(), picture.height(), channels, 8);
    copyOut([&](std::byte* out, std::uint32_t x, std::uint32_t y,
                unsigned c) { *out = static_cast<std::byte>(result.bytes(x, y, c)); },
            picture, image);
    return image;
  }
  if (!result.words.empty()) {
    Image image(picture.width(), picture.height(), channels, 16);
    copyOut([&](std::byte* out, std::uint32_t x, std::uint32_t y,
                unsigned c) { storeSample(out, result.words(x, y, c)); },
            picture, image);
    return image;
  }
  Image image(picture.width(), picture.height(), channels, 64);
  copyOut([&](std::byte* out, std::uint32_t x, std::uint32_t y,
              unsigned c) { storeSample(out, result.reals(x, y, c)); },
          picture, image);
  return image;
}

Image imageOf(const Picture& picture) {
  const unsigned channels = (picture.grey ? 1 : 3) + (picture.alpha.empty() ? 0 : 1);
  Image image(picture.width(), picture.height(), channels, picture.bitsPerSample);
  if (picture.bitsPerSample == 8) {
    copyOut([&](std::byte* out, std::uint32_t x, std::uint32_t y,
                unsigned c) { *out = static_cast<std::byte>(picture.bytes(x, y, c)); },
            picture, image);
  } else {
    copyOut([&](std::byte* out, std::uint32_t x, std::uint32_t y,
                unsigned c) { storeSample(out, picture.words(x, y, c)); },
            picture, image);
  }
  return image;
}

}  // namespace kaven::detail
