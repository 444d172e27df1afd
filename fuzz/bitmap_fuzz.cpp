/*
 * Passes each fuzzer input through the scratch file to loadBitmap, then holds an accepted
 * picture's header to its plane and reads every sample.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/fuzz_file.h"
#include "image/bitmap.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!kaven::fuzz::writeScratch(data, size))
    return 0;
  kaven::BitmapInfoHeader info;
  kaven::BitmapFileHeader file;
  kaven::BytePlane plane;
  if (kaven::loadBitmap(kaven::fuzz::scratchFile(), info, file, plane)) {
    // A load that succeeds must describe exactly the plane it delivered.
    if (info.width <= 0 || info.height <= 0 ||
        plane.width() != static_cast<std::uint32_t>(info.width) ||
        plane.height() != static_cast<std::uint32_t>(info.height)) {
      std::abort();
    }
    // Reading each value lets a memory sanitizer catch samples left unset or out of bounds; the
    // unsigned sum may wrap.
    unsigned sum = 0;
    for (std::uint8_t v : plane.values())
      sum += v;
    (void)sum;
  }
  return 0;
}
