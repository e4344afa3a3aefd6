/*
 * Turns the text of a colour setting into a TColor whose lowest byte is red. ParseColor picks the
 * route from the first character: "$" goes to HexColor, "#" to CssHexColor, and what remains is
 * looked up by name in PlatformColors and then NamedColors. The lookups report a miss with an
 * empty optional, so that black, whose value is 0, stays distinct from no match; HexColor answers
 * white instead. Malformed text still yields a colour, while empty text is rejected with an
 * exception.
 */
#include "plugin/Colors.h"
#include "platform/Exceptions.h"
#include "plugin/TextFunctions.h"
#include <optional>
#include <string>

namespace {

// All three colour bytes are equal, so the value is the same in either byte order.
constexpr TColor White = 0x00FFFFFF;

// Puts the kind byte 0xFF above a system colour number: SystemColor(15) is 0xFF00000F. The low
// byte is a number to look up, not an amount of red.
constexpr TColor SystemColor(uint8_t number)
{
    return 0xFF000000u | number;
}

// CSS writes colours as 0xRRGGBB; the platform keeps red in the lowest byte.
constexpr TColor Css(uint32_t rgb)
{
    // Swaps the outer bytes and leaves green in place: 0xFF8C00 becomes 0x00008CFF. The top byte
    // comes out as 0, so the result is a plain colour.
    return ((rgb >> 16) & 0xFF) | (rgb & 0xFF00) | ((rgb & 0xFF) << 16);
}

// Walks the table from the front and returns the first match, so of two equal names the earlier
// one would win. An empty result means not found, since 0 is a valid colour.
std::optional<TColor> FindColor(std::span<const TColorName> table, std::string_view name)
{
    for (const TColorName& entry : table) {
        if (SameTextAscii(entry.Name, name))
            return entry.Value;
    }
    return std::nullopt;
}

// Gives 0 to 15, or no value for other characters, so that the digit 0 is not taken for a failure.
std::optional<uint8_t> HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<uint8_t>(c - '0');
    if (c >= 'A' && c <= 'F')
        return static_cast<uint8_t>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f')
        return static_cast<uint8_t>(c - 'a' + 10);
    return std::nullopt;
}

// "$" followed by one to eight hexadecimal digits, taken as the 32-bit value; anything else
// gives white.
TColor HexColor(std::string_view text)
{
    // Drops the first character without checking it; the text must not be empty, or substr throws.
    // ParseColor calls this only after seeing the "$".
    std::string_view digits = text.substr(1);
    // Eight digits fill the 32 bits exactly; a ninth would push the first one out of the value.
    if (digits.empty() || digits.size() > 8)
        return White;
    uint32_t value = 0;
    for (char c : digits) {
        std::optional<uint8_t> digit = HexDigit(c);
        if (!digit)
            return White;
        value = (value << 4) | *digit;
    }
    return value;
}

// The web's "#RRGGBB" and its short form "#RGB" (each digit doubled), in either case; no value
// for any other text.
std::optional<TColor> CssHexColor(std::string_view text)
{
    // The length includes the "#", so 4 is the short form and 7 the full one. The empty test comes
    // first because front() needs a character.
    if (text.empty() || text.front() != '#' || (text.size() != 4 && text.size() != 7))
        return std::nullopt;
    uint32_t rgb = 0;
    for (char c : text.substr(1)) {
        std::optional<uint8_t> digit = HexDigit(c);
        if (!digit)
            return std::nullopt;
        // Multiplying a digit by 0x11 doubles it: "#F80" grows through 0xFF and 0xFF88 to
        // 0xFF8800, which Css turns into 0x000088FF.
        rgb = text.size() == 4 ? (rgb << 8) | (*digit * 0x11u) : (rgb << 4) | *digit;
    }
    return Css(rgb);
}

} // namespace

// Plain values here are written with blue first and red last, so clRed is 0x000000FF. The array
// size must follow the rows: too many do not compile, and too few leave entries with an empty
// name.
const std::array<TColorName, 52> PlatformColors = { {
    { "clBlack", 0x00000000 },
    { "clMaroon", 0x00000080 },
    { "clGreen", 0x00008000 },
    { "clOlive", 0x00008080 },
    { "clNavy", 0x00800000 },
    { "clPurple", 0x00800080 },
    { "clTeal", 0x00808000 },
    { "clGray", 0x00808080 },
    { "clSilver", 0x00C0C0C0 },
    { "clCream", 0x00F0FBFF },
    { "clRed", 0x000000FF },
    { "clLime", 0x0000FF00 },
    { "clYellow", 0x0000FFFF },
    { "clBlue", 0x00FF0000 },
    { "clFuchsia", 0x00FF00FF },
    { "clAqua", 0x00FFFF00 },
    { "clWhite", 0x00FFFFFF },
    { "clMoneyGreen", 0x00C0DCC0 },
    { "clSkyBlue", 0x00F0CAA6 },
    { "clMedGray", 0x00A4A0A0 },
    { "clScrollBar", SystemColor(0) },
    { "clBackground", SystemColor(1) },
    { "clActiveCaption", SystemColor(2) },
    { "clInactiveCaption", SystemColor(3) },
    { "clMenu", SystemColor(4) },
    { "clWindow", SystemColor(5) },
    { "clWindowFrame", SystemColor(6) },
    { "clMenuText", SystemColor(7) },
    { "clWindowText", SystemColor(8) },
    { "clCaptionText", SystemColor(9) },
    { "clActiveBorder", SystemColor(10) },
    { "clInactiveBorder", SystemColor(11) },
    { "clAppWorkSpace", SystemColor(12) },
    { "clHighlight", SystemColor(13) },
    { "clHighlightText", SystemColor(14) },
    { "clBtnFace", SystemColor(15) },
    { "clBtnShadow", SystemColor(16) },
    { "clGrayText", SystemColor(17) },
    { "clBtnText", SystemColor(18) },
    { "clInactiveCaptionText", SystemColor(19) },
    { "clBtnHighlight", SystemColor(20) },
    { "cl3DDkShadow", SystemColor(21) },
    { "cl3DLight", SystemColor(22) },
    { "clInfoText", SystemColor(23) },
    { "clInfoBk", SystemColor(24) },
    { "clHotLight", SystemColor(26) },
    { "clGradientActiveCaption", SystemColor(27) },
    { "clGradientInactiveCaption", SystemColor(28) },
    { "clMenuHighlight", SystemColor(29) },
    { "clMenuBar", SystemColor(30) },
    { "clNone", clNone },
    { "clDefault", clDefault },
} };

// These rows are in CSS order and need Css; a bare value would show red and blue exchanged.
// ParseColor would never reach a row here whose name also stood in PlatformColors.
const std::array<TColorName, 121> NamedColors = { {
    { "clAliceBlue", Css(0xF0F8FF) },
    { "clAntiqueWhite", Css(0xFAEBD7) },
    { "clAquamarine", Css(0x7FFFD4) },
    { "clAzure", Css(0xF0FFFF) },
    { "clBeige", Css(0xF5F5DC) },
    { "clBisque", Css(0xFFE4C4) },
    { "clBlanchedAlmond", Css(0xFFEBCD) },
    { "clBlueViolet", Css(0x8A2BE2) },
    { "clBrown", Css(0xA52A2A) },
    { "clBurlyWood", Css(0xDEB887) },
    { "clCadetBlue", Css(0x5F9EA0) },
    { "clChartreuse", Css(0x7FFF00) },
    { "clChocolate", Css(0xD2691E) },
    { "clCoral", Css(0xFF7F50) },
    { "clCornflowerBlue", Css(0x6495ED) },
    { "clCornsilk", Css(0xFFF8DC) },
    { "clCrimson", Css(0xDC143C) },
    { "clCyan", Css(0x00FFFF) },
    { "clDarkBlue", Css(0x00008B) },
    { "clDarkCyan", Css(0x008B8B) },
    { "clDarkGoldenrod", Css(0xB8860B) },
    { "clDarkGray", Css(0xA9A9A9) },
    { "clDarkGreen", Css(0x006400) },
    { "clDarkKhaki", Css(0xBDB76B) },
    { "clDarkMagenta", Css(0x8B008B) },
    { "clDarkOliveGreen", Css(0x556B2F) },
    { "clDarkOrange", Css(0xFF8C00) },
    { "clDarkOrchid", Css(0x9932CC) },
    { "clDarkRed", Css(0x8B0000) },
    { "clDarkSalmon", Css(0xE9967A) },
    { "clDarkSeaGreen", Css(0x8FBC8F) },
    { "clDarkSlateBlue", Css(0x483D8B) },
    { "clDarkSlateGray", Css(0x2F4F4F) },
    { "clDarkTurquoise", Css(0x00CED1) },
    { "clDarkViolet", Css(0x9400D3) },
    { "clDeepPink", Css(0xFF1493) },
    { "clDeepSkyBlue", Css(0x00BFFF) },
    { "clDimGray", Css(0x696969) },
    { "clDodgerBlue", Css(0x1E90FF) },
    { "clFirebrick", Css(0xB22222) },
    { "clForestGreen", Css(0x228B22) },
    { "clGainsboro", Css(0xDCDCDC) },
    { "clGhostWhite", Css(0xF8F8FF) },
    { "clGold", Css(0xFFD700) },
    { "clGoldenrod", Css(0xDAA520) },
    { "clGreenYellow", Css(0xADFF2F) },
    { "clHoneydew", Css(0xF0FFF0) },
    { "clHotPink", Css(0xFF69B4) },
    { "clIndianRed", Css(0xCD5C5C) },
    { "clIndigo", Css(0x4B0082) },
    { "clIvory", Css(0xFFFFF0) },
    { "clKhaki", Css(0xF0E68C) },
    { "clLavender", Css(0xE6E6FA) },
    { "clLavenderBlush", Css(0xFFF0F5) },
    { "clLawnGreen", Css(0x7CFC00) },
    { "clLemonChiffon", Css(0xFFFACD) },
    { "clLightBlue", Css(0xADD8E6) },
    { "clLightCoral", Css(0xF08080) },
    { "clLightCyan", Css(0xE0FFFF) },
    { "clLightGoldenrodYellow", Css(0xFAFAD2) },
    { "clLightGreen", Css(0x90EE90) },
    { "clLightPink", Css(0xFFB6C1) },
    { "clLightSalmon", Css(0xFFA07A) },
    { "clLightSeaGreen", Css(0x20B2AA) },
    { "clLightSkyBlue", Css(0x87CEFA) },
    { "clLightSlateGray", Css(0x778899) },
    { "clLightSteelBlue", Css(0xB0C4DE) },
    { "clLightYellow", Css(0xFFFFE0) },
    { "clLimeGreen", Css(0x32CD32) },
    { "clLinen", Css(0xFAF0E6) },
    { "clMagenta", Css(0xFF00FF) },
    { "clMediumAquamarine", Css(0x66CDAA) },
    { "clMediumBlue", Css(0x0000CD) },
    { "clMediumOrchid", Css(0xBA55D3) },
    { "clMediumPurple", Css(0x9370DB) },
    { "clMediumSeaGreen", Css(0x3CB371) },
    { "clMediumSlateBlue", Css(0x7B68EE) },
    { "clMediumSpringGreen", Css(0x00FA9A) },
    { "clMediumTurquoise", Css(0x48D1CC) },
    { "clMediumVioletRed", Css(0xC71585) },
    { "clMidnightBlue", Css(0x191970) },
    { "clMistyRose", Css(0xFFE4E1) },
    { "clMoccasin", Css(0xFFE4B5) },
    { "clNavajoWhite", Css(0xFFDEAD) },
    { "clOldLace", Css(0xFDF5E6) },
    { "clOliveDrab", Css(0x6B8E23) },
    { "clOrange", Css(0xFFA500) },
    { "clOrangeRed", Css(0xFF4500) },
    { "clOrchid", Css(0xDA70D6) },
    { "clPaleGoldenrod", Css(0xEEE8AA) },
    { "clPaleGreen", Css(0x98FB98) },
    { "clPaleTurquoise", Css(0xAFEEEE) },
    { "clPaleVioletRed", Css(0xDB7093) },
    { "clPapayaWhip", Css(0xFFEFD5) },
    { "clPeachPuff", Css(0xFFDAB9) },
    { "clPeru", Css(0xCD853F) },
    { "clPink", Css(0xFFC0CB) },
    { "clPlum", Css(0xDDA0DD) },
    { "clPowderBlue", Css(0xB0E0E6) },
    { "clRosyBrown", Css(0xBC8F8F) },
    { "clRoyalBlue", Css(0x4169E1) },
    { "clSaddleBrown", Css(0x8B4513) },
    { "clSalmon", Css(0xFA8072) },
    { "clSandyBrown", Css(0xF4A460) },
    { "clSeaGreen", Css(0x2E8B57) },
    { "clSeaShell", Css(0xFFF5EE) },
    { "clSienna", Css(0xA0522D) },
    { "clSkyBlue2", Css(0x87CEEB) },
    { "clSlateBlue", Css(0x6A5ACD) },
    { "clSlateGray", Css(0x708090) },
    { "clSnow", Css(0xFFFAFA) },
    { "clSpringGreen", Css(0x00FF7F) },
    { "clSteelBlue", Css(0x4682B4) },
    { "clTan", Css(0xD2B48C) },
    { "clThistle", Css(0xD8BFD8) },
    { "clTomato", Css(0xFF6347) },
    { "clTurquoise", Css(0x40E0D0) },
    { "clViolet", Css(0xEE82EE) },
    { "clWheat", Css(0xF5DEB3) },
    { "clWhiteSmoke", Css(0xF5F5F5) },
    { "clYellowGreen", Css(0x9ACD32) },
} };

TColor ParseColor(std::string_view text)
{
    // Must stay first: front() below is undefined on an empty view.
    if (text.empty())
        throw EConvertError("'' is not a valid colour value");

    if (text.front() == '$') {
        // Red, green and blue pairs in reading order; the value keeps red lowest.
        if (text.size() == 7) {
            // Reverses the pairs, not the digits: "$FF8000" becomes "$0080FF", with red 0xFF in
            // the lowest byte. A bad digit survives the swap and still gives white.
            std::string swapped = "$";
            swapped.append(text.substr(5, 2)).append(text.substr(3, 2)).append(text.substr(1, 2));
            return HexColor(swapped);
        }
        // The eight digits are the value itself, kind byte first.
        if (text.size() == 9)
            return HexColor(text);
        // HexColor alone would accept shorter texts, but "$FF" never gets that far and gives
        // white.
        return White;
    }

    if (std::optional<TColor> css = CssHexColor(text))
        return *css;

    // No name begins with "#", so any other "#" text ends as an unknown name: black.
    std::string name(text);
    // Lets "Red" and "clRed" find the same row. The prefix test ignores case, so "CLRED" gets no
    // second prefix. No table name has another "cl" right after its prefix, so a bare colour name
    // is not mistaken for a prefixed one.
    if (!(text.size() >= 2 && SameTextAscii(text.substr(0, 2), "cl")))
        name.insert(0, "cl");
    // The platform table wins: "SkyBlue" gives its 0x00F0CAA6, and the CSS shade needs "SkyBlue2".
    if (std::optional<TColor> found = FindColor(PlatformColors, name))
        return *found;
    if (std::optional<TColor> found = FindColor(NamedColors, name))
        return *found;
    // Unknown names are not reported: a misspelt "clRedd" gives 0, the same value as clBlack.
    return 0;
}
