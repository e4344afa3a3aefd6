// The animation painter and the image's painter operations.
#include "gif/GIFGeometry.h"
#include "gif/GIFPainter.h"
#include "gif/PainterDelay.h"
#include "platform/GdiHandles.h"
#include <mmsystem.h>
#include <optional>
#include <windows.h>

namespace {

constexpr TColor clWindow = 0xFF000005;

// The bitmaps of a buffered play: the target's size, copy mode SRCCOPY.
std::unique_ptr<TBitmap> MakeBuffer(const TRect& rect)
{
    auto buffer = std::make_unique<TBitmap>();
    buffer->SetHeight(rect.Height());
    buffer->SetWidth(rect.Width());
    buffer->Canvas().SetCopyMode(SRCCOPY);
    return buffer;
}

TRect BufferRect(const TBitmap& buffer)
{
    return { 0, 0, buffer.GetWidth(), buffer.GetHeight() };
}

// Unsets the pending handler on every way out of RaiseHandler.
struct TResetHandler {
    TGIFPainterEvent& Handler;
    ~TResetHandler() { Handler = nullptr; }
};

} // namespace

TGIFPainter::TGIFPainter(TGIFImage* image, TCanvas* canvas, const TRect& rect, uint16_t flags, TGIFPainter** slot)
    : SourceImage(image)
    , TargetCanvas(canvas)
    , TargetRect(rect)
    , PaintFlags(flags)
    , SpeedPercent(image->SpeedPercent)
{
    SetFreeOnTerminate(true);
    OnTerminate = [this](TThread&) { ReleasePainter(); };

    // Only a background play of several frames that can wait needs a way to end a wait early.
    if ((flags & dfBackgroundThread) && (flags & dfPlayFrames) && image->FrameCount() > 1 && SpeedPercent >= 0)
        WakeEvent = std::make_unique<TWakeEvent>();

    if (image->BackdropColor != clNone)
        BackdropRGB = ColorToRGB(image->BackdropColor);
    else if (image->GlobalColors().EntryCount > 0)
        BackdropRGB = ColorToRGB(image->BackgroundColorValue());
    else
        BackdropRGB = ColorToRGB(clWindow);

    uint8_t disposals = 0;
    if (flags & dfClearEachPass)
        disposals |= 1 << static_cast<int>(TGIFDisposal::RestoreBackground);
    for (int i = 0; i < image->FrameCount(); ++i) {
        if (const TGIFGraphicControlExtension* control = image->Frame(i)->ControlExt)
            disposals |= 1 << static_cast<int>(control->DisposalMethod());
    }
    const bool restoresBackground = disposals & (1 << static_cast<int>(TGIFDisposal::RestoreBackground));
    const bool restoresPrevious = disposals & (1 << static_cast<int>(TGIFDisposal::RestorePrevious));
    if (restoresBackground && (flags & dfMasked)) {
        BackdropSnapshot = MakeBuffer(rect);
        BackdropSnapshot->Canvas().CopyRect(BufferRect(*BackdropSnapshot), *canvas, rect);
    }
    if (restoresBackground || restoresPrevious) {
        RestoreBuffer = MakeBuffer(rect);
        RestoreBuffer->Canvas().SetBrushColor(BackdropRGB);
        RestoreBuffer->Canvas().CopyRect(BufferRect(*RestoreBuffer), *canvas, rect);
        ComposeBuffer = MakeBuffer(rect);
        ComposeBuffer->Canvas().SetBrushColor(BackdropRGB);
    }

    OwnerSlot = slot;
    if (slot)
        *slot = this;
}

TGIFPainter::~TGIFPainter()
{
    // A background painter was released on the main thread before its thread frees it; a
    // foreground one is released here, on the thread that drew.
    if (!IsBackground())
        ReleasePainter();
}

void TGIFPainter::Launch()
{
    if (IsBackground())
        Start();
}

void TGIFPainter::StopPainting()
{
    Terminate();
    if (!IsBackground())
        return;
    if (WakeEvent)
        WakeEvent->SetEvent();
    SetPriority(TThreadPriority::Normal);
    // A painter that was never launched runs its thread procedure now, which skips the play and
    // releases it.
    if (Suspended())
        Start();
}

void TGIFPainter::RunInPaintContext(const TThreadMethod& step)
{
    if (Terminated())
        return;
    if (!IsBackground()) {
        step();
        return;
    }
    // The step waits in the main thread's queue; a painter stopped meanwhile (its image replaced,
    // its composite dropped or resized) must not touch a target that may be gone by then.
    Synchronize([this, &step] {
        if (!Terminated())
            step();
    });
}

void TGIFPainter::RaiseHandler(const TGIFPainterEvent& handler)
{
    if (!handler)
        return;
    PendingHandler = handler;
    TResetHandler reset { PendingHandler };
    RunInPaintContext([this] {
        if (PendingHandler)
            PendingHandler(*this);
    });
}

TGIFSubImage* TGIFPainter::CurrentFrame() const
{
    return SourceImage->Frame(FrameIndex);
}

void TGIFPainter::PaintFramePlain()
{
    CurrentFrame()->DrawFrame(*TargetCanvas, TargetRect, PaintFlags & dfMasked, PaintFlags & dfTiled);
    FirstFramePainted = true;
}

void TGIFPainter::PaintFrameBuffered()
{
    // A target whose DC is gone (or was never a plain window DC) is not painted any more.
    if ((PaintFlags & dfCheckTargetDC) && GetObjectType(TargetDC) != OBJ_DC) {
        Terminate();
        return;
    }
    const bool clearFirst = (PaintFlags & dfClearEachPass) && FrameIndex == 0;

    // The reserved methods 4 to 7 are treated as 1 (do not dispose), both for this frame and as
    // the method of the frame before.
    auto effective = [](TGIFDisposal method) {
        return method > TGIFDisposal::RestorePrevious ? TGIFDisposal::DoNotDispose : method;
    };
    const TGIFDisposal disposal = effective(CurDisposal);
    const TGIFDisposal previous = effective(PrevDisposal);

    TCanvas* surface = &RestoreBuffer->Canvas();
    TRect surfaceRect = BufferRect(*RestoreBuffer);
    bool copyToTarget = true;
    bool compose = false;
    if (disposal == TGIFDisposal::RestorePrevious) {
        if (previous <= TGIFDisposal::DoNotDispose) {
            // Drawn on the target only: RestoreBuffer keeps the picture without this frame, and the
            // next frame's copy takes it away again.
            surface = TargetCanvas;
            surfaceRect = TargetRect;
            copyToTarget = false;
        } else {
            surface = &ComposeBuffer->Canvas();
            surfaceRect = BufferRect(*ComposeBuffer);
            compose = true;
        }
    }

    TGIFSubImage* frame = CurrentFrame();
    HPALETTE palette = frame->FramePalette();
    {
        TSelectPalette selected(
            surface->Handle(), palette ? palette : static_cast<HPALETTE>(GetStockObject(DEFAULT_PALETTE)), false);
        if (clearFirst)
            RestoreBackdrop();
        if (compose)
            ComposeBuffer->Canvas().CopyRect(surfaceRect, RestoreBuffer->Canvas(), BufferRect(*RestoreBuffer));
        frame->DrawFrame(*surface, surfaceRect, PaintFlags & dfMasked, PaintFlags & dfTiled);
        if (copyToTarget) {
            TargetCanvas->SetCopyMode(SRCCOPY);
            TargetCanvas->CopyRect(TargetRect, *surface, surfaceRect);
        }
    }
    if (disposal == TGIFDisposal::RestoreBackground)
        RestoreBackdrop();
    FirstFramePainted = true;
}

void TGIFPainter::RestoreBackdrop()
{
    TGIFSubImage* frame = CurrentFrame();
    TCanvas& buffer = RestoreBuffer->Canvas();
    const TRect bounds { 0, 0, TargetRect.Width(), TargetRect.Height() };
    const int32_t width = frame->FrameWidth();
    const int32_t height = frame->FrameHeight();
    const int32_t screenWidth = SourceImage->GetWidth();
    const int32_t screenHeight = SourceImage->GetHeight();
    auto forEachTile = [&](auto visit) {
        ForEachTile(
            frame->FrameLeft(), frame->FrameTop(), screenWidth, screenHeight, bounds, [&](int32_t x, int32_t y) {
                visit(TRect { x, y, x + width, y + height });
            });
    };
    const bool masked = (PaintFlags & dfMasked) && BackdropSnapshot;
    const bool tiled = (PaintFlags & dfTiled) != 0;

    if (masked && tiled) {
        forEachTile([&](const TRect& tile) { buffer.CopyRect(tile, BackdropSnapshot->Canvas(), tile); });
    } else if (masked) {
        const TRect area = frame->MapFrameRect(bounds);
        buffer.CopyRect(area, BackdropSnapshot->Canvas(), area);
    } else if (tiled && width != screenWidth && height != screenHeight) {
        // Without a colour of its own the image's backdrop is the one worked out at creation.
        const TColor color = SourceImage->BackdropColor;
        buffer.SetBrushColor(color != clNone ? color : BackdropRGB);
        forEachTile([&](const TRect& tile) { buffer.FillRect(tile); });
    } else {
        buffer.FillRect(frame->MapFrameRect(bounds));
    }
}

void TGIFPainter::ReleasePainter()
{
    if (m_released)
        return;
    m_released = true;
    if (TGIFImage* image = SourceImage) {
        {
            TLockedList painters(image->PainterList);
            if (OwnerSlot && *OwnerSlot == this)
                *OwnerSlot = nullptr;
        }
        image->PainterList.Remove(this);
        SourceImage = nullptr;
    }
    RestoreBuffer.reset();
    ComposeBuffer.reset();
    BackdropSnapshot.reset();
    WakeEvent.reset();
}

void TGIFPainter::SleepPumpingMessages(int32_t delay)
{
    // In slices of at most 100 ms, emptying the caller's message queue after each, so that the
    // caller's windows stay responsive during a play inside Draw.
    uint32_t start = timeGetTime();
    while (delay > 0 && !Terminated()) {
        Sleep(delay >= 100 ? 100 : static_cast<DWORD>(delay));
        const uint32_t now = timeGetTime();
        delay -= static_cast<int32_t>(now - start);
        start = now;
        MSG message;
        while (!Terminated() && PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (message.message == WM_QUIT) {
                // The caller's own loop must still see it.
                PostQuitMessage(static_cast<int>(message.wParam));
                Terminate();
            } else {
                TranslateMessage(&message);
                DispatchMessageA(&message);
            }
        }
    }
}

void TGIFPainter::WaitBeforeFrame(int32_t& delay, uint32_t& delayStart, int32_t& lastWait)
{
    if (delay <= 0) {
        Sleep(0);
        return;
    }
    // Decoding the next frame falls inside its delay.
    CurrentFrame()->AcquireBitmap();
    const uint32_t now = timeGetTime();
    const GIFDelay::TFrameWait wait
        = GIFDelay::PlanFrameWait(delay, now - delayStart, lastWait, SpeedPercent, !IsBackground());
    delay = wait.Delay;
    lastWait = wait.LastWait;
    delayStart = now;

    if (!IsBackground()) {
        SleepPumpingMessages(delay <= 0 ? 1 : delay);
        return;
    }
    if (SpeedPercent < 0 || (delay <= 0 && SpeedPercent != 0))
        return;
    bool woken = false;
    if (WakeEvent) {
        woken = WakeEvent->WaitFor(delay);
    } else {
        // Only a play that was not expected to wait has no event: wait in short slices instead.
        uint32_t begin = timeGetTime();
        while (!Terminated() && (delay < 0 || static_cast<int32_t>(timeGetTime() - begin) < delay))
            Sleep(10);
        woken = Terminated();
    }
    if (woken) {
        lastWait = 0;
        delayStart = timeGetTime();
    }
}

void TGIFPainter::Execute()
{
    try {
        if (PaintFlags & dfCheckTargetDC)
            TargetDC = TargetCanvas->Handle();
        FrameIndex = 0;
        RaiseHandler(OnPlayStart);
        FirstFramePainted = false;

        const bool background = IsBackground();
        const bool forever = (PaintFlags & dfRepeatForever) != 0;
        int32_t repeatsLeft = 1;
        int32_t loopStart = FrameIndex;
        bool loopSeen = false;
        int32_t delay = background ? 0 : 1;
        PrevDisposal = TGIFDisposal::DoNotDispose;
        uint32_t delayStart = timeGetTime();
        int32_t lastWait = 0;

        while ((repeatsLeft != 0 || forever) && !Terminated()) {
            FrameIndex = loopStart;
            if (FirstFramePainted)
                RaiseHandler(OnPassRestart);

            // A handler may have moved FrameIndex anywhere; an index outside the frames ends the pass.
            while (FrameIndex >= 0 && FrameIndex < SourceImage->FrameCount() && !Terminated()) {
                TGIFSubImage* frame = CurrentFrame();
                if (frame->IsEmptyFrame())
                    break;
                WaitBeforeFrame(delay, delayStart, lastWait);
                if (Terminated())
                    break;
                RaiseHandler(OnFrameShow);
                if (Terminated())
                    break;

                CurDisposal = TGIFDisposal::DoNotDispose;
                for (int i = 0; i < frame->ExtensionItems.ItemCount(); ++i) {
                    TGIFItem* item = frame->ExtensionItems.ItemAt(i);
                    if (auto* loop = dynamic_cast<TGIFAppExtNSLoop*>(item)) {
                        if (loopSeen)
                            continue;
                        loopSeen = true;
                        repeatsLeft = loop->LoopCount;
                        if ((repeatsLeft == 0 || forever) && background)
                            repeatsLeft = -1;
                        loopStart = FrameIndex;
                    } else if (auto* control = dynamic_cast<TGIFGraphicControlExtension*>(item)) {
                        CurDisposal = control->DisposalMethod();
                    }
                }

                if (RestoreBuffer)
                    RunInPaintContext([this] { PaintFrameBuffered(); });
                else
                    RunInPaintContext([this] { PaintFramePlain(); });
                PrevDisposal = CurDisposal;
                if (Terminated())
                    break;

                std::optional<int32_t> stated;
                if (frame->ControlExt)
                    stated = frame->ControlExt->FrameDelay();
                delay = GIFDelay::NextFrameDelay(stated, !background);

                const int32_t shown = FrameIndex;
                RaiseHandler(OnFrameShown);
                if (Terminated())
                    break;
                if (FrameIndex == shown)
                    ++FrameIndex;
                if (!(PaintFlags & dfPlayFrames))
                    break;
            }

            if (repeatsLeft > 0)
                --repeatsLeft;
            if (!((PaintFlags & dfPlayFrames) && (PaintFlags & dfRepeat)))
                break;
        }
        FrameIndex = -1;
        RaiseHandler(OnPlayEnd);
    } catch (...) {
        // Ends the play; OnPlayEnd is not delivered. A foreground painter's error goes to the
        // caller of Draw; a background painter's ends with its thread.
        Terminate();
        KeptError = std::current_exception();
    }
}

TGIFPainter* TGIFImage::StartPainter(TGIFPainter** slot, TCanvas* canvas, uint16_t flags, const TRect& rect)
{
    if (GetEmpty() || rect.Left >= rect.Right || rect.Top >= rect.Bottom) {
        if (slot)
            *slot = nullptr;
        return nullptr;
    }
    // From here the painter owns itself: a background painter frees itself when its thread
    // ends, and a foreground one is owned below for the length of its play.
    auto* painter = new TGIFPainter(this, canvas, rect, flags, slot);
    std::unique_ptr<TGIFPainter> foreground(flags & dfBackgroundThread ? nullptr : painter);
    PainterList.Add(painter);
    painter->OnPlayStart = OnPlayStart;
    painter->OnFrameShow = OnFrameShow;
    painter->OnFrameShown = OnFrameShown;
    painter->OnPassRestart = OnPassRestart;
    painter->OnPlayEnd = OnPlayEnd;
    if (!foreground) {
        painter->SetPriority(static_cast<TThreadPriority>(PainterPriority <= 6 ? PainterPriority : 3));
        return painter;
    }

    painter->Execute();
    std::exception_ptr error = painter->KeptError;
    foreground.reset(); // releases it: out of PainterList, slot cleared
    if (slot)
        *slot = nullptr;
    if (error)
        std::rethrow_exception(error);
    return nullptr;
}

void TGIFImage::HaltActivePainter()
{
    for (;;) {
        {
            TLockedList painters(PainterList);
            if (!ActivePainter)
                break;
            ActivePainter->StopPainting();
            // A foreground painter ends by itself inside the Draw that runs it.
            if (!ActivePainter->IsBackground())
                break;
        }
        // The painter's release, which clears ActivePainter, comes through the main-thread queue.
        if (IsMainThread()) {
            while (CheckSynchronize(0)) { }
        }
        Sleep(0);
    }
    DropCompositeBitmap();
}

void TGIFImage::HaltAllPainters()
{
    struct TDropComposite {
        TGIFImage* Image;
        ~TDropComposite() { Image->DropCompositeBitmap(); }
    } drop { this };
    for (;;) {
        int waitingFor = 0;
        {
            TLockedList painters(PainterList);
            for (auto it = painters->rbegin(); it != painters->rend(); ++it) {
                if ((*it)->IsBackground())
                    ++waitingFor;
                (*it)->StopPainting();
            }
        }
        if (waitingFor == 0)
            break;
        if (IsMainThread()) {
            while (CheckSynchronize(0)) { }
        }
        Sleep(0);
    }
}

void TGIFImage::StopActivePainter()
{
    TLockedList painters(PainterList);
    if (ActivePainter)
        ActivePainter->StopPainting();
}

void TGIFImage::DetachPainters()
{
    TLockedList painters(PainterList);
    for (TGIFPainter* painter : *painters)
        painter->SourceImage = nullptr;
}
