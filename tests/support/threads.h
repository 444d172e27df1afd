// The filter's helper threads, which it names kaven-filter, counted while a
// test runs: so that a thread count that is dropped or changed on its way to
// the engine shows, without timing anything.
#pragma once

#include <atomic>
#include <cstddef>
#include <thread>

namespace kaven::test {

// The filter's helper threads alive in this process now: the caller's own
// thread filters too, so a filter on N threads has N - 1 of them.
std::size_t filterHelpers();

// Waits (up to a second) until no helper is listed any more: a thread that
// has been joined can stay listed a moment longer.
void awaitNoFilterHelpers();

// Notes the most filter helpers alive while it lives, looking every few tens
// of microseconds from a thread of its own.
class HelperSampler {
 public:
  HelperSampler();
  ~HelperSampler();
  HelperSampler(const HelperSampler&) = delete;
  HelperSampler& operator=(const HelperSampler&) = delete;
  // Stops looking; the most seen.
  std::size_t stop();

 private:
  std::atomic<bool> done_{false};
  std::atomic<std::size_t> most_{0};
  std::thread sampler_;
};

}  // namespace kaven::test
