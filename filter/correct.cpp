#include "filter/correct.h"

#include <cmath>
#include <ostream>
#include <utility>

#include "filter/fast_engine.h"
#include "image/export.h"

namespace kaven {

namespace {

// The plane of a result at the requested depth, zero-filled.
bool allocate(Result& result, unsigned bits, std::uint32_t width, std::uint32_t height) {
  switch (bits) {
    case 8: {
      auto plane = newBytePlane(width, height);
      if (!plane)
        return false;
      result.bytes = std::move(*plane);
      return true;
    }
    case 16: {
      auto plane = newWordPlane(width, height);
      if (!plane)
        return false;
      result.words = std::move(*plane);
      return true;
    }
    default: {
      auto plane = newRealPlane(width, height);
      if (!plane)
        return false;
      result.reals = std::move(*plane);
      return true;
    }
  }
}

// A finished plane of doubles turned into the result at its depth, with the
// export's rules; the doubles are gamma-encoded in place with linearize.
bool finish(RealPlane& values, bool linearize, unsigned bits, Result& result) {
  if (bits == 64) {
    if (linearize) {
      for (double& v : values.values()) {
        v = std::pow(v, outputGamma);
      }
    }
    result.reals = std::move(values);
    return true;
  }
  if (!allocate(result, bits, values.width(), values.height())) {
    return false;
  }
  const std::span<const double> from = values.values();
  if (bits == 8) {
    const std::span<std::uint8_t> to = result.bytes.values();
    for (std::size_t i = 0; i < from.size(); ++i) {
      to[i] = encodeAndQuantise(from[i], linearize);
    }
  }
  return true;
}

std::optional<Corrections> correctWithReference(const Picture& picture, const SprayTable& table,
                                                const CorrectionOptions& options,
                                                FilterObserver& observer) {
  const std::uint32_t w = picture.width();
  const std::uint32_t h = picture.height();
  auto rsr = newRealPlane(w, h);
  auto ace = newRealPlane(w, h);
  auto kaven = newRealPlane(w, h);
  auto input = newRealPlane(w, h);
  if (!rsr || !ace || !kaven || !input) {
    return std::nullopt;
  }
  prepareInput(picture.bytes, *input, options.linearize);
  Corrections corrections;
  corrections.statistics =
      runSprayFilter(*input, table, options.filter, options.seed, *rsr, *ace, *kaven, observer);
  if (options.extend) {
    extendRange(*kaven);
  }
  if (!finish(*kaven, options.linearize, options.resultBits, corrections.kaven) ||
      !finish(*ace, options.linearize, options.resultBits, corrections.ace) ||
      !finish(*rsr, options.linearize, options.resultBits, corrections.rsr)) {
    return std::nullopt;
  }
  return corrections;
}

// Results that are written as they are come out of the fast engine already
// quantised as each pixel is final, so no plane of doubles is held for them;
// only a KAVEN plane that is still to be stretched stays in doubles.
std::optional<Corrections> correctWithFastEngine(const Picture& picture, const SprayTable& table,
                                                 const CorrectionOptions& options,
                                                 FilterObserver& observer) {
  const std::uint32_t w = picture.width();
  const std::uint32_t h = picture.height();
  const unsigned bits = options.resultBits;
  Corrections corrections;
  RealPlane kavenValues;
  if (!allocate(corrections.rsr, bits, w, h) || !allocate(corrections.ace, bits, w, h)) {
    return std::nullopt;
  }
  if (options.extend) {
    auto plane = newRealPlane(w, h);
    if (!plane) {
      return std::nullopt;
    }
    kavenValues = std::move(*plane);
  } else if (!allocate(corrections.kaven, bits, w, h)) {
    return std::nullopt;
  }
  FastOutputs outputs;
  const auto route = [&](Result& result, RealPlane*& reals, BytePlane*& bytes) {
    if (bits == 8) {
      bytes = &result.bytes;
    } else {
      reals = &result.reals;
    }
  };
  route(corrections.rsr, outputs.rsr, outputs.rsrBytes);
  route(corrections.ace, outputs.ace, outputs.aceBytes);
  if (options.extend) {
    outputs.kaven = &kavenValues;
  } else {
    route(corrections.kaven, outputs.kaven, outputs.kavenBytes);
  }
  const std::optional<GlobalStatistics> statistics =
      runFastSprayFilter(picture.bytes, options.linearize, table, options.filter, options.seed,
                         options.threads, outputs, observer);
  if (!statistics) {
    return std::nullopt;
  }
  corrections.statistics = *statistics;
  if (options.extend) {
    extendRange(kavenValues);
    if (!finish(kavenValues, options.linearize, bits, corrections.kaven)) {
      return std::nullopt;
    }
  }
  if (bits == 64 && options.linearize) {
    // The fast engine delivered the raw doubles; encode them as the export would.
    for (Result* result : {&corrections.rsr, &corrections.ace}) {
      for (double& v : result->reals.values()) {
        v = std::pow(v, outputGamma);
      }
    }
    if (!options.extend) {
      for (double& v : corrections.kaven.reals.values()) {
        v = std::pow(v, outputGamma);
      }
    }
  }
  return corrections;
}

}  // namespace

namespace {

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

CorrectionOutcome correctPicture(const Picture& picture, const SprayTable& table,
                                 const CorrectionOptions& options, FilterObserver& observer) {
  StopWatch watch(observer);
  std::optional<Corrections> corrections =
      options.engine == Engine::reference ? correctWithReference(picture, table, options, watch)
                                          : correctWithFastEngine(picture, table, options, watch);
  CorrectionOutcome outcome;
  if (watch.stopped()) {
    outcome.status = CorrectionStatus::stopped;
  } else if (!corrections) {
    outcome.status = CorrectionStatus::outOfMemory;
  } else {
    outcome.corrections = std::move(*corrections);
  }
  return outcome;
}

}  // namespace kaven
