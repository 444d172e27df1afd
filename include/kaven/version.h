// The library's version, as the command line's --version prints it.
#pragma once

#include <kaven/export.h>

namespace kaven {

// "MAJOR.MINOR.PATCH"; the shared library's SONAME changes with MAJOR.
KAVEN_API const char* version();

}  // namespace kaven
