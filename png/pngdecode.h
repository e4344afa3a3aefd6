#pragma once
// The row filters and row sizes of the image-data decoder, open to the tests.
#include <cstddef>
#include <cstdint>

// Bytes of one filtered row of the given width, without its filter-type byte.
int32_t FilteredRowSize(uint8_t colorType, uint8_t bitDepth, uint32_t width);
// The filters' bytes per complete pixel (1 below 8 bits).
uint32_t FilterStrideFor(uint8_t colorType, uint8_t bitDepth);
// Undoes a row's filter in place; previous is the unfiltered row above (all zero for the first).
void UnfilterRow(uint8_t filter, uint8_t* row, const uint8_t* previous, size_t size, uint32_t stride);
