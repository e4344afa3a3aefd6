// One paint: choose the file, take its picture (decoded again only when the file's bytes changed),
// compose it over the background on an off-screen bitmap of the destination's size (composed
// again only when something that shapes it changed), and copy that bitmap into the host's DC.
#include "gif/GIFImage.h"
#include "platform/Bitmap.h"
#include "platform/Canvas.h"
#include "platform/CpuTier.h"
#include "platform/FileView.h"
#include "platform/GdiHandles.h"
#include "platform/MemoryBudget.h"
#include "platform/Stream.h"
#include "plugin/DT2Vis_Images.h"
#include "plugin/FitGeometry.h"
#include "plugin/NetImage.h"
#include "plugin/Paint.h"
#include "plugin/TextFunctions.h"
#include <algorithm>
#include <cstring>
#include <emmintrin.h>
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

// Files larger than one picture's budget are left to the reader, which refuses them by its own
// rule; they are not held in memory to be compared.
constexpr int64_t LargestKeptFile = int64_t { PictureMemoryBudget };
constexpr int32_t ReadPiece = 256 * 1024;

// Whether two runs of bytes are equal; this runs over the whole file at every paint, so it goes
// 64 bytes at a time where the processor has SSE2 (the C library's compare walks bytes in some
// runtimes).
[[gnu::target("sse2")]] bool EqualBytesSse2(const uint8_t* a, const uint8_t* b, size_t count)
{
    size_t i = 0;
    for (; i + 64 <= count; i += 64) {
        __m128i same = _mm_set1_epi8(-1);
        for (size_t k = 0; k < 64; k += 16)
            same = _mm_and_si128(same,
                _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i + k)),
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i + k))));
        if (_mm_movemask_epi8(same) != 0xFFFF)
            return false;
    }
    return std::memcmp(a + i, b + i, count - i) == 0;
}

bool EqualBytes(const uint8_t* a, const uint8_t* b, size_t count)
{
    if (CpuHas(TCpuTier::Sse2))
        return EqualBytesSse2(a, b, count);
    return std::memcmp(a, b, count) == 0;
}

// The whole stream from its start, read straight into a buffer of the size it has now (and on
// past that size when it grows meanwhile).
std::vector<uint8_t> ReadAll(TStream& stream, int64_t size)
{
    stream.SetPosition(0);
    std::vector<uint8_t> bytes(static_cast<size_t>(std::max<int64_t>(size, 0)));
    size_t at = 0;
    for (;;) {
        if (at == bytes.size())
            bytes.resize(bytes.size() + ReadPiece);
        const int32_t got
            = stream.Read(bytes.data() + at, static_cast<int32_t>(std::min<size_t>(bytes.size() - at, 1u << 24)));
        if (got <= 0)
            break;
        at += static_cast<size_t>(got);
    }
    bytes.resize(at);
    return bytes;
}

// Reads the file and tells whether its bytes are those of `kept` (a piece-by-piece compare while
// reading, with no copy made when they are). When they differ, `fresh` receives the file's bytes.
// The size is only a quick first test: equal sizes are always compared byte for byte.
bool SameBytesRead(
    TStream& stream, const std::vector<uint8_t>& kept, std::vector<uint8_t>& piece, std::vector<uint8_t>& fresh)
{
    const int64_t size = stream.Size();
    stream.SetPosition(0);
    if (size == static_cast<int64_t>(kept.size())) {
        piece.resize(ReadPiece);
        size_t at = 0;
        for (;;) {
            const int32_t got = stream.Read(piece.data(), ReadPiece);
            if (got <= 0)
                break;
            if (at + static_cast<size_t>(got) > kept.size()
                || !EqualBytes(piece.data(), kept.data() + at, static_cast<size_t>(got))) {
                // Different from here on: keep what matched and what was just read, then the rest.
                fresh.assign(kept.begin(), kept.begin() + static_cast<ptrdiff_t>(at));
                fresh.insert(fresh.end(), piece.begin(), piece.begin() + got);
                for (int32_t more; (more = stream.Read(piece.data(), ReadPiece)) > 0;)
                    fresh.insert(fresh.end(), piece.begin(), piece.begin() + more);
                return false;
            }
            at += static_cast<size_t>(got);
        }
        if (at == kept.size())
            return true;
        fresh.assign(kept.begin(), kept.begin() + static_cast<ptrdiff_t>(at));
        return false;
    }
    fresh = ReadAll(stream, size);
    return false;
}

// As SameBytesRead, but the file (open in `stream`, which keeps writers out) is compared in place
// through a read-only view when it can be mapped: no copy of its bytes is made (a read copies each
// piece once more before comparing it). Where it cannot be mapped the file is read.
bool SameBytes(const std::string& fileName, bool onFixedDisk, TStream& stream, const std::vector<uint8_t>& kept,
    std::vector<uint8_t>& piece, std::vector<uint8_t>& fresh)
{
    if (!onFixedDisk)
        return SameBytesRead(stream, kept, piece, fresh);
    const TFileView view(fileName);
    if (!view.Data())
        return SameBytesRead(stream, kept, piece, fresh);
    if (view.Size() == kept.size() && EqualBytes(view.Data(), kept.data(), kept.size()))
        return true;
    fresh.assign(view.Data(), view.Data() + view.Size());
    return false;
}

// A file's bytes for its first load: copied out of a read-only view where the file can be
// mapped (about half the time of reading it into fresh memory under some systems), else read.
std::vector<uint8_t> ReadFresh(const std::string& fileName, bool onFixedDisk, TStream& stream)
{
    if (onFixedDisk) {
        const TFileView view(fileName);
        if (view.Data())
            return std::vector<uint8_t>(view.Data(), view.Data() + view.Size());
    }
    return ReadAll(stream, stream.Size());
}

// A kept animated GIF starts its play anew at each composition, so it shows its first frame as a
// freshly loaded one does.
void RestartAnimation(TGraphic* graphic)
{
    if (auto* gif = dynamic_cast<TGIFImage*>(graphic))
        gif->HaltAllPainters();
}

// The DC's state (here its clip region) as it was, back on every way out of a scope.
class TSavedDC {
public:
    explicit TSavedDC(HDC dc)
        : m_dc(dc)
        , m_saved(SaveDC(dc))
    {
    }
    ~TSavedDC() { RestoreDC(m_dc, m_saved); }
    TSavedDC(const TSavedDC&) = delete;
    TSavedDC& operator=(const TSavedDC&) = delete;

private:
    HDC m_dc;
    int m_saved;
};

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

TDT2Vis_Images::TDT2Vis_Images() = default;
TDT2Vis_Images::~TDT2Vis_Images() = default;

void TDT2Vis_Images::ForgetKeptPicture()
{
    FKeptMain.Forget();
    FKeptFallback.Forget();
    FFrame.reset();
    FFrameValid = false;
    FReadBuffer = {};
}

TGraphic* TDT2Vis_Images::AcquireGraphic(TKeptFile& kept, TKeptFile& other, const std::string& fileName)
{
    std::vector<uint8_t> fresh;
    {
        TFileStream stream(fileName, TFileMode::OpenReadDenyWrite);
        const bool comparable = kept.Known && kept.Name == fileName;
        if (stream.Size() > LargestKeptFile) {
            // Not kept: loaded the plain way every time.
            kept.Forget();
            try {
                FPicture->LoadFromFile(fileName);
            } catch (...) {
                return nullptr;
            }
            kept.InPicture = false;
            other.InPicture = false;
            ++FGraphicGeneration;
            return FPicture->Graphic();
        }
        if (comparable && SameBytes(fileName, kept.OnFixedDisk, stream, kept.Bytes, FReadBuffer, fresh)) {
            if (kept.Failed)
                return nullptr;
            if (kept.InPicture && FPicture->Graphic())
                return FPicture->Graphic();
            fresh = kept.Bytes;
        } else if (!comparable) {
            kept.OnFixedDisk = IsOnFixedDisk(fileName);
            fresh = ReadFresh(fileName, kept.OnFixedDisk, stream);
        }
    }
    kept.Name = fileName;
    kept.Bytes = std::move(fresh);
    kept.Known = true;
    try {
        TBufferStream bytes(kept.Bytes.data(), kept.Bytes.size());
        FPicture->LoadFromStream(fileName, bytes);
    } catch (...) {
        kept.Failed = true;
        return nullptr;
    }
    kept.Failed = false;
    kept.InPicture = true;
    other.InPicture = false;
    // The other file's bytes are no longer needed to tell its graphic apart.
    if (!other.Failed)
        other.Forget();
    ++FGraphicGeneration;
    return FPicture->Graphic();
}

std::optional<TGraphic*> TDT2Vis_Images::GraphicAfterFailure()
{
    if (FOnImageErrorShow.empty() || UpperCaseAscii(FOnImageErrorShow) == "LAST")
        return std::nullopt;
    if (UpperCaseAscii(FOnImageErrorShow) == "NOTHING")
        return nullptr;
    try {
        return AcquireGraphic(FKeptFallback, FKeptMain, FOnImageErrorShow);
    } catch (...) {
        return nullptr; // the fallback file cannot be opened or read
    }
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
        // A picture that loaded but holds nothing to draw (a GIF without frames) is drawn no
        // better than one that fails: the canvas would skip it silently.
        try {
            drawn = !graphic->GetEmpty();
            if (drawn)
                DrawFitted(canvas, graphic, static_cast<TFitCode>(key.Fit), key.Width, key.Height);
        } catch (...) {
            drawn = false;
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

    TGraphic* graphic = nullptr;
    try {
        graphic = AcquireGraphic(FKeptMain, FKeptFallback, fileName);
    } catch (...) {
        graphic = nullptr; // the file cannot be opened or read: a failed load
    }
    bool fallingBack = false;
    if (!graphic) {
        const std::optional<TGraphic*> shown = GraphicAfterFailure();
        if (!shown)
            return;
        graphic = *shown;
        fallingBack = true;
    }

    // A size the system cannot make a bitmap of (zero, negative, too large) draws nothing.
    if (FWidth <= 0 || FHeight <= 0)
        return;
    const auto keyFor = [&](TGraphic* g) {
        return TFrameKey { g ? FGraphicGeneration : 0, static_cast<int32_t>(FitCode(FFit)), FWidth, FHeight,
            static_cast<uint32_t>(ColorToRGB(FBackgroundColor)) };
    };
    if (!Compose(graphic, keyFor(graphic))) {
        // A picture that loads but fails when first drawn counts as one that does not load. Its
        // bytes are not marked as failed: the next paint tries them again, as a fresh load would.
        TKeptFile& failed = fallingBack ? FKeptFallback : FKeptMain;
        failed.Forget();
        if (!fallingBack) {
            const std::optional<TGraphic*> shown = GraphicAfterFailure();
            if (!shown)
                return;
            graphic = *shown;
            if (!graphic || !Compose(graphic, keyFor(graphic))) {
                FKeptFallback.Forget();
                Compose(nullptr, keyFor(nullptr));
            }
        } else {
            Compose(nullptr, keyFor(nullptr));
        }
    }
    if (!FFrameValid)
        return;
    const BLENDFUNCTION blend = { AC_SRC_OVER, 0, 255, 0 };
    AlphaBlend(FDC, FLeft, FTop, FWidth, FHeight, FFrame->Canvas().Handle(), 0, 0, FWidth, FHeight, blend);
}
