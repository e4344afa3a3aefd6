// Settings strings and colour texts of any bytes: nothing may crash, the one-pass field split
// of ApplySettings must agree with applying the fields one by one as ExtractField cuts them, and
// a value is kept whole after the key's first "=".
#include "platform/Exceptions.h"
#include "plugin/Colors.h"
#include "plugin/Settings.h"
#include "plugin/TextFunctions.h"
#include <cstdlib>
#include <string>

namespace {

bool SameSettings(const TPluginFields& a, const TPluginFields& b)
{
    return a.FBackgroundColor == b.FBackgroundColor && a.FPathType == b.FPathType && a.FImageFile == b.FImageFile
        && a.FImagePath == b.FImagePath && a.FImageExt == b.FImageExt && a.FSaveNetImageAs == b.FSaveNetImageAs
        && a.FFit == b.FFit && a.FOnImageErrorShow == b.FOnImageErrorShow
        && a.FNetImageUpdateInterval == b.FNetImageUpdateInterval;
}

bool HasLowerCaseLetter(const std::string& text)
{
    return text.find_first_of("abcdefghijklmnopqrstuvwxyz") != std::string::npos;
}

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    // The host hands a zero-terminated text: it ends at the first zero byte.
    std::string settings(text.c_str());

    TPluginFields whole;
    whole.ResetSettings();
    ApplySettings(whole, settings.c_str());
    Check(!HasLowerCaseLetter(whole.FPathType) && !HasLowerCaseLetter(whole.FFit));
    Check(whole.FNetImageUpdateInterval >= 5);

    TPluginFields fieldByField;
    fieldByField.ResetSettings();
    int32_t count = CountFields(settings, "|", true);
    for (int32_t i = 1; i <= count; ++i)
        ApplySettings(fieldByField, ExtractField(settings, i, "|", true).c_str());
    Check(SameSettings(whole, fieldByField));

    // A value is everything after the key's first "=", whatever it holds, "=" included; a file
    // name in double quotes is what stands between them.
    if (settings.find('|') == std::string::npos) {
        TPluginFields file;
        file.ResetSettings();
        ApplySettings(file, ("ImageFile=" + settings).c_str());
        const bool quoted = settings.size() >= 2 && settings.front() == '"' && settings.back() == '"';
        Check(file.FImageFile == (quoted ? settings.substr(1, settings.size() - 2) : settings));
    }

    try {
        TColor color = ParseColor(text);
        if (!text.empty() && text[0] == '$' && text.size() != 7 && text.size() != 9)
            Check(color == 0x00FFFFFF);
        // A "#" text is a colour with kind byte 0 or, when not of the web's two forms, black.
        if (!text.empty() && text[0] == '#')
            Check((color >> 24) == 0 && (text.size() == 4 || text.size() == 7 || color == 0));
    } catch (const EConvertError&) {
        Check(text.empty());
    }

    // The first byte picks a separator of up to three bytes from the rest.
    if (size > 1) {
        size_t separatorLength = data[0] % 4;
        std::string_view rest(text);
        rest.remove_prefix(1);
        std::string_view separator = rest.substr(0, separatorLength);
        std::string_view body = rest.substr(separator.size());
        bool caseSensitive = data[0] & 0x80;
        int32_t fields = CountFields(body, separator, caseSensitive);
        for (int32_t n = 1; n <= fields + 1 && n <= 64; ++n) {
            std::string field = ExtractField(body, n, separator, caseSensitive);
            Check(body.find(field) != std::string_view::npos);
            if (n > fields)
                Check(field.empty());
        }
    }
    return 0;
}
