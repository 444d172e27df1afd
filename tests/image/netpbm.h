// Reference pictures as the independent decoders write them for the codec
// tests: binary PAM (P7) and PPM (P6) files, top row first, 16-bit samples
// big-endian. Read here without any of kaven's own code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/files.h"

namespace kaven::test {

// The samples of a PAM file, or of a PPM file as the PAM of depth 3 it is.
struct Pam {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t depth = 0;  // samples per pixel
  std::uint32_t maxValue = 0;
  std::vector<std::uint16_t> samples;

  std::uint16_t at(std::uint32_t x, std::uint32_t rowFromTop, std::uint32_t s) const {
    return samples[(std::size_t{rowFromTop} * width + x) * depth + s];
  }
};

// The samples that follow a header at byte `at`, which must be exactly as many
// as the header's sizes give.
inline std::optional<Pam> withSamplesAfter(Pam pam, const Bytes& bytes, std::size_t at) {
  const std::size_t count = std::size_t{pam.width} * pam.height * pam.depth;
  const std::size_t bytesPerSample = pam.maxValue > 255 ? 2 : 1;
  if (at > bytes.size() || bytes.size() - at != count * bytesPerSample) {
    return std::nullopt;
  }
  pam.samples.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t from = at + bytesPerSample * i;
    pam.samples.push_back(bytesPerSample == 2
                              ? static_cast<std::uint16_t>(bytes[from] << 8 | bytes[from + 1])
                              : bytes[from]);
  }
  return pam;
}

// A PAM file as ImageMagick writes it: one to four samples per pixel.
inline std::optional<Pam> readPam(const Bytes& bytes) {
  const std::string text(bytes.begin(), bytes.end());
  const std::string endOfHeader = "ENDHDR\n";
  const std::size_t end = text.find(endOfHeader);
  if (text.rfind("P7\n", 0) != 0 || end == std::string::npos) {
    return std::nullopt;
  }
  Pam pam;
  std::istringstream header(text.substr(3, end - 3));
  for (std::string key, value; header >> key >> value;) {
    if (key == "WIDTH") {
      pam.width = static_cast<std::uint32_t>(std::stoul(value));
    } else if (key == "HEIGHT") {
      pam.height = static_cast<std::uint32_t>(std::stoul(value));
    } else if (key == "DEPTH") {
      pam.depth = static_cast<std::uint32_t>(std::stoul(value));
    } else if (key == "MAXVAL") {
      pam.maxValue = static_cast<std::uint32_t>(std::stoul(value));
    }
  }
  return withSamplesAfter(std::move(pam), bytes, end + endOfHeader.size());
}

// A binary PPM of 8-bit samples, its header ended by a single newline.
inline std::optional<Pam> readPpm(const Bytes& bytes) {
  std::istringstream in(std::string(bytes.begin(), bytes.end()));
  std::string magic;
  Pam pam;
  pam.depth = 3;
  if (!(in >> magic >> pam.width >> pam.height >> pam.maxValue) || magic != "P6" ||
      pam.maxValue != 255 || in.get() != '\n') {
    return std::nullopt;
  }
  return withSamplesAfter(std::move(pam), bytes, static_cast<std::size_t>(in.tellg()));
}

}  // namespace kaven::test
