/*
 * Counts the threads of this process that /proc/self/task lists under the name kaven-filter, and
 * builds a bounded wait and a background sampler on that count.
 */
#include "support/threads.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace kaven::test {

std::size_t filterHelpers() {
  std::size_t count = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    // A thread gone since the listing leaves name empty and is not counted.
    std::getline(comm, name);
    count += name == "kaven-filter";
  }
  return count;
}

void awaitNoFilterHelpers() {
  for (int wait = 0; wait < 1000 && filterHelpers() != 0; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

HelperSampler::HelperSampler()
    : sampler_([this] {
        while (!done_.load()) {
          most_.store(std::max(most_.load(), filterHelpers()));
          std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
      }) {}

HelperSampler::~HelperSampler() {
  stop();
}

std::size_t HelperSampler::stop() {
  done_.store(true);
  // The destructor calls stop() again, and joining a thread twice would throw.
  if (sampler_.joinable()) {
    sampler_.join();
  }
  return most_.load();
}

}  // namespace kaven::test
