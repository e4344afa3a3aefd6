#pragma once
// A drawing surface over a GDI device context (Windows only). The canvas does not own the DC.
#include "platform/Graphic.h"
#include "platform/Resample.h"
#include <cstddef>
#include <cstdint>
#include <windows.h>

// The RGB value of a colour; system colours (top bit of the high byte) come from the scheme.
COLORREF ColorToRGB(TColor color);

// The rows of the DIB section a DC draws into, where the DC maps its coordinates straight onto
// the section's pixels (no mapping mode, origin or world transform): the address of the top row's
// first pixel and the step in bytes to the row below (negative for a bottom-up bitmap).
struct TSectionRows {
    uint8_t* Top = nullptr;
    ptrdiff_t Step = 0;
    int32_t Width = 0;
    int32_t Height = 0;
    int BitsPerPixel = 0;
    uint8_t* Row(int32_t y) const { return Top + Step * y; }
};
// False where the DC draws into anything else, or into a section of BI_BITFIELDS or a palette.
bool SectionRowsOf(HDC dc, TSectionRows& rows);

// The part of rect inside dc's clip box (empty when none of it is); false when the DC has no clip
// box to give.
bool VisiblePart(HDC dc, const TRect& rect, TRect& part);

// A top-down DIB section of width x height pixels of bitsPerPixel (24 or 32), made on dc, and its
// bits; none (and bits null) when the system cannot make it.
HBITMAP CreateTopDownSection(HDC dc, int32_t width, int32_t height, int bitsPerPixel, void** bits);

// Draws a width x height picture into rect of dest through the project's own resampler (area
// average where a side shrinks, bilinear where it grows) instead of GDI's stretching, which drops
// or ANDs pixels and cannot take a huge bitmap at all. Source rows come from `rows`, `channels`
// bytes per pixel: blue, green, red, or one grey byte. Only the part of rect inside dest's clip
// box is made; a plain 24-bit DIB section is written in place, any other target through a
// section of that part's size. What it holds is charged to a budget of one picture first
// (EInvalidGraphic past it); a failing GDI call raises EOutOfResources, with nothing drawn or
// part of it. heldBytes: what the caller holds for making the rows, charged with the rest.
void DrawResampled(HDC dest, const TRect& rect, int32_t width, int32_t height, int channels,
    const TPixelRowSource& rows, uint64_t heldBytes = 0);
// The same for a device-independent bitmap's stored rows: layout as TDibRowReader reads it, rows
// `stride` bytes apart, the top one at `top` (stride negative for a bottom-up bitmap).
void DrawDibResampled(HDC dest, const TRect& rect, const TDibRowLayout& layout, const uint8_t* top, ptrdiff_t stride,
    int32_t width, int32_t height);

class TCanvas {
public:
    explicit TCanvas(HDC dc = nullptr)
        : m_dc(dc)
    {
    }
    virtual ~TCanvas() = default;
    TCanvas(const TCanvas&) = delete;
    TCanvas& operator=(const TCanvas&) = delete;

    HDC Handle() const { return m_dc; }
    void SetHandle(HDC dc) { m_dc = dc; }

    TColor BrushColor() const { return m_brushColor; }
    void SetBrushColor(TColor color) { m_brushColor = color; }
    TColor FontColor() const { return m_fontColor; }
    void SetFontColor(TColor color) { m_fontColor = color; }
    // The raster operation CopyRect uses (SRCCOPY by default).
    DWORD CopyMode() const { return m_copyMode; }
    void SetCopyMode(DWORD mode) { m_copyMode = mode; }

    // Fills rect with the brush colour (a system colour resolved by the brush).
    void FillRect(const TRect& rect);
    TRect ClipRect() const;
    // Draws the graphic at its own size at (x, y): nothing for a null or empty graphic; sets the
    // DC's background colour to the brush colour and its text colour to the font colour first.
    void Draw(int32_t x, int32_t y, TGraphic* graphic);
    // Calls the graphic's Draw with rect; no emptiness test.
    void StretchDraw(const TRect& rect, TGraphic* graphic);
    // Copies an area of another canvas with the copy mode, stretching as needed.
    void CopyRect(const TRect& dest, const TCanvas& source, const TRect& sourceRect);

private:
    HDC m_dc = nullptr;
    TColor m_brushColor = 0x00FFFFFF; // clWhite
    TColor m_fontColor = 0xFF000008; // clWindowText
    DWORD m_copyMode = SRCCOPY;
};
