// Programs found the way a shell finds them, for tests that check kaven's
// files against an independent tool where one is installed.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kaven::test {

// Every executable file named program in the folders that PATH lists, in
// PATH's order; empty folder names are passed over.
std::vector<std::string> programsOnPath(const std::string& program);

// The first of them: the one a shell would run.
std::optional<std::string> onPath(const std::string& program);

}  // namespace kaven::test
