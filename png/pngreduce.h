#pragma once
// A PNG picture kept smaller than it is: each decoded row, as the image-data decoder stores it, is
// turned into colour (and alpha) and either shrunk by area as it comes or, where the picture is
// drawn at its own size, cut to the columns that show, so a huge picture never exists at full size.
// An interlaced picture's rows come in Adam7 passes, each row a pass's share of an image row: they
// are shrunk as they come into sums of the whole target, or cut to the pixels that show.
#include "platform/Graphic.h"
#include "platform/Resample.h"
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

class TPNGObject;
class TChunkIHDR;

class TRowReducer {
public:
    // Keeps `part` of the picture the header describes, whose rows come in Adam7 passes when
    // interlaced; the palette, transparency and grey ramp must be known (the first image data chunk
    // has come). The header lives longer.
    TRowReducer(const TPNGObject& picture, const TChunkIHDR& header, const TDecodedPart& part, bool keyedAlpha,
        bool interlaced = false);
    ~TRowReducer();
    TRowReducer(const TRowReducer&) = delete;
    TRowReducer& operator=(const TRowReducer&) = delete;

    // Bytes it holds while decoding, besides the picture it makes, for a header that keeps part.
    static uint64_t WorkingBytes(const TDecodedPart& part, uint32_t width, bool interlaced = false);

    // Image row y in the header's stored layout, and its alpha row (meaningful when the picture
    // has an alpha channel or a keyed 16-bit sample). Rows come top to bottom.
    void Take(uint32_t y, const uint8_t* stored, const uint8_t* alpha);
    // Whether no later row is kept.
    bool Complete() const { return m_next >= static_cast<uint32_t>(m_part.Window.Bottom); }
    // Of an interlaced picture: count pixels of image row y at columns column + k x step, stored
    // in the header's stored layout (and an alpha row) at their places in an image row or, packed,
    // at places 0, 1, 2, ... as a row of their own (a pass's row of 1, 4 or 8 bits of index is such
    // a row as the file holds it). Rows and passes come in any order, each pixel once.
    void TakeSpaced(uint32_t y, uint32_t column, uint32_t step, uint32_t count, const uint8_t* stored,
        const uint8_t* alpha, bool packed = false);
    // Whether image row y has pixels that are kept.
    bool Keeps(uint32_t y) const
    {
        return y >= static_cast<uint32_t>(m_part.Window.Top) && y < static_cast<uint32_t>(m_part.Window.Bottom);
    }
    // The kept picture: pixels never taken are zero, as a full decode that stopped early leaves them.
    std::unique_ptr<TPNGObject> Finish();

private:
    enum class TAlpha : uint8_t { None, Row, Palette, Key };
    // count pixels from place first on, step apart, as blue, green, red (and alpha) into out.
    void Convert(
        const uint8_t* stored, const uint8_t* alpha, uint32_t first, uint32_t step, uint32_t count, uint8_t* out) const;
    // count pixels of the kept picture's row targetY, from column targetX on, step apart.
    void Keep(int32_t targetY, const uint8_t* row, int32_t targetX = 0, int32_t step = 1, int32_t count = -1);

    TDecodedPart m_part;
    int m_channels = 3;
    TAlpha m_alpha = TAlpha::None;
    uint32_t m_bits = 0;
    std::array<uint8_t, 256> m_paletteAlpha {};
    uint32_t m_key = 0; // blue, green, red as stored
    // Of an indexed layout: each index's blue, green, red and alpha (an alpha row's comes apart).
    std::array<std::array<uint8_t, 4>, 256> m_indexed {};
    // Of 1 and 4 bits of index: each stored byte's pixels as they come out, so a byte is one copy.
    std::vector<uint8_t> m_byteTable;
    uint32_t m_next = 0; // the next image row expected
    std::unique_ptr<TPNGObject> m_kept;
    TChunkIHDR* m_keptHeader = nullptr;
    std::vector<uint8_t> m_row; // one converted row of the window
    std::unique_ptr<TRowShrinker> m_shrinker;
    std::unique_ptr<TAnyOrderShrinker> m_passShrinker; // of an interlaced picture drawn smaller
};
