// EXIF blocks and XMP packets for the image tests, read and made with Exiv2
// tag by tag: what a block says, rather than its bytes, which Exiv2 may lay
// out anew.
#pragma once

#include <exiv2/exiv2.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "image/detail/exiv2_call.h"

namespace kaven::test {

// Key ("Exif.Image.Make") to value as Exiv2 writes it ("Canon", "6", "1/250").
using Tags = std::map<std::string, std::string>;

// What an EXIF block (a TIFF structure) holds; empty for an empty block.
inline Tags exifTags(std::span<const std::uint8_t> block) {
  Tags tags;
  if (block.empty()) {
    return tags;
  }
  const detail::Exiv2Call quiet;
  Exiv2::ExifData data;
  Exiv2::ExifParser::decode(data, block.data(), static_cast<std::uint32_t>(block.size()));
  for (const Exiv2::Exifdatum& datum : data) {
    tags[datum.key()] = datum.toString();
  }
  return tags;
}

// A block holding these tags, each of its type in Exiv2's table (text for a
// tag it does not know).
inline std::vector<std::uint8_t> exifBlock(const Tags& tags,
                                           Exiv2::ByteOrder order = Exiv2::bigEndian) {
  const detail::Exiv2Call quiet;
  Exiv2::ExifData data;
  for (const auto& [key, value] : tags) {
    const Exiv2::ExifKey exifKey(key);
    if (exifKey.tagName().starts_with("0x")) {
      const Exiv2::AsciiValue text(value);
      data.add(exifKey, &text);
    } else {
      data[key] = value;
    }
  }
  Exiv2::Blob blob;
  Exiv2::ExifParser::encode(blob, order, data);
  return {blob.begin(), blob.end()};
}

// What an XMP packet holds: key ("Xmp.xmp.Rating") to value ("5").
inline Tags xmpTags(const std::string& packet) {
  const detail::Exiv2Call quiet;
  const std::lock_guard held(detail::xmpToolkitMutex());
  Exiv2::XmpData data;
  Tags tags;
  if (Exiv2::XmpParser::decode(data, packet) == 0) {
    for (const Exiv2::Xmpdatum& datum : data) {
      tags[datum.key()] = datum.toString();
    }
  }
  return tags;
}

}  // namespace kaven::test
