#!/usr/bin/env bash
# The host stand-in end to end under Wine: bad arguments fail with one line, render writes what the
# plugin painted, and the live window is painted by the plugin on its timer and closes cleanly.
set -euo pipefail
trap 'echo "FAIL at line $LINENO"' ERR
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
host() { "$source_dir/tools/dt2host" "$@"; }
winpath() { printf 'Z:%s' "$1" | tr '/' '\\'; }
py=${PYTHON:-/usr/bin/python3}
fail() { echo "FAIL: $*"; exit 1; }

for bad in "render --size 10" "render --size 10x10" "frobnicate" "render --size 10x10 --out x.png --paints" ; do
  if host $bad >"$work/out" 2>"$work/err"; then fail "'$bad' succeeded"; fi
  [ "$(wc -l <"$work/err")" -eq 1 ] || fail "'$bad' printed $(cat "$work/err")"
done
if host info --dll 'Z:\no\such.dll' 2>"$work/err"; then fail "a missing DLL succeeded"; fi

host samples "$(winpath "$work")" >/dev/null
emf=$(winpath "$work/sample.emf")
host render --size 100x64 --at 5,5 --canvas 110x74 --fill 00FF00 --out "$(winpath "$work/render.png")" \
  --settings "ImageFile=$emf|Fit=Stretch|BackgroundColor=Red"
# A prefix of its own: a Wine server started headless by other tests cannot open windows.
WINEPREFIX=$WINEPREFIX-x11 xvfb-run -a "$source_dir/tools/dt2host" window --size 100x64 --interval 50 --seconds 1.5 \
  --out "$(winpath "$work/window.png")" --settings "ImageFile=$emf|Fit=Stretch|BackgroundColor=Red" 2>"$work/xerr" || { cat "$work/xerr"; exit 1; }

"$py" - "$work" <<'PY'
import sys
from PIL import Image
work = sys.argv[1]
render = Image.open(f"{work}/render.png").convert("RGB")
assert render.getpixel((0, 0)) == (0, 255, 0), "the host fill outside the rectangle stays"
window = Image.open(f"{work}/window.png").convert("RGB")
# The window may come out wider than asked (window managers have minimum sizes): the plugin fills
# whatever client area it has.
assert window.size[0] >= 100 and window.size[1] >= 64, window.size
assert render.getpixel((8, 8)) == (90, 120, 200), render.getpixel((8, 8))
assert render.getpixel((77, 25)) == (255, 220, 60), render.getpixel((77, 25))
sx = window.size[0] / 100
sy = window.size[1] / 64
assert window.getpixel((3, 3)) == (90, 120, 200), window.getpixel((3, 3))
assert window.getpixel((int(72 * sx), int(20 * sy))) == (255, 220, 60), window.getpixel((int(72 * sx), int(20 * sy)))
print("host: render and window show the plugin's picture")
PY
