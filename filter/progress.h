// The progress line: one mark per row, "00%", "10%", ... at every tenth of the
// height and "." between them, each flushed so a long run is seen to advance.
#pragma once

#include <cstdint>
#include <iosfwd>

namespace kaven {

class ProgressLine {
 public:
  ProgressLine(std::ostream& out, std::int32_t height);
  // The mark of row y, written and flushed. Rows are marked in order 0, 1, ...
  void markRow(std::int32_t y);

 private:
  std::ostream& out_;
  std::int32_t rowStep_;
};

}  // namespace kaven
