#!/bin/sh
# Writes the TIFF fixtures and their reference pixels (see README.md). Run from
# this folder; needs ImageMagick 6 (convert), libvips (vips), Pillow
# (/usr/bin/python3) and libtiff-tools (tiffset, tiffcp).
set -eu
src=../../../../samples/chelsea.bmp
bmp=../chelsea-7x5-bmp3.bmp
crop="-crop 20x12+200+120 +repage"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

/usr/bin/python3 -c 'from PIL import ImageCms
open("'"$tmp"'/srgb.icc", "wb").write(ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes())'
# 8-bit pixels, and 16-bit ones that use every bit (halved by ImageMagick's
# resampling in 16-bit arithmetic), each with an alpha ramp beside.
convert $src $crop -type TrueColor "$tmp/crop.png"
convert $src -crop 40x24+200+120 +repage -resize 20x12 -depth 16 -type TrueColor "$tmp/crop16.png"
for f in crop crop16; do
  convert "$tmp/$f.png" \( -size 12x20 gradient:white-gray20 -rotate 90 \) \
    -alpha off -compose CopyOpacity -composite -type TrueColorAlpha "$tmp/$f-alpha.png"
done

# Loaded
convert $bmp -type TrueColor -compress none chelsea-7x5.tif
convert "$tmp/crop.png" -type TrueColor -compress lzw -define tiff:rows-per-strip=5 -endian LSB rgb8-lzw-strips-ii.tif
# ImageMagick writes the host's byte order whatever -endian says: tiffcp
# makes the big-endian files, keeping their compression and predictor.
convert "$tmp/crop16.png" -depth 16 -type TrueColor -compress zip -define tiff:predictor=2 \
  "$tmp/rgb16-le.tif"
tiffcp -B -c zip:2 "$tmp/rgb16-le.tif" rgb16-deflate-predictor-mm.tif
convert "$tmp/crop.png" -colorspace gray -type Grayscale -compress rle grey8-packbits.tif
vips colourspace "$tmp/crop16.png" "$tmp/grey16.v" grey16
vips tiffsave "$tmp/grey16.v" grey16-tiles-none.tif --tile --tile-width 16 --tile-height 16 \
  --compression none
convert "$tmp/crop-alpha.png" -define tiff:alpha=unassociated -type TrueColorAlpha -compress zip \
  -define tiff:tile-geometry=16x16 rgba8-unassociated-tiles.tif
# ImageMagick premultiplies once more for every plane it writes separately, so
# the colours are premultiplied by -fx, written as unassociated (and kept
# untouched), and the ExtraSamples tag is then set to associated alpha.
convert "$tmp/crop16-alpha.png" -channel RGB -fx 'u*u.a' +channel -depth 16 \
  -define tiff:alpha=unassociated -type TrueColorAlpha -interlace plane -compress lzw \
  "$tmp/rgba16-as-stored.tif"
tiffcp -B -c lzw:2 "$tmp/rgba16-as-stored.tif" rgba16-associated-planes-mm.tif
tiffset -s 338 1 1 rgba16-associated-planes-mm.tif
# A few pixels of associated alpha, from opaque to clear: Pillow writes the
# colours premultiplied by numpy as unassociated, and ExtraSamples is then
# set to associated in place (tiffset -s 338 1 1 does the same).
/usr/bin/python3 -c 'import numpy, struct
from PIL import Image
straight = numpy.array([[[255, 255, 255, 255], [200, 100, 50, 128], [10, 20, 30, 2], [0, 0, 0, 0]],
                        [[255, 0, 0, 1], [0, 255, 0, 254], [0, 0, 255, 17], [128, 128, 128, 77]],
                        [[12, 200, 99, 200], [250, 240, 230, 100], [1, 2, 3, 50], [77, 66, 55, 255]]])
stored = straight.copy()
stored[..., :3] = numpy.floor(straight[..., :3] * straight[..., 3:] / 255 + 0.5)
Image.fromarray(stored.astype(numpy.uint8), "RGBA").save("'"$tmp"'/rgba8-as-stored.tif")
b = bytearray(open("'"$tmp"'/rgba8-as-stored.tif", "rb").read())
at = struct.unpack("<I", b[4:8])[0]
for i in range(struct.unpack("<H", b[at:at + 2])[0]):
    entry = at + 2 + 12 * i
    if struct.unpack("<H", b[entry:entry + 2])[0] == 338:
        b[entry + 8:entry + 10] = struct.pack("<H", 1)
open("rgba8-associated-pillow.tif", "wb").write(b)'
# Two extra samples: the alpha and one more that is not read.
vips bandjoin_const "$tmp/crop-alpha.png" "$tmp/five.v" 200
vips tiffsave "$tmp/five.v" rgba8-extra-sample-vips.tif --compression lzw
convert "$tmp/crop16.png" -depth 16 -interlace plane -type TrueColor -compress none \
  -define tiff:tile-geometry=16x16 rgb16-planes-tiles.tif
/usr/bin/python3 -c 'from PIL import Image
Image.open("'"$tmp"'/crop-alpha.png").convert("LA").save("grey8-alpha-pillow.tif", compression="tiff_adobe_deflate")'
vips tiffsave "$tmp/crop.png" rgb8-jpeg-tiles-vips.tif --tile --tile-width 16 --tile-height 16 \
  --compression jpeg --Q 90
# JPEG as YCbCr with chroma at half resolution both ways, as tiffcp writes it by default
tiffcp -c jpeg:90 -r 16 rgb8-lzw-strips-ii.tif rgb8-jpeg-ycbcr-tiffcp.tif
convert "$tmp/crop.png" -colorspace gray -type Grayscale -compress jpeg -quality 90 grey8-jpeg.tif
convert "$tmp/crop.png" -profile "$tmp/srgb.icc" -density 300 -units PixelsPerInch \
  -type TrueColor -compress lzw metadata.tif
tiffset -s 274 6 metadata.tif
convert "$tmp/crop.png" \( $src -crop 9x4+0+0 +repage \) -type TrueColor -compress lzw two-pages.tif

# Refused
convert "$tmp/crop.png" -depth 32 -define quantum:format=floating-point -type TrueColor -compress zip float32.tif
convert "$tmp/crop.png" -depth 32 -type TrueColor -compress none uint32.tif
convert "$tmp/crop.png" -colorspace cmyk -compress lzw cmyk.tif
convert "$tmp/crop.png" -colorspace Lab -compress lzw lab.tif
convert "$tmp/crop.png" -monochrome -compress group4 bilevel.tif
convert "$tmp/crop.png" -colors 16 -type palette -compress lzw palette.tif
vips colourspace "$tmp/crop.png" "$tmp/grey.v" b-w
vips tiffsave "$tmp/grey.v" min-is-white.tif --miniswhite --compression lzw

# Reference pixels, decoded by ImageMagick: PAM files, top row first, at the
# file's depth. The associated alpha file is decoded as it was before its tag
# was changed, since ImageMagick divides associated colours by their alpha.
ref() { convert "$1[0]" -depth "$2" "pam:$3"; }
for f in chelsea-7x5 rgb8-lzw-strips-ii grey8-packbits rgba8-unassociated-tiles grey8-alpha-pillow \
  rgb8-jpeg-tiles-vips rgb8-jpeg-ycbcr-tiffcp grey8-jpeg metadata two-pages rgba8-extra-sample-vips; do
  ref $f.tif 8 $f.pam
done
for f in rgb16-deflate-predictor-mm grey16-tiles-none rgb16-planes-tiles; do
  ref $f.tif 16 $f.pam
done
ref "$tmp/rgba16-as-stored.tif" 16 rgba16-associated-planes-mm.pam
ref "$tmp/rgba8-as-stored.tif" 8 rgba8-associated-pillow.pam
