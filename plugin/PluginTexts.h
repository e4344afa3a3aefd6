#pragma once
// The constant texts the plugin hands to the host. They live in the module's own data, stay valid
// while the module is loaded, and the host never frees them.
#include <array>
#include <cstdint>

struct TInfoRow {
    const char* Name;
    const char* Value;
};

struct TSettingRow {
    const char* Name;
    const char* Default;
    const char* Description;
};

struct TSettingValues {
    uint8_t Kind; // 0 free text, 1 a list, 3 a colour, 5 a file name with the offered extensions
    const char* Values;
};

inline constexpr const char* PluginName = "Images";
inline constexpr uint16_t PluginVersion = 224; // the module's file version is 0.2.2.4
inline constexpr uint16_t PluginLevel = 500;
inline constexpr const char* UpdateURL = "http://updates.example.com/DT2/visplugins/DT2Vis_Images.upd";

inline constexpr std::array<TInfoRow, 7> InfoRows = { {
    { "Programmed By", "The DT2Vis_Images authors" },
    { "Created", "May 16, 2004" },
    { "Updated", "June 13, 2006" },
    { "Copyright", "Copyright (c) 2004-2006 The DT2Vis_Images authors" },
    { "Credit:", "" },
    { "PNG Image component",
        "The plugin's own PNG reader: chunk stream, zlib inflate, key-colour and per-pixel "
        "transparency" },
    { "GIF Image component", "The plugin's own GIF reader: LZW decoder, frame bitmaps, masks and animation painter" },
} };

inline constexpr std::array<TSettingRow, 4> BasicSettings = { {
    { "BackgroundColor", "Black", "Background color" },
    { "PathType", "Local", "Specify whether the file exists locally or out in the network" },
    { "ImageFile", "x:\\path\\to\\yourImage.jpg", "Path to the image you want to display" },
    { "Fit", "None", "Fit type: stretch, center, tile, scale" },
} };

inline constexpr std::array<TSettingRow, 5> AdvancedSettings = { {
    { "SaveNetImageAs", "", "Specify the name of the file to save an image, from the net, locally." },
    { "NetImageUpdateInterval", "30", "Interval to update an image from the net." },
    { "ImagePath", "", "Path to ImageFile." },
    { "ImageExt", "", "File extension of ImageFile (ex: .png)." },
    { "OnImageErrorShow", "", "If image file is corrupted then show this." },
} };

// By key code (the position in SettingKeys).
inline constexpr std::array<TSettingValues, 9> SettingValueLists = { {
    { 3, "" },
    { 1, "Local|Network" },
    { 5, "png|gif|bmp|jpg|ico" },
    { 1, "None|Stretch|Center|Tile|Scale" },
    { 5, "png|gif|bmp|jpg|ico" },
    { 1, "5|10|15|20|25|30|40|50|60" },
    { 0, "" },
    { 0, "" },
    { 1, "Nothing|Last" },
} };

inline constexpr const char* NoErrorText = "No error";
inline constexpr const char* EmptyErrorText = "";
inline constexpr const char* GetInfoIndexError = "Index out of bounds - GetInfo";
inline constexpr const char* SettingIndexError = "Index of out of bounds";
