#pragma once
// The pixel memory of a device-independent bitmap that the loaders fill and the drawing code reads.
// On Windows it is a DIB section made on a memory device context compatible with the screen (the
// section is not selected into that context); elsewhere it is plain zeroed memory, so the loaders
// build and run without GDI.
#include "platform/WinTypes.h"
#include <cstddef>
#include <cstdint>

class TDibStorage {
public:
    TDibStorage() = default;
    ~TDibStorage() { Release(); }
    TDibStorage(const TDibStorage&) = delete;
    TDibStorage& operator=(const TDibStorage&) = delete;

    // Makes storage for the bitmap that info describes; byteCount is the size of its pixels (rows
    // padded to 32 bits). The memory is zero. Gives false, with nothing held, when the memory or the
    // section cannot be had; a bitmap without pixels cannot be had either.
    bool Create(const BITMAPINFO& info, uint64_t byteCount);
    void Release();

    uint8_t* Bits() const { return m_bits; }
    // The DIB section and its device context (null natively).
    HBITMAP Handle() const { return m_bitmap; }
    HDC DC() const { return m_dc; }

private:
    uint8_t* m_bits = nullptr;
    HBITMAP m_bitmap = nullptr;
    HDC m_dc = nullptr;
};

// A zeroed heap block for pixel-sized buffers (alpha planes): null when the size cannot be had. The
// limit is the one a 32-bit process has, so the native build refuses what the DLL would refuse.
constexpr uint64_t MaxPixelBufferBytes = 0x7FFFFFFF;
struct TFreeDeleter {
    void operator()(void* block) const;
};
uint8_t* AllocateZeroedPixels(uint64_t byteCount);
