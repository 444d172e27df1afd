// The command line: options into the run's Settings, and the usage text.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string_view>

#include "run/settings.h"

namespace kaven {

enum class ParseOutcome { run, stopSuccess, stopFailure };

// The most threads -threads asks for; the filter never starts more.
inline constexpr std::uint32_t maxThreads = 256;

// Applies argv[1 .. argc - 1] to settings. The usage text and the
// traditional messages (an unknown option, a missing value) go to out; a
// value that an option the traditional tool never had cannot take goes to err.
ParseOutcome parseOptions(int argc, const char* const* argv, Settings& settings, std::ostream& out,
                          std::ostream& err);

// The traditional usage text of -h and of kaven alone, which scripts read.
void printUsage(std::ostream& out);
// The whole help of --help.
void printHelp(std::ostream& out);

// atoi-style: leading white space, one optional sign, decimal digits up to the
// first other character; no digits give 0, values beyond 32 bits saturate.
std::int32_t parseInteger(std::string_view text);

}  // namespace kaven
