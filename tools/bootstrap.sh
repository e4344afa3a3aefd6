#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian 12 machine, and builds the third-party
# pieces that Debian does not ship for mingw (GoogleTest, libjpeg-turbo, libwebp). Quick when all is there.
#   tools/bootstrap.sh            everything
#   tools/bootstrap.sh --bench    also the benchmark corpus and its tools
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cache=${DT2VIS_CACHE:-$HOME/.cache/dt2vis}
mkdir -p "$cache"
sudo_() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

want_bench=0
[ "${1:-}" = "--bench" ] && want_bench=1

packages=(
  cmake ninja-build make pkg-config git python3 python3-pil dpkg-dev
  g++ clang-14 libclang-rt-14-dev
  g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686 mingw-w64-i686-dev
  libz-mingw-w64-dev nasm
  wine wine32 xvfb xauth
  googletest libgtest-dev libbenchmark-dev
  zlib1g-dev libpng-dev libspng-dev libstb-dev libgif-dev libwebp-dev
)
[ $want_bench = 1 ] && packages+=(valgrind)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "bootstrap: installing ${missing[*]}" >&2
  if ! dpkg --print-foreign-architectures | grep -qx i386; then sudo_ dpkg --add-architecture i386; fi
  export DEBIAN_FRONTEND=noninteractive
  sudo_ apt-get update -qq
  sudo_ apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Source packages need deb-src entries: derive them from the machine's own Debian entries.
ensure_deb_src() {
  if apt-get indextargets 2>/dev/null | grep -q 'Identifier: Sources'; then return; fi
  local src=/etc/apt/sources.list.d/debian.sources
  if [ -f "$src" ]; then
    sed -e 's/^Types: deb$/Types: deb-src/' "$src" | sudo_ tee /etc/apt/sources.list.d/dt2vis-deb-src.sources >/dev/null
  elif [ -f /etc/apt/sources.list ]; then
    grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' | sudo_ tee /etc/apt/sources.list.d/dt2vis-deb-src.list >/dev/null
  fi
  sudo_ apt-get update -qq
}


# Fetches a source package's upstream tarball into DIR and extracts it; prints the top folder.
# The newest version in the index may be missing from the mirror, so older ones are tried too.
fetch_source() {
  local package=$1 dir=$2
  rm -rf "$dir" && mkdir -p "$dir"
  (
    cd "$dir"
    apt-get source -qq --download-only "$package" </dev/null >/dev/null 2>&1 || true
    if ! ls ./*.orig.tar.* >/dev/null 2>&1; then
      for v in $(apt-cache showsrc "$package" | awk '/^Version:/{print $2}' | sort -rV); do
        apt-get source -qq --download-only "$package=$v" </dev/null >/dev/null 2>&1 || true
        ls ./*.orig.tar.* >/dev/null 2>&1 && break
      done
    fi
    tar xf "$(ls ./*.orig.tar.* | head -1)"
  )
  find "$dir" -mindepth 1 -maxdepth 1 -type d | head -1
}

mingw_prefix=$cache/mingw32
mkdir -p "$mingw_prefix"
toolchain=$here/cmake/mingw-w64-i686.cmake

# GoogleTest for mingw, from Debian's googletest sources.
if [ ! -f "$mingw_prefix/lib/libgtest.a" ]; then
  echo "bootstrap: building GoogleTest for mingw" >&2
  rm -rf "$cache/build-gtest"
  cmake -S /usr/src/googletest -B "$cache/build-gtest" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$mingw_prefix" -Dgtest_disable_pthreads=OFF \
    -DBUILD_GMOCK=ON >/dev/null
  cmake --build "$cache/build-gtest" >/dev/null
  cmake --install "$cache/build-gtest" >/dev/null
fi

# libjpeg-turbo for mingw, from Debian's source package (the static library and its headers only).
if [ ! -f "$mingw_prefix/lib/libjpeg.a" ] || [ ! -f "$mingw_prefix/include/jpeglib.h" ]; then
  echo "bootstrap: building libjpeg-turbo for mingw" >&2
  ensure_deb_src
  jsrc=$(fetch_source libjpeg-turbo "$cache/src-jpeg")
  rm -rf "$cache/build-jpeg"
  cmake -S "$jsrc" -B "$cache/build-jpeg" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$mingw_prefix" -DENABLE_SHARED=OFF \
    -DENABLE_STATIC=ON -DWITH_TURBOJPEG=OFF -DWITH_SIMD=ON -DCMAKE_SYSTEM_PROCESSOR=x86 >/dev/null
  cmake --build "$cache/build-jpeg" --target jpeg-static >/dev/null
  mkdir -p "$mingw_prefix/lib" "$mingw_prefix/include"
  cp "$cache/build-jpeg/libjpeg.a" "$mingw_prefix/lib/"
  cp "$jsrc"/jpeglib.h "$jsrc"/jmorecfg.h "$jsrc"/jerror.h "$cache/build-jpeg"/jconfig.h "$mingw_prefix/include/"
fi

# libwebp for mingw, from Debian's source package: the decoder with its demuxer (animations), and
# the encoder and muxer with which the tests make their pictures. Static libraries and headers only.
if [ ! -f "$mingw_prefix/lib/libwebpdemux.a" ] || [ ! -f "$mingw_prefix/include/webp/demux.h" ]; then
  echo "bootstrap: building libwebp for mingw" >&2
  ensure_deb_src
  wsrc=$(fetch_source libwebp "$cache/src-webp")
  rm -rf "$cache/build-webp"
  cmake -S "$wsrc" -B "$cache/build-webp" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$mingw_prefix" -DBUILD_SHARED_LIBS=OFF \
    -DWEBP_BUILD_ANIM_UTILS=OFF -DWEBP_BUILD_CWEBP=OFF -DWEBP_BUILD_DWEBP=OFF -DWEBP_BUILD_GIF2WEBP=OFF \
    -DWEBP_BUILD_IMG2WEBP=OFF -DWEBP_BUILD_VWEBP=OFF -DWEBP_BUILD_WEBPINFO=OFF -DWEBP_BUILD_WEBPMUX=OFF \
    -DWEBP_BUILD_EXTRAS=OFF >/dev/null
  cmake --build "$cache/build-webp" >/dev/null
  cmake --install "$cache/build-webp" >/dev/null
fi

# PngSuite, from Debian's libpng1.6 source package, and giflib's own pictures.
if [ ! -d "$cache/pngsuite" ]; then
  echo "bootstrap: fetching PngSuite" >&2
  ensure_deb_src
  top=$(fetch_source libpng1.6 "$cache/src-libpng")
  mkdir -p "$cache/pngsuite.tmp"
  cp "$top"/contrib/pngsuite/*.png "$cache/pngsuite.tmp/"
  cp -n "$top"/contrib/pngsuite/interlaced/*.png "$cache/pngsuite.tmp/" 2>/dev/null || true
  mv "$cache/pngsuite.tmp" "$cache/pngsuite"
fi
if [ ! -d "$cache/gifpics" ]; then
  echo "bootstrap: fetching giflib pictures" >&2
  ensure_deb_src
  top=$(fetch_source giflib "$cache/src-giflib")
  mkdir -p "$cache/gifpics.tmp"
  cp "$top"/pic/*.gif "$cache/gifpics.tmp/"
  mv "$cache/gifpics.tmp" "$cache/gifpics"
fi

if [ $want_bench = 1 ] && [ ! -d "$cache/bench-corpus" ]; then
  ensure_deb_src
  gather=$here/../shared/bench-corpus/gather.sh
  PYTHON=/usr/bin/python3 WORKDIR="$cache/bench-downloads" bash "$gather" "$cache/bench-corpus.tmp"
  mv "$cache/bench-corpus.tmp" "$cache/bench-corpus"
fi
echo "bootstrap: ready (cache in $cache)" >&2
