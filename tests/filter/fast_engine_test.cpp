// The fast engine against the reference engine, bit for bit: random images and
// spray tables of every awkward size, every option, every kernel build, offset
// layout and thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "filter/cpus.h"
#include "filter/detail/fast_engine_detail.h"
#include "filter/fast_engine.h"
#include "filter/reference_engine.h"
#include "image/export.h"
#include "image/planes.h"
#include "spray/spray_table.h"
#include "support/files.h"

namespace kaven {
namespace {

bool sameBits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Bit for bit, except that any NaN equals any NaN: which operand's NaN an
// operation passes on (its sign) is the processor's and the compiler's choice,
// and the results treat every NaN alike (the export writes it as 0).
bool sameResult(double a, double b) {
  return sameBits(a, b) || (std::isnan(a) && std::isnan(b));
}

bool samePlanes(const RealPlane& a, const RealPlane& b) {
  if (a.width() != b.width() || a.height() != b.height()) {
    return false;
  }
  for (std::size_t i = 0; i < a.values().size(); ++i) {
    if (!sameResult(a.values()[i], b.values()[i])) {
      ADD_FAILURE() << "first difference at value " << i << ": " << std::hexfloat << a.values()[i]
                    << " against " << b.values()[i];
      return false;
    }
  }
  return true;
}

bool sameStatistics(const GlobalStatistics& a, const GlobalStatistics& b) {
  for (std::size_t c = 0; c < 3; ++c) {
    if (!sameResult(a.globalSd[c], b.globalSd[c])) {
      return false;
    }
  }
  return sameResult(a.maxGlobalSd, b.maxGlobalSd) && sameResult(a.minGlobalSd, b.minGlobalSd) &&
         sameResult(a.deviationRatio, b.deviationRatio);
}

template <typename Samples>
bool sameSamples(const Samples& a, const Samples& b) {
  return a.width() == b.width() && a.height() == b.height() &&
         (a.values().empty() ||
          std::memcmp(a.values().data(), b.values().data(), a.values().size_bytes()) == 0);
}

struct Case {
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  std::int32_t sprayCount = 1;
  std::int32_t pointsPerSpray = 1;
  std::uint32_t spp = 1;
  std::uint32_t pps = 1;
  std::int32_t slope = 64;
  double threshold = 0.0078125;
  bool regulator = true;
  bool linearize = false;
  std::uint32_t seed = 1;
  std::uint32_t imageSeed = 1;
  std::string describe() const {
    std::ostringstream s;
    s << width << "x" << height << " sprays " << sprayCount << "x" << pointsPerSpray << " spp "
      << spp << " pps " << pps << " slope " << slope << " threshold " << threshold << " regulator "
      << regulator << " linearize " << linearize << " seed " << seed << " image " << imageSeed;
    return s.str();
  }
};

// Random samples (bytes, or 16-bit words) with black patches (where a spray
// sees only black) and, now and then, an image that is uniform or black all over.
template <typename Samples = BytePlane>
Samples randomImage(std::uint32_t width, std::uint32_t height, std::mt19937& rng) {
  using Sample = std::remove_cvref_t<decltype(std::declval<Samples&>()(0, 0, 0))>;
  Samples image = Samples::create(width, height).value();
  std::uniform_int_distribution<int> byte(0, std::numeric_limits<Sample>::max());
  const int kind = std::uniform_int_distribution<int>(0, 9)(rng);
  const auto uniform = static_cast<Sample>(byte(rng));
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const bool blackPatch = kind >= 4 && x < width / 2 + 1 && y < height / 2 + 1;
      for (std::size_t c = 0; c < 3; ++c) {
        auto v = static_cast<Sample>(byte(rng));
        if (kind == 0) {
          v = uniform;
        } else if (kind == 1) {
          v = 0;
        } else if (blackPatch && (kind >= 7 || c == static_cast<std::size_t>(kind - 4))) {
          v = 0;
        }
        image(x, y, c) = v;
      }
    }
  }
  return image;
}

// Offsets as a fitted table holds them, whole numbers mostly inside a reach
// around the image, with fractions (truncated toward zero) and values that
// never hit: beyond 32 bits, infinite, NaN.
SprayTable randomTable(const Case& k, std::mt19937& rng) {
  const double reach = 1.5 * std::max(k.width, k.height) + 1;
  std::uniform_real_distribution<double> offset(-reach, reach);
  std::uniform_int_distribution<int> special(0, 99);
  std::vector<SprayPoint> points;
  for (std::int64_t i = 0; i < std::int64_t{k.sprayCount} * k.pointsPerSpray; ++i) {
    SprayPoint p{std::floor(offset(rng)), std::floor(offset(rng))};
    switch (special(rng)) {
      case 0:
        p = {0.0, 0.0};
        break;
      case 1:
        p.x = offset(rng);
        break;
      case 2:
        p.y = -0.75;
        break;
      case 3:
        p.x = 3e9;
        break;
      case 4:
        p.y = -2147483648.0;
        break;
      case 5:
        p.x = std::numeric_limits<double>::infinity();
        break;
      case 6:
        p.y = std::numeric_limits<double>::quiet_NaN();
        break;
      case 7:
        p.x = 2147483647.0;
        break;
      case 8:
        p.x = -2147483649.5;
        break;
      default:
        break;
    }
    points.push_back(p);
  }
  return SprayTable(k.sprayCount, k.pointsPerSpray, std::move(points));
}

std::vector<Case> randomCases() {
  std::vector<Case> cases;
  std::mt19937 rng(20240611);
  const std::uint32_t sizes[][2] = {{1, 1}, {1, 5}, {5, 1},  {2, 3},  {3, 2},  {4, 4},
                                    {5, 5}, {2, 5}, {17, 9}, {9, 17}, {40, 31}};
  const std::int32_t slopes[] = {1, 64, 128, 7, 100};
  int n = 0;
  for (const auto& size : sizes) {
    for (int repeat = 0; repeat < 6; ++repeat, ++n) {
      Case k;
      k.width = size[0];
      k.height = size[1];
      const bool big = k.width * k.height > 100;
      k.sprayCount = std::uniform_int_distribution<std::int32_t>(1, big ? 12 : 30)(rng);
      k.pointsPerSpray = std::uniform_int_distribution<std::int32_t>(1, big ? 40 : 70)(rng);
      // spp and pps from 0 up to their caps, the caps themselves included.
      switch (repeat % 3) {
        case 0:
          k.spp = static_cast<std::uint32_t>(k.sprayCount);
          break;
        case 1:
          k.spp = static_cast<std::uint32_t>(k.sprayCount - 1);
          break;
        default:
          k.spp = std::uniform_int_distribution<std::uint32_t>(
              0, static_cast<std::uint32_t>(k.sprayCount))(rng);
      }
      k.pps = repeat % 2 == 0 ? static_cast<std::uint32_t>(k.pointsPerSpray)
                              : std::uniform_int_distribution<std::uint32_t>(
                                    0, static_cast<std::uint32_t>(k.pointsPerSpray))(rng);
      if (n % 17 == 5) {
        k.pps = 0;
      }
      if (n % 19 == 7) {
        k.spp = 0;
      }
      k.slope = slopes[n % 5];
      k.threshold = 1.0 / (static_cast<double>(k.slope) + static_cast<double>(k.slope));
      if (n % 13 == 3) {
        k.threshold = 0.1;  // not the slope's own: the saturation needs its three pieces
      }
      k.regulator = (n / 2) % 2 == 0;
      k.linearize = n % 2 == 0;
      k.seed = static_cast<std::uint32_t>(rng());
      k.imageSeed = static_cast<std::uint32_t>(rng());
      cases.push_back(k);
    }
  }
  return cases;
}

struct ReferenceResult {
  RealPlane rsr, ace, kaven;
  GlobalStatistics stats;
  std::string progress;
};

template <typename Samples>
ReferenceResult runReference(const Samples& image, bool linearize, const SprayTable& table,
                             const FilterSettings& settings, std::uint32_t seed) {
  const std::uint32_t w = image.width();
  const std::uint32_t h = image.height();
  RealPlane input = RealPlane::create(w, h).value();
  prepareInput(image, input, linearize);
  ReferenceResult r{RealPlane::create(w, h).value(),
                    RealPlane::create(w, h).value(),
                    RealPlane::create(w, h).value(),
                    {},
                    {}};
  std::ostringstream progress;
  r.stats = runSprayFilter(input, table, settings, seed, r.rsr, r.ace, r.kaven, progress);
  r.progress = progress.str();
  return r;
}

std::vector<detail::SimdPath> availablePaths() {
  std::vector<detail::SimdPath> paths{detail::SimdPath::portable};
  if (detail::avx2Available()) {
    paths.push_back(detail::SimdPath::avx2);
  }
  return paths;
}

const char* pathName(detail::SimdPath path) {
  return path == detail::SimdPath::avx2 ? "avx2" : "portable";
}

BytePlane quantised(const RealPlane& plane, bool linearize) {
  BytePlane bytes = BytePlane::create(plane.width(), plane.height()).value();
  for (std::size_t i = 0; i < plane.values().size(); ++i) {
    bytes.values()[i] = encodeAndQuantise(plane.values()[i], linearize);
  }
  return bytes;
}

WordPlane quantisedWords(const RealPlane& plane, bool linearize) {
  WordPlane words = WordPlane::create(plane.width(), plane.height()).value();
  for (std::size_t i = 0; i < plane.values().size(); ++i) {
    words.values()[i] = encodeAndQuantiseWord(plane.values()[i], linearize);
  }
  return words;
}

// Runs every kernel build, offset layout and thread count on one case and
// holds each to the reference, with results at both depths from either input.
template <typename Samples>
void expectSameAsReference(const Samples& image, bool linearize, const SprayTable& table,
                           const FilterSettings& settings, std::uint32_t seed) {
  const ReferenceResult expected = runReference(image, linearize, table, settings, seed);
  const BytePlane rsrBytes = quantised(expected.rsr, linearize);
  const BytePlane aceBytes = quantised(expected.ace, linearize);
  const BytePlane kavenBytes = quantised(expected.kaven, linearize);
  const WordPlane rsrWords = quantisedWords(expected.rsr, linearize);
  const WordPlane aceWords = quantisedWords(expected.ace, linearize);
  const WordPlane kavenWords = quantisedWords(expected.kaven, linearize);
  const std::uint32_t w = image.width();
  const std::uint32_t h = image.height();
  // Words in every form that can read them; bytes in their one.
  std::vector<std::optional<detail::SampleForm>> forms{std::nullopt};
  if (std::is_same_v<Samples, WordPlane>) {
    forms = {detail::SampleForm::wordTable, detail::SampleForm::preparedDoubles};
    if (!linearize) {
      forms.push_back(detail::SampleForm::wordQuotient);
    }
  }
  for (const std::optional<detail::SampleForm> form : forms) {
    for (const detail::SimdPath path : availablePaths()) {
      for (const bool wide : {false, true}) {
        for (const std::uint32_t threads : {1u, 2u, 7u}) {
          SCOPED_TRACE(std::string(pathName(path)) + (wide ? " wide" : " narrow") + " threads " +
                       std::to_string(threads) + ", word form " +
                       std::to_string(form ? static_cast<int>(*form) : -1));
          RealPlane rsr = RealPlane::create(w, h).value();
          RealPlane ace = RealPlane::create(w, h).value();
          RealPlane kaven = RealPlane::create(w, h).value();
          BytePlane rsrB = BytePlane::create(w, h).value();
          BytePlane aceB = BytePlane::create(w, h).value();
          BytePlane kavenB = BytePlane::create(w, h).value();
          WordPlane rsrW = WordPlane::create(w, h).value();
          WordPlane aceW = WordPlane::create(w, h).value();
          WordPlane kavenW = WordPlane::create(w, h).value();
          std::ostringstream progress;
          const std::optional<GlobalStatistics> stats = detail::runFastSprayFilter(
              image, linearize, table, settings, seed, threads,
              FastOutputs{&rsr, &ace, &kaven, &rsrB, &aceB, &kavenB, &rsrW, &aceW, &kavenW},
              progress, detail::KernelChoice{path, wide, form});
          ASSERT_TRUE(stats.has_value());
          EXPECT_TRUE(sameStatistics(*stats, expected.stats));
          EXPECT_TRUE(samePlanes(rsr, expected.rsr));
          EXPECT_TRUE(samePlanes(ace, expected.ace));
          EXPECT_TRUE(samePlanes(kaven, expected.kaven));
          EXPECT_TRUE(sameSamples(rsrB, rsrBytes));
          EXPECT_TRUE(sameSamples(aceB, aceBytes));
          EXPECT_TRUE(sameSamples(kavenB, kavenBytes));
          EXPECT_TRUE(sameSamples(rsrW, rsrWords));
          EXPECT_TRUE(sameSamples(aceW, aceWords));
          EXPECT_TRUE(sameSamples(kavenW, kavenWords));
          EXPECT_EQ(progress.str(), expected.progress);
        }
      }
    }
  }
}

TEST(FastEngine, MatchesTheReferenceOnRandomImagesAndTables) {
  for (const Case& k : randomCases()) {
    SCOPED_TRACE(k.describe());
    std::mt19937 rng(k.imageSeed);
    const BytePlane image = randomImage(k.width, k.height, rng);
    const SprayTable table = randomTable(k, rng);
    ASSERT_TRUE(table.isLoaded());
    expectSameAsReference(image, k.linearize, table,
                          FilterSettings{k.slope, k.threshold, k.spp, k.pps, k.regulator}, k.seed);
  }
}

// 16-bit images: the same random cases with words for bytes, every kernel
// build, layout, thread count and way of reading words, linearised and not;
// then as a 16-bit run asks, for 16-bit results only, each build reading the
// words its own way.
TEST(FastEngine, MatchesTheReferenceOnRandom16BitImagesAndTables) {
  for (const Case& k : randomCases()) {
    SCOPED_TRACE(k.describe());
    std::mt19937 rng(k.imageSeed);
    const WordPlane image = randomImage<WordPlane>(k.width, k.height, rng);
    const SprayTable table = randomTable(k, rng);
    ASSERT_TRUE(table.isLoaded());
    const FilterSettings settings{k.slope, k.threshold, k.spp, k.pps, k.regulator};
    expectSameAsReference(image, k.linearize, table, settings, k.seed);

    const ReferenceResult expected = runReference(image, k.linearize, table, settings, k.seed);
    for (const detail::SimdPath path : availablePaths()) {
      SCOPED_TRACE(pathName(path));
      WordPlane rsr = WordPlane::create(k.width, k.height).value();
      WordPlane ace = WordPlane::create(k.width, k.height).value();
      WordPlane kaven = WordPlane::create(k.width, k.height).value();
      FastOutputs outputs;
      outputs.rsrWords = &rsr;
      outputs.aceWords = &ace;
      outputs.kavenWords = &kaven;
      std::ostringstream progress;
      ASSERT_TRUE(detail::runFastSprayFilter(image, k.linearize, table, settings, k.seed, 3,
                                             outputs, progress,
                                             detail::KernelChoice{path, false, std::nullopt})
                      .has_value());
      EXPECT_TRUE(sameSamples(rsr, quantisedWords(expected.rsr, k.linearize)));
      EXPECT_TRUE(sameSamples(ace, quantisedWords(expected.ace, k.linearize)));
      EXPECT_TRUE(sameSamples(kaven, quantisedWords(expected.kaven, k.linearize)));
    }
  }
}

// Every 16-bit value in every channel (each channel in its own order), with
// sprays that mostly stay inside the image.
TEST(FastEngine, MatchesTheReferenceForEveryWordValue) {
  WordPlane image = WordPlane::create(256, 256).value();
  for (std::uint32_t y = 0; y < 256; ++y) {
    for (std::uint32_t x = 0; x < 256; ++x) {
      const std::uint32_t w = y * 256 + x;
      image(x, y, 0) = static_cast<std::uint16_t>(w);
      image(x, y, 1) = static_cast<std::uint16_t>(65535 - w);
      image(x, y, 2) = static_cast<std::uint16_t>(w * 40503u % 65536u);
    }
  }
  std::mt19937 rng(8);
  std::uniform_int_distribution<int> near(-4, 4);
  std::vector<SprayPoint> points;
  for (int i = 0; i < 5 * 6; ++i) {
    points.push_back({static_cast<double>(near(rng)), static_cast<double>(near(rng))});
  }
  const SprayTable table(5, 6, std::move(points));
  for (const bool linearize : {false, true}) {
    for (const bool regulator : {true, false}) {
      SCOPED_TRACE(std::string("linearize ") + (linearize ? "on" : "off") + ", regulator " +
                   (regulator ? "on" : "off"));
      expectSameAsReference(image, linearize, table, FilterSettings{64, 0.0078125, 2, 6, regulator},
                            21);
    }
  }
}

// Few points per spray reaching far beyond the image, over black areas: many
// sprays hit nothing (left out of ACE and KAVEN), whole windows hit nothing
// (the input value), and sprays that see only black give RSR 0.
TEST(FastEngine, MatchesTheReferenceWhereSpraysMissAndSeeOnlyBlack) {
  std::mt19937 rng(424242);
  const std::uint32_t sizes[][2] = {{1, 1}, {3, 2}, {2, 7}, {7, 5}, {17, 9}, {40, 31}};
  int n = 0;
  for (const auto& size : sizes) {
    for (const std::uint32_t pps : {1u, 2u, 3u}) {
      for (const double reachFactor : {1.0, 4.0}) {
        ++n;
        Case k;
        k.width = size[0];
        k.height = size[1];
        k.sprayCount = std::uniform_int_distribution<std::int32_t>(1, 25)(rng);
        k.pointsPerSpray = static_cast<std::int32_t>(pps) + n % 2;
        k.spp = std::uniform_int_distribution<std::uint32_t>(
            1, static_cast<std::uint32_t>(k.sprayCount))(rng);
        k.pps = pps;
        k.regulator = n % 3 != 0;
        k.linearize = n % 2 == 0;
        k.seed = static_cast<std::uint32_t>(rng());
        SCOPED_TRACE(k.describe() + " reach x" + std::to_string(reachFactor));

        // Black over a corner in every channel, and over the left half in one.
        BytePlane image = BytePlane::create(k.width, k.height).value();
        std::uniform_int_distribution<int> byte(0, 255);
        const std::size_t blackChannel = static_cast<std::size_t>(n % 3);
        for (std::uint32_t y = 0; y < k.height; ++y) {
          for (std::uint32_t x = 0; x < k.width; ++x) {
            for (std::size_t c = 0; c < 3; ++c) {
              const bool black =
                  (x <= k.width / 3 && y <= k.height / 3) || (c == blackChannel && 2 * x < k.width);
              image(x, y, c) = black ? 0 : static_cast<std::uint8_t>(byte(rng));
            }
          }
        }
        const double reach = reachFactor * std::max(k.width, k.height);
        std::uniform_real_distribution<double> offset(-reach, reach);
        std::vector<SprayPoint> points;
        for (std::int64_t i = 0; i < std::int64_t{k.sprayCount} * k.pointsPerSpray; ++i) {
          points.push_back({std::floor(offset(rng)), std::floor(offset(rng))});
        }
        const SprayTable table(k.sprayCount, k.pointsPerSpray, std::move(points));
        expectSameAsReference(image, k.linearize, table,
                              FilterSettings{k.slope, k.threshold, k.spp, k.pps, k.regulator},
                              k.seed);
      }
    }
  }
}

// Rows wider than 64 pixels whose windows are spread over a large table: most
// sprays of a row are held by no window or by one pixel, which the kernel
// visits from its window-ordered list rather than its bit set; the denser
// cases mix both ways within a row.
TEST(FastEngine, MatchesTheReferenceWithWindowsSpreadOverALargeTable) {
  struct Spread {
    std::uint32_t width, height;
    std::int32_t sprayCount, pointsPerSpray;
    std::uint32_t spp, pps;
  };
  const Spread spreads[] = {{200, 3, 5000, 3, 2, 3},
                            {300, 2, 300, 4, 3, 4},
                            {130, 4, 100000, 1, 1, 1},
                            {65, 5, 2000, 2, 40, 2}};
  std::mt19937 rng(5150);
  int n = 0;
  for (const Spread& spread : spreads) {
    ++n;
    Case k;
    k.width = spread.width;
    k.height = spread.height;
    k.sprayCount = spread.sprayCount;
    k.pointsPerSpray = spread.pointsPerSpray;
    k.spp = spread.spp;
    k.pps = spread.pps;
    k.regulator = n % 2 == 0;
    k.linearize = n % 3 == 0;
    k.seed = static_cast<std::uint32_t>(rng());
    SCOPED_TRACE(k.describe());
    const BytePlane image = randomImage(k.width, k.height, rng);
    const SprayTable table = randomTable(k, rng);
    expectSameAsReference(image, k.linearize, table,
                          FilterSettings{k.slope, k.threshold, k.spp, k.pps, k.regulator}, k.seed);
  }
}

// Two billion sprays of no points: a small file whose cost must follow the
// points and the windows, not the spray count. Loading, fitting and filtering
// give every pixel a window without hits: ACE and KAVEN the input, RSR 1 (0
// where the input is 0).
TEST(FastEngine, ATableOfTwoBillionEmptySpraysFiltersLikeAnyWindowWithoutHits) {
  const test::TempDir dir;
  std::ostringstream messages;
  SprayTable table(dir.write("s.txt", "2000000000 0"), messages);
  ASSERT_TRUE(table.isLoaded()) << messages.str();
  EXPECT_EQ(table.sprayCount(), 2000000000);
  EXPECT_EQ(table.pointsPerSpray(), 0);
  std::mt19937 rng(77);
  const BytePlane image = randomImage(5, 3, rng);
  table.fitToImage(5, 3);
  for (const bool linearize : {false, true}) {
    SCOPED_TRACE(linearize);
    const FilterSettings settings{64, 0.0078125, 20, 0, true};
    expectSameAsReference(image, linearize, table, settings, 3);
    RealPlane rsr = RealPlane::create(5, 3).value();
    RealPlane ace = RealPlane::create(5, 3).value();
    RealPlane kaven = RealPlane::create(5, 3).value();
    std::ostringstream progress;
    ASSERT_TRUE(runFastSprayFilter(image, linearize, table, settings, 3, 0,
                                   FastOutputs{&rsr, &ace, &kaven}, progress)
                    .has_value());
    RealPlane input = RealPlane::create(5, 3).value();
    prepareInput(image, input, linearize);
    for (std::size_t i = 0; i < input.values().size(); ++i) {
      const double p = input.values()[i];
      EXPECT_TRUE(sameBits(ace.values()[i], p)) << i;
      EXPECT_TRUE(sameBits(kaven.values()[i], p)) << i;
      EXPECT_TRUE(sameBits(rsr.values()[i], p == 0.0 ? 0.0 : 1.0)) << i;
    }
  }
}

// Every byte value in every channel through the kernel's own conversion, and
// sprays that mostly stay inside the image, so whole sprays take the path
// without bounds tests.
TEST(FastEngine, MatchesTheReferenceForEveryByteValueAndInteriorSprays) {
  BytePlane image = BytePlane::create(32, 16).value();
  for (std::uint32_t y = 0; y < 16; ++y) {
    for (std::uint32_t x = 0; x < 32; ++x) {
      const std::uint32_t b = (y * 32 + x) % 256;
      image(x, y, 0) = static_cast<std::uint8_t>(b);
      image(x, y, 1) = static_cast<std::uint8_t>(255 - b);
      image(x, y, 2) = static_cast<std::uint8_t>(b * 7 % 256);
    }
  }
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> near(-3, 3);
  std::vector<SprayPoint> points;
  for (int i = 0; i < 10 * 24; ++i) {
    points.push_back({static_cast<double>(near(rng)), static_cast<double>(near(rng))});
  }
  const SprayTable table(10, 24, std::move(points));
  for (const bool linearize : {false, true}) {
    for (const bool regulator : {true, false}) {
      SCOPED_TRACE(std::string("linearize ") + (linearize ? "on" : "off") + ", regulator " +
                   (regulator ? "on" : "off"));
      expectSameAsReference(image, linearize, table,
                            FilterSettings{64, 0.0078125, 6, 24, regulator}, 99);
    }
  }
}

// Heights around the tenths of the progress line, and widths of 0, which mark
// every row and filter nothing.
TEST(FastEngine, PrintsTheReferenceProgressLine) {
  const SprayTable table(2, 1, {{0.0, 1.0}, {1.0, 0.0}});
  for (const std::uint32_t height : {0u, 1u, 9u, 10u, 25u, 105u}) {
    for (const std::uint32_t width : {0u, 2u}) {
      SCOPED_TRACE("height " + std::to_string(height) + ", width " + std::to_string(width));
      std::mt19937 rng(height * 3 + width);
      const BytePlane image = randomImage(width, height, rng);
      expectSameAsReference(image, false, table, FilterSettings{64, 0.0078125, 1, 1, true}, 5);
    }
  }
}

// The kernel's two-product form of w / 65535, for every word: one product by
// the double nearest 1 / 65535 is wrong for 88 of them.
TEST(FastEngine, WordQuotientIsTheDivisionForEveryWord) {
  int nearestReciprocalWrong = 0;
  for (std::uint32_t w = 0; w < 65536; ++w) {
    const double quotient = static_cast<double>(w) / 65535.0;
    ASSERT_TRUE(sameBits(detail::wordQuotient(static_cast<std::uint16_t>(w)), quotient))
        << "word " << w;
    nearestReciprocalWrong += !sameBits(static_cast<double>(w) * (1.0 / 65535.0), quotient);
  }
  EXPECT_EQ(nearestReciprocalWrong, 88);
}

TEST(FastEngine, WordsBecomeTheInputPreparationsDoubles) {
  WordPlane words = WordPlane::create(256, 256).value();
  for (std::uint32_t w = 0; w < 65536; ++w) {
    for (std::size_t c = 0; c < 3; ++c) {
      words(w % 256, w / 256, c) = static_cast<std::uint16_t>(w);
    }
  }
  for (const bool linearize : {false, true}) {
    RealPlane prepared = RealPlane::create(256, 256).value();
    prepareInput(words, prepared, linearize);
    const std::vector<double> values = detail::wordValueTable(linearize);
    ASSERT_EQ(values.size(), 65536u);
    for (std::uint32_t w = 0; w < 65536; ++w) {
      ASSERT_TRUE(sameBits(values[w], prepared(w % 256, w / 256, 0))) << "word " << w;
    }
  }
}

TEST(FastEngine, BytesBecomeTheInputPreparationsDoubles) {
  BytePlane bytes = BytePlane::create(256, 1).value();
  for (std::uint32_t b = 0; b < 256; ++b) {
    bytes(b, 0, 0) = bytes(b, 0, 1) = bytes(b, 0, 2) = static_cast<std::uint8_t>(b);
  }
  for (const bool linearize : {false, true}) {
    RealPlane prepared = RealPlane::create(256, 1).value();
    prepareInput(bytes, prepared, linearize);
    const std::array<double, 256> values = detail::inputValueTable(linearize);
    for (std::uint32_t b = 0; b < 256; ++b) {
      EXPECT_TRUE(sameBits(values[b], prepared(b, 0, 0))) << "byte " << b;
    }
  }
}

// The clamped line min(max(slope x d + 0.5, 0), 1) replaces the three-piece
// saturation only where they agree on every pair of input values; they do for
// every slope with its own threshold, linearised or not.
TEST(FastEngine, SaturationFormsAgreeForEverySlopeOnInputValues) {
  for (const bool linearize : {false, true}) {
    const std::array<double, 256> values = detail::inputValueTable(linearize);
    for (std::int32_t slope = 1; slope <= 128; ++slope) {
      const double threshold = 1.0 / (static_cast<double>(slope) + static_cast<double>(slope));
      EXPECT_TRUE(detail::saturationFormsAgree(values, slope, threshold))
          << "slope " << slope << (linearize ? " linearised" : "");
    }
  }
}

// The same for the 65,536 word values, decided per run without trying every
// pair; held below to the exhaustive answer wherever that can be had.
TEST(FastEngine, SaturationFormsAgreeForEverySlopeOnWordValues) {
  for (const bool linearize : {false, true}) {
    const std::vector<double> values = detail::wordValueTable(linearize);
    for (std::int32_t slope = 1; slope <= 128; ++slope) {
      const double threshold = 1.0 / (static_cast<double>(slope) + static_cast<double>(slope));
      EXPECT_TRUE(detail::saturationFormsAgreeOnValues(values, slope, threshold))
          << "slope " << slope << (linearize ? " linearised" : "");
    }
  }
}

bool formsAgreeOnEveryPair(const std::vector<double>& values, std::int32_t slope,
                           double threshold) {
  for (const double p : values) {
    for (const double q : values) {
      const double d = p - q;
      if (!sameBits(detail::saturationMinMax(d, static_cast<double>(slope)),
                    aceSaturation(d, slope, threshold))) {
        return false;
      }
    }
  }
  return true;
}

// The answer without every pair is the answer with every pair: on the byte
// values, for every slope with its own threshold, a threshold one step off it
// either way and thresholds that are not the slope's at all; and on random
// sets of word values.
TEST(FastEngine, SaturationFormsOnValuesGiveTheAnswerOfEveryPair) {
  for (const bool linearize : {false, true}) {
    const std::array<double, 256> bytes = detail::inputValueTable(linearize);
    for (std::int32_t slope = 1; slope <= 128; ++slope) {
      const double own = 1.0 / (static_cast<double>(slope) + static_cast<double>(slope));
      for (const double threshold :
           {own, std::nextafter(own, 0.0), std::nextafter(own, 1.0), 0.1, 0.001, 0.0, -own}) {
        SCOPED_TRACE(::testing::Message() << "slope " << slope << " threshold " << std::hexfloat
                                          << threshold << (linearize ? " linearised" : ""));
        EXPECT_EQ(detail::saturationFormsAgreeOnValues(bytes, slope, threshold),
                  detail::saturationFormsAgree(bytes, slope, threshold));
      }
    }
  }
  std::mt19937 rng(31337);
  for (const bool linearize : {false, true}) {
    const std::vector<double> words = detail::wordValueTable(linearize);
    for (const std::int32_t slope : {1, 3, 49, 64, 98, 103, 107, 128}) {
      std::vector<double> some;
      for (int i = 0; i < 1500; ++i) {
        some.push_back(words[std::uniform_int_distribution<std::size_t>(0, 65535)(rng)]);
      }
      const double own = 1.0 / (static_cast<double>(slope) + static_cast<double>(slope));
      for (const double threshold : {own, std::nextafter(own, 1.0), 0.01}) {
        SCOPED_TRACE(::testing::Message() << "slope " << slope << " threshold " << threshold
                                          << (linearize ? " linearised" : ""));
        EXPECT_EQ(detail::saturationFormsAgreeOnValues(some, slope, threshold),
                  formsAgreeOnEveryPair(some, slope, threshold));
      }
    }
  }
}

// Where the forms do differ next to a threshold, two values whose difference
// lands there are enough to refuse the clamped line, in either order.
TEST(FastEngine, SaturationFormsOnValuesFindASingleDifferingPair) {
  int differing = 0;
  for (std::int32_t slope = 1; slope <= 128; ++slope) {
    const double t = 1.0 / (static_cast<double>(slope) + static_cast<double>(slope));
    for (const double d : {-t, std::nextafter(-t, 1.0), std::nextafter(t, -1.0), t}) {
      if (sameBits(detail::saturationMinMax(d, static_cast<double>(slope)),
                   aceSaturation(d, slope, t))) {
        continue;
      }
      ++differing;
      SCOPED_TRACE(::testing::Message() << "slope " << slope << " d " << std::hexfloat << d);
      // p - q = d exactly: d is q - p for p = 0 and q = -d, or p - q for q = 0.
      const std::vector<double> pair =
          d < 0 ? std::vector<double>{-d, 0.0, 0.5} : std::vector<double>{0.5, 0.0, d};
      EXPECT_FALSE(detail::saturationFormsAgreeOnValues(pair, slope, t));
      EXPECT_FALSE(formsAgreeOnEveryPair(pair, slope, t));
      // Without that pair the same slope keeps the clamped line.
      const std::vector<double> apart{0.0, 0.5, 1.0};
      EXPECT_TRUE(detail::saturationFormsAgreeOnValues(apart, slope, t));
    }
  }
  // Slopes 49, 98, 103 and 107: their threshold rounds so that the line at
  // -threshold is a hair above 0.
  EXPECT_GT(differing, 0);
}

TEST(FastEngine, SaturationFormsDisagreeWhenTheThresholdIsNotTheSlopes) {
  const std::array<double, 256> values = detail::inputValueTable(false);
  // With threshold 0.1 the three pieces jump: d = 0.05 gives 1 rather than the
  // clamped line's 0.5 + 64 x 0.05 = 3.7 -> 1, but d = -0.002 gives 0.372 in both,
  // and d = 0.099 at slope 2 gives 0.698 on the line against 1 after the clamp.
  EXPECT_FALSE(detail::saturationFormsAgree(values, 2, 0.1));
  EXPECT_FALSE(detail::saturationFormsAgree(values, 64, 0.001));
  EXPECT_DOUBLE_EQ(detail::saturationMinMax(0.0, 64.0), 0.5);
  EXPECT_EQ(detail::saturationMinMax(-1.0, 64.0), 0.0);
  EXPECT_EQ(detail::saturationMinMax(1.0, 64.0), 1.0);
}

TEST(FastEngine, GlobalStatisticsFromWordsEqualTheReferences) {
  std::mt19937 rng(4);
  for (const std::uint32_t size : {1u, 2u, 7u, 30u}) {
    for (const bool linearize : {false, true}) {
      const WordPlane image = randomImage<WordPlane>(size, size + 1, rng);
      RealPlane prepared = RealPlane::create(size, size + 1).value();
      prepareInput(image, prepared, linearize);
      EXPECT_TRUE(
          sameStatistics(detail::globalStatisticsOfWords(image, detail::wordValueTable(linearize)),
                         computeGlobalStatistics(prepared)));
    }
  }
}

TEST(FastEngine, GlobalStatisticsFromBytesEqualTheReferences) {
  std::mt19937 rng(3);
  for (const std::uint32_t size : {1u, 2u, 7u, 30u}) {
    for (const bool linearize : {false, true}) {
      const BytePlane image = randomImage(size, size + 1, rng);
      RealPlane prepared = RealPlane::create(size, size + 1).value();
      prepareInput(image, prepared, linearize);
      EXPECT_TRUE(
          sameStatistics(detail::globalStatisticsOfBytes(image, detail::inputValueTable(linearize)),
                         computeGlobalStatistics(prepared)));
    }
  }
}

// The measuring knobs: a band of rows alone is filtered as the whole run
// filters it, and the bound's confined reads, the huge-page request and the
// timings leave the real rows alone (the bound's rows differ, as they must).
TEST(FastEngine, ABandOfRowsIsFilteredAsInTheWholeRun) {
  std::mt19937 rng(22);
  Case k;
  k.width = 37;
  k.height = 29;
  k.sprayCount = 9;
  k.pointsPerSpray = 40;
  k.spp = 4;
  k.pps = 33;
  const BytePlane image = randomImage(k.width, k.height, rng);
  const SprayTable table = randomTable(k, rng);
  FilterSettings settings;
  settings.spp = k.spp;
  settings.pps = k.pps;
  const auto filter = [&](const detail::KernelChoice& choice) {
    RealPlane kaven = RealPlane::create(k.width, k.height).value();
    std::fill(kaven.values().begin(), kaven.values().end(), -1.0);
    std::ostringstream progress;
    EXPECT_TRUE(detail::runFastSprayFilter(image, false, table, settings, 3, 3,
                                           FastOutputs{.kaven = &kaven}, progress, choice));
    return kaven;
  };
  const detail::KernelChoice machine = detail::defaultKernelChoice();
  const RealPlane whole = filter(machine);
  detail::Timings timings;
  detail::KernelChoice band = machine;
  band.firstRow = 11;
  band.rowCount = 7;
  band.hugePages = true;
  band.timings = &timings;
  const RealPlane some = filter(band);
  EXPECT_GT(timings.filterSeconds, 0.0);
  for (std::uint32_t y = 0; y < k.height; ++y) {
    const bool inBand = y >= 11 && y < 18;
    for (std::uint32_t x = 0; x < k.width; ++x) {
      for (std::size_t c = 0; c < 3; ++c) {
        if (inBand) {
          ASSERT_TRUE(sameResult(some(x, y, c), whole(x, y, c))) << x << "," << y;
        } else {
          ASSERT_EQ(some(x, y, c), -1.0) << x << "," << y;
        }
      }
    }
  }
  detail::KernelChoice confined = machine;
  confined.confinedReads = true;
  const RealPlane bound = filter(confined);
  EXPECT_FALSE(
      std::equal(bound.values().begin(), bound.values().end(), whole.values().begin(), sameResult));
}

TEST(FastEngine, ThreadCountFollowsTheRequestWithinLimits) {
  EXPECT_EQ(fastEngineThreads(0, 100000), std::min(availableCpus(), 256u));
  EXPECT_EQ(fastEngineThreads(1, 100000), 1u);
  EXPECT_EQ(fastEngineThreads(3, 100000), 3u);
  // "-threads -1" arrives as 2^32 - 1.
  EXPECT_EQ(fastEngineThreads(0xffffffffu, 100000), 256u);
  EXPECT_EQ(fastEngineThreads(8, 5), 5u);
  EXPECT_EQ(fastEngineThreads(8, 0), 1u);
}

}  // namespace
}  // namespace kaven
