// Between the library's images and the pictures the filter works on.
#pragma once

#include <kaven/image.h>

#include "filter/correct.h"
#include "image/picture.h"

namespace kaven::detail {

// The picture a view shows, its bottom row as row 0: grey views held three
// times, alpha kept apart. Throws Error (invalidArgument) for a view that is
// not one.
Picture pictureOf(const ImageView& view);

// A result as an image like the picture: top row first, grey as one channel,
// the picture's alpha appended (as a fraction of its full scale for doubles).
Image imageOf(const Result& result, const Picture& picture);

// A picture's own pixels as an image, top row first.
Image imageOf(const Picture& picture);

}  // namespace kaven::detail
