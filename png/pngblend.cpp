#include "png/pngblend.h"
#include "platform/Resample.h"
#include "png/pngimage.h"
#include "png/pnglang.h"
#include <array>
#include <vector>

namespace {

// Gives each image row as blue, green, red, alpha per pixel.
class TBlendSource {
public:
    explicit TBlendSource(const TPNGObject& picture)
        : m_header(picture.HeaderChunk())
    {
        m_bits = m_header.DibInfo.Header.biBitCount;
        if (m_bits == 24 && m_header.AlphaPlane())
            m_kind = Kind::Colour;
        else if (m_bits == 8 && m_header.AlphaPlane())
            m_kind = Kind::Ramp; // grey with alpha (and keyed 16-bit grey): the ramp carries gamma
        else if (m_header.Color() == TPngColorType::Palette && m_bits != 0) {
            m_kind = Kind::Palette;
            if (const auto* transparency = picture.ChunkList.ItemOf<TChunktRNS>())
                m_alpha = transparency->AlphaValues;
            else
                m_alpha.fill(255);
            // Without a PLTE chunk the indices show the zero colour table (black).
            if (const auto* palette = picture.ChunkList.ItemOf<TChunkPLTE>())
                m_entries = palette->EntryCount;
        }
    }

    bool Blends() const { return m_kind != Kind::None && m_header.Pixels(); }

    // A palette picture with an index beyond its PLTE entries fails the whole draw before anything
    // is blended, whichever part of it is visible.
    void CheckIndices() const
    {
        if (m_kind != Kind::Palette || m_entries < 0 || m_entries >= (1 << m_bits))
            return;
        const uint32_t width = m_header.Width;
        for (uint32_t y = 0; y < m_header.Height; ++y) {
            const uint8_t* stored = m_header.StoredRow(y);
            for (uint32_t x = 0; x < width; ++x) {
                const uint32_t bitOffset = x * m_bits;
                const uint32_t index = (stored[bitOffset / 8] >> (8 - m_bits - bitOffset % 8)) & ((1u << m_bits) - 1);
                if (static_cast<int32_t>(index) >= m_entries)
                    RaisePNGError<EPngError>(nullptr, pnglang::UnknownPaletteEntry);
            }
        }
    }

    void Row(uint32_t y, uint8_t* out) const
    {
        const uint8_t* stored = m_header.StoredRow(y);
        const uint32_t width = m_header.Width;
        const uint8_t* alpha = m_header.AlphaPlane() ? m_header.AlphaPlane() + size_t { width } * y : nullptr;
        const RGBQUAD* colors = m_header.DibInfo.Colors;
        if (m_kind == Kind::Colour) {
            for (uint32_t x = 0; x < width; ++x, out += 4, stored += 3) {
                out[0] = stored[0];
                out[1] = stored[1];
                out[2] = stored[2];
                out[3] = alpha[x];
            }
            return;
        }
        for (uint32_t x = 0; x < width; ++x, out += 4) {
            switch (m_kind) {
            case Kind::Colour:
                out[0] = stored[3 * x];
                out[1] = stored[3 * x + 1];
                out[2] = stored[3 * x + 2];
                out[3] = alpha[x];
                break;
            case Kind::Ramp: {
                const RGBQUAD& c = colors[stored[x]];
                out[0] = c.rgbBlue;
                out[1] = c.rgbGreen;
                out[2] = c.rgbRed;
                out[3] = alpha[x];
                break;
            }
            case Kind::Palette: {
                const uint32_t bitOffset = x * m_bits;
                const uint32_t index = (stored[bitOffset / 8] >> (8 - m_bits - bitOffset % 8)) & ((1u << m_bits) - 1);
                const RGBQUAD& c = colors[index];
                out[0] = c.rgbBlue;
                out[1] = c.rgbGreen;
                out[2] = c.rgbRed;
                out[3] = m_alpha[index];
                break;
            }
            case Kind::None:
                break;
            }
        }
    }

private:
    enum class Kind { None, Colour, Ramp, Palette };
    const TChunkIHDR& m_header;
    Kind m_kind = Kind::None;
    uint32_t m_bits = 0;
    std::array<uint8_t, 256> m_alpha {};
    int32_t m_entries = -1;
};

} // namespace

void BlendPicture(const TPNGObject& picture, uint8_t* buffer, int32_t width, int32_t height)
{
    BlendPicture(picture, buffer, width, height, TRect { 0, 0, width, height });
}

void BlendPicture(const TPNGObject& picture, uint8_t* buffer, int32_t width, int32_t height, const TRect& window)
{
    const TBlendSource source(picture);
    if (!source.Blends() || width <= 0 || height <= 0)
        return;
    source.CheckIndices();
    if (window.Width() <= 0 || window.Height() <= 0)
        return;
    const TChunkIHDR& header = picture.HeaderChunk();
    BlendResampled([&](int32_t y, uint8_t* out) { source.Row(static_cast<uint32_t>(y), out); },
        static_cast<int32_t>(header.Width), static_cast<int32_t>(header.Height),
        TBlendTarget { buffer, width, height, window.Left, window.Top, window.Width(), window.Height() });
}
