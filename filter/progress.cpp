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
