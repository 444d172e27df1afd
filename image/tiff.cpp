// TIFF files through libtiff, read from and written to memory.
//
// Every libtiff handle gets its own error and warning handlers through
// TIFFOpenOptions, so that nothing reaches the console and nothing global is
// changed: several threads may read and write at once.
#include <pthread.h>
#include <tiffio.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "image/detail/associated_alpha.h"
#include "image/detail/checked.h"
#include "image/detail/codecs.h"
#include "image/detail/metadata.h"
#include "image/detail/pixel_limit.h"
#include "image/detail/tiff_metadata.h"

namespace kaven::detail {

namespace {

// What libtiff said on one handle: the first error, which names the cause
// (later ones tell only what failed because of it), and whether a warning of
// the JPEG decoder came while pixels were read.
struct Diagnostics {
  std::string firstError;
  bool readingPixels = false;
  std::string jpegWarning;
};

std::string formatMessage(const char* module, const char* format, va_list arguments) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, arguments);
  // Messages about the file as a whole carry its name as their module; the
  // handle is opened without one, so those have an empty module.
  if (module == nullptr || *module == '\0') {
    return text;
  }
  return std::string(module) + ": " + text;
}

int onError(TIFF*, void* data, const char* module, const char* format, va_list arguments) {
  auto& diagnostics = *static_cast<Diagnostics*>(data);
  try {
    if (diagnostics.firstError.empty()) {
      diagnostics.firstError = formatMessage(module, format, arguments);
    }
  } catch (const std::bad_alloc&) {
  }
  return 1;  // handled: the global handler, which prints, is not called
}

int onWarning(TIFF*, void* data, const char* module, const char* format, va_list arguments) {
  auto& diagnostics = *static_cast<Diagnostics*>(data);
  // libjpeg only warns about corrupt or missing data and fills the picture
  // with grey: that is a damaged file, never a picture to correct.
  try {
    if (diagnostics.readingPixels && diagnostics.jpegWarning.empty() && module != nullptr &&
        std::strcmp(module, "JPEGLib") == 0) {
      diagnostics.jpegWarning = formatMessage(module, format, arguments);
    }
  } catch (const std::bad_alloc&) {
  }
  return 1;
}

struct OptionsFree {
  void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};
using OptionsHandle = std::unique_ptr<TIFFOpenOptions, OptionsFree>;

struct TiffClose {
  void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffClose>;

OptionsHandle optionsFor(Diagnostics& diagnostics, tmsize_t maxSingleAllocation) {
  OptionsHandle options(TIFFOpenOptionsAlloc());
  if (options) {
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), onError, &diagnostics);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), onWarning, &diagnostics);
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), maxSingleAllocation);
  }
  return options;
}

toff_t seekTo(toff_t position, toff_t size, toff_t offset, int whence) {
  toff_t base = 0;
  switch (whence) {
    case SEEK_SET:
      base = 0;
      break;
    case SEEK_CUR:
      base = position;
      break;
    case SEEK_END:
      base = size;
      break;
    default:
      return static_cast<toff_t>(-1);
  }
  // libtiff passes negative offsets as their two's complement.
  return base + offset;
}

// The file being read: libtiff's client procedures over a ByteSource.
struct MemoryReader {
  ByteSource& file;
  toff_t position = 0;
  bool readPastEnd = false;  // a read asked for bytes beyond the end of the file
  std::uint64_t bytesRead = 0;

  static tmsize_t read(thandle_t handle, void* into, tmsize_t size) {
    auto& self = *static_cast<MemoryReader*>(handle);
    if (size < 0) {
      return -1;
    }
    const auto wanted = static_cast<std::size_t>(size);
    const std::size_t count =
        self.file.read(self.position, std::span(static_cast<std::uint8_t*>(into), wanted));
    if (count < wanted) {
      self.readPastEnd = true;
    }
    self.position += count;
    self.bytesRead += count;
    return static_cast<tmsize_t>(count);
  }
  static tmsize_t write(thandle_t, void*, tmsize_t) { return -1; }
  static toff_t seek(thandle_t handle, toff_t offset, int whence) {
    auto& self = *static_cast<MemoryReader*>(handle);
    const toff_t to = seekTo(self.position, self.file.size(), offset, whence);
    if (to > std::numeric_limits<toff_t>::max() / 2) {
      return static_cast<toff_t>(-1);
    }
    self.position = to;
    return to;
  }
  static int close(thandle_t) { return 0; }
  static toff_t size(thandle_t handle) { return static_cast<MemoryReader*>(handle)->file.size(); }
  // No mapping: libtiff then copies every strip it reads, and never works on
  // the caller's bytes in place.
  static int map(thandle_t, void**, toff_t*) { return 0; }
  static void unmap(thandle_t, void*, toff_t) {}
};

// A handle reading the file through reader. "m": never map the file. "O":
// the strip or tile tables are not loaded whole with the directory, only
// their entries that are used, once their length has been checked. Only the
// first directory is read.
TiffHandle openForReading(MemoryReader& reader, TIFFOpenOptions* options) {
  return TiffHandle(TIFFClientOpenExt("", "rmO", &reader, MemoryReader::read, MemoryReader::write,
                                      MemoryReader::seek, MemoryReader::close, MemoryReader::size,
                                      MemoryReader::map, MemoryReader::unmap, options));
}

// libtiff's file as bytes put into a sink as they come. libtiff writing a
// new file never reads it back; it only seeks back to patch its header.
struct SinkWriter {
  FileSink& sink;
  toff_t position = 0;
  toff_t end = 0;

  static tmsize_t read(thandle_t, void*, tmsize_t) { return -1; }
  static tmsize_t write(thandle_t handle, void* from, tmsize_t size) {
    auto& self = *static_cast<SinkWriter*>(handle);
    if (size < 0) {
      return -1;
    }
    const std::optional<std::size_t> end =
        checkedAdd(static_cast<std::size_t>(self.position), static_cast<std::size_t>(size));
    if (!end) {
      return -1;
    }
    try {
      if (!self.sink.put(self.position, std::span(static_cast<const std::uint8_t*>(from),
                                                  static_cast<std::size_t>(size)))) {
        return -1;
      }
    } catch (...) {
      return -1;
    }
    self.position = *end;
    self.end = std::max(self.end, self.position);
    return size;
  }
  static toff_t seek(thandle_t handle, toff_t offset, int whence) {
    auto& self = *static_cast<SinkWriter*>(handle);
    const toff_t to = seekTo(self.position, self.end, offset, whence);
    if (to > std::numeric_limits<std::size_t>::max() / 2) {
      return static_cast<toff_t>(-1);
    }
    self.position = to;
    return to;
  }
  static int close(thandle_t) { return 0; }
  static toff_t size(thandle_t handle) { return static_cast<SinkWriter*>(handle)->end; }
  static int map(thandle_t, void**, toff_t*) { return 0; }
  static void unmap(thandle_t, void*, toff_t) {}
};

std::string photometricName(std::uint16_t photometric) {
  switch (photometric) {
    case PHOTOMETRIC_MINISWHITE:
      return "an inverted grey (MinIsWhite) TIFF";
    case PHOTOMETRIC_PALETTE:
      return "a palette (indexed colour) TIFF";
    case PHOTOMETRIC_MASK:
      return "a transparency mask TIFF";
    case PHOTOMETRIC_SEPARATED:
      return "a CMYK (separated) TIFF";
    case PHOTOMETRIC_YCBCR:
      return "a YCbCr TIFF in old-style JPEG";
    case PHOTOMETRIC_CIELAB:
    case PHOTOMETRIC_ICCLAB:
    case PHOTOMETRIC_ITULAB:
      return "a CIE L*a*b* TIFF";
    case PHOTOMETRIC_CFA:
      return "a colour filter array (raw sensor) TIFF";
    case PHOTOMETRIC_LOGL:
    case PHOTOMETRIC_LOGLUV:
      return "a LogLuv (high dynamic range) TIFF";
    default:
      return "a TIFF of photometric interpretation " + std::to_string(photometric);
  }
}

std::string compressionName(std::uint16_t compression) {
  if (const TIFFCodec* codec = TIFFFindCODEC(compression)) {
    return std::string(codec->name) + " compression (" + std::to_string(compression) + ")";
  }
  return "compression method " + std::to_string(compression);
}

// How the first directory's pixels are laid out, as far as this reader cares.
struct Layout {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint16_t bitsPerSample = 0;
  std::uint16_t samplesPerPixel = 0;
  std::uint16_t colours = 0;  // 1 for grey, 3 for RGB
  bool alpha = false;         // the sample after the colours is alpha
  bool associatedAlpha = false;
  bool separatePlanes = false;
  bool tiled = false;
  std::uint32_t tileWidth = 0;
  std::uint32_t tileLength = 0;
  // YCbCr samples not held as JPEG: libtiff's RGBA interface converts them
  // (with the file's coefficients, reference levels and subsampling).
  bool ycbcr = false;
};

constexpr std::uint64_t bytesPerLimitPixel = 8;  // four 16-bit samples: RGBA at the most depth

// Each thread decoding a picture at once has this many striles at least to
// decode: the buffers that hold one each, together, hold no more than a
// quarter of the picture, and a picture of fewer than twice as many striles
// is read on one thread.
constexpr std::uint64_t strilesPerThread = 4;
constexpr std::uint64_t maxReadThreads = 256;

// Checks what the directory declares against what is read, and sets the
// layout; false with the reason when the file is refused. Nothing the size of
// the picture is allocated here.
bool examine(TIFF* tiff, std::uint64_t maxPixels, Layout& layout, std::string& reason) {
  // No picture has 2^48 pixels; below that, no bound computed here can wrap.
  const std::uint64_t limit = std::min(maxPixels, std::uint64_t{1} << 48);
  std::uint16_t sampleFormat = SAMPLEFORMAT_UINT;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &sampleFormat);
  std::uint16_t bits = 1;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
  std::uint16_t photometric = 0;
  const bool hasPhotometric = TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric) == 1;
  std::uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
  std::uint16_t samples = 1;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
  std::uint16_t planar = PLANARCONFIG_CONTIG;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);

  if (sampleFormat == SAMPLEFORMAT_IEEEFP || sampleFormat == SAMPLEFORMAT_COMPLEXIEEEFP) {
    reason = "floating-point samples; only 8- and 16-bit integer samples are read";
    return false;
  }
  if (sampleFormat != SAMPLEFORMAT_UINT && sampleFormat != SAMPLEFORMAT_VOID) {
    reason = "signed integer samples; only unsigned 8- and 16-bit samples are read";
    return false;
  }
  if (hasPhotometric && photometric == PHOTOMETRIC_PALETTE) {
    reason = photometricName(photometric) + "; only grey and RGB TIFFs are read";
    return false;
  }
  if (bits != 8 && bits != 16) {
    reason = std::to_string(bits) + (bits == 1 ? " bit per sample (bilevel)" : " bits per sample") +
             "; only 8- and 16-bit samples are read";
    return false;
  }
  if (!hasPhotometric) {
    reason = "no photometric interpretation: the file does not say whether it is grey or colour";
    return false;
  }
  const bool jpegYCbCr = photometric == PHOTOMETRIC_YCBCR && compression == COMPRESSION_JPEG;
  // Old-style JPEG holds YCbCr too, but libtiff decodes it through its
  // RGBA interface only by guesswork about the file's tables: refused.
  layout.ycbcr = photometric == PHOTOMETRIC_YCBCR && compression != COMPRESSION_JPEG &&
                 compression != COMPRESSION_OJPEG;
  if (photometric != PHOTOMETRIC_MINISBLACK && photometric != PHOTOMETRIC_RGB && !jpegYCbCr &&
      !layout.ycbcr) {
    reason = photometricName(photometric) + "; only grey and RGB TIFFs are read";
    return false;
  }
  if (layout.ycbcr && (bits != 8 || samples != 3)) {
    reason = "a YCbCr TIFF of " + std::to_string(samples) + " samples of " + std::to_string(bits) +
             " bits; YCbCr TIFFs are read with three 8-bit samples";
    return false;
  }
  layout.colours = photometric == PHOTOMETRIC_MINISBLACK ? 1 : 3;
  if (samples < layout.colours) {
    reason = std::string(layout.colours == 1 ? "a grey" : "an RGB") + " TIFF of " +
             std::to_string(samples) + " samples per pixel, fewer than its colours";
    return false;
  }
  if (TIFFIsCODECConfigured(compression) == 0) {
    reason = compressionName(compression) + ", which this build of libtiff does not decode";
    return false;
  }
  if (jpegYCbCr) {
    // A JPEG holds colour as YCbCr, usually with the chroma at half
    // resolution, as every JPEG file does; libjpeg converts it back to RGB
    // exactly as it does for a .jpg, which makes this the same picture as the
    // JPEG it was made from.
    if (TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB) != 1) {
      reason = "corrupt TIFF file: cannot convert its JPEG data to RGB";
      return false;
    }
  }

  std::uint32_t width = 0;
  std::uint32_t height = 0;
  TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
  if (width == 0 || height == 0) {
    reason = "a picture of " + std::to_string(width) + " x " + std::to_string(height) +
             " pixels, which holds none";
    return false;
  }
  const std::uint64_t pixels = std::uint64_t{width} * height;
  if (pixels > maxPixels) {
    reason = tooManyPixels(width, height, maxPixels);
    return false;
  }
  // Samples beyond the alpha are decoded too, and so count against the limit:
  // the data decoded stays within that of the largest picture that is read.
  const std::uint64_t bytesPerPixel = std::uint64_t{samples} * (bits / 8);
  if (bytesPerPixel > bytesPerLimitPixel && pixels > limit * bytesPerLimitPixel / bytesPerPixel) {
    reason = std::to_string(width) + " x " + std::to_string(height) + " pixels of " +
             std::to_string(samples) + " samples each; " + pixelLimit(maxPixels) +
             " of four 16-bit samples are read";
    return false;
  }

  layout.width = width;
  layout.height = height;
  layout.bitsPerSample = bits;
  layout.samplesPerPixel = samples;
  layout.separatePlanes = planar == PLANARCONFIG_SEPARATE && samples > 1;
  if (samples > layout.colours) {
    // The first extra sample is the alpha, whatever ExtraSamples calls it;
    // any further ones are read past and dropped. Only an alpha declared
    // associated scales the colours: an unspecified one, like a file without
    // the field, is taken as straight, the reading that leaves the colours
    // as stored.
    layout.alpha = true;
    std::uint16_t extraCount = 0;
    std::uint16_t* extraTypes = nullptr;
    if (TIFFGetField(tiff, TIFFTAG_EXTRASAMPLES, &extraCount, &extraTypes) == 1 && extraCount > 0 &&
        extraTypes != nullptr) {
      layout.associatedAlpha = extraTypes[0] == EXTRASAMPLE_ASSOCALPHA;
    }
  }
  layout.tiled = TIFFIsTiled(tiff) != 0;
  if (layout.tiled) {
    TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &layout.tileWidth);
    TIFFGetField(tiff, TIFFTAG_TILELENGTH, &layout.tileLength);
    // Tiles may reach past the picture, and every tile is decoded whole:
    // what they hold, and so the work, stays within twice the largest
    // picture read (and a few tiles for the smallest).
    const std::uint64_t tileWidth = layout.tileWidth;
    const std::uint64_t tileLength = layout.tileLength;
    const std::uint64_t bound = 2 * std::max(limit, std::uint64_t{1} << 16);
    std::optional<std::size_t> tiled;
    if (tileWidth != 0 && tileLength != 0 && tileWidth <= bound && tileLength <= bound) {
      const std::uint64_t across = (width + tileWidth - 1) / tileWidth * tileWidth;
      const std::uint64_t down = (height + tileLength - 1) / tileLength * tileLength;
      tiled = checkedMul(static_cast<std::size_t>(across), static_cast<std::size_t>(down));
    }
    const std::uint64_t readPerPixel =
        (layout.separatePlanes ? layout.colours + (layout.alpha ? 1u : 0u) : samples) *
        std::uint64_t{bits / 8u};
    if (!tiled || *tiled > bound || readPerPixel > bound * bytesPerLimitPixel / *tiled) {
      reason = std::to_string(width) + " x " + std::to_string(height) + " pixels in tiles of " +
               std::to_string(tileWidth) + " x " + std::to_string(tileLength) +
               "; tiles of at most " + withThousands(bound) + " pixels in all are read";
      return false;
    }
  }
  return true;
}

// A picture's planes being filled from decoded rows of samples. It holds
// nothing that changes: threads storing different rows, or different samples
// of the same rows, may share one.
class PlaneFiller {
 public:
  PlaneFiller(const Layout& layout, Picture& picture) : layout_(layout), picture_(picture) {}

  // Stores samples first .. first + count - 1 of the pixels (x, row) ..
  // (x + n - 1, row), taken from `data`, where successive pixels are
  // `stride` samples apart; `row` counts from the top of the file. Samples
  // past the alpha are dropped.
  void store(std::span<const std::uint8_t> data, std::size_t stride, std::uint16_t first,
             std::uint16_t count, std::uint32_t x, std::uint32_t row, std::uint32_t n) const {
    const std::uint32_t y = layout_.height - 1 - row;
    for (std::uint32_t i = 0; i < n; ++i) {
      for (std::uint16_t k = 0; k < count; ++k) {
        const std::uint16_t sample = first + k;
        if (sample >= keptSamples()) {
          break;
        }
        const std::uint16_t value = sampleAt(data, i * stride + k);
        put(x + i, y, sample, value);
      }
    }
  }

  std::uint16_t keptSamples() const { return layout_.colours + (layout_.alpha ? 1 : 0); }

 private:
  std::uint16_t sampleAt(std::span<const std::uint8_t> data, std::size_t index) const {
    if (layout_.bitsPerSample == 8) {
      return data[index];
    }
    std::uint16_t value = 0;
    std::memcpy(&value, data.data() + 2 * index, 2);  // libtiff has made it native
    return value;
  }

  void put(std::uint32_t x, std::uint32_t y, std::uint16_t sample, std::uint16_t value) const {
    if (sample == layout_.colours) {
      picture_.alpha(x, y, 0) = value;
      return;
    }
    const bool eight = layout_.bitsPerSample == 8;
    if (layout_.colours == 1) {
      for (std::size_t c = 0; c < 3; ++c) {
        if (eight) {
          picture_.bytes(x, y, c) = static_cast<std::uint8_t>(value);
        } else {
          picture_.words(x, y, c) = value;
        }
      }
    } else if (eight) {
      picture_.bytes(x, y, sample) = static_cast<std::uint8_t>(value);
    } else {
      picture_.words(x, y, sample) = value;
    }
  }

  const Layout& layout_;
  Picture& picture_;
};

// Colours stored scaled by their alpha made straight, as the filter and every
// output but an associated TIFF take them.
template <typename T>
void unassociate(Plane<T>& colours, const AlphaPlane& alpha, std::uint32_t max) {
  for (std::uint32_t y = 0; y < colours.height(); ++y) {
    const std::span<T> row = colours.row(y);
    const std::span<const std::uint16_t> alphaRow = alpha.row(y);
    for (std::size_t i = 0; i < row.size(); ++i) {
      row[i] = static_cast<T>(straightColour(row[i], alphaRow[i / 3], max));
    }
  }
}

void unassociate(Picture& picture) {
  if (picture.bitsPerSample == 16) {
    unassociate(picture.words, picture.alpha, 65535);
  } else {
    unassociate(picture.bytes, picture.alpha, 255);
  }
}

// The reason for a read that libtiff refused.
// libtiff's word for a strip or tile whose bytes the file does not hold
// names a row it has not set ("Read error at scanline 4294967295; got 5
// bytes, expected 18"): what the caller was reading is named instead, with
// the two counts.
std::optional<std::string> shortRead(const std::string& said, const std::string& reading) {
  if (said.find("Read error at scanline") == std::string::npos &&
      said.find("Read error on strip") == std::string::npos &&
      said.find("Read error at row") == std::string::npos &&
      said.find("Read error on tile") == std::string::npos) {
    return std::nullopt;
  }
  unsigned long long got = 0;
  unsigned long long expected = 0;
  const std::size_t at = said.find("; got ");
  if (at != std::string::npos &&
      std::sscanf(said.c_str() + at, "; got %llu bytes, expected %llu", &got, &expected) == 2) {
    return reading + ": its data ends after " + std::to_string(got) + " of its " +
           std::to_string(expected) + " bytes";
  }
  return reading + ": its data is not all in the file";
}

std::string failure(const Diagnostics& diagnostics, const MemoryReader& reader,
                    const std::string& fallback) {
  const std::string& said =
      diagnostics.firstError.empty() ? diagnostics.jpegWarning : diagnostics.firstError;
  std::string message = said.empty() ? fallback : said;
  if (std::optional<std::string> plain = shortRead(said, fallback)) {
    message = std::move(*plain);
  }
  return (reader.readPastEnd ? "truncated TIFF file: " : "corrupt TIFF file: ") + message;
}

// Owns what TIFFRGBAImageBegin sets up.
struct RgbaImage {
  TIFFRGBAImage image{};
  bool begun = false;
  ~RgbaImage() {
    if (begun) {
      TIFFRGBAImageEnd(&image);
    }
  }
};

// YCbCr pixels as libtiff's RGBA interface gives them: 8-bit RGB, with the
// rows as stored (the orientation it is asked for is the file's own, so it
// turns nothing), into the planes bottom row first. The whole picture is
// held once more as four bytes a pixel while it is read.
bool readYCbCr(TIFF* tiff, const Layout& layout, BytePlane& bytes, Diagnostics& diagnostics,
               const MemoryReader& reader, std::string& reason) {
  char message[1024] = {};
  if (TIFFRGBAImageOK(tiff, message) == 0) {
    reason = std::string("a YCbCr TIFF that libtiff cannot convert: ") + message;
    return false;
  }
  RgbaImage rgba;
  rgba.begun = TIFFRGBAImageBegin(&rgba.image, tiff, 0, message) != 0;
  if (!rgba.begun) {
    reason = failure(diagnostics, reader, message);
    return false;
  }
  rgba.image.req_orientation = rgba.image.orientation;
  const std::size_t width = layout.width;
  std::vector<std::uint32_t> raster(width * layout.height);
  if (TIFFRGBAImageGet(&rgba.image, raster.data(), layout.width, layout.height) == 0) {
    reason = failure(diagnostics, reader, "cannot convert its YCbCr pixels");
    return false;
  }
  for (std::uint32_t row = 0; row < layout.height; ++row) {
    const std::span<std::uint8_t> to = bytes.row(layout.height - 1 - row);
    const std::uint32_t* from = raster.data() + row * width;
    for (std::size_t x = 0; x < width; ++x) {
      to[3 * x] = static_cast<std::uint8_t>(TIFFGetR(from[x]));
      to[3 * x + 1] = static_cast<std::uint8_t>(TIFFGetG(from[x]));
      to[3 * x + 2] = static_cast<std::uint8_t>(TIFFGetB(from[x]));
    }
  }
  return true;
}

bool readStrips(TIFF* tiff, const Layout& layout, const PlaneFiller& filler,
                Diagnostics& diagnostics, const MemoryReader& reader, std::string& reason) {
  const std::size_t bytesPerSample = layout.bitsPerSample / 8;
  const std::size_t perPixel = layout.separatePlanes ? 1 : layout.samplesPerPixel;
  const std::optional<std::size_t> rowSamples = checkedMul(layout.width, perPixel);
  const std::optional<std::size_t> rowBytes =
      rowSamples ? checkedMul(*rowSamples, bytesPerSample) : std::nullopt;
  const tmsize_t scanline = TIFFScanlineSize(tiff);
  if (!rowBytes || scanline <= 0 || static_cast<std::uint64_t>(scanline) < *rowBytes) {
    reason = failure(diagnostics, reader, "its rows are shorter than its width says");
    return false;
  }
  std::vector<std::uint8_t> row(static_cast<std::size_t>(scanline));
  const std::uint16_t planes = layout.separatePlanes ? filler.keptSamples() : 1;
  for (std::uint16_t plane = 0; plane < planes; ++plane) {
    for (std::uint32_t r = 0; r < layout.height; ++r) {
      if (TIFFReadScanline(tiff, row.data(), r, plane) < 0 || !diagnostics.jpegWarning.empty()) {
        reason = failure(diagnostics, reader, "cannot read row " + std::to_string(r));
        return false;
      }
      if (layout.separatePlanes) {
        filler.store(row, 1, plane, 1, 0, r, layout.width);
      } else {
        filler.store(row, layout.samplesPerPixel, 0, layout.samplesPerPixel, 0, r, layout.width);
      }
    }
  }
  return true;
}

bool readTiles(TIFF* tiff, const Layout& layout, const PlaneFiller& filler,
               Diagnostics& diagnostics, const MemoryReader& reader, std::string& reason) {
  const std::size_t bytesPerSample = layout.bitsPerSample / 8;
  const std::size_t perPixel = layout.separatePlanes ? 1 : layout.samplesPerPixel;
  const std::optional<std::size_t> tileSamples =
      checkedMul(std::size_t{layout.tileWidth} * layout.tileLength, perPixel);
  const std::optional<std::size_t> tileBytes =
      tileSamples ? checkedMul(*tileSamples, bytesPerSample) : std::nullopt;
  const tmsize_t size = TIFFTileSize(tiff);
  if (!tileBytes || size <= 0 || static_cast<std::uint64_t>(size) < *tileBytes) {
    reason = failure(diagnostics, reader, "its tiles are smaller than their size says");
    return false;
  }
  std::vector<std::uint8_t> tile(static_cast<std::size_t>(size));
  const std::size_t tileRowBytes = std::size_t{layout.tileWidth} * perPixel * bytesPerSample;
  const std::uint16_t planes = layout.separatePlanes ? filler.keptSamples() : 1;
  for (std::uint16_t plane = 0; plane < planes; ++plane) {
    for (std::uint32_t top = 0; top < layout.height; top += layout.tileLength) {
      for (std::uint32_t left = 0; left < layout.width; left += layout.tileWidth) {
        if (TIFFReadTile(tiff, tile.data(), left, top, 0, plane) < 0 ||
            !diagnostics.jpegWarning.empty()) {
          reason = failure(
              diagnostics, reader,
              "cannot read the tile at " + std::to_string(left) + ", " + std::to_string(top));
          return false;
        }
        const std::uint32_t columns = std::min(layout.tileWidth, layout.width - left);
        const std::uint32_t rows = std::min(layout.tileLength, layout.height - top);
        for (std::uint32_t r = 0; r < rows; ++r) {
          const auto line = std::span<const std::uint8_t>(tile).subspan(r * tileRowBytes);
          if (layout.separatePlanes) {
            filler.store(line, 1, plane, 1, left, top + r, columns);
          } else {
            filler.store(line, layout.samplesPerPixel, 0, layout.samplesPerPixel, left, top + r,
                         columns);
          }
        }
        // The loops step by tile sizes that may be as large as 2^32 - 1.
        if (layout.width - left <= layout.tileWidth) {
          break;
        }
      }
      if (layout.height - top <= layout.tileLength) {
        break;
      }
    }
  }
  return true;
}

// The strips or tiles whose samples are kept, in file order: plane by plane,
// and in each, rows of tiles (or strips) from the top, tiles from the left.
struct Striles {
  std::uint32_t across = 1;    // tiles in a row of tiles; 1 for strips
  std::uint32_t down = 0;      // rows of tiles, or strips, in a plane
  std::uint32_t rowsEach = 0;  // the tile length, or the rows per strip
  std::uint16_t planes = 1;
  std::uint64_t count() const { return std::uint64_t{across} * down * planes; }
};

// The striles of a layout as this reader steps through them, or nothing when
// the file's count of them says otherwise (the sequential reader then meets
// whatever libtiff makes of it).
std::optional<Striles> keptStriles(TIFF* tiff, const Layout& layout, std::uint16_t keptPlanes) {
  Striles s;
  const std::uint64_t planesInFile = layout.separatePlanes ? layout.samplesPerPixel : 1;
  std::uint64_t inFile = 0;
  if (layout.tiled) {
    if (layout.tileWidth == 0 || layout.tileLength == 0) {
      return std::nullopt;
    }
    s.across = static_cast<std::uint32_t>((std::uint64_t{layout.width} + layout.tileWidth - 1) /
                                          layout.tileWidth);
    s.rowsEach = layout.tileLength;
    inFile = TIFFNumberOfTiles(tiff);
  } else {
    std::uint32_t rowsPerStrip = 0;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
    s.rowsEach = std::clamp(rowsPerStrip, std::uint32_t{1}, layout.height);
    inFile = TIFFNumberOfStrips(tiff);
  }
  s.down = static_cast<std::uint32_t>((std::uint64_t{layout.height} + s.rowsEach - 1) / s.rowsEach);
  s.planes = layout.separatePlanes ? keptPlanes : 1;
  if (inFile != std::uint64_t{s.across} * s.down * planesInFile) {
    return std::nullopt;
  }
  return s;
}

// Shared by the threads decoding a picture's striles at once.
struct StrileWork {
  ByteSource& file;
  std::uint64_t maxPixels;
  tmsize_t maxAllocation;
  const Layout& layout;
  const Striles& striles;
  const PlaneFiller& filler;
  std::atomic<std::uint64_t> next{0};  // the next strile to take, in file order
  std::atomic<bool> failed{false};
};

// Takes striles from the work until none is left, on a libtiff handle of its
// own (libtiff's handles hold their place in the file, their codec's state and
// their diagnostics). False when one could not be decoded or the handle could
// not be set up alike; the reason is then found by the sequential reader.
bool decodeSome(StrileWork& work) {
  const Layout& layout = work.layout;
  const Striles& striles = work.striles;
  Diagnostics diagnostics;
  MemoryReader reader{work.file};
  const OptionsHandle options = optionsFor(diagnostics, work.maxAllocation);
  if (!options) {
    return false;
  }
  const TiffHandle tiff = openForReading(reader, options.get());
  if (!tiff) {
    return false;
  }
  Layout own;
  std::string unused;
  // examine sets the handle up as the first was (a JPEG's colour mode).
  if (!examine(tiff.get(), work.maxPixels, own, unused) || own.width != layout.width ||
      own.height != layout.height || own.bitsPerSample != layout.bitsPerSample ||
      own.samplesPerPixel != layout.samplesPerPixel || own.tiled != layout.tiled ||
      own.separatePlanes != layout.separatePlanes || own.tileWidth != layout.tileWidth ||
      own.tileLength != layout.tileLength) {
    return false;
  }
  const std::size_t perPixel = layout.separatePlanes ? 1 : layout.samplesPerPixel;
  const std::size_t bytesPerSample = layout.bitsPerSample / 8;
  const std::size_t pixelsAcross = layout.tiled ? layout.tileWidth : layout.width;
  const std::optional<std::size_t> rowBytes = checkedMul(pixelsAcross, perPixel * bytesPerSample);
  // A decoded strip's rows lie a scanline apart; a tile's, its own width.
  const tmsize_t line =
      layout.tiled ? static_cast<tmsize_t>(rowBytes.value_or(0)) : TIFFScanlineSize(tiff.get());
  const tmsize_t whole = layout.tiled ? TIFFTileSize(tiff.get()) : TIFFStripSize(tiff.get());
  if (!rowBytes || line <= 0 || static_cast<std::uint64_t>(line) < *rowBytes || whole <= 0 ||
      static_cast<std::uint64_t>(whole) / striles.rowsEach < static_cast<std::uint64_t>(line)) {
    return false;
  }
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(whole));
  const auto lineBytes = static_cast<std::size_t>(line);
  const std::uint64_t perPlane = std::uint64_t{striles.across} * striles.down;
  diagnostics.readingPixels = true;
  while (!work.failed.load(std::memory_order_relaxed)) {
    const std::uint64_t index = work.next.fetch_add(1, std::memory_order_relaxed);
    if (index >= striles.count()) {
      return true;
    }
    const auto plane = static_cast<std::uint16_t>(index / perPlane);
    const std::uint64_t inPlane = index % perPlane;
    const auto top = static_cast<std::uint32_t>(inPlane / striles.across * striles.rowsEach);
    const std::uint32_t left =
        layout.tiled ? static_cast<std::uint32_t>(inPlane % striles.across * layout.tileWidth) : 0;
    const std::uint32_t rows = std::min(striles.rowsEach, layout.height - top);
    const std::uint32_t columns =
        layout.tiled ? std::min(layout.tileWidth, layout.width - left) : layout.width;
    const tmsize_t got =
        layout.tiled
            ? TIFFReadEncodedTile(tiff.get(), TIFFComputeTile(tiff.get(), left, top, 0, plane),
                                  buffer.data(), whole)
            : TIFFReadEncodedStrip(tiff.get(), TIFFComputeStrip(tiff.get(), top, plane),
                                   buffer.data(), static_cast<tmsize_t>(lineBytes * rows));
    if (got < 0 || static_cast<std::uint64_t>(got) < std::uint64_t{lineBytes} * rows ||
        !diagnostics.jpegWarning.empty()) {
      return false;
    }
    for (std::uint32_t r = 0; r < rows; ++r) {
      const auto data = std::span<const std::uint8_t>(buffer).subspan(r * lineBytes);
      if (layout.separatePlanes) {
        work.filler.store(data, 1, plane, 1, left, top + r, columns);
      } else {
        work.filler.store(data, layout.samplesPerPixel, 0, layout.samplesPerPixel, left, top + r,
                          columns);
      }
    }
  }
  return true;
}

void decodeStriles(StrileWork& work) noexcept {
  try {
    if (!decodeSome(work)) {
      work.failed.store(true, std::memory_order_relaxed);
    }
  } catch (...) {
    work.failed.store(true, std::memory_order_relaxed);
  }
}

// The striles decoded on `threads` threads, the caller's among them. False
// when any failed: the caller then reads the picture again in order, which
// gives the reason of the first that fails, worded as ever.
bool readAtOnce(ByteSource& file, std::uint64_t maxPixels, tmsize_t maxAllocation,
                const Layout& layout, const Striles& striles, const PlaneFiller& filler,
                unsigned threads) {
  StrileWork work{file, maxPixels, maxAllocation, layout, striles, filler};
  {
    std::vector<std::jthread> helpers;
    try {
      helpers.reserve(threads - 1);
      for (unsigned i = 1; i < threads; ++i) {
        helpers.emplace_back([&work] {
#if defined(__linux__)
          ::pthread_setname_np(::pthread_self(), "kaven-read");
#endif
          decodeStriles(work);
        });
      }
    } catch (const std::system_error&) {
      // fewer threads than asked for: those there are take the rest
    } catch (const std::bad_alloc&) {
    }
    decodeStriles(work);
  }  // the helpers are joined
  return !work.failed.load(std::memory_order_relaxed) && work.next.load() >= striles.count();
}

// How many threads decode the picture's striles. Each thread beyond the
// first opens the file again: it reads the directory once more and may load
// the strile tables whole, which together are held to a byte per pixel, so
// that a file of a huge directory or of tiny striles costs about what it
// costs on one thread; beside that, each holds one strile decoded and its
// compressed bytes.
unsigned threadsFor(const Layout& layout, const Striles& striles, std::uint64_t stripTableEntries,
                    std::uint64_t directoryBytes, const TiffThreads& threads) {
  const std::uint64_t pixels = std::uint64_t{layout.width} * layout.height;
  if (threads.count <= 1 || layout.ycbcr || pixels < threads.fromPixels) {
    return 1;
  }
  const std::uint64_t perHandle =
      std::max<std::uint64_t>(1, directoryBytes + stripTableEntries * 2 * sizeof(std::uint64_t));
  const std::uint64_t most = std::min<std::uint64_t>(
      {threads.count, striles.count() / strilesPerThread, 1 + pixels / perHandle, maxReadThreads});
  return static_cast<unsigned>(std::max<std::uint64_t>(most, 1));
}

void readMetadata(TIFF* tiff, PictureMetadata& metadata) {
  std::uint32_t iccLength = 0;
  void* icc = nullptr;
  if (TIFFGetField(tiff, TIFFTAG_ICCPROFILE, &iccLength, &icc) == 1 && icc != nullptr &&
      iccLength > 0) {
    const auto* bytes = static_cast<const std::uint8_t*>(icc);
    metadata.iccProfile.assign(bytes, bytes + iccLength);
  }
  float x = 0.0F;
  float y = 0.0F;
  if (TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &x) == 1 &&
      TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &y) == 1 && std::isfinite(x) && std::isfinite(y) &&
      x > 0.0F && y > 0.0F) {
    std::uint16_t unit = RESUNIT_INCH;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_RESOLUTIONUNIT, &unit);
    Resolution resolution;
    resolution.unit = unit == RESUNIT_CENTIMETER ? Resolution::Unit::centimetre
                      : unit == RESUNIT_NONE     ? Resolution::Unit::none
                                                 : Resolution::Unit::inch;
    resolution.x = x;
    resolution.y = y;
    metadata.resolution = resolution;
  }
  std::uint16_t orientation = 0;
  if (TIFFGetField(tiff, TIFFTAG_ORIENTATION, &orientation) == 1 && orientation >= 1 &&
      orientation <= 8) {
    metadata.orientation = orientation;
  }
  readTiffMetadata(tiff, metadata);
}

// The most strips or tiles read: one for every pixelsPerStrile pixels, or
// maxStriles for a smaller picture.
constexpr std::uint64_t pixelsPerStrile = 64;
constexpr std::uint64_t maxStriles = std::uint64_t{1} << 20;

// How every TIFF is written.
constexpr std::uint16_t outputCompression = COMPRESSION_ADOBE_DEFLATE;
constexpr int outputLevel = 1;
constexpr std::uint16_t outputPredictor = PREDICTOR_HORIZONTAL;
// Uncompressed bytes per strip: large enough that the per-strip cost of the
// compressor and the strip tables vanish, small enough that a reader that
// decodes a strip at a time needs little memory.
constexpr std::size_t outputStripBytes = 256 * 1024;

}  // namespace

bool decodeTiff(ByteSource& file, Picture& picture, std::string& reason, std::uint64_t maxPixels,
                PictureHeader* headerOnly) {
  return decodeTiff(file, picture, reason, maxPixels, headerOnly, TiffThreads{});
}

bool decodeTiff(ByteSource& file, Picture& picture, std::string& reason, std::uint64_t maxPixels,
                PictureHeader* headerOnly, const TiffThreads& threads) {
  Diagnostics diagnostics;
  MemoryReader reader{file};
  // The largest buffer libtiff may need for a picture that is read: one strip
  // or tile holding all of it (four 16-bit samples per pixel), or the
  // compressed bytes of one strip, which lie within the file.
  const std::uint64_t largestPicture =
      std::min<std::uint64_t>(maxPixels, std::numeric_limits<std::uint64_t>::max() / 16) *
      bytesPerLimitPixel;
  const std::uint64_t limit = std::max<std::uint64_t>(largestPicture, file.size()) + (1 << 20);
  const auto maxAllocation =
      static_cast<tmsize_t>(std::min<std::uint64_t>(limit, std::numeric_limits<tmsize_t>::max()));
  const OptionsHandle options = optionsFor(diagnostics, maxAllocation);
  if (!options) {
    reason = "not enough memory to read the file";
    return false;
  }
  // The tables' lengths are checked below, before an entry is loaded.
  const TiffHandle tiff = openForReading(reader, options.get());
  if (!tiff) {
    reason = failure(diagnostics, reader, "cannot read the first directory");
    return false;
  }
  Layout layout;
  if (!examine(tiff.get(), maxPixels, layout, reason)) {
    return false;
  }
  // Each strip or tile takes an offset and a byte count of at least two bytes
  // each in the file: a table that claims more entries than that is a lie,
  // refused before anything is spent on it.
  const std::uint64_t striles =
      layout.tiled ? TIFFNumberOfTiles(tiff.get()) : TIFFNumberOfStrips(tiff.get());
  if (striles > 1 && striles > file.size() / 4) {
    reason = "corrupt TIFF file: " + withThousands(striles) +
             (layout.tiled ? " tiles" : " strips") + ", more than its " +
             withThousands(file.size()) + " bytes can hold";
    return false;
  }
  // Each strip or tile costs libtiff about half a microsecond and 16 bytes
  // of table, some fifty times what a pixel costs: tiny ones would make a
  // picture cost far more than its pixels.
  const std::uint64_t planes = layout.separatePlanes ? layout.samplesPerPixel : 1;
  const std::uint64_t pixels = std::uint64_t{layout.width} * layout.height * planes;
  if (striles > std::max(maxStriles, pixels / pixelsPerStrile)) {
    reason = std::to_string(layout.width) + " x " + std::to_string(layout.height) + " pixels in " +
             withThousands(striles) + (layout.tiled ? " tiles" : " strips") +
             "; at most one strip or tile for every " + std::to_string(pixelsPerStrile) +
             " pixels (or " + withThousands(maxStriles) + " in all) is read";
    return false;
  }
  // What opening the file took: each further handle takes it again.
  const std::uint64_t directoryBytes = reader.bytesRead;
  if (headerOnly != nullptr) {
    PictureMetadata metadata;
    readMetadata(tiff.get(), metadata);
    *headerOnly =
        PictureHeader{PictureFormat::tiff, layout.width, layout.height,       layout.bitsPerSample,
                      layout.colours == 1, layout.alpha, metadata.orientation};
    return true;
  }

  Picture loaded;
  loaded.format = PictureFormat::tiff;
  loaded.bitsPerSample = layout.bitsPerSample;
  loaded.grey = layout.colours == 1;
  loaded.alphaPremultiplied = layout.alpha && layout.associatedAlpha;
  const auto outOfMemory = [&] {
    reason = "not enough memory for " + std::to_string(layout.width) + " x " +
             std::to_string(layout.height) + " pixels";
    return false;
  };
  if (layout.bitsPerSample == 8) {
    std::optional<BytePlane> plane = newBytePlane(layout.width, layout.height);
    if (!plane) {
      return outOfMemory();
    }
    loaded.bytes = std::move(*plane);
  } else {
    std::optional<WordPlane> plane = newWordPlane(layout.width, layout.height);
    if (!plane) {
      return outOfMemory();
    }
    loaded.words = std::move(*plane);
  }
  if (layout.alpha) {
    std::optional<AlphaPlane> plane = AlphaPlane::create(layout.width, layout.height);
    if (!plane) {
      return outOfMemory();
    }
    loaded.alpha = std::move(*plane);
  }

  PlaneFiller filler(layout, loaded);
  diagnostics.readingPixels = true;
  try {
    bool read = false;
    if (layout.ycbcr) {
      read = readYCbCr(tiff.get(), layout, loaded.bytes, diagnostics, reader, reason);
    } else {
      const std::optional<Striles> kept = keptStriles(tiff.get(), layout, filler.keptSamples());
      const unsigned count = kept ? threadsFor(layout, *kept, striles, directoryBytes, threads) : 1;
      // Any failure is met again in order on the first handle, untouched so
      // far, so that the reason is the one a read on one thread gives.
      read =
          (count > 1 && readAtOnce(file, maxPixels, maxAllocation, layout, *kept, filler, count)) ||
          (layout.tiled ? readTiles(tiff.get(), layout, filler, diagnostics, reader, reason)
                        : readStrips(tiff.get(), layout, filler, diagnostics, reader, reason));
    }
    if (!read) {
      return false;
    }
    if (loaded.alphaPremultiplied) {
      unassociate(loaded);
    }
    readMetadata(tiff.get(), loaded.metadata);
  } catch (const std::bad_alloc&) {
    return outOfMemory();
  }
  picture = std::move(loaded);
  return true;
}

namespace {

bool writeTiff(TIFF* tiff, const Picture& like, OutputPixels pixels, Diagnostics& diagnostics,
               std::string& reason, const std::function<void(std::uint32_t)>& rowsRead) {
  const bool sixteen = pixels.words != nullptr;
  const std::uint32_t width = sixteen ? pixels.words->width() : pixels.bytes->width();
  const std::uint32_t height = sixteen ? pixels.words->height() : pixels.bytes->height();
  const bool grey = like.grey;
  const bool alpha = !like.alpha.empty();
  // The planes hold straight colours; a picture whose file scaled them by
  // alpha gets them scaled again.
  const bool associated = alpha && like.alphaPremultiplied;
  const std::uint16_t max = sixteen ? 65535 : 255;
  const std::uint16_t colours = grey ? 1 : 3;
  const std::uint16_t samples = colours + (alpha ? 1 : 0);
  const std::size_t bytesPerSample = sixteen ? 2 : 1;
  const std::optional<std::size_t> rowBytes =
      checkedMul(std::size_t{width} * samples, bytesPerSample);
  if (!rowBytes) {
    reason = "the picture is too large for a TIFF file";
    return false;
  }
  const auto rowsPerStrip =
      static_cast<std::uint32_t>(std::clamp<std::size_t>(outputStripBytes / *rowBytes, 1, height));

  bool set = TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width) == 1 &&
             TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height) == 1 &&
             TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, sixteen ? 16 : 8) == 1 &&
             TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, samples) == 1 &&
             TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT) == 1 &&
             TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC,
                          grey ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB) == 1 &&
             TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) == 1 &&
             TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, rowsPerStrip) == 1;
  set = set && TIFFSetField(tiff, TIFFTAG_COMPRESSION, outputCompression) == 1;
  if (outputCompression == COMPRESSION_ADOBE_DEFLATE) {
    set = set && TIFFSetField(tiff, TIFFTAG_ZIPQUALITY, outputLevel) == 1;
  } else if (outputCompression == COMPRESSION_ZSTD) {
    set = set && TIFFSetField(tiff, TIFFTAG_ZSTD_LEVEL, outputLevel) == 1;
  }
  if (outputCompression != COMPRESSION_NONE && outputPredictor != PREDICTOR_NONE) {
    set = set && TIFFSetField(tiff, TIFFTAG_PREDICTOR, outputPredictor) == 1;
  }
  if (alpha) {
    const std::uint16_t kind = associated ? EXTRASAMPLE_ASSOCALPHA : EXTRASAMPLE_UNASSALPHA;
    set = set && TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &kind) == 1;
  }
  const PictureMetadata& metadata = like.metadata;
  if (metadata.orientation >= 1 && metadata.orientation <= 8) {
    set = set && TIFFSetField(tiff, TIFFTAG_ORIENTATION, metadata.orientation) == 1;
  }
  if (!metadata.iccProfile.empty() &&
      metadata.iccProfile.size() <= std::numeric_limits<std::uint32_t>::max()) {
    set = set && TIFFSetField(tiff, TIFFTAG_ICCPROFILE,
                              static_cast<std::uint32_t>(metadata.iccProfile.size()),
                              metadata.iccProfile.data()) == 1;
  }
  if (const std::optional<Resolution>& r = metadata.resolution;
      r && std::isfinite(r->x) && std::isfinite(r->y) && r->x > 0.0 && r->y > 0.0) {
    // TIFF knows inches and centimetres; a density per metre is given per centimetre.
    const double scale = r->unit == Resolution::Unit::metre ? 0.01 : 1.0;
    const std::uint16_t unit = r->unit == Resolution::Unit::none   ? RESUNIT_NONE
                               : r->unit == Resolution::Unit::inch ? RESUNIT_INCH
                                                                   : RESUNIT_CENTIMETER;
    set = set && TIFFSetField(tiff, TIFFTAG_XRESOLUTION, r->x * scale) == 1 &&
          TIFFSetField(tiff, TIFFTAG_YRESOLUTION, r->y * scale) == 1 &&
          TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, unit) == 1;
  }
  if (!set) {
    reason = "cannot describe the picture to libtiff: " + diagnostics.firstError;
    return false;
  }

  // Whole strips at a time: libtiff then compresses each in one call, with
  // libdeflate where it has it, which is about twice as fast as zlib's
  // row-by-row stream and gives smaller files.
  std::vector<std::uint8_t> strip(*rowBytes * rowsPerStrip);
  const std::uint32_t strips = (height - 1) / rowsPerStrip + 1;
  for (std::uint32_t index = 0; index < strips; ++index) {
    const std::uint32_t first = index * rowsPerStrip;
    const std::uint32_t rows = std::min(rowsPerStrip, height - first);
    for (std::uint32_t r = 0; r < rows; ++r) {
      const std::uint32_t y = height - 1 - (first + r);  // the top row first
      if (!pixels.rowReady(y)) {
        reason = "the pixels were not finished";
        return false;
      }
      std::uint8_t* row = strip.data() + r * *rowBytes;
      for (std::uint32_t x = 0; x < width; ++x) {
        std::uint16_t alphaValue = 0;
        if (alpha) {
          alphaValue = std::min<std::uint16_t>(like.alpha(x, y, 0), max);
        }
        for (std::uint16_t s = 0; s < samples; ++s) {
          std::uint16_t value = 0;
          if (s == colours) {
            value = alphaValue;
          } else {
            value = sixteen ? (*pixels.words)(x, y, s) : (*pixels.bytes)(x, y, s);
            if (associated) {
              value = associatedColour(value, alphaValue, max);
            }
          }
          const std::size_t at = (std::size_t{x} * samples + s) * bytesPerSample;
          if (sixteen) {
            std::memcpy(row + at, &value, 2);
          } else {
            row[at] = static_cast<std::uint8_t>(value);
          }
        }
      }
    }
    if (rowsRead) {
      rowsRead(height - first - rows);
    }
    const auto size = static_cast<tmsize_t>(*rowBytes * rows);
    if (TIFFWriteEncodedStrip(tiff, index, strip.data(), size) != size) {
      reason = "cannot write strip " + std::to_string(index) + ": " + diagnostics.firstError;
      return false;
    }
  }
  if (TIFFWriteDirectory(tiff) != 1) {
    reason = "cannot write the TIFF directory: " + diagnostics.firstError;
    return false;
  }
  return true;
}

}  // namespace

// EXIF, XMP and IPTC are added to the finished file by Exiv2, which takes
// it whole: only a file without them goes straight to the sink. Without an
// EXIF block of the picture's, the output's holds the orientation alone,
// which the file has as its own tag already, so Exiv2 would add nothing.
bool tiffEncodedWhole(const PictureMetadata& metadata, std::uint32_t width, std::uint32_t height) {
  return !metadata.xmp.empty() || !metadata.iptc.empty() ||
         (!metadata.exif.empty() &&
          !outputExif(metadata, PictureFormat::tiff, width, height, nullptr).empty());
}

bool encodeTiff(const Picture& like, OutputPixels pixels, std::vector<std::uint8_t>& file,
                std::string& reason) {
  std::vector<std::uint8_t> written;
  VectorSink sink(written);
  if (!encodeTiff(like, pixels, sink, reason)) {
    return false;
  }
  file = std::move(written);
  return true;
}

bool encodeTiff(const Picture& like, OutputPixels pixels, FileSink& sink, std::string& reason,
                const std::function<void(std::uint32_t)>& rowsRead) {
  const bool sixteen = like.bitsPerSample == 16;
  if (sixteen ? (pixels.words == nullptr || pixels.bytes != nullptr)
              : (pixels.bytes == nullptr || pixels.words != nullptr)) {
    reason = "pixels not at the picture's depth";
    return false;
  }
  const std::uint32_t width = sixteen ? pixels.words->width() : pixels.bytes->width();
  const std::uint32_t height = sixteen ? pixels.words->height() : pixels.bytes->height();
  if (width == 0 || height == 0) {
    reason = "a picture without pixels";
    return false;
  }
  if (!like.alpha.empty() && (like.alpha.width() != width || like.alpha.height() != height)) {
    reason = "an alpha plane of another size than the picture";
    return false;
  }
  Diagnostics diagnostics;
  const OptionsHandle options = optionsFor(diagnostics, 0);
  if (!options) {
    reason = "not enough memory to write the file";
    return false;
  }
  const PictureMetadata& metadata = like.metadata;
  const bool whole = tiffEncodedWhole(metadata, width, height);
  try {
    std::vector<std::uint8_t> written;
    VectorSink memory(written);
    if (whole) {
      // Room for the samples as they are: the compressed file is smaller, and
      // pages never written cost nothing, where growing by doubling would
      // hold the old copy and the new at once.
      const std::size_t samples = (like.grey ? 1 : 3) + (like.alpha.empty() ? 0 : 1);
      const std::optional<std::size_t> raw =
          checkedMul(std::size_t{width} * height, samples * (sixteen ? 2 : 1));
      if (raw && *raw <= std::numeric_limits<std::size_t>::max() / 2) {
        try {
          written.reserve(*raw + (std::size_t{1} << 20));
        } catch (const std::bad_alloc&) {
          // it grows as it goes instead
        } catch (const std::length_error&) {
        }
      }
    }
    SinkWriter writer{whole ? static_cast<FileSink&>(memory) : sink};
    TiffHandle tiff(TIFFClientOpenExt("", "w", &writer, SinkWriter::read, SinkWriter::write,
                                      SinkWriter::seek, SinkWriter::close, SinkWriter::size,
                                      SinkWriter::map, SinkWriter::unmap, options.get()));
    if (!tiff) {
      reason = "cannot start a TIFF file: " + diagnostics.firstError;
      return false;
    }
    if (!writeTiff(tiff.get(), like, pixels, diagnostics, reason, rowsRead)) {
      return false;
    }
    tiff.reset();  // TIFFClose: everything is already written, it only frees
    if (whole) {
      const bool taken = addTiffMetadata(written, metadata, width, height, nullptr, &sink);
      if (!taken || (!written.empty() && !sink.put(0, written))) {
        reason = "cannot write the TIFF file";
        return false;
      }
    }
  } catch (const std::bad_alloc&) {
    reason = "not enough memory to write the file";
    return false;
  }
  return true;
}

}  // namespace kaven::detail
