#include "png/pngblend.h"
#include "png/pngimage.h"
#include "png/pnglang.h"
#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// Gives each image row as blue, green, red, alpha per pixel.
class TBlendSource {
public:
    explicit TBlendSource(const TPNGObject& picture)
        : m_header(picture.HeaderChunk())
    {
        m_bits = m_header.DibInfo.Header.biBitCount;
        const uint8_t colorType = m_header.ColorType;
        if (m_bits == 24 && m_header.AlphaPlane())
            m_kind = Kind::Colour;
        else if (m_bits == 8 && m_header.AlphaPlane())
            m_kind = Kind::Ramp; // grey with alpha (and keyed 16-bit grey): the ramp carries gamma
        else if (colorType == 3 && m_bits != 0) {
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

    void Row(uint32_t y, uint8_t* out) const
    {
        const uint8_t* stored = m_header.StoredRow(y);
        const uint32_t width = m_header.Width;
        const uint8_t* alpha = m_header.AlphaPlane() ? m_header.AlphaPlane() + size_t { width } * y : nullptr;
        const RGBQUAD* colors = m_header.DibInfo.Colors;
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
                if (m_entries >= 0 && static_cast<int32_t>(index) >= m_entries)
                    RaisePNGError<EPngError>(nullptr, pnglang::UnknownPaletteEntry);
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

// One destination sample's source range and weights along one axis.
struct TTaps {
    int32_t First = 0;
    std::vector<float> Weights;
};

std::vector<TTaps> AxisTaps(int32_t source, int32_t destination)
{
    std::vector<TTaps> taps(static_cast<size_t>(destination));
    const double scale = static_cast<double>(source) / destination;
    for (int32_t j = 0; j < destination; ++j) {
        TTaps& t = taps[static_cast<size_t>(j)];
        if (source == destination) {
            t.First = j;
            t.Weights = { 1.0f };
        } else if (destination < source) {
            // Shrinking: each destination sample averages the source area it covers.
            const double from = j * scale, to = (j + 1) * scale;
            const auto first = static_cast<int32_t>(std::floor(from));
            const auto last = std::min(source, static_cast<int32_t>(std::ceil(to)));
            t.First = first;
            for (int32_t i = first; i < last; ++i)
                t.Weights.push_back(
                    static_cast<float>((std::min<double>(to, i + 1) - std::max<double>(from, i)) / scale));
        } else {
            // Enlarging: bilinear between the two nearest source samples (centres aligned).
            const double at = std::clamp((j + 0.5) * scale - 0.5, 0.0, static_cast<double>(source - 1));
            const auto first = static_cast<int32_t>(std::floor(at));
            const auto fraction = static_cast<float>(at - first);
            t.First = first;
            t.Weights = { 1.0f - fraction };
            if (first + 1 < source)
                t.Weights.push_back(fraction);
        }
    }
    return taps;
}

} // namespace

void BlendPicture(const TPNGObject& picture, uint8_t* buffer, int32_t width, int32_t height)
{
    const TBlendSource source(picture);
    if (!source.Blends() || width <= 0 || height <= 0)
        return;
    const TChunkIHDR& header = picture.HeaderChunk();
    const auto w = static_cast<int32_t>(header.Width), h = static_cast<int32_t>(header.Height);
    std::vector<uint8_t> row(size_t(w) * 4);

    if (w == width && h == height) {
        for (int32_t y = 0; y < h; ++y) {
            source.Row(static_cast<uint32_t>(y), row.data());
            uint8_t* target = buffer + size_t(y) * w * 4;
            for (int32_t x = 0; x < w; ++x) {
                const uint8_t* s = &row[size_t(x) * 4];
                uint8_t* d = target + size_t(x) * 4;
                const uint32_t a = s[3];
                for (int c = 0; c < 3; ++c)
                    d[c] = BlendChannel(s[c] * a, a, d[c]);
            }
        }
        return;
    }

    // Each source row is resampled across on premultiplied colour when a destination row needs
    // it; consecutive destination rows share at most their boundary rows, so the last two
    // resampled rows are kept and memory stays at a few rows whatever the sizes.
    const std::vector<TTaps> across = AxisTaps(w, width);
    const std::vector<TTaps> down = AxisTaps(h, height);
    std::vector<float> premultiplied(size_t(w) * 4);
    struct TNarrowedRow {
        int32_t Source = -1;
        std::vector<float> Values;
    };
    TNarrowedRow kept[2] { { -1, std::vector<float>(size_t(width) * 4) },
        { -1, std::vector<float>(size_t(width) * 4) } };
    int oldest = 0;
    const auto narrowed = [&](int32_t y) -> const std::vector<float>& {
        for (const TNarrowedRow& k : kept)
            if (k.Source == y)
                return k.Values;
        TNarrowedRow& slot = kept[oldest];
        oldest = 1 - oldest;
        source.Row(static_cast<uint32_t>(y), row.data());
        for (int32_t x = 0; x < w; ++x) {
            const float a = row[size_t(x) * 4 + 3];
            for (int c = 0; c < 3; ++c)
                premultiplied[size_t(x) * 4 + c] = row[size_t(x) * 4 + c] * a;
            premultiplied[size_t(x) * 4 + 3] = a;
        }
        std::fill(slot.Values.begin(), slot.Values.end(), 0.0f);
        for (int32_t j = 0; j < width; ++j) {
            const TTaps& t = across[size_t(j)];
            for (size_t k = 0; k < t.Weights.size(); ++k)
                for (int c = 0; c < 4; ++c)
                    slot.Values[size_t(j) * 4 + c] += t.Weights[k] * premultiplied[(size_t(t.First) + k) * 4 + c];
        }
        slot.Source = y;
        return slot.Values;
    };
    std::vector<float> line(size_t(width) * 4);
    for (int32_t i = 0; i < height; ++i) {
        std::fill(line.begin(), line.end(), 0.0f);
        const TTaps& t = down[size_t(i)];
        for (size_t k = 0; k < t.Weights.size(); ++k) {
            const std::vector<float>& in = narrowed(t.First + static_cast<int32_t>(k));
            for (size_t n = 0; n < line.size(); ++n)
                line[n] += t.Weights[k] * in[n];
        }
        uint8_t* target = buffer + size_t(i) * width * 4;
        for (int32_t x = 0; x < width; ++x) {
            // Back to a colour and an alpha of 0..255 each, so the blend is the one of the own size.
            const float coverage = line[size_t(x) * 4 + 3];
            const auto a = static_cast<uint32_t>(std::clamp(std::lround(coverage), 0L, 255L));
            uint8_t* d = target + size_t(x) * 4;
            for (int c = 0; c < 3; ++c) {
                const long colour = coverage > 0 ? std::lround(line[size_t(x) * 4 + c] / coverage) : 0;
                d[c] = BlendChannel(static_cast<uint32_t>(std::clamp(colour, 0L, 255L)) * a, a, d[c]);
            }
        }
    }
}
