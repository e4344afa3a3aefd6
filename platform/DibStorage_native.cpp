#include "platform/DibStorage.h"
#include <cstdlib>

// calloc hands large blocks out as fresh pages, so a big picture costs nothing until it is decoded.
bool TDibStorage::Create(const BITMAPINFO&, uint64_t byteCount)
{
    Release();
    m_bits = AllocateZeroedPixels(byteCount);
    return m_bits != nullptr;
}

void TDibStorage::Release()
{
    std::free(m_bits);
    m_bits = nullptr;
}
