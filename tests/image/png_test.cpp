/*
 * Tests the PNG decoder and encoder from both sides: real files against the pixels and metadata
 * other programs give for them, and made pictures written and read back. The chunk helpers take a
 * file apart with chunksOf and rebuild it with fileOf, which computes fresh checksums, so a test
 * chooses whether the decoder meets a bad checksum or a bad content behind a good one. Most tests
 * walk a table of cases and compare the whole text of a refusal, so a change of wording in the
 * codec has to be made here too. One test needs ImageMagick and is skipped without it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "exif_tags.h"
#include "image/detail/codecs.h"
#include "image/detail/png_codec.h"
#include "image/picture.h"
#include "image_test_support.h"
#include "netpbm.h"
#include "support/process.h"
#include "support/programs.h"

namespace {

using kaven::AlphaPlane;
using kaven::BytePlane;
using kaven::OutputPixels;
using kaven::Picture;
using kaven::PictureFormat;
using kaven::Resolution;
using kaven::WordPlane;
using namespace kaven::test;

// ------------------------------------------------------------ files by chunk
//
// PNG files taken apart into chunks and put back together, with zlib's
// CRC-32, so that a test can damage, drop, move or add one chunk of a real
// file, or build a small file whose image data it chooses itself.

struct Chunk {
  // The four letters that name the chunk; their case carries meaning in PNG, an upper-case first
  // letter marking a chunk a reader must understand.
  std::string type;
  // The content alone. Length and checksum are not kept, since chunkBytes works them out again
  // when the file is put together.
  Bytes data;
};

// Needs four bytes from `at` on. Each byte is widened before its shift, because a byte of 0x80 or
// more shifted by 24 would not fit a signed int.
std::uint32_t be32(const Bytes& bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 |
         std::uint32_t{bytes[at + 2]} << 8 | std::uint32_t{bytes[at + 3]};
}

// Appends the highest byte first, the order PNG has for its numbers: 35 becomes 0, 0, 0, 35.
void putBe32(Bytes& bytes, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    bytes.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

// Its eight bytes are why the walks over chunks below start at offset 8.
const Bytes signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Splits a file by following the length fields. The file must be whole, as each length is used as
// it stands. The checksums are passed over unchecked, so an altered chunk put back by fileOf
// carries a correct one.
std::vector<Chunk> chunksOf(const Bytes& file) {
  std::vector<Chunk> chunks;
  // A chunk takes at least 12 bytes: 4 of length, 4 of type and 4 of checksum around its data.
  // Fewer than that left over ends the walk.
  for (std::size_t at = 8; at + 12 <= file.size();) {
    const std::uint32_t length = be32(file, at);
    Chunk chunk;
    chunk.type.assign(file.begin() + static_cast<std::ptrdiff_t>(at) + 4,
                      file.begin() + static_cast<std::ptrdiff_t>(at) + 8);
    chunk.data.assign(file.begin() + static_cast<std::ptrdiff_t>(at) + 8,
                      file.begin() + static_cast<std::ptrdiff_t>(at + 8 + length));
    chunks.push_back(chunk);
    // The 12 bytes around the data come on top of the length, which counts the data alone.
    at += 12 + length;
  }
  return chunks;
}

// Lays out length, type, data and checksum. The checksum covers type and data but not the length,
// so it is begun over the four letters and carried on over the data.
Bytes chunkBytes(const Chunk& chunk) {
  Bytes bytes;
  putBe32(bytes, static_cast<std::uint32_t>(chunk.data.size()));
  bytes.insert(bytes.end(), chunk.type.begin(), chunk.type.end());
  bytes.insert(bytes.end(), chunk.data.begin(), chunk.data.end());
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(chunk.type.data()), 4);
  if (!chunk.data.empty()) {  // zlib takes a null buffer as a request for its initial value
    crc = crc32(crc, chunk.data.data(), static_cast<uInt>(chunk.data.size()));
  }
  putBe32(bytes, static_cast<std::uint32_t>(crc));
  return bytes;
}

// Writes the chunks as they are listed, without looking at order or completeness; this is what
// lets a test leave out a palette or claim a wrong size.
Bytes fileOf(const std::vector<Chunk>& chunks) {
  Bytes file = signature;
  for (const Chunk& chunk : chunks) {
    const Bytes bytes = chunkBytes(chunk);
    file.insert(file.end(), bytes.begin(), bytes.end());
  }
  return file;
}

// Where chunk `index` (counted from 0) begins in the file.
std::size_t offsetOfChunk(const Bytes& file, std::size_t index) {
  // The result is where the length field stands. Tests add 8 to reach the first byte of data, and
  // 8 plus the data's size to reach the checksum.
  std::size_t at = 8;
  for (std::size_t i = 0; i < index; ++i) {
    at += 12 + be32(file, at);
  }
  return at;
}

// Gives the first chunk of the type. A missing one fails the test but does not stop it, and the
// result is then chunks.size(), which names no chunk. Indices go stale when chunks are inserted or
// erased before them, so the callers look them up again.
std::size_t indexOf(const std::vector<Chunk>& chunks, const std::string& type) {
  const auto found = std::find_if(chunks.begin(), chunks.end(),
                                  [&](const Chunk& chunk) { return chunk.type == type; });
  EXPECT_NE(found, chunks.end()) << type;
  return static_cast<std::size_t>(found - chunks.begin());
}

Chunk ihdr(std::uint32_t width, std::uint32_t height, std::uint8_t depth, std::uint8_t colourType,
           std::uint8_t interlace = 0) {
  Chunk chunk{"IHDR", {}};
  putBe32(chunk.data, width);
  putBe32(chunk.data, height);
  // The two zeros are the compression and filter methods, for which PNG defines just the value 0.
  // Nothing here checks depth against colour type.
  chunk.data.insert(chunk.data.end(), {depth, colourType, 0, 0, interlace});
  return chunk;
}

// Takes rows as PNG filters them, each with its filter byte in front, and makes one complete zlib
// stream of them.
Chunk idat(const Bytes& filteredRows) {
  // Room for the worst case; compress then sets `length` to what it used, and the chunk is cut
  // down to that. Without the cut, stray bytes would follow the stream.
  uLongf length = compressBound(static_cast<uLong>(filteredRows.size()));
  Chunk chunk{"IDAT", Bytes(length)};
  EXPECT_EQ(compress(chunk.data.data(), &length, filteredRows.data(),
                     static_cast<uLong>(filteredRows.size())),
            Z_OK);
  chunk.data.resize(length);
  return chunk;
}

// An 8-bit RGB file of `rows` rows of filter byte 0 and `width` grey-ish pixels,
// with a header that may claim another size.
Bytes rgbFile(std::uint32_t width, std::uint32_t rows, std::uint32_t claimedHeight) {
  // With width 4 and 2 rows this is 2 x (1 + 12) = 26 bytes. A header claiming 3 rows needs 39, so
  // the decoder runs out of data while the file itself is well formed.
  Bytes raw;
  for (std::uint32_t y = 0; y < rows; ++y) {
    raw.push_back(0);
    for (std::uint32_t i = 0; i < 3 * width; ++i) {
      raw.push_back(static_cast<std::uint8_t>(y * 40 + i));
    }
  }
  // Depth 8 and colour type 2, which is RGB, so a row takes 3 x width bytes after its filter byte.
  return fileOf({ihdr(width, claimedHeight, 8, 2), idat(raw), {"IEND", {}}});
}

// ------------------------------------------------------- reference pictures

// The picture's pixels against a reference: its row `row` is plane row
// height - 1 - row; a one- or two-sample reference gives all three colours.
void expectSamePixels(const Picture& picture, const Pam& pam, bool withAlpha) {
  // The sizes must agree before the loops index by the reference's width and height, hence
  // assertions that leave the function. The caller carries on after it.
  ASSERT_EQ(picture.width(), pam.width);
  ASSERT_EQ(picture.height(), pam.height);
  ASSERT_EQ(pam.maxValue, picture.bitsPerSample == 16 ? 65535u : 255u);
  const bool greyPam = pam.depth <= 2;
  // Two samples are grey with alpha and four are RGB with alpha, so an even depth is the sign of
  // an alpha sample.
  ASSERT_EQ(pam.depth == 2 || pam.depth == 4, withAlpha);
  ASSERT_EQ(picture.alpha.empty(), !withAlpha);
  int mismatches = 0;
  for (std::uint32_t row = 0; row < pam.height; ++row) {
    const std::uint32_t y = pam.height - 1 - row;
    for (std::uint32_t x = 0; x < pam.width; ++x) {
      for (std::uint32_t c = 0; c < 3; ++c) {
        // The count goes up just where samples differ, and the first four differences are spelled
        // out, so a wholly wrong picture does not flood the log. The total is judged at the end.
        if (sampleOf(picture, x, y, c) != pam.at(x, row, greyPam ? 0 : c) && ++mismatches < 5) {
          ADD_FAILURE() << "pixel " << x << ", row " << row << " from the top, channel " << c
                        << ": " << sampleOf(picture, x, y, c) << " against "
                        << pam.at(x, row, greyPam ? 0 : c);
        }
      }
      // Alpha is the last sample of a reference pixel, index 1 or 3. It is compared without
      // scaling, so the alpha plane of an 8-bit picture has to hold 0 to 255, though its samples
      // are 16 bits wide.
      if (withAlpha && picture.alpha(x, y, 0) != pam.at(x, row, pam.depth - 1) &&
          ++mismatches < 5) {
        ADD_FAILURE() << "alpha of pixel " << x << ", row " << row << " from the top";
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

bool loadFixture(const std::string& name, Picture& picture, std::string& reason) {
  return kaven::loadPicture(dataPath("image/png/" + name), picture, reason);
}

Bytes fixtureBytes(const std::string& name) {
  return readBytes(dataPath("image/png/" + name));
}

// ------------------------------------------------------------------ fixtures

// Files written by ImageMagick, Pillow and libvips (see tests/data/image/png/README.md):
// what each loads as, and its pixels against ImageMagick's decoding of it.
TEST(PngFixtureTest, EveryReadableFixtureLoadsAsAnIndependentDecoderReadsIt) {
  // The columns say what the loaded picture must report, not what the file stores: a palette file
  // of 2 or 4 bits per index loads as 8-bit colour, and transparency given apart from the pixels
  // comes out as an alpha plane.
  const struct {
    const char* file;
    unsigned bits;
    bool grey;
    bool alpha;
  } cases[] = {
      {"chelsea-7x5", 8, false, false},
      {"rgb16-9x6-im", 16, false, false},
      {"grey8-8x3-pil", 8, true, false},
      {"grey16-9x4-im", 16, true, false},
      {"greyalpha8-7x5-pil", 8, true, true},
      {"greyalpha16-9x5-im", 16, true, true},
      {"rgba8-9x5-vips", 8, false, true},
      {"rgba16-9x6-im", 16, false, true},
      {"palette8-17x11-pil", 8, false, false},
      {"palette4-9x5-pil", 8, false, false},
      {"palette2-9x5-pil", 8, false, false},
      {"palette-trns-9x5-pil", 8, false, true},  // the palette's transparency as alpha
      {"rgb-trns-7x5-pil", 8, false, true},      // one transparent colour as alpha
      {"interlaced-rgb8-17x11-im", 8, false, false},
      {"interlaced-rgba16-17x11-im", 16, false, true},
      {"interlaced-grey8-17x11-vips", 8, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Picture picture;
    std::string reason;
    ASSERT_TRUE(loadFixture(std::string(c.file) + ".png", picture, reason)) << reason;
    EXPECT_EQ(picture.format, PictureFormat::png);
    EXPECT_EQ(picture.bitsPerSample, c.bits);
    EXPECT_EQ(picture.grey, c.grey);
    EXPECT_FALSE(picture.alphaPremultiplied);
    // The plane of the other depth stays empty.
    EXPECT_TRUE(c.bits == 16 ? picture.bytes.empty() : picture.words.empty());
    // The reference has the fixture's name with .pam in place of .png, so a new fixture needs such
    // a file next to it.
    const std::optional<Pam> pam =
        readPam(readBytes(dataPath("image/png/" + std::string(c.file) + ".pam")));
    ASSERT_TRUE(pam);
    expectSamePixels(picture, *pam, c.alpha);
  }
}

// The lead's cross-format runs rely on it: one picture, one plane, whatever
// the format.
TEST(PngFixtureTest, TheSevenByFivePictureLoadsAsTheSamePlaneAsItsBitmap) {
  Picture png;
  Picture bmp;
  std::string reason;
  ASSERT_TRUE(loadFixture("chelsea-7x5.png", png, reason)) << reason;
  ASSERT_TRUE(kaven::loadPicture(dataPath("image/chelsea-7x5-bmp3.bmp"), bmp, reason)) << reason;
  ASSERT_EQ(png.bitsPerSample, 8u);
  ASSERT_EQ(png.width(), bmp.width());
  ASSERT_EQ(png.height(), bmp.height());
  // Both planes count rows from the bottom, so the values can be compared in a single run, without
  // turning either over.
  EXPECT_TRUE(std::equal(png.bytes.values().begin(), png.bytes.values().end(),
                         bmp.bytes.values().begin(), bmp.bytes.values().end()));
  EXPECT_FALSE(png.grey);
  EXPECT_TRUE(png.alpha.empty());
}

// The profile, the EXIF block (with the orientation in it) and the
// resolution, against what exiftool extracts and what made them; chunks
// that are not kept (gAMA, cHRM, bKGD, tIME, tEXt) leave nothing behind.
TEST(PngFixtureTest, MetadataIsReadFromTheFile) {
  // The profile is kept apart as a file, so it can be compared byte for byte rather than by size.
  const Bytes profile = readBytes(dataPath("image/png/srgb-pillow.icc"));
  const struct {
    const char* file;
    Bytes icc;
    const char* exifReference;  // nullptr: no EXIF block
    // 0 stands for no orientation given, which the files without an EXIF block must report.
    std::uint16_t orientation;
    std::optional<Resolution> resolution;
  } cases[] = {
      {"meta-pil.png", profile, "meta-pil.exif", 6,
       Resolution{Resolution::Unit::metre, 11811, 11811}},
      {"exiftool-orientation-7x5.png",
       {},
       "exiftool-orientation-7x5.exif",
       8,
       Resolution{Resolution::Unit::metre, 2835, 2835}},
      {"phys-aspect-7x5.png", {}, nullptr, 0, Resolution{Resolution::Unit::none, 2, 1}},
      {"chelsea-7x5.png", {}, nullptr, 0, Resolution{Resolution::Unit::metre, 2835, 2835}},
      {"palette8-17x11-pil.png", {}, nullptr, 0, std::nullopt},
  };
  // The plain picture that the 7-pixel-wide files below also show; with it the test can tell that
  // metadata did not disturb the pixels.
  Picture twin;
  std::string reason;
  ASSERT_TRUE(loadFixture("chelsea-7x5.png", twin, reason)) << reason;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Picture picture;
    ASSERT_TRUE(loadFixture(c.file, picture, reason)) << reason;
    EXPECT_EQ(picture.metadata.iccProfile, c.icc);
    const Bytes exif =
        c.exifReference != nullptr ? readBytes(dataPath("image/png/") + c.exifReference) : Bytes{};
    EXPECT_EQ(picture.metadata.exif, exif);
    EXPECT_EQ(picture.metadata.orientation, c.orientation);
    // Stops the case when one side has a resolution and the other has none, because the lines
    // below look into both.
    ASSERT_EQ(picture.metadata.resolution.has_value(), c.resolution.has_value());
    if (c.resolution) {
      EXPECT_EQ(picture.metadata.resolution->unit, c.resolution->unit);
      EXPECT_EQ(picture.metadata.resolution->x, c.resolution->x);
      EXPECT_EQ(picture.metadata.resolution->y, c.resolution->y);
    }
    // The palette fixture is 17 pixels wide and shows another picture, so it is left out of the
    // comparison with the twin.
    if (picture.width() == 7) {
      EXPECT_TRUE(std::equal(picture.bytes.values().begin(), picture.bytes.values().end(),
                             twin.bytes.values().begin(), twin.bytes.values().end()));
    }
  }
}

// An EXIF block may also follow the image data.
TEST(PngFixtureTest, AnExifBlockAfterTheImageDataIsRead) {
  std::vector<Chunk> chunks = chunksOf(fixtureBytes("meta-pil.png"));
  // A copy, since the next line erases the chunk it comes from.
  const Chunk exif = chunks[indexOf(chunks, "eXIf")];
  chunks.erase(chunks.begin() + static_cast<std::ptrdiff_t>(indexOf(chunks, "eXIf")));
  // The index of IEND is looked up after the erasure, which moved it down by one. Inserting there
  // puts the block last but one, as IEND has to end the file.
  chunks.insert(chunks.begin() + static_cast<std::ptrdiff_t>(indexOf(chunks, "IEND")), exif);
  // Checks the test's own setup: the block now really stands behind the image data.
  ASSERT_GT(indexOf(chunks, "eXIf"), indexOf(chunks, "IDAT"));
  Picture picture;
  std::string reason;
  ASSERT_TRUE(kaven::detail::decodePng(fileOf(chunks), picture, reason)) << reason;
  EXPECT_EQ(picture.metadata.exif, exif.data);
  EXPECT_EQ(picture.metadata.orientation, 6);
}

// A text chunk of a keyword and its text: tEXt as it is, zTXt deflated,
// iTXt uncompressed or deflated.
Chunk textChunk(const std::string& type, const std::string& keyword, const std::string& text,
                bool compressed = false) {
  // The keyword ends with a zero byte in the three types; what stands between it and the text
  // depends on the type.
  Chunk chunk{type, Bytes(keyword.begin(), keyword.end())};
  chunk.data.push_back(0);
  if (type == "iTXt") {
    // The compression flag, the compression method, and the two zeros that end an empty language
    // tag and an empty translated keyword.
    chunk.data.insert(chunk.data.end(), {static_cast<std::uint8_t>(compressed ? 1 : 0), 0, 0, 0});
  } else if (type == "zTXt") {
    // The zero is the compression method, deflate. This type has no uncompressed form, so the
    // caller's flag is overruled.
    chunk.data.push_back(0);
    compressed = true;
  }
  Bytes body(text.begin(), text.end());
  if (compressed) {
    uLongf length = compressBound(static_cast<uLong>(body.size()));
    Bytes deflated(length);
    EXPECT_EQ(compress(deflated.data(), &length, body.data(), static_cast<uLong>(body.size())),
              Z_OK);
    deflated.resize(length);
    body = deflated;
  }
  chunk.data.insert(chunk.data.end(), body.begin(), body.end());
  return chunk;
}

// Bytes as a raw profile spells them: name, length, then hex in lines.
std::string rawProfile(const std::string& name, const Bytes& bytes, std::size_t claimed = 0) {
  static const char digits[] = "0123456789abcdef";
  std::string text =
      "\n" + name + "\n" + std::to_string(claimed != 0 ? claimed : bytes.size()) + "\n";
  // Two hex digits a byte, high half first, so 0x1C becomes "1c". A line ends after each 36 bytes,
  // that is 72 digits, and a reader has to skip these breaks when it counts.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
    if (i % 36 == 35) {
      text += '\n';
    }
  }
  return text + "\n";
}

// EXIF, XMP and IPTC in every chunk writers put them in: the eXIf chunk,
// with or without the "Exif\0\0" that some writers begin it with; XMP in
// iTXt (uncompressed or deflated) or tEXt; raw profiles of EXIF and IPTC in
// zTXt. What is damaged or inflates beyond its limit is left out with the
// reason.
TEST(PngFixtureTest, MetadataIsReadFromEveryChunkItComesIn) {
  // A real file without its EXIF block, so an EXIF result below can come just from the chunks a
  // case adds. Its other chunks stay.
  std::vector<Chunk> base = chunksOf(fixtureBytes("meta-pil.png"));
  const Bytes exif = base[indexOf(base, "eXIf")].data;
  base.erase(base.begin() + static_cast<std::ptrdiff_t>(indexOf(base, "eXIf")));
  // The same block behind the prefix. The cases expect `exif` without the prefix, so the decoder
  // has to take it off.
  Bytes prefixed = {'E', 'x', 'i', 'f', 0, 0};
  prefixed.insert(prefixed.end(), exif.begin(), exif.end());
  const std::string xmp =
      "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
      "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description rdf:about='' "
      "xmlns:xmp='http://ns.adobe.com/xap/1.0/' xmp:Rating='2'/></rdf:RDF></x:xmpmeta>";
  const Bytes datasets = {0x1C, 2, 25, 0, 3, 'c', 'a', 't'};
  // The datasets wrapped in a resource. Both IPTC cases expect the bare `datasets`, so the wrapper
  // must not come through.
  Bytes resources = {'8', 'B', 'I', 'M', 4, 4, 0, 0, 0, 0, 0, 8};
  resources.insert(resources.end(), datasets.begin(), datasets.end());
  const std::string iptcKey = "Raw profile type iptc";
  const std::string exifKey = "Raw profile type exif";
  // The flags say which of the three blocks must come out. In the case of two XMP packets the
  // second is cut before its rating, so taking the wrong one would show. The damaged profile
  // claims 9 bytes and holds 8. The last one spells 6 MiB of zeros as some 12.6 million digits,
  // which deflate to very little, so the file is small and what it inflates to is not.
  const struct {
    const char* why;
    std::vector<Chunk> extra;
    bool exif;  // the EXIF block, with its orientation 6
    bool xmp;
    bool iptc;
    std::string dropped;  // the start of the one line said, if any
  } cases[] = {
      {"eXIf", {{"eXIf", exif}}, true, false, false, ""},
      {"eXIf after Exif\\0\\0", {{"eXIf", prefixed}}, true, false, false, ""},
      {"EXIF in a raw profile",
       {textChunk("zTXt", exifKey, rawProfile("exif", prefixed))},
       true,
       false,
       false,
       ""},
      {"XMP in iTXt", {textChunk("iTXt", "XML:com.adobe.xmp", xmp)}, false, true, false, ""},
      {"XMP in deflated iTXt",
       {textChunk("iTXt", "XML:com.adobe.xmp", xmp, true)},
       false,
       true,
       false,
       ""},
      {"XMP in tEXt", {textChunk("tEXt", "XML:com.adobe.xmp", xmp)}, false, true, false, ""},
      {"IPTC in Photoshop's resources",
       {textChunk("zTXt", iptcKey, rawProfile("IPTC profile", resources))},
       false,
       false,
       true,
       ""},
      {"IPTC datasets as such",
       {textChunk("zTXt", iptcKey, rawProfile("iptc", datasets))},
       false,
       false,
       true,
       ""},
      {"all three",
       {{"eXIf", exif},
        textChunk("iTXt", "XML:com.adobe.xmp", xmp),
        textChunk("zTXt", iptcKey, rawProfile("iptc", datasets))},
       true,
       true,
       true,
       ""},
      {"two XMP packets: the first counts",
       {textChunk("iTXt", "XML:com.adobe.xmp", xmp),
        textChunk("iTXt", "XML:com.adobe.xmp", xmp.substr(0, xmp.find("xmp:Rating")) + "/>")},
       false,
       true,
       false,
       ""},
      {"a raw profile shorter than it says",
       {textChunk("zTXt", iptcKey, rawProfile("iptc", datasets, 9))},
       false,
       false,
       false,
       "IPTC left out: a raw profile that is damaged"},
      {"a raw profile that inflates beyond the limit",
       {textChunk("zTXt", exifKey, rawProfile("exif", Bytes(6 << 20, 0)))},
       false,
       false,
       false,
       "EXIF left out: a zTXt chunk that is damaged or longer than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<Chunk> chunks = base;
    // Position 1 is right behind IHDR, which has to stay first.
    chunks.insert(chunks.begin() + 1, c.extra.begin(), c.extra.end());
    Picture picture;
    std::string reason;
    ASSERT_TRUE(kaven::detail::decodePng(fileOf(chunks), picture, reason)) << reason;
    EXPECT_EQ(picture.metadata.exif, c.exif ? exif : Bytes{});
    // The orientation is part of the EXIF block, so it must be missing whenever the block is.
    EXPECT_EQ(picture.metadata.orientation, c.exif ? 6 : 0);
    EXPECT_EQ(picture.metadata.xmp, c.xmp ? xmp : "");
    EXPECT_EQ(picture.metadata.iptc, c.iptc ? datasets : Bytes{});
    if (c.dropped.empty()) {
      EXPECT_TRUE(picture.metadata.dropped.empty());
    } else {
      ASSERT_EQ(picture.metadata.dropped.size(), 1u);
      // The start alone is compared, because in one case the line goes on with a limit not
      // repeated here.
      EXPECT_TRUE(picture.metadata.dropped[0].starts_with(c.dropped))
          << picture.metadata.dropped[0];
    }
  }
}

// ------------------------------------------------------------------ refusals

// Every refusal gives one line that says why, and leaves the picture as it was.
TEST(PngRefusalTest, EveryRefusalSaysWhy) {
  const Bytes chelsea = fixtureBytes("chelsea-7x5.png");
  const std::vector<Chunk> chunks = chunksOf(chelsea);
  const std::size_t idatIndex = indexOf(chunks, "IDAT");
  // Offsets in the untouched file, for cases that damage or cut it in place.
  const std::size_t idatAt = offsetOfChunk(chelsea, idatIndex);
  const std::size_t iendAt = offsetOfChunk(chelsea, indexOf(chunks, "IEND"));

  // Changes one byte and leaves the checksum as it was, unlike fileOf, which would make the
  // checksum fit again. XOR with a value other than zero never gives the old byte back.
  const auto withByteChanged = [&](std::size_t at) {
    Bytes bytes = chelsea;
    bytes[at] ^= 0x55;
    return bytes;
  };
  // The image data's first deflate block made invalid, with a true CRC, so
  // that zlib rather than the CRC finds the fault.
  std::vector<Chunk> badDeflate = chunks;
  // Bytes 0 and 1 are the zlib header, so this is the first byte of the first deflate block. Its
  // bits 1 and 2 give the block type, and 0xFF sets both, which is the value deflate reserves.
  badDeflate[idatIndex].data[2] = 0xFF;
  std::vector<Chunk> unknownCritical = chunks;
  // The upper-case A marks the chunk as critical, so a reader that does not know it may not skip
  // it.
  unknownCritical.insert(unknownCritical.begin() + 1, Chunk{"ABCD", {1, 2, 3}});
  std::vector<Chunk> noPalette = chunksOf(fixtureBytes("palette8-17x11-pil.png"));
  noPalette.erase(noPalette.begin() + static_cast<std::ptrdiff_t>(indexOf(noPalette, "PLTE")));
  // The offsets count from the chunk's length field: + 9 is the second byte of data, and + 8 plus
  // the data's size is the first byte of the checksum. Byte 17 of the file is the second byte of
  // the width, as IHDR's data begins at 8 + 8 = 16.
  const struct {
    const char* why;
    Bytes file;
    std::string reason;
  } cases[] = {
      {"1-bit grey", fixtureBytes("grey1-8x3-pil.png"),
       "1-bit grey pixels; only 8- and 16-bit grey PNG files are read"},
      {"2-bit grey", fixtureBytes("grey2-8x3-im.png"),
       "2-bit grey pixels; only 8- and 16-bit grey PNG files are read"},
      {"4-bit grey", fixtureBytes("grey4-8x3-im.png"),
       "4-bit grey pixels; only 8- and 16-bit grey PNG files are read"},
      {"a damaged image data chunk", withByteChanged(idatAt + 8 + chunks[idatIndex].data.size()),
       "corrupt PNG file: IDAT: CRC error"},
      // libpng inflates the image data as it reads it, before the chunk's CRC.
      {"a damaged byte of image data", withByteChanged(idatAt + 20),
       "corrupt PNG file: IDAT: invalid literal/lengths set"},
      {"a damaged chunk that is kept",
       withByteChanged(offsetOfChunk(chelsea, indexOf(chunks, "pHYs")) + 9),
       "corrupt PNG file: pHYs: CRC error"},
      {"a damaged chunk that is skipped",
       withByteChanged(offsetOfChunk(chelsea, indexOf(chunks, "tEXt")) + 9),
       "corrupt PNG file: tEXt: CRC error"},
      {"a damaged header", withByteChanged(17), "corrupt PNG file: IHDR: CRC error"},
      {"invalid deflate data", fileOf(badDeflate), "corrupt PNG file: IDAT: invalid block type"},
      {"too few rows in the image data", rgbFile(4, 2, 3),
       "corrupt PNG file: Not enough image data"},
      {"a zero width", fileOf({ihdr(0, 3, 8, 2), {"IEND", {}}}),
       "corrupt PNG file: Invalid IHDR data (Image width is zero in IHDR)"},
      {"an unknown critical chunk", fileOf(unknownCritical),
       "corrupt PNG file: ABCD: unhandled critical chunk"},
      {"a palette picture without its palette", fileOf(noPalette),
       "corrupt PNG file: IDAT: Missing PLTE before IDAT"},
      {"cut inside the image data", Bytes(chelsea.begin(), chelsea.begin() + idatAt + 40),
       "truncated PNG file: it ends inside its IDAT chunk, after " + std::to_string(idatAt + 40) +
           " bytes"},
      {"cut before the end chunk", Bytes(chelsea.begin(), chelsea.begin() + iendAt),
       "truncated PNG file: it ends after its tEXt chunk, after " + std::to_string(iendAt) +
           " bytes, with no IEND chunk"},
      {"cut right after the image data",
       Bytes(chelsea.begin(), chelsea.begin() + offsetOfChunk(chelsea, idatIndex + 1)),
       "truncated PNG file: it ends after its IDAT chunk, after " +
           std::to_string(offsetOfChunk(chelsea, idatIndex + 1)) + " bytes, with no IEND chunk"},
      {"cut inside the header", Bytes(chelsea.begin(), chelsea.begin() + 20),
       "truncated PNG file: it ends inside its IHDR chunk, after 20 bytes"},
      {"the signature alone", signature,
       "truncated PNG file: it ends after its signature, after 8 bytes"},
      {"cut inside the signature", Bytes(signature.begin(), signature.begin() + 5),
       "truncated PNG file: it ends inside its signature, after 5 bytes"},
      {"no signature", Bytes{'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0, 0},
       "not a PNG file: it does not begin with the PNG signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Picture picture;
    // Marks that no file in the table would produce: none is 16 bits deep, and the decoder's own
    // format is PNG. Finding them again shows that nothing was written before the refusal.
    picture.bitsPerSample = 16;
    picture.format = PictureFormat::tiff;
    std::string reason;
    EXPECT_FALSE(kaven::detail::decodePng(c.file, picture, reason));
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(picture.bitsPerSample, 16u);
    EXPECT_EQ(picture.format, PictureFormat::tiff);
    EXPECT_TRUE(picture.bytes.empty() && picture.words.empty());
  }
}

// A small file can claim a picture far larger than memory. It is refused
// before its rows are read or anything is allocated for them: were they read,
// the few rows of image data these files hold would be refused as too few.
TEST(PngRefusalTest, PicturesOverThePixelLimitAreRefusedBeforeTheirRowsAreRead) {
  // The limit is on the product: 16384 x 16384 is 268,435,456 and over it, though neither side is.
  // A limit that is a square is named with its sides, so 35 comes without any. 1025 x 1024 is
  // 1,049,600, just over 2^20.
  const struct {
    const char* why;
    std::uint32_t width;
    std::uint32_t height;
    std::uint64_t maxPixels;
    std::string reason;
  } cases[] = {
      {"both sides over", 20000, 20000, kaven::maxCodedPixels,
       "20000 x 20000 pixels; at most 268,402,689 pixels (16,383 x 16,383) are read"},
      {"both sides within, the product over", 16384, 16384, kaven::maxCodedPixels,
       "16384 x 16384 pixels; at most 268,402,689 pixels (16,383 x 16,383) are read"},
      {"one side alone over", 268'402'690, 1, kaven::maxCodedPixels,
       "268402690 x 1 pixels; at most 268,402,689 pixels (16,383 x 16,383) are read"},
      {"the largest side PNG has", 0x7FFFFFFF, 0x7FFFFFFF, kaven::maxCodedPixels,
       "2147483647 x 2147483647 pixels; at most 268,402,689 pixels (16,383 x 16,383) are read"},
      {"a fuzzer's limit", 1025, 1024, std::uint64_t{1} << 20,
       "1025 x 1024 pixels; at most 1,048,576 pixels (1,024 x 1,024) are read"},
      {"a limit that is no square", 4, 9, 35, "4 x 9 pixels; at most 35 pixels are read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The file holds two rows of four pixels whatever it claims. Its header is then replaced to
    // claim the case's width as well, and fileOf gives the new header a fitting checksum, so the
    // size is the one thing to refuse.
    Bytes file = rgbFile(4, 2, c.height);
    std::vector<Chunk> chunks = chunksOf(file);
    chunks[0] = ihdr(c.width, c.height, 8, 2);
    Picture picture;
    std::string reason;
    EXPECT_FALSE(kaven::detail::decodePng(fileOf(chunks), picture, reason, c.maxPixels));
    EXPECT_EQ(reason, c.reason);
  }
  // At the limit exactly, a picture loads.
  Picture picture;
  std::string reason;
  // 7 x 5 is 35 pixels, so a limit of 35 lets the picture in and 34 does not.
  EXPECT_TRUE(kaven::detail::decodePng(fixtureBytes("chelsea-7x5.png"), picture, reason, 35))
      << reason;
  EXPECT_FALSE(kaven::detail::decodePng(fixtureBytes("chelsea-7x5.png"), picture, reason, 34));
  EXPECT_EQ(reason, "7 x 5 pixels; at most 34 pixels are read");
}

// Faults libpng deems harmless to the pixels drop only what they concern.
TEST(PngRefusalTest, BenignFaultsDoNotRefuseTheFile) {
  std::vector<Chunk> chunks = chunksOf(fixtureBytes("meta-pil.png"));
  // A second profile, and stray bytes after the image data's zlib stream.
  chunks.insert(chunks.begin() + static_cast<std::ptrdiff_t>(indexOf(chunks, "IDAT")),
                chunks[indexOf(chunks, "iCCP")]);
  // The index is looked up again because the insertion moved IDAT up by one. The chunk gets a
  // fitting checksum from fileOf, so the extra byte is met as a leftover of the zlib stream and
  // not as a checksum error.
  chunks[indexOf(chunks, "IDAT")].data.push_back(0);
  Picture picture;
  std::string reason;
  // libpng warns about the stray bytes; its warnings never reach the console.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const bool loaded = kaven::detail::decodePng(fileOf(chunks), picture, reason);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // Asserted after both captures have been collected, since collecting them gives the streams
  // back. Leaving the test earlier would keep the output captured.
  ASSERT_TRUE(loaded) << reason;
  EXPECT_EQ(picture.metadata.iccProfile, readBytes(dataPath("image/png/srgb-pillow.icc")));
  Picture twin;
  // The file with the metadata shows the same picture as the plain one, which makes the plain one
  // the measure for its pixels.
  ASSERT_TRUE(loadFixture("chelsea-7x5.png", twin, reason));
  EXPECT_TRUE(std::equal(picture.bytes.values().begin(), picture.bytes.values().end(),
                         twin.bytes.values().begin(), twin.bytes.values().end()));
}

// Chunks are held in memory only up to a limit of 16 MiB, or eight times
// the file's length: a profile longer than that is dropped before it is
// inflated, and said to be; a longer chunk that is skipped costs nothing.
TEST(PngRefusalTest, ChunksOverTheMemoryLimitAreSkippedOrDropped) {
  // The larger of the two limits counts. 16,777,216 is 16 MiB exactly and is kept; four bytes more
  // are dropped from a small file, yet kept in one padded to over 17 million bytes, where eight
  // times the length is over 136 million. With 4 million bytes of padding the limit is a little
  // over 32 million, too little for 40 million.
  const std::vector<Chunk> chunks = chunksOf(fixtureBytes("meta-pil.png"));
  const Bytes pillow = readBytes(dataPath("image/png/srgb-pillow.icc"));
  struct Case {
    std::uint32_t size;
    std::size_t padding;  // bytes of a private chunk, which make the file longer
    bool kept;
  };
  for (const Case& c : {Case{16'777'216u, 0, true}, Case{16'777'220u, 0, false},
                        Case{16'777'220u, 17'000'000, true}, Case{40'000'000u, 4'000'000, false}}) {
    SCOPED_TRACE(testing::Message() << c.size << " with " << c.padding);
    // The profile padded with zeros to `size` bytes, which its header claims.
    Bytes profile = pillow;
    // A profile begins with its own size, highest byte first. It has to agree with the padded
    // length, or the profile could be refused for that instead of for the limit. 16,777,216 is
    // written as 1, 0, 0, 0.
    profile.resize(c.size, 0);
    for (int i = 0; i < 4; ++i) {
      profile[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(c.size >> (24 - 8 * i));
    }
    uLongf length = compressBound(c.size);
    Bytes deflated(length);
    ASSERT_EQ(compress(deflated.data(), &length, profile.data(), c.size), Z_OK);
    deflated.resize(length);
    // Name "p", its terminator, compression method 0, the deflated profile.
    Chunk iccp{"iCCP", Bytes(3 + deflated.size(), 0)};
    iccp.data[0] = 'p';
    std::copy(deflated.begin(), deflated.end(), iccp.data.begin() + 3);
    std::vector<Chunk> changed = chunks;
    changed[indexOf(changed, "iCCP")] = iccp;
    if (c.padding > 0) {
      // The lower-case p marks a chunk that a reader may skip when it does not know it, so the
      // padding adds length to the file and nothing else.
      changed.insert(changed.begin() + 1, Chunk{"prVt", Bytes(c.padding, 7)});
    }
    Picture picture;
    std::string reason;
    ASSERT_TRUE(kaven::detail::decodePng(fileOf(changed), picture, reason)) << reason;
    // The size is enough here, as the padded profiles differ from one another by their lengths.
    EXPECT_EQ(picture.metadata.iccProfile.size(), c.kept ? c.size : 0);
    if (c.kept) {
      EXPECT_EQ(picture.metadata.dropped, std::vector<std::string>());
    } else {
      ASSERT_EQ(picture.metadata.dropped.size(), 1u);
      EXPECT_THAT(picture.metadata.dropped[0],
                  testing::StartsWith("ICC profile left out: libpng does not read it ("));
    }
    // A dropped profile takes nothing else with it: the orientation and the pixels still arrive.
    EXPECT_EQ(picture.metadata.orientation, 6);
    EXPECT_EQ(picture.width(), 7u);
  }
}

// A profile of any size the writer takes comes back from the PNG it was
// written to: one of 20 MB that deflates little, as a TIFF's can be; and
// one libpng refuses for the pixels (a CMYK profile for colour) is said
// to be left out before the file is written, and is not in it.
TEST(PngRoundTripTest, ProfilesOfAnySizeComeBackOrAreSaidToBeLeftOut) {
  Picture like;
  std::string reason;
  ASSERT_TRUE(loadFixture("meta-pil.png", like, reason)) << reason;
  // The bytes are added behind a real profile, so its header and tags stay as they were and just
  // the stated size has to be changed.
  Bytes large = like.metadata.iccProfile;
  const std::uint32_t size = 20'000'000;
  std::uint32_t state = 1;
  large.reserve(size);
  while (large.size() < size) {
    // A simple generator with a fixed start, so each run gets the same bytes. The arithmetic wraps
    // at 32 bits, as unsigned numbers do, and the top byte is taken because the low bits of such a
    // generator repeat soon. Bytes like these hardly deflate, so the chunk in the file is large
    // too.
    state = state * 1664525u + 1013904223u;
    large.push_back(static_cast<std::uint8_t>(state >> 24));
  }
  for (int i = 0; i < 4; ++i) {
    // The size field at the start of the profile, highest byte first, has to match the new length.
    large[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(size >> (24 - 8 * i));
  }
  Bytes cmyk = like.metadata.iccProfile;
  std::copy_n("CMYK", 4, cmyk.begin() + 16);  // the data colour space
  // Pointers, so the 20 million bytes are not copied into the list. Both profiles are copies of
  // their own, which is why the loop may overwrite the one in `like`.
  for (const auto& [profile, kept] : {std::pair{&large, true}, std::pair{&cmyk, false}}) {
    Picture& source = like;
    source.metadata.iccProfile = *profile;
    // Asked before anything is encoded: the answer has to foretell what the encoder will do, and
    // the rest of the loop holds the two against each other.
    const std::vector<std::string> leftOut = kaven::metadataLeftOut(source, PictureFormat::png);
    Bytes file;
    ASSERT_TRUE(
        kaven::detail::encodePng(source, OutputPixels{&source.bytes, nullptr}, file, reason))
        << reason;
    Picture back;
    ASSERT_TRUE(kaven::detail::decodePng(file, back, reason)) << reason;
    // Empty in the second round too, since the refused profile never got into the file and the
    // reader has nothing to drop.
    EXPECT_TRUE(back.metadata.dropped.empty());
    if (kept) {
      EXPECT_TRUE(leftOut.empty());
      EXPECT_EQ(back.metadata.iccProfile, *profile);
    } else {
      ASSERT_EQ(leftOut.size(), 1u);
      EXPECT_THAT(leftOut[0], testing::HasSubstr("ICC profile left out: libpng refuses it for "
                                                 "colour pixels"));
      EXPECT_THAT(leftOut[0], testing::HasSubstr("CMYK"));
      EXPECT_TRUE(back.metadata.iccProfile.empty());
    }
  }
}

// --------------------------------------------------------------- round trips

// A picture like one read from a PNG file: all sample values differ within
// a row and both bytes of a 16-bit sample vary; a grey one has three equal
// channels, as the filter gives it.
Picture makePicture(std::uint32_t width, std::uint32_t height, unsigned bits, bool grey,
                    bool alpha) {
  Picture picture;
  picture.format = PictureFormat::png;
  picture.bitsPerSample = bits;
  picture.grey = grey;
  // Gives the sample for a position. A grey picture takes channel 0 for the three. At 8 bits,
  // pixel (1, 0) has 37 + 11 = 48 in channel 0 and 37 + 118 + 11 = 166 in channel 2. At 16 bits a
  // step in x adds 7919, more than 256, so the high byte moves as well as the low one.
  const auto value = [&](std::uint32_t x, std::uint32_t y, std::size_t c) -> std::uint32_t {
    const std::size_t channel = grey ? 0 : c;
    return bits == 16 ? (x * 7919 + y * 104729 + channel * 3571 + 1) % 65536
                      : (x * 37 + y * 101 + channel * 59 + 11) % 256;
  };
  // Just the plane of the chosen depth is made; the other stays empty, as the decoder leaves it,
  // and expectSamePicture relies on that.
  if (bits == 16) {
    picture.words = std::move(*kaven::newWordPlane(width, height));
  } else {
    picture.bytes = std::move(*kaven::newBytePlane(width, height));
  }
  // Without alpha the plane stays empty, and that emptiness is how a picture says it has none.
  if (alpha) {
    picture.alpha = std::move(*AlphaPlane::create(width, height));
  }
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      for (std::size_t c = 0; c < 3; ++c) {
        if (bits == 16) {
          picture.words(x, y, c) = static_cast<std::uint16_t>(value(x, y, c));
        } else {
          picture.bytes(x, y, c) = static_cast<std::uint8_t>(value(x, y, c));
        }
      }
      if (alpha) {
        // Channel 2's value with some bits turned over, so alpha differs from that channel in each
        // pixel and a mix-up would show. At (0, 0) with 8-bit colour, 129 becomes 219. The 8-bit
        // mask keeps the result within a byte.
        picture.alpha(x, y, 0) =
            static_cast<std::uint16_t>(value(x, y, 2) ^ (bits == 16 ? 0x5A5A : 0x5A));
      }
    }
  }
  return picture;
}

// Uses EXPECT because ASSERT cannot leave a function that returns a value. After a failure the
// test goes on with whatever `file` holds.
Bytes encode(const Picture& picture) {
  Bytes file;
  std::string reason;
  EXPECT_TRUE(kaven::detail::encodePng(picture, pixelsOf(picture), file, reason)) << reason;
  return file;
}

// Compares depth, greyness, size, pixels and alpha. Format and metadata are left to the callers,
// so a picture read from a bitmap can be held against its PNG.
void expectSamePicture(const Picture& decoded, const Picture& encoded) {
  ASSERT_EQ(decoded.bitsPerSample, encoded.bitsPerSample);
  EXPECT_EQ(decoded.grey, encoded.grey);
  ASSERT_EQ(decoded.width(), encoded.width());
  ASSERT_EQ(decoded.height(), encoded.height());
  if (encoded.bitsPerSample == 16) {
    // The plane of the other depth must be empty, or a caller could not tell which one holds the
    // pixels.
    EXPECT_TRUE(decoded.bytes.empty());
    EXPECT_TRUE(std::equal(decoded.words.values().begin(), decoded.words.values().end(),
                           encoded.words.values().begin(), encoded.words.values().end()));
  } else {
    EXPECT_TRUE(decoded.words.empty());
    EXPECT_TRUE(std::equal(decoded.bytes.values().begin(), decoded.bytes.values().end(),
                           encoded.bytes.values().begin(), encoded.bytes.values().end()));
  }
  EXPECT_TRUE(std::equal(decoded.alpha.values().begin(), decoded.alpha.values().end(),
                         encoded.alpha.values().begin(), encoded.alpha.values().end()));
  EXPECT_EQ(decoded.alpha.empty(), encoded.alpha.empty());
}

// Widths on both sides of byte and filter boundaries (a 16-bit RGBA pixel is
// 8 bytes), one row and several, both depths, grey and colour, with and
// without alpha.
TEST(PngRoundTripTest, WrittenPicturesReadBackUnchanged) {
  // Makes 5 x 2 x 2 x 2 x 2 = 80 pictures, each written and read in memory without a file.
  for (const std::uint32_t width : {1u, 7u, 8u, 9u, 17u}) {
    for (const std::uint32_t height : {1u, 3u}) {
      for (const unsigned bits : {8u, 16u}) {
        for (const bool grey : {false, true}) {
          for (const bool alpha : {false, true}) {
            SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height) + ", " +
                         std::to_string(bits) + " bits" + (grey ? ", grey" : "") +
                         (alpha ? ", alpha" : ""));
            const Picture picture = makePicture(width, height, bits, grey, alpha);
            Picture decoded;
            std::string reason;
            ASSERT_TRUE(kaven::detail::decodePng(encode(picture), decoded, reason)) << reason;
            expectSamePicture(decoded, picture);
          }
        }
      }
    }
  }
}

// Through the loader and saver, as the command line uses them: a bitmap
// written as PNG is the same picture, with its resolution.
TEST(PngRoundTripTest, ABitmapSavedAsPngLoadsAsTheSamePicture) {
  TempDir dir;
  Picture bmp;
  std::string reason;
  ASSERT_TRUE(kaven::loadPicture(dataPath("image/chelsea-7x5-bmp3.bmp"), bmp, reason)) << reason;
  std::ostringstream errors;
  ASSERT_TRUE(kaven::savePicture(dir.file("out.png"), bmp, {.bytes = &bmp.bytes},
                                 {.format = PictureFormat::png}, errors));
  // Nothing is left out of this picture, so nothing may be said.
  EXPECT_EQ(errors.str(), "");
  // The finished file stands alone, so a save leaves no helper file next to it.
  EXPECT_EQ(dir.list(), std::vector<std::string>{"out.png"});
  Picture png;
  ASSERT_TRUE(kaven::loadPicture(dir.file("out.png"), png, reason)) << reason;
  EXPECT_EQ(png.format, PictureFormat::png);
  expectSamePicture(png, bmp);
  ASSERT_TRUE(png.metadata.resolution);
  EXPECT_EQ(png.metadata.resolution->unit, Resolution::Unit::metre);
  EXPECT_EQ(png.metadata.resolution->x, 2835.0);
}

// A grey output holds channel 0 alone, whatever the other two hold.
TEST(PngRoundTripTest, AGreyOutputHoldsTheFirstChannel) {
  // `like` makes the output grey, while the samples come from a colour picture whose channels
  // differ: pixel (0, 0) holds 11, 70 and 129 and must come back as 11 three times. An average or
  // a weighted sum would give another number.
  Picture like = makePicture(9, 2, 8, true, false);
  Picture pixels = makePicture(9, 2, 8, false, false);
  Bytes file;
  std::string reason;
  ASSERT_TRUE(kaven::detail::encodePng(like, pixelsOf(pixels), file, reason)) << reason;
  Picture decoded;
  ASSERT_TRUE(kaven::detail::decodePng(file, decoded, reason)) << reason;
  ASSERT_TRUE(decoded.grey);
  for (std::uint32_t y = 0; y < 2; ++y) {
    for (std::uint32_t x = 0; x < 9; ++x) {
      for (std::size_t c = 0; c < 3; ++c) {
        EXPECT_EQ(decoded.bytes(x, y, c), pixels.bytes(x, y, 0));
      }
    }
  }
}

// Lets the table below give the four fields that the cases vary in one line; the others keep their
// defaults.
kaven::PictureMetadata metadata(Bytes icc, Bytes exif, std::uint16_t orientation,
                                std::optional<Resolution> resolution) {
  kaven::PictureMetadata m;
  m.iccProfile = std::move(icc);
  m.exif = std::move(exif);
  m.orientation = orientation;
  m.resolution = resolution;
  return m;
}

TEST(PngRoundTripTest, MetadataIsWrittenAndReadBack) {
  const Bytes profile = readBytes(dataPath("image/png/srgb-pillow.icc"));
  const Bytes exif = readBytes(dataPath("image/png/meta-pil.exif"));
  // A header and no tags: libpng takes it, and deflates it to so few bytes
  // that it would not read the chunk back (found by the fuzzer).
  Bytes empty = profile;
  // The header of a profile is 128 bytes long, and the number of tags comes right after it, so
  // that becomes 0. The length does not change and still matches the size the header states.
  std::fill(empty.begin() + 128, empty.end(), 0);
  // What is written, then what must be read back; the two differ where PNG has no place for a
  // value. An orientation without an EXIF block comes back inside a new one. 300 per inch is 11811
  // per metre, and 40.004 per centimetre rounds to 4000. A density of zero in one direction drops
  // both.
  const struct {
    const char* why;
    bool grey;
    kaven::PictureMetadata written;
    Bytes icc;
    Bytes exif;
    std::uint16_t orientation;
    std::optional<Resolution> resolution;
  } cases[] = {
      {"a profile and an EXIF block", false, metadata(profile, exif, 6, std::nullopt), profile,
       exif, 6, std::nullopt},
      {"a profile of little but zeros",
       false,
       metadata(empty, {}, 0, std::nullopt),
       empty,
       {},
       0,
       std::nullopt},
      {"an orientation from a TIFF tag",
       false,
       metadata({}, {}, 3, std::nullopt),
       {},
       exifBlock({{"Exif.Image.Orientation", "3"}}),
       3,
       std::nullopt},
      {"a profile libpng finds malformed is left out",
       false,
       metadata(Bytes(200, 0x41), {}, 0, std::nullopt),
       {},
       {},
       0,
       std::nullopt},
      {"an RGB profile does not go with grey",
       true,
       metadata(profile, {}, 0, std::nullopt),
       {},
       {},
       0,
       std::nullopt},
      {"dots per inch",
       false,
       metadata({}, {}, 0, Resolution{Resolution::Unit::inch, 300, 72}),
       {},
       {},
       0,
       Resolution{Resolution::Unit::metre, 11811, 2835}},
      {"dots per centimetre",
       false,
       metadata({}, {}, 0, Resolution{Resolution::Unit::centimetre, 40, 40.004}),
       {},
       {},
       0,
       Resolution{Resolution::Unit::metre, 4000, 4000}},
      {"an aspect ratio",
       false,
       metadata({}, {}, 0, Resolution{Resolution::Unit::none, 2, 1}),
       {},
       {},
       0,
       Resolution{Resolution::Unit::none, 2, 1}},
      {"a resolution of zero is left out",
       false,
       metadata({}, {}, 0, Resolution{Resolution::Unit::metre, 0, 2835}),
       {},
       {},
       0,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Picture picture = makePicture(7, 2, 8, c.grey, false);
    // Set after the picture is made, so the cases share their pixels and differ in metadata and
    // greyness.
    picture.metadata = c.written;
    Picture decoded;
    std::string reason;
    ASSERT_TRUE(kaven::detail::decodePng(encode(picture), decoded, reason)) << reason;
    EXPECT_EQ(decoded.metadata.iccProfile, c.icc);
    EXPECT_EQ(decoded.metadata.exif, c.exif);
    EXPECT_EQ(decoded.metadata.orientation, c.orientation);
    ASSERT_EQ(decoded.metadata.resolution.has_value(), c.resolution.has_value());
    if (c.resolution) {
      EXPECT_EQ(decoded.metadata.resolution->unit, c.resolution->unit);
      EXPECT_EQ(decoded.metadata.resolution->x, c.resolution->x);
      EXPECT_EQ(decoded.metadata.resolution->y, c.resolution->y);
    }
    // The pixels must survive in each case, also where the profile or the resolution is left out.
    expectSamePicture(decoded, picture);
  }
}

// The EXIF block is written once, before the image data, where every reader
// looks for it.
TEST(PngRoundTripTest, TheExifBlockIsWrittenOnceBeforeTheImageData) {
  Picture picture = makePicture(7, 2, 8, false, false);
  picture.metadata.exif = readBytes(dataPath("image/png/meta-pil.exif"));
  picture.metadata.iccProfile = readBytes(dataPath("image/png/srgb-pillow.icc"));
  std::vector<std::string> types;
  for (const Chunk& chunk : chunksOf(encode(picture))) {
    types.push_back(chunk.type);
  }
  // The whole list is compared, so a second eXIf or a chunk nobody asked for would show. There is
  // no pHYs because the picture has no resolution.
  EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "iCCP", "eXIf", "IDAT", "IEND"}));
}

// The planes hold straight colours even when the input's file scaled them
// by alpha (a TIFF's associated alpha): PNG, which holds colours straight,
// gets them as they are.
TEST(PngRoundTripTest, ColoursOfAnAssociatedInputAreWrittenAsTheyAre) {
  // Values that would not survive a conversion either way. Scaled by alpha, 64 at 128 would become
  // 32; divided by it, 128. At alpha 0 the 9 would be lost, and 40 at alpha 20 could not be a
  // scaled colour at all, as it exceeds its alpha.
  Picture picture = makePicture(4, 1, 8, false, true);
  const std::uint8_t colours[4] = {64, 200, 9, 40};
  const std::uint16_t alphas[4] = {128, 255, 0, 20};
  for (std::uint32_t x = 0; x < 4; ++x) {
    for (std::size_t c = 0; c < 3; ++c) {
      picture.bytes(x, 0, c) = colours[x];
    }
    picture.alpha(x, 0, 0) = alphas[x];
  }
  // The flag alone is what could mislead the encoder; the samples are straight as they stand.
  picture.alphaPremultiplied = true;
  Picture decoded;
  std::string reason;
  ASSERT_TRUE(kaven::detail::decodePng(encode(picture), decoded, reason)) << reason;
  for (std::uint32_t x = 0; x < 4; ++x) {
    SCOPED_TRACE(x);
    EXPECT_EQ(decoded.bytes(x, 0, 1), colours[x]);
    EXPECT_EQ(decoded.alpha(x, 0, 0), alphas[x]);
  }
  // The flag tells about the file a picture was read from, and this one now comes from a PNG.
  EXPECT_FALSE(decoded.alphaPremultiplied);
}

TEST(PngRoundTripTest, PixelsThatDoNotFitThePictureAreNotWritten) {
  const Picture eight = makePicture(3, 2, 8, false, false);
  const Picture sixteen = makePicture(3, 2, 16, false, false);
  Picture badAlpha = makePicture(3, 2, 8, false, false);
  // 2 x 2 alpha for 3 x 2 pixels: the heights agree, so the width has to be checked as well.
  badAlpha.alpha = std::move(*AlphaPlane::create(2, 2));
  Picture empty;
  empty.bytes = std::move(*kaven::newBytePlane(0, 0));
  const struct {
    const char* why;
    // A reference, and the pixels next to it are pointers, so the pictures above have to live as
    // long as the table.
    const Picture& like;
    OutputPixels pixels;
    std::string reason;
  } cases[] = {
      {"16-bit pixels for an 8-bit picture",
       eight,
       {.words = &sixteen.words},
       "cannot write a PNG file: the pixels are not at the picture's depth"},
      {"8-bit pixels for a 16-bit picture",
       sixteen,
       {.bytes = &eight.bytes},
       "cannot write a PNG file: the pixels are not at the picture's depth"},
      {"both",
       eight,
       {.bytes = &eight.bytes, .words = &sixteen.words},
       "cannot write a PNG file: the pixels are not at the picture's depth"},
      {"none", eight, {}, "cannot write a PNG file: the pixels are not at the picture's depth"},
      {"an alpha plane of another size",
       badAlpha,
       {.bytes = &badAlpha.bytes},
       "cannot write a PNG file: the alpha plane is not the pixels' size"},
      {"no pixels", empty, {.bytes = &empty.bytes}, "cannot write a PNG file of 0 x 0 pixels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Old content to find again: a refused call must leave the caller's bytes alone rather than
    // clear them.
    Bytes file = {1, 2, 3};
    std::string reason;
    EXPECT_FALSE(kaven::detail::encodePng(c.like, c.pixels, file, reason));
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(file, (Bytes{1, 2, 3}));
  }
}

// Every setting the measurements compared writes the same pixels; the
// settings reach zlib and libpng (they change the file).
TEST(PngRoundTripTest, EveryCompressionSettingWritesTheSamePixels) {
  using kaven::detail::PngCompression;
  using kaven::detail::PngFilter;
  using kaven::detail::ZlibStrategy;
  // Smooth, so that filters and compression have something to find.
  Picture picture = makePicture(33, 9, 16, false, true);
  // Replaces the jumping pattern of makePicture with slow ramps. The largest sample is 32 x 900 +
  // 8 x 300 + 10 = 31,210, so none wraps and breaks the ramp.
  for (std::uint32_t y = 0; y < 9; ++y) {
    for (std::uint32_t x = 0; x < 33; ++x) {
      for (std::size_t c = 0; c < 3; ++c) {
        picture.words(x, y, c) = static_cast<std::uint16_t>(x * 900 + y * 300 + c * 5);
      }
      picture.alpha(x, y, 0) = 65535;
    }
  }
  // Keeps the file of each setting, so that settings can be compared after the loops have shown
  // that their pixels agree.
  std::map<std::tuple<int, PngFilter, ZlibStrategy>, Bytes> files;
  // 5 levels, 6 filters and 3 strategies make 90 files. Level 0 stores the data without
  // compressing it, which the comparisons below make use of.
  for (const int level : {0, 1, 2, 6, 9}) {
    for (const PngFilter filter : {PngFilter::none, PngFilter::sub, PngFilter::up,
                                   PngFilter::average, PngFilter::paeth, PngFilter::adaptive}) {
      for (const ZlibStrategy strategy :
           {ZlibStrategy::standard, ZlibStrategy::filtered, ZlibStrategy::rle}) {
        SCOPED_TRACE("level " + std::to_string(level) + ", filter " +
                     std::to_string(static_cast<int>(filter)) + ", strategy " +
                     std::to_string(static_cast<int>(strategy)));
        Bytes file;
        std::string reason;
        ASSERT_TRUE(kaven::detail::encodePngWith(
            picture, pixelsOf(picture), PngCompression{level, filter, strategy}, file, reason))
            << reason;
        Picture decoded;
        ASSERT_TRUE(kaven::detail::decodePng(file, decoded, reason)) << reason;
        expectSamePicture(decoded, picture);
        files[{level, filter, strategy}] = file;
      }
    }
  }
  const auto file = [&](int level, PngFilter filter, ZlibStrategy strategy) {
    return files.at({level, filter, strategy});
  };
  const ZlibStrategy standard = ZlibStrategy::standard;
  // Stored rows against compressed ones; if the level did not reach zlib, the two would be of one
  // size.
  EXPECT_GT(file(0, PngFilter::none, standard).size(), file(9, PngFilter::none, standard).size());
  EXPECT_NE(file(6, PngFilter::none, standard), file(6, PngFilter::none, ZlibStrategy::rle));
  EXPECT_NE(file(6, PngFilter::none, standard), file(6, PngFilter::none, ZlibStrategy::filtered));
  // At level 0 the filtered rows stand in the file as they are, so a difference between two files
  // comes from the filter. Five different files show that each filter was applied. The adaptive
  // setting is not among them, as it picks from these same filters row by row and need not differ.
  std::set<std::string> filtered;
  for (const PngFilter filter :
       {PngFilter::none, PngFilter::sub, PngFilter::up, PngFilter::average, PngFilter::paeth}) {
    const Bytes bytes = file(0, filter, standard);
    filtered.emplace(bytes.begin(), bytes.end());
  }
  EXPECT_EQ(filtered.size(), 5u);
}

// Decoders and encoders on several threads at once keep their errors apart.
TEST(PngRoundTripTest, CallsOnSeveralThreadsKeepTheirOwnErrors) {
  const Bytes good = fixtureBytes("interlaced-rgba16-17x11-im.png");
  // Long enough to hold the start of the image data and too short to hold its end, as the reason
  // expected below says.
  Bytes cut(good.begin(), good.begin() + 300);
  const Bytes grey1 = fixtureBytes("grey1-8x3-pil.png");
  Bytes damaged = good;
  // IHDR ends at byte 33 and the next chunk's type takes bytes 37 to 40, so this changes the last
  // letter of that type and its checksum no longer fits.
  damaged[40] ^= 1;
  std::vector<std::thread> threads;
  // One counter for each thread, so no two threads write to the same element and no lock is
  // needed. They are read after the threads have been joined.
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    // `t` is copied because the loop goes on changing it. The rest is shared by reference: the
    // input files are just read, and they outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        Picture picture;
        std::string reason;
        // Adding `t` makes neighbouring threads start on different cases, so different errors and
        // successes run side by side. In 20 rounds each thread meets each case five times.
        switch ((t + i) % 4) {
          case 0:
            // Counts a failure if the file is accepted or the reason is another thread's. The left
            // side of || is finished first, so the reason has been filled in when it is looked at.
            failures[t] +=
                kaven::detail::decodePng(cut, picture, reason) ||
                reason.rfind("truncated PNG file: it ends inside its IDAT chunk", 0) != 0;
            break;
          case 1:
            failures[t] += kaven::detail::decodePng(grey1, picture, reason) ||
                           reason.rfind("1-bit grey", 0) != 0;
            break;
          case 2:
            failures[t] += kaven::detail::decodePng(damaged, picture, reason) ||
                           reason.rfind("corrupt PNG file: ", 0) != 0;
            break;
          default: {
            Bytes file;
            // The encoder runs just when the decoder has succeeded, as it needs the picture from
            // it. A failure of either counts once.
            failures[t] += !kaven::detail::decodePng(good, picture, reason) ||
                           !kaven::detail::encodePng(picture, pixelsOf(picture), file, reason);
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  // Checked as a whole list, so a failure shows which threads went wrong and how often.
  EXPECT_EQ(failures, std::vector<int>(8, 0));
}

// ------------------------------------------------------ independent reader

// What the encoder writes, as ImageMagick reads it: the pixels, top row
// first, at their depth, with their alpha; the profile byte for byte.
TEST(PngIndependentReaderTest, ImageMagickReadsWhatWasWritten) {
  // Searched for at run time, so the tests build and run on machines without the program.
  const std::optional<std::string> convert = onPath("convert");
  if (!convert) {
    GTEST_SKIP() << "ImageMagick's convert is not on PATH";
  }
  TempDir dir;
  int n = 0;
  for (const unsigned bits : {8u, 16u}) {
    for (const bool grey : {false, true}) {
      for (const bool alpha : {false, true}) {
        SCOPED_TRACE(std::to_string(bits) + " bits" + (grey ? ", grey" : "") +
                     (alpha ? ", alpha" : ""));
        const Picture picture = makePicture(9, 3, bits, grey, alpha);
        // A new number each time, so no case can pass by reading the reference an earlier one left
        // behind.
        const std::string name = "out" + std::to_string(n++);
        writeFile(dir / (name + ".png"), encode(picture));
        // Runs in the temporary directory, so plain names are enough. The depth is stated because
        // expectSamePixels wants the largest value to be 255 or 65535 to match the picture.
        const ProcessResult result = runProcess(
            *convert, {name + ".png", "-depth", std::to_string(bits), "pam:" + name + ".pam"},
            dir.path());
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        const std::optional<Pam> pam = readPam(readBytes(dir / (name + ".pam")));
        ASSERT_TRUE(pam);
        // The reference for a grey picture may have one or two samples per pixel or three or four;
        // the comparison takes either, so it does not matter which one ImageMagick chooses.
        expectSamePixels(picture, *pam, alpha);
      }
    }
  }
  Picture picture = makePicture(7, 2, 8, false, false);
  picture.metadata.iccProfile = readBytes(dataPath("image/png/srgb-pillow.icc"));
  writeFile(dir / "profile.png", encode(picture));
  // An output name ending in .icc makes convert write out the embedded profile instead of a
  // picture.
  const ProcessResult result = runProcess(*convert, {"profile.png", "profile.icc"}, dir.path());
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(readBytes(dir / "profile.icc"), picture.metadata.iccProfile);
}

}  // namespace
