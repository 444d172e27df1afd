/*
 * Reads, probes, writes and corrects picture files for library callers, and reports failures as
 * Error exceptions. The file-to-file functions turn their arguments into checked Settings through
 * settingsOf. correctFile hands these to the run and follows it through LibraryRun, which passes
 * progress on, collects warnings and remembers a cancellation; outputNames uses them to work out
 * the names without correcting anything. readPicture keeps a file's description beside its image,
 * so that writePicture can carry metadata and bitmap records over to a new file.
 */
#include <kaven/error.h>
#include <kaven/files.h>
#include <kaven/version.h>

#include <new>
#include <optional>
#include <sstream>
#include <string_view>

#include "image/atomic_file.h"
#include "image/export.h"
#include "image/picture.h"
#include "library/check_options.h"
#include "library/convert.h"
#include "library/progress_relay.h"
#include "run/run.h"

namespace kaven {

namespace {

// The public default and the image code's limit are two separate constants; the build stops if one
// is changed without the other.
static_assert(defaultMaxPixels == maxCodedPixels);

void checkMaxPixels(std::uint64_t maxPixels) {
  if (maxPixels == 0) {
    throw Error(Error::Code::invalidArgument, "the pixel limit must be at least 1 pixel");
  }
}

PictureFormat formatOfName(const std::string& path) {
  // A dot counts only inside the last path component. In "out.d/picture" the dot at 3 lies before
  // the slash at 5, so the name has no extension and is refused; "a/b.tar.png" is judged by "png".
  const std::size_t dot = path.rfind('.');
  const std::size_t slash = path.rfind('/');
  const std::optional<PictureFormat> format =
      dot == std::string::npos || (slash != std::string::npos && dot < slash)
          ? std::nullopt
          : formatNamed(std::string_view(path).substr(dot + 1));
  if (!format) {
    throw Error(Error::Code::invalidArgument,
                "cannot tell the format of " + path +
                    " from its name: it must end in .bmp, .png, .jpg, .jpeg, .tif or .tiff");
  }
  return *format;
}

// The run's progress as the caller's callback sees it; the run's failure,
// kept for the exception it becomes.
class LibraryRun : public RunObserver {
 public:
  // The row count is 0 until the run reports the real one through started(). The relay keeps a
  // reference to progress and this class one to warnings, so both must outlive the object.
  LibraryRun(const Progress& progress, std::vector<std::string>& warnings)
      : relay_(progress, 0), warnings_(warnings) {}
  void started(std::uint32_t rows) override { relay_.started(rows); }
  bool rowReached(std::uint32_t row) override { return relay_.rowReached(row); }
  // This can throw: when the callback threw during the run, the relay rethrows that exception
  // here, on the thread that asks.
  bool cancelled() const { return relay_.cancelled(); }
  // The library refuses an empty window, so only metadata is warned of.
  void warned(const RunWarning& warning) override {
    switch (warning.kind) {
      case RunWarning::Kind::metadataNotRead:
        warnings_.push_back(warning.path + ": " + warning.reason);
        break;
      case RunWarning::Kind::metadataNotWritten:
        warnings_.push_back("the outputs of " + warning.path + ": " + warning.reason);
        break;
      default:
        break;
    }
  }

 private:
  detail::ProgressRelay relay_;
  std::vector<std::string>& warnings_;
};

// Takes off every final stop, so "bad header..." becomes "bad header"; a text of nothing but stops
// ends up empty.
std::string withoutFinalStops(std::string text) {
  while (!text.empty() && text.back() == '.') {
    text.pop_back();
  }
  return text;
}

// Maps each kind of failure to an error code and a message, and never returns. imagePath is the
// picture as the caller named it, for the kinds whose message speaks of the correction as a whole;
// failure.path names the file that caused the trouble.
[[noreturn]] void throwRunFailure(const RunFailure& failure, const std::string& imagePath) {
  using Kind = RunFailure::Kind;
  switch (failure.kind) {
    case Kind::missingSprayFileName:
    case Kind::missingImageFileName:
      throw Error(Error::Code::invalidArgument, "both an image and a spray file must be named");
    case Kind::sprayFile:
      throw Error(Error::Code::file,
                  "could not load the spray file " + failure.path + ": " + failure.reason,
                  failure.path);
    case Kind::picture:
      throw Error(Error::Code::file,
                  "could not load the image file " + failure.path + ": " +
                      withoutFinalStops(failure.reason),
                  failure.path);
    case Kind::outputBlocked:
      throw Error(Error::Code::file,
                  "cannot write the output file " + failure.path + ": " + failure.reason,
                  failure.path);
    case Kind::outOfMemory:
      throw Error(Error::Code::outOfMemory, "not enough memory to correct " + imagePath, imagePath);
    case Kind::stopped:
      throw Error(Error::Code::cancelled, "the correction of " + imagePath + " was cancelled");
    case Kind::writing:
      // Only this kind passes the failure's own error on to the exception, as a further argument.
      throw Error(Error::Code::file, "could not write " + failure.path + ": " + failure.reason,
                  failure.path, failure.error);
    case Kind::emptyWindow:
      throw Error(Error::Code::file,
                  "cannot correct " + imagePath + " through " + failure.path + ": " +
                      failure.reason + ", so no pixel can be corrected",
                  failure.path);
  }
  // Reached only by a value that no case names. Without this throw the function could return,
  // which [[noreturn]] forbids.
  throw Error(Error::Code::file, "could not correct " + imagePath, imagePath);
}

}  // namespace

const char* version() {
  return KAVEN_VERSION;
}

// These members are defined here, where Picture is a complete type, because creating and deleting
// one needs its definition. A move leaves picture_ empty, so a moved-from object must not be asked
// for its format, metadata or warnings.
PictureFile::PictureFile() : picture_(std::make_unique<Picture>()) {}
PictureFile::PictureFile(PictureFile&&) noexcept = default;
PictureFile& PictureFile::operator=(PictureFile&&) noexcept = default;
PictureFile::~PictureFile() = default;

std::string PictureFile::format() const {
  // The extension comes with its dot, which substr(1) drops: ".png" gives "png".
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

const std::vector<std::string>& PictureFile::warnings() const {
  // The reference points into picture_, so it is valid only as long as this object holds that
  // picture.
  return picture_->metadata.dropped;
}

PictureFile readPicture(const std::string& path, std::uint64_t maxPixels) {
  checkMaxPixels(maxPixels);
  PictureFile file;
  std::string reason;
  try {
    if (!loadPicture(path, *file.picture_, reason, maxPixels)) {
      throw Error(Error::Code::file, "could not read " + path + ": " + reason, path);
    }
    file.image_ = detail::imageOf(*file.picture_);
    // Kept with the description, worded for the caller; nothing reads them
    // but warnings().
    for (std::string& line : file.picture_->metadata.dropped) {
      line = path + ": " + line;
    }
  } catch (const std::bad_alloc&) {
    throw Error(Error::Code::outOfMemory, "not enough memory to read " + path, path);
  }
  // Only the description is kept: the pixels now live in the image.
  file.picture_->bytes = BytePlane();
  // imageOf has copied the samples by now, so emptying the planes keeps the file from being held
  // twice in memory. Code that gets this Picture later, as writePicture does through like, can use
  // its metadata and headers but not its pixels.
  file.picture_->words = WordPlane();
  file.picture_->alpha = AlphaPlane();
  return file;
}

void writePicture(const std::string& path, const ImageView& image, const PictureFile* like,
                  int quality) {
  std::vector<std::string> unused;
  writePicture(path, image, like, quality, unused);
}

void writePicture(const std::string& path, const ImageView& image, const PictureFile* like,
                  int quality, std::vector<std::string>& warnings) {
  // The name and the quality are checked before any pixel is copied, so a bad argument costs no
  // memory and leaves an existing file alone.
  const PictureFormat format = formatOfName(path);
  if (quality < 1 || quality > 100) {
    throw Error(Error::Code::invalidArgument,
                "the quality must be 1 to 100, not " + std::to_string(quality));
  }
  try {
    Picture picture = detail::pictureOf(image);
    picture.format = format;
    // A picture from readPicture has empty planes, so the test for an equal size below reads the
    // bitmap's info header instead of asking the planes.
    if (like != nullptr) {
      const Picture& source = like->picture();
      picture.metadata = source.metadata;
      picture.alphaPremultiplied = source.alphaPremultiplied;
      // A bitmap written like a bitmap of its size keeps the bitmap's records.
      if (source.format == PictureFormat::bmp &&
          source.bitmapInfoHeader.width == static_cast<std::int32_t>(picture.width()) &&
          source.bitmapInfoHeader.height == static_cast<std::int32_t>(picture.height())) {
        // picture.format tells the export whether bitmap records came with the picture, while the
        // local format, passed in SaveOptions, is the one that gets written. The two may differ: a
        // bitmap's records are taken over even when the path ends in .png.
        picture.format = PictureFormat::bmp;
        picture.bitmapFileHeader = source.bitmapFileHeader;
        picture.bitmapInfoHeader = source.bitmapInfoHeader;
      } else if (format == PictureFormat::bmp) {
        picture.format = PictureFormat::png;  // any but a bitmap: the records are made afresh
      }
    } else if (format == PictureFormat::bmp) {
      picture.format = PictureFormat::png;
    }
    // OutputPixels only points at planes, so picture and narrowed must both live, unmoved, until
    // savePicture returns. Exactly one of its pointers is set below.
    OutputPixels pixels;
    BytePlane narrowed;
    if (outputBitsPerSample(picture, format) == 8 && picture.bitsPerSample == 16) {
      // 16-bit samples in an 8-bit file: the export's rule on their values.
      auto plane = newBytePlane(picture.width(), picture.height());
      if (!plane) {
        // Thrown as bad_alloc so that the handler at the end gives it the same message as any
        // other failed allocation here.
        throw std::bad_alloc();
      }
      narrowed = std::move(*plane);
      const auto from = picture.words.values();
      const auto to = narrowed.values();
      for (std::size_t i = 0; i < from.size(); ++i) {
        // quantise takes a fraction of full scale: a sample of 13107 reaches it as 13107 / 65535 =
        // 0.2.
        to[i] = quantise(static_cast<double>(from[i]) / 65535.0);
      }
      pixels.bytes = &narrowed;
    } else if (picture.bitsPerSample == 16) {
      pixels.words = &picture.words;
    } else {
      pixels.bytes = &picture.bytes;
    }
    if (std::string why = outputRefusal(picture, format); !why.empty()) {
      throw Error(Error::Code::file, "cannot write " + path + ": " + why, path);
    }
    // The path is tried only after the picture itself is known to suit the format, and both tests
    // come before savePicture, so these refusals can give a reason.
    if (const std::string why = AtomicFile::probe(path); !why.empty()) {
      throw Error(Error::Code::file, "cannot write " + path + ": " + why, path);
    }
    // The list is worked out before saving but handed over only afterwards, so a failed save adds
    // no warnings to the caller's list.
    std::vector<std::string> leftOut = metadataLeftOut(picture, format);
    std::ostringstream errors;
    if (!savePicture(path, picture, pixels, SaveOptions{format, quality}, errors)) {
      throw Error(Error::Code::file, "could not write " + path, path);
    }
    for (const std::string& line : leftOut) {
      warnings.push_back(path + ": " + line);
    }
  } catch (const std::bad_alloc&) {
    throw Error(Error::Code::outOfMemory, "not enough memory to write " + path, path);
  }
}

namespace {

// The run's settings for these arguments, checked as correctFile checks them.
Settings settingsOf(const std::string& imagePath, const std::string& sprayPath,
                    const FileOptions& options) {
  // The first bad argument throws, and no file is opened here. correctFile and outputNames both
  // start with this function, so they refuse the same arguments in the same words.
  const Options& o = options.options;
  detail::checkOptions(o);
  if (options.quality < 1 || options.quality > 100) {
    throw Error(Error::Code::invalidArgument,
                "the quality must be 1 to 100, not " + std::to_string(options.quality));
  }
  checkMaxPixels(options.maxPixels);
  if (imagePath.empty() || sprayPath.empty()) {
    throw Error(Error::Code::invalidArgument, "both an image and a spray file must be named");
  }
  const Methods& methods = options.methods;
  if (!methods.kaven && !methods.ace && !methods.rsr) {
    throw Error(Error::Code::invalidArgument,
                "at least one of the methods KAVEN, ACE and RSR must be chosen");
  }
  Settings settings;
  settings.imageFileName = imagePath;
  settings.sprayFileName = sprayPath;
  settings.slope = o.slope;
  // This is 1 / (2 x slope): a slope of 10 gives 0.05. correct() uses the same formula for
  // pictures in memory, and the two must stay alike for both ways to give the same correction.
  settings.threshold = 1.0 / (static_cast<double>(o.slope) + o.slope);
  settings.spp = o.spp;
  settings.pps = o.pps;
  settings.regulator = o.regulator;
  settings.linearize = o.linearize;
  settings.extend = o.extend;
  // 0 is a seed a caller may choose, so the value alone cannot show that none was given; seedGiven
  // carries that.
  settings.seedGiven = o.seed.has_value();
  settings.seed = o.seed.value_or(0);
  settings.threads = o.threads;
  settings.outputDirectory = options.outputDirectory;
  settings.quality = options.quality;
  settings.maxPixels = options.maxPixels;
  // Copies of the picture under the names of corrected outputs would say
  // nothing of what happened: the library refuses instead.
  settings.emptyWindowGivesCopies = false;
  settings.methods = ResultChoice{methods.kaven, methods.ace, methods.rsr};
  // An empty name leaves outputFormat unset, and outputNames then falls back on the picture's own
  // format. A name that is not empty must be a known one.
  if (!options.format.empty()) {
    settings.outputFormat = formatNamed(options.format);
    if (!settings.outputFormat) {
      throw Error(Error::Code::invalidArgument,
                  "the output format must be bmp, png, jpg (or jpeg) or tif (or tiff), in any "
                  "case, not " +
                      options.format);
    }
  }
  return settings;
}

// The run's header probe, in the library's words.
PictureHeader headerOf(const std::string& path, std::uint64_t maxPixels) {
  PictureHeader header;
  std::string reason;
  try {
    if (!probePicture(path, header, reason, maxPixels)) {
      throw Error(Error::Code::file, "could not read " + path + ": " + reason, path);
    }
  } catch (const std::bad_alloc&) {
    throw Error(Error::Code::outOfMemory, "not enough memory to read " + path, path);
  }
  return header;
}

}  // namespace

PictureInfo probePicture(const std::string& path, std::uint64_t maxPixels) {
  checkMaxPixels(maxPixels);
  const PictureHeader header = headerOf(path, maxPixels);
  PictureInfo info;
  info.format = std::string(extensionOf(header.format).substr(1));
  info.width = header.width;
  info.height = header.height;
  // Grey with alpha gives 1 + 1 = 2 channels, colour with alpha 3 + 1 = 4, the same counts
  // pictureOf accepts.
  info.channels = (header.grey ? 1u : 3u) + (header.alpha ? 1u : 0u);
  info.bitsPerSample = header.bitsPerSample;
  info.orientation = header.orientation;
  return info;
}

std::array<std::string, 3> outputNames(const std::string& imagePath, const std::string& sprayPath,
                                       const Sprays& sprays, const FileOptions& options) {
  Settings settings = settingsOf(imagePath, sprayPath, options);
  // Capped as the run caps them: a count of the file's or fewer.
  settings.spp = std::min(settings.spp, static_cast<std::uint32_t>(sprays.count()));
  // With 400 points in each spray, a pps of 1000 becomes 400, while one of 250 stays.
  settings.pps = std::min(settings.pps, static_cast<std::uint32_t>(sprays.pointsPerSpray()));
  // The image file is opened only when no output format was chosen; with one given, the names are
  // worked out without touching the picture.
  const PictureFormat format = settings.outputFormat
                                   ? *settings.outputFormat
                                   : headerOf(imagePath, settings.maxPixels).format;
  const OutputNames names = kaven::outputNames(settings, format);
  return {names.kaven, names.ace, names.rsr};
}

std::array<std::string, 3> outputNames(const std::string& imagePath, const std::string& sprayPath,
                                       const FileOptions& options) {
  // The returned Settings are dropped, as only the exceptions matter here; the overload called
  // next builds them again.
  settingsOf(imagePath, sprayPath, options);  // bad options before any file is read
  return outputNames(imagePath, sprayPath, Sprays::load(sprayPath), options);
}

std::array<std::string, 3> correctFile(const std::string& imagePath, const std::string& sprayPath,
                                       const FileOptions& options, const Progress& progress) {
  std::vector<std::string> unused;
  return correctFile(imagePath, sprayPath, options, progress, unused);
}

std::array<std::string, 3> correctFile(const std::string& imagePath, const std::string& sprayPath,
                                       const FileOptions& options, const Progress& progress,
                                       std::vector<std::string>& warnings) {
  const Settings settings = settingsOf(imagePath, sprayPath, options);
  LibraryRun run(progress, warnings);
  const RunOutcome outcome = runCorrection(settings, run);
  // This is asked before the failure is looked at, so that an exception from the callback reaches
  // the caller as itself and not as a stopped run. A callback that asked to stop also counts as a
  // cancellation whatever the run reports.
  if (run.cancelled()) {
    throw Error(Error::Code::cancelled, "the correction of " + imagePath + " was cancelled");
  }
  if (outcome.failure) {
    // This call does not return, so the names below are taken only from a run without a failure.
    throwRunFailure(*outcome.failure, imagePath);
  }
  const OutputNames& names = outcome.names;
  return {names.kaven, names.ace, names.rsr};
}

}  // namespace kaven
