#pragma once
// The animation painter: plays the frames of one TGIFImage onto one rectangle of one canvas, with
// the frames' delays and disposal methods and the image's loop count. Windows only.
//
// A background painter (dfBackgroundThread) runs its play loop on a thread of its own and hands
// every paint step and every event handler to the main thread through Synchronize; it frees
// itself when the play has ended, after ReleasePainter has run on the main thread. A foreground
// painter runs its play loop inside the caller's Draw and is destroyed by StartPainter.
#include "gif/GIFImage.h"
#include "platform/Bitmap.h"
#include "platform/Thread.h"
#include <atomic>
#include <memory>

class TGIFPainter : public TThread {
public:
    TGIFPainter(TGIFImage* image, TCanvas* canvas, const TRect& rect, uint16_t flags, TGIFPainter** slot);
    ~TGIFPainter() override;

    bool IsBackground() const { return (PaintFlags & dfBackgroundThread) != 0; }
    // Resumes a background painter's thread; nothing for a foreground painter.
    void Launch();
    // Asks the play to end from any state; does not wait.
    void StopPainting();
    // The play loop. Background painters run it on their own thread; StartPainter calls it for a
    // foreground painter. An exception that ends the play is kept in KeptError.
    void Execute() override;

    TGIFImage* SourceImage = nullptr;
    TCanvas* TargetCanvas = nullptr;
    TRect TargetRect;
    uint16_t PaintFlags = 0;
    int32_t SpeedPercent = 100;
    int32_t FrameIndex = -1;
    TGIFDisposal CurDisposal = TGIFDisposal::Unspecified;
    TGIFDisposal PrevDisposal = TGIFDisposal::Unspecified;
    std::unique_ptr<TBitmap> RestoreBuffer;
    std::unique_ptr<TBitmap> ComposeBuffer;
    std::unique_ptr<TBitmap> BackdropSnapshot;
    HDC TargetDC = nullptr;
    // Read by Draw's first-frame wait on the main thread while the painter thread plays.
    std::atomic<bool> FirstFramePainted { false };
    TGIFPainter** OwnerSlot = nullptr;
    std::unique_ptr<TWakeEvent> WakeEvent;
    std::exception_ptr KeptError;
    TGIFPainterEvent PendingHandler;
    TGIFPainterEvent OnPlayStart, OnFrameShow, OnFrameShown, OnPassRestart, OnPlayEnd;
    // The colour the buffers are cleared with, worked out once at creation.
    COLORREF BackdropRGB = 0;

    // Runs a step on the main thread (background) or at once (foreground); nothing once terminated.
    void RunInPaintContext(const TThreadMethod& step);
    void RaiseHandler(const TGIFPainterEvent& handler);
    void PaintFramePlain();
    void PaintFrameBuffered();
    void RestoreBackdrop();
    // The termination handler: takes the painter out of its image and frees the buffers. Runs once.
    void ReleasePainter();

private:
    void WaitBeforeFrame(int32_t& delay, uint32_t& delayStart, int32_t& lastWait);
    void SleepPumpingMessages(int32_t delay);
    TGIFSubImage* CurrentFrame() const;
    bool m_released = false;
};
