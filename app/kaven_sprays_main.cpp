/*
 * Runs the spray generator on the arguments after argv[0]; an empty list stays empty.
 */
#include <iostream>
#include <span>

#include "spray/spray_generator.h"

int main(int argc, char** argv) {
  const std::span<const char* const> args(argv, static_cast<std::size_t>(argc));
  return kaven::runSprayGenerator(args.subspan(args.empty() ? 0 : 1), std::cout, std::cerr);
}
