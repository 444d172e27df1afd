/*
 * Checks overflow-aware size_t addition and multiplication with tables of operands around the
 * largest value, where a result either just fits or is one too large. A loop passes each row to
 * the function under test and compares the returned optional.
 */
#include "image/detail/checked.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <optional>

namespace {

using kaven::detail::checkedAdd;
using kaven::detail::checkedMul;

constexpr std::size_t max = std::numeric_limits<std::size_t>::max();
// 2^(bits / 2): its square is the first product that no longer fits.
constexpr std::size_t root = std::size_t{1} << (std::numeric_limits<std::size_t>::digits / 2);

// An expected value of nullopt means the result does not fit in size_t; a plain number converts to
// an engaged optional.
struct Row {
  const char* why;
  std::size_t a;
  std::size_t b;
  std::optional<std::size_t> expected;
};

TEST(CheckedArithmeticTest, AdditionAtTheTopOfTheRange) {
  const Row rows[] = {
      {"zero", 0, 0, 0},
      {"max plus zero", max, 0, max},
      {"zero plus max", 0, max, max},
      {"reaches max exactly", max - 1, 1, max},
      {"halves that meet at max", max / 2, max / 2 + 1, max},
      {"one past max", max, 1, std::nullopt},
      {"one past max, operands swapped", 1, max, std::nullopt},
      {"halves one too large", max / 2 + 1, max / 2 + 1, std::nullopt},
      {"max plus max", max, max, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    EXPECT_EQ(checkedAdd(row.a, row.b), row.expected);
  }
}

TEST(CheckedArithmeticTest, MultiplicationAtTheTopOfTheRange) {
  // The limit is odd, so max / 2 drops a half and twice it gives max - 1; adding one to that half
  // makes the product max + 1, which no longer fits.
  const Row rows[] = {
      {"zero times max", 0, max, 0},
      {"max times zero", max, 0, 0},
      {"one times max", 1, max, max},
      {"max times one", max, 1, max},
      {"two times half", 2, max / 2, max - 1},
      {"three times a third: max is divisible by three", 3, max / 3, max},
      {"(root - 1) x (root + 1) = max", root - 1, root + 1, max},
      {"two times half plus one", 2, max / 2 + 1, std::nullopt},
      {"three times a third plus one", 3, max / 3 + 1, std::nullopt},
      {"root squared is one past max", root, root, std::nullopt},
      {"max times two", max, 2, std::nullopt},
      {"max times max", max, max, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    EXPECT_EQ(checkedMul(row.a, row.b), row.expected);
  }
}

}  // namespace
