// A picture's EXIF, XMP and IPTC metadata, read and written with Exiv2.
//
// The codecs find the blocks a file holds (bounded in size) and hand only
// those to the functions here, never a whole file; Exiv2 checks each one,
// and what it cannot read is left out with a reason. For each output the
// blocks are made to fit it: the orientation set to the one carried, the
// thumbnails (which show the input, not the output) and the tags that
// describe the input file's own layout taken out.
//
// Exiv2 is set up once per process, whatever thread comes first, and its
// messages never reach the console; every call here may be made from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "image/picture.h"

namespace kaven::detail {

// The longest block of each kind that is read: far beyond what cameras and
// editors write (a JPEG holds 64 KB of each), short enough that no file can
// make Exiv2 spend long on it.
inline constexpr std::size_t maxExifBytes = std::size_t{4} << 20;
inline constexpr std::size_t maxXmpBytes = std::size_t{4} << 20;
inline constexpr std::size_t maxIptcBytes = std::size_t{1} << 20;

// Each of these keeps a block of its kind in metadata when Exiv2 reads it
// and finds something in it, and otherwise says in metadata.dropped why it
// was left out. Only the first block of a kind counts; later ones are
// passed over, as other readers do.
//
// An EXIF block is a TIFF structure ("II*\0" or "MM\0*"), with or without
// the "Exif\0\0" that a JPEG segment puts before it; keepExif also sets the
// orientation from it.
void keepExif(std::span<const std::uint8_t> block, PictureMetadata& metadata);
void keepXmp(std::span<const std::uint8_t> packet, PictureMetadata& metadata);
// IPTC datasets as such, or inside Photoshop's image resources (a JPEG's
// APP13 segment after "Photoshop 3.0\0", a TIFF's tag 34377); kept as Exiv2
// writes them again, which is what every output holds.
void keepIptc(std::span<const std::uint8_t> datasets, PictureMetadata& metadata);
void keepPhotoshopIptc(std::span<const std::uint8_t> resources, PictureMetadata& metadata);

// The orientation (1 to 8) an EXIF block gives, as a SHORT in its first
// directory; 0 when it gives none or Exiv2 cannot read the block.
std::uint16_t exifOrientation(std::span<const std::uint8_t> exif);

// ---- JPEG

// An application segment as the decoder saved it: its marker (0xE0 + n)
// and its payload.
struct JpegMarker {
  int code = 0;
  std::span<const std::uint8_t> payload;
};

// The metadata in a JPEG's APP1 (EXIF, XMP) and APP13 (IPTC) segments, given
// in file order; other segments are passed over.
void readJpegMetadata(std::span<const JpegMarker> markers, PictureMetadata& metadata);

// A segment to write.
struct JpegSegment {
  int marker = 0;
  std::vector<std::uint8_t> payload;
};

// The segments that carry the metadata to a JPEG of this size, in the order
// they are written. What does not fit a segment is left out, and said in
// dropped (when given); the orientation is kept whatever else is.
std::vector<JpegSegment> jpegMetadataSegments(const PictureMetadata& metadata, std::uint32_t width,
                                              std::uint32_t height,
                                              std::vector<std::string>* dropped = nullptr);

// ---- PNG

// Whether a chunk is one the metadata comes in: eXIf, or a text chunk
// (tEXt, zTXt, iTXt) of XMP or of a raw EXIF, IPTC or XMP profile.
bool isPngMetadataChunk(std::string_view type, std::span<const std::uint8_t> data);

// Of such chunks, only the first of each kind is read: its kind, 0 to
// pngMetadataKinds - 1 (eXIf, XMP, EXIF text, IPTC text); -1 for any other
// chunk. A reader need keep no more than one chunk of each kind.
inline constexpr int pngMetadataKinds = 4;
int pngMetadataKind(std::string_view type, std::span<const std::uint8_t> data);

// A chunk that isPngMetadataChunk accepted, as the file holds it.
struct PngChunk {
  std::string type;
  std::vector<std::uint8_t> data;
};

// The metadata in such chunks, given in file order. A zTXt or iTXt chunk is
// inflated to no more than its kind's limit.
void readPngMetadata(std::span<const PngChunk> chunks, PictureMetadata& metadata);

// What a PNG of this size carries: an eXIf block, and text chunks.
struct PngText {
  std::string keyword;
  std::string text;
  bool international = false;  // iTXt, uncompressed; else zTXt
};
struct PngMetadata {
  std::vector<std::uint8_t> exif;
  std::vector<PngText> text;
};
PngMetadata pngMetadata(const PictureMetadata& metadata, std::uint32_t width, std::uint32_t height,
                        std::vector<std::string>* dropped = nullptr);

// ---- any format

// The EXIF block an output of this format and size carries (empty for
// none): the picture's, its orientation set to metadata.orientation (when it
// has one) and its pixel size to the output's, without its thumbnails and
// the tags of the input file's layout (or of a JPEG's compression, in
// another format); or the orientation alone.
std::vector<std::uint8_t> outputExif(const PictureMetadata& metadata, PictureFormat format,
                                     std::uint32_t width, std::uint32_t height,
                                     std::vector<std::string>* dropped = nullptr);

// The XMP packet an output of this size carries (empty for none), made to
// agree with it likewise and to fit limit bytes; the picture's own packet
// where nothing had to change.
std::string outputXmp(const PictureMetadata& metadata, std::uint32_t width, std::uint32_t height,
                      std::size_t limit, std::vector<std::string>* dropped = nullptr);

// Tags of a TIFF's first directory, or of an EXIF block's, that describe
// the file itself (its size, layout, compression, samples, strips and
// tiles, a raw converter's DNG data) or hold what is carried apart (the
// profile, XMP, IPTC) or not at all (Photoshop's resources and layers).
// None is true of an output, whose writer sets the ones it needs.
bool isLayoutTag(std::uint16_t tag);

// ---- what an output of a format cannot hold

// One line for each block of the metadata that an output of this format
// and size would leave out (too long for a JPEG segment, say); empty when
// all of it is carried. A BMP, which holds none, leaves out nothing here:
// that is the format's, and said where the formats are.
std::vector<std::string> metadataLeftOut(const PictureMetadata& metadata, PictureFormat format,
                                         std::uint32_t width, std::uint32_t height);

}  // namespace kaven::detail
