#!/usr/bin/env bash
# Remakes docs/kaven-view.png: kaven-view's page on the two samples, as its browser
# test draws it in headless Chromium (the test also checks that the page's pixels
# are kaven's results). Needs a release build (cmake --workflow --preset test) and
# chromium, chromium-driver and python3-selenium.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$root"
PYTHONPATH="$root/build/release/python" PYTHONDONTWRITEBYTECODE=1 \
  KAVEN_VIEW_SCREENSHOT="$work/kaven-view.png" \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider -rs \
  "python/tests/test_view_browser.py::test_the_screenshot_shows_a_sample_and_its_three_corrections"
# A skipped test passes without a screenshot.
test -s "$work/kaven-view.png" || { echo "the test wrote no screenshot" >&2; exit 1; }
mv "$work/kaven-view.png" "$root/docs/kaven-view.png"
echo "wrote docs/kaven-view.png"
