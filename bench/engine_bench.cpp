// Times the reference and the fast filter engine on the same input in one
// run, checks that they agree, and prints the ratios and the peak memory. The
// fast engine is timed on the 8-bit picture and on a 16-bit one made from it
// (each byte b becomes 256 b plus random low bits), side by side. A
// register-only loop is timed beside the fast engine on one and on all threads,
// to show how far this machine's threads scale at all.
//
//   kaven_bench image.bmp sprays.txt [width height] [-fast-only] [-noRegulator]
//                [-linearize] [-portable] [-scaling] [-repeat N]
//   kaven_bench -make-image image.bmp width height out.bmp
//   kaven_bench -memory16 image.bmp sprays.txt width height [-extend] [-linearize]
//
// The image is cropped to its first width x height pixels (default 512 x 384);
// spp 20, pps 400, slope 64, regulator on, seed 1.
//
// -memory16 measures the filter's part of a 16-bit run: the picture repeated
// over width x height as 16-bit input, filtered (spp 2, pps 20: the memory
// does not depend on them) into three 16-bit result planes, or with -extend
// into two and a plane of doubles for KAVEN, stretched and then quantised; it
// prints the peak resident memory per pixel. The picture is made without a
// byte plane of its size, so nothing else is counted.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "filter/detail/fast_engine_detail.h"
#include "filter/fast_engine.h"
#include "filter/reference_engine.h"
#include "image/bitmap.h"
#include "image/export.h"
#include "spray/spray_table.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

long peakKilobytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

bool sameValues(const kaven::RealPlane& a, const kaven::RealPlane& b) {
  for (std::size_t i = 0; i < a.values().size(); ++i) {
    const double x = a.values()[i];
    const double y = b.values()[i];
    if (std::memcmp(&x, &y, sizeof x) != 0 && !(x != x && y != y)) {
      return false;
    }
  }
  return true;
}

// Additions on eight independent chains held in registers: no memory, nothing
// shared between threads, so how it scales over threads is the most this
// machine gives any program, whatever the program does.
double machineLoop(std::uint64_t iterations, double step) {
  double a[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  for (std::uint64_t i = 0; i < iterations; ++i) {
    for (double& v : a) {
      v += step;
    }
  }
  return a[0] + a[1] + a[2] + a[3] + a[4] + a[5] + a[6] + a[7];
}

volatile double machineLoopStep = 1e-9;
volatile double machineLoopSink = 0;

// The same amount of that loop, split evenly over `threads` threads.
double timeMachineLoop(unsigned threads) {
  constexpr std::uint64_t total = 1'500'000'000;
  const std::uint64_t each = total / threads;
  const auto start = Clock::now();
  std::vector<std::thread> helpers;
  for (unsigned t = 0; t < threads; ++t) {
    helpers.emplace_back([each] { machineLoopSink = machineLoop(each, machineLoopStep); });
  }
  for (std::thread& helper : helpers) {
    helper.join();
  }
  return secondsSince(start);
}

}  // namespace

// A large test picture: the image repeated over width x height pixels.
int makeImage(const char* from, std::uint32_t width, std::uint32_t height, const char* to) {
  kaven::BitmapInfoHeader info;
  kaven::BitmapFileHeader file;
  kaven::BytePlane tile;
  if (!kaven::loadBitmap(from, info, file, tile)) {
    std::cerr << "cannot read " << from << "\n";
    return 1;
  }
  kaven::BytePlane image = kaven::BytePlane::create(width, height).value();
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      for (std::size_t c = 0; c < 3; ++c) {
        image(x, y, c) = tile(x % tile.width(), y % tile.height(), c);
      }
    }
  }
  const std::uint32_t rowBytes = 3 * width + width % 4;
  info.width = static_cast<std::int32_t>(width);
  info.height = static_cast<std::int32_t>(height);
  info.imageSize = rowBytes * height;
  file.fileSize = file.pixelDataOffset + info.imageSize;
  if (!kaven::saveBitmap(to, info, file, image, std::cerr)) {
    std::cerr << "cannot write " << to << "\n";
    return 1;
  }
  return 0;
}

// The 8-bit picture at 16 bits: each byte b becomes 256 b plus random low
// bits, so the words keep the picture and use every low bit.
kaven::WordPlane toWords(const kaven::BytePlane& bytes, std::uint32_t width, std::uint32_t height) {
  kaven::WordPlane words = kaven::WordPlane::create(width, height).value();
  std::mt19937 rng(16);
  std::uniform_int_distribution<int> low(0, 255);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      for (std::size_t c = 0; c < 3; ++c) {
        const int b = bytes(x % bytes.width(), y % bytes.height(), c);
        words(x, y, c) = static_cast<std::uint16_t>(b * 256 + low(rng));
      }
    }
  }
  return words;
}

int measureWordMemory(const char* imageName, const char* sprayName, std::uint32_t width,
                      std::uint32_t height, bool extend, bool linearize) {
  kaven::BitmapInfoHeader info;
  kaven::BitmapFileHeader file;
  std::optional<kaven::WordPlane> input;
  {
    kaven::BytePlane tile;
    if (!kaven::loadBitmap(imageName, info, file, tile)) {
      std::cerr << "cannot read " << imageName << "\n";
      return 1;
    }
    input = toWords(tile, width, height);
  }
  std::ostringstream messages;
  kaven::SprayTable table(sprayName, messages);
  if (!table.isLoaded()) {
    std::cerr << "cannot read " << sprayName << "\n";
    return 1;
  }
  table.fitToImage(static_cast<std::int32_t>(width), static_cast<std::int32_t>(height));
  kaven::FilterSettings settings;
  settings.spp = std::min<std::uint32_t>(2, static_cast<std::uint32_t>(table.sprayCount()));
  settings.pps = std::min<std::uint32_t>(20, static_cast<std::uint32_t>(table.pointsPerSpray()));
  auto rsr = kaven::WordPlane::create(width, height);
  auto ace = kaven::WordPlane::create(width, height);
  auto kavenWords = kaven::WordPlane::create(extend ? 0 : width, extend ? 0 : height);
  auto kaven = kaven::RealPlane::create(extend ? width : 0, extend ? height : 0);
  if (!rsr || !ace || !kavenWords || !kaven) {
    std::cerr << "out of memory\n";
    return 1;
  }
  kaven::FastOutputs outputs;
  outputs.rsrWords = &*rsr;
  outputs.aceWords = &*ace;
  if (extend) {
    outputs.kaven = &*kaven;
  } else {
    outputs.kavenWords = &*kavenWords;
  }
  std::ostringstream progress;
  if (!kaven::runFastSprayFilter(*input, linearize, table, settings, 1, 0, outputs, progress)) {
    std::cerr << "out of memory\n";
    return 1;
  }
  if (extend) {
    kaven::extendRange(*kaven);
    kavenWords = kaven::quantiseToWords(*kaven, linearize);
    if (!kavenWords) {
      std::cerr << "out of memory\n";
      return 1;
    }
  }
  const double bytes = static_cast<double>(peakKilobytes()) * 1024.0;
  std::printf("16-bit engine part%s%s, %u x %u: peak %.0f MB = %.1f bytes per pixel\n",
              extend ? " -extend" : "", linearize ? " -linearize" : "", width, height,
              bytes / 1048576.0, bytes / (static_cast<double>(width) * height));
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "-make-image") == 0) {
    return makeImage(argv[2], static_cast<std::uint32_t>(std::atoi(argv[3])),
                     static_cast<std::uint32_t>(std::atoi(argv[4])), argv[5]);
  }
  if (argc >= 6 && std::strcmp(argv[1], "-memory16") == 0) {
    bool extend = false;
    bool linearize = false;
    for (int i = 6; i < argc; ++i) {
      extend = extend || std::strcmp(argv[i], "-extend") == 0;
      linearize = linearize || std::strcmp(argv[i], "-linearize") == 0;
    }
    return measureWordMemory(argv[2], argv[3], static_cast<std::uint32_t>(std::atoi(argv[4])),
                             static_cast<std::uint32_t>(std::atoi(argv[5])), extend, linearize);
  }
  if (argc < 3) {
    std::cerr << "usage: kaven_bench image.bmp sprays.txt [width height] [-fast-only] "
                 "[-noRegulator] [-linearize] [-portable] [-scaling] [-repeat N]\n";
    return 1;
  }
  std::uint32_t width = 512;
  std::uint32_t height = 384;
  bool fastOnly = false;
  bool regulator = true;
  bool linearize = false;
  bool scaling = false;
  kaven::detail::KernelChoice choice = kaven::detail::defaultKernelChoice();
  int repeat = 3;
  int positional = 0;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-fast-only") {
      fastOnly = true;
    } else if (arg == "-scaling") {
      scaling = true;
    } else if (arg == "-portable") {
      choice.simd = kaven::detail::SimdPath::portable;
    } else if (arg == "-noRegulator") {
      regulator = false;
    } else if (arg == "-linearize") {
      linearize = true;
    } else if (arg == "-repeat" && i + 1 < argc) {
      repeat = std::max(1, std::atoi(argv[++i]));
    } else if (positional == 0) {
      width = static_cast<std::uint32_t>(std::atoi(argv[i]));
      ++positional;
    } else {
      height = static_cast<std::uint32_t>(std::atoi(argv[i]));
      ++positional;
    }
  }

  kaven::BitmapInfoHeader info;
  kaven::BitmapFileHeader file;
  kaven::BytePlane whole;
  if (!kaven::loadBitmap(argv[1], info, file, whole)) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 1;
  }
  width = std::min(width, whole.width());
  height = std::min(height, whole.height());
  kaven::BytePlane image = kaven::BytePlane::create(width, height).value();
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      for (std::size_t c = 0; c < 3; ++c) {
        image(x, y, c) = whole(x, y, c);
      }
    }
  }
  std::ostringstream messages;
  kaven::SprayTable table(argv[2], messages);
  if (!table.isLoaded()) {
    std::cerr << "cannot read " << argv[2] << messages.str() << "\n";
    return 1;
  }
  table.fitToImage(static_cast<std::int32_t>(width), static_cast<std::int32_t>(height));
  kaven::FilterSettings settings;
  settings.regulator = regulator;
  settings.spp = std::min<std::uint32_t>(20, static_cast<std::uint32_t>(table.sprayCount()));
  settings.pps = std::min<std::uint32_t>(400, static_cast<std::uint32_t>(table.pointsPerSpray()));
  const std::uint32_t seed = 1;
  const double visits = static_cast<double>(width) * height * settings.spp * settings.pps;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());

  std::printf("workload: %u x %u pixels, %d sprays x %d points, spp %u, pps %u: %.0f visits\n",
              width, height, table.sprayCount(), table.pointsPerSpray(), settings.spp, settings.pps,
              visits);
  std::printf("hardware threads: %u, kernel: %s%s\n", cores,
              choice.simd == kaven::detail::SimdPath::avx2 ? "avx2" : "portable",
              linearize ? ", linearised" : "");

  // Each depth quantised to its own results, as a run that writes them does.
  const kaven::WordPlane words = toWords(image, width, height);
  auto rsrBytes = kaven::BytePlane::create(width, height).value();
  auto aceBytes = kaven::BytePlane::create(width, height).value();
  auto kavenBytes = kaven::BytePlane::create(width, height).value();
  auto rsrWords = kaven::WordPlane::create(width, height).value();
  auto aceWords = kaven::WordPlane::create(width, height).value();
  auto kavenWords = kaven::WordPlane::create(width, height).value();
  kaven::FastOutputs byteOutputs;
  byteOutputs.rsrBytes = &rsrBytes;
  byteOutputs.aceBytes = &aceBytes;
  byteOutputs.kavenBytes = &kavenBytes;
  kaven::FastOutputs wordOutputs;
  wordOutputs.rsrWords = &rsrWords;
  wordOutputs.aceWords = &aceWords;
  wordOutputs.kavenWords = &kavenWords;
  const auto runFast = [&](const auto& input, std::uint32_t threads,
                           const kaven::FastOutputs& outputs) {
    std::ostringstream progress;
    const auto start = Clock::now();
    const auto stats = kaven::detail::runFastSprayFilter(input, linearize, table, settings, seed,
                                                         threads, outputs, progress, choice);
    if (!stats) {
      std::cerr << "out of memory\n";
      std::exit(1);
    }
    return secondsSince(start);
  };
  const auto timeFast = [&](const auto& input, std::uint32_t threads) {
    constexpr bool wordInput = std::is_same_v<std::decay_t<decltype(input)>, kaven::WordPlane>;
    return runFast(input, threads, wordInput ? wordOutputs : byteOutputs);
  };

  // A shared machine slows runs down but never speeds them up, so each figure
  // is the best of its runs; the runs are interleaved so that a slow spell
  // falls on all of them alike.
  double one = 1e300;
  double all = 1e300;
  double oneWords = 1e300;
  double allWords = 1e300;
  double loopOne = 1e300;
  double loopAll = 1e300;
  for (int r = 0; r < repeat; ++r) {
    one = std::min(one, timeFast(image, 1));
    oneWords = std::min(oneWords, timeFast(words, 1));
    all = std::min(all, timeFast(image, 0));
    allWords = std::min(allWords, timeFast(words, 0));
    loopOne = std::min(loopOne, timeMachineLoop(1));
    loopAll = std::min(loopAll, timeMachineLoop(cores));
  }
  std::printf("fast, 1 thread:     %8.3f s  %6.2f ns per visit (best of %d)\n", one,
              one / visits * 1e9, repeat);
  std::printf("fast, %2u threads:   %8.3f s  %6.3f ns per visit (best of %d)\n", cores, all,
              all / visits * 1e9, repeat);
  std::printf(
      "16-bit, 1 thread:   %8.3f s  %6.2f ns per visit: %.2f x the 8-bit time (target 1.25)\n",
      oneWords, oneWords / visits * 1e9, oneWords / one);
  std::printf(
      "16-bit, %2u threads: %8.3f s  %6.3f ns per visit: %.2f x the 8-bit time (target 1.25)\n",
      cores, allWords, allWords / visits * 1e9, allWords / all);
  std::printf("all threads / 1 thread: %.2fx speed-up = %.2f x cores (target 0.8)\n", one / all,
              one / all / cores);
  std::printf(
      "machine: a register-only loop, 1 thread %.3f s, %u threads %.3f s: %.2fx = %.2f x "
      "cores\n",
      loopOne, cores, loopAll, loopOne / loopAll, loopOne / loopAll / cores);
  std::printf("fast engine's scaling / the machine's: %.2f\n", (one / all) / (loopOne / loopAll));
  if (scaling) {
    for (std::uint32_t t = 2; t < cores; t *= 2) {
      double some = 1e300;
      double loopSome = 1e300;
      for (int r = 0; r < repeat; ++r) {
        some = std::min(some, timeFast(image, t));
        loopSome = std::min(loopSome, timeMachineLoop(t));
      }
      std::printf("fast, %2u threads:   %8.3f s  %5.2fx the 1-thread speed; the loop %5.2fx\n", t,
                  some, one / some, loopOne / loopSome);
    }
  }

  if (!fastOnly) {
    auto rsr = kaven::RealPlane::create(width, height).value();
    auto ace = kaven::RealPlane::create(width, height).value();
    auto kaven = kaven::RealPlane::create(width, height).value();
    runFast(image, 0, kaven::FastOutputs{&rsr, &ace, &kaven});
    auto input = kaven::RealPlane::create(width, height).value();
    auto rsrRef = kaven::RealPlane::create(width, height).value();
    auto aceRef = kaven::RealPlane::create(width, height).value();
    auto kavenRef = kaven::RealPlane::create(width, height).value();
    std::ostringstream progress;
    const auto start = Clock::now();
    kaven::prepareInput(image, input, linearize);
    kaven::runSprayFilter(input, table, settings, seed, rsrRef, aceRef, kavenRef, progress);
    const double reference = secondsSince(start);
    std::printf("reference:          %8.3f s  %6.2f ns per visit\n", reference,
                reference / visits * 1e9);
    std::printf("reference / fast 1 thread: %.1fx (target 15); reference / all threads: %.0fx\n",
                reference / one, reference / all);
    const bool same =
        sameValues(rsr, rsrRef) && sameValues(ace, aceRef) && sameValues(kaven, kavenRef);
    std::printf("results identical: %s\n", same ? "yes" : "NO");
    if (!same) {
      return 1;
    }
  }
  std::printf("peak resident memory: %.1f MB\n", static_cast<double>(peakKilobytes()) / 1024.0);
  return 0;
}
