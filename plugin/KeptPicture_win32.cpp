// The kept picture: the container's graphic is loaded again only when the bytes of its file
// changed (or when a frame needs more of them than it keeps), and the failures of the main and
// the fallback file are remembered by their cause.
#include "platform/Bitmap.h"
#include "platform/ContentHash.h"
#include "platform/Exceptions.h"
#include "platform/FileView.h"
#include "platform/MemoryBudget.h"
#include "platform/Picture.h"
#include "platform/Stream.h"
#include "plugin/DT2Vis_Images.h"
#include "plugin/FitGeometry.h"
#include "plugin/KeptPicture.h"
#include "plugin/Paint.h"
#include "plugin/TextFunctions.h"
#include <optional>
#include <string>
#include <windows.h>

namespace {

// Files larger than one picture's budget are left to the reader, which refuses them by its own
// rule; they are not hashed.
constexpr int64_t LargestKeptFile = int64_t { PictureMemoryBudget };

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
