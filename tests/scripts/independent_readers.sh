#!/bin/sh
# The command line's outputs in every format it writes, read back by an
# independent reader, ImageMagick: each must open as the format, size, depth
# and channels it should have, and hold the pixels it should.
#   - 8-bit input: the PNG and TIFF outputs hold exactly the BMP output's
#     pixels; the JPEG output (quality 100, 4:4:4) is within a few levels.
#   - 16-bit input: 16-bit PNG and TIFF outputs with the same pixels.
#   - grey input: grey outputs; alpha: passed through to PNG and TIFF.
#   - associated alpha: TIFF outputs keep it, and copies hold the input's samples.
# Exits 77 (skipped) when ImageMagick is not installed.
# Usage: independent_readers.sh <kaven> <tests/data folder> <spray file>
set -u
kaven=$1
data=$2
sprays=$3
command -v identify >/dev/null 2>&1 && command -v convert >/dev/null 2>&1 || {
  echo "ImageMagick (identify, convert) is not installed: skipped"
  exit 77
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
cp "$sprays" s.txt
# Failures are counted in a file: some checks run in subshells.
: >failures
fail() {
  echo "FAIL: $*" >&2
  echo x >>failures
}

# kaven's three outputs of one input in one format; prints their names.
outputs() {
  input=$1
  format=$2
  shift 2
  rm -rf "out-$format" && mkdir "out-$format"
  "$kaven" -if "$input" -sf s.txt -seed 1 -spp 5 -pps 60 -of "$format" -outdir "out-$format" "$@" \
    >/dev/null 2>"out-$format.err" || fail "kaven -if $input -of $format: $(cat "out-$format.err")"
  ls "out-$format"/* 2>/dev/null | sort
}

# "format width height depth channels" as ImageMagick reads a file.
described() {
  identify -format '%m %w %h %z %[channels]' "$1" 2>&1
}

expect_described() {
  got=$(described "$1")
  [ "$got" = "$2" ] || fail "$1: ImageMagick reads '$got', expected '$2'"
}

# The peak absolute difference of two pictures' samples, in 8-bit levels.
peak_difference() {
  compare -metric PAE "$1" "$2" null: 2>&1 | sed 's/.*(\(.*\)).*/\1/' |
    awk '{ printf "%d", $1 * 255 + 0.5 }'
}

# --- 8-bit RGB: every format against the BMP output ---
cp "$data/image/chelsea-7x5-bmp3.bmp" rgb8.bmp
bmp=$(outputs rgb8.bmp bmp)
for format in png tif jpg; do
  others=$(outputs rgb8.bmp "$format" -quality 100)
  for method in KAVEN ACE RSR; do
    reference=$(echo "$bmp" | grep "_${method}_")
    other=$(echo "$others" | grep "_${method}_")
    case $format in
      png) expect_described "$other" "PNG 7 5 8 srgb" ;;
      tif) expect_described "$other" "TIFF 7 5 8 srgb" ;;
      jpg) expect_described "$other" "JPEG 7 5 8 srgb" ;;
    esac
    if [ "$format" = jpg ]; then
      peak=$(peak_difference "$reference" "$other")
      [ "$peak" -le 8 ] || fail "$other differs from $reference by $peak levels"
    else
      convert "$reference" -depth 8 rgb:ref.rgb
      convert "$other" -depth 8 rgb:other.rgb
      cmp -s ref.rgb other.rgb || fail "$other does not hold the pixels of $reference"
    fi
  done
done

# --- 16-bit RGB: PNG and TIFF agree, at 16 bits ---
cp "$data/image/tiff/rgb16-deflate-predictor-mm.tif" rgb16.tif
png16=$(outputs rgb16.tif png)
tif16=$(outputs rgb16.tif tif)
for method in KAVEN ACE RSR; do
  a=$(echo "$png16" | grep "_${method}_")
  b=$(echo "$tif16" | grep "_${method}_")
  expect_described "$a" "PNG 20 12 16 srgb"
  expect_described "$b" "TIFF 20 12 16 srgb"
  convert "$a" -depth 16 rgb:a.rgb
  convert "$b" -depth 16 rgb:b.rgb
  cmp -s a.rgb b.rgb || fail "$a and $b do not hold the same 16-bit pixels"
done

# --- grey stays grey; alpha is carried where the format holds it ---
cp "$data/image/tiff/grey8-packbits.tif" grey.tif
for name in $(outputs grey.tif png) $(outputs grey.tif jpg); do
  case $name in
    *.png) expect_described "$name" "PNG 20 12 8 gray" ;;
    *.jpg) expect_described "$name" "JPEG 20 12 8 gray" ;;
  esac
done
cp "$data/image/tiff/rgba8-unassociated-tiles.tif" rgba.tif
convert rgba.tif -alpha extract -depth 8 gray:alpha.in
for name in $(outputs rgba.tif png) $(outputs rgba.tif tif); do
  convert "$name" -alpha extract -depth 8 gray:alpha.out
  cmp -s alpha.in alpha.out || fail "$name does not carry the input's alpha"
  case $name in
    *.png) expect_described "$name" "PNG 20 12 8 srgba" ;;
    *.tif) expect_described "$name" "TIFF 20 12 8 srgba" ;;
  esac
done

# --- associated alpha: TIFF outputs keep it, PNG outputs hold straight colours ---
# A copy (no point looked at) must hold the file's own samples: ImageMagick
# divides both files' colours by their alpha alike.
cp "$data/image/tiff/rgba8-associated-pillow.tif" assoc.tif
convert assoc.tif -depth 8 rgba:assoc.in
for name in $(outputs assoc.tif tif) $(outputs assoc.tif png); do
  case $name in
    *.tif)
      expect_described "$name" "TIFF 4 3 8 srgba"
      kind=$(identify -format '%[tiff:alpha]' "$name" 2>&1)
      [ "$kind" = associated ] || fail "$name: ImageMagick reads its alpha as '$kind'"
      ;;
    *.png) expect_described "$name" "PNG 4 3 8 srgba" ;;
  esac
done
"$kaven" -if assoc.tif -sf s.txt -pps 0 -outdir . >/dev/null 2>&1 ||
  fail "kaven -if assoc.tif -pps 0 failed"
for name in assoc.tif_s.txt_*.tif; do
  convert "$name" -depth 8 rgba:assoc.out
  cmp -s assoc.in assoc.out || fail "$name does not hold the samples of assoc.tif"
done

failed=$(wc -l <failures)
if [ "$failed" -ne 0 ]; then
  echo "$failed checks failed"
  exit 1
fi
echo "ImageMagick reads every output format as written"
