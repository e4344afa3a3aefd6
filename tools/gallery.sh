#!/usr/bin/env bash
# The main job: renders every picture format in every fit mode through the real DLL, created
# through COM by the host stand-in, into one labelled contact sheet.
#   tools/gallery.sh [OUT.png]      (default: build/gallery.png)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
out=${1:-$here/build/gallery.png}
bash tools/bootstrap.sh
# Debian's python3 has PIL (python3-pil); another python3 may come first on the PATH.
py=${PYTHON:-/usr/bin/python3}
jobs=$(( $(nproc) < 8 ? $(nproc) : 8 ))
cmake --preset win32 >/dev/null
cmake --build --preset win32 -j"$jobs" --target DT2Vis_Images dt2host >/dev/null

work=$here/build/gallery
rm -rf "$work" && mkdir -p "$work/samples" "$work/cells"
"$py" tools/make_samples.py "$work/samples"
export WINEPREFIX=$here/build/win32/wineprefix
winpath() { printf 'Z:%s' "$1" | tr '/' '\\'; }
tools/dt2host samples "$(winpath "$work/samples")" >/dev/null

# A row is a file extension, or EXTENSION-VARIANT for the file sample-VARIANT.EXTENSION.
sample_of() { case $1 in *-*) echo "$work/samples/sample-${1#*-}.${1%%-*}" ;; *) echo "$work/samples/sample.$1" ;; esac; }
formats=()
for f in bmp ico jpg jpg-exif wmf emf png gif webp webp-alpha avif avif-alpha; do
  [ -f "$(sample_of "$f")" ] && formats+=("$f")
done
fits=(None Stretch Center Tile Scale)
for f in "${formats[@]}"; do
  for fit in "${fits[@]}"; do
    tools/dt2host render --size 160x120 --fill 202020 --out "$(winpath "$work/cells/$f-$fit.png")" \
      --settings "BackgroundColor=\$A06030|ImageFile=$(winpath "$(sample_of "$f")")|Fit=$fit"
  done
done
"$py" tools/gallery.py "$work/cells" "$out" "${formats[@]}" -- "${fits[@]}"
echo "gallery: $out"
