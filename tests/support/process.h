// Runs a program the way a user would, in a folder of the test's own, and
// captures everything it says.
#pragma once

#include <sys/resource.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/files.h"

namespace kaven::test {

struct ProcessResult {
  int exitStatus = -1;  // -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// Limits the child runs under, the parent's own otherwise.
struct ProcessLimits {
  // Caps the size of every file the child writes, so that its writes fail at
  // a chosen byte on any file system and for any user, root included. Writes
  // past the cap fail with EFBIG instead of raising SIGXFSZ. The captures of
  // standard output and error are capped too.
  std::optional<rlim_t> fileSize = std::nullopt;
  // Caps the child's address space, so that its allocations fail past it.
  // A sanitized child cannot run under such a cap: its shadow memory alone is
  // far larger.
  std::optional<rlim_t> addressSpace = std::nullopt;
};

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::filesystem::path& workingDirectory,
                         const ProcessLimits& limits = {});

}  // namespace kaven::test
