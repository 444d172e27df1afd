#include "app/command_line.h"

#include <cstdio>
#include <ostream>
#include <string>

#include "app/options.h"
#include "run/run.h"

namespace kaven {

namespace {

// A line end that reaches the terminal at once: the run reports as it goes.
std::ostream& newline(std::ostream& s) {
  return s << '\n' << std::flush;
}

// As printf's %g writes it, whatever state the caller left the stream in.
std::string formatThreshold(double threshold) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", threshold);
  return text;
}

// The run as the console shows it: the parameter report and progress on
// standard output, errors on standard error, in the words users' scripts
// have always read.
class ConsoleReport : public RunObserver {
 public:
  ConsoleReport(std::ostream& out, std::ostream& err) : out_(out), err_(err), progress_(out) {}

  void spraysLoaded(const Settings& s) override {
    out_ << "\n\nLoaded Spray File: " << s.sprayFileName << "\n\nSlope: " << s.slope
         << "\n\nThreshold: " << formatThreshold(s.threshold)
         << "\n\nspp (Sprays Per Pixel): " << s.spp << "\n\nPPS (Pixels Per Spray): " << s.pps;
  }
  void loadingPicture() override {
    newline(newline(out_)) << "Loading the image file";
    newline(out_);
  }
  void pictureLoaded(const Settings& s, const Picture&) override {
    newline(out_) << "Loaded Bitmap: " << s.imageFileName;
  }
  void started(std::uint32_t rows) override { progress_.started(rows); }
  bool rowReached(std::uint32_t row) override { return progress_.rowReached(row); }
  void writingOutput(const std::string& name) override {
    out_ << "\nWriting output file: " << name << std::endl;
  }
  // The traditional line, then which file and why, as for a picture that cannot be read.
  void outputFailed(const std::string& name, const std::string& writerMessages,
                    const SaveFailure& failure) override {
    err_ << writerMessages << "\nERROR: Could not write correctly the output file." << std::endl
         << name << ": " << failure.reason << std::endl
         << std::endl;
  }
  void warned(const RunWarning& warning) override {
    using Kind = RunWarning::Kind;
    const std::string copies = ": the three outputs are copies of the picture.";
    std::string text;
    switch (warning.kind) {
      case Kind::sppZero:
        text = "-spp reads as 0, so no spray looks at any pixel" + copies;
        break;
      case Kind::noSprays:
        text = "the spray file " + warning.path + " holds no sprays, so spp is 0" + copies;
        break;
      case Kind::ppsZero:
        text = "-pps reads as 0, so the sprays look at no point" + copies;
        break;
      case Kind::noPoints:
        text = "the sprays of " + warning.path + " hold no points, so pps is 0" + copies;
        break;
      case Kind::metadataNotRead:
        text = warning.path + ": " + warning.reason;
        break;
      case Kind::metadataNotWritten:
        text = "the outputs of " + warning.path + ": " + warning.reason;
        break;
    }
    // The first after "Loaded Bitmap: ...", which ends without a line end;
    // the rest one line each beneath it.
    newline(err_ << (warnedYet_ ? "" : "\n") << "WARNING: " << text);
    warnedYet_ = true;
  }
  void failed(const RunFailure& failure) override {
    using Kind = RunFailure::Kind;
    switch (failure.kind) {
      case Kind::missingSprayFileName:
        fail("\nERROR: missing the spray file name parameter. Set with \"-sf\".");
        break;
      case Kind::missingImageFileName:
        fail("\nERROR: missing the image file name parameter. Set with \"-if\".");
        break;
      case Kind::sprayFile:
        // The loader's own message comes first, on standard output; the
        // reason goes under the error, as for a picture.
        newline(out_ << failure.loaderMessage);
        newline(err_ << "\nERROR: could not load the spray file. Check both the filename and the "
                        "file itself.");
        fail(failure.reason);
        break;
      case Kind::picture:
        err_ << '\n' << std::flush;
        newline(err_ << "ERROR: could not load the image file. Check both the filename and the "
                        "file itself.");
        fail(failure.reason);
        break;
      case Kind::outputBlocked:
        fail("\nERROR: cannot write the output file " + failure.path + ": " + failure.reason);
        break;
      case Kind::outOfMemory:
        fail("\nERROR: not enough memory.");
        break;
      case Kind::stopped:
        fail("\nERROR: the run was stopped before it was complete.");
        break;
      case Kind::writing:
        // Each output that failed has said so; a run that could not write
        // every result says nothing more.
        break;
      case Kind::emptyWindow:
        // The command line's settings ask for copies: the run warns instead.
        fail("\nERROR: " + failure.reason + ", so nothing can be corrected.");
        break;
    }
  }
  void finished() override {
    newline(newline(out_) << "Exiting successfully");
    newline(out_);
  }

 private:
  void fail(const std::string& message) {
    err_ << message;
    newline(newline(err_));
  }

  std::ostream& out_;
  std::ostream& err_;
  ProgressPrinter progress_;
  bool warnedYet_ = false;
};

}  // namespace

int runKaven(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
             Engine engine) {
  Settings settings;
  switch (parseOptions(argc, argv, settings, out, err)) {
    case ParseOutcome::stopSuccess:
      return 0;
    case ParseOutcome::stopFailure:
      return 1;
    case ParseOutcome::run:
      break;
  }
  ConsoleReport report(out, err);
  return runCorrection(settings, report, engine).failure ? 1 : 0;
}

}  // namespace kaven
