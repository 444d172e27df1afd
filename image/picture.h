// Pictures as files hold them: every format kaven reads, brought to one form
// in memory, and written back in any format kaven writes.
//
// Whatever the file's own row order, a picture's planes hold the picture's
// bottom row as row 0, as a bottom-up bitmap stores it: one picture given as
// BMP, PNG or TIFF is the same planes, so it gives the same results. Pixels
// are read as stored, and their orientation carried to the outputs that hold
// one; an output that cannot (BMP) is turned to it instead.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "image/bitmap.h"
#include "image/planes.h"

namespace kaven {

enum class PictureFormat { bmp, png, jpeg, tiff };

// The extension of an output of this format: ".bmp", ".png", ".jpg", ".tif".
std::string_view extensionOf(PictureFormat format);

// The format named as -of takes it, and as file names end: "bmp", "png",
// "jpg" or "jpeg", "tif" or "tiff", in any case.
std::optional<PictureFormat> formatNamed(std::string_view name);

// Whether a file of this format can hold 16-bit samples, or an alpha channel.
bool holdsSixteenBits(PictureFormat format);
bool holdsAlpha(PictureFormat format);

// Pixel density as a file states it.
struct Resolution {
  enum class Unit { none, inch, centimetre, metre };  // none: only the aspect ratio is known
  Unit unit = Unit::none;
  double x = 0.0;  // pixels per unit
  double y = 0.0;
};

// What a picture carries besides its pixels, for every output that can hold it.
struct PictureMetadata {
  std::vector<std::uint8_t> iccProfile;  // the whole ICC profile; empty when there is none
  // The EXIF block as PNG's eXIf chunk holds it: a TIFF structure beginning
  // "II*\0" or "MM\0*". A JPEG's APP1 segment is "Exif\0\0" followed by it.
  // A TIFF's camera tags (Make, Model, dates, Artist, Copyright, ...) and its
  // EXIF and GPS directories are held in this form too.
  std::vector<std::uint8_t> exif;
  std::string xmp;                 // the XMP packet; empty when there is none
  std::vector<std::uint8_t> iptc;  // the IPTC datasets (IIM); empty when there are none
  std::optional<Resolution> resolution;
  std::uint16_t orientation = 0;  // the EXIF/TIFF orientation, 1 to 8; 0 when none is given
  // What the file held that is not carried, one line each ("XMP left out:
  // ..."), for the front ends to tell.
  std::vector<std::string> dropped;
};

struct Picture {
  PictureFormat format = PictureFormat::bmp;
  unsigned bitsPerSample = 8;  // 8 or 16
  bool grey = false;           // one colour channel in the file, held three times in the planes
  BytePlane bytes;             // the colours when bitsPerSample is 8
  WordPlane words;             // the colours when bitsPerSample is 16
  AlphaPlane alpha;            // empty when the file has none; values at bitsPerSample
  // The file's alpha was associated (a TIFF's colours stored scaled by it).
  // The planes hold the colours straight all the same, divided on reading
  // (image/detail/associated_alpha.h); a TIFF written like this picture
  // scales them again, every other output holds them straight.
  bool alphaPremultiplied = false;
  PictureMetadata metadata;
  // A bitmap's own records, so that a bitmap written from a bitmap is the
  // bitmap writer's output exactly. Unused for the other formats.
  BitmapFileHeader bitmapFileHeader;
  BitmapInfoHeader bitmapInfoHeader;

  std::uint32_t width() const { return bitsPerSample == 16 ? words.width() : bytes.width(); }
  std::uint32_t height() const { return bitsPerSample == 16 ? words.height() : bytes.height(); }
};

// What a picture file's header says, read and checked as loadPicture reads
// and checks it, without the pixels: the format, the size, the depth, grey
// or colour, alpha, and the orientation (from the metadata before the pixel
// data; 0 when none is given).
struct PictureHeader {
  PictureFormat format = PictureFormat::bmp;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  unsigned bitsPerSample = 8;
  bool grey = false;
  bool alpha = false;
  std::uint16_t orientation = 0;
};

// The most pixels a picture may have unless the caller says otherwise
// (16,383 x 16,383): a small compressed file can declare a picture far larger
// than any memory.
inline constexpr std::uint64_t maxCodedPixels = 268'402'689;

// Reads any file kaven reads, recognised by its first bytes, never its name:
// "BM", the PNG signature, FF D8 FF, "II*\0" or "MM\0*" (TIFF), "II+\0" or
// "MM\0+" (BigTIFF). Only the bytes the picture needs are read, so what
// follows it in the file costs nothing. A picture of more than maxPixels
// pixels, whatever its format, is refused before its pixels are allocated.
// On failure returns false with one line for the user in reason (what is
// wrong or unsupported), and picture is unchanged. A large TIFF's strips or
// tiles are decoded on up to `threads` threads; the picture and any reason
// are the same whatever the count.
[[nodiscard]] bool loadPicture(std::string_view fileName, Picture& picture, std::string& reason,
                               std::uint64_t maxPixels = maxCodedPixels, unsigned threads = 1);

// What loadPicture would find in the file's header, without decoding the
// pixels or allocating anything of their size: false with the reason
// loadPicture gives when the file is no picture it reads or its header is
// refused. A picture whose header passes may still fail to load (its pixel
// data cut short or damaged).
[[nodiscard]] bool probePicture(std::string_view fileName, PictureHeader& header,
                                std::string& reason, std::uint64_t maxPixels = maxCodedPixels);

// Pixels that are still being computed while they are written.
class RowGate {
 public:
  virtual ~RowGate() = default;
  // Returns once row `row` of the planes is final, or false when it never
  // will be, and the write then fails.
  virtual bool awaitRow(std::uint32_t row) const = 0;
};

// The pixels of one output at the depth it is written with: exactly one of
// the two is given, with the size of the picture it is written like. With a
// gate, each row is asked for before it is first read.
struct OutputPixels {
  const BytePlane* bytes = nullptr;
  const WordPlane* words = nullptr;
  const RowGate* gate = nullptr;

  bool rowReady(std::uint32_t row) const { return gate == nullptr || gate->awaitRow(row); }
};

struct SaveOptions {
  PictureFormat format = PictureFormat::bmp;
  int quality = 95;  // JPEG only, 1 to 100
};

// The depth an output of this format written like this picture has: the
// picture's own where the format holds it, else 8.
unsigned outputBitsPerSample(const Picture& like, PictureFormat format);

// What of the picture's metadata an output of this format leaves out beyond
// what the format cannot hold at all (a JPEG segment's 64 KB, say), one line
// each; empty when the format carries all it holds. The same for every
// output of a run: a front end may tell it once, before the work.
std::vector<std::string> metadataLeftOut(const Picture& like, PictureFormat format);

// Why no output of this format can be written like this picture, whatever
// its pixels (a JPEG of more than 65,500 pixels across, or whose ICC
// profile is longer than its segments hold): one line, empty when the
// format takes it. savePicture refuses for exactly these reasons; a run asks
// first, so as not to filter for an output that cannot be written.
std::string outputRefusal(const Picture& like, PictureFormat format);

// Whether writing an output of this format like this picture holds a whole
// picture's worth of memory beside its pixels until it ends: a JPEG's
// coefficients (its Huffman tables are made for the whole picture; 6 bytes a
// pixel, which SaveHooks::rowsRead lets a caller make up for in part), a
// TIFF whose metadata is added to the finished file. A caller that writes
// several outputs at once writes these one after another, so as not to hold
// three.
bool encodingHoldsPicture(const Picture& like, PictureFormat format);

// Why an output could not be written.
struct SaveFailure {
  int error = 0;       // the errno of the system call that failed; 0 when none did
  std::string reason;  // one line for the user: the system's words for error, or the encoder's
};

// Writes pixels as a file of options.format, like the picture `like` (the
// input): grey when it is grey, with its alpha where the format holds alpha,
// and its metadata where the format holds it. A BMP, which holds no
// orientation, gets the pixels turned the way the orientation shows them.
// `like` may have released its colour planes (a run frees them once
// filtered); its alpha, when it has one, is the pixels' size.
// The file appears under fileName only when completely written; on failure
// an existing file of that name is left as it was, and failure (when given)
// says why. A failure is reported on errors only where the bitmap writer
// reports one (a short padding write); the caller reports the rest.
//
// Several outputs may be written at once, one per thread, each streamed into
// a temporary beside its name.
struct SaveHooks {
  // Called before the file is put in place (for a target written in place, a
  // device or a pipe, before it is opened), so that a caller can keep the
  // outputs' order.
  std::function<void()> awaitTurn;
  // Told, as a JPEG or TIFF encoder goes, that the pixels' rows from this one up (the
  // picture's top, down to this row) have been read for the last time: a
  // caller that drops the pixels afterwards may give their memory back now.
  std::function<void(std::uint32_t row)> rowsRead;
};
[[nodiscard]] bool savePicture(std::string_view fileName, const Picture& like, OutputPixels pixels,
                               const SaveOptions& options, std::ostream& errors,
                               SaveFailure* failure = nullptr, const SaveHooks& hooks = {});

}  // namespace kaven
