#include "plugin/NetImageAnswer.h"
#include <algorithm>
#include <array>
#include <limits>

namespace {

// A signature: bytes expected at an offset of the file.
struct TSignature {
    size_t Offset = 0;
    std::string_view Bytes;
};

using namespace std::string_view_literals;

// Each format is known by one or two signatures, both of which must match.
struct TFormatSignature {
    TSignature First;
    TSignature Second; // empty when one is enough
};

constexpr TSignature Png { 0, "\x89PNG\r\n\x1A\n"sv };
constexpr TSignature Gif87 { 0, "GIF87a"sv };
constexpr TSignature Gif89 { 0, "GIF89a"sv };
constexpr TSignature Jpeg { 0, "\xFF\xD8\xFF"sv };
constexpr TSignature Riff { 0, "RIFF"sv };
constexpr TSignature WebP { 8, "WEBP"sv };
constexpr TSignature Bmp { 0, "BM"sv };
constexpr TSignature Icon { 0, "\x00\x00\x01\x00"sv }; // an icon directory: reserved 0, type 1
constexpr TSignature PlaceableMetafile { 0, "\xD7\xCD\xC6\x9A"sv };
constexpr TSignature EnhancedHeader { 0, "\x01\x00\x00\x00"sv }; // EMR_HEADER
constexpr TSignature EnhancedSignature { 40, " EMF"sv };

constexpr std::array<TFormatSignature, 9> FormatSignatures = { {
    { Png, {} },
    { Gif87, {} },
    { Gif89, {} },
    { Jpeg, {} },
    { Riff, WebP },
    { Bmp, {} },
    { Icon, {} },
    { PlaceableMetafile, {} },
    { EnhancedHeader, EnhancedSignature },
} };

bool Matches(std::string_view head, const TSignature& signature)
{
    return signature.Bytes.empty()
        || (head.size() >= signature.Offset + signature.Bytes.size()
            && head.substr(signature.Offset, signature.Bytes.size()) == signature.Bytes);
}

uint32_t Little32(std::string_view bytes, size_t offset)
{
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i)
        value |= uint32_t { static_cast<uint8_t>(bytes[offset + i]) } << (8 * i);
    return value;
}

bool EndsWith(std::string_view bytes, std::string_view end)
{
    return bytes.size() >= end.size() && bytes.substr(bytes.size() - end.size()) == end;
}

} // namespace

bool IsWholePictureStatus(uint32_t status)
{
    return status >= 200 && status <= 299 && status != 204 && status != 206;
}

bool StartsAsPicture(std::string_view head)
{
    for (const TFormatSignature& format : FormatSignatures)
        if (Matches(head, format.First) && Matches(head, format.Second))
            return true;
    return false;
}

bool EndsAsPicture(std::string_view head, std::string_view tail, uint64_t size)
{
    if (Matches(head, Png))
        return EndsWith(tail, "\0\0\0\0IEND\xAE\x42\x60\x82"sv); // an empty IEND chunk and its CRC
    if (Matches(head, Gif87) || Matches(head, Gif89))
        return EndsWith(tail, "\x3B"sv);
    if (Matches(head, Jpeg))
        return EndsWith(tail, "\xFF\xD9"sv);
    if (Matches(head, Riff) && head.size() >= 8)
        return size >= uint64_t { Little32(head, 4) } + 8; // the RIFF size counts from offset 8
    if (Matches(head, Bmp) && head.size() >= 6)
        return size >= Little32(head, 2); // the file header's size
    if (Matches(head, EnhancedSignature) && head.size() >= 52)
        return size >= Little32(head, 48); // the header's size of the whole metafile
    return true;
}

std::optional<uint64_t> ParseContentLength(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const auto digit = static_cast<uint64_t>(c - '0');
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::string UrlWithoutCredentials(std::string_view url)
{
    // The authority runs from after "//" to the first '/', '?' or '#'; the credentials end at
    // its last '@'.
    const size_t slashes = url.find("//");
    if (slashes == std::string_view::npos)
        return std::string(url);
    const size_t start = slashes + 2;
    const size_t end = std::min(url.find_first_of("/?#", start), url.size());
    const size_t at = url.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos)
        return std::string(url);
    return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}
