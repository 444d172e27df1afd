// "-threads N" reaches the engine: while the progress line is written, the
// process runs as many threads as were asked for.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "app/run.h"
#include "support/bitmap_bytes.h"
#include "support/files.h"

namespace kaven {
namespace {

std::size_t threadsOfThisProcess() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

// Standard output that notes the most threads alive while anything is written
// to it; the filter's workers write the progress marks as rows complete.
class ThreadCountingBuffer : public std::stringbuf {
 public:
  std::size_t most() const { return most_; }

 protected:
  int_type overflow(int_type ch) override {
    note();
    return std::stringbuf::overflow(ch);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    note();
    return std::stringbuf::xsputn(s, n);
  }

 private:
  void note() { most_ = std::max(most_, threadsOfThisProcess()); }
  std::size_t most_ = 0;
};

TEST(ThreadsOptionTest, TheRunUsesTheThreadsAskedFor) {
  if (!std::filesystem::is_directory("/proc/self/task")) {
    GTEST_SKIP() << "needs /proc/self/task";
  }
  test::TempDir dir;
  test::writeFile(dir / "in.bmp", test::bitmapBytes(48, 60, [](int x, int y) {
                    return test::Rgb{static_cast<std::uint8_t>(4 * x), static_cast<std::uint8_t>(y),
                                     static_cast<std::uint8_t>(x ^ y)};
                  }));
  std::string sprays = "8 64\n";
  for (int i = 0; i < 8 * 64; ++i) {
    sprays +=
        std::to_string((i % 13) / 40.0 - 0.15) + " " + std::to_string((i % 7) / 20.0 - 0.15) + "\n";
  }
  test::writeFile(dir / "s.txt", sprays);
  const std::string in = (dir / "in.bmp").string();
  const std::string s = (dir / "s.txt").string();
  const std::size_t before = threadsOfThisProcess();
  for (const int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    const std::string count = std::to_string(threads);
    const std::vector<const char*> argv = {"kaven",   "-if",      in.c_str(),   "-sf",
                                           s.c_str(), "-spp",     "4",          "-seed",
                                           "1",       "-threads", count.c_str()};
    ThreadCountingBuffer buffer;
    std::ostream out(&buffer);
    std::ostringstream err;
    ASSERT_EQ(runKaven(static_cast<int>(argv.size()), argv.data(), out, err), 0) << err.str();
    EXPECT_EQ(buffer.most(), before + static_cast<std::size_t>(threads) - 1);
  }
}

}  // namespace
}  // namespace kaven
