#pragma once
// WebP pictures for the tests, made by libwebp's own encoder and animation encoder from pictures
// drawn by code, the reference decode by libwebp's plain decoder, and the damaged files.
#include "tests/RgbaPicture.h"
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>
#include <webp/decode.h>
#include <webp/encode.h>
#include <webp/mux.h>

namespace webptest {

using rgbatest::Bytes;
using rgbatest::TRgba;

// A picture with smooth colour, a few hard edges and, when asked, every kind of alpha: fully
// transparent and opaque areas and a ramp between them.
inline TRgba Drawing(int width, int height, bool withAlpha, bool inverted = false)
{
    TRgba p { width, height, Bytes(size_t(width) * height * 4) };
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* o = &p.Pixels[(size_t(y) * width + x) * 4];
            o[0] = static_cast<uint8_t>(x * 255 / (width - 1));
            o[1] = static_cast<uint8_t>(y * 255 / (height - 1));
            o[2] = static_cast<uint8_t>((x / 8 + y / 8) % 2 ? 200 : 40);
            if (inverted)
                o[0] = static_cast<uint8_t>(255 - o[0]), o[1] = static_cast<uint8_t>(255 - o[1]);
            o[3] = 255;
            if (withAlpha)
                o[3] = x < width / 4     ? 0
                    : x >= 3 * width / 4 ? 255
                                         : static_cast<uint8_t>((x - width / 4) * 510 / width);
        }
    return p;
}

enum class TCoding { Lossy, Lossless };

inline Bytes Encode(const TRgba& p, TCoding coding, bool withAlpha)
{
    uint8_t* out = nullptr;
    size_t size = 0;
    if (withAlpha)
        size = coding == TCoding::Lossy ? WebPEncodeRGBA(p.Pixels.data(), p.Width, p.Height, p.Width * 4, 80, &out)
                                        : WebPEncodeLosslessRGBA(p.Pixels.data(), p.Width, p.Height, p.Width * 4, &out);
    else {
        Bytes rgb;
        for (size_t i = 0; i < p.Pixels.size(); i += 4)
            rgb.insert(rgb.end(), { p.Pixels[i], p.Pixels[i + 1], p.Pixels[i + 2] });
        size = coding == TCoding::Lossy ? WebPEncodeRGB(rgb.data(), p.Width, p.Height, p.Width * 3, 80, &out)
                                        : WebPEncodeLosslessRGB(rgb.data(), p.Width, p.Height, p.Width * 3, &out);
    }
    Bytes file(out, out + size);
    WebPFree(out);
    return file;
}

// An animation of the given frames, lossless, each shown for 100 ms.
inline Bytes EncodeAnimation(const std::vector<TRgba>& frames)
{
    WebPAnimEncoderOptions options;
    WebPAnimEncoderOptionsInit(&options);
    WebPAnimEncoder* encoder = WebPAnimEncoderNew(frames[0].Width, frames[0].Height, &options);
    WebPConfig config;
    WebPConfigInit(&config);
    config.lossless = 1;
    int timestamp = 0;
    for (const TRgba& f : frames) {
        WebPPicture picture;
        WebPPictureInit(&picture);
        picture.use_argb = 1;
        picture.width = f.Width;
        picture.height = f.Height;
        WebPPictureImportRGBA(&picture, f.Pixels.data(), f.Width * 4);
        WebPAnimEncoderAdd(encoder, &picture, timestamp, &config);
        WebPPictureFree(&picture);
        timestamp += 100;
    }
    WebPAnimEncoderAdd(encoder, nullptr, timestamp, nullptr);
    WebPData data;
    WebPDataInit(&data);
    WebPAnimEncoderAssemble(encoder, &data);
    Bytes file(data.bytes, data.bytes + data.size);
    WebPDataClear(&data);
    WebPAnimEncoderDelete(encoder);
    return file;
}

// libwebp's plain decode of a still picture.
inline TRgba ReferenceDecode(const Bytes& file)
{
    TRgba p;
    uint8_t* pixels = WebPDecodeRGBA(file.data(), file.size(), &p.Width, &p.Height);
    if (pixels)
        p.Pixels.assign(pixels, pixels + size_t(p.Width) * p.Height * 4);
    WebPFree(pixels);
    return p;
}

inline uint32_t Get32(const Bytes& b, size_t at)
{
    return uint32_t { b[at] } | uint32_t { b[at + 1] } << 8 | uint32_t { b[at + 2] } << 16
        | uint32_t { b[at + 3] } << 24;
}
inline void Put32(Bytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The offset of the first chunk of this type (its four-character code), or the file's size.
inline size_t FindChunk(const Bytes& b, const char* type)
{
    for (size_t at = 12; at + 8 <= b.size(); at += 8 + ((Get32(b, at + 4) + 1) & ~1u))
        if (std::memcmp(&b[at], type, 4) == 0)
            return at;
    return b.size();
}

// Cuts the file and makes every size field agree with the cut, so that only the image data
// itself is short.
inline void TruncateConsistently(Bytes& b, const char* chunk, size_t keep)
{
    const size_t at = FindChunk(b, chunk);
    b.resize(at + 8 + keep);
    Put32(b, at + 4, static_cast<uint32_t>(keep));
    Put32(b, 4, static_cast<uint32_t>(b.size() - 8));
}

struct TWebPDamage {
    const char* Name;
    // Which picture is damaged: 0 lossy opaque, 1 lossless with alpha, 2 lossy with alpha, 3 animation.
    int Source;
    std::function<void(Bytes&)> Apply;
};

inline const std::vector<TWebPDamage>& Damages()
{
    static const std::vector<TWebPDamage> damages = {
        { "Empty", 0, [](Bytes& b) { b.clear(); } },
        { "NotRiff", 0, [](Bytes& b) { b[3] = 'X'; } },
        { "NotWebP", 0, [](Bytes& b) { b[8] = 'A'; } },
        { "TruncatedHeader", 0, [](Bytes& b) { b.resize(20); } },
        { "TruncatedLossyData", 0, [](Bytes& b) { b.resize(b.size() * 2 / 3); } },
        { "TruncatedLosslessData", 1, [](Bytes& b) { b.resize(b.size() / 2); } },
        { "TruncatedAnimation", 3, [](Bytes& b) { b.resize(b.size() - 10); } },
        { "LossyDataShortButSizesAgree", 0,
            [](Bytes& b) { TruncateConsistently(b, "VP8 ", (Get32(b, FindChunk(b, "VP8 ") + 4)) / 2); } },
        { "LosslessDataShortButSizesAgree", 1,
            [](Bytes& b) { TruncateConsistently(b, "VP8L", (Get32(b, FindChunk(b, "VP8L") + 4)) / 2); } },
        { "LossyStartCodeDamaged", 0, [](Bytes& b) { b[FindChunk(b, "VP8 ") + 8 + 3] ^= 0xFF; } },
        { "LosslessSignatureDamaged", 1, [](Bytes& b) { b[FindChunk(b, "VP8L") + 8] = 0x2E; } },
        { "LosslessCodesDamaged", 1,
            [](Bytes& b) {
                const size_t at = FindChunk(b, "VP8L") + 8 + 5;
                for (size_t i = at; i < at + 12 && i < b.size(); ++i)
                    b[i] = 0xFF;
            } },
        { "AlphaDataDamaged", 2,
            [](Bytes& b) {
                const size_t at = FindChunk(b, "ALPH") + 8;
                b[at] = 0x3F; // an unknown alpha compression method
            } },
        { "ChunkRunsPastTheEnd", 0, [](Bytes& b) { Put32(b, FindChunk(b, "VP8 ") + 4, 0x7FFFFFF0); } },
        { "CanvasDiffersFromFrame", 2, [](Bytes& b) { b[FindChunk(b, "VP8X") + 8 + 4] ^= 0x07; } },
    };
    return damages;
}

} // namespace webptest
