/*
 * Feeds each fuzz input to SprayTable through a scratch file and aborts, which the fuzzer reports
 * as a crash, when a loaded table has a negative count or a non-finite point, or when a refusal
 * lacks its one-line reason.
 */
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "fuzz/fuzz_file.h"
#include "spray/spray_table.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!kaven::fuzz::writeScratch(data, size))
    return 0;
  std::ostringstream messages;
  kaven::SprayTable table(kaven::fuzz::scratchFile(), messages);
  if (table.isLoaded()) {
    if (table.sprayCount() < 0 || table.pointsPerSpray() < 0)
      std::abort();
    // Sprays of 0 points give the loop nothing to check, so none are walked.
    const auto sprays =
        table.pointsPerSpray() == 0 ? 0u : static_cast<std::uint32_t>(table.sprayCount());
    for (std::uint32_t s = 0; s < sprays; ++s) {
      for (const kaven::SprayPoint& p : table.spray(s)) {
        if (!std::isfinite(p.x) || !std::isfinite(p.y))
          std::abort();
      }
    }
    table.fitToImage(640, 480);
    if (!table.reason().empty())
      std::abort();
  } else if (messages.str().empty() || table.reason().empty() ||
             table.reason().find('\n') != std::string::npos) {
    std::abort();  // every refusal says why, in one line
  }
  return 0;
}
