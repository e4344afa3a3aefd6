// A stand-in for the Dialtop 2 host: drives the plugin through COM exactly as the host does.
//   dt2host info
//   dt2host register | unregister
//   dt2host render --settings TEXT --size WxH [--at X,Y] [--canvas WxH] [--fill RRGGBB] [--paints N] --out FILE
//   dt2host window --settings TEXT --size WxH [--interval MS] [--seconds S [--out FILE]]
//                  (without --seconds the window stays until it is closed)
//   dt2host samples FOLDER      (records the gallery's WMF and EMF samples)
// The plugin is DT2Vis_Images.dll beside this program, or the one named by --dll.
#include "host/PluginHost.h"
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include <windows.h>

namespace {

// Returns the exit code as well as printing, so main can report and leave in one statement, return
// Fail(...).
int Fail(const std::string& message)
{
    std::fprintf(stderr, "dt2host: %s\n", message.c_str());
    return 1;
}

// Splits at the first separator and wants a whole decimal number on each side: "640x480" gives 640
// and 480, while "640x", "x480" and "640x480x2" are refused. Signs pass, so callers check the
// range themselves. On failure a and b may already be overwritten.
bool ParsePair(const std::string& text, char separator, int32_t& a, int32_t& b)
{
    const size_t at = text.find(separator);
    if (at == std::string::npos || at == 0 || at + 1 == text.size())
        return false;
    char* end = nullptr;
    a = static_cast<int32_t>(std::strtol(text.c_str(), &end, 10));
    // The first number must stop exactly at the separator, which refuses "64ax480". Base 10
    // matters here: "0x10" reads as 0 and 10, not as one hexadecimal number.
    if (end != text.c_str() + at)
        return false;
    b = static_cast<int32_t>(std::strtol(text.c_str() + at + 1, &end, 10));
    return *end == '\0';
}

bool ParseColour(const std::string& text, COLORREF& colour)
{
    std::string hex = text;
    if (!hex.empty() && hex[0] == '#')
        hex.erase(0, 1);
    // Checked before the conversion because strtoul would itself accept a sign, leading blanks or
    // a 0x prefix.
    if (hex.size() != 6 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
    const unsigned long value = std::strtoul(hex.c_str(), nullptr, 16);
    // The text has red first, but a COLORREF keeps red in its lowest byte: "FF8000" becomes red
    // 255, green 128, blue 0, stored as 0x000080FF.
    colour = RGB((value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty())
        return Fail("usage: dt2host info | register | unregister | render ... | window ... | samples FOLDER (see "
                    "README)");
    const std::string command = args[0];

    THostOptions options;
    // The word after samples is a folder, not a flag, so the loop is skipped for that command.
    for (size_t i = command == "samples" ? args.size() : 1; i < args.size(); ++i) {
        const std::string& flag = args[i];
        const bool hasValue = i + 1 < args.size();
        const std::string value = hasValue ? args[i + 1] : std::string();
        // Each flag that takes a value calls this before using it. Stepping i here makes the
        // loop's own ++i land on the next flag: with --size at 1, i goes to 2, then 3. The value
        // was copied beforehand, so the step doesn't change it.
        const auto need = [&]() {
            // A lambda cannot return from main, so the message is thrown to the catch below.
            if (!hasValue)
                throw std::string("missing value after " + flag);
            ++i;
        };
        try {
            if (flag == "--dll") {
                need();
                options.DllPath = value;
            } else if (flag == "--settings") {
                need();
                options.Settings = value;
            } else if (flag == "--size") {
                need();
                if (!ParsePair(value, 'x', options.Width, options.Height) || options.Width < 0 || options.Height < 0)
                    return Fail("bad --size " + value + " (want WxH)");
            } else if (flag == "--at") {
                need();
                if (!ParsePair(value, ',', options.Left, options.Top))
                    return Fail("bad --at " + value + " (want X,Y)");
            } else if (flag == "--canvas") {
                need();
                // Zero is refused here, unlike in --size, because a canvas of 0 already means that
                // none was given.
                if (!ParsePair(value, 'x', options.CanvasWidth, options.CanvasHeight) || options.CanvasWidth <= 0
                    || options.CanvasHeight <= 0)
                    return Fail("bad --canvas " + value + " (want WxH)");
            } else if (flag == "--fill") {
                need();
                if (!ParseColour(value, options.Fill))
                    return Fail("bad --fill " + value + " (want RRGGBB)");
                // Fill alone cannot show that a colour was given, since 0 is also black.
                options.HasFill = true;
            } else if (flag == "--paints") {
                need();
                options.Paints = std::atoi(value.c_str());
                if (options.Paints < 0)
                    return Fail("bad --paints " + value);
            } else if (flag == "--out") {
                need();
                options.OutFile = value;
            } else if (flag == "--interval") {
                need();
                options.IntervalMs = std::atoi(value.c_str());
            } else if (flag == "--seconds") {
                need();
                options.Seconds = std::atof(value.c_str());
            } else {
                return Fail("unknown argument " + flag);
            }
        } catch (const std::string& message) {
            return Fail(message);
        }
    }

    std::string error;
    if (command == "info")
        error = RunInfo(options);
    else if (command == "register")
        error = RunRegister(options, true);
    else if (command == "unregister")
        error = RunRegister(options, false);
    else if (command == "render")
        error = RunRender(options);
    else if (command == "window")
        error = RunWindow(options);
    else if (command == "samples" && args.size() == 2)
        error = RunSamples(args[1]);
    else
        return Fail("unknown command " + command);
    // Flags were parsed before the command was looked up, so a bad flag is reported ahead of an
    // unknown command.
    if (!error.empty())
        return Fail(error);
    return 0;
}
