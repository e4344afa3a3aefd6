/*
 * Turns a top-down RGB image into a complete PNG or BMP byte sequence in memory, then writes it to
 * disk in one go. WriteHostImage picks the encoder from the file name's extension and opens the
 * file only once the bytes exist, so a name with another extension touches nothing on disk. Both
 * encoders expect Rgb to hold Width * Height * 3 bytes.
 */
#include "host/ImageWriter.h"
#include "platform/DibGeometry.h"
#include <cstdio>
#include <memory>
#include <zlib.h>

namespace {

// Closes the file when a short write leaves early; otherwise release() hands it to the checked
// fclose, so it is not closed twice.
struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using TFile = std::unique_ptr<FILE, FileCloser>;

void PutBigEndian32(std::vector<uint8_t>& out, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(value >> shift));
}

void PutChunk(std::vector<uint8_t>& out, const char type[4], const std::vector<uint8_t>& data)
{
    PutBigEndian32(out, static_cast<uint32_t>(data.size()));
    // An index, not a pointer, because the inserts below may reallocate the buffer.
    const size_t typeAt = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    // The CRC covers the four type bytes and the data but not the length field before them.
    const uLong crc = crc32(0, out.data() + typeAt, static_cast<uInt>(data.size() + 4));
    PutBigEndian32(out, static_cast<uint32_t>(crc));
}

std::vector<uint8_t> EncodePng(const THostImage& image)
{
    std::vector<uint8_t> out = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n' };
    std::vector<uint8_t> header;
    PutBigEndian32(header, image.Width);
    PutBigEndian32(header, image.Height);
    header.insert(header.end(), { 8, 2, 0, 0, 0 }); // 8-bit RGB, deflate, no filter choice, no interlace
    PutChunk(out, "IHDR", header);

    const size_t rowSize = static_cast<size_t>(image.Width) * 3;
    std::vector<uint8_t> raw;
    raw.reserve((rowSize + 1) * image.Height);
    for (int32_t y = 0; y < image.Height; ++y) {
        // PNG puts a filter byte before each row; 0 means the bytes are stored unfiltered.
        raw.push_back(0);
        raw.insert(raw.end(), image.Rgb.begin() + y * rowSize, image.Rgb.begin() + (y + 1) * rowSize);
    }
    // packedSize goes in as the worst-case capacity and comes back as the length used, to which
    // the buffer is then cut.
    uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
    std::vector<uint8_t> packed(packedSize);
    compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()), 6);
    packed.resize(packedSize);
    PutChunk(out, "IDAT", packed);
    PutChunk(out, "IEND", {});
    return out;
}

void PutLittleEndian(std::vector<uint8_t>& out, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

std::vector<uint8_t> EncodeBmp(const THostImage& image)
{
    // Rows are padded to four bytes: a width of 5 gives 15 bytes of pixels and a rowSize of 16.
    const auto rowSize = static_cast<uint32_t>(DibRowSize(static_cast<uint32_t>(image.Width), 24));
    const uint32_t imageSize = rowSize * image.Height;
    std::vector<uint8_t> out;
    out.push_back('B');
    out.push_back('M');
    PutLittleEndian(out, 14 + 40 + imageSize, 4);
    PutLittleEndian(out, 0, 4);
    PutLittleEndian(out, 14 + 40, 4);
    PutLittleEndian(out, 40, 4);
    PutLittleEndian(out, image.Width, 4);
    PutLittleEndian(out, image.Height, 4);
    PutLittleEndian(out, 1, 2);
    PutLittleEndian(out, 24, 2);
    // The last six header fields; only the second, the image size, is not zero, and a zero
    // compression field means plain RGB.
    for (int i = 0; i < 6; ++i)
        PutLittleEndian(out, i == 1 ? imageSize : 0, 4);
    // A positive height in the header means bottom-up rows, so the last row goes first, each pixel
    // as blue, green, red.
    for (int32_t y = image.Height - 1; y >= 0; --y) {
        const uint8_t* row = image.Rgb.data() + static_cast<size_t>(y) * image.Width * 3;
        for (int32_t x = 0; x < image.Width; ++x) {
            out.push_back(row[x * 3 + 2]);
            out.push_back(row[x * 3 + 1]);
            out.push_back(row[x * 3]);
        }
        out.resize(out.size() + (rowSize - image.Width * 3), 0);
    }
    return out;
}

// Folds only the text to lower case, so the suffix must be given in lower case.
bool EndsWithNoCase(const std::string& text, const std::string& suffix)
{
    if (text.size() < suffix.size())
        return false;
    for (size_t i = 0; i < suffix.size(); ++i) {
        char c = text[text.size() - suffix.size() + i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != suffix[i])
            return false;
    }
    return true;
}

} // namespace

std::string WriteHostImage(const std::string& fileName, const THostImage& image)
{
    std::vector<uint8_t> bytes;
    if (EndsWithNoCase(fileName, ".png"))
        bytes = EncodePng(image);
    else if (EndsWithNoCase(fileName, ".bmp"))
        bytes = EncodeBmp(image);
    else
        return "the output file must end in .png or .bmp: " + fileName;
    TFile file(std::fopen(fileName.c_str(), "wb"));
    if (!file)
        return "cannot create " + fileName;
    // Buffered data meets a full disk only when the file is closed.
    if (std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size() || std::fclose(file.release()) != 0)
        return "cannot write " + fileName;
    return {};
}
