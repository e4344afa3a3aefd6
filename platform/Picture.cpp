#include "platform/Picture.h"
#include "platform/Exceptions.h"
#include <algorithm>
#include <optional>

namespace {

std::optional<std::vector<TFileFormat>>& Registry()
{
    static std::optional<std::vector<TFileFormat>> formats;
    return formats;
}

std::vector<TFileFormat>& Formats()
{
    auto& registry = Registry();
    if (!registry) {
        registry.emplace();
        RegisterBuiltInFileFormats(*registry);
    }
    return *registry;
}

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
    std::unique_ptr<TGraphic> graphic = ClassForFile(fileName)();
    graphic->SetDecodeTarget(m_decodeTarget);
    graphic->LoadFromStream(stream);
    SetGraphic(std::move(graphic));
}

void TPicture::SetGraphic(std::unique_ptr<TGraphic> graphic)
{
    m_graphic = std::move(graphic);
    if (OnChange)
        OnChange(*this);
}
