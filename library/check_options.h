// The checks every correction makes of its options, in the library's words.
#pragma once

#include <kaven/correct.h>

namespace kaven::detail {

// Throws Error (invalidArgument) for a slope outside 1..128 and for spp or
// pps 0, saying why.
void checkOptions(const Options& options);

}  // namespace kaven::detail
