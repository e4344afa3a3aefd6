// Drawing one frame into a canvas rectangle, with or without its transparency mask, and the
// still-frame Draw. Animated drawing (the painter, the composite placement) builds on these.
#include "gif/GIFImage.h"
#include "platform/Bitmap.h"
#include "platform/Canvas.h"
#include <windows.h>

namespace {

bool IsNTPlatform()
{
    OSVERSIONINFOA version {};
    version.dwOSVersionInfoSize = sizeof version;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return GetVersionExA(&version) && version.dwPlatformId == VER_PLATFORM_WIN32_NT;
#pragma GCC diagnostic pop
}

// Selects a bitmap into a DC for the scope.
struct TScopedSelect {
    HDC DC;
    HGDIOBJ Previous;
    TScopedSelect(HDC dc, HGDIOBJ object)
        : DC(dc)
        , Previous(SelectObject(dc, object))
    {
    }
    ~TScopedSelect()
    {
        if (Previous)
            SelectObject(DC, Previous);
    }
};

template <typename Visit>
void ForEachTile(const TRect& rect, int32_t startX, int32_t startY, int32_t stepX, int32_t stepY, Visit visit)
{
    if (stepX <= 0 || stepY <= 0)
        return;
    for (int32_t x = startX; x < rect.Right; x += stepX)
        for (int32_t y = startY; y < rect.Bottom; y += stepY)
            visit(x, y);
}

} // namespace

// Copies the source into the destination, stretching as needed, leaving the destination alone
// where the mask bit is set.
bool MaskedStretchBlt(HDC dstDC, int32_t dstX, int32_t dstY, int32_t dstW, int32_t dstH, HDC srcDC, int32_t srcX,
    int32_t srcY, int32_t srcW, int32_t srcH, HDC maskDC, int32_t maskX, int32_t maskY)
{
    if (IsNTPlatform() && srcW == dstW && srcH == dstH) {
        TGIFMaskHandle placeholder(CheckGDIResult(CreateCompatibleBitmap(srcDC, 1, 1)));
        // Takes the mask bitmap out of the mask DC, so MaskBlt may use it.
        const HGDIOBJ mask = SelectObject(maskDC, placeholder.get());
        MaskBlt(dstDC, dstX, dstY, dstW, dstH, srcDC, srcX, srcY, static_cast<HBITMAP>(mask), maskX, maskY,
            MAKEROP4(0x00AA0029, SRCCOPY));
        SelectObject(maskDC, mask);
        return true;
    }

    TMemoryDC memDC(CheckGDIResult(CreateCompatibleDC(dstDC)));
    TBitmapHandle memBitmap(CheckGDIResult(CreateCompatibleBitmap(dstDC, srcW, srcH)));
    TScopedSelect memSelect(memDC.Get(), memBitmap.Get());
    HPALETTE oldPalette = nullptr;
    {
        TMemoryDC invDC(CheckGDIResult(CreateCompatibleDC(dstDC)));
        TBitmapHandle invBitmap(CheckGDIResult(CreateBitmap(srcW, srcH, 1, 1, nullptr)));
        TScopedSelect invSelect(invDC.Get(), invBitmap.Get());
        BitBlt(invDC.Get(), 0, 0, srcW, srcH, maskDC, 0, 0, NOTSRCCOPY);

        const HPALETTE systemPalette = static_cast<HPALETTE>(GetStockObject(DEFAULT_PALETTE));
        HPALETTE sourcePalette = SelectPalette(srcDC, systemPalette, FALSE);
        SelectPalette(srcDC, sourcePalette, FALSE);
        oldPalette = SelectPalette(memDC.Get(), sourcePalette ? sourcePalette : systemPalette, TRUE);
        RealizePalette(memDC.Get());

        BitBlt(memDC.Get(), 0, 0, srcW, srcH, invDC.Get(), 0, 0, SRCCOPY);
        BitBlt(memDC.Get(), 0, 0, srcW, srcH, srcDC, srcX, srcY, SRCAND);
    }
    const COLORREF oldText = SetTextColor(dstDC, 0x000000);
    const COLORREF oldBack = SetBkColor(dstDC, 0xFFFFFF);
    StretchBlt(dstDC, dstX, dstY, dstW, dstH, maskDC, maskX, maskY, srcW, srcH, SRCAND);
    StretchBlt(dstDC, dstX, dstY, dstW, dstH, memDC.Get(), 0, 0, srcW, srcH, SRCPAINT);
    SetTextColor(dstDC, oldText);
    SetBkColor(dstDC, oldBack);
    if (oldPalette)
        SelectPalette(memDC.Get(), oldPalette, FALSE);
    return true;
}

TRect TGIFSubImage::MapFrameRect(const TRect& rect) const
{
    const int32_t w = OwnerImage ? OwnerImage->GetWidth() : 0;
    const int32_t h = OwnerImage ? OwnerImage->GetHeight() : 0;
    // A logical screen without size cannot scale: the frame keeps its own size.
    if (w == 0 || h == 0)
        return { rect.Left + FrameLeft(), rect.Top + FrameTop(), rect.Left + FrameLeft() + FrameWidth(),
            rect.Top + FrameTop() + FrameHeight() };
    const int32_t dw = rect.Width();
    const int32_t dh = rect.Height();
    return { rect.Left + MulDiv(FrameLeft(), dw, w), rect.Top + MulDiv(FrameTop(), dh, h),
        rect.Left + MulDiv(FrameLeft() + FrameWidth(), dw, w), rect.Top + MulDiv(FrameTop() + FrameHeight(), dh, h) };
}

void TGIFSubImage::DrawFrame(TCanvas& canvas, const TRect& rect, bool masked, bool tiled)
{
    if (tiled)
        StretchFrame(canvas, rect, masked, true);
    else
        StretchFrame(canvas, MapFrameRect(rect), masked, false);
}

void TGIFSubImage::StretchFrame(TCanvas& canvas, const TRect& rect, bool masked, bool tiled)
{
    const int32_t stepX = OwnerImage ? OwnerImage->GetWidth() : FrameWidth();
    const int32_t stepY = OwnerImage ? OwnerImage->GetHeight() : FrameHeight();
    if (masked && HasTransparency && HasTransparencyMask()) {
        TBitmap* bitmap = AcquireBitmap();
        if (!bitmap)
            return;
        TMemoryDC maskDC(CheckGDIResult(CreateCompatibleDC(nullptr)));
        TScopedSelect select(maskDC.Get(), TransparencyMask.get());
        const HDC source = bitmap->Canvas().Handle();
        if (!tiled) {
            MaskedStretchBlt(canvas.Handle(), rect.Left, rect.Top, rect.Width(), rect.Height(), source, 0, 0,
                FrameWidth(), FrameHeight(), maskDC.Get(), 0, 0);
        } else {
            ForEachTile(rect, rect.Left + FrameLeft(), rect.Top + FrameTop(), stepX, stepY, [&](int32_t x, int32_t y) {
                MaskedStretchBlt(canvas.Handle(), x, y, FrameWidth(), FrameHeight(), source, 0, 0, FrameWidth(),
                    FrameHeight(), maskDC.Get(), 0, 0);
            });
        }
        return;
    }
    TBitmap* bitmap = AcquireBitmap();
    if (!bitmap)
        return;
    if (tiled) {
        ForEachTile(rect, rect.Left + FrameLeft(), rect.Top + FrameTop(), stepX, stepY, [&](int32_t x, int32_t y) {
            canvas.StretchDraw({ x, y, x + FrameWidth(), y + FrameHeight() }, bitmap);
        });
    } else {
        canvas.StretchDraw(rect, bitmap);
    }
}

// A still frame: the pinned frame (or frame 0) with the image's mask and tiling options. Playing
// an animation belongs to the painter; until it is there, an animated image shows that frame too.
void TGIFImage::Draw(TCanvas& canvas, const TRect& rect)
{
    if (DrawBusy || Frames.ItemCount() == 0)
        return;
    DrawBusy = true;
    struct TBusyReset {
        bool& Flag;
        ~TBusyReset() { Flag = false; }
    } reset { DrawBusy };
    const int index = (PinnedFrame >= 0 && PinnedFrame < Frames.ItemCount()) ? PinnedFrame : 0;
    Frames.Frame(index)->DrawFrame(canvas, rect, (DrawFlags & dfMasked) != 0, (DrawFlags & dfTiled) != 0);
}
