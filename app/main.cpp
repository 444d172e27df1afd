/*
 * Passes the arguments to runKaven and returns its exit status.
 */
#include <iostream>

#include "app/command_line.h"

int main(int argc, char** argv) {
  return kaven::runKaven(argc, argv, std::cout, std::cerr);
}
