#include "png/pngreduce.h"
#include "png/pngimage.h"
#include <cstring>

namespace {

// Premultiplied colour is what an area shrink of a picture with alpha averages, so transparent
// pixels lend no colour to their neighbours; it is turned back into straight colour once shrunk.
void Premultiply(uint8_t* row, int32_t width)
{
    for (int32_t x = 0; x < width; ++x, row += 4)
        for (int c = 0; c < 3; ++c)
            row[c] = static_cast<uint8_t>((row[c] * row[3] + 127) / 255);
}

uint8_t Unpremultiplied(uint32_t colour, uint32_t alpha)
{
    return alpha == 0 ? 0 : static_cast<uint8_t>(std::min<uint32_t>(255, (colour * 255 + alpha / 2) / alpha));
}

} // namespace

uint64_t TRowReducer::WorkingBytes(const TDecodedPart& part, uint32_t width)
{
    const uint64_t window = static_cast<uint64_t>(part.Window.Width());
    return uint64_t { width } * 4 + window * 4
        + (part.Reduced()
                ? TRowShrinker::WorkingBytes(part.Window.Width(), part.Window.Height(), part.Width, part.Height, 4)
                : 0);
}

TRowReducer::TRowReducer(const TPNGObject& picture, const TChunkIHDR& header, const TDecodedPart& part, bool keyedAlpha)
    : m_header(header)
    , m_part(part)
{
    m_bits = header.DibInfo.Header.biBitCount;
    const TTransparencyKind kind = picture.TransparencyKind();
    if (header.AlphaChannel() || keyedAlpha) {
        m_alpha = TAlpha::Row;
    } else if (kind == TTransparencyKind::ColorKey) {
        // The pixels whose colour, as stored, is the key colour: what the key's masks leave out.
        m_alpha = TAlpha::Key;
        const TColor key = picture.KeyColor();
        m_key = (key >> 16 & 0xFF) | (key & 0xFF00) | (key & 0xFF) << 16;
    } else if (kind == TTransparencyKind::PerPixel && header.Color() == TPngColorType::Palette) {
        m_alpha = TAlpha::Palette;
        m_paletteAlpha.fill(255);
        if (const auto* transparency = picture.ChunkList.ItemOf<TChunktRNS>())
            m_paletteAlpha = transparency->AlphaValues;
    }
    m_channels = m_alpha == TAlpha::None ? 3 : 4;
    m_kept = std::make_unique<TPNGObject>();
    m_keptHeader = &AddPixelHeader(
        *m_kept, static_cast<uint32_t>(m_part.Width), static_cast<uint32_t>(m_part.Height), m_channels == 4 ? 6 : 2);
    m_row.resize(static_cast<size_t>(m_part.Window.Width()) * 4);
    if (m_part.Reduced())
        m_shrinker = std::make_unique<TRowShrinker>(m_part.Window.Width(), m_part.Window.Height(), m_part.Width,
            m_part.Height, m_channels, [this](int32_t targetY, const uint8_t* row) { Keep(targetY, row); });
}

TRowReducer::~TRowReducer() = default;

void TRowReducer::Convert(const uint8_t* stored, const uint8_t* alpha, uint8_t* out) const
{
    const auto first = static_cast<uint32_t>(m_part.Window.Left), end = static_cast<uint32_t>(m_part.Window.Right);
    const RGBQUAD* colors = m_header.DibInfo.Colors;
    const int n = m_channels;
    for (uint32_t x = first; x < end; ++x, out += n) {
        uint32_t index = 0;
        if (m_bits == 24) {
            out[0] = stored[3 * x];
            out[1] = stored[3 * x + 1];
            out[2] = stored[3 * x + 2];
        } else {
            const uint32_t bitOffset = x * m_bits;
            index = (stored[bitOffset / 8] >> (8 - m_bits - bitOffset % 8)) & ((1u << m_bits) - 1);
            out[0] = colors[index].rgbBlue;
            out[1] = colors[index].rgbGreen;
            out[2] = colors[index].rgbRed;
        }
        switch (m_alpha) {
        case TAlpha::Row:
            out[3] = alpha[x];
            break;
        case TAlpha::Palette:
            out[3] = m_paletteAlpha[index];
            break;
        case TAlpha::Key:
            out[3] = (uint32_t { out[0] } | uint32_t { out[1] } << 8 | uint32_t { out[2] } << 16) == m_key ? 0 : 255;
            break;
        case TAlpha::None:
            break;
        }
    }
}

void TRowReducer::Take(uint32_t y, const uint8_t* stored, const uint8_t* alpha)
{
    m_next = y + 1;
    if (y < static_cast<uint32_t>(m_part.Window.Top) || y >= static_cast<uint32_t>(m_part.Window.Bottom))
        return;
    Convert(stored, alpha, m_row.data());
    if (!m_shrinker) {
        Keep(static_cast<int32_t>(y) - m_part.Window.Top, m_row.data());
        return;
    }
    if (m_channels == 4)
        Premultiply(m_row.data(), m_part.Window.Width());
    m_shrinker->PushRow(m_row.data());
}

void TRowReducer::Keep(int32_t targetY, const uint8_t* row)
{
    const auto y = static_cast<uint32_t>(targetY);
    uint8_t* colour = m_keptHeader->StoredRow(y);
    const auto width = static_cast<size_t>(m_part.Width);
    if (m_channels == 3) {
        std::memcpy(colour, row, width * 3);
        return;
    }
    uint8_t* alpha = m_keptHeader->AlphaPlane() + width * y;
    for (size_t x = 0; x < width; ++x, row += 4, colour += 3) {
        const uint8_t a = row[3];
        alpha[x] = a;
        for (int c = 0; c < 3; ++c)
            colour[c] = m_shrinker ? Unpremultiplied(row[c], a) : row[c];
    }
}

std::unique_ptr<TPNGObject> TRowReducer::Finish()
{
    // Rows the data never gave are zero; the shrink still needs them to give its last rows.
    std::fill(m_row.begin(), m_row.end(), uint8_t { 0 });
    if (m_shrinker)
        while (m_shrinker->RowsTaken() < m_part.Window.Height())
            m_shrinker->PushRow(m_row.data());
    return std::move(m_kept);
}

void ReduceDecoded(TPNGObject& picture, TChunkIHDR& header, bool keyedAlpha)
{
    const auto width = static_cast<int32_t>(header.Width), height = static_cast<int32_t>(header.Height);
    const TDecodedPart part = PartToDecode(picture.DecodeTarget(), width, height);
    if (!header.Pixels() || part == WholePart(width, height))
        return;
    TRowReducer reducer(picture, header, part, keyedAlpha);
    const uint8_t* alpha = header.AlphaPlane();
    for (uint32_t y = 0; !reducer.Complete(); ++y)
        reducer.Take(y, header.StoredRow(y), alpha ? alpha + size_t { header.Width } * y : nullptr);
    picture.Reduced = reducer.Finish();
    header.KeepOnly(part);
}
