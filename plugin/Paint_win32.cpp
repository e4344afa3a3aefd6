// One paint: choose the file, take its picture (decoded again only when the file's bytes changed),
// compose it over the background on an off-screen bitmap of the destination's size (composed
// again only when something that shapes it changed), and copy that bitmap into the host's DC.
// The kept picture and the composed frame have files of their own: KeptPicture_win32.cpp and
// Frame_win32.cpp.
#include "platform/Bitmap.h"
#include "platform/Canvas.h"
#include "platform/Picture.h"
#include "plugin/DT2Vis_Images.h"
#include "plugin/FitGeometry.h"
#include "plugin/Paint.h"
#include "plugin/TextFunctions.h"
#include <optional>
#include <string>
#include <windows.h>

namespace {

bool FileExists(const std::string& name)
{
    const DWORD attributes = GetFileAttributesA(name.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

} // namespace

TFitCode FitCode(const std::string& fit)
{
    return static_cast<TFitCode>(IndexOfName(fit, FitNames, false));
}

void TDT2Vis_Images::PaintPicture()
{
    const std::optional<TChosenFile> file = ChooseFile();
    if (!file)
        return;
    const std::optional<TShownGraphic> shown = GraphicToShow(*file);
    if (!shown)
        return;
    // A size the system cannot make a bitmap of (zero, negative, too large) draws nothing.
    if (FWidth <= 0 || FHeight <= 0)
        return;
    ComposeShown(*shown, file->Name);
    if (FFrameValid)
        ShowFrame();
}

std::optional<TDT2Vis_Images::TChosenFile> TDT2Vis_Images::ChooseFile()
{
    if (FImageFile.empty() || !FPicture)
        return std::nullopt;

    std::string name = FImageFile;
    // With no cache file, a download that failed shows as a failed load does.
    bool downloadFailed = false;
    if (FPathType == "NETWORK") {
        if (FSaveNetImageAs.empty())
            return std::nullopt;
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
        return std::nullopt;
    }
    return TChosenFile { fileName, exists };
}

std::optional<TDT2Vis_Images::TShownGraphic> TDT2Vis_Images::GraphicToShow(const TChosenFile& file)
{
    TGraphic* graphic = nullptr;
    try {
        graphic = file.Exists ? AcquireGraphic(FKeptMain, FKeptFallback, file.Name) : nullptr;
    } catch (...) {
        // The file cannot be opened or read: a failed load, of the system, not of its bytes.
        FKeptMain.Reason = FailureText(std::current_exception());
    }
    if (graphic)
        return TShownGraphic { graphic, false };
    // A download that failed with no cache to show has said why already.
    if (file.Exists)
        SayWhy(FMainReason, file.Name, FKeptMain.Reason);
    const std::optional<TGraphic*> shown = GraphicAfterFailure();
    if (!shown)
        return std::nullopt;
    return TShownGraphic { *shown, true };
}

void TDT2Vis_Images::ComposeShown(const TShownGraphic& shown, const std::string& fileName)
{
    if (Compose(shown.Graphic, FrameKeyFor(shown.Graphic))) {
        // A reason shown is said again when it comes back; while the picture itself shows, no
        // fallback is in play.
        if (shown.Graphic)
            FFallbackReason.Clear();
        if (shown.Graphic && !shown.FallingBack)
            FMainReason.Clear();
        return;
    }
    // A picture that loads but fails when first drawn counts as one that does not load, and its
    // failure is remembered by its cause as a failed load's is.
    TKeptFile& failed = shown.FallingBack ? FKeptFallback : FKeptMain;
    FailedToShow(failed, FDrawError);
    SayWhy(shown.FallingBack ? FFallbackReason : FMainReason, shown.FallingBack ? FOnImageErrorShow : fileName,
        failed.Reason);
    if (shown.FallingBack)
        Compose(nullptr, FrameKeyFor(nullptr));
    else
        ComposeAfterDrawFailure();
}

void TDT2Vis_Images::ComposeAfterDrawFailure()
{
    const std::optional<TGraphic*> shown = GraphicAfterFailure();
    if (!shown)
        return;
    TGraphic* const graphic = *shown;
    if (graphic && Compose(graphic, FrameKeyFor(graphic))) {
        FFallbackReason.Clear();
        return;
    }
    if (graphic) {
        FailedToShow(FKeptFallback, FDrawError);
        SayWhy(FFallbackReason, FOnImageErrorShow, FKeptFallback.Reason);
    }
    Compose(nullptr, FrameKeyFor(nullptr));
}

void TDT2Vis_Images::ShowFrame()
{
    const BLENDFUNCTION blend = { AC_SRC_OVER, 0, 255, 0 };
    AlphaBlend(FDC, FLeft, FTop, FWidth, FHeight, FFrame->Canvas().Handle(), 0, 0, FWidth, FHeight, blend);
}
