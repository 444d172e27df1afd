#!/bin/sh
# Installs the packages that build-packages.sh made, uses them from the
# installed files alone, as a user would, and purges them again:
#   packaging/check-packages.sh [packages folder] [build folder]
# (defaults: build/packages and build/release). It needs root, and it refuses
# to run while any of the packages is installed, so as never to remove a
# user's own installation. The build folder's kaven corrects a sample picture
# once, beforehand: the installed programs, module and library must give its
# bytes.
# Everything else runs in a scratch folder with a PATH of /usr/bin and /bin
# and without PYTHONPATH or LD_LIBRARY_PATH, so nothing can come from a tree.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
debs=$(cd "${1:-$root/build/packages}" && pwd)
build=$(cd "${2:-$root/build/release}" && pwd)
packages="kaven libkaven1 libkaven-dev python3-kaven"

fail() {
  echo "check-packages.sh: $*" >&2
  exit 1
}
installed() {
  [ "$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null)" = installed ]
}

[ "$(id -u)" = 0 ] || fail "installing packages needs root"
for package in $packages; do
  ! installed "$package" || fail "$package is installed already; purge it first"
done
files=
for package in $packages; do
  deb=$(ls "$debs/${package}_"*.deb 2>/dev/null) || fail "no $package package in $debs"
  [ "$(echo "$deb" | wc -l)" = 1 ] || fail "more than one $package package in $debs"
  files="$files $deb"
done

work=$(mktemp -d)
purge() {
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq -o DPkg::Lock::Timeout=300 $packages
}
cleanup() {
  status=$?
  trap - EXIT
  for package in $packages; do
    if installed "$package"; then
      purge >/dev/null 2>&1 || true
      break
    fi
  done
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir "$work/reference" "$work/try" "$work/home"
# The smaller sample: the check is of the installation, and each of the six
# corrections below costs its time again.
sample=chelsea.bmp
cp "$root/samples/$sample" "$root/samples/sprays.txt" "$work/reference/"
(cd "$work/reference" && "$build/app/kaven" -if $sample -sf sprays.txt -seed 1 >/dev/null)
cp "$root/samples/$sample" "$root/samples/sprays.txt" "$work/try/"
# The names of the sample's three outputs, in the order KAVEN, ACE, RSR.
outputs=
for method in KAVEN ACE RSR; do
  outputs="$outputs $(cd "$work/reference" && ls $sample"_sprays.txt_${method}"_*)"
done
same() {  # same <folder> <prefix of the KAVEN, ACE and RSR files>
  for output in $outputs; do
    method=${output#"$sample"_sprays.txt_}
    method=${method%%_*}
    cmp "$work/reference/$output" "$1/$2$method.bmp"
  done
}

echo "installing$files"
# shellcheck disable=SC2086
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=300 $files >/dev/null
for package in $packages; do
  dpkg -L "$package" >>"$work/files"
done
ldconfig -p | grep -q 'libkaven\.so\.1 ' || fail "ldconfig does not know libkaven.so.1 after the install"

# A user's shell: nothing but the system's folders.
user() {
  (cd "$work/try" && env -i PATH=/usr/bin:/bin HOME="$work/home" LANG=C.UTF-8 "$@")
}

echo "kaven from $(user sh -c 'command -v kaven') corrects the sample"
user kaven -if $sample -sf sprays.txt -seed 1 >/dev/null
for output in $outputs; do
  cmp "$work/reference/$output" "$work/try/$output"
done

echo "/usr/bin/python3 imports kaven and corrects an array"
user /usr/bin/python3 - $sample <<'EOF'
import sys
import kaven
assert kaven.__file__ == "/usr/lib/python3/dist-packages/kaven/__init__.py", kaven.__file__
image = kaven.read(sys.argv[1])
out = kaven.correct(image, kaven.load_sprays("sprays.txt"), seed=1)
for method in ("KAVEN", "ACE", "RSR"):
    kaven.write(f"python_{method}.bmp", getattr(out, method.lower()), like=sys.argv[1])
EOF
same "$work/try" python_

echo "kaven-batch corrects a folder"
# One picture down the tree, and a file that is no picture to be left alone.
mkdir -p "$work/try/photos/day1"
cp "$root/samples/$sample" "$work/try/photos/day1/"
echo "not a picture" >"$work/try/photos/notes.txt"
user kaven-batch photos -o corrected -sf sprays.txt --workers 1 >"$work/batch.log" 2>&1 ||
  { cat "$work/batch.log"; fail "kaven-batch failed"; }
for output in $outputs; do
  cmp "$work/reference/$output" "$work/try/corrected/day1/$output"
done
# The log says when the picture started and how it settled, and names the notes.
user /usr/bin/python3 -c 'import json, sys
settled = {}
for line in open(sys.argv[1]):
    entry = json.loads(line)
    settled[entry["input"].split("/")[-1]] = entry["status"]
want = {sys.argv[2]: "done", "notes.txt": "not a picture"}
assert settled == want, settled' corrected/kaven-batch.jsonl "$sample"

echo "the example builds against the installed library with CMake and with pkg-config"
cp -r /usr/share/doc/libkaven-dev/examples "$work/example"
user cmake -S "$work/example" -B "$work/example/build" >/dev/null
user cmake --build "$work/example/build" >/dev/null
# shellcheck disable=SC2016
user sh -c 'c++ -std=c++20 -o "$1" "$2" $(pkg-config --cflags --libs kaven)' sh \
  "$work/example/with-pkg-config" "$work/example/correct_picture.cpp"
# Both run on the packaged library, found by the dynamic linker alone.
packaged=$(readlink -f "$(grep '/libkaven\.so\.1$' "$work/files")")
for program in "$work/example/build/correct_picture" "$work/example/with-pkg-config"; do
  library=$(user ldd "$program" | awk '$1 == "libkaven.so.1" { print $3 }')
  [ "$(readlink -f "$library")" = "$packaged" ] ||
    fail "$program finds libkaven.so.1 at '$library', not the package's $packaged"
  user "$program" $sample sprays.txt 1 "$(basename "$program")" >/dev/null
  same "$work/try" "$(basename "$program")_"
done

echo "every program has its manual page; man kaven shows:"
for program in $(dpkg -L kaven | grep '^/usr/bin/'); do
  user man -w "$(basename "$program")" >/dev/null || fail "no manual page for $program"
done
user env MANWIDTH=80 man -P cat kaven | head -n 12

echo "purging"
purge >/dev/null
for package in $packages; do
  ! installed "$package" || fail "$package is still installed"
done
! ldconfig -p | grep -q 'libkaven\.so' || fail "ldconfig still knows libkaven after the purge"
# Every file of the packages is gone, and so is every folder of kaven's own
# (the module's folder with the byte code compiled at install time, too).
left=$(sort -u "$work/files" | while IFS= read -r path; do
  if [ -d "$path" ] && [ ! -L "$path" ]; then
    case $path in *kaven*) echo "$path" ;; esac
  elif [ -e "$path" ] || [ -L "$path" ]; then
    echo "$path"
  fi
done)
[ -z "$left" ] || fail "left after the purge: $left"
echo "the packages installed, worked from the installed files alone and purged without a trace"
