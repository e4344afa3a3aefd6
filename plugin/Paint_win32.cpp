// One paint: choose the file, load it, compose it over the background on an off-screen bitmap of
// the destination's size, and copy that bitmap into the host's DC.
#include "platform/Bitmap.h"
#include "platform/Canvas.h"
#include "platform/GdiHandles.h"
#include "plugin/DT2Vis_Images.h"
#include "plugin/FitGeometry.h"
#include "plugin/NetImage.h"
#include "plugin/TextFunctions.h"
#include <string>
#include <vector>
#include <windows.h>

namespace {

bool FileExists(const std::string& name)
{
    const DWORD attributes = GetFileAttributesA(name.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

TFitCode FitCode(const std::string& fit)
{
    return static_cast<TFitCode>(IndexOfName(fit, FitNames, false));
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
    case TFitCode::Tile: {
        const int32_t gw = graphic->GetWidth();
        const int32_t gh = graphic->GetHeight();
        // A picture without area has nothing to tile (and would divide by zero).
        if (gw <= 0 || gh <= 0)
            break;
        const int32_t cols = W / gw;
        for (int32_t c = 0; c <= cols; ++c) {
            const int32_t rows = H / gh;
            for (int32_t r = 0; r <= rows; ++r)
                canvas.Draw(c * gw, r * gh, graphic);
        }
        break;
    }
    case TFitCode::Scale:
        canvas.StretchDraw(ScaleRect(graphic->GetWidth(), graphic->GetHeight(), W, H), graphic);
        break;
    case TFitCode::None:
    case TFitCode::Unknown:
        canvas.Draw(0, 0, graphic);
        break;
    }
}

// Whether this GDI's HALFTONE stretching really averages: it shrinks a black and a white pixel
// into one and looks for grey. Some GDIs accept the mode but OR the pixels instead.
bool HalftoneAverages()
{
    static const bool averages = [] {
        BITMAPINFO info {};
        info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        info.bmiHeader.biWidth = 2;
        info.bmiHeader.biHeight = 1;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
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

} // namespace

void TDT2Vis_Images::PaintPicture()
{
    if (FImageFile.empty() || !FPicture)
        return;

    std::string name = FImageFile;
    if (FPathType == "NETWORK") {
        if (FSaveNetImageAs.empty())
            return;
        if (IsNetImageStale(FSaveNetImageAs, FNetImageUpdateInterval)) {
            std::string message;
            FetchNetImage(*this, FImageFile, message);
        }
        name = FSaveNetImageAs;
    }
    const std::string fileName = FImagePath + name + FImageExt;
    if (!FileExists(fileName))
        return;

    bool pictureAvailable = true;
    try {
        FPicture->LoadFromFile(fileName);
    } catch (...) {
        if (FOnImageErrorShow.empty() || UpperCaseAscii(FOnImageErrorShow) == "LAST")
            return;
        if (UpperCaseAscii(FOnImageErrorShow) == "NOTHING") {
            pictureAvailable = false;
        } else {
            try {
                FPicture->LoadFromFile(FOnImageErrorShow);
            } catch (...) {
                pictureAvailable = false;
            }
        }
    }

    // A size the system cannot make a bitmap of (zero, negative, too large) draws nothing.
    if (FWidth <= 0 || FHeight <= 0)
        return;
    TBitmap bitmap;
    bitmap.SetBitsPerPixel(24);
    bitmap.SetSize(FWidth, FHeight);
    TCanvas& canvas = bitmap.Canvas();
    const int32_t W = bitmap.GetWidth();
    const int32_t H = bitmap.GetHeight();
    // Shrinking a colour picture must not AND the pixels it drops (a new DC's BLACKONWHITE does):
    // HALFTONE where GDI averages with it, else COLORONCOLOR.
    if (HalftoneAverages()) {
        SetStretchBltMode(canvas.Handle(), HALFTONE);
        SetBrushOrgEx(canvas.Handle(), 0, 0, nullptr);
    } else {
        SetStretchBltMode(canvas.Handle(), COLORONCOLOR);
    }

    const auto fillBackground = [&] {
        canvas.SetBrushColor(FBackgroundColor);
        canvas.FillRect(TRect { 0, 0, W, H });
    };
    fillBackground();
    if (pictureAvailable && FPicture->Graphic()) {
        try {
            DrawFitted(canvas, FPicture->Graphic(), FitCode(FFit), W, H);
        } catch (...) {
            // A picture that fails while drawing shows the background only.
            fillBackground();
        }
    }
    GdiFlush();
    const BLENDFUNCTION blend = { AC_SRC_OVER, 0, 255, 0 };
    AlphaBlend(FDC, FLeft, FTop, FWidth, FHeight, canvas.Handle(), 0, 0, W, H, blend);
}
