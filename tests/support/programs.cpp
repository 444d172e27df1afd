/*
 * Splits PATH at its colons and tests each folder for the program.
 */
#include "support/programs.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace kaven::test {

std::vector<std::string> programsOnPath(const std::string& program) {
  std::vector<std::string> found;
  const char* path = std::getenv("PATH");
  // An unset PATH counts as empty and yields no folders.
  std::istringstream folders(path != nullptr ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');) {
    const std::filesystem::path candidate = std::filesystem::path(folder) / program;
    // "/usr/bin::/bin" splits into "/usr/bin", "" and "/bin"; joined with the empty name, the
    // candidate would be relative to the current directory.
    if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) {
      found.push_back(candidate.string());
    }
  }
  return found;
}

std::optional<std::string> onPath(const std::string& program) {
  const std::vector<std::string> found = programsOnPath(program);
  if (found.empty()) {
    return std::nullopt;
  }
  return found.front();
}

}  // namespace kaven::test
