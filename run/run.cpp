#include "run/run.h"

#include <ctime>
#include <new>
#include <sstream>
#include <string_view>
#include <utility>

#include "image/atomic_file.h"
#include "spray/spray_table.h"

namespace kaven {

namespace {

// What follows the last '/' of a path: the file's own name.
std::string_view lastComponent(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The loader's message without its line end: one line for the user.
std::string firstLine(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

class Run {
 public:
  Run(Settings settings, RunObserver& observer, Engine engine)
      : settings_(std::move(settings)), observer_(observer), engine_(engine) {}

  RunOutcome operator()() {
    if (prepare() && correct()) {
      write();
    }
    if (outcome_.failure) {
      observer_.failed(*outcome_.failure);
    } else {
      observer_.finished();
    }
    return std::move(outcome_);
  }

 private:
  bool stop(RunFailure::Kind kind, std::string path = {}, std::string reason = {}) {
    outcome_.failure = RunFailure{kind, std::move(path), std::move(reason)};
    return false;
  }

  // Everything up to the fitted spray table: every check that can fail
  // before the filter's time is spent.
  bool prepare() {
    Settings& s = settings_;
    // Both names are tested before any file is opened, the spray file's first.
    if (s.sprayFileName.empty()) {
      return stop(RunFailure::Kind::missingSprayFileName);
    }
    if (s.imageFileName.empty()) {
      return stop(RunFailure::Kind::missingImageFileName);
    }
    std::ostringstream loaderMessages;
    sprayTable_.emplace(s.sprayFileName, loaderMessages);
    if (!sprayTable_->isLoaded()) {
      return stop(RunFailure::Kind::sprayFile, s.sprayFileName, firstLine(loaderMessages.str()));
    }
    // Unsigned comparisons: a negative count from the command line is capped too.
    const auto sprayCount = static_cast<std::uint32_t>(sprayTable_->sprayCount());
    const auto pointsPerSpray = static_cast<std::uint32_t>(sprayTable_->pointsPerSpray());
    if (s.spp > sprayCount)
      s.spp = sprayCount;
    if (s.pps > pointsPerSpray)
      s.pps = pointsPerSpray;
    observer_.spraysLoaded(s);

    observer_.loadingPicture();
    std::string reason;
    if (!loadPicture(s.imageFileName, picture_, reason)) {
      return stop(RunFailure::Kind::picture, s.imageFileName, std::move(reason));
    }
    outputFormat_ = s.outputFormat.value_or(picture_.format);
    observer_.pictureLoaded(s, picture_);
    // A run takes seconds to minutes: an output that cannot be written is told
    // before any of that time is spent, in the order of the exports.
    outcome_.names = outputNames(s, outputFormat_);
    const OutputNames& names = outcome_.names;
    for (const std::string* name : {&names.kaven, &names.ace, &names.rsr}) {
      if (name->empty()) {
        continue;  // not chosen
      }
      if (std::string why = AtomicFile::probe(*name); !why.empty()) {
        return stop(RunFailure::Kind::outputBlocked, *name, std::move(why));
      }
    }
    sprayTable_->fitToImage(static_cast<std::int32_t>(picture_.width()),
                            static_cast<std::int32_t>(picture_.height()));
    return true;
  }

  bool correct() {
    const Settings& s = settings_;
    CorrectionOptions options;
    options.filter = FilterSettings{s.slope, s.threshold, s.spp, s.pps, s.regulator};
    options.linearize = s.linearize;
    options.extend = s.extend;
    options.seed = s.seedGiven ? s.seed : static_cast<std::uint32_t>(std::time(nullptr));
    options.threads = s.threads;
    options.resultBits = outputBitsPerSample(picture_, outputFormat_);
    options.engine = engine_;
    options.results = s.methods;
    CorrectionOutcome outcome = correctPicture(picture_, *sprayTable_, options, observer_);
    switch (outcome.status) {
      case CorrectionStatus::done:
        break;
      case CorrectionStatus::outOfMemory:
        return stop(RunFailure::Kind::outOfMemory);
      case CorrectionStatus::stopped:
        return stop(RunFailure::Kind::stopped);
    }
    corrections_ = std::move(outcome.corrections);
    return true;
  }

  // Each output is attempted whatever the one before it gave.
  void write() {
    const OutputNames& names = outcome_.names;
    const SaveOptions options{outputFormat_, settings_.quality};
    std::string firstFailed;
    for (const auto& [result, name] :
         {std::pair{&corrections_.kaven, &names.kaven}, std::pair{&corrections_.ace, &names.ace},
          std::pair{&corrections_.rsr, &names.rsr}}) {
      if (name->empty()) {
        continue;  // not chosen, so not computed at full size either
      }
      observer_.writingOutput(*name);
      OutputPixels pixels;
      if (!result->words.empty()) {
        pixels.words = &result->words;
      } else {
        pixels.bytes = &result->bytes;
      }
      std::ostringstream writerMessages;
      if (!savePicture(*name, picture_, pixels, options, writerMessages)) {
        observer_.outputFailed(*name, writerMessages.str());
        if (firstFailed.empty()) {
          firstFailed = *name;
        }
      }
    }
    if (!firstFailed.empty()) {
      stop(RunFailure::Kind::writing, firstFailed);
    }
  }

  Settings settings_;
  RunObserver& observer_;
  Engine engine_;
  std::optional<SprayTable> sprayTable_;
  Picture picture_;
  PictureFormat outputFormat_ = PictureFormat::bmp;
  Corrections corrections_;
  RunOutcome outcome_;
};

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
  if (s.methods.kaven) {
    names.kaven = stem + "_KAVEN_" + slope + counts + "_reg_" + (s.regulator ? "ON" : "OFF") + lin +
                  (s.extend ? "_ext" : "") + extension;
  }
  if (s.methods.ace) {
    names.ace = stem + "_ACE_" + slope + counts + lin + extension;
  }
  if (s.methods.rsr) {
    names.rsr = stem + "_RSR_" + counts + lin + extension;
  }
  return names;
}

RunOutcome runCorrection(const Settings& settings, RunObserver& observer, Engine engine) {
  // The planes report a failed allocation themselves; every other container
  // (the spray table's points above all, which grow with the file, and the
  // codecs' buffers) throws. By the time the handler runs, the unwinding has
  // released everything the run held and removed any output not yet complete.
  RunOutcome outcome;
  try {
    outcome = Run(settings, observer, engine)();
  } catch (const std::bad_alloc&) {
    outcome.failure = RunFailure{RunFailure::Kind::outOfMemory, {}, {}};
    observer.failed(*outcome.failure);
  }
  return outcome;
}

}  // namespace kaven
