// PNG files through libpng's full API.
//
// libpng reports every error by longjmp back to the last setjmp, skipping the
// frames in between without running their destructors. So every libpng call
// is made from one of the functions below marked "longjmp target": each sets
// its own jump point first and holds only trivially destructible state
// (pointers, numbers, fixed arrays); everything that owns memory (the libpng
// structures, buffers, planes) is owned by decodePng or encodePngWith, whose
// frames no longjmp crosses. The callbacks libpng calls (errors, warnings,
// reads, writes) hold trivial state too. Errors and warnings go to the one
// call's own context, never to a global handler or the console.
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "image/detail/checked.h"
#include "image/detail/codecs.h"
#include "image/detail/metadata.h"
#include "image/detail/pixel_limit.h"
#include "image/detail/png_codec.h"

namespace kaven::detail {

namespace {

// libpng's limits, beyond the pixel count given by the caller:
// A chunk that libpng holds whole in memory (the profile once inflated) may
// be at most this long, or eight times the file's length when that is more;
// a longer one is dropped with a warning, and so is any profile that claims
// more. 16 MiB holds every ICC profile a JPEG can carry (255 segments of
// 65,519 bytes), twice libpng's own default; the share of the file lets a
// larger profile of a TIFF, which kaven writes deflated, be read back from
// the PNG it went to, while a small file cannot make libpng inflate much
// more than it holds. Chunks that are skipped are never held, whatever their
// length.
constexpr png_alloc_size_t minChunkLimit = 16 * 1024 * 1024;
constexpr png_alloc_size_t chunkLimitPerFileByte = 8;

png_alloc_size_t chunkLimit(std::uint64_t fileLength) {
  const png_alloc_size_t most = PNG_UINT_31_MAX;
  const png_alloc_size_t share =
      fileLength > most / chunkLimitPerFileByte ? most : fileLength * chunkLimitPerFileByte;
  return std::max(minChunkLimit, share);
}
// Suggested palettes, unknown chunks and text but the metadata's are skipped
// (a picture keeps only its profile, metadata and resolution), so none is
// ever stored; this caps what libpng would store should that change.
constexpr png_uint_32 maxStoredChunks = 32;

constexpr std::size_t messageCapacity = 256;

// A message kept in a fixed array, so that it needs no destructor.
struct Message {
  std::array<char, messageCapacity> text{};
  bool set = false;

  void keep(const char* message) {
    const std::size_t length = message == nullptr ? 0 : ::strnlen(message, messageCapacity - 1);
    std::memcpy(text.data(), message == nullptr ? "" : message, length);
    text[length] = '\0';
    set = true;
  }
  std::string_view view() const { return set ? std::string_view(text.data()) : ""; }
};

// What the callbacks of one decodePng or encodePng call report to it.
struct Report {
  Message error;
  Message firstWarning;
  Message profileWarning;  // the first about the iCCP chunk, which it drops
};

[[noreturn]] void onError(png_structp png, png_const_charp message) {
  static_cast<Report*>(png_get_error_ptr(png))->error.keep(message);
  png_longjmp(png, 1);
}

// Warnings never reach the console. The first is kept: libpng warns about
// each fault of a header it then refuses as a whole.
void onWarning(png_structp png, png_const_charp message) {
  Report* report = static_cast<Report*>(png_get_error_ptr(png));
  if (!report->firstWarning.set) {
    report->firstWarning.keep(message);
  }
  if (!report->profileWarning.set && message != nullptr && std::strncmp(message, "iCCP", 4) == 0) {
    report->profileWarning.keep(message);
  }
}

// ---------------------------------------------------------------- reading

struct Header {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int bitDepth = 0;
  int colourType = 0;
  int interlace = 0;
};

// Where the read stands, for the message of a file that ends too early.
struct Cut {
  bool happened = false;
  png_uint_32 ioState = 0;
  png_uint_32 chunk = 0;
};

// What libpng hands over besides the rows; it owns the bytes until its
// structures are destroyed.
struct Found {
  png_bytep icc = nullptr;
  png_uint_32 iccLength = 0;
  bool hasResolution = false;
  png_uint_32 xPerUnit = 0;
  png_uint_32 yPerUnit = 0;
  int resolutionUnit = 0;
};

// Where decoded rows go: the planes of the new picture.
struct RowTarget {
  BytePlane* bytes = nullptr;   // 8-bit colours, or
  WordPlane* words = nullptr;   // 16-bit colours
  AlphaPlane* alpha = nullptr;  // when the rows carry alpha
  unsigned channels = 0;        // in a decoded row: 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA
  std::uint32_t height = 0;
};

struct ReadContext {
  ByteSource* file = nullptr;
  std::uint64_t at = 0;
  // The chunk libpng last began, where its header lies and its length: once
  // the rows are read, the chunks after it are walked from there.
  std::uint64_t chunkAt = 0;
  png_uint_32 chunkLength = 0;
  png_uint_32 chunkType = 0;
  // While the rows are read: libpng, once it has delivered the last row,
  // goes on to inflate whatever compressed data follows it, however much.
  // The first read it asks for then stops it instead.
  bool watchingRows = false;
  bool rowsDone = false;
  Report report;
  Cut cut;
  Header header;
  std::size_t rowBytes = 0;
  unsigned channels = 0;
  int passes = 1;
  Found found;
  // The chunks the EXIF, XMP and IPTC come in (eXIf, and text of theirs),
  // copied as libpng hands them over, in file order: the first of each kind,
  // the only one read.
  std::vector<PngChunk> metadata;
  std::array<bool, pngMetadataKinds> metadataKept{};
  bool metadataOutOfMemory = false;
};

png_uint_32 bigEndian32(const std::uint8_t* at) {
  return png_uint_32{at[0]} << 24 | png_uint_32{at[1]} << 16 | png_uint_32{at[2]} << 8 |
         png_uint_32{at[3]};
}

void readFromFile(png_structp png, png_bytep into, std::size_t length) {
  ReadContext* context = static_cast<ReadContext*>(png_get_io_ptr(png));
  if (context->watchingRows && (png_get_current_pass_number(png) >= 7 ||
                                (context->header.interlace == PNG_INTERLACE_NONE &&
                                 png_get_current_row_number(png) >= context->header.height))) {
    context->rowsDone = true;
    png_error(png, "the rows are read");
  }
  if (context->file->read(context->at, std::span(into, length)) != length) {
    context->cut = Cut{true, png_get_io_state(png), png_get_io_chunk_type(png)};
    png_error(png, "the file ends early");
  }
  if ((png_get_io_state(png) & PNG_IO_MASK_LOC) == PNG_IO_CHUNK_HDR && length == 8) {
    context->chunkAt = context->at;
    context->chunkLength = bigEndian32(into);
    context->chunkType = bigEndian32(into + 4);
  }
  context->at += length;
}

// Keeps a metadata chunk's data when it is the first of its kind.
void keepMetadataChunk(ReadContext* context, std::string_view type,
                       std::span<const std::uint8_t> data) {
  const int kind = pngMetadataKind(type, data);
  if (kind >= 0 && !context->metadataKept[static_cast<std::size_t>(kind)]) {
    context->metadataKept[static_cast<std::size_t>(kind)] = true;
    try {
      context->metadata.push_back(PngChunk{std::string(type), {data.begin(), data.end()}});
    } catch (...) {
      context->metadataOutOfMemory = true;
    }
  }
}

// libpng hands over the chunks it is told to treat as unknown: the
// metadata's are kept (without letting an exception into libpng's frames),
// other ancillary ones dropped, and critical ones left to libpng, which
// refuses them.
int onUnknownChunk(png_structp png, png_unknown_chunkp chunk) {
  ReadContext* context = static_cast<ReadContext*>(png_get_user_chunk_ptr(png));
  const std::string_view type(reinterpret_cast<const char*>(chunk->name), 4);
  if ((chunk->name[0] & 0x20) == 0) {
    return 0;
  }
  keepMetadataChunk(context, type, std::span<const std::uint8_t>(chunk->data, chunk->size));
  return 1;
}

// Longjmp target: the signature and every chunk before the image data.
bool readHeader(png_structp png, png_infop info, ReadContext* context, png_uint_32 maxSide) {
  if (setjmp(png_jmpbuf(png))) {
    return false;
  }
  png_set_read_fn(png, context, readFromFile);
  png_set_user_limits(png, maxSide, maxSide);
  png_set_chunk_malloc_max(png, chunkLimit(context->file->size()));
  png_set_chunk_cache_max(png, maxStoredChunks);
  // A damaged chunk refuses the file, ancillary or not: the profile and EXIF
  // block are carried to the outputs, and must be the ones the file was
  // written with. Faults libpng calls benign (a duplicate ancillary chunk,
  // stray bytes after the image data) only drop what they concern.
  png_set_crc_action(png, PNG_CRC_DEFAULT, PNG_CRC_ERROR_QUIT);
  png_set_benign_errors(png, 1);
  // Every known ancillary chunk but the profile and the resolution, and
  // every unknown one, goes to onUnknownChunk, which keeps the metadata's
  // as they are (a text chunk is inflated later, and only when it holds
  // metadata; an eXIf that begins "Exif\0\0", which libpng refuses, is
  // kept too). Every chunk still has its CRC checked.
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  static constexpr png_byte kept[] = "iCCP\0pHYs";
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_AS_DEFAULT, kept, 2);
  png_set_read_user_chunk_fn(png, context, onUnknownChunk);
  png_read_info(png, info);
  Header& h = context->header;
  png_get_IHDR(png, info, &h.width, &h.height, &h.bitDepth, &h.colourType, &h.interlace, nullptr,
               nullptr);
  return true;
}

// Longjmp target: the transformations to 8- or 16-bit samples, palettes
// expanded and a transparent colour turned into alpha, and the row layout
// they give.
bool prepareRows(png_structp png, png_infop info, ReadContext* context) {
  if (setjmp(png_jmpbuf(png))) {
    return false;
  }
  if (context->header.colourType == PNG_COLOR_TYPE_PALETTE) {
    png_set_palette_to_rgb(png);
  }
  if (png_get_valid(png, info, PNG_INFO_tRNS) != 0) {
    png_set_tRNS_to_alpha(png);
  }
  context->passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  context->rowBytes = png_get_rowbytes(png, info);
  context->channels = png_get_channels(png, info);
  return true;
}

// One decoded row into plane rows: each sample read by `sample` from the
// row's bytes, as 1 to 4 samples per pixel. One loop per layout, with nothing
// decided per sample: these loops are the whole cost of a read.
template <typename T, typename Sample>
void spreadRow(const png_byte* row, unsigned channels, std::span<T> colours,
               std::span<std::uint16_t> alpha, Sample sample) {
  const std::size_t width = colours.size() / 3;
  switch (channels) {
    case 1:
      for (std::size_t x = 0; x < width; ++x) {
        const T grey = sample(row, x);
        colours[3 * x] = grey;
        colours[3 * x + 1] = grey;
        colours[3 * x + 2] = grey;
      }
      break;
    case 2:
      for (std::size_t x = 0; x < width; ++x) {
        const T grey = sample(row, 2 * x);
        colours[3 * x] = grey;
        colours[3 * x + 1] = grey;
        colours[3 * x + 2] = grey;
        alpha[x] = sample(row, 2 * x + 1);
      }
      break;
    case 3:
      for (std::size_t i = 0; i < 3 * width; ++i) {
        colours[i] = sample(row, i);
      }
      break;
    default:
      for (std::size_t x = 0; x < width; ++x) {
        colours[3 * x] = sample(row, 4 * x);
        colours[3 * x + 1] = sample(row, 4 * x + 1);
        colours[3 * x + 2] = sample(row, 4 * x + 2);
        alpha[x] = sample(row, 4 * x + 3);
      }
      break;
  }
}

// Stores the decoded file row `fileRow` (0 = the top) in the planes, whose
// row 0 is the picture's bottom row. Sixteen-bit samples are big-endian.
void storeRow(const png_byte* row, std::uint32_t fileRow, const RowTarget& target) {
  const std::uint32_t y = target.height - 1 - fileRow;
  const std::span<std::uint16_t> alpha =
      target.alpha != nullptr ? target.alpha->row(y) : std::span<std::uint16_t>();
  if (target.bytes != nullptr) {
    spreadRow(row, target.channels, target.bytes->row(y), alpha,
              [](const png_byte* at, std::size_t i) { return at[i]; });
  } else {
    spreadRow(row, target.channels, target.words->row(y), alpha,
              [](const png_byte* at, std::size_t i) {
                return static_cast<std::uint16_t>(at[2 * i] << 8 | at[2 * i + 1]);
              });
  }
}

// Longjmp target: the rows, then what the file carries besides its pixels.
// libpng is not asked for the chunks after the rows (png_read_end would
// inflate whatever compressed data follows the last row, however much);
// readTrailingChunks walks them instead. Rows of an interlaced file all go to
// `image` first (each pass fills in pixels of rows read before); others go
// one at a time through `row`.
bool readRows(png_structp png, png_infop info, ReadContext* context, const RowTarget* target,
              png_bytep row, png_bytepp image) {
  const std::uint32_t height = context->header.height;
  context->watchingRows = true;
  if (setjmp(png_jmpbuf(png))) {
    // Stopped where libpng had just finished the last row: the row, or the
    // whole interlaced image, is complete in the buffer.
    if (!context->rowsDone) {
      return false;
    }
    if (image == nullptr) {
      storeRow(row, height - 1, *target);
    }
  } else if (image != nullptr) {
    png_read_image(png, image);
  } else {
    for (std::uint32_t y = 0; y < height; ++y) {
      png_read_row(png, row, nullptr);
      storeRow(row, y, *target);
    }
  }
  context->watchingRows = false;
  if (image != nullptr) {
    for (std::uint32_t y = 0; y < height; ++y) {
      storeRow(image[y], y, *target);
    }
  }
  Found& found = context->found;
  png_charp name = nullptr;
  int compression = 0;
  if (png_get_iCCP(png, info, &name, &compression, &found.icc, &found.iccLength) == 0) {
    found.icc = nullptr;
    found.iccLength = 0;
  }
  found.hasResolution =
      png_get_pHYs(png, info, &found.xPerUnit, &found.yPerUnit, &found.resolutionUnit) != 0;
  return true;
}

// Owns libpng's read structures.
class PngRead {
 public:
  explicit PngRead(Report* report) {
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, report, onError, onWarning);
    if (png_ != nullptr) {
      info_ = png_create_info_struct(png_);
    }
  }
  ~PngRead() {
    if (png_ != nullptr) {
      png_destroy_read_struct(&png_, info_ != nullptr ? &info_ : nullptr, nullptr);
    }
  }
  PngRead(const PngRead&) = delete;
  PngRead& operator=(const PngRead&) = delete;

  bool ok() const { return png_ != nullptr && info_ != nullptr; }
  png_structp png() const { return png_; }
  png_infop info() const { return info_; }

 private:
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

// Memory of a size only known at run time, or nothing when there is none.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Buffer = std::unique_ptr<T[], FreeDeleter>;

template <typename T>
Buffer<T> allocate(std::size_t count) {
  const std::optional<std::size_t> bytes = checkedMul(count, sizeof(T));
  return Buffer<T>(bytes ? static_cast<T*>(std::malloc(std::max<std::size_t>(*bytes, 1)))
                         : nullptr);
}

std::string chunkName(png_uint_32 chunk) {
  std::string name;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const auto c = static_cast<char>((chunk >> shift) & 0xFF);
    name += (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ? c : '?';
  }
  return name;
}

// The one line that tells a user why libpng, or the file's end, stopped the read.
std::string readFailure(const ReadContext& context) {
  const std::string bytes = std::to_string(context.file->size()) + " bytes";
  if (context.cut.happened) {
    const png_uint_32 state = context.cut.ioState & PNG_IO_MASK_LOC;
    if (state == PNG_IO_SIGNATURE) {
      return "truncated PNG file: it ends inside its signature, after " + bytes;
    }
    if (state == PNG_IO_CHUNK_HDR && context.cut.chunk == 0) {
      return "truncated PNG file: it ends after its signature, after " + bytes;
    }
    if (state == PNG_IO_CHUNK_HDR) {
      // libpng still names the chunk before the one whose header is missing.
      return "truncated PNG file: it ends after its " + chunkName(context.cut.chunk) +
             " chunk, after " + bytes + ", with no IEND chunk";
    }
    return "truncated PNG file: it ends inside its " + chunkName(context.cut.chunk) +
           " chunk, after " + bytes;
  }
  const std::string_view message = context.report.error.view();
  if (message == "Not a PNG file") {
    return "not a PNG file: it does not begin with the PNG signature";
  }
  if (message.find("memory") != std::string_view::npos) {
    return "not enough memory to read the PNG file: " + std::string(message);
  }
  std::string reason = "corrupt PNG file: " + std::string(message);
  // libpng refuses a header as a whole, after a warning for each fault.
  if (message == "Invalid IHDR data" && context.report.firstWarning.set) {
    reason += " (" + std::string(context.report.firstWarning.view()) + ")";
  }
  return reason;
}

// The chunks after the image data are only looked at so far: enough for the
// metadata writers put there, never a cost that grows with the file.
constexpr int maxTrailingChunks = 1024;

constexpr png_uint_32 chunkCode(const char (&name)[5]) {
  return png_uint_32{static_cast<unsigned char>(name[0])} << 24 |
         png_uint_32{static_cast<unsigned char>(name[1])} << 16 |
         png_uint_32{static_cast<unsigned char>(name[2])} << 8 |
         png_uint_32{static_cast<unsigned char>(name[3])};
}
constexpr png_uint_32 idatCode = chunkCode("IDAT");
constexpr png_uint_32 iendCode = chunkCode("IEND");
constexpr png_uint_32 iccpCode = chunkCode("iCCP");
constexpr png_uint_32 physCode = chunkCode("pHYs");
constexpr std::uint64_t maxTrailingBytes = 4 * std::uint64_t{minChunkLimit};

// After the rows: skips the rest of the image data unread and uninflated,
// checks the CRC of every other chunk up to IEND and keeps the metadata's,
// as libpng would have. False with a reason for a file that is cut short or
// has a damaged chunk; a walk that reaches its bounds before IEND stops
// there and says what it left out.
bool readTrailingChunks(ReadContext& context, PictureMetadata& metadata, std::string& reason) {
  ByteSource& file = *context.file;
  std::uint64_t at = context.chunkAt + 12 + std::uint64_t{context.chunkLength};
  png_uint_32 previous = context.chunkType;
  std::uint64_t bytesRead = 0;
  std::vector<std::uint8_t> data;
  const auto cut = [&](png_uint_32 ioState, png_uint_32 chunk) {
    context.cut = Cut{true, ioState, chunk};
    reason = readFailure(context);
    return false;
  };
  // libpng was stopped inside the last chunk of image data, before it could
  // check its CRC: that is done here, in pieces, without inflating anything.
  if (context.chunkLength <= maxTrailingBytes) {
    try {
      data.resize(std::size_t{1} << 20);
    } catch (const std::bad_alloc&) {
      reason = "not enough memory to read the PNG file";
      return false;
    }
    std::array<std::uint8_t, 4> type{};
    if (file.read(context.chunkAt + 4, type) != type.size()) {
      return cut(PNG_IO_CHUNK_DATA, previous);
    }
    uLong crc = crc32(0L, type.data(), 4);
    std::uint64_t left = context.chunkLength;
    std::uint64_t from = context.chunkAt + 8;
    while (left > 0) {
      const std::size_t piece =
          static_cast<std::size_t>(std::min<std::uint64_t>(left, data.size()));
      if (file.read(from, std::span(data.data(), piece)) != piece) {
        return cut(PNG_IO_CHUNK_DATA, previous);
      }
      crc = crc32(crc, data.data(), static_cast<uInt>(piece));
      from += piece;
      left -= piece;
    }
    std::array<std::uint8_t, 4> stored{};
    if (file.read(from, stored) != stored.size()) {
      return cut(PNG_IO_CHUNK_DATA, previous);
    }
    if (crc != bigEndian32(stored.data())) {
      reason = "corrupt PNG file: " + chunkName(previous) + ": CRC error";
      return false;
    }
  }
  for (int chunks = 0; chunks < maxTrailingChunks; ++chunks) {
    std::array<std::uint8_t, 8> header{};
    if (file.read(at, header) != header.size()) {
      return cut(PNG_IO_CHUNK_HDR, previous);
    }
    const png_uint_32 length = bigEndian32(header.data());
    const png_uint_32 type = bigEndian32(header.data() + 4);
    const std::string name = chunkName(type);
    if (name.find('?') != std::string::npos) {
      reason = "corrupt PNG file: invalid chunk type after the image data";
      return false;
    }
    if (length > PNG_UINT_31_MAX) {
      reason = "corrupt PNG file: " + name + ": chunk length out of range";
      return false;
    }
    if (type == iendCode) {
      return true;
    }
    const bool critical = (header[4] & 0x20) == 0;
    if (critical && type != idatCode) {
      reason = "corrupt PNG file: a " + name + " chunk after the image data";
      return false;
    }
    const std::uint64_t dataAt = at + 8;
    at = dataAt + length + 4;
    previous = type;
    // Image data after the last row, and chunks too long to be kept, are
    // passed over; so is a profile or resolution, which only counts before
    // the image data.
    if (type == idatCode || type == iccpCode || type == physCode || length > minChunkLimit) {
      if (at > file.size()) {
        return cut(PNG_IO_CHUNK_DATA, type);
      }
      continue;
    }
    bytesRead += length;
    if (bytesRead > maxTrailingBytes) {
      break;
    }
    try {
      data.resize(std::size_t{length} + 4);
    } catch (const std::bad_alloc&) {
      reason = "not enough memory to read the PNG file";
      return false;
    }
    if (file.read(dataAt, data) != data.size()) {
      return cut(PNG_IO_CHUNK_DATA, type);
    }
    uLong crc = crc32(0L, header.data() + 4, 4);
    crc = crc32(crc, data.data(), static_cast<uInt>(length));
    if (crc != bigEndian32(data.data() + length)) {
      reason = "corrupt PNG file: " + name + ": CRC error";
      return false;
    }
    keepMetadataChunk(&context, name,
                      std::span<const std::uint8_t>(data.data(), std::size_t{length}));
  }
  metadata.dropped.push_back("metadata left out: the chunks after the image data go on past " +
                             std::to_string(maxTrailingChunks) + " chunks or " +
                             withThousands(maxTrailingBytes) + " bytes");
  return true;
}

// The size IHDR claims, read before libpng sees the file, so that a picture
// over the limit is refused with the limit's own reason whichever side is
// too long (libpng refuses one side over its limit with a reason of its own).
std::optional<std::pair<std::uint32_t, std::uint32_t>> claimedSize(ByteSource& source) {
  static constexpr std::array<std::uint8_t, 8> ihdr = {0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  std::array<std::uint8_t, 24> file{};
  if (source.read(0, file) != file.size() ||
      !std::equal(ihdr.begin(), ihdr.end(), file.begin() + 8)) {
    return std::nullopt;
  }
  const auto read32 = [&](std::size_t at) {
    return std::uint32_t{file[at]} << 24 | std::uint32_t{file[at + 1]} << 16 |
           std::uint32_t{file[at + 2]} << 8 | std::uint32_t{file[at + 3]};
  };
  return std::pair(read32(16), read32(20));
}

// ---------------------------------------------------------------- writing

struct WriteContext {
  FileSink* sink = nullptr;
  std::uint64_t written = 0;
  Report report;
  bool unfinished = false;  // the pixels never came
};

// Puts without letting an exception into libpng's C frames.
bool append(WriteContext& context, const png_byte* data, std::size_t length) noexcept {
  try {
    if (!context.sink->put(context.written, std::span(data, length))) {
      return false;
    }
    context.written += length;
    return true;
  } catch (...) {
    return false;
  }
}

void writeToFile(png_structp png, png_bytep data, std::size_t length) {
  WriteContext* context = static_cast<WriteContext*>(png_get_io_ptr(png));
  if (!append(*context, data, length)) {
    png_error(png, "the PNG file could not be written");
  }
}

void flushFile(png_structp) {}

// Where written rows come from: the output's planes, plane row height - 1
// first.
struct RowSource {
  const BytePlane* bytes = nullptr;
  const WordPlane* words = nullptr;
  const AlphaPlane* alpha = nullptr;  // when the output holds alpha
  bool grey = false;                  // write channel 0 only
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  const OutputPixels* pixels = nullptr;  // says when each row is final
};

// Plane rows as libpng takes a row: `put` stores sample i. One loop per
// layout, as in spreadRow.
template <typename T, typename Put>
void gatherRow(std::span<const T> colours, std::span<const std::uint16_t> alpha, bool grey,
               png_byte* row, Put put) {
  const std::size_t width = colours.size() / 3;
  if (grey && alpha.empty()) {
    for (std::size_t x = 0; x < width; ++x) {
      put(row, x, colours[3 * x]);
    }
  } else if (grey) {
    for (std::size_t x = 0; x < width; ++x) {
      put(row, 2 * x, colours[3 * x]);
      put(row, 2 * x + 1, alpha[x]);
    }
  } else if (alpha.empty()) {
    for (std::size_t i = 0; i < 3 * width; ++i) {
      put(row, i, colours[i]);
    }
  } else {
    for (std::size_t x = 0; x < width; ++x) {
      put(row, 4 * x, colours[3 * x]);
      put(row, 4 * x + 1, colours[3 * x + 1]);
      put(row, 4 * x + 2, colours[3 * x + 2]);
      put(row, 4 * x + 3, alpha[x]);
    }
  }
}

// The file row `fileRow` (0 = the top) as libpng takes it: samples in
// order, sixteen-bit ones big-endian.
template <typename T>
void fillRowOf(const Plane<T>& plane, const RowSource& source, std::uint32_t fileRow,
               png_byte* row) {
  const std::uint32_t y = source.height - 1 - fileRow;
  const std::span<const T> colours = plane.row(y);
  std::span<const std::uint16_t> alpha;
  if (source.alpha != nullptr) {
    alpha = source.alpha->row(y);
  }
  if constexpr (sizeof(T) == 1) {
    gatherRow(colours, alpha, source.grey, row, [](png_byte* at, std::size_t i, std::uint32_t v) {
      at[i] = static_cast<png_byte>(v);
    });
  } else {
    gatherRow(colours, alpha, source.grey, row, [](png_byte* at, std::size_t i, std::uint32_t v) {
      at[2 * i] = static_cast<png_byte>(v >> 8);
      at[2 * i + 1] = static_cast<png_byte>(v & 0xFF);
    });
  }
}

void fillRow(const RowSource& source, std::uint32_t fileRow, png_byte* row) {
  if (source.words != nullptr) {
    fillRowOf(*source.words, source, fileRow, row);
  } else {
    fillRowOf(*source.bytes, source, fileRow, row);
  }
}

// What is written besides the pixels.
struct Extras {
  std::span<const std::uint8_t> icc;
  bool iccStored = false;  // written uncompressed
  std::span<const std::uint8_t> exif;
  std::span<png_text> text;  // XMP and IPTC
  bool hasResolution = false;
  png_uint_32 xPerUnit = 0;
  png_uint_32 yPerUnit = 0;
  int resolutionUnit = PNG_RESOLUTION_UNKNOWN;
};

// The name every written profile has.
constexpr char profileName[] = "ICC profile";

// Whether a profile must be written uncompressed for libpng to read it back:
// libpng 1.6 drops an iCCP chunk shorter than 92 bytes ("too short"), which
// a profile of little but zeros deflates to. Such a profile is compressed
// here once to see (libpng deflates it the same way, give or take a few
// bytes); any other is written deflated.
bool profileNeedsStoring(std::span<const std::uint8_t> profile) {
  constexpr std::size_t shortestRead = 92;
  constexpr std::size_t margin = 16;
  // The chunk holds the name, its terminator, the method byte and the stream.
  constexpr std::size_t longestStream = shortestRead + margin - sizeof profileName - 1;
  std::array<Bytef, longestStream> stream{};
  uLongf length = stream.size();
  return compress2(stream.data(), &length, profile.data(), static_cast<uLong>(profile.size()),
                   Z_DEFAULT_COMPRESSION) == Z_OK;
}

int filterFlags(PngFilter filter) {
  switch (filter) {
    case PngFilter::none:
      return PNG_FILTER_NONE;
    case PngFilter::sub:
      return PNG_FILTER_SUB;
    case PngFilter::up:
      return PNG_FILTER_UP;
    case PngFilter::average:
      return PNG_FILTER_AVG;
    case PngFilter::paeth:
      return PNG_FILTER_PAETH;
    case PngFilter::adaptive:
      return PNG_ALL_FILTERS;
  }
  return PNG_ALL_FILTERS;
}

int strategyOf(ZlibStrategy strategy) {
  switch (strategy) {
    case ZlibStrategy::standard:
      return Z_DEFAULT_STRATEGY;
    case ZlibStrategy::filtered:
      return Z_FILTERED;
    case ZlibStrategy::rle:
      return Z_RLE;
  }
  return Z_DEFAULT_STRATEGY;
}

// Longjmp target: the whole file.
bool writeImage(png_structp png, png_infop info, WriteContext* context, const RowSource* source,
                const Extras* extras, const PngCompression* compression, png_bytep row) {
  if (setjmp(png_jmpbuf(png))) {
    return false;
  }
  png_set_write_fn(png, context, writeToFile, flushFile);
  // A profile that libpng finds unfit for the picture (malformed, or for
  // another colour space) is left out with a warning rather than failing
  // the whole file.
  png_set_benign_errors(png, 1);
  const int colourType = (source->grey ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB) |
                         (source->alpha != nullptr ? PNG_COLOR_MASK_ALPHA : 0);
  png_set_IHDR(png, info, source->width, source->height, source->words != nullptr ? 16 : 8,
               colourType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, compression->level);
  png_set_compression_strategy(png, strategyOf(compression->strategy));
  png_set_filter(png, PNG_FILTER_TYPE_BASE, filterFlags(compression->filter));
  if (!extras->icc.empty()) {
    if (extras->iccStored) {
      png_set_text_compression_level(png, Z_NO_COMPRESSION);
    }
    png_set_iCCP(png, info, profileName, PNG_COMPRESSION_TYPE_BASE, extras->icc.data(),
                 static_cast<png_uint_32>(extras->icc.size()));
  }
  if (!extras->exif.empty()) {
    // libpng copies the block; it only reads through the pointer.
    png_set_eXIf_1(png, info, static_cast<png_uint_32>(extras->exif.size()),
                   const_cast<png_bytep>(extras->exif.data()));
  }
  if (!extras->text.empty()) {
    png_set_text(png, info, extras->text.data(), static_cast<int>(extras->text.size()));
  }
  if (extras->hasResolution) {
    png_set_pHYs(png, info, extras->xPerUnit, extras->yPerUnit, extras->resolutionUnit);
  }
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < source->height; ++y) {
    if (source->pixels != nullptr && !source->pixels->rowReady(source->height - 1 - y)) {
      context->unfinished = true;
      return false;
    }
    fillRow(*source, y, row);
    png_write_row(png, row);
  }
  // Without the info structure: every chunk is already written before the
  // image data, and libpng would otherwise write the EXIF block twice.
  png_write_end(png, nullptr);
  return true;
}

// Owns libpng's write structures.
class PngWrite {
 public:
  explicit PngWrite(Report* report) {
    png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, report, onError, onWarning);
    if (png_ != nullptr) {
      info_ = png_create_info_struct(png_);
    }
  }
  ~PngWrite() {
    if (png_ != nullptr) {
      png_destroy_write_struct(&png_, info_ != nullptr ? &info_ : nullptr);
    }
  }
  PngWrite(const PngWrite&) = delete;
  PngWrite& operator=(const PngWrite&) = delete;

  bool ok() const { return png_ != nullptr && info_ != nullptr; }
  png_structp png() const { return png_; }
  png_infop info() const { return info_; }

 private:
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

// A resolution as pHYs holds it: pixels per metre, or an aspect ratio
// without a unit; whole numbers from 1 to 2^31 - 1.
bool pixelsPerUnit(const Resolution& resolution, Extras& extras) {
  double scale = 1.0;
  switch (resolution.unit) {
    case Resolution::Unit::none:
    case Resolution::Unit::metre:
      break;
    case Resolution::Unit::inch:
      scale = 1.0 / 0.0254;
      break;
    case Resolution::Unit::centimetre:
      scale = 100.0;
      break;
  }
  const double x = std::round(resolution.x * scale);
  const double y = std::round(resolution.y * scale);
  constexpr double max = PNG_UINT_31_MAX;
  if (!(x >= 1.0 && x <= max && y >= 1.0 && y <= max)) {
    return false;
  }
  extras.hasResolution = true;
  extras.xPerUnit = static_cast<png_uint_32>(x);
  extras.yPerUnit = static_cast<png_uint_32>(y);
  extras.resolutionUnit =
      resolution.unit == Resolution::Unit::none ? PNG_RESOLUTION_UNKNOWN : PNG_RESOLUTION_METER;
  return true;
}

}  // namespace

bool decodePng(ByteSource& file, Picture& picture, std::string& reason, std::uint64_t maxPixels,
               PictureHeader* headerOnly) {
  if (const auto size = claimedSize(file);
      size && std::uint64_t{size->first} * size->second > maxPixels) {
    reason = tooManyPixels(size->first, size->second, maxPixels);
    return false;
  }
  ReadContext context;
  context.file = &file;
  PngRead read(&context.report);
  if (!read.ok()) {
    reason = "not enough memory to read the PNG file";
    return false;
  }
  // A longer side alone would be over the limit.
  const auto maxSide =
      static_cast<png_uint_32>(std::min<std::uint64_t>({maxPixels, PNG_UINT_31_MAX}));
  if (!readHeader(read.png(), read.info(), &context, std::max<png_uint_32>(maxSide, 1))) {
    reason = readFailure(context);
    return false;
  }
  const Header& header = context.header;
  if (std::uint64_t{header.width} * header.height > maxPixels) {
    reason = tooManyPixels(header.width, header.height, maxPixels);
    return false;
  }
  const bool grey = (header.colourType & PNG_COLOR_MASK_COLOR) == 0;
  if (grey && header.bitDepth < 8) {
    reason = std::to_string(header.bitDepth) + "-bit grey pixels; only 8- and 16-bit grey PNG " +
             "files are read";
    return false;
  }
  if (!prepareRows(read.png(), read.info(), &context)) {
    reason = readFailure(context);
    return false;
  }

  const unsigned bitsPerSample = header.bitDepth == 16 ? 16 : 8;
  const unsigned channels = context.channels;
  // The rows libpng delivers must be exactly what the planes are filled from.
  const std::optional<std::size_t> rowBytes =
      checkedMul(std::size_t{header.width}, std::size_t{channels} * (bitsPerSample / 8));
  if (channels < 1 || channels > 4 || !rowBytes || *rowBytes != context.rowBytes) {
    reason = "corrupt PNG file: an unexpected row layout";
    return false;
  }
  if (headerOnly != nullptr) {
    // Only the metadata chunks before the image data have been read.
    PictureMetadata before;
    readPngMetadata(context.metadata, before);
    const std::uint16_t orientation = before.orientation;
    *headerOnly = PictureHeader{PictureFormat::png, header.width, header.height,
                                bitsPerSample,      grey,         channels == 2 || channels == 4,
                                orientation};
    return true;
  }
  const std::string noMemory = "not enough memory for " + std::to_string(header.width) + " x " +
                               std::to_string(header.height) + " pixels";
  Picture loaded;
  loaded.format = PictureFormat::png;
  loaded.bitsPerSample = bitsPerSample;
  loaded.grey = grey;
  RowTarget target;
  target.channels = channels;
  target.height = header.height;
  if (bitsPerSample == 8) {
    std::optional<BytePlane> plane = newBytePlane(header.width, header.height);
    if (!plane) {
      reason = noMemory;
      return false;
    }
    loaded.bytes = std::move(*plane);
    target.bytes = &loaded.bytes;
  } else {
    std::optional<WordPlane> plane = newWordPlane(header.width, header.height);
    if (!plane) {
      reason = noMemory;
      return false;
    }
    loaded.words = std::move(*plane);
    target.words = &loaded.words;
  }
  if (channels == 2 || channels == 4) {
    std::optional<AlphaPlane> alpha = AlphaPlane::create(header.width, header.height);
    if (!alpha) {
      reason = noMemory;
      return false;
    }
    loaded.alpha = std::move(*alpha);
    target.alpha = &loaded.alpha;
  }
  Buffer<png_byte> row;
  Buffer<png_byte> image;
  Buffer<png_bytep> imageRows;
  if (context.passes > 1) {
    const std::optional<std::size_t> imageBytes = checkedMul(*rowBytes, header.height);
    if (imageBytes) {
      image = allocate<png_byte>(*imageBytes);
    }
    imageRows = allocate<png_bytep>(header.height);
    if (!image || !imageRows) {
      reason = noMemory;
      return false;
    }
    for (std::uint32_t y = 0; y < header.height; ++y) {
      imageRows[y] = image.get() + std::size_t{y} * *rowBytes;
    }
  } else {
    row = allocate<png_byte>(*rowBytes);
    if (!row) {
      reason = noMemory;
      return false;
    }
  }
  if (!readRows(read.png(), read.info(), &context, &target, row.get(), imageRows.get())) {
    reason = readFailure(context);
    return false;
  }

  if (!readTrailingChunks(context, loaded.metadata, reason)) {
    return false;
  }
  const Found& found = context.found;
  if (found.icc != nullptr) {
    loaded.metadata.iccProfile.assign(found.icc, found.icc + found.iccLength);
  } else if (context.report.profileWarning.set) {
    std::string why(context.report.profileWarning.view().substr(4));
    while (!why.empty() && (why.front() == ':' || why.front() == ' ')) {
      why.erase(0, 1);
    }
    loaded.metadata.dropped.push_back("ICC profile left out: libpng does not read it (" + why +
                                      ")");
  }
  readPngMetadata(context.metadata, loaded.metadata);
  if (context.metadataOutOfMemory) {
    loaded.metadata.dropped.push_back("metadata left out: not enough memory to read it");
  }
  if (found.hasResolution && found.xPerUnit > 0 && found.yPerUnit > 0) {
    loaded.metadata.resolution =
        Resolution{found.resolutionUnit == PNG_RESOLUTION_METER ? Resolution::Unit::metre
                                                                : Resolution::Unit::none,
                   static_cast<double>(found.xPerUnit), static_cast<double>(found.yPerUnit)};
  }
  picture = std::move(loaded);
  return true;
}

std::string pngRefusal(std::uint32_t width, std::uint32_t height) {
  if (width > PNG_UINT_31_MAX || height > PNG_UINT_31_MAX) {
    return std::to_string(width) + " x " + std::to_string(height) + " pixels; a PNG has at most " +
           withThousands(PNG_UINT_31_MAX) + " pixels each way";
  }
  return {};
}

namespace {

// Longjmp target: the checks png_set_iCCP makes of the profile against a
// picture of this colour type, as the encoder would make them.
bool checkProfile(png_structp png, png_infop info, std::span<const std::uint8_t> profile, bool grey,
                  bool* kept) {
  if (setjmp(png_jmpbuf(png))) {
    return false;
  }
  png_set_benign_errors(png, 1);
  png_set_IHDR(png, info, 1, 1, 8, grey ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_iCCP(png, info, profileName, PNG_COMPRESSION_TYPE_BASE, profile.data(),
               static_cast<png_uint_32>(profile.size()));
  *kept = png_get_valid(png, info, PNG_INFO_iCCP) != 0;
  return true;
}

}  // namespace

std::string pngProfileRefusal(std::span<const std::uint8_t> profile, bool grey) {
  if (profile.empty()) {
    return {};
  }
  if (profile.size() > PNG_UINT_31_MAX) {
    return "a PNG chunk holds at most " + withThousands(PNG_UINT_31_MAX) + " bytes";
  }
  Report report;
  PngWrite write(&report);
  if (!write.ok()) {
    return "not enough memory to check it";
  }
  bool kept = false;
  if (checkProfile(write.png(), write.info(), profile, grey, &kept) && kept) {
    return {};
  }
  std::string_view why = report.error.set ? report.error.view() : report.firstWarning.view();
  return "libpng refuses it for " + std::string(grey ? "grey" : "colour") + " pixels" +
         (why.empty() ? std::string() : " (" + std::string(why) + ")");
}

bool encodePngWith(const Picture& like, OutputPixels pixels, const PngCompression& compression,
                   FileSink& sink, std::string& reason) {
  const unsigned depth = outputBitsPerSample(like, PictureFormat::png);
  RowSource source;
  source.pixels = &pixels;
  if (depth == 8 && pixels.bytes != nullptr && pixels.words == nullptr) {
    source.bytes = pixels.bytes;
    source.width = pixels.bytes->width();
    source.height = pixels.bytes->height();
  } else if (depth == 16 && pixels.words != nullptr && pixels.bytes == nullptr) {
    source.words = pixels.words;
    source.width = pixels.words->width();
    source.height = pixels.words->height();
  } else {
    reason = "cannot write a PNG file: the pixels are not at the picture's depth";
    return false;
  }
  if (source.width == 0 || source.height == 0) {
    reason = "cannot write a PNG file of " + std::to_string(source.width) + " x " +
             std::to_string(source.height) + " pixels";
    return false;
  }
  if (std::string why = pngRefusal(source.width, source.height); !why.empty()) {
    reason = "cannot write a PNG file: " + why;
    return false;
  }
  if (!like.alpha.empty()) {
    if (like.alpha.width() != source.width || like.alpha.height() != source.height) {
      reason = "cannot write a PNG file: the alpha plane is not the pixels' size";
      return false;
    }
    source.alpha = &like.alpha;
  }
  source.grey = like.grey;
  const std::size_t samples = (source.grey ? 1 : 3) + (source.alpha != nullptr ? 1 : 0);
  const std::optional<std::size_t> rowBytes =
      checkedMul(std::size_t{source.width}, samples * (depth / 8));
  Buffer<png_byte> row;
  if (rowBytes) {
    row = allocate<png_byte>(*rowBytes);
  }
  if (!row) {
    reason = "not enough memory to write a PNG file of " + std::to_string(source.width) + " x " +
             std::to_string(source.height) + " pixels";
    return false;
  }

  Extras extras;
  const PictureMetadata& metadata = like.metadata;
  if (metadata.iccProfile.size() <= PNG_UINT_31_MAX) {
    extras.icc = metadata.iccProfile;
    extras.iccStored = !extras.icc.empty() && profileNeedsStoring(extras.icc);
  }
  // An orientation that came from a TIFF tag is in the EXIF block too, so
  // that viewers turn the output as they turn the input.
  const PngMetadata carried = pngMetadata(metadata, source.width, source.height);
  if (carried.exif.size() <= PNG_UINT_31_MAX) {
    extras.exif = carried.exif;
  }
  // libpng copies every key and text; it only reads through the pointers.
  std::vector<png_text> text;
  for (const PngText& t : carried.text) {
    png_text chunk{};
    chunk.compression = t.international ? PNG_ITXT_COMPRESSION_NONE : PNG_TEXT_COMPRESSION_zTXt;
    chunk.key = const_cast<png_charp>(t.keyword.c_str());
    chunk.text = const_cast<png_charp>(t.text.c_str());
    chunk.text_length = t.international ? 0 : t.text.size();
    chunk.itxt_length = t.international ? t.text.size() : 0;
    chunk.lang = const_cast<png_charp>("");
    chunk.lang_key = const_cast<png_charp>("");
    text.push_back(chunk);
  }
  extras.text = text;
  if (metadata.resolution) {
    pixelsPerUnit(*metadata.resolution, extras);
  }

  WriteContext context;
  context.sink = &sink;
  PngWrite write(&context.report);
  if (!write.ok()) {
    reason = "not enough memory to write a PNG file";
    return false;
  }
  if (!writeImage(write.png(), write.info(), &context, &source, &extras, &compression, row.get())) {
    reason = context.unfinished
                 ? "the pixels were not finished"
                 : "cannot write the PNG file: " + std::string(context.report.error.view());
    return false;
  }
  return true;
}

bool encodePngWith(const Picture& like, OutputPixels pixels, const PngCompression& compression,
                   std::vector<std::uint8_t>& file, std::string& reason) {
  std::vector<std::uint8_t> written;
  VectorSink sink(written);
  if (!encodePngWith(like, pixels, compression, sink, reason)) {
    return false;
  }
  file = std::move(written);
  return true;
}

bool encodePng(const Picture& like, OutputPixels pixels, FileSink& sink, std::string& reason) {
  return encodePngWith(like, pixels, pngWriteCompression, sink, reason);
}

bool encodePng(const Picture& like, OutputPixels pixels, std::vector<std::uint8_t>& file,
               std::string& reason) {
  return encodePngWith(like, pixels, pngWriteCompression, file, reason);
}

}  // namespace kaven::detail
