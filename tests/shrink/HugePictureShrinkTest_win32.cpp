// Huge palette and 1-bit pictures (PNG, interlaced PNG, BMP), written by code at test time, painted
// through the real DLL into 1280 x 720 Scale and 200 x 150 Stretch: each is shown, its pixels match
// an exact area average of the source (worked out here in double precision, one source row at a
// time) within the resampler's fixed-point error, and the paint's committed memory stays within
// the picture's own stored bytes plus a bound set by the rectangle (a BMP keeps no more than the
// rectangle's worth of pixels, even one larger than a picture's budget). At its own size (None,
// Center) the frame shows the picture's own pixels.
#include "platform/DibHeader.h"
#include "plugin/FitGeometry.h"
#include "tests/gif/ProcessCounters.h"
#include "tests/plugin/HugePictures.h"
#include "tests/plugin/PaintHarness.h"
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <vector>
#include <zlib.h>

namespace {

constexpr COLORREF Background = RGB(0x10, 0x40, 0xF0);
constexpr COLORREF HostFill = RGB(0x20, 0x20, 0x20);

// The drawn pixels against the exact area average: at most this far apart in any channel, and
// this far on average. The weights are rounded to 1 / 16384 and the horizontal sums to 1 / 256 of
// a level before the vertical pass; the largest difference measured over both pictures and both
// rectangles was 1, the mean at most 0.14 (each case prints its own).
constexpr int MaxDifference = 2;
constexpr double MeanDifference = 0.5;

// A picture given by its colour table and a function from a pixel to its index.
struct TIndexedPicture {
    int32_t Width = 0;
    int32_t Height = 0;
    int Bits = 8;
    std::vector<RGBQUAD> Colors;
    // Indices of row y, Width of them.
    std::function<void(int32_t y, uint8_t* indices)> Row;
    // Rows of the same key are the same (each row its own when not given), so a huge picture of
    // few kinds of row is written, and its reference made, from one copy of each; key 0 is a row
    // of index 0, which the file leaves as a hole.
    std::function<int64_t(int32_t y)> RowKey;
};

int64_t KeyOf(const TIndexedPicture& picture, int32_t y)
{
    return picture.RowKey ? picture.RowKey(y) : -1 - int64_t { y };
}

// One value per kind of row, made the first time the kind is asked for.
template <typename T> class TRowCache {
public:
    const T& Get(int64_t key, const std::function<T()>& make)
    {
        auto found = std::find_if(m_items.begin(), m_items.end(), [&](const auto& item) { return item.first == key; });
        if (found != m_items.end())
            return found->second;
        if (key < 0) {
            m_single = make();
            return m_single;
        }
        return m_items.emplace_back(key, make()).second;
    }

private:
    std::vector<std::pair<int64_t, T>> m_items;
    T m_single {};
};

// ---- writing the files, one row at a time ----

using hugetest::PutBig32;

class TPngWriter {
public:
    TPngWriter(const std::string& path, const TIndexedPicture& picture, bool interlaced = false)
        : m_file(std::fopen(path.c_str(), "wb"))
    {
        static const uint8_t signature[] = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n' };
        std::fwrite(signature, 1, sizeof signature, m_file);
        std::vector<uint8_t> header;
        PutBig32(header, static_cast<uint32_t>(picture.Width));
        PutBig32(header, static_cast<uint32_t>(picture.Height));
        header.insert(header.end(), { static_cast<uint8_t>(picture.Bits), 3, 0, 0, uint8_t(interlaced ? 1 : 0) });
        Chunk("IHDR", header);
        std::vector<uint8_t> palette;
        for (const RGBQUAD& c : picture.Colors)
            palette.insert(palette.end(), { c.rgbRed, c.rgbGreen, c.rgbBlue });
        Chunk("PLTE", palette);
        deflateInit(&m_stream, 1);
    }
    // One row of indices, packed to the bit depth, with filter type 0.
    void Row(const std::vector<uint8_t>& packed)
    {
        const uint8_t filter = 0;
        Deflate(&filter, 1, Z_NO_FLUSH);
        Deflate(packed.data(), packed.size(), Z_NO_FLUSH);
    }
    void Finish()
    {
        Deflate(nullptr, 0, Z_FINISH);
        deflateEnd(&m_stream);
        Chunk("IEND", {});
        std::fclose(m_file);
    }

private:
    void Deflate(const uint8_t* data, size_t size, int flush)
    {
        m_stream.next_in = const_cast<Bytef*>(data);
        m_stream.avail_in = static_cast<uInt>(size);
        int result = Z_OK;
        do {
            m_stream.next_out = m_out.data();
            m_stream.avail_out = static_cast<uInt>(m_out.size());
            result = deflate(&m_stream, flush);
            const size_t made = m_out.size() - m_stream.avail_out;
            if (made)
                Chunk("IDAT", std::vector<uint8_t>(m_out.begin(), m_out.begin() + ptrdiff_t(made)));
        } while (m_stream.avail_out == 0 || (flush == Z_FINISH && result != Z_STREAM_END));
    }
    void Chunk(const char* type, const std::vector<uint8_t>& data)
    {
        hugetest::WriteChunk(m_file, type, data.data(), static_cast<uint32_t>(data.size()));
    }

    FILE* m_file;
    z_stream m_stream {};
    std::vector<uint8_t> m_out = std::vector<uint8_t>(1 << 20);
};

std::vector<uint8_t> Pack(const std::vector<uint8_t>& indices, int bits, size_t bytes)
{
    std::vector<uint8_t> packed(bytes);
    for (size_t x = 0; x < indices.size(); ++x) {
        const size_t bit = x * bits;
        packed[bit / 8] |= static_cast<uint8_t>(indices[x] << (8 - bits - bit % 8));
    }
    return packed;
}

// An interlaced palette PNG: each Adam7 pass's rows, the indices at the pass's columns; the rows of
// one kind are packed once a pass.
void WriteInterlacedPng(const std::string& path, const TIndexedPicture& picture)
{
    constexpr int32_t firstRow[7] = { 0, 0, 4, 0, 2, 0, 1 }, firstColumn[7] = { 0, 4, 0, 2, 0, 1, 0 };
    constexpr int32_t rowStep[7] = { 8, 8, 8, 4, 4, 2, 2 }, columnStep[7] = { 8, 8, 4, 4, 2, 2, 1 };
    TPngWriter writer(path, picture, true);
    std::vector<uint8_t> indices(static_cast<size_t>(picture.Width)), passIndices;
    for (int pass = 0; pass < 7; ++pass) {
        if (picture.Width <= firstColumn[pass])
            continue;
        const auto count
            = static_cast<size_t>((picture.Width - firstColumn[pass] + columnStep[pass] - 1) / columnStep[pass]);
        TRowCache<std::vector<uint8_t>> rows;
        for (int32_t y = firstRow[pass]; y < picture.Height; y += rowStep[pass])
            writer.Row(rows.Get(KeyOf(picture, y), [&] {
                picture.Row(y, indices.data());
                passIndices.clear();
                for (size_t x = size_t(firstColumn[pass]); x < indices.size(); x += size_t(columnStep[pass]))
                    passIndices.push_back(indices[x]);
                return Pack(passIndices, picture.Bits, (count * size_t(picture.Bits) + 7) / 8);
            }));
    }
    writer.Finish();
}

// A bottom-up BMP: its rows are written from the last image row up, each made as it is written.
void WriteBmp(const std::string& path, const TIndexedPicture& picture)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    const uint32_t rowBytes = (static_cast<uint32_t>(picture.Width) * picture.Bits + 31) / 32 * 4;
    const uint32_t colours = static_cast<uint32_t>(picture.Colors.size());
    const uint32_t offset = 14 + 40 + 4 * colours;
    BITMAPFILEHEADER fileHeader {};
    fileHeader.bfType = 0x4D42;
    fileHeader.bfOffBits = offset;
    fileHeader.bfSize = offset + rowBytes * static_cast<uint32_t>(picture.Height);
    BITMAPINFOHEADER info = DibHeader(picture.Width, picture.Height, picture.Bits);
    info.biClrUsed = colours;
    std::fwrite(&fileHeader, sizeof fileHeader, 1, file);
    std::fwrite(&info, sizeof info, 1, file);
    std::fwrite(picture.Colors.data(), sizeof(RGBQUAD), colours, file);
    std::vector<uint8_t> indices(static_cast<size_t>(picture.Width));
    TRowCache<std::vector<uint8_t>> rows;
    bool endsInHole = false;
    for (int32_t y = picture.Height - 1; y >= 0; --y) {
        const int64_t key = KeyOf(picture, y);
        endsInHole = key == 0;
        if (endsInHole) {
            std::fseek(file, static_cast<long>(rowBytes), SEEK_CUR);
            continue;
        }
        const std::vector<uint8_t>& packed = rows.Get(key, [&] {
            picture.Row(y, indices.data());
            return Pack(indices, picture.Bits, rowBytes);
        });
        std::fwrite(packed.data(), 1, packed.size(), file);
    }
    if (endsInHole) {
        std::fseek(file, -1, SEEK_CUR);
        std::fputc(0, file);
    }
    std::fclose(file);
}

// ---- the exact area average ----

// The picture shrunk by area into a tw x th rectangle, in double precision: each source pixel
// counts by the part of each output pixel it covers.
class TAreaReference {
public:
    TAreaReference(int32_t sw, int32_t sh, int32_t tw, int32_t th)
        : m_sw(sw)
        , m_sh(sh)
        , m_tw(tw)
        , m_th(th)
        , m_columns(Spans(sw, tw))
        , m_rows(Spans(sh, th))
        , m_row(size_t(tw) * 3)
        , m_sums(size_t(tw) * th * 3)
    {
    }
    // Source row y as blue, green, red bytes.
    void Add(int32_t y, const uint8_t* bgr) { AddShrunk(y, Shrunk(bgr)); }
    // A source row shrunk along its length, and such a row added as source row y.
    std::vector<double> Shrunk(const uint8_t* bgr) const
    {
        std::vector<double> row(m_row.size());
        for (int32_t x = 0; x < m_tw; ++x)
            for (const TSpan& s : m_columns[size_t(x)])
                for (int c = 0; c < 3; ++c)
                    row[size_t(x) * 3 + c] += s.Weight * bgr[size_t(s.Source) * 3 + c];
        return row;
    }
    void AddShrunk(int32_t y, const std::vector<double>& row)
    {
        for (const auto& [target, weight] : m_rowTargets[size_t(y)])
            for (size_t i = 0; i < row.size(); ++i)
                m_sums[size_t(target) * row.size() + i] += weight * row[i];
    }
    double Value(int32_t x, int32_t y, int c) const { return m_sums[(size_t(y) * m_tw + x) * 3 + c]; }
    void Prepare()
    {
        m_rowTargets.assign(size_t(m_sh), {});
        for (int32_t t = 0; t < m_th; ++t)
            for (const TSpan& s : m_rows[size_t(t)])
                m_rowTargets[size_t(s.Source)].push_back({ t, s.Weight });
    }

private:
    struct TSpan {
        int32_t Source;
        double Weight;
    };
    // For each output sample, the source samples it covers and the share of it each covers.
    static std::vector<std::vector<TSpan>> Spans(int32_t source, int32_t target)
    {
        std::vector<std::vector<TSpan>> spans(static_cast<size_t>(target));
        const double scale = double(source) / target;
        for (int32_t t = 0; t < target; ++t) {
            const double begin = t * scale, end = (t + 1) * scale;
            for (auto s = static_cast<int32_t>(std::floor(begin)); s < std::min<double>(source, std::ceil(end)); ++s) {
                const double part = std::min<double>(end, s + 1) - std::max<double>(begin, s);
                if (part > 0)
                    spans[size_t(t)].push_back({ s, part / scale });
            }
        }
        return spans;
    }

    int32_t m_sw, m_sh, m_tw, m_th;
    std::vector<std::vector<TSpan>> m_columns;
    std::vector<std::vector<TSpan>> m_rows;
    std::vector<std::vector<std::pair<int32_t, double>>> m_rowTargets;
    std::vector<double> m_row;
    std::vector<double> m_sums;
};

// ---- the paint, its memory and its pixels ----

// The highest committed private memory seen while `work` runs, sampled by a second thread (a
// lower bound of the true peak: a peak shorter than one walk of the address space can be missed).
size_t PeakCommittedDuring(const std::function<void()>& work)
{
    std::atomic<bool> done { false };
    std::atomic<size_t> peak { CommittedPrivateBytes() };
    std::thread sampler([&] {
        while (!done.load()) {
            const size_t now = CommittedPrivateBytes();
            if (now > peak.load())
                peak.store(now);
        }
    });
    work();
    done.store(true);
    sampler.join();
    return std::max(peak.load(), CommittedPrivateBytes());
}

struct TCase {
    const char* Fit;
    int32_t Width;
    int32_t Height;
};
constexpr TCase Cases[] = { { "Scale", 1280, 720 }, { "Stretch", 200, 150 } };

// Paints the file into a host surface of the case's size, timing the first paint and holding its
// committed memory to the picture's stored pixels plus what the rectangle allows: another frame's
// worth and a little room for the loader's rows (measured: 3.5 to 3.6 MiB over the stored pixels
// and the frame).
std::unique_ptr<THostSurface> PaintMeasured(const std::string& file, const TCase& c, uint64_t storedBytes)
{
    auto surface = std::make_unique<THostSurface>(c.Width, c.Height, HostFill);
    const size_t before = CommittedPrivateBytes();
    size_t peak = 0;
    {
        TPaintHarness session(*surface);
        EXPECT_TRUE(session.Ready());
        if (!session.Ready())
            return surface;
        const auto start = std::chrono::steady_clock::now();
        peak = PeakCommittedDuring([&] {
            session.Paint("BackgroundColor=$1040F0|ImageFile=" + file + "|Fit=" + c.Fit, 0, 0, c.Width, c.Height);
        });
        std::printf("%s %s %dx%d: first paint %.0f ms\n", file.c_str(), c.Fit, c.Width, c.Height,
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    const uint64_t frameBytes = uint64_t(c.Width) * c.Height * 3;
    const uint64_t bound = storedBytes + 2 * frameBytes + (8u << 20);
    const uint64_t rise = peak > before ? peak - before : 0;
    std::printf("%s %s %dx%d: paint committed %.1f MiB more at its peak (bound %.1f MiB, stored %.1f MiB)\n",
        file.c_str(), c.Fit, c.Width, c.Height, rise / 1048576.0, bound / 1048576.0, storedBytes / 1048576.0);
    EXPECT_LT(rise, bound);
    return surface;
}

// At its own size (None, and Center, which shows the middle) the frame shows the picture's own
// pixels, exactly.
void PaintAtOwnSize(const std::string& file, const TIndexedPicture& picture, uint64_t storedBytes)
{
    for (const TCase& c : { TCase { "None", 1280, 720 }, TCase { "Center", 1280, 720 } }) {
        SCOPED_TRACE(::testing::Message() << file << " " << c.Fit);
        const auto surface = PaintMeasured(file, c, storedBytes);
        const int32_t left = std::string(c.Fit) == "None" ? 0 : CenterOffset(c.Width, picture.Width);
        const int32_t top = std::string(c.Fit) == "None" ? 0 : CenterOffset(c.Height, picture.Height);
        std::vector<uint8_t> indices(static_cast<size_t>(picture.Width));
        int wrong = 0;
        for (int32_t y = 0; y < c.Height; ++y) {
            picture.Row(y - top, indices.data());
            for (int32_t x = 0; x < c.Width; ++x) {
                const RGBQUAD& q = picture.Colors[indices[size_t(x - left)]];
                wrong += surface->Pixel(x, y) != RGB(q.rgbRed, q.rgbGreen, q.rgbBlue);
            }
        }
        EXPECT_EQ(wrong, 0);
    }
}

void PaintAndCompare(const std::string& file, const TIndexedPicture& picture, uint64_t storedBytes)
{
    // The references of both rectangles, made in one pass over the source.
    std::vector<TRect> rects;
    std::vector<TAreaReference> references;
    for (const TCase& c : Cases) {
        const TRect rect = std::string(c.Fit) == "Scale" ? ScaleRect(picture.Width, picture.Height, c.Width, c.Height)
                                                         : TRect { 0, 0, c.Width, c.Height };
        rects.push_back(rect);
        references.emplace_back(picture.Width, picture.Height, rect.Width(), rect.Height());
        references.back().Prepare();
    }
    std::vector<uint8_t> indices(static_cast<size_t>(picture.Width));
    std::vector<uint8_t> bgr(indices.size() * 3);
    TRowCache<std::vector<std::vector<double>>> shrunk;
    for (int32_t y = 0; y < picture.Height; ++y) {
        const std::vector<std::vector<double>>& rows = shrunk.Get(KeyOf(picture, y), [&] {
            picture.Row(y, indices.data());
            for (size_t x = 0; x < indices.size(); ++x) {
                const RGBQUAD& c = picture.Colors[indices[x]];
                bgr[x * 3] = c.rgbBlue;
                bgr[x * 3 + 1] = c.rgbGreen;
                bgr[x * 3 + 2] = c.rgbRed;
            }
            std::vector<std::vector<double>> made;
            for (const TAreaReference& reference : references)
                made.push_back(reference.Shrunk(bgr.data()));
            return made;
        });
        for (size_t k = 0; k < references.size(); ++k)
            references[k].AddShrunk(y, rows[k]);
    }

    for (size_t k = 0; k < std::size(Cases); ++k) {
        const TCase& c = Cases[k];
        SCOPED_TRACE(::testing::Message() << file << " " << c.Fit << " " << c.Width << "x" << c.Height);
        const auto painted = PaintMeasured(file, c, storedBytes);
        const THostSurface& surface = *painted;

        const TRect& rect = rects[k];
        int maxDiff = 0;
        double total = 0;
        int64_t count = 0;
        for (int32_t y = 0; y < c.Height; ++y)
            for (int32_t x = 0; x < c.Width; ++x) {
                const COLORREF p = surface.Pixel(x, y);
                const bool inside = x >= rect.Left && x < rect.Right && y >= rect.Top && y < rect.Bottom;
                if (!inside) {
                    ASSERT_EQ(p, Background) << x << "," << y;
                    continue;
                }
                const BYTE got[3] = { GetBValue(p), GetGValue(p), GetRValue(p) };
                for (int ch = 0; ch < 3; ++ch) {
                    const int want
                        = static_cast<int>(std::lround(references[k].Value(x - rect.Left, y - rect.Top, ch)));
                    const int diff = std::abs(got[ch] - want);
                    maxDiff = std::max(maxDiff, diff);
                    total += diff;
                    ++count;
                }
            }
        const double mean = total / double(std::max<int64_t>(1, count));
        std::printf("%s %s %dx%d: largest difference %d, mean %.3f over %lld channel values\n", file.c_str(), c.Fit,
            c.Width, c.Height, maxDiff, mean, static_cast<long long>(count));
        EXPECT_LE(maxDiff, MaxDifference);
        EXPECT_LE(mean, MeanDifference);
    }
}

// Fine detail next to flat areas: a checkerboard of single pixels (the pattern GDI's stretch
// turns black, white or noisy), stripes, and smooth index gradients.
TIndexedPicture PalettePicture(int32_t size)
{
    TIndexedPicture p;
    p.Width = p.Height = size;
    p.Bits = 8;
    for (int i = 0; i < 256; ++i)
        p.Colors.push_back({ static_cast<BYTE>(i), static_cast<BYTE>(255 - i), static_cast<BYTE>((i * 7) & 0xFF), 0 });
    p.Row = [size](int32_t y, uint8_t* out) {
        for (int32_t x = 0; x < size; ++x) {
            const int region = (x / 2000 + y / 2000) % 3;
            out[x] = region == 0 ? static_cast<uint8_t>((x + y) & 1 ? 250 : 3)
                : region == 1    ? static_cast<uint8_t>((x / 3) % 2 ? 40 : 200)
                                 : static_cast<uint8_t>((x / 64 + y / 97) & 0xFF);
        }
    };
    return p;
}

TIndexedPicture OneBitPicture(int32_t size)
{
    TIndexedPicture p;
    p.Width = p.Height = size;
    p.Bits = 1;
    p.Colors = { { 0x20, 0x30, 0x40, 0 }, { 0xF0, 0xE0, 0xD0, 0 } };
    p.Row = [size](int32_t y, uint8_t* out) {
        for (int32_t x = 0; x < size; ++x) {
            const int region = ((x >> 12) + (y >> 12)) % 3;
            out[x] = static_cast<uint8_t>(region == 0 ? (x ^ y) & 1
                    : region == 1                     ? (x >> 2) & 1
                                                      : ((x * 7 + y * 3) >> 9) & 1);
        }
    };
    return p;
}

// Bands of 4096 rows: single-pixel checks (every fourth band, from the top), stripes (two bands),
// and rows of index 0 (the rest, holes in the file), none of them the same upside down or mirrored.
TIndexedPicture BandedOneBitPicture(int32_t size)
{
    TIndexedPicture p;
    p.Width = p.Height = size;
    p.Bits = 1;
    p.Colors = { { 0x20, 0x30, 0x40, 0 }, { 0xF0, 0xE0, 0xD0, 0 } };
    p.RowKey = [](int32_t y) -> int64_t {
        const int32_t band = y >> 12;
        return band % 4 == 0 ? 1 + (y & 1) : band == 6 || band == 11 ? 3 : 0;
    };
    p.Row = [size, key = p.RowKey](int32_t y, uint8_t* out) {
        const int64_t kind = key(y);
        for (int32_t x = 0; x < size; ++x)
            out[x] = static_cast<uint8_t>(kind == 0 ? 0
                    : kind == 3                     ? (x < 40000 ? (x >> 2) & 1 : 1)
                                                    : (x < 10000 ? 1 : (x ^ y) & 1));
    };
    return p;
}

// A BMP is kept at the size it is shown: the paint holds at most one frame of it.
constexpr uint64_t KeptBmpBytes = uint64_t { 1280 } * 720 * 3;
// An interlaced PNG is kept at the size it is shown too, and while it decodes it holds 32-bit sums
// of blue, green and red for each pixel of the frame.
constexpr uint64_t KeptInterlacedPngBytes = uint64_t { 1280 } * 720 * (3 + 3 * 4);

} // namespace

TEST(HugePictureShrink, PalettePngOf16000SquareIsShownAsItsAreaAverage)
{
    TTempFolder folder("dt2vis-huge-png");
    const TIndexedPicture picture = PalettePicture(16000);
    const std::string file = folder.File("palette.png");
    TPngWriter writer(file, picture);
    std::vector<uint8_t> indices(16000);
    for (int32_t y = 0; y < picture.Height; ++y) {
        picture.Row(y, indices.data());
        writer.Row(indices);
    }
    writer.Finish();
    PaintAndCompare(file, picture, uint64_t(16000) * 16000);
    PaintAtOwnSize(file, picture, uint64_t(16000) * 16000);
}

TEST(HugePictureShrink, OneBitBmpOf32768SquareIsShownAsItsAreaAverage)
{
    TTempFolder folder("dt2vis-huge-bmp");
    const TIndexedPicture picture = OneBitPicture(32768);
    const std::string file = folder.File("one-bit.bmp");
    WriteBmp(file, picture);
    PaintAndCompare(file, picture, uint64_t(32768) / 8 * 32768);
    PaintAtOwnSize(file, picture, uint64_t(32768) / 8 * 32768);
}

TEST(HugePictureShrink, OneBitBmpOf65535SquareIsReadForItsRectangle)
{
    // 512 MiB of rows, more than one picture's budget and read through a file stream; the rows of
    // index 0 are holes, so the file takes about 190 MB of disk.
    TTempFolder folder("dt2vis-huge-bmp-65535");
    const TIndexedPicture picture = BandedOneBitPicture(65535);
    const std::string file = folder.File("one-bit-65535.bmp");
    WriteBmp(file, picture);
    PaintAndCompare(file, picture, KeptBmpBytes);
    PaintAtOwnSize(file, picture, KeptBmpBytes);
}

TEST(HugePictureShrink, EightBitBmpOf16000SquareIsReadForItsRectangle)
{
    TTempFolder folder("dt2vis-huge-bmp-16000");
    const TIndexedPicture picture = PalettePicture(16000);
    const std::string file = folder.File("palette-16000.bmp");
    WriteBmp(file, picture);
    PaintAndCompare(file, picture, KeptBmpBytes);
    PaintAtOwnSize(file, picture, KeptBmpBytes);
}

TEST(HugePictureShrink, InterlacedOneBitPngOf65535SquareIsShownAsItsAreaAverage)
{
    // 512 MiB of pixels at full size, twice the picture's budget; its passes are reduced as they
    // decode.
    TTempFolder folder("dt2vis-huge-png-interlaced");
    const TIndexedPicture picture = BandedOneBitPicture(65535);
    const std::string file = folder.File("one-bit-interlaced.png");
    WriteInterlacedPng(file, picture);
    PaintAndCompare(file, picture, KeptInterlacedPngBytes);
    PaintAtOwnSize(file, picture, KeptInterlacedPngBytes);
}
