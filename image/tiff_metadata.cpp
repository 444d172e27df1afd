#include "image/detail/tiff_metadata.h"

#include <exiv2/exiv2.hpp>

#include <bit>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <utility>

#include "image/detail/codecs.h"
#include "image/detail/exiv2_call.h"
#include "image/detail/metadata.h"
#include "image/detail/pixel_limit.h"

namespace kaven::detail {

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t exifDirectoryTag = 34665;
constexpr std::uint16_t gpsDirectoryTag = 34853;
constexpr std::uint16_t interoperabilityTag = 40965;
constexpr std::uint16_t makerNoteTag = 37500;
constexpr std::uint16_t orientationTag = 274;

const Exiv2::ByteOrder hostOrder =
    std::endian::native == std::endian::little ? Exiv2::littleEndian : Exiv2::bigEndian;

// The fraction that libtiff, which hands rationals out as floats or
// doubles, read as this value: the one with the smallest denominator that
// gives the same value, which is the file's own whenever that was in lowest
// terms. Nothing for a value no fraction of 32-bit parts gives.
std::optional<std::pair<double, double>> fractionOf(double value, bool single, bool isSigned) {
  if (!std::isfinite(value) || (!isSigned && value < 0)) {
    return std::nullopt;
  }
  const double most = isSigned ? std::numeric_limits<std::int32_t>::max()
                               : std::numeric_limits<std::uint32_t>::max();
  const double target = std::fabs(value);
  const auto same = [&](double p, double q) {
    const double r = p / q;
    return single ? static_cast<float>(r) == static_cast<float>(target) : r == target;
  };
  // The continued fraction's convergents, h / k, in turn.
  double h0 = 0.0;
  double h1 = 1.0;
  double k0 = 1.0;
  double k1 = 0.0;
  double rest = target;
  for (int step = 0; step < 64; ++step) {
    const double a = std::floor(rest);
    const double h = a * h1 + h0;
    const double k = a * k1 + k0;
    if (h > most || k > std::numeric_limits<std::uint32_t>::max()) {
      break;
    }
    if (same(h, k)) {
      return std::pair(value < 0 ? -h : h, k);
    }
    h0 = h1;
    h1 = h;
    k0 = k1;
    k1 = k;
    if (rest - a <= 0.0) {
      break;
    }
    rest = 1.0 / (rest - a);
  }
  if (k1 > 0.0) {  // the closest that fits
    return std::pair(value < 0 ? -h1 : h1, k1);
  }
  return std::nullopt;
}

template <typename T>
void append(Bytes& bytes, T value) {
  const auto at = bytes.size();
  bytes.resize(at + sizeof value);
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

// The value of one tag of the current directory, as Exiv2 holds values:
// its bytes in the host's order, of the tag's TIFF type. Nothing when the
// tag has no value this reads (64-bit and sub-directory types, fields whose
// count is the samples per pixel).
std::optional<std::pair<Exiv2::TypeId, Bytes>> valueOf(TIFF* tiff, std::uint32_t tag) {
  const TIFFField* field = TIFFFieldWithTag(tiff, tag);
  if (field == nullptr) {
    return std::nullopt;
  }
  const TIFFDataType type = TIFFFieldDataType(field);
  const int itemSize = TIFFFieldSetGetSize(field);
  const int countSize = TIFFFieldSetGetCountSize(field);
  const int readCount = TIFFFieldReadCount(field);
  std::uint64_t count = 0;
  const void* data = nullptr;
  alignas(8) unsigned char scalar[8] = {};
  int got = 0;
  if (countSize == 2) {
    std::uint16_t n = 0;
    got = TIFFGetField(tiff, tag, &n, &data);
    count = n;
  } else if (countSize == 4) {
    std::uint32_t n = 0;
    got = TIFFGetField(tiff, tag, &n, &data);
    count = n;
  } else if (type == TIFF_ASCII) {
    const char* text = nullptr;
    got = TIFFGetField(tiff, tag, &text);
    data = text;
    count = text != nullptr ? std::strlen(text) + 1 : 0;
  } else if (readCount == 1) {
    void* into = scalar;
    got = TIFFGetField(tiff, tag, into);
    data = scalar;
    count = 1;
  } else if (readCount > 1) {
    got = TIFFGetField(tiff, tag, &data);
    count = static_cast<std::uint64_t>(readCount);
  }
  if (got != 1 || data == nullptr || count == 0 || count > maxExifBytes) {
    return std::nullopt;
  }
  const auto* bytes = static_cast<const unsigned char*>(data);
  Bytes value;
  const auto items = static_cast<std::size_t>(count);
  const auto copyItems = [&](std::size_t size) {
    if (itemSize != static_cast<int>(size)) {
      return false;
    }
    value.assign(bytes, bytes + items * size);
    return true;
  };
  switch (type) {
    case TIFF_BYTE:
    case TIFF_SBYTE:
    case TIFF_UNDEFINED:
    case TIFF_ASCII:
      if (!copyItems(1)) {
        return std::nullopt;
      }
      break;
    case TIFF_SHORT:
    case TIFF_SSHORT:
      if (!copyItems(2)) {
        return std::nullopt;
      }
      break;
    case TIFF_LONG:
    case TIFF_SLONG:
    case TIFF_FLOAT:
      if (!copyItems(4)) {
        return std::nullopt;
      }
      break;
    case TIFF_DOUBLE:
      if (!copyItems(8)) {
        return std::nullopt;
      }
      break;
    case TIFF_RATIONAL:
    case TIFF_SRATIONAL: {
      if (itemSize != 4 && itemSize != 8) {
        return std::nullopt;
      }
      for (std::size_t i = 0; i < items; ++i) {
        double v = 0.0;
        if (itemSize == 4) {
          float f = 0.0F;
          std::memcpy(&f, bytes + 4 * i, 4);
          v = f;
        } else {
          std::memcpy(&v, bytes + 8 * i, 8);
        }
        const auto fraction = fractionOf(v, itemSize == 4, type == TIFF_SRATIONAL);
        if (!fraction) {
          return std::nullopt;
        }
        if (type == TIFF_RATIONAL) {
          append(value, static_cast<std::uint32_t>(fraction->first));
        } else {
          append(value, static_cast<std::int32_t>(fraction->first));
        }
        append(value, static_cast<std::uint32_t>(fraction->second));
      }
      break;
    }
    default:
      return std::nullopt;
  }
  return std::pair(static_cast<Exiv2::TypeId>(type), std::move(value));
}

// Adds the tags of the current directory that Exiv2 knows in this group,
// except those skipped; false when they would make the block too long.
template <typename Skip>
bool addTags(TIFF* tiff, const char* group, Exiv2::ExifData& data, std::size_t& total,
             const Skip& skip) {
  const int tags = TIFFGetTagListCount(tiff);
  for (int i = 0; i < tags; ++i) {
    const std::uint32_t tag = TIFFGetTagListEntry(tiff, i);
    if (tag > std::numeric_limits<std::uint16_t>::max() || skip(static_cast<std::uint16_t>(tag))) {
      continue;
    }
    const Exiv2::ExifKey key(static_cast<std::uint16_t>(tag), group);
    if (key.tagName().starts_with("0x")) {
      continue;  // a tag of some program's own, whose meaning is unknown
    }
    const auto value = valueOf(tiff, tag);
    if (!value) {
      continue;
    }
    total += value->second.size() + 12;
    if (total > maxExifBytes) {
      return false;
    }
    auto exiv2Value = Exiv2::Value::create(value->first);
    if (exiv2Value->read(value->second.data(), static_cast<long>(value->second.size()),
                         hostOrder) != 0) {
      continue;
    }
    data.add(key, exiv2Value.get());
  }
  return true;
}

std::uint64_t directoryOffset(TIFF* tiff, std::uint32_t tag) {
  std::uint64_t offset = 0;
  return TIFFGetField(tiff, tag, &offset) == 1 ? offset : 0;
}

void leftOut(std::vector<std::string>* dropped, const std::string& line) {
  if (dropped != nullptr) {
    dropped->push_back(line);
  }
}

}  // namespace

void readTiffMetadata(TIFF* tiff, PictureMetadata& metadata) {
  const auto bytesOfTag = [&](std::uint32_t tag) -> std::span<const std::uint8_t> {
    const TIFFField* field = TIFFFieldWithTag(tiff, tag);
    std::uint32_t count = 0;
    const void* data = nullptr;
    if (field == nullptr || TIFFFieldSetGetCountSize(field) != 4 ||
        TIFFGetField(tiff, tag, &count, &data) != 1 || data == nullptr) {
      return {};
    }
    const auto size = static_cast<std::size_t>(count) *
                      static_cast<std::size_t>(std::max(TIFFFieldSetGetSize(field), 1));
    return {static_cast<const std::uint8_t*>(data), size};
  };
  if (const auto xmp = bytesOfTag(TIFFTAG_XMLPACKET); !xmp.empty()) {
    keepXmp(xmp, metadata);
  }
  if (const auto iptc = bytesOfTag(TIFFTAG_RICHTIFFIPTC); !iptc.empty()) {
    // Many writers store these bytes as LONGs, which libtiff puts in the
    // host's order: in a file of the other order, each group of four comes
    // back reversed. Datasets begin with their marker, 0x1C.
    constexpr std::uint8_t marker = 0x1C;
    if (iptc[0] != marker && TIFFIsByteSwapped(tiff) != 0 && iptc.size() % 4 == 0 &&
        iptc[3] == marker) {
      Bytes inFileOrder(iptc.begin(), iptc.end());
      for (std::size_t i = 0; i < inFileOrder.size(); i += 4) {
        std::swap(inFileOrder[i], inFileOrder[i + 3]);
        std::swap(inFileOrder[i + 1], inFileOrder[i + 2]);
      }
      keepIptc(inFileOrder, metadata);
    } else {
      keepIptc(iptc, metadata);
    }
  }
  if (const auto photoshop = bytesOfTag(TIFFTAG_PHOTOSHOP); !photoshop.empty()) {
    keepPhotoshopIptc(photoshop, metadata);
  }

  const Exiv2Call call;
  Exiv2::ExifData data;
  std::size_t total = 0;
  bool fits = true;
  const std::uint64_t exifDirectory = directoryOffset(tiff, TIFFTAG_EXIFIFD);
  const std::uint64_t gpsDirectory = directoryOffset(tiff, TIFFTAG_GPSIFD);
  bool makerNote = false;
  try {
    fits = addTags(tiff, "Image", data, total, [](std::uint16_t tag) {
      return isLayoutTag(tag) || tag == exifDirectoryTag || tag == gpsDirectoryTag ||
             tag == orientationTag;
    });
    if (fits && exifDirectory != 0 && TIFFReadEXIFDirectory(tiff, exifDirectory) == 1) {
      fits = addTags(tiff, "Photo", data, total, [&](std::uint16_t tag) {
        if (tag == makerNoteTag) {
          makerNote = true;
          return true;
        }
        return tag == interoperabilityTag;
      });
    }
    if (fits && gpsDirectory != 0 && TIFFReadGPSDirectory(tiff, gpsDirectory) == 1) {
      fits = addTags(tiff, "GPSInfo", data, total, [](std::uint16_t) { return false; });
    }
    if (!fits) {
      metadata.dropped.push_back("EXIF left out: tags of more than " + withThousands(maxExifBytes) +
                                 " bytes, longer than the block read");
    } else if (!data.empty()) {
      Exiv2::Blob blob;
      Exiv2::ExifParser::encode(
          blob, TIFFIsBigEndian(tiff) != 0 ? Exiv2::bigEndian : Exiv2::littleEndian, data);
      metadata.exif.assign(blob.begin(), blob.end());
    }
  } catch (const std::exception& error) {
    metadata.dropped.push_back(std::string("EXIF left out: Exiv2 cannot hold its tags (") +
                               error.what() + ")");
  }
  if (makerNote) {
    metadata.dropped.push_back(
        "the camera maker's notes (EXIF MakerNote) left out: their offsets count from the start "
        "of the TIFF they came in, and mean nothing in another file");
  }
  if (exifDirectory != 0 || gpsDirectory != 0) {
    TIFFSetDirectory(tiff, 0);
  }
}

bool addTiffMetadata(std::vector<std::uint8_t>& file, const PictureMetadata& metadata,
                     std::uint32_t width, std::uint32_t height, std::vector<std::string>* dropped,
                     FileSink* sink) {
  const Bytes exif = outputExif(metadata, PictureFormat::tiff, width, height, dropped);
  const std::string xmp =
      outputXmp(metadata, width, height, std::numeric_limits<std::size_t>::max(), dropped);
  if (exif.empty() && xmp.empty() && metadata.iptc.empty()) {
    return true;
  }
  const Exiv2Call call;
  // Only a packet to write reaches the toolkit: the file read here is
  // kaven's own, which holds none. Without one, outputs finished at once are
  // given their metadata side by side.
  std::unique_lock held(xmpToolkitMutex(), std::defer_lock);
  if (!xmp.empty()) {
    held.lock();
  }
  bool released = false;
  try {
    // Reads the file in place; Exiv2 writes the new one into memory of its
    // own, or updates this one in place.
    auto image = Exiv2::ImageFactory::open(file.data(), static_cast<long>(file.size()));
    if (image.get() == nullptr || image->imageType() != Exiv2::ImageType::tiff) {
      leftOut(dropped, "EXIF, XMP and IPTC left out: Exiv2 does not take the TIFF written");
      return true;
    }
    image->readMetadata();
    Exiv2::ExifData& own = image->exifData();
    bool added = false;
    if (!exif.empty()) {
      Exiv2::ExifData carried;
      Exiv2::ExifParser::decode(carried, exif.data(), static_cast<std::uint32_t>(exif.size()));
      for (const Exiv2::Exifdatum& datum : carried) {
        // The file's own tags say what its writer made: its layout, and
        // the orientation and resolution it was given.
        if (datum.groupName() == "Image" &&
            (isLayoutTag(datum.tag()) || own.findKey(Exiv2::ExifKey(datum.key())) != own.end())) {
          continue;
        }
        own.add(datum);
        added = true;
      }
    }
    if (!xmp.empty()) {
      image->setXmpPacket(xmp);
      added = true;
    } else {
      image->writeXmpFromPacket(true);  // the empty packet as it is, not encoded afresh
    }
    if (!metadata.iptc.empty()) {
      Exiv2::IptcData iptc;
      if (Exiv2::IptcParser::decode(iptc, metadata.iptc.data(),
                                    static_cast<std::uint32_t>(metadata.iptc.size())) == 0 &&
          !iptc.empty()) {
        image->setIptcData(iptc);
        added = true;
      }
    }
    if (!added) {
      return true;  // all of it is the file's own already (an orientation)
    }
    image->writeMetadata();
    Exiv2::BasicIo& io = image->io();
    if (io.open() != 0) {
      leftOut(dropped, "EXIF, XMP and IPTC left out: Exiv2 did not give the TIFF back");
      return true;
    }
    const auto size = static_cast<std::size_t>(io.size());
    const Exiv2::byte* bytes = io.mmap();
    bool taken = true;
    if (bytes != file.data()) {
      // A file of pictures' size: the old one, which Exiv2 no longer reads,
      // goes before the new one is copied, so that two are held at most.
      Bytes().swap(file);
      released = true;
      if (sink != nullptr) {
        taken = sink->put(0, std::span(bytes, size));
      } else {
        file.assign(bytes, bytes + size);
      }
    } else {
      file.resize(size);
    }
    io.munmap();
    io.close();
    return taken;
  } catch (const std::bad_alloc&) {
    if (released) {
      throw;  // neither file is left to write
    }
    leftOut(dropped, "EXIF, XMP and IPTC left out: not enough memory to write them");
  } catch (const std::exception& error) {
    if (released) {
      throw std::bad_alloc();  // only copying the new file can have failed
    }
    leftOut(dropped, std::string("EXIF, XMP and IPTC left out: Exiv2 cannot write them into the "
                                 "TIFF (") +
                         error.what() + ")");
  }
  return true;
}

}  // namespace kaven::detail
