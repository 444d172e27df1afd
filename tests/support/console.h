// The process's own standard output and error captured while a test runs, so
// that what a library prints there, behind the code's back, can be read.
#pragma once

#include <string>

#include "support/files.h"

namespace kaven::test {

// Sends standard output and error to a scratch file from construction until
// finish() or destruction, whichever comes first.
class ConsoleCapture {
 public:
  ConsoleCapture();
  ~ConsoleCapture();
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  // Whether both streams were redirected; when not, nothing printed is seen.
  bool ok() const { return ok_; }
  // Gives the streams back and returns everything written to them meanwhile.
  std::string finish();

 private:
  void restore();

  TempDir dir_;
  int savedOut_ = -1;
  int savedErr_ = -1;
  bool ok_ = false;
};

}  // namespace kaven::test
