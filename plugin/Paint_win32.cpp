// One paint: choose the file, take its picture (decoded again only when the file's bytes changed),
// compose it over the background on an off-screen bitmap of the destination's size (composed
// again only when something that shapes it changed), and copy that bitmap into the host's DC.
#include "gif/GIFImage.h"
#include "platform/Bitmap.h"
#include "platform/Canvas.h"
#include "platform/ContentHash.h"
#include "platform/Exceptions.h"
#include "platform/FileView.h"
#include "platform/GdiHandles.h"
#include "platform/MemoryBudget.h"
#include "platform/Picture.h"
#include "platform/Stream.h"
#include "plugin/DT2Vis_Images.h"
#include "plugin/FitGeometry.h"
#include "plugin/Paint.h"
#include "plugin/TextFunctions.h"
#include <algorithm>
#include <cstring>
#include <optional>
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
// rule; they are not hashed.
constexpr int64_t LargestKeptFile = int64_t { PictureMemoryBudget };

// The text of a failure, as the reader raised it.
std::string FailureText(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

// A kept animated GIF starts its play anew at each composition, so it shows its first frame as a
// freshly loaded one does.
void RestartAnimation(TGraphic* graphic)
{
    if (auto* gif = dynamic_cast<TGIFImage*>(graphic))
        gif->HaltAllPainters();
}

// Where each fit mode draws a picture of gw x gh in a frame of W x H, told to a picture before it
// loads so that it decodes only what that drawing shows. Tile's first copy lies where None's does.
TRect PlaceStretched(int32_t, int32_t, int32_t W, int32_t H)
{
    return { 0, 0, W, H };
}

TRect PlaceCentred(int32_t gw, int32_t gh, int32_t W, int32_t H)
{
    const int32_t x = CenterOffset(W, gw), y = CenterOffset(H, gh);
    return { x, y, x + gw, y + gh };
}

TRect PlaceAtOrigin(int32_t gw, int32_t gh, int32_t, int32_t)
{
    return { 0, 0, gw, gh };
}

TDecodeTarget DecodeTargetFor(TFitCode fit, int32_t W, int32_t H)
{
    switch (fit) {
    case TFitCode::Stretch:
        return { &PlaceStretched, W, H };
    case TFitCode::Scale:
        return { &ScaleRect, W, H };
    case TFitCode::Center:
        return { &PlaceCentred, W, H };
    case TFitCode::Tile:
    case TFitCode::None:
    case TFitCode::Unknown:
        break;
    }
    return { &PlaceAtOrigin, W, H };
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
    TFileStream stream(fileName, TFileMode::OpenReadDenyWrite);
    // A picture may decode only what this frame shows; a kept one that holds less is loaded again.
    FPicture->SetDecodeTarget(DecodeTargetFor(FitCode(FFit), FWidth, FHeight));
    if (stream.Size() > LargestKeptFile) {
        // Not kept: loaded the plain way every time.
        kept.Forget();
        try {
            FPicture->LoadFromFile(fileName);
        } catch (...) {
            kept.Reason = FailureText(std::current_exception());
            return nullptr;
        }
        kept.InPicture = false;
        other.InPicture = false;
        ++FGraphicGeneration;
        return FPicture->Graphic();
    }
    const bool comparable = kept.Known && kept.Name == fileName;
    if (!comparable)
        kept.OnFixedDisk = IsOnFixedDisk(fileName);
    // What the kept file gives when the hash matches: nullopt where its bytes must be loaded again.
    const auto keptOutcome = [&]() -> std::optional<TGraphic*> {
        // Bytes that failed for another frame are tried again: one that keeps less of them (a
        // picture too large for its budget at one size) may load.
        if (kept.Failed)
            return kept.Target == FPicture->DecodeTarget() ? std::optional<TGraphic*>(nullptr) : std::nullopt;
        if (kept.InPicture && FPicture->Graphic() && FPicture->Graphic()->ServesTarget(FPicture->DecodeTarget()))
            return FPicture->Graphic();
        return std::nullopt;
    };
    // On a fixed disk the bytes are hashed in place and loaded from there when they differ.
    // Elsewhere (or where the file cannot be mapped) a later paint hashes them through a small
    // buffer first, and they are read into memory only when they must be loaded; the hash kept is
    // that of this second read, so it always describes the bytes loaded (and `stream` keeps
    // writers out from the first read on).
    TFileBytes bytes;
    if (!kept.OnFixedDisk || !bytes.View(fileName)) {
        if (comparable && HashStream(stream, FReadBuffer) == kept.Hash)
            if (const std::optional<TGraphic*> same = keptOutcome())
                return *same;
        bytes.Read(stream);
    }
    if (comparable && bytes.Hash() == kept.Hash)
        if (const std::optional<TGraphic*> same = keptOutcome())
            return *same;
    kept.Name = fileName;
    kept.Hash = bytes.Hash();
    kept.Known = true;
    kept.Target = FPicture->DecodeTarget();
    try {
        TBufferStream loaded(bytes.Data(), bytes.Size());
        FPicture->LoadFromStream(fileName, loaded);
    } catch (...) {
        FailedToShow(kept, std::current_exception());
        return nullptr;
    }
    kept.Failed = false;
    kept.Reason.clear();
    kept.InPicture = true;
    other.InPicture = false;
    // The other file's hash is no longer needed to tell its graphic apart.
    if (!other.Failed)
        other.Forget();
    ++FGraphicGeneration;
    return FPicture->Graphic();
}

void TDT2Vis_Images::FailedToShow(TKeptFile& kept, const std::exception_ptr& error)
{
    const std::string reason = FailureText(error);
    if (IsSystemFailure(error)) {
        kept.Forget();
    } else {
        kept.Failed = true;
        kept.InPicture = false;
    }
    kept.Reason = reason;
}

void TDT2Vis_Images::SayWhy(TReasonLine& line, const std::string& fileName, const std::string& reason)
{
    line.Say("\"" + fileName + "\" (" + TPicture::FormatName(fileName) + ") cannot be shown: " + reason);
}

std::optional<TGraphic*> TDT2Vis_Images::GraphicAfterFailure()
{
    if (FOnImageErrorShow.empty() || UpperCaseAscii(FOnImageErrorShow) == "LAST")
        return std::nullopt;
    if (UpperCaseAscii(FOnImageErrorShow) == "NOTHING")
        return nullptr;
    TGraphic* graphic = nullptr;
    try {
        graphic = AcquireGraphic(FKeptFallback, FKeptMain, FOnImageErrorShow);
    } catch (...) {
        // The fallback file cannot be opened or read: a failure of the system.
        FKeptFallback.Reason = FailureText(std::current_exception());
    }
    if (!graphic)
        SayWhy(FFallbackReason, FOnImageErrorShow, FKeptFallback.Reason);
    return graphic;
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

void TDT2Vis_Images::PaintPicture()
{
    if (FImageFile.empty() || !FPicture)
        return;

    std::string name = FImageFile;
    // With no cache file, a download that failed shows as a failed load does.
    bool downloadFailed = false;
    if (FPathType == "NETWORK") {
        if (FSaveNetImageAs.empty())
            return;
        // The download runs beside the paint, which shows what the cache holds once it has
        // waited a short grace for it.
        downloadFailed = FNetRefresh.Refresh(FImageFile, FSaveNetImageAs, FNetImageUpdateInterval, FBusy);
        name = FSaveNetImageAs;
    }
    const std::string fileName = FImagePath + name + FImageExt;
    const bool exists = FileExists(fileName);
    if (!exists && !downloadFailed) {
        // A network cache not there yet is the refresh's to tell of.
        if (FPathType != "NETWORK")
            SayWhy(FMainReason, fileName, "the file does not exist");
        return;
    }

    TGraphic* graphic = nullptr;
    try {
        graphic = exists ? AcquireGraphic(FKeptMain, FKeptFallback, fileName) : nullptr;
    } catch (...) {
        // The file cannot be opened or read: a failed load, of the system, not of its bytes.
        FKeptMain.Reason = FailureText(std::current_exception());
    }
    bool fallingBack = false;
    if (!graphic) {
        // A download that failed with no cache to show has said why already.
        if (exists)
            SayWhy(FMainReason, fileName, FKeptMain.Reason);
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
    const bool composed = Compose(graphic, keyFor(graphic));
    // A reason shown is said again when it comes back; while the picture itself shows, no
    // fallback is in play.
    if (composed && graphic)
        FFallbackReason.Clear();
    if (composed && graphic && !fallingBack)
        FMainReason.Clear();
    if (!composed) {
        // A picture that loads but fails when first drawn counts as one that does not load, and
        // its failure is remembered by its cause as a failed load's is.
        TKeptFile& failed = fallingBack ? FKeptFallback : FKeptMain;
        FailedToShow(failed, FDrawError);
        SayWhy(fallingBack ? FFallbackReason : FMainReason, fallingBack ? FOnImageErrorShow : fileName, failed.Reason);
        if (!fallingBack) {
            const std::optional<TGraphic*> shown = GraphicAfterFailure();
            if (!shown)
                return;
            graphic = *shown;
            if (graphic && Compose(graphic, keyFor(graphic))) {
                FFallbackReason.Clear();
            } else {
                if (graphic) {
                    FailedToShow(FKeptFallback, FDrawError);
                    SayWhy(FFallbackReason, FOnImageErrorShow, FKeptFallback.Reason);
                }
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
