#pragma once
// Test fixtures: an LZW encoder and a GIF file builder, so every test states its input in code.
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace gifbuild {

struct LzwOptions {
    int MinCodeSize = 8;
    // Emit a Clear Code before the first code (most encoders do).
    bool LeadingClear = true;
    // When the table is full: emit a Clear Code (true) or keep coding at 12 bits (deferred clear).
    bool ClearWhenFull = true;
    bool EmitEnd = true;
};

// Packs codes least significant bit first, growing the width exactly as a decoder's table does.
class CodeWriter {
public:
    void Put(int code, int width)
    {
        m_buffer |= static_cast<uint64_t>(code) << m_bits;
        m_bits += width;
        while (m_bits >= 8) {
            Bytes.push_back(static_cast<uint8_t>(m_buffer));
            m_buffer >>= 8;
            m_bits -= 8;
        }
    }
    void Flush()
    {
        if (m_bits > 0)
            Bytes.push_back(static_cast<uint8_t>(m_buffer));
        m_buffer = 0;
        m_bits = 0;
    }
    std::vector<uint8_t> Bytes;

private:
    uint64_t m_buffer = 0;
    int m_bits = 0;
};

// The raw code stream (not yet cut into sub-blocks).
inline std::vector<uint8_t> LzwEncode(const std::vector<uint8_t>& pixels, const LzwOptions& options = {})
{
    const int clear = 1 << options.MinCodeSize;
    const int end = clear + 1;
    CodeWriter out;
    std::map<std::pair<int, int>, int> table;
    int width = options.MinCodeSize + 1;
    // The decoder adds its first entry on the second code after a clear; track its slot.
    int decoderSlot = clear + 2;
    int limit = 2 * clear;
    int encoderNext = clear + 2;
    int codesSinceClear = 0;
    auto reset = [&] {
        table.clear();
        width = options.MinCodeSize + 1;
        decoderSlot = clear + 2;
        limit = 2 * clear;
        encoderNext = clear + 2;
        codesSinceClear = 0;
    };
    auto emit = [&](int code) {
        out.Put(code, width);
        if (++codesSinceClear >= 2 && decoderSlot <= 4095) {
            ++decoderSlot;
            if (decoderSlot >= limit && limit <= 4095) {
                limit *= 2;
                ++width;
            }
        }
    };
    if (options.LeadingClear)
        out.Put(clear, width);
    int current = -1;
    for (uint8_t pixel : pixels) {
        if (current < 0) {
            current = pixel;
            continue;
        }
        auto it = table.find({ current, pixel });
        if (it != table.end()) {
            current = it->second;
            continue;
        }
        emit(current);
        if (encoderNext < 4096) {
            table[{ current, pixel }] = encoderNext++;
        } else if (options.ClearWhenFull) {
            out.Put(clear, width);
            reset();
        }
        current = pixel;
    }
    if (current >= 0)
        emit(current);
    if (options.EmitEnd)
        out.Put(end, width);
    out.Flush();
    return std::move(out.Bytes);
}

// Cuts data into sub-blocks of the given sizes (the last size repeats), with a terminator.
inline std::vector<uint8_t> SubBlocks(
    const std::vector<uint8_t>& data, std::vector<int> sizes = { 255 }, bool terminator = true)
{
    std::vector<uint8_t> out;
    size_t at = 0;
    size_t which = 0;
    while (at < data.size()) {
        const size_t size = std::min<size_t>(data.size() - at, static_cast<size_t>(sizes[which]));
        if (which + 1 < sizes.size())
            ++which;
        out.push_back(static_cast<uint8_t>(size));
        out.insert(out.end(), data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + size));
        at += size;
    }
    if (terminator)
        out.push_back(0);
    return out;
}

// Rows of a frame in the order an interlaced file stores them.
inline std::vector<int> InterlacedRows(int height)
{
    std::vector<int> rows;
    for (int pass = 0; pass < 4; ++pass) {
        static constexpr int start[] = { 0, 4, 2, 1 };
        static constexpr int step[] = { 8, 8, 4, 2 };
        for (int row = start[pass]; row < height; row += step[pass])
            rows.push_back(row);
    }
    return rows;
}

struct ImageOptions {
    int Left = 0;
    int Top = 0;
    int LocalColors = 0; // 0: no local table; else 2..256 (a power of two)
    bool Interlaced = false;
    LzwOptions Lzw;
    std::vector<int> SubBlockSizes { 255 };
};

inline int TableBits(int colors)
{
    int bits = 1;
    while ((1 << bits) < colors)
        ++bits;
    return bits;
}

class GifBuilder {
public:
    std::vector<uint8_t> Bytes;

    GifBuilder& Raw(std::vector<uint8_t> bytes)
    {
        Bytes.insert(Bytes.end(), bytes.begin(), bytes.end());
        return *this;
    }
    GifBuilder& Word(int value) { return Raw({ static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8) }); }
    GifBuilder& Colors(int count)
    {
        for (int i = 0; i < count; ++i)
            Raw({ static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 3) });
        return *this;
    }
    // Header and logical screen; globalColors 0 means no global table.
    GifBuilder& Header(int width, int height, int globalColors = 4, const std::string& signature = "GIF89a")
    {
        Raw(std::vector<uint8_t>(signature.begin(), signature.end()));
        Word(width).Word(height);
        Raw({ static_cast<uint8_t>(globalColors ? 0x80 | (TableBits(globalColors) - 1) : 0), 0, 0 });
        return Colors(globalColors ? 1 << TableBits(globalColors) : 0);
    }
    GifBuilder& Control(int disposal, int delay, bool transparent, int index)
    {
        Raw({ 0x21, 0xF9, 4, static_cast<uint8_t>((disposal << 2) | (transparent ? 1 : 0)) });
        Word(delay);
        return Raw({ static_cast<uint8_t>(index), 0 });
    }
    GifBuilder& Comment(const std::string& text)
    {
        Raw({ 0x21, 0xFE });
        return Raw(SubBlocks(std::vector<uint8_t>(text.begin(), text.end())));
    }
    GifBuilder& Application(const std::string& identifier, std::vector<std::vector<uint8_t>> blocks)
    {
        Raw({ 0x21, 0xFF, static_cast<uint8_t>(identifier.size()) });
        Raw(std::vector<uint8_t>(identifier.begin(), identifier.end()));
        for (const auto& block : blocks) {
            Raw({ static_cast<uint8_t>(block.size()) });
            Raw(block);
        }
        return Raw({ 0 });
    }
    GifBuilder& Descriptor(int left, int top, int width, int height, int localColors = 0, bool interlaced = false)
    {
        Raw({ 0x2C });
        Word(left).Word(top).Word(width).Word(height);
        uint8_t packed = interlaced ? 0x40 : 0;
        if (localColors)
            packed |= 0x80 | (TableBits(localColors) - 1);
        Raw({ packed });
        return Colors(localColors ? 1 << TableBits(localColors) : 0);
    }
    // A whole image: descriptor, minimum code size and the coded pixels (given top row first).
    GifBuilder& Image(int width, int height, const std::vector<uint8_t>& pixels, const ImageOptions& options = {})
    {
        Descriptor(options.Left, options.Top, width, height, options.LocalColors, options.Interlaced);
        std::vector<uint8_t> ordered = pixels;
        if (options.Interlaced) {
            ordered.clear();
            for (int row : InterlacedRows(height))
                ordered.insert(ordered.end(), pixels.begin() + row * width, pixels.begin() + (row + 1) * width);
        }
        Raw({ static_cast<uint8_t>(options.Lzw.MinCodeSize) });
        return Raw(SubBlocks(LzwEncode(ordered, options.Lzw), options.SubBlockSizes));
    }
    GifBuilder& Trailer() { return Raw({ 0x3B }); }
};

// A deterministic picture with long runs and noise, values below colors.
inline std::vector<uint8_t> TestPixels(int width, int height, int colors, uint32_t seed = 1)
{
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height);
    uint32_t state = seed;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            state = state * 1103515245u + 12345u;
            const bool noise = ((state >> 16) & 7) == 0;
            pixels[static_cast<size_t>(y) * width + x]
                = static_cast<uint8_t>((noise ? (state >> 20) : (x / 5 + y / 3)) % colors);
        }
    return pixels;
}

} // namespace gifbuild
