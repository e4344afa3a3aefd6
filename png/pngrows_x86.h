#pragma once
// Row loops for x86 processors, each compiled for the instruction set it needs and chosen at run
// time by the processor's vector tier: the row filters (Up on any width; Sub, Average and Paeth on
// pixels of one to four bytes; Paeth over two rows at once), the byte reordering of 8-bit RGB and
// RGBA rows into the stored blue-green-red layout, the splitting of 8-bit grey-with-alpha rows, and
// zlib's two check values.
#include "platform/CpuTier.h"
#include <cstddef>
#include <cstdint>

namespace pngrows {

// Undoes one filter on a row of size bytes in place, against the unfiltered row above. Row buffers
// must have at least 32 spare bytes after size.
using TRowLoop = void (*)(uint8_t* row, const uint8_t* previous, size_t size);

// Undoes the Paeth filter on two rows at once, the lower one two pixels behind, so that the two
// dependency chains from pixel to pixel run side by side: row against above, and the lower row,
// whose filtered bytes are at below, against row; the lower row's result is written over above as
// soon as above's bytes are no longer needed. row and above need 32 spare bytes after size; below
// is only read, at most 4 bytes past size.
using TRowPairLoop = void (*)(uint8_t* row, uint8_t* above, const uint8_t* below, size_t size);
inline constexpr size_t PairReadPastRow = 4;

// The vector loops of one tier for one filter stride (bytes per pixel); null where the tier has
// no loop of its own, or for the scalar tier.
struct TUnfilterLoops {
    TRowLoop Sub = nullptr;
    TRowLoop Up = nullptr;
    TRowLoop Average = nullptr;
    TRowLoop Paeth = nullptr;
    TRowPairLoop PaethPair = nullptr;
};
TUnfilterLoops UnfilterLoops(uint32_t stride, TCpuTier tier);

// The wide stores below need this tier.
inline constexpr TCpuTier WideStoreTier = TCpuTier::Sse41;

// count pixels; the source row has spare bytes after its data, the destination does not.
void StoreRGB8(const uint8_t* row, uint8_t* pixels, uint32_t count);
void StoreRGBA8(const uint8_t* row, uint8_t* pixels, uint8_t* alpha, uint32_t count);
// The same, eight pixels per step; they need the AVX2 tier.
void StoreRGB8Avx2(const uint8_t* row, uint8_t* pixels, uint32_t count);
void StoreRGBA8Avx2(const uint8_t* row, uint8_t* pixels, uint8_t* alpha, uint32_t count);
// The grey bytes of 8-bit grey-with-alpha rows to the stored indices, the alpha bytes to the plane.
void StoreGreyAlpha8(const uint8_t* row, uint8_t* pixels, uint8_t* alpha, uint32_t count);

// zlib's crc32, by carry-less multiplication when the tier and the processor allow. Usable on any
// processor.
uint32_t Crc32(uint32_t crc, const uint8_t* data, size_t size);
// zlib's adler32, by vector sums from the SSSE3 tier on (wider from AVX2 on). Usable on any processor.
uint32_t Adler32(uint32_t adler, const uint8_t* data, size_t size);

} // namespace pngrows
