// The animation painter, observed through its paint events and FrameIndex. Background plays run
// with a negative speed (no waits) and foreground plays at a high speed, so that nothing here
// depends on timing; the one bound on time is far from the delay it checks.
#include "gif/GIFPainter.h"
#include "platform/Thread.h"
#include "tests/gif/GifDrawSupport.h"
#include "tests/gif/ProcessCounters.h"
#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

class GifPainter : public ::testing::Test {
protected:
    void SetUp() override { SetMainThreadId(CurrentThreadId()); }
    void TearDown() override
    {
        // A released painter's thread still has to return from its last queued call.
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (TThread::LiveThreadCount() > 0 && Clock::now() < deadline)
            CheckSynchronize(10);
        EXPECT_EQ(TThread::LiveThreadCount(), 0);
    }
};

struct TPlayLog {
    std::vector<int> Shown;
    int Starts = 0, Restarts = 0, Ends = 0;
    // An endless play is stopped from inside the handler that shows this many frames, so that
    // nothing after it is delivered.
    size_t Limit = 100;
    std::function<void(TGIFPainter&)> WhenShown;

    void Attach(TGIFImage& image)
    {
        image.OnPlayStart = [this](TGIFPainter&) { ++Starts; };
        image.OnFrameShown = [this](TGIFPainter& painter) {
            Shown.push_back(painter.FrameIndex);
            if (WhenShown)
                WhenShown(painter);
            if (Shown.size() >= Limit)
                painter.StopPainting();
        };
        image.OnPassRestart = [this](TGIFPainter&) { ++Restarts; };
        image.OnPlayEnd = [this](TGIFPainter&) { ++Ends; };
    }
};

// Draws, then runs the main-thread queue until the painter is released (the play ended, or was
// stopped after `frames` frames), and halts it.
void Play(TGIFImage& image, TCanvas& canvas, const TRect& rect, TPlayLog& log, size_t frames = 100)
{
    log.Limit = frames;
    image.Draw(canvas, rect);
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (image.ActivePainter) {
        CheckSynchronize(10);
        if (Clock::now() > deadline) {
            ADD_FAILURE() << "the play did not go on";
            break;
        }
    }
    image.HaltActivePainter();
    EXPECT_EQ(image.ActivePainter, nullptr);
    EXPECT_TRUE(TLockedList(image.PainterList)->empty());
}

TTestGif Animation(int frames, int width = 4, int height = 1)
{
    TTestGif gif { width, height, TestColors, 2, {} };
    for (int i = 0; i < frames; ++i)
        gif.Frames.push_back(SolidFrame(0, 0, width, height, static_cast<uint8_t>(i % 8)));
    return gif;
}

} // namespace

TEST_F(GifPainter, FrameOrderPassesAndLoops)
{
    struct Case {
        const char* name;
        int frames;
        int loopFrame; // -1: no looping extension
        int loopCount;
        uint16_t setFlags, clearFlags;
        size_t limit;
        std::vector<int> shown;
        int restarts;
        bool ended;
    };
    const Case cases[] = {
        { "no looping extension", 2, -1, 0, 0, 0, 100, { 0, 1 }, 0, true },
        { "count 0 plays without end", 2, 0, 0, 0, 0, 7, { 0, 1, 0, 1, 0, 1, 0 }, 3, false },
        { "count 1", 2, 0, 1, 0, 0, 100, { 0, 1 }, 0, true },
        { "count 3", 2, 0, 3, 0, 0, 100, { 0, 1, 0, 1, 0, 1 }, 2, true },
        { "extension on frame 1", 3, 1, 3, 0, 0, 100, { 0, 1, 2, 1, 2, 1, 2 }, 2, true },
        { "dfRepeat cleared", 2, 0, 3, 0, dfRepeat, 100, { 0, 1 }, 0, true },
        { "dfRepeatForever", 2, -1, 0, dfRepeatForever, 0, 6, { 0, 1, 0, 1, 0, 1 }, 2, false },
        { "dfPlayFrames cleared", 3, 0, 0, 0, dfPlayFrames, 100, { 0 }, 0, true },
    };
    for (const Case& c : cases) {
        TTestGif gif = Animation(c.frames);
        if (c.loopFrame >= 0)
            gif.Frames[c.loopFrame].LoopCount = c.loopCount;
        auto image = LoadGif(gif);
        image->SpeedPercent = -1;
        image->DrawFlags = (image->DrawFlags | c.setFlags) & ~c.clearFlags;
        TPlayLog log;
        log.Attach(*image);
        TTarget target(4, 1);
        if (c.clearFlags & dfPlayFrames) {
            // Without dfPlayFrames Draw never animates; the painter is started directly.
            TGIFPainter* slot = nullptr;
            image->StartPainter(&slot, &target.Canvas(), image->DrawFlags, { 0, 0, 4, 1 });
            ASSERT_NE(slot, nullptr);
            slot->Launch();
            while (slot)
                CheckSynchronize(10);
        } else {
            Play(*image, target.Canvas(), { 0, 0, 4, 1 }, log, c.limit);
        }
        EXPECT_EQ(log.Shown, c.shown) << c.name;
        EXPECT_EQ(log.Starts, 1) << c.name;
        EXPECT_EQ(log.Restarts, c.restarts) << c.name;
        EXPECT_EQ(log.Ends, c.ended ? 1 : 0) << c.name;
    }
}

TEST_F(GifPainter, ForegroundPlaysRunInsideDraw)
{
    // Count 0 is a single pass in the foreground; the composite keeps the last frame and reaches
    // a canvas at its next Draw.
    TTestGif gif = Animation(3);
    gif.Frames[0].LoopCount = 0;
    auto image = LoadGif(gif);
    image->DrawFlags &= ~dfBackgroundThread;
    image->SpeedPercent = 10000;
    TPlayLog log;
    log.Attach(*image);
    TTarget first(4, 1);
    image->Draw(first.Canvas(), { 0, 0, 4, 1 });
    EXPECT_EQ(log.Shown, (std::vector<int> { 0, 1, 2 }));
    EXPECT_EQ(log.Ends, 1);
    EXPECT_EQ(image->ActivePainter, nullptr);
    EXPECT_TRUE(TLockedList(image->PainterList)->empty());
    EXPECT_EQ(first.Pixel(0, 0), Grey);
    TTarget second(4, 1);
    image->Draw(second.Canvas(), { 0, 0, 4, 1 });
    EXPECT_EQ(second.Pixel(0, 0), Blue);
    EXPECT_EQ(TThread::LiveThreadCount(), 0);
}

TEST_F(GifPainter, EmptyFrameEndsThePass)
{
    TTestGif gif = Animation(3);
    gif.Frames[0].LoopCount = 2;
    auto image = LoadGif(gif);
    // A frame without pixels (a reader keeps none for a frame it could not decode).
    image->Frame(1)->ReleaseIndices();
    ASSERT_TRUE(image->Frame(1)->IsEmptyFrame());
    image->SpeedPercent = -1;
    TPlayLog log;
    log.Attach(*image);
    TTarget target(4, 1);
    Play(*image, target.Canvas(), { 0, 0, 4, 1 }, log);
    EXPECT_EQ(log.Shown, (std::vector<int> { 0, 0 }));
    EXPECT_EQ(log.Ends, 1);
}

TEST_F(GifPainter, FrameShownHandlerMayMoveThePlay)
{
    auto image = LoadGif(Animation(4));
    image->SpeedPercent = -1;
    TPlayLog log;
    log.Attach(*image);
    log.WhenShown = [](TGIFPainter& painter) {
        if (painter.FrameIndex == 0)
            painter.FrameIndex = 2;
    };
    TTarget target(4, 1);
    Play(*image, target.Canvas(), { 0, 0, 4, 1 }, log);
    EXPECT_EQ(log.Shown, (std::vector<int> { 0, 2, 3 }));
}

namespace {

// What the target and RestoreBuffer hold after each frame of a buffered play on a 4 x 1 screen.
struct TBufferedSnapshot {
    std::vector<COLORREF> Target, Restore;
};

// scribble: after the first frame, something else paints the target's last pixel white.
std::vector<TBufferedSnapshot> PlayBuffered(TTestGif gif, uint16_t setFlags, uint16_t clearFlags, size_t frames = 100,
    bool scribble = false, TColor backdrop = clNone)
{
    auto image = LoadGif(gif);
    image->SpeedPercent = -1;
    image->BackdropColor = backdrop;
    image->DrawFlags = (image->DrawFlags | setFlags) & ~clearFlags;
    std::vector<TBufferedSnapshot> snapshots;
    TPlayLog log;
    log.Attach(*image);
    log.WhenShown = [&](TGIFPainter& painter) {
        TBufferedSnapshot snapshot;
        for (int x = 0; x < gif.Width; ++x) {
            snapshot.Target.push_back(PixelOf(*painter.TargetCanvas, painter.TargetRect.Left + x, 0));
            snapshot.Restore.push_back(painter.RestoreBuffer ? PixelOf(painter.RestoreBuffer->Canvas(), x, 0) : 0);
        }
        snapshots.push_back(snapshot);
        if (scribble && snapshots.size() == 1)
            SetPixel(painter.TargetCanvas->Handle(), painter.TargetRect.Left + gif.Width - 1, 0, White);
    };
    TTarget target(gif.Width, 1);
    Play(*image, target.Canvas(), { 0, 0, gif.Width, 1 }, log, frames);
    return snapshots;
}

TTestFrame At(int x, int width, uint8_t index, int disposal)
{
    TTestFrame frame = SolidFrame(x, 0, width, 1, index);
    frame.Disposal = disposal;
    return frame;
}

constexpr COLORREF Yellow = RGB(255, 255, 0);
constexpr COLORREF G = Grey;

} // namespace

TEST_F(GifPainter, DisposalMethods)
{
    struct Case {
        const char* name;
        std::vector<TTestFrame> frames;
        uint16_t clearFlags;
        std::vector<TBufferedSnapshot> expected;
        bool scribble = false;
        TColor backdrop = clNone;
    };
    const Case cases[] = {
        // Restored from the target as it was when the painter started.
        { "2 masked", { At(0, 2, 0, 2), At(2, 2, 1, 1) }, 0,
            { { { Red, Red, G, G }, { G, G, G, G } }, { { G, G, Green, Green }, { G, G, Green, Green } } } },
        // Filled with the backdrop: the GIF's background colour (index 2, blue).
        { "2 unmasked", { At(0, 2, 0, 2), At(2, 2, 1, 1) }, dfMasked,
            { { { Red, Red, G, G }, { Blue, Blue, G, G } },
                { { Blue, Blue, Green, Green }, { Blue, Blue, Green, Green } } } },
        // ... or with the image's own backdrop colour when it has one.
        { "2 unmasked, own backdrop", { At(0, 2, 0, 2), At(2, 2, 1, 1) }, dfMasked,
            { { { Red, Red, G, G }, { White, White, G, G } },
                { { White, White, Green, Green }, { White, White, Green, Green } } },
            false, 0x00FFFFFF },
        // Drawn straight on the target; the next frame's copy takes it away.
        { "3 after 1", { At(0, 1, 0, 1), At(1, 1, 1, 3), At(2, 1, 4, 1) }, 0,
            { { { Red, G, G, G }, { Red, G, G, G } }, { { Red, Green, G, G }, { Red, G, G, G } },
                { { Red, G, Yellow, G }, { Red, G, Yellow, G } } } },
        // Straight on the target means over whatever the target holds, not over RestoreBuffer.
        { "3 after 1 over a changed target", { At(0, 1, 0, 1), At(1, 1, 1, 3), At(2, 1, 4, 1) }, 0,
            { { { Red, G, G, G }, { Red, G, G, G } }, { { Red, Green, G, White }, { Red, G, G, G } },
                { { Red, G, Yellow, G }, { Red, G, Yellow, G } } },
            true },
        // The second of two composed on ComposeBuffer; RestoreBuffer keeps neither.
        { "3 after 3", { At(0, 1, 0, 1), At(1, 1, 1, 3), At(2, 1, 4, 3), At(3, 1, 3, 1) }, 0,
            { { { Red, G, G, G }, { Red, G, G, G } }, { { Red, Green, G, G }, { Red, G, G, G } },
                { { Red, G, Yellow, G }, { Red, G, G, G } }, { { Red, G, G, White }, { Red, G, G, White } } } },
        // Reserved methods are kept like method 1.
        { "reserved 5", { At(0, 1, 0, 5), At(1, 1, 1, 3), At(2, 1, 4, 1) }, 0,
            { { { Red, G, G, G }, { Red, G, G, G } }, { { Red, Green, G, G }, { Red, G, G, G } },
                { { Red, G, Yellow, G }, { Red, G, Yellow, G } } } },
    };
    for (const Case& c : cases) {
        TTestGif gif { 4, 1, TestColors, 2, c.frames };
        const std::vector<TBufferedSnapshot> snapshots
            = PlayBuffered(gif, 0, c.clearFlags, 100, c.scribble, c.backdrop);
        ASSERT_EQ(snapshots.size(), c.expected.size()) << c.name;
        for (size_t i = 0; i < snapshots.size(); ++i) {
            EXPECT_EQ(snapshots[i].Target, c.expected[i].Target) << c.name << ", target after frame " << i;
            EXPECT_EQ(snapshots[i].Restore, c.expected[i].Restore) << c.name << ", RestoreBuffer after frame " << i;
        }
    }
}

TEST_F(GifPainter, ClearEachPassRestoresFrameZeroFirst)
{
    // Frame 0 covers the screen with (0, 0) transparent; frame 1 paints (0, 0) green. On the
    // second pass frame 0 shows the backdrop at (0, 0) again only with dfClearEachPass.
    TTestFrame first = At(0, 2, 0, 1);
    first.Pixels[0] = 3;
    first.Transparent = 3;
    first.LoopCount = 0;
    for (bool clear : { true, false }) {
        TTestGif gif { 2, 1, TestColors, 2, { first, At(0, 1, 1, 1) } };
        const auto snapshots = PlayBuffered(gif, clear ? dfClearEachPass : 0, 0, 3);
        ASSERT_EQ(snapshots.size(), 3u);
        EXPECT_EQ(snapshots[0].Target, (std::vector<COLORREF> { G, Red })) << clear;
        EXPECT_EQ(snapshots[1].Target, (std::vector<COLORREF> { Green, Red })) << clear;
        EXPECT_EQ(snapshots[2].Target, (std::vector<COLORREF> { clear ? G : Green, Red })) << clear;
    }
}

TEST_F(GifPainter, CheckTargetDCStopsOnAMemoryDC)
{
    // The composite's canvas is a memory DC, so a buffered play ends at its first frame unpainted.
    auto image = LoadGif({ 4, 1, TestColors, 2, { At(0, 4, 0, 2), At(0, 4, 1, 1) } });
    image->SpeedPercent = -1;
    image->DrawFlags |= dfCheckTargetDC;
    TPlayLog log;
    log.Attach(*image);
    TTarget target(4, 1);
    Play(*image, target.Canvas(), { 0, 0, 4, 1 }, log);
    EXPECT_TRUE(log.Shown.empty());
    EXPECT_EQ(log.Ends, 0);
    EXPECT_EQ(target.Pixel(0, 0), Grey);
}

TEST_F(GifPainter, FirstFrameIsOnTheCanvasWhenDrawReturns)
{
    // Frame 0 over the canvas's own content; a second Draw only places the composite.
    TTestFrame first = At(0, 2, 0, 1);
    first.Pixels[1] = 3;
    first.Transparent = 3;
    auto image = LoadGif({ 4, 1, TestColors, 2, { first, At(0, 4, 1, 1) } });
    image->SpeedPercent = 0; // pauses after the first frame
    TPlayLog log;
    log.Attach(*image);
    TTarget target(4, 1);
    image->Draw(target.Canvas(), { 0, 0, 4, 1 });
    EXPECT_EQ(target.Pixel(0, 0), Red);
    EXPECT_EQ(target.Pixel(1, 0), Grey);
    EXPECT_EQ(target.Pixel(3, 0), Grey);
    TGIFPainter* painter = image->ActivePainter;
    ASSERT_NE(painter, nullptr);

    TTarget other(8, 2, White);
    image->Draw(other.Canvas(), { 0, 0, 8, 2 });
    EXPECT_EQ(other.Pixel(1, 1), Red);
    EXPECT_EQ(other.Pixel(2, 0), Grey);
    EXPECT_EQ(image->ActivePainter, painter);
    EXPECT_EQ(TLockedList(image->PainterList)->size(), 1u);
    EXPECT_EQ(log.Starts, 1);
    image->HaltActivePainter();
    EXPECT_EQ(image->ActivePainter, nullptr);
    EXPECT_EQ(image->CompositeBitmap, nullptr);
}

TEST_F(GifPainter, PaintInPlaceKeepsOrReplacesThePainter)
{
    auto image = LoadGif(Animation(2));
    image->SpeedPercent = 0;
    image->DrawFlags |= dfPaintInPlace;
    TTarget target(8, 1);
    const TRect left { 0, 0, 4, 1 };
    const TRect right { 4, 0, 8, 1 };
    image->Draw(target.Canvas(), left);
    ASSERT_NE(image->ActivePainter, nullptr);
    image->Draw(target.Canvas(), left);
    EXPECT_EQ(TLockedList(image->PainterList)->size(), 1u);
    EXPECT_EQ(image->ActivePainter->TargetRect, left);
    image->Draw(target.Canvas(), right);
    ASSERT_NE(image->ActivePainter, nullptr);
    EXPECT_EQ(image->ActivePainter->TargetRect, right);
    EXPECT_EQ(TLockedList(image->PainterList)->size(), 1u);
    image->HaltActivePainter();
    EXPECT_EQ(image->ActivePainter, nullptr);
    EXPECT_TRUE(TLockedList(image->PainterList)->empty());
}

TEST_F(GifPainter, NestedDrawDoesNothing)
{
    auto image = LoadGif(Animation(2));
    image->SpeedPercent = -1;
    TTarget nested(4, 1);
    bool busySeen = false;
    image->OnFrameShow = [&](TGIFPainter& painter) {
        busySeen = painter.SourceImage->DrawBusy;
        painter.SourceImage->Draw(nested.Canvas(), { 0, 0, 4, 1 });
    };
    TTarget target(4, 1);
    image->Draw(target.Canvas(), { 0, 0, 4, 1 });
    EXPECT_TRUE(busySeen);
    EXPECT_EQ(target.Pixel(0, 0), Red);
    EXPECT_EQ(nested.Pixel(0, 0), Grey);
    image->HaltActivePainter();
}

TEST_F(GifPainter, FailedPlays)
{
    // A foreground play's error reaches the caller of Draw; the painter is released.
    {
        auto image = LoadGif(Animation(2));
        image->DrawFlags &= ~dfBackgroundThread;
        image->SpeedPercent = 10000;
        image->OnFrameShow = [](TGIFPainter&) { throw GIFException("handler failed"); };
        TTarget target(4, 1);
        EXPECT_THROW(image->Draw(target.Canvas(), { 0, 0, 4, 1 }), GIFException);
        EXPECT_EQ(image->ActivePainter, nullptr);
        EXPECT_TRUE(TLockedList(image->PainterList)->empty());
        EXPECT_FALSE(image->DrawBusy);
    }
    // A background play's error ends the play on its thread and goes no further.
    {
        auto image = LoadGif(Animation(2));
        image->SpeedPercent = -1;
        int ends = 0;
        image->OnFrameShow = [](TGIFPainter&) { throw GIFException("handler failed"); };
        image->OnPlayEnd = [&](TGIFPainter&) { ++ends; };
        TTarget target(4, 1);
        EXPECT_NO_THROW(image->Draw(target.Canvas(), { 0, 0, 4, 1 }));
        image->HaltActivePainter();
        EXPECT_EQ(image->ActivePainter, nullptr);
        EXPECT_TRUE(TLockedList(image->PainterList)->empty());
        EXPECT_EQ(ends, 0);
    }
}

TEST_F(GifPainter, StopEndsALongWaitAtOnce)
{
    TTestGif gif = Animation(2);
    gif.Frames[0].Delay = 833; // 833 x 12 ms: ten seconds
    auto image = LoadGif(gif);
    TTarget target(4, 1);
    image->Draw(target.Canvas(), { 0, 0, 4, 1 });
    ASSERT_NE(image->ActivePainter, nullptr);
    const auto start = Clock::now();
    image->HaltActivePainter();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_EQ(image->ActivePainter, nullptr);
    EXPECT_LT(elapsed.count(), 5000);
}

TEST_F(GifPainter, QuitMessageDuringAForegroundPlayIsPendingAgain)
{
    auto image = LoadGif(Animation(2));
    image->DrawFlags &= ~dfBackgroundThread;
    TPlayLog log;
    log.Attach(*image);
    PostQuitMessage(7);
    TTarget target(4, 1);
    image->Draw(target.Canvas(), { 0, 0, 4, 1 });
    EXPECT_TRUE(log.Shown.empty());
    EXPECT_EQ(log.Ends, 0);
    MSG message {};
    ASSERT_TRUE(PeekMessageA(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
    EXPECT_EQ(message.wParam, 7u);
}

TEST_F(GifPainter, ManyImagesLeaveNoThreadsOrHandles)
{
    // As the plugin paints: a fresh image for every paint, freed before the next, each starting
    // a painter whose first frame is on the canvas when Draw returns.
    const std::vector<uint8_t> bytes = EncodeGif(Animation(3, 64, 64));
    auto paint = [&] {
        TGIFImage image;
        TMemoryStream stream(bytes);
        image.LoadFromStream(stream);
        TTarget target(64, 64);
        image.Draw(target.Canvas(), { 0, 0, 64, 64 });
        return target.Pixel(10, 10) == Red;
    };
    auto settle = [] {
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (TThread::LiveThreadCount() > 0 && Clock::now() < deadline)
            Sleep(1);
    };
    for (int i = 0; i < 50; ++i)
        paint();
    settle();
    const int threadsBefore = ThreadsOfThisProcess();
    // Counting GDI objects makes tens of thousands of them, which grows the heap once: first.
    const int gdiBefore = GdiObjectsLeft();
    const int handlesBefore = OpenHandles();
    const size_t memoryBefore = PrivateBytes();
    int frameZero = 0;
    for (int i = 0; i < 1000; ++i)
        frameZero += paint();
    settle();
    // A thread whose procedure has returned takes a moment to leave the system's list.
    int threadsAfter = ThreadsOfThisProcess();
    for (int wait = 0; wait < 1000 && threadsAfter > threadsBefore; ++wait) {
        Sleep(10);
        threadsAfter = ThreadsOfThisProcess();
    }
    const size_t memoryAfter = PrivateBytes();
    const int gdiAfter = GdiObjectsLeft();
    const int handlesAfter = OpenHandles();
    std::printf(
        "1000 paints: threads %d -> %d, private bytes %zu -> %zu, GDI objects left %d -> %d, handles %d -> %d\n",
        threadsBefore, threadsAfter, memoryBefore, memoryAfter, gdiBefore, gdiAfter, handlesBefore, handlesAfter);
    EXPECT_EQ(frameZero, 1000);
    EXPECT_EQ(TThread::LiveThreadCount(), 0);
    EXPECT_LE(threadsAfter, threadsBefore);
    // A painter object left behind by each paint already adds about 500 KB.
    EXPECT_LT(memoryAfter, memoryBefore + 256 * 1024);
    // The screen DC cache may grow by the painters that held a DC at the same time, never more.
    EXPECT_GE(gdiAfter, gdiBefore - 8);
    EXPECT_LE(handlesAfter, handlesBefore);
}

TEST_F(GifPainter, PainterStoppedBeforeItsLaunchIsReleased)
{
    // Its thread runs only to skip the play and release it.
    TPlayLog log;
    {
        auto image = LoadGif(Animation(2));
        log.Attach(*image);
        TTarget target(4, 1);
        TGIFPainter* slot = nullptr;
        image->StartPainter(&slot, &target.Canvas(), image->DrawFlags, { 0, 0, 4, 1 });
        ASSERT_NE(slot, nullptr);
        EXPECT_TRUE(slot->Suspended());
        EXPECT_EQ(image->ActivePainter, nullptr); // not the image's own: only HaltAllPainters finds it
        EXPECT_EQ(TLockedList(image->PainterList)->size(), 1u);
        image->HaltAllPainters();
        EXPECT_EQ(slot, nullptr);
        EXPECT_TRUE(TLockedList(image->PainterList)->empty());
    }
    EXPECT_EQ(log.Starts, 0);
    EXPECT_TRUE(log.Shown.empty());
}

TEST_F(GifPainter, AStepWaitingWhenTheCompositeIsDroppedNeverRuns)
{
    // The painter waits in the main thread's queue to show frame 1 when the picture's size
    // changes, which stops it and drops the composite it paints on: the waiting step is skipped.
    auto image = LoadGif(Animation(2));
    image->SpeedPercent = -1;
    int shows = 0;
    image->OnFrameShow = [&](TGIFPainter&) { ++shows; };
    TTarget target(4, 1);
    image->Draw(target.Canvas(), { 0, 0, 4, 1 });
    ASSERT_NE(image->ActivePainter, nullptr);
    EXPECT_EQ(shows, 1);
    Sleep(200); // long enough for the painter to queue frame 1's step and wait for it
    image->SetWidth(image->GetWidth() + 1);
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (TThread::LiveThreadCount() > 0 && Clock::now() < deadline)
        CheckSynchronize(10);
    EXPECT_EQ(shows, 1);
}

TEST_F(GifPainter, ADrawOnAnotherThreadShowsTheStillFrameAndStartsNoPainter)
{
    // Nothing would serve a background painter's paint steps for that thread.
    auto image = LoadGif(Animation(3));
    TTarget target(4, 1);
    std::thread other([&] { image->Draw(target.Canvas(), { 0, 0, 4, 1 }); });
    other.join();
    EXPECT_EQ(target.Pixel(0, 0), Red);
    EXPECT_EQ(image->ActivePainter, nullptr);
    EXPECT_EQ(TThread::LiveThreadCount(), 0);
}
