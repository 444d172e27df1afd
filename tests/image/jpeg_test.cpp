#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "exif_tags.h"
#include "image/detail/codecs.h"
#include "image/detail/jpeg.h"
#include "image/detail/metadata.h"
#include "image/picture.h"
#include "image_test_support.h"
#include "netpbm.h"
#include "support/console.h"
#include "support/process.h"
#include "support/programs.h"

namespace {

using kaven::BytePlane;
using kaven::Picture;
using kaven::PictureFormat;
using kaven::Resolution;
using namespace kaven::test;

Bytes fixture(const std::string& name) {
  return readBytes(dataPath("image/jpeg/" + name));
}

std::optional<Pam> referencePixels(const std::string& name) {
  return readPpm(fixture(name));
}

// The number of samples that differ between a plane (row 0 the bottom) and a
// PPM (row 0 the top), by more than tolerance.
std::size_t samplesApart(const BytePlane& plane, const Pam& ppm, int tolerance = 0) {
  if (plane.width() != ppm.width || plane.height() != ppm.height) {
    return SIZE_MAX;
  }
  std::size_t apart = 0;
  for (std::uint32_t y = 0; y < ppm.height; ++y) {
    const auto row = plane.row(ppm.height - 1 - y);
    for (std::size_t i = 0; i < row.size(); ++i) {
      const int want = ppm.samples[std::size_t{y} * row.size() + i];
      apart += std::abs(row[i] - want) > tolerance ? 1 : 0;
    }
  }
  return apart;
}

struct Decoded {
  bool ok = false;
  Picture picture;
  std::string reason;
};

Decoded decode(const Bytes& bytes, std::uint64_t maxPixels = kaven::maxCodedPixels) {
  Decoded d;
  d.picture.bitsPerSample = 16;  // shows whether a refusal left the picture alone
  d.ok = kaven::detail::decodeJpeg(bytes, d.picture, d.reason, maxPixels);
  return d;
}

// Where each segment of a JPEG stream begins (its FF), up to and including
// the first scan's header, read from the lengths the segments give.
struct Segment {
  std::uint8_t marker = 0;
  std::size_t at = 0;      // the FF
  std::size_t length = 0;  // the length field: the payload and the field itself
};

std::vector<Segment> segmentsOf(const Bytes& bytes) {
  std::vector<Segment> segments;
  std::size_t at = 2;  // after SOI
  while (at + 4 <= bytes.size() && bytes[at] == 0xFF) {
    const Segment s{bytes[at + 1], at, std::size_t{bytes[at + 2]} << 8 | bytes[at + 3]};
    segments.push_back(s);
    if (s.marker == 0xDA) {
      break;
    }
    at += 2 + s.length;
  }
  return segments;
}

Segment segment(const Bytes& bytes, std::uint8_t marker) {
  for (const Segment& s : segmentsOf(bytes)) {
    if (s.marker == marker) {
      return s;
    }
  }
  ADD_FAILURE() << "no segment FF " << std::hex << int{marker};
  return {};
}

// The first segment that is a start of frame, whichever process it names.
Segment startOfFrame(const Bytes& bytes) {
  for (const Segment& s : segmentsOf(bytes)) {
    if (s.marker >= 0xC0 && s.marker <= 0xCF && s.marker != 0xC4 && s.marker != 0xC8 &&
        s.marker != 0xCC) {
      return s;
    }
  }
  ADD_FAILURE() << "no start of frame";
  return {};
}

void setLength(Bytes& bytes, const Segment& s, std::size_t length) {
  bytes[s.at + 2] = static_cast<std::uint8_t>(length >> 8);
  bytes[s.at + 3] = static_cast<std::uint8_t>(length);
}

void put16BigEndian(Bytes& bytes, std::size_t at, std::uint32_t value) {
  bytes[at] = static_cast<std::uint8_t>(value >> 8);
  bytes[at + 1] = static_cast<std::uint8_t>(value);
}

// A picture's planes filled with smooth ramps that differ in every
// direction, so that a JPEG keeps them closely and a flip or mirror shows.
BytePlane ramps(std::uint32_t width, std::uint32_t height, bool grey) {
  BytePlane plane = std::move(*kaven::newBytePlane(width, height));
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const int r = 30 + 9 * static_cast<int>(x) + 5 * static_cast<int>(y);
      const int g = 220 - 6 * static_cast<int>(x) - 3 * static_cast<int>(y);
      const int b = 60 + 8 * static_cast<int>(y);
      plane(x, y, 0) = static_cast<std::uint8_t>(r);
      plane(x, y, 1) = static_cast<std::uint8_t>(grey ? r : g);
      plane(x, y, 2) = static_cast<std::uint8_t>(grey ? r : b);
    }
  }
  return plane;
}

Picture likeOf(std::uint32_t width, std::uint32_t height, bool grey) {
  Picture like;
  like.format = PictureFormat::png;
  like.grey = grey;
  like.bytes = std::move(*kaven::newBytePlane(width, height));
  return like;
}

Bytes encode(const Picture& like, const BytePlane& pixels, int quality = 95) {
  Bytes file;
  std::string reason;
  EXPECT_TRUE(kaven::detail::encodeJpeg(like, {.bytes = &pixels}, quality, file, reason)) << reason;
  return file;
}

int largestDifference(const BytePlane& a, const BytePlane& b) {
  int largest = 0;
  for (std::size_t i = 0; i < a.values().size(); ++i) {
    largest = std::max(largest, std::abs(a.values()[i] - b.values()[i]));
  }
  return largest;
}

// Every file of the table loads through loadPicture with the depth, colour
// and metadata the program that wrote it gave it, and the pixels that an
// independent decoder reads from it, exactly (both use the same DCT).
// The rows the encoder says it has read are never read again: wiping each as
// soon as it is told leaves the file as it was, grey or colour. The last
// call covers every row.
TEST(JpegTest, RowsToldAsReadAreNotReadAgain) {
  for (const bool grey : {false, true}) {
    SCOPED_TRACE(grey ? "grey" : "colour");
    const BytePlane pixels = ramps(70, 203, grey);
    BytePlane wiped = ramps(70, 203, grey);
    std::vector<std::uint32_t> told;
    Bytes file;
    kaven::detail::VectorSink sink(file);
    std::string reason;
    ASSERT_TRUE(kaven::detail::encodeJpeg(
        likeOf(70, 203, grey), {.bytes = &wiped}, 95, sink, reason,
        [&](std::uint32_t row) {
          told.push_back(row);
          const auto values = wiped.values();
          std::fill(values.begin() + row * 70 * 3, values.end(), std::uint8_t{0});
        }))
        << reason;
    EXPECT_TRUE(file == encode(likeOf(70, 203, grey), pixels));
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back(), 0u);
    EXPECT_TRUE(std::is_sorted(told.rbegin(), told.rend()));
  }
}

TEST(JpegTest, FixturesLoadAsAnIndependentDecoderReadsThem) {
  const std::optional<Resolution> none;
  const Resolution perCentimetre{Resolution::Unit::centimetre, 28, 28};
  const struct {
    const char* file;
    bool grey;
    std::optional<Resolution> resolution;
    std::uint16_t orientation;
    bool exif;
  } cases[] = {
      {"chelsea-7x5", false, perCentimetre, 0, false},
      {"baseline-420", false, perCentimetre, 0, false},
      {"progressive", false, none, 0, false},  // a 1:1 aspect ratio is no resolution
      {"grey", true, none, 1, true},
      {"rgb", false, none, 0, false},
      {"arithmetic", false, perCentimetre, 0, false},
      {"metadata", false, Resolution{Resolution::Unit::inch, 300, 300}, 6, true},
      {"two-scans", true, perCentimetre, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Picture picture;
    std::string reason;
    ASSERT_TRUE(
        kaven::loadPicture(dataPath(std::string("image/jpeg/") + c.file + ".jpg"), picture, reason))
        << reason;
    const std::optional<Pam> reference = referencePixels(std::string(c.file) + ".ppm");
    ASSERT_TRUE(reference);
    EXPECT_EQ(picture.format, PictureFormat::jpeg);
    EXPECT_EQ(picture.bitsPerSample, 8u);
    EXPECT_EQ(picture.grey, c.grey);
    EXPECT_TRUE(picture.words.empty());
    EXPECT_TRUE(picture.alpha.empty());
    EXPECT_EQ(samplesApart(picture.bytes, *reference), 0u);
    EXPECT_EQ(picture.metadata.resolution.has_value(), c.resolution.has_value());
    if (picture.metadata.resolution && c.resolution) {
      EXPECT_EQ(picture.metadata.resolution->unit, c.resolution->unit);
      EXPECT_EQ(picture.metadata.resolution->x, c.resolution->x);
      EXPECT_EQ(picture.metadata.resolution->y, c.resolution->y);
    }
    EXPECT_EQ(picture.metadata.orientation, c.orientation);
    EXPECT_EQ(!picture.metadata.exif.empty(), c.exif);
  }
}

// The profile and the EXIF block are the bytes that ExifTool extracts.
TEST(JpegTest, TheProfileAndExifBlockAreReadWhole) {
  const Decoded d = decode(fixture("metadata.jpg"));
  ASSERT_TRUE(d.ok) << d.reason;
  EXPECT_EQ(d.picture.metadata.iccProfile, fixture("metadata.icc"));
  EXPECT_EQ(d.picture.metadata.exif, fixture("metadata.exif"));
  const Decoded plain = decode(fixture("baseline-420.jpg"));
  ASSERT_TRUE(plain.ok) << plain.reason;
  EXPECT_TRUE(plain.picture.metadata.iccProfile.empty());
  EXPECT_TRUE(plain.picture.metadata.exif.empty());
}

// Arithmetic coding changes how the same coefficients are stored, not the picture.
TEST(JpegTest, ArithmeticCodingGivesTheSamePictureAsHuffmanCoding) {
  const Decoded huffman = decode(fixture("baseline-420.jpg"));
  const Decoded arithmetic = decode(fixture("arithmetic.jpg"));
  ASSERT_TRUE(huffman.ok && arithmetic.ok);
  EXPECT_EQ(largestDifference(huffman.picture.bytes, arithmetic.picture.bytes), 0);
}

// Everything else is refused with one line saying what; the picture given
// is left as it was.
TEST(JpegTest, RefusalsSayWhy) {
  const Bytes baseline = fixture("baseline-420.jpg");
  const Segment sof = startOfFrame(baseline);
  const auto withByte = [&](std::size_t at, std::uint8_t value) {
    Bytes b = baseline;
    b[at] = value;
    return b;
  };
  // Two components: the third dropped from the frame and from the scan.
  Bytes twoComponents = baseline;
  {
    const Segment sos = segment(twoComponents, 0xDA);
    twoComponents.erase(twoComponents.begin() + static_cast<std::ptrdiff_t>(sos.at + 5 + 4),
                        twoComponents.begin() + static_cast<std::ptrdiff_t>(sos.at + 5 + 6));
    twoComponents[sos.at + 4] = 2;
    setLength(twoComponents, sos, sos.length - 2);
    twoComponents.erase(twoComponents.begin() + static_cast<std::ptrdiff_t>(sof.at + 10 + 6),
                        twoComponents.begin() + static_cast<std::ptrdiff_t>(sof.at + 10 + 9));
    twoComponents[sof.at + 9] = 2;
    setLength(twoComponents, sof, sof.length - 3);
  }
  Bytes unknownTransform = fixture("rgb.jpg");
  {
    const Segment adobe = segment(unknownTransform, 0xEE);
    unknownTransform[adobe.at + 2 + adobe.length - 1] = 7;  // the transform: the last byte
  }
  const struct {
    const char* why;
    Bytes bytes;
    std::string reason;
  } cases[] = {
      {"CMYK", fixture("cmyk.jpg"), "a CMYK JPEG; only grey and colour JPEGs are read"},
      {"YCCK", fixture("ycck.jpg"), "a YCCK (CMYK) JPEG; only grey and colour JPEGs are read"},
      {"two components", twoComponents,
       "a JPEG of 2 colour components; only grey and colour JPEGs are read"},
      {"12-bit samples", withByte(sof.at + 4, 12), "a 12-bit JPEG; only 8-bit JPEGs are read"},
      {"lossless (SOF3)", withByte(sof.at + 1, 0xC3),
       "a lossless JPEG; only baseline and progressive JPEGs are read"},
      {"hierarchical (SOF5)", withByte(sof.at + 1, 0xC5),
       "a hierarchical JPEG; only baseline and progressive JPEGs are read"},
      {"cut in the scan data", fixture("truncated.jpg"),
       "truncated JPEG file: Premature end of JPEG file"},
      {"cut in the headers", Bytes(baseline.begin(), baseline.begin() + 100),
       "truncated JPEG file: Premature end of JPEG file"},
      {"cut before its last two bytes", Bytes(baseline.begin(), baseline.end() - 2),
       "truncated JPEG file: Premature end of JPEG file"},
      {"a corrupt entropy code", fixture("corrupt.jpg"), "corrupt JPEG file: bad Huffman code"},
      {"an end of image inside the scan data",
       [&] {
         Bytes b = baseline;
         b[460] = 0xFF;
         b[461] = 0xD9;
         return b;
       }(),
       "corrupt JPEG file: premature end of data segment"},
      {"an unknown Adobe transform", unknownTransform,
       "corrupt JPEG file: Unknown Adobe color transform code 7"},
      {"65,535 pixels wide",
       [&] {
         Bytes b = baseline;
         put16BigEndian(b, sof.at + 7, 65535);
         return b;
       }(),
       "65535 x 21 pixels; a JPEG has at most 65,500 pixels each way"},
      {"no JPEG at all", Bytes{'G', 'I', 'F', '8', '9', 'a'},
       "corrupt JPEG file: Not a JPEG file: starts with 0x47 0x49"},
      {"empty", Bytes{}, "corrupt JPEG file: Empty input file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const Decoded d = decode(c.bytes);
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.reason, c.reason);
    EXPECT_EQ(d.picture.bitsPerSample, 16u);
    EXPECT_TRUE(d.picture.bytes.empty());
  }
}

// A profile whose segments are numbered wrongly spoils the profile, not the
// picture: it is read without the profile, which is said to be left out,
// unless the parts can still be put together (in another order, or one of
// them written twice over).
TEST(JpegTest, ProfileSegmentsNumberedWronglyLeaveOnlyTheProfileOut) {
  Picture like = likeOf(9, 9, false);
  like.metadata.iccProfile.resize(3 * 65519 - 100);  // three segments
  for (std::size_t i = 0; i < like.metadata.iccProfile.size(); ++i) {
    like.metadata.iccProfile[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  }
  const BytePlane pixels = ramps(9, 9, false);
  const Bytes written = encode(like, pixels);
  std::vector<Segment> icc;
  for (const Segment& s : segmentsOf(written)) {
    if (s.marker == 0xE2) {
      icc.push_back(s);
    }
  }
  ASSERT_EQ(icc.size(), 3u);
  const auto bytesOf = [&](const Segment& s) {
    return Bytes(written.begin() + static_cast<std::ptrdiff_t>(s.at),
                 written.begin() + static_cast<std::ptrdiff_t>(s.at + 2 + s.length));
  };
  // The file with its three ICC segments replaced by these, in this order.
  const auto withSegments = [&](const std::vector<Bytes>& segments) {
    Bytes b(written.begin(), written.begin() + static_cast<std::ptrdiff_t>(icc.front().at));
    for (const Bytes& s : segments) {
      b.insert(b.end(), s.begin(), s.end());
    }
    b.insert(b.end(),
             written.begin() + static_cast<std::ptrdiff_t>(icc.back().at + 2 + icc.back().length),
             written.end());
    return b;
  };
  const Bytes one = bytesOf(icc[0]);
  const Bytes two = bytesOf(icc[1]);
  const Bytes three = bytesOf(icc[2]);
  Bytes numberedZero = two;
  numberedZero[4 + 12] = 0;  // segments count from 1
  Bytes otherOne = one;
  otherOne[one.size() - 1] ^= 0xFF;  // a second part 1 that differs from the first
  Bytes countOfTwo = three;
  countOfTwo[4 + 13] = 2;  // says the profile has two parts
  const struct {
    const char* why;
    std::vector<Bytes> segments;
    bool kept;
  } cases[] = {
      {"in order", {one, two, three}, true},
      {"out of order", {three, one, two}, true},
      {"a part written twice", {one, two, two, three}, true},
      {"a part missing", {one, three}, false},
      {"a part numbered 0", {one, numberedZero, three}, false},
      {"two different parts 1", {one, otherOne, two, three}, false},
      {"counts that disagree", {one, two, countOfTwo}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const Decoded d = decode(withSegments(c.segments));
    ASSERT_TRUE(d.ok) << d.reason;
    EXPECT_LE(largestDifference(d.picture.bytes, pixels), 8);
    if (c.kept) {
      EXPECT_EQ(d.picture.metadata.iccProfile, like.metadata.iccProfile);
      EXPECT_TRUE(d.picture.metadata.dropped.empty());
    } else {
      EXPECT_TRUE(d.picture.metadata.iccProfile.empty());
      ASSERT_EQ(d.picture.metadata.dropped.size(), 1u);
      EXPECT_TRUE(d.picture.metadata.dropped[0].starts_with(
          "ICC profile left out: its segments are numbered wrongly"))
          << d.picture.metadata.dropped[0];
    }
  }
}

// Warnings about fields that change no pixel are not refusals.
TEST(JpegTest, HarmlessWarningsLoadThePicture) {
  Bytes futureJfif = fixture("chelsea-7x5.jpg");
  futureJfif[segment(futureJfif, 0xE0).at + 9] = 2;  // JFIF major version 2
  Bytes oddScanFields = fixture("chelsea-7x5.jpg");
  {
    const Segment sos = segment(oddScanFields, 0xDA);
    oddScanFields[sos.at + 2 + sos.length - 2] = 0;  // Se: 0 instead of 63
  }
  const std::optional<Pam> reference = referencePixels("chelsea-7x5.ppm");
  ASSERT_TRUE(reference);
  for (const Bytes* bytes : {&futureJfif, &oddScanFields}) {
    const Decoded d = decode(*bytes);
    ASSERT_TRUE(d.ok) << d.reason;
    EXPECT_EQ(samplesApart(d.picture.bytes, *reference), 0u);
  }
}

// The library never prints: neither its warnings about damaged data nor its
// errors reach the console, whatever the outcome.
TEST(JpegTest, TheLibraryKeepsQuiet) {
  Bytes noFrame = fixture("baseline-420.jpg");
  noFrame.resize(segment(noFrame, 0xDA).at);
  noFrame.push_back(0xFF);
  noFrame.push_back(0xD9);
  ConsoleCapture console;
  ASSERT_TRUE(console.ok());  // a capture that failed would see nothing whatever is printed
  for (const char* name : {"truncated.jpg", "corrupt.jpg", "cmyk.jpg", "progressive.jpg"}) {
    const Decoded d = decode(fixture(name));
    (void)d;
  }
  EXPECT_FALSE(decode(noFrame).ok);
  Bytes file;
  std::string reason;
  const BytePlane pixels = ramps(9, 9, false);
  EXPECT_TRUE(kaven::detail::encodeJpeg(likeOf(9, 9, false), {.bytes = &pixels}, 95, file, reason));
  EXPECT_EQ(console.finish(), "");
}

// A picture over the limit is refused from its header alone: this one's
// scan data is missing entirely, and a decoder that went on would call the
// file truncated instead.
TEST(JpegTest, PicturesOverTheLimitAreRefusedFromTheHeader) {
  Bytes huge = fixture("baseline-420.jpg");
  const Segment sof = startOfFrame(huge);
  put16BigEndian(huge, sof.at + 5, 20000);
  put16BigEndian(huge, sof.at + 7, 20000);
  const Segment sos = segment(huge, 0xDA);
  huge.resize(sos.at + 2 + sos.length);
  const Decoded d = decode(huge);
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(d.reason,
            "20000 x 20000 pixels; at most 268,402,689 pixels (16,383 x 16,383) are read");

  const Bytes small = fixture("chelsea-7x5.jpg");
  const struct {
    std::uint64_t maxPixels;
    std::string reason;  // empty: loads
  } cases[] = {
      {35, ""},
      {34, "7 x 5 pixels; at most 34 pixels are read"},
      {25, "7 x 5 pixels; at most 25 pixels (5 x 5) are read"},
      {0, "7 x 5 pixels; at most 0 pixels (0 x 0) are read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maxPixels);
    const Decoded limited = decode(small, c.maxPixels);
    EXPECT_EQ(limited.ok, c.reason.empty());
    EXPECT_EQ(limited.reason, c.reason);
  }
  EXPECT_EQ(decode(huge, 1 << 20).reason,
            "20000 x 20000 pixels; at most 1,048,576 pixels (1,024 x 1,024) are read");
}

// The library's memory cap leaves room for the pictures the pixel limit lets
// through. A progressive picture's coefficients are all held at once: here
// 4096 x 4096 pixels' worth, 100 MB, more than the cap's fixed part. When
// they fit, the decoder goes on to the scans, which are far too short for
// such a picture; had they not, the reason would be the memory.
TEST(JpegTest, TheLibraryMemoryCapFitsPicturesAtTheLimit) {
  Bytes large = fixture("progressive.jpg");
  const Segment sof = startOfFrame(large);
  put16BigEndian(large, sof.at + 5, 4096);
  put16BigEndian(large, sof.at + 7, 4096);
  const Decoded d = decode(large, 4096 * 4096);
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(d.reason, "corrupt JPEG file: premature end of data segment");
}

// A progressive file may repeat a scan that adds nothing, as often as it
// likes; each costs a pass over the picture, so there is a cap.
TEST(JpegTest, ScansAreCappedAtTheLimit) {
  const Bytes twoScans = fixture("two-scans.jpg");
  // Its second scan, all AC coefficients at full precision, may be repeated
  // without contradicting the first.
  std::size_t secondScan = twoScans.size();
  for (std::size_t i = twoScans.size() - 2; i-- > 0;) {
    if (twoScans[i] == 0xFF && twoScans[i + 1] == 0xDA) {
      secondScan = i;
      break;
    }
  }
  ASSERT_LT(secondScan, twoScans.size());
  const std::size_t end = twoScans.size() - 2;  // the end-of-image marker
  const auto withScans = [&](int scans) {
    Bytes b(twoScans.begin(), twoScans.begin() + static_cast<std::ptrdiff_t>(end));
    for (int i = 2; i < scans; ++i) {
      b.insert(b.end(), twoScans.begin() + static_cast<std::ptrdiff_t>(secondScan),
               twoScans.begin() + static_cast<std::ptrdiff_t>(end));
    }
    b.insert(b.end(), {0xFF, 0xD9});
    return b;
  };
  const std::optional<Pam> reference = referencePixels("two-scans.ppm");
  ASSERT_TRUE(reference);
  const Decoded atLimit = decode(withScans(kaven::detail::maxJpegScans));
  ASSERT_TRUE(atLimit.ok) << atLimit.reason;
  EXPECT_EQ(samplesApart(atLimit.picture.bytes, *reference), 0u);
  const Decoded over = decode(withScans(kaven::detail::maxJpegScans + 1));
  EXPECT_FALSE(over.ok);
  EXPECT_EQ(over.reason, "a JPEG of more than 500 scans; at most 500 scans are read");
}

// What the encoder writes, read from the file's own segments: baseline,
// 4:4:4, the caller's quality, Huffman tables made for the picture.
TEST(JpegTest, OutputsAreBaselineFourFourFourWithOptimisedTables) {
  const BytePlane pixels = ramps(17, 9, false);
  for (const bool grey : {false, true}) {
    SCOPED_TRACE(grey ? "grey" : "colour");
    const Bytes file = encode(likeOf(17, 9, grey), ramps(17, 9, grey));
    const Segment sof = startOfFrame(file);
    EXPECT_EQ(sof.marker, 0xC0);  // baseline
    const unsigned components = file[sof.at + 9];
    ASSERT_EQ(components, grey ? 1u : 3u);
    for (unsigned c = 0; c < components; ++c) {
      EXPECT_EQ(file[sof.at + 10 + 3 * c + 1], 0x11) << "component " << c;
    }
    // The standard DC luminance table has codes of lengths 2 (1), 3 (5), 4 to 9
    // (1 each); tables optimised for this picture do not.
    const Segment dht = segment(file, 0xC4);
    const Bytes standardCounts = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_FALSE(std::equal(standardCounts.begin(), standardCounts.end(),
                            file.begin() + static_cast<std::ptrdiff_t>(dht.at + 5)));
  }
  // The first luminance quantiser: 16 in the standard table at quality 50,
  // scaled to 1 at 100, and held to 255 (baseline) at 1.
  const struct {
    int quality;
    int firstQuantiser;
  } qualities[] = {{1, 255}, {50, 16}, {95, 2}, {100, 1}};
  for (const auto& q : qualities) {
    SCOPED_TRACE(q.quality);
    const Bytes file = encode(likeOf(17, 9, false), pixels, q.quality);
    const Segment dqt = segment(file, 0xDB);
    EXPECT_EQ(file[dqt.at + 4], 0);  // 8-bit entries, table 0
    EXPECT_EQ(file[dqt.at + 5], q.firstQuantiser);
  }
}

// Encoded and decoded again, pictures keep their size, orientation of rows
// and colour kind, and their pixels closely. The sizes straddle the 8-pixel
// blocks both ways.
TEST(JpegTest, RoundTripsKeepThePicture) {
  for (const std::uint32_t width : {1u, 7u, 8u, 9u, 17u}) {
    for (const std::uint32_t height : {1u, 8u, 9u, 17u}) {
      for (const bool grey : {false, true}) {
        SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height) +
                     (grey ? " grey" : " colour"));
        const BytePlane pixels = ramps(width, height, grey);
        const Decoded d = decode(encode(likeOf(width, height, grey), pixels));
        ASSERT_TRUE(d.ok) << d.reason;
        EXPECT_EQ(d.picture.grey, grey);
        ASSERT_EQ(d.picture.width(), width);
        ASSERT_EQ(d.picture.height(), height);
        EXPECT_LE(largestDifference(d.picture.bytes, pixels), 4);
      }
    }
  }
}

// A grey output is channel 0 of the planes; alpha is dropped; the pixels are
// what the caller gives, not the picture's own planes.
TEST(JpegTest, GreyOutputsTakeTheFirstChannelAndAlphaIsDropped) {
  Picture like = likeOf(9, 8, true);
  BytePlane pixels = ramps(9, 8, false);  // unequal channels: only the first may be written
  const Decoded grey = decode(encode(like, pixels));
  ASSERT_TRUE(grey.ok) << grey.reason;
  EXPECT_TRUE(grey.picture.grey);
  int largest = 0;
  for (std::uint32_t y = 0; y < 8; ++y) {
    for (std::uint32_t x = 0; x < 9; ++x) {
      for (std::size_t c = 0; c < 3; ++c) {
        largest = std::max(largest, std::abs(grey.picture.bytes(x, y, c) - pixels(x, y, 0)));
      }
    }
  }
  EXPECT_LE(largest, 4);

  Picture withAlpha = likeOf(9, 8, false);
  withAlpha.alpha = std::move(*kaven::AlphaPlane::create(9, 8));
  const Decoded colour = decode(encode(withAlpha, pixels));
  ASSERT_TRUE(colour.ok) << colour.reason;
  EXPECT_FALSE(colour.picture.grey);
  EXPECT_TRUE(colour.picture.alpha.empty());
  EXPECT_LE(largestDifference(colour.picture.bytes, pixels), 4);
}

TEST(JpegTest, EncoderRefusalsSayWhy) {
  const Picture like = likeOf(4, 4, false);
  const BytePlane pixels = ramps(4, 4, false);
  const kaven::WordPlane words = std::move(*kaven::newWordPlane(4, 4));
  const BytePlane empty;
  const BytePlane wide = std::move(*kaven::newBytePlane(65501, 1));
  Picture hugeProfile = likeOf(4, 4, false);
  hugeProfile.metadata.iccProfile.assign(255 * 65519 + 1, 7);
  const struct {
    const char* why;
    const Picture& like;
    kaven::OutputPixels pixels;
    int quality;
    std::string reason;
  } cases[] = {
      {"16-bit pixels", like, {.words = &words}, 95, "a JPEG is written from 8-bit samples only"},
      {"no pixels given", like, {}, 95, "a JPEG is written from 8-bit samples only"},
      {"no pixels", like, {.bytes = &empty}, 95, "a picture of no pixels"},
      {"too wide",
       like,
       {.bytes = &wide},
       95,
       "65501 x 1 pixels; a JPEG has at most 65,500 pixels each way"},
      {"quality 0", like, {.bytes = &pixels}, 0, "a quality of 0; the quality is 1 to 100"},
      {"quality 101", like, {.bytes = &pixels}, 101, "a quality of 101; the quality is 1 to 100"},
      {"a profile of 256 segments",
       hugeProfile,
       {.bytes = &pixels},
       95,
       "an ICC profile of 16,707,346 bytes; a JPEG holds at most 16,707,345"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Bytes file = {1, 2, 3};
    std::string reason;
    EXPECT_FALSE(kaven::detail::encodeJpeg(c.like, c.pixels, c.quality, file, reason));
    EXPECT_EQ(reason, c.reason);
    EXPECT_TRUE(file.empty());
  }
}

// Metadata written and read back: the profile in as many segments as it
// needs, the EXIF block as it was, and the density.
TEST(JpegTest, MetadataRoundTrips) {
  const Bytes exif = fixture("metadata.exif");
  Bytes longProfile(150000);
  for (std::size_t i = 0; i < longProfile.size(); ++i) {
    longProfile[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  }
  Bytes longestExif = exif;
  longestExif.resize(65527, 0);  // all a segment holds after "Exif\0\0"
  const auto at = [](Resolution::Unit unit, double x, double y) {
    return std::optional<Resolution>(Resolution{unit, x, y});
  };
  using Unit = Resolution::Unit;
  const struct {
    const char* why;
    Bytes icc;
    Bytes exif;
    std::uint16_t orientation;
    std::optional<Resolution> resolution;
    Bytes exifBack;
    std::uint16_t orientationBack;
    std::optional<Resolution> resolutionBack;
  } cases[] = {
      {"nothing", {}, {}, 0, std::nullopt, {}, 0, std::nullopt},
      {"profile and EXIF", fixture("metadata.icc"), exif, 6, at(Unit::inch, 300, 300), exif, 6,
       at(Unit::inch, 300, 300)},
      {"a profile of three segments", longProfile, {}, 0, std::nullopt, {}, 0, std::nullopt},
      {"the longest EXIF block", {}, longestExif, 6, std::nullopt, longestExif, 6, std::nullopt},
      {"per centimetre",
       {},
       {},
       0,
       at(Unit::centimetre, 28, 40),
       {},
       0,
       at(Unit::centimetre, 28, 40)},
      {"per metre, as per inch",
       {},
       {},
       0,
       at(Unit::metre, 2835, 11811),
       {},
       0,
       at(Unit::inch, 72, 300)},
      {"per inch, rounded", {}, {}, 0, at(Unit::inch, 71.6, 72.4), {}, 0, at(Unit::inch, 72, 72)},
      {"an aspect ratio", {}, {}, 0, at(Unit::none, 2, 1), {}, 0, at(Unit::none, 2, 1)},
      {"square pixels", {}, {}, 0, at(Unit::none, 3, 3), {}, 0, std::nullopt},
      {"too dense for the marker", {}, {}, 0, at(Unit::inch, 70000, 300), {}, 0, std::nullopt},
  };
  const BytePlane pixels = ramps(9, 9, false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Picture like = likeOf(9, 9, false);
    like.metadata.iccProfile = c.icc;
    like.metadata.exif = c.exif;
    like.metadata.orientation = c.orientation;
    like.metadata.resolution = c.resolution;
    const Decoded d = decode(encode(like, pixels));
    ASSERT_TRUE(d.ok) << d.reason;
    EXPECT_EQ(d.picture.metadata.iccProfile, c.icc);
    EXPECT_EQ(d.picture.metadata.exif, c.exifBack);
    EXPECT_EQ(d.picture.metadata.orientation, c.orientationBack);
    ASSERT_EQ(d.picture.metadata.resolution.has_value(), c.resolutionBack.has_value());
    if (c.resolutionBack) {
      EXPECT_EQ(d.picture.metadata.resolution->unit, c.resolutionBack->unit);
      EXPECT_EQ(d.picture.metadata.resolution->x, c.resolutionBack->x);
      EXPECT_EQ(d.picture.metadata.resolution->y, c.resolutionBack->y);
    }
  }
}

// Decoders and encoders on several threads at once share nothing (run under
// ThreadSanitizer, this shows any state kept between calls).
TEST(JpegTest, ThreadsDecodeAndEncodeAtOnce) {
  const Bytes good = fixture("progressive.jpg");
  const Bytes bad = fixture("corrupt.jpg");
  const std::optional<Pam> reference = referencePixels("progressive.ppm");
  ASSERT_TRUE(reference);
  std::vector<int> failures(4, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < failures.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        Picture picture;
        std::string reason;
        if (!kaven::detail::decodeJpeg(good, picture, reason) ||
            samplesApart(picture.bytes, *reference) != 0) {
          ++failures[t];
        }
        Picture ignored;
        if (kaven::detail::decodeJpeg(bad, ignored, reason) ||
            reason != "corrupt JPEG file: bad Huffman code") {
          ++failures[t];
        }
        Bytes file;
        if (!kaven::detail::encodeJpeg(picture, {.bytes = &picture.bytes}, 90, file, reason)) {
          ++failures[t];
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

// An EXIF block is written again where it must change to fit: with the
// picture's orientation, and without tags it need not hold if it is longer
// than a segment; one that still does not fit leaves its orientation alone.
TEST(JpegTest, AnExifBlockIsMadeToFitItsSegment) {
  const Tags camera = exifTags(fixture("metadata.exif"));
  ASSERT_EQ(camera.at("Exif.Image.Orientation"), "6");
  Tags withOrientation3 = camera;
  withOrientation3["Exif.Image.Orientation"] = "3";
  Bytes padded = fixture("metadata.exif");
  padded.resize(65528, 0);  // one byte more than a segment holds
  // Tags of unknown meaning, each too short for Exiv2 to give up to fit a
  // segment, and together too long.
  Tags many = {{"Exif.Image.Make", "Canon"}, {"Exif.Image.Orientation", "6"}};
  for (int i = 0; i < 20; ++i) {
    many["Exif.Image.0xc0" + std::to_string(10 + i)] = std::string(4000, 'x');
  }
  const Bytes crowded = exifBlock(many);
  ASSERT_GT(crowded.size(), 65527u);
  const struct {
    const char* why;
    Bytes exif;
    std::uint16_t orientation;
    Tags back;
    bool leftOut;  // what metadataLeftOut says of it
  } cases[] = {
      {"an orientation from a TIFF tag", {}, 8, {{"Exif.Image.Orientation", "8"}}, false},
      {"another orientation than the block's", fixture("metadata.exif"), 3, withOrientation3,
       false},
      {"a block too long only by its padding", padded, 3, withOrientation3, false},
      {"a block too long", crowded, 3, {{"Exif.Image.Orientation", "3"}}, true},
      {"a block too long, no orientation", crowded, 0, {}, true},
  };
  const BytePlane pixels = ramps(9, 9, false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Picture like = likeOf(9, 9, false);
    like.metadata.exif = c.exif;
    like.metadata.orientation = c.orientation;
    const Decoded d = decode(encode(like, pixels));
    ASSERT_TRUE(d.ok) << d.reason;
    EXPECT_EQ(exifTags(d.picture.metadata.exif), c.back);
    EXPECT_EQ(d.picture.metadata.orientation, c.orientation);
    const std::vector<std::string> leftOut = kaven::metadataLeftOut(like, PictureFormat::jpeg);
    ASSERT_EQ(leftOut.size(), c.leftOut ? 1u : 0u);
    if (c.leftOut) {
      EXPECT_TRUE(leftOut[0].starts_with("EXIF left out: ")) << leftOut[0];
    }
  }
}

// Written through savePicture, outputs open in ImageMagick, which reads the
// same pixels as kaven's decoder, close to those written, with the
// structure, quality and metadata they were written with.
TEST(JpegTest, OutputsOpenInAnIndependentReader) {
  const std::optional<std::string> convert = onPath("convert");
  const std::optional<std::string> identify = onPath("identify");
  if (!convert || !identify) {
    GTEST_SKIP() << "ImageMagick's convert and identify are not on PATH";
  }
  TempDir dir;
  const struct {
    const char* name;
    bool grey;
    int quality;
    std::string properties;
  } cases[] = {
      {"colour", false, 95, "1x1,1x1,1x1 sRGB 95 6 300 300 PixelsPerInch"},
      {"grey", true, 80, "1x1 Gray 80 6 300 300 PixelsPerInch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Picture like = likeOf(17, 9, c.grey);
    like.metadata.iccProfile = fixture("metadata.icc");
    like.metadata.orientation = 6;
    like.metadata.resolution = Resolution{Resolution::Unit::inch, 300, 300};
    const BytePlane pixels = ramps(17, 9, c.grey);
    const std::string name = std::string(c.name) + ".jpg";
    std::ostringstream errors;
    ASSERT_TRUE(kaven::savePicture(dir.file(name), like, {.bytes = &pixels},
                                   {.format = PictureFormat::jpeg, .quality = c.quality}, errors));

    const ProcessResult ppm = runProcess(
        *convert, {name, "-depth", "8", "ppm:" + std::string(c.name) + ".ppm"}, dir.path());
    ASSERT_EQ(ppm.exitStatus, 0) << ppm.err;
    const std::optional<Pam> theirs = readPpm(readBytes(dir.file(std::string(c.name) + ".ppm")));
    ASSERT_TRUE(theirs);
    const Decoded ours = decode(readBytes(dir.file(name)));
    ASSERT_TRUE(ours.ok) << ours.reason;
    EXPECT_EQ(samplesApart(ours.picture.bytes, *theirs), 0u);
    EXPECT_EQ(samplesApart(pixels, *theirs, 4), 0u);

    const ProcessResult shown = runProcess(
        *identify,
        {"-format", "%[jpeg:sampling-factor] %[colorspace] %Q %[EXIF:Orientation] %x %y %U", name},
        dir.path());
    ASSERT_EQ(shown.exitStatus, 0) << shown.err;
    EXPECT_EQ(shown.out, c.properties);

    const ProcessResult profile = runProcess(*convert, {name, "profile.icc"}, dir.path());
    ASSERT_EQ(profile.exitStatus, 0) << profile.err;
    EXPECT_EQ(readBytes(dir.file("profile.icc")), fixture("metadata.icc"));
  }
}

}  // namespace
