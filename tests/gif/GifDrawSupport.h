#pragma once
// Shared pieces of the drawing and painter tests: pictures loaded from generated GIFs and a
// 24-bit target whose pixels are read back.
#include "gif/GIFImage.h"
#include "platform/Bitmap.h"
#include "platform/Stream.h"
#include "tests/gif/GifEncoder.h"
#include <memory>

constexpr COLORREF Red = RGB(255, 0, 0);
constexpr COLORREF Green = RGB(0, 255, 0);
constexpr COLORREF Blue = RGB(0, 0, 255);
constexpr COLORREF White = RGB(255, 255, 255);
constexpr COLORREF Grey = RGB(128, 128, 128);
// Index 0 red, 1 green, 2 blue, 3 white, 4 yellow, 5 cyan, 6 magenta, 7 black.
inline const std::vector<uint8_t> TestColors
    = { 255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255, 255, 255, 0, 0, 255, 255, 255, 0, 255, 0, 0, 0 };
inline const COLORREF TestColorRefs[]
    = { Red, Green, Blue, White, RGB(255, 255, 0), RGB(0, 255, 255), RGB(255, 0, 255), RGB(0, 0, 0) };

inline std::unique_ptr<TGIFImage> LoadGif(const TTestGif& gif)
{
    auto image = std::make_unique<TGIFImage>();
    TMemoryStream stream(EncodeGif(gif));
    image->LoadFromStream(stream);
    return image;
}

// A 24-bit bitmap filled with one colour.
class TTarget {
public:
    TTarget(int width, int height, COLORREF fill = Grey)
    {
        Bitmap.SetSize(width, height);
        Bitmap.Canvas().SetBrushColor(fill);
        Bitmap.Canvas().FillRect({ 0, 0, width, height });
    }
    TCanvas& Canvas() { return Bitmap.Canvas(); }
    COLORREF Pixel(int x, int y) { return GetPixel(Bitmap.Canvas().Handle(), x, y); }
    TBitmap Bitmap;
};

inline COLORREF PixelOf(TCanvas& canvas, int x, int y)
{
    return GetPixel(canvas.Handle(), x, y);
}
