// A TIFF's EXIF, XMP and IPTC: read through libtiff from an open file's
// directories, and written with Exiv2 into a file kaven has just made.
#pragma once

#include <tiffio.h>

#include <cstdint>
#include <string>
#include <vector>

#include "image/picture.h"

namespace kaven::detail {

// Reads what the current (first) directory carries besides the picture:
// XMP (tag 700), IPTC (33723, or inside Photoshop's resources, 34377), and
// as an EXIF block its camera tags (Make, Model, DateTime, Artist,
// Copyright, ...) with its EXIF and GPS directories. The tags of the file's
// own layout, its orientation, resolution and profile are not part of it
// (they are read apart). Leaves the handle on the first directory again.
void readTiffMetadata(TIFF* tiff, PictureMetadata& metadata);

class FileSink;

// Puts the EXIF, XMP and IPTC that an output of this size carries into a
// TIFF file just written by kaven, whose own tags (the layout, orientation,
// resolution, profile) stay as they are. When Exiv2 cannot, the file is
// left as it was and a line added to dropped (when given). Throws
// std::bad_alloc when memory runs out once Exiv2 has made the new file, by
// then the only one. Given a sink, a new file Exiv2 made goes straight into
// it rather than back into file, which is then left empty (a copy of a
// picture's size spared); false when the sink did not take it.
bool addTiffMetadata(std::vector<std::uint8_t>& file, const PictureMetadata& metadata,
                     std::uint32_t width, std::uint32_t height,
                     std::vector<std::string>* dropped = nullptr, FileSink* sink = nullptr);

}  // namespace kaven::detail
