/*
 * Turns decoded PNG rows into a smaller or cropped picture without holding the full-size one. The
 * constructor settles where alpha comes from, builds the lookup tables for indexed pixels and
 * creates a shrinker if the part is reduced. Take handles rows in order and TakeSpaced the
 * scattered pixels of interlaced passes; both convert into the shared m_row, then write through
 * Keep directly or feed a shrinker, whose finished rows reach Keep by callback. Finish must come
 * last, since it flushes the shrinker and gives the picture away.
 */
#include "png/pngreduce.h"
#include "png/pngimage.h"
#include <algorithm>
#include <cstring>
#include <type_traits>

namespace {

// Premultiplied colour is what an area shrink of a picture with alpha averages, so transparent
// pixels lend no colour to their neighbours; it is turned back into straight colour once shrunk.
void Premultiply(uint8_t* row, int32_t width)
{
    // Adding 127 rounds to nearest: colour 200 at alpha 128 becomes (25600 + 127) / 255 = 100. The
    // alpha byte stays as it is, because Keep needs its average to undo this.
    for (int32_t x = 0; x < width; ++x, row += 4)
        for (int c = 0; c < 3; ++c)
            row[c] = static_cast<uint8_t>((row[c] * row[3] + 127) / 255);
}

uint8_t Unpremultiplied(uint32_t colour, uint32_t alpha)
{
    // Alpha 0 would divide by zero. The clamp catches colour that rounding left above its alpha:
    // 101 at alpha 100 gives 258, stored as 255.
    return alpha == 0 ? 0 : static_cast<uint8_t>(std::min<uint32_t>(255, (colour * 255 + alpha / 2) / alpha));
}

} // namespace

uint64_t TRowReducer::WorkingBytes(const TDecodedPart& part, uint32_t width, bool interlaced)
{
    const int32_t w = part.Window.Width(), h = part.Window.Height();
    uint64_t shrink = 0;
    if (part.Reduced())
        shrink = interlaced ? TAnyOrderShrinker::WorkingBytes(w, h, part.Width, part.Height, 4)
                            : TRowShrinker::WorkingBytes(w, h, part.Width, part.Height, 4);
    // Four bytes a pixel are counted even if three channels turn out to be enough, since the
    // picture's transparency isn't known here. Widening before the multiplication keeps large
    // widths from overflowing 32 bits.
    return uint64_t { width } * 4 + static_cast<uint64_t>(w) * 4 + shrink;
}

TRowReducer::TRowReducer(
    const TPNGObject& picture, const TChunkIHDR& header, const TDecodedPart& part, bool keyedAlpha, bool interlaced)
    : m_part(part)
{
    m_bits = header.DibInfo.Header.biBitCount;
    const TTransparencyKind kind = picture.TransparencyKind();
    // Alpha that comes with each row takes precedence over a colour key, and the palette's alpha
    // is considered last.
    if (header.AlphaChannel() || keyedAlpha) {
        m_alpha = TAlpha::Row;
    } else if (kind == TTransparencyKind::ColorKey) {
        // The pixels whose colour, as stored, is the key colour: what the key's masks leave out.
        m_alpha = TAlpha::Key;
        const TColor key = picture.KeyColor();
        // The key holds red in its low byte while stored pixels start with blue, so the outer
        // bytes swap: 0x112233 becomes 0x332211.
        m_key = (key >> 16 & 0xFF) | (key & 0xFF00) | (key & 0xFF) << 16;
    } else if (kind == TTransparencyKind::PerPixel && header.Color() == TPngColorType::Palette) {
        m_alpha = TAlpha::Palette;
        // Without a transparency chunk, each palette entry stays opaque.
        m_paletteAlpha.fill(255);
        if (const auto* transparency = picture.ChunkList.ItemOf<TChunktRNS>())
            m_paletteAlpha = transparency->AlphaValues;
    }
    m_channels = m_alpha == TAlpha::None ? 3 : 4;
    if (m_bits < 24)
        for (uint32_t i = 0; i < (1u << m_bits); ++i) {
            const RGBQUAD& c = header.DibInfo.Colors[i];
            const uint32_t stored = c.rgbBlue | uint32_t { c.rgbGreen } << 8 | uint32_t { c.rgbRed } << 16;
            const uint8_t a = m_alpha == TAlpha::Palette ? m_paletteAlpha[i]
                : m_alpha == TAlpha::Key                 ? uint8_t(stored == m_key ? 0 : 255)
                                                         : uint8_t { 255 };
            m_indexed[i] = { c.rgbBlue, c.rgbGreen, c.rgbRed, a };
        }
    if (m_bits == 1 || m_bits == 4) {
        const uint32_t perByte = 8 / m_bits;
        // Each byte value owns a run of perByte pixels, leftmost pixel from the highest bits: at 4
        // bits, byte 0xA3 expands to entries 10 and 3. At 8 bits a byte is already one index, so
        // no table is built.
        m_byteTable.resize(256 * perByte * size_t(m_channels));
        uint8_t* out = m_byteTable.data();
        for (uint32_t byte = 0; byte < 256; ++byte)
            for (uint32_t k = 0; k < perByte; ++k, out += m_channels)
                std::memcpy(
                    out, m_indexed[(byte >> (8 - m_bits * (k + 1))) & ((1u << m_bits) - 1)].data(), size_t(m_channels));
    }
    m_kept = std::make_unique<TPNGObject>();
    m_keptHeader = &AddPixelHeader(
        *m_kept, static_cast<uint32_t>(m_part.Width), static_cast<uint32_t>(m_part.Height), m_channels == 4 ? 6 : 2);
    m_row.resize(static_cast<size_t>(m_part.Window.Width()) * 4);
    // With neither shrinker made, Take and TakeSpaced write straight to Keep.
    if (!m_part.Reduced())
        return;
    if (interlaced)
        m_passShrinker = std::make_unique<TAnyOrderShrinker>(
            m_part.Window.Width(), m_part.Window.Height(), m_part.Width, m_part.Height, m_channels);
    else
        m_shrinker = std::make_unique<TRowShrinker>(m_part.Window.Width(), m_part.Window.Height(), m_part.Width,
            m_part.Height, m_channels, [this](int32_t targetY, const uint8_t* row) { Keep(targetY, row); });
}

// Defined here, where TPNGObject is complete; the header only declares it, and unique_ptr needs
// the full type to delete it.
TRowReducer::~TRowReducer() = default;

void TRowReducer::Convert(
    const uint8_t* stored, const uint8_t* alpha, uint32_t first, uint32_t step, uint32_t count, uint8_t* out) const
{
    const auto n = static_cast<size_t>(m_channels);
    if (m_bits == 24) {
        for (uint32_t k = 0, x = first; k < count; ++k, x += step, out += n) {
            std::memcpy(out, stored + 3 * size_t { x }, 3);
            if (m_alpha == TAlpha::Row)
                out[3] = alpha[x];
            else if (m_alpha == TAlpha::Key)
                out[3]
                    = (uint32_t { out[0] } | uint32_t { out[1] } << 8 | uint32_t { out[2] } << 16) == m_key ? 0 : 255;
        }
        return;
    }
    // The pixel's size known to the copy, which then takes one move.
    const auto indexed = [&]<size_t N>(std::integral_constant<size_t, N>) {
        const uint32_t bits = m_bits, mask = (1u << bits) - 1;
        const bool rowAlpha = m_alpha == TAlpha::Row;
        uint32_t k = 0, x = first;
        // Adjacent pixels of whole bytes (never with an alpha row: 1 and 4 bits have none) by the
        // byte, after the pixels that start inside one.
        if (step == 1 && !m_byteTable.empty() && !rowAlpha) {
            const uint32_t perByte = 8 / bits;
            // With 1 bit, first 3 and count 20, five pixels go singly to reach x = 8, one whole
            // byte gives eight more, and the last seven fall to the loop below.
            for (; k < count && x % perByte != 0; ++k, ++x, out += N)
                std::memcpy(out, m_indexed[(stored[x / perByte] >> (8 - bits - x % perByte * bits)) & mask].data(), N);
            const size_t bytes = (count - k) / perByte, run = perByte * N;
            for (size_t b = 0; b < bytes; ++b, out += run)
                std::memcpy(out, m_byteTable.data() + stored[x / perByte + b] * run, run);
            k += static_cast<uint32_t>(bytes * perByte);
            x += static_cast<uint32_t>(bytes * perByte);
        }
        for (; k < count; ++k, x += step, out += N) {
            // At 4 bits, x = 5 gives bit offset 20: byte 2, shift 0, the low half. At 8 bits the
            // shift is 0 and the index is the byte itself.
            const uint32_t bitOffset = x * bits;
            const uint32_t index = (stored[bitOffset / 8] >> (8 - bits - bitOffset % 8)) & mask;
            std::memcpy(out, m_indexed[index].data(), N);
            if (rowAlpha)
                out[3] = alpha[x];
        }
    };
    if (n == 4)
        indexed(std::integral_constant<size_t, 4> {});
    else
        indexed(std::integral_constant<size_t, 3> {});
}

void TRowReducer::Take(uint32_t y, const uint8_t* stored, const uint8_t* alpha)
{
    // Advanced even for rows outside the window, since Complete judges by the last row seen.
    m_next = y + 1;
    if (!Keeps(y))
        return;
    const auto width = static_cast<uint32_t>(m_part.Window.Width());
    Convert(stored, alpha, static_cast<uint32_t>(m_part.Window.Left), 1, width, m_row.data());
    if (!m_shrinker) {
        Keep(static_cast<int32_t>(y) - m_part.Window.Top, m_row.data());
        return;
    }
    if (m_channels == 4)
        Premultiply(m_row.data(), m_part.Window.Width());
    // The shrinker gets no row number, so the window's rows must arrive in order and without gaps.
    m_shrinker->PushRow(m_row.data());
}

void TRowReducer::TakeSpaced(uint32_t y, uint32_t column, uint32_t step, uint32_t count, const uint8_t* stored,
    const uint8_t* alpha, bool packed)
{
    if (!Keeps(y) || count == 0 || step == 0)
        return;
    // The pixels inside the window's columns: from the first at or after its left edge to the last
    // before its right one.
    const auto left = static_cast<uint32_t>(m_part.Window.Left), right = static_cast<uint32_t>(m_part.Window.Right);
    // Both bounds round up. With column 4, step 8, count 5 and a window from 10 to 30, skipped is
    // 13 / 8 = 1 and end is 33 / 8 = 4, leaving columns 12, 20 and 28.
    const uint32_t skipped = column >= left ? 0 : (left - column + step - 1) / step;
    const uint64_t end
        = std::min<uint64_t>(count, column >= right ? 0 : (uint64_t { right } - column + step - 1) / step);
    if (skipped >= end)
        return;
    const uint32_t first = column + skipped * step, taken = static_cast<uint32_t>(end) - skipped;
    // A packed source is addressed by pixel number, otherwise by image column; the output in m_row
    // is contiguous either way.
    Convert(stored, alpha, packed ? skipped : first, packed ? 1 : step, taken, m_row.data());
    const auto targetY = static_cast<int32_t>(y) - m_part.Window.Top;
    const auto targetX = static_cast<int32_t>(first - left);
    if (!m_passShrinker) {
        Keep(targetY, m_row.data(), targetX, static_cast<int32_t>(step), static_cast<int32_t>(taken));
        return;
    }
    if (m_channels == 4)
        Premultiply(m_row.data(), static_cast<int32_t>(taken));
    m_passShrinker->AddPixels(targetY, targetX, static_cast<int32_t>(step), static_cast<int32_t>(taken), m_row.data());
}

void TRowReducer::Keep(int32_t targetY, const uint8_t* row, int32_t targetX, int32_t step, int32_t count)
{
    const auto y = static_cast<uint32_t>(targetY);
    const auto width = static_cast<size_t>(m_part.Width);
    // A negative count stands for the whole target row, as the shrinkers' callbacks use it.
    const auto n = count < 0 ? width : static_cast<size_t>(count);
    const auto x0 = static_cast<size_t>(targetX), dx = static_cast<size_t>(step);
    uint8_t* colour = m_keptHeader->StoredRow(y);
    if (m_channels == 3 && dx == 1) {
        std::memcpy(colour + 3 * x0, row, n * 3);
        return;
    }
    // Only shrunk rows were premultiplied, so unreduced colour is copied untouched.
    const bool shrunk = m_part.Reduced();
    uint8_t* alpha = m_channels == 4 ? m_keptHeader->AlphaPlane() + width * y : nullptr;
    for (size_t k = 0, x = x0; k < n; ++k, x += dx, row += m_channels) {
        uint8_t* out = colour + 3 * x;
        if (!alpha) {
            std::memcpy(out, row, 3);
            continue;
        }
        const uint8_t a = row[3];
        alpha[x] = a;
        for (int c = 0; c < 3; ++c)
            out[c] = shrunk ? Unpremultiplied(row[c], a) : row[c];
    }
}

std::unique_ptr<TPNGObject> TRowReducer::Finish()
{
    if (m_passShrinker)
        m_passShrinker->Finish([this](int32_t targetY, const uint8_t* row) { Keep(targetY, row); });
    // Rows the data never gave are zero; the shrink still needs them to give its last rows.
    std::fill(m_row.begin(), m_row.end(), uint8_t { 0 });
    if (m_shrinker)
        while (m_shrinker->RowsTaken() < m_part.Window.Height())
            m_shrinker->PushRow(m_row.data());
    // Ownership leaves with the result, so no row may be taken and Finish may not be called again
    // afterwards.
    return std::move(m_kept);
}
