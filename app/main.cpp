#include <iostream>

#include "app/options.h"

int main(int argc, char** argv) {
  kaven::Settings settings;
  switch (kaven::parseOptions(argc, argv, settings, std::cout)) {
    case kaven::ParseOutcome::stopSuccess:
      return 0;
    case kaven::ParseOutcome::stopFailure:
      return 1;
    case kaven::ParseOutcome::run:
      break;
  }
  return 0;
}
