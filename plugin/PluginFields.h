#pragma once
// The plugin object's state: the host's device context and rectangle, the nine settings, the
// last-error text and the download flag. Kept apart from the COM object so that the settings
// parser and the download can be built and tested on their own.
#include "platform/Graphic.h"
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#ifdef _WIN32
#include <windows.h>
using TPluginDC = HDC;
#else
using TPluginDC = void*;
#endif

// Key codes are the positions in this table.
inline constexpr std::array<std::string_view, 9> SettingKeys = {
    "BACKGROUNDCOLOR",
    "PATHTYPE",
    "IMAGEFILE",
    "FIT",
    "SAVENETIMAGEAS",
    "NETIMAGEUPDATEINTERVAL",
    "IMAGEPATH",
    "IMAGEEXT",
    "ONIMAGEERRORSHOW",
};
inline constexpr std::array<std::string_view, 5> FitNames = { "NONE", "STRETCH", "CENTER", "TILE", "SCALE" };

struct TPluginFields {
    TPluginDC FDC = nullptr;
    int32_t FLeft = 0;
    int32_t FTop = 0;
    int32_t FWidth = 0;
    int32_t FHeight = 0;
    TColor FBackgroundColor = 0;
    std::string FPathType; // stored upper-cased
    std::string FImageFile;
    std::string FImagePath;
    std::string FImageExt;
    std::string FSaveNetImageAs;
    std::string FFit; // stored upper-cased
    std::string FOnImageErrorShow;
    int32_t FNetImageUpdateInterval = 0;
    const char* FLastError = nullptr; // only ever points to module constants
    uint8_t FBusy = 0;

    // The values Initialize gives the settings.
    void ResetSettings()
    {
        FBackgroundColor = 0;
        FPathType = "LOCAL";
        FImageFile.clear();
        FFit = "NONE";
        FSaveNetImageAs.clear();
        FNetImageUpdateInterval = 30;
        FImagePath.clear();
        FImageExt.clear();
        FOnImageErrorShow.clear();
    }
};
