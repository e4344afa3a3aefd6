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
    std::vector<uint8_t> App1; // written as an APP1 block when not empty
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

// A picture of one flat colour.
inline std::vector<uint8_t> EncodeFlatJpeg(
    uint32_t width, uint32_t height, uint8_t level, const TJpegOptions& options = {})
{
    const std::vector<uint8_t> samples(size_t { width } * height * ComponentsOf(options.Space), level);
    return EncodeJpeg(samples.data(), width, height, options);
}

} // namespace jpegtest
