// What a filter tells as it runs, and the command line's progress line.
#pragma once

#include <cstdint>
#include <iosfwd>

namespace kaven {

// Told by a filter engine when it starts and as it gets through the rows.
class FilterObserver {
 public:
  virtual ~FilterObserver() = default;
  // The filter has all its working memory and begins on a picture of `rows` rows.
  virtual void started(std::uint32_t rows) { static_cast<void>(rows); }
  // Row `row` has been reached, rows in order 0, 1, ... one call at a time,
  // from whichever thread gets there: the reference engine calls as it starts
  // the row, the fast engine once it and every row before it are done (rows
  // counted in the order it takes them, which may be from the picture's top).
  // Returning false asks the filter to stop; it then leaves its results
  // unfinished and returns as soon as the rows being filtered are done.
  virtual bool rowReached(std::uint32_t row) {
    static_cast<void>(row);
    return true;
  }
};

// The progress line: one mark per row, "00%", "10%", ... at every tenth of the
// height and "." between them, each flushed so a long run is seen to advance.
class ProgressLine {
 public:
  ProgressLine(std::ostream& out, std::int32_t height);
  // The mark of row y, written and flushed. Rows are marked in order 0, 1, ...
  void markRow(std::int32_t y);

 private:
  std::ostream& out_;
  std::int32_t rowStep_;
};

// The command line's observer: the processing banner, then the progress line.
class ProgressPrinter : public FilterObserver {
 public:
  explicit ProgressPrinter(std::ostream& out) : out_(out) {}
  void started(std::uint32_t rows) override;
  bool rowReached(std::uint32_t row) override;

 private:
  std::ostream& out_;
  std::int32_t height_ = 0;
};

}  // namespace kaven
