#!/bin/sh
# Writes the metadata fixtures (see README.md). Run from this folder; needs
# ImageMagick 6 (convert), libtiff-tools (tiffcp) and ExifTool (exiftool).
set -eu
src=../../../../samples/chelsea.bmp
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# What a camera and an editor leave in a photograph: EXIF (the camera,
# capture and edit dates, exposure, lens, GPS), XMP (keywords, a rating, a
# title, the edit history) and IPTC (keywords, place, credit).
tags() {
  exiftool -q -q -overwrite_original -n \
    -Make=Canon -Model='Canon EOS 5D Mark II' -Software='Digital Photo Professional' \
    -ModifyDate='2021:06:02 11:00:00' -DateTimeOriginal='2021:06:01 10:20:30' \
    -CreateDate='2021:06:01 10:20:30' -SubSecTimeOriginal=42 -ExposureTime=0.004 -FNumber=2.8 \
    -ISO=200 -FocalLength=50 -ExposureCompensation=-0.3333333333 -ExifIFD:Flash=16 \
    -LensModel='EF50mm f/1.4 USM' -Artist='A. Photographer' -Copyright='CC0 1.0' \
    -GPSLatitude=48.8566 -GPSLatitudeRef=N -GPSLongitude=2.3522 -GPSLongitudeRef=E \
    -GPSAltitude=35 -GPSAltitudeRef=0 \
    -XMP-dc:Subject=cat -XMP-dc:Subject=whiskers -XMP-dc:Title='Chelsea' \
    -XMP-dc:Creator='A. Photographer' -XMP-xmp:Rating=4 -XMP-xmp:Label=Green \
    -XMP-xmpMM:HistoryAction=converted -XMP-xmpMM:HistoryWhen='2021:06:02 10:59:00' \
    -XMP-xmpMM:HistorySoftwareAgent='Digital Photo Professional' \
    -XMP-xmpMM:HistoryAction=saved -XMP-xmpMM:HistoryWhen='2021:06:02 11:00:00' \
    -XMP-xmpMM:HistorySoftwareAgent='Digital Photo Professional' \
    -IPTC:Keywords=cat -IPTC:Keywords=whiskers -IPTC:City=Paris -IPTC:Country-PrimaryLocationName=France \
    -IPTC:By-line='A. Photographer' -IPTC:CopyrightNotice='CC0 1.0' \
    -IPTC:Caption-Abstract='A cat on a sofa' "$@"
}

convert $src -crop 32x24+200+120 +repage "$tmp/crop.png"
convert "$tmp/crop.png" -resize 8x6 -quality 80 "$tmp/thumb.jpg"

# An 8-bit JPEG, its EXIF with a thumbnail in its second directory.
convert "$tmp/crop.png" -sampling-factor 1x1 -quality 92 camera.jpg
tags camera.jpg
exiftool -q -overwrite_original '-ThumbnailImage<='"$tmp/thumb.jpg" camera.jpg

# An 8-bit PNG: EXIF in eXIf, XMP in iTXt, IPTC as a raw profile in zTXt.
convert "$tmp/crop.png" -define png:exclude-chunks=date,time camera.png
tags camera.png

# A 16-bit TIFF as a raw developer writes one, big-endian: the camera tags
# in its first directory, its EXIF and GPS directories, XMP and IPTC.
convert $src -crop 64x48+200+120 +repage -resize 32x24 -depth 16 -compress lzw "$tmp/le.tif"
tiffcp -B -c lzw "$tmp/le.tif" camera16.tif
tags camera16.tif -ImageDescription='A cat on a sofa'

# A JPEG stored turned a quarter to the left, which its orientation (6)
# turns back: shown, it is the upright crop.
convert "$tmp/crop.png" -rotate -90 -sampling-factor 1x1 -quality 95 -density 300x100 \
  -units PixelsPerInch rotated.jpg
exiftool -q -overwrite_original -n -Orientation=6 rotated.jpg
convert rotated.jpg -auto-orient -depth 8 ppm:rotated-shown.ppm
