// "-threads N" reaches the engine: while the run filters, it runs as many
// threads as were asked for, and never more.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "support/bitmap_bytes.h"
#include "support/files.h"
#include "support/threads.h"

namespace kaven {
namespace {

TEST(ThreadsOptionTest, TheRunUsesTheThreadsAskedFor) {
  if (!std::filesystem::is_directory("/proc/self/task")) {
    GTEST_SKIP() << "needs /proc/self/task";
  }
  test::TempDir dir;
  // About 40 million visits: long enough for every worker to be seen alive.
  test::writeFile(dir / "in.bmp", test::bitmapBytes(240, 160, [](int x, int y) {
                    return test::Rgb{static_cast<std::uint8_t>(4 * x), static_cast<std::uint8_t>(y),
                                     static_cast<std::uint8_t>(x ^ y)};
                  }));
  std::string sprays = "16 128\n";
  for (int i = 0; i < 16 * 128; ++i) {
    sprays +=
        std::to_string((i % 13) / 40.0 - 0.15) + " " + std::to_string((i % 7) / 20.0 - 0.15) + "\n";
  }
  test::writeFile(dir / "s.txt", sprays);
  const std::string in = (dir / "in.bmp").string();
  const std::string s = (dir / "s.txt").string();
  for (const int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    test::awaitNoFilterHelpers();
    const std::string count = std::to_string(threads);
    const std::vector<const char*> argv = {"kaven",   "-if",      in.c_str(),   "-sf",
                                           s.c_str(), "-spp",     "4",          "-seed",
                                           "1",       "-threads", count.c_str()};
    std::ostringstream out;
    std::ostringstream err;
    test::HelperSampler sampler;
    ASSERT_EQ(runKaven(static_cast<int>(argv.size()), argv.data(), out, err), 0) << err.str();
    EXPECT_EQ(sampler.stop(), static_cast<std::size_t>(threads) - 1);
  }
}

}  // namespace
}  // namespace kaven
