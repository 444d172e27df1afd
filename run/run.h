// One correction of a picture file into its three output files: the checks,
// the spray table and its caps, the picture, the output names, the filter and
// the writing. Every front end ends here: the command line adds its console
// texts and exit status, the library its exceptions, so that all of them
// give the same files under the same names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "filter/correct.h"
#include "image/picture.h"
#include "run/settings.h"

namespace kaven {

struct OutputNames {
  std::string kaven;
  std::string ace;
  std::string rsr;
};

// The output names: the image name (or, with an output folder, its own name
// in that folder), the spray file's own name, the method, the parameters (spp
// and pps as capped) and the extension of the output format. A method that
// settings.methods leaves out has an empty name.
OutputNames outputNames(const Settings& settings, PictureFormat format = PictureFormat::bmp);

// Why a run stopped before writing anything, or could not write everything.
struct RunFailure {
  enum class Kind {
    missingSprayFileName,
    missingImageFileName,
    sprayFile,  // the spray file could not be used; loaderMessage, then reason
    picture,    // the picture could not be read
    // An output cannot be created where it must go, or its format cannot
    // hold the picture (told before filtering).
    outputBlocked,
    outOfMemory,
    stopped,  // the observer asked the filter to stop
    // An output could not be written after filtering (the first of them:
    // path, reason and error); the others were tried.
    writing,
    // The window sees nothing of any pixel (see RunWarning) and the settings
    // ask for no copies; reason: why, told before the picture is read.
    emptyWindow,
  };
  Kind kind;
  std::string path;           // the file concerned, when there is one
  std::string reason;         // one line for the user, when there is one
  std::string loaderMessage;  // sprayFile: the loader's own message, worded as it always was
  int error = 0;              // writing: the errno of the system call that failed, when one did
};

// Something the user must know about a run that goes on: told to the observer
// as it arises and kept in the run's outcome.
struct RunWarning {
  enum class Kind {
    // A window that sees nothing of any pixel corrects none: the three
    // outputs are copies of the picture, while the report and the names keep
    // spp and pps as they are. Told once, for the first of these causes.
    sppZero,   // spp is 0 as given
    noSprays,  // the spray file (path) holds no sprays: spp is 0 after the cap
    ppsZero,   // pps is 0 as given
    noPoints,  // the sprays of the file (path) hold no points: pps is 0 after the cap
    // Metadata of the picture (path) that the outputs do not carry, one
    // item each; reason is the line the image layer gives ("ICC profile
    // left out: ..."). Told after the output checks, before the filter.
    metadataNotRead,     // what reading the picture left out
    metadataNotWritten,  // what every output of the run's format leaves out
  };
  Kind kind;
  std::string path;    // the file concerned, when there is one
  std::string reason;  // one line for the user, when there is one
};

// Told of each stage as the run reaches it, on the run's thread (the filter's
// rows as a FilterObserver, from the filter's threads). Every call has a
// default that does nothing.
class RunObserver : public FilterObserver {
 public:
  // The spray table is loaded; settings hold spp and pps as capped to it.
  virtual void spraysLoaded(const Settings& settings) { static_cast<void>(settings); }
  virtual void loadingPicture() {}
  virtual void pictureLoaded(const Settings& settings, const Picture& picture) {
    static_cast<void>(settings);
    static_cast<void>(picture);
  }
  virtual void writingOutput(const std::string& name) { static_cast<void>(name); }
  // One output failed; the run goes on with the next. writerMessages holds
  // what the writer itself reported, already worded for the console; failure
  // says why.
  virtual void outputFailed(const std::string& name, const std::string& writerMessages,
                            const SaveFailure& failure) {
    static_cast<void>(name);
    static_cast<void>(writerMessages);
    static_cast<void>(failure);
  }
  // Told before the filter starts, or as soon as the run knows.
  virtual void warned(const RunWarning& warning) { static_cast<void>(warning); }
  // The run stopped (or, for Kind::writing, ended) on this failure.
  virtual void failed(const RunFailure& failure) { static_cast<void>(failure); }
  virtual void finished() {}
};

struct RunOutcome {
  std::optional<RunFailure> failure;  // none: every output chosen was written
  OutputNames names;                  // known once the picture is loaded
  std::vector<RunWarning> warnings;   // in the order they were told
};

// The run: nothing is written unless every check before the filter passes;
// each output appears whole or not at all. Only the methods settings chooses
// (at least one) are checked, announced and written. Running out of memory anywhere is
// a failure of its own, after everything the run held has been released.
RunOutcome runCorrection(const Settings& settings, RunObserver& observer,
                         Engine engine = Engine::fast);

}  // namespace kaven
