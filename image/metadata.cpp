#include "image/detail/metadata.h"

#include <zlib.h>
#include <exiv2/exiv2.hpp>

#include <algorithm>
#include <array>
#include <exception>
#include <functional>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "image/detail/exiv2_call.h"
#include "image/detail/pixel_limit.h"

namespace kaven::detail {

// ---------------------------------------------------------------- Exiv2 itself

namespace {

// The handler Exiv2 had before kaven's, for the messages of other callers.
Exiv2::LogMsg::Handler hostHandler = nullptr;
// How many Exiv2Call objects this thread holds.
thread_local int callsOnThisThread = 0;

void onExiv2Message(int level, const char* message) {
  if (callsOnThisThread == 0 && hostHandler != nullptr) {
    hostHandler(level, message);
  }
}

// The toolkit's own lock for its namespace registry, which it takes while
// one of kaven's calls already holds xmpToolkitMutex(): a second mutex.
std::mutex registryMutex;

void lockRegistry(void*, bool lock) {
  if (lock) {
    registryMutex.lock();
  } else {
    registryMutex.unlock();
  }
}

}  // namespace

Exiv2Call::Exiv2Call() {
  static std::once_flag once;
  std::call_once(once, [] {
    hostHandler = Exiv2::LogMsg::handler();
    Exiv2::LogMsg::setHandler(onExiv2Message);
    // Not thread-safe itself, hence here; the lock makes the toolkit's later
    // namespace registrations safe.
    const std::lock_guard held(xmpToolkitMutex());
    Exiv2::XmpParser::initialize(lockRegistry, nullptr);
  });
  ++callsOnThisThread;
}

Exiv2Call::~Exiv2Call() {
  --callsOnThisThread;
}

std::mutex& xmpToolkitMutex() {
  static std::mutex mutex;
  return mutex;
}

namespace {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

const Exiv2::byte* bytesOf(ByteSpan bytes) {
  return reinterpret_cast<const Exiv2::byte*>(bytes.data());
}

bool beginsWith(ByteSpan bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), bytes.begin(),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// "Exif\0\0", "http://ns.adobe.com/xap/1.0/\0", ...: what segments begin with.
constexpr std::string_view exifSignature{"Exif\0\0", 6};
constexpr std::string_view xmpSignature{"http://ns.adobe.com/xap/1.0/\0", 29};
constexpr std::string_view extendedXmpSignature{"http://ns.adobe.com/xmp/extension/\0", 35};
constexpr std::string_view photoshopSignature{"Photoshop 3.0\0", 14};

// The longest payload of a JPEG segment (its length field counts itself).
constexpr std::size_t maxSegmentPayload = 65533;
// Photoshop's resources are scanned for IPTC whatever else they hold
// (thumbnails, paths, print settings), up to this length.
constexpr std::size_t maxPhotoshopBytes = std::size_t{16} << 20;

void leftOut(PictureMetadata& metadata, std::string_view what, const std::string& why) {
  metadata.dropped.push_back(std::string(what) + " left out: " + why);
}

void leftOut(std::vector<std::string>* dropped, std::string_view what, const std::string& why) {
  if (dropped != nullptr) {
    dropped->push_back(std::string(what) + " left out: " + why);
  }
}

std::string tooLong(std::size_t size, std::size_t limit) {
  return "a block of " + withThousands(size) + " bytes, longer than the " + withThousands(limit) +
         " read";
}

std::string libraryFailure(const std::exception& error) {
  return std::string("Exiv2 cannot read it (") + error.what() + ")";
}

bool hasTiffHeader(ByteSpan block) {
  return block.size() >= 8 && (beginsWith(block, std::string_view("II*\0", 4)) ||
                               beginsWith(block, std::string_view("MM\0*", 4)));
}

// The orientation in a decoded block: a SHORT of count 1, 1 to 8.
std::uint16_t orientationIn(const Exiv2::ExifData& data) {
  const auto pos = data.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
  if (pos == data.end() || pos->typeId() != Exiv2::unsignedShort || pos->count() != 1) {
    return 0;
  }
  const long value = pos->toLong();
  return value >= 1 && value <= 8 ? static_cast<std::uint16_t>(value) : 0;
}

// Decodes an EXIF block that begins with a TIFF header (Exiv2 does not
// check) and is no longer than maxExifBytes. Throws what Exiv2 throws.
Exiv2::ByteOrder decodeExif(ByteSpan block, Exiv2::ExifData& data) {
  return Exiv2::ExifParser::decode(data, bytesOf(block), static_cast<std::uint32_t>(block.size()));
}

bool describesTheFile(std::uint16_t tag) {
  switch (tag) {
    case 254:    // NewSubfileType
    case 255:    // SubfileType
    case 256:    // ImageWidth
    case 257:    // ImageLength
    case 258:    // BitsPerSample
    case 259:    // Compression
    case 262:    // PhotometricInterpretation
    case 263:    // Thresholding
    case 264:    // CellWidth
    case 265:    // CellLength
    case 266:    // FillOrder
    case 273:    // StripOffsets
    case 277:    // SamplesPerPixel
    case 278:    // RowsPerStrip
    case 279:    // StripByteCounts
    case 280:    // MinSampleValue
    case 281:    // MaxSampleValue
    case 284:    // PlanarConfiguration
    case 290:    // GrayResponseUnit
    case 291:    // GrayResponseCurve
    case 292:    // T4Options
    case 293:    // T6Options
    case 317:    // Predictor
    case 320:    // ColorMap
    case 321:    // HalftoneHints
    case 322:    // TileWidth
    case 323:    // TileLength
    case 324:    // TileOffsets
    case 325:    // TileByteCounts
    case 330:    // SubIFDs
    case 332:    // InkSet
    case 333:    // InkNames
    case 334:    // NumberOfInks
    case 336:    // DotRange
    case 338:    // ExtraSamples
    case 339:    // SampleFormat
    case 340:    // SMinSampleValue
    case 341:    // SMaxSampleValue
    case 342:    // TransferRange
    case 346:    // Indexed
    case 347:    // JPEGTables
    case 512:    // JPEGProc
    case 513:    // JPEGInterchangeFormat
    case 514:    // JPEGInterchangeFormatLength
    case 515:    // JPEGRestartInterval
    case 517:    // JPEGLosslessPredictors
    case 518:    // JPEGPointTransforms
    case 519:    // JPEGQTables
    case 520:    // JPEGDCTables
    case 521:    // JPEGACTables
    case 529:    // YCbCrCoefficients
    case 530:    // YCbCrSubSampling
    case 532:    // ReferenceBlackWhite
    case 700:    // XMLPacket
    case 33723:  // IPTC-NAA
    case 34377:  // Photoshop's image resources
    case 34675:  // InterColorProfile
    case 37724:  // Photoshop's layers
      return true;
    default:
      // The DNG tags: raw sensor data and its colour calibration.
      return tag >= 50706 && tag <= 52999 && tag != 50341;
  }
}

// Directories of pictures other than the main one: the EXIF thumbnail and
// the previews and sub-images some writers add. They show the input.
bool isOtherPicture(const std::string& group) {
  return group == "Thumbnail" || group == "Image2" || group == "Image3" ||
         group.starts_with("SubImage") || group.starts_with("SubThumb");
}

// Sets a SHORT (or a LONG, if the value needs one) where the datum is not
// already that value; whether it changed.
bool setCount(Exiv2::ExifData& data, const char* key, std::uint32_t value) {
  const auto pos = data.findKey(Exiv2::ExifKey(key));
  if (pos == data.end()) {
    return false;
  }
  if (pos->count() == 1 && pos->toLong() == static_cast<long>(value)) {
    return false;
  }
  if (value <= std::numeric_limits<std::uint16_t>::max()) {
    *pos = static_cast<std::uint16_t>(value);
  } else {
    *pos = value;
  }
  return true;
}

// How a JPEG's compression stored the colours: not true of other formats.
bool describesJpegCompression(const std::string& group, std::uint16_t tag) {
  return group == "Photo" && (tag == 0x9101 /* ComponentsConfiguration */ ||
                              tag == 0x9102 /* CompressedBitsPerPixel */);
}

// Makes decoded EXIF fit an output of this format, size and orientation;
// whether anything changed. A picture without an orientation leaves the
// block's own, whatever it says, as it found it, but for a TIFF.
bool tidyExif(Exiv2::ExifData& data, PictureFormat format, std::uint16_t orientation,
              std::uint32_t width, std::uint32_t height) {
  bool changed = false;
  for (auto it = data.begin(); it != data.end();) {
    const std::string group = it->groupName();
    if (isOtherPicture(group) || (group == "Image" && describesTheFile(it->tag())) ||
        (format != PictureFormat::jpeg && describesJpegCompression(group, it->tag()))) {
      it = data.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  if (orientation >= 1 && orientation <= 8 && orientationIn(data) != orientation) {
    const auto pos = data.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
    if (pos != data.end()) {
      data.erase(pos);
    }
    data["Exif.Image.Orientation"] = orientation;
    changed = true;
  } else if (orientation == 0 && format == PictureFormat::tiff) {
    // A TIFF takes the block's first directory as its own, where an
    // Orientation of any type is the file's: one that was not read as the
    // picture's (a LONG, a second entry) must not turn the output.
    for (auto pos = data.findKey(Exiv2::ExifKey("Exif.Image.Orientation")); pos != data.end();
         pos = data.findKey(Exiv2::ExifKey("Exif.Image.Orientation"))) {
      data.erase(pos);
      changed = true;
    }
  }
  changed = setCount(data, "Exif.Photo.PixelXDimension", width) || changed;
  changed = setCount(data, "Exif.Photo.PixelYDimension", height) || changed;
  return changed;
}

// The smallest EXIF block that gives the orientation, for an output whose
// picture's EXIF does not fit it.
Bytes orientationOnly(std::uint16_t orientation) {
  if (orientation < 1 || orientation > 8) {
    return {};
  }
  const Exiv2Call call;
  try {
    Exiv2::ExifData data;
    data["Exif.Image.Orientation"] = orientation;
    Exiv2::Blob blob;
    Exiv2::ExifParser::encode(blob, Exiv2::bigEndian, data);
    return Bytes(blob.begin(), blob.end());
  } catch (const std::exception&) {
    return {};
  }
}

// Whether a block reads back as these tags, value for value, in any order.
bool sameTags(ByteSpan block, const Exiv2::ExifData& data) {
  Exiv2::ExifData back;
  decodeExif(block, back);
  if (back.count() != data.count()) {
    return false;
  }
  Exiv2::ExifData written = data;
  written.sortByKey();
  back.sortByKey();
  return std::equal(back.begin(), back.end(), written.begin(),
                    [](const Exiv2::Exifdatum& a, const Exiv2::Exifdatum& b) {
                      return a.key() == b.key() && a.typeId() == b.typeId() &&
                             a.count() == b.count() && a.toString() == b.toString();
                    });
}

// See outputExif. A block longer than limit is written again, which
// leaves out its largest tags if it must (Exiv2's choice).
Bytes exifFor(const PictureMetadata& metadata, PictureFormat format, std::uint32_t width,
              std::uint32_t height, std::size_t limit, std::vector<std::string>* dropped) {
  const Exiv2Call call;
  try {
    Exiv2::ExifData data;
    Exiv2::ByteOrder order = Exiv2::bigEndian;
    // Exiv2 updates the original in place when it can, keeping the layout
    // (and a maker's notes) exactly as the camera wrote them.
    Bytes original = metadata.exif;
    if (!original.empty()) {
      order = decodeExif(original, data);
    }
    const bool changed = tidyExif(data, format, metadata.orientation, width, height);
    if (data.empty()) {
      return {};
    }
    if (!changed && original.size() <= limit) {
      return original;
    }
    // A block too long is made afresh: updated in place, it would keep its
    // length.
    if (original.size() > limit) {
      original.clear();
    }
    Exiv2::Blob blob;
    const Exiv2::WriteMethod method =
        Exiv2::ExifParser::encode(blob, original.empty() ? nullptr : bytesOf(original),
                                  static_cast<std::uint32_t>(original.size()), order, data);
    if (method == Exiv2::wmNonIntrusive) {
      // In place, a value whose offset points into a directory (a damaged
      // block) overwrites the entries there: only a block that reads back
      // as what was written is taken, else it is made afresh.
      if (sameTags(original, data)) {
        return original;
      }
      blob.clear();
      Exiv2::ExifParser::encode(blob, order, data);
    }
    return Bytes(blob.begin(), blob.end());
  } catch (const std::exception& error) {
    leftOut(
        dropped, "EXIF",
        std::string("Exiv2 cannot write it (") + error.what() + "); the orientation alone is kept");
  }
  return orientationOnly(metadata.orientation);
}

// ---------------------------------------------------------------- XMP

std::optional<Exiv2::XmpData> decodeXmp(const std::string& packet) {
  Exiv2::XmpData data;
  const std::lock_guard held(xmpToolkitMutex());
  if (Exiv2::XmpParser::decode(data, packet) != 0) {
    return std::nullopt;
  }
  return data;
}

bool eraseXmp(Exiv2::XmpData& data, const std::function<bool(const std::string&)>& matches) {
  bool changed = false;
  for (auto it = data.begin(); it != data.end();) {
    if (matches(it->key())) {
      it = data.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  return changed;
}

bool setXmpCount(Exiv2::XmpData& data, const char* key, std::uint32_t value) {
  const auto pos = data.findKey(Exiv2::XmpKey(key));
  if (pos == data.end() || pos->toString() == std::to_string(value)) {
    return false;
  }
  *pos = std::to_string(value);
  return true;
}

// As tidyExif, for XMP: the same orientation and size, no thumbnails, and
// none of the tags that describe the input file's layout.
bool tidyXmp(Exiv2::XmpData& data, std::uint16_t orientation, std::uint32_t width,
             std::uint32_t height) {
  static const std::array<std::string_view, 7> layout = {"Xmp.tiff.BitsPerSample",
                                                         "Xmp.tiff.Compression",
                                                         "Xmp.tiff.PhotometricInterpretation",
                                                         "Xmp.tiff.SamplesPerPixel",
                                                         "Xmp.tiff.PlanarConfiguration",
                                                         "Xmp.tiff.YCbCrSubSampling",
                                                         "Xmp.tiff.YCbCrPositioning"};
  bool changed = eraseXmp(data, [](const std::string& key) {
    return key.starts_with("Xmp.xmp.Thumbnails") ||
           std::find(layout.begin(), layout.end(), key) != layout.end() ||
           // The extension is not carried: nothing may point to it.
           key == "Xmp.xmpNote.HasExtendedXMP";
  });
  if (orientation >= 1 && orientation <= 8) {
    const auto pos = data.findKey(Exiv2::XmpKey("Xmp.tiff.Orientation"));
    if (pos != data.end() && pos->toString() != std::to_string(orientation)) {
      *pos = std::to_string(orientation);
      changed = true;
    }
  }
  for (const auto& [key, value] :
       {std::pair{"Xmp.tiff.ImageWidth", width}, std::pair{"Xmp.tiff.ImageLength", height},
        std::pair{"Xmp.exif.PixelXDimension", width},
        std::pair{"Xmp.exif.PixelYDimension", height}}) {
    changed = setXmpCount(data, key, value) || changed;
  }
  return changed;
}

// See outputXmp.
std::string xmpFor(const PictureMetadata& metadata, std::uint32_t width, std::uint32_t height,
                   std::size_t limit, std::vector<std::string>* dropped) {
  if (metadata.xmp.empty()) {
    return {};
  }
  const Exiv2Call call;
  try {
    std::optional<Exiv2::XmpData> data = decodeXmp(metadata.xmp);
    if (!data) {
      leftOut(dropped, "XMP", "Exiv2 cannot read it");
      return {};
    }
    if (!tidyXmp(*data, metadata.orientation, width, height) && metadata.xmp.size() <= limit) {
      return metadata.xmp;
    }
    // The compact form first, then without the whitespace, to fit a limit.
    for (const std::uint16_t flags : {std::uint16_t{Exiv2::XmpParser::useCompactFormat},
                                      std::uint16_t{Exiv2::XmpParser::useCompactFormat |
                                                    Exiv2::XmpParser::omitAllFormatting}}) {
      std::string packet;
      const std::lock_guard held(xmpToolkitMutex());
      if (Exiv2::XmpParser::encode(packet, *data, flags) != 0) {
        leftOut(dropped, "XMP", "Exiv2 cannot write it");
        return {};
      }
      if (packet.size() <= limit) {
        return packet;
      }
    }
    leftOut(dropped, "XMP",
            "a packet longer than the " + withThousands(limit) + " bytes a JPEG segment holds");
    return {};
  } catch (const std::exception& error) {
    leftOut(dropped, "XMP", std::string("Exiv2 cannot write it (") + error.what() + ")");
    return {};
  }
}

// ---------------------------------------------------------------- IPTC

std::optional<Exiv2::IptcData> decodeIptc(ByteSpan datasets) {
  Exiv2::IptcData data;
  if (Exiv2::IptcParser::decode(data, bytesOf(datasets),
                                static_cast<std::uint32_t>(datasets.size())) != 0) {
    return std::nullopt;
  }
  return data;
}

// Photoshop's image resources holding the picture's IPTC datasets alone, as
// JPEG's APP13 segment and PNG's raw profile hold them.
Bytes iptcResources(const PictureMetadata& metadata, std::vector<std::string>* dropped) {
  if (metadata.iptc.empty()) {
    return {};
  }
  const Exiv2Call call;
  try {
    const std::optional<Exiv2::IptcData> data = decodeIptc(metadata.iptc);
    if (!data) {
      leftOut(dropped, "IPTC", "Exiv2 cannot read it");
      return {};
    }
    const Exiv2::DataBuf resources = Exiv2::Photoshop::setIptcIrb(nullptr, 0, *data);
    return Bytes(resources.pData_, resources.pData_ + resources.size_);
  } catch (const std::exception& error) {
    leftOut(dropped, "IPTC", std::string("Exiv2 cannot write it (") + error.what() + ")");
    return {};
  }
}

// ---------------------------------------------------------------- PNG text

constexpr std::string_view xmpKeyword = "XML:com.adobe.xmp";

// The kinds of text chunk; with eXIf as 0, the kinds pngMetadataKind gives.
enum class TextKind { none, xmp, exif, iptc };
static_assert(static_cast<int>(TextKind::iptc) == pngMetadataKinds - 1);

TextKind kindOfKeyword(std::string_view keyword) {
  if (keyword == xmpKeyword || keyword == "Raw profile type xmp") {
    return TextKind::xmp;
  }
  if (keyword == "Raw profile type exif" || keyword == "Raw profile type APP1") {
    return TextKind::exif;
  }
  if (keyword == "Raw profile type iptc") {
    return TextKind::iptc;
  }
  return TextKind::none;
}

bool isTextChunk(std::string_view type) {
  return type == "tEXt" || type == "zTXt" || type == "iTXt";
}

// A keyword is 1 to 79 bytes, ended by a NUL.
std::optional<std::string_view> keywordOf(ByteSpan chunk) {
  const auto end = std::find(chunk.begin(), chunk.begin() + std::min<std::size_t>(chunk.size(), 80),
                             std::uint8_t{0});
  if (end == chunk.begin() || end == chunk.end() || end - chunk.begin() > 79) {
    return std::nullopt;
  }
  return std::string_view(reinterpret_cast<const char*>(chunk.data()),
                          static_cast<std::size_t>(end - chunk.begin()));
}

// A zlib stream inflated to at most limit bytes; nullopt when it is damaged
// or longer.
std::optional<std::string> inflated(ByteSpan stream, std::size_t limit) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) {
    return std::nullopt;
  }
  std::string out;
  std::array<char, 1 << 16> buffer{};
  z.next_in = const_cast<Bytef*>(stream.data());  // zlib reads only through it
  z.avail_in = static_cast<uInt>(std::min<std::size_t>(stream.size(), 0xFFFFFFFFu));
  int status = Z_OK;
  while (status == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer.data());
    z.avail_out = static_cast<uInt>(buffer.size());
    status = inflate(&z, Z_NO_FLUSH);
    const std::size_t got = buffer.size() - z.avail_out;
    if ((status != Z_OK && status != Z_STREAM_END) || out.size() + got > limit ||
        (status == Z_OK && got == 0 && z.avail_in == 0)) {
      inflateEnd(&z);
      return std::nullopt;
    }
    out.append(buffer.data(), got);
  }
  inflateEnd(&z);
  return out;
}

// The text of a tEXt, zTXt or iTXt chunk, inflated when compressed.
std::optional<std::string> chunkText(std::string_view type, ByteSpan chunk, std::size_t keyword,
                                     std::size_t limit) {
  ByteSpan rest = chunk.subspan(keyword + 1);
  bool compressed = type == "zTXt";
  if (type == "zTXt") {
    if (rest.empty() || rest[0] != 0) {
      return std::nullopt;
    }
    rest = rest.subspan(1);
  } else if (type == "iTXt") {
    // Compression flag and method, then a language tag and a translated
    // keyword, each ended by a NUL.
    if (rest.size() < 2 || rest[0] > 1 || rest[1] != 0) {
      return std::nullopt;
    }
    compressed = rest[0] == 1;
    rest = rest.subspan(2);
    for (int field = 0; field < 2; ++field) {
      const auto end = std::find(rest.begin(), rest.end(), std::uint8_t{0});
      if (end == rest.end()) {
        return std::nullopt;
      }
      rest = rest.subspan(static_cast<std::size_t>(end - rest.begin()) + 1);
    }
  }
  if (compressed) {
    return inflated(rest, limit);
  }
  if (rest.size() > limit) {
    return std::nullopt;
  }
  return std::string(rest.begin(), rest.end());
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

bool isSpace(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

// The bytes of a raw profile: "\n<name>\n<length>\n" and the bytes in hex,
// broken into lines, as ImageMagick began writing them and others followed.
std::optional<Bytes> rawProfileBytes(std::string_view text, std::size_t limit) {
  std::size_t at = 0;
  while (at < text.size() && isSpace(text[at])) {
    ++at;
  }
  at = text.find('\n', at);  // past the name
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  while (at < text.size() && isSpace(text[at])) {
    ++at;
  }
  std::size_t length = 0;
  const std::size_t digits = at;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    length = length * 10 + static_cast<std::size_t>(text[at] - '0');
    if (length > limit) {
      return std::nullopt;
    }
    ++at;
  }
  if (at == digits) {
    return std::nullopt;
  }
  Bytes bytes;
  bytes.reserve(length);
  int high = -1;
  for (; at < text.size() && bytes.size() < length; ++at) {
    if (isSpace(text[at])) {
      continue;
    }
    const int value = hexValue(text[at]);
    if (value < 0) {
      return std::nullopt;
    }
    if (high < 0) {
      high = value;
    } else {
      bytes.push_back(static_cast<std::uint8_t>(high << 4 | value));
      high = -1;
    }
  }
  if (bytes.size() != length) {
    return std::nullopt;
  }
  return bytes;
}

std::string rawProfileText(std::string_view name, ByteSpan bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  const std::string count = std::to_string(bytes.size());
  std::string text;
  text.reserve(name.size() + 12 + bytes.size() * 2 + bytes.size() / 36 + 2);
  text += '\n';
  text += name;
  text += '\n';
  text.append(count.size() < 8 ? 8 - count.size() : 0, ' ');
  text += count;
  text += '\n';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 0xF];
    if (i % 36 == 35 || i + 1 == bytes.size()) {
      text += '\n';
    }
  }
  return text;
}

std::size_t limitOf(TextKind kind) {
  switch (kind) {
    case TextKind::exif:
      return maxExifBytes;
    case TextKind::iptc:
      return maxPhotoshopBytes;
    default:
      return maxXmpBytes;
  }
}

}  // namespace

// ---------------------------------------------------------------- reading

void keepExif(ByteSpan block, PictureMetadata& metadata) {
  if (!metadata.exif.empty()) {
    return;
  }
  if (beginsWith(block, exifSignature)) {
    block = block.subspan(exifSignature.size());
  }
  if (block.size() > maxExifBytes) {
    leftOut(metadata, "EXIF", tooLong(block.size(), maxExifBytes));
    return;
  }
  if (!hasTiffHeader(block)) {
    leftOut(metadata, "EXIF", "a block that does not begin with a TIFF header");
    return;
  }
  const Exiv2Call call;
  try {
    Exiv2::ExifData data;
    decodeExif(block, data);
    if (data.empty()) {
      return;  // nothing to carry
    }
    metadata.exif.assign(block.begin(), block.end());
    metadata.orientation = orientationIn(data);
  } catch (const std::exception& error) {
    leftOut(metadata, "EXIF", libraryFailure(error));
  }
}

void keepXmp(ByteSpan packet, PictureMetadata& metadata) {
  if (!metadata.xmp.empty()) {
    return;
  }
  // Some writers pad the packet with NULs, which end the text for XML.
  while (!packet.empty() && packet.back() == 0) {
    packet = packet.first(packet.size() - 1);
  }
  if (packet.size() > maxXmpBytes) {
    leftOut(metadata, "XMP", tooLong(packet.size(), maxXmpBytes));
    return;
  }
  const std::string text(packet.begin(), packet.end());
  const Exiv2Call call;
  try {
    const std::optional<Exiv2::XmpData> data = decodeXmp(text);
    if (!data) {
      leftOut(metadata, "XMP", "Exiv2 cannot read the packet");
      return;
    }
    if (!data->empty()) {
      metadata.xmp = text;
    }
  } catch (const std::exception& error) {
    leftOut(metadata, "XMP", libraryFailure(error));
  }
}

void keepIptc(ByteSpan datasets, PictureMetadata& metadata) {
  if (!metadata.iptc.empty()) {
    return;
  }
  if (datasets.size() > maxIptcBytes) {
    leftOut(metadata, "IPTC", tooLong(datasets.size(), maxIptcBytes));
    return;
  }
  const Exiv2Call call;
  try {
    const std::optional<Exiv2::IptcData> data = decodeIptc(datasets);
    if (!data) {
      leftOut(metadata, "IPTC", "Exiv2 cannot read the datasets");
      return;
    }
    // The datasets as Exiv2 writes them, which is what every output gets:
    // bytes between datasets, which it passes over, are not carried, nor are
    // datasets that hold nothing (Exiv2 drops some of them when it reads
    // them again).
    Exiv2::IptcData held = *data;
    for (auto it = held.begin(); it != held.end();) {
      it = it->size() == 0 ? held.erase(it) : it + 1;
    }
    const Exiv2::DataBuf written = Exiv2::IptcParser::encode(held);
    const Bytes canonical(written.pData_, written.pData_ + written.size_);
    const std::optional<Exiv2::IptcData> again = decodeIptc(canonical);
    if (again && !again->empty()) {
      metadata.iptc = canonical;
    }
  } catch (const std::exception& error) {
    leftOut(metadata, "IPTC", libraryFailure(error));
  }
}

void keepPhotoshopIptc(ByteSpan resources, PictureMetadata& metadata) {
  if (!metadata.iptc.empty() || resources.empty()) {
    return;
  }
  if (resources.size() > maxPhotoshopBytes) {
    leftOut(metadata, "IPTC",
            "Photoshop resources of " + withThousands(resources.size()) +
                " bytes, longer than the " + withThousands(maxPhotoshopBytes) + " read");
    return;
  }
  const Exiv2Call call;
  try {
    // A file may split its datasets over several resources: they are read
    // in turn, as one.
    Bytes datasets;
    const Exiv2::byte* at = bytesOf(resources);
    const Exiv2::byte* const end = at + resources.size();
    const Exiv2::byte* record = nullptr;
    std::uint32_t header = 0;
    std::uint32_t size = 0;
    int found = 0;
    while (at < end &&
           (found = Exiv2::Photoshop::locateIptcIrb(at, end - at, &record, &header, &size)) == 0) {
      if (size > static_cast<std::size_t>(end - record) - header) {
        break;
      }
      datasets.insert(datasets.end(), record + header, record + header + size);
      at = record + header + size + (size & 1);  // resources are padded to even lengths
    }
    if (datasets.empty()) {
      if (found < 0) {
        leftOut(metadata, "IPTC", "Photoshop resources that Exiv2 cannot read");
      }
      return;
    }
    keepIptc(datasets, metadata);
  } catch (const std::exception& error) {
    leftOut(metadata, "IPTC", libraryFailure(error));
  }
}

std::uint16_t exifOrientation(ByteSpan exif) {
  if (!hasTiffHeader(exif) || exif.size() > maxExifBytes) {
    return 0;
  }
  const Exiv2Call call;
  try {
    Exiv2::ExifData data;
    decodeExif(exif, data);
    return orientationIn(data);
  } catch (const std::exception&) {
    return 0;
  }
}

bool isLayoutTag(std::uint16_t tag) {
  return describesTheFile(tag);
}

std::vector<std::uint8_t> outputExif(const PictureMetadata& metadata, PictureFormat format,
                                     std::uint32_t width, std::uint32_t height,
                                     std::vector<std::string>* dropped) {
  return exifFor(metadata, format, width, height, std::numeric_limits<std::size_t>::max(), dropped);
}

std::string outputXmp(const PictureMetadata& metadata, std::uint32_t width, std::uint32_t height,
                      std::size_t limit, std::vector<std::string>* dropped) {
  return xmpFor(metadata, width, height, limit, dropped);
}

// ---------------------------------------------------------------- JPEG

void readJpegMetadata(std::span<const JpegMarker> markers, PictureMetadata& metadata) {
  constexpr int app1 = 0xE1;
  constexpr int app13 = 0xED;
  bool exifSeen = false;
  bool xmpSeen = false;
  std::size_t extendedBytes = 0;
  Bytes photoshop;
  bool photoshopTooLong = false;
  for (const JpegMarker& m : markers) {
    if (m.code == app1 && beginsWith(m.payload, exifSignature) && !exifSeen) {
      exifSeen = true;
      keepExif(m.payload, metadata);
    } else if (m.code == app1 && beginsWith(m.payload, xmpSignature) && !xmpSeen) {
      xmpSeen = true;
      keepXmp(m.payload.subspan(xmpSignature.size()), metadata);
    } else if (m.code == app1 && beginsWith(m.payload, extendedXmpSignature)) {
      extendedBytes += m.payload.size();
    } else if (m.code == app13 && beginsWith(m.payload, photoshopSignature)) {
      const ByteSpan resources = m.payload.subspan(photoshopSignature.size());
      if (photoshop.size() + resources.size() > maxPhotoshopBytes) {
        photoshopTooLong = true;
      } else {
        photoshop.insert(photoshop.end(), resources.begin(), resources.end());
      }
    }
  }
  if (photoshopTooLong) {
    leftOut(metadata, "IPTC",
            "Photoshop segments longer than the " + withThousands(maxPhotoshopBytes) + " read");
  } else {
    keepPhotoshopIptc(photoshop, metadata);
  }
  if (extendedBytes > 0) {
    // Its parts are put together by a digest of the whole: not carried.
    leftOut(metadata, "extended XMP",
            withThousands(extendedBytes) + " bytes in segments of their own, which are not read");
  }
}

std::vector<JpegSegment> jpegMetadataSegments(const PictureMetadata& metadata, std::uint32_t width,
                                              std::uint32_t height,
                                              std::vector<std::string>* dropped) {
  constexpr int app1 = 0xE1;
  constexpr int app13 = 0xED;
  std::vector<JpegSegment> segments;
  const auto segment = [&](int marker, std::string_view signature, ByteSpan body) {
    JpegSegment s{marker, Bytes(signature.begin(), signature.end())};
    s.payload.insert(s.payload.end(), body.begin(), body.end());
    segments.push_back(std::move(s));
  };
  constexpr std::size_t exifLimit = maxSegmentPayload - exifSignature.size();
  Bytes exif = exifFor(metadata, PictureFormat::jpeg, width, height, exifLimit, dropped);
  if (exif.size() > exifLimit) {
    leftOut(dropped, "EXIF",
            withThousands(exif.size()) +
                " bytes, more than a JPEG segment holds; the orientation " + "alone is kept");
    exif = orientationOnly(metadata.orientation);
  }
  if (!exif.empty()) {
    segment(app1, exifSignature, exif);
  }
  const std::string xmp =
      xmpFor(metadata, width, height, maxSegmentPayload - xmpSignature.size(), dropped);
  if (!xmp.empty()) {
    segment(app1, xmpSignature,
            ByteSpan(reinterpret_cast<const std::uint8_t*>(xmp.data()), xmp.size()));
  }
  const Bytes resources = iptcResources(metadata, dropped);
  if (resources.size() > maxSegmentPayload - photoshopSignature.size()) {
    leftOut(dropped, "IPTC",
            withThousands(resources.size()) + " bytes, more than a JPEG segment holds");
  } else if (!resources.empty()) {
    segment(app13, photoshopSignature, resources);
  }
  return segments;
}

// ---------------------------------------------------------------- PNG

bool isPngMetadataChunk(std::string_view type, ByteSpan data) {
  return pngMetadataKind(type, data) >= 0;
}

int pngMetadataKind(std::string_view type, ByteSpan data) {
  if (type == "eXIf") {
    return 0;
  }
  if (!isTextChunk(type)) {
    return -1;
  }
  const std::optional<std::string_view> keyword = keywordOf(data);
  const TextKind kind = keyword ? kindOfKeyword(*keyword) : TextKind::none;
  return kind == TextKind::none ? -1 : static_cast<int>(kind);
}

void readPngMetadata(std::span<const PngChunk> chunks, PictureMetadata& metadata) {
  // The chunk made for EXIF comes before any text that holds it.
  const auto exif = std::find_if(chunks.begin(), chunks.end(),
                                 [](const PngChunk& c) { return c.type == "eXIf"; });
  if (exif != chunks.end()) {
    keepExif(exif->data, metadata);
  }
  bool seen[pngMetadataKinds] = {};
  for (const PngChunk& chunk : chunks) {
    if (!isTextChunk(chunk.type)) {
      continue;
    }
    const std::optional<std::string_view> keyword = keywordOf(chunk.data);
    const TextKind kind = keyword ? kindOfKeyword(*keyword) : TextKind::none;
    if (kind == TextKind::none || seen[static_cast<int>(kind)]) {
      continue;
    }
    seen[static_cast<int>(kind)] = true;
    const char* what = kind == TextKind::xmp ? "XMP" : kind == TextKind::exif ? "EXIF" : "IPTC";
    const std::size_t limit = limitOf(kind);
    // Raw profiles spell each byte in two digits, with line breaks.
    const std::size_t textLimit =
        kind == TextKind::xmp && *keyword == xmpKeyword ? limit : 2 * limit + limit / 16 + 64;
    const std::optional<std::string> text =
        chunkText(chunk.type, chunk.data, keyword->size(), textLimit);
    if (!text) {
      leftOut(metadata, what,
              "a " + chunk.type + " chunk that is damaged or longer than the " +
                  withThousands(textLimit) + " bytes read");
      continue;
    }
    if (*keyword == xmpKeyword) {
      keepXmp(ByteSpan(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()),
              metadata);
      continue;
    }
    const std::optional<Bytes> bytes = rawProfileBytes(*text, limit);
    if (!bytes) {
      leftOut(metadata, what,
              "a raw profile that is damaged or longer than the " + withThousands(limit) +
                  " bytes read");
      continue;
    }
    switch (kind) {
      case TextKind::xmp:
        keepXmp(*bytes, metadata);
        break;
      case TextKind::exif:
        keepExif(*bytes, metadata);
        break;
      case TextKind::iptc:
        if (beginsWith(*bytes, "8BIM")) {
          keepPhotoshopIptc(*bytes, metadata);
        } else {
          keepIptc(*bytes, metadata);
        }
        break;
      case TextKind::none:
        break;
    }
  }
}

PngMetadata pngMetadata(const PictureMetadata& metadata, std::uint32_t width, std::uint32_t height,
                        std::vector<std::string>* dropped) {
  PngMetadata png;
  png.exif = exifFor(metadata, PictureFormat::png, width, height,
                     std::numeric_limits<std::size_t>::max(), dropped);
  std::string xmp =
      xmpFor(metadata, width, height, std::numeric_limits<std::size_t>::max(), dropped);
  if (!xmp.empty()) {
    png.text.push_back(PngText{std::string(xmpKeyword), std::move(xmp), true});
  }
  const Bytes resources = iptcResources(metadata, dropped);
  if (!resources.empty()) {
    png.text.push_back(
        PngText{"Raw profile type iptc", rawProfileText("IPTC profile", resources), false});
  }
  return png;
}

std::vector<std::string> metadataLeftOut(const PictureMetadata& metadata, PictureFormat format,
                                         std::uint32_t width, std::uint32_t height) {
  std::vector<std::string> dropped;
  switch (format) {
    case PictureFormat::bmp:
      break;
    case PictureFormat::jpeg:
      jpegMetadataSegments(metadata, width, height, &dropped);
      break;
    case PictureFormat::png:
    case PictureFormat::tiff:
      pngMetadata(metadata, width, height, &dropped);
      break;
  }
  return dropped;
}

}  // namespace kaven::detail
