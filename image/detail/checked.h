// Size arithmetic that reports overflow instead of wrapping. Every size that a
// file header claims goes through these before it is compared with the file's
// real length, so a hostile header can neither wrap a size into something
// small nor make the loader allocate for it.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>

namespace kaven::detail {

constexpr std::optional<std::size_t> checkedAdd(std::size_t a, std::size_t b) {
  if (a > std::numeric_limits<std::size_t>::max() - b) {
    return std::nullopt;
  }
  return a + b;
}

constexpr std::optional<std::size_t> checkedMul(std::size_t a, std::size_t b) {
  if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) {
    return std::nullopt;
  }
  return a * b;
}

}  // namespace kaven::detail
