// EXIF, XMP and IPTC through every format that holds them, against
// ExifTool's reading of the files written; and what is left out of
// metadata that cannot be read, or does not fit, with its reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "exif_tags.h"
#include "image/detail/codecs.h"
#include "image/detail/metadata.h"
#include "image/picture.h"
#include "image_test_support.h"
#include "support/console.h"
#include "support/process.h"
#include "support/programs.h"

namespace {

using kaven::BytePlane;
using kaven::OutputPixels;
using kaven::Picture;
using kaven::PictureFormat;
using kaven::PictureMetadata;
using namespace kaven::test;

std::string fixture(const std::string& name) {
  return dataPath("image/metadata/" + name);
}

// The bytes of a signature, then of a block.
Bytes after(std::string_view signature, const Bytes& block) {
  Bytes bytes(signature.size() + block.size());
  std::copy(signature.begin(), signature.end(), bytes.begin());
  std::copy(block.begin(), block.end(),
            bytes.begin() + static_cast<std::ptrdiff_t>(signature.size()));
  return bytes;
}

Picture load(const std::string& path) {
  Picture picture;
  std::string reason;
  EXPECT_TRUE(kaven::loadPicture(path, picture, reason)) << path << ": " << reason;
  return picture;
}

// What ExifTool reads from each file, as "Group:Tag" (-G1) to the value as
// stored (-n), every tag of the groups that hold EXIF, XMP and IPTC.
using ToolTags = std::map<std::string, std::string>;

bool isMetadataGroup(const std::string& group) {
  return group == "IFD0" || group == "IFD1" || group == "ExifIFD" || group == "GPS" ||
         group == "InteropIFD" || group == "IPTC" || group.starts_with("XMP-");
}

std::vector<ToolTags> exiftool(const std::string& program, const std::vector<std::string>& files,
                               const TempDir& dir) {
  std::vector<std::string> args = {"-args", "-G1", "-a", "-n", "-q"};
  args.insert(args.end(), files.begin(), files.end());
  const ProcessResult r = runProcess(program, args, dir.path());
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  std::vector<ToolTags> read;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t colon = line.find(':');
    const std::size_t equals = line.find('=');
    if (line.size() < 2 || line[0] != '-' || colon == std::string::npos ||
        equals == std::string::npos || colon > equals) {
      continue;
    }
    const std::string group = line.substr(1, colon - 1);
    if (group == "System" && line.substr(colon + 1, equals - colon - 1) == "FileName") {
      read.emplace_back();  // each file's tags begin with its name
    }
    if (!read.empty() && isMetadataGroup(group)) {
      read.back()[line.substr(1, equals - 1)] = line.substr(equals + 1);
    }
  }
  EXPECT_EQ(read.size(), files.size());
  read.resize(files.size());
  return read;
}

// The pixels of an output of this format written like the picture, from
// its own planes: 16-bit samples cut to their high bytes for an 8-bit file.
struct OwnPixels {
  BytePlane narrowed;
  OutputPixels pixels;
};

OwnPixels ownPixels(const Picture& picture, PictureFormat format) {
  OwnPixels own;
  if (kaven::outputBitsPerSample(picture, format) == 16) {
    own.pixels.words = &picture.words;
  } else if (picture.bitsPerSample == 8) {
    own.pixels.bytes = &picture.bytes;
  } else {
    own.narrowed = *kaven::newBytePlane(picture.width(), picture.height());
    for (std::size_t i = 0; i < own.narrowed.values().size(); ++i) {
      own.narrowed.values()[i] = static_cast<std::uint8_t>(picture.words.values()[i] >> 8);
    }
    own.pixels.bytes = &own.narrowed;
  }
  return own;
}

// What an output of a format must hold of the input's tags: all of them but
// the thumbnail's, the tags of the file's own layout (which its writer
// sets), and what a format has no place for.
ToolTags expectedIn(ToolTags tags, PictureFormat format) {
  static const char* const layout[] = {
      "IFD0:ImageWidth", "IFD0:ImageHeight", "IFD0:BitsPerSample", "IFD0:Compression",
      "IFD0:PhotometricInterpretation", "IFD0:FillOrder", "IFD0:StripOffsets",
      "IFD0:SamplesPerPixel", "IFD0:RowsPerStrip", "IFD0:StripByteCounts",
      "IFD0:PlanarConfiguration", "IFD0:Predictor", "IFD0:SampleFormat", "IFD0:PageNumber",
      // The resolution is the picture's own, compared where it is read.
      "IFD0:XResolution", "IFD0:YResolution", "IFD0:ResolutionUnit",
      // ExifTool names its own version; Exiv2 may write the packet anew.
      "XMP-x:XMPToolkit"};
  for (const char* tag : layout) {
    tags.erase(tag);
  }
  std::erase_if(tags, [](const auto& tag) { return tag.first.starts_with("IFD1:"); });
  if (format != PictureFormat::jpeg) {
    tags.erase("ExifIFD:ComponentsConfiguration");
  }
  if (format == PictureFormat::tiff) {
    // Exiv2 leaves the colorimetry and YCbCr tags of a TIFF to its writer.
    tags.erase("IFD0:WhitePoint");
    tags.erase("IFD0:PrimaryChromaticities");
    tags.erase("IFD0:YCbCrPositioning");
  }
  return tags;
}

ToolTags comparedIn(ToolTags tags) {
  return expectedIn(std::move(tags), PictureFormat::jpeg);
}

// Whether two values ExifTool printed are the same: words alike, numbers
// alike to single precision, which is as libtiff hands a TIFF's rationals
// over (a value such as 0.6399999857 comes back as the 16/25 it is closest
// to).
bool sameValue(const std::string& a, const std::string& b) {
  std::istringstream x(a);
  std::istringstream y(b);
  std::string u;
  std::string v;
  while (x >> u) {
    if (!(y >> v)) {
      return false;
    }
    char* endU = nullptr;
    char* endV = nullptr;
    const double p = std::strtod(u.c_str(), &endU);
    const double q = std::strtod(v.c_str(), &endV);
    const bool numbers = *endU == '\0' && *endV == '\0' && !u.empty() && !v.empty();
    if (numbers ? std::abs(p - q) > 1e-7 * std::max(std::abs(p), std::abs(q)) : u != v) {
      return false;
    }
  }
  return !(y >> v);
}

// The tags that differ, as "tag: output / expected" lines; empty when none do.
std::vector<std::string> differences(const ToolTags& output, const ToolTags& expected) {
  std::vector<std::string> lines;
  for (const auto& [tag, value] : expected) {
    const auto found = output.find(tag);
    if (found == output.end()) {
      lines.push_back(tag + ": missing / " + value);
    } else if (!sameValue(found->second, value)) {
      lines.push_back(tag + ": " + found->second + " / " + value);
    }
  }
  for (const auto& [tag, value] : output) {
    if (!expected.contains(tag)) {
      lines.push_back(tag + ": " + value + " / none");
    }
  }
  return lines;
}

// A JPEG, a PNG and a 16-bit TIFF carrying EXIF, XMP and IPTC, written by
// ExifTool, keep all of it in every output format that holds it: what
// ExifTool reads from the output is what it reads from the input, but for
// the thumbnail and the layout tags, which are the output's own.
TEST(MetadataTest, EveryOutputKeepsTheCameraMetadataExifToolReads) {
  const std::optional<std::string> program = onPath("exiftool");
  if (!program) {
    GTEST_SKIP() << "ExifTool (exiftool) is not on PATH";
  }
  TempDir dir;
  const PictureFormat formats[] = {PictureFormat::jpeg, PictureFormat::png, PictureFormat::tiff};
  for (const char* name : {"camera.jpg", "camera.png", "camera16.tif"}) {
    SCOPED_TRACE(name);
    const Picture picture = load(fixture(name));
    EXPECT_EQ(picture.metadata.dropped, std::vector<std::string>());
    std::vector<std::string> files = {fixture(name)};
    for (const PictureFormat format : formats) {
      const OwnPixels own = ownPixels(picture, format);
      const std::string out =
          dir.file(std::string("out-") + name + std::string(kaven::extensionOf(format)));
      std::ostringstream errors;
      ASSERT_TRUE(kaven::savePicture(out, picture, own.pixels, {.format = format}, errors));
      files.push_back(out);
    }
    const std::vector<ToolTags> read = exiftool(*program, files, dir);
    const ToolTags& input = read[0];
    // The fixture holds what a photographer keeps, so that none of it can
    // be lost unseen.
    for (const char* tag :
         {"IFD0:Make", "IFD0:Model", "IFD0:Artist", "IFD0:Copyright", "IFD0:ModifyDate",
          "ExifIFD:DateTimeOriginal", "ExifIFD:ExposureTime", "ExifIFD:ExposureCompensation",
          "ExifIFD:LensModel", "GPS:GPSLatitude", "GPS:GPSAltitude", "XMP-dc:Subject",
          "XMP-xmp:Rating", "XMP-xmpMM:HistoryAction", "IPTC:Keywords", "IPTC:City"}) {
      EXPECT_TRUE(input.contains(tag)) << tag;
    }
    for (std::size_t i = 0; i < std::size(formats); ++i) {
      SCOPED_TRACE(kaven::extensionOf(formats[i]));
      const ToolTags& output = read[i + 1];
      EXPECT_EQ(differences(comparedIn(output), expectedIn(input, formats[i])),
                std::vector<std::string>());
      // No thumbnail, and the layout of the output's own writer or none.
      EXPECT_FALSE(output.contains("IFD1:ThumbnailImage"));
      EXPECT_FALSE(output.contains("IFD1:ThumbnailOffset"));
      if (formats[i] == PictureFormat::tiff) {
        EXPECT_EQ(output.at("IFD0:Compression"), "8");  // Deflate, whatever the input's
        EXPECT_EQ(output.at("IFD0:BitsPerSample"),
                  picture.bitsPerSample == 16 ? "16 16 16" : "8 8 8");
      } else {
        EXPECT_FALSE(output.contains("IFD0:BitsPerSample"));
        EXPECT_FALSE(output.contains("IFD0:StripOffsets"));
      }
    }
    EXPECT_TRUE(read[0].contains("IFD1:ThumbnailImage") == (std::string(name) == "camera.jpg"));
  }
}

// Read, each kind of block is checked by Exiv2 and kept as it was; one that
// is damaged or too long is left out with the reason, and a second block of
// a kind is passed over.
TEST(MetadataTest, WhatCannotBeReadIsLeftOutWithItsReason) {
  const Bytes exif = exifBlock({{"Exif.Image.Make", "Canon"}, {"Exif.Image.Orientation", "8"}});
  Bytes notTiff = exif;
  notTiff[2] = 43;
  const std::string packet =
      "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
      "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description rdf:about='' "
      "xmlns:xmp='http://ns.adobe.com/xap/1.0/' xmp:Rating='3'/></rdf:RDF></x:xmpmeta>";
  const auto bytes = [](std::string_view text) { return Bytes(text.begin(), text.end()); };
  // Record 2, dataset 25 (a keyword), 3 bytes.
  const Bytes iptc = {0x1C, 2, 25, 0, 3, 'c', 'a', 't'};
  Bytes iptcCut = iptc;
  iptcCut[4] = 200;  // longer than the block
  const struct {
    const char* why;
    void (*keep)(std::span<const std::uint8_t>, PictureMetadata&);
    Bytes block;
    std::string dropped;  // the start of the line said, or empty
    bool kept = dropped.empty();
  } cases[] = {
      {"EXIF", kaven::detail::keepExif, exif, ""},
      {"EXIF after Exif\\0\\0", kaven::detail::keepExif, after({"Exif\0\0", 6}, exif), ""},
      {"EXIF without a TIFF header", kaven::detail::keepExif, notTiff,
       "EXIF left out: a block that does not begin with a TIFF header"},
      {"EXIF too long", kaven::detail::keepExif,
       [&] {
         Bytes b = exif;
         b.resize(kaven::detail::maxExifBytes + 1);
         return b;
       }(),
       "EXIF left out: a block of 4,194,305 bytes, longer than the 4,194,304 read"},
      {"XMP", kaven::detail::keepXmp, bytes(packet), ""},
      {"XMP that is not XML", kaven::detail::keepXmp, bytes("<x:xmpmeta><rdf:RDF"),
       "XMP left out: Exiv2 cannot read the packet"},
      {"IPTC", kaven::detail::keepIptc, iptc, ""},
      {"IPTC cut short", kaven::detail::keepIptc, iptcCut,
       "IPTC left out: Exiv2 cannot read the datasets"},
      {"IPTC of datasets that hold nothing",
       kaven::detail::keepIptc,
       {0x1C, 2, 25, 0, 0, 0x1C, 97, 2, 0, 0},
       "",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    PictureMetadata metadata;
    ConsoleCapture console;
    c.keep(c.block, metadata);
    EXPECT_EQ(console.finish(), "");  // Exiv2's own messages never reach the console
    const bool kept = !metadata.exif.empty() || !metadata.xmp.empty() || !metadata.iptc.empty();
    EXPECT_EQ(kept, c.kept);
    if (c.dropped.empty()) {
      EXPECT_TRUE(metadata.dropped.empty());
    } else {
      ASSERT_EQ(metadata.dropped.size(), 1u);
      EXPECT_TRUE(metadata.dropped[0].starts_with(c.dropped)) << metadata.dropped[0];
    }
  }
  // The EXIF block sets the orientation; a second block is not read.
  PictureMetadata metadata;
  kaven::detail::keepExif(exif, metadata);
  EXPECT_EQ(metadata.orientation, 8);
  kaven::detail::keepExif(exifBlock({{"Exif.Image.Orientation", "3"}}), metadata);
  EXPECT_EQ(metadata.exif, exif);
  EXPECT_EQ(metadata.orientation, 8);
}

// A damaged block whose values overlap its directory comes out whole: the
// PixelYDimension it must change would, written in place, overwrite its
// orientation.
TEST(MetadataTest, AnExifBlockThatCannotBeUpdatedInPlaceIsWrittenAfresh) {
  PictureMetadata metadata;
  kaven::detail::keepExif(readBytes(fixture("overlapping.exif")), metadata);
  ASSERT_EQ(metadata.orientation, 1);
  ASSERT_EQ(exifTags(metadata.exif).at("Exif.Photo.PixelYDimension"), "50401792 256 256");
  for (const PictureFormat format : {PictureFormat::jpeg, PictureFormat::png}) {
    SCOPED_TRACE(kaven::extensionOf(format));
    const Tags out = exifTags(kaven::detail::outputExif(metadata, format, 17, 1));
    EXPECT_EQ(out.at("Exif.Image.Orientation"), "1");
    EXPECT_EQ(out.at("Exif.Photo.PixelYDimension"), "1");
    EXPECT_EQ(out.at("Exif.Photo.PixelXDimension"), "17");
  }
}

// An Orientation that is not a SHORT is no orientation to kaven, and stays so
// in every output: a TIFF, whose own directory the block's first becomes,
// leaves it out rather than take it as the file's.
TEST(MetadataTest, AnOrientationNotReadStaysNoneInEveryOutput) {
  // "MM", one entry: Orientation (274), LONG, count 1, value 8.
  const Bytes exif = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0,
                      4,   0,   0, 0,  1, 0, 0, 0, 8, 0, 0,    0,    0};
  Picture like;
  kaven::detail::keepExif(exif, like.metadata);
  ASSERT_FALSE(like.metadata.exif.empty());
  ASSERT_EQ(like.metadata.orientation, 0);
  like.bytes = *kaven::newBytePlane(3, 2);
  const OutputPixels pixels{.bytes = &like.bytes};
  for (const PictureFormat format :
       {PictureFormat::jpeg, PictureFormat::png, PictureFormat::tiff}) {
    SCOPED_TRACE(kaven::extensionOf(format));
    Bytes file;
    std::string reason;
    Picture again;
    switch (format) {
      case PictureFormat::jpeg:
        ASSERT_TRUE(kaven::detail::encodeJpeg(like, pixels, 90, file, reason)) << reason;
        ASSERT_TRUE(kaven::detail::decodeJpeg(file, again, reason)) << reason;
        break;
      case PictureFormat::png:
        ASSERT_TRUE(kaven::detail::encodePng(like, pixels, file, reason)) << reason;
        ASSERT_TRUE(kaven::detail::decodePng(file, again, reason)) << reason;
        break;
      default:
        ASSERT_TRUE(kaven::detail::encodeTiff(like, pixels, file, reason)) << reason;
        ASSERT_TRUE(kaven::detail::decodeTiff(file, again, reason)) << reason;
        break;
    }
    EXPECT_EQ(again.metadata.orientation, 0);
  }
}

// In a JPEG, the first EXIF and XMP segments count, IPTC may be split over
// several Photoshop segments, and the extended XMP that some editors add in
// segments of its own is not carried, which is said.
TEST(MetadataTest, JpegSegmentsAreReadInTurn) {
  const auto segment = after;
  const Bytes first = exifBlock({{"Exif.Image.Make", "First"}});
  const Bytes second = exifBlock({{"Exif.Image.Make", "Second"}});
  // A Photoshop resource of IPTC ("8BIM", 0x0404, an empty name, a length)
  // split after its first dataset.
  const Bytes resource = {'8', 'B', 'I', 'M', 4,   4,   0,    0, 0,  0, 0, 16,  0x1C, 2,
                          25,  0,   3,   'c', 'a', 't', 0x1C, 2, 90, 0, 3, 'N', 'Y',  'C'};
  const std::string_view photoshop{"Photoshop 3.0\0", 14};
  const Bytes exif1 = segment({"Exif\0\0", 6}, first);
  const Bytes exif2 = segment({"Exif\0\0", 6}, second);
  const Bytes ps1 = segment(photoshop, Bytes(resource.begin(), resource.begin() + 20));
  const Bytes ps2 = segment(photoshop, Bytes(resource.begin() + 20, resource.end()));
  const Bytes extended = segment({"http://ns.adobe.com/xmp/extension/\0", 35}, Bytes(100, 'x'));
  const kaven::detail::JpegMarker markers[] = {
      {0xE1, exif1}, {0xED, ps1}, {0xE1, exif2}, {0xE1, extended}, {0xED, ps2}};
  PictureMetadata metadata;
  kaven::detail::readJpegMetadata(markers, metadata);
  EXPECT_EQ(exifTags(metadata.exif), (Tags{{"Exif.Image.Make", "First"}}));
  EXPECT_EQ(metadata.iptc, Bytes(resource.begin() + 12, resource.end()));
  ASSERT_EQ(metadata.dropped.size(), 1u);
  EXPECT_EQ(metadata.dropped[0],
            "extended XMP left out: 135 bytes in segments of their own, which are not read");
}

// What must change in XMP for an output does (the orientation, the size, no
// thumbnails, no layout tags of the input); a packet needing no change is
// carried byte for byte.
TEST(MetadataTest, XmpIsMadeToAgreeWithTheOutput) {
  const auto packetWith = [](const std::string& properties) {
    return "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'>"
           "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
           "rdf:about='' xmlns:tiff='http://ns.adobe.com/tiff/1.0/' "
           "xmlns:exif='http://ns.adobe.com/exif/1.0/' xmlns:xmp='http://ns.adobe.com/xap/1.0/' " +
           properties + "/></rdf:RDF></x:xmpmeta><?xpacket end='w'?>";
  };
  PictureMetadata metadata;
  metadata.xmp = packetWith("xmp:Rating='5'");
  metadata.orientation = 6;
  EXPECT_EQ(kaven::detail::outputXmp(metadata, 7, 5, 1 << 20), metadata.xmp);

  metadata.xmp = packetWith(
      "xmp:Rating='5' tiff:Orientation='1' tiff:ImageWidth='70' tiff:BitsPerSample='16' "
      "tiff:Compression='5' exif:PixelXDimension='70' exif:PixelYDimension='50'");
  const Tags out = xmpTags(kaven::detail::outputXmp(metadata, 7, 5, 1 << 20));
  EXPECT_EQ(out, (Tags{{"Xmp.xmp.Rating", "5"},
                       {"Xmp.tiff.Orientation", "6"},
                       {"Xmp.tiff.ImageWidth", "7"},
                       {"Xmp.exif.PixelXDimension", "7"},
                       {"Xmp.exif.PixelYDimension", "5"}}));
}

// A packet longer than a JPEG segment holds is written compactly, and left
// out of the JPEG with the reason when that is still too long; a PNG takes
// it whole.
TEST(MetadataTest, XmpTooLongForAJpegIsLeftOutOfItAlone) {
  PictureMetadata metadata;
  metadata.xmp =
      "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
      "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description rdf:about='' "
      "xmlns:dc='http://purl.org/dc/elements/1.1/'><dc:subject><rdf:Bag>";
  for (int i = 0; i < 2000; ++i) {
    metadata.xmp += "<rdf:li>keyword-" + std::to_string(i) + "</rdf:li>\n        ";
  }
  metadata.xmp += "</rdf:Bag></dc:subject></rdf:Description></rdf:RDF></x:xmpmeta>";
  ASSERT_GT(metadata.xmp.size(), 65504u);
  const std::vector<kaven::detail::JpegSegment> fits =
      kaven::detail::jpegMetadataSegments(metadata, 4, 4);
  ASSERT_EQ(fits.size(), 1u);  // compactly, it fits
  EXPECT_LE(fits[0].payload.size(), 65533u);

  for (int i = 2000; i < 3000; ++i) {
    metadata.xmp.insert(metadata.xmp.find("</rdf:Bag>"),
                        "<rdf:li>keyword-" + std::to_string(i) + "</rdf:li>");
  }
  std::vector<std::string> dropped;
  EXPECT_TRUE(kaven::detail::jpegMetadataSegments(metadata, 4, 4, &dropped).empty());
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0], "XMP left out: a packet longer than the 65,504 bytes a JPEG segment holds");
  Picture picture;
  picture.metadata = metadata;
  picture.bytes = *kaven::newBytePlane(4, 4);
  EXPECT_EQ(kaven::metadataLeftOut(picture, PictureFormat::jpeg), dropped);
  EXPECT_TRUE(kaven::metadataLeftOut(picture, PictureFormat::png).empty());
  const kaven::detail::PngMetadata png = kaven::detail::pngMetadata(metadata, 4, 4);
  ASSERT_EQ(png.text.size(), 1u);
  EXPECT_EQ(png.text[0].keyword, "XML:com.adobe.xmp");
}

// The Python module reads pictures on several threads: Exiv2 is set up once
// whichever comes first, and every thread reads the same.
TEST(MetadataTest, PicturesAreReadOnManyThreadsAtOnce) {
  const std::string names[] = {fixture("camera.jpg"), fixture("camera.png"),
                               fixture("camera16.tif")};
  std::vector<PictureMetadata> expected;
  for (const std::string& name : names) {
    expected.push_back(load(name).metadata);
  }
  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < mismatches.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        for (std::size_t i = 0; i < std::size(names); ++i) {
          Picture picture;
          std::string reason;
          if (!kaven::loadPicture(names[i], picture, reason) ||
              picture.metadata.exif != expected[i].exif ||
              picture.metadata.xmp != expected[i].xmp ||
              picture.metadata.iptc != expected[i].iptc) {
            ++mismatches[t];
          }
          std::vector<std::uint8_t> file;
          const BytePlane pixels = *kaven::newBytePlane(3, 2);
          Picture like;
          like.metadata = picture.metadata;
          like.bytes = *kaven::newBytePlane(3, 2);
          if (!kaven::detail::encodeTiff(like, {.bytes = &pixels}, file, reason)) {
            ++mismatches[t];
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}

}  // namespace
