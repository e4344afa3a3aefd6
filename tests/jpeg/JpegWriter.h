#pragma once
// Builds JPEG files in memory for the tests and benchmarks with libjpeg's own encoder.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>
// jpeglib.h wants the C types it names declared first.
#include <jpeglib.h>

namespace jpegtest {

struct TJpegOptions {
    J_COLOR_SPACE Space = JCS_RGB; // of the samples given: grey, RGB or CMYK
    int Quality = 75; // libjpeg's default
    bool Progressive = false;
    bool FullResolutionColour = false; // no chroma subsampling
    std::vector<uint8_t> App1 {}; // written as an APP1 block when not empty
};

inline int ComponentsOf(J_COLOR_SPACE space)
{
    return space == JCS_GRAYSCALE ? 1 : space == JCS_CMYK ? 4 : 3;
}

// samples: height rows of width × ComponentsOf(options.Space) bytes, top row first.
inline std::vector<uint8_t> EncodeJpeg(
    const uint8_t* samples, uint32_t width, uint32_t height, const TJpegOptions& options = {})
{
    jpeg_compress_struct info {};
    jpeg_error_mgr errors {};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    const int components = ComponentsOf(options.Space);
    info.image_width = width;
    info.image_height = height;
    info.input_components = components;
    info.in_color_space = options.Space;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, options.Quality, TRUE);
    if (options.FullResolutionColour)
        info.comp_info[0].h_samp_factor = info.comp_info[0].v_samp_factor = 1;
    if (options.Progressive)
        jpeg_simple_progression(&info);
    jpeg_start_compress(&info, TRUE);
    if (!options.App1.empty())
        jpeg_write_marker(&info, JPEG_APP0 + 1, options.App1.data(), static_cast<unsigned>(options.App1.size()));
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(samples + size_t { info.next_scanline } * width * components);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    std::vector<uint8_t> bytes(buffer, buffer + size);
    jpeg_destroy_compress(&info);
    std::free(buffer);
    return bytes;
}

// The same file with its frame header (SOF0 or SOF2: marker, length, precision, height, width)
// made to declare another size; its scans stay those of the picture encoded.
inline std::vector<uint8_t> DeclaringSize(std::vector<uint8_t> bytes, uint16_t width, uint16_t height)
{
    for (size_t at = 2; at + 9 < bytes.size(); ++at) {
        if (bytes[at] == 0xFF && (bytes[at + 1] == 0xC0 || bytes[at + 1] == 0xC2)) {
            bytes[at + 5] = static_cast<uint8_t>(height >> 8);
            bytes[at + 6] = static_cast<uint8_t>(height);
            bytes[at + 7] = static_cast<uint8_t>(width >> 8);
            bytes[at + 8] = static_cast<uint8_t>(width);
            break;
        }
    }
    return bytes;
}

// A picture of one flat colour.
inline std::vector<uint8_t> EncodeFlatJpeg(
    uint32_t width, uint32_t height, uint8_t level, const TJpegOptions& options = {})
{
    const std::vector<uint8_t> samples(size_t { width } * height * ComponentsOf(options.Space), level);
    return EncodeJpeg(samples.data(), width, height, options);
}

// A progressive grey JPEG of scans that cost libjpeg a pass over the picture each and take a few
// bytes of the file: a DC scan, then `scans` scans of coefficients 1 to `last` that are nothing but
// end-of-block runs of 16 384 blocks. Built by hand: libjpeg's encoder writes no such file. The
// size must be a multiple of 128 pixels in both directions (whole runs).
inline std::vector<uint8_t> ScanBombJpeg(uint16_t width, uint16_t height, int scans, uint8_t last = 63)
{
    std::vector<uint8_t> out = { 0xFF, 0xD8 };
    const auto put = [&](std::initializer_list<uint8_t> bytes) { out.insert(out.end(), bytes); };
    put({ 0xFF, 0xDB, 0x00, 0x43, 0x00 }); // quantization table 0: all ones
    out.insert(out.end(), 64, 1);
    put({ 0xFF, 0xC2, 0x00, 0x0B, 0x08, static_cast<uint8_t>(height >> 8), static_cast<uint8_t>(height),
        static_cast<uint8_t>(width >> 8), static_cast<uint8_t>(width), 0x01, 0x01, 0x11, 0x00 });
    // One code each, "0": the DC difference 0, and an end-of-block run of 2^14 and 14 more bits.
    for (const uint8_t tableClass : { 0x00, 0x10 }) {
        put({ 0xFF, 0xC4, 0x00, 0x14, tableClass, 0x01 });
        out.insert(out.end(), 15, 0);
        out.push_back(tableClass ? 0xE0 : 0x00);
    }
    const size_t blocks = size_t { width / 8u } * (height / 8u);
    put({ 0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00 });
    out.insert(out.end(), (blocks + 7) / 8, 0x00);
    const size_t runBits = blocks / 16384 * 15;
    for (int scan = 0; scan < scans; ++scan) {
        put({ 0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x01, last, 0x00 });
        out.insert(out.end(), runBits / 8, 0x00);
        if (runBits % 8)
            out.push_back(static_cast<uint8_t>(0xFF >> (runBits % 8))); // padded with one bits
    }
    put({ 0xFF, 0xD9 });
    return out;
}

} // namespace jpegtest
