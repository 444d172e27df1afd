#include "image/detail/pixel_limit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using kaven::detail::pixelLimit;

// The codecs' tests show the limit in their refusals; these are the limits
// no codec test reaches, up to the largest the decoders accept, where a side
// squared past 64 bits would wrap.
TEST(PixelLimitTest, TheSquareIsNamedExactlyWhenTheLimitIsOne) {
  constexpr std::uint64_t top = 0xFFFF'FFFF;  // the largest side whose square fits
  const struct {
    const char* why;
    std::uint64_t maxPixels;
    std::string text;
  } cases[] = {
      {"no pixels", 0, "at most 0 pixels (0 x 0)"},
      {"one below a square", 15, "at most 15 pixels"},
      {"a square", 16, "at most 16 pixels (4 x 4)"},
      {"the square of 2^31", std::uint64_t{1} << 62,
       "at most 4,611,686,018,427,387,904 pixels (2,147,483,648 x 2,147,483,648)"},
      {"one below the largest square, whose root in doubles is a side too long", top * top - 1,
       "at most 18,446,744,065,119,617,024 pixels"},
      {"the largest square", top * top,
       "at most 18,446,744,065,119,617,025 pixels (4,294,967,295 x 4,294,967,295)"},
      {"between the largest square and the top", top * top + 1,
       "at most 18,446,744,065,119,617,026 pixels"},
      {"the largest limit", UINT64_MAX, "at most 18,446,744,073,709,551,615 pixels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(pixelLimit(c.maxPixels), c.text);
  }
}

}  // namespace
