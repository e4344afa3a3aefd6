// The composed frame: the picture fitted over the background on an off-screen bitmap of the
// destination's size, composed again only when something that shapes it changed.
#include "gif/GIFImage.h"
#include "platform/Bitmap.h"
#include "platform/Canvas.h"
#include "platform/DibHeader.h"
#include "platform/GdiHandles.h"
#include "plugin/DT2Vis_Images.h"
#include "plugin/FitGeometry.h"
#include "plugin/Frame.h"
#include "plugin/Paint.h"
#include <algorithm>
#include <memory>
#include <windows.h>

namespace {

// Whether this GDI's HALFTONE stretching really averages: it shrinks a black and a white pixel
// into one and looks for grey. Some GDIs accept the mode but OR the pixels instead.
bool HalftoneAverages()
{
    static const bool averages = [] {
        BITMAPINFO info = BitmapInfo(2, 1, 32);
        void* sourceBits = nullptr;
        void* targetBits = nullptr;
        TBitmapHandle source(CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &sourceBits, nullptr, 0));
        info.bmiHeader.biWidth = 1;
        TBitmapHandle target(CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &targetBits, nullptr, 0));
        TMemoryDC sourceDC(CreateCompatibleDC(nullptr));
        TMemoryDC targetDC(CreateCompatibleDC(nullptr));
        if (!source || !target || !sourceDC || !targetDC)
            return false;
        static_cast<uint32_t*>(sourceBits)[0] = 0x000000;
        static_cast<uint32_t*>(sourceBits)[1] = 0xFFFFFF;
        TSelectObject selectSource(sourceDC.Get(), source.Get());
        TSelectObject selectTarget(targetDC.Get(), target.Get());
        SetStretchBltMode(targetDC.Get(), HALFTONE);
        SetBrushOrgEx(targetDC.Get(), 0, 0, nullptr);
        StretchBlt(targetDC.Get(), 0, 0, 1, 1, sourceDC.Get(), 0, 0, 2, 1, SRCCOPY);
        GdiFlush();
        const uint32_t grey = static_cast<uint32_t*>(targetBits)[0] & 0xFF;
        return grey > 0x40 && grey < 0xC0;
    }();
    return averages;
}

// A kept animated GIF starts its play anew at each composition, so it shows its first frame as a
// freshly loaded one does.
void RestartAnimation(TGraphic* graphic)
{
    if (auto* gif = dynamic_cast<TGIFImage*>(graphic))
        gif->HaltAllPainters();
}

} // namespace

void DrawTiled(TCanvas& canvas, TGraphic* graphic, int32_t W, int32_t H)
{
    const int32_t gw = graphic->GetWidth();
    const int32_t gh = graphic->GetHeight();
    // A picture without area has nothing to tile (and would divide by zero).
    if (gw <= 0 || gh <= 0 || W <= 0 || H <= 0)
        return;
    const HDC dc = canvas.Handle();
    {
        // The first copy is kept to its own cell, so every copy holds the same pixels.
        TSavedDC saved(dc);
        IntersectClipRect(dc, 0, 0, std::min(gw, W), std::min(gh, H));
        canvas.Draw(0, 0, graphic);
    }
    // Every copy lies over the background alone (the cells do not overlap), so copying the first
    // cell gives what drawing there would. Each blit doubles the filled width (then height); the
    // filled part is always a whole number of cells, and the edges clip the last copy.
    const int64_t cellHeight = std::min(gh, H);
    for (int64_t filled = gw; filled < W; filled *= 2)
        BitBlt(dc, static_cast<int>(filled), 0, static_cast<int>(std::min<int64_t>(filled, W - filled)),
            static_cast<int>(cellHeight), dc, 0, 0, SRCCOPY);
    for (int64_t filled = gh; filled < H; filled *= 2)
        BitBlt(dc, 0, static_cast<int>(filled), W, static_cast<int>(std::min<int64_t>(filled, H - filled)), dc, 0, 0,
            SRCCOPY);
}

void DrawFitted(TCanvas& canvas, TGraphic* graphic, TFitCode fit, int32_t W, int32_t H)
{
    switch (fit) {
    case TFitCode::Stretch:
        canvas.StretchDraw(TRect { 0, 0, W, H }, graphic);
        break;
    case TFitCode::Center:
        canvas.Draw(CenterOffset(W, graphic->GetWidth()), CenterOffset(H, graphic->GetHeight()), graphic);
        break;
    case TFitCode::Tile:
        DrawTiled(canvas, graphic, W, H);
        break;
    case TFitCode::Scale:
        canvas.StretchDraw(ScaleRect(graphic->GetWidth(), graphic->GetHeight(), W, H), graphic);
        break;
    case TFitCode::None:
    case TFitCode::Unknown:
        canvas.Draw(0, 0, graphic);
        break;
    }
}

TFrameKey TDT2Vis_Images::FrameKeyFor(const TGraphic* graphic) const
{
    return TFrameKey { graphic ? FGraphicGeneration : 0, static_cast<int32_t>(FitCode(FFit)), FWidth, FHeight,
        static_cast<uint32_t>(ColorToRGB(FBackgroundColor)) };
}

bool TDT2Vis_Images::Compose(TGraphic* graphic, const TFrameKey& key)
{
    if (FFrameValid && key == FFrameKey)
        return true;
    FFrameValid = false;
    if (!FFrame || FFrame->GetWidth() != key.Width || FFrame->GetHeight() != key.Height) {
        FFrame.reset();
        auto frame = std::make_unique<TBitmap>();
        frame->SetBitsPerPixel(24);
        frame->SetSize(key.Width, key.Height);
        FFrame = std::move(frame);
    }
    TCanvas& canvas = FFrame->Canvas();
    // Shrinking a colour picture must not AND the pixels it drops (a new DC's BLACKONWHITE does):
    // HALFTONE where GDI averages with it, else COLORONCOLOR.
    if (HalftoneAverages()) {
        SetStretchBltMode(canvas.Handle(), HALFTONE);
        SetBrushOrgEx(canvas.Handle(), 0, 0, nullptr);
    } else {
        SetStretchBltMode(canvas.Handle(), COLORONCOLOR);
    }
    const TRect whole { 0, 0, key.Width, key.Height };
    canvas.SetBrushColor(FBackgroundColor);
    canvas.FillRect(whole);
    bool drawn = true;
    if (graphic) {
        RestartAnimation(graphic);
        // A picture that loaded but holds nothing to draw (a GIF without frames) draws nothing,
        // and the background shows: it is no failed load.
        try {
            if (!graphic->GetEmpty())
                DrawFitted(canvas, graphic, static_cast<TFitCode>(key.Fit), key.Width, key.Height);
        } catch (...) {
            drawn = false;
            FDrawError = std::current_exception();
        }
    }
    GdiFlush();
    if (!drawn) {
        canvas.FillRect(whole);
        GdiFlush();
        return false;
    }
    FFrameKey = key;
    FFrameValid = true;
    return true;
}
