#include "app/run.h"

#include <cstdio>
#include <ctime>
#include <new>
#include <ostream>

#include "image/atomic_file.h"

namespace kaven {

namespace {

// What follows the last '/' of a path: the file's own name.
std::string_view lastComponent(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A line end that reaches the terminal at once: the run reports as it goes.
std::ostream& newline(std::ostream& s) {
  return s << '\n' << std::flush;
}

int fail(std::ostream& err, const char* message) {
  err << message;
  newline(newline(err));
  return 1;
}

int notEnoughMemory(std::ostream& err) {
  return fail(err, "\nERROR: not enough memory.");
}

// As printf's %g writes it, whatever state the caller left the stream in.
std::string formatThreshold(double threshold) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", threshold);
  return text;
}

void printReport(std::ostream& out, const Settings& s) {
  out << "\n\nLoaded Spray File: " << s.sprayFileName << "\n\nSlope: " << s.slope
      << "\n\nThreshold: " << formatThreshold(s.threshold)
      << "\n\nspp (Sprays Per Pixel): " << s.spp << "\n\nPPS (Pixels Per Spray): " << s.pps;
}

// Steps up to the fitted spray table; returns the exit status on a stop.
std::optional<int> prepareRun(RunContext& run, std::ostream& out, std::ostream& err) {
  Settings& s = run.settings;
  // Both names are tested before any file is opened, the spray file's first.
  if (s.sprayFileName.empty()) {
    return fail(err, "\nERROR: missing the spray file name parameter. Set with \"-sf\".");
  }
  if (s.imageFileName.empty()) {
    return fail(err, "\nERROR: missing the image file name parameter. Set with \"-if\".");
  }
  run.sprayTable.emplace(s.sprayFileName, out);
  if (!run.sprayTable->isLoaded()) {
    return fail(err,
                "\nERROR: could not load the spray file. Check both the filename and the file "
                "itself.");
  }
  // Unsigned comparisons: a negative count from the command line is capped too.
  const auto sprayCount = static_cast<std::uint32_t>(run.sprayTable->sprayCount());
  const auto pointsPerSpray = static_cast<std::uint32_t>(run.sprayTable->pointsPerSpray());
  if (s.spp > sprayCount)
    s.spp = sprayCount;
  if (s.pps > pointsPerSpray)
    s.pps = pointsPerSpray;

  printReport(out, s);
  newline(newline(out)) << "Loading the image file";
  newline(out);
  std::string reason;
  if (!loadPicture(s.imageFileName, run.picture, reason)) {
    err << '\n' << std::flush;
    newline(err << "ERROR: could not load the image file. Check both the filename and the file "
                   "itself.");
    return fail(err, reason.c_str());
  }
  run.outputFormat = s.outputFormat.value_or(run.picture.format);
  newline(out) << "Loaded Bitmap: " << s.imageFileName;
  // A run takes seconds to minutes: an output that cannot be written is told
  // before any of that time is spent, in the order of the exports.
  const OutputNames names = outputNames(s, run.outputFormat);
  for (const std::string* name : {&names.kaven, &names.ace, &names.rsr}) {
    if (const std::string why = AtomicFile::probe(*name); !why.empty()) {
      return fail(err, ("\nERROR: cannot write the output file " + *name + ": " + why).c_str());
    }
  }
  run.sprayTable->fitToImage(static_cast<std::int32_t>(run.picture.width()),
                             static_cast<std::int32_t>(run.picture.height()));
  return std::nullopt;
}

FilterSettings filterSettings(const Settings& s) {
  return FilterSettings{s.slope, s.threshold, s.spp, s.pps, s.regulator};
}

std::uint32_t runSeed(const Settings& s) {
  return s.seedGiven ? s.seed : static_cast<std::uint32_t>(std::time(nullptr));
}

enum class WriteStatus { written, notWritten };

// Announces one output and writes it; a failure is reported and the next
// output is still tried.
WriteStatus writeOutput(const RunContext& run, const Result& result, const std::string& name,
                        std::ostream& out, std::ostream& err) {
  out << "\nWriting output file: " << name << std::endl;
  OutputPixels pixels;
  if (!result.words.empty()) {
    pixels.words = &result.words;
  } else {
    pixels.bytes = &result.bytes;
  }
  const SaveOptions options{run.outputFormat, run.settings.quality};
  if (!savePicture(name, run.picture, pixels, options, err)) {
    err << "\nERROR: Could not write correctly the output file." << std::endl << std::endl;
    return WriteStatus::notWritten;
  }
  return WriteStatus::written;
}

}  // namespace

OutputNames outputNames(const Settings& s, PictureFormat format) {
  // The spray file's own name, wherever it lives: the outputs land beside the
  // image, or in the output folder under the image's own name.
  std::string image = s.imageFileName;
  if (!s.outputDirectory.empty()) {
    image = s.outputDirectory + (s.outputDirectory.ends_with('/') ? "" : "/") +
            std::string(lastComponent(s.imageFileName));
  }
  const std::string stem = image + "_" + std::string(lastComponent(s.sprayFileName));
  const std::string slope = "_s_" + std::to_string(s.slope);
  const std::string counts = "_spp_" + std::to_string(s.spp) + "_pps_" + std::to_string(s.pps);
  const std::string lin = s.linearize ? "_lin" : "";
  const std::string extension(extensionOf(format));
  OutputNames names;
  names.kaven = stem + "_KAVEN_" + slope + counts + "_reg_" + (s.regulator ? "ON" : "OFF") + lin +
                (s.extend ? "_ext" : "") + extension;
  names.ace = stem + "_ACE_" + slope + counts + lin + extension;
  names.rsr = stem + "_RSR_" + counts + lin + extension;
  return names;
}

namespace {

int runSequence(Settings settings, std::ostream& out, std::ostream& err, FilterObserver& progress,
                Engine engine, OutputNames* written) {
  RunContext run;
  run.settings = std::move(settings);
  if (const std::optional<int> stop = prepareRun(run, out, err)) {
    return *stop;
  }
  const Settings& s = run.settings;
  CorrectionOptions options;
  options.filter = filterSettings(s);
  options.linearize = s.linearize;
  options.extend = s.extend;
  options.seed = runSeed(s);
  options.threads = s.threads;
  options.resultBits = outputBitsPerSample(run.picture, run.outputFormat);
  options.engine = engine;
  CorrectionOutcome outcome = correctPicture(run.picture, *run.sprayTable, options, progress);
  switch (outcome.status) {
    case CorrectionStatus::done:
      break;
    case CorrectionStatus::outOfMemory:
      return notEnoughMemory(err);
    case CorrectionStatus::stopped:
      return fail(err, "\nERROR: the run was stopped before it was complete.");
  }
  run.corrections = std::move(outcome.corrections);
  const OutputNames names = outputNames(s, run.outputFormat);
  if (written != nullptr) {
    *written = names;
  }
  // Each export is attempted whatever the one before it returned.
  bool allWritten = true;
  for (const auto& [result, name] :
       {std::pair{&run.corrections.kaven, &names.kaven},
        std::pair{&run.corrections.ace, &names.ace}, std::pair{&run.corrections.rsr, &names.rsr}}) {
    allWritten = writeOutput(run, *result, *name, out, err) == WriteStatus::written && allWritten;
  }
  // A run that could not write every result has failed, and says nothing more.
  if (!allWritten) {
    return 1;
  }
  newline(newline(out) << "Exiting successfully");
  newline(out);
  return 0;
}

}  // namespace

int runFiles(const Settings& settings, std::ostream& out, std::ostream& err,
             FilterObserver& progress, Engine engine, OutputNames* written) {
  // The planes report a failed allocation themselves; every other container
  // (the spray table's points above all, which grow with the file, and the
  // codecs' buffers) throws.
  // By the time the handler runs, the unwinding has released everything the
  // run held and removed any output file not yet complete.
  try {
    return runSequence(settings, out, err, progress, engine, written);
  } catch (const std::bad_alloc&) {
    return notEnoughMemory(err);
  }
}

int runKaven(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
             Engine engine) {
  Settings settings;
  switch (parseOptions(argc, argv, settings, out)) {
    case ParseOutcome::stopSuccess:
      return 0;
    case ParseOutcome::stopFailure:
      return 1;
    case ParseOutcome::run:
      break;
  }
  ProgressPrinter progress(out);
  return runFiles(settings, out, err, progress, engine);
}

}  // namespace kaven
