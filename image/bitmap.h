// The bitmap file: uncompressed 24-bit Windows device-independent bitmaps.
//
//   offset  size  field                      (all little-endian)
//   ------  ----  -------------------------------------------------------
//        0     2  type, "BM" = 0x4D42                 } file header,
//        2     4  file size                           } 14 bytes
//        6     2  reserved 1                          }
//        8     2  reserved 2                          }
//       10     4  pixel data offset                   }
//       14     4  header size (40, or 108/124)        } information
//       18     4  width in pixels (signed)            } header,
//       22     4  height in rows (signed)             } 40 bytes or more
//       26     2  planes                              }
//       28     2  bit count (24)                      }
//       30     4  compression (0 = none)              }
//       34     4  image size                          }
//       38     4  horizontal pixels per metre         }
//       42     4  vertical pixels per metre           }
//       46     4  colours used                        }
//       50     4  important colours                   }
//   up to the pixel data offset: the rest of a larger header, a colour table
//   or a gap, all skipped; a written file has none and its pixels at byte 54.
//   pixel data offset: height rows of width pixels, blue green red,
//                      each row padded with width mod 4 zero bytes.
//
// Rows are kept in file order: row y of a plane is the y-th row in the file.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string_view>

#include "image/planes.h"

namespace kaven {

struct BitmapFileHeader {
  std::uint16_t type = 0;
  std::uint32_t fileSize = 0;
  std::uint16_t reserved1 = 0;
  std::uint16_t reserved2 = 0;
  std::uint32_t pixelDataOffset = 0;
};

struct BitmapInfoHeader {
  std::uint32_t headerSize = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint16_t planes = 0;
  std::uint16_t bitCount = 0;
  std::uint32_t compression = 0;
  std::uint32_t imageSize = 0;
  std::int32_t xPixelsPerMetre = 0;
  std::int32_t yPixelsPerMetre = 0;
  std::uint32_t coloursUsed = 0;
  std::uint32_t importantColours = 0;
};

// Reads a 24-bit uncompressed bitmap into both header records and a new plane
// of the header's width x height. Prints nothing; false for any file that is
// not a complete, well-formed 24-bit bitmap of positive width and height read
// bottom-up (header size at least 40, pixel data wholly inside the file).
// Nothing is allocated before the headers have been checked against the
// file's length, and the arguments are changed only on success.
[[nodiscard]] bool loadBitmap(std::string_view fileName, BitmapInfoHeader& infoHeader,
                              BitmapFileHeader& fileHeader, BytePlane& plane);

// Writes plane as a bitmap with the given records, normalised on a copy: a
// 40-byte information header, pixels at byte 54, planes 1, bit count 24, no
// compression, image size 0; when the records describe another layout, the
// file size is the written file's and colours used and important colours are 0.
// The records' width and height must be the plane's. The file appears under
// fileName only when completely written; an existing file of that name is
// otherwise left as it was. A failed padding write is reported on errors;
// every other failure returns false silently.
[[nodiscard]] bool saveBitmap(std::string_view fileName, const BitmapInfoHeader& infoHeader,
                              const BitmapFileHeader& fileHeader, const BytePlane& plane,
                              std::ostream& errors);

}  // namespace kaven
