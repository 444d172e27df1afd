/*
 * Reads, writes and corrects picture files, turning file failures into an Error with the path
 * concerned. Reading splits a file in two: the pixels go into an image, while format and metadata
 * stay in a picture without planes, which writing can later take as its model. Writing goes the
 * other way, from view to picture to samples the file format can hold. Correcting a file hands the
 * work to the command line's run and then reads its text output back to find out which file
 * failed.
 */
#include <kaven/error.h>
#include <kaven/files.h>
#include <kaven/version.h>

#include <algorithm>
#include <cctype>
#include <new>
#include <sstream>
#include <string_view>

#include "app/run.h"
#include "image/atomic_file.h"
#include "image/export.h"
#include "image/picture.h"
#include "library/convert.h"
#include "library/progress_relay.h"

namespace kaven {

namespace {

std::string lowerCase(std::string text) {
  // The character is taken as unsigned char because std::tolower is undefined for negative values,
  // which bytes above 127 are where char is signed.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Only what follows the last dot of the last path component counts, in any case:
// "shots.v2/IMG.JPG" is a JPEG, while "shots.v2/img" has its last dot before its last slash, hence
// no extension, and is refused.
PictureFormat formatOfName(const std::string& path) {
  const std::size_t dot = path.rfind('.');
  const std::size_t slash = path.rfind('/');
  const std::string extension =
      dot == std::string::npos || (slash != std::string::npos && dot < slash)
          ? std::string()
          : lowerCase(path.substr(dot + 1));
  if (extension == "bmp") {
    return PictureFormat::bmp;
  }
  if (extension == "png") {
    return PictureFormat::png;
  }
  if (extension == "jpg" || extension == "jpeg") {
    return PictureFormat::jpeg;
  }
  if (extension == "tif" || extension == "tiff") {
    return PictureFormat::tiff;
  }
  throw Error(Error::Code::invalidArgument,
              "cannot tell the format of " + path +
                  " from its name: it must end in .bmp, .png, .jpg, .jpeg, .tif or .tiff");
}

// The command line's error text as one line: "ERROR: ", its advice to check
// the file and the blank lines around it dropped, its lines joined.
std::string oneLine(const std::string& text) {
  static constexpr std::string_view advice = " Check both the filename and the file itself.";
  std::string line;
  std::istringstream lines(text);
  for (std::string part; std::getline(lines, part);) {
    if (part.rfind("ERROR: ", 0) == 0) {
      part = part.substr(7);
    }
    // Cut before the full stops below, since the advice follows the sentence's own stop: "ERROR:
    // could not load the image file. Check both the filename and the file itself." is "could not
    // load the image file." after this step and loses its stop in the next.
    if (part.ends_with(advice)) {
      part.resize(part.size() - advice.size());
    }
    while (!part.empty() && part.back() == '.') {
      part.pop_back();
    }
    if (!part.empty()) {
      line += (line.empty() ? "" : ": ") + part;
    }
  }
  return line;
}

}  // namespace

const char* version() {
  return KAVEN_VERSION;
}

// The picture exists from the start, so readPicture can load straight into it. A moved-from file
// has given its picture away and may only be assigned to or destroyed. The moves and the
// destructor are defined here because they need Picture as a complete type.
PictureFile::PictureFile() : picture_(std::make_unique<Picture>()) {}
PictureFile::PictureFile(PictureFile&&) noexcept = default;
PictureFile& PictureFile::operator=(PictureFile&&) noexcept = default;
PictureFile::~PictureFile() = default;

std::string PictureFile::format() const {
  return std::string(extensionOf(picture_->format).substr(1));
}

bool PictureFile::hasIccProfile() const {
  return !picture_->metadata.iccProfile.empty();
}

bool PictureFile::hasExif() const {
  return !picture_->metadata.exif.empty();
}

unsigned PictureFile::orientation() const {
  return picture_->metadata.orientation;
}

PictureFile readPicture(const std::string& path) {
  PictureFile file;
  std::string reason;
  try {
    if (!loadPicture(path, *file.picture_, reason)) {
      throw Error(Error::Code::file, "could not read " + path + ": " + reason, path);
    }
    file.image_ = detail::imageOf(*file.picture_);
  } catch (const std::bad_alloc&) {
    throw Error(Error::Code::outOfMemory, "not enough memory to read " + path, path);
  }
  // Only the description is kept: the pixels now live in the image.
  file.picture_->bytes = BytePlane();
  file.picture_->words = WordPlane();
  file.picture_->alpha = AlphaPlane();
  return file;
}

void writePicture(const std::string& path, const ImageView& image, const PictureFile* like,
                  int quality) {
  const PictureFormat format = formatOfName(path);
  if (quality < 1 || quality > 100) {
    throw Error(Error::Code::invalidArgument,
                "the quality must be 1 to 100, not " + std::to_string(quality));
  }
  try {
    Picture picture = detail::pictureOf(image);
    picture.format = format;
    if (like != nullptr) {
      const Picture& source = like->picture();
      // The model lends its metadata and its alpha convention even where size or format differ;
      // only the bitmap records below depend on a match.
      picture.metadata = source.metadata;
      picture.alphaPremultiplied = source.alphaPremultiplied;
      // A bitmap written like a bitmap of its size keeps the bitmap's records.
      if (source.format == PictureFormat::bmp &&
          source.bitmapInfoHeader.width == static_cast<std::int32_t>(picture.width()) &&
          source.bitmapInfoHeader.height == static_cast<std::int32_t>(picture.height())) {
        picture.format = PictureFormat::bmp;
        picture.bitmapFileHeader = source.bitmapFileHeader;
        picture.bitmapInfoHeader = source.bitmapInfoHeader;
      } else if (format == PictureFormat::bmp) {
        picture.format = PictureFormat::png;  // any but a bitmap: the records are made afresh
      }
    } else if (format == PictureFormat::bmp) {
      picture.format = PictureFormat::png;
    }
    // Only pointers go to the export, so the planes they point into must live until savePicture
    // returns; for that reason narrowed is declared out here and not in the branch that fills it.
    OutputPixels pixels;
    BytePlane narrowed;
    if (outputBitsPerSample(picture, format) == 8 && picture.bitsPerSample == 16) {
      // 16-bit samples in an 8-bit file: the export's rule on their values.
      auto plane = newBytePlane(picture.width(), picture.height());
      if (!plane) {
        throw std::bad_alloc();
      }
      narrowed = std::move(*plane);
      const auto from = picture.words.values();
      const auto to = narrowed.values();
      for (std::size_t i = 0; i < from.size(); ++i) {
        // The 16-bit scale is brought to 0 to 1 first: 65535 gives 1.0 and 13107 gives 0.2.
        to[i] = quantise(static_cast<double>(from[i]) / 65535.0);
      }
      pixels.bytes = &narrowed;
    } else if (picture.bitsPerSample == 16) {
      pixels.words = &picture.words;
    } else {
      pixels.bytes = &picture.bytes;
    }
    // Probed first because the probe gives its reason as text; a failure of the save below is
    // reported without one.
    if (const std::string why = AtomicFile::probe(path); !why.empty()) {
      throw Error(Error::Code::file, "cannot write " + path + ": " + why, path);
    }
    std::ostringstream errors;
    if (!savePicture(path, picture, pixels, SaveOptions{format, quality}, errors)) {
      throw Error(Error::Code::file, "could not write " + path, path);
    }
  } catch (const std::bad_alloc&) {
    throw Error(Error::Code::outOfMemory, "not enough memory to write " + path, path);
  }
}

std::array<std::string, 3> correctFile(const std::string& imagePath, const std::string& sprayPath,
                                       const FileOptions& options, const Progress& progress) {
  const Options& o = options.options;
  if (o.slope < 1 || o.slope > 128) {
    throw Error(Error::Code::invalidArgument,
                "the slope must be 1 to 128, not " + std::to_string(o.slope));
  }
  if (options.quality < 1 || options.quality > 100) {
    throw Error(Error::Code::invalidArgument,
                "the quality must be 1 to 100, not " + std::to_string(options.quality));
  }
  if (imagePath.empty() || sprayPath.empty()) {
    throw Error(Error::Code::invalidArgument, "both an image and a spray file must be named");
  }
  Settings settings;
  settings.imageFileName = imagePath;
  settings.sprayFileName = sprayPath;
  settings.slope = o.slope;
  settings.threshold = 1.0 / (static_cast<double>(o.slope) + o.slope);
  settings.spp = o.spp;
  settings.pps = o.pps;
  settings.regulator = o.regulator;
  settings.linearize = o.linearize;
  settings.extend = o.extend;
  // Whether a seed was given travels apart from its value, so that a given 0 is not taken for no
  // seed.
  settings.seedGiven = o.seed.has_value();
  settings.seed = o.seed.value_or(0);
  settings.threads = o.threads;
  settings.outputDirectory = options.outputDirectory;
  settings.quality = options.quality;
  if (!options.format.empty()) {
    settings.outputFormat = formatNamed(options.format);
    if (!settings.outputFormat) {
      throw Error(Error::Code::invalidArgument,
                  "the output format must be bmp, png, jpg or tif, not " + options.format);
    }
  }

  // What the run reports is kept for the error it may become.
  std::ostringstream out;
  std::ostringstream err;
  // The number of rows is not known before the image is read; the relay takes it from started().
  detail::ProgressRelay relay(progress, 0);
  OutputNames names;
  const int status = runFiles(settings, out, err, relay, Engine::fast, &names);
  if (relay.cancelled()) {
    throw Error(Error::Code::cancelled, "the correction of " + imagePath + " was cancelled");
  }
  if (status != 0) {
    // With prefix, advice and final stops gone, the comparisons below are with bare sentences.
    // They depend on the run's exact wording: a message changed there would fall through to the
    // general error at the end, which names the image.
    std::string message = oneLine(err.str());
    if (message == "not enough memory") {
      throw Error(Error::Code::outOfMemory, "not enough memory to correct " + imagePath, imagePath);
    }
    constexpr std::string_view noSprays = "could not load the spray file";
    constexpr std::string_view noImage = "could not load the image file";
    if (message.starts_with(noSprays)) {
      // The spray loader said why on standard output, before anything else.
      throw Error(Error::Code::file,
                  std::string(noSprays) + " " + sprayPath + ": " + oneLine(out.str()), sprayPath);
    }
    if (message.starts_with(noImage)) {
      // The name goes right after the fixed words: "could not load the image file: bad header"
      // becomes "could not load the image file a.png: bad header".
      message.insert(noImage.size(), " " + imagePath);
    }
    constexpr std::string_view noOutput = "cannot write the output file ";
    if (message.starts_with(noOutput)) {
      // The path stands between the fixed words and the last ": ", so "cannot write the output
      // file out/a.png: disk full" yields "out/a.png". Searching from the end keeps a path that
      // itself holds ": " whole.
      const std::size_t end = message.rfind(": ");
      throw Error(Error::Code::file, message,
                  message.substr(noOutput.size(), end - noOutput.size()));
    }
    throw Error(Error::Code::file, message, imagePath);
  }
  return {names.kaven, names.ace, names.rsr};
}

}  // namespace kaven
