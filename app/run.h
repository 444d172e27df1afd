// One run of kaven, from the command line to the exit status.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include "app/options.h"
#include "filter/correct.h"
#include "image/picture.h"
#include "spray/spray_table.h"

namespace kaven {

// Everything one run holds, set in the order of the run and released at its end.
struct RunContext {
  Settings settings;
  std::optional<SprayTable> sprayTable;
  Picture picture;
  PictureFormat outputFormat = PictureFormat::bmp;
  Corrections corrections;
};

struct OutputNames {
  std::string kaven;
  std::string ace;
  std::string rsr;
};

// The three output names: the image name (or, with an output folder, its own
// name in that folder), the spray file's own name, the method, the
// parameters and the extension of the output format.
OutputNames outputNames(const Settings& settings, PictureFormat format = PictureFormat::bmp);

// The run once the options are read: what the command line does with them,
// reporting on out and err, and telling progress of the filter's start and
// rows (the command line's printer, or a caller's observer that may stop the
// run, which then fails without writing anything). Returns the exit status.
// The names it writes under go to written, when given, once they are known.
int runFiles(const Settings& settings, std::ostream& out, std::ostream& err,
             FilterObserver& progress, Engine engine = Engine::fast,
             OutputNames* written = nullptr);

// Runs kaven with the given arguments (argv[0] is the program name) and returns
// the exit status: 0 after a complete run or the usage text, 1 otherwise.
int runKaven(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
             Engine engine = Engine::fast);

}  // namespace kaven
