#pragma once
// The graphic TGIFImage: the picture container's GIF class, holding the header and the frames,
// the draw settings, the memory budget and the image-wide caches. The painters that play an
// animated image (gif/GIFPainter.h) are its friends: the painter-side state is theirs.
#include "gif/GIFFrame.h"
#include "platform/Graphic.h"
#include "platform/MemoryBudget.h"
#include "platform/Thread.h"
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

class TCanvas;
class TGIFPainter; // the animation painter, built on top of this reader

// The paint events of a play; the sender is the painter, whose FrameIndex a handler may read (and
// OnFrameShown may set, to go on from another frame).
using TGIFPainterEvent = std::function<void(TGIFPainter& sender)>;

// Draw options of an image (bits 0 to 10 of DrawFlags).
enum TGIFDrawOption : uint16_t {
    dfBackgroundThread = 0x0001,
    dfMasked = 0x0002,
    dfPlayFrames = 0x0004,
    dfRepeat = 0x0008,
    dfRepeatForever = 0x0010,
    dfCheckTargetDC = 0x0020,
    dfPaintInPlace = 0x0040,
    dfClearEachPass = 0x0080,
    dfTiled = 0x0100,
    dfDither = 0x0200,
    dfDitherOnLowColor = 0x0400,
};
constexpr uint16_t DefaultDrawFlags
    = dfBackgroundThread | dfMasked | dfPlayFrames | dfRepeat | dfDither | dfDitherOnLowColor; // 0x060F

// Set at module start-up when the screen has 8 bits per pixel or fewer.
extern bool LowColorDisplay;

// Module start-up: registers "GIF" with the picture container and the "GIF Image" clipboard
// format, and decides LowColorDisplay. Shut-down frees the extension registries and unregisters.
void GIFModuleInitialize();
void GIFModuleFinalize();
// The "GIF Image" clipboard format registered at start-up (0 before, and natively).
uint32_t GIFClipboardFormat();

// ---- the graphic ----
class TGIFImage : public TGraphic {
public:
    TGIFImage();
    ~TGIFImage() override;

    void Draw(TCanvas& canvas, const TRect& rect) override;
    bool GetEmpty() const override { return Frames.ItemCount() == 0; }
    int32_t GetHeight() const override { return ScreenHeader.ScreenDescriptor.ScreenHeight; }
    int32_t GetWidth() const override { return ScreenHeader.ScreenDescriptor.ScreenWidth; }
    void SetHeight(int32_t value) override;
    void SetWidth(int32_t value) override;
    HPALETTE GetPalette() const override;
    void SetPalette(HPALETTE palette) override;
    void LoadFromStream(TStream& stream) override;
    // Writing GIF files is not part of the reader.
    void SaveToStream(TStream& stream) override;
    // Passes a warning to WarningHandler when one is attached.
    virtual void IssueWarning(TGIFPersistent& sender, int severity, const std::string& message);

    void ResetImage();
    // Assigning another image: nothing from itself, ResetImage() from none; otherwise a deep copy
    // of the header, the draw settings and every frame with its extensions ("Copying...").
    void Assign(const TGIFImage* source);
    TGIFGlobalColorMap& GlobalColors() { return ScreenHeader.GlobalColors; }
    TColor BackgroundColorValue() { return ScreenHeader.BackgroundColorValue(); }
    TBitmap* AcquireCompositeBitmap();
    TBitmap* PrepareCompositeBitmap();
    void DropCompositeBitmap();
    bool WantsDither() const;
    TGIFSubImage* Frame(int index) const { return Frames.Frame(index); }
    int FrameCount() const { return Frames.ItemCount(); }

    // Progress through the graphic's notification; the reader's own stages use these.
    void ReportProgress(TProgressStage stage, int percent, bool redrawNow, const std::string& message)
    {
        Progress(stage, static_cast<uint8_t>(percent), redrawNow, TRect {}, message);
    }

    // Painters (the animation side): halt every painter of this image, or the one its own Draw
    // started, waiting for a background one to end.
    void HaltAllPainters();
    void HaltActivePainter();
    // Starts a painter for the given target (Windows): a background painter is returned created
    // suspended, a foreground one plays here to its end and null is returned.
    TGIFPainter* StartPainter(TGIFPainter** slot, TCanvas* canvas, uint16_t flags, const TRect& rect);
    // The draw-settings part of assigning another image: DrawFlags, PainterPriority,
    // BackdropColor, PinnedFrame and the five paint events; SpeedPercent keeps its own value.
    void AssignDrawSettings(const TGIFImage& source);
    // Shows the composite in rect, stretched or (dfTiled) tiled at the image's size.
    void PlaceComposite(TCanvas& canvas, const TRect& rect, TBitmap* bitmap);

    // The painter-side state, read-only: whether a Draw of this image runs, the painter its own
    // Draw started (none when no play runs), and how many painters it has.
    bool IsDrawing() const { return DrawBusy; }
    TGIFPainter* CurrentPainter() const { return ActivePainter; }
    size_t PainterCount() { return TLockedList(PainterList)->size(); }

    // Draw settings.
    uint16_t DrawFlags = DefaultDrawFlags;
    uint8_t PainterPriority = 3;
    int32_t SpeedPercent = 100;
    int32_t PinnedFrame = -1;
    TColor BackdropColor = clNone;
    TGIFPainterEvent OnPlayStart, OnFrameShow, OnFrameShown, OnPassRestart, OnPlayEnd;

    TGIFWarningHandler WarningHandler;
    // The memory this picture may take: its frames, indices, texts and decoding work buffers are
    // charged before they are allocated. ResetImage empties it; Limit stays.
    TMemoryBudget Budget;
    // Raises GIFException with the budget's text when bytes no longer fit.
    void ChargeMemory(uint64_t bytes);
    void ReleaseMemory(uint64_t bytes) { Budget.Release(bytes); }
    // Set when a frame bitmap build changed the palette in use (the graphic's palette-modified flag).
    bool PaletteModified = false;

    // Serialises the building and dropping of this image's caches and every frame's caches
    // (bitmap, mask, palettes, composite): a painter thread and the main thread may both build
    // them. Recursive, since building a frame's palette may consult the image palette.
    mutable TRecursiveLock CacheLock;

    TGIFImageList Frames;
    TGIFHeader ScreenHeader;
    mutable TGIFPaletteHandle GlobalPaletteHandle;
    TGIFBitmapPtr CompositeBitmap;
    mutable bool PaletteGuard = false;

private:
    // The painters keep this state up to date: a painter lists and unlists itself, and clears
    // ActivePainter through its slot when it is released. Nothing outside the image and its
    // painters may change it, or a painter could be lost or halted twice.
    friend class TGIFPainter;

    // Asks the active painter to stop without waiting (the composite it plays into is going).
    void StopActivePainter();
    // Cuts the painters still listed (foreground ones) off this image, which is being destroyed.
    void DetachPainters();

    // Set while Draw runs; a nested Draw of the same image does nothing.
    bool DrawBusy = false;
    // Every painter of this image; the lock is re-entrant, and it is the only lock a painter's
    // release takes.
    TThreadList<TGIFPainter*> PainterList;
    TGIFPainter* ActivePainter = nullptr;
};

// Holds the image's cache lock for the scope (nothing for a frame without an image).
inline std::unique_lock<TRecursiveLock> LockCaches(const TGIFImage* image)
{
    return image ? std::unique_lock(image->CacheLock) : std::unique_lock<TRecursiveLock>();
}
