#pragma once
// JPEG files made by code for the paint tests.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>
// jpeglib.h wants the C types it names declared first.
#include <jpeglib.h>

// A 16 x 16 JPEG whose first component names a quantization table the file never defines: the
// header reads, the load succeeds, and libjpeg refuses the data when the picture is first drawn.
// Kept as tests/regressions/paint/quant-table-undefined.draw.bad.jpg.
inline std::vector<uint8_t> JpegFailingAtFirstDraw()
{
    jpeg_compress_struct info {};
    jpeg_error_mgr errors {};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = 16;
    info.image_height = 16;
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_start_compress(&info, TRUE);
    std::vector<uint8_t> row(16 * 3, 0x80);
    while (info.next_scanline < info.image_height) {
        JSAMPROW rows[] = { row.data() };
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    std::vector<uint8_t> bytes(buffer, buffer + size);
    jpeg_destroy_compress(&info);
    free(buffer);
    for (size_t i = 2; i + 12 < bytes.size(); ++i)
        if (bytes[i] == 0xFF && bytes[i + 1] == 0xC0) {
            bytes[i + 2 + 2 + 6 + 2] = 3; // the first component's table selector
            break;
        }
    return bytes;
}
