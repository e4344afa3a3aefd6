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
