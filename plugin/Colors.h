#pragma once
// Colour values and colour names: the BackgroundColor setting names a colour or spells it in
// hexadecimal, and ParseColor turns that text into the value the brush gets.
#include "platform/Graphic.h"
#include <array>
#include <string_view>

struct TColorName {
    std::string_view Name;
    TColor Value = 0;
};

// The platform's own colour identifiers: 20 plain colours, 30 system colours (kind byte 0xFF,
// the system colour number in the lowest byte), clNone and clDefault. Searched first.
extern const std::array<TColorName, 52> PlatformColors;
// The CSS (X11) named colours, searched second. clSkyBlue2 is CSS SkyBlue, because clSkyBlue is
// already the platform's own sky blue.
extern const std::array<TColorName, 121> NamedColors;

// "$RRGGBB" (red first), "$KKBBGGRR" (the value itself), the web's "#RRGGBB" and "#RGB", or a
// colour name with or without the "cl" prefix, in any case. Throws EConvertError for the empty
// text. A "$" form of another length or with a character that is not a hexadecimal digit gives
// white; an unknown name, and any other "#" text, gives black.
TColor ParseColor(std::string_view text);
