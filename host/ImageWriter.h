#pragma once
// Writes the host's pixels to a file: PNG or 24-bit BMP, chosen by the file's extension.
#include <cstdint>
#include <string>
#include <vector>

struct THostImage {
    int32_t Width = 0;
    int32_t Height = 0;
    std::vector<uint8_t> Rgb; // top-down rows of R, G, B
};

// Returns an error text, or the empty text on success.
std::string WriteHostImage(const std::string& fileName, const THostImage& image);
