#include "app/options.h"

#include <gtest/gtest.h>

#include <sstream>

TEST(OptionsTest, Defaults) {
  kaven::Settings s;
  EXPECT_EQ(s.slope, 64);
  EXPECT_EQ(s.threshold, 0.0078125);
}
