#!/usr/bin/env bash
# Gathers the benchmark corpus: real PNG and GIF pictures taken from Debian 12 packages, as
# SOURCES.tsv beside this script lists them (group, file name, how, package, path in package).
#   tools/bench-corpus/gather.sh OUTDIR
# Binary packages come through `apt-get download`, source packages through
# `apt-get source --download-only` (needs deb-src entries; tools/bootstrap.sh adds them). Photos
# shipped as JPEG are turned into PNG or GIF with python3-pil's defaults (PYTHON names the python3
# to use). The corpus is written beside OUTDIR first and moved into place when complete; OUTDIR
# also gets VERSIONS.txt (the packages used) and SHA256SUMS (what they gave). Downloads are kept in
# WORKDIR (default: OUTDIR.downloads) for the next run.
set -euo pipefail
shopt -s inherit_errexit
here=$(cd "$(dirname "$0")" && pwd)
[ $# -eq 1 ] || { echo "usage: $0 OUTDIR" >&2; exit 2; }
out=$1
case $out in /*) ;; *) out=$PWD/$out ;; esac
work=${WORKDIR:-$out.downloads}
fail() { echo "gather: $*" >&2; exit 1; }

# Debian's python3 has python3-pil; another python3 may come first on the PATH.
python=
for candidate in ${PYTHON:-python3 /usr/bin/python3}; do
  if "$candidate" -c 'import PIL' 2>/dev/null; then python=$candidate; break; fi
done
[ -n "$python" ] || fail "needs python3 with PIL (apt-get install python3-pil, or PYTHON=...)"
apt-get indextargets 2>/dev/null | grep -q 'Identifier: Sources' ||
  fail "apt has no deb-src entries, needed for the source packages (tools/bootstrap.sh adds them)"

staging=$out.tmp
rm -rf "$staging"
mkdir -p "$staging" "$work/deb" "$work/src"

# A binary package, extracted once; prints its folder.
binary_package() {
  local package=$1 dir=$work/deb/$1
  if [ ! -d "$dir" ]; then
    # apt's own messages (as root it warns that it downloads unsandboxed) go to a log.
    (cd "$work/deb" && rm -f "${package}"_*.deb && apt-get download -q "$package" </dev/null >>"$work/apt.log" 2>&1) ||
      fail "cannot download the package $package (see $work/apt.log)"
    dpkg-deb -x "$(ls "$work/deb/${package}"_*.deb | head -1)" "$dir.tmp" && mv "$dir.tmp" "$dir"
  fi
  echo "$dir"
}

# A source package's upstream tarball, extracted once; prints its top folder. The newest version
# in the index may be gone from the mirror, so older ones are tried too.
source_package() {
  local package=$1 dir=$work/src/$1
  if [ ! -d "$dir/top" ]; then
    rm -rf "$dir" && mkdir -p "$dir/top"
    (
      cd "$dir"
      apt-get source -q --download-only "$package" </dev/null >/dev/null 2>&1 || true
      if ! ls ./*.orig.tar.* >/dev/null 2>&1; then
        for v in $(apt-cache showsrc "$package" | awk '/^Version:/{print $2}' | sort -rV); do
          apt-get source -q --download-only "$package=$v" </dev/null >/dev/null 2>&1 && break
        done
      fi
      ls ./*.orig.tar.* >/dev/null 2>&1 || exit 1
      tar -xf "$(ls ./*.orig.tar.* | head -1)" -C top
    ) || fail "cannot fetch the source package $package"
  fi
  find "$dir/top" -mindepth 1 -maxdepth 1 -type d | head -1
}

# Decodes a JPEG and saves it with PIL's defaults, the format taken from the output's extension.
from_jpeg() {
  "$python" -c 'import sys; from PIL import Image; Image.open(sys.argv[1]).save(sys.argv[2])' "$1" "$2"
}

need() { [ -f "$1" ] || fail "$2 has no $3"; }

while IFS=$'\t' read -r -u 3 group file how package path; do
  [ -z "$group" ] || [ "${group:0:1}" = "#" ] && continue
  mkdir -p "$staging/$group"
  target=$staging/$group/$file
  case $how in
    deb)
      from=$(binary_package "$package")/$path
      need "$from" "$package" "$path"
      cp "$from" "$target" ;;
    jar)
      jar=$(binary_package "$package")/${path%%!*}
      need "$jar" "$package" "${path%%!*}"
      "$python" -c 'import sys, zipfile; sys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).read(sys.argv[2]))' \
        "$jar" "${path#*!}" >"$target" || fail "$jar has no ${path#*!}"
      ;;
    png-from-jpeg | gif-from-jpeg)
      from=$(binary_package "$package")/$path
      need "$from" "$package" "$path"
      from_jpeg "$from" "$target" ;;
    src)
      top=$(source_package "$package")
      if [ "$file" = "*" ]; then
        # Every file the path patterns match, the first of a name kept.
        for pattern in $path; do
          for f in "$top"/$pattern; do
            [ -f "$f" ] || fail "$package has nothing at $pattern"
            cp -n "$f" "$staging/$group/"
          done
        done
      else
        need "$top/$path" "$package" "$path"
        cp "$top/$path" "$target"
      fi
      ;;
    *) fail "SOURCES.tsv: unknown way '$how' for $group/$file" ;;
  esac
done 3<"$here/SOURCES.tsv"

{
  for f in "$work"/deb/*.deb; do
    [ -f "$f" ] || continue
    echo "$(dpkg-deb -f "$f" Package) $(dpkg-deb -f "$f" Version) binary"
  done
  for dir in "$work"/src/*/; do
    # The Debian version when the whole source package came, else the upstream tarball's.
    if dsc=$(ls "$dir"*.dsc 2>/dev/null | head -1) && [ -n "$dsc" ]; then
      base=$(basename "$dsc" .dsc)
      echo "${base%%_*} ${base#*_} source"
    else
      base=$(basename "$(ls "$dir"*.orig.tar.* | head -1)")
      base=${base%.orig.tar.*}
      echo "${base%%_*} ${base#*_} upstream"
    fi
  done
  echo "python3-pil $(dpkg-query -W -f='${Version}' python3-pil 2>/dev/null || echo unknown) converter"
} | sort -u >"$staging/VERSIONS.txt"
(cd "$staging" && find . -type f ! -name VERSIONS.txt ! -name SHA256SUMS | sort | xargs sha256sum >SHA256SUMS)

rm -rf "$out"
mv "$staging" "$out"
echo "gather: $(find "$out" -type f \( -name '*.png' -o -name '*.gif' \) | wc -l) pictures, $(du -sh "$out" | cut -f1) in $out" >&2
