// Whole runs of the binary over pictures of every format kaven reads, into
// every format it writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "filter/correct.h"
#include "image/detail/orientation.h"
#include "image/exif_tags.h"
#include "image/export.h"
#include "image/image_test_support.h"
#include "image/picture.h"
#include "support/files.h"
#include "support/process.h"

namespace kaven {
namespace {

namespace fs = std::filesystem;

Picture loaded(const fs::path& path) {
  Picture picture;
  std::string reason;
  EXPECT_TRUE(loadPicture(path.string(), picture, reason)) << path << ": " << reason;
  return picture;
}

// The three outputs of a run into a folder of its own, in export order.
std::vector<fs::path> runInto(const test::TempDir& dir, const std::string& input,
                              std::vector<std::string> extra) {
  const fs::path out = dir / ("out-" + fs::path(input).filename().string());
  fs::create_directories(out);
  std::vector<std::string> args = {"-if", input,  "-sf", "s.txt",   "-seed",
                                   "3",   "-spp", "6",   "-outdir", out.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  const auto r = test::runProcess(KAVEN_BINARY, args, dir.path());
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  std::vector<fs::path> names;
  for (const char* method : {"_KAVEN_", "_ACE_", "_RSR_"}) {
    for (const auto& entry : fs::directory_iterator(out)) {
      if (entry.path().filename().string().find(method) != std::string::npos) {
        names.push_back(entry.path());
      }
    }
  }
  EXPECT_EQ(names.size(), 3u);
  return names;
}

template <typename T, std::size_t Channels>
std::vector<T> valuesOf(const Plane<T, Channels>& plane) {
  return {plane.values().begin(), plane.values().end()};
}

class FormatsRunTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string sprays = "12 40\n";
    for (int i = 0; i < 12 * 40 * 2; ++i) {
      sprays += std::to_string(((i * 7919) % 1601) / 1000.0 - 0.8) + " ";
    }
    test::writeFile(dir_ / "s.txt", sprays);
  }
  std::string copy(const std::string& fixture, const std::string& as) {
    fs::copy_file(test::dataPath(fixture), dir_ / as);
    return as;
  }
  test::TempDir dir_;
};

// One picture given as BMP, PNG or TIFF is one set of planes, so it gives
// the same result pixels under one seed, whichever format they are written in.
TEST_F(FormatsRunTest, OnePictureInAnyLosslessFormatGivesTheSameResults) {
  const std::string inputs[] = {copy("image/chelsea-7x5-bmp3.bmp", "a.bmp"),
                                copy("image/png/chelsea-7x5.png", "a.png"),
                                copy("image/tiff/chelsea-7x5.tif", "a.tif")};
  std::vector<std::vector<std::uint8_t>> first;
  for (const std::string& input : inputs) {
    for (const char* format : {"bmp", "png", "tif"}) {
      SCOPED_TRACE(input + " -of " + format);
      const std::vector<fs::path> outputs = runInto(dir_, input, {"-of", format});
      ASSERT_EQ(outputs.size(), 3u);
      for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(outputs[i].extension(), std::string(".") + format);
        const Picture result = loaded(outputs[i]);
        EXPECT_EQ(result.bitsPerSample, 8u);
        if (first.size() < 3) {
          first.push_back(valuesOf(result.bytes));
        } else {
          EXPECT_EQ(valuesOf(result.bytes), first[i]) << outputs[i];
        }
      }
      fs::remove_all(outputs[0].parent_path());
    }
  }
}

// Without -of an output has the input's format, under the input's extension
// for that format, and a 16-bit input gives 16-bit results where the format
// holds them; an 8-bit format gets them quantised with 255 from the doubles.
TEST_F(FormatsRunTest, OutputsHaveTheInputsFormatAndDepthUnlessAskedOtherwise) {
  const std::string input = copy("image/tiff/rgb16-deflate-predictor-mm.tif", "in16.tif");
  const struct {
    std::vector<std::string> extra;
    PictureFormat format;
    unsigned bits;
  } cases[] = {
      {{}, PictureFormat::tiff, 16},
      {{"-of", "png"}, PictureFormat::png, 16},
      {{"-of", "bmp"}, PictureFormat::bmp, 8},
      {{"-of", "jpg", "-quality", "100"}, PictureFormat::jpeg, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(extensionOf(c.format)));
    for (const fs::path& output : runInto(dir_, input, c.extra)) {
      EXPECT_EQ(output.extension(), extensionOf(c.format));
      const Picture result = loaded(output);
      EXPECT_EQ(result.format, c.format);
      EXPECT_EQ(result.bitsPerSample, c.bits);
      EXPECT_EQ(result.width(), 20u);
      EXPECT_EQ(result.height(), 12u);
    }
    fs::remove_all(dir_ / "out-in16.tif");
  }

  // The 8-bit results of a 16-bit run are floor(v x 255) of the doubles, not
  // the 16-bit results cut down.
  const std::vector<fs::path> words = runInto(dir_, input, {});
  std::vector<Picture> wide;
  for (const fs::path& output : words) {
    wide.push_back(loaded(output));
  }
  fs::rename(dir_ / "out-in16.tif", dir_ / "wide");
  const std::vector<fs::path> bytes = runInto(dir_, input, {"-of", "bmp"});
  int differ = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const Picture narrow = loaded(bytes[i]);
    const auto w = wide[i].words.values();
    const auto b = narrow.bytes.values();
    ASSERT_EQ(w.size(), b.size());
    for (std::size_t k = 0; k < w.size(); ++k) {
      // floor(v x 65535) = w, so v lies in [w / 65535, (w + 1) / 65535).
      const double low = std::floor(w[k] / 65535.0 * 255.0);
      const double high = std::floor((w[k] + 1) / 65535.0 * 255.0);
      EXPECT_TRUE(b[k] == low || b[k] == std::min(high, 255.0)) << k;
      differ += b[k] != (w[k] >> 8);
    }
  }
  // Most words round to their top byte; taking it would still be wrong for some.
  EXPECT_GT(differ, 0);
}

// Grey stays grey; alpha is carried to the formats that hold it, unchanged,
// and dropped for the others; the metadata goes where it can.
TEST_F(FormatsRunTest, GreyAlphaAndMetadataAreCarried) {
  const std::string grey = copy("image/tiff/grey8-packbits.tif", "grey.tif");
  for (const char* format : {"tif", "png", "jpg"}) {
    SCOPED_TRACE(format);
    for (const fs::path& output : runInto(dir_, grey, {"-of", format})) {
      EXPECT_TRUE(loaded(output).grey) << output;
    }
    fs::remove_all(dir_ / "out-grey.tif");
  }

  const std::string rgba = copy("image/tiff/rgba8-unassociated-tiles.tif", "rgba.tif");
  const Picture input = loaded(dir_ / rgba);
  ASSERT_FALSE(input.alpha.empty());
  for (const char* format : {"tif", "png", "bmp", "jpg"}) {
    SCOPED_TRACE(format);
    const bool holds = std::string(format) == "tif" || std::string(format) == "png";
    for (const fs::path& output : runInto(dir_, rgba, {"-of", format})) {
      const Picture result = loaded(output);
      EXPECT_EQ(result.alpha.empty(), !holds);
      if (holds) {
        EXPECT_EQ(valuesOf(result.alpha), valuesOf(input.alpha));
      }
    }
    fs::remove_all(dir_ / "out-rgba.tif");
  }

  // 300 pixels per inch, orientation 6 and an ICC profile.
  const std::string tagged = copy("image/tiff/metadata.tif", "tagged.tif");
  const Picture source = loaded(dir_ / tagged);
  ASSERT_FALSE(source.metadata.iccProfile.empty());
  ASSERT_EQ(source.metadata.orientation, 6);
  for (const char* format : {"tif", "png", "jpg"}) {
    SCOPED_TRACE(format);
    for (const fs::path& output : runInto(dir_, tagged, {"-of", format})) {
      const Picture result = loaded(output);
      EXPECT_EQ(result.metadata.iccProfile, source.metadata.iccProfile);
      EXPECT_EQ(result.metadata.orientation, 6);
      ASSERT_TRUE(result.metadata.resolution);
      const Resolution& r = *result.metadata.resolution;
      const double perInch = r.unit == Resolution::Unit::inch         ? r.x
                             : r.unit == Resolution::Unit::centimetre ? r.x * 2.54
                                                                      : r.x * 0.0254;
      EXPECT_NEAR(perInch, 300.0, 0.5);
    }
    fs::remove_all(dir_ / "out-tagged.tif");
  }
}

// A TIFF's associated alpha: the filter works on the straight colours, giving
// the pixels it gives for the same colours with straight alpha (the files
// differ in what metadata a TIFF carries), and a TIFF output stores
// its results scaled by alpha again, never a colour above its alpha.
TEST_F(FormatsRunTest, AssociatedAlphaIsFilteredStraightAndStoredScaledAgain) {
  for (const char* fixture :
       {"image/tiff/rgba8-associated-pillow.tif", "image/tiff/rgba16-associated-planes-mm.tif"}) {
    SCOPED_TRACE(fixture);
    const std::string input = copy(fixture, "associated.tif");
    Picture straight = loaded(dir_ / input);
    ASSERT_TRUE(straight.alphaPremultiplied);
    straight.alphaPremultiplied = false;
    std::ostringstream errors;
    ASSERT_TRUE(savePicture((dir_ / "straight.tif").string(), straight, test::pixelsOf(straight),
                            {PictureFormat::tiff}, errors));
    ASSERT_FALSE(loaded(dir_ / "straight.tif").alphaPremultiplied);
    const std::vector<fs::path> fromAssociated = runInto(dir_, input, {"-of", "png"});
    const std::vector<fs::path> fromStraight = runInto(dir_, "straight.tif", {"-of", "png"});
    ASSERT_EQ(fromAssociated.size(), fromStraight.size());
    for (std::size_t i = 0; i < fromAssociated.size(); ++i) {
      SCOPED_TRACE(fromAssociated[i].filename().string());
      const Picture a = loaded(fromAssociated[i]);
      const Picture b = loaded(fromStraight[i]);
      EXPECT_EQ(valuesOf(a.bytes), valuesOf(b.bytes));
      EXPECT_EQ(valuesOf(a.words), valuesOf(b.words));
      EXPECT_EQ(valuesOf(a.alpha), valuesOf(b.alpha));
    }
    fs::remove_all(dir_ / "out-associated.tif");

    for (const fs::path& output : runInto(dir_, input, {"-of", "tif"})) {
      SCOPED_TRACE(output.filename().string());
      const Picture result = loaded(output);
      EXPECT_TRUE(result.alphaPremultiplied);
      EXPECT_EQ(valuesOf(result.alpha), valuesOf(straight.alpha));
      // The samples as the file stores them.
      test::writeFile(dir_ / "as-stored.tif", test::withExtraSample(test::readBytes(output), 2));
      const Picture stored = loaded(dir_ / "as-stored.tif");
      std::size_t above = 0;
      for (std::uint32_t y = 0; y < stored.height(); ++y) {
        for (std::uint32_t x = 0; x < stored.width(); ++x) {
          for (std::size_t c = 0; c < 3; ++c) {
            above += test::sampleOf(stored, x, y, c) > stored.alpha(x, y, 0) ? 1 : 0;
          }
        }
      }
      EXPECT_EQ(above, 0u);
    }
    fs::remove_all(dir_ / "out-associated.tif");
    fs::remove_all(dir_ / "out-straight.tif");
    fs::remove(dir_ / "associated.tif");
  }
}

// A profile longer than a JPEG's segments hold, asked for as JPEG, stops the
// run before it filters, with the reason; as TIFF it is written.
TEST_F(FormatsRunTest, AProfileAJpegCannotHoldStopsTheRunBeforeFiltering) {
  Picture tagged = loaded(test::dataPath("image/tiff/chelsea-7x5.tif"));
  tagged.metadata.iccProfile.assign(16'707'346, 0x5A);
  std::ostringstream errors;
  ASSERT_TRUE(savePicture((dir_ / "tagged.tif").string(), tagged, {.bytes = &tagged.bytes},
                          {PictureFormat::tiff}, errors));
  const auto r = test::runProcess(
      KAVEN_BINARY, {"-if", "tagged.tif", "-sf", "s.txt", "-seed", "3", "-of", "jpg"}, dir_.path());
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err,
            "\nERROR: cannot write the output file "
            "tagged.tif_s.txt_KAVEN__s_64_spp_12_pps_40_reg_ON.jpg: an ICC profile of 16,707,346 "
            "bytes; a JPEG holds at most 16,707,345\n\n");
  EXPECT_TRUE(r.out.ends_with("Loaded Bitmap: tagged.tif")) << r.out;
  EXPECT_EQ(dir_.list(), (std::vector<std::string>{"s.txt", "tagged.tif"}));

  for (const fs::path& output : runInto(dir_, "tagged.tif", {"-of", "tif"})) {
    EXPECT_EQ(loaded(output).metadata.iccProfile, tagged.metadata.iccProfile);
  }
}

// A JPEG in gives JPEGs out: the picture's own format, its profile and EXIF.
TEST_F(FormatsRunTest, AJpegGivesJpegsWithItsMetadata) {
  const std::string input = copy("image/jpeg/metadata.jpg", "photo.jpg");
  const Picture source = loaded(dir_ / input);
  ASSERT_FALSE(source.metadata.exif.empty());
  for (const fs::path& output : runInto(dir_, input, {})) {
    EXPECT_EQ(output.extension(), ".jpg");
    const Picture result = loaded(output);
    EXPECT_EQ(result.format, PictureFormat::jpeg);
    EXPECT_EQ(result.metadata.exif, source.metadata.exif);
    EXPECT_EQ(result.metadata.iccProfile, source.metadata.iccProfile);
    EXPECT_EQ(result.metadata.orientation, source.metadata.orientation);
  }
}

// Metadata that a run cannot carry is said on standard error, one line each,
// after the report and before the filter; standard output and the exit
// status are a run's without it. A profile whose JPEG segment is numbered 0
// is not read; one for CMYK cannot go into a PNG of colour pixels.
TEST_F(FormatsRunTest, MetadataLeftOutIsSaidOnALineOfItsOwn) {
  const test::Bytes photo = test::readBytes(test::dataPath("image/jpeg/metadata.jpg"));
  const std::string signature("ICC_PROFILE\0", 12);
  const auto icc = std::search(photo.begin(), photo.end(), signature.begin(), signature.end());
  ASSERT_NE(icc, photo.end());
  const auto at = static_cast<std::size_t>(icc - photo.begin());
  test::Bytes numberedZero = photo;
  numberedZero[at + 12] = 0;
  test::Bytes cmyk = photo;
  std::copy_n("CMYK", 4, cmyk.begin() + static_cast<std::ptrdiff_t>(at + 14 + 16));
  test::writeFile(dir_ / "numbered-zero.jpg", numberedZero);
  test::writeFile(dir_ / "cmyk.jpg", cmyk);
  const std::string dropped =
      "ICC profile left out: its segments are numbered wrongly (a part missing, repeated or out "
      "of sequence), so it cannot be put together";
  const struct {
    const char* input;
    const char* format;
    std::string err;
  } cases[] = {
      {"numbered-zero.jpg", "jpg", "\nWARNING: numbered-zero.jpg: " + dropped + "\n"},
      {"numbered-zero.jpg", "png", "\nWARNING: numbered-zero.jpg: " + dropped + "\n"},
      {"cmyk.jpg", "jpg", ""},
      {"cmyk.jpg", "png",
       "\nWARNING: the outputs of cmyk.jpg: ICC profile left out: libpng refuses it for colour "
       "pixels (profile 'ICC profile': 'CMYK': invalid ICC profile color space)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input) + " to " + c.format);
    const auto r = test::runProcess(KAVEN_BINARY,
                                    {"-if", c.input, "-sf", "s.txt", "-seed", "3", "-spp", "2",
                                     "-of", c.format, "-methods", "kaven"},
                                    dir_.path());
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out.find("WARNING"), std::string::npos);
    EXPECT_NE(r.out.find("Exiting successfully"), std::string::npos);
    const fs::path output =
        dir_ / (std::string(c.input) + "_s.txt_KAVEN__s_64_spp_2_pps_40_reg_ON." + c.format);
    const Picture result = loaded(output);
    EXPECT_EQ(result.metadata.iccProfile.empty(), !c.err.empty());
    EXPECT_FALSE(result.metadata.exif.empty());
  }
}

// A 16-bit TIFF as a raw developer writes it keeps its camera, capture date
// and the rest of its EXIF, XMP and IPTC in every format that holds them.
TEST_F(FormatsRunTest, ATiffKeepsItsCameraAndCaptureDate) {
  const std::string input = copy("image/metadata/camera16.tif", "developed.tif");
  const Picture source = loaded(dir_ / input);
  const test::Tags tags = test::exifTags(source.metadata.exif);
  ASSERT_EQ(tags.at("Exif.Image.Model"), "Canon EOS 5D Mark II");
  ASSERT_EQ(tags.at("Exif.Photo.DateTimeOriginal"), "2021:06:01 10:20:30");
  for (const char* format : {"tif", "png", "jpg"}) {
    SCOPED_TRACE(format);
    for (const fs::path& output : runInto(dir_, input, {"-of", format})) {
      const Picture result = loaded(output);
      const test::Tags carried = test::exifTags(result.metadata.exif);
      for (const char* key :
           {"Exif.Image.Make", "Exif.Image.Model", "Exif.Image.DateTime", "Exif.Image.Artist",
            "Exif.Image.Copyright", "Exif.Photo.DateTimeOriginal", "Exif.GPSInfo.GPSLatitude"}) {
        EXPECT_EQ(carried.count(key), 1u) << key;
        if (carried.count(key) == 1) {
          EXPECT_EQ(carried.at(key), tags.at(key)) << key;
        }
      }
      EXPECT_EQ(result.metadata.xmp.empty(), false);
      EXPECT_EQ(result.metadata.iptc.empty(), false);
    }
    fs::remove_all(dir_ / "out-developed.tif");
  }
}

// A JPEG stored turned and written as bitmaps gives the pixels of its PNG
// outputs as they are shown.
TEST_F(FormatsRunTest, ARotatedJpegGivesBitmapsAsItShows) {
  const std::string input = copy("image/metadata/rotated.jpg", "turned.jpg");
  std::vector<fs::path> png = runInto(dir_, input, {"-of", "png"});
  fs::rename(dir_ / "out-turned.jpg", dir_ / "png");
  for (fs::path& path : png) {
    path = dir_ / "png" / path.filename();
  }
  const std::vector<fs::path> bmp = runInto(dir_, input, {"-of", "bmp"});
  ASSERT_EQ(png.size(), bmp.size());
  for (std::size_t i = 0; i < png.size(); ++i) {
    SCOPED_TRACE(bmp[i]);
    const Picture stored = loaded(png[i]);
    ASSERT_EQ(stored.metadata.orientation, 6);
    const Picture shown = loaded(bmp[i]);
    const std::optional<BytePlane> expected = detail::shownAs(stored.bytes, 6);
    ASSERT_TRUE(expected);
    EXPECT_EQ(shown.width(), stored.height());
    EXPECT_EQ(valuesOf(shown.bytes), valuesOf(*expected));
  }
}

}  // namespace
}  // namespace kaven
