#pragma once
// The host's side of a paint, for the tests and the paint benchmark.
#include "platform/DibHeader.h"
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <windows.h>

// A host surface: a top-down 24-bit DIB section selected into a memory DC, filled with one colour.
class THostSurface {
public:
    THostSurface(int32_t width, int32_t height, COLORREF fill)
        : m_width(width)
        , m_height(height)
    {
        const BITMAPINFO info = BitmapInfo(width, -height, 24);
        m_dc = CreateCompatibleDC(nullptr);
        m_bitmap = CreateDIBSection(m_dc, &info, DIB_RGB_COLORS, reinterpret_cast<void**>(&m_bits), nullptr, 0);
        m_previous = SelectObject(m_dc, m_bitmap);
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x)
                Put(x, y, fill);
    }
    ~THostSurface()
    {
        SelectObject(m_dc, m_previous);
        DeleteObject(m_bitmap);
        DeleteDC(m_dc);
    }
    THostSurface(const THostSurface&) = delete;
    THostSurface& operator=(const THostSurface&) = delete;

    HDC DC() const { return m_dc; }
    int32_t Width() const { return m_width; }
    int32_t Height() const { return m_height; }
    COLORREF Pixel(int32_t x, int32_t y) const
    {
        // GDI may batch drawing calls, so without the flush the memory could still lack the latest
        // ones.
        GdiFlush();
        const uint8_t* p = m_bits + y * Stride() + x * 3;
        return RGB(p[2], p[1], p[0]);
    }
    // The smallest rectangle holding every pixel that passes the test (right and bottom exclusive);
    // all zero when none does.
    RECT BoundsWhere(const std::function<bool(COLORREF)>& test) const
    {
        // Starts inside out, so the first passing pixel sets all four edges: a lone one at (3, 2)
        // gives 3, 2, 4, 3.
        RECT r = { m_width, m_height, 0, 0 };
        for (int32_t y = 0; y < m_height; ++y)
            for (int32_t x = 0; x < m_width; ++x)
                if (test(Pixel(x, y))) {
                    r.left = std::min<LONG>(r.left, x);
                    r.top = std::min<LONG>(r.top, y);
                    r.right = std::max<LONG>(r.right, x + 1);
                    r.bottom = std::max<LONG>(r.bottom, y + 1);
                }
        if (r.right == 0)
            r = { 0, 0, 0, 0 };
        return r;
    }
    // Stops at the first pixel that fails; an empty area passes.
    bool AllPixels(const RECT& area, const std::function<bool(COLORREF)>& test) const
    {
        for (int32_t y = area.top; y < area.bottom; ++y)
            for (int32_t x = area.left; x < area.right; ++x)
                if (!test(Pixel(x, y)))
                    return false;
        return true;
    }

    // The largest difference of one channel between this surface and another of its size.
    int LargestDifference(const THostSurface& other) const
    {
        int largest = 0;
        for (int32_t y = 0; y < m_height; ++y)
            for (int32_t x = 0; x < m_width; ++x) {
                const COLORREF p = Pixel(x, y), q = other.Pixel(x, y);
                largest = std::max({ largest, std::abs(GetRValue(p) - GetRValue(q)),
                    std::abs(GetGValue(p) - GetGValue(q)), std::abs(GetBValue(p) - GetBValue(q)) });
            }
        return largest;
    }

    // The mean difference of a channel between this surface and another of its size.
    double MeanDifference(const THostSurface& other) const
    {
        uint64_t sum = 0;
        for (int32_t y = 0; y < m_height; ++y)
            for (int32_t x = 0; x < m_width; ++x) {
                const COLORREF p = Pixel(x, y), q = other.Pixel(x, y);
                sum += static_cast<uint64_t>(std::abs(GetRValue(p) - GetRValue(q))
                    + std::abs(GetGValue(p) - GetGValue(q)) + std::abs(GetBValue(p) - GetBValue(q)));
            }
        return static_cast<double>(sum) / (3.0 * m_width * m_height);
    }

private:
    // DIB rows are padded to a multiple of four bytes: width 10 takes 30 bytes of pixels and gives
    // 32.
    size_t Stride() const { return (static_cast<size_t>(m_width) * 3 + 3) & ~size_t(3); }
    void Put(int32_t x, int32_t y, COLORREF c)
    {
        uint8_t* p = m_bits + y * Stride() + x * 3;
        p[0] = GetBValue(c);
        p[1] = GetGValue(c);
        p[2] = GetRValue(c);
    }

    int32_t m_width;
    int32_t m_height;
    HDC m_dc = nullptr;
    HBITMAP m_bitmap = nullptr;
    HGDIOBJ m_previous = nullptr;
    // Points into memory owned by m_bitmap and is valid only until that is deleted.
    uint8_t* m_bits = nullptr;
};
