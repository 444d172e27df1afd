// probePicture: what loadPicture finds in a file's header, from the codecs'
// own header reading, without the pixels.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "image/picture.h"
#include "image_test_support.h"

namespace {

using kaven::Picture;
using kaven::PictureFormat;
using kaven::PictureHeader;
using namespace kaven::test;

void putBig32(Bytes& bytes, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) {
    bytes[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
  }
}

// A PNG of a signature, an IHDR chunk and an IDAT chunk of bytes that do not
// inflate, each with its right CRC: a header that holds, and no pixels.
Bytes pngWithoutPixels(std::uint32_t width, std::uint32_t height, std::uint8_t depth,
                       std::uint8_t colourType) {
  Bytes bytes = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  const auto chunk = [&](const char* type, const Bytes& data) {
    const std::size_t start = bytes.size();
    bytes.resize(start + 12 + data.size());
    putBig32(bytes, start, static_cast<std::uint32_t>(data.size()));
    std::copy(type, type + 4, bytes.begin() + static_cast<std::ptrdiff_t>(start) + 4);
    std::copy(data.begin(), data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(start) + 8);
    const auto crc = ::crc32(0, bytes.data() + start + 4, static_cast<uInt>(4 + data.size()));
    putBig32(bytes, start + 8 + data.size(), static_cast<std::uint32_t>(crc));
  };
  Bytes header(13);
  putBig32(header, 0, width);
  putBig32(header, 4, height);
  header[8] = depth;
  header[9] = colourType;
  chunk("IHDR", header);
  chunk("IDAT", Bytes{1, 2, 3, 4});
  chunk("IEND", {});
  return bytes;
}

std::string describe(const PictureHeader& h) {
  return std::string(kaven::extensionOf(h.format)) + " " + std::to_string(h.width) + "x" +
         std::to_string(h.height) + " " + std::to_string(h.bitsPerSample) + " bits" +
         (h.grey ? " grey" : "") + (h.alpha ? " alpha" : "") + " orientation " +
         std::to_string(h.orientation);
}

PictureHeader headerOf(const Picture& p) {
  return PictureHeader{p.format,
                       p.width(),
                       p.height(),
                       p.bitsPerSample,
                       p.grey,
                       !p.alpha.empty(),
                       p.metadata.orientation};
}

// Every picture the tests hold, of every format: a probe says what loading
// finds, and refuses a file only with the reason loading gives.
TEST(ProbeTest, TheHeaderSaysWhatLoadingFinds) {
  int loaded = 0;
  int refusedAlike = 0;
  for (const std::string folder : {"image", "image/png", "image/jpeg", "image/tiff", "bmpsuite/g",
                                   "bmpsuite/q", "bmpsuite/b"}) {
    for (const auto& entry : std::filesystem::directory_iterator(dataPath(folder))) {
      const std::string extension = entry.path().extension().string();
      if (extension != ".bmp" && extension != ".png" && extension != ".jpg" &&
          extension != ".tif") {
        continue;
      }
      const std::string path = entry.path().string();
      SCOPED_TRACE(path);
      Picture picture;
      std::string loadReason;
      const bool loads = kaven::loadPicture(path, picture, loadReason);
      PictureHeader header;
      std::string probeReason;
      const bool probed = kaven::probePicture(path, header, probeReason);
      if (loads) {
        ASSERT_TRUE(probed) << probeReason;
        EXPECT_EQ(describe(header), describe(headerOf(picture)));
        ++loaded;
      } else if (!probed) {
        EXPECT_EQ(probeReason, loadReason);
        ++refusedAlike;
      }
      // Otherwise the header holds and the pixel data does not, which only
      // decoding finds.
    }
  }
  // The fixtures hold pictures of every kind and refusals of headers.
  EXPECT_GE(loaded, 40);
  EXPECT_GE(refusedAlike, 10);
}

TEST(ProbeTest, RefusalsOfTheHeaderAndPixelsThatOnlyDecodingFinds) {
  TempDir dir;
  // A JPEG cut a few bytes into its scan: every header segment is whole.
  const Bytes jpeg = readBytes(dataPath("image/jpeg/baseline-420.jpg"));
  const Bytes startOfScan = {0xFF, 0xDA};
  const auto scan = std::search(jpeg.begin(), jpeg.end(), startOfScan.begin(), startOfScan.end());
  ASSERT_NE(scan, jpeg.end());
  const Bytes cut(jpeg.begin(), scan + 20);
  const struct {
    const char* why;
    Bytes bytes;
    bool probed;
    std::string header;  // what the probe gives when it passes
  } cases[] = {
      {"nothing", {}, false, ""},
      {"text", Bytes{'a', 'b', 'c'}, false, ""},
      {"a bitmap header cut short", Bytes{'B', 'M', 0, 0, 0, 0}, false, ""},
      {"4-bit grey PNG", pngWithoutPixels(8, 3, 4, 0), false, ""},
      {"PNG over the pixel limit", pngWithoutPixels(16384, 16384, 8, 2), false, ""},
      // Claims 16,383 x 16,383 of 16-bit RGBA (2 GB of planes) and holds no
      // pixel: the probe allocates none of it.
      {"PNG without image data", pngWithoutPixels(16383, 16383, 16, 6), true,
       ".png 16383x16383 16 bits alpha orientation 0"},
      {"grey and alpha", pngWithoutPixels(5, 9, 8, 4), true,
       ".png 5x9 8 bits grey alpha orientation 0"},
      {"JPEG cut inside its scan", cut, true, ".jpg 33x21 8 bits orientation 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    writeFile(dir.file("p"), c.bytes);
    Picture picture;
    std::string loadReason;
    EXPECT_FALSE(kaven::loadPicture(dir.file("p"), picture, loadReason));
    PictureHeader header;
    std::string probeReason;
    ASSERT_EQ(kaven::probePicture(dir.file("p"), header, probeReason), c.probed) << probeReason;
    if (c.probed) {
      EXPECT_EQ(describe(header), c.header);
    } else {
      EXPECT_EQ(probeReason, loadReason);
    }
  }
  std::string reason;
  PictureHeader header;
  EXPECT_FALSE(kaven::probePicture(dir.file("missing.png"), header, reason));
  EXPECT_EQ(reason, "cannot open the file: No such file or directory");
  EXPECT_FALSE(kaven::probePicture(dir.path().string(), header, reason));
  EXPECT_EQ(reason, "not a regular file");
}

}  // namespace
