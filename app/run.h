// One run of kaven, from the command line to the exit status.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include "app/options.h"
#include "filter/reference_engine.h"
#include "image/bitmap.h"
#include "image/planes.h"
#include "spray/spray_table.h"

namespace kaven {

// Which filter engine computes the results. Both give the same bytes; the
// reference engine is the plain reading of the algorithm the fast one is
// checked against.
enum class Engine { reference, fast };

// Everything one run holds, set in the order of the run and released at its end.
struct RunContext {
  Settings settings;
  std::optional<SprayTable> sprayTable;
  BitmapFileHeader fileHeader;
  BitmapInfoHeader infoHeader;
  BytePlane inputBytes;
  std::int32_t width = 0;
  std::int32_t height = 0;
  RealPlane rsrPlane;
  RealPlane acePlane;
  RealPlane kavenPlane;
  RealPlane inputPlane;
  GlobalStatistics statistics;
};

struct OutputNames {
  std::string kaven;
  std::string ace;
  std::string rsr;
};

// The three output names: both input names whole, the method and the parameters.
OutputNames outputNames(const Settings& settings);

// Runs kaven with the given arguments (argv[0] is the program name) and returns
// the exit status: 0 after a complete run or the usage text, 1 otherwise.
int runKaven(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
             Engine engine = Engine::fast);

}  // namespace kaven
