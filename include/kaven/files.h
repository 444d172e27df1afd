// Reading and writing picture files with kaven's own codecs: BMP, PNG, JPEG
// and TIFF, recognised by their content when read and chosen by the name's
// extension when written (.bmp, .png, .jpg or .jpeg, .tif or .tiff).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <kaven/correct.h>
#include <kaven/export.h>
#include <kaven/image.h>

namespace kaven {

struct Picture;

// The most pixels a picture that is read may have unless the caller says
// otherwise (16,383 x 16,383): a picture of more, whatever its format, is
// refused (Error: file) before its pixels are read or allocated.
inline constexpr std::uint64_t defaultMaxPixels = 268'402'689;

// A picture file as read: its pixels (top row first; grey files have one
// channel, files with alpha one more; colours straight, a TIFF's associated
// alpha divided out) and what else the file carries.
class KAVEN_API PictureFile {
 public:
  PictureFile();
  PictureFile(PictureFile&&) noexcept;
  PictureFile& operator=(PictureFile&&) noexcept;
  ~PictureFile();

  const Image& image() const { return image_; }
  // "bmp", "png", "jpg" or "tif".
  std::string format() const;
  bool hasIccProfile() const;
  bool hasExif() const;
  unsigned orientation() const;  // 1 to 8, 0 when the file gives none
  // What the file holds that was not read, one line each ("photo.png: ICC
  // profile left out: ..."); empty when everything was.
  const std::vector<std::string>& warnings() const;

  // For the library's own use.
  const Picture& picture() const { return *picture_; }

 private:
  friend KAVEN_API PictureFile readPicture(const std::string& path, std::uint64_t maxPixels);
  Image image_;
  std::unique_ptr<Picture> picture_;  // the file's description, its pixels released
};

// Throws Error (file) with the reason the command line gives; Error
// (invalidArgument) for a maxPixels of 0.
KAVEN_API PictureFile readPicture(const std::string& path,
                                  std::uint64_t maxPixels = defaultMaxPixels);

// What a picture file's header says, as readPicture would find it.
struct PictureInfo {
  std::string format;  // "bmp", "png", "jpg" or "tif"
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  unsigned channels = 3;       // 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA: readPicture's image
  unsigned bitsPerSample = 8;  // 8 or 16
  unsigned orientation = 0;    // 1 to 8 from the metadata before the pixels; 0 for none
};

// The header of a picture file, read and checked by the codecs as
// readPicture reads it, without decoding the pixels or allocating anything of
// their size: a moment's work whatever the picture's size. Throws Error
// (file) with readPicture's reason when the file is no picture kaven reads or
// its header is refused (more than maxPixels pixels too); a picture that
// passes may still fail to read when its pixel data is damaged or cut short.
KAVEN_API PictureInfo probePicture(const std::string& path,
                                   std::uint64_t maxPixels = defaultMaxPixels);

// Writes image to path in the format of its extension, whole or not at all.
// Like a file that was read, when given: its metadata (ICC profile, EXIF,
// resolution, orientation) goes to formats that hold it, a bitmap written
// like a bitmap keeps its records, and a TIFF written like a TIFF of
// associated alpha stores the image's straight colours premultiplied again
// (otherwise alpha is stored straight). JPEG quality 1 to 100. Throws Error
// (file) with the reason when the format cannot hold the picture (a JPEG
// wider than 65,500 pixels, or like a file whose ICC profile is longer than
// a JPEG holds), before anything is written.
KAVEN_API void writePicture(const std::string& path, const ImageView& image,
                            const PictureFile* like = nullptr, int quality = 95);
// The same, and what of like's metadata the file leaves out where its format
// could hold it (a profile the format refuses for these pixels, a block over
// a JPEG segment's size), one line each ("out.png: ICC profile left out:
// ..."), into warnings.
KAVEN_API void writePicture(const std::string& path, const ImageView& image,
                            const PictureFile* like, int quality,
                            std::vector<std::string>& warnings);

// Which of the three results are written (the command line's -methods); at
// least one. They are always written in the order KAVEN, ACE, RSR.
struct Methods {
  bool kaven = true;
  bool ace = true;
  bool rsr = true;
};

struct FileOptions {
  Options options;
  std::string outputDirectory;  // empty: beside the image
  std::string format;           // "bmp", "png", "jpg", "tif"; empty: the image's own
  int quality = 95;
  Methods methods;
  std::uint64_t maxPixels = defaultMaxPixels;  // a picture of more is refused; at least 1
};

// What the command line does with -if image -sf sprays and these options,
// without printing: the outputs chosen under the command line's names, or
// none (Error, with the command line's reason). Returns their paths (KAVEN,
// ACE, RSR), an empty one for a method not chosen. progress as for correct().
// Where the command line would write copies of the picture (spp or pps 0, or
// a spray file of no sprays or no points) this refuses: Error
// (invalidArgument) for the options, Error (file) for the spray file.
KAVEN_API std::array<std::string, 3> correctFile(const std::string& imagePath,
                                                 const std::string& sprayPath,
                                                 const FileOptions& options = {},
                                                 const Progress& progress = {});
// The same, and what the command line would warn of on standard error (the
// picture's metadata that reading it, or the outputs' format, left out), one
// line each without its "WARNING: ", into warnings, also when it throws.
KAVEN_API std::array<std::string, 3> correctFile(const std::string& imagePath,
                                                 const std::string& sprayPath,
                                                 const FileOptions& options,
                                                 const Progress& progress,
                                                 std::vector<std::string>& warnings);

// The paths correctFile(imagePath, sprayPath, options) writes, without
// correcting anything: the command line's names, with spp and pps capped to
// the spray file's counts (read from the file), an empty one for a method not
// chosen. With options.format empty the picture's own format is read from its
// header (probePicture). Error as correctFile for bad options, a spray file
// or a picture that cannot be read.
KAVEN_API std::array<std::string, 3> outputNames(const std::string& imagePath,
                                                 const std::string& sprayPath,
                                                 const FileOptions& options = {});
// The same with sprays already read from sprayPath, whose counts cap spp and
// pps: only a picture's header is read, and only when options.format is empty.
KAVEN_API std::array<std::string, 3> outputNames(const std::string& imagePath,
                                                 const std::string& sprayPath, const Sprays& sprays,
                                                 const FileOptions& options = {});

}  // namespace kaven
