/*
 * Runs kaven on the standard streams and exits with its status.
 */
#include <iostream>

#include "app/run.h"

int main(int argc, char** argv) {
  return kaven::runKaven(argc, argv, std::cout, std::cerr);
}
