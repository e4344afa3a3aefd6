/*
 * Keeps one process-wide list of picture formats and uses it to turn a file name into a loaded
 * graphic. A load takes the extension, finds its class, creates a fresh graphic, gives it the
 * decode target and lets it read. SetGraphic runs only after that has succeeded, so an exception
 * leaves the held graphic untouched. Stream loading adds a second attempt, with the class chosen
 * by the first bytes.
 */
#include "platform/Picture.h"
#include "platform/Exceptions.h"
#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

namespace {

// An empty optional means "not built yet", which differs from a built list with no entries:
// unregistering every class does not bring the built-ins back, while a reset does.
std::optional<std::vector<TFileFormat>>& Registry()
{
    static std::optional<std::vector<TFileFormat>> formats;
    return formats;
}

// Built-ins go in before a caller's entries, so the backward searches let a caller's "bmp"
// override the built-in one. The returned reference dies with ReleaseFileFormats.
std::vector<TFileFormat>& Formats()
{
    auto& registry = Registry();
    if (!registry) {
        registry.emplace();
        RegisterBuiltInFileFormats(*registry);
    }
    return *registry;
}

// Changes only ASCII letters, whatever the locale: "PnG" becomes "png", and other bytes pass
// unchanged.
std::string LowerCase(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

} // namespace

void TPicture::RegisterFileFormat(
    const std::string& extension, const std::string& description, TGraphicClass graphicClass)
{
    Formats().push_back({ LowerCase(extension), description, graphicClass });
}

void TPicture::UnregisterGraphicClass(TGraphicClass graphicClass)
{
    auto& formats = Formats();
    std::erase_if(formats, [&](const TFileFormat& f) { return f.GraphicClass == graphicClass; });
}

TGraphicClass TPicture::FindGraphicClass(const std::string& extension)
{
    const std::string wanted = LowerCase(extension);
    const auto& formats = Formats();
    for (auto it = formats.rbegin(); it != formats.rend(); ++it)
        if (it->Extension == wanted)
            return it->GraphicClass;
    return nullptr;
}

std::vector<TFileFormat> TPicture::FileFormats()
{
    return Formats();
}

void TPicture::ReleaseFileFormats()
{
    Registry().reset();
}

std::string FileNameExtension(const std::string& fileName)
{
    // Finding the last of all three characters at once keeps a folder's point from counting: in
    // "C:\a.b\file" the last hit is the backslash, so the result is empty.
    const size_t dot = fileName.find_last_of(".\\:");
    if (dot == std::string::npos || fileName[dot] != '.')
        return {};
    return fileName.substr(dot + 1);
}

namespace {

TGraphicClass ClassForFile(const std::string& fileName)
{
    const std::string extension = FileNameExtension(fileName);
    const TGraphicClass graphicClass = TPicture::FindGraphicClass(extension);
    if (!graphicClass)
        throw EInvalidGraphic("Unknown picture file extension (." + extension + ")");
    return graphicClass;
}

// The formats a file's first bytes name, for a file whose extension names another: the five that
// say what they are in their first bytes. A WebP file is a RIFF file whose form is "WEBP".
struct TSignature {
    const char* Extension;
    std::string_view Bytes;
    size_t At = 0;
};
constexpr TSignature Signatures[] = {
    { "png", std::string_view("\x89PNG\r\n\x1A\n", 8) },
    { "gif", "GIF87a" },
    { "gif", "GIF89a" },
    { "jpg", "\xFF\xD8\xFF" },
    { "webp", "WEBP", 8 },
    { "bmp", "BM" },
};

TGraphicClass ClassBySignature(const uint8_t* head, size_t size)
{
    for (const TSignature& s : Signatures) {
        // True for every entry but "webp", which also needs the RIFF tag at the start.
        const bool riff = std::string_view(s.Extension) != "webp" || (size >= 4 && std::memcmp(head, "RIFF", 4) == 0);
        // The size test comes first so that memcmp stays inside the bytes read; WebP needs 8 + 4 =
        // 12, the full head buffer.
        if (riff && size >= s.At + s.Bytes.size() && std::memcmp(head + s.At, s.Bytes.data(), s.Bytes.size()) == 0)
            return TPicture::FindGraphicClass(s.Extension);
    }
    return nullptr;
}

} // namespace

void TPicture::LoadFromFile(const std::string& fileName)
{
    std::unique_ptr<TGraphic> graphic = ClassForFile(fileName)();
    graphic->SetDecodeTarget(m_decodeTarget);
    graphic->LoadFromFile(fileName);
    SetGraphic(std::move(graphic));
}

void TPicture::LoadFromStream(const std::string& fileName, TStream& stream)
{
    const TGraphicClass named = ClassForFile(fileName);
    // The picture need not begin at position 0, so both rewinds return here.
    const int64_t start = stream.Position();
    std::unique_ptr<TGraphic> graphic = named();
    graphic->SetDecodeTarget(m_decodeTarget);
    try {
        graphic->LoadFromStream(stream);
    } catch (...) {
        // A file named for one format that holds another (PNG bytes saved as ".jpg") loads as what
        // its bytes say it is; when they say nothing else, or that format refuses them too, the
        // failure is the named format's. A failure of the system is no refusal of the bytes.
        const std::exception_ptr refused = std::current_exception();
        if (IsSystemFailure(refused))
            throw;
        uint8_t head[12] = {};
        stream.SetPosition(start);
        // A negative result cast straight to size_t would become huge and pass the signature size
        // checks.
        const size_t got = static_cast<size_t>(std::max(0, stream.Read(head, sizeof head)));
        const TGraphicClass byBytes = ClassBySignature(head, got);
        if (!byBytes || byBytes == named)
            throw;
        graphic = byBytes();
        graphic->SetDecodeTarget(m_decodeTarget);
        stream.SetPosition(start);
        try {
            graphic->LoadFromStream(stream);
        } catch (...) {
            if (IsSystemFailure(std::current_exception()))
                throw;
            // A plain throw here would pass on the second format's error instead of the first.
            std::rethrow_exception(refused);
        }
    }
    SetGraphic(std::move(graphic));
}

std::string TPicture::FormatName(const std::string& fileName)
{
    const std::string wanted = LowerCase(FileNameExtension(fileName));
    const auto& formats = Formats();
    for (auto it = formats.rbegin(); it != formats.rend(); ++it)
        if (it->Extension == wanted)
            return it->Description;
    return "unknown format";
}

void TPicture::SetGraphic(std::unique_ptr<TGraphic> graphic)
{
    // The old graphic is destroyed before OnChange runs, so pointers taken earlier from Graphic()
    // are invalid by then.
    m_graphic = std::move(graphic);
    if (OnChange)
        OnChange(*this);
}
