#include "run/run.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <span>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "filter/cpus.h"
#include "image/atomic_file.h"
#include "image/export.h"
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

// Why a window of these counts sees nothing of any pixel, if it does: spp
// before pps, and a count given as 0 before one the spray file brought down
// to 0.
std::optional<RunWarning::Kind> emptyWindow(std::uint32_t sppGiven, std::uint32_t ppsGiven,
                                            const Settings& capped) {
  using Kind = RunWarning::Kind;
  if (capped.spp == 0) {
    return sppGiven == 0 ? Kind::sppZero : Kind::noSprays;
  }
  if (capped.pps == 0) {
    return ppsGiven == 0 ? Kind::ppsZero : Kind::noPoints;
  }
  return std::nullopt;
}

// Gives the whole pages within bytes back to the system, which reads them
// as 0 afterwards: for memory that is never read again and is about to be
// freed. Neither the first partial page (which may hold the allocator's own
// records) nor the last is touched.
void giveBack(std::span<std::byte> bytes) {
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto from = reinterpret_cast<std::uintptr_t>(bytes.data());
  const std::uintptr_t first = (from + page - 1) / page * page;
  const std::uintptr_t last = (from + bytes.size()) / page * page;
  if (page > 0 && last > first) {
    ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
  }
}

OutputPixels pixelsOf(const Result& result) {
  OutputPixels pixels;
  if (!result.words.empty()) {
    pixels.words = &result.words;
  } else {
    pixels.bytes = &result.bytes;
  }
  return pixels;
}

std::string emptyWindowReason(RunWarning::Kind kind) {
  switch (kind) {
    case RunWarning::Kind::sppZero:
      return "spp is 0";
    case RunWarning::Kind::noSprays:
      return "the spray file holds no sprays";
    case RunWarning::Kind::ppsZero:
      return "pps is 0";
    case RunWarning::Kind::noPoints:
      return "the sprays of the spray file hold no points";
    case RunWarning::Kind::metadataNotRead:
    case RunWarning::Kind::metadataNotWritten:
      break;
  }
  return {};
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
  bool stop(RunFailure::Kind kind, std::string path = {}, std::string reason = {},
            std::string loaderMessage = {}) {
    outcome_.failure =
        RunFailure{kind, std::move(path), std::move(reason), std::move(loaderMessage)};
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
      return stop(RunFailure::Kind::sprayFile, s.sprayFileName, sprayTable_->reason(),
                  firstLine(loaderMessages.str()));
    }
    // Unsigned comparisons: a negative count from the command line is capped too.
    const auto sprayCount = static_cast<std::uint32_t>(sprayTable_->sprayCount());
    const auto pointsPerSpray = static_cast<std::uint32_t>(sprayTable_->pointsPerSpray());
    const std::uint32_t sppGiven = s.spp;
    const std::uint32_t ppsGiven = s.pps;
    if (s.spp > sprayCount)
      s.spp = sprayCount;
    if (s.pps > pointsPerSpray)
      s.pps = pointsPerSpray;
    observer_.spraysLoaded(s);
    emptyWindow_ = emptyWindow(sppGiven, ppsGiven, s);
    const bool aboutTheFile =
        emptyWindow_ == RunWarning::Kind::noSprays || emptyWindow_ == RunWarning::Kind::noPoints;
    if (emptyWindow_ && !s.emptyWindowGivesCopies) {
      return stop(RunFailure::Kind::emptyWindow, aboutTheFile ? s.sprayFileName : std::string(),
                  emptyWindowReason(*emptyWindow_));
    }

    observer_.loadingPicture();
    std::string reason;
    if (!loadPicture(s.imageFileName, picture_, reason, s.maxPixels,
                     s.threads == 0 ? availableCpus() : s.threads)) {
      return stop(RunFailure::Kind::picture, s.imageFileName, std::move(reason));
    }
    outputFormat_ = s.outputFormat.value_or(picture_.format);
    observer_.pictureLoaded(s, picture_);
    // A run takes seconds to minutes: an output that cannot be written is told
    // before any of that time is spent, in the order of the exports.
    outcome_.names = outputNames(s, outputFormat_);
    const OutputNames& names = outcome_.names;
    // So is an output format that cannot hold the picture: every output
    // would fail alike, and the first chosen is named.
    if (std::string why = outputRefusal(picture_, outputFormat_); !why.empty()) {
      for (const std::string* name : {&names.kaven, &names.ace, &names.rsr}) {
        if (!name->empty()) {
          return stop(RunFailure::Kind::outputBlocked, *name, std::move(why));
        }
      }
    }
    for (const std::string* name : {&names.kaven, &names.ace, &names.rsr}) {
      if (name->empty()) {
        continue;  // not chosen
      }
      if (std::string why = AtomicFile::probe(*name); !why.empty()) {
        return stop(RunFailure::Kind::outputBlocked, *name, std::move(why));
      }
    }
    if (emptyWindow_) {
      warn(RunWarning{*emptyWindow_, aboutTheFile ? s.sprayFileName : std::string(), {}});
    }
    // Copies carry the metadata as corrections do: they leave out the same.
    for (const std::string& line : picture_.metadata.dropped) {
      warn(RunWarning{RunWarning::Kind::metadataNotRead, s.imageFileName, line});
    }
    for (std::string& line : metadataLeftOut(picture_, outputFormat_)) {
      warn(RunWarning{RunWarning::Kind::metadataNotWritten, s.imageFileName, std::move(line)});
    }
    if (emptyWindow_) {
      return true;
    }
    sprayTable_->fitToImage(static_cast<std::int32_t>(picture_.width()),
                            static_cast<std::int32_t>(picture_.height()));
    return true;
  }

  void warn(RunWarning warning) {
    observer_.warned(warning);
    outcome_.warnings.push_back(std::move(warning));
  }

  // A window that sees nothing of any pixel corrects none, as one whose
  // sprays all miss leaves ACE and KAVEN at the input: every output is the
  // picture itself, sample for sample (a 16-bit picture in an 8-bit format
  // quantised as a 16-bit result of the same values would be). -linearize
  // changes nothing: decoding with gamma 2.2 and encoding back would move 59
  // of the 256 byte values off the picture's own. Nor does -extend, which
  // stretches a correction: stretching the picture itself would be a change
  // nobody asked for, and the outputs would no longer be the copies the
  // warning says they are. The rows are told as the filter tells them.
  bool copy() {
    const std::uint32_t rows = picture_.height();
    const bool narrow =
        picture_.bitsPerSample == 16 && outputBitsPerSample(picture_, outputFormat_) == 8;
    if (narrow) {
      auto plane = newBytePlane(picture_.width(), rows);
      if (!plane) {
        return stop(RunFailure::Kind::outOfMemory);
      }
      narrowed_ = std::move(*plane);
    }
    observer_.started(rows);
    const std::size_t rowValues = std::size_t{picture_.width()} * BytePlane::channels;
    for (std::uint32_t row = 0; row < rows; ++row) {
      if (!observer_.rowReached(row)) {
        return stop(RunFailure::Kind::stopped);
      }
      if (narrow) {
        const auto from = picture_.words.values().subspan(row * rowValues, rowValues);
        const auto to = narrowed_.values().subspan(row * rowValues, rowValues);
        for (std::size_t i = 0; i < rowValues; ++i) {
          to[i] = quantise(static_cast<double>(from[i]) / 65535.0);
        }
      }
    }
    if (narrow) {
      copies_.bytes = &narrowed_;
    } else if (picture_.bitsPerSample == 16) {
      copies_.words = &picture_.words;
    } else {
      copies_.bytes = &picture_.bytes;
    }
    return true;
  }

  bool correct() {
    if (emptyWindow_) {
      return copy();
    }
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

  // One output of the write phase.
  struct Output {
    const std::string* name = nullptr;
    Result* result = nullptr;
    std::ostringstream writerMessages;
    SaveFailure failure;
    bool written = false;
    bool done = false;          // written or failed, told to the threads under the lock
    std::exception_ptr thrown;  // what the writing threw, for the run's thread
  };

  void save(Output& output, const std::function<void()>& awaitTurn) {
    const SaveOptions options{outputFormat_, settings_.quality};
    const OutputPixels pixels = emptyWindow_ ? copies_ : pixelsOf(*output.result);
    SaveHooks hooks;
    hooks.awaitTurn = awaitTurn;
    if (!emptyWindow_) {
      // Each row is read once; a JPEG's coefficients, or a TIFF held whole,
      // grow as the rows go.
      hooks.rowsRead = [result = output.result](std::uint32_t row) {
        const auto rowsFrom = [row](auto& plane) {
          const auto values = std::as_writable_bytes(plane.values());
          const std::size_t rowBytes = values.size() / std::max(1u, plane.height());
          giveBack(values.subspan(std::size_t{row} * rowBytes));
        };
        if (!result->words.empty()) {
          rowsFrom(result->words);
        } else {
          rowsFrom(result->bytes);
        }
      };
    }
    output.written = savePicture(*output.name, picture_, pixels, options, output.writerMessages,
                                 &output.failure, hooks);
    if (!emptyWindow_) {
      *output.result = Result();  // encoded: its memory is for the outputs still being encoded
    }
  }

  void report(const Output& output, std::string& firstFailed) {
    if (output.written) {
      return;
    }
    observer_.outputFailed(*output.name, output.writerMessages.str(), output.failure);
    if (firstFailed.empty()) {
      firstFailed = *output.name;
      firstFailure_ = output.failure;
    }
  }

  // Each output is attempted whatever the one before it gave. Encoding takes
  // most of the time, so the outputs are encoded at once, each on a thread
  // of its own, while the console tells of them in their order as before:
  // each announced, then (once written) its failure, if any. Each is put in
  // place in the same order, so that two names of one file end as the last
  // output, and a device or pipe takes the outputs one after another.
  void write() {
    const OutputNames& names = outcome_.names;
    std::vector<Output> outputs(3);
    std::size_t chosen = 0;
    for (const auto& [result, name] :
         {std::pair{&corrections_.kaven, &names.kaven}, std::pair{&corrections_.ace, &names.ace},
          std::pair{&corrections_.rsr, &names.rsr}}) {
      if (!name->empty()) {  // else not chosen, so not computed at full size either
        outputs[chosen].name = name;
        outputs[chosen].result = result;
        ++chosen;
      }
    }
    outputs.resize(chosen);
    // Asked before the picture's planes go, which give its size. A JPEG's
    // coefficients take twice its result's bytes, which are given back as
    // the coefficients grow: three JPEGs at once hold at most their
    // coefficients, twice their results, where one after another they would
    // hold the results and one's coefficients. A TIFF held whole until Exiv2
    // has made its copy holds about twice its compressed size, which the
    // rows given back make up for in part: two at a time stay within what
    // the filter held. Copies of the picture are not given back, so they are
    // written one after another.
    std::size_t atOnce = chosen;
    if (emptyWindow_) {
      atOnce = outputFormat_ == PictureFormat::jpeg || encodingHoldsPicture(picture_, outputFormat_)
                   ? 1
                   : chosen;
    } else if (outputFormat_ != PictureFormat::jpeg &&
               encodingHoldsPicture(picture_, outputFormat_)) {
      atOnce = 2;
    }
    if (!emptyWindow_) {
      // Filtered: only the picture's description is written with the results.
      picture_.bytes = BytePlane();
      picture_.words = WordPlane();
    }
    std::string firstFailed;
    const std::size_t threads =
        std::min<std::size_t>(settings_.threads == 0 ? availableCpus() : settings_.threads, atOnce);
    if (threads <= 1 || !writeAtOnce(outputs, threads, firstFailed)) {
      for (Output& output : outputs) {
        observer_.writingOutput(*output.name);
        save(output, {});
        report(output, firstFailed);
      }
    }
    if (!firstFailed.empty()) {
      stop(RunFailure::Kind::writing, firstFailed, firstFailure_.reason);
      outcome_.failure->error = firstFailure_.error;
    }
  }

  // False, having done nothing, when no thread could be started.
  bool writeAtOnce(std::vector<Output>& outputs, std::size_t threads, std::string& firstFailed) {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t claimed = 0;
    const auto doneBefore = [&outputs](std::size_t index) {
      return std::all_of(outputs.begin(), outputs.begin() + static_cast<std::ptrdiff_t>(index),
                         [](const Output& o) { return o.done; });
    };
    const auto work = [&] {
      for (;;) {
        std::size_t index = 0;
        {
          const std::lock_guard lock(mutex);
          if (claimed == outputs.size()) {
            return;
          }
          index = claimed++;
        }
        Output& output = outputs[index];
        try {
          save(output, [&] {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return doneBefore(index); });
          });
        } catch (...) {
          output.thrown = std::current_exception();
        }
        {
          const std::lock_guard lock(mutex);
          output.done = true;
        }
        changed.notify_all();
      }
    };
    std::exception_ptr thrown;
    {
      std::vector<std::jthread> workers;
      workers.reserve(threads);
      for (std::size_t i = 0; i < threads; ++i) {
        try {
          workers.emplace_back(work);
        } catch (const std::system_error&) {
          break;  // those started write every output
        }
      }
      if (workers.empty()) {
        return false;
      }
      for (Output& output : outputs) {
        observer_.writingOutput(*output.name);
        {
          std::unique_lock lock(mutex);
          changed.wait(lock, [&] { return output.done; });
        }
        if (output.thrown) {
          thrown = output.thrown;
          break;
        }
        report(output, firstFailed);
      }
    }  // every worker joined: nothing is written after this
    if (thrown) {
      std::rethrow_exception(thrown);
    }
    return true;
  }

  Settings settings_;
  RunObserver& observer_;
  Engine engine_;
  std::optional<SprayTable> sprayTable_;
  Picture picture_;
  PictureFormat outputFormat_ = PictureFormat::bmp;
  Corrections corrections_;
  std::optional<RunWarning::Kind> emptyWindow_;  // set: the outputs are copies
  BytePlane narrowed_;   // the copies of a 16-bit picture in an 8-bit format
  OutputPixels copies_;  // what each output holds when they are copies
  RunOutcome outcome_;
  SaveFailure firstFailure_;  // why the first output that failed did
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
    outcome.failure = RunFailure{RunFailure::Kind::outOfMemory, {}, {}, {}};
    observer.failed(*outcome.failure);
  }
  return outcome;
}

}  // namespace kaven
