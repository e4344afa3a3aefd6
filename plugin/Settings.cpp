#include "plugin/Settings.h"
#include "platform/Exceptions.h"
#include "plugin/Colors.h"
#include "plugin/TextFunctions.h"

namespace {

// Equals the 30 that ResetSettings writes as its own literal, so the two have to change together.
constexpr int32_t DefaultInterval = 30;
constexpr int32_t SmallestInterval = 5;

// The values are positions in SettingKeys, because ApplyField switches on the index IndexOfName
// returns. Reordering that table alone would send values to the wrong fields.
enum SettingKey : int32_t {
    KeyBackgroundColor = 0,
    KeyPathType = 1,
    KeyImageFile = 2,
    KeyFit = 3,
    KeySaveNetImageAs = 4,
    KeyNetImageUpdateInterval = 5,
    KeyImagePath = 6,
    KeyImageExt = 7,
    KeyOnImageErrorShow = 8,
};

// Letters count only in base 16, where "c" gives 12; in base 10 they end the conversion without a
// value.
std::optional<uint8_t> DigitValue(char c, uint32_t base)
{
    uint32_t value = 0;
    if (c >= '0' && c <= '9')
        value = static_cast<uint32_t>(c - '0');
    else if (base == 16 && c >= 'A' && c <= 'F')
        value = static_cast<uint32_t>(c - 'A' + 10);
    else if (base == 16 && c >= 'a' && c <= 'f')
        value = static_cast<uint32_t>(c - 'a' + 10);
    else
        return std::nullopt;
    return static_cast<uint8_t>(value);
}

// A Windows path cannot hold a double quote, so quotes around the whole value are a path copied
// with them ("Copy as path" gives it so): the name is what stands between them.
std::string Unquoted(std::string value)
{
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        return value.substr(1, value.size() - 2);
    return value;
}

TColor ColorOrBlack(std::string_view value)
{
    try {
        return ParseColor(value);
    } catch (const Exception&) {
        return 0;
    }
}

void ApplyField(TPluginFields& fields, std::string_view field)
{
    // The key is what stands before the first "=", the value everything after it, further "="
    // included: URLs with a query and file names holding "=" arrive whole.
    size_t firstEquals = field.find('=');
    std::string key = UpperCaseAscii(field.substr(0, firstEquals));
    std::string value;
    if (firstEquals != std::string_view::npos)
        value = field.substr(firstEquals + 1);

    switch (IndexOfName(key, SettingKeys, false)) {
    case KeyBackgroundColor:
        fields.FBackgroundColor = ColorOrBlack(value);
        break;
    case KeyPathType:
        fields.FPathType = UpperCaseAscii(value);
        break;
    case KeyImageFile:
        fields.FImageFile = Unquoted(value);
        break;
    case KeyFit:
        fields.FFit = UpperCaseAscii(value);
        break;
    case KeySaveNetImageAs:
        fields.FSaveNetImageAs = Unquoted(value);
        break;
    case KeyNetImageUpdateInterval: {
        std::optional<int32_t> minutes = ParseInteger(value);
        fields.FNetImageUpdateInterval = (minutes && *minutes >= SmallestInterval) ? *minutes : DefaultInterval;
        break;
    }
    case KeyImagePath:
        fields.FImagePath = value;
        break;
    case KeyImageExt:
        fields.FImageExt = value;
        break;
    case KeyOnImageErrorShow:
        fields.FOnImageErrorShow = Unquoted(value);
        break;
    default:
        break;
    }
}

} // namespace

std::optional<int32_t> ParseInteger(std::string_view text)
{
    size_t i = 0;
    while (i < text.size() && text[i] == ' ')
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    uint32_t base = 10;
    if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
        base = 16;
        ++i;
    } else if (text.size() - i >= 2 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    // Catches a text that ends before its first digit, such as "", "-", "$" or "0x".
    if (i == text.size())
        return std::nullopt;

    // The magnitude may reach 2^31 for the most negative number.
    constexpr int64_t limit = int64_t { 1 } << 31;
    int64_t magnitude = 0;
    for (; i < text.size(); ++i) {
        std::optional<uint8_t> digit = DigitValue(text[i], base);
        if (!digit)
            return std::nullopt;
        // The magnitude is at most 2^31 before this step, so even times 16 it fits 64 bits;
        // testing after each digit keeps long texts from overflowing.
        magnitude = magnitude * base + *digit;
        if (magnitude > limit)
            return std::nullopt;
    }
    // "-2147483648" is accepted, "2147483648" is not.
    if (!negative && magnitude == limit)
        return std::nullopt;
    return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

void ApplySettings(TPluginFields& fields, const char* settings)
{
    // With the one-character separator "|", the fields are exactly the pieces between the
    // separators, so one pass over the text finds them all (the empty text has no field).
    std::string_view text = settings ? std::string_view(settings) : std::string_view();
    if (text.empty())
        return;
    size_t start = 0;
    while (true) {
        // Adjacent or trailing bars yield empty pieces, whose empty key matches no setting.
        size_t bar = text.find('|', start);
        ApplyField(fields, text.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
        if (bar == std::string_view::npos)
            break;
        start = bar + 1;
    }
}
