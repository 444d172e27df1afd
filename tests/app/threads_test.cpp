// "-threads N" reaches the engine: while the run filters, it runs as many
// threads as were asked for, and never more.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/command_line.h"
#include "support/bitmap_bytes.h"
#include "support/files.h"

namespace kaven {
namespace {

// The filter's helper threads alive now: the run's own thread filters too,
// so a run on N threads has N - 1 of them.
std::size_t filterHelpers() {
  std::size_t count = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    count += name == "kaven-filter";
  }
  return count;
}

// Notes the most filter helpers alive while it lives, looking every few tens
// of microseconds from a thread of its own.
class HelperSampler {
 public:
  HelperSampler()
      : sampler_([this] {
          while (!done_.load()) {
            most_.store(std::max(most_.load(), filterHelpers()));
            std::this_thread::sleep_for(std::chrono::microseconds(50));
          }
        }) {}
  ~HelperSampler() { stop(); }
  HelperSampler(const HelperSampler&) = delete;
  HelperSampler& operator=(const HelperSampler&) = delete;
  std::size_t stop() {
    done_.store(true);
    if (sampler_.joinable()) {
      sampler_.join();
    }
    return most_.load();
  }

 private:
  std::atomic<bool> done_{false};
  std::atomic<std::size_t> most_{0};
  std::thread sampler_;
};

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
    // A thread that has been joined can stay listed a moment longer.
    for (int wait = 0; wait < 1000 && filterHelpers() != 0; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::string count = std::to_string(threads);
    const std::vector<const char*> argv = {"kaven",   "-if",      in.c_str(),   "-sf",
                                           s.c_str(), "-spp",     "4",          "-seed",
                                           "1",       "-threads", count.c_str()};
    std::ostringstream out;
    std::ostringstream err;
    HelperSampler sampler;
    ASSERT_EQ(runKaven(static_cast<int>(argv.size()), argv.data(), out, err), 0) << err.str();
    EXPECT_EQ(sampler.stop(), static_cast<std::size_t>(threads) - 1);
  }
}

}  // namespace
}  // namespace kaven
