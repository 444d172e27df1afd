#include "app/run.h"

#include <cstdio>
#include <ctime>
#include <new>
#include <ostream>

#include "filter/fast_engine.h"
#include "image/atomic_file.h"
#include "image/detail/bitmap_io.h"
#include "image/export.h"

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

// Steps up to the fitted spray table; nullopt-free: returns the exit status on a stop.
std::optional<int> prepareRun(RunContext& run, int argc, const char* const* argv, std::ostream& out,
                              std::ostream& err) {
  Settings& s = run.settings;
  switch (parseOptions(argc, argv, s, out)) {
    case ParseOutcome::stopSuccess:
      return 0;
    case ParseOutcome::stopFailure:
      return 1;
    case ParseOutcome::run:
      break;
  }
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
  if (detail::readBitmap(s.imageFileName, run.infoHeader, run.fileHeader, run.inputBytes,
                         &reason) != detail::BitmapError::none) {
    err << '\n' << std::flush;
    newline(err << "ERROR: could not load the image file. Check both the filename and the file "
                   "itself.");
    return fail(err, reason.c_str());
  }
  run.width = run.infoHeader.width;
  run.height = run.infoHeader.height;
  newline(out) << "Loaded Bitmap: " << s.imageFileName;
  // A run takes seconds to minutes: an output that cannot be written is told
  // before any of that time is spent, in the order of the exports.
  const OutputNames names = outputNames(s);
  for (const std::string* name : {&names.kaven, &names.ace, &names.rsr}) {
    if (const std::string why = AtomicFile::probe(*name); !why.empty()) {
      return fail(err, ("\nERROR: cannot write the output file " + *name + ": " + why).c_str());
    }
  }
  run.sprayTable->fitToImage(run.width, run.height);
  return std::nullopt;
}

FilterSettings filterSettings(const Settings& s) {
  return FilterSettings{s.slope, s.threshold, s.spp, s.pps, s.regulator};
}

std::uint32_t runSeed(const Settings& s) {
  return s.seedGiven ? s.seed : static_cast<std::uint32_t>(std::time(nullptr));
}

// The plain path: four planes of doubles, filtered by the reference engine.
bool filterWithReference(RunContext& run, std::ostream& out) {
  const auto w = static_cast<std::uint32_t>(run.width);
  const auto h = static_cast<std::uint32_t>(run.height);
  auto rsr = newRealPlane(w, h);
  auto ace = newRealPlane(w, h);
  auto kaven = newRealPlane(w, h);
  auto input = newRealPlane(w, h);
  if (!rsr || !ace || !kaven || !input) {
    return false;
  }
  run.rsrPlane = std::move(*rsr);
  run.acePlane = std::move(*ace);
  run.kavenPlane = std::move(*kaven);
  run.inputPlane = std::move(*input);
  prepareInput(run.inputBytes, run.inputPlane, run.settings.linearize);
  run.statistics =
      runSprayFilter(run.inputPlane, *run.sprayTable, filterSettings(run.settings),
                     runSeed(run.settings), run.rsrPlane, run.acePlane, run.kavenPlane, out);
  if (run.settings.extend) {
    extendRange(run.kavenPlane);
  }
  return true;
}

// The fast path's results: what each export will write, quantised as soon as
// a pixel is final, so no plane of doubles is held for them. Only a KAVEN
// plane that is still to be stretched stays in doubles.
struct FastResults {
  BytePlane rsr;
  BytePlane ace;
  BytePlane kaven;  // empty when the KAVEN plane is extended
};

std::optional<FastResults> filterWithFastEngine(RunContext& run, std::ostream& out) {
  const auto w = static_cast<std::uint32_t>(run.width);
  const auto h = static_cast<std::uint32_t>(run.height);
  const bool extend = run.settings.extend;
  auto rsr = newBytePlane(w, h);
  auto ace = newBytePlane(w, h);
  auto kavenBytes = extend ? newBytePlane(0, 0) : newBytePlane(w, h);
  auto kaven = extend ? newRealPlane(w, h) : newRealPlane(0, 0);
  if (!rsr || !ace || !kavenBytes || !kaven) {
    return std::nullopt;
  }
  FastResults results{std::move(*rsr), std::move(*ace), std::move(*kavenBytes)};
  run.kavenPlane = std::move(*kaven);
  FastOutputs outputs;
  outputs.rsrBytes = &results.rsr;
  outputs.aceBytes = &results.ace;
  if (extend) {
    outputs.kaven = &run.kavenPlane;
  } else {
    outputs.kavenBytes = &results.kaven;
  }
  const std::optional<GlobalStatistics> statistics = runFastSprayFilter(
      run.inputBytes, run.settings.linearize, *run.sprayTable, filterSettings(run.settings),
      runSeed(run.settings), run.settings.threads, outputs, out);
  if (!statistics) {
    return std::nullopt;
  }
  run.statistics = *statistics;
  if (extend) {
    extendRange(run.kavenPlane);
  }
  return results;
}

}  // namespace

OutputNames outputNames(const Settings& s) {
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
  OutputNames names;
  names.kaven = stem + "_KAVEN_" + slope + counts + "_reg_" + (s.regulator ? "ON" : "OFF") + lin +
                (s.extend ? "_ext" : "") + ".bmp";
  names.ace = stem + "_ACE_" + slope + counts + lin + ".bmp";
  names.rsr = stem + "_RSR_" + counts + lin + ".bmp";
  return names;
}

namespace {

int runSequence(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
                Engine engine) {
  RunContext run;
  if (const std::optional<int> stop = prepareRun(run, argc, argv, out, err)) {
    return *stop;
  }
  const OutputNames names = outputNames(run.settings);
  // Each export is attempted whatever the one before it returned.
  bool allWritten = true;
  bool outOfMemory = false;
  const auto record = [&](ExportStatus status) {
    allWritten = allWritten && status == ExportStatus::written;
    outOfMemory = outOfMemory || status == ExportStatus::outOfMemory;
  };
  const auto exportPlane = [&](RealPlane& plane, const std::string& name) {
    record(exportResult(plane, name, run.infoHeader, run.fileHeader, run.settings.linearize, out,
                        err));
  };
  const auto writeBytes = [&](const BytePlane& bytes, const std::string& name) {
    record(writeResult(bytes, name, run.infoHeader, run.fileHeader, out, err));
  };
  if (engine == Engine::reference) {
    if (!filterWithReference(run, out)) {
      return notEnoughMemory(err);
    }
    exportPlane(run.kavenPlane, names.kaven);
    exportPlane(run.acePlane, names.ace);
    exportPlane(run.rsrPlane, names.rsr);
  } else {
    const std::optional<FastResults> results = filterWithFastEngine(run, out);
    if (!results) {
      return notEnoughMemory(err);
    }
    if (run.settings.extend) {
      exportPlane(run.kavenPlane, names.kaven);
    } else {
      writeBytes(results->kaven, names.kaven);
    }
    writeBytes(results->ace, names.ace);
    writeBytes(results->rsr, names.rsr);
  }
  if (outOfMemory) {
    return notEnoughMemory(err);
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

int runKaven(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
             Engine engine) {
  // The planes report a failed allocation themselves; every other container
  // (the spray table's points above all, which grow with the file) throws.
  // By the time the handler runs, the unwinding has released everything the
  // run held and removed any output file not yet complete.
  try {
    return runSequence(argc, argv, out, err, engine);
  } catch (const std::bad_alloc&) {
    return notEnoughMemory(err);
  }
}

}  // namespace kaven
