#pragma once
// The AVIF pictures that make_avif_pictures.py makes with Debian's avifenc before the tests run,
// with avifdec's own decode of each and the picture as it should show. The folder comes from
// DT2VIS_AVIF_PICTURES (a Unix path, which Wine sees on drive Z:).
#include "tests/FixtureSupport.h"
#include "tests/RgbaPicture.h"
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace aviftest {

using rgbatest::Bytes;
using rgbatest::TRgba;

inline std::string PictureFolder()
{
    const char* value = std::getenv("DT2VIS_AVIF_PICTURES");
    std::string path = value ? value : "";
#ifdef _WIN32
    if (!path.empty() && path[0] == '/') {
        for (char& c : path)
            if (c == '/')
                c = '\\';
        path = "Z:" + path;
    }
    return path + "\\";
#else
    return path + "/";
#endif
}

inline std::optional<Bytes> ReadFile(const std::string& path)
{
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return std::nullopt;
    Bytes bytes;
    uint8_t block[65536];
    for (size_t got; (got = std::fread(block, 1, sizeof block, file)) > 0;)
        bytes.insert(bytes.end(), block, block + got);
    std::fclose(file);
    return bytes;
}

// True when the pictures are there; otherwise records them as missing (a failure under the test
// command) and the caller returns.
inline bool PicturesReady()
{
    if (ReadFile(PictureFolder() + "ready"))
        return true;
    fixtures::Missing("AVIF pictures made by tests/avif/make_avif_pictures.py", PictureFolder());
    return false;
}

inline Bytes Picture(const std::string& name)
{
    return ReadFile(PictureFolder() + name + ".avif").value_or(Bytes {});
}

// NAME.avifdec.rgba or NAME.source.rgba.
inline TRgba Reference(const std::string& name, const char* kind)
{
    const Bytes raw = ReadFile(PictureFolder() + name + "." + kind + ".rgba").value_or(Bytes {});
    TRgba p;
    if (raw.size() < 8)
        return p;
    p.Width = raw[0] | raw[1] << 8 | raw[2] << 16 | raw[3] << 24;
    p.Height = raw[4] | raw[5] << 8 | raw[6] << 16 | raw[7] << 24;
    p.Pixels.assign(raw.begin() + 8, raw.end());
    return p;
}

inline uint32_t Get32(const Bytes& b, size_t at)
{
    return uint32_t { b[at] } << 24 | uint32_t { b[at + 1] } << 16 | uint32_t { b[at + 2] } << 8 | b[at + 3];
}

// The offset of the first box of this type anywhere in the file (the search goes by bytes, so it
// finds boxes nested in others), or the file's size.
inline size_t FindBox(const Bytes& b, const char* type)
{
    for (size_t at = 4; at + 4 <= b.size(); ++at)
        if (std::equal(type, type + 4, b.begin() + static_cast<ptrdiff_t>(at)))
            return at - 4;
    return b.size();
}

} // namespace aviftest
