#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian 12 machine, and builds the third-party
# pieces that Debian does not ship for mingw (GoogleTest, libjpeg-turbo, libwebp, dav1d, libavif,
# libdeflate; libwebp and libdeflate also natively, both patched). Quick when all is there.
#   tools/bootstrap.sh            everything
#   tools/bootstrap.sh --bench    also the benchmark corpus and its tools
# It prints one line per step; the tools' own output goes to a log whose path is printed when a
# step fails. Changes to the system, each said when made: missing Debian packages are installed,
# dpkg gets the i386 architecture (for wine32), and apt gets deb-src entries derived from the
# machine's own Debian entries (source packages give libjpeg-turbo, libwebp, dav1d, libavif,
# libdeflate, PngSuite and giflib's pictures). Everything else goes into the cache:
# ~/.cache/dt2vis, or DT2VIS_CACHE when set, which must then name an existing folder. DT2VIS_JOBS caps the parallel build jobs.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
sudo_() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }
say() { echo "bootstrap: $*" >&2; }
jobs=${DT2VIS_JOBS:-$(nproc)}

want_bench=0
for arg in "$@"; do
  case $arg in
    --bench) want_bench=1 ;;
    *) say "unknown option $arg (usage: tools/bootstrap.sh [--bench])"; exit 2 ;;
  esac
done

# A cache named by the caller is used as it is; only the default one is created.
if [ -n "${DT2VIS_CACHE:-}" ]; then
  cache=$DT2VIS_CACHE
  if [ ! -d "$cache" ]; then
    say "DT2VIS_CACHE names $cache, which does not exist: create it to have it filled, or unset DT2VIS_CACHE for ~/.cache/dt2vis"
    exit 1
  fi
else
  cache=$HOME/.cache/dt2vis
  mkdir -p "$cache"
fi
cache=$(cd "$cache" && pwd)
log=$cache/bootstrap.log
: >"$log"

# Runs one step with its output in the log; on failure names the step and the log, and stops.
step() {
  local title=$1
  shift
  say "$title"
  echo "=== $title" >>"$log"
  local status=0
  set +e
  (
    set -e
    "$@"
  ) >>"$log" 2>&1
  status=$?
  set -e
  if [ $status -ne 0 ]; then
    say "FAILED: $title (exit $status); the log is $log"
    tail -n 15 "$log" | sed 's/^/  | /' >&2
    exit 1
  fi
}

packages=(
  cmake ninja-build make pkg-config git python3 python3-pil dpkg-dev
  g++ clang-14 libclang-rt-14-dev
  g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686 mingw-w64-i686-dev
  libz-mingw-w64-dev nasm
  meson libdav1d-dev libavif-dev libavif-bin
  wine wine32 xvfb xauth
  googletest libgtest-dev libbenchmark-dev
  zlib1g-dev libpng-dev libspng-dev libstb-dev libgif-dev libwebp-dev
)
[ $want_bench = 1 ] && packages+=(valgrind)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

add_i386() { sudo_ dpkg --add-architecture i386; }
install_missing() {
  export DEBIAN_FRONTEND=noninteractive
  sudo_ apt-get update -q
  sudo_ apt-get install -y -q --no-install-recommends "${missing[@]}"
}
if [ ${#missing[@]} -gt 0 ]; then
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    step "adding the i386 architecture to dpkg (wine32 needs it)" add_i386
  fi
  step "installing ${#missing[@]} Debian packages: ${missing[*]}" install_missing
fi

# Source packages need deb-src entries: derived from the machine's own Debian entries.
deb_src_ready=0
add_deb_src() {
  local src=/etc/apt/sources.list.d/debian.sources
  if [ -f "$src" ]; then
    sed -e 's/^Types: deb$/Types: deb-src/' "$src" | sudo_ tee /etc/apt/sources.list.d/dt2vis-deb-src.sources
  elif [ -f /etc/apt/sources.list ]; then
    grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' | sudo_ tee /etc/apt/sources.list.d/dt2vis-deb-src.list
  else
    echo "no Debian apt entries to derive deb-src entries from"
    return 1
  fi
  sudo_ apt-get update -q
}
ensure_deb_src() {
  [ $deb_src_ready = 1 ] && return
  if ! apt-get indextargets 2>/dev/null | grep -q 'Identifier: Sources'; then
    step "adding deb-src entries to apt (/etc/apt/sources.list.d/dt2vis-deb-src.*)" add_deb_src
  fi
  deb_src_ready=1
}

# Fetches a source package's upstream tarball into DIR and extracts it (the top folder is the
# only folder in DIR). The newest version in the index may be missing from the mirror, so older
# ones are tried too.
fetch_source() {
  local package=$1 dir=$2
  rm -rf "$dir" && mkdir -p "$dir"
  cd "$dir"
  apt-get source -q --download-only "$package" </dev/null || true
  if ! ls ./*.orig.tar.* >/dev/null 2>&1; then
    for v in $(apt-cache showsrc "$package" | awk '/^Version:/{print $2}' | sort -rV); do
      apt-get source -q --download-only "$package=$v" </dev/null || true
      ls ./*.orig.tar.* >/dev/null 2>&1 && break
    done
  fi
  tar xf "$(ls ./*.orig.tar.* | head -1)"
}
source_top() { find "$1" -mindepth 1 -maxdepth 1 -type d | head -1; }

mingw_prefix=$cache/mingw32
mkdir -p "$mingw_prefix"
toolchain=$here/cmake/mingw-w64-i686.cmake

build_gtest() {
  rm -rf "$cache/build-gtest"
  cmake -S /usr/src/googletest -B "$cache/build-gtest" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$mingw_prefix" -Dgtest_disable_pthreads=OFF \
    -DBUILD_GMOCK=ON -Wno-dev
  cmake --build "$cache/build-gtest" -j"$jobs"
  cmake --install "$cache/build-gtest"
}
if [ ! -f "$mingw_prefix/lib/libgtest.a" ]; then
  step "building GoogleTest for mingw" build_gtest
fi

# The static library and its headers only; -Wno-dev keeps libjpeg's policy warnings out of the log.
# The library's memory part without backing store (jmemnobs) is taken out of the archive and
# jmemsys.h installed: the JPEG reader brings its own, which spills to a temporary file, and a
# link that lacks it then fails loudly instead of falling back. Done again to a cache made before.
build_jpeg() {
  fetch_source libjpeg-turbo "$cache/src-jpeg"
  local jsrc
  jsrc=$(source_top "$cache/src-jpeg")
  rm -rf "$cache/build-jpeg"
  cmake -S "$jsrc" -B "$cache/build-jpeg" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -Wno-dev \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$mingw_prefix" -DENABLE_SHARED=OFF \
    -DENABLE_STATIC=ON -DWITH_TURBOJPEG=OFF -DWITH_SIMD=ON -DCMAKE_SYSTEM_PROCESSOR=x86
  cmake --build "$cache/build-jpeg" --target jpeg-static -j"$jobs"
  mkdir -p "$mingw_prefix/lib" "$mingw_prefix/include"
  cp "$cache/build-jpeg/libjpeg.a" "$mingw_prefix/lib/"
  cp "$jsrc"/jpeglib.h "$jsrc"/jmorecfg.h "$jsrc"/jerror.h "$cache/build-jpeg"/jconfig.h "$mingw_prefix/include/"
  drop_jmemnobs
}
drop_jmemnobs() {
  local jsrc
  jsrc=$(source_top "$cache/src-jpeg")
  cp "$jsrc"/jmemsys.h "$mingw_prefix/include/"
  if i686-w64-mingw32-ar t "$mingw_prefix/lib/libjpeg.a" | grep -qx 'jmemnobs.c.obj'; then
    i686-w64-mingw32-ar d "$mingw_prefix/lib/libjpeg.a" jmemnobs.c.obj
  fi
  ! i686-w64-mingw32-ar t "$mingw_prefix/lib/libjpeg.a" | grep -q jmemnobs
}
if [ ! -f "$mingw_prefix/lib/libjpeg.a" ] || [ ! -f "$mingw_prefix/include/jpeglib.h" ]; then
  ensure_deb_src
  step "building libjpeg-turbo for mingw (Debian source package)" build_jpeg
elif [ ! -f "$mingw_prefix/include/jmemsys.h" ] \
  || i686-w64-mingw32-ar t "$mingw_prefix/lib/libjpeg.a" | grep -qx 'jmemnobs.c.obj'; then
  if [ ! -d "$cache/src-jpeg" ]; then
    ensure_deb_src
    step "building libjpeg-turbo for mingw (Debian source package)" build_jpeg
  else
    step "taking libjpeg-turbo's memory part without backing store out of its library" drop_jmemnobs
  fi
fi

# dav1d for mingw, from Debian's source package: the AV1 decoder behind libavif. Meson builds it
# with a cross file for the project's compilers, its assembly through nasm; a static library
# without its tools. The plugin decodes on one thread (set when the decoder is opened).
build_dav1d() {
  fetch_source dav1d "$cache/src-dav1d"
  local dsrc cross=$cache/mingw32-cross.meson
  dsrc=$(source_top "$cache/src-dav1d")
  cat >"$cross" <<CROSS
[binaries]
c = 'i686-w64-mingw32-gcc-posix'
cpp = 'i686-w64-mingw32-g++-posix'
ar = 'i686-w64-mingw32-ar'
strip = 'i686-w64-mingw32-strip'
windres = 'i686-w64-mingw32-windres'
nasm = 'nasm'

[host_machine]
system = 'windows'
cpu_family = 'x86'
cpu = 'i686'
endian = 'little'
CROSS
  rm -rf "$cache/build-dav1d"
  meson setup "$cache/build-dav1d" "$dsrc" --cross-file "$cross" --prefix "$mingw_prefix" --libdir lib \
    --buildtype release --default-library static -Denable_tools=false -Denable_tests=false \
    -Denable_examples=false -Denable_asm=true -Dbitdepths=8,16 -Dlogging=false
  ninja -C "$cache/build-dav1d" -j"$jobs"
  ninja -C "$cache/build-dav1d" install
}
if [ ! -f "$mingw_prefix/lib/libdav1d.a" ] || [ ! -f "$mingw_prefix/include/dav1d/dav1d.h" ]; then
  ensure_deb_src
  step "building dav1d for mingw (Debian source package, meson and nasm)" build_dav1d
fi

# libavif for mingw, from Debian's source package, decoding through the dav1d above (no encoder,
# no apps). A static library and its header only. Its colour conversion is float arithmetic: in
# x87 code it took 19 ms for one 1280 x 800 picture under Wine in one link and 133 ms in another
# link of the same objects, so it is built with SSE2 arithmetic (10 ms in both; the reader checks
# that the processor has SSE2 before it calls libavif), and with each function aligning its own
# stack, since 32-bit Windows keeps only 4 bytes of alignment.
avif_cflags="-msse2 -mfpmath=sse -mincoming-stack-boundary=2"
build_avif() {
  fetch_source libavif "$cache/src-avif"
  local asrc
  asrc=$(source_top "$cache/src-avif")
  rm -rf "$cache/build-avif"
  PKG_CONFIG_LIBDIR="$mingw_prefix/lib/pkgconfig" PKG_CONFIG_PATH= \
    cmake -S "$asrc" -B "$cache/build-avif" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -Wno-dev \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$mingw_prefix" -DBUILD_SHARED_LIBS=OFF \
    -DAVIF_CODEC_DAV1D=ON -DAVIF_CODEC_AOM=OFF -DAVIF_BUILD_APPS=OFF -DAVIF_BUILD_TESTS=OFF \
    -DAVIF_BUILD_EXAMPLES=OFF -DAVIF_ENABLE_WERROR=OFF \
    -DDAV1D_INCLUDE_DIR="$mingw_prefix/include" -DDAV1D_LIBRARY="$mingw_prefix/lib/libdav1d.a" \
    -DCMAKE_DISABLE_FIND_PACKAGE_libyuv=ON -DCMAKE_C_FLAGS="$avif_cflags"
  cmake --build "$cache/build-avif" -j"$jobs"
  cmake --install "$cache/build-avif"
  echo "$avif_cflags" >"$mingw_prefix/lib/libavif.cflags"
}
# Built again when it was built with other flags.
if [ ! -f "$mingw_prefix/lib/libavif.a" ] || [ ! -f "$mingw_prefix/include/avif/avif.h" ] \
  || [ "$(cat "$mingw_prefix/lib/libavif.cflags" 2>/dev/null)" != "$avif_cflags" ]; then
  ensure_deb_src
  step "building libavif for mingw (Debian source package, with dav1d)" build_avif
fi

# libwebp, from Debian's source package with Debian's own patches (the upstream tarball still has
# the Huffman table overflow of CVE-2023-4863) and tools/libwebp-window.patch (the decoder holds a
# window of a lossless picture and of an alpha plane, not the whole picture), built as static
# libraries with their headers: for mingw (the decoder with its demuxer, and the encoder and muxer
# with which the tests make their pictures), and natively into native/ for the native builds, so
# that the tests run the decoder the DLL has. Natively also: the same libraries built with clang's
# fuzzer and address instrumentation into native/fuzz/ for the fuzz targets, and the decoder
# without the window patch, its symbols renamed with the prefix Reference (ReferenceWebPDecode),
# as native/lib/libwebp-reference.a for the differential fuzz target. Built again when the patch
# changes.
webp_patch=$here/tools/libwebp-window.patch
native_prefix=$cache/native
webp_stamp() { sha256sum "$webp_patch" | cut -d' ' -f1; }
webp_options=(-Wno-dev -DBUILD_SHARED_LIBS=OFF -DWEBP_BUILD_ANIM_UTILS=OFF -DWEBP_BUILD_CWEBP=OFF
  -DWEBP_BUILD_DWEBP=OFF -DWEBP_BUILD_GIF2WEBP=OFF -DWEBP_BUILD_IMG2WEBP=OFF -DWEBP_BUILD_VWEBP=OFF
  -DWEBP_BUILD_WEBPINFO=OFF -DWEBP_BUILD_WEBPMUX=OFF -DWEBP_BUILD_EXTRAS=OFF)
build_webp() {
  fetch_source libwebp "$cache/src-webp"
  local wsrc patch_name
  wsrc=$(source_top "$cache/src-webp")
  tar xf "$(ls "$cache"/src-webp/*.debian.tar.* | head -1)" -C "$cache/src-webp"
  grep -v '^#' "$cache/src-webp/debian/patches/series" | while read -r patch_name; do
    [ -n "$patch_name" ] && patch -p1 -d "$wsrc" <"$cache/src-webp/debian/patches/$patch_name"
  done
  rm -rf "$cache/src-webp-reference" && cp -r "$wsrc" "$cache/src-webp-reference"
  patch -p1 -d "$wsrc" <"$webp_patch"
  rm -rf "$cache/build-webp" "$cache/build-webp-native" "$cache/build-webp-fuzz" "$cache/build-webp-reference"
  cmake -S "$wsrc" -B "$cache/build-webp" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$mingw_prefix" "${webp_options[@]}"
  cmake --build "$cache/build-webp" -j"$jobs"
  cmake --install "$cache/build-webp"
  cmake -S "$wsrc" -B "$cache/build-webp-native" -G Ninja -DCMAKE_C_COMPILER=gcc -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DCMAKE_INSTALL_PREFIX="$native_prefix" "${webp_options[@]}"
  cmake --build "$cache/build-webp-native" -j"$jobs"
  cmake --install "$cache/build-webp-native"
  cmake -S "$wsrc" -B "$cache/build-webp-fuzz" -G Ninja -DCMAKE_C_COMPILER=clang-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link,address -fno-omit-frame-pointer" -DWEBP_ENABLE_SIMD=ON \
    -DCMAKE_INSTALL_PREFIX="$native_prefix/fuzz" "${webp_options[@]}"
  cmake --build "$cache/build-webp-fuzz" -j"$jobs"
  cmake --install "$cache/build-webp-fuzz"
  cmake -S "$cache/src-webp-reference" -B "$cache/build-webp-reference" -G Ninja -DCMAKE_C_COMPILER=gcc \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_POSITION_INDEPENDENT_CODE=ON "${webp_options[@]}"
  cmake --build "$cache/build-webp-reference" --target webpdecoder -j"$jobs"
  nm -g --defined-only "$cache/build-webp-reference/libwebpdecoder.a" | awk 'NF == 3 {print $3, "Reference" $3}' |
    sort -u >"$cache/build-webp-reference/renames"
  objcopy --redefine-syms="$cache/build-webp-reference/renames" "$cache/build-webp-reference/libwebpdecoder.a" \
    "$native_prefix/lib/libwebp-reference.a"
  webp_stamp >"$native_prefix/libwebp.patch.sha256"
}
if [ ! -f "$mingw_prefix/lib/libwebpdemux.a" ] || [ ! -f "$mingw_prefix/include/webp/demux.h" ] ||
  [ ! -f "$native_prefix/lib/libwebp-reference.a" ] ||
  [ "$(cat "$native_prefix/libwebp.patch.sha256" 2>/dev/null)" != "$(webp_stamp)" ]; then
  ensure_deb_src
  step "building libwebp for mingw and natively (Debian source package, patched)" build_webp
fi

# libdeflate, from Debian's source package with tools/libdeflate-zlib-strict.patch applied (its
# decompressor then refuses every stream that zlib refuses), built twice as a static library with
# its header: for mingw, and natively for the native builds (so both inflate alike). Its objects
# carry no exports, so the DLL gains none. The PNG reader inflates image data held in memory with
# it in one call. Built again when the patch changes.
libdeflate_patch=$here/tools/libdeflate-zlib-strict.patch
libdeflate_stamp() { sha256sum "$libdeflate_patch" | cut -d' ' -f1; }
build_libdeflate() {
  fetch_source libdeflate "$cache/src-libdeflate"
  local dsrc target
  dsrc=$(source_top "$cache/src-libdeflate")
  patch -p1 -d "$dsrc" <"$libdeflate_patch"
  for target in mingw native; do
    rm -rf "$cache/build-libdeflate-$target" && cp -r "$dsrc" "$cache/build-libdeflate-$target"
  done
  make -C "$cache/build-libdeflate-mingw" -j"$jobs" CC=i686-w64-mingw32-gcc-posix AR=i686-w64-mingw32-ar \
    libdeflatestatic.lib
  make -C "$cache/build-libdeflate-native" -j"$jobs" CC=gcc libdeflate.a
  mkdir -p "$mingw_prefix/lib" "$mingw_prefix/include" "$native_prefix/lib" "$native_prefix/include"
  cp "$cache/build-libdeflate-mingw/libdeflatestatic.lib" "$mingw_prefix/lib/libdeflate.a"
  cp "$cache/build-libdeflate-native/libdeflate.a" "$native_prefix/lib/libdeflate.a"
  cp "$dsrc/libdeflate.h" "$mingw_prefix/include/"
  cp "$dsrc/libdeflate.h" "$native_prefix/include/"
  libdeflate_stamp >"$native_prefix/libdeflate.patch.sha256"
}
if [ ! -f "$mingw_prefix/lib/libdeflate.a" ] || [ ! -f "$native_prefix/lib/libdeflate.a" ] ||
  [ "$(cat "$native_prefix/libdeflate.patch.sha256" 2>/dev/null)" != "$(libdeflate_stamp)" ]; then
  ensure_deb_src
  step "building libdeflate for mingw and natively (Debian source package, patched)" build_libdeflate
fi

# PngSuite, from Debian's libpng1.6 source package, and giflib's own pictures.
fetch_pngsuite() {
  fetch_source libpng1.6 "$cache/src-libpng"
  local top
  top=$(source_top "$cache/src-libpng")
  rm -rf "$cache/pngsuite.tmp" && mkdir -p "$cache/pngsuite.tmp"
  cp "$top"/contrib/pngsuite/*.png "$cache/pngsuite.tmp/"
  cp -n "$top"/contrib/pngsuite/interlaced/*.png "$cache/pngsuite.tmp/" 2>/dev/null || true
  mv "$cache/pngsuite.tmp" "$cache/pngsuite"
}
if [ ! -d "$cache/pngsuite" ]; then
  ensure_deb_src
  step "fetching PngSuite (libpng1.6 source package)" fetch_pngsuite
fi
fetch_gifpics() {
  fetch_source giflib "$cache/src-giflib"
  local top
  top=$(source_top "$cache/src-giflib")
  rm -rf "$cache/gifpics.tmp" && mkdir -p "$cache/gifpics.tmp"
  cp "$top"/pic/*.gif "$cache/gifpics.tmp/"
  mv "$cache/gifpics.tmp" "$cache/gifpics"
}
if [ ! -d "$cache/gifpics" ]; then
  ensure_deb_src
  step "fetching giflib's pictures (giflib source package)" fetch_gifpics
fi

# The benchmark corpus, by the project's own script and package list (tools/bench-corpus).
gather_corpus() {
  WORKDIR="$cache/bench-downloads" bash "$here/tools/bench-corpus/gather.sh" "$cache/bench-corpus"
}
if [ $want_bench = 1 ] && [ ! -d "$cache/bench-corpus" ]; then
  ensure_deb_src
  step "gathering the benchmark corpus (tools/bench-corpus/SOURCES.tsv)" gather_corpus
fi
say "ready (cache in $cache)"
