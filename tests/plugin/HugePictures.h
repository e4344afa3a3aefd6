#pragma once
// Huge pictures written by code straight to a file, row by row, so that making them never holds
// them in memory: a JPEG through libjpeg's encoder and an RGBA PNG (progressive or interlaced)
// through zlib. Their content is photo-like (smooth light, a soft pattern and a little noise) and
// the same function gives every sample again, for references computed the same streaming way.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>
#include <zlib.h>
// jpeglib.h wants the C types it names declared first.
#include <jpeglib.h>

namespace hugetest {

inline uint32_t Noise(uint32_t x, uint32_t y)
{
    uint32_t h = x * 0x9E3779B1u ^ (y + 7) * 0x85EBCA77u;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    return h ^ h >> 12;
}

// Sample c (red, green, blue, alpha) of pixel (x, y) of a width x height picture; without its noise
// the picture compresses to almost nothing.
inline uint8_t Sample(uint32_t x, uint32_t y, uint32_t c, uint32_t width, uint32_t height, bool noise = true)
{
    switch (c) {
    case 0:
        return static_cast<uint8_t>(uint64_t { x } * 200 / width + 20 + (noise ? Noise(x, y) % 9 : 0));
    case 1:
        return static_cast<uint8_t>(
            uint64_t { y } * 180 / height + ((x / 40 + y / 40) % 2) * 40 + (noise ? Noise(y, x) % 7 : 0));
    case 2:
        return static_cast<uint8_t>(((x + 2 * y) / 3) % 256 / 2 + 60);
    default:
        // Clear on the left, opaque on the right, a ramp between.
        return static_cast<uint8_t>(x < width / 4 ? 0
                : x >= width * 3 / 4              ? 255
                                                  : (uint64_t { x } - width / 4) * 510 / width);
    }
}

// A progressive file keeps every coefficient in the encoder until its last scan: libjpeg gets
// 64 MiB of memory for them and spills the rest to a temporary file.
inline bool WriteHugeJpeg(
    const std::string& path, uint32_t width, uint32_t height, int quality = 90, bool progressive = false)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return false;
    jpeg_compress_struct info {};
    jpeg_error_mgr errors {};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    jpeg_stdio_dest(&info, file);
    info.image_width = width;
    info.image_height = height;
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    if (progressive) {
        jpeg_simple_progression(&info);
        info.mem->max_memory_to_use = 64L << 20;
    }
    jpeg_start_compress(&info, TRUE);
    std::vector<uint8_t> row(size_t { width } * 3);
    while (info.next_scanline < height) {
        const uint32_t y = info.next_scanline;
        for (uint32_t x = 0; x < width; ++x)
            for (uint32_t c = 0; c < 3; ++c)
                row[size_t { x } * 3 + c] = Sample(x, y, c, width, height);
        JSAMPROW rows[] = { row.data() };
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return std::fclose(file) == 0;
}

inline void PutBig32(std::vector<uint8_t>& out, uint32_t v)
{
    out.insert(out.end(), { uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v) });
}

inline void WriteChunk(FILE* file, const char* type, const uint8_t* data, uint32_t size)
{
    std::vector<uint8_t> head;
    PutBig32(head, size);
    head.insert(head.end(), type, type + 4);
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
    if (size > 0)
        crc = crc32(crc, data, size);
    std::fwrite(head.data(), 1, head.size(), file);
    std::fwrite(data, 1, size, file);
    std::vector<uint8_t> tail;
    PutBig32(tail, static_cast<uint32_t>(crc));
    std::fwrite(tail.data(), 1, 4, file);
}

// How a huge PNG is written.
struct THugePngForm {
    bool Alpha = true; // RGBA, or RGB
    bool Interlaced = false; // Adam7
    // Without the noise and each row Up-filtered: a 16384 x 16384 RGBA picture takes a few MB.
    bool Smooth = false;
};

// An 8-bit RGBA or RGB PNG, each row unfiltered (or Up-filtered), in IDAT chunks of 1 MiB.
inline bool WriteHugePng(const std::string& path, uint32_t width, uint32_t height, const THugePngForm& form = {})
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return false;
    const uint8_t signature[] = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n' };
    std::fwrite(signature, 1, 8, file);
    std::vector<uint8_t> header;
    PutBig32(header, width);
    PutBig32(header, height);
    header.insert(header.end(), { 8, uint8_t(form.Alpha ? 6 : 2), 0, 0, uint8_t(form.Interlaced ? 1 : 0) });
    WriteChunk(file, "IHDR", header.data(), static_cast<uint32_t>(header.size()));
    z_stream z {};
    deflateInit(&z, 1);
    const uint32_t channels = form.Alpha ? 4 : 3;
    // The row, and the pass's row above it as it is (for the Up filter).
    std::vector<uint8_t> row(size_t { width } * channels + 1), above(row.size()), out(1 << 20);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const auto flushOut = [&] {
        WriteChunk(file, "IDAT", out.data(), static_cast<uint32_t>(out.size() - z.avail_out));
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
    };
    const auto deflateRow = [&](size_t size, bool last) {
        z.next_in = row.data();
        z.avail_in = static_cast<uInt>(size);
        for (;;) {
            const int result = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
            if (z.avail_out == 0)
                flushOut();
            if (last ? result == Z_STREAM_END : z.avail_in == 0)
                break;
        }
    };
    // A progressive picture is one pass of every row and column.
    constexpr uint32_t firstRow[7] = { 0, 0, 4, 0, 2, 0, 1 }, firstColumn[7] = { 0, 4, 0, 2, 0, 1, 0 };
    constexpr uint32_t rowStep[7] = { 8, 8, 8, 4, 4, 2, 2 }, columnStep[7] = { 8, 8, 4, 4, 2, 2, 1 };
    for (int pass = form.Interlaced ? 0 : 6; pass < 7; ++pass) {
        const uint32_t x0 = form.Interlaced ? firstColumn[pass] : 0, dx = form.Interlaced ? columnStep[pass] : 1;
        const uint32_t y0 = form.Interlaced ? firstRow[pass] : 0, dy = form.Interlaced ? rowStep[pass] : 1;
        if (width <= x0)
            continue;
        std::fill(above.begin(), above.end(), uint8_t { 0 });
        for (uint32_t y = y0; y < height; y += dy) {
            size_t at = 1;
            for (uint32_t x = x0; x < width; x += dx)
                for (uint32_t c = 0; c < channels; ++c)
                    row[at++] = Sample(x, y, c, width, height, !form.Smooth);
            row[0] = form.Smooth ? 2 : 0;
            if (form.Smooth)
                for (size_t i = 1; i < at; ++i) {
                    const uint8_t sample = row[i];
                    row[i] = static_cast<uint8_t>(sample - above[i]);
                    above[i] = sample;
                }
            deflateRow(at, false);
        }
    }
    deflateRow(0, true);
    if (z.avail_out < out.size())
        flushOut();
    deflateEnd(&z);
    WriteChunk(file, "IEND", nullptr, 0);
    return std::fclose(file) == 0;
}

} // namespace hugetest
