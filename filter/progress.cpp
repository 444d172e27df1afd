#include "filter/progress.h"

#include <ostream>

namespace kaven {

ProgressLine::ProgressLine(std::ostream& out, std::int32_t height)
    : out_(out), rowStep_(height / 10) {}

void ProgressLine::markRow(std::int32_t y) {
  if (rowStep_ == 0) {
    // Fewer than ten rows have no tenths to mark: the start, then a dot a row.
    out_ << (y == 0 ? "00%" : ".");
  } else {
    const std::int32_t quotient = y / rowStep_;
    const std::int32_t remainder = y % rowStep_;
    if (remainder == 0) {
      out_ << quotient << "0%";
    } else {
      out_ << ".";
    }
  }
  out_.flush();
}

}  // namespace kaven

namespace kaven {

void ProgressPrinter::started(std::uint32_t rows) {
  height_ = static_cast<std::int32_t>(rows);
  // Not flushed: the first progress mark flushes it.
  out_ << "\n\nProcessing (percentage is approximated):\n";
}

bool ProgressPrinter::rowReached(std::uint32_t row) {
  ProgressLine(out_, height_).markRow(static_cast<std::int32_t>(row));
  return true;
}

}  // namespace kaven
