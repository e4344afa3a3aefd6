// The settings string, its text functions, the colour parser and the cache age arithmetic.
// None of them draws, so the same tests run natively and under Wine.
#include "plugin/Settings.h"
#include "platform/Exceptions.h"
#include "plugin/Colors.h"
#include "plugin/NetImageAge.h"
#include "plugin/NetImageLimits.h"
#include "plugin/TextFunctions.h"
#include <algorithm>
#include <gtest/gtest.h>
#include <limits>
#include <set>

namespace {

// Runs the plugin's text, colour, settings, cache age and time limit functions over tables of
// inputs with their expected results; a failing row prints its own text and the loop goes on to
// the next. The settings tests take fresh defaults from InitializedFields, put marker values into
// some fields, run ApplySettings and then read the fields, which tells a written value from one
// left alone. The age tests work from a fixed moment instead of the clock. Tests share no changing
// state, so their order is free.
struct CountCase {
    std::string_view text;
    std::string_view separator;
    bool caseSensitive;
    int32_t count;
};

// The count is the number of separator matches plus one, so "a|b|" has three fields, the last one
// empty. Empty text is the exception and has none. An empty separator gives one field more than
// the text has characters: 4 for "abc". ExtractField numbers fields by the same rule.
TEST(TextFunctions, CountFields)
{
    // In "|||" the separator "||" matches at positions 0 and 1, because the search moves on by one
    // character and not by the separator's length. Two matches make three fields; skipping the
    // whole match would give 2.
    constexpr CountCase cases[] = {
        { "", "|", true, 0 },
        { "a", "|", true, 1 },
        { "a|b|", "|", true, 3 },
        { "|", "|", true, 2 },
        // Two "|" occur twice in a run of three.
        { "|||", "||", true, 3 },
        // A separator longer than what remains never matches.
        { "ab", "abc", true, 1 },
        { "abc", "", true, 4 },
        { "aXbx", "x", true, 2 },
        { "aXbx", "x", false, 3 },
    };
    for (const CountCase& c : cases)
        EXPECT_EQ(CountFields(c.text, c.separator, c.caseSensitive), c.count) << c.text << " / " << c.separator;
}

struct ExtractCase {
    std::string_view text;
    int32_t n;
    std::string_view separator;
    bool caseSensitive;
    std::string_view field;
};

TEST(TextFunctions, ExtractField)
{
    // Matches overlap as in CountFields. In "a|||b" they start at 1 and 2, so field 1 is "a" and
    // field 3, from position 4, is "b". Field 2 would run from 3 back to 2 and has to come out
    // empty, not with a negative length.
    constexpr ExtractCase cases[] = {
        { "abc", 1, "|", true, "abc" },
        { "a|b|", 3, "|", true, "" },
        { "a|b", 3, "|", true, "" },
        { "", 1, "|", true, "" },
        { "|b", 1, "|", true, "" },
        { "|b", 2, "|", true, "b" },
        { "a||c", 2, "|", true, "" },
        { "a||c", 3, "|", true, "c" },
        { "key=value=more", 2, "=", true, "value" },
        { "a|||b", 1, "||", true, "a" },
        { "a|||b", 2, "||", true, "" },
        { "a|||b", 3, "||", true, "b" },
        // The search folds case, the result is cut from the text as it was.
        { "aBcXdEf", 2, "x", false, "dEf" },
        { "aBcXdEf", 2, "x", true, "" },
        { "abc", 1, "", true, "" },
        { "abc", 2, "", true, "a" },
        { "abc", 4, "", true, "c" },
        { "abc", 0, "|", true, "" },
    };
    for (const ExtractCase& c : cases)
        EXPECT_EQ(ExtractField(c.text, c.n, c.separator, c.caseSensitive), c.field)
            << c.text << " field " << c.n << " / " << c.separator;
}

TEST(TextFunctions, IndexOfName)
{
    constexpr std::string_view list[] = { " NONE ", "Stretch", "\tFIT\r", "Ce*nter", "  ab*" };
    struct Case {
        std::string_view name;
        // With the rule on, a starred entry matches on the characters before the star: in
        // "Ce*nter" it stands at index 2, so the first two characters of "CEXYZ" decide. With the
        // rule off, the star is an ordinary character.
        bool prefixRule;
        int32_t index;
    };
    constexpr Case cases[] = {
        { "none", false, 0 },
        // The entry is trimmed, the name is not.
        { " none", false, -1 },
        { "STRETCH", false, 1 },
        { "STRETCHED", false, -1 },
        { "fit", false, 2 },
        { "CENTERX", false, -1 },
        { "Ce*nter", false, 3 },
        { "CEXYZ", true, 3 },
        { "C", true, -1 },
        // The cut is by the star's position in the untrimmed entry.
        { "abcd", true, -1 },
        { "", false, -1 },
    };
    for (const Case& c : cases)
        EXPECT_EQ(IndexOfName(c.name, list, c.prefixRule), c.index) << c.name;
    EXPECT_EQ(IndexOfName("fit", FitNames, false), -1);
    EXPECT_EQ(IndexOfName("scale", FitNames, false), 4);
}

TEST(TextFunctions, OnlyAsciiLettersFold)
{
    EXPECT_EQ(UpperCaseAscii("azAZ09{}`@\xE9\xFF"), "AZAZ09{}`@\xE9\xFF");
    EXPECT_TRUE(SameTextAscii("MixedCase", "mIXEDcASE"));
    EXPECT_FALSE(SameTextAscii("\xE9", "\xC9"));
    // The codes 5B and 7B differ by 20 hex, just as the two cases of a letter do, so a comparison
    // that masks that bit off would call them equal.
    EXPECT_FALSE(SameTextAscii("[", "{"));
    EXPECT_FALSE(SameTextAscii("abc", "ab"));
}

TEST(Colors, ParseColor)
{
    struct Case {
        std::string_view text;
        TColor value;
    };
    // Red is the lowest byte, so six digits, red first, come out reversed. Eight digits are the
    // value itself: "$000000FF" stays 0x000000FF. Failures differ by form: a malformed "$" text
    // gives white, while an unknown name or malformed "#" text gives 0, which is black. Names
    // match in either case, with or without "cl", but are not trimmed, so " Red" is unknown.
    constexpr Case cases[] = {
        { "$FF8000", 0x000080FF },
        { "$ff8000", 0x000080FF },
        { "$000000FF", 0x000000FF },
        { "$FF00000F", 0xFF00000F },
        { "$", 0x00FFFFFF },
        { "$FFF", 0x00FFFFFF },
        { "$FF80001", 0x00FFFFFF },
        { "$FF800G", 0x00FFFFFF },
        { "$-12345", 0x00FFFFFF },
        { "$1234567G", 0x00FFFFFF },
        { "Red", 0x000000FF },
        { "clred", 0x000000FF },
        { "CLRED", 0x000000FF },
        { "Black", 0x00000000 },
        { "clMedGray", 0x00A4A0A0 },
        { "Crimson", 0x003C14DC },
        { "clAliceBlue", 0x00FFF8F0 },
        { "SkyBlue", 0x00F0CAA6 },
        { "SkyBlue2", 0x00EBCE87 },
        { "Ivory", 0x00F0FFFF },
        { "Azure", 0x00FFFFF0 },
        { "YellowGreen", 0x0032CD9A },
        { "btnface", 0xFF00000F },
        { "clHotLight", 0xFF00001A },
        { "clMenuBar", 0xFF00001E },
        { "None", clNone },
        { "clDefault", clDefault },
        { "cl", 0 },
        { "x", 0 },
        { "Grey", 0 },
        { "FloralWhite", 0 },
        { "LightGray", 0 },
        { "MintCream", 0 },
        { " Red", 0 },
        // The web's forms: red first, either case, the short form with each digit doubled.
        { "#FF8000", 0x000080FF },
        { "#ff8000", 0x000080FF },
        { "#1040f0", 0x00F04010 },
        { "#F80", 0x000088FF },
        { "#a1B", 0x00BB11AA },
        { "#000", 0x00000000 },
        { "#FFFFFF", 0x00FFFFFF },
        // Any other "#" text is an unknown name, as before.
        { "#", 0 },
        { "#FF", 0 },
        { "#FFFF", 0 },
        { "#FF800", 0 },
        { "#FF80001", 0 },
        { "#FF8000FF", 0 },
        { "#GG8000", 0 },
        { "#F8G", 0 },
        { "#FF8000 ", 0 },
        { " #FF8000", 0 },
        { "##F80", 0 },
        { "cl#FF8000", 0 },
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParseColor(c.text), c.value) << c.text;
    // Empty text throws instead of giving a colour, so a caller has to catch it, unlike the
    // malformed texts above.
    EXPECT_THROW(ParseColor(""), EConvertError);
}

// Every name must be reachable: a name shadowed by an earlier entry (in either table) would
// never give its own value.
TEST(Colors, EveryNameGivesItsOwnValue)
{
    std::set<std::string> seen;
    const std::span<const TColorName> tables[] = { PlatformColors, NamedColors };
    for (std::span<const TColorName> table : tables) {
        for (const TColorName& entry : table) {
            EXPECT_TRUE(seen.insert(UpperCaseAscii(entry.Name)).second) << entry.Name;
            EXPECT_EQ(ParseColor(entry.Name), entry.Value) << entry.Name;
            // Cuts the two characters of the "cl" prefix, since the short form must find the same
            // entry. A new entry therefore needs that prefix.
            EXPECT_EQ(ParseColor(entry.Name.substr(2)), entry.Value) << entry.Name;
        }
    }
    // Values with a set top byte, such as 0xFF00000F for clBtnFace, can therefore stand only in
    // PlatformColors.
    for (const TColorName& entry : NamedColors)
        EXPECT_EQ(entry.Value >> 24, 0u) << entry.Name;
}

// ApplySettings leaves alone what a string does not name, so the tests need known defaults. After
// ResetSettings they rely on FFit being "NONE" and FPathType being "LOCAL".
TPluginFields InitializedFields()
{
    TPluginFields fields;
    fields.ResetSettings();
    return fields;
}

TEST(Settings, FieldsAndValues)
{
    struct Case {
        const char* settings;
        std::string TPluginFields::*field;
        std::string_view expected;
    };
    // Names match in either case but are not trimmed: "Fit = Stretch" has the unknown name "Fit "
    // and leaves the default. Fit and PathType are stored in upper case, file names as written. Of
    // two equal names the later wins. A lone quote stays, since one character cannot both open and
    // close.
    const Case cases[] = {
        { "fit=stretch", &TPluginFields::FFit, "STRETCH" },
        { "Fit = Stretch", &TPluginFields::FFit, "NONE" },
        { "Fit=Stretch ", &TPluginFields::FFit, "STRETCH " },
        { "PathType=network|", &TPluginFields::FPathType, "NETWORK" },
        { "pathtype=L\xE9gal", &TPluginFields::FPathType, "L\xE9GAL" },
        // The value is everything after the first "=".
        { "ImageFile=c:\\pics\\a=b.png", &TPluginFields::FImageFile, "c:\\pics\\a=b.png" },
        { "ImageFile=http://host.invalid/p.png?size=2&v=3", &TPluginFields::FImageFile,
            "http://host.invalid/p.png?size=2&v=3" },
        { "ImageFile==", &TPluginFields::FImageFile, "=" },
        { "ImageFile=a==b=", &TPluginFields::FImageFile, "a==b=" },
        { "ImageFile=http://h.invalid/?a=1|Fit=Tile", &TPluginFields::FImageFile, "http://h.invalid/?a=1" },
        { "SaveNetImageAs=c:\\cache\\v=2.png", &TPluginFields::FSaveNetImageAs, "c:\\cache\\v=2.png" },
        { "OnImageErrorShow=c:\\x=y.png", &TPluginFields::FOnImageErrorShow, "c:\\x=y.png" },
        { "Fit=Stretch=Tile", &TPluginFields::FFit, "STRETCH=TILE" },
        { "ImageFile=C:\\Pics\\Cat.PNG", &TPluginFields::FImageFile, "C:\\Pics\\Cat.PNG" },
        { "imagefile=a.png|IMAGEFILE=b.png", &TPluginFields::FImageFile, "b.png" },
        { "ImageFile", &TPluginFields::FImageFile, "" },
        { "ImagePath=C:\\Pics\\", &TPluginFields::FImagePath, "C:\\Pics\\" },
        { "ImageExt=.PnG", &TPluginFields::FImageExt, ".PnG" },
        { "SaveNetImageAs=Cache.Png", &TPluginFields::FSaveNetImageAs, "Cache.Png" },
        { "OnImageErrorShow=Last", &TPluginFields::FOnImageErrorShow, "Last" },
        { "OnImageErrorShow= nothing ", &TPluginFields::FOnImageErrorShow, " nothing " },
        // Quotes around the whole of a file name are dropped (a path copied with them); other
        // quotes, and quotes around other values, stay.
        { "ImageFile=\"c:\\My Pictures\\cat.png\"", &TPluginFields::FImageFile, "c:\\My Pictures\\cat.png" },
        { "SaveNetImageAs=\"c:\\cache\\cam.jpg\"", &TPluginFields::FSaveNetImageAs, "c:\\cache\\cam.jpg" },
        { "OnImageErrorShow=\"c:\\x.png\"", &TPluginFields::FOnImageErrorShow, "c:\\x.png" },
        { "OnImageErrorShow=\"Nothing\"", &TPluginFields::FOnImageErrorShow, "Nothing" },
        { "ImageFile=\"\"", &TPluginFields::FImageFile, "" },
        { "ImageFile=\"", &TPluginFields::FImageFile, "\"" },
        { "ImageFile=\"c:\\a.png", &TPluginFields::FImageFile, "\"c:\\a.png" },
        { "ImageFile= \"c:\\a.png\"", &TPluginFields::FImageFile, " \"c:\\a.png\"" },
        { "ImagePath=\"c:\\pics\\\"", &TPluginFields::FImagePath, "\"c:\\pics\\\"" },
    };
    for (const Case& c : cases) {
        TPluginFields fields = InitializedFields();
        // Rows that expect an empty ImageFile depend on this marker: had the setting been ignored,
        // "before" would still be there.
        fields.FImageFile = "before";
        ApplySettings(fields, c.settings);
        EXPECT_EQ(fields.*c.field, c.expected) << c.settings;
    }
}

TEST(Settings, StringsThatChangeNothing)
{
    for (const char* settings : { "", "|", "||", "=x", "=ImageFile=x", "Colour=Red", " Fit=Tile", "FIT =Tile" }) {
        TPluginFields fields = InitializedFields();
        fields.FImageFile = "kept";
        // A rejected interval would leave 30 here and a bad colour black or white, so finding 45
        // and 0x123456 again shows that neither field was written.
        fields.FNetImageUpdateInterval = 45;
        fields.FBackgroundColor = 0x123456;
        ApplySettings(fields, settings);
        EXPECT_EQ(fields.FImageFile, "kept") << settings;
        EXPECT_EQ(fields.FFit, "NONE") << settings;
        EXPECT_EQ(fields.FNetImageUpdateInterval, 45) << settings;
        EXPECT_EQ(fields.FBackgroundColor, 0x123456u) << settings;
    }
    TPluginFields fields = InitializedFields();
    ApplySettings(fields, nullptr);
    EXPECT_EQ(fields.FPathType, "LOCAL");
}

TEST(Settings, WholeString)
{
    TPluginFields fields = InitializedFields();
    // The two literals join into one string, so the first has to end with "|"; without it the
    // value of Fit would swallow the next name.
    ApplySettings(fields,
        "BackgroundColor=$FF8000|PathType=Local|ImageFile=c:\\pictures\\cat.png|Fit=Scale|"
        "NetImageUpdateInterval=10|SaveNetImageAs=c:\\cache\\cat.png|ImagePath=|ImageExt=|OnImageErrorShow=Nothing");
    EXPECT_EQ(fields.FBackgroundColor, 0x000080FFu);
    EXPECT_EQ(fields.FPathType, "LOCAL");
    EXPECT_EQ(fields.FImageFile, "c:\\pictures\\cat.png");
    EXPECT_EQ(fields.FFit, "SCALE");
    EXPECT_EQ(fields.FNetImageUpdateInterval, 10);
    EXPECT_EQ(fields.FSaveNetImageAs, "c:\\cache\\cat.png");
    EXPECT_EQ(fields.FOnImageErrorShow, "Nothing");
}

TEST(Settings, BackgroundColor)
{
    struct Case {
        const char* settings;
        TColor color;
    };
    constexpr Case cases[] = {
        { "BackgroundColor=$FF8000", 0x000080FF },
        // The parse fails for the empty value, which gives black.
        { "BackgroundColor=", 0 },
        { "BackgroundColor", 0 },
        { "BackgroundColor=Grey", 0 },
        { "backgroundcolor=$FFF", 0x00FFFFFF },
        { "BackgroundColor=clBtnFace", 0xFF00000F },
        { "BackgroundColor=#FF8000", 0x000080FF },
        { "BackgroundColor=#f80", 0x000088FF },
        // The value after the first "=" is the colour text as a whole.
        { "BackgroundColor=$FF8000=", 0x00FFFFFF },
    };
    for (const Case& c : cases) {
        TPluginFields fields = InitializedFields();
        fields.FBackgroundColor = 0x123456;
        ApplySettings(fields, c.settings);
        EXPECT_EQ(fields.FBackgroundColor, c.color) << c.settings;
    }
}

TEST(Settings, UpdateInterval)
{
    struct Case {
        std::string_view value;
        int32_t minutes;
    };
    // A value below 5, out of range or unreadable becomes 30 and is not raised to 5: "4" gives 30,
    // "5" gives 5. "$", "x" and "0x" introduce hexadecimal, so "$1F" is 16 + 15 = 31. Leading
    // zeros do not mean octal. Blanks may stand in front but not behind.
    constexpr Case cases[] = {
        { "4", 30 },
        { "0", 30 },
        { "-10", 30 },
        { "abc", 30 },
        { "15 ", 30 },
        { "", 30 },
        { "5", 5 },
        { " 15", 15 },
        { "  +15", 15 },
        { "$1F", 31 },
        { "$3c", 60 },
        { "15=3", 30 },
        { "0x3C", 60 },
        { "0X3c", 60 },
        { "x3C", 60 },
        { "X3c", 60 },
        { "0010", 10 },
        { "$", 30 },
        { "0x", 30 },
        { "+", 30 },
        { "- 5", 30 },
        { "1e3", 30 },
        { "2147483647", 2147483647 },
        { "2147483648", 30 },
        { "99999999999", 30 },
    };
    for (const Case& c : cases) {
        TPluginFields fields = InitializedFields();
        // Differs from the fallback of 30, so a rejected value is seen to replace the old
        // interval, not keep it.
        fields.FNetImageUpdateInterval = 45;
        std::string settings = "NetImageUpdateInterval=" + std::string(c.value);
        ApplySettings(fields, settings.c_str());
        EXPECT_EQ(fields.FNetImageUpdateInterval, c.minutes) << '"' << c.value << '"';
    }
}

TEST(Settings, IntegerConversionRange)
{
    constexpr int32_t smallest = std::numeric_limits<int32_t>::min();
    EXPECT_EQ(ParseInteger("-2147483648"), smallest);
    EXPECT_EQ(ParseInteger("-2147483649"), std::nullopt);
    // The magnitude 2147483648 fits with a minus sign but not without one, so "$80000000" below is
    // refused instead of wrapping round to the smallest number.
    EXPECT_EQ(ParseInteger("-$80000000"), smallest);
    EXPECT_EQ(ParseInteger("$7FFFFFFF"), 2147483647);
    EXPECT_EQ(ParseInteger("$80000000"), std::nullopt);
    EXPECT_EQ(ParseInteger("-x10"), -16);
    EXPECT_EQ(ParseInteger("$00000000000000000001"), 1);
}

TEST(CacheAge, DateTimeValues)
{
    EXPECT_EQ(EncodeDateTime(1899, 12, 30, 0, 0, 0, 0), 0.0);
    EXPECT_EQ(EncodeDateTime(1980, 1, 1, 0, 0, 0, 0), 29221.0);
    EXPECT_EQ(EncodeDateTime(2000, 1, 1, 0, 0, 0, 0), 36526.0);
    EXPECT_EQ(EncodeDateTime(2000, 1, 1, 18, 0, 0, 0), 36526.75);
    EXPECT_DOUBLE_EQ(EncodeDateTime(2024, 2, 29, 13, 37, 58, 0), 45351.568032407406);

    // Packs seven bits of years since 1980, four of month and five of day: 29 February 2024 is 44
    // << 9 | 2 << 5 | 29 = 22621. Nothing is checked, which lets the impossible dates below
    // through to the function under test.
    auto dosDate
        = [](int year, int month, int day) { return static_cast<uint16_t>((year - 1980) << 9 | month << 5 | day); };
    // Seconds are stored halved, so an odd second would not survive the round trip; 58 is packed
    // as 29 and comes back exactly.
    auto dosTime
        = [](int hour, int minute, int second) { return static_cast<uint16_t>(hour << 11 | minute << 5 | second / 2); };
    EXPECT_EQ(
        DosDateTimeToDateTime(dosDate(2024, 2, 29), dosTime(13, 37, 58)), EncodeDateTime(2024, 2, 29, 13, 37, 58, 0));
    EXPECT_EQ(
        DosDateTimeToDateTime(dosDate(2107, 12, 31), dosTime(23, 59, 58)), EncodeDateTime(2107, 12, 31, 23, 59, 58, 0));
    // These values fit their bit fields but name no real date or time; second 60, for example, is
    // stored as 30. They must be refused, not carried over into the next minute, day or month.
    for (auto [date, time] : { std::pair { dosDate(2023, 2, 29), dosTime(0, 0, 0) }, { dosDate(2023, 0, 1), 0 },
             { dosDate(2023, 13, 1), 0 }, { dosDate(2023, 1, 0), 0 }, { dosDate(2023, 1, 1), dosTime(24, 0, 0) },
             { dosDate(2023, 1, 1), dosTime(0, 60, 0) }, { dosDate(2023, 1, 1), dosTime(0, 0, 60) } })
        EXPECT_EQ(DosDateTimeToDateTime(date, time), std::nullopt) << date << ' ' << time;
}

TEST(CacheAge, StaleAfterTheIntervalInWholeMinutes)
{
    const TDateTime now = EncodeDateTime(2026, 12, 22, 8, 15, 30, 250);
    auto secondsAway = [&](int seconds) { return now + seconds / 86400.0; };
    struct Case {
        int offsetSeconds;
        int32_t interval;
        bool stale;
    };
    // The age is cut to whole minutes and is stale once it reaches the interval: 5 min 30 s count
    // as 5 and are stale at 5, while 4 min 59 s count as 4 and are not. The rows beside a limit
    // keep a second or two away from it, so rounding in fractions of a day cannot tip them.
    constexpr Case cases[] = {
        { -(29 * 60 + 58), 30, false },
        { -(30 * 60 + 2), 30, true },
        { -10 * 60, 30, false },
        { -31 * 60, 30, true },
        // A time stamp in the future counts by its distance.
        { 31 * 60, 30, true },
        { 10 * 60, 30, false },
        { 0, 30, false },
        { -(5 * 60 + 30), 5, true },
        { -(4 * 60 + 59), 5, false },
        { -400 * 86400, 2147483647, false },
        // An interval of 0 makes every cache stale.
        { 0, 0, true },
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsAgeStale(now, secondsAway(c.offsetSeconds), c.interval), c.stale)
            << c.offsetSeconds << " s, interval " << c.interval;
    EXPECT_EQ(MinutesBetween(now, secondsAway(-(59 * 60 + 59))), 59.0);
}

// The time-out cap only ever shortens: a test may make a stalled server fail quickly, nothing
// may make the host wait longer than the shipped limits.
TEST(DownloadLimits, TheCapOnlyShortens)
{
    const TNetImageLimits shipped = NetImageLimitsCappedBy("");
    EXPECT_LE(shipped.TotalMs, 60000u) << "the host's thread waits for the download";
    EXPECT_GT(shipped.Redirects, 0);
    struct Case {
        std::string_view cap;
        uint32_t wait; // connect, send and receive alike
        uint32_t total;
    };
    // A cap takes effect where it is smaller than the limit. The "15000" row expects the total to
    // shrink and the receive wait to stay, so it also requires a shipped receive limit of at most
    // 15000.
    const Case cases[] = {
        { "250", 250, 250 },
        { "1", 1, 1 },
        { "15000", shipped.ReceiveMs, 15000 },
        { "999999999", shipped.ReceiveMs, shipped.TotalMs },
        // Anything but a plain positive number caps nothing.
        { "0", shipped.ReceiveMs, shipped.TotalMs },
        { "-5", shipped.ReceiveMs, shipped.TotalMs },
        { "+5", shipped.ReceiveMs, shipped.TotalMs },
        { " 250", shipped.ReceiveMs, shipped.TotalMs },
        { "250ms", shipped.ReceiveMs, shipped.TotalMs },
        { "1000000000", shipped.ReceiveMs, shipped.TotalMs },
        { "abc", shipped.ReceiveMs, shipped.TotalMs },
    };
    for (const Case& c : cases) {
        const TNetImageLimits limits = NetImageLimitsCappedBy(c.cap);
        // Where nothing is capped, wait holds the receive limit, and the connect and send limits
        // may be shorter than that; std::min then expects their own shipped values.
        EXPECT_EQ(limits.ConnectMs, std::min(c.wait, shipped.ConnectMs)) << c.cap;
        EXPECT_EQ(limits.SendMs, std::min(c.wait, shipped.SendMs)) << c.cap;
        EXPECT_EQ(limits.ReceiveMs, c.wait) << c.cap;
        EXPECT_EQ(limits.TotalMs, c.total) << c.cap;
        EXPECT_EQ(limits.Redirects, shipped.Redirects) << c.cap;
    }
}

} // namespace
