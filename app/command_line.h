// The command line: kaven's options, its console texts and its exit status,
// over the run every front end shares.
#pragma once

#include <iosfwd>

#include "filter/correct.h"

namespace kaven {

// Runs kaven with the given arguments (argv[0] is the program name) and returns
// the exit status: 0 after a complete run or the usage text, 1 otherwise.
int runKaven(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
             Engine engine = Engine::fast);

}  // namespace kaven
