// What loading one picture file costs: the time and the process's peak
// resident memory, for bench/hostile.py.
//
//   kaven_load_bench [-maxpixels N] [-threads N] [-probe] file
//     prints "loaded W x H" or "refused: reason", then the seconds and the
//     peak resident memory in MB; -threads is what a run's -threads would
//     let the reader use (1 by default).
//   kaven_load_bench -progressive width height out.jpg [full]
//     writes a progressive JPEG of a colour ramp: libjpeg's standard scans,
//     or with "full" four scans at full precision (the DC of all three
//     components, then each one's AC), the last of which may be repeated.
//   kaven_load_bench -write width height out.{bmp,png,jpg,tif}
//     writes the same ramp with kaven's own encoders.
// jpeglib.h needs size_t and FILE declared before it.
#include <cstdio>

#include <jpeglib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "image/picture.h"

namespace {

JSAMPLE rampSample(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height,
                   int c) {
  switch (c) {
    case 0:
      return static_cast<JSAMPLE>(x * 255 / std::max<std::uint32_t>(width - 1, 1));
    case 1:
      return static_cast<JSAMPLE>(y * 255 / std::max<std::uint32_t>(height - 1, 1));
    default:
      return static_cast<JSAMPLE>((x ^ y) & 0xFF);
  }
}

int writeRamp(std::uint32_t width, std::uint32_t height, const std::string& name) {
  const std::optional<kaven::PictureFormat> format =
      kaven::formatNamed(name.substr(name.rfind('.') + 1));
  std::optional<kaven::BytePlane> plane = kaven::BytePlane::create(width, height);
  if (!format || !plane) {
    std::cerr << "cannot make " << name << "\n";
    return 1;
  }
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      for (int c = 0; c < 3; ++c) {
        (*plane)(x, y, static_cast<std::size_t>(c)) = rampSample(x, y, width, height, c);
      }
    }
  }
  kaven::Picture like;
  like.format = kaven::PictureFormat::png;  // no bitmap records to keep
  like.bytes = std::move(*plane);
  kaven::SaveOptions options;
  options.format = *format;
  options.quality = 90;
  return kaven::savePicture(name, like, kaven::OutputPixels{&like.bytes, nullptr}, options,
                            std::cerr)
             ? 0
             : 1;
}

int writeProgressive(std::uint32_t width, std::uint32_t height, const char* name, bool full) {
  std::FILE* out = std::fopen(name, "wb");
  if (out == nullptr) {
    std::cerr << "cannot create " << name << "\n";
    return 1;
  }
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr errors{};
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, out);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 90, TRUE);
  jpeg_simple_progression(&cinfo);
  jpeg_scan_info scans[4] = {};
  if (full) {
    scans[0].comps_in_scan = 3;
    for (int c = 0; c < 3; ++c) {
      scans[0].component_index[c] = c;
      scans[1 + c].comps_in_scan = 1;
      scans[1 + c].component_index[0] = c;
      scans[1 + c].Ss = 1;
      scans[1 + c].Se = 63;
    }
    cinfo.scan_info = scans;
    cinfo.num_scans = 4;
  }
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<JSAMPLE> row(std::size_t{width} * 3);
  while (cinfo.next_scanline < height) {
    const std::uint32_t y = cinfo.next_scanline;
    for (std::uint32_t x = 0; x < width; ++x) {
      for (int c = 0; c < 3; ++c) {
        row[3 * x + static_cast<std::size_t>(c)] = rampSample(x, y, width, height, c);
      }
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return std::fclose(out) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "-write") == 0) {
    return writeRamp(static_cast<std::uint32_t>(std::atoi(argv[2])),
                     static_cast<std::uint32_t>(std::atoi(argv[3])), argv[4]);
  }
  if ((argc == 5 || argc == 6) && std::strcmp(argv[1], "-progressive") == 0) {
    return writeProgressive(static_cast<std::uint32_t>(std::atoi(argv[2])),
                            static_cast<std::uint32_t>(std::atoi(argv[3])), argv[4],
                            argc == 6 && std::strcmp(argv[5], "full") == 0);
  }
  std::uint64_t maxPixels = kaven::maxCodedPixels;
  unsigned threads = 1;
  bool probe = false;
  int i = 1;
  for (; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "-maxpixels") == 0 && i + 2 < argc) {
      maxPixels = std::strtoull(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "-threads") == 0 && i + 2 < argc) {
      threads = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if (std::strcmp(argv[i], "-probe") == 0) {
      probe = true;
    } else {
      break;
    }
  }
  if (i + 1 != argc) {
    std::cerr << "usage: kaven_load_bench [-maxpixels N] [-threads N] [-probe] file\n";
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  std::string reason;
  bool ok = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  if (probe) {
    kaven::PictureHeader header;
    ok = kaven::probePicture(argv[i], header, reason, maxPixels);
    width = header.width;
    height = header.height;
  } else {
    kaven::Picture picture;
    ok = kaven::loadPicture(argv[i], picture, reason, maxPixels, threads);
    width = picture.width();
    height = picture.height();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // VmHWM, unlike getrusage's peak, starts afresh at exec.
  long peakKb = 0;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) {
      peakKb = std::atol(line.c_str() + 6);
    }
  }
  if (ok) {
    std::cout << "loaded " << width << " x " << height;
  } else {
    std::cout << "refused: " << reason;
  }
  std::cout << "\t" << seconds << " s\t" << peakKb / 1024 << " MB\n";
  return 0;
}
