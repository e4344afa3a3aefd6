#pragma once
// The GIF reader: the graphic class TGIFImage and its object model (header, frames, extensions,
// colour tables), the block stream, the LZW decoder and the frame bitmaps with their masks and
// palettes. Loading and decoding are GDI-free and build everywhere; bitmaps, masks, palettes and
// drawing exist only on Windows (GIFFrameBitmap_win32.cpp, GIFDraw_win32.cpp).
#include "platform/Exceptions.h"
#include "platform/Graphic.h"
#include "platform/MemoryBudget.h"
#include "platform/PictureBytes.h"
#include "platform/Stream.h"
#include "platform/Thread.h"
#include "platform/WinTypes.h"
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

class TBitmap;
class TCanvas;
class TGIFImage;
class TGIFSubImage;
class TGIFExtension;
class TGIFPainter; // the animation painter, built on top of this reader

// The paint events of a play; the sender is the painter, whose FrameIndex a handler may read (and
// OnFrameShown may set, to go on from another frame).
using TGIFPainterEvent = std::function<void(TGIFPainter& sender)>;

// The module's exception class: every GIF error is raised as one of these.
class GIFException : public EInvalidGraphic {
    using EInvalidGraphic::EInvalidGraphic;
};

// Common base of everything that can send a warning (items, lists, colour maps).
class TGIFPersistent {
public:
    virtual ~TGIFPersistent() = default;
};

// Warnings: sender, severity (always 1 from the reader) and the message text. The plugin attaches
// no handler; tests do.
using TGIFWarningHandler = std::function<void(TGIFPersistent& sender, int severity, const std::string& message)>;

// Owners for the GDI objects a frame or image caches. The deleters live with the GDI code.
struct TGIFGdiDeleter {
    void operator()(void* object) const;
};
struct TGIFBitmapDeleter {
    void operator()(TBitmap* bitmap) const;
};
using TGIFMaskHandle = std::unique_ptr<std::remove_pointer_t<HBITMAP>, TGIFGdiDeleter>;
using TGIFPaletteHandle = std::unique_ptr<std::remove_pointer_t<HPALETTE>, TGIFGdiDeleter>;
using TGIFBitmapPtr = std::unique_ptr<TBitmap, TGIFBitmapDeleter>;

// Frame indices and decoding work buffers (uninitialised). Blocks of 64 KiB and more are kept
// when freed, up to 16 MiB in all, and reused by the next frames: fresh memory faults in page by
// page, which under Wine costs more than decoding into it.
struct TGIFPixelBufferDeleter {
    void operator()(uint8_t* block) const;
};
using TGIFPixelBuffer = std::unique_ptr<uint8_t[], TGIFPixelBufferDeleter>;
TGIFPixelBuffer NewPixelBuffer(size_t size);
// Gives the kept blocks back to the heap (module shut-down); the bytes kept at the moment.
void FreeKeptPixelBuffers();
size_t KeptPixelBufferBytes();

// What a frame and an extension cost besides their pixels and texts, charged against the
// picture's memory budget as they are read.
inline constexpr uint64_t FrameOverheadBytes = 1024;
inline constexpr uint64_t ExtensionOverheadBytes = 256;
inline constexpr uint64_t SubBlockOverheadBytes = 64; // a text line or a kept data sub-block, and its list slot
// What turning a frame into its bitmap takes while it is built, charged then: the 8-bit DIB with
// its headers and colour table, twice (the DIB and the file handed to the bitmap), and once more
// for the cube pixels of a dithered build.
inline constexpr uint64_t FrameBitmapWorkBytes(int32_t width, int32_t height, bool dither)
{
    const uint64_t bitmap
        = static_cast<uint64_t>(((int64_t { width } * 8 + 31) / 32) * 4) * static_cast<uint64_t>(height) + 14 + 40
        + 256 * 4;
    return (dither ? 3 : 2) * bitmap;
}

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

// ---- module routines ----
[[noreturn]] void RaiseGIFError(const std::string& message);
// Reads count bytes or raises "Premature end of data".
void ReadExact(TStream& stream, void* buffer, int32_t count);
// One byte, or 0 when the stream has none left.
uint8_t ReadOneByte(TStream& stream);
// 0 for no colours, else the smallest b >= 1 with 2^b >= n.
int BitsForColors(int n);
// Bytes of a row of width pixels at bpp bits, padded to align bits.
constexpr int32_t RowBytes(int32_t width, int bpp, int align)
{
    return ((width * bpp + align - 1) / align * align) / 8;
}

#ifdef _WIN32
// Raises the platform's EOutOfResources with the system's message for the calling thread's last
// error, or "Out of system resources" when there is none or it has no text.
[[noreturn]] void RaiseLastGDIError();
// Gives value when it is not 0; otherwise raises as above. Wraps GDI calls.
template <typename T> T CheckGDIResult(T value)
{
    if (!value)
        RaiseLastGDIError();
    return value;
}
// Copies the source rectangle into the destination one (stretching when the sizes differ), leaving
// the destination untouched where the mask (selected into maskDC) has a set bit.
void MaskedStretchBlt(HDC dstDC, int32_t dstX, int32_t dstY, int32_t dstW, int32_t dstH, HDC srcDC, int32_t srcX,
    int32_t srcY, int32_t srcW, int32_t srcH, HDC maskDC, int32_t maskX, int32_t maskY);
// A new GDI palette of the 6 x 6 x 6 colour cube (216 entries, red 51 * r and so on).
HPALETTE CubePalette();

// Turns raw rows into a platform bitmap: the pixel rows are assembled in global memory behind a
// BITMAPINFOHEADER (and, at 8 bits, a 256-entry colour table from the palette), and Commit hands
// the bitmap one complete BMP file.
class TDIBWriter {
public:
    TDIBWriter(TBitmap& bitmap, int bitsPerPixel, int32_t width, int32_t height, HPALETTE palette);
    ~TDIBWriter();
    TDIBWriter(const TDIBWriter&) = delete;
    TDIBWriter& operator=(const TDIBWriter&) = delete;

    // The start of a row (row 0 at the top); allocates the DIB on first use.
    uint8_t* RowPointer(int32_t row);
    // Writes the BMP file (file header, info header and colours, pixels).
    void WriteBMP(TStream& stream) const;
    // Loads the target bitmap from the BMP file; nothing when no row was asked for.
    void Commit();

private:
    void AllocateDIB();
    void ReleaseDIB();

    TBitmap& m_target;
    int m_bitsPerPixel;
    HPALETTE m_sourcePalette;
    int32_t m_width;
    int32_t m_height;
    std::vector<uint8_t> m_header; // BITMAPINFOHEADER and colour table
    HGLOBAL m_pixelBits = nullptr; // movable global memory, locked while the writer lives
    uint8_t* m_pixels = nullptr;
    size_t m_pixelBitsSize = 0;
};
#endif

// ---- items and lists ----
class TGIFItem : public TGIFPersistent {
public:
    explicit TGIFItem(TGIFImage* image)
        : OwnerImage(image)
    {
    }
    // The GIF version the item needs when written: 1 = 87a, 2 = 89a.
    virtual int RequiredVersion() const { return 1; }
    virtual void ReportWarning(int severity, const std::string& message);
    virtual void SaveToStream(TStream& stream) = 0;
    virtual void LoadFromStream(TStream& stream) = 0;
    void SaveToFile(const std::string& fileName);
    void LoadFromFile(const std::string& fileName);

    TGIFImage* OwnerImage = nullptr;
};

// An owning list of items; destroying or clearing it frees them.
class TGIFList : public TGIFPersistent {
public:
    explicit TGIFList(TGIFImage* image)
        : OwnerImage(image)
    {
    }
    ~TGIFList() override { ClearItems(); }
    TGIFList(const TGIFList&) = delete;
    TGIFList& operator=(const TGIFList&) = delete;

    virtual void ReportWarning(int severity, const std::string& message);
    virtual void SaveToStream(TStream& stream);

    TGIFItem* ItemAt(int index) const { return m_items.at(index); }
    int ItemCount() const { return static_cast<int>(m_items.size()); }
    // Takes ownership; gives the index.
    int Append(std::unique_ptr<TGIFItem> item);
    void ClearItems();
    void DeleteAt(int index);
    // Removes without freeing (the caller takes ownership back); nothing if not listed.
    void Detach(TGIFItem* item);

    TGIFImage* OwnerImage = nullptr;

private:
    std::vector<TGIFItem*> m_items; // owned
};

// ---- colour tables ----
class TGIFColorMap : public TGIFPersistent {
public:
    ~TGIFColorMap() override = default;
    void Assign(const TGIFColorMap& source);
    virtual void ReportWarning(int severity, const std::string& message) { }
    virtual void ContentChanged() { }

    void ResetMap();
    void EnsureCapacity(int n);
    void ReadEntries(TStream& stream, int count);
    // The colour of an entry as 0x00BBGGRR; a bad index warns "Invalid color index" and uses
    // entry 0; an empty map raises "Color table is empty".
    TColor ColorAt(int index);
    int IndexBits() const { return BitsForColors(EntryCount); }
    // A GDI palette of the entries (no-collapse), or none for an empty map. Windows only.
    HPALETTE MakePalette() const;

    std::unique_ptr<uint8_t[]> Entries; // red, green, blue per entry, file order
    int32_t EntryCount = 0;
    int32_t EntryCapacity = 0;
    bool SortedByUse = false;
};

class TGIFHeader;
class TGIFGlobalColorMap : public TGIFColorMap {
public:
    explicit TGIFGlobalColorMap(TGIFHeader* header)
        : Header(header)
    {
    }
    void ReportWarning(int severity, const std::string& message) override;
    void ContentChanged() override;
    TGIFHeader* Header;
};

class TGIFLocalColorMap : public TGIFColorMap {
public:
    explicit TGIFLocalColorMap(TGIFSubImage* frame)
        : Frame(frame)
    {
    }
    void ReportWarning(int severity, const std::string& message) override;
    void ContentChanged() override;
    TGIFSubImage* Frame;
};

// ---- header, frames, trailer ----
struct TLogicalScreenDescriptor {
    uint16_t ScreenWidth = 0;
    uint16_t ScreenHeight = 0;
    uint8_t PackedFields = 0;
    uint8_t BackgroundColorIndex = 0;
    uint8_t AspectRatio = 0;
};

class TGIFHeader : public TGIFItem {
public:
    explicit TGIFHeader(TGIFImage* image);
    void Assign(const TGIFHeader& source);
    int RequiredVersion() const override;
    void SaveToStream(TStream& stream) override;
    void LoadFromStream(TStream& stream) override;
    // The packed fields as a writer would put them, from the global table.
    void PreparePackedFields();
    TColor BackgroundColorValue() { return GlobalColors.ColorAt(ScreenDescriptor.BackgroundColorIndex); }

    TLogicalScreenDescriptor ScreenDescriptor;
    TGIFGlobalColorMap GlobalColors;
};

struct TImageDescriptor {
    uint8_t Separator = 0x2C;
    uint16_t Left = 0;
    uint16_t Top = 0;
    uint16_t Width = 0;
    uint16_t Height = 0;
    uint8_t PackedFields = 0;
};

class TGIFGraphicControlExtension;

class TGIFExtensionList : public TGIFList {
public:
    explicit TGIFExtensionList(TGIFSubImage* frame);
    // Reads the extensions of one frame, up to the next ',' or ';' (left for the caller).
    void LoadFromStream(TStream& stream, TGIFSubImage* frame);
    TGIFExtension* Extension(int index) const;
};

class TGIFSubImage : public TGIFItem {
public:
    explicit TGIFSubImage(TGIFImage* image);
    ~TGIFSubImage() override;
    TGIFSubImage(const TGIFSubImage&) = delete;
    TGIFSubImage& operator=(const TGIFSubImage&) = delete;

    int RequiredVersion() const override;
    void SaveToStream(TStream& stream) override;
    void LoadFromStream(TStream& stream) override;

    int32_t FrameLeft() const { return Descriptor.Left; }
    int32_t FrameTop() const { return Descriptor.Top; }
    int32_t FrameWidth() const { return Descriptor.Width; }
    int32_t FrameHeight() const { return Descriptor.Height; }
    TRect FrameRect() const
    {
        return { FrameLeft(), FrameTop(), FrameLeft() + FrameWidth(), FrameTop() + FrameHeight() };
    }
    bool IsInterlaced() const { return (Descriptor.PackedFields & 0x40) != 0; }
    bool IsEmptyFrame() const { return !Indices || IndexCount == 0 || FrameWidth() == 0 || FrameHeight() == 0; }

    void AllocateIndices();
    void ReleaseIndices();
    uint8_t* RowAt(int32_t y);
    TGIFColorMap& EffectiveColorMap();
    void ResetFrame();
    // The bounds setter of editing code: drops the caches and reallocates the indices when the
    // size changes, and grows the logical screen (with warnings) when the frame does not fit.
    void SetBounds(int32_t left, int32_t top, int32_t width, int32_t height);
    // Turns the Table Based Image Data at the stream position into Indices.
    void DecodeImageData(TStream& stream);

    // ---- frame caches (Windows) ----
    TBitmap* AcquireBitmap();
    TGIFBitmapPtr BuildFrameBitmap();
    // The same bitmap mapped to the colour cube with error diffusion, for low-colour displays.
    TGIFBitmapPtr BuildDitheredBitmap();
    void DropFrameBitmap();
    void DropMask();
    bool HasTransparencyMask();
    HPALETTE FramePalette();
    void ReplaceFramePalette(HPALETTE palette);

    // ---- drawing (Windows) ----
    void DrawFrame(TCanvas& canvas, const TRect& rect, bool masked, bool tiled);
    void StretchFrame(TCanvas& canvas, const TRect& rect, bool masked, bool tiled);
    TRect MapFrameRect(const TRect& rect) const;

    TGIFBitmapPtr FrameBitmap;
    TGIFMaskHandle TransparencyMask;
    bool MaskPending = true;
    TGIFPaletteHandle LocalPaletteHandle;
    TGIFPixelBuffer Indices; // FrameWidth x FrameHeight, top row first, no padding
    int64_t IndexCount = 0;
    TGIFLocalColorMap LocalColors;
    TImageDescriptor Descriptor;
    TGIFExtensionList ExtensionItems;
    bool HasTransparency = false;
    TGIFGraphicControlExtension* ControlExt = nullptr; // not owned: it lives in ExtensionItems
};

class TGIFImageList : public TGIFList {
public:
    using TGIFList::TGIFList;
    // Reads the frames up to the trailer. Frames after the first that the picture's budget cannot
    // hold are left unread, and so are the last ones read where the first frame's bitmap would
    // not fit beside them.
    void LoadFromStream(TStream& stream, TGIFImage* parent);
    TGIFSubImage* Frame(int index) const { return static_cast<TGIFSubImage*>(ItemAt(index)); }

private:
    void KeepRoomToDrawTheFirstFrame(TGIFImage* parent, std::vector<uint64_t>& usedBefore);
};

class TGIFTrailer : public TGIFItem {
public:
    using TGIFItem::TGIFItem;
    void SaveToStream(TStream& stream) override;
    void LoadFromStream(TStream& stream) override;
};

// ---- extensions ----
// A class reference for extensions: the virtual constructor and the class-level lookup step.
struct TGIFExtensionClassInfo {
    const char* Name;
    std::unique_ptr<TGIFExtension> (*Create)(TGIFSubImage* frame);
    // The class to use for the extension whose body starts at the stream position; self when it
    // cannot tell more.
    const TGIFExtensionClassInfo* (*ResolveClass)(const TGIFExtensionClassInfo* self, TStream& stream);
};
using TGIFExtensionClass = const TGIFExtensionClassInfo*;

class TGIFExtension : public TGIFItem {
public:
    explicit TGIFExtension(TGIFSubImage* frame);
    ~TGIFExtension() override;
    int RequiredVersion() const override { return 2; }
    virtual uint8_t ExtensionLabel() const = 0;
    void SaveToStream(TStream& stream) override;
    // Reads the introducer and label and checks them.
    void LoadFromStream(TStream& stream) override;
    // With the stream just after an introducer: the class for the extension, or none. The stream
    // is left where it was.
    static TGIFExtensionClass FindExtensionClass(TStream& stream);

    TGIFSubImage* OwnerFrame;
};

// What becomes of a frame's area before the next frame is drawn (the graphic control extension's
// Disposal Method). Values 4 to 7 are reserved; they are kept as read.
enum class TGIFDisposal : uint8_t {
    Unspecified = 0,
    DoNotDispose = 1,
    RestoreBackground = 2,
    RestorePrevious = 3,
};

class TGIFGraphicControlExtension : public TGIFExtension {
public:
    static constexpr uint8_t Label = 0xF9;
    static TGIFExtensionClass ClassRef();
    explicit TGIFGraphicControlExtension(TGIFSubImage* frame);
    ~TGIFGraphicControlExtension() override;
    uint8_t ExtensionLabel() const override { return Label; }
    void SaveToStream(TStream& stream) override;
    void LoadFromStream(TStream& stream) override;

    bool IsTransparent() const { return (ControlBlock[1] & 1) != 0; }
    void SetTransparency(bool flag);
    uint8_t TransparentIndex() const { return ControlBlock[4]; }
    void SetTransparentIndex(int index);
    uint16_t FrameDelay() const { return Little16(ControlBlock.data() + 2); }
    bool UserInputFlag() const { return (ControlBlock[1] & 2) != 0; }
    TGIFDisposal DisposalMethod() const { return static_cast<TGIFDisposal>((ControlBlock[1] >> 2) & 7); }
    void SetDisposalMethod(TGIFDisposal value);

    // Block Size, Packed Fields, Delay Time (2), Transparent Color Index, Block Terminator.
    std::array<uint8_t, 6> ControlBlock { 4, 0, 0, 0, 0, 0 };
};

class TGIFTextExtension : public TGIFExtension {
public:
    static constexpr uint8_t Label = 0x01;
    static TGIFExtensionClass ClassRef();
    explicit TGIFTextExtension(TGIFSubImage* frame);
    uint8_t ExtensionLabel() const override { return Label; }
    void SaveToStream(TStream& stream) override;
    void LoadFromStream(TStream& stream) override;

    std::array<uint8_t, 13> TextHeader { 12 };
    std::vector<std::string> TextLines;
};

class TGIFCommentExtension : public TGIFExtension {
public:
    static constexpr uint8_t Label = 0xFE;
    static TGIFExtensionClass ClassRef();
    using TGIFExtension::TGIFExtension;
    uint8_t ExtensionLabel() const override { return Label; }
    void SaveToStream(TStream& stream) override;
    void LoadFromStream(TStream& stream) override;

    std::vector<std::string> TextLines;
};

// One raw data sub-block.
struct TGIFBlock {
    explicit TGIFBlock(uint8_t count)
        : ByteCount(count)
        , BlockBytes(count)
    {
    }
    uint8_t ByteCount;
    std::vector<uint8_t> BlockBytes;
};

class TGIFApplicationExtension : public TGIFExtension {
public:
    static constexpr uint8_t Label = 0xFF;
    static TGIFExtensionClass ClassRef();
    using TGIFExtension::TGIFExtension;
    uint8_t ExtensionLabel() const override { return Label; }
    void SaveToStream(TStream& stream) override;
    void LoadFromStream(TStream& stream) override;
    virtual void WriteAppData(TStream& stream);
    // The data sub-blocks after the identifier. This class keeps them as raw blocks: it is used
    // for blocks whose Block Size is 12 or more, which no registered class understands.
    virtual void ReadAppData(TStream& stream);

    std::array<uint8_t, 11> AppIdentifier {};
    std::vector<TGIFBlock> DataBlocks;
};

class TGIFUnknownAppExtension : public TGIFApplicationExtension {
public:
    static TGIFExtensionClass ClassRef();
    using TGIFApplicationExtension::TGIFApplicationExtension;
};

// The looping extension (NETSCAPE2.0, ANIMEXTS1.0).
class TGIFAppExtNSLoop : public TGIFApplicationExtension {
public:
    static TGIFExtensionClass ClassRef();
    explicit TGIFAppExtNSLoop(TGIFSubImage* frame);
    void WriteAppData(TStream& stream) override;
    void ReadAppData(TStream& stream) override;

    uint16_t LoopCount = 0;
    uint32_t BufferHint = 0;
};

// The two registries: by label and by 11-byte application identifier. The newest registration of
// a key wins.
struct TExtensionEntry {
    TGIFExtensionClass ExtensionClass;
    uint8_t Label;
};
struct TAppExtensionEntry {
    TGIFExtensionClass ExtensionClass;
    std::array<uint8_t, 11> Identifier;
};
using TExtensionList = std::vector<TExtensionEntry>;
using TAppExtensionList = std::vector<TAppExtensionEntry>;
TExtensionList& ExtensionRegistry();
TAppExtensionList& AppExtensionRegistry();
void RegisterExtension(uint8_t label, TGIFExtensionClass extensionClass);
void RegisterAppExtension(const char identifier[11], TGIFExtensionClass extensionClass);
TGIFExtensionClass FindExtension(uint8_t label);
TGIFExtensionClass FindAppExtension(const uint8_t identifier[11]);
void FreeExtensionRegistries();

// Reads data sub-blocks as text lines (each up to its first 0 byte), charging each line to the
// budget of the image given.
void ReadTextBlocks(TStream& stream, std::vector<std::string>& lines, TGIFImage* budget = nullptr);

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

    // Painters (the animation side): halt every painter of this image / ask the active painter to
    // stop without waiting. Hooks for the painter; the reader only calls them.
    void HaltAllPainters();
    void HaltActivePainter();
    void StopActivePainter();
    // Cuts the painters still listed (foreground ones) off this image, which is being destroyed.
    void DetachPainters();
    // Starts a painter for the given target (Windows): a background painter is returned created
    // suspended, a foreground one plays here to its end and null is returned.
    TGIFPainter* StartPainter(TGIFPainter** slot, TCanvas* canvas, uint16_t flags, const TRect& rect);
    // The draw-settings part of assigning another image: DrawFlags, PainterPriority,
    // BackdropColor, PinnedFrame and the five paint events; SpeedPercent keeps its own value.
    void AssignDrawSettings(const TGIFImage& source);
    // Shows the composite in rect, stretched or (dfTiled) tiled at the image's size.
    void PlaceComposite(TCanvas& canvas, const TRect& rect, TBitmap* bitmap);

    // Draw settings.
    bool DrawBusy = false;
    uint16_t DrawFlags = DefaultDrawFlags;
    uint8_t PainterPriority = 3;
    int32_t SpeedPercent = 100;
    int32_t PinnedFrame = -1;
    TColor BackdropColor = clNone;
    // Every painter of this image; the lock is re-entrant, and it is the only lock a painter's
    // release takes.
    TThreadList<TGIFPainter*> PainterList;
    TGIFPainter* ActivePainter = nullptr;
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
};

// Holds the image's cache lock for the scope (nothing for a frame without an image).
inline std::unique_lock<TRecursiveLock> LockCaches(const TGIFImage* image)
{
    return image ? std::unique_lock(image->CacheLock) : std::unique_lock<TRecursiveLock>();
}
