// JPEG files through the libjpeg API of libjpeg-turbo.
//
// The library reports a fatal error by calling error_exit, which must not
// return; here it longjmps back into the step of work that called the
// library. A longjmp skips destructors, so every call into the library is
// made through guarded(), whose step only touches memory that lives outside
// it (the codec's state, planes and buffers made beforehand) and creates no
// object that needs destroying. Everything with a destructor lives in the
// frames that call guarded(), which the longjmp never leaves.
//
// The library reports damaged data only as warnings and goes on, filling
// what is missing with grey; a warning that means damaged or missing pixel
// data stops the decoding at once, so that no partial picture is ever
// returned. Warnings about fields that change no pixel are dropped. Nothing
// the library says reaches the console.

// jpeglib.h needs size_t and FILE declared before it.
#include <cstdio>

#include <jerror.h>
#include <jpeglib.h>
// For the marker reader's count of the bytes it skips, which the library
// leaves open to applications.
#include <jpegint.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "image/detail/checked.h"
#include "image/detail/codecs.h"
#include "image/detail/jpeg.h"
#include "image/detail/metadata.h"
#include "image/detail/pixel_limit.h"

namespace kaven::detail {

namespace {

// jpeg_write_icc_profile numbers its segments with one byte, each holding at
// most 65,519 bytes of the profile.
constexpr std::size_t maxIccProfile = 255 * std::size_t{65519};
// Strip buffers, tables and saved markers, on top of the coefficients.
constexpr std::int64_t libraryWorkingMemory = std::int64_t{64} << 20;

enum class Stop { none, error, warning, tooManyScans, tooMuchScanWork, extraneousBytes };

// Bytes where a marker should be (after a scan's data, between segments,
// before the end of the image) are skipped by the library one by one and
// then refused with a warning: a file that holds more than this many is
// refused without reading them all.
constexpr unsigned maxExtraneousBytes = 1 << 20;

// The error manager: what stopped the library, and where to go back to.
struct ErrorManager {
  jpeg_error_mgr library;
  std::jmp_buf jump;
  bool warningsStop = true;  // the decoder's rule; the encoder's warnings are dropped
  Stop stop = Stop::none;
  int code = 0;
  int parameter = 0;
  char message[JMSG_LENGTH_MAX] = {};
  // The scans' work as the decoder meets them: the samples of the
  // components of every scan begun so far, and how many may be.
  int scansSeen = 0;
  std::uint64_t scanWork = 0;
  std::uint64_t scanWorkBound = std::numeric_limits<std::uint64_t>::max();
};

ErrorManager& errorsOf(j_common_ptr cinfo) {
  return *static_cast<ErrorManager*>(cinfo->client_data);
}

[[noreturn]] void stopHere(j_common_ptr cinfo, Stop why) {
  ErrorManager& errors = errorsOf(cinfo);
  errors.stop = why;
  errors.code = cinfo->err->msg_code;
  errors.parameter = cinfo->err->msg_parm.i[0];
  (*cinfo->err->format_message)(cinfo, errors.message);
  std::longjmp(errors.jump, 1);
}

[[noreturn]] void onError(j_common_ptr cinfo) {
  stopHere(cinfo, Stop::error);
}

// Warnings that leave every pixel as the file means it.
bool harmless(int code) {
  switch (code) {
    case JWRN_JFIF_MAJOR:      // an unknown JFIF revision: the marker is read as 1.x
    case JWRN_NOT_SEQUENTIAL:  // progressive-only fields set in a sequential scan, and ignored
      return true;
    default:
      return false;
  }
}

// Level -1 is a warning; the rest are trace messages, never shown.
void onMessage(j_common_ptr cinfo, int level) {
  if (level >= 0 || !errorsOf(cinfo).warningsStop || harmless(cinfo->err->msg_code)) {
    return;
  }
  stopHere(cinfo, Stop::warning);
}

void onOutput(j_common_ptr) {}

// The samples a scan's components hold, padded to whole blocks: what each
// pass over them decodes.
std::uint64_t componentSamples(const jpeg_component_info& component) {
  return std::uint64_t{component.width_in_blocks} * component.height_in_blocks * DCTSIZE2;
}

// The survey before decoding decides on the scans a file announces; this
// holds the decoder to the same bound, whatever the survey saw.
void onProgress(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) {
    return;
  }
  const auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  ErrorManager& errors = errorsOf(cinfo);
  if (d->input_scan_number > maxJpegScans) {
    errors.stop = Stop::tooManyScans;
    std::longjmp(errors.jump, 1);
  }
  if (d->input_scan_number > errors.scansSeen && d->comps_in_scan > 0 &&
      d->comps_in_scan <= MAX_COMPS_IN_SCAN) {
    errors.scansSeen = d->input_scan_number;
    for (int i = 0; i < d->comps_in_scan; ++i) {
      errors.scanWork += componentSamples(*d->cur_comp_info[i]);
    }
    if (errors.scanWork > errors.scanWorkBound) {
      errors.stop = Stop::tooMuchScanWork;
      std::longjmp(errors.jump, 1);
    }
  }
}

void installErrorManager(j_common_ptr cinfo, ErrorManager& errors) {
  cinfo->err = jpeg_std_error(&errors.library);
  errors.library.error_exit = onError;
  errors.library.emit_message = onMessage;
  errors.library.output_message = onOutput;
  cinfo->client_data = &errors;
}

// Runs one step of work with the library; false when the library stopped it.
template <typename Step>
bool guarded(ErrorManager& errors, const Step& step) {
  if (setjmp(errors.jump) != 0) {
    return false;
  }
  step();
  return true;
}

std::string pixelCount(std::uint64_t width, std::uint64_t height) {
  return std::to_string(width) + " x " + std::to_string(height) + " pixels";
}

std::string tooManyScans() {
  return "a JPEG of more than " + std::to_string(maxJpegScans) + " scans; at most " +
         std::to_string(maxJpegScans) + " scans are read";
}

std::string tooMuchScanWork(const jpeg_decompress_struct& cinfo, int scans, std::uint64_t bound) {
  const bool passes =
      bound == std::uint64_t{jpegScanPasses} * cinfo.image_width * cinfo.image_height;
  return "a JPEG of " + std::to_string(scans) + " scans over " +
         pixelCount(cinfo.image_width, cinfo.image_height) + ", more than " + withThousands(bound) +
         " samples to decode in all" +
         (passes ? " (" + std::to_string(jpegScanPasses) + " passes over its pixels)" : "");
}

// One line for the user on why the decoder stopped.
std::string refusal(const ErrorManager& errors, const jpeg_decompress_struct& cinfo) {
  if (errors.stop == Stop::tooManyScans) {
    return tooManyScans();
  }
  if (errors.stop == Stop::tooMuchScanWork) {
    return tooMuchScanWork(cinfo, errors.scansSeen, errors.scanWorkBound);
  }
  if (errors.stop == Stop::extraneousBytes) {
    return "corrupt JPEG file: more than " + withThousands(maxExtraneousBytes) +
           " extraneous bytes before a marker";
  }
  switch (errors.code) {
    case JWRN_JPEG_EOF:
    case JERR_INPUT_EOF:
      return std::string("truncated JPEG file: ") + errors.message;
    case JERR_BAD_PRECISION:
      return "a " + std::to_string(errors.parameter) + "-bit JPEG; only 8-bit JPEGs are read";
    case JERR_SOF_UNSUPPORTED:
      // SOF3, 7, 11 and 15 are lossless; 5 to 7 and 13 to 15 hierarchical.
      return std::string((errors.parameter & 3) == 3 ? "a lossless JPEG" : "a hierarchical JPEG") +
             "; only baseline and progressive JPEGs are read";
    case JERR_IMAGE_TOO_BIG:
      return pixelCount(cinfo.image_width, cinfo.image_height) + "; a JPEG has at most " +
             withThousands(JPEG_MAX_DIMENSION) + " pixels each way";
    case JERR_OUT_OF_MEMORY:
    case JERR_NO_BACKING_STORE:
      return "not enough memory for " + pixelCount(cinfo.image_width, cinfo.image_height);
    default:
      break;
  }
  std::string_view message = errors.message;
  constexpr std::string_view corrupt = "Corrupt JPEG data: ";
  if (message.starts_with(corrupt)) {
    message.remove_prefix(corrupt.size());
  }
  return "corrupt JPEG file: " + std::string(message);
}

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// The decoder's input: the file read in pieces as the library asks, never
// past what it needs. Like the library's own sources, the end of the file is
// a warning (which stops the decoding) and a made-up end-of-image marker.
struct Source {
  jpeg_source_mgr library{};
  ByteSource* file = nullptr;
  std::uint64_t at = 0;
  std::vector<JOCTET> buffer;

  static Source& of(j_decompress_ptr cinfo) { return *reinterpret_cast<Source*>(cinfo->src); }
  static void init(j_decompress_ptr) {}
  static boolean fill(j_decompress_ptr cinfo) {
    Source& self = of(cinfo);
    if (cinfo->marker != nullptr && cinfo->marker->discarded_bytes > maxExtraneousBytes) {
      ErrorManager& errors = errorsOf(reinterpret_cast<j_common_ptr>(cinfo));
      errors.stop = Stop::extraneousBytes;
      std::longjmp(errors.jump, 1);
    }
    std::size_t got = self.file->read(self.at, self.buffer);
    if (got == 0 && self.at == 0) {
      ERREXIT(cinfo, JERR_INPUT_EMPTY);
    }
    self.at += got;
    if (got == 0) {
      WARNMS(cinfo, JWRN_JPEG_EOF);
      self.buffer[0] = 0xFF;
      self.buffer[1] = JPEG_EOI;
      got = 2;
    }
    self.library.next_input_byte = self.buffer.data();
    self.library.bytes_in_buffer = got;
    return TRUE;
  }
  static void skip(j_decompress_ptr cinfo, long count) {
    Source& self = of(cinfo);
    if (count <= 0) {
      return;
    }
    const auto wanted = static_cast<std::uint64_t>(count);
    if (wanted <= self.library.bytes_in_buffer) {
      self.library.next_input_byte += wanted;
      self.library.bytes_in_buffer -= wanted;
      return;
    }
    const std::uint64_t beyond = wanted - self.library.bytes_in_buffer;
    const std::uint64_t size = self.file->size();
    self.at = self.at < size && beyond <= size - self.at ? self.at + beyond : size;
    self.library.bytes_in_buffer = 0;
  }
  static void term(j_decompress_ptr) {}
};

struct Decompressor {
  jpeg_decompress_struct cinfo{};
  ErrorManager errors{};
  jpeg_progress_mgr progress{};
  Source source;

  Decompressor() {
    installErrorManager(reinterpret_cast<j_common_ptr>(&cinfo), errors);
    progress.progress_monitor = onProgress;
    source.library.init_source = Source::init;
    source.library.fill_input_buffer = Source::fill;
    source.library.skip_input_data = Source::skip;
    source.library.resync_to_restart = jpeg_resync_to_restart;
    source.library.term_source = Source::term;
  }
  ~Decompressor() { jpeg_destroy_decompress(&cinfo); }
  Decompressor(const Decompressor&) = delete;
  Decompressor& operator=(const Decompressor&) = delete;
};

// The resolution a JFIF marker gives. Density 0, an unknown unit, and an
// aspect ratio of 1:1 without a unit (what writers put when they know no
// density) give none.
std::optional<Resolution> resolutionOf(const jpeg_decompress_struct& cinfo) {
  if (!cinfo.saw_JFIF_marker || cinfo.X_density == 0 || cinfo.Y_density == 0) {
    return std::nullopt;
  }
  Resolution r;
  r.x = cinfo.X_density;
  r.y = cinfo.Y_density;
  switch (cinfo.density_unit) {
    case 0:
      if (cinfo.X_density == cinfo.Y_density) {
        return std::nullopt;
      }
      r.unit = Resolution::Unit::none;
      return r;
    case 1:
      r.unit = Resolution::Unit::inch;
      return r;
    case 2:
      r.unit = Resolution::Unit::centimetre;
      return r;
    default:
      return std::nullopt;
  }
}

// The APP1 and APP13 segments the decoder saved, in file order.
// An APP2 segment of an ICC profile: "ICC_PROFILE\0", its number and the count.
bool isIccSegment(const jpeg_marker_struct& m) {
  constexpr std::string_view signature("ICC_PROFILE\0", 12);
  return m.marker == JPEG_APP0 + 2 && m.data_length >= signature.size() + 2 &&
         std::memcmp(m.data, signature.data(), signature.size()) == 0;
}

bool hasIccSegment(const jpeg_decompress_struct& cinfo) {
  for (jpeg_saved_marker_ptr m = cinfo.marker_list; m != nullptr; m = m->next) {
    if (isIccSegment(*m)) {
      return true;
    }
  }
  return false;
}

// Unlinks every ICC segment that repeats an earlier one exactly; the memory
// stays libjpeg's, released with the rest. Each segment is hashed once, and
// compared whole only with a kept one of the same hash: the work follows the
// bytes of the segments. More segments than a profile can have parts (255)
// twice over are left as they are, for libjpeg to refuse.
void dropRepeatedIccSegments(jpeg_decompress_struct& cinfo) {
  struct Kept {
    std::size_t hash;
    jpeg_saved_marker_ptr marker;
  };
  constexpr std::size_t mostSegments = 2 * 255;
  std::vector<Kept> kept;
  jpeg_saved_marker_ptr before = nullptr;
  for (jpeg_saved_marker_ptr m = cinfo.marker_list; m != nullptr; m = m->next) {
    if (isIccSegment(*m) && kept.size() <= mostSegments) {
      const std::string_view data(reinterpret_cast<const char*>(m->data), m->data_length);
      const std::size_t hash = std::hash<std::string_view>{}(data);
      bool repeated = false;
      for (const Kept& k : kept) {
        if (k.hash == hash && k.marker->data_length == m->data_length &&
            std::memcmp(k.marker->data, m->data, m->data_length) == 0) {
          repeated = true;
          break;
        }
      }
      if (repeated && before != nullptr) {
        before->next = m->next;  // m stays allocated; the walk goes on from before
        m = before;
        continue;
      }
      kept.push_back(Kept{hash, m});
    }
    before = m;
  }
}

std::vector<JpegMarker> metadataMarkers(const jpeg_decompress_struct& cinfo) {
  std::vector<JpegMarker> markers;
  for (jpeg_saved_marker_ptr m = cinfo.marker_list; m != nullptr; m = m->next) {
    if (m->marker == JPEG_APP0 + 1 || m->marker == JPEG_APP0 + 13) {
      markers.push_back(JpegMarker{m->marker, {m->data, m->data_length}});
    }
  }
  return markers;
}

// A grey row decoded into the first third of a plane row, spread to three
// equal channels; from the right, so that no value is overwritten unread.
void spreadGrey(std::span<std::uint8_t> row, std::size_t width) {
  for (std::size_t x = width; x-- > 0;) {
    const std::uint8_t v = row[x];
    row[3 * x] = v;
    row[3 * x + 1] = v;
    row[3 * x + 2] = v;
  }
}

// The encoder's output goes through a buffer of its own, of this many bytes,
// to the sink. A sink that fails becomes the library's write error here, so
// that no exception ever passes through the library.
constexpr std::size_t compressedPiece = std::size_t{1} << 16;

struct SinkDestination {
  jpeg_destination_mgr library;
  FileSink* sink;
  std::uint64_t written;
  std::array<JOCTET, compressedPiece>* buffer;
};
static_assert(std::is_standard_layout_v<SinkDestination>);

SinkDestination& destinationOf(j_compress_ptr cinfo) {
  return *reinterpret_cast<SinkDestination*>(cinfo->dest);
}

void startOutput(j_compress_ptr cinfo) {
  SinkDestination& d = destinationOf(cinfo);
  d.written = 0;
  d.library.next_output_byte = d.buffer->data();
  d.library.free_in_buffer = d.buffer->size();
}

void put(j_compress_ptr cinfo, std::size_t length) {
  SinkDestination& d = destinationOf(cinfo);
  bool done = false;
  try {
    done = d.sink->put(d.written, std::span(d.buffer->data(), length));
  } catch (...) {
  }
  if (!done) {
    ERREXIT(cinfo, JERR_FILE_WRITE);
  }
  d.written += length;
  d.library.next_output_byte = d.buffer->data();
  d.library.free_in_buffer = d.buffer->size();
}

// Called when the whole buffer is full.
boolean flushOutput(j_compress_ptr cinfo) {
  put(cinfo, destinationOf(cinfo).buffer->size());
  return TRUE;
}

void endOutput(j_compress_ptr cinfo) {
  SinkDestination& d = destinationOf(cinfo);
  put(cinfo, d.buffer->size() - d.library.free_in_buffer);
}

struct Compressor {
  jpeg_compress_struct cinfo{};
  ErrorManager errors{};
  SinkDestination destination{};
  std::unique_ptr<std::array<JOCTET, compressedPiece>> buffer =
      std::make_unique<std::array<JOCTET, compressedPiece>>();

  explicit Compressor(FileSink& sink) {
    installErrorManager(reinterpret_cast<j_common_ptr>(&cinfo), errors);
    errors.warningsStop = false;
    destination.library.init_destination = startOutput;
    destination.library.empty_output_buffer = flushOutput;
    destination.library.term_destination = endOutput;
    destination.sink = &sink;
    destination.buffer = buffer.get();
  }
  ~Compressor() { jpeg_destroy_compress(&cinfo); }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;
};

// A JFIF density as the marker holds it: whole numbers from 1 to 65,535.
struct Density {
  UINT8 unit = 0;
  UINT16 x = 1;
  UINT16 y = 1;
};

// The density for a resolution, or nothing when it does not fit the marker.
// Pixels per metre become pixels per inch, the finer of the marker's units.
std::optional<Density> densityOf(const Resolution& r) {
  Density d;
  double scale = 1.0;
  switch (r.unit) {
    case Resolution::Unit::none:
      d.unit = 0;
      break;
    case Resolution::Unit::inch:
      d.unit = 1;
      break;
    case Resolution::Unit::centimetre:
      d.unit = 2;
      break;
    case Resolution::Unit::metre:
      d.unit = 1;
      scale = 0.0254;
      break;
  }
  const double x = std::round(r.x * scale);
  const double y = std::round(r.y * scale);
  const auto fits = [](double v) { return v >= 1.0 && v <= 65535.0; };
  if (!fits(x) || !fits(y)) {
    return std::nullopt;
  }
  d.x = static_cast<UINT16>(x);
  d.y = static_cast<UINT16>(y);
  return d;
}

// How far the survey of a progressive file's scans reads: far more than its
// scans can hold, at these rates, for any picture that is not damaged.
constexpr std::uint64_t surveyBytesPerPixel = 64;
constexpr std::uint64_t minSurveyBytes = std::uint64_t{16} << 20;

// Reads a file's bytes one at a time from where a scan's data begins, in
// pieces.
class ByteReader {
 public:
  ByteReader(ByteSource& file, std::uint64_t at) : file_(file), at_(at) {}
  // The next byte, or nothing at the end of the file.
  std::optional<std::uint8_t> next() {
    if (next_ == got_) {
      got_ = file_.read(at_, buffer_);
      at_ += got_;
      next_ = 0;
      if (got_ == 0) {
        return std::nullopt;
      }
    }
    return buffer_[next_++];
  }
  // Passes over bytes up to the next 0xFF, which it returns; nothing at the
  // end of the file or once past `limit`.
  std::optional<std::uint8_t> nextFF(std::uint64_t limit) {
    for (;;) {
      const void* found = std::memchr(buffer_.data() + next_, 0xFF, got_ - next_);
      if (found != nullptr) {
        next_ = static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - buffer_.data());
        return buffer_[next_++];
      }
      next_ = got_;
      if (position() > limit || !next()) {
        return std::nullopt;
      }
      --next_;  // look at the byte just read too
    }
  }
  std::uint64_t position() const { return at_ - (got_ - next_); }
  void skip(std::uint64_t count) {
    const std::uint64_t at = position();
    at_ = count <= file_.size() - std::min(at, file_.size()) ? at + count : file_.size();
    got_ = next_ = 0;
  }

 private:
  ByteSource& file_;
  std::uint64_t at_;
  std::array<std::uint8_t, 1 << 16> buffer_{};
  std::size_t got_ = 0;
  std::size_t next_ = 0;
};

// The scans a file announces, surveyed from its markers before anything is
// decoded: how many, and the samples their components hold in all. The
// frame's components are known from the header the library has read. A
// survey that meets the end of the file or a damaged marker, or has read
// more than a picture of this size needs, stops there and leaves the verdict
// to the decoder (whose progress monitor holds it to the same bound).
struct ScanSurvey {
  int scans = 0;
  std::uint64_t work = 0;
};

ScanSurvey surveyScans(ByteSource& file, const jpeg_decompress_struct& cinfo) {
  ScanSurvey survey;
  const std::unique_ptr<ByteReader> reader = std::make_unique<ByteReader>(file, 2);
  ByteReader& in = *reader;
  const std::uint64_t enough =
      surveyBytesPerPixel * cinfo.image_width * cinfo.image_height + minSurveyBytes;
  bool inScan = false;
  while (in.position() <= enough) {
    // A scan's data runs up to the next marker; between segments there is
    // nothing but markers.
    std::optional<std::uint8_t> byte = inScan ? in.nextFF(enough) : in.next();
    if (!byte || *byte != 0xFF) {
      return survey;
    }
    do {
      byte = in.next();
    } while (byte && *byte == 0xFF);
    if (!byte) {
      return survey;
    }
    const std::uint8_t marker = *byte;
    if (marker == 0x00 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
      continue;  // a stuffed byte or a restart, within the scan's data
    }
    inScan = false;
    if (marker == 0xD9) {
      return survey;
    }
    const std::optional<std::uint8_t> high = in.next();
    const std::optional<std::uint8_t> low = in.next();
    if (!high || !low) {
      return survey;
    }
    const unsigned length = unsigned{*high} << 8 | *low;
    if (length < 2) {
      return survey;
    }
    if (marker != 0xDA) {
      in.skip(length - 2);
      continue;
    }
    const std::optional<std::uint8_t> count = in.next();
    if (!count || *count == 0 || *count > MAX_COMPS_IN_SCAN) {
      return survey;
    }
    for (unsigned i = 0; i < *count; ++i) {
      const std::optional<std::uint8_t> id = in.next();
      const std::optional<std::uint8_t> tables = in.next();
      if (!id || !tables) {
        return survey;
      }
      for (int c = 0; c < cinfo.num_components; ++c) {
        if (cinfo.comp_info[c].component_id == *id) {
          survey.work += componentSamples(cinfo.comp_info[c]);
          break;
        }
      }
    }
    in.skip(length < 3 + 2 * unsigned{*count} ? 0 : length - 3 - 2 * unsigned{*count});
    ++survey.scans;
    if (survey.scans > maxJpegScans) {
      return survey;
    }
    inScan = true;
  }
  return survey;
}

}  // namespace

std::uint64_t jpegScanWorkBound(std::uint64_t width, std::uint64_t height) {
  return std::max(std::uint64_t{jpegScanPasses} * width * height, minJpegScanWork);
}

std::int64_t jpegMemoryLimit(std::uint64_t maxPixels) {
  // Each component is padded by fewer than 32 samples each way (8 x 8 blocks,
  // at most 4 blocks an MCU), and neither side exceeds JPEG_MAX_DIMENSION.
  constexpr std::size_t padding = 2 * 31 * std::size_t{JPEG_MAX_DIMENSION} + 31 * 31;
  constexpr std::size_t bytesPerPixel = 3 * 2;
  const std::optional<std::size_t> padded =
      checkedAdd(static_cast<std::size_t>(
                     std::min<std::uint64_t>(maxPixels, std::numeric_limits<std::size_t>::max())),
                 padding);
  const std::optional<std::size_t> coefficients =
      padded ? checkedMul(*padded, bytesPerPixel) : std::nullopt;
  const std::optional<std::size_t> total =
      coefficients ? checkedAdd(*coefficients, libraryWorkingMemory) : std::nullopt;
  constexpr auto most = static_cast<std::size_t>(std::numeric_limits<long>::max());
  return static_cast<std::int64_t>(total && *total < most ? *total : most);
}

bool decodeJpeg(ByteSource& file, Picture& picture, std::string& reason, std::uint64_t maxPixels,
                PictureHeader* headerOnly) {
  Decompressor d;
  jpeg_decompress_struct& cinfo = d.cinfo;
  d.source.file = &file;
  d.source.buffer.resize(std::size_t{1} << 16);
  const long memoryLimit = static_cast<long>(jpegMemoryLimit(maxPixels));
  if (!guarded(d.errors, [&] {
        jpeg_create_decompress(&cinfo);
        cinfo.mem->max_memory_to_use = memoryLimit;
        cinfo.progress = &d.progress;
        cinfo.src = &d.source.library;
        jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
        jpeg_save_markers(&cinfo, JPEG_APP0 + 2, 0xFFFF);
        jpeg_save_markers(&cinfo, JPEG_APP0 + 13, 0xFFFF);
        jpeg_read_header(&cinfo, TRUE);
      })) {
    reason = refusal(d.errors, cinfo);
    return false;
  }

  bool grey = false;
  switch (cinfo.jpeg_color_space) {
    case JCS_GRAYSCALE:
      grey = true;
      break;
    case JCS_YCbCr:
    case JCS_RGB:
      break;
    case JCS_CMYK:
      reason = "a CMYK JPEG; only grey and colour JPEGs are read";
      return false;
    case JCS_YCCK:
      reason = "a YCCK (CMYK) JPEG; only grey and colour JPEGs are read";
      return false;
    default:
      reason = "a JPEG of " + std::to_string(cinfo.num_components) +
               " colour components; only grey and colour JPEGs are read";
      return false;
  }
  const std::uint32_t width = cinfo.image_width;
  const std::uint32_t height = cinfo.image_height;
  if (std::uint64_t{width} * height > maxPixels) {  // two 32-bit factors: cannot wrap
    reason = tooManyPixels(width, height, maxPixels);
    return false;
  }

  // Every scan is a pass over its components' samples, and a progressive
  // file may have hundreds: the work they announce is bounded before any of
  // it is done.
  d.errors.scanWorkBound = jpegScanWorkBound(width, height);
  if (headerOnly == nullptr && cinfo.progressive_mode) {
    const ScanSurvey survey = surveyScans(file, cinfo);
    if (survey.scans > maxJpegScans) {
      reason = tooManyScans();
      return false;
    }
    if (survey.work > d.errors.scanWorkBound) {
      reason = tooMuchScanWork(cinfo, survey.scans, d.errors.scanWorkBound);
      return false;
    }
  }

  PictureMetadata metadata;
  JOCTET* icc = nullptr;
  unsigned int iccLength = 0;
  // Segments numbered wrongly spoil the profile, never the pixels: libjpeg
  // warns and gives no profile, and the picture is read without it. A
  // segment repeated byte for byte (a writer that wrote it twice) hides no
  // other, so only its first copy is given to libjpeg.
  dropRepeatedIccSegments(cinfo);
  d.errors.warningsStop = false;
  bool assembled = false;
  const bool iccRead = guarded(
      d.errors, [&] { assembled = jpeg_read_icc_profile(&cinfo, &icc, &iccLength) != FALSE; });
  d.errors.warningsStop = true;
  const std::unique_ptr<JOCTET, FreeDeleter> iccOwner(icc);
  if (!iccRead) {
    reason = refusal(d.errors, cinfo);
    return false;
  }
  if (assembled && icc != nullptr) {
    metadata.iccProfile.assign(icc, icc + iccLength);
  } else if (hasIccSegment(cinfo)) {
    metadata.dropped.push_back(
        "ICC profile left out: its segments are numbered wrongly (a part missing, repeated or "
        "out of sequence), so it cannot be put together");
  }
  // Saved markers live until the decoding finishes; copied before.
  readJpegMetadata(metadataMarkers(cinfo), metadata);
  metadata.resolution = resolutionOf(cinfo);
  if (headerOnly != nullptr) {
    *headerOnly =
        PictureHeader{PictureFormat::jpeg, width, height, 8, grey, false, metadata.orientation};
    return true;
  }

  std::optional<BytePlane> plane = BytePlane::create(width, height);
  if (!plane) {
    reason = "not enough memory for " + pixelCount(width, height);
    return false;
  }
  BytePlane& pixels = *plane;
  cinfo.out_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
  cinfo.dct_method = JDCT_ISLOW;
  const int components = grey ? 1 : 3;
  bool complete = false;
  if (!guarded(d.errors, [&] {
        jpeg_start_decompress(&cinfo);
        if (cinfo.output_width != width || cinfo.output_height != height ||
            cinfo.output_components != components) {
          return;
        }
        // The file's first row is the picture's top: the plane's last row.
        while (cinfo.output_scanline < height) {
          const std::span<std::uint8_t> row = pixels.row(height - 1 - cinfo.output_scanline);
          JSAMPROW rows[1] = {row.data()};
          if (jpeg_read_scanlines(&cinfo, rows, 1) != 1) {
            return;
          }
          if (grey) {
            spreadGrey(row, width);
          }
        }
        jpeg_finish_decompress(&cinfo);
        complete = true;
      })) {
    reason = refusal(d.errors, cinfo);
    return false;
  }
  if (!complete) {
    reason = "the JPEG library did not deliver the " + pixelCount(width, height) +
             " its header announces";
    return false;
  }

  Picture loaded;
  loaded.format = PictureFormat::jpeg;
  loaded.bitsPerSample = 8;
  loaded.grey = grey;
  loaded.bytes = std::move(pixels);
  loaded.metadata = std::move(metadata);
  picture = std::move(loaded);
  return true;
}

std::string jpegRefusal(std::uint32_t width, std::uint32_t height,
                        const PictureMetadata& metadata) {
  if (width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION) {
    return pixelCount(width, height) + "; a JPEG has at most " + withThousands(JPEG_MAX_DIMENSION) +
           " pixels each way";
  }
  // A profile is cut into APP2 segments numbered with one byte; a longer one
  // would have to be left out, and the colours would no longer mean what the
  // picture's mean.
  if (metadata.iccProfile.size() > maxIccProfile) {
    return "an ICC profile of " + withThousands(metadata.iccProfile.size()) +
           " bytes; a JPEG holds at most " + withThousands(maxIccProfile);
  }
  return {};
}

bool encodeJpeg(const Picture& like, OutputPixels pixels, int quality,
                std::vector<std::uint8_t>& file, std::string& reason) {
  file.clear();
  std::vector<std::uint8_t> written;
  VectorSink sink(written);
  if (!encodeJpeg(like, pixels, quality, sink, reason)) {
    return false;
  }
  file = std::move(written);
  return true;
}

bool encodeJpeg(const Picture& like, OutputPixels pixels, int quality, FileSink& sink,
                std::string& reason, const std::function<void(std::uint32_t)>& rowsRead) {
  if (pixels.bytes == nullptr || pixels.words != nullptr) {
    reason = "a JPEG is written from 8-bit samples only";
    return false;
  }
  const BytePlane& plane = *pixels.bytes;
  const std::uint32_t width = plane.width();
  const std::uint32_t height = plane.height();
  if (plane.empty()) {
    reason = "a picture of no pixels";
    return false;
  }
  if (std::string why = jpegRefusal(width, height, like.metadata); !why.empty()) {
    reason = std::move(why);
    return false;
  }
  if (quality < 1 || quality > 100) {
    reason = "a quality of " + std::to_string(quality) + "; the quality is 1 to 100";
    return false;
  }
  const std::vector<std::uint8_t>& icc = like.metadata.iccProfile;
  const std::vector<JpegSegment> segments = jpegMetadataSegments(like.metadata, width, height);
  std::optional<Density> density;
  if (like.metadata.resolution) {
    density = densityOf(*like.metadata.resolution);
  }
  const bool grey = like.grey;
  const int components = grey ? 1 : 3;
  std::vector<JSAMPLE> row(static_cast<std::size_t>(width) * components);

  Compressor c(sink);
  jpeg_compress_struct& cinfo = c.cinfo;
  bool unfinished = false;  // the pixels never came
  const bool written = guarded(c.errors, [&] {
    jpeg_create_compress(&cinfo);
    cinfo.dest = &c.destination.library;
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = components;
    cinfo.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);  // TRUE: tables a baseline decoder takes
    cinfo.optimize_coding = TRUE;
    cinfo.dct_method = JDCT_ISLOW;
    for (int i = 0; i < cinfo.num_components; ++i) {
      cinfo.comp_info[i].h_samp_factor = 1;  // 4:4:4, no chroma subsampling
      cinfo.comp_info[i].v_samp_factor = 1;
    }
    if (density) {
      cinfo.density_unit = density->unit;
      cinfo.X_density = density->x;
      cinfo.Y_density = density->y;
    }
    jpeg_start_compress(&cinfo, TRUE);
    for (const JpegSegment& segment : segments) {
      jpeg_write_marker(&cinfo, segment.marker, segment.payload.data(),
                        static_cast<unsigned int>(segment.payload.size()));
    }
    if (!icc.empty()) {
      jpeg_write_icc_profile(&cinfo, icc.data(), static_cast<unsigned int>(icc.size()));
    }
    // The plane's last row is the picture's top, the file's first.
    while (cinfo.next_scanline < height) {
      if (!pixels.rowReady(height - 1 - cinfo.next_scanline)) {
        unfinished = true;
        return;
      }
      const std::span<const std::uint8_t> source = plane.row(height - 1 - cinfo.next_scanline);
      if (grey) {
        for (std::size_t x = 0; x < width; ++x) {
          row[x] = source[3 * x];
        }
      } else {
        std::copy(source.begin(), source.end(), row.begin());
      }
      JSAMPROW rows[1] = {row.data()};
      jpeg_write_scanlines(&cinfo, rows, 1);
      // Every 64 rows: a call that costs nothing beside a row's work.
      if (rowsRead && (cinfo.next_scanline % 64 == 0 || cinfo.next_scanline == height)) {
        rowsRead(height - cinfo.next_scanline);
      }
    }
    jpeg_finish_compress(&cinfo);
  });
  if (unfinished) {
    reason = "the pixels were not finished";
    return false;
  }
  if (!written) {
    reason = std::string("the JPEG library failed: ") + c.errors.message;
    return false;
  }
  return true;
}

}  // namespace kaven::detail
