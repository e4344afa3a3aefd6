// Drawing a GIF into a canvas rectangle: the still path straight from a frame bitmap, stretched
// or tiled and masked or not, and the animated path through the composite bitmap that a painter
// plays into.
#include "gif/GIFGeometry.h"
#include "gif/GIFImage.h"
#include "gif/GIFPainter.h"
#include "gif/GIFTexts.h"
#include "platform/Bitmap.h"
#include "platform/GdiHandles.h"
#include "platform/SystemError.h"
#include <optional>
#include <windows.h>

namespace {

// Clears a flag on every way out of a scope.
class TBusyScope {
public:
    explicit TBusyScope(bool& flag)
        : m_flag(flag)
    {
        m_flag = true;
    }
    ~TBusyScope() { m_flag = false; }
    TBusyScope(const TBusyScope&) = delete;
    TBusyScope& operator=(const TBusyScope&) = delete;

private:
    bool& m_flag;
};

// Keeps a DC's text and background colours for a scope.
class TKeepDCColors {
public:
    TKeepDCColors(HDC dc, COLORREF text, COLORREF background)
        : m_dc(dc)
        , m_text(SetTextColor(dc, text))
        , m_background(SetBkColor(dc, background))
    {
    }
    ~TKeepDCColors()
    {
        SetTextColor(m_dc, m_text);
        SetBkColor(m_dc, m_background);
    }
    TKeepDCColors(const TKeepDCColors&) = delete;
    TKeepDCColors& operator=(const TKeepDCColors&) = delete;

private:
    HDC m_dc;
    COLORREF m_text;
    COLORREF m_background;
};

HPALETTE SystemPalette()
{
    return static_cast<HPALETTE>(GetStockObject(DEFAULT_PALETTE));
}

void MaskBltDirect(HDC dstDC, int32_t dstX, int32_t dstY, int32_t dstW, int32_t dstH, HDC srcDC, int32_t srcX,
    int32_t srcY, HDC maskDC, int32_t maskX, int32_t maskY)
{
    // MaskBlt wants the mask as a bitmap that is not selected anywhere, so a 1 x 1 stand-in takes
    // its place in maskDC for the duration.
    TBitmapHandle standIn(CheckGDIResult(CreateCompatibleBitmap(srcDC, 1, 1)));
    HGDIOBJ mask = SelectObject(maskDC, standIn.Get());
    struct TPutBack {
        HDC DC;
        HGDIOBJ Mask;
        ~TPutBack() { SelectObject(DC, Mask); }
    } putBack { maskDC, mask };
    // Where the mask bit is 1 (transparent) the destination stays; where it is 0 the source goes in.
    constexpr DWORD keepDestination = 0x00AA0029;
    constexpr DWORD rop = ((SRCCOPY << 8) & 0xFF000000) | keepDestination; // MAKEROP4
    static_assert(rop == 0xCCAA0029);
    MaskBlt(dstDC, dstX, dstY, dstW, dstH, srcDC, srcX, srcY, static_cast<HBITMAP>(mask), maskX, maskY, rop);
}

void MaskBltComposed(HDC dstDC, int32_t dstX, int32_t dstY, int32_t dstW, int32_t dstH, HDC srcDC, int32_t srcW,
    int32_t srcH, HDC maskDC)
{
    // The source with its transparent pixels made black.
    TMemoryDC memDC(CheckGDIResult(CreateCompatibleDC(dstDC)));
    TBitmapHandle memBitmap(CheckGDIResult(CreateCompatibleBitmap(dstDC, srcW, srcH)));
    TSelectObject memSelect(memDC.Get(), memBitmap.Get());
    std::optional<TSelectPalette> memPalette;
    {
        // The inverted mask: a set bit for an opaque pixel.
        TMemoryDC invDC(CheckGDIResult(CreateCompatibleDC(dstDC)));
        TBitmapHandle invBitmap(CheckGDIResult(CreateBitmap(srcW, srcH, 1, 1, nullptr)));
        TSelectObject invSelect(invDC.Get(), invBitmap.Get());
        BitBlt(invDC.Get(), 0, 0, srcW, srcH, maskDC, 0, 0, NOTSRCCOPY);

        // The palette selected in srcDC, read by swapping the system palette in and straight out.
        HPALETTE sourcePalette = SelectPalette(srcDC, SystemPalette(), FALSE);
        if (sourcePalette)
            SelectPalette(srcDC, sourcePalette, FALSE);
        memPalette.emplace(memDC.Get(), sourcePalette ? sourcePalette : SystemPalette(), true);

        BitBlt(memDC.Get(), 0, 0, srcW, srcH, invDC.Get(), 0, 0, SRCCOPY);
        BitBlt(memDC.Get(), 0, 0, srcW, srcH, srcDC, 0, 0, SRCAND);
    }
    // Monochrome to colour: 0 bits become the text colour, 1 bits the background colour.
    TKeepDCColors colors(dstDC, RGB(0, 0, 0), RGB(255, 255, 255));
    // Mask and picture must drop or repeat the same pixels when stretched.
    TStretchBltMode mode(dstDC, COLORONCOLOR);
    // Transparent pixels (white) keep the destination, opaque ones (black) punch black holes ...
    StretchBlt(dstDC, dstX, dstY, dstW, dstH, maskDC, 0, 0, srcW, srcH, SRCAND);
    // ... which the opaque source pixels fill.
    StretchBlt(dstDC, dstX, dstY, dstW, dstH, memDC.Get(), 0, 0, srcW, srcH, SRCPAINT);
}

} // namespace

void MaskedStretchBlt(HDC dstDC, int32_t dstX, int32_t dstY, int32_t dstW, int32_t dstH, HDC srcDC, int32_t srcX,
    int32_t srcY, int32_t srcW, int32_t srcH, HDC maskDC, int32_t maskX, int32_t maskY)
{
    // Every system this module runs on has MaskBlt, which cannot stretch.
    if (srcW == dstW && srcH == dstH)
        MaskBltDirect(dstDC, dstX, dstY, dstW, dstH, srcDC, srcX, srcY, maskDC, maskX, maskY);
    else
        MaskBltComposed(dstDC, dstX, dstY, dstW, dstH, srcDC, srcW, srcH, maskDC);
}

TRect TGIFSubImage::MapFrameRect(const TRect& rect) const
{
    return MapScreenRect(
        FrameLeft(), FrameTop(), FrameWidth(), FrameHeight(), OwnerImage->GetWidth(), OwnerImage->GetHeight(), rect);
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
    const int32_t width = FrameWidth();
    const int32_t height = FrameHeight();
    const int32_t screenWidth = OwnerImage->GetWidth();
    const int32_t screenHeight = OwnerImage->GetHeight();
    // Each frame keeps its place inside every repetition of the logical screen.
    auto forEachTile = [&](auto visit) {
        ForEachTile(rect.Left + FrameLeft(), rect.Top + FrameTop(), screenWidth, screenHeight, rect, visit);
    };

    if (masked && HasTransparency && HasTransparencyMask()) {
        TBitmap* bitmap = AcquireBitmap();
        if (!bitmap)
            return;
        TMemoryDC maskDC(CheckGDIResult(CreateCompatibleDC(nullptr)));
        TSelectObject maskSelect(maskDC.Get(), TransparencyMask.get());
        const HDC dstDC = canvas.Handle();
        const HDC srcDC = bitmap->Canvas().Handle();
        if (!tiled) {
            MaskedStretchBlt(dstDC, rect.Left, rect.Top, rect.Width(), rect.Height(), srcDC, 0, 0, width, height,
                maskDC.Get(), 0, 0);
        } else {
            forEachTile([&](int32_t x, int32_t y) {
                MaskedStretchBlt(dstDC, x, y, width, height, srcDC, 0, 0, width, height, maskDC.Get(), 0, 0);
            });
        }
        return;
    }

    TBitmap* bitmap = AcquireBitmap();
    if (!bitmap)
        return; // an empty frame, or a build cancelled through the progress handler
    if (tiled)
        forEachTile([&](int32_t x, int32_t y) { canvas.StretchDraw({ x, y, x + width, y + height }, bitmap); });
    else
        canvas.StretchDraw(rect, bitmap);
}

void TGIFImage::PlaceComposite(TCanvas& canvas, const TRect& rect, TBitmap* bitmap)
{
    if (!bitmap)
        return;
    if (!(DrawFlags & dfTiled)) {
        canvas.StretchDraw(rect, bitmap);
        return;
    }
    const int32_t width = GetWidth();
    const int32_t height = GetHeight();
    ForEachTile(rect.Left, rect.Top, width, height, rect, [&](int32_t x, int32_t y) {
        canvas.StretchDraw({ x, y, x + width, y + height }, bitmap);
    });
}

void TGIFImage::Draw(TCanvas& canvas, const TRect& rect)
{
    // A nested Draw (from a change notification or a paint event raised while this one runs)
    // would disturb the outer one.
    if (DrawBusy)
        return;
    // A picture without frames, or whose frame to show holds no image, draws nothing: it loaded,
    // and what lies under it shows.
    if (GetEmpty())
        return;
    TBusyScope busy(DrawBusy);

    const bool masked = (DrawFlags & dfMasked) != 0;
    const bool tiled = (DrawFlags & dfTiled) != 0;
    // A background painter hands its paint steps to the main thread, which serves them only
    // while it is itself in Draw or halting; a Draw on another thread shows the still frame.
    const bool painterServed = IsMainThread() || !(DrawFlags & dfBackgroundThread);
    if (FrameCount() == 1 || !(DrawFlags & dfPlayFrames) || !painterServed) {
        const int index = PinnedFrame >= 0 && PinnedFrame < FrameCount() ? PinnedFrame : 0;
        if (!Frame(index)->IsEmptyFrame())
            Frame(index)->DrawFrame(canvas, rect, masked, tiled);
        return;
    }
    // A play begins with frame 0; a pass that meets an empty frame ends there, so a play whose
    // first frame is empty shows nothing.
    if (Frame(0)->IsEmptyFrame())
        return;

    const bool inPlace = (DrawFlags & dfPaintInPlace) != 0;
    // A running (or ended) play has its picture in the composite already. The composite is made
    // and dropped only on this thread, so it is read without the lock.
    if (CompositeBitmap && !inPlace) {
        PlaceComposite(canvas, rect, AcquireCompositeBitmap());
        return;
    }

    TLockedList painters(PainterList);
    if (ActivePainter && ActivePainter->TargetCanvas == &canvas && ActivePainter->TargetRect == rect)
        return; // already playing there
    HaltActivePainter();

    TCanvas* painterCanvas = &canvas;
    TRect painterRect = rect;
    if (!inPlace) {
        TBitmap* composite = PrepareCompositeBitmap();
        painterCanvas = &composite->Canvas();
        painterRect = painterCanvas->ClipRect();
        // What the transparent parts of the animation show.
        painterCanvas->CopyRect(painterRect, canvas, rect);
    }
    StartPainter(&ActivePainter, painterCanvas, DrawFlags, painterRect);
    if (!ActivePainter)
        return; // nothing to paint, or a foreground play that has run to its end
    ActivePainter->Launch();
    if (inPlace)
        return;

    // The first frame is painted by a call the painter queues for this thread.
    while (ActivePainter && !ActivePainter->Terminated() && !ActivePainter->FirstFramePainted.load()) {
        if (!CheckSynchronize(0))
            Sleep(0);
    }
    PlaceComposite(canvas, rect, AcquireCompositeBitmap());
}
