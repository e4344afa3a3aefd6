/*
 * Makes and frees a DIB section together with its memory device context, dropping any earlier pair
 * before making a new one.
 */
#include "platform/DibStorage.h"

bool TDibStorage::Create(const BITMAPINFO& info, uint64_t byteCount)
{
    Release();
    if (byteCount == 0 || byteCount > MaxPixelBufferBytes)
        return false;
    m_dc = CreateCompatibleDC(nullptr);
    if (!m_dc)
        return false;
    void* bits = nullptr;
    m_bitmap = CreateDIBSection(m_dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!m_bitmap || !bits) {
        // The device context already exists here, so Release must delete it to leave nothing held.
        Release();
        return false;
    }
    // A fresh section's memory is zero already.
    m_bits = static_cast<uint8_t*>(bits);
    return true;
}

void TDibStorage::Release()
{
    if (m_bitmap)
        DeleteObject(m_bitmap);
    if (m_dc)
        DeleteDC(m_dc);
    m_bitmap = nullptr;
    m_dc = nullptr;
    m_bits = nullptr;
}
