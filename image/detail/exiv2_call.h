// What every use of Exiv2 in kaven goes through: the library set up once per
// process, its messages kept off the console, and its XMP toolkit used by one
// thread at a time.
#pragma once

#include <mutex>

namespace kaven::detail {

// Held while kaven calls Exiv2 on this thread: Exiv2 is set up on first use
// (from whichever thread comes first), and whatever it logs meanwhile is
// dropped. Messages of a program that links kaven and uses Exiv2 itself
// still go to that program's handler.
class Exiv2Call {
 public:
  Exiv2Call();
  ~Exiv2Call();
  Exiv2Call(const Exiv2Call&) = delete;
  Exiv2Call& operator=(const Exiv2Call&) = delete;
};

// Held around every call that reaches Exiv2's XMP toolkit (parsing or
// writing a packet, or an image's metadata that holds one): the toolkit
// keeps process-wide state that only its namespace registry guards.
std::mutex& xmpToolkitMutex();

}  // namespace kaven::detail
