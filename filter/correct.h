// The whole correction of one picture: from its planes and a fitted spray
// table to the three results, in the form they are written in. Every front
// end (the command line, the library) runs this one function.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>

#include "filter/progress.h"
#include "filter/reference_engine.h"
#include "image/picture.h"
#include "image/planes.h"
#include "spray/spray_table.h"

namespace kaven {

// Which filter engine computes the results. Both give the same bytes; the
// reference engine is the plain reading of the algorithm the fast one is
// checked against.
enum class Engine { reference, fast };

// The results a correction delivers. Every pixel's KAVEN value needs its ACE
// and RSR values, so the filter computes all three whatever is chosen; those
// not chosen are never held at full size.
struct ResultChoice {
  bool kaven = true;
  bool ace = true;
  bool rsr = true;

  bool any() const { return kaven || ace || rsr; }
};

struct CorrectionOptions {
  FilterSettings filter;  // spp and pps already capped to the table
  bool linearize = false;
  bool extend = false;
  std::uint32_t seed = 0;
  std::uint32_t threads = 0;  // 0: one per CPU this process may use
  // 8 or 16: quantised as the export writes them, gamma-encoded first with
  // linearize; 64: the doubles themselves, gamma-encoded with linearize as
  // the export would before quantising.
  unsigned resultBits = 8;
  Engine engine = Engine::fast;
  ResultChoice results;
};

// One result: the plane of its depth is filled, the others are empty (all of
// them for a result that was not chosen).
struct Result {
  BytePlane bytes;
  WordPlane words;
  RealPlane reals;
};

struct Corrections {
  Result kaven;
  Result ace;
  Result rsr;
  GlobalStatistics statistics;
};

enum class CorrectionStatus { done, outOfMemory, stopped };

struct CorrectionOutcome {
  CorrectionStatus status = CorrectionStatus::done;
  Corrections corrections;  // complete only when done
};

// Filters picture (its bytes or words) with table, fitted to its size,
// telling observer of the start and of every row; stopped when the observer
// asked the filter to stop, and then the results are to be discarded.
CorrectionOutcome correctPicture(const Picture& picture, const SprayTable& table,
                                 const CorrectionOptions& options, FilterObserver& observer);

// For a caller that writes the results while the rest are being computed.
struct RowStream {
  // Rows are finished from the picture's top (the planes' last row) down, the
  // order of PNG, JPEG and TIFF files, rather than from the planes' first row
  // up, a BMP's order.
  bool topFirst = false;
  // Called, on the correcting thread, once the planes of the results are in
  // place and before the first row is filtered, when rows become final as the
  // filter goes (the fast engine, quantising each row as it is done):
  // `streaming` names the results that do (not a KAVEN result that is still
  // to be stretched). From then on each FilterObserver::rowReached(k) says
  // that k + 1 rows, in the order asked for, are final in their planes, which
  // stay where they are. Not called otherwise: the results are final when the
  // correction returns.
  std::function<void(const ResultChoice& streaming)> begun;
};

// The same, into results the caller holds (complete only when done).
CorrectionStatus correctPicture(const Picture& picture, const SprayTable& table,
                                const CorrectionOptions& options, FilterObserver& observer,
                                Corrections& into, const RowStream& stream);

}  // namespace kaven
