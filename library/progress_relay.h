// A caller's progress callback as the filter's observer.
#pragma once

#include <kaven/correct.h>

#include <exception>

#include "filter/progress.h"

namespace kaven::detail {

// Hands each row to the caller's callback and remembers whether it asked to
// stop. The callback runs on the filter's threads: whatever it throws is kept
// for the caller's thread, and stops the filter.
class ProgressRelay : public FilterObserver {
 public:
  ProgressRelay(const Progress& progress, std::uint32_t rows) : progress_(progress), rows_(rows) {}
  void started(std::uint32_t rows) override { rows_ = rows; }
  bool rowReached(std::uint32_t row) override {
    if (progress_ && !cancelled_) {
      try {
        cancelled_ = !progress_(row + 1, rows_);
      } catch (...) {
        thrown_ = std::current_exception();
        cancelled_ = true;
      }
    }
    return !cancelled_;
  }
  // Rethrows what the callback threw; otherwise whether it asked to stop.
  bool cancelled() const {
    if (thrown_) {
      std::rethrow_exception(thrown_);
    }
    return cancelled_;
  }

 private:
  const Progress& progress_;
  std::uint32_t rows_;
  bool cancelled_ = false;
  std::exception_ptr thrown_;
};

}  // namespace kaven::detail
