#include "run/run.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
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

// The rows of the results that the filter has made final, counted in the
// order it takes them, for outputs encoded while it goes on.
class FinalRows : public RowGate {
 public:
  FinalRows(std::uint32_t height, bool topFirst) : height_(height), topFirst_(topFirst) {}

  bool awaitRow(std::uint32_t row) const override { return await(row); }

  // `count` rows, in the filter's order, are final.
  void reach(std::uint32_t count) {
    {
      const std::lock_guard lock(mutex_);
      count_.store(count, std::memory_order_release);
    }
    changed_.notify_all();
  }
  // Every result is final, a stretched one too.
  void complete() { settle(State::complete); }
  // No more rows will come.
  void abandon() { settle(State::abandoned); }

  // Returns once plane row `row` is final (or every row, with whole); false
  // when the filter stopped before.
  bool await(std::uint32_t row, bool whole = false) const {
    if (!whole && isFinal(row, count_.load(std::memory_order_acquire))) {
      return true;
    }
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] {
      return state_ != State::filtering ||
             (!whole && isFinal(row, count_.load(std::memory_order_relaxed)));
    });
    return state_ != State::abandoned ||
           (!whole && isFinal(row, count_.load(std::memory_order_relaxed)));
  }

 private:
  enum class State { filtering, complete, abandoned };

  bool isFinal(std::uint32_t row, std::uint32_t count) const {
    return topFirst_ ? row >= height_ - count : row < count;
  }
  void settle(State state) {
    {
      const std::lock_guard lock(mutex_);
      if (state_ == State::filtering) {
        state_ = state;
      }
    }
    changed_.notify_all();
  }

  const std::uint32_t height_;
  const bool topFirst_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::atomic<std::uint32_t> count_{0};
  State state_ = State::filtering;
};

// Passes the filter's news on, and tells the outputs being encoded of each
// row it makes final.
class RowRelay : public FilterObserver {
 public:
  RowRelay(FilterObserver& observer, FinalRows*& rows) : observer_(observer), rows_(rows) {}
  void started(std::uint32_t rows) override { observer_.started(rows); }
  // The observer hears first: a row after which it stops the run is not
  // given to the outputs, which then never complete.
  bool rowReached(std::uint32_t row) override {
    if (!observer_.rowReached(row)) {
      return false;
    }
    if (rows_ != nullptr) {
      rows_->reach(row + 1);
    }
    return true;
  }

 private:
  FilterObserver& observer_;
  FinalRows*& rows_;  // set once the outputs are being encoded
};

class Run {
 public:
  Run(Settings settings, RunObserver& observer, Engine engine)
      : settings_(std::move(settings)), observer_(observer), engine_(engine) {}
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  // A run left by an exception may have outputs waiting for rows.
  ~Run() {
    if (finalRows_) {
      finalRows_->abandon();
    }
    writing_.reset();
  }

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
    // With threads to spare, the outputs are encoded while the filter goes
    // on, each row as soon as it is final: the filter then finishes the rows
    // in the order the output format holds them. Not JPEGs: each holds its
    // coefficients (twice its result's bytes) until its last row, and three
    // of them beside the picture the filter still reads would hold more than
    // the whole filter does; once filtered, the picture goes first.
    RowStream stream;
    FinalRows* rows = nullptr;
    if (outputFormat_ != PictureFormat::jpeg && writerThreads(true) > 0) {
      const bool bitmap = outputFormat_ == PictureFormat::bmp;
      stream.topFirst = !bitmap;
      stream.begun = [this, &rows, topFirst = stream.topFirst](const ResultChoice& streaming) {
        finalRows_ = std::make_unique<FinalRows>(picture_.height(), topFirst);
        chooseOutputs(&streaming);
        if (startWriting(writerThreads(true))) {
          rows = finalRows_.get();
        } else {
          finalRows_.reset();  // written once filtered, as without threads
        }
      };
    }
    RowRelay relay(observer_, rows);
    const CorrectionStatus status =
        correctPicture(picture_, *sprayTable_, options, relay, corrections_, stream);
    if (finalRows_) {
      if (status == CorrectionStatus::done) {
        finalRows_->complete();
        // The picture is not read again (the outputs take only its
        // description and alpha): its pages go back while the last rows are
        // encoded, the planes themselves stay for the encoders to look at.
        giveBack(std::as_writable_bytes(picture_.bytes.values()));
        giveBack(std::as_writable_bytes(picture_.words.values()));
      } else {
        finalRows_->abandon();
        writing_.reset();  // each output given up, and its temporary removed
      }
    }
    switch (status) {
      case CorrectionStatus::done:
        break;
      case CorrectionStatus::outOfMemory:
        return stop(RunFailure::Kind::outOfMemory);
      case CorrectionStatus::stopped:
        return stop(RunFailure::Kind::stopped);
    }
    return true;
  }

  // One output of the write phase.
  struct Output {
    const std::string* name = nullptr;
    Result* result = nullptr;
    // Encoded while the filter goes on: row by row as each is final, or (a
    // result stretched once filtered) once every row is.
    bool byRow = false;
    bool onceFiltered = false;
    std::ostringstream writerMessages;
    SaveFailure failure;
    bool written = false;
    bool done = false;          // written or failed, told to the threads under the lock
    std::exception_ptr thrown;  // what the writing threw, for the run's thread
  };

  void save(Output& output, const std::function<void()>& awaitTurn) {
    const SaveOptions options{outputFormat_, settings_.quality};
    if (output.onceFiltered && !finalRows_->await(0, true)) {
      output.failure.reason = "the filter stopped";
      return;
    }
    OutputPixels pixels = emptyWindow_ ? copies_ : pixelsOf(*output.result);
    if (output.byRow) {
      pixels.gate = finalRows_.get();
    }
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
    // Encoded: its memory is for the outputs still being encoded. One that
    // failed while the filter went on is still being written into.
    if (!emptyWindow_ && (output.written || !output.byRow)) {
      *output.result = Result();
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

  // The outputs chosen, in the order of the exports; `streaming` names the
  // results whose rows are final as the filter goes, when they are encoded
  // meanwhile.
  void chooseOutputs(const ResultChoice* streaming) {
    const OutputNames& names = outcome_.names;
    outputs_ = std::vector<Output>(3);
    std::size_t chosen = 0;
    for (const auto& [result, name, byRow] :
         {std::tuple{&corrections_.kaven, &names.kaven, streaming && streaming->kaven},
          std::tuple{&corrections_.ace, &names.ace, streaming && streaming->ace},
          std::tuple{&corrections_.rsr, &names.rsr, streaming && streaming->rsr}}) {
      if (!name->empty()) {  // else not chosen, so not computed at full size either
        Output& output = outputs_[chosen++];
        output.name = name;
        output.result = result;
        output.byRow = byRow;
        output.onceFiltered = streaming != nullptr && !byRow;
      }
    }
    outputs_.resize(chosen);
  }

  // How many outputs are encoded at once. A JPEG's coefficients take twice
  // its result's bytes, which are given back as the coefficients grow: three
  // JPEGs at once hold at most their coefficients, twice their results, where
  // one after another they would hold the results and one's coefficients. A
  // TIFF held whole until Exiv2 has made its copy holds about twice its
  // compressed size, which the rows given back make up for in part: two at a
  // time stay within what the filter held, unless they are encoded while it
  // goes on, when the rows are given back as it makes them. Copies of the
  // picture are not given back, so they are written one after another.
  std::size_t writerThreads(bool whileFiltering) const {
    std::size_t chosen = 0;
    for (const std::string* name :
         {&outcome_.names.kaven, &outcome_.names.ace, &outcome_.names.rsr}) {
      chosen += name->empty() ? 0 : 1;
    }
    std::size_t atOnce = chosen;
    if (emptyWindow_) {
      if (whileFiltering) {
        return 0;  // nothing is filtered
      }
      atOnce = outputFormat_ == PictureFormat::jpeg || encodingHoldsPicture(picture_, outputFormat_)
                   ? 1
                   : chosen;
    } else if (!whileFiltering && outputFormat_ != PictureFormat::jpeg &&
               encodingHoldsPicture(picture_, outputFormat_)) {
      atOnce = 2;
    }
    const std::size_t threads = settings_.threads == 0 ? availableCpus() : settings_.threads;
    if (whileFiltering && (engine_ != Engine::fast || threads <= 1)) {
      return 0;  // one thread was asked for: the filter's
    }
    return std::min(threads, atOnce);
  }

  // Each output is attempted whatever the one before it gave. Encoding takes
  // most of the time, so the outputs are encoded at once, each on a thread
  // of its own (those encoded while the filter went on are so already),
  // while the console tells of them in their order as before: each
  // announced, then (once written) its failure, if any. Each is put in place
  // in the same order, so that two names of one file end as the last output,
  // and a device or pipe takes the outputs one after another.
  void write() {
    std::string firstFailed;
    if (writing_) {
      finishWriting(firstFailed);
    } else {
      chooseOutputs(nullptr);
      // Asked before the picture's planes go, which give its size.
      const std::size_t threads = writerThreads(false);
      if (!emptyWindow_) {
        // Filtered: only the picture's description is written with the results.
        picture_.bytes = BytePlane();
        picture_.words = WordPlane();
      }
      if (threads > 1 && startWriting(threads)) {
        finishWriting(firstFailed);
      } else {
        for (Output& output : outputs_) {
          observer_.writingOutput(*output.name);
          save(output, {});
          report(output, firstFailed);
        }
      }
    }
    if (!firstFailed.empty()) {
      stop(RunFailure::Kind::writing, firstFailed, firstFailure_.reason);
      outcome_.failure->error = firstFailure_.error;
    }
  }

  // The threads that encode outputs_, each taking the next output in order.
  struct Writing {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t claimed = 0;
    std::vector<std::jthread> workers;  // joined when this goes
  };

  bool doneBefore(std::size_t index) const {
    return std::all_of(outputs_.begin(), outputs_.begin() + static_cast<std::ptrdiff_t>(index),
                       [](const Output& o) { return o.done; });
  }

  void writeOutputs(Writing& w) {
    for (;;) {
      std::size_t index = 0;
      {
        const std::lock_guard lock(w.mutex);
        if (w.claimed == outputs_.size()) {
          return;
        }
        index = w.claimed++;
      }
      Output& output = outputs_[index];
      try {
        save(output, [&] {
          std::unique_lock lock(w.mutex);
          w.changed.wait(lock, [&] { return doneBefore(index); });
        });
      } catch (...) {
        output.thrown = std::current_exception();
      }
      {
        const std::lock_guard lock(w.mutex);
        output.done = true;
      }
      w.changed.notify_all();
    }
  }

  // False, having started nothing, when no thread could be started.
  bool startWriting(std::size_t threads) {
    writing_ = std::make_unique<Writing>();
    writing_->workers.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
      try {
        // Given its Writing: one that starts late may find writing_ already
        // let go while the others are joined.
        writing_->workers.emplace_back([this, &w = *writing_] { writeOutputs(w); });
      } catch (const std::system_error&) {
        break;  // those started write every output
      }
    }
    if (writing_->workers.empty()) {
      writing_.reset();
      return false;
    }
    return true;
  }

  // Tells of each output in order once the threads have written it, then
  // joins them; what a thread threw is thrown here.
  void finishWriting(std::string& firstFailed) {
    std::exception_ptr thrown;
    for (Output& output : outputs_) {
      observer_.writingOutput(*output.name);
      {
        std::unique_lock lock(writing_->mutex);
        writing_->changed.wait(lock, [&] { return output.done; });
      }
      if (output.thrown) {
        thrown = output.thrown;
        break;
      }
      report(output, firstFailed);
    }
    writing_.reset();  // every worker joined: nothing is written after this
    if (thrown) {
      std::rethrow_exception(thrown);
    }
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
  std::vector<Output> outputs_;
  std::unique_ptr<FinalRows> finalRows_;  // set while outputs are encoded as the filter goes
  std::unique_ptr<Writing> writing_;      // last: its threads go before what they use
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
