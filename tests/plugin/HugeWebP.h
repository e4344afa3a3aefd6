#pragma once
// Huge WebP pictures (up to 16383 x 16383) made by code without holding them in memory. libwebp's
// encoder holds a whole picture several times over, more than a 32-bit process has, so the lossless
// stream (VP8L) is written here by hand: literal rows for the first Period rows, then copies from
// Period rows above (a reference about a million pixels back, near the farthest one can reach),
// each 4096 pixels long (the longest copy), which is what makes a decoder keep a window rather than
// the picture. Lossy with alpha: the same kind of stream is the alpha (ALPH), and the colour (VP8)
// comes from libwebp's encoder on flat bands of colour, which needs the luma and chroma planes only.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>
#include <webp/encode.h>

namespace hugewebp {

// The rows repeat every Period rows: the reference back is Period x width pixels, which must lie
// between 786313 and 1048456 (one distance code with 18 extra bits covers exactly that).
inline uint32_t Period(uint32_t width)
{
    return 1048456 / width;
}

// The lossless picture's pixel (x, y): green takes even values, red one value, blue and alpha two
// each (what the stream's codes can say).
struct TPixel {
    uint8_t Blue, Green, Red, Alpha;
};
inline TPixel LosslessPixel(uint32_t x, uint32_t y, uint32_t width)
{
    y %= Period(width);
    return { static_cast<uint8_t>((x / 2048) % 2 ? 200 : 40), static_cast<uint8_t>(2 * ((x / 96 + 3 * y) % 128)), 0x60,
        static_cast<uint8_t>(((x / 1024 + y / 16) % 2) ? 240 : 48) };
}
// The lossy picture's alpha at (x, y).
inline uint8_t LossyAlpha(uint32_t x, uint32_t y, uint32_t width)
{
    y %= Period(width);
    return static_cast<uint8_t>(2 * ((x / 128 + 2 * y) % 128));
}

// Bits go in from the lowest bit of each byte; a Huffman code goes in from its first bit.
class TBitWriter {
public:
    void Put(uint32_t value, int bits)
    {
        for (int i = 0; i < bits; ++i)
            Bit((value >> i) & 1);
    }
    void Code(uint32_t code, int length)
    {
        for (int i = length - 1; i >= 0; --i)
            Bit((code >> i) & 1);
    }
    std::vector<uint8_t>& Bytes() { return m_bytes; }

private:
    void Bit(uint32_t bit)
    {
        if (m_used == 0)
            m_bytes.push_back(0);
        m_bytes.back() = static_cast<uint8_t>(m_bytes.back() | bit << m_used);
        m_used = (m_used + 1) % 8;
    }
    std::vector<uint8_t> m_bytes;
    int m_used = 0;
};

// A code of one symbol (no bits) or two (one bit, the smaller symbol 0).
inline void SimpleCode(TBitWriter& out, uint8_t first, uint8_t second)
{
    out.Put(1, 1);
    out.Put(first == second ? 0 : 1, 1);
    out.Put(1, 1);
    out.Put(first, 8);
    if (first != second)
        out.Put(second, 8);
}

// The image stream after the header: no transform, no colour cache, one group of codes. Green:
// the 128 even literals 8 bits long and the length code 279 (copies of 3073 to 4096) 1 bit; red
// one symbol; blue and alpha two symbols each; distance one symbol, 39 (18 extra bits). The
// pixel(x, y) function gives blue, green, red, alpha.
template <typename TPixelOf>
void PutImageStream(TBitWriter& out, uint32_t width, uint32_t height, uint8_t red, const uint8_t (&blue)[2],
    const uint8_t (&alpha)[2], TPixelOf pixel)
{
    out.Put(0, 1); // no transform
    out.Put(0, 1); // no colour cache
    out.Put(0, 1); // no meta codes
    // Green, through a code of code lengths: 0, 1, 8 and 18 (a run of zeros), 2 bits each.
    constexpr int kOrderLength = 12; // 17, 18, 0, 1, 2, 3, 4, 5, 16, 6, 7, 8
    const uint8_t lengthsInOrder[kOrderLength] = { 0, 2, 2, 2, 0, 0, 0, 0, 0, 0, 0, 2 };
    out.Put(0, 1); // not a simple code
    out.Put(kOrderLength - 4, 4);
    for (uint8_t length : lengthsInOrder)
        out.Put(length, 3);
    const auto lengthSymbol = [&](uint32_t symbol) {
        out.Code(symbol == 0 ? 0 : symbol == 1 ? 1 : symbol == 8 ? 2 : 3, 2);
    };
    out.Put(0, 1); // every symbol's length is given
    for (uint32_t s = 0; s < 256; ++s)
        lengthSymbol(s % 2 ? 0 : 8);
    lengthSymbol(18); // 256 to 278: 23 zeros
    out.Put(23 - 11, 7);
    lengthSymbol(1); // 279
    SimpleCode(out, red, red);
    SimpleCode(out, blue[0], blue[1]);
    SimpleCode(out, alpha[0], alpha[1]);
    SimpleCode(out, 39, 39);

    const auto literal = [&](uint32_t x, uint32_t y) {
        const TPixel p = pixel(x, y);
        out.Code(128 + p.Green / 2, 8);
        if (blue[0] != blue[1])
            out.Put(p.Blue == blue[1], 1);
        if (alpha[0] != alpha[1])
            out.Put(p.Alpha == alpha[1], 1);
    };
    const uint32_t period = Period(width);
    const uint64_t total = uint64_t { width } * height, repeated = uint64_t { period } * width;
    for (uint64_t at = 0; at < total && at < repeated; ++at)
        literal(static_cast<uint32_t>(at % width), static_cast<uint32_t>(at / width));
    uint64_t at = repeated;
    for (; total >= repeated && total - at >= 4096; at += 4096) {
        out.Code(0, 1);
        out.Put(4096 - 3073, 10);
        out.Put(static_cast<uint32_t>(repeated + 120 - 786433), 18);
    }
    for (; at < total; ++at)
        literal(static_cast<uint32_t>(at % width), static_cast<uint32_t>(at / width));
}

inline void PutLittle32(std::vector<uint8_t>& out, uint32_t v)
{
    out.insert(out.end(), { uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24) });
}

inline void PutChunk(std::vector<uint8_t>& file, const char* type, const std::vector<uint8_t>& data)
{
    file.insert(file.end(), type, type + 4);
    PutLittle32(file, static_cast<uint32_t>(data.size()));
    file.insert(file.end(), data.begin(), data.end());
    if (data.size() % 2)
        file.push_back(0);
}

inline bool WriteFile(const std::string& path, std::vector<uint8_t> body)
{
    std::vector<uint8_t> file { 'R', 'I', 'F', 'F' };
    PutLittle32(file, static_cast<uint32_t>(body.size() + 4));
    file.insert(file.end(), { 'W', 'E', 'B', 'P' });
    file.insert(file.end(), body.begin(), body.end());
    FILE* out = std::fopen(path.c_str(), "wb");
    return out && std::fwrite(file.data(), 1, file.size(), out) == file.size() && std::fclose(out) == 0;
}

// A lossless picture with alpha of LosslessPixel.
inline bool WriteHugeLosslessWebP(const std::string& path, uint32_t width, uint32_t height)
{
    TBitWriter out;
    out.Put(0x2F, 8);
    out.Put(width - 1, 14);
    out.Put(height - 1, 14);
    out.Put(1, 1); // alpha is used
    out.Put(0, 3);
    PutImageStream(out, width, height, 0x60, { 40, 200 }, { 48, 240 },
        [width](uint32_t x, uint32_t y) { return LosslessPixel(x, y, width); });
    std::vector<uint8_t> body;
    PutChunk(body, "VP8L", out.Bytes());
    return WriteFile(path, std::move(body));
}

// The lossy picture's luma in its band of 64 rows, and its chroma.
inline uint8_t LossyLuma(uint32_t y)
{
    return static_cast<uint8_t>(40 + (y / 64) * 37 % 180);
}
constexpr uint8_t LossyU = 110, LossyV = 150;

// A lossy picture (bands of flat colour) with LossyAlpha in a lossless ALPH chunk.
inline bool WriteHugeLossyWebP(const std::string& path, uint32_t width, uint32_t height)
{
    std::vector<uint8_t> body;
    std::vector<uint8_t> header { 0x10, 0, 0, 0 }; // alpha
    for (uint32_t side : { width - 1, height - 1 })
        header.insert(header.end(), { uint8_t(side), uint8_t(side >> 8), uint8_t(side >> 16) });
    PutChunk(body, "VP8X", header);

    TBitWriter alpha;
    alpha.Put(1, 8); // lossless, no filter, no pre-processing
    PutImageStream(alpha, width, height, 0, { 0, 0 }, { 255, 255 }, [width](uint32_t x, uint32_t y) {
        return TPixel { 0, LossyAlpha(x, y, width), 0, 255 };
    });
    PutChunk(body, "ALPH", alpha.Bytes());

    // The planes are the picture's whole size (402 MB at 16383 x 16383), in three blocks.
    WebPPicture picture;
    if (!WebPPictureInit(&picture))
        return false;
    picture.width = static_cast<int>(width);
    picture.height = static_cast<int>(height);
    const uint32_t chromaWidth = (width + 1) / 2, chromaHeight = (height + 1) / 2;
    std::vector<uint8_t> luma(size_t { width } * height), u(size_t { chromaWidth } * chromaHeight, LossyU),
        v(u.size(), LossyV);
    for (uint32_t y = 0; y < height; ++y)
        std::fill_n(luma.begin() + ptrdiff_t(size_t { y } * width), width, LossyLuma(y));
    picture.y = luma.data();
    picture.u = u.data();
    picture.v = v.data();
    picture.y_stride = static_cast<int>(width);
    picture.uv_stride = static_cast<int>(chromaWidth);
    WebPConfig config;
    if (!WebPConfigInit(&config))
        return false;
    config.method = 0;
    config.quality = 50;
    config.segments = 1;
    config.filter_strength = 0;
    config.partition_limit = 100; // a million macroblocks: their modes must fit partition 0 (512 KiB)
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &writer;
    const bool encoded = WebPEncode(&config, &picture) != 0;
    luma = {};
    u = {};
    v = {};
    // A VP8X file carries the VP8 chunk of the encoder's file (after RIFF, size, WEBP).
    if (encoded && writer.size > 12)
        body.insert(body.end(), writer.mem + 12, writer.mem + writer.size);
    WebPMemoryWriterClear(&writer);
    return encoded && WriteFile(path, std::move(body));
}

} // namespace hugewebp
