// The fast engine at photograph sizes: for each picture size, sample depth
// and setting, the nanoseconds per visit (one pixel, one spray, one point) on
// one thread and on all, the share of an all-thread run spent outside the
// rows (working memory, windows, offset tables, the global statistics), and
// the same rows with every sample read kept inside one 16 KB block: wrong
// results from the same instructions, so the distance between the two is what
// the memory costs.
//
//   kaven_photo_bench [-image picture.bmp] [-sprays sprays.txt]
//                     [-sizes 256,2mp,12mp|WxH,...] [-depths 8,16]
//                     [-settings defaults,fast] [-threads N] [-rows N]
//                     [-repeat N] [-no-bound] [-no-one] [-no-all] [-huge]
//
// The picture (samples/rocket.bmp unless -image) is scaled to each size by
// bilinear interpolation, at 8 bits and, with the interpolation kept to 16
// bits, at 16. defaults is spp 20, pps 400; fast is spp 5, pps 100; slope 64,
// regulator on, seed 1. One thread filters -rows rows (by default about
// 3 x 10^8 visits' worth) from the middle of the picture, which keeps a 12 MP
// run to seconds; all threads filter the whole picture. Each figure is the
// best of -repeat runs (default 1), interleaved; a figure not measured shows
// as 0. -huge has the engine ask for the picture on huge pages; the pictures
// are made once per size, so compare it with a run of its own.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "filter/cpus.h"
#include "filter/detail/fast_engine_detail.h"
#include "filter/fast_engine.h"
#include "image/bitmap.h"
#include "spray/spray_table.h"

#ifndef KAVEN_SOURCE_DIR
#define KAVEN_SOURCE_DIR "."
#endif

namespace {

struct Size {
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct Setting {
  std::string name;
  std::uint32_t spp = 0;
  std::uint32_t pps = 0;
};

std::vector<std::string> commaList(const std::string& text) {
  std::vector<std::string> items;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) {
      items.push_back(item);
    }
  }
  return items;
}

std::optional<Size> parseSize(const std::string& text) {
  if (text == "256") {
    return Size{"256x256", 256, 256};
  }
  if (text == "2mp") {
    return Size{"2 MP", 1632, 1224};
  }
  if (text == "12mp") {
    return Size{"12 MP", 4000, 3000};
  }
  unsigned w = 0;
  unsigned h = 0;
  char x = 0;
  std::istringstream in(text);
  if (in >> w >> x >> h && x == 'x' && w > 0 && h > 0) {
    return Size{text, w, h};
  }
  return std::nullopt;
}

// Sample (c) of the picture at (x, y) of a width x height scaling of it, as a
// fraction of full scale: bilinear between the four nearest pixel centres.
double scaledSample(const kaven::BytePlane& from, std::uint32_t x, std::uint32_t y,
                    std::uint32_t width, std::uint32_t height, std::size_t c) {
  const double fx = std::clamp((x + 0.5) * from.width() / width - 0.5, 0.0, from.width() - 1.0);
  const double fy = std::clamp((y + 0.5) * from.height() / height - 0.5, 0.0, from.height() - 1.0);
  const auto x0 = static_cast<std::uint32_t>(fx);
  const auto y0 = static_cast<std::uint32_t>(fy);
  const std::uint32_t x1 = std::min(x0 + 1, from.width() - 1);
  const std::uint32_t y1 = std::min(y0 + 1, from.height() - 1);
  const double ax = fx - x0;
  const double ay = fy - y0;
  const double top = from(x0, y0, c) * (1 - ax) + from(x1, y0, c) * ax;
  const double bottom = from(x0, y1, c) * (1 - ax) + from(x1, y1, c) * ax;
  return (top * (1 - ay) + bottom * ay) / 255.0;
}

// Of this process's memory, how much is on transparent huge pages now.
long hugePageMegabytes() {
  std::ifstream in("/proc/self/smaps_rollup");
  std::string key;
  long kilobytes = 0;
  while (in >> key) {
    if (key == "AnonHugePages:") {
      in >> kilobytes;
      break;
    }
  }
  return kilobytes / 1024;
}

struct Pictures {
  kaven::BytePlane bytes;
  kaven::WordPlane words;
};

Pictures scaledPictures(const kaven::BytePlane& from, std::uint32_t width, std::uint32_t height) {
  Pictures p{kaven::BytePlane::create(width, height).value(),
             kaven::WordPlane::create(width, height).value()};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      for (std::size_t c = 0; c < 3; ++c) {
        const double v = scaledSample(from, x, y, width, height, c);
        p.bytes(x, y, c) = static_cast<std::uint8_t>(std::lround(v * 255.0));
        p.words(x, y, c) = static_cast<std::uint16_t>(std::lround(v * 65535.0));
      }
    }
  }
  return p;
}

struct Measure {
  double total = 1e300;   // the whole call
  double filter = 1e300;  // the rows alone
  double outside = 0.0;   // of the best total: set-up and statistics
  double statistics = 0.0;
};

void keepBest(Measure& best, double total, const kaven::detail::Timings& t) {
  if (total < best.total) {
    best.total = total;
    best.outside = t.setupSeconds + t.statisticsSeconds;
    best.statistics = t.statisticsSeconds;
  }
  best.filter = std::min(best.filter, t.filterSeconds);
}

}  // namespace

int main(int argc, char** argv) {
  std::string imageName = KAVEN_SOURCE_DIR "/samples/rocket.bmp";
  std::string sprayName = KAVEN_SOURCE_DIR "/samples/sprays.txt";
  std::vector<std::string> sizeNames{"256", "2mp", "12mp"};
  std::vector<std::string> depthNames{"8", "16"};
  std::vector<std::string> settingNames{"defaults", "fast"};
  std::uint32_t threads = kaven::availableCpus();
  std::uint32_t bandRows = 0;
  int repeat = 1;
  bool bound = true;
  bool oneThread = true;
  bool allThreads = true;
  bool hugePages = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "-image" && hasValue) {
      imageName = argv[++i];
    } else if (arg == "-sprays" && hasValue) {
      sprayName = argv[++i];
    } else if (arg == "-sizes" && hasValue) {
      sizeNames = commaList(argv[++i]);
    } else if (arg == "-depths" && hasValue) {
      depthNames = commaList(argv[++i]);
    } else if (arg == "-settings" && hasValue) {
      settingNames = commaList(argv[++i]);
    } else if (arg == "-threads" && hasValue) {
      threads = static_cast<std::uint32_t>(std::max(1, std::atoi(argv[++i])));
    } else if (arg == "-rows" && hasValue) {
      bandRows = static_cast<std::uint32_t>(std::max(1, std::atoi(argv[++i])));
    } else if (arg == "-repeat" && hasValue) {
      repeat = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "-no-bound") {
      bound = false;
    } else if (arg == "-no-all") {
      allThreads = false;
    } else if (arg == "-no-one") {
      oneThread = false;
    } else if (arg == "-huge") {
      hugePages = true;
    } else {
      std::cerr << "usage: kaven_photo_bench [-image picture.bmp] [-sprays sprays.txt] "
                   "[-sizes 256,2mp,12mp|WxH,...] [-depths 8,16] [-settings defaults,fast] "
                   "[-threads N] [-rows N] [-repeat N] [-no-bound] [-no-one] [-no-all] [-huge]\n";
      return 1;
    }
  }
  std::vector<Size> sizes;
  for (const std::string& name : sizeNames) {
    const auto size = parseSize(name);
    if (!size) {
      std::cerr << "not a size: " << name << "\n";
      return 1;
    }
    sizes.push_back(*size);
  }
  std::vector<Setting> settingsList;
  for (const std::string& name : settingNames) {
    if (name == "defaults") {
      settingsList.push_back({name, 20, 400});
    } else if (name == "fast") {
      settingsList.push_back({name, 5, 100});
    } else {
      std::cerr << "not a setting: " << name << " (defaults or fast)\n";
      return 1;
    }
  }

  kaven::BitmapInfoHeader info;
  kaven::BitmapFileHeader file;
  kaven::BytePlane source;
  if (!kaven::loadBitmap(imageName, info, file, source)) {
    std::cerr << "cannot read " << imageName << "\n";
    return 1;
  }
  const kaven::detail::KernelChoice machine = kaven::detail::defaultKernelChoice();
  std::printf("picture %s scaled; sprays %s; kernel %s; all threads = %u\n", imageName.c_str(),
              sprayName.c_str(),
              machine.simd == kaven::detail::SimdPath::avx2 ? "avx2" : "portable", threads);
  std::printf("%-8s %5s %-8s %7s | %9s %9s %6s %7s | %9s %9s %6s | %8s %8s %6s %5s\n", "size",
              "bits", "setting", "visits", "all s", "outside", "stats", "serial", "all ns",
              "bound ns", "gap", "1 ns", "1 bnd ns", "gap", "huge");

  for (const Size& size : sizes) {
    const Pictures pictures = scaledPictures(source, size.width, size.height);
    std::ostringstream messages;
    kaven::SprayTable table(sprayName, messages);
    if (!table.isLoaded()) {
      std::cerr << "cannot read " << sprayName << "\n" << messages.str();
      return 1;
    }
    table.fitToImage(static_cast<std::int32_t>(size.width), static_cast<std::int32_t>(size.height));
    auto rsrBytes = kaven::BytePlane::create(size.width, size.height).value();
    auto aceBytes = kaven::BytePlane::create(size.width, size.height).value();
    auto kavenBytes = kaven::BytePlane::create(size.width, size.height).value();
    auto rsrWords = kaven::WordPlane::create(size.width, size.height).value();
    auto aceWords = kaven::WordPlane::create(size.width, size.height).value();
    auto kavenWords = kaven::WordPlane::create(size.width, size.height).value();
    const kaven::FastOutputs byteOutputs{
        .rsrBytes = &rsrBytes, .aceBytes = &aceBytes, .kavenBytes = &kavenBytes};
    const kaven::FastOutputs wordOutputs{
        .rsrWords = &rsrWords, .aceWords = &aceWords, .kavenWords = &kavenWords};

    for (const std::string& depth : depthNames) {
      const bool sixteen = depth == "16";
      if (!sixteen && depth != "8") {
        std::cerr << "not a depth: " << depth << " (8 or 16)\n";
        return 1;
      }
      for (const Setting& setting : settingsList) {
        kaven::FilterSettings settings;
        settings.spp = std::min<std::uint32_t>(setting.spp, table.sprayCount());
        settings.pps = std::min<std::uint32_t>(setting.pps, table.pointsPerSpray());
        const double perRow = static_cast<double>(size.width) * settings.spp * settings.pps;
        const double visits = perRow * size.height;
        std::uint32_t rows = bandRows;
        if (rows == 0) {
          rows = static_cast<std::uint32_t>(std::ceil(3e8 / std::max(perRow, 1.0)));
        }
        rows = std::min(rows, size.height);
        const std::uint32_t firstRow = (size.height - rows) / 2;

        const auto run = [&](std::uint32_t count, bool confined, bool band, Measure& best) {
          kaven::detail::Timings timings;
          kaven::detail::KernelChoice choice = machine;
          choice.confinedReads = confined;
          choice.hugePages = hugePages;
          choice.timings = &timings;
          if (band) {
            choice.firstRow = firstRow;
            choice.rowCount = rows;
          }
          std::ostringstream progress;
          const auto start = std::chrono::steady_clock::now();
          const bool ok =
              sixteen ? kaven::detail::runFastSprayFilter(pictures.words, false, table, settings, 1,
                                                          count, wordOutputs, progress, choice)
                            .has_value()
                      : kaven::detail::runFastSprayFilter(pictures.bytes, false, table, settings, 1,
                                                          count, byteOutputs, progress, choice)
                            .has_value();
          if (!ok) {
            std::cerr << "out of memory\n";
            std::exit(1);
          }
          keepBest(best,
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                   timings);
        };
        Measure all;
        Measure allBound;
        Measure one;
        Measure oneBound;
        for (int r = 0; r < repeat; ++r) {
          if (allThreads) {
            run(threads, false, false, all);
            if (bound) {
              run(threads, true, false, allBound);
            }
          }
          if (oneThread) {
            run(1, false, true, one);
            if (bound) {
              run(1, true, true, oneBound);
            }
          }
        }
        const double bandVisits = perRow * rows;
        const auto ns = [](double seconds, double count) {
          return seconds >= 1e299 ? 0.0 : seconds / count * 1e9;
        };
        const auto ratio = [](double a, double b) { return b >= 1e299 || b <= 0 ? 0.0 : a / b; };
        std::printf(
            "%-8s %5s %-8s %7.1e | %9.3f %9.3f %6.3f %6.1f%% | %9.3f %9.3f %5.2fx | %8.2f %8.2f "
            "%5.2fx %5ld\n",
            size.name.c_str(), depth.c_str(), setting.name.c_str(), visits,
            allThreads ? all.total : 0.0, all.outside, all.statistics,
            allThreads ? 100.0 * all.outside / all.total : 0.0, ns(all.filter, visits),
            ns(allBound.filter, visits), ratio(all.filter, allBound.filter),
            ns(one.filter, bandVisits), ns(oneBound.filter, bandVisits),
            ratio(one.filter, oneBound.filter), hugePageMegabytes());
        std::fflush(stdout);
      }
    }
  }
  std::printf(
      "all s: the whole call on all threads; outside: of it, working memory, windows, offset\n"
      "tables and the global statistics (stats); serial: outside / all s. ns: the rows' time per "
      "visit\n"
      "(pixel x spray x point), on all threads over the picture and on one thread over %s\n"
      "rows from the middle; bound: every sample read kept in one 16 KB block (wrong results,\n"
      "the same instructions); gap: the real rows' time over the bound's; huge: MB of the\n"
      "process on huge pages after the runs.\n",
      bandRows == 0 ? "about 3e8 visits' worth of" : std::to_string(bandRows).c_str());
  return 0;
}
