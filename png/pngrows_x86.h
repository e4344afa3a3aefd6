#pragma once
// Row loops for x86 processors with SSSE3 and SSE 4.1, chosen at run time when the processor has
// them: the Up filter, the Paeth filter on two-, three- and four-byte pixels, the Sub and Average
// filters on three- and four-byte pixels, the byte reordering of 8-bit RGB and RGBA rows into the
// stored blue-green-red layout, and the splitting of 8-bit grey-with-alpha rows.
#include <cstddef>
#include <cstdint>

namespace pngrows {

// True when the processor runs the loops below.
bool HaveWideRows();

// Row buffers must have at least 32 spare bytes after size.
void UnfilterPaeth3(uint8_t* row, const uint8_t* previous, size_t size);
void UnfilterPaeth4(uint8_t* row, const uint8_t* previous, size_t size);
void UnfilterPaeth2(uint8_t* row, const uint8_t* previous, size_t size);
void UnfilterUp(uint8_t* row, const uint8_t* previous, size_t size);
void UnfilterAverage3(uint8_t* row, const uint8_t* previous, size_t size);
void UnfilterAverage4(uint8_t* row, const uint8_t* previous, size_t size);
void UnfilterSub3(uint8_t* row, size_t size);
void UnfilterSub4(uint8_t* row, size_t size);
// count pixels; the source row has spare bytes after its data, the destination does not.
void StoreRGB8(const uint8_t* row, uint8_t* pixels, uint32_t count);
void StoreRGBA8(const uint8_t* row, uint8_t* pixels, uint8_t* alpha, uint32_t count);
// The grey bytes of 8-bit grey-with-alpha rows to the stored indices, the alpha bytes to the plane.
void StoreGreyAlpha8(const uint8_t* row, uint8_t* pixels, uint8_t* alpha, uint32_t count);

// zlib's crc32, by carry-less multiplication when the processor has it. Usable on any processor.
uint32_t Crc32(uint32_t crc, const uint8_t* data, size_t size);
// zlib's adler32, by vector sums when the processor has SSSE3. Usable on any processor.
uint32_t Adler32(uint32_t adler, const uint8_t* data, size_t size);

} // namespace pngrows
