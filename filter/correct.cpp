#include "filter/correct.h"

#include <cmath>
#include <utility>

#include "filter/fast_engine.h"
#include "image/export.h"

namespace kaven {

namespace {

// The plane of a result at the requested depth, zero-filled.
bool allocate(Result& result, unsigned bits, std::uint32_t width, std::uint32_t height) {
  if (bits == 8) {
    auto plane = newBytePlane(width, height);
    result.bytes = plane ? std::move(*plane) : BytePlane();
    return plane.has_value();
  }
  if (bits == 16) {
    auto plane = newWordPlane(width, height);
    result.words = plane ? std::move(*plane) : WordPlane();
    return plane.has_value();
  }
  auto plane = newRealPlane(width, height);
  result.reals = plane ? std::move(*plane) : RealPlane();
  return plane.has_value();
}

// The doubles a caller asks for are the values the export would quantise:
// gamma-encoded with linearize.
void encode(RealPlane& values, bool linearize) {
  if (linearize) {
    for (double& v : values.values()) {
      v = std::pow(v, outputGamma);
    }
  }
}

// A finished plane of doubles turned into the result at its depth, with the
// export's rules.
bool finish(RealPlane& values, bool linearize, unsigned bits, Result& result) {
  if (bits == 8) {
    auto bytes = quantiseToBytes(values, linearize);
    result.bytes = bytes ? std::move(*bytes) : BytePlane();
    return bytes.has_value();
  }
  if (bits == 16) {
    auto words = quantiseToWords(values, linearize);
    result.words = words ? std::move(*words) : WordPlane();
    return words.has_value();
  }
  encode(values, linearize);
  result.reals = std::move(values);
  return true;
}

bool correctWithReference(const Picture& picture, const SprayTable& table,
                          const CorrectionOptions& options, FilterObserver& observer,
                          Corrections& corrections) {
  const std::uint32_t w = picture.width();
  const std::uint32_t h = picture.height();
  auto rsr = newRealPlane(w, h);
  auto ace = newRealPlane(w, h);
  auto kaven = newRealPlane(w, h);
  auto input = newRealPlane(w, h);
  if (!rsr || !ace || !kaven || !input) {
    return false;
  }
  if (picture.bitsPerSample == 16) {
    prepareInput(picture.words, *input, options.linearize);
  } else {
    prepareInput(picture.bytes, *input, options.linearize);
  }
  corrections.statistics =
      runSprayFilter(*input, table, options.filter, options.seed, *rsr, *ace, *kaven, observer);
  if (options.extend) {
    extendRange(*kaven);
  }
  const unsigned bits = options.resultBits;
  const ResultChoice& wanted = options.results;
  if ((wanted.kaven && !finish(*kaven, options.linearize, bits, corrections.kaven)) ||
      (wanted.ace && !finish(*ace, options.linearize, bits, corrections.ace)) ||
      (wanted.rsr && !finish(*rsr, options.linearize, bits, corrections.rsr))) {
    return false;
  }
  return true;
}

// Where the fast engine puts one result: quantised at the result's depth, or
// its doubles.
void route(Result& result, unsigned bits, RealPlane*& reals, BytePlane*& bytes, WordPlane*& words) {
  if (bits == 8) {
    bytes = &result.bytes;
  } else if (bits == 16) {
    words = &result.words;
  } else {
    reals = &result.reals;
  }
}

// Results that are written as they are come out of the fast engine already
// quantised as each pixel is final, so no plane of doubles is held for them;
// only a KAVEN plane that is still to be stretched stays in doubles. A result
// that was not chosen gets no plane at all: the engine leaves it out.
bool correctWithFastEngine(const Picture& picture, const SprayTable& table,
                           const CorrectionOptions& options, FilterObserver& observer,
                           Corrections& corrections, const RowStream& stream) {
  const std::uint32_t w = picture.width();
  const std::uint32_t h = picture.height();
  const unsigned bits = options.resultBits;
  const ResultChoice& wanted = options.results;
  const bool stretchKaven = wanted.kaven && options.extend;
  RealPlane kavenValues;
  if ((wanted.rsr && !allocate(corrections.rsr, bits, w, h)) ||
      (wanted.ace && !allocate(corrections.ace, bits, w, h))) {
    return false;
  }
  if (stretchKaven) {
    auto plane = newRealPlane(w, h);
    if (!plane) {
      return false;
    }
    kavenValues = std::move(*plane);
  } else if (wanted.kaven && !allocate(corrections.kaven, bits, w, h)) {
    return false;
  }
  FastOutputs outputs;
  if (wanted.rsr) {
    route(corrections.rsr, bits, outputs.rsr, outputs.rsrBytes, outputs.rsrWords);
  }
  if (wanted.ace) {
    route(corrections.ace, bits, outputs.ace, outputs.aceBytes, outputs.aceWords);
  }
  if (stretchKaven) {
    outputs.kaven = &kavenValues;
  } else if (wanted.kaven) {
    route(corrections.kaven, bits, outputs.kaven, outputs.kavenBytes, outputs.kavenWords);
  }
  outputs.topFirst = stream.topFirst;
  if (stream.begun && bits != 64) {
    ResultChoice streaming = wanted;
    streaming.kaven = wanted.kaven && !stretchKaven;
    stream.begun(streaming);
  }
  const std::optional<GlobalStatistics> statistics =
      picture.bitsPerSample == 16
          ? runFastSprayFilter(picture.words, options.linearize, table, options.filter,
                               options.seed, options.threads, outputs, observer)
          : runFastSprayFilter(picture.bytes, options.linearize, table, options.filter,
                               options.seed, options.threads, outputs, observer);
  if (!statistics) {
    return false;
  }
  corrections.statistics = *statistics;
  if (stretchKaven) {
    extendRange(kavenValues);
    if (!finish(kavenValues, options.linearize, bits, corrections.kaven)) {
      return false;
    }
  }
  if (bits == 64) {
    // The engine delivered the filter's own doubles.
    encode(corrections.rsr.reals, options.linearize);
    encode(corrections.ace.reals, options.linearize);
    if (!stretchKaven) {
      encode(corrections.kaven.reals, options.linearize);
    }
  }
  return true;
}

// Passes everything on and notes whether the filter was asked to stop.
class StopWatch : public FilterObserver {
 public:
  explicit StopWatch(FilterObserver& observer) : observer_(observer) {}
  void started(std::uint32_t rows) override { observer_.started(rows); }
  bool rowReached(std::uint32_t row) override {
    stopped_ = stopped_ || !observer_.rowReached(row);
    return !stopped_;
  }
  bool stopped() const { return stopped_; }

 private:
  FilterObserver& observer_;
  bool stopped_ = false;
};

}  // namespace

CorrectionStatus correctPicture(const Picture& picture, const SprayTable& table,
                                const CorrectionOptions& options, FilterObserver& observer,
                                Corrections& into, const RowStream& stream) {
  StopWatch watch(observer);
  const bool done = options.engine == Engine::reference
                        ? correctWithReference(picture, table, options, watch, into)
                        : correctWithFastEngine(picture, table, options, watch, into, stream);
  if (watch.stopped()) {
    return CorrectionStatus::stopped;
  }
  return done ? CorrectionStatus::done : CorrectionStatus::outOfMemory;
}

CorrectionOutcome correctPicture(const Picture& picture, const SprayTable& table,
                                 const CorrectionOptions& options, FilterObserver& observer) {
  CorrectionOutcome outcome;
  outcome.status = correctPicture(picture, table, options, observer, outcome.corrections, {});
  if (outcome.status != CorrectionStatus::done) {
    outcome.corrections = Corrections();
  }
  return outcome;
}

}  // namespace kaven
