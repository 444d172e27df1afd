#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "app/options.h"

// The input is split at NUL bytes into the argument vector after the program name.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args{"kaven"};
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  args.push_back(current);
  std::vector<const char*> argv;
  for (const std::string& a : args)
    argv.push_back(a.c_str());
  argv.push_back(nullptr);
  kaven::Settings settings;
  std::ostringstream out;
  std::ostringstream err;
  const kaven::ParseOutcome outcome =
      kaven::parseOptions(static_cast<int>(args.size()), argv.data(), settings, out, err);
  if (settings.slope < 1 || settings.slope > 128 ||
      settings.threshold != 1.0 / (2.0 * settings.slope)) {
    std::abort();
  }
  // A run never starts with a value the options read strictly refuse.
  if (outcome == kaven::ParseOutcome::run &&
      (settings.quality < 1 || settings.quality > 100 || settings.threads > kaven::maxThreads ||
       !err.str().empty())) {
    std::abort();
  }
  return 0;
}
