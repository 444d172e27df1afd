// Reading and writing picture files with kaven's own codecs: BMP, PNG, JPEG
// and TIFF, recognised by their content when read and chosen by the name's
// extension when written (.bmp, .png, .jpg or .jpeg, .tif or .tiff).
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>

#include <kaven/correct.h>
#include <kaven/export.h>
#include <kaven/image.h>

namespace kaven {

struct Picture;

// A picture file as read: its pixels (top row first; grey files have one
// channel, files with alpha one more) and what else the file carries.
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

  // For the library's own use.
  const Picture& picture() const { return *picture_; }

 private:
  friend KAVEN_API PictureFile readPicture(const std::string& path);
  Image image_;
  std::unique_ptr<Picture> picture_;  // the file's description, its pixels released
};

// Throws Error (file) with the reason the command line gives.
KAVEN_API PictureFile readPicture(const std::string& path);

// Writes image to path in the format of its extension, whole or not at all.
// Like a file that was read, when given: its metadata (ICC profile, EXIF,
// resolution, orientation) goes to formats that hold it, and a bitmap
// written like a bitmap keeps its records. JPEG quality 1 to 100.
KAVEN_API void writePicture(const std::string& path, const ImageView& image,
                            const PictureFile* like = nullptr, int quality = 95);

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
};

// What the command line does with -if image -sf sprays and these options,
// without printing: the outputs chosen under the command line's names, or
// none (Error, with the command line's reason). Returns their paths (KAVEN,
// ACE, RSR), an empty one for a method not chosen. progress as for correct().
KAVEN_API std::array<std::string, 3> correctFile(const std::string& imagePath,
                                                 const std::string& sprayPath,
                                                 const FileOptions& options = {},
                                                 const Progress& progress = {});

}  // namespace kaven
