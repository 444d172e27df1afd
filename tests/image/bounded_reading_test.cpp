// What reading a picture file costs: only the bytes the picture needs are
// read, whatever follows them, and every format is held to the caller's
// pixel limit. The decoders read through a source that counts what they ask
// for.
#include <gtest/gtest.h>
#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "image/detail/byte_source.h"
#include "image/detail/codecs.h"
#include "image/detail/jpeg.h"
#include "image/detail/pixel_limit.h"
#include "image/picture.h"
#include "image_test_support.h"

namespace {

using kaven::Picture;
using kaven::PictureHeader;
using kaven::detail::ByteSource;
using kaven::detail::MemorySource;
using namespace kaven::test;

// Bytes in memory, with the furthest offset any read reached.
class CountingSource final : public ByteSource {
 public:
  explicit CountingSource(const Bytes& bytes) : memory_(bytes) {}
  std::uint64_t size() const override { return memory_.size(); }
  std::size_t read(std::uint64_t offset, std::span<std::uint8_t> into) override {
    const std::size_t got = memory_.read(offset, into);
    if (got != 0) {
      furthest = std::max(furthest, offset + got);
    }
    return got;
  }
  std::uint64_t furthest = 0;

 private:
  MemorySource memory_;
};

using Decoder = bool (*)(ByteSource&, Picture&, std::string&, std::uint64_t, PictureHeader*);

struct Format {
  const char* name;
  const char* fixture;
  Decoder decode;
  std::uint64_t readAhead;  // what the decoder's input buffer may take in past the end
};

const Format formats[] = {
    {"PNG", "image/png/chelsea-7x5.png", kaven::detail::decodePng, 0},
    {"JPEG", "image/jpeg/chelsea-7x5.jpg", kaven::detail::decodeJpeg, 1 << 16},
    {"TIFF", "image/tiff/chelsea-7x5.tif", kaven::detail::decodeTiff, 0},
};

// A megabyte after the picture's own bytes is never read (but for one
// buffer's worth), when the picture is loaded or only its header probed: a
// padded file costs its pixels.
TEST(BoundedReadingTest, NothingAfterThePictureIsRead) {
  for (const Format& f : formats) {
    SCOPED_TRACE(f.name);
    Bytes file = readBytes(dataPath(f.fixture));
    const std::size_t own = file.size();
    file.resize(own + (1 << 20), 0x55);
    for (const bool probe : {false, true}) {
      CountingSource source(file);
      Picture picture;
      PictureHeader header;
      std::string reason;
      ASSERT_TRUE(
          f.decode(source, picture, reason, kaven::maxCodedPixels, probe ? &header : nullptr))
          << reason;
      EXPECT_EQ(probe ? header.width : picture.width(), 7u);
      EXPECT_LE(source.furthest, own + f.readAhead) << (probe ? "probed" : "loaded");
    }
  }
}

// ------------------------------------------------------------------ PNG

void putBe32(Bytes& bytes, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    bytes.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

void appendChunk(Bytes& file, const std::string& type, const Bytes& data, bool damaged = false) {
  putBe32(file, static_cast<std::uint32_t>(data.size()));
  const std::size_t typeAt = file.size();
  file.insert(file.end(), type.begin(), type.end());
  file.insert(file.end(), data.begin(), data.end());
  const uLong crc = crc32(0L, file.data() + typeAt, static_cast<uInt>(4 + data.size()));
  putBe32(file, static_cast<std::uint32_t>(crc) ^ (damaged ? 1u : 0u));
}

struct Deflated {
  Bytes rows;   // the rows, ending on a flush
  Bytes extra;  // what the stream goes on with
};

// The filtered rows of a 4 x 3 RGB picture, deflated and flushed, then
// `extraZeros` zero bytes more in the same stream: each megabyte of them
// deflates to about a kilobyte.
Deflated deflatedRows(std::size_t extraZeros, Bytes& raw) {
  raw.clear();
  for (std::uint8_t y = 0; y < 3; ++y) {
    raw.push_back(0);
    for (std::uint8_t i = 0; i < 12; ++i) {
      raw.push_back(static_cast<std::uint8_t>(y * 50 + i * 3 + 1));
    }
  }
  z_stream z{};
  EXPECT_EQ(deflateInit(&z, 9), Z_OK);
  Bytes out(1 << 20);
  const auto run = [&](Bytes& into, const Bytes& in, int flush) {
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, flush);
      into.insert(into.end(), out.data(), z.next_out);
    } while (z.avail_out == 0);
  };
  Deflated d;
  run(d.rows, raw, Z_SYNC_FLUSH);
  run(d.extra, Bytes(extraZeros, 0), Z_FINISH);
  deflateEnd(&z);
  return d;
}

Bytes pngHeader() {
  Bytes file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr;
  putBe32(ihdr, 4);
  putBe32(ihdr, 3);
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  appendChunk(file, "IHDR", ihdr);
  return file;
}

// Compressed data after the last row, here 64 MB of zeros once inflated, is
// neither inflated nor even read: the rows come out right, and the walk to
// IEND passes over the rest of the image data by its chunk lengths.
TEST(BoundedReadingTest, PngCompressedDataAfterTheLastRowIsNotRead) {
  Bytes raw;
  const Deflated d = deflatedRows(std::size_t{64} << 20, raw);
  Bytes file = pngHeader();
  appendChunk(file, "IDAT", d.rows);
  const std::size_t extraAt = file.size();
  appendChunk(file, "IDAT", d.extra);
  const std::size_t iendAt = file.size();
  appendChunk(file, "IEND", {});
  ASSERT_GT(d.extra.size(), std::size_t{32} << 10);

  CountingSource source(file);
  Picture picture;
  std::string reason;
  ASSERT_TRUE(kaven::detail::decodePng(source, picture, reason)) << reason;
  for (std::uint32_t row = 0; row < 3; ++row) {
    for (std::uint32_t i = 0; i < 12; ++i) {
      // The plane's row 0 is the picture's bottom row.
      EXPECT_EQ(picture.bytes(i / 3, 2 - row, i % 3), raw[row * 13 + 1 + i]);
    }
  }
  EXPECT_LE(source.furthest, iendAt + 8);
  // Only the header of the chunk of extra data was read, before IEND's.
  const Bytes upToExtra(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(extraAt + 8));
  CountingSource cut(upToExtra);
  EXPECT_FALSE(kaven::detail::decodePng(cut, picture, reason));
  EXPECT_EQ(reason, "truncated PNG file: it ends inside its IDAT chunk, after " +
                        std::to_string(extraAt + 8) + " bytes");
}

// The chunks after the image data are still checked and their metadata
// kept, as libpng checked them; but the walk has bounds.
TEST(BoundedReadingTest, PngChunksAfterTheImageDataAreCheckedWithinBounds) {
  Bytes raw;
  const Deflated d = deflatedRows(0, raw);
  const auto fileWith = [&](const auto& after) {
    Bytes file = pngHeader();
    Bytes all = d.rows;
    all.insert(all.end(), d.extra.begin(), d.extra.end());
    appendChunk(file, "IDAT", all);
    after(file);
    appendChunk(file, "IEND", {});
    return file;
  };
  const Bytes text = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 'h', 'i'};
  struct Case {
    const char* what;
    Bytes file;
    const char* reason;  // nullptr: read
  };
  const Case cases[] = {
      {"a text chunk", fileWith([&](Bytes& f) { appendChunk(f, "tEXt", text); }), nullptr},
      {"a damaged text chunk", fileWith([&](Bytes& f) { appendChunk(f, "tEXt", text, true); }),
       "corrupt PNG file: tEXt: CRC error"},
      {"a palette after the image data", fileWith([&](Bytes& f) { appendChunk(f, "PLTE", {}); }),
       "corrupt PNG file: a PLTE chunk after the image data"},
      {"a chunk type that is no name",
       fileWith([&](Bytes& f) { appendChunk(f, std::string("t\0Xt", 4), text); }),
       "corrupt PNG file: invalid chunk type after the image data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Picture picture;
    std::string reason;
    const bool read = kaven::detail::decodePng(c.file, picture, reason);
    EXPECT_EQ(read, c.reason == nullptr) << reason;
    if (c.reason != nullptr) {
      EXPECT_EQ(reason, c.reason);
    }
  }

  // Past 1024 chunks the walk stops, reads the file and says it did.
  const Bytes many = fileWith([&](Bytes& f) {
    for (int i = 0; i < 1100; ++i) {
      appendChunk(f, "tIME", {7, 231, 1, 1, 0, 0, 0});
    }
  });
  Picture picture;
  std::string reason;
  ASSERT_TRUE(kaven::detail::decodePng(many, picture, reason)) << reason;
  EXPECT_EQ(picture.metadata.dropped,
            std::vector<std::string>{"metadata left out: the chunks after the image data go on "
                                     "past 1024 chunks or 67,108,864 bytes"});
}

// ----------------------------------------------------------------- JPEG

struct Segment {
  std::size_t at;
  std::uint8_t marker;
};

// The markers before the first scan, and the last scan's start.
std::vector<Segment> markersOf(const Bytes& file) {
  std::vector<Segment> found;
  for (std::size_t at = 2; at + 4 <= file.size();) {
    found.push_back({at, file[at + 1]});
    if (file[at + 1] == 0xDA) {
      break;
    }
    at += 2 + (std::size_t{file[at + 2]} << 8 | file[at + 3]);
  }
  return found;
}

// A progressive fixture claiming side x side pixels (its own size for
// 0), its second scan (all AC coefficients at full precision, which may be
// repeated without contradicting the first) repeated to `scans` scans.
Bytes progressiveWith(std::uint32_t side, int scans) {
  Bytes file = readBytes(dataPath("image/jpeg/two-scans.jpg"));
  for (const Segment& s : markersOf(file)) {
    if (s.marker == 0xC2 && side != 0) {
      file[s.at + 5] = static_cast<std::uint8_t>(side >> 8);
      file[s.at + 6] = static_cast<std::uint8_t>(side);
      file[s.at + 7] = static_cast<std::uint8_t>(side >> 8);
      file[s.at + 8] = static_cast<std::uint8_t>(side);
    }
  }
  std::size_t last = 0;
  int count = 0;
  for (std::size_t i = 0; i + 1 < file.size(); ++i) {
    if (file[i] == 0xFF && file[i + 1] == 0xDA) {
      last = i;
      ++count;
    }
  }
  const Bytes tail(file.begin() + static_cast<std::ptrdiff_t>(last), file.end() - 2);
  file.resize(file.size() - 2);
  for (; count < scans; ++count) {
    file.insert(file.end(), tail.begin(), tail.end());
  }
  file.insert(file.end(), {0xFF, 0xD9});
  return file;
}

// Each scan is a pass over the samples of its components: their total is
// surveyed from the scan headers and refused before any is decoded (the
// count named is the file's, not how far a decoder got), while a small
// picture may have its hundreds of scans.
TEST(BoundedReadingTest, JpegScanWorkIsBoundedBeforeDecoding) {
  const std::uint64_t side = 16383;
  const std::uint64_t bound = kaven::detail::jpegScanWorkBound(side, side);
  EXPECT_EQ(bound, 64 * side * side);
  EXPECT_EQ(kaven::detail::jpegScanWorkBound(61, 43), kaven::detail::minJpegScanWork);

  Picture picture;
  std::string reason;
  EXPECT_FALSE(kaven::detail::decodeJpeg(progressiveWith(16383, 100), picture, reason));
  EXPECT_EQ(reason,
            "a JPEG of 100 scans over 16383 x 16383 pixels, more than 17,177,772,096 samples to "
            "decode in all (64 passes over its pixels)");
  EXPECT_FALSE(kaven::detail::decodeJpeg(progressiveWith(16383, 600), picture, reason));
  EXPECT_EQ(reason, "a JPEG of more than 500 scans; at most 500 scans are read");

  const Bytes small = progressiveWith(0, 400);
  ASSERT_TRUE(kaven::detail::decodeJpeg(std::span(small.data(), small.size()), picture, reason))
      << reason;
}

// Bytes where a marker should be, which the library would skip one by one,
// are refused as before, but without reading more than a megabyte of them:
// before the end-of-image marker, or between a progressive file's scans.
TEST(BoundedReadingTest, JpegStrayBytesAreNotReadThrough) {
  const Bytes file = readBytes(dataPath("image/jpeg/chelsea-7x5.jpg"));
  ASSERT_EQ(file[file.size() - 2], 0xFF);
  ASSERT_EQ(file[file.size() - 1], 0xD9);
  const auto withGap = [&](std::size_t gap) {
    Bytes b(file.begin(), file.end() - 2);
    b.resize(b.size() + gap, 0);
    b.insert(b.end(), {0xFF, 0xD9});
    return b;
  };
  Picture picture;
  std::string reason;
  EXPECT_FALSE(kaven::detail::decodeJpeg(withGap(1000), picture, reason));
  // The library counts from where its entropy decoder stopped.
  EXPECT_TRUE(reason.starts_with("corrupt JPEG file: ") &&
              reason.ends_with(" extraneous bytes before marker 0xd9"))
      << reason;
  const Bytes large = withGap(std::size_t{16} << 20);
  CountingSource source(large);
  EXPECT_FALSE(kaven::detail::decodeJpeg(source, picture, reason));
  EXPECT_EQ(reason, "corrupt JPEG file: more than 1,048,576 extraneous bytes before a marker");
  // No further than the megabyte and the buffer that holds its end.
  EXPECT_LT(source.furthest, file.size() + (std::size_t{2} << 20));

  // The survey of the scans before decoding stops reading too, at 16 MiB
  // and 64 bytes a pixel.
  Bytes progressive = readBytes(dataPath("image/jpeg/two-scans.jpg"));
  progressive.insert(progressive.end() - 2, std::size_t{40} << 20, 0);
  CountingSource scans(progressive);
  EXPECT_FALSE(kaven::detail::decodeJpeg(scans, picture, reason));
  EXPECT_EQ(reason, "corrupt JPEG file: more than 1,048,576 extraneous bytes before a marker");
  EXPECT_LT(scans.furthest, std::size_t{18} << 20);
}

// ----------------------------------------------------------------- limits

struct Fixture {
  const char* file;
  const char* format;
};

// Every format, bitmaps too, is held to the caller's limit, loaded or
// probed, in the same words.
TEST(BoundedReadingTest, EveryFormatHasThePixelLimit) {
  const Fixture fixtures[] = {
      {"image/chelsea-7x5-v5.bmp", "BMP"},
      {"image/png/chelsea-7x5.png", "PNG"},
      {"image/jpeg/chelsea-7x5.jpg", "JPEG"},
      {"image/tiff/chelsea-7x5.tif", "TIFF"},
  };
  for (const Fixture& f : fixtures) {
    SCOPED_TRACE(f.format);
    const std::string path = dataPath(f.file);
    Picture picture;
    PictureHeader header;
    std::string reason;
    EXPECT_TRUE(kaven::loadPicture(path, picture, reason, 35)) << reason;
    EXPECT_TRUE(kaven::probePicture(path, header, reason, 35)) << reason;
    EXPECT_FALSE(kaven::loadPicture(path, picture, reason, 34));
    EXPECT_EQ(reason, "7 x 5 pixels; at most 34 pixels are read");
    reason.clear();
    EXPECT_FALSE(kaven::probePicture(path, header, reason, 34));
    EXPECT_EQ(reason, "7 x 5 pixels; at most 34 pixels are read");
  }
}

// A file that cannot be read is said to be so, not taken for a short one.
TEST(BoundedReadingTest, AReadErrorIsKept) {
  TempDir dir;
  const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  kaven::detail::FileSource source(fd, 100);
  std::array<std::uint8_t, 10> bytes{};
  EXPECT_EQ(source.read(0, bytes), 0u);
  EXPECT_EQ(source.failed(), EISDIR);
  ::close(fd);
}

}  // namespace
