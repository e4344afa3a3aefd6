/*
 * Turns the stored rows of a PNG picture into blue, green, red, alpha pixels and blends them onto
 * a target, at the picture's own size or another. A source object settles from the header, once,
 * how rows are to be read; after that it can give any row on request. The public calls differ in
 * the source and target they build and meet in one function, which leaves early when there is
 * nothing to draw, checks palette indices, charges the working memory and then lets the resampler
 * fetch rows through a callback.
 */
#include "png/pngblend.h"
#include "platform/CpuTier.h"
#include "platform/MemoryBudget.h"
#include "platform/Resample.h"
#include "png/pngimage.h"
#include "png/pnglang.h"
#include <array>
#include <cstring>
#include <vector>
#if defined(__i386__) || defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// A row of three-byte colour and its alpha plane's row as four-byte pixels.
void ColourRowScalar(const uint8_t* stored, const uint8_t* alpha, uint32_t width, uint8_t* out)
{
    for (uint32_t x = 0; x < width; ++x, out += 4, stored += 3) {
        out[0] = stored[0];
        out[1] = stored[1];
        out[2] = stored[2];
        out[3] = alpha[x];
    }
}

#if defined(__i386__) || defined(__x86_64__)
// Handles four pixels a round while at least six remain, since the 16-byte load needs more than
// the 15 bytes five pixels have. A width of 6 makes one round and leaves two pixels to the scalar
// loop; a width of 5 is all scalar.
[[gnu::target("ssse3")]] void ColourRowSsse3(const uint8_t* stored, const uint8_t* alpha, uint32_t width, uint8_t* out)
{
    // An index of -1 makes the shuffle write zero, so the two masks fill complementary bytes and a
    // plain OR joins colour and alpha.
    const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    const __m128i alphaAt = _mm_setr_epi8(-1, -1, -1, 0, -1, -1, -1, 1, -1, -1, -1, 2, -1, -1, -1, 3);
    uint32_t x = 0;
    // Sixteen colour bytes are read for twelve: the last pixels go through the scalar form.
    for (; x + 6 <= width; x += 4, stored += 12, out += 16) {
        const __m128i colour = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(stored)), spread);
        int32_t four = 0;
        std::memcpy(&four, alpha + x, 4);
        const __m128i alphas = _mm_shuffle_epi8(_mm_cvtsi32_si128(four), alphaAt);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_or_si128(colour, alphas));
    }
    // The loop has advanced stored and out but not alpha, so only alpha still needs x added.
    ColourRowScalar(stored, alpha + x, width - x, out);
}
#else
void ColourRowSsse3(const uint8_t* stored, const uint8_t* alpha, uint32_t width, uint8_t* out)
{
    ColourRowScalar(stored, alpha, width, out);
}
#endif

// Gives each image row as blue, green, red, alpha per pixel.
class TBlendSource {
public:
    // Bit count and alpha plane decide the kind, tested in this order; a picture that matches no
    // case stays Kind::None and is not blended. The palette case fills an alpha per index, fully
    // opaque when there is no tRNS chunk.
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

    // Key-colour transparency: every stored layout, its pixels shown in `key` (0x00BBGGRR) clear.
    TBlendSource(const TPNGObject& picture, uint32_t key)
        : m_header(picture.HeaderChunk())
    {
        m_bits = m_header.DibInfo.Header.biBitCount;
        if (m_bits != 1 && m_bits != 4 && m_bits != 8 && m_bits != 24)
            return;
        m_kind = Kind::Keyed;
        // Reordered to match the stored byte order: 0x00FF8000 becomes blue 255, green 128, red 0.
        m_key = { static_cast<uint8_t>(key >> 16), static_cast<uint8_t>(key >> 8), static_cast<uint8_t>(key) };
        // Up to 8 bits the key is matched once per colour table entry, not per pixel, so several
        // entries of the same colour all turn clear.
        if (m_bits <= 8)
            for (uint32_t i = 0; i < (1u << m_bits); ++i) {
                const RGBQUAD& c = m_header.DibInfo.Colors[i];
                m_alpha[i] = c.rgbBlue == m_key[0] && c.rgbGreen == m_key[1] && c.rgbRed == m_key[2] ? 0 : 255;
            }
    }

    bool Blends() const { return m_kind != Kind::None && m_header.Pixels(); }

    // A palette picture with an index beyond its PLTE entries fails the whole draw before anything
    // is blended, whichever part of it is visible.
    void CheckIndices() const
    {
        // No scan is needed when the bits cannot express a bad index: 4-bit pixels with 16 entries
        // are skipped, with 10 entries they are searched for 10 to 15. A count of -1 means no PLTE
        // chunk was found.
        if (m_kind != Kind::Palette || m_entries < 0 || m_entries >= (1 << m_bits))
            return;
        const uint32_t width = m_header.Width;
        for (uint32_t y = 0; y < m_header.Height; ++y) {
            const uint8_t* stored = m_header.StoredRow(y);
            for (uint32_t x = 0; x < width; ++x) {
                const uint32_t bitOffset = x * m_bits;
                // The leftmost pixel sits in the highest bits. At 4 bits, x = 3 gives bit offset
                // 12, so byte 1 shifted by 0, its low half; x = 2 gives offset 8 and a shift of 4,
                // the high half.
                const uint32_t index = (stored[bitOffset / 8] >> (8 - m_bits - bitOffset % 8)) & ((1u << m_bits) - 1);
                if (static_cast<int32_t>(index) >= m_entries)
                    RaisePNGError<EPngError>(nullptr, pnglang::UnknownPaletteEntry);
            }
        }
    }

    // Writes width * 4 bytes to out, with colour not yet multiplied by alpha. Call it only when
    // Blends() is true and y is below the header's height.
    void Row(uint32_t y, uint8_t* out) const
    {
        const uint8_t* stored = m_header.StoredRow(y);
        const uint32_t width = m_header.Width;
        // The alpha plane has one byte per pixel and no padding between rows; size_t keeps the
        // product from wrapping at 32 bits.
        const uint8_t* alpha = m_header.AlphaPlane() ? m_header.AlphaPlane() + size_t { width } * y : nullptr;
        const RGBQUAD* colors = m_header.DibInfo.Colors;
        if (m_kind == Kind::Colour) {
            (m_ssse3 ? ColourRowSsse3 : ColourRowScalar)(stored, alpha, width, out);
            return;
        }
        if (m_kind == Kind::Keyed) {
            KeyedRow(stored, width, out);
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
            case Kind::Keyed:
                break;
            }
        }
    }

private:
    enum class Kind { None, Colour, Ramp, Palette, Keyed };

    // With 24 bits there is no colour table, so each pixel is compared with the key itself, and
    // only an exact match of all three bytes is clear. Smaller depths take the alpha prepared per
    // index by the constructor.
    void KeyedRow(const uint8_t* stored, uint32_t width, uint8_t* out) const
    {
        const RGBQUAD* colors = m_header.DibInfo.Colors;
        if (m_bits == 24) {
            for (uint32_t x = 0; x < width; ++x, out += 4, stored += 3) {
                out[0] = stored[0];
                out[1] = stored[1];
                out[2] = stored[2];
                out[3] = stored[0] == m_key[0] && stored[1] == m_key[1] && stored[2] == m_key[2] ? 0 : 255;
            }
            return;
        }
        const uint32_t low = (1u << m_bits) - 1;
        for (uint32_t x = 0; x < width; ++x, out += 4) {
            const uint32_t bitOffset = x * m_bits;
            const uint32_t index = (stored[bitOffset / 8] >> (8 - m_bits - bitOffset % 8)) & low;
            const RGBQUAD& c = colors[index];
            out[0] = c.rgbBlue;
            out[1] = c.rgbGreen;
            out[2] = c.rgbRed;
            out[3] = m_alpha[index];
        }
    }

    // Held by reference, so the picture must outlive this object.
    const TChunkIHDR& m_header;
    Kind m_kind = Kind::None;
    bool m_ssse3 = CpuHas(TCpuTier::Ssse3);
    uint32_t m_bits = 0;
    std::array<uint8_t, 256> m_alpha {};
    int32_t m_entries = -1;
    std::array<uint8_t, 3> m_key {}; // blue, green, red
};

void Blend(const TPNGObject& picture, const TBlendSource& source, const TBlendTarget& target)
{
    if (!source.Blends() || target.Width <= 0 || target.Height <= 0)
        return;
    // Done before the window test, so a bad index raises its error even when no part of the
    // picture is visible.
    source.CheckIndices();
    if (target.WindowWidth <= 0 || target.WindowHeight <= 0)
        return;
    const TChunkIHDR& header = picture.HeaderChunk();
    const auto width = static_cast<int32_t>(header.Width);
    const auto height = static_cast<int32_t>(header.Height);
    TMemoryBudget budget;
    budget.Charge(BlendWorkingBytes(width, height, target));
    // Rows are converted as the resampler asks for them, so no four-byte copy of the whole picture
    // is built here.
    BlendResampled([&](int32_t y, uint8_t* out) { source.Row(static_cast<uint32_t>(y), out); }, width, height, target);
}

} // namespace

void BlendPicture(const TPNGObject& picture, uint8_t* buffer, int32_t width, int32_t height)
{
    BlendPicture(picture, buffer, width, height, TRect { 0, 0, width, height });
}

void BlendPicture(const TPNGObject& picture, uint8_t* buffer, int32_t width, int32_t height, const TRect& window)
{
    // The window gives both the offset within the full rectangle and the size of the buffer: a
    // window from (10, 20) to (110, 60) means a buffer of 100 x 40 pixels.
    BlendPicture(
        picture, TBlendTarget { buffer, width, height, window.Left, window.Top, window.Width(), window.Height() });
}

void BlendPicture(const TPNGObject& picture, const TBlendTarget& target)
{
    Blend(picture, TBlendSource(picture), target);
}

void BlendKeyedPicture(const TPNGObject& picture, uint32_t key, const TBlendTarget& target)
{
    // The temporary source lives until the call returns, which covers the rows fetched through the
    // callback.
    Blend(picture, TBlendSource(picture, key), target);
}
