// A TIFF's strips and tiles decoded on several threads: the same planes, and
// the same reason for a damaged file, as on one.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "image/detail/byte_source.h"
#include "image/detail/codecs.h"
#include "image/picture.h"
#include "image_test_support.h"

namespace {

using kaven::Picture;
using kaven::detail::ByteSource;
using kaven::detail::MemorySource;
using kaven::detail::TiffThreads;
using namespace kaven::test;

// Bytes in memory, with every read's offset and the thread that made it.
class RecordingSource final : public ByteSource {
 public:
  explicit RecordingSource(const Bytes& bytes) : memory_(bytes) {}
  std::uint64_t size() const override { return memory_.size(); }
  // The lock covers the bookkeeping and is released before the bytes are copied, so reads from
  // several threads can still overlap. A count belongs to the offset at which a read begins; a
  // read that starts further inside a strip is counted under its own offset.
  std::size_t read(std::uint64_t offset, std::span<std::uint8_t> into) override {
    {
      const std::lock_guard lock(mutex_);
      ++readsAt_[offset];
      readers_.insert(std::this_thread::get_id());
    }
    return memory_.read(offset, into);
  }
  // Looks into the map without the lock, which a const method could not take from a mutex that is
  // not mutable. Call it when no read can be running; the tests ask after decodeTiff has returned.
  // An offset at which no read began gives 0.
  std::size_t readsAt(std::uint64_t offset) const {
    const auto found = readsAt_.find(offset);
    return found == readsAt_.end() ? 0 : found->second;
  }
  // Counts distinct threads that made at least one read, the caller's included. A thread that was
  // started but read nothing does not show here.
  std::size_t readers() const { return readers_.size(); }

 private:
  MemorySource memory_;
  std::mutex mutex_;
  std::map<std::uint64_t, std::size_t> readsAt_;
  std::set<std::thread::id> readers_;
};

// Leaves fromPixels at its default, which does not matter with a count of one.
constexpr TiffThreads oneThread{.count = 1};
// Pictures this small are read on one thread unless told otherwise.
constexpr TiffThreads fourThreads{.count = 4, .fromPixels = 0};

// One TIFF to write. The tests fill it with designated initialisers, which must follow the order
// of declaration, so moving a field here breaks the cases that name it. The name becomes the
// file's name and must differ where two files are needed side by side.
struct Layout {
  const char* name;
  const char* mode;  // TIFFOpen's: "b" big-endian, "8" BigTIFF
  std::uint16_t bits = 8;
  std::uint16_t photometric = PHOTOMETRIC_RGB;
  std::uint16_t samples = 3;
  // Left empty, the tag is not written at all, even where samples exceeds the colours, as in the
  // case of four samples in tiled planes.
  std::vector<std::uint16_t> extra = {};  // ExtraSamples, if any
  bool separate = false;
  // TIFF asks for tile sides that are multiples of 16, so the cases use 16, 32 and 48. When this
  // is set, rowsPerStrip is ignored.
  std::uint32_t tile = 0;  // the side of square tiles; 0: strips
  std::uint32_t rowsPerStrip = 8;
  std::uint16_t compression = COMPRESSION_ADOBE_DEFLATE;
  std::uint16_t predictor = PREDICTOR_NONE;
  // With the default 203 rows and strips of 8, there are 26 strips and the last holds 3 rows;
  // tiles of 32 make 10 across and 7 down.
  std::uint32_t width = 300;  // the last strip and the last row and column of tiles are partial
  std::uint32_t height = 203;
};

// The default size as constants, for the threshold of the small pictures and for the TIFF built by
// hand. A change to the defaults in Layout moves these too, and with them the strip counts the
// tests expect.
constexpr std::uint32_t width = Layout{}.width;
constexpr std::uint32_t height = Layout{}.height;

// A sample's value depends on its column, row and channel alone, so a block can be filled in any
// order. At x = 1, y = 0, s = 0 the value is 7 * 37 = 259: stored as 259 in 16 bits and as 3 in 8.
std::uint16_t sampleValue(std::uint32_t x, std::uint32_t y, std::uint32_t s, unsigned bits) {
  // Smooth enough for JPEG to keep some of it, varied enough that a row or
  // sample in the wrong place shows.
  const std::uint32_t value = (x * 7 + y * 13 + s * 101 + ((x * y) >> 5)) * 37;
  return static_cast<std::uint16_t>(bits == 8 ? value & 0xFF : value & 0xFFFF);
}

// Writes the layout with libtiff into the folder and returns the file's bytes.
Bytes writeLayout(const TempDir& dir, const Layout& l) {
  // These hide the constants of the same names, so that a layout with its own size, such as the
  // megapixel one, is written at that size.
  const std::uint32_t width = l.width;
  const std::uint32_t height = l.height;
  const std::string name = dir.file(std::string(l.name) + ".tif");
  TIFF* tiff = TIFFOpen(name.c_str(), l.mode);
  // An EXPECT and a plain return, since gtest's ASSERT macros can be used only in functions
  // returning void. The empty result tells the caller that nothing was written.
  EXPECT_NE(tiff, nullptr);
  if (tiff == nullptr) {
    return {};
  }
  // With this colour mode libtiff takes RGB samples and turns them into YCbCr itself, so the block
  // below is filled with RGB for JPEG as for the other layouts.
  const bool jpegColour = l.compression == COMPRESSION_JPEG && l.photometric == PHOTOMETRIC_YCBCR;
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, l.bits);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, l.samples);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, l.photometric);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG,
               l.separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
  // Has to come before the predictor and the JPEG colour mode: libtiff knows those two tags only
  // once the codec they belong to has been chosen.
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, l.compression);
  if (l.predictor != PREDICTOR_NONE) {
    TIFFSetField(tiff, TIFFTAG_PREDICTOR, l.predictor);
  }
  if (jpegColour) {
    TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  }
  if (!l.extra.empty()) {
    TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, static_cast<std::uint16_t>(l.extra.size()),
                 l.extra.data());
  }
  if (l.tile != 0) {
    TIFFSetField(tiff, TIFFTAG_TILEWIDTH, l.tile);
    TIFFSetField(tiff, TIFFTAG_TILELENGTH, l.tile);
  } else {
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, l.rowsPerStrip);
  }
  // With separate planes a block holds one sample per pixel and the whole picture is walked once
  // per plane; otherwise there is one walk and the samples lie side by side.
  const std::uint32_t planes = l.separate ? l.samples : 1;
  const std::uint32_t perPixel = l.separate ? 1 : l.samples;
  const std::size_t bytesPerSample = l.bits / 8;
  const std::uint32_t across = l.tile != 0 ? l.tile : width;
  const std::uint32_t down = l.tile != 0 ? l.tile : l.rowsPerStrip;
  // Sized for a full strip or tile and reused for all of them: an 8-bit RGB strip takes 300 * 8 *
  // 3 = 7200 bytes. The cast makes the whole product a size_t.
  std::vector<std::uint8_t> block(std::size_t{across} * down * perPixel * bytesPerSample);
  std::uint32_t index = 0;
  for (std::uint32_t plane = 0; plane < planes; ++plane) {
    for (std::uint32_t top = 0; top < height; top += down) {
      for (std::uint32_t left = 0; left < width; left += across) {
        // Tiles are stored whole even where they hang over the edge, while the last strip is cut
        // to the rows left: at top = 200 of 203 it has 3.
        const std::uint32_t rows = l.tile != 0 ? down : std::min(down, height - top);
        // Clears what the block before left behind, so the part of an edge tile outside the
        // picture is zero.
        std::fill(block.begin(), block.end(), 0);
        for (std::uint32_t r = 0; r < rows && top + r < height; ++r) {
          for (std::uint32_t c = 0; c < across && left + c < width; ++c) {
            for (std::uint32_t k = 0; k < perPixel; ++k) {
              // In a separate plane k stays 0, so the channel has to come from the plane's number.
              const std::uint32_t s = l.separate ? plane : k;
              std::uint16_t value = sampleValue(left + c, top + r, s, l.bits);
              // Rows in the block are as long as the strip or tile, not the picture. For 8-bit RGB
              // strips 300 wide, r = 1, c = 2, k = 1 gives (302 * 3 + 1) = byte 907.
              const std::size_t at =
                  ((std::size_t{r} * across + c) * perPixel + k) * bytesPerSample;
              if (bytesPerSample == 1) {
                block[at] = static_cast<std::uint8_t>(value);
              } else {
                // The sample goes in as the machine orders its bytes; libtiff swaps them when the
                // file's order is the other one.
                std::memcpy(block.data() + at, &value, 2);
              }
            }
          }
        }
        const auto size =
            static_cast<tmsize_t>(std::size_t{across} * rows * perPixel * bytesPerSample);
        const tmsize_t written = l.tile != 0
                                     ? TIFFWriteEncodedTile(tiff, index, block.data(), size)
                                     : TIFFWriteEncodedStrip(tiff, index, block.data(), size);
        EXPECT_EQ(written, size) << "strile " << index;
        // Runs on across planes without starting again, which is libtiff's numbering: left to
        // right, top to bottom, plane after plane. With 5-row strips a plane has 41, so the second
        // plane begins at 41.
        ++index;
      }
    }
  }
  // Writes the directory and closes the file, so it must come before the bytes are read back.
  TIFFClose(tiff);
  return readBytes(name);
}

// Where each strip or tile of a file begins.
std::vector<std::uint64_t> strileOffsets(const TempDir& dir, const Bytes& file) {
  // A fixed scratch name, overwritten by the next call with the same folder; no layout may be
  // called "offsets".
  const std::string name = dir.file("offsets.tif");
  writeFile(name, file);
  std::vector<std::uint64_t> offsets;
  // libtiff warns that a fifth sample is an extra one whatever the file says.
  const TIFFErrorHandler warnings = TIFFSetWarningHandler(nullptr);
  TIFF* tiff = TIFFOpen(name.c_str(), "r");
  // The handler belongs to the whole process, so it is put back straight after the opening,
  // whether or not that succeeded.
  TIFFSetWarningHandler(warnings);
  EXPECT_NE(tiff, nullptr);
  if (tiff != nullptr) {
    const std::uint32_t count =
        TIFFIsTiled(tiff) ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
    for (std::uint32_t i = 0; i < count; ++i) {
      offsets.push_back(TIFFGetStrileOffset(tiff, i));
    }
    TIFFClose(tiff);
  }
  return offsets;
}

// A failed ASSERT here leaves this function but not the test that called it.
void expectSamePlanes(const Picture& one, const Picture& several) {
  EXPECT_EQ(several.bitsPerSample, one.bitsPerSample);
  EXPECT_EQ(several.grey, one.grey);
  EXPECT_EQ(several.alphaPremultiplied, one.alphaPremultiplied);
  ASSERT_EQ(several.width(), one.width());
  ASSERT_EQ(several.height(), one.height());
  const auto bytes = [](const Picture& p) {
    return std::vector<std::uint8_t>(p.bytes.values().begin(), p.bytes.values().end());
  };
  const auto words = [](const Picture& p) {
    return std::vector<std::uint16_t>(p.words.values().begin(), p.words.values().end());
  };
  const auto alpha = [](const Picture& p) {
    return std::vector<std::uint16_t>(p.alpha.values().begin(), p.alpha.values().end());
  };
  // Compared with == inside EXPECT_TRUE so that a mismatch does not print whole planes. An empty
  // plane equals nothing but an empty one, so both decodes must also have filled the same planes.
  EXPECT_TRUE(bytes(several) == bytes(one));
  EXPECT_TRUE(words(several) == words(one));
  EXPECT_TRUE(alpha(several) == alpha(one));
}

TEST(TiffThreadsTest, EveryLayoutIsReadAlikeOnOneThreadAndOnSeveral) {
  const std::vector<std::uint16_t> associated = {EXTRASAMPLE_ASSOCALPHA};
  const std::vector<std::uint16_t> unassociated = {EXTRASAMPLE_UNASSALPHA};
  const Layout layouts[] = {
      {.name = "rgb8-deflate", .mode = "w"},
      {.name = "rgb8-predictor-mm", .mode = "wb", .predictor = PREDICTOR_HORIZONTAL},
      {.name = "rgb16-predictor",
       .mode = "w",
       .bits = 16,
       .rowsPerStrip = 16,
       .predictor = PREDICTOR_HORIZONTAL},
      {.name = "rgb16-predictor-mm", .mode = "wb", .bits = 16, .predictor = PREDICTOR_HORIZONTAL},
      {.name = "grey8-lzw",
       .mode = "w",
       .photometric = PHOTOMETRIC_MINISBLACK,
       .samples = 1,
       .compression = COMPRESSION_LZW},
      {.name = "grey16-none-bigtiff",
       .mode = "w8",
       .bits = 16,
       .photometric = PHOTOMETRIC_MINISBLACK,
       .samples = 1,
       .compression = COMPRESSION_NONE},
      {.name = "grey8-associated",
       .mode = "w",
       .photometric = PHOTOMETRIC_MINISBLACK,
       .samples = 2,
       .extra = associated},
      {.name = "rgba8-unassociated-packbits",
       .mode = "w",
       .samples = 4,
       .extra = unassociated,
       .compression = COMPRESSION_PACKBITS},
      {.name = "rgba16-associated-planes-bigtiff-mm",
       .mode = "w8b",
       .bits = 16,
       .samples = 4,
       .extra = associated,
       .separate = true},
      // The plane after the alpha is not read at all.
      {.name = "rgb16-two-extra-planes",
       .mode = "w",
       .bits = 16,
       .samples = 5,
       .extra = {EXTRASAMPLE_UNASSALPHA, EXTRASAMPLE_UNSPECIFIED},
       .separate = true},
      {.name = "rgb8-planes", .mode = "w", .separate = true, .rowsPerStrip = 5},
      {.name = "rgb8-tiles", .mode = "w", .tile = 32},
      {.name = "rgba16-associated-tiles-mm",
       .mode = "wb",
       .bits = 16,
       .samples = 4,
       .extra = associated,
       .tile = 16,
       .predictor = PREDICTOR_HORIZONTAL},
      {.name = "rgba8-tiles-planes", .mode = "w", .samples = 4, .separate = true, .tile = 48},
      {.name = "rgb8-jpeg",
       .mode = "w",
       .photometric = PHOTOMETRIC_YCBCR,
       .rowsPerStrip = 16,
       .compression = COMPRESSION_JPEG},
      {.name = "grey8-jpeg-tiles",
       .mode = "w",
       .photometric = PHOTOMETRIC_MINISBLACK,
       .samples = 1,
       .tile = 32,
       .compression = COMPRESSION_JPEG},
  };
  TempDir dir;
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    const Bytes file = writeLayout(dir, layout);
    ASSERT_FALSE(file.empty());
    Picture one;
    Picture several;
    std::string reason;
    RecordingSource alone(file);
    ASSERT_TRUE(
        kaven::detail::decodeTiff(alone, one, reason, kaven::maxCodedPixels, nullptr, oneThread))
        << reason;
    EXPECT_EQ(alone.readers(), 1u);
    // A source of its own, so the reads of the single-threaded decode are not counted with these.
    RecordingSource shared(file);
    ASSERT_TRUE(kaven::detail::decodeTiff(shared, several, reason, kaven::maxCodedPixels, nullptr,
                                          fourThreads))
        << reason;
    expectSamePlanes(one, several);
    // Four threads read (fewer where there are not four strips or tiles for
    // each), and each strip or tile kept was read once: none failed on its
    // own handle to be read again on the first. (Opening a JPEG's handle
    // looks into the first for its subsampling.)
    const std::vector<std::uint64_t> offsets = strileOffsets(dir, file);
    const std::size_t planes = layout.separate ? layout.samples : 1;
    const std::size_t colours = layout.photometric == PHOTOMETRIC_MINISBLACK ? 1 : 3;
    // Counts the planes that are read: the colours and the first extra sample. Five separate
    // planes of RGB give 3 + 1 = 4. Interleaved samples count as one plane, since a strip holds
    // all of them.
    const std::size_t kept = layout.separate ? colours + (layout.samples > colours ? 1 : 0) : 1;
    const std::size_t perPlane = offsets.size() / planes;
    // With fewer than 8 the line below would expect one reader, and the layout would test nothing
    // about sharing.
    ASSERT_GE(kept * perPlane, 8u);
    // One thread for every four strips, up to the four asked for: 26 strips give four readers,
    // while the 13 strips of the JPEG with 16 rows each give 13 / 4 = 3.
    EXPECT_EQ(shared.readers(), std::min<std::size_t>(4, kept * perPlane / 4));
    // Starts at 1 because the first strip may be looked into more than once. Those past the planes
    // kept must not be read: of the 130 strips in five planes, 104 to 129 expect 0.
    for (std::size_t i = 1; i < offsets.size(); ++i) {
      EXPECT_EQ(shared.readsAt(offsets[i]), i < kept * perPlane ? 1u : 0u) << "strile " << i;
    }
  }
}

// A file on disk, read through pread on every thread, and large enough to
// be read on several without being told to.
TEST(TiffThreadsTest, AFileOfAMegapixelIsReadAlikeOnSeveralThreads) {
  TempDir dir;
  // 1024 x 1024 is 1,048,576 pixels in 128 strips of 8 rows, enough strips for four threads to
  // have 32 apiece.
  const Layout layout{.name = "megapixel",
                      .mode = "w",
                      .bits = 16,
                      .predictor = PREDICTOR_HORIZONTAL,
                      .width = 1024,
                      .height = 1024};
  const Bytes file = writeLayout(dir, layout);
  const std::string name = dir.file("megapixel.tif");
  Picture one;
  Picture several;
  std::string reason;
  ASSERT_TRUE(kaven::loadPicture(name, one, reason)) << reason;
  ASSERT_TRUE(kaven::loadPicture(name, several, reason, kaven::maxCodedPixels, 4)) << reason;
  expectSamePlanes(one, several);
  RecordingSource source(file);
  // Leaves fromPixels at its default, unlike fourThreads, so the picture has to reach the default
  // threshold by its own size.
  ASSERT_TRUE(kaven::detail::decodeTiff(source, several, reason, kaven::maxCodedPixels, nullptr,
                                        TiffThreads{.count = 4}))
      << reason;
  EXPECT_EQ(source.readers(), 4u);
}

// Pictures below the size given, or of too few strips, are read on the
// caller's thread alone; others on no more threads than they have strips to
// share.
TEST(TiffThreadsTest, SmallPicturesStayOnOneThread) {
  TempDir dir;
  // The size is 300 x 203 = 60,900 pixels, and the threshold is inclusive: a picture of exactly
  // fromPixels is shared. Strips of 29, 26 and 10 rows make 7, 8 and 21 of them; divided by four
  // and rounded down, that is 1, 2 and 5 threads.
  const struct {
    const char* why;
    Layout layout;
    TiffThreads threads;
    std::size_t readers;
  } cases[] = {
      {"under the size", {.name = "small", .mode = "w"}, {.count = 4}, 1},
      {"at the size",
       {.name = "small", .mode = "w"},
       {.count = 4, .fromPixels = width * height},
       4},
      // Each thread has four strips at least to decode.
      {"seven strips", {.name = "seven", .mode = "w", .rowsPerStrip = 29}, fourThreads, 1},
      {"eight strips", {.name = "eight", .mode = "w", .rowsPerStrip = 26}, fourThreads, 2},
      {"fewer strips than threads",
       {.name = "twenty-one", .mode = "w", .rowsPerStrip = 10},
       {.count = 12, .fromPixels = 0},
       5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const Bytes file = writeLayout(dir, c.layout);
    RecordingSource source(file);
    Picture picture;
    std::string reason;
    ASSERT_TRUE(kaven::detail::decodeTiff(source, picture, reason, kaven::maxCodedPixels, nullptr,
                                          c.threads))
        << reason;
    EXPECT_EQ(source.readers(), c.readers);
  }
}

// A strip or tile that cannot be decoded, with more after it: the reason is
// that of the first in the file, worded as on one thread.
TEST(TiffThreadsTest, ADamagedStripGivesTheReasonItGivesOnOneThread) {
  TempDir dir;
  const Bytes strips = writeLayout(dir, {.name = "strips", .mode = "w"});
  const Bytes tiles = writeLayout(dir, {.name = "tiles", .mode = "w", .bits = 16, .tile = 32});
  const Bytes lzw = writeLayout(dir, {.name = "lzw",
                                      .mode = "w",
                                      .photometric = PHOTOMETRIC_MINISBLACK,
                                      .samples = 1,
                                      .compression = COMPRESSION_LZW});
  const std::vector<std::uint64_t> stripsAt = strileOffsets(dir, strips);
  const std::vector<std::uint64_t> tilesAt = strileOffsets(dir, tiles);
  const std::vector<std::uint64_t> lzwAt = strileOffsets(dir, lzw);
  // Takes the file by value, so the intact original can be damaged again. The first two bytes of
  // the strip, the zlib header in a Deflate one, stay as they are; the 38 after them are changed,
  // each for certain, as the mask is not zero.
  const auto damaged = [](Bytes file, std::initializer_list<std::uint64_t> at) {
    for (const std::uint64_t from : at) {
      for (std::uint64_t i = from + 2; i < from + 40; ++i) {
        file[i] ^= 0xA5;
      }
    }
    return file;
  };
  // Strips of 8 rows, 300 pixels of three bytes each, held as they are: the
  // file ends inside strip 12 of 26, its directory before the pixels.
  const auto truncated = [] {
    const std::uint32_t stripBytes = width * 3 * 8;
    const std::uint32_t count = (height + 7) / 8;
    const std::uint32_t fields = 10;
    // The header's 8 bytes, the entry count's 2, ten entries of 12 and the 4 of the next
    // directory's offset: the tables begin at 134.
    const std::uint32_t tablesAt = 8 + 2 + 12 * fields + 4;
    // Two tables of 26 four-byte numbers, then three 16-bit sample sizes in 6 bytes: the pixels
    // begin at 134 + 208 + 6 = 348.
    const std::uint32_t pixelsAt = tablesAt + 8 * count + 6;
    // The zeros already serve as the offset of a next directory, which says there is none.
    Bytes file(pixelsAt, 0);
    file[0] = 'I';
    file[1] = 'I';
    put16(file, 2, 42);
    put32(file, 4, 8);
    put16(file, 8, fields);
    // Tag, type, count and value or offset, the tags ascending as TIFF requires. Type 3 is a
    // 16-bit number and type 4 a 32-bit one.
    const std::uint32_t entries[fields][4] = {
        {256, 4, 1, width}, {257, 4, 1, height}, {258, 3, 3, tablesAt + 8 * count},  // 8, 8, 8
        {259, 3, 1, 1},     {262, 3, 1, 2},      {273, 4, count, tablesAt},
        {277, 3, 1, 3},     {278, 4, 1, 8},      {279, 4, count, tablesAt + 4 * count},
        {284, 3, 1, 1},
    };
    for (std::uint32_t i = 0; i < fields; ++i) {
      const std::size_t at = 10 + 12 * i;
      put16(file, at, entries[i][0]);
      put16(file, at + 2, entries[i][1]);
      put32(file, at + 4, entries[i][2]);
      // A single 16-bit value sits in the first two bytes of the four-byte field; a 32-bit value
      // or an offset to a table fills all four.
      if (entries[i][1] == 3 && entries[i][2] == 1) {
        put16(file, at + 8, entries[i][3]);
      } else {
        put32(file, at + 8, entries[i][3]);
      }
    }
    for (std::uint32_t s = 0; s < count; ++s) {
      // For the last strip, s = 25, this is 203 - 200 = 3 rows, or 2700 bytes in place of 7200.
      const std::uint32_t rows = std::min<std::uint32_t>(8, height - 8 * s);
      put32(file, tablesAt + 4 * s, pixelsAt + s * stripBytes);
      put32(file, tablesAt + 4 * (count + s), rows * width * 3);
    }
    for (std::uint32_t s = 0; s < 3; ++s) {
      put16(file, tablesAt + 8 * count + 2 * s, 8);
    }
    // Twelve whole strips and 2400 of the 7200 bytes of the next, so the file ends at 348 + 86,400
    // + 2400 = 89,148. Strip 12 starts at row 12 * 8 = 96, the row the expected reason names.
    const std::size_t end = pixelsAt + 12 * stripBytes + stripBytes / 3;
    for (std::size_t i = pixelsAt; i < end; ++i) {
      file.push_back(static_cast<std::uint8_t>(i * 7));
    }
    return file;
  }();
  // The pairs of damaged places lie far apart, so different threads can meet them. The order in
  // which they are listed, 20 before 9, has no bearing on which the file holds first.
  const struct {
    const char* why;
    Bytes file;
    const char* prefix;
  } cases[] = {
      {"a strip cut short", truncated, "truncated TIFF file: cannot read row 96: "},
      {"a corrupt strip", damaged(strips, {stripsAt[17]}), "corrupt TIFF file: "},
      {"two corrupt strips", damaged(strips, {stripsAt[20], stripsAt[9]}), "corrupt TIFF file: "},
      {"a corrupt tile", damaged(tiles, {tilesAt[30], tilesAt[61]}), "corrupt TIFF file: "},
      {"a corrupt LZW strip", damaged(lzw, {lzwAt[3], lzwAt[13]}), "corrupt TIFF file: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Picture picture;
    std::string alone;
    std::string shared;
    // The call without a source or thread settings gives the reference wording that the shared
    // decode must match exactly.
    EXPECT_FALSE(kaven::detail::decodeTiff(std::span(c.file), picture, alone));
    MemorySource source(c.file);
    EXPECT_FALSE(kaven::detail::decodeTiff(source, picture, shared, kaven::maxCodedPixels, nullptr,
                                           fourThreads));
    EXPECT_TRUE(alone.starts_with(c.prefix)) << alone;
    // The prefix alone is not enough: some detail has to follow it.
    EXPECT_GT(alone.size(), std::string(c.prefix).size()) << alone;
    EXPECT_EQ(shared, alone);
    // Looked at after both failed decodes into the same picture: no partly filled plane may be
    // left for a caller to take as a result.
    EXPECT_TRUE(picture.bytes.empty() && picture.words.empty());
  }
}

}  // namespace
