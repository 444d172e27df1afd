#!/bin/sh
# Builds kaven's Debian packages from this tree with dpkg-buildpackage and the
# debian/ folder: kaven, libkaven1, libkaven-dev and python3-kaven (and their
# -dbgsym packages of debugging symbols), then has lintian check them.
#   packaging/build-packages.sh [output folder]    (default: build/packages)
# dpkg-buildpackage writes the packages into the folder above the tree it
# builds, so it builds a copy of the tree made inside the output folder.
# DEB_BUILD_OPTIONS is passed on: with nocheck the test suite is neither built
# nor run (CI runs it on the same tree just before).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build/packages}

missing=
for tool in dpkg-buildpackage dh dh_python3 lintian; do
  command -v "$tool" >/dev/null 2>&1 || missing="$missing $tool"
done
if [ -n "$missing" ]; then
  echo "build-packages.sh: missing$missing; on Debian: apt-get install build-essential dpkg-dev debhelper dh-python lintian" >&2
  exit 1
fi

version=$(dpkg-parsechangelog -l "$root/debian/changelog" -SVersion)
mkdir -p "$out"
out=$(cd "$out" && pwd)
copy=$out/kaven-$version
# Only what an earlier run of this script left there is removed.
rm -rf "$copy"
for package in kaven libkaven1 libkaven-dev python3-kaven; do
  rm -f "$out/${package}_"*.deb "$out/${package}-dbgsym_"*.deb "$out/${package}-dbgsym_"*.ddeb
done
rm -f "$out/kaven_"*.buildinfo "$out/kaven_"*.changes

mkdir "$copy"
(cd "$root" && tar --exclude=./build --exclude=./.git -cf - .) | (cd "$copy" && tar -xf -)

# The tests' own build dependencies are not needed when they do not run.
profiles=
case " ${DEB_BUILD_OPTIONS:-} " in
  *" nocheck "*) profiles=-Pnocheck ;;
esac
jobs=$(nproc)
[ "$jobs" -le 8 ] || jobs=8
(cd "$copy" && dpkg-buildpackage -b -uc -us -J"$jobs" $profiles)
rm -rf "$copy"

changes=$(ls "$out"/kaven_"$version"_*.changes)
echo "lintian $(basename "$changes"):"
lintian --fail-on error,warning --display-info --show-overrides "$changes"
echo "lintian: no errors or warnings"
ls -l "$out"/*.deb
