// Runs a program the way a user would, in a folder of the test's own, and
// captures everything it says.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/files.h"

namespace kaven::test {

struct ProcessResult {
  int exitStatus = -1;  // -1 when the program did not exit normally
  std::string out;
  std::string err;
};

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::filesystem::path& workingDirectory);

}  // namespace kaven::test
