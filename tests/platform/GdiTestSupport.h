#pragma once
// Helpers for the picture tests: a 32-bit top-down DIB section to draw into and read back, a BMP
// writer that builds fixtures of every depth, and a GDI object counter for leak checks.
#include "platform/Canvas.h"
#include "platform/DibHeader.h"
#include "platform/Exceptions.h"
#include "platform/GdiHandles.h"
#include "platform/Graphic.h"
#include "platform/Stream.h"
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>
#include <windows.h>
#include <zlib.h>

// 0x00RRGGBB, the order of a 32-bit DIB pixel.
using TPixel = uint32_t;

constexpr TPixel PixelOf(COLORREF c)
{
    return (GetRValue(c) << 16) | (GetGValue(c) << 8) | GetBValue(c);
}

class TSurface {
public:
    TSurface(int width, int height, TPixel fill = 0)
        : m_width(width)
        , m_height(height)
        , m_dc(CreateCompatibleDC(nullptr))
    {
        const BITMAPINFO info = BitmapInfo(width, -height, 32);
        void* bits = nullptr;
        m_bitmap.Reset(CreateDIBSection(m_dc.Get(), &info, DIB_RGB_COLORS, &bits, nullptr, 0));
        m_bits = static_cast<TPixel*>(bits);
        m_previous = SelectObject(m_dc.Get(), m_bitmap.Get());
        m_canvas.SetHandle(m_dc.Get());
        Fill(fill);
    }
    ~TSurface() { SelectObject(m_dc.Get(), m_previous); }
    TSurface(const TSurface&) = delete;
    TSurface& operator=(const TSurface&) = delete;

    void Fill(TPixel value)
    {
        GdiFlush();
        for (int i = 0; i < m_width * m_height; ++i)
            m_bits[i] = value;
    }
    TPixel At(int x, int y) const
    {
        GdiFlush();
        return m_bits[y * m_width + x] & 0xFFFFFF;
    }
    // The pixels of a rectangle, row by row.
    std::vector<TPixel> Area(int left, int top, int width, int height) const
    {
        std::vector<TPixel> result;
        for (int y = top; y < top + height; ++y)
            for (int x = left; x < left + width; ++x)
                result.push_back(At(x, y));
        return result;
    }
    TCanvas& Canvas() { return m_canvas; }
    HDC DC() const { return m_dc.Get(); }

private:
    int m_width;
    int m_height;
    TMemoryDC m_dc;
    TBitmapHandle m_bitmap;
    TPixel* m_bits = nullptr;
    HGDIOBJ m_previous = nullptr;
    TCanvas m_canvas;
};

// A BMP file described by its pixels, top row first: palette indices for 1 to 8 bits per pixel,
// raw 16-bit words for 16, 0x00RRGGBB for 24 and 32.
struct TBMPFixture {
    int Width = 0;
    int Height = 0;
    int BitsPerPixel = 24;
    DWORD Compression = BI_RGB;
    bool TopDown = false;
    bool CoreHeader = false; // the 12-byte OS/2 header
    std::vector<RGBQUAD> Colors;
    std::vector<uint32_t> Pixels;
    DWORD Masks[3] = { 0xF800, 0x07E0, 0x001F };
};

inline void Put(std::vector<uint8_t>& out, const void* data, size_t size)
{
    const auto* p = static_cast<const uint8_t*>(data);
    out.insert(out.end(), p, p + size);
}

inline void PutRun(std::vector<uint8_t>& out, const std::vector<uint32_t>& row, int bits)
{
    // Runs of equal pixels become encoded runs; stretches of three or more different pixels
    // use absolute mode, padded to a word.
    size_t x = 0;
    while (x < row.size()) {
        size_t run = 1;
        while (x + run < row.size() && row[x + run] == row[x] && run < 255)
            ++run;
        if (run >= 2 || row.size() - x < 3) {
            out.push_back(static_cast<uint8_t>(run));
            out.push_back(static_cast<uint8_t>(bits == 4 ? (row[x] << 4) | row[x] : row[x]));
            x += run;
            continue;
        }
        size_t literal = 1;
        while (x + literal < row.size() && literal < 255
            && (x + literal + 1 >= row.size() || row[x + literal] != row[x + literal + 1]))
            ++literal;
        if (literal < 3) {
            out.push_back(1);
            out.push_back(static_cast<uint8_t>(bits == 4 ? (row[x] << 4) | row[x] : row[x]));
            ++x;
            continue;
        }
        out.push_back(0);
        out.push_back(static_cast<uint8_t>(literal));
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i < literal; ++i) {
            if (bits == 8)
                bytes.push_back(static_cast<uint8_t>(row[x + i]));
            else if (i % 2 == 0)
                bytes.push_back(static_cast<uint8_t>(row[x + i] << 4));
            else
                bytes.back() |= static_cast<uint8_t>(row[x + i]);
        }
        if (bytes.size() % 2)
            bytes.push_back(0);
        Put(out, bytes.data(), bytes.size());
        x += literal;
    }
}

inline std::vector<uint8_t> MakeBMP(const TBMPFixture& f)
{
    std::vector<uint8_t> pixels;
    const bool rle = f.Compression == BI_RLE4 || f.Compression == BI_RLE8;
    const size_t rowBytes = ((f.Width * f.BitsPerPixel + 31) / 32) * 4;
    for (int i = 0; i < f.Height; ++i) {
        const int y = f.TopDown ? i : f.Height - 1 - i;
        std::vector<uint32_t> row(f.Pixels.begin() + y * f.Width, f.Pixels.begin() + (y + 1) * f.Width);
        if (rle) {
            PutRun(pixels, row, f.BitsPerPixel);
            const uint8_t endOfLine[2] = { 0, 0 };
            Put(pixels, endOfLine, 2);
            continue;
        }
        std::vector<uint8_t> bytes(rowBytes);
        for (int x = 0; x < f.Width; ++x) {
            const uint32_t v = row[x];
            switch (f.BitsPerPixel) {
            case 1:
            case 4:
            case 8: {
                const int bit = x * f.BitsPerPixel;
                bytes[bit / 8] |= static_cast<uint8_t>(v << (8 - f.BitsPerPixel - bit % 8));
                break;
            }
            case 16:
                bytes[x * 2] = v & 0xFF;
                bytes[x * 2 + 1] = (v >> 8) & 0xFF;
                break;
            default:
                std::memcpy(&bytes[x * (f.BitsPerPixel / 8)], &v, f.BitsPerPixel / 8);
            }
        }
        Put(pixels, bytes.data(), bytes.size());
    }
    if (rle) {
        const uint8_t endOfBitmap[2] = { 0, 1 };
        Put(pixels, endOfBitmap, 2);
    }

    std::vector<uint8_t> header;
    if (f.CoreHeader) {
        const DWORD size = 12;
        const WORD core[4]
            = { static_cast<WORD>(f.Width), static_cast<WORD>(f.Height), 1, static_cast<WORD>(f.BitsPerPixel) };
        Put(header, &size, 4);
        Put(header, core, sizeof core);
        // This header has no colour count: a paletted picture lists every colour.
        std::vector<RGBQUAD> colors = f.Colors;
        if (f.BitsPerPixel <= 8)
            colors.resize(size_t { 1 } << f.BitsPerPixel);
        for (const RGBQUAD& c : colors)
            Put(header, &c, 3);
    } else {
        BITMAPINFOHEADER info = DibHeader(f.Width, f.TopDown ? -f.Height : f.Height, f.BitsPerPixel);
        info.biCompression = f.Compression;
        info.biSizeImage = static_cast<DWORD>(pixels.size());
        info.biClrUsed = static_cast<DWORD>(f.Colors.size());
        Put(header, &info, sizeof info);
        if (f.Compression == BI_BITFIELDS)
            Put(header, f.Masks, sizeof f.Masks);
        for (const RGBQUAD& c : f.Colors)
            Put(header, &c, sizeof c);
    }
    BITMAPFILEHEADER file {};
    file.bfType = 0x4D42;
    file.bfOffBits = static_cast<DWORD>(sizeof file + header.size());
    file.bfSize = static_cast<DWORD>(file.bfOffBits + pixels.size());
    std::vector<uint8_t> out;
    Put(out, &file, sizeof file);
    Put(out, header.data(), header.size());
    Put(out, pixels.data(), pixels.size());
    return out;
}

// How many more GDI objects this process could make. Wine does not count a process's objects
// (GetGuiResources gives 0), so the free room of the handle table is measured by filling it with
// brushes; the difference of two measurements is the number of objects made in between.
inline long FreeGdiHandles()
{
    std::vector<HBRUSH> brushes;
    while (brushes.size() < 200000) {
        HBRUSH brush = CreateSolidBrush(0);
        if (!brush)
            break;
        brushes.push_back(brush);
    }
    for (HBRUSH brush : brushes)
        DeleteObject(brush);
    return static_cast<long>(brushes.size());
}

// One image of an ICO file: a square of one colour whose top-left quarter is transparent.
struct TIconImage {
    int Size = 16;
    int BitsPerPixel = 24; // 4, 8, 24 or 32 (with alpha); 0 for PNG data
    TPixel Colour = 0xFF0000;
    static bool Transparent(int x, int y, int size) { return x < size / 4 && y < size / 4; }
};

inline std::vector<uint8_t> IconImageData(const TIconImage& image)
{
    const int n = image.Size;
    std::vector<uint8_t> out;
    const BITMAPINFOHEADER info = DibHeader(n, n * 2, image.BitsPerPixel); // colours and mask
    Put(out, &info, sizeof info);
    const RGBQUAD colour = { static_cast<BYTE>(image.Colour), static_cast<BYTE>(image.Colour >> 8),
        static_cast<BYTE>(image.Colour >> 16), 0 };
    if (image.BitsPerPixel <= 8) {
        // Index 0 black for the transparent pixels, index 1 the colour.
        std::vector<RGBQUAD> colors(size_t { 1 } << image.BitsPerPixel);
        colors[1] = colour;
        Put(out, colors.data(), colors.size() * sizeof(RGBQUAD));
    }
    const size_t rowBytes = ((n * image.BitsPerPixel + 31) / 32) * 4;
    for (int y = n - 1; y >= 0; --y) {
        std::vector<uint8_t> row(rowBytes);
        for (int x = 0; x < n; ++x) {
            const bool clear = TIconImage::Transparent(x, y, n);
            switch (image.BitsPerPixel) {
            case 4:
                row[x / 2] |= static_cast<uint8_t>((clear ? 0 : 1) << (x % 2 ? 0 : 4));
                break;
            case 8:
                row[x] = clear ? 0 : 1;
                break;
            case 24:
                if (!clear)
                    std::memcpy(&row[x * 3], &colour, 3);
                break;
            case 32: {
                RGBQUAD pixel = colour;
                pixel.rgbReserved = 255;
                if (!clear)
                    std::memcpy(&row[x * 4], &pixel, 4);
                break;
            }
            }
        }
        Put(out, row.data(), row.size());
    }
    const size_t maskBytes = ((n + 31) / 32) * 4;
    for (int y = n - 1; y >= 0; --y) {
        std::vector<uint8_t> row(maskBytes);
        for (int x = 0; x < n; ++x)
            if (TIconImage::Transparent(x, y, n))
                row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        Put(out, row.data(), row.size());
    }
    return out;
}

// The same image as a PNG file (32-bit RGBA), as icons of 256 pixels are usually stored.
inline std::vector<uint8_t> IconImagePNG(const TIconImage& image)
{
    const uint32_t n = static_cast<uint32_t>(image.Size);
    std::vector<uint8_t> raw;
    for (uint32_t y = 0; y < n; ++y) {
        raw.push_back(0); // no filter
        for (uint32_t x = 0; x < n; ++x) {
            const bool clear = TIconImage::Transparent(x, y, n);
            const uint8_t rgba[4] = { static_cast<uint8_t>(image.Colour >> 16), static_cast<uint8_t>(image.Colour >> 8),
                static_cast<uint8_t>(image.Colour), static_cast<uint8_t>(clear ? 0 : 255) };
            Put(raw, rgba, 4);
        }
    }
    uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
    std::vector<uint8_t> packed(packedSize);
    compress(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()));
    packed.resize(packedSize);

    std::vector<uint8_t> out = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n' };
    auto chunk = [&](const char* type, const std::vector<uint8_t>& data) {
        const uint32_t length = static_cast<uint32_t>(data.size());
        const uint8_t big[4] = { static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
            static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length) };
        Put(out, big, 4);
        const size_t start = out.size();
        Put(out, type, 4);
        Put(out, data.data(), data.size());
        const uint32_t crc = static_cast<uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(out.size() - start)));
        const uint8_t crcBytes[4] = { static_cast<uint8_t>(crc >> 24), static_cast<uint8_t>(crc >> 16),
            static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc) };
        Put(out, crcBytes, 4);
    };
    const std::vector<uint8_t> header = { static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
        static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 24),
        static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), 8, 6, 0, 0, 0 };
    chunk("IHDR", header);
    chunk("IDAT", packed);
    chunk("IEND", {});
    return out;
}

inline std::vector<uint8_t> MakeICO(const std::vector<TIconImage>& images)
{
    std::vector<uint8_t> out;
    const WORD header[3] = { 0, 1, static_cast<WORD>(images.size()) };
    Put(out, header, sizeof header);
    std::vector<std::vector<uint8_t>> data;
    DWORD offset = static_cast<DWORD>(6 + 16 * images.size());
    for (const TIconImage& image : images) {
        data.push_back(image.BitsPerPixel == 0 ? IconImagePNG(image) : IconImageData(image));
        const uint8_t size = static_cast<uint8_t>(image.Size == 256 ? 0 : image.Size);
        const uint8_t entry[4]
            = { size, size, static_cast<uint8_t>(image.BitsPerPixel <= 8 ? 1 << image.BitsPerPixel : 0), 0 };
        const WORD planesAndBits[2] = { 1, static_cast<WORD>(image.BitsPerPixel) };
        const DWORD sizeAndOffset[2] = { static_cast<DWORD>(data.back().size()), offset };
        Put(out, entry, sizeof entry);
        Put(out, planesAndBits, sizeof planesAndBits);
        Put(out, sizeAndOffset, sizeof sizeAndOffset);
        offset += sizeAndOffset[0];
    }
    for (const auto& d : data)
        Put(out, d.data(), d.size());
    return out;
}

// One way of damaging a valid file, for a table of damaged files.
struct TFileDamage {
    const char* Name;
    void (*Apply)(std::vector<uint8_t>&);
};

// Overwrites the bytes of value at offset at (little-endian, as the files store them).
template <typename T> void Poke(std::vector<uint8_t>& b, size_t at, T value)
{
    std::memcpy(&b[at], &value, sizeof value);
}

// Loads and draws damaged copies of a good file: random bytes overwritten, the file cut short, or
// both, the same copies on every run. Each must either raise one of the platform's exceptions or
// give a picture that draws; nothing may crash. Gives how many copies were refused.
template <typename Graphic> int LoadDamagedCopies(const std::vector<uint8_t>& good, int copies, uint32_t seed)
{
    std::minstd_rand random(seed);
    TSurface surface(40, 40);
    int refused = 0;
    for (int i = 0; i < copies; ++i) {
        std::vector<uint8_t> bytes = good;
        const int kind = i % 3;
        if (kind != 1) {
            const int changes = 1 + static_cast<int>(random() % 4);
            for (int c = 0; c < changes; ++c)
                bytes[random() % bytes.size()] = static_cast<uint8_t>(random());
        }
        if (kind != 0)
            bytes.resize(random() % bytes.size());
        Graphic graphic;
        try {
            TMemoryStream stream(bytes);
            graphic.LoadFromStream(stream);
            surface.Canvas().StretchDraw({ 0, 0, 40, 40 }, &graphic);
            surface.Canvas().Draw(3, 3, &graphic);
        } catch (const Exception&) {
            ++refused;
        }
    }
    return refused;
}
