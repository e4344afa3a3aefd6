// Paints pictures made by code through the real DLL, as the host does, and prints each case's first
// paint and its later paints next to the floor: a 1 x 1 picture stretched over the same rectangle
// by a fresh plugin object (a bitmap made, filled, stretched into and blended). The decode alone is
// timed in this process with the same readers, so the first paint can be set against it.
//
//   bench_paint [--folder DIR] [--later N] [--first N] [--soak N] [--only LABEL-TEXT] [--size WxH]
//   bench_paint --network [--folder DIR]
//   bench_paint --huge [--folder DIR] [--first N] [--only LABEL-TEXT]
//
// --network paints a network picture through every server behaviour of the loopback test server,
// with the shipped time-outs and grace, and prints the slowest paint of each: what a host that
// repaints meets, whatever the server does. --huge paints camera-sized JPEGs (baseline and
// progressive), large RGBA PNGs (one interlaced) and 16383 x 16383 WebPs with alpha, made without
// being held whole, next to GDI+ loading and drawing the same file.
#include "gif/GIFImage.h"
#include "jpeg/JPEGImage.h"
#include "metafile/Metafile.h"
#include "platform/Bitmap.h"
#include "platform/Picture.h"
#include "png/pngimage.h"
#include "tests/gif/GifEncoder.h"
#include "tests/gif/ProcessCounters.h"
#include "tests/jpeg/JpegWriter.h"
#include "tests/platform/BmpWriter.h"
#include "tests/plugin/CommittedMemory.h"
#include "tests/plugin/HostSurface.h"
#include "tests/plugin/HttpTestServer.h"
#include "tests/plugin/HugePictures.h"
#include "tests/plugin/HugeWebP.h"
#include "tests/plugin/PluginModule.h"
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>
#include <windows.h>
#include <zlib.h>

namespace {

using Bytes = std::vector<uint8_t>;
using hugetest::PutBig32;

// The counter frequency is fixed while the system runs, so it is asked for once. At 10 MHz, a
// difference of 25000 ticks comes out as 2.5 ms.
double NowMs()
{
    static const double frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<double>(f.QuadPart);
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) * 1000.0 / frequency;
}

// Ends the program on any failure, since the measurements that follow would otherwise run on a
// missing or partial picture.
void WriteFile(const std::string& path, const Bytes& bytes)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
        std::fprintf(stderr, "bench_paint: cannot write %s\n", path.c_str());
        std::exit(1);
    }
    std::fclose(file);
}

// A file's bytes as a string, as the test server serves them; empty when it cannot be read.
std::string ReadText(const std::string& path)
{
    std::string bytes;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return bytes;
    char piece[65536];
    for (size_t got; (got = std::fread(piece, 1, sizeof piece, file)) > 0;)
        bytes.append(piece, got);
    std::fclose(file);
    return bytes;
}

// ---- pictures made by code ----

// Photo-like content: smooth shapes of light and colour, fine texture and sensor-like noise, so
// the picture compresses as a photo does.
struct TPhoto {
    int32_t Width, Height;
    // The noise state carries over from pixel to pixel, so a picture is reproducible only when its
    // pixels are asked for in the same order.
    uint32_t Seed = 1;
    uint8_t Noise()
    {
        Seed = Seed * 1664525u + 1013904223u;
        return static_cast<uint8_t>(Seed >> 27); // 0..31
    }
    void Pixel(int32_t x, int32_t y, uint8_t* rgb)
    {
        // The broad shapes use coordinates scaled to 0..1 and grow with the picture, while the
        // texture uses raw pixel positions and keeps its fineness at any size.
        const double u = static_cast<double>(x) / Width, v = static_cast<double>(y) / Height;
        const double light = 0.55 + 0.35 * std::sin(u * 5.1 + v * 2.3) * std::cos(v * 4.2 - u * 1.7);
        const double ring = 0.15 * std::sin(((u - 0.6) * (u - 0.6) + (v - 0.4) * (v - 0.4)) * 90.0);
        const double texture = 0.05 * std::sin(x * 0.21 + std::sin(y * 0.07) * 3.0);
        const double base = std::clamp(light + ring + texture, 0.0, 1.0);
        const double tint[3] = { 0.9 + 0.3 * u, 0.8 + 0.2 * v, 0.7 + 0.4 * (1 - u) * v };
        // Noise less 16 shifts a value by -16 to 15: a base of 0.5 with a tint of 1.0 gives 115,
        // so the result lies between 99 and 130. The clamp is needed because a tint above 1 can
        // push bright pixels past 255.
        for (int c = 0; c < 3; ++c)
            rgb[c] = static_cast<uint8_t>(std::clamp(base * tint[c] * 230.0 + Noise() - 16.0, 0.0, 255.0));
    }
};

// Rows of RGB (or RGBA with alpha(x, y)), top first.
Bytes PhotoRows(int32_t w, int32_t h, const std::function<uint8_t(int32_t, int32_t)>& alpha)
{
    TPhoto photo { w, h };
    // An empty function tests as false, so passing {} for alpha selects three channels and no
    // alpha byte is written.
    const int channels = alpha ? 4 : 3;
    Bytes rows(size_t(w) * h * channels);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            uint8_t* p = &rows[(size_t(y) * w + x) * channels];
            photo.Pixel(x, y, p);
            if (alpha)
                p[3] = alpha(x, y);
        }
    return rows;
}

void PutChunk(Bytes& out, const char* type, const Bytes& data)
{
    PutBig32(out, static_cast<uint32_t>(data.size()));
    // Marks the place after the length, because the checksum covers the type and the data but not
    // the length field.
    const size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    PutBig32(out, static_cast<uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

// A PNG of 8-bit RGB or RGBA rows, every row Paeth-filtered as photo encoders mostly choose.
Bytes EncodePng(const Bytes& rows, int32_t w, int32_t h, int channels)
{
    const size_t stride = size_t(w) * channels;
    Bytes filtered;
    filtered.reserve((stride + 1) * h);
    for (int32_t y = 0; y < h; ++y) {
        // Each row starts with a byte naming its filter, and 4 is Paeth. That byte is why the
        // reserved size is stride + 1 per row.
        filtered.push_back(4);
        const uint8_t* row = &rows[stride * y];
        const uint8_t* up = y > 0 ? row - stride : nullptr;
        for (size_t i = 0; i < stride; ++i) {
            // The neighbours are the same channel of the pixel to the left, above and above left.
            // Those outside the picture count as 0, as the decoder assumes the same.
            const int a = i >= size_t(channels) ? row[i - channels] : 0;
            const int b = up ? up[i] : 0;
            const int c = up && i >= size_t(channels) ? up[i - channels] : 0;
            const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
            // Takes the neighbour nearest to a + b - c, with ties going to left, then up. For a =
            // 100, b = 110, c = 105 the estimate is 105, the distances are 5, 5 and 0, and c is
            // chosen.
            const int predictor = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
            // The difference wraps modulo 256, and the decoder's addition wraps back to the same
            // byte.
            filtered.push_back(static_cast<uint8_t>(row[i] - predictor));
        }
    }
    // compress2 takes the room available in size and leaves the length used there, so the buffer
    // starts at the worst case and is cut down afterwards.
    uLongf size = compressBound(static_cast<uLong>(filtered.size()));
    Bytes compressed(size);
    compress2(compressed.data(), &size, filtered.data(), static_cast<uLong>(filtered.size()), 6);
    compressed.resize(size);
    Bytes out = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n' };
    Bytes header;
    PutBig32(header, static_cast<uint32_t>(w));
    PutBig32(header, static_cast<uint32_t>(h));
    // Eight bits a channel, colour type 6 for RGBA or 2 for RGB, then zeros for the standard
    // compression and filter methods and for no interlacing.
    header.insert(header.end(), { 8, static_cast<uint8_t>(channels == 4 ? 6 : 2), 0, 0, 0 });
    PutChunk(out, "IHDR", header);
    // The image data is one zlib stream cut into chunks of at most 65536 bytes: 150000 bytes give
    // two full chunks and one of 18928. A reader has to join them before inflating.
    for (size_t at = 0; at < compressed.size(); at += 65536)
        PutChunk(
            out, "IDAT", Bytes(compressed.begin() + at, compressed.begin() + std::min(compressed.size(), at + 65536)));
    PutChunk(out, "IEND", {});
    return out;
}

Bytes EncodeJpeg(const Bytes& rgb, int32_t w, int32_t h)
{
    jpegtest::TJpegOptions options;
    options.Quality = 90;
    return jpegtest::EncodeJpeg(rgb.data(), static_cast<uint32_t>(w), static_cast<uint32_t>(h), options);
}

Bytes EncodeBmp(const Bytes& rgb, int32_t w, int32_t h)
{
    // The callback packs red, green and blue into one number with red in bits 16 to 23, from rows
    // held top first.
    return bmptest::EncodeBmp(w, h, [&](int32_t x, int32_t y) {
        const uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
        return uint32_t { p[0] } << 16 | uint32_t { p[1] } << 8 | p[2];
    });
}

// An animation of moving shapes over a still background, 256 colours, each frame the whole screen.
Bytes AnimatedGif(int32_t w, int32_t h, int frames)
{
    TTestGif gif;
    gif.Width = w;
    gif.Height = h;
    // Three bytes an entry for all 256 entries, so every index a frame below can use has a colour.
    for (int i = 0; i < 256; ++i)
        gif.GlobalColors.insert(gif.GlobalColors.end(), { uint8_t(i), uint8_t((i * 7) & 0xFF), uint8_t(255 - i) });
    for (int f = 0; f < frames; ++f) {
        TTestFrame frame = SolidFrame(0, 0, w, h, 0);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                // The disc has a radius of 90 pixels and moves 20 to the right per frame: at width
                // 640 its centre starts at x = 160 and stands at 220 in frame 3.
                const int dx = x - (w / 4 + f * 20), dy = y - h / 2;
                const bool inside = dx * dx + dy * dy < 90 * 90;
                // The disc uses indices 200 to 239 and the background 0 to 127, so the two never
                // share an index. The background depends on x and y alone and stays the same from
                // frame to frame.
                frame.Pixels[size_t(y) * w + x]
                    = static_cast<uint8_t>(inside ? 200 + (x + y) % 40 : ((x / 8) ^ (y / 8)) & 0x7F);
            }
        frame.Delay = 10;
        // The loop count belongs to the whole animation, so only the first frame carries it.
        if (f == 0)
            frame.LoopCount = 0;
        gif.Frames.push_back(frame);
    }
    return EncodeGif(gif);
}

// A drawing of many shapes, recorded by GDI.
void RecordEmf(const std::string& path)
{
    // The description is a pair of strings ended by a double null, hence the explicit zeros. With
    // no rectangle given, GDI works out the frame from what is drawn.
    HDC recorder = CreateEnhMetaFileA(nullptr, path.c_str(), nullptr, "bench\0\0");
    uint32_t seed = 5;
    const auto next = [&](int range) {
        // A fixed seed and a fixed order of calls give the same numbers each time. The low byte is
        // shifted away because the low bits of this generator are the least random.
        seed = seed * 1664525u + 1013904223u;
        return static_cast<int>((seed >> 8) % static_cast<uint32_t>(range));
    };
    for (int i = 0; i < 400; ++i) {
        HBRUSH brush = CreateSolidBrush(RGB(next(256), next(256), next(256)));
        HGDIOBJ old = SelectObject(recorder, brush);
        const int x = next(1200), y = next(700), s = 10 + next(120);
        if (i % 2)
            Ellipse(recorder, x, y, x + s, y + s * 2 / 3);
        else {
            const POINT shape[] = { { x, y }, { x + s, y + s / 3 }, { x + s / 2, y + s } };
            Polygon(recorder, shape, 3);
        }
        // The brush has to be out of the device context before it is deleted, as GDI does not
        // properly delete a selected object.
        SelectObject(recorder, old);
        DeleteObject(brush);
    }
    // Closing finishes the file on disk and returns a handle; deleting that handle frees the
    // memory and leaves the file in place.
    DeleteEnhMetaFile(CloseEnhMetaFile(recorder));
}

struct TPictureFile {
    std::string Label;
    std::string Name;
};

// Writes each picture into the folder, replacing files of the same name, and returns the list to
// measure. one.bmp is written but not listed, since main uses it only for the floor.
std::vector<TPictureFile> MakePictures(const std::string& folder)
{
    const auto at = [&](const std::string& name) { return folder + "\\" + name; };
    std::fprintf(stderr, "making the pictures in %s ...\n", folder.c_str());
    const int32_t W = 3840, H = 2160;
    const Bytes photo = PhotoRows(W, H, {});
    WriteFile(at("photo.png"), EncodePng(photo, W, H, 3));
    WriteFile(at("photo.jpg"), EncodeJpeg(photo, W, H));
    // The same photo with an alpha channel: a soft vignette and a few holes.
    const auto vignette = [&](int32_t x, int32_t y) {
        // The distance is 0 at the centre and about 1.56 in the corners. Alpha stays at 255 up to
        // a distance of 0.2, falls evenly and reaches 0 at 1.2, so the corners are fully
        // transparent.
        const double u = (x - W / 2.0) / W, v = (y - H / 2.0) / H;
        const double d = std::sqrt(u * u + v * v) * 2.2;
        return static_cast<uint8_t>(std::clamp(255.0 * (1.2 - d), 0.0, 255.0));
    };
    // Takes over the colours of the opaque photo unchanged, so the two large PNGs differ only in
    // their alpha channel and their times can be compared.
    Bytes rgba(size_t(W) * H * 4);
    for (size_t i = 0, n = size_t(W) * H; i < n; ++i) {
        std::memcpy(&rgba[i * 4], &photo[i * 3], 3);
        rgba[i * 4 + 3] = vignette(static_cast<int32_t>(i % W), static_cast<int32_t>(i / W));
    }
    WriteFile(at("photo-rgba.png"), EncodePng(rgba, W, H, 4));
    const Bytes small
        = PhotoRows(800, 600, [](int32_t x, int32_t y) { return uint8_t((x / 40 + y / 40) % 2 ? 255 : 90); });
    WriteFile(at("small-rgba.png"), EncodePng(small, 800, 600, 4));
    WriteFile(at("anim.gif"), AnimatedGif(640, 480, 10));
    const Bytes mid = PhotoRows(1920, 1080, {});
    WriteFile(at("photo.bmp"), EncodeBmp(mid, 1920, 1080));
    RecordEmf(at("drawing.emf"));
    // Tiles and the floor's picture.
    const Bytes one = { 90, 160, 220 };
    WriteFile(at("one.bmp"), EncodeBmp(one, 1, 1));
    WriteFile(at("one.jpg"), EncodeJpeg(one, 1, 1));
    WriteFile(at("tile16.bmp"), EncodeBmp(PhotoRows(16, 16, {}), 16, 16));
    WriteFile(at("tile16-rgba.png"),
        EncodePng(PhotoRows(16, 16, [](int32_t x, int32_t y) { return uint8_t((x * y) % 3 ? 255 : 40); }), 16, 16, 4));
    // The labels do more than name the rows: main looks for x16 or 1x1 in them to choose the fits,
    // and matches the --only text against them. A new label containing either text would be
    // treated as a tile.
    return {
        { "PNG photo 3840x2160", at("photo.png") },
        { "PNG photo RGBA 3840x2160", at("photo-rgba.png") },
        { "PNG RGBA 800x600", at("small-rgba.png") },
        { "JPEG 3840x2160", at("photo.jpg") },
        { "GIF animated 640x480", at("anim.gif") },
        { "BMP 1920x1080", at("photo.bmp") },
        { "EMF 400 shapes", at("drawing.emf") },
        { "JPEG 1x1", at("one.jpg") },
        { "BMP 16x16", at("tile16.bmp") },
        { "PNG RGBA 16x16", at("tile16-rgba.png") },
    };
}

// ---- the host side ----

struct TTimes {
    double First = 0; // median of the first paints of fresh objects
    double Later = 0; // mean of the later paints of one object
    double LaterMin = 0, LaterMax = 0;
};

// Works on its own copy, so the caller's order is kept. The list must not be empty, and an even
// count gives the upper of the two middle values: 3 for 1, 2, 3, 4.
double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct TBench {
    explicit TBench(const std::string& dll)
        : Module(dll)
    {
    }
    TPluginModule Module;
    // As large as the biggest rectangle measured, so no paint in the table is cut off by the
    // surface.
    THostSurface Host { 1280, 720, RGB(0, 0, 0) };
    int Firsts = 3;
    int Laters = 20;

    IDT2VisPlugin* Open(const std::string& settings, int32_t w, int32_t h)
    {
        IDT2VisPlugin* plugin = Module.CreatePlugin();
        if (!plugin) {
            std::fprintf(
                stderr, "bench_paint: the plugin object cannot be made (DT2Vis_Images.dll beside the program?)\n");
            std::exit(1);
        }
        plugin->Initialize(Host.DC());
        plugin->SetSettings(settings.c_str());
        plugin->SetBounds(0, 0, w, h);
        return plugin;
    }
    static void Close(IDT2VisPlugin* plugin)
    {
        plugin->Finalize();
        plugin->Release();
    }
    TTimes Measure(const std::string& file, const std::string& fit, int32_t w, int32_t h)
    {
        return MeasureSettings("BackgroundColor=$303030|ImageFile=" + file + "|Fit=" + fit, w, h);
    }
    // beforeFirst runs before each fresh object's first paint, untimed.
    TTimes MeasureSettings(
        const std::string& settings, int32_t w, int32_t h, const std::function<void()>& beforeFirst = {})
    {
        TTimes times;
        std::vector<double> firsts;
        IDT2VisPlugin* plugin = nullptr;
        for (int i = 0; i < Firsts; ++i) {
            if (plugin)
                Close(plugin);
            if (beforeFirst)
                beforeFirst();
            plugin = Open(settings, w, h);
            const double start = NowMs();
            plugin->Paint();
            firsts.push_back(NowMs() - start);
        }
        times.First = Median(firsts);
        std::vector<double> laters;
        for (int i = 0; i < Laters; ++i) {
            const double start = NowMs();
            plugin->Paint();
            laters.push_back(NowMs() - start);
        }
        Close(plugin);
        double sum = 0;
        for (double t : laters)
            sum += t;
        times.Later = sum / laters.size();
        times.LaterMin = *std::min_element(laters.begin(), laters.end());
        times.LaterMax = *std::max_element(laters.begin(), laters.end());
        return times;
    }
};

// The decode alone, with the same readers in this process; a JPEG decodes when first drawn, so its
// whole bitmap is decoded once (drawn, it decodes only what the drawing needs). A metafile's records are read and
// carried out only when it is played, so it too is played once into 1 x 1 (its whole frame stretched over the one
// pixel).
double DecodeMs(const std::string& file)
{
    std::vector<double> runs;
    for (int i = 0; i < 3; ++i) {
        const double start = NowMs();
        TPicture picture;
        picture.LoadFromFile(file);
        if (auto* jpeg = dynamic_cast<TJPEGImage*>(picture.Graphic())) {
            jpeg->Bitmap(24);
        } else if (auto* metafile = dynamic_cast<TMetafile*>(picture.Graphic())) {
            TBitmap target;
            target.SetSize(1, 1);
            target.Canvas().StretchDraw({ 0, 0, 1, 1 }, metafile);
        }
        runs.push_back(NowMs() - start);
    }
    return Median(runs);
}

// zlib alone inflating a PNG's image data (its IDAT chunks put together) into memory of the
// picture's size: what no reader of that file can go below, as a ratio between two files tells
// how much of two pictures' decode times is their data's.
double InflateFloorMs(const std::string& file)
{
    FILE* in = std::fopen(file.c_str(), "rb");
    if (!in)
        return 0;
    Bytes bytes;
    uint8_t piece[65536];
    for (size_t got; (got = std::fread(piece, 1, sizeof piece, in)) > 0;)
        bytes.insert(bytes.end(), piece, piece + got);
    std::fclose(in);
    const auto big32 = [&](size_t at) {
        return uint32_t { bytes[at] } << 24 | uint32_t { bytes[at + 1] } << 16 | uint32_t { bytes[at + 2] } << 8
            | bytes[at + 3];
    };
    Bytes data;
    size_t raw = 0;
    // Starts after the 8-byte signature. A chunk takes 12 bytes besides its data: length, type and
    // checksum. One that claims to run past the end of the file stops the walk.
    for (size_t at = 8; at + 12 <= bytes.size();) {
        const size_t length = big32(at);
        if (at + 12 + length > bytes.size())
            break;
        const uint8_t* type = &bytes[at + 4];
        if (std::memcmp(type, "IHDR", 4) == 0) {
            // The chunk data begins at at + 8 with width and height, so the colour type is 9 bytes
            // into it. The size holds for the 8-bit pictures written here, a filter byte per row
            // included: 3840 x 2160 gives 24885360 bytes as RGB and 33179760 as RGBA.
            const size_t channels = bytes[at + 17] == 6 ? 4 : 3;
            raw = (size_t { big32(at + 8) } * channels + 1) * big32(at + 12);
        } else if (std::memcmp(type, "IDAT", 4) == 0)
            data.insert(data.end(), bytes.begin() + at + 8, bytes.begin() + at + 8 + length);
        at += 12 + length;
    }
    // Allocated and cleared before the runs, so the timings hold no first touch of this memory.
    Bytes out(raw);
    std::vector<double> runs;
    for (int i = 0; i < 3; ++i) {
        const double start = NowMs();
        // Set again in each run, because uncompress overwrites it with the length it produced.
        uLongf size = static_cast<uLongf>(out.size());
        uncompress(out.data(), &size, data.data(), static_cast<uLong>(data.size()));
        runs.push_back(NowMs() - start);
    }
    return Median(runs);
}

// One widget painted every 200 ms for two seconds per server behaviour, with a stale good cache
// and with none: the slowest and the mean paint, and the requests the server saw.
int NetworkPaints(TBench& bench, const std::string& folder)
{
    HttpTestServer server;
    const std::string picture = folder + "\\tile16.bmp";
    const std::string good = ReadText(picture);
    using Stall = HttpTestResponse::Stall;
    struct TRow {
        const char* What;
        HttpTestResponse Response;
    };
    const TRow rows[] = {
        { "never answers", HttpTestResponse(200, good).Stalling(Stall::BeforeHead) },
        { "trickles (a byte per 100 ms)", HttpTestResponse(200, good).Trickling(100) },
        { "404", { 404, HttpTestServer::NotFoundPage } },
        { "500", { 500, "<html>error</html>" } },
        { "redirect loop", HttpTestResponse(302).Header("Location: /pic.bmp") },
        { "cut", { 200, good, good.size() / 2 } },
        { "HTML 200", { 200, HttpTestServer::NotFoundPage } },
        { "empty 200", { 200, "" } },
        { "204", { 204, "" } },
        { "206", { 206, good } },
        { "unasked gzip", HttpTestResponse(200, "\x1F\x8B\x08").Header("Content-Encoding: gzip") },
        { "Content-Length past 4 GiB", HttpTestResponse(200, good.substr(0, 40)).Length("4294967336") },
        { "endless body", HttpTestResponse(200, good).Endless() },
        { "the picture", { 200, good } },
    };
    std::printf("| server | cache | slowest paint ms | mean paint ms | requests |\n|---|---|---|---|---|\n");
    double slowest = 0;
    int made = 0;
    for (const TRow& row : rows) {
        for (bool cached : { true, false }) {
            // A cache of its own: the download of the widget before may still run (a stalled
            // server holds it for its time-outs), and it keeps its cache to itself until it ends.
            const std::string cache = folder + "\\net-behaviour-" + std::to_string(made++) + ".bmp";
            DeleteFileA(cache.c_str());
            if (cached) {
                CopyFileA(picture.c_str(), cache.c_str(), FALSE);
                // An hour old: stale.
                HANDLE file = CreateFileA(cache.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
                FILETIME now {};
                GetSystemTimeAsFileTime(&now);
                ULARGE_INTEGER ticks { { now.dwLowDateTime, now.dwHighDateTime } };
                ticks.QuadPart -= 3600ull * 10000000;
                FILETIME old { ticks.LowPart, ticks.HighPart };
                SetFileTime(file, nullptr, nullptr, &old);
                CloseHandle(file);
            }
            server.Serve("/pic.bmp", row.Response);
            const int before = server.Requests();
            IDT2VisPlugin* plugin = bench.Open("PathType=Network|ImageFile=" + server.Url("/pic.bmp")
                    + "|SaveNetImageAs=" + cache + "|Fit=Stretch|OnImageErrorShow=Nothing",
                200, 150);
            std::vector<double> paints;
            for (int i = 0; i < 10; ++i) {
                const double start = NowMs();
                plugin->Paint();
                paints.push_back(NowMs() - start);
                Sleep(200);
            }
            TBench::Close(plugin);
            double sum = 0;
            for (double t : paints)
                sum += t;
            const double most = *std::max_element(paints.begin(), paints.end());
            slowest = std::max(slowest, most);
            std::printf("| %s | %s | %.1f | %.1f | %d |\n", row.What, cached ? "stale" : "none", most,
                sum / paints.size(), server.Requests() - before);
            std::fflush(stdout);
            DeleteFileA(cache.c_str());
        }
    }
    std::printf("slowest paint of all: %.1f ms\n", slowest);
    return 0;
}

struct TSize {
    int32_t W, H;
};

// ---- huge pictures, against GDI+ ----

// The flat GDI+ interface, declared here: the system's gdiplus.dll (Wine's under Wine).
extern "C" {
struct TGdiplusStartupInput {
    UINT32 GdiplusVersion = 1;
    void* DebugEventCallback = nullptr;
    BOOL SuppressBackgroundThread = FALSE;
    BOOL SuppressExternalCodecs = FALSE;
};
int WINAPI GdiplusStartup(ULONG_PTR* token, const TGdiplusStartupInput* input, void* output);
int WINAPI GdipLoadImageFromFile(const WCHAR* file, void** image);
int WINAPI GdipCreateFromHDC(HDC dc, void** graphics);
int WINAPI GdipDrawImageRectI(void* graphics, void* image, INT x, INT y, INT width, INT height);
int WINAPI GdipDeleteGraphics(void* graphics);
int WINAPI GdipDisposeImage(void* image);
int WINAPI GdipGetImageWidth(void* image, UINT* width);
int WINAPI GdipGetImageHeight(void* image, UINT* height);
}

struct THugeTimes {
    double First = 0; // median, ms
    double PeakMB = 0; // the highest committed memory over what it was before, the largest of the runs
    bool Shown = true;
};

// The first paint of fresh plugin objects, and its committed memory's peak.
THugeTimes MeasureHuge(TBench& bench, const std::string& file, const std::string& fit, int32_t w, int32_t h)
{
    THugeTimes times;
    std::vector<double> firsts;
    for (int i = 0; i < bench.Firsts; ++i) {
        IDT2VisPlugin* plugin = bench.Open("BackgroundColor=$303030|ImageFile=" + file + "|Fit=" + fit, w, h);
        // A picture refused leaves the host's pixels as they were.
        constexpr COLORREF untouched = RGB(1, 2, 3);
        SetPixel(bench.Host.DC(), w / 2, h / 2, untouched);
        const uint64_t before = Committed();
        TPeakSampler sampler;
        const double start = NowMs();
        plugin->Paint();
        firsts.push_back(NowMs() - start);
        times.Shown = times.Shown && GetPixel(bench.Host.DC(), w / 2, h / 2) != untouched;
        const uint64_t peak = sampler.Stop();
        times.PeakMB = std::max(times.PeakMB, static_cast<double>(peak - std::min(peak, before)) / 1048576.0);
        TBench::Close(plugin);
    }
    times.First = Median(firsts);
    return times;
}

// GDI+ loading the file and drawing it into the rectangle (Stretch: the whole of it; Scale: the
// largest of its shape, centred) of a fresh 24-bit bitmap.
THugeTimes MeasureGdiplus(int firsts, const std::string& file, const std::string& fit, int32_t w, int32_t h)
{
    static const bool started = [] {
        ULONG_PTR token = 0;
        TGdiplusStartupInput input;
        return GdiplusStartup(&token, &input, nullptr) == 0;
    }();
    THugeTimes times;
    if (!started) {
        times.Shown = false;
        return times;
    }
    std::wstring name(file.begin(), file.end());
    std::vector<double> runs;
    for (int i = 0; i < firsts; ++i) {
        THostSurface frame(w, h, RGB(0x30, 0x30, 0x30));
        const uint64_t before = Committed();
        TPeakSampler sampler;
        const double start = NowMs();
        void* image = nullptr;
        void* graphics = nullptr;
        bool shown = GdipLoadImageFromFile(name.c_str(), &image) == 0 && GdipCreateFromHDC(frame.DC(), &graphics) == 0;
        if (shown) {
            UINT gw = 0, gh = 0;
            // Scale's rectangle: the picture's shape, as large as the frame allows.
            GdipGetImageWidth(image, &gw);
            GdipGetImageHeight(image, &gh);
            int32_t x = 0, y = 0, dw = w, dh = h;
            if (fit == "Scale" && gw > 0 && gh > 0) {
                const double scale = std::min(double(w) / gw, double(h) / gh);
                dw = static_cast<int32_t>(gw * scale), dh = static_cast<int32_t>(gh * scale);
                x = (w - dw) / 2, y = (h - dh) / 2;
            }
            shown = GdipDrawImageRectI(graphics, image, x, y, dw, dh) == 0;
        }
        if (graphics)
            GdipDeleteGraphics(graphics);
        if (image)
            GdipDisposeImage(image);
        runs.push_back(NowMs() - start);
        const uint64_t peak = sampler.Stop();
        times.PeakMB = std::max(times.PeakMB, static_cast<double>(peak - std::min(peak, before)) / 1048576.0);
        times.Shown = times.Shown && shown;
    }
    times.First = Median(runs);
    return times;
}

} // namespace

int main(int argc, char** argv)
{
    std::string folder;
    std::string only; // picture labels containing this text; all when empty
    std::string onlySize; // "200x150" or "1280x720"; both when empty
    int soak = 0;
    bool huge = false; // the huge pictures, against GDI+
    bool network = false;
    // The DLL beside this program, or the one DT2VIS_PLUGIN_DLL names.
    std::string dll = PluginDllPath();
    if (dll.empty()) {
        char here[MAX_PATH] = {};
        GetModuleFileNameA(nullptr, here, MAX_PATH);
        dll = here;
        dll = dll.substr(0, dll.find_last_of('\\') + 1) + "DT2Vis_Images.dll";
    }
    TBench bench(dll);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--folder" && i + 1 < argc)
            folder = argv[++i];
        else if (arg == "--later" && i + 1 < argc)
            bench.Laters = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--first" && i + 1 < argc)
            bench.Firsts = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--soak" && i + 1 < argc)
            soak = std::max(0, std::atoi(argv[++i]));
        else if (arg == "--only" && i + 1 < argc)
            only = argv[++i];
        else if (arg == "--size" && i + 1 < argc)
            onlySize = argv[++i];
        else if (arg == "--huge")
            huge = true;
        else if (arg == "--network")
            network = true;
        else {
            std::fprintf(stderr,
                "usage: bench_paint [--folder DIR] [--later N] [--first N] [--soak N] [--only LABEL-TEXT] "
                "[--size WxH] [--huge] [--network]\n");
            return 2;
        }
    }
    if (!bench.Module.Handle()) {
        std::fprintf(stderr, "bench_paint: cannot load %s\n", dll.c_str());
        return 1;
    }
    if (folder.empty()) {
        char temp[MAX_PATH];
        GetTempPathA(MAX_PATH, temp);
        folder = std::string(temp) + "dt2vis-bench-paint";
    }
    CreateDirectoryA(folder.c_str(), nullptr);
    PNGModuleInitialize();
    GIFModuleInitialize();
    JPEGModuleInitialize();
    MetafileModuleInitialize();
    if (huge) {
        // Camera-sized JPEGs, a large RGBA PNG and the largest WebPs with alpha, written without
        // being held whole, first painted into each rectangle next to GDI+ doing the same.
        enum class TKind { Jpeg, Png, LosslessWebP, LossyWebP };
        struct THuge {
            const char* Label;
            const char* Name;
            uint32_t Width, Height;
            TKind Kind;
            bool Progressive = false;
            hugetest::THugePngForm Form {};
        };
        // The 16384 x 16384 PNGs are smooth (a few MB of file), progressive and interlaced.
        const THuge pictures[] = { { "JPEG 16 MP 4896x3264", "huge16.jpg", 4896, 3264, TKind::Jpeg },
            { "JPEG 36 MP 7360x4912", "huge36.jpg", 7360, 4912, TKind::Jpeg },
            { "JPEG 64 MP 9792x6528", "huge64.jpg", 9792, 6528, TKind::Jpeg },
            { "JPEG 100 MP 12240x8160", "huge100.jpg", 12240, 8160, TKind::Jpeg },
            { "JPEG 200 MP 17320x11547", "huge200.jpg", 17320, 11547, TKind::Jpeg },
            { "JPEG 100 MP 12240x8160 progressive", "huge100p.jpg", 12240, 8160, TKind::Jpeg, true },
            { "JPEG 200 MP 17320x11547 progressive", "huge200p.jpg", 17320, 11547, TKind::Jpeg, true },
            { "PNG RGBA 36 MP 7360x4912", "huge36-rgba.png", 7360, 4912, TKind::Png },
            { "PNG RGBA 268 MP 16384x16384", "huge268-rgba.png", 16384, 16384, TKind::Png, false, { .Smooth = true } },
            { "PNG RGBA interlaced 268 MP 16384x16384", "huge268-rgba-interlaced.png", 16384, 16384, TKind::Png, false,
                { .Interlaced = true, .Smooth = true } },
            { "WebP lossless RGBA 268 MP 16383x16383", "huge-lossless.webp", 16383, 16383, TKind::LosslessWebP },
            { "WebP lossy RGBA 268 MP 16383x16383", "huge-lossy.webp", 16383, 16383, TKind::LossyWebP } };
        std::printf("| picture | fit | size | first | peak MB | GDI+ first | GDI+ peak MB | first / GDI+ |\n"
                    "|---|---|---|---|---|---|---|---|\n");
        for (const THuge& picture : pictures) {
            if (!only.empty() && std::string(picture.Label).find(only) == std::string::npos)
                continue;
            const std::string file = folder + "\\" + picture.Name;
            std::fprintf(stderr, "making %s ...\n", file.c_str());
            const bool written = picture.Kind == TKind::Png
                ? hugetest::WriteHugePng(file, picture.Width, picture.Height, picture.Form)
                : picture.Kind == TKind::LosslessWebP
                ? hugewebp::WriteHugeLosslessWebP(file, picture.Width, picture.Height)
                : picture.Kind == TKind::LossyWebP
                ? hugewebp::WriteHugeLossyWebP(file, picture.Width, picture.Height)
                : hugetest::WriteHugeJpeg(file, picture.Width, picture.Height, 90, picture.Progressive);
            if (!written) {
                std::fprintf(stderr, "bench_paint: cannot write %s\n", file.c_str());
                return 1;
            }
            for (const TSize size : { TSize { 200, 150 }, TSize { 1280, 720 } })
                for (const char* fit : { "Stretch", "Scale" }) {
                    const THugeTimes ours = MeasureHuge(bench, file, fit, size.W, size.H);
                    const THugeTimes gdiplus = MeasureGdiplus(bench.Firsts, file, fit, size.W, size.H);
                    std::printf("| %s | %s | %dx%d | %s%.1f | %.1f | %s%.1f | %.1f | %.2f |\n", picture.Label, fit,
                        size.W, size.H, ours.Shown ? "" : "(not shown) ", ours.First, ours.PeakMB,
                        gdiplus.Shown ? "" : "(not shown) ", gdiplus.First, gdiplus.PeakMB, ours.First / gdiplus.First);
                    std::fflush(stdout);
                }
            DeleteFileA(file.c_str());
        }
        return 0;
    }
    const std::vector<TPictureFile> pictures = MakePictures(folder);
    if (network)
        return NetworkPaints(bench, folder);
    const std::string floorFile = folder + "\\one.bmp";

    const TSize sizes[] = { { 200, 150 }, { 1280, 720 } };
    double floors[2] = {};
    const auto sizeWanted = [&](int s) {
        return onlySize.empty() || onlySize == std::to_string(sizes[s].W) + "x" + std::to_string(sizes[s].H);
    };
    for (int s = 0; s < 2; ++s)
        if (sizeWanted(s))
            floors[s] = bench.Measure(floorFile, "Stretch", sizes[s].W, sizes[s].H).First;

    std::printf("| picture | fit | size | decode | first | later (min-max) | floor | later / (1.5 floor + 1) | first / "
                "(decode + floor) |\n|---|---|---|---|---|---|---|---|---|\n");
    for (const TPictureFile& picture : pictures) {
        if (!only.empty() && picture.Label.find(only) == std::string::npos)
            continue;
        const double decode = DecodeMs(picture.Name);
        const bool tile
            = picture.Label.find("x16") != std::string::npos || picture.Label.find("1x1") != std::string::npos;
        const std::vector<std::string> fits = tile ? std::vector<std::string> { "Stretch", "Tile" }
                                                   : std::vector<std::string> { "None", "Stretch", "Scale" };
        for (int s = 0; s < 2; ++s)
            for (const std::string& fit : fits) {
                if (!sizeWanted(s))
                    continue;
                const TTimes t = bench.Measure(picture.Name, fit, sizes[s].W, sizes[s].H);
                std::printf("| %s | %s | %dx%d | %.2f | %.2f | %.2f (%.2f-%.2f) | %.2f | %.2f | %.2f |\n",
                    picture.Label.c_str(), fit.c_str(), sizes[s].W, sizes[s].H, decode, t.First, t.Later, t.LaterMin,
                    t.LaterMax, floors[s], t.Later / (1.5 * floors[s] + 1.0), t.First / (decode + floors[s]));
                std::fflush(stdout);
            }
    }

    const auto labelWanted = [&](const char* label) { return std::string(label).find(only) != std::string::npos; };

    // A network picture: the JPEG served over http on 127.0.0.1. Its first paint downloads it
    // (waiting for the download to end, so the cell holds the download and the decode); its later
    // paints find the cache fresh and ask nobody, so they cost what the local file's do (the
    // table's row of the same picture, fit and size).
    if (labelWanted("JPEG 3840x2160 over http")) {
        HttpTestServer server;
        const std::string jpeg = folder + "\\photo.jpg";
        server.Serve("/photo.jpg", { 200, ReadText(jpeg) });
        const std::string cache = folder + "\\net-cache.jpg";
        SetEnvironmentVariableA("DT2VIS_NET_GRACE_MS", "60000");
        const double decode = DecodeMs(jpeg);
        for (int s = 0; s < 2; ++s) {
            if (!sizeWanted(s))
                continue;
            const TTimes t = bench.MeasureSettings("BackgroundColor=$303030|PathType=Network|ImageFile="
                    + server.Url("/photo.jpg") + "|SaveNetImageAs=" + cache + "|Fit=Scale",
                sizes[s].W, sizes[s].H, [&] { DeleteFileA(cache.c_str()); });
            std::printf(
                "| JPEG 3840x2160 over http | Scale | %dx%d | %.2f | %.2f | %.2f (%.2f-%.2f) | %.2f | %.2f | %.2f |\n",
                sizes[s].W, sizes[s].H, decode, t.First, t.Later, t.LaterMin, t.LaterMax, floors[s],
                t.Later / (1.5 * floors[s] + 1.0), t.First / (decode + floors[s]));
            // The cache file the download left, painted as a local picture: what the network
            // branch adds to a later paint is the difference.
            const TTimes local = bench.Measure(cache, "Scale", sizes[s].W, sizes[s].H);
            std::printf(
                "| JPEG 3840x2160 cache as a local file | Scale | %dx%d | %.2f | %.2f | %.2f (%.2f-%.2f) | %.2f | "
                "%.2f | %.2f |\n",
                sizes[s].W, sizes[s].H, decode, local.First, local.Later, local.LaterMin, local.LaterMax, floors[s],
                local.Later / (1.5 * floors[s] + 1.0), local.First / (decode + floors[s]));
            std::fflush(stdout);
        }
        SetEnvironmentVariableA("DT2VIS_NET_GRACE_MS", nullptr);
        std::printf("(requests for the network picture: %d, one per first paint)\n", server.Requests());
    }
    if (labelWanted("PNG photo 3840x2160") || labelWanted("PNG photo RGBA 3840x2160")) {
        const double opaque = InflateFloorMs(folder + "\\photo.png");
        const double rgba = InflateFloorMs(folder + "\\photo-rgba.png");
        std::printf("\nzlib alone inflating the image data: PNG photo %.2f ms, PNG photo RGBA %.2f ms (%.2f x)\n",
            opaque, rgba, rgba / opaque);
    }

    if (soak > 0) {
        // One object painted again and again: the process's private memory after the first paint
        // and after the soak.
        for (const char* name : { "photo-rgba.png", "anim.gif" }) {
            IDT2VisPlugin* plugin = bench.Open("ImageFile=" + folder + "\\" + name + "|Fit=Scale", 200, 150);
            plugin->Paint();
            const size_t before = CommittedPrivateBytes();
            for (int i = 0; i < soak; ++i)
                plugin->Paint();
            const size_t after = CommittedPrivateBytes();
            TBench::Close(plugin);
            std::printf("soak %s: %d paints, private memory %.1f MB before, %.1f MB after\n", name, soak,
                before / 1048576.0, after / 1048576.0);
        }
    }
    return 0;
}
