/*
 * Points descriptors 1 and 2 at one scratch file, so output that bypasses stdio is caught too.
 */
#include "support/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace kaven::test {

ConsoleCapture::ConsoleCapture() {
  // What the streams buffered so far belongs to the console, not the capture.
  std::fflush(stdout);
  std::fflush(stderr);
  const int fd =
      ::open(dir_.file("console").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  savedOut_ = ::dup(1);
  savedErr_ = ::dup(2);
  // Both descriptors share one open file and so one offset: error text follows output instead of
  // overwriting it.
  ok_ = fd >= 0 && savedOut_ >= 0 && savedErr_ >= 0 && ::dup2(fd, 1) >= 0 && ::dup2(fd, 2) >= 0;
  if (fd >= 0) {
    ::close(fd);
  }
}

ConsoleCapture::~ConsoleCapture() {
  restore();
}

std::string ConsoleCapture::finish() {
  restore();
  return readFile(dir_.file("console"));
}

void ConsoleCapture::restore() {
  // Text still buffered must reach the scratch file before the descriptors switch back.
  std::fflush(stdout);
  std::fflush(stderr);
  if (savedOut_ >= 0) {
    ::dup2(savedOut_, 1);
    ::close(savedOut_);
    // With -1 here, the destructor's restore() after finish() leaves the descriptor alone.
    savedOut_ = -1;
  }
  if (savedErr_ >= 0) {
    ::dup2(savedErr_, 2);
    ::close(savedErr_);
    savedErr_ = -1;
  }
}

}  // namespace kaven::test
